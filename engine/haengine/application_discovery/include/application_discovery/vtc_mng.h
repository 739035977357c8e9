// The local vCenter Server's settings as its installation keeps them: the
// registry key (64-bit view, or the 32-bit view alone), its ODBC data
// source, the Oracle client's net files and vpxd.cfg. Readers fill the
// caller's records; setters point a replica's copy at its own database,
// licence server and address; reconnect_hosts runs vCenter's host
// reconnection script. Every operation is static and stateless.
//
//   vtc_sys_info sys;
//   if (!vtc_mng_c::get_vCenter_sys_info(sys)) return fail();
//   vtc_db_settings db;
//   if (vtc_mng_c::get_db_info_from_registry(db, vtc_mng_c::vcenter_key(sys))) use(db.server);
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "utl/stream.h"

struct vtc_sys_info {
  std::string installed_version;
  uint8_t is_64 = 0;
  uint8_t is_compatibility = 0;
};

struct vtc_config_info {
  std::string version;
  std::string install_path;
  std::string heartbeat_port;
  std::string http_proxy_port;
  std::string https_proxy_port;
};

// The database connection. password is in the form vCenter stores it and
// never reaches a trace.
struct vtc_db_settings {
  std::string server;
  std::string instance;
  int32_t kind = 0;  // 0 other, 1 SQL Server, 2 Oracle, 3 DB2
  uint8_t remote = 0;
  std::string user;
  std::string password;
  std::string db_name;
  uint8_t trusted = 0;
  std::string dsn;
};

struct vtc_ls_settings {
  std::string host;
  std::string port;
  std::string license_path;
  uint8_t is_dir = 0;
  uint8_t remote = 0;
  uint8_t configured = 0;
};

class vtc_mng_c {
 public:
  vtc_mng_c() = delete;

  static constexpr const char* key_64 = "SOFTWARE\\VMware, Inc.\\VMware VirtualCenter";
  static constexpr const char* key_32 = "SOFTWARE\\Wow6432Node\\VMware, Inc.\\VMware VirtualCenter";
  // The vCenter key the other operations take.
  static const char* vcenter_key(const vtc_sys_info& sys) { return sys.is_compatibility ? key_32 : key_64; }

  // Files are read up to this size, lines up to this length.
  static constexpr size_t file_limit = size_t(1) << 20;
  static constexpr size_t line_limit = 64 * 1024;
  // The longest tnsnames.ora entry name and the longest host written there.
  static constexpr size_t tns_name_limit = 511;
  // vpxd.exe -v is waited for this long, then killed.
  static constexpr int vpxd_wait_seconds = 60;

  static bool get_vCenter_sys_info(vtc_sys_info& sys);
  static bool read_vcenter_config(vtc_config_info& config, std::string key);
  // The same with the wait for vpxd.exe bounded by seconds.
  static bool read_vcenter_config(vtc_config_info& config, std::string key, int seconds);
  static bool get_db_info_from_registry(vtc_db_settings& db, std::string key);
  static bool get_odbc_key(std::string& dsn);
  static bool get_license_info(vtc_ls_settings& ls, std::string key);
  static bool get_web_access_port(std::string& port, std::string key);
  static bool get_managed_ip(std::string& address, std::string key);
  static bool get_managed_ip_from_cfg(std::string& address);
  static bool get_real_managed_ip(std::string& address, std::string key);

  // The setters append their failure text to error and leave it otherwise.
  static bool set_db_server_info(const std::string& server, std::string key, utl_stream_c& error);
  static bool set_license_info(const std::string& value, std::string key, utl_stream_c& error);
  static bool set_managed_ip(const std::string& address, std::string key, utl_stream_c& error);
  static bool set_web_access_port(const std::string& port, std::string key, utl_stream_c& error);
  static bool set_db_password(const std::string& password, std::string key, utl_stream_c& error);

  // Runs "HostReconnect.pl" beside the engine with the Perl interpreter of
  // "SOFTWARE\Perl" "BinDir"; out gets its output lines, each ended by CR LF.
  // True when the script exits 0. The password is masked in every trace.
  static bool reconnect_hosts(const std::string& user, const std::string& password, std::string& out);

  // ---- internal, open to tests and fuzz targets ----
  static bool _is_local_server(const std::string& host);
  // The net files and vpxd.cfg.
  static bool _tns_path_from_driver(std::string& path);
  static bool _find_tns_host(const std::string& text, const std::string& service, size_t& start, size_t& length);
  static bool _get_tns_host(const std::string& tns_path, const std::string& service, std::string& host);
  static bool _set_tns_host(const std::string& tns_path, const std::string& service, const std::string& host);
  static bool _get_default_domain(const std::string& sqlnet_path, std::string& domain);
  // The domain line search over sqlnet.ora's text.
  static bool _default_domain_of_text(const std::string& text, std::string& domain);
  // The line at pos (CR LF ends it, both kept); false past the end or for a
  // line longer than line_limit.
  static bool _read_line(const std::string& text, size_t& pos, std::string& line);
  static bool _read_vpxd_cfg(std::string& out);
  // vpxd.cfg's text as the XML text read from it.
  static void _vpxd_cfg_xml(const std::string& text, std::string& out);
  // "LicensePath" into port and host.
  static void _split_license_path(const std::string& value, std::string& port, std::string& host);
  // A host name or address fit for a tnsnames.ora HOST value.
  static bool _is_tns_host_text(const std::string& host);
  // Reads a whole engine-path file of at most file_limit bytes.
  static bool _read_bounded_file(const std::string& path, std::string& text);
};

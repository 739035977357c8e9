// vCenter's settings in the registry: the installation key, its "DB"
// subkey, the ODBC data source it names, the licence-server setting and the
// managed address; vpxd.exe for the version and HostReconnect.pl for the
// hosts. Keys are opened in the native view; the 32-bit copy is reached by
// its Wow6432Node path.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

#include "application_discovery/vtc_mng.h"
#include "authentication/net_names.h"
#include "mtk/mix.h"
#include "net_app/net_app.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/exec.h"
#include "utl/file_prop_access.h"
#include "utl/path.h"
#include "utl/registry.h"
#include "utl/xml_document.h"

namespace {

constexpr uint32_t vtc_hklm_32 = 3;
constexpr uint32_t vtc_hklm_64 = 8;
constexpr const char* vtc_odbc_root = "SOFTWARE\\ODBC\\ODBC.INI\\";
constexpr const char* vtc_odbc_root_32 = "SOFTWARE\\Wow6432Node\\ODBC\\ODBC.INI\\";
constexpr const char* vtc_license_key = "SOFTWARE\\FLEXlm License Manager\\VMware License Server";
constexpr const char* vtc_perl_key = "SOFTWARE\\Perl";
constexpr const char* vtc_password_mask = "********";

uint32_t vtc_native_view() { return plat::reg_is_64bit_system() ? vtc_hklm_64 : vtc_hklm_32; }

bool vtc_is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string vtc_trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && vtc_is_blank(s[b])) ++b;
  while (e > b && vtc_is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::vector<std::string> vtc_split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t b = 0;
  while (b <= s.size()) {
    size_t e = s.find(sep, b);
    if (e == std::string::npos) e = s.size();
    if (e > b) parts.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return parts;
}

// A string value of a key in the native view: 0 with the text, else the
// registry's error (2 when absent).
uint32_t vtc_reg_read(const std::string& key, const char* name, std::string& out) {
  registry_key_c k(key.c_str(), vtc_native_view());
  utl_stream_c value;
  const uint32_t e = k.get_value(name, value);
  if (e == 0) out = value.c_str();
  return e;
}

uint32_t vtc_reg_write(const std::string& key, const char* name, const std::string& value) {
  registry_key_c k(key.c_str(), vtc_native_view());
  return k.set_value(name, value.c_str());
}

uint32_t vtc_reg_delete(const std::string& key, const char* name) {
  registry_key_c k(key.c_str(), vtc_native_view());
  const uint32_t e = k.remove_value(name);
  return e == plat::ERROR_FILE_NOT_FOUND ? 0 : e;
}

// The text content of an element as the XML reader leaves it.
std::string vtc_element_text(const xml_node_c* node) {
  if (node->kind() == xml_node_c::kind_text) return node->text().c_str();
  for (const xml_node_c* c = node->first_child_node(); c; c = c->next_sibling_node())
    if (c->kind() == xml_node_c::kind_text && !c->first_child_node() && c->text().length()) return c->text().c_str();
  return "";
}

}  // namespace

bool vtc_mng_c::get_vCenter_sys_info(vtc_sys_info& sys) {
  ZKTR_ENTRY("vtc_mng_c::get_vCenter_sys_info");
  sys.is_64 = plat::reg_is_64bit_system() ? 1 : 0;
  sys.is_compatibility = 0;
  if (registry_key_c::does_exist(key_64, vtc_native_view()) != 0) {
    if (!sys.is_64) {
      ZKTR_PRINT(TR_ERROR, "32bit OS can't find vCenter server key\n");
      return false;
    }
    if (registry_key_c::does_exist(key_64, vtc_hklm_32) != 0) {
      ZKTR_PRINT(TR_ERROR, "64bit OS can't find vCenter server key\n");
      return false;
    }
    sys.is_compatibility = 1;
  }
  std::string version;
  if (vtc_reg_read(vcenter_key(sys), "InstalledVersion", version) != 0) return false;
  sys.installed_version = vtc_trim(version);
  return !vtc_split(sys.installed_version, '.').empty();
}

bool vtc_mng_c::read_vcenter_config(vtc_config_info& config, std::string key) {
  return read_vcenter_config(config, std::move(key), vpxd_wait_seconds);
}

bool vtc_mng_c::read_vcenter_config(vtc_config_info& config, std::string key, int seconds) {
  ZKTR_ENTRY("vtc_mng_c::read_vcenter_config");
  const struct {
    const char* name;
    std::string* field;
  } values[] = {{"InstallPath", &config.install_path},
                {"heartbeatPort", &config.heartbeat_port},
                {"HttpProxyPort", &config.http_proxy_port},
                {"HttpsProxyPort", &config.https_proxy_port}};
  for (const auto& v : values) {
    std::string text;
    if (vtc_reg_read(key, v.name, text) != 0) return false;
    *v.field = vtc_trim(text);
  }
  const std::string program = config.install_path + "vpxd.exe";
  exec_c run(program.c_str());
  exec_c::quoted_args_c args(program.c_str());
  args.add_argument("-v", false);
  uint32_t code = 0;
  bool terminated = false;
  if (!run.execute_script(&args, true, true, false, true)) return false;
  // vpxd.exe that never ends must not hold the discovery's thread.
  if (!run.wait(seconds, &code, &terminated)) {
    run.terminate_now();
    ZKTR_PRINT(TR_ERROR, "%s -v did not end within %d seconds\n", program.c_str(), seconds);
    return false;
  }
  if (terminated || code != 0) return false;
  ptr_list_ct<utl_stream_c> out, err;
  const bool captured = run.get_output(&out, &err);
  const bool any = captured && out.first();
  if (any) config.version = out.first()->c_str();
  out.remove_all();
  err.remove_all();
  return any;
}

bool vtc_mng_c::_is_local_server(const std::string& host) {
  ZKTR_ENTRY("vtc_mng_c::_is_local_server");
  std::vector<std::string> names;
  for (plat::computer_name_format_t f :
       {plat::ComputerNameDnsHostname, plat::ComputerNameNetBIOS, plat::ComputerNameDnsFullyQualified}) {
    utl_stream_c name;
    if (net_names_c::get_computer_name(f, name) && name.length()) names.emplace_back(name.c_str());
  }
  std::string name = host.substr(0, 127);
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    char resolved[128] = {};
    name = net_app_n::ip_to_hostname(ntohl(a.s_addr), resolved) ? resolved : "";
  }
  if (name.empty()) return false;
  if (strcasecmp(name.c_str(), "(local)") == 0 || strcasecmp(name.c_str(), "localhost") == 0) return true;
  for (const std::string& n : names)
    if (strcasecmp(name.c_str(), n.c_str()) == 0) return true;
  return false;
}

bool vtc_mng_c::get_odbc_key(std::string& dsn) {
  ZKTR_ENTRY("vtc_mng_c::get_odbc_key");
  const std::string key = vtc_odbc_root + dsn;
  if (!plat::reg_is_64bit_system()) {
    dsn = key;
    return true;
  }
  if (registry_key_c::does_exist(key.c_str(), vtc_hklm_64) == 0) {
    dsn = key;
    return true;
  }
  if (registry_key_c::does_exist(key.c_str(), vtc_hklm_32) == 0) {
    dsn = vtc_odbc_root_32 + dsn;
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "64bit OS can't find odbc key(%s)\n", ("HKEY_LOCAL_MACHINE\\" + key).c_str());
  return false;
}

bool vtc_mng_c::get_db_info_from_registry(vtc_db_settings& db, std::string key) {
  ZKTR_ENTRY("vtc_mng_c::get_db_info_from_registry");
  const std::string db_key = key + "\\DB";
  std::string text;
  if (vtc_reg_read(db_key, "1", text) != 0) return false;
  db.dsn = vtc_trim(text);
  std::string source = db.dsn;
  if (!get_odbc_key(source)) return false;
  if (vtc_reg_read(db_key, "2", text) != 0) return false;
  db.user = vtc_trim(text);
  if (vtc_reg_read(db_key, "3", text) != 0) return false;
  db.password = vtc_trim(text);

  db.kind = 0;
  const uint32_t driver_read = vtc_reg_read(db_key, "4", text);
  if (driver_read == 0) {
    const std::string driver = vtc_trim(text);
    if (strcasecmp(driver.c_str(), "SQL Native Client") == 0 || strcasecmp(driver.c_str(), "SQL Server") == 0 ||
        driver.find("SQL Server") != std::string::npos)
      db.kind = 1;
    else if (driver.find("Oracle") != std::string::npos)
      db.kind = 2;
    else if (driver.find("DB2") != std::string::npos) {
      db.kind = 3;
      db.instance = driver;
    }
  } else if (driver_read == plat::ERROR_FILE_NOT_FOUND) {
    std::string ignored;
    const uint32_t server = vtc_reg_read(source, "Server", ignored);
    if (server == 0) db.kind = 1;
    else if (server != plat::ERROR_FILE_NOT_FOUND) return false;
    else {
      const uint32_t server_name = vtc_reg_read(source, "ServerName", ignored);
      if (server_name == 0) db.kind = 2;
      else if (server_name != plat::ERROR_FILE_NOT_FOUND) return false;
    }
  } else {
    return false;
  }

  bool from_net_files = false;
  if (db.kind == 1) {
    if (vtc_reg_read(source, "Server", text) != 0) return false;
    const std::vector<std::string> parts = vtc_split(vtc_trim(text), '\\');
    db.server = parts.empty() ? "" : parts[0];
    if (parts.size() >= 2) db.instance = parts[1];
    if (vtc_reg_read(source, "Database", text) == 0) db.db_name = vtc_trim(text);
    const uint32_t trusted = vtc_reg_read(source, "Trusted_Connection", text);
    if (trusted == 0) db.trusted = strcasecmp(vtc_trim(text).c_str(), "Yes") == 0 ? 1 : 0;
    else if (trusted == plat::ERROR_FILE_NOT_FOUND) db.trusted = 0;
    else return false;
  } else if (db.kind == 2) {
    if (vtc_reg_read(source, "ServerName", text) != 0) return false;
    db.instance = vtc_trim(text);
    std::string tns_path, host;
    if (vtc_reg_read(source, "Driver", tns_path) == 0 && _tns_path_from_driver(tns_path) &&
        _get_tns_host(tns_path, db.instance, host)) {
      db.server = host;
      db.db_name.clear();
      from_net_files = true;
    } else {
      ZKTR_PRINT(TR_WARNING, "unable to get server_name by configure file\n");
      const std::vector<std::string> parts = vtc_split(db.instance, '/');
      if (parts.size() < 2) {
        ZKTR_PRINT(TR_ERROR, "unable to get server_name by instance name\n");
        return false;
      }
      db.server = parts[0];
    }
  } else {
    db.server = db.dsn;
    ZKTR_PRINT(TR_WARNING, "db type(%d) isn't supported\n", int(db.kind));
    return true;
  }

  const bool local = _is_local_server(db.server);
  db.remote = local ? 0 : 1;
  if (local && db.kind == 1 && db.server != "localhost") {
    // A local SQL Server is always addressed as localhost in the data source.
    std::string server = "localhost";
    if (!db.instance.empty()) server += "\\" + db.instance;
    if (vtc_reg_write(source, "Server", server) != 0) return false;
    db.server = "localhost";
  }
  if (local && db.kind == 2 && !from_net_files) {
    db.server = "localhost";
    const std::vector<std::string> parts = vtc_split(db.instance, '/');
    db.instance = parts.empty() ? "" : parts.back();
  }
  return true;
}

void vtc_mng_c::_split_license_path(const std::string& value, std::string& port, std::string& host) {
  const std::vector<std::string> parts = vtc_split(value, '@');
  if (parts.size() < 2) {
    port.clear();
    host = parts.empty() ? "" : parts[0];
  } else {
    port = parts[0];
    host = parts[1];
  }
}

bool vtc_mng_c::get_license_info(vtc_ls_settings& ls, std::string key) {
  ZKTR_ENTRY("vtc_mng_c::get_license_info");
  std::string value;
  const uint32_t e = vtc_reg_read(key, "LicensePath", value);
  if (e != 0 && e != plat::ERROR_FILE_NOT_FOUND) return false;
  value = e == 0 ? vtc_trim(value) : "";
  ls.configured = value.empty() ? 0 : 1;
  if (!ls.configured) return true;
  _split_license_path(value, ls.port, ls.host);
  ls.remote = _is_local_server(ls.host) ? 0 : 1;
  if (ls.remote) return true;
  std::string location;
  if (vtc_reg_read(vtc_license_key, "License", location) != 0) return false;
  char standard[4096];
  path_n::standard_dir_path(vtc_trim(location).c_str(), standard, sizeof standard, true);
  ls.license_path = standard;
  file_prop_access_c access;
  file_prop_data_s props;
  if (!access.load_file_properties_from_disk(ls.license_path.c_str(), &props, nullptr)) return false;
  ls.is_dir = props.mode.is_dir() ? 1 : 0;
  return true;
}

bool vtc_mng_c::get_web_access_port(std::string& port, std::string key) {
  std::string value;
  if (vtc_reg_read(key, "WebCenterPort", value) != 0) return false;
  port = vtc_trim(value);
  return true;
}

bool vtc_mng_c::get_managed_ip(std::string& address, std::string key) {
  std::string value;
  if (vtc_reg_read(key, "managedIP", value) != 0) return false;
  address = vtc_trim(value);
  return true;
}

bool vtc_mng_c::get_managed_ip_from_cfg(std::string& address) {
  ZKTR_ENTRY("vtc_mng_c::get_managed_ip_from_cfg");
  std::string text;
  if (!_read_vpxd_cfg(text)) return false;
  xml_document_c document;
  if (!document.load_from_str(text.c_str(), true, false)) return false;
  xml_node_c* root = document.root();
  if (!root) return false;
  const xml_node_c* found =
      root->name() && std::string(root->name()) == "managedip" ? root : document.get_by_tag_name("managedip", root);
  if (!found) return false;
  address = vtc_element_text(found);
  return true;
}

bool vtc_mng_c::get_real_managed_ip(std::string& address, std::string key) {
  return get_managed_ip_from_cfg(address) || get_managed_ip(address, std::move(key));
}

bool vtc_mng_c::set_db_server_info(const std::string& server, std::string key, utl_stream_c& error) {
  ZKTR_ENTRY("vtc_mng_c::set_db_server_info");
  vtc_db_settings db;
  if (!get_db_info_from_registry(db, key)) return false;
  std::string source;
  if (vtc_reg_read(key + "\\DB", "1", source) != 0) {
    error << "error to set db server info.";
    return false;
  }
  source = vtc_trim(source);
  if (!get_odbc_key(source)) return false;
  if (db.kind == 1) {
    if (vtc_reg_write(source, "Server", server) != 0) {
      error << "Error to set db server info.";
      return false;
    }
    return true;
  }
  if (db.kind != 2) return false;
  const std::vector<std::string> parts = vtc_split(server, '\\');
  const std::string host = parts.empty() ? "" : parts[0];
  // A host that could change the entry's structure is written nowhere.
  if (!_is_tns_host_text(host)) {
    error << "Error to set db server info.";
    return false;
  }
  std::string tns_path;
  if (vtc_reg_read(source, "Driver", tns_path) == 0 && _tns_path_from_driver(tns_path) &&
      _set_tns_host(tns_path, db.instance, host))
    return true;
  ZKTR_PRINT(TR_WARNING, "unable to get configure file\n");
  if (vtc_reg_write(source, "ServerName", server) != 0) {
    error << "Error to set db server info.";
    return false;
  }
  return true;
}

bool vtc_mng_c::set_license_info(const std::string& value, std::string key, utl_stream_c& error) {
  if (value.empty()) {
    if (vtc_reg_delete(key, "LicensePath") != 0) {
      error << "Error to license server info.";
      return false;
    }
    return true;
  }
  if (vtc_reg_write(key, "LicensePath", value) != 0) {
    error << "Error to set license server info.";
    return false;
  }
  return true;
}

bool vtc_mng_c::set_managed_ip(const std::string& address, std::string key, utl_stream_c& error) {
  const uint32_t e = address.empty() ? vtc_reg_delete(key, "managedIP") : vtc_reg_write(key, "managedIP", address);
  if (e != 0) {
    error << "Error to set managed IP.";
    return false;
  }
  return true;
}

bool vtc_mng_c::set_web_access_port(const std::string& port, std::string key, utl_stream_c& error) {
  if (vtc_reg_write(key, "WebCenterPort", port) != 0) {
    error << "Error to set web access port.";
    return false;
  }
  return true;
}

bool vtc_mng_c::set_db_password(const std::string& password, std::string key, utl_stream_c& error) {
  if (vtc_reg_write(key + "\\DB", "3", password) != 0) {
    error << "Error to set db password.";
    return false;
  }
  return true;
}

bool vtc_mng_c::reconnect_hosts(const std::string& user, const std::string& password, std::string& out) {
  ZKTR_ENTRY("vtc_mng_c::reconnect_hosts");
  out.clear();
  std::string perl;
  if (vtc_reg_read(vtc_perl_key, "BinDir", perl) != 0) return false;
  perl = vtc_trim(perl);
  if (perl.empty()) return false;
  const std::string script = std::string(mix_n::get_exe_dir()) + "/HostReconnect.pl";
  exec_c run(perl.c_str());
  exec_c::quoted_args_c args(perl.c_str());
  // The password travels on the script's argument vector alone: the command
  // line that traces show carries the mask in its place.
  const bool built = args.add_argument(script.c_str(), false) && args.add_argument("--service_url", false) &&
                     args.add_argument("https://localhost/sdk/vimService", false) &&
                     args.add_argument("--userid", false) && args.add_argument(user.c_str(), false) &&
                     args.add_argument("--password", false) &&
                     args.add_secret_argument(password.c_str(), vtc_password_mask);
  if (!built) return false;
  if (!run.execute_script(&args, true, true, false, true)) return false;
  uint32_t code = 0;
  bool terminated = false;
  run.wait(-1, &code, &terminated);
  ptr_list_ct<utl_stream_c> lines, err;
  if (run.get_output(&lines, &err))
    for (utl_stream_c* line = lines.first(); line; line = lines.next(line)) {
      out += line->c_str();
      out += "\r\n";
    }
  lines.remove_all();
  err.remove_all();
  return !terminated && code == 0;
}

// What this host's SharePoint installation tells: its version and server type
// from the registry ("SOFTWARE\Microsoft\Shared Tools\Web Server Extensions\"
// "12.0" or "14.0"), the farm's configuration database from the "ConfigDB"
// DSN, and the farm itself through the farm link component (the browse
// manager: servers, their services and install types, the browse nodes).
//
//   sps_config_c config;
//   sps_farm_config_s farm;
//   if (config.initialize(farm) && config.is_farm_configured(farm) && config.query_farm_config(farm)) ...
//   sps_browse_manager_c browse;
//   std::string error;
//   if (browse.init_manager(error)) browse.query_server_role(host, flags);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace spfarm {
class link_i;
}

// A string value of a key below HKEY_LOCAL_MACHINE; false when missing, of
// another type, or over sps_config_c::max_value_bytes.
bool sps_registry_text(const std::string& key, const char* name, std::string& out);

// 0 none, 1 SharePoint 12 ("12.0" keys), 2 SharePoint 14 ("14.0" keys).
int32_t get_sharepoint_version();
// "12.0" for version 1, "14.0" otherwise.
const char* sharepoint_version_key(int32_t version);
// The names of the services the flags carry, in table order, joined by "|"
// (0x10 and 0x20 give one name; 0x200 none). Always true.
bool get_sps_service_names(uint32_t flags, std::string& out);

struct sps_farm_config_s {
  std::string server_type;  // "ServerRole" of the WSS key
  std::string dsn;          // the "ConfigDB" DSN
  std::string server;       // the configuration database's server
  std::string db_inst;      // its instance: server, or server\instance
  std::string config_db;    // the configuration database
};

class sps_config_c {
 public:
  // Longest DSN and value read from the registry, in bytes.
  static constexpr size_t max_value_bytes = 2048;

  // Version, host name and server type ("SINGLESERVER", "APPLICATION" or
  // "WFE" in any case) into config; false, traced, without SharePoint, with
  // another type, or without its command-line utility.
  bool initialize(sps_farm_config_s& config);
  // The version's "ConfigDB" key holds a DSN: the host is in a farm.
  bool is_farm_configured(sps_farm_config_s& config);
  // The instance and the database of the DSN ("Data Source"/"Server",
  // "Initial Catalog"/"Database"); false when either is missing.
  bool query_farm_config(sps_farm_config_s& config);
  int32_t version() const { return _version; }
  const std::string& host_name() const { return _host; }

 private:
  int32_t _version = 0;
  std::string _host;
};

// One browse node of the farm: its texts (UTF-8) bounded as the link hands
// them out.
class sps_browse_node_c {
 public:
  int32_t type = 0;
  int32_t site = 0;
  uint64_t id = 0;
  std::string name, server, path;

  const char* get_name_utf8() const { return name.c_str(); }
  const char* get_server_utf8() const { return server.c_str(); }
  const char* get_path_utf8() const { return path.c_str(); }
  // Database node types: their server text names an instance.
  static bool is_database_type(int32_t type);
  // The server text (its part before the first '\' for a database node) is
  // the same server as name; false when either is empty.
  bool is_on_server(const std::string& name) const;
};
using sps_browse_list_t = std::vector<std::unique_ptr<sps_browse_node_c>>;

struct sps_farm_db_info_s {
  // Releases a browse node's texts.
  static void free_strings(sps_browse_node_c& node);
};

class sps_browse_manager_c {
 public:
  // Loads the farm link component and creates its link for the installed version.
  sps_browse_manager_c();
  ~sps_browse_manager_c();
  sps_browse_manager_c(const sps_browse_manager_c&) = delete;
  sps_browse_manager_c& operator=(const sps_browse_manager_c&) = delete;

  // Connects (registering the component's application again when the first
  // attempt fails; dropping the cached farm when the farm id changed).
  bool init_manager(std::string& error);
  bool get_farm_version(uint32_t version[4]);
  bool browse_farm(sps_browse_node_c& node);
  // The node's children in the component's order; the list owns them.
  bool browse_children(const sps_browse_node_c& node, sps_browse_list_t& children);
  bool query_server_role(const std::string& server, uint32_t& flags);
  bool query_farm_server_count(uint32_t& count);
  bool query_farm_servers(std::vector<std::string>& servers);
  bool query_farm_server_install_type(const std::string& server, int32_t& type);
  // False when either is empty; an address becomes its host name first; then
  // the names up to their first '.' compared without case.
  static bool is_same_server(const std::string& a, const std::string& b);

 private:
  std::unique_ptr<spfarm::link_i> _link;
  bool _connected = false;
};

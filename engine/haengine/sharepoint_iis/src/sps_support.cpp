#include "sharepoint_iis/sps_support.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "platform/accounts.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "spfarm/spfarm.h"
#include "tlog/zktr.h"

namespace {

constexpr const char* sps_extensions_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

}  // namespace

bool sps_registry_text(const std::string& key, const char* name, std::string& out) {
  out.clear();
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE, &k) != 0) return false;
  const std::u16string value = plat::utf8_to_utf16(name);
  uint32_t type = 0, size = 0;
  bool ok = plat::reg_query_value(k, value.c_str(), &type, nullptr, &size) == 0 &&
            (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ) && size <= 2 * sps_config_c::max_value_bytes;
  if (ok) {
    std::u16string data(size / 2 + 1, u'\0');
    ok = plat::reg_query_value(k, value.c_str(), &type, data.data(), &size) == 0;
    if (ok) out = plat::utf16_to_utf8(std::u16string_view(data.data(), std::min(data.find(u'\0'), size_t(size / 2))));
  }
  plat::reg_close_key(k);
  return ok;
}

namespace {

bool sps_key_exists(const std::string& key) {
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE, &k) != 0) return false;
  plat::reg_close_key(k);
  return true;
}

bool sps_file_exists(const std::string& engine_path) {
  // A drive path only: a host path would pass the volume table unmapped.
  if (engine_path.size() < 2 || !std::isalpha(static_cast<unsigned char>(engine_path[0])) || engine_path[1] != ':')
    return false;
  std::string host;
  struct stat st{};
  return plat::map_engine_path(engine_path, &host, false) && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string sps_trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The host name of an address text; the text itself when it is none.
bool sps_name_of(const std::string& text, std::string& name) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    name = text;
    return true;
  }
  char host[NI_MAXHOST] = {};
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return false;
  name = host;
  return true;
}

struct sps_service_name_s {
  uint32_t flags;
  const char* name;
};
const sps_service_name_s sps_service_names[] = {
    {0x1, "Windows SharePoint Services Database"},
    {0x2, "Windows SharePoint Services Web Application"},
    {0x4, "Central Administration"},
    {0x8, "Windows SharePoint Services Help Search"},
    {0x10 | 0x20, "Office SharePoint Server Search"},
    {0x40, "Excel Calculation Service"},
    {0x80, "Document Conversions Load Balancer Service"},
    {0x100, "Document Conversions Launcher Service"},
};

using sps_loader_t = spfarm::link_i*(int32_t);

}  // namespace

int32_t get_sharepoint_version() {
  if (sps_key_exists(std::string(sps_extensions_key) + "14.0")) return 2;
  if (sps_key_exists(std::string(sps_extensions_key) + "12.0")) return 1;
  return 0;
}

const char* sharepoint_version_key(int32_t version) { return version == 1 ? "12.0" : "14.0"; }

bool get_sps_service_names(uint32_t flags, std::string& out) {
  out.clear();
  for (const sps_service_name_s& s : sps_service_names) {
    if (!(flags & s.flags)) continue;
    if (!out.empty()) out += "|";
    out += s.name;
  }
  return true;
}

bool sps_config_c::initialize(sps_farm_config_s& config) {
  ZKTR_ENTRY("sps_config_c::initialize");
  config.server_type.clear();
  _version = get_sharepoint_version();
  if (_version == 0) {
    ZKTR_PRINT(TR_ERROR, "SharePoint is not installed on this host\n");
    return false;
  }
  plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &_host);
  const std::string key = std::string(sps_extensions_key) + sharepoint_version_key(_version);
  std::string type;
  if (!sps_registry_text(key + "\\WSS", "ServerRole", type)) {
    ZKTR_PRINT(TR_ERROR, "Cannot read the SharePoint server role of %s\n", key.c_str());
    return false;
  }
  if (strcasecmp(type.c_str(), "SINGLESERVER") != 0 && strcasecmp(type.c_str(), "APPLICATION") != 0 &&
      strcasecmp(type.c_str(), "WFE") != 0) {
    ZKTR_PRINT(TR_ERROR, "Invalid SharePoint server role '%s'\n", type.c_str());
    return false;
  }
  std::string location;
  if (!sps_registry_text(key, "Location", location) || location.empty()) {
    ZKTR_PRINT(TR_ERROR, "Cannot read the SharePoint location\n");
    return false;
  }
  if (location.back() != '\\' && location.back() != '/') location += "\\";
  if (!sps_file_exists(location + "BIN\\stsadm.exe")) {
    ZKTR_PRINT(TR_ERROR, "The SharePoint command-line utility is missing under %s\n", location.c_str());
    return false;
  }
  config.server_type = type;
  return true;
}

bool sps_config_c::is_farm_configured(sps_farm_config_s& config) {
  if (_version == 0) _version = get_sharepoint_version();
  const std::string key = std::string(sps_extensions_key) + sharepoint_version_key(_version) + "\\Secure\\ConfigDB";
  return sps_registry_text(key, "dsn", config.dsn) && !sps_trim(config.dsn).empty();
}

bool sps_config_c::query_farm_config(sps_farm_config_s& config) {
  ZKTR_ENTRY("sps_config_c::query_farm_config");
  ZKTR_PRINT(TR_DEBUG, "Farm admin account is fetched from user's input, not from COM+.\n");
  for (std::string* s : {&config.server, &config.db_inst, &config.config_db, &config.farm_id, &config.admin_db,
                         &config.db_user, &config.db_pwd, &config.server_id})
    s->clear();
  if (config.dsn.empty() && !is_farm_configured(config)) return false;
  const std::string key = std::string(sps_extensions_key) + sharepoint_version_key(_version);
  sps_registry_text(key + "\\Secure\\ConfigDB", "id", config.farm_id);
  sps_registry_text(key, "ServerId", config.server_id);
  size_t at = 0;
  while (at <= config.dsn.size()) {
    size_t end = config.dsn.find(';', at);
    if (end == std::string::npos) end = config.dsn.size();
    const std::string part = config.dsn.substr(at, end - at);
    at = end + 1;
    const size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = sps_trim(part.substr(0, eq));
    // The whole value: a password may hold '='.
    const std::string value = sps_trim(part.substr(eq + 1));
    if (strcasecmp(name.c_str(), "Data Source") == 0 || strcasecmp(name.c_str(), "Server") == 0)
      config.db_inst = value;
    else if (strcasecmp(name.c_str(), "Initial Catalog") == 0 || strcasecmp(name.c_str(), "Database") == 0)
      config.config_db = value;
    else if (strcasecmp(name.c_str(), "Integrated Security") == 0)
      config.sql_auth = 0;
    else if (strcasecmp(name.c_str(), "User ID") == 0) {
      config.sql_auth = 1;
      config.db_user = value;
    } else if (strcasecmp(name.c_str(), "Password") == 0)
      config.db_pwd = value;
  }
  config.server = _host;
  std::string url;
  config.admin_port = 0;
  config.use_kerberos = 0;
  if (sps_registry_text(key + "\\WSS", "CentralAdministrationURL", url)) {
    const size_t colon = url.find_last_of(':');
    const std::string last = colon == std::string::npos ? url : url.substr(colon + 1);
    int32_t port = 0;
    for (size_t i = 0; i < last.size() && std::isdigit(static_cast<unsigned char>(last[i])) && port < 65536; ++i)
      port = port * 10 + (last[i] - '0');
    config.admin_port = port > 65535 ? 0 : port;
  }
  if (config.db_inst.empty() || config.config_db.empty()) {
    ZKTR_PRINT(TR_ERROR, "The configuration database DSN names no instance or database\n");
    return false;
  }
  return true;
}

bool sps_browse_node_c::is_database_type(int32_t type) {
  switch (type) {
    case 201: case 206: case 304: case 401: case 402: case 403: case 404: case 405: case 407:
      return true;
    default:
      return false;
  }
}

bool sps_browse_node_c::is_on_server(const std::string& host) const {
  if (host.empty() || server.empty()) return false;
  const std::string s = is_database_type(type) ? server.substr(0, server.find('\\')) : server;
  return sps_browse_manager_c::is_same_server(s, host);
}

void sps_farm_db_info_s::free_strings(sps_browse_node_c& node) {
  std::string().swap(node.name);
  std::string().swap(node.server);
  std::string().swap(node.path);
}

sps_browse_manager_c::sps_browse_manager_c() {
  ZKTR_ENTRY("sps_browse_manager_c::sps_browse_manager_c");
  void* library = plat::load_library(spfarm::link_library);
  auto* loader = library ? reinterpret_cast<sps_loader_t*>(plat::get_proc_address(library, spfarm::link_opener))
                         : nullptr;
  if (!loader) {
    ZKTR_PRINT(TR_ERROR, "Cannot load the SharePoint farm link %s\n", spfarm::link_library);
    return;
  }
  _link.reset(loader(get_sharepoint_version() == 1 ? 12 : 14));
}

sps_browse_manager_c::~sps_browse_manager_c() = default;

bool sps_browse_manager_c::init_manager(std::string& error) {
  ZKTR_ENTRY("sps_browse_manager_c::init_manager");
  error.clear();
  _connected = false;
  if (!_link) return error = "the SharePoint farm link is not available", false;
  int32_t hr = _link->connect();
  if (hr != 0) {
    ZKTR_PRINT(TR_WARNING, "Connecting the farm link failed (0x%08x); registering it again\n", unsigned(hr));
    _link->register_application();
    hr = _link->connect();
  }
  if (hr == 0) {
    const std::string cached = _link->cached_farm_id();
    const std::string current = _link->current_farm_id();
    if (cached != current) {
      ZKTR_PRINT(TR_LOG, "The farm id changed from '%s' to '%s'; dropping the cached farm\n", cached.c_str(),
                 current.c_str());
      _link->release_cached_data();
      hr = _link->connect();
    }
  }
  if (hr != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "the farm link cannot connect (0x%08x)", unsigned(hr));
    return error = text, false;
  }
  _connected = true;
  return true;
}

bool sps_browse_manager_c::get_farm_version(uint32_t version[4]) {
  return _connected && _link->farm_version(version);
}

namespace {
void sps_fill_node(const spfarm::item_s& item, sps_browse_node_c& node) {
  node.id = item.id;
  node.type = item.type;
  node.site = item.site;
  node.name = item.name;
  node.server = item.server;
  node.path = item.path;
}
}  // namespace

bool sps_browse_manager_c::browse_farm(sps_browse_node_c& node) {
  spfarm::item_s item;
  if (!_connected || !_link->browse_farm(&item)) return false;
  sps_fill_node(item, node);
  return true;
}

bool sps_browse_manager_c::browse_children(const sps_browse_node_c& node, sps_browse_list_t& children) {
  children.clear();
  std::vector<spfarm::item_s> items;
  if (!_connected) return false;
  const bool ok = _link->browse_children(node.id, &items);
  for (const spfarm::item_s& item : items) {
    auto child = std::make_unique<sps_browse_node_c>();
    sps_fill_node(item, *child);
    children.push_back(std::move(child));
  }
  return ok;
}

bool sps_browse_manager_c::query_server_role(const std::string& server, uint32_t& flags) {
  ZKTR_ENTRY("sps_browse_manager_c::query_server_role");
  flags = 0;
  std::vector<spfarm::service_s> services;
  bool found = false;
  if (_connected && _link->services(&services))
    for (const spfarm::service_s& s : services)
      if (is_same_server(s.server, server)) found = true, flags |= s.flags;
  if (!found)
    ZKTR_PRINT(TR_ERROR, "sps_browse_manager_c::query_server_role() : can not find the server '%s' in the farm\n",
               server.c_str());
  return found;
}

bool sps_browse_manager_c::query_farm_servers(std::vector<std::string>& servers) {
  servers.clear();
  std::vector<spfarm::service_s> services;
  if (!_connected || !_link->services(&services)) return false;
  for (const spfarm::service_s& s : services) {
    bool known = s.server.empty();
    for (const std::string& n : servers) known = known || strcasecmp(n.c_str(), s.server.c_str()) == 0;
    if (!known) servers.push_back(s.server);
  }
  return true;
}

bool sps_browse_manager_c::query_farm_server_count(uint32_t& count) {
  std::vector<std::string> servers;
  count = 0;
  if (!query_farm_servers(servers)) return false;
  count = uint32_t(servers.size());
  return true;
}

bool sps_browse_manager_c::query_farm_server_install_type(const std::string& server, int32_t& type) {
  return !server.empty() && _connected && _link->install_type(server, &type);
}

bool sps_browse_manager_c::change_servername_from_db(const std::string& old_name, const std::string& new_name) {
  ZKTR_ENTRY("sps_browse_manager_c::change_servername_from_db");
  if (!_connected) return false;
  const int32_t hr = _link->change_server_address(old_name, new_name);
  if (hr != 0) ZKTR_PRINT(TR_ERROR, "ISPSCOMWrapper::ChangeServerAddress() failed, hr=0x%08X\n", unsigned(hr));
  return hr == 0;
}

bool sps_browse_manager_c::remove_server_from_db(const std::string& server) {
  ZKTR_ENTRY("sps_browse_manager_c::remove_server_from_db");
  std::vector<std::string> jobs;
  if (!_connected || server.empty()) return false;
  const bool ok = _link->remove_server(server, &jobs);
  for (const std::string& j : jobs) ZKTR_PRINT(TR_DEBUG, "Timer job '%s' of '%s' removed\n", j.c_str(), server.c_str());
  if (!ok) ZKTR_PRINT(TR_ERROR, "Cannot remove the server '%s' from the farm\n", server.c_str());
  return ok;
}

bool sps_browse_manager_c::re_associate_webapp_contentDB() { return _connected && _link->re_associate_content_dbs(); }

bool sps_browse_manager_c::query_farm_server_id(const std::string& server, std::string& id) {
  id.clear();
  return _connected && !server.empty() && _link->server_id(server, &id);
}

bool sps_browse_manager_c::shutdown_sps_com_plus_application(bool uninstall) {
  (void)uninstall;
  if (!_link) return false;
  _connected = false;
  return _link->shutdown_application();
}

bool sps_browse_manager_c::is_same_server(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::string x, y;
  if (!sps_name_of(a, x) || !sps_name_of(b, y)) return false;
  x = x.substr(0, x.find('.'));
  y = y.substr(0, y.find('.'));
  return strcasecmp(x.c_str(), y.c_str()) == 0;
}

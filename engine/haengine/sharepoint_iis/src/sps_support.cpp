#include "sharepoint_iis/sps_support.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volumes.h"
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


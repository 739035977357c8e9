#include "application_db/crm_settings.h"

#include <arpa/inet.h>
#include <strings.h>

#include "net_app/net_app.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace {

const char16_t* const crm_key = u"SOFTWARE\\Microsoft\\MSCRM";
const char16_t* const crm_email_key = u"SOFTWARE\\Microsoft\\MSCRM Email";

uint32_t crm_view() { return plat::KEY_READ | (plat::reg_is_64bit_system() ? plat::KEY_WOW64_64KEY : 0); }

bool crm_key_exists(const char16_t* path) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path, crm_view(), &k) != 0) return false;
  plat::reg_close_key(k);
  return true;
}

bool crm_read_text(const char16_t* path, const char16_t* name, std::string& out) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, path, crm_view(), &k) != 0) return false;
  std::u16string buffer(crm_max_value + 1, u'\0');
  uint32_t type = 0, size = uint32_t(buffer.size() * sizeof(char16_t));
  const bool ok = plat::reg_query_value(k, name, &type, buffer.data(), &size) == 0 &&
                  (type == plat::REG_SZ || type == plat::REG_EXPAND_SZ);
  plat::reg_close_key(k);
  if (!ok) return false;
  size_t units = size / sizeof(char16_t);
  while (units > 0 && buffer[units - 1] == 0) --units;
  out = plat::utf16_to_utf8(std::u16string_view(buffer.data(), units));
  return true;
}

std::string crm_trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool crm_connection_values(std::string_view text, std::string* server, std::string* database, bool first_source) {
  std::string_view source_part, catalog_part;
  bool has_source = false, has_catalog = false;
  while (!text.empty()) {
    const size_t semi = text.find(';');
    const std::string_view part = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const std::string head = crm_trimmed(part);
    if (head.size() >= 11 && strncasecmp(head.c_str(), "Data Source", 11) == 0) {
      if (!first_source || !has_source) source_part = part;
      has_source = true;
    } else if (head.size() >= 15 && strncasecmp(head.c_str(), "Initial Catalog", 15) == 0) {
      catalog_part = part;
      has_catalog = true;
    }
  }
  // The value is the second piece at "=", empty pieces dropped.
  auto value_of = [](std::string_view part, std::string* out) {
    std::vector<std::string_view> pieces;
    while (!part.empty() && pieces.size() < 2) {
      const size_t eq = part.find('=');
      const std::string_view piece = part.substr(0, eq);
      if (!piece.empty()) pieces.push_back(piece);
      part = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    }
    if (pieces.size() < 2) return false;
    *out = crm_trimmed(pieces[1]);
    return true;
  };
  std::string s, d;
  const bool source_ok = has_source && value_of(source_part, &s);
  if (source_ok) *server = s;
  const bool catalog_ok = has_catalog && value_of(catalog_part, &d);
  if (catalog_ok) *database = d;
  return source_ok && catalog_ok;
}

bool crm_is_installed() { return crm_key_exists(crm_key); }
bool crm_get_web_site_id(std::string& out) { return crm_read_text(crm_key, u"website", out); }
bool crm_get_web_site_path(std::string& out) { return crm_read_text(crm_key, u"WebSitePath", out); }

bool crm_get_config_db(std::string& server, std::string& database) {
  std::string text;
  return crm_read_text(crm_key, u"configdb", text) && crm_connection_values(text, &server, &database);
}

bool crm_get_org_infos(std::vector<crm_org_info_s>& out) {
  std::string text, url;
  crm_org_info_s org;
  if (!crm_read_text(crm_key, u"database", text) || !crm_read_text(crm_key, u"SQLRSServerURL", url) ||
      !crm_connection_values(text, &org.server, &org.database))
    return false;
  const size_t first = org.database.find_first_not_of('_');
  const size_t cut = first == std::string::npos ? first : org.database.find('_', first);
  if (cut != std::string::npos && org.database.find_first_not_of('_', cut) != std::string::npos)
    org.org_name = org.database.substr(first, cut - first);
  org.rs_url = crm_trimmed(url);
  out.push_back(org);
  return true;
}

bool crm_get_server_roles(uint32_t& roles) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, crm_key, crm_view(), &k) != 0) return false;
  uint32_t value = 0, type = 0, size = sizeof(value);
  const bool ok = plat::reg_query_value(k, u"roles", &type, &value, &size) == 0 && type == plat::REG_DWORD &&
                  size == sizeof(value);
  plat::reg_close_key(k);
  if (ok) roles = value;
  return ok;
}

bool crm_is_email_router_installed() { return crm_key_exists(crm_email_key); }

bool crm_get_email_router_dir(std::string& out) {
  std::string text;
  if (!crm_read_text(crm_email_key, u"CRM_Exchange_InstallDir", text)) return false;
  out = crm_trimmed(text);
  return true;
}

bool is_local_server_name(const std::string& server, bool strip_instance) {
  std::string name = server;
  if (strip_instance) {
    const size_t b = name.find_first_not_of('\\');
    name = b == std::string::npos ? std::string() : name.substr(b, name.find('\\', b) - b);
  }
  in_addr a{};
  if (!name.empty() && ::inet_pton(AF_INET, name.c_str(), &a) == 1) {
    const uint32_t address = ntohl(a.s_addr);
    char host[128] = {};
    name = net_app_n::ip_to_hostname(address, host) ? host : "";
  } else if (name.size() > 127) {
    return false;  // longer than any name of this host; never compared cut
  }
  if (name.empty()) return false;
  if (strcasecmp(name.c_str(), "(local)") == 0 || strcasecmp(name.c_str(), "localhost") == 0) return true;
  for (plat::computer_name_format_t f :
       {plat::ComputerNameDnsHostname, plat::ComputerNameNetBIOS, plat::ComputerNameDnsFullyQualified}) {
    std::string own;
    if (plat::get_computer_name_ex(f, &own) && !own.empty() && strcasecmp(own.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

bool crm_get_roles(uint32_t& roles) {
  plat::hkey_t k = nullptr;
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, crm_key, crm_view(), &k) != 0) return false;
  uint32_t type = 0, value = 0, size = sizeof(value);
  const bool ok = plat::reg_query_value(k, u"roles", &type, &value, &size) == 0 && type == plat::REG_DWORD &&
                  size == sizeof(value);
  plat::reg_close_key(k);
  if (ok) roles = value;
  return ok;
}

bool crm_has_app_server_role() {
  uint32_t r = 0;
  return crm_get_roles(r) && (r & 1u) != 0;
}

bool crm_has_async_service_role() {
  uint32_t r = 0;
  return crm_get_roles(r) && (r & 2u) != 0;
}

void crm_roles_to_names(uint32_t roles, std::vector<std::string>& out) {
  static const char* const crm_role_names[23] = {
      "AppServer",    "AsyncService",  "SrsDataConnector",  "DiscoveryService", "EmailService",  "WebService",
      "SqlGovernor",  "WitnessServer", "SqlServer",         "Portal",           "Provisioning",  "LivePlatform",
      "Support",      "AdminWebService", "Dns",             "ApiServer",        "ConfigSqlServer", "ConfigWitnessServer",
      "HelpServer",   "StatsSqlServer", "TuningSqlServer",  "DeploymentService", "SrsSqlServer"};
  for (uint32_t bit = 0; bit < 23; ++bit)
    if (roles & (1u << bit)) out.push_back(crm_role_names[bit]);
}

bool crm_get_local_config_db_server(std::vector<std::string>& out) {
  out.clear();
  std::string text, server, database;
  if (!crm_read_text(crm_key, u"configdb", text)) return false;
  crm_connection_values(text, &server, &database, true);
  if (server.empty()) return false;
  if (is_local_server_name(server, true)) out.push_back(server);
  return true;
}

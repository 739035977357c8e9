// The farm record's XML form, the SharePoint build version and the help
// search's settings from the registry.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "network_services/service_mng.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/version_info.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

const char* sps_rec_bool(bool v) { return v ? "True" : "False"; }

std::string sps_rec_text(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  return v ? v : "";
}

// Leading decimal digits; none: 0.
long long sps_rec_digits(const std::string& s) {
  long long v = 0;
  for (size_t i = 0; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && v < (1ll << 40); ++i)
    v = v * 10 + (s[i] - '0');
  return v;
}

std::vector<std::string> sps_rec_split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(sep, at);
    if (end == std::string::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// A string value of HKLM in the given view; false when missing or too long.
bool sps_rec_reg(const std::string& key, const char* name, uint32_t view, std::string& out) {
  out.clear();
  plat::hkey_t k = nullptr;
  const std::u16string sub = plat::utf8_to_utf16(key);
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_QUERY_VALUE | view, &k) != 0) return false;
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

uint32_t sps_rec_view(bool want_64) {
  if (!plat::reg_is_64bit_system()) return 0;
  return want_64 ? plat::KEY_WOW64_64KEY : plat::KEY_WOW64_32KEY;
}

}  // namespace

// ---- the version -------------------------------------------------------------

std::string sps_version_s::to_text() const {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", major, minor, build, revision);
  return text;
}

void sps_version_s::from_text(const std::string& text) {
  int32_t* parts[] = {&major, &minor, &build, &revision};
  size_t at = 0;
  for (int32_t* p : parts) {
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return;
    long long v = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && v <= INT32_MAX)
      v = v * 10 + (text[at++] - '0');
    if (v > INT32_MAX) return;
    *p = int32_t(v);
    if (at >= text.size() || text[at] != '.') return;
    ++at;
  }
}

bool sps_version_s::meets_minimum() const {
  const int32_t mine[] = {major, minor, build, revision}, least[] = {12, 0, 6219, 1000};
  for (int i = 0; i < 4; ++i)
    if (mine[i] != least[i]) return mine[i] > least[i];
  return true;
}

// ---- the farm record ---------------------------------------------------------

void sps_farm_config_s::clear() {
  for (std::string* s : {&server, &db_inst, &config_db, &farm_id, &admin_db, &farm_user, &farm_pwd, &db_user, &db_pwd,
                         &server_id, &passphrase})
    s->clear();
}

xml_item_c* sps_farm_config_s::to_xml(xml_item_c* parent, const char* name) const {
  std::string sealed;
  if (!sps_seal_secret(db_pwd, sealed)) return nullptr;
  auto* item = new xml_item_c(name && *name ? name : "configuration");
  item->set_attribute("server", server.c_str());
  item->set_attribute("db_inst", db_inst.c_str());
  item->set_attribute("config_db", config_db.c_str());
  item->set_attribute("farm_id", farm_id.c_str());
  item->set_attribute("admin_db", admin_db.c_str());
  item->set_attribute("sql_auth", sps_rec_bool(sql_auth == 1));
  item->set_attribute("admin_port", std::to_string(uint32_t(admin_port)).c_str());
  item->set_attribute("use_ntlm", sps_rec_bool(use_kerberos == 0));
  item->set_attribute("server_id", server_id.c_str());
  item->set_attribute("db_user", db_user.c_str());
  item->set_attribute("db_pwd", sealed.c_str());
  if (parent && !xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

bool sps_farm_config_s::from_xml(const xml_item_c* item) {
  clear();
  if (!item) return false;
  server = sps_rec_text(item, "server");
  db_inst = sps_rec_text(item, "db_inst");
  config_db = sps_rec_text(item, "config_db");
  farm_id = sps_rec_text(item, "farm_id");
  admin_db = sps_rec_text(item, "admin_db");
  // "True"/"False", or the numbers earlier records and peers wrote.
  const char* sql = item->attribute_text("sql_auth");
  sql_auth = !sql || strcasecmp(sql, "True") == 0 || strcmp(sql, "1") == 0 ? 1 : 0;
  const long long port = sps_rec_digits(sps_rec_text(item, "admin_port"));
  admin_port = port > UINT32_MAX ? 0 : int32_t(uint32_t(port));
  const char* ntlm = item->attribute_text("use_ntlm");
  use_kerberos = !ntlm || strcasecmp(ntlm, "True") == 0 ? 0 : 1;
  server_id = sps_rec_text(item, "server_id");
  if (sql_auth == 1) {
    db_user = sps_rec_text(item, "db_user");
    if (!sps_unseal_secret(item->attribute_text("db_pwd"), db_pwd)) {
      clear();
      return false;
    }
  }
  return true;
}

// ---- queries of the configuration -------------------------------------------

bool sps_config_c::get_office_server_build_version(sps_version_s& version) {
  ZKTR_ENTRY("sps_config_c::get_office_server_build_version");
  if (_version == 0) _version = get_sharepoint_version();
  const std::string key = std::string("SOFTWARE\\Microsoft\\Office Server\\") + (_version == 1 ? "12.0" : "14.0");
  std::string text;
  sps_rec_reg(key, "BuildVersion", sps_rec_view(false), text);
  if (!text.empty()) {
    const std::vector<std::string> parts = sps_rec_split(text, '.');
    if (parts.size() < 4) return false;
    int32_t* out[] = {&version.major, &version.minor, &version.build, &version.revision};
    for (int i = 0; i < 4; ++i) *out[i] = int32_t(sps_rec_digits(parts[size_t(i)]) & 0x7FFFFFFF);
    return true;
  }
  // The choice of the administration service is the first call's.
  static const char* const admin_service = get_sharepoint_version() == 2 ? "SPAdminV4" : "SPAdmin";
  service_mng_c scm;
  std::string path(service_mng_c::exec_path_size, '\0');
  if (!scm.get_service_exec_path(admin_service, path.data())) return false;
  path.resize(std::strlen(path.c_str()));
  const uint32_t size = plat::get_file_version_info_size(path);
  if (size == 0) return false;
  std::string block(size, '\0');
  const void* value = nullptr;
  uint32_t length = 0;
  if (!plat::get_file_version_info(path, size, block.data()) ||
      !plat::ver_query_value(block.data(), size, u"\\", &value, &length) || length < 52)
    return false;
  // VS_FIXEDFILEINFO: the product version's most and least significant words.
  uint32_t ms = 0, ls = 0;
  std::memcpy(&ms, static_cast<const char*>(value) + 16, 4);
  std::memcpy(&ls, static_cast<const char*>(value) + 20, 4);
  version.major = int32_t(ms >> 16);
  version.minor = int32_t(ms & 0xFFFF);
  version.build = int32_t(ls >> 16);
  version.revision = int32_t(ls & 0xFFFF);
  return true;
}

bool sps_config_c::_query_spsearch_from_registry(sps_spsearch_config_s& config) {
  ZKTR_ENTRY("sps_config_c::_query_spsearch_from_registry");
  if (_version == 0) _version = get_sharepoint_version();
  const std::string base =
      std::string("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\") + (_version == 2 ? "14.0" : "12.0");
  const uint32_t view64 = sps_rec_view(true), view32 = sps_rec_view(false);
  std::string application;
  plat::hkey_t apps = nullptr;
  const std::u16string apps_key = plat::utf8_to_utf16(base + "\\Search\\Applications");
  if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, apps_key.c_str(), plat::KEY_ENUMERATE_SUB_KEYS | view64, &apps) ==
      0) {
    for (uint32_t i = 0; application.empty() && i < 4096; ++i) {
      char16_t name[256];
      uint32_t len = 256;
      if (plat::reg_enum_key(apps, i, name, &len) != 0) break;
      const std::string sub = plat::utf16_to_utf8(std::u16string_view(name, len));
      const std::u16string gm = plat::utf8_to_utf16(base + "\\Search\\Applications\\" + sub + "\\Gathering Manager");
      plat::hkey_t k = nullptr;
      if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, gm.c_str(), plat::KEY_QUERY_VALUE | view64, &k) == 0) {
        plat::reg_close_key(k);
        application = sub;
      }
    }
    plat::reg_close_key(apps);
  }
  if (!application.empty()) {
    std::string data;
    sps_rec_reg(base + "\\Search\\Applications\\" + application + "\\ResourceManager", "Data", view32, data);
    for (const std::string& piece : sps_rec_split(data, ';')) {
      const std::vector<std::string> parts = sps_rec_split(piece, '=');
      if (parts.size() < 2) continue;
      if (strcasecmp(parts.front().c_str(), "Server") == 0) config.db_server = parts.back();
      if (strcasecmp(parts.front().c_str(), "Database") == 0) config.search_db = parts.back();
    }
  }
  sps_rec_reg(base + "\\Search\\Global\\Gathering Manager", "DefaultAccount", view32, config.cnt_db_user);
  if (config.cnt_db_user.empty()) config.cnt_db_user = "NT AUTHORITY\\LocalService";
  sps_rec_reg("SYSTEM\\CurrentControlSet\\Services\\SPSearch", "ObjectName", view32, config.service_user);
  if (config.service_user.empty()) config.service_user = "NT AUTHORITY\\LocalService";
  return true;
}

// ---- the farm configuration data ----------------------------------------------

namespace {

const xml_item_c* sps_rec_first(const xml_item_c* item) {
  return item ? static_cast<const xml_item_c*>(item->first_child()) : nullptr;
}
const xml_item_c* sps_rec_next(const xml_item_c* item) { return static_cast<const xml_item_c*>(item->next_sibling()); }
bool sps_rec_named(const xml_item_c* item, const char* name, bool exact) {
  if (!item || !item->name()) return false;
  return exact ? std::strcmp(item->name(), name) == 0 : strcasecmp(item->name(), name) == 0;
}
// The attribute's value into out when present.
void sps_rec_take(const xml_item_c* item, const char* name, std::string& out) {
  if (const char* v = item->attribute_text(name)) out = v;
}
void sps_rec_named_value(const xml_item_c* item, const char* name, const char* const* names, const int32_t* values,
                         size_t n, int32_t& out) {
  const char* v = item->attribute_text(name);
  for (size_t i = 0; v && i < n; ++i)
    if (strcasecmp(v, names[i]) == 0) out = values[i];
}
// Bounds the lists read from a peer's data.
constexpr size_t sps_rec_max_entries = 1024;

}  // namespace

const xml_item_c* sps_config_c::_find_item_from_config_data(const xml_item_c* root, int section) {
  ZKTR_ENTRY("sps_config_c::_find_item_from_config_data");
  if (!sps_rec_named(root, "SPFarmConfigData", false) || (section != 0 && section != 1)) return nullptr;
  const char* wanted = section == 0 ? "OSearchServiceConfigData" : "SPSearchServiceConfigData";
  for (const xml_item_c* c = sps_rec_first(root); c; c = sps_rec_next(c))
    if (sps_rec_named(c, wanted, false)) return c;
  ZKTR_PRINT(TR_ERROR, "Cannot find Farm config data '%s'.\n", wanted);
  return nullptr;
}

bool sps_config_c::_query_osearch_from_config_data(const xml_item_c* root, sps_osearch_config_s& config) {
  const xml_item_c* s = _find_item_from_config_data(root, 0);
  if (!s) return false;
  static const char* const roles[] = {"Index", "Query", "IndexQuery"};
  static const int32_t role_values[] = {0, 1, 2};
  static const char* const levels[] = {"Reduced", "PartlyReduced", "Maximum"};
  static const int32_t level_values[] = {1, 3, 5};
  sps_rec_named_value(s, "Role", roles, role_values, 3, config.role);
  sps_rec_named_value(s, "PerformanceLevel", levels, level_values, 3, config.perf_level);
  sps_rec_take(s, "DefaultIndexLocation", config.index_location);
  sps_rec_take(s, "ContactEmail", config.contact_mail);
  sps_rec_take(s, "ServiceAccount", config.service_user);
  sps_rec_take(s, "ServicePassword", config.service_pwd);
  for (const xml_item_c* c = sps_rec_first(s); c; c = sps_rec_next(c)) {
    if (sps_rec_named(c, "SSPs", true)) {
      for (const xml_item_c* p = sps_rec_first(c); p && sps_rec_named(p, "SSP", true); p = sps_rec_next(p)) {
        if (config.ssps.size() >= sps_rec_max_entries) break;
        std::string name;
        sps_rec_take(p, "name", name);
        config.ssps.push_back(name);
      }
    } else if (sps_rec_named(c, "QueryComponent", true) && config.query_components.size() < sps_rec_max_entries) {
      sps_query_component_s q;
      sps_rec_take(c, "Name", q.name);
      sps_rec_take(c, "AppName", q.app_name);
      sps_rec_take(c, "AppDisplayName", q.app_display_name);
      config.query_components.push_back(std::move(q));
    }
  }
  return true;
}

bool sps_config_c::_query_spsearch_from_config_data(const xml_item_c* root, sps_spsearch_config_s& config) {
  const xml_item_c* s = _find_item_from_config_data(root, 1);
  if (!s) return false;
  sps_rec_take(s, "DatabaseInstance", config.db_server);
  sps_rec_take(s, "DatabaseName", config.search_db);
  sps_rec_take(s, "ServiceAccount", config.service_user);
  sps_rec_take(s, "ServicePassword", config.service_pwd);
  sps_rec_take(s, "ContentAccessAccount", config.cnt_db_user);
  sps_rec_take(s, "ContentAccessPassword", config.cnt_db_pwd);
  return true;
}

bool sps_config_c::query_farm_service(sps_browse_manager_c* browse, sps_services_config_s& services) {
  ZKTR_ENTRY("sps_config_c::query_farm_service");
  if (!browse) return false;
  services = sps_services_config_s();
  if (_host.empty()) plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &_host);
  uint32_t mask = 0;
  if (!browse->query_server_role(_host, mask)) {
    ZKTR_PRINT(TR_ERROR, "Unable to query server role for [%s].\n", _host.c_str());
    return false;
  }
  services.role_mark = int32_t(mask);
  std::string data;
  if (!browse->query_farm_config_data(_host, data)) {
    ZKTR_PRINT(TR_ERROR, "Unable to query farm config data for [%s].\n", _host.c_str());
    return false;
  }
  xml_tree_c tree;
  if (!tree.load_from_secret_str(data.c_str(), false) || !tree.root()) {
    // The search passwords never reach the trace.
    ZKTR_PRINT(TR_ERROR, "Unable to parse farm config data of [%s].\n", _host.c_str());
    return false;
  }
  if ((mask & (service_osearch_index | service_osearch_query)) &&
      !_query_osearch_from_config_data(tree.root(), services.osearch))
    return false;
  if ((mask & service_spsearch) && !_query_spsearch_from_config_data(tree.root(), services.spsearch)) return false;
  return true;
}

// ---- the services record's element form ------------------------------------------

namespace {

const char* const sps_rec_roles[] = {"Index", "Query", "IndexQuery"};
const int32_t sps_rec_role_values[] = {0, 1, 2};
const char* const sps_rec_levels[] = {"Reduced", "PartlyReduced", "Maximum"};
const int32_t sps_rec_level_values[] = {1, 3, 5};

const char* sps_rec_name_of(int32_t v, const char* const* names, const int32_t* values, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (values[i] == v) return names[i];
  return nullptr;
}

xml_item_c* sps_rec_add(xml_item_c* parent, xml_item_c* item) {
  if (parent && !xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

bool sps_rec_sealed(xml_item_c* item, const char* name, const std::string& clear) {
  std::string sealed;
  if (!sps_seal_secret(clear, sealed)) return false;
  item->set_attribute(name, sealed.c_str());
  return true;
}

// A sealed attribute, when present, opened into out.
bool sps_rec_open(const xml_item_c* item, const char* name, std::string& out) {
  const char* v = item->attribute_text(name);
  return !v || sps_unseal_secret(v, out);
}

}  // namespace

void sps_osearch_config_s::clear() {
  index_location.clear();
  contact_mail.clear();
  service_user.clear();
  service_pwd.clear();
  query_components.clear();
}

xml_item_c* sps_osearch_config_s::to_xml(xml_item_c* parent) const {
  auto* e = new xml_item_c("osearch");
  if (const char* r = sps_rec_name_of(role, sps_rec_roles, sps_rec_role_values, 3)) e->set_attribute("role", r);
  if (const char* l = sps_rec_name_of(perf_level, sps_rec_levels, sps_rec_level_values, 3))
    e->set_attribute("perf_level", l);
  e->set_attribute("index_location", index_location.c_str());
  e->set_attribute("contact_mail", contact_mail.c_str());
  e->set_attribute("service_user", service_user.c_str());
  if (!sps_rec_sealed(e, "service_pwd", service_pwd)) {
    delete e;
    return nullptr;
  }
  for (const sps_query_component_s& q : query_components) {
    auto* c = new xml_item_c("querycomponent");
    c->set_attribute("name", q.name.c_str());
    c->set_attribute("app_name", q.app_name.c_str());
    c->set_attribute("app_display_name", q.app_display_name.c_str());
    c->set_attribute("index_location", q.index_location.c_str());
    if (!sps_rec_add(e, c)) return delete e, nullptr;
  }
  auto* list = new xml_item_c("SSPs");
  if (!sps_rec_add(e, list)) return delete e, nullptr;
  for (const std::string& n : ssps) {
    auto* c = new xml_item_c("SSP");
    c->set_attribute("name", n.c_str());
    if (!sps_rec_add(list, c)) return delete e, nullptr;
  }
  return sps_rec_add(parent, e);
}

bool sps_osearch_config_s::from_xml(const xml_item_c* item) {
  if (!item) return false;
  clear();
  sps_rec_named_value(item, "role", sps_rec_roles, sps_rec_role_values, 3, role);
  sps_rec_named_value(item, "perf_level", sps_rec_levels, sps_rec_level_values, 3, perf_level);
  sps_rec_take(item, "index_location", index_location);
  sps_rec_take(item, "contact_mail", contact_mail);
  sps_rec_take(item, "service_user", service_user);
  if (!sps_rec_open(item, "service_pwd", service_pwd)) return clear(), false;
  for (const xml_item_c* c = sps_rec_first(item); c; c = sps_rec_next(c)) {
    if (sps_rec_named(c, "querycomponent", true) && query_components.size() < sps_rec_max_entries) {
      sps_query_component_s q;
      sps_rec_take(c, "name", q.name);
      sps_rec_take(c, "app_name", q.app_name);
      sps_rec_take(c, "app_display_name", q.app_display_name);
      sps_rec_take(c, "index_location", q.index_location);
      query_components.push_back(std::move(q));
    } else if (sps_rec_named(c, "SSPs", true)) {
      for (const xml_item_c* p = sps_rec_first(c); p && sps_rec_named(p, "SSP", true); p = sps_rec_next(p)) {
        std::string name;
        sps_rec_take(p, "name", name);
        if (ssps.size() < sps_rec_max_entries && std::find(ssps.begin(), ssps.end(), name) == ssps.end())
          ssps.push_back(name);
      }
    }
  }
  return true;
}

void sps_spsearch_config_s::clear() { *this = sps_spsearch_config_s(); }

void sps_osearch_config_s::fill_service_account(const std::string& user, const std::string& password) {
  if (!service_user.empty() && !service_pwd.empty()) return;
  service_user = user;
  service_pwd = password;
}

void sps_spsearch_config_s::fill_accounts(const std::string& user, const std::string& password) {
  if (service_user.empty() || service_pwd.empty()) {
    service_user = user;
    service_pwd = password;
  }
  if (cnt_db_user.empty() || cnt_db_pwd.empty()) {
    cnt_db_user = user;
    cnt_db_pwd = password;
  }
}

void sps_spsearch_config_s::make_unique_search_db() {
  search_db += "_" + std::to_string(static_cast<uint32_t>(utl_n::generate_unique_id64()));
}

xml_item_c* sps_spsearch_config_s::to_xml(xml_item_c* parent) const {
  auto* e = new xml_item_c("spsearch");
  e->set_attribute("db_server", db_server.c_str());
  e->set_attribute("search_db", search_db.c_str());
  e->set_attribute("service_user", service_user.c_str());
  e->set_attribute("cnt_db_user", cnt_db_user.c_str());
  if (!sps_rec_sealed(e, "service_pwd", service_pwd) || !sps_rec_sealed(e, "cnt_db_pwd", cnt_db_pwd)) {
    delete e;
    return nullptr;
  }
  return sps_rec_add(parent, e);
}

bool sps_spsearch_config_s::from_xml(const xml_item_c* item) {
  if (!item) return false;
  clear();
  sps_rec_take(item, "db_server", db_server);
  sps_rec_take(item, "search_db", search_db);
  sps_rec_take(item, "service_user", service_user);
  sps_rec_take(item, "cnt_db_user", cnt_db_user);
  if (!sps_rec_open(item, "service_pwd", service_pwd) || !sps_rec_open(item, "cnt_db_pwd", cnt_db_pwd))
    return clear(), false;
  return true;
}

xml_item_c* sps_services_config_s::to_xml(xml_item_c* parent, const char* name) const {
  auto* e = new xml_item_c(name && *name ? name : "service");
  e->set_attribute("role_mark", std::to_string(uint32_t(role_mark)).c_str());
  xml_item_c* added = sps_rec_add(parent, e);
  if (!added) return nullptr;
  // A child that cannot be added leaves the element without it.
  if (role_mark & 0x30) osearch.to_xml(added);
  if (role_mark & 0x8) spsearch.to_xml(added);
  return added;
}

bool sps_services_config_s::from_xml(const xml_item_c* item) {
  role_mark = 0;
  osearch.clear();
  spsearch.clear();
  if (!item) return false;
  role_mark = int32_t(uint32_t(sps_rec_digits(sps_rec_text(item, "role_mark")) & 0xFFFFFFFF));
  for (const xml_item_c* c = sps_rec_first(item); c; c = sps_rec_next(c)) {
    if (sps_rec_named(c, "osearch", false) && !osearch.from_xml(c)) return false;
    if (sps_rec_named(c, "spsearch", false) && !spsearch.from_xml(c)) return false;
  }
  return true;
}

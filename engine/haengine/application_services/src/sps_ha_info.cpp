#include "application_services/sps_ha_info.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "application_discovery/moss_discovery.h"
#include "application_services/app_services_list.h"
#include "application_services/db_service_mng.h"
#include "scenario_conf/db_conf.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

const char* sps_record_bool(bool v) { return v ? "true" : "false"; }

bool sps_record_true(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  return v && strcasecmp(v, "true") == 0;
}

std::string sps_record_text(const xml_item_c* item, const char* name) {
  const char* v = item ? item->attribute_text(name) : nullptr;
  return v ? v : "";
}

xml_item_c* sps_record_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return nullptr;
  }
  return item;
}

bool sps_record_same(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// "BuildVersion" of the Office Server key of the installed version: four
// numbers split at ".".
bool sps_record_build_version(int32_t product, uint32_t out[4]) {
  std::string text;
  const std::string key = std::string("SOFTWARE\\Microsoft\\Office Server\\") + sharepoint_version_key(product);
  if (product == 0 || !sps_registry_text(key, "BuildVersion", text) || text.empty()) return false;
  uint32_t parts[4] = {0, 0, 0, 0};
  const char* at = text.c_str();
  for (int i = 0; i < 4 && *at; ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(at, &end, 10);
    if (end == at) return false;
    parts[i] = static_cast<uint32_t>(v);
    at = *end == '.' ? end + 1 : end;
  }
  for (int i = 0; i < 4; ++i) out[i] = parts[i];
  return true;
}

}  // namespace

// ----- the farm services of this host

sps_services_record_s::sps_services_record_s() = default;
sps_services_record_s::~sps_services_record_s() = default;

void sps_services_record_s::clear() {
  role_mark = 0;
  settings.reset();
}

bool sps_services_record_s::to_xml(xml_item_c* parent, const char* tag) const {
  if (!parent) return false;
  auto* item = settings ? new xml_item_c(*settings, true) : new xml_item_c(tag);
  item->set_name(tag);
  item->set_attribute("role_mark", static_cast<unsigned int>(role_mark));
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return false;
  }
  return true;
}

bool sps_services_record_s::from_xml(const xml_item_c* item) {
  clear();
  if (!item) return false;
  unsigned int mark = 0;
  const char* v = item->attribute_text("role_mark");
  if (v && std::sscanf(v, "%u", &mark) == 1) role_mark = mark;
  settings = std::make_unique<xml_item_c>(*item, true);
  return true;
}

// ----- the farm record

bool sps_ha_info_c::farm_to_xml(const sps_farm_config_s& farm, xml_item_c* parent, const char* tag) {
  // The password goes sealed: the replica opens it with the deployment's key.
  return parent && farm.to_xml(parent, tag);
}

bool sps_ha_info_c::farm_from_xml(const xml_item_c* item, sps_farm_config_s& farm) {
  // The user's account and passphrase are not the record's: they stay.
  const std::string user = farm.farm_user, pwd = farm.farm_pwd, passphrase = farm.passphrase;
  const bool ok = farm.from_xml(item);
  farm.farm_user = user;
  farm.farm_pwd = pwd;
  farm.passphrase = passphrase;
  return ok;
}

// ----- the record

sps_ha_info_c::sps_ha_info_c() = default;

sps_ha_info_c::~sps_ha_info_c() {
  services.clear();
  service_accounts.clear();
  paths.clear();
  servers.clear();
}

bool sps_ha_info_c::is_same_sps_farm(const sps_farm_config_s* a, const sps_farm_config_s* b) {
  return a && b && sps_record_same(a->db_inst, b->db_inst) && sps_record_same(a->config_db, b->config_db) &&
         sps_record_same(a->farm_id, b->farm_id);
}

uint32_t sps_ha_info_c::get_service_state(const char* name) const {
  for (const auto& [n, word] : services)
    if (name && n == name) return word == 0 ? 5u : word & 0xFFFFu;
  return 5u;
}

bool sps_ha_info_c::is_service_run(const char* name) const {
  for (const auto& [n, word] : services)
    if (name && n == name) return word >= 0x10000u;
  return false;
}

bool sps_ha_info_c::init(db_conf_c* conf) {
  ZKTR_ENTRY("sps_ha_info_c::init");
  sps_config_c config;
  sps_farm_config_s found;
  if (!config.initialize(found)) return false;
  installed = true;
  server_type = found.server_type;
  server_name = config.host_name();
  if (!sps_record_build_version(config.version(), version))
    ZKTR_PRINT(TR_ERROR, "sps_ha_info_c::init - Unable to get SharePoint version.\n");
  if (!config.is_farm_configured(found)) return false;
  configured = true;
  if (!_farm) {
    _farm.reset(new (std::nothrow) sps_farm_config_s);
    if (!_farm) return false;
  }
  *_farm = sps_farm_config_s{};
  _farm->dsn = found.dsn;
  auto browse = std::make_unique<sps_browse_manager_c>();
  std::string error;
  if (!browse->init_manager(error)) {
    ZKTR_PRINT(TR_WARNING, "The SharePoint farm link cannot be used: %s\n", error.c_str());
    is_com_plus_init = false;
  }
  const xml_item_c* root = conf ? conf->tree().root() : nullptr;
  const bool farm_reachable = root && moss_discovery_c::is_config_db_available(root);
  if (!config.query_farm_config(*_farm))
    ZKTR_PRINT(TR_ERROR, "sps_ha_info_c::init - Unable to get SharePoint configuration information.\n");
  if (farm_reachable && is_com_plus_init) {
    if (!_services_record) {
      _services_record.reset(new (std::nothrow) sps_services_record_s);
      if (!_services_record) return false;
    }
    _services_record->clear();
    uint32_t flags = 0;
    if (browse->query_server_role(server_name, flags))
      _services_record->role_mark = flags;
    else
      ZKTR_PRINT(TR_ERROR, "sps_ha_info_c::init - Unable to get SharePoint farm services.\n");
    if (!_collect_paths())
      ZKTR_PRINT(TR_ERROR, "sps_ha_info_c::init - Unable to get SharePoint file list that need to be protected.\n");
  }
  db_role = root && moss_discovery_c::has_server_role(root, "db_role");
  wfe_role = root && moss_discovery_c::has_server_role(root, "wfe_role");
  std::vector<std::string> names;
  if (browse->query_farm_servers(names)) {
    ZKTR_PRINT(TR_DEBUG, "sps_ha_info_c::init - Totally [%d] servers in the config database.\n",
               static_cast<int>(names.size()));
    for (const std::string& n : names) {
      if (n.empty()) break;
      servers.push_back(n);
    }
  }
  _gather_services(conf);
  browse.reset();
  return true;
}

void sps_ha_info_c::_gather_services(db_conf_c* conf) {
  db_service_mng_c manager;
  ptr_string_list_c listed;
  manager._fill_service_list_sharepoint_only(conf, listed);
  services.clear();
  for (const void* d = listed.first(); d; d = listed.next())
    if (const char* name = listed.get_current_name())
      services.emplace_back(name, app_service_list_n::gather_word(manager, name));
  ptr_string_list_c all;
  manager._fill_service_list_sharepoint_sps_all(all);
  for (const void* d = all.first(); d; d = all.next()) {
    const char* name = all.get_current_name();
    utl_stream_c account;
    if (name && manager.get_service_account(name, account) && account.c_str())
      service_accounts.emplace_back(name, account.c_str());
  }
}

bool sps_ha_info_c::_collect_paths() {
  ZKTR_ENTRY("sps_ha_info_c::_collect_paths");
  moss_discovery_c discovery;
  utl_stream_c text;
  if (!discovery.fetch_db_info(nullptr, nullptr, nullptr, nullptr, 1, false, false, text) || !text.c_str())
    return false;
  paths.clear();
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return false;
  const xml_item_c* root = tree.root();
  for (const xml_item_c* n = root->first_child_item(); n;) {
    if (const char* p = n->attribute_text("path"); p && *p) paths.emplace_back(p);
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != root ? n->next_sibling_item() : nullptr;
  }
  return true;
}

bool sps_ha_info_c::_write_basic(xml_item_c* item) const {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", version[0], version[1], version[2], version[3]);
  return item->set_attribute("installed", sps_record_bool(installed)) &&
         item->set_attribute("server_type", server_type.c_str()) &&
         item->set_attribute("server_name", server_name.c_str()) &&
         item->set_attribute("configured", sps_record_bool(configured)) &&
         item->set_attribute("db_role", sps_record_bool(db_role)) &&
         item->set_attribute("wfe_role", sps_record_bool(wfe_role)) &&
         item->set_attribute("is_com_plus_init", sps_record_bool(is_com_plus_init)) &&
         item->set_attribute("version", text);
}

bool sps_ha_info_c::_write_lists(xml_item_c* item) const {
  xml_item_c* list = sps_record_child(item, "MSSP_Service_list_win");
  if (!list) return false;
  for (const auto& [name, word] : services) {
    xml_item_c* s = sps_record_child(list, "MSSP_Service_win");
    if (!s) return false;
    const app_service_s service{name, word};
    s->set_attribute("service_name", name.c_str());
    s->set_attribute("sps_service_int", static_cast<unsigned int>(word));
    s->set_attribute("sps_service_status", app_service_list_n::status_text(service.running()));
    s->set_attribute("sps_service_startup_type", app_service_list_n::startup_type_text(service.start_type()));
  }
  if (!paths.empty()) {
    xml_item_c* p = sps_record_child(item, "MSSP_Path_list");
    if (!p) return false;
    for (const std::string& path : paths)
      if (xml_item_c* e = sps_record_child(p, "path")) e->set_attribute("value", path.c_str());
  }
  xml_item_c* names = sps_record_child(item, "MSSP_Server_list");
  if (!names) return false;
  for (const std::string& name : servers) {
    if (name.empty()) break;
    if (xml_item_c* e = sps_record_child(names, "MSSP_Server")) e->set_attribute("name", name.c_str());
  }
  xml_item_c* accounts = sps_record_child(item, "MSSP_Service_Account_list");
  if (!accounts) return false;
  for (const auto& [name, account] : service_accounts)
    if (xml_item_c* e = sps_record_child(accounts, "MSSP_Service_win")) {
      e->set_attribute("service_name", name.c_str());
      e->set_attribute("sps_service_account", account.c_str());
    }
  return true;
}

bool sps_ha_info_c::save_to_xml(xml_item_c* parent) const {
  ZKTR_ENTRY("sps_ha_info_c::save_to_xml");
  if (!parent) return false;
  if (!installed || !configured) {
    auto* item = new xml_item_c("MSSP_Server");
    if (!_write_basic(item) || !xml_tree_attach(item, parent)) {
      delete item;
      return false;
    }
    return true;
  }
  if (!_farm) return false;
  // The farm record is the element itself; the services record its child.
  xml_tree_c built(new xml_item_c("built"));
  if (!farm_to_xml(*_farm, built.root(), "MSSP_Server")) return false;
  xml_item_c* item = built.root()->first_child_item();
  if (_services_record && !_services_record->to_xml(item, "MSSP_Service")) return false;
  if (!_write_basic(item) || !_write_lists(item)) return false;
  auto* copy = new xml_item_c(*item, true);
  if (!xml_tree_attach(copy, parent)) {
    delete copy;
    return false;
  }
  return true;
}

bool sps_ha_info_c::read_from_xml(xml_item_c* start) {
  ZKTR_ENTRY("sps_ha_info_c::read_from_xml");
  xml_item_c* item = start ? xml_tree_find(start, "MSSP_Server", true) : nullptr;
  if (!item) return false;
  installed = sps_record_true(item, "installed");
  configured = sps_record_true(item, "configured");
  db_role = sps_record_true(item, "db_role");
  wfe_role = sps_record_true(item, "wfe_role");
  is_com_plus_init = sps_record_true(item, "is_com_plus_init");
  server_type = sps_record_text(item, "server_type");
  server_name = sps_record_text(item, "server_name");
  if (const char* v = item->attribute_text("version")) {
    unsigned int parts[4] = {0, 0, 0, 0};
    const int got = std::sscanf(v, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
    for (int i = 0; i < got && i < 4; ++i) version[i] = parts[i];
  }
  if (!installed || !configured) return true;
  if (xml_item_c* list = xml_tree_find_child("MSSP_Service_list_win", item); list && list != item) {
    services.clear();
    for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
      unsigned int word = 0;
      const char* w = c->attribute_text("sps_service_int");
      if (!w || std::sscanf(w, "%u", &word) != 1) word = 0;
      services.emplace_back(sps_record_text(c, "service_name"), word);
    }
  }
  paths.clear();
  if (xml_item_c* list = xml_tree_find_child("MSSP_Path_list", item); list && list != item)
    for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item())
      if (const char* v = c->attribute_text("value")) paths.emplace_back(v);
  if (xml_item_c* list = xml_tree_find_child("MSSP_Server_list", item); list && list != item) {
    servers.clear();
    for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
      if (!c->name() || strcasecmp(c->name(), "MSSP_Server") != 0) break;
      if (const char* v = c->attribute_text("name")) servers.emplace_back(v);
    }
  }
  if (xml_item_c* list = xml_tree_find_child("MSSP_Service_Account_list", item); list && list != item) {
    service_accounts.clear();
    for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
      if (!c->name() || strcasecmp(c->name(), "MSSP_Service_win") != 0) break;
      const char* name = c->attribute_text("service_name");
      const char* account = c->attribute_text("sps_service_account");
      if (name && account) service_accounts.emplace_back(name, account);
    }
  }
  const xml_item_c* service_item = nullptr;
  for (const xml_item_c* c = item->first_child_item(); c && !service_item; c = c->next_sibling_item())
    if (c->name() && strcasecmp(c->name(), "MSSP_Service") == 0) service_item = c;
  if (!_farm) {
    _farm.reset(new (std::nothrow) sps_farm_config_s);
    if (!_farm) return false;
  }
  *_farm = sps_farm_config_s{};
  if (!farm_from_xml(item, *_farm)) return false;
  // A host whose farm services were not read writes none: it reads back the same.
  if (!service_item) {
    _services_record.reset();
    return true;
  }
  if (!_services_record) {
    _services_record.reset(new (std::nothrow) sps_services_record_s);
    if (!_services_record) return false;
  }
  return _services_record->from_xml(service_item);
}

std::string sps_ha_info_c::status_text() const {
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", version[0], version[1], version[2], version[3]);
  std::string out = "SharePoint status : \n";
  out += std::string("    Installed                  : ") + (installed ? "True" : "False") + "\n";
  out += "    Server type                : \"" + server_type + "\"\n";
  out += "    Server name                : \"" + server_name + "\"\n";
  out += std::string("    Configured                 : ") + (configured ? "True" : "False") + "\n";
  out += std::string("    Roles                      : ") + (db_role ? "db " : "") + (wfe_role ? "wfe" : "") + "\n";
  out += std::string("    Version                    : ") + text + "\n";
  if (_farm) out += "    Configuration database     : \"" + _farm->db_inst + "\" \"" + _farm->config_db + "\"\n";
  for (const std::string& s : servers) out += "    Farm server                : \"" + s + "\"\n";
  std::vector<app_service_s> listed;
  for (const auto& [name, word] : services) listed.push_back({name, word});
  app_service_list_n::print(out, listed, "        ");
  return out;
}

#include "application_services/crm_ha_info.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "application_db/crm_db_tree.h"
#include "application_db/crm_settings.h"
#include "application_db/rs_mng.h"
#include "application_services/app_record_services.h"
#include "scenario_conf/db_conf.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The non-empty pieces of text between separators.
std::vector<std::string> crm_record_pieces(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = text.find(sep, at);
    const std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// Server and instance of "SERVER\INSTANCE" (instance empty for a default one).
void crm_record_split_server(const std::string& text, std::string& server, std::string& instance) {
  const std::vector<std::string> p = crm_record_pieces(text, '\\');
  server = p.empty() ? std::string() : p[0];
  instance = p.size() >= 2 ? p[1] : std::string();
}

std::string crm_record_text(const xml_item_c* item, const char* name) {
  const char* v = item->attribute_text(name);
  return v ? v : "";
}

// "%u" of an attribute when present; a value that does not parse counts as 0.
bool crm_record_number(const xml_item_c* item, const char* name, uint32_t& out) {
  const char* v = item->attribute_text(name);
  if (!v) return false;
  unsigned n = 0;
  out = std::sscanf(v, "%u", &n) == 1 ? n : 0;
  return true;
}

// what followed by the text of the thread's last error.
std::string crm_record_error_text(const char* what) {
  utl_stream_c t;
  t << what;
  t.add_system_error_text(false, 0);
  return t.c_str() ? t.c_str() : what;
}

const char* const ssrs_record_attributes[8] = {
    "ssrs_instance_name",      "ssrs_instance_version",   "ssrs_instance_port",    "ssrs_instance_virtual_dir",
    "ssrs_instance_db_server", "ssrs_instance_db_instance", "ssrs_instance_db_name", "ssrs_instance_db_is_local"};

}  // namespace

void crm_ha_info_c::init() {
  ZKTR_ENTRY("crm_ha_info_c::init");
  std::string source;
  if (!crm_get_config_db(source, db_name)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", crm_record_error_text("Unable to get configured DB information. ").c_str());
    return;
  }
  crm_record_split_server(source, db_server, db_instance);
  distributed = !is_local_server_name(db_server, false);
  if (!crm_get_roles(roles)) ZKTR_PRINT(TR_ERROR, "%s\n", crm_record_error_text("Unable to get roles. ").c_str());
}

bool crm_ha_info_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  auto* item = new xml_item_c("crm");
  item->set_attribute("crm_db_server_name", db_server.c_str());
  item->set_attribute("crm_db_instance_name", db_instance.c_str());
  item->set_attribute("crm_db_name", db_name.c_str());
  item->set_attribute("crm_is_db_distributed", distributed ? "1" : "0");
  item->set_attribute("crm_roles", std::to_string(roles).c_str());
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return false;
  }
  return true;
}

bool crm_ha_info_c::read_from_xml(xml_item_c* start) {
  xml_item_c* item = start ? xml_tree_find(start, "crm", true) : nullptr;
  if (!item) return false;
  clear();
  db_server = crm_record_text(item, "crm_db_server_name");
  db_instance = crm_record_text(item, "crm_db_instance_name");
  db_name = crm_record_text(item, "crm_db_name");
  uint32_t n = 0;
  if (crm_record_number(item, "crm_is_db_distributed", n)) distributed = n != 0;
  crm_record_number(item, "crm_roles", roles);
  return true;
}

void crm_ha_info_c::print(utl_stream_c& out) const { out << status_text().c_str(); }

std::string crm_ha_info_c::status_text() const {
  return "CRM Server status : \r\ncrm_db_server_name " + db_server + "\r\ncrm_db_instance_name " + db_instance +
         "\r\ncrm_db_name " + db_name + "\r\ncrm_is_db_distributed " + (distributed ? "True" : "False") +
         "\r\ncrm_roles " + std::to_string(roles) + "\r\n";
}

void crm_ha_info_c::clear() {
  db_name.clear();
  db_server.clear();
  db_instance.clear();
  distributed = false;
  roles = 0;
}

std::string crm_ha_info_c::get_roles_str(uint32_t roles) {
  std::vector<std::string> names;
  crm_roles_to_names(roles, names);
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : "|") + n;
  return out;
}

bool crm_ha_info_c::create_sql_db_tree(db_conf_c* crm_tree, db_conf_c* out) {
  return app_record_sql_db_tree(crm_tree, "crm_db_root", "crm", out);
}

void ssrs_ha_info_c::init(db_conf_c* conf) {
  ZKTR_ENTRY("ssrs_ha_info_c::init");
  if (!conf) {
    ZKTR_PRINT(TR_ERROR, "%s\n",
               crm_record_error_text("Unable to get configured SQLServer Reporting Service instances from db tree. ").c_str());
    return;
  }
  std::vector<std::string> names;
  crm_get_checked_rs_instances(conf, names, false);
  rs_mng_c rs;
  std::vector<rs_instance_info_s> infos;
  if (!rs._init() || !rs.get_instance_infos(infos)) {
    ZKTR_PRINT(TR_ERROR, "%s\n",
               crm_record_error_text("Unable to get SQLServer Reporting Service instances from machine. ").c_str());
    return;
  }
  for (const std::string& name : names) {
    for (const rs_instance_info_s& info : infos) {
      if (strcasecmp(info.name.c_str(), name.c_str()) != 0) continue;
      const std::vector<std::string> url = crm_record_pieces(info.url, '/');
      if (url.size() < 3) {
        ZKTR_PRINT(TR_ERROR, "Unable to get virtual directory from url %s\n", info.url.c_str());
        return;
      }
      ssrs_instance_c r;
      r.name = info.name;
      r.version = info.version;
      r.virtual_dir = url[2];
      const std::vector<std::string> host = crm_record_pieces(url[1], ':');
      r.port = host.size() >= 2 ? host[1] : "80";
      crm_record_split_server(info.db_server, r.db_server, r.db_instance);
      r.db_name = info.db_name;
      r.db_is_local = is_local_server_name(r.db_server, false);
      instances.emplace_back(name, std::move(r));
    }
  }
}

bool ssrs_ha_info_c::save_to_xml(xml_item_c* parent) const {
  if (!parent) return false;
  auto* item = new xml_item_c("ssrs");
  auto* nodes = new xml_item_c("ssrs_instance_nodes");
  xml_tree_attach(nodes, item);
  for (const auto& [filed, r] : instances) {
    auto* i = new xml_item_c("ssrs_instance");
    const std::string* texts[7] = {&r.name, &r.version, &r.port, &r.virtual_dir, &r.db_server, &r.db_instance, &r.db_name};
    for (size_t k = 0; k < 7; ++k) i->set_attribute(ssrs_record_attributes[k], texts[k]->c_str());
    i->set_attribute(ssrs_record_attributes[7], r.db_is_local ? "1" : "0");
    xml_tree_attach(i, nodes);
  }
  if (!xml_tree_attach(item, parent)) {
    delete item;
    return false;
  }
  return true;
}

bool ssrs_ha_info_c::read_from_xml(xml_item_c* start) {
  xml_item_c* item = start ? xml_tree_find(start, "ssrs", true) : nullptr;
  if (!item) return false;
  instances.clear();
  xml_item_c* nodes = xml_tree_find(item, "ssrs_instance_nodes", true);
  if (!nodes) return false;
  for (const xml_item_c* c = nodes->first_child_item(); c && instances.size() < max_instances;
       c = c->next_sibling_item()) {
    ssrs_instance_c r;
    std::string* texts[7] = {&r.name, &r.version, &r.port, &r.virtual_dir, &r.db_server, &r.db_instance, &r.db_name};
    for (size_t k = 0; k < 7; ++k) *texts[k] = crm_record_text(c, ssrs_record_attributes[k]);
    uint32_t n = 0;
    if (crm_record_number(c, ssrs_record_attributes[7], n)) r.db_is_local = n != 0;
    std::string filed = r.name;
    instances.emplace_back(std::move(filed), std::move(r));
  }
  return true;
}

void ssrs_ha_info_c::print(utl_stream_c& out) const { out << status_text().c_str(); }

std::string ssrs_ha_info_c::status_text() const {
  std::string out = "ssrs Server status : \r\nssrs_instance_nodes\r\n";
  for (const auto& [filed, r] : instances) {
    const std::string* texts[7] = {&r.name, &r.version, &r.port, &r.virtual_dir, &r.db_server, &r.db_instance, &r.db_name};
    out += "ssrs_instance\r\n";
    for (size_t k = 0; k < 7; ++k) out += std::string(ssrs_record_attributes[k]) + " " + *texts[k] + "\r\n";
    out += std::string(ssrs_record_attributes[7]) + " " + (r.db_is_local ? "True" : "False") + "\r\n";
  }
  return out;
}

#include "application_services/app_services_list.h"

#include <cstdio>
#include <cstring>

#include "application_services/app_record_services.h"
#include "application_db/sqlmng.h"
#include "network_services/service_mng.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

uint32_t app_service_list_n::make_word(bool running, uint32_t start_type) {
  return (running ? 1u : 0u) << 16 | (start_type & 0xFFFFu);
}

const char* app_service_list_n::status_text(bool running) { return running ? "Running" : "Stopped"; }

const char* app_service_list_n::startup_type_text(uint32_t start_type) {
  switch (start_type) {
    case 2:
      return "Automatic";
    case 3:
      return "Manual";
    case 4:
      return "Disabled";
    default:
      return "Unknown";
  }
}

uint32_t app_service_list_n::gather_word(service_mng_c& scm, const char* name) {
  uint32_t start_type = 4;
  bool failed = false;
  utl_stream_c err;
  scm.is_auto_start(name, &failed, err, &start_type);
  if (failed) start_type = 4;
  int state = 0;
  utl_stream_c state_err;
  const bool running = scm.get_service_state(name, &state, state_err) && (state == 2 || state == 4);
  return make_word(running, start_type);
}

void app_service_list_n::write(xml_item_c* list, const std::vector<app_service_s>& services) {
  if (!list) return;
  for (const app_service_s& s : services) {
    auto* item = new xml_item_c("service");
    item->set_attribute("name", s.name.c_str());
    item->set_attribute("service_int", static_cast<unsigned int>(s.word));
    item->set_attribute("status", status_text(s.running()));
    item->set_attribute("startup_type", startup_type_text(s.start_type()));
    if (!xml_tree_attach(item, list)) delete item;
  }
}

void app_service_list_n::read(const xml_item_c* list, std::vector<app_service_s>& services) {
  if (!list) return;
  for (const xml_item_c* c = list->first_child_item(); c; c = c->next_sibling_item()) {
    const char* name = c->attribute_text("name");
    const char* word = c->attribute_text("service_int");
    unsigned int value = 0;
    if (!word || std::sscanf(word, "%u", &value) != 1) value = 0;
    services.push_back({name ? name : "", value});
  }
}

void app_service_list_n::print(std::string& out, const std::vector<app_service_s>& services, const char* prefix) {
  for (const app_service_s& s : services)
    out += std::string(prefix) + s.name + " : " + status_text(s.running()) + ", " + startup_type_text(s.start_type()) +
           "\n";
}

// ----- what the records list without the application-service manager

bool own_record_services_c::mssql_services(const char* instance, std::vector<std::string>& names) {
  ZKTR_ENTRY("own_record_services_c::mssql_services");
  utl_stream_c server, agent;
  sql_mng_c::sql_instance_service_names(instance, server, agent);
  service_mng_c scm;
  for (const utl_stream_c* name : {&server, &agent}) {
    bool failed = false;
    utl_stream_c err;
    scm.is_auto_start(name->c_str(), &failed, err);
    if (!failed) names.emplace_back(name->c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "No application service manager: %s lists its server and agent services only\n",
             instance ? instance : "");
  return true;
}

bool own_record_services_c::oracle_services(const char* sid, std::vector<std::string>&) {
  ZKTR_ENTRY("own_record_services_c::oracle_services");
  ZKTR_PRINT(TR_WARNING, "No application service manager: no Oracle services listed for %s\n",
             sid && *sid ? sid : "all instances");
  return false;
}

bool own_record_services_c::vcenter_services(db_conf_c*, std::vector<std::string>&) {
  ZKTR_ENTRY("own_record_services_c::vcenter_services");
  ZKTR_PRINT(TR_WARNING, "No application service manager: no vCenter services listed\n");
  return false;
}

std::vector<std::string> app_record_selected_instances(db_conf_c* conf) {
  std::vector<std::string> names;
  const xml_item_c* root = conf ? conf->tree().root() : nullptr;
  for (const xml_item_c* n = root ? root->first_child_item() : nullptr; n;) {
    if (db_obj_type(n) == DB_OBJ_DBINSTANCE && db_obj_is_checked(n)) {
      const char* name = n->attribute_text("name");
      names.emplace_back(name ? name : "");
    }
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != root ? n->next_sibling_item() : nullptr;
  }
  return names;
}

bool app_record_sql_db_tree(db_conf_c* tree, const char* root_type, const char* what, db_conf_c* out) {
  ZKTR_ENTRY("app_record_sql_db_tree");
  const xml_item_c* root = tree ? tree->tree().root() : nullptr;
  const xml_item_c* found = nullptr;
  for (const xml_item_c* n = root ? root->first_child_item() : nullptr; n;) {
    const char* type = n->attribute_text("type");
    if (type && std::strcmp(type, root_type) == 0) {
      found = n;
      break;
    }
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != root ? n->next_sibling_item() : nullptr;
  }
  if (!found || !out) {
    ZKTR_PRINT(TR_ERROR, "Cannot find \"%s\" node in %s db tree.\n", root_type, what);
    return false;
  }
  auto* top = new db_obj_c("data");
  top->set_attribute("type", "db_root");
  top->set_attribute("name", "SQL Server Instances");
  if (!out->tree().add_child(top, nullptr, true)) {
    delete top;
    return false;
  }
  const char* db = found->attribute_text("db_name");
  if (!db) {
    ZKTR_PRINT(TR_ERROR, "Cannot find \"db_name\" attribute in \"%s\" node.\n", root_type);
    return true;
  }
  auto* instance = new db_obj_c("data");
  instance->set_attribute("type", "dbinstance");
  instance->set_attribute("name", db);
  if (!out->tree().add_child(instance, top, true)) delete instance;
  return true;
}

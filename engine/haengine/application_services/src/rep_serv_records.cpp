// The application service records, their registry and their saved form.
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "application_db/custom_services.h"
#include "application_services/db_service_mng.h"
#include "application_services/rep_db_services.h"
#include "rep_db_services_internal.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/db_obj.h"
#include "scenario_conf/service_entry.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace rep_db_mng_n {
namespace {

struct registry_s {
  std::mutex lock;  // the list only; never held over a service call
  std::vector<std::unique_ptr<rep_serv_c>> records;
  std::map<int32_t, std::unique_ptr<std::mutex>> scenario_locks;
  cfg_list_updater_c* updater = nullptr;
};

registry_s& registry() {
  static registry_s* r = new registry_s;  // records outlive every thread that holds one
  return *r;
}

// Signed decimal of the saved form; false for anything else.
bool rec_number(const char* text, int64_t* out) {
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  int64_t v = 0;
  const auto r = std::from_chars(text, end, v);
  if (r.ec != std::errc() || r.ptr != end) return false;
  *out = v;
  return true;
}

rep_serv_c* rec_find_locked(registry_s& r, uint32_t type, const char* name) {
  const std::string n = name ? name : "";
  for (const auto& rec : r.records)
    if (rec->type() == type && rec->instance() == n) return rec.get();
  return nullptr;
}

}  // namespace

// ---- the record

rep_serv_c::rep_serv_c(uint32_t type, std::string instance) : _type(type), _instance(std::move(instance)) {}

rep_serv_c::~rep_serv_c() { _entries.remove_all(); }

bool rep_serv_c::initialize_services(db_conf_c*) { return true; }

void rep_serv_c::start_on_autorun() {
  ZKTR_ENTRY("rep_serv_c::start_on_autorun");
  ZKTR_PRINT(TR_DEBUG, "Services of %s instance %s read back\n", db_service_mng_c::app_type_name(int32_t(_type)),
             _instance.c_str());
}

bool rep_serv_c::active() {
  std::lock_guard<std::mutex> l(_data);
  return _services.num() != 0;
}

std::vector<std::pair<std::string, uint64_t>> rep_serv_c::services() {
  std::lock_guard<std::mutex> l(_data);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const void* d = _services.first(); d; d = _services.next())
    out.emplace_back(_services.get_current_name(), db_service_mng_c::value_of(d));
  return out;
}

void rep_serv_c::set_services(const std::vector<std::pair<std::string, uint64_t>>& services) {
  std::lock_guard<std::mutex> l(_data);
  _services.clear();
  for (const auto& [name, value] : services) _add_locked(name.c_str(), value);
}

void rep_serv_c::_add_locked(const char* name, uint64_t start_type) {
  if (!name || _services.find(name, true)) return;
  _services.append(name, db_service_mng_c::as_data(start_type));
}

void rep_serv_c::_copy_to(ptr_string_list_c& out) {
  for (const auto& [name, value] : services()) out.append(name.c_str(), db_service_mng_c::as_data(value));
}

void rep_serv_c::_take_from(ptr_string_list_c& in) {
  std::lock_guard<std::mutex> l(_data);
  for (const void* d = in.first(); d; d = in.next()) _add_locked(in.get_current_name(), db_service_mng_c::value_of(d));
}

bool rep_serv_c::to_xml(xml_item_c* parent) {
  auto* db = new xml_item_c("DB");
  db->set_attribute("Name", _instance.c_str());
  db->set_attribute("Type", _type);
  _write_attributes(db);
  auto* list = new xml_item_c("Services");
  xml_tree_attach(list, db);
  for (const auto& [name, value] : services()) {
    auto* s = new xml_item_c("Service");
    s->set_attribute("Name", name.c_str());
    if (value == keep_start_type)
      s->set_attribute("State", -1);
    else
      s->set_attribute("State", static_cast<unsigned long long>(value));
    xml_tree_attach(s, list);
  }
  if (!parent || !xml_tree_attach(db, parent)) {
    delete db;
    return false;
  }
  return true;
}

bool rep_serv_c::from_xml(const xml_item_c* item) {
  ZKTR_ENTRY("rep_serv_c::from_xml");
  if (!item) return false;
  const char* name = item->attribute_text("Name");
  if (!name) {
    ZKTR_PRINT(TR_ERROR, "No value %s in Services data\n", "Name");
    return false;
  }
  int64_t type = 0;
  if (!rec_number(item->attribute_text("Type"), &type)) {
    ZKTR_PRINT(TR_ERROR, "No value %s in Services data\n", "Type");
    return false;
  }
  if (type < 0 || type >= int64_t(app_type_limit)) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u for %s in Services data\n", unsigned(type), "Type");
    return false;
  }
  if (!_read_attributes(item)) return false;
  // The first "Services" below the element, depth first.
  const xml_item_c* list = nullptr;
  for (const xml_item_c* n = item->first_child_item(); n && !list;) {
    if (n->name_equals("Services")) {
      list = n;
      break;
    }
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != item && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != item ? n->next_sibling_item() : nullptr;
  }
  std::vector<std::pair<std::string, uint64_t>> read;
  for (const xml_item_c* s = list ? list->first_child_item() : nullptr; s; s = s->next_sibling_item()) {
    if (!s->name() || std::strcmp(s->name(), "Service") != 0) continue;
    const char* service = s->attribute_text("Name");
    int64_t state = 0;
    if (!service) {
      ZKTR_PRINT(TR_ERROR, "No value %s in Service data\n", "Name");
      return false;
    }
    if (!rec_number(s->attribute_text("State"), &state)) {
      ZKTR_PRINT(TR_ERROR, "No value %s in Service data\n", "State");
      return false;
    }
    if (read.size() >= max_custom_services) {
      ZKTR_PRINT(TR_ERROR, "More than %zu services in Services data\n", max_custom_services);
      return false;
    }
    // A name the service manager would not take never reaches it.
    if (!rep_services_name_ok(service)) {
      ZKTR_PRINT(TR_WARNING, "Service name %s of Services data is no service name: left out\n", service);
      continue;
    }
    const uint64_t value = state < 0 ? keep_start_type : uint64_t(uint32_t(state));
    bool seen = false;
    for (const auto& r : read) seen = seen || r.first == service;
    if (!seen) read.emplace_back(service, value);
  }
  _instance = name;
  _type = uint32_t(type);
  set_services(read);
  return true;
}

std::unique_ptr<rep_serv_c> rep_serv_c::create_from_xml(const xml_item_c* item) {
  ZKTR_ENTRY("rep_serv_c::create_from_xml");
  if (!item) return nullptr;
  int64_t type = 0;
  if (!rec_number(item->attribute_text("Type"), &type)) {
    ZKTR_PRINT(TR_DEBUG, "No value %s in rep_serv_c\n", "Type");
    return nullptr;
  }
  if (type < 0 || type >= int64_t(app_type_limit)) {
    ZKTR_PRINT(TR_ERROR, "Unexpected value %u of %s in rep_serv_c\n", unsigned(type), "Type");
    return nullptr;
  }
  const char* name = item->attribute_text("Name");
  if (!name) {
    ZKTR_PRINT(TR_ERROR, "No value %s in rep_serv_c\n", "Name");
    return nullptr;
  }
  std::unique_ptr<rep_serv_c> r = _create_new_service(uint32_t(type), name);
  if (!r || !r->from_xml(item)) return nullptr;
  return r;
}

// ---- the registry

std::unique_ptr<rep_serv_c> _create_new_service(uint32_t type, const char* name) {
  const std::string n = name ? name : "";
  if (type == uint32_t(db_service_mng_c::app_file_server) || type == uint32_t(db_service_mng_c::app_full_system))
    return std::make_unique<rep_fl_serv_c>(type, std::string());
  return std::make_unique<rep_db_serv_c>(type, n);
}

rep_serv_c* _find_services(uint32_t type, const char* name) {
  registry_s& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  return rec_find_locked(r, type, name);
}

rep_serv_c* _find_or_add_services(uint32_t type, const char* name) {
  registry_s& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  if (rep_serv_c* found = rec_find_locked(r, type, name)) return found;
  r.records.push_back(_create_new_service(type, name));
  return r.records.back().get();
}

std::vector<rep_serv_c*> _registered_services() {
  registry_s& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  std::vector<rep_serv_c*> out;
  for (const auto& rec : r.records) out.push_back(rec.get());
  return out;
}

std::mutex& rep_services_scenario_lock(int32_t scenario_id) {
  registry_s& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  std::unique_ptr<std::mutex>& m = r.scenario_locks[scenario_id];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

void set_cfg_list_updater(cfg_list_updater_c* updater) {
  registry_s& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  r.updater = updater;
}

cfg_list_updater_c* get_cfg_list_updater() {
  registry_s& r = registry();
  std::lock_guard<std::mutex> l(r.lock);
  return r.updater;
}

std::vector<std::string> scenario_instances(db_conf_c* tree) {
  std::vector<std::string> out;
  const xml_item_c* root = tree ? tree->tree().root() : nullptr;
  for (const xml_item_c* n = root; n;) {
    const char* t = n->attribute_text("type");
    if (t && std::strcmp(t, "dbinstance") == 0 && db_obj_is_checked(n)) {
      const char* name = n->attribute_text("name");
      out.emplace_back(name ? name : "");
    }
    if (const xml_item_c* c = n->first_child_item()) {
      n = c;
      continue;
    }
    while (n && n != root && !n->next_sibling_item()) n = n->parent_item();
    n = n && n != root ? n->next_sibling_item() : nullptr;
  }
  return out;
}

void initialize_service_list(uint32_t type, db_conf_c* tree) {
  ZKTR_ENTRY("rep_db_mng_n::initialize_service_list");
  if (!rep_services_is_app_type(type)) return;
  std::vector<std::string> instances = scenario_instances(tree);
  if (instances.empty()) instances.emplace_back();
  for (const std::string& i : instances) {
    rep_serv_c* r = _find_or_add_services(type, i.c_str());
    std::lock_guard<std::mutex> op(r->operation_lock());
    r->initialize_services(tree);
  }
}

void add_missing_service_lists(uint32_t type, db_conf_c* tree) {
  ZKTR_ENTRY("rep_db_mng_n::add_missing_service_lists");
  if (!rep_services_is_app_type(type)) return;
  std::vector<std::string> instances = scenario_instances(tree);
  if (instances.empty()) instances.emplace_back();
  for (const std::string& i : instances) {
    // A record that has no services yet (an is-alive check makes one) is read too.
    if (rep_serv_c* known = _find_services(type, i.c_str()); known && known->active()) continue;
    rep_serv_c* r = _find_or_add_services(type, i.c_str());
    std::lock_guard<std::mutex> op(r->operation_lock());
    r->initialize_services(tree);
  }
}

void start_services() {
  ZKTR_ENTRY("rep_db_mng_n::start_services");
  for (rep_serv_c* r : _registered_services()) r->start_on_autorun();
}

bool to_xml(xml_item_c* parent, const std::vector<service_entry_s>& custom) {
  ZKTR_ENTRY("rep_db_mng_n::to_xml");
  for (rep_serv_c* r : _registered_services()) {
    if (!r->active()) continue;
    if (!r->to_xml(parent))
      ZKTR_PRINT(TR_ERROR, "Unable to save services for DB %s instance %s\n",
                 db_service_mng_c::app_type_name(int32_t(r->type())), r->instance().c_str());
  }
  if (!custom.empty() && parent) {
    auto* c = new xml_item_c("Custom");
    std::vector<custom_service_s> entries;
    for (const service_entry_s& e : custom) entries.push_back({e.name, e.start_type});
    rep_db_mng_n::to_xml(c, entries);
    if (!xml_tree_attach(c, parent)) delete c;
  }
  return true;
}

bool from_xml(const xml_item_c* services) {
  ZKTR_ENTRY("rep_db_mng_n::from_xml");
  registry_s& reg = registry();
  for (const xml_item_c* c = services ? services->first_child_item() : nullptr; c; c = c->next_sibling_item()) {
    std::unique_ptr<rep_serv_c> r = rep_serv_c::create_from_xml(c);
    if (!r) continue;
    std::lock_guard<std::mutex> l(reg.lock);
    // One registered already (an earlier element, a restart task) stays.
    if (rec_find_locked(reg, r->type(), r->instance().c_str())) continue;
    reg.records.push_back(std::move(r));
  }
  return true;
}

void set_custom_service_start_types(ptr_list_ct<service_entry_s>& entries) {
  ZKTR_ENTRY("rep_db_mng_n::set_custom_service_start_types");
  ptr_string_list_c stored;
  copy_custom_service_list(stored);
  for (service_entry_s* e = entries.first(); e; e = entries.next(e)) {
    service_mng_c scm;
    utl_stream_c why;
    bool failed = false;
    uint32_t current = 0;
    scm.is_auto_start(e->name.c_str(), &failed, why, &current);
    uint32_t chosen = current;
    const void* d = stored.find(e->name.c_str(), true);
    if (d && db_service_mng_c::value_of(d) != 0) {
      chosen = uint32_t(db_service_mng_c::value_of(d));
      ZKTR_PRINT(TR_DEBUG, "Find custom service in cfg,server name=%s,start type=%d\n", e->name.c_str(), int(chosen));
    }
    if (failed) {
      ZKTR_PRINT(TR_WARNING, "%s\n", why.c_str());
      continue;
    }
    e->start_type = chosen;
  }
}

}  // namespace rep_db_mng_n

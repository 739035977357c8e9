// The service records as the scenario runtime calls them: each call takes
// the scenario's application type, tree and custom services from its
// configuration.
#include "application_db/custom_services.h"
#include "application_services/db_service_mng.h"
#include "application_services/rep_db_services.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/monitor_lists.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "utl/stream.h"

namespace rep_db_mng_n {
namespace {

struct layer_call_s {
  explicit layer_call_s(scenario_conf_c& conf, uint64_t host_index)
      : type(conf.application()),
        tree(dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id))) {
    vkf_value_c v;
    id = int32_t(conf.get_scenario_data(scenario_row::scenario_id, v).as_uint());
    conf.get_host_data_ip(host_index, address);
    // The custom services with the start types to restore later.
    conf.get_monitor_service_list(custom);
    set_custom_service_start_types(custom);
  }
  const char* ip() const { return address.c_str() ? address.c_str() : ""; }
  uint32_t type;
  db_conf_c* tree;
  int32_t id = 0;
  utl_stream_c address;
  service_list_c custom;  // deletes its entries
};

}  // namespace

bool db_service_layer_c::set_services_in_cfg(const char* list_path) {
  return rep_db_mng_n::set_services_in_cfg(list_path);
}

void db_service_layer_c::clear_service_objects() { set_custom_service_list({}); }

bool db_service_layer_c::switch_to_auto(scenario_conf_c& conf, uint64_t host_index, bool is_ha) {
  layer_call_s c(conf, host_index);
  // The switch empties the list it is given without deleting the entries,
  // which the call's own list owns: it gets a view.
  ptr_list_ct<service_entry_s> view;
  for (service_entry_s* e = c.custom.first(); e; e = c.custom.next(e)) view.append(e);
  rep_db_mng_n::switch_to_auto(c.type, c.id, host_index, c.tree, view, is_ha);
  view.clear();
  return true;
}

bool db_service_layer_c::switch_to_manual(scenario_conf_c& conf, uint64_t host_index, bool) {
  layer_call_s c(conf, host_index);
  initialize_service_list(c.type, c.tree);
  rep_db_mng_n::switch_to_manual(c.type, c.id, host_index, c.tree, c.custom, c.ip(), true);
  return true;
}

bool db_service_layer_c::start_service(scenario_conf_c& conf, uint64_t host_index, const char* address) {
  layer_call_s c(conf, host_index);
  return rep_db_mng_n::start_service(c.type, c.id, host_index, c.tree, c.custom, address ? address : c.ip());
}

bool db_service_layer_c::start_service_with_mount(scenario_conf_c& conf, uint64_t host_index, const char* address) {
  layer_call_s c(conf, host_index);
  // A replica's test starts an application its run never switched.
  add_missing_service_lists(c.type, c.tree);
  return rep_db_mng_n::start_service_with_mount(c.type, c.id, host_index, c.tree, c.custom,
                                                address ? address : c.ip(), true);
}

bool db_service_layer_c::start_db_after_failover(scenario_conf_c& conf) {
  bool attempted = false;
  return rep_db_mng_n::start_db_after_failover(conf, &attempted, true, false);
}

bool db_service_layer_c::stop_services(scenario_conf_c& conf, uint64_t host_index, const char* address) {
  layer_call_s c(conf, host_index);
  return rep_db_mng_n::stop_services(c.type, c.id, host_index, c.tree, c.custom, address ? address : c.ip(), true);
}

bool db_service_layer_c::start_services() {
  rep_db_mng_n::start_services();
  return true;
}

bool db_service_layer_c::to_xml(xml_item_c* services, const std::vector<service_entry_s>& entries) {
  return rep_db_mng_n::to_xml(services, entries);
}

bool db_service_layer_c::from_xml(xml_item_c* services) { return rep_db_mng_n::from_xml(services); }

void db_service_layer_c::set_cfg_list_updater(cfg_list_updater_c* updater) {
  rep_db_mng_n::set_cfg_list_updater(updater);
}

// The application on this host: its records' checks, then its custom services.
bool db_service_layer_c::is_alive(scenario_conf_c& conf, const char* address, std::string& reason) {
  layer_call_s c(conf, 0);
  utl_stream_c why;
  const bool alive = rep_db_mng_n::is_alive(c.type, c.tree, c.custom, address ? address : "", 0, &why, true);
  if (!alive && why.length()) reason += why.c_str();
  return alive;
}

size_t db_service_layer_c::checked_db_instances(scenario_conf_c& conf) {
  return scenario_instances(dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id))).size();
}

bool db_service_layer_c::post_db_start_on_repl(scenario_conf_c& conf, uint64_t host_index) {
  return rep_db_mng_n::post_db_start_on_repl(conf, host_index);
}

bool db_service_layer_c::post_db_stop_on_repl(scenario_conf_c& conf, uint64_t host_index) {
  return rep_db_mng_n::post_db_stop_on_repl(conf, host_index);
}

// After a reboot the application comes up as after a fail-over; SQL Server's
// services first get back the start types its run had switched. The same for
// any application whose start after a take-over the engine's end cut short
// (the HA core marks that start); the outcome is told either way.
bool start_after_restart(service_layer_c& layer, scenario_conf_c& conf, uint64_t host_index) {
  ptr_list_ct<service_entry_s> monitored;
  conf.get_monitor_service_list(monitored);
  conf.initialize_customized_service_list(monitored);
  const bool has_monitored = monitored.num() != 0;
  monitored.remove_all();
  utl_stream_c address;
  conf.get_host_data_ip(host_index, address);
  const uint32_t type = conf.application();
  const bool application = (type >= VKF_APP_EXCHANGE && type <= VKF_APP_CRM) || type == VKF_APP_CUSTOM;
  if (!application) return !has_monitored || layer.start_service(conf, host_index, address.c_str());
  vkf_value_c id_value;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, id_value).as_uint();
  const std::string name = db_service_mng_c::app_type_name(int32_t(type));
  const bool hyper_v = type == VKF_APP_HYPER_V;
  notifier_c::notify(id, host_index, hyper_v ? "IR00316" : "IR00301", {name});
  bool started = true;
  if (type == VKF_APP_SQL) started = layer.switch_to_auto(conf, host_index, false);
  started = started && layer.start_db_after_failover(conf);
  notifier_c::notify(id, host_index, started ? (hyper_v ? "IR00317" : "IR00304") : (hyper_v ? "ER00316" : "ER00303"),
                     {name});
  return started;
}

}  // namespace rep_db_mng_n

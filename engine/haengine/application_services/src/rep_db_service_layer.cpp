// The service records as the scenario runtime calls them: each call takes
// the scenario's application type, tree and custom services from its
// configuration.
#include "application_db/custom_services.h"
#include "application_services/rep_db_services.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/monitor_lists.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_rows.h"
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

}  // namespace rep_db_mng_n

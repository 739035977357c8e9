// The scenario values the resource tasks read.
#include <memory>
#include <vector>

#include "resource_helpers.h"
#include "application_services/ha_resource.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "utl/typed_list.h"

namespace ha_resource_n {

// Reads single values and facts for the resource tasks and turns every kind of absence into a
// plain answer: a missing flag is off, a missing text or name is empty, and an application type
// without a family has none of the properties. Callers can therefore test or print the results
// without checking the lookup. The application questions go through one registry lookup,
// family_is, and the last two functions prepare the service lists and the descriptor that the stop
// and alive checks work on.
std::string host_name(scenario_conf_c& conf, uint64_t host) {
  vkf_value_c v;
  conf.get_host_data(host_row::host, host, v);
  return !v.lookup_failed() && v.as_text() ? v.as_text() : "";
}

// Off and not configured look the same to the caller.
bool scenario_flag(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return !v.lookup_failed() && v.as_bool();
}

std::string scenario_text(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  // The text is copied into the returned string, so it does not depend on v, which ends with this
  // function.
  return !v.lookup_failed() && v.as_text() ? v.as_text() : "";
}

bool script(scenario_conf_c& conf, uint32_t status_row, uint32_t path_row, uint32_t args_row, std::string& path,
            std::string& args) {
  // When the status is off, path and args keep what they held, so they may be used only after
  // true. True does not promise a path: one missing in the configuration comes back empty.
  if (!scenario_flag(conf, status_row)) return false;
  path = scenario_text(conf, path_row);
  args = scenario_text(conf, args_row);
  return true;
}

const char* application_name(uint32_t type) {
  const char* n = vkf_enum_value_name(VKF_ENUM_APPLICATION, type);
  // Never null, so the name can be streamed into a message directly.
  return n ? n : "";
}

namespace {

template <class Fact>
bool family_is(zkha_c& core, uint32_t type, Fact fact) {
  // The shared pointer keeps the family alive during the call, even if the registry changes
  // meanwhile. The property is passed as a member pointer, so the lookup and the answer for an
  // unknown type stand here once.
  const std::shared_ptr<ha_resource_i> family = core.ha_resources().find(static_cast<int32_t>(type));
  return family && ((*family).*fact)();
}

}  // namespace

bool own_services(zkha_c& core, uint32_t type) { return family_is(core, type, &ha_resource_i::own_services); }
bool virtual_machine(zkha_c& core, uint32_t type) { return family_is(core, type, &ha_resource_i::virtual_machine); }
bool whole_machine(zkha_c& core, uint32_t type) { return family_is(core, type, &ha_resource_i::whole_machine); }
bool file_shares(zkha_c& core, uint32_t type) { return family_is(core, type, &ha_resource_i::file_shares); }
bool known_application(zkha_c& core, uint32_t type) {
  return family_is(core, type, &ha_resource_i::known_application);
}
bool checked_without_tree(zkha_c& core, uint32_t type) {
  return family_is(core, type, &ha_resource_i::checked_without_tree);
}
bool counts_split_brain(zkha_c& core, uint32_t type) {
  return family_is(core, type, &ha_resource_i::counts_split_brain);
}
bool starts_as_after_failover_on_reboot(zkha_c& core, uint32_t type) {
  return family_is(core, type, &ha_resource_i::starts_as_after_failover_on_reboot);
}
bool starts_at_restart_on_reboot(zkha_c& core, uint32_t type) {
  return family_is(core, type, &ha_resource_i::starts_at_restart_on_reboot);
}
// Null covers both a type without a family and a family that has no notice.
const char* start_notice(zkha_c& core, uint32_t type) {
  const std::shared_ptr<ha_resource_i> family = core.ha_resources().find(static_cast<int32_t>(type));
  return family ? family->start_notice() : nullptr;
}

void refresh_service_lists(scenario_conf_c& conf, std::vector<service_entry_s>* out) {
  ptr_list_ct<service_entry_s> monitored;
  conf.get_monitor_service_list(monitored);
  conf.initialize_customized_service_list(monitored);
  // Entries are copied and appended: what out held before stays, so a caller wanting only the
  // fresh list passes an empty one. The copies are made before the list is emptied below.
  if (out)
    for (service_entry_s* e = monitored.first(); e; e = monitored.next(e)) out->push_back(*e);
  monitored.remove_all();
}

zkha_c::app_check_s descriptor(scenario_conf_c& conf, uint32_t scenario_id, uint64_t host_index) {
  zkha_c::app_check_s app;
  app.scenario_id = scenario_id;
  app.host_index = host_index;
  app.app_type = static_cast<int32_t>(conf.application());
  // The address belongs to host_index. Whoever points the descriptor at another host must change
  // both, as can_run_scenario does before it asks the peer.
  app.address = conf.get_host_data_ip_address(host_index);
  // Null when the configuration has no such object or one of another type. The pointer is
  // borrowed, so conf must outlive the descriptor.
  app.db_tree = dynamic_cast<db_conf_c*>(conf.get_generic_object(db_conf_c::object_id));
  return app;
}

}  // namespace ha_resource_n

// Event notification settings and virtual network mappings: refreshed by
// every run-time change.
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "scenario_conf_runtime/sce_prop_runtime.h"
#include "service/replicator.h"
#include "tlog/zktr.h"

networkmapping_sce_prop_action_c::networkmapping_sce_prop_action_c(replicator_c& scenario,
                                                                   scenario_conf_c& received,
                                                                   const scenario_conf_c::update_result_s& property,
                                                                   bool switchover)
    : changed_sce_prop_action_c(scenario, received, property), _switchover(switchover) {}

bool networkmapping_sce_prop_action_c::apply_to_conf(scenario_conf_c& current) {
  // Hosts without a mapping list have nothing to copy; that is no failure.
  current.update_network_mapping_properties(*_received, _property.host_index, _switchover);
  return true;
}

int32_t notifier_sce_prop_action_c::update(sce_prop_failures_t& failures) {
  ZKTR_ENTRY("notifier_sce_prop_action_c::update");
  if (_property.is_scenario_property) return done;
  if (sce_prop_runtime_c::instance().add_scenario_notifier(*_received, _this_host())) return done;
  _fail_with(failures, "ER09004", {});
  ZKTR_PRINT(TR_ERROR, "Update notifier failed.");
  return failed;
}

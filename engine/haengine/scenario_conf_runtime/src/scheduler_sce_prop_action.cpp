// Schedules the scenario object reschedules: Interval, ReplicationMode,
// ReplicationInterval and the database bookmarks on the master, the
// replication report on the item's own host.
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "service/replicator.h"
#include "tlog/zktr.h"

// Other hosts skip update() but still take the new value into their running configuration, as
// do_property_action() copies it either way.
bool scheduler_sce_prop_action_c::is_relevant() { return _this_host() == scenario_conf_c::master_index; }

int32_t scheduler_sce_prop_action_c::update(sce_prop_failures_t& failures) {
  ZKTR_ENTRY("scheduler_sce_prop_action_c::update");
  if (_scenario->_apply_changed_property(_received, _property.index)) return done;
  _fail_with(failures, "ER09006", {item_label()});
  return failed;
}

// A scenario-level report setting concerns all hosts. One set for host 3 is relevant on host 3 and
// skipped on host 1.
bool report_scheduler_sce_prop_action_c::is_relevant() {
  return _property.is_scenario_property || _property.host_index == _this_host();
}

report_sce_prop_action_c::report_sce_prop_action_c(replicator_c& scenario, scenario_conf_c& received,
                                                   const scenario_conf_c::update_result_s& property)
    : changed_sce_prop_action_c(scenario, received, property), _scheduler(scenario, received, property) {}

// Relevance and update both go to _scheduler, which was built from the same arguments, so the two
// answers follow the same rule.
bool report_sce_prop_action_c::is_relevant() { return _scheduler.is_relevant(); }

int32_t report_sce_prop_action_c::update(sce_prop_failures_t& failures) { return _scheduler.update(failures); }

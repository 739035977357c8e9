// The master's I/O throttle and a replica's link bandwidth.
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "scenario_conf_runtime/sce_prop_runtime.h"
#include "service/replicator.h"
#include "tlog/zktr.h"

namespace {

// The host's schedule in both configurations; unreadable ones stay all 0.
bool same_throttler(replicator_c& scenario, scenario_conf_c& received, uint64_t host,
                    bandwidth_throttler_c& wanted) {
  bandwidth_throttler_c now;
  now.reset();
  wanted.reset();
  {
    // A reload frees the running configuration once its lock is let go.
    mtk_lock_c l(&scenario.conf_lock());
    if (scenario_conf_c* current = scenario.conf()) current->get_bandwidth_throttler(now, host);
  }
  // `wanted` is an output too: bandwidth_sce_prop_action_c::update() passes it on to the link when
  // the schedules differ. The lock above is already released here, since it guards the running
  // configuration.
  received.get_bandwidth_throttler(wanted, host);
  return now == wanted;
}

bool copy_throttler(scenario_conf_c& received, scenario_conf_c& current, uint64_t host) {
  bandwidth_throttler_c limits;
  limits.reset();
  // An unreadable schedule ends here, so the zeros from reset() do not overwrite the limits in
  // `current`.
  if (!received.get_bandwidth_throttler(limits, host)) return false;
  return current.set_bandwidth_throttler(limits, host);
}

}  // namespace

bool iothrottler_sce_prop_action_c::is_relevant() {
  return !_property.is_scenario_property && _property.host_index == scenario_conf_c::master_index;
}

int32_t iothrottler_sce_prop_action_c::update(sce_prop_failures_t& failures) {
  ZKTR_ENTRY("iothrottler_sce_prop_action_c::update");
  bandwidth_throttler_c wanted;
  // An unchanged schedule is answered as done without touching the scenario object.
  if (same_throttler(*_scenario, *_received, scenario_conf_c::master_index, wanted)) return done;
  // Only the master's change capture follows the schedule; elsewhere the scenario object just agrees.
  if (_scenario->_apply_changed_property(_received, _property.index)) return done;
  _fail_with(failures, "ER09006", {item_label()});
  return failed;
}

bool iothrottler_sce_prop_action_c::apply_to_conf(scenario_conf_c& current) {
  return copy_throttler(*_received, current, _property.host_index);
}

bool bandwidth_sce_prop_action_c::is_relevant() {
  // The parent of the replica takes the change, not the replica itself: in a chain 1, 2, 3 a new
  // bandwidth for host 3 is relevant on host 2, which holds the link to it.
  return !_property.is_scenario_property && _property.parent_host_index == _this_host();
}

// No failure is filed here: a missing link leaves a warning in the trace and the change still
// counts as done, while apply_to_conf() carries the schedule into the configuration.
int32_t bandwidth_sce_prop_action_c::update(sce_prop_failures_t&) {
  ZKTR_ENTRY("bandwidth_sce_prop_action_c::update");
  bandwidth_throttler_c wanted;
  if (same_throttler(*_scenario, *_received, _property.host_index, wanted)) return done;
  // The shared pointer keeps the connection object alive during the update, even if the scenario
  // drops the link meanwhile.
  const std::shared_ptr<rep_kid_connection_c> link = _scenario->kid(_property.host_index);
  if (link && link->duplex())
    sce_prop_runtime_c::instance().update_bandwidth_limit(*link->duplex(), _property.host_index, wanted);
  else
    ZKTR_PRINT(TR_WARNING, "No link to replica %llu for its new bandwidth",
               static_cast<unsigned long long>(_property.host_index));
  return done;
}

bool bandwidth_sce_prop_action_c::apply_to_conf(scenario_conf_c& current) {
  return copy_throttler(*_received, current, _property.host_index);
}

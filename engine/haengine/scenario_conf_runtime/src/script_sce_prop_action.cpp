/*
 * Decides which host a script setting concerns and checks there that an enabled script exists. The
 * two belong together: the existence test looks at the local disk, so it tells something just on
 * the host that will run the script.
 */
#include <initializer_list>

#include "scenario_conf/vkf_value.h"
#include "scenario_conf_runtime/sce_prop_actions.h"
#include "service/replicator.h"
#include "utl/file_prop_access.h"

bool script_sce_prop_action_c::is_relevant() {
  if (!_property.is_scenario_property) return _property.host_index == _this_host();
  // ActiveToStandBy, OnActive, StopDB run on the master.
  if (_one_of(_property.index, {57, 76, 88})) return _this_host() == scenario_conf_c::master_index;
  // StandByToActive, OnStandBy, StartDB, OnSuccessScript run on the failover replica.
  if (_one_of(_property.index, {61, 80, 92, 96})) return _received->get_failover_replica_index() == _this_host();
  return true;
}

int32_t script_sce_prop_action_c::verify(sce_prop_failures_t& failures) {
  const auto row = static_cast<uint32_t>(_property.index);
  vkf_value_c status;
  vkf_value_c path;
  if (_property.is_scenario_property) {
    _received->get_scenario_data(row, status);
    _received->get_scenario_data(row + 1, path);
  } else {
    _received->get_host_data(row, _property.host_index, status);
    _received->get_host_data(row + 1, _property.host_index, path);
  }
  // A script that is switched off, or has no status, passes without a look at its path.
  if (status.lookup_failed() || !status.as_bool()) return done;
  const std::string file = path.lookup_failed() ? std::string() : std::string(path.as_text() ? path.as_text() : "");
  if (!file.empty() && file_manipulation_n::if_exists(file.c_str())) return done;
  // The path sits one row after the status: for status row 57 a missing file is reported at row
  // 58.
  _reported_index = _property.index + 1;
  _fail_with(failures, "ER00564", {file});
  return failed;
}

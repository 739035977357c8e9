// Which user scripts of a scenario run on one host: the engine refuses to run
// them under an account that is not an administrator.
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"

namespace {

// "status" rows of the script objects in the built-in index tables.
// Scenario level, the master's side of a switch-over.
constexpr uint32_t master_scenario_scripts[] = {57 /* ActiveToStandBy */, 76 /* OnActive */, 92 /* StartDB */,
                                                88 /* StopDB */};
// Scenario level, a replica's side.
constexpr uint32_t replica_scenario_scripts[] = {61 /* StandByToActive */, 80 /* OnStandBy */,
                                                 96 /* OnSuccessScript */, 88 /* StopDB */};
// Of a replica host: trigger file, scheduled suspension and assured recovery.
constexpr uint32_t replica_host_scripts[] = {57 /* TriggerFile */,   141 /* SuspendOfflineScript */,
                                             137 /* SuspendScript */, 127 /* OfflineScript */,
                                             118 /* ARStopDBScript */, 112 /* OnlineScript */,
                                             107 /* ARTestDBScript */, 101 /* ARStartDBScript */};
// Of every host.
constexpr uint32_t any_host_scripts[] = {16 /* SyncScriptBefore */, 20 /* SyncScriptAfter */,
                                         93 /* EventNotifScript */, 80 /* ReportScript */};

bool script_is_on(vkf_value_c& value) { return !value.lookup_failed() && value.as_bool() && !value.is_error(); }

}  // namespace

bool scenario_conf_c::has_scripts_for_host(uint64_t host) {
  vkf_value_c value;
  if (host == master_index) {
    for (uint32_t row : master_scenario_scripts)
      if (script_is_on(get_scenario_data(row, value))) return true;
  } else {
    for (uint32_t row : replica_scenario_scripts)
      if (script_is_on(get_scenario_data(row, value))) return true;
    for (uint32_t row : replica_host_scripts)
      if (script_is_on(get_host_data(row, host, value))) return true;
  }
  for (uint32_t row : any_host_scripts)
    if (script_is_on(get_host_data(row, host, value))) return true;
  return script_is_on(get_scenario_data(scenario_row::identify_traffic_status, value));
}

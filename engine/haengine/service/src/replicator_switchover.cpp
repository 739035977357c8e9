// The scenario object's switch-over commands: the start on the master
// (StartSwitchover), the immediate switch-over when the replica applied the
// last changes (HAChangesReplicated), and the full-system replica's
// preparation (PreSwitchOver). The HA core carries the moves out.
#include <memory>
#include <string>

#include "application_services/ha_resource.h"
#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "platform/host_facts.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_services/rep_backup_task_obs.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "stats/sync_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// The synchronisation state "Synchronize with kids".
constexpr int32_t switchover_sync_with_kids = 4;

void switchover_result(z_command_c* answer, bool result) {
  if (answer) answer->data()->add_generic_value("Result", result);
}

// Whether the application's family is a whole machine's copy (full system),
// as the HA core's registry says; none without a core or a family.
bool whole_machine(zkha_c* core, uint32_t application) {
  const std::shared_ptr<ha_resource_i> family =
      core ? core->ha_resources().find(static_cast<int32_t>(application)) : nullptr;
  return family && family->whole_machine();
}

}  // namespace

void replicator_c::_on_command_pre_switchover(z_command_c* command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_pre_switchover");
  zkha_c* core = environment_ha_core();
  bool acts = false;
  uint32_t application = VKF_APP_NONE;
  {
    mtk_lock_c l(&conf_lock());
    acts = conf() && _backup_tasks && !is_master() && (!command || !command->is_answer());
    if (acts) application = conf()->application();
  }
  // Only a whole machine's replica is prepared; the family says which that is.
  if (!acts || !whole_machine(core, application)) return switchover_result(answer, false);
  ZKTR_PRINT(TR_DEBUG, "Prepare switchover %d", static_cast<int32_t>(scenario_id()));
  switchover_result(answer, true);
  _backup_tasks->suspend_tasks(true);
  // The replica-task manager of this host ends no assured-recovery test on
  // request: without one ended, nothing is sent to the parent.
}

void replicator_c::_on_command_start_switchover(z_data_c& values, z_command_c* answer, const std::string& asked_by) {
  ZKTR_ENTRY("replicator_c::_on_command_start_switchover");
  if (!is_master()) {
    _notify("ER00211", {"StartSwitchover"});
    return switchover_result(answer, false);
  }
  sync_stats_c* sync = stats.get_sync_stats();
  if (sync && sync->get_state() == switchover_sync_with_kids && sync->is_sync()) {
    _notify("ER00429", {});
    return switchover_result(answer, false);
  }
  zkha_c* core = environment_ha_core();
  std::unique_ptr<scenario_conf_c> copy;
  {
    mtk_lock_c l(&conf_lock());
    if (conf()) copy = std::make_unique<scenario_conf_c>(*conf());
  }
  if (!core || !copy) {
    _notify(unavailable_message, {"StartSwitchover"});
    return switchover_result(answer, false);
  }
  core->start_switchover(*this, *copy, values, asked_by);
  switchover_result(answer, true);
}

void replicator_c::_on_command_start_immediate_switchover(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_start_immediate_switchover");
  // The family is asked outside the scenario's lock, the scenario's state
  // decided under it on a copy of the configuration; the notifications and
  // the HA core's task come after it.
  std::unique_ptr<scenario_conf_c> copy;
  {
    mtk_lock_c l(&conf_lock());
    if (conf()) copy = std::make_unique<scenario_conf_c>(*conf());
  }
  if (!copy) {
    ZKTR_PRINT(TR_ERROR, "Skip the immediate switchover as the scenario is stopped.");
    return switchover_result(answer, false);
  }
  // An answer met on a whole machine's peer-to-peer replica ends here.
  if (command.is_answer() && !is_master() && copy->scenario_flag(scenario_row::is_p2p) &&
      whole_machine(environment_ha_core(), copy->application()))
    return;
  {
    mtk_lock_c whole(&_lock);
    const int32_t type = command.get_type();
    if (!((_confirm_scenario_run_state(type) || stats.get_state() == scenario_stats_c::st_ar) &&
          _confirm_ha_state_stable(type)))
      return switchover_result(answer, false);
  }
  zkha_c* core = environment_ha_core();
  const bool full_system = whole_machine(core, copy->application());
  const uint32_t id = scenario_id();
  ha_task_c::add_switchover_begin_time(id, plat::tick_count());
  _notify("SR06002", {});
  if (full_system && copy->scenario_flag(scenario_row::trafic_redirection_disable_master_network_adapters) &&
      !copy->scenario_flag(scenario_row::is_p2p))
    _notify("SR00182", {});
  if (!is_master()) {
    _notify("ER00211", {"StartSwitchover"});
    return switchover_result(answer, false);
  }
  sync_stats_c* sync = stats.get_sync_stats();
  if (sync && sync->get_state() == switchover_sync_with_kids && sync->is_sync()) {
    _notify("ER00429", {});
    return switchover_result(answer, false);
  }
  if (!core) {
    _notify(unavailable_message, {"HAChangesReplicated"});
    return switchover_result(answer, false);
  }
  // A Hyper-V machine is not defined on this host: nothing to shut down.
  uint64_t from = 0;
  command.data()->get_generic_value("HostIndex", from);
  core->start_immediate_switchover(id, from);
  switchover_result(answer, true);
}

// The HA receiver's commands of a switch-over between the two hosts: each
// posts the task of its step on the scenario's queue.
#include <cstdint>

#include "ha_core/ha_recv.h"
#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"

namespace {

const char* switchover_recv_name(z_command_c& command) { return z_command_c::name_by_type(command.get_type()); }

}  // namespace

void ha_recv_c::_on_command_start_ha_scenario(z_command_c& command) {
  ZKTR_ENTRY("ha_recv_c::_on_command_start_ha_scenario");
  z_data_c* d = command.data();
  uint32_t timestamp = 0, spent = 0;
  if (!d->get_generic_value("Timestamp", timestamp)) ZKTR_PRINT(TR_ERROR, "No HA timestamp in command %s\n", switchover_recv_name(command));
  d->get_generic_value("SwitchoverTime", spent);
  ha_task_c::add_switchover_begin_time_from_master(_scenario_id, spent);
  bool run_reverse = false;
  if (d->get_generic_value("run_reverse_scenario", run_reverse)) {
    ha_task_c::remove_run_reverse_scenario(_scenario_id);
    ha_task_c::set_run_reverse_scenario(_scenario_id, run_reverse);
  }
  uint64_t peer = 0;
  d->get_generic_value("HostIndex", peer);
  // A hand-back after the peer's failed activation is not handed back again.
  bool hand_back = false;
  d->get_generic_value("HandBack", hand_back);
  auto* task = new task_start_scenario_c(_core, _scenario_id, timestamp, false, peer);
  task->set_hand_back(!hand_back);
  // The peer hands over only once its release of the addresses is complete.
  task->set_last_holder(net_res_holder_e::released);
  _core.post_task(_scenario_id, task);
}

void ha_recv_c::_on_command_move_ha_resources(z_command_c& command) {
  ZKTR_ENTRY("ha_recv_c::_on_command_move_ha_resources");
  z_data_c* d = command.data();
  bool failover = true, db_only = false;
  if (!d->get_generic_value("Failover", failover)) {
    failover = true;
    ZKTR_PRINT(TR_ERROR, "No %s parameter in command %s\n", "Failover", switchover_recv_name(command));
  }
  if (!d->get_generic_value("Start_DB_Only", db_only)) {
    db_only = false;
    ZKTR_PRINT(TR_NOTE, "No %s parameter in command %s\n", "Start_DB_Only", switchover_recv_name(command));
  }
  // A failover asked on the replica: its run-reverse choice goes back in the hand-over.
  bool run_reverse = false;
  if (d->get_generic_value("run_reverse_scenario", run_reverse)) {
    ha_task_c::remove_run_reverse_scenario(_scenario_id);
    ha_task_c::set_run_reverse_scenario(_scenario_id, run_reverse);
  }
  _core.post_task(_scenario_id, new task_start_move_resources_c(_core, _scenario_id, own_id(), failover, db_only));
}

void ha_recv_c::_on_command_changes_replicated(z_command_c& command) {
  ZKTR_ENTRY("ha_recv_c::_on_command_changes_replicated");
  z_data_c* d = command.data();
  const uint64_t stored = ha_task_c::get_switchover_host_index(_scenario_id);
  uint64_t from = 0;
  d->get_generic_value("HostIndex", from);
  // The replica that is not the switch-over's target does not end it.
  if (stored != 0 && stored != from) {
    ZKTR_PRINT(TR_DEBUG, "%s from host %llu ignored: the switch-over goes to host %llu\n", switchover_recv_name(command),
               static_cast<unsigned long long>(from), static_cast<unsigned long long>(stored));
    return;
  }
  bool failover = true;
  if (!d->get_generic_value("Failover", failover)) failover = true;
  _core.post_task(_scenario_id, new task_stop_scenario_c(_core, _scenario_id, own_id(), failover));
}


// The scenario object's part in its scenario group: the group commands the
// group manager hands it (switch-over, failover, readiness) and the group
// files that reach it.
#include <memory>
#include <string>

#include "ha_core/group_mng.h"
#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "replication/rep_spool.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/engine_env.h"
#include "service/scenario_subsystems.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"

namespace {

const char* mode_name(uint32_t mode) { return mode == VKF_MODE_BACKWARD ? "Backward" : "Regular"; }

}  // namespace

bool replicator_c::scen_group_command_routine(uint32_t scenario_id, z_command_c& command, z_c& answer) {
  replicators_repository_c* repository = engine_env().repository.load();
  return repository && repository->send_group_command_to_replicator(scenario_id, command, answer);
}

bool replicator_c::on_scenario_group_command(z_command_c& command, z_c& answer) {
  ZKTR_ENTRY("replicator_c::on_scenario_group_command");
  ZKTR_PRINT(TR_DEBUG, "Scenario [%u] received command [%llu].\n", scenario_id(),
             static_cast<unsigned long long>(command.id()));
  const int32_t type = command.get_type();
  z_data_c& out = *answer.data();
  if (type == z_cmd::group_start_switchover || type == z_cmd::group_start_failover) {
    bool to_backward = true;
    const bool carries = command.data()->get_generic_value("switch_to_backward", to_backward);
    uint32_t mode = 0;
    std::unique_ptr<scenario_conf_c> copy;
    {
      mtk_lock_c l(&_lock);
      if (!_confirm_scenario_run_state(type) || !_confirm_ha_state_stable(type)) {
        out.add_generic_value("Result", false);
        return true;
      }
      mtk_lock_c c(&conf_lock());
      if (conf()) {
        mode = conf()->config_mode();
        copy = std::make_unique<scenario_conf_c>(*conf());
      }
    }
    if (!copy) {
      out.add_generic_value("Result", false);
      return true;
    }
    if (carries && ((mode == VKF_MODE_REGULAR && !to_backward) || (mode == VKF_MODE_BACKWARD && to_backward))) {
      ZKTR_PRINT(TR_DEBUG, "Scenario [%u] is currently running in %s mode, and is unnecessary to switchover.\n",
                 scenario_id(), mode_name(mode));
      _notify("IP00102", {std::to_string(scenario_id()), message_c(mode == VKF_MODE_REGULAR ? "IG00317" : "IG00316").text()});
      out.add_generic_value("Result", true);
      if (type == z_cmd::group_start_failover) out.add_generic_value("Pending", false);
      return true;
    }
    // A group's command that leaves the reverse run open keeps the scenario's
    // own setting: a failover never ends the replication back unasked.
    bool reverse = false;
    if (!command.data()->get_generic_value("run_reverse_scenario", reverse))
      command.data()->add_generic_value("run_reverse_scenario",
                                        copy->scenario_flag(scenario_row::switchover_run_reverse));
    auto* reply = dynamic_cast<z_command_c*>(&answer);
    ZKTR_PRINT(TR_DEBUG, "Starting switchover due the group scenario switchover configuration.\n");
    _notify("SP00111", {});
    if (type == z_cmd::group_start_switchover) {
      check_on_opened_transactions(false, nullptr);
      _on_command_start_switchover(*command.data(), reply, asked_by(command));
    } else {
      clear_txf();
      _on_command_start_failover(*command.data(), reply, asked_by(command));
    }
    return true;
  }
  if (type == z_cmd::group_if_failover_ready) {
    bool pending = false;
    ha_stats_c* ha = stats.get_ha_stats();
    bool ready = stats.get_state(&pending) == scenario_stats_c::st_running && !pending &&
                 (!ha || ha->get_ha_state() == ha_host_stats_c::st_stable);
    uint32_t mode = 0;
    std::unique_ptr<scenario_conf_c> copy;
    {
      mtk_lock_c c(&conf_lock());
      if (conf()) {
        mode = conf()->config_mode();
        copy = std::make_unique<scenario_conf_c>(*conf());
      }
    }
    ready = ready && copy;
    bool redundancy = false;
    command.data()->get_generic_value("check_redundancy", redundancy);
    zkha_c* core = environment_ha_core();
    if (ready && redundancy && core && copy->get_failover_replica_index() == host_index()) {
      // One check of the master as the group failover sees it.
      task_ping_master_c check(*core, *copy, host_index(), ha);
      std::string why;
      ready = check.is_alive_for_group_failover(&why);
      if (ready)
        ZKTR_PRINT(TR_DEBUG, "Redundancy check succeed for 'command_group_check_if_failover_ready_t'.\n");
      else
        ZKTR_PRINT(TR_ERROR, "Redundancy check failed for 'command_group_check_if_failover_ready_t': %s\n",
                   why.c_str());
    }
    out.add_generic_value("Result", ready);
    if (ready) out.add_generic_value("State", mode_name(mode));
  }
  return true;
}

void replicator_c::on_group_conf_file(z_spool_file_c* file) {
  ZKTR_ENTRY("replicator_c::on_group_conf_file");
  if (!file) return;
  uint32_t group = 0;
  bool takes = false;
  {
    mtk_lock_c c(&conf_lock());
    if (conf()) {
      vkf_value_c v;
      conf()->get_scenario_data(scenario_row::group_id, v);
      group = v.lookup_failed() || v.is_error() ? 0 : v.as_uint();
      takes = is_master() || conf()->get_failover_replica_index() == host_index();
    }
  }
  zkha_c* core = environment_ha_core();
  if (takes && core) {
    ZKTR_PRINT(TR_DEBUG, "Updating Scenario Group [%u] XML file.\n", group);
    // Checked, then kept under its group's name, where a start finds it.
    if (!core->groups().receive_group_file(file->name().c_str(), group))
      _notify("EP00111", {file->name()});
  }
  file->release();
}

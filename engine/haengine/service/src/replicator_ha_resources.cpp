// The failover and the scenario's resources on this host as the management
// side asks for them: the HA core's tasks do the work; the resource commands
// are answered by their task when it ends.
#include <memory>

#include "ha_core/ha_resources_request.h"
#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/stream.h"

namespace {

bool ha_resources_flag(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  return !v.lookup_failed() && v.as_bool();
}

}  // namespace

void replicator_c::_on_command_start_failover(z_data_c& values, z_command_c* answer, const std::string& asked_by) {
  ZKTR_ENTRY("replicator_c::_on_command_start_failover");
  auto result = [&](bool ok) {
    if (answer) answer->data()->add_generic_value("Result", ok);
  };
  std::unique_ptr<scenario_conf_c> copy;
  {
    mtk_lock_c l(&conf_lock());
    // The task gets a copy: no lock of the scenario is held while the core waits for its queue.
    if (conf()) copy = std::make_unique<scenario_conf_c>(*conf());
  }
  if (!copy) return result(false);
  _notify("SR00181", {asked_by});
  ha_stats_c* ha_stats = stats.get_ha_stats();
  zkha_c* core = environment_ha_core();
  if (!ha_stats) return result(false);
  if (!core) {
    _notify(unavailable_message, {z_command_c::name_by_type(z_cmd::start_failover)});
    return result(false);
  }
  core->suspend_is_alive_checks(scenario_id(), *ha_stats);
  bool run_reverse = false;
  values.get_generic_value("run_reverse_scenario", run_reverse);
  vkf_value_c descendant;
  copy->get_scenario_data(scenario_row::descendant_id, descendant);
  const uint32_t reverse_id = descendant.lookup_failed() ? 0 : descendant.as_uint();
  ha_task_c::remove_run_reverse_scenario(reverse_id);
  ha_task_c::set_run_reverse_scenario(reverse_id, run_reverse);
  auto* grab = new task_grab_resources_c(*core, scenario_id(), host_index(), *copy);
  bool failover = true;
  if (values.get_generic_value("Failover", failover)) grab->set_failover(failover);
  core->post_task(scenario_id(), grab);
  result(true);
}

void replicator_c::_on_command_add_ha_resources(z_command_c& command) { _on_command_ha_resources(command, true); }

void replicator_c::_on_command_release_ha_resources(z_command_c& command) {
  _on_command_ha_resources(command, false);
}

void replicator_c::_on_command_ha_resources(z_command_c& command, bool add) {
  ZKTR_ENTRY("replicator_c::_on_command_ha_resources");
  const char* name = z_command_c::name_by_type(command.get_type());
  std::unique_ptr<z_command_c> answer(command.create_answer(command.from_id()));
  const ha_resources_request_s request = read_ha_resources_request(*command.data(), name);
  zkha_c* core = environment_ha_core();
  char path[4096] = "";
  if (request.valid && !create_spool_file_name(zft_config, request.scenario_id, request.host_index, path, 0)) {
    ZKTR_PRINT(TR_ERROR, "No configuration file name for scenario %u, host %llu\n", request.scenario_id,
               static_cast<unsigned long long>(request.host_index));
    path[0] = 0;
  }
  if (!request.valid || !core || !path[0]) {
    // Nothing is posted: the answer says so now.
    if (!request.valid) ZKTR_PRINT(TR_ERROR, "%s\n", request.error.c_str());
    if (!core) _notify(unavailable_message, {name ? name : ""});
    if (answer) {
      answer->data()->add_generic_value("Result", false);
      send_command(*answer);
    }
    return;
  }
  bool translated = false;
  std::unique_ptr<scenario_conf_c> loaded(scenario_conf_c::load_scenario_from_file(path, &translated, true));
  if (loaded)
    notifier_c::_inst().add_scenario(*loaded, request.host_index);
  else
    ZKTR_PRINT(TR_ERROR, "The configuration %s of %s does not load\n", path, name ? name : "");
  auto values = std::make_shared<z_data_c>();
  values->add_generic_value("switchover_index", request.switchover_index);
  if (add)
    core->recover_resources(request.scenario_id, request.host_index, path, answer.release(), values);
  else
    core->release_resources(request.scenario_id, request.host_index, false, path, answer.release(), values);
  if (!loaded) return;
  if (add && ha_resources_flag(*loaded, scenario_row::switch_comp_name_status) &&
      ha_resources_flag(*loaded, scenario_row::switch_comp_name_with_reboot) &&
      ha_resources_flag(*loaded, scenario_row::switchover_automatic)) {
    core->set_task_on_restart(request.scenario_id, request.host_index, true);
    core->_save_state_on_disk(nullptr);
  }
  // The reboot task reads what the release or recovery wrote into the values.
  core->reboot_after_so(*loaded, request.host_index, values, path);
}

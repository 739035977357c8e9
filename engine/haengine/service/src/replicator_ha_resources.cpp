// The failover and the scenario's resources on this host as the management
// side asks for them: the HA core's tasks do the work; the resource commands
// are answered by their task when it ends.
#include <memory>

#include "ha_core/ha_resources_request.h"
#include "ha_core/zkha.h"
#include "scenario_conf/scenario_conf.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_file.h"
#include "utl/stream.h"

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
  bool run_reverse = false;
  values.get_generic_value("run_reverse_scenario", run_reverse);
  bool failover = true;
  const bool given = values.get_generic_value("Failover", failover);
  core->start_failover(*copy, scenario_id(), host_index(), *ha_stats, run_reverse, given ? &failover : nullptr);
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
  core->resources_on_request(request, path, add, answer.release(), name);
}

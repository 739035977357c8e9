// The stop-scenario task: the old active host stops, gives its network
// resources up and hands the scenario to the new active host.
#include <memory>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "resource_helpers.h"
#include "platform/reboot.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vm_network_mapping.h"
#include "stats/ha_stats.h"
#include "switchover_steps.h"
#include "system_wrappers/privilege.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"

namespace {

namespace so = switchover_steps;

// A full-system P2P master waits this long after the hand-over, then asks
// for a shutdown that takes effect as long after.
constexpr int64_t stop_p2p_wait_ms = 30'000;
// In seconds, unlike the wait above, which is in milliseconds: 30,000 ms and then 30 s put the
// shutdown about 60 s after the hand-over.
constexpr uint32_t stop_p2p_shutdown_s = 30;

}  // namespace

task_stop_scenario_c::~task_stop_scenario_c() = default;

// Takes the master-side names of the mappings that have a replica network and keeps what follows
// the first colon: "a:b:c" gives "b:c", "lan0" stays "lan0", and "x:" gives an empty name that is
// still listed. Order and duplicates are kept.
std::vector<std::string> task_stop_scenario_c::adapters_to_disable(network_mapping_list_c& map) {
  std::vector<std::string> out;
  for (network_mapping_s* e = map.first(); e; e = map.next(e)) {
    if (e->replica_network_name.empty()) continue;
    const std::string& name = e->master_network_name;
    const size_t colon = name.find(':');
    out.push_back(colon == std::string::npos ? name : name.substr(colon + 1));
  }
  return out;
}

// The application type stays app_none until _stop_scenario has loaded the configuration and found
// automatic switchover on; a failure before that chooses its message by app_none.
bool task_stop_scenario_c::_work() {
  ZKTR_ENTRY("task_stop_scenario_c::_work");
  int32_t app = zkha_c::app_none;
  const bool ok = _stop_scenario(app);
  if (!ok) {
    _core.notify(_scenario_id, _host_index, ha_resource_n::whole_machine(_core, app) ? "ER00320" : "ER00319");
    // _stop_scenario has already stopped it once with the task's own _failover; after a failure
    // the stop is repeated without failover.
    _core.stop_scenario(_scenario_id, _host_index, false);
  }
  return ok;
}

bool task_stop_scenario_c::_stop_scenario(int32_t& app) {
  ZKTR_ENTRY("task_stop_scenario_c::_stop_scenario");
  const uint64_t H = _host_index;
  // Read before the stop: remove_running_scenario sets the direction's timestamp to 0, and the
  // start command below must carry the one this run had.
  const uint32_t timestamp = _core.get_scenario_timestamp(_scenario_id);
  _core.stop_scenario(_scenario_id, H, _failover);
  // A copy, so that changes to the running record do not reach the steps below; null when the
  // scenario has no record.
  std::unique_ptr<scenario_conf_c> conf = _core.get_scenario(_scenario_id);
  if (!conf) return false;
  // Without failover the stop above is the whole job, and it counts as a success.
  if (!_failover) return true;
  if (so::flag_or(*conf, scenario_row::switchover_automatic, true)) app = static_cast<int32_t>(conf->application());
  // A host chosen for this switchover goes before the configured failover replica; 0 means none,
  // and two zeros end the task with a failure.
  uint64_t peer = get_switchover_host_index(_scenario_id);
  if (peer == 0) peer = conf->get_failover_replica_index();
  if (peer == 0) {
    _core.notify(_scenario_id, H, message_c("ER00306") << conf->get_scenario_name());
    return false;
  }
  // The release comes before any command to the peer, which might otherwise bring up addresses
  // this host still holds.
  const bool released = _release_res(*conf);
  // Only a complete release hands the scenario over: otherwise the peer stays
  // as it is and no address is held on both hosts.
  z_command_c hand_over = so::command(released ? z_cmd::start_ha_scenario : z_cmd::set_ha_state);
  z_data_c* d = hand_over.data();
  d->add_generic_value("HostIndex", peer);
  if (released) {
    bool run_reverse = false;
    // Stays false when no request is stored. The request serves once: it is removed below before
    // the command is sent, whether or not the peer can be reached.
    get_run_reverse_scenario(_scenario_id, run_reverse);
    d->add_generic_value("Timestamp", timestamp);
    d->add_generic_value("run_reverse_scenario", run_reverse);
    remove_run_reverse_scenario(_scenario_id);
  } else {
    d->add_generic_value("State", static_cast<int32_t>(0));
  }
  d->add_generic_value("SwitchoverTime", get_switchover_time(_scenario_id));
  // The peer was not reached, but the resources may already be gone: the result is still that of
  // the release, so after a complete one _work does not stop the scenario again.
  if (!_core.send_ha_command(*conf, peer, hand_over)) {
    vkf_value_c port;
    conf->get_host_data(host_row::port, peer, port);
    _core.notify(_scenario_id, H,
                 message_c("ER00328") << z_command_c::name_by_type(hand_over.get_type())
                                      << conf->host_text(host_row::host, peer).c_str()
                                      << std::to_string(port.lookup_failed() ? 0 : port.as_ushort()).c_str());
    return released;
  }
  // The pointer has to be given back with release(); without statistics for this scenario the step
  // is left out.
  if (ha_host_stats_c* stats = ha_host_stats_c::get_host_stats(_scenario_id)) {
    stats->set_state(ha_host_stats_c::st_stable);
    stats->release();
  }
  if (ha_resource_n::whole_machine(_core, conf->application())) _take_master_off_network(*conf, peer);
  return released;
}

// Reached only after the peer took the command. A P2P master goes the shutdown way whatever the
// adapter flag says; another master stops here if the flag is off.
void task_stop_scenario_c::_take_master_off_network(scenario_conf_c& conf, uint64_t peer) {
  ZKTR_ENTRY("task_stop_scenario_c::_take_master_off_network");
  const bool p2p = conf.scenario_flag(scenario_row::is_p2p);
  if (!so::flag_or(conf, scenario_row::trafic_redirection_disable_master_network_adapters, true) || p2p) {
    ZKTR_PRINT(TR_DEBUG, "Master's network will not down.\n");
    if (!p2p) return;
    // pause() returns false once the engine is shutting down: then neither the message nor the
    // request follows.
    if (!_core.pause(stop_p2p_wait_ms)) return;
    const std::string host = conf.host_text(host_row::host, _host_index);
    _core.notify(_scenario_id, _host_index, message_c("SR00180") << host.c_str());
    win32::privilege::manager privileges;
    // A request for the shutdown recorder: nothing acts on the machine itself.
    if (!privileges.enable_privilege(win32::privilege::shutdown) ||
        !plat::initiate_system_shutdown(nullptr, nullptr, stop_p2p_shutdown_s, false, false))
      ZKTR_PRINT(TR_ERROR, "Shutdown server %s failed\n", host.c_str());
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "Disable the network adapter as needed.");
  network_mapping_list_c map;
  if (!conf.get_hyper_v_vm_network_mapping_list(map, true, peer)) {
    ZKTR_PRINT(TR_ERROR,
               "Unable to find the network mapping information from scenario %u for host %u when disabling the "
               "Master's network.",
               _scenario_id, static_cast<uint32_t>(peer));
    return;
  }
  for (const std::string& name : adapters_to_disable(map)) {
    ZKTR_PRINT(TR_DEBUG, "Trying to enable/disable Network %s .", name.c_str());
    // This host has no device-class installer to switch an adapter off.
    ZKTR_PRINT(TR_ERROR, "Unable to disable network %s.", name.c_str());
  }
}

// The network resources go first and the script runs after them. A script result other than
// script_ok fails the release although the resources are already given up, and the peer then gets
// the state command instead of the start.
bool task_stop_scenario_c::_release_res(scenario_conf_c& conf) {
  ZKTR_ENTRY("task_stop_scenario_c::_release_res");
  if (!_core._net_resources(0)->release_net_res(conf, _host_index, true, true, false)) {
    _core.notify(_scenario_id, _host_index, "ER00296");
    return false;
  }
  const so::script_s s = so::script(conf, scenario_row::active_to_stand_by_status,
                                    scenario_row::active_to_stand_by_path, scenario_row::active_to_stand_by_args);
  if (s.on && _core.execute_script(_scenario_id, _host_index, s.path.c_str(), s.args.c_str(), true, nullptr,
                                   nullptr) != zkha_c::script_ok)
    return false;
  return true;
}

// The failover on the replica: a master that still answers moves its
// resources itself; one that does not is taken over here. The pair is
// blocked before anything of the old direction stops, so that no command of
// the old master runs it here again meanwhile.
#include <memory>

#include "ha_core/resource_tasks.h"
#include "ha_core/zkha.h"
#include "ha_core/zkha_send.h"
#include "platform/host_facts.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/utl_n.h"

namespace {

uint16_t grab_host_port(scenario_conf_c& conf, uint64_t host) {
  vkf_value_c v;
  conf.get_host_data(host_row::port, host, v);
  return v.lookup_failed() ? 0 : v.as_ushort();
}

}  // namespace

task_grab_resources_c::task_grab_resources_c(zkha_c& core, const task_ping_master_c& is_alive)
    : ha_host_task_c(core, is_alive._scenario_id, is_alive._host_index),
      _conf(is_alive._conf ? std::make_unique<scenario_conf_c>(*is_alive._conf) : nullptr),
      _descendant_id(is_alive._descendant_id),
      _peer_index(is_alive._peer_index),
      _master_ip(is_alive._master_ip),
      _master_port(is_alive._master_port),
      _own_ip(is_alive._own_ip),
      _own_port(is_alive._own_port),
      _last_result(is_alive._last_result) {}

task_grab_resources_c::task_grab_resources_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index,
                                             scenario_conf_c& conf)
    : ha_host_task_c(core, scenario_id, host_index), _conf(std::make_unique<scenario_conf_c>(conf)) {
  vkf_value_c descendant;
  _conf->get_scenario_data(scenario_row::descendant_id, descendant);
  _descendant_id = descendant.lookup_failed() ? 0 : descendant.as_uint();
  _master_ip = _conf->get_host_data_ip_address(1);
  _master_port = grab_host_port(*_conf, 1);
  _own_ip = _conf->get_host_data_ip_address(host_index);
  _own_port = grab_host_port(*_conf, host_index);
}

task_grab_resources_c::~task_grab_resources_c() = default;

bool task_grab_resources_c::_ask_master_to_move(z_command_c& command) {
  if (!_conf || !_master_ip || !_master_port) return false;
  zkha_send_c sender;
  return sender.send_command(*_conf, _scenario_id, _master_index, _master_ip, _master_port, command, nullptr,
                             nullptr) == 0;
}

void task_grab_resources_c::_post_start_scenario(uint32_t scenario_id, uint32_t timestamp, bool resynchronise,
                                                 uint64_t host_index, net_res_holder_e holder) {
  auto* start = new task_start_scenario_c(_core, scenario_id, timestamp, resynchronise, host_index);
  start->set_retry_while_automatic(true);
  start->set_last_holder(holder);
  _core.post_task(scenario_id, start);
}

bool task_grab_resources_c::_work() {
  ZKTR_ENTRY("task_grab_resources_c::_work");
  uint32_t other = 0;
  const uint32_t own = _core.get_scenario_timestamp(_scenario_id, &other);
  if (own == 0 && other != 0) {
    ZKTR_PRINT(TR_DEBUG, "Takeover has already taken place %u -> %u\n", _scenario_id, _descendant_id);
    return true;
  }
  _core.prepare_switchover(_scenario_id, _host_index);
  if (_last_result != zkha_c::master_no_connection) {
    z_command_c move(z_cmd::ha_move_ha_resources, 'P', 1);
    move.set_id(utl_n::sequential_number());
    move.data()->add_generic_value("Failover", _failover_given ? _failover : true);
    // The run-reverse choice the failover was asked with: the master's
    // hand-over carries its own record, which would replace this one here.
    bool run_reverse = false;
    if (ha_task_c::get_run_reverse_scenario(_descendant_id, run_reverse))
      move.data()->add_generic_value("run_reverse_scenario", run_reverse);
    if (_ask_master_to_move(move)) return true;
    ZKTR_PRINT(TR_WARNING, "The master of scenario %u does not take HAMoveHAResources: taken over here\n",
               _scenario_id);
  }
  ZKTR_PRINT(TR_DEBUG, "ZKHA: grab scenario %u, timestamp %u\n", _scenario_id, own);
  ha_task_c::add_switchover_begin_time(_scenario_id, plat::tick_count());
  _core.block_scenario(_scenario_id);
  // On disk before the old direction stops: a restart from here on finds the pair blocked.
  _core._save_state_on_disk(nullptr);
  _core.stop_scenario(_scenario_id, _host_index, true);
  if (ha_host_stats_c* host = ha_host_stats_c::get_host_stats(_descendant_id)) {
    host->set_state(ha_host_stats_c::st_taking_over);
    host->release();
  }
  _core.clear_txf(_scenario_id, _host_index);
  // The master did not move its resources itself: whatever still answers for its addresses keeps them.
  _post_start_scenario(_descendant_id, own, true, _host_index, net_res_holder_e::lost);
  return true;
}

void zkha_c::start_failover(scenario_conf_c& conf, uint32_t scenario_id, uint64_t host_index, ha_stats_c& ha_stats,
                            bool run_reverse, const bool* failover) {
  ZKTR_ENTRY("zkha_c::start_failover");
  suspend_is_alive_checks(scenario_id, ha_stats);
  vkf_value_c descendant;
  conf.get_scenario_data(scenario_row::descendant_id, descendant);
  const uint32_t reverse_id = descendant.lookup_failed() ? 0 : descendant.as_uint();
  ha_task_c::remove_run_reverse_scenario(reverse_id);
  ha_task_c::set_run_reverse_scenario(reverse_id, run_reverse);
  auto* grab = new task_grab_resources_c(*this, scenario_id, host_index, conf);
  if (failover) grab->set_failover(*failover);
  post_task(scenario_id, grab);
}

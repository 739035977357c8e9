// The is-alive task of a failover replica: one check of the master a
// heartbeat, the failure rule (the second failed check in a row, once the
// master has had no good check for the is-alive time-out), and the roads of a
// failure: reported and the master asked to restart its database (manual),
// or handed to a failover.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/group_mng.h"
#include "ha_core/group_task.h"
#include "ha_core/ha_task.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/witness.h"
#include "ha_core/zkha.h"
#include "resource_helpers.h"
#include "ha_core/zkha_send.h"
#include "network_services/ns_chat.h"
#include "platform/clock.h"
#include "platform/netcfg.h"
#include "platform/win_error.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/witness_lease.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/zknet_server.h"
#include "utl/message.h"
#include "utl/typed_list.h"
#include "utl/utl_n.h"

namespace {

// The only check result that counts as alive; any other value is a failure.
constexpr int32_t state_ok = zkha_c::master_ok;
// The schema's longest heartbeat (a day); a time-out past a year is a year,
// so that no sum of times overflows.
constexpr int64_t max_heartbeat = 86400;
constexpr int64_t max_is_alive_timeout = 366LL * 86400;

// Reads a time in seconds and forces it into the range least to most, with the fallback for a
// missing or faulty value. The configured figure is kept beside the one used: a HeartbeatTimeout
// of 1 gives 3 seconds together with the given 1 and a true "below the least" mark. A value above
// the most is cut without that mark.
is_alive_time_s scenario_seconds(scenario_conf_c& conf, uint32_t row, const char* setting, int64_t fallback,
                                 int64_t least, int64_t most) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  const int64_t given = v.lookup_failed() || v.is_error() ? fallback : v.as_int64();
  return {setting, given < least ? least : given > most ? most : given, given, given < least};
}

uint16_t host_port(scenario_conf_c& conf, uint64_t host) {
  vkf_value_c v;
  conf.get_host_data(host_row::port, host, v);
  return v.lookup_failed() ? 0 : v.as_ushort();
}

// A script object's status (off when it has none), path and arguments.
bool script_of(scenario_conf_c& conf, uint32_t status_row, uint32_t path_row, uint32_t args_row, std::string& path,
               std::string& args) {
  vkf_value_c status, p, a;
  conf.get_scenario_data(status_row, status);
  // Leaves path and args as the caller passed them, so they may be used only after a true answer.
  // True can still come with an empty path.
  if (status.lookup_failed() || !status.as_bool()) return false;
  conf.get_scenario_data(path_row, p);
  conf.get_scenario_data(args_row, a);
  path = !p.lookup_failed() && p.as_text() ? p.as_text() : "";
  args = !a.lookup_failed() && a.as_text() ? a.as_text() : "";
  return true;
}

// The entries of a scenario list property (text each, empty entries left out).
std::vector<std::string> scenario_list(scenario_conf_c& conf, uint32_t row) {
  vkf_value_c v;
  conf.get_scenario_data(row, v);
  std::vector<std::string> out;
  if (v.lookup_failed() || !v.string_array()) return out;
  const vkf_string_array_c& list = *v.string_array();
  for (size_t i = 0; i < list.count(); ++i)
    if (list.at(i) && *list.at(i)) out.emplace_back(list.at(i));
  return out;
}

}  // namespace

// Makes a task without configuration or statistics: _work() ends on its first pass and
// is_alive_for_group_failover() answers false.
task_ping_master_c::task_ping_master_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index)
    : ha_host_task_c(core, scenario_id, host_index), _last_good_check_ms(plat::clock().mono_ms()) {}

// Works on its own copy of the configuration and reads ids, addresses and ports once, so later
// changes need a new task. Both clocks start now: a master that never answers is treated as failed
// only a full time-out after the task was made.
task_ping_master_c::task_ping_master_c(zkha_c& core, scenario_conf_c& conf, uint64_t host_index, ha_stats_c* stats)
    : ha_host_task_c(core, 0, host_index),
      _conf(std::make_unique<scenario_conf_c>(conf)),
      _stats(stats),
      _last_good_check_ms(plat::clock().mono_ms()),
      _last_heard_ms(_last_good_check_ms) {
  vkf_value_c id, descendant;
  _conf->get_scenario_data(scenario_row::scenario_id, id);
  _conf->get_scenario_data(scenario_row::descendant_id, descendant);
  _scenario_id = id.lookup_failed() ? 0 : id.as_uint();
  _descendant_id = descendant.lookup_failed() ? 0 : descendant.as_uint();
  // The other side of the pair: for host 1 the failover replica, for any other host the master,
  // index 1.
  _peer_index = host_index == 1 ? _conf->get_failover_replica_index() : 1;
  _master_ip = _conf->get_host_data_ip_address(1);
  _master_port = host_port(*_conf, 1);
  _own_ip = _conf->get_host_data_ip_address(host_index);
  _own_port = host_port(*_conf, host_index);
  // Kept apart from _scenario_id so that the destructor lets go of the record under exactly the id
  // it was held with.
  _stats_held_as = _scenario_id;
  if (_stats) _core.hold_is_alive_record(_stats, _stats_held_as);
}

// Pairs with the hold in the constructor. end_is_alive_checks() finds the queues to empty by these
// records, so a missing release would make it report a task that outlives its statistics.
task_ping_master_c::~task_ping_master_c() {
  if (_stats) _core.let_go_is_alive_record(_stats, _stats_held_as);
}

// The key points to a scenario id; a null key matches no task.
bool task_ping_master_c::_to_be_removed(const void* key) {
  return key && *static_cast<const uint32_t*>(key) == _scenario_id;
}

// Null for the OK state, so it may be used to build a message only after a failed check, as
// _work() does.
const char* task_ping_master_c::state_message(int32_t state) {
  switch (state) {
    case 0: return "IG00397";
    case 1: return "IG00395";
    case 2: return "IG00396";
    case 3: return "IG00394";
    case 5: return nullptr;
    default: return "IG00398";
  }
}

// The heartbeat is 30 seconds by default and at least 3, the time-out 300 by default and at least
// 10. Both are read anew at each use from the task's configuration.
is_alive_times_s is_alive_times(scenario_conf_c& conf) {
  return {scenario_seconds(conf, scenario_row::switchover_heartbeat_timeout, "HeartbeatTimeout", 30, 3, max_heartbeat),
          scenario_seconds(conf, scenario_row::switchover_is_alive_timeout, "IsAliveTimeout", 300, 10,
                           max_is_alive_timeout)};
}

// The caller's fallback decides what a missing or faulty flag means: automatic switchover counts
// as off, the database check as on.
bool task_ping_master_c::_scenario_flag(uint32_t row, bool fallback) {
  vkf_value_c v;
  _conf->get_scenario_data(row, v);
  return v.lookup_failed() || v.is_error() ? fallback : v.as_bool();
}

// One operational interface is enough to answer false. If the adapter query fails, the kernel's
// interface rows decide alone.
bool task_ping_master_c::_is_host_isolated() {
  ZKTR_ENTRY("task_ping_master_c::_is_host_isolated");
  namespace nc = plat::netcfg;
  uint32_t size = sizeof(nc::IP_ADAPTER_INFO);
  std::vector<nc::IP_ADAPTER_INFO> info(1);
  uint32_t r = nc::GetAdaptersInfo(info.data(), &size);
  // The first call has room for one adapter; on overflow size holds the bytes needed. They are
  // rounded up to whole structures, so a need of two structures and one byte makes room for three.
  // The Next pointers walked below point into this buffer, which must not be resized after the
  // second call.
  if (r == plat::ERROR_BUFFER_OVERFLOW) {
    info.resize((size + sizeof(nc::IP_ADAPTER_INFO) - 1) / sizeof(nc::IP_ADAPTER_INFO));
    size = static_cast<uint32_t>(info.size() * sizeof(nc::IP_ADAPTER_INFO));
    r = nc::GetAdaptersInfo(info.data(), &size);
  }
  if (r == 0) {
    for (const nc::IP_ADAPTER_INFO* a = info.data(); a; a = a->Next) {
      nc::MIB_IFROW row{};
      row.dwIndex = a->Index;
      if (nc::GetIfEntry(&row) == 0 && row.dwOperStatus == nc::IF_OPER_STATUS_OPERATIONAL) return false;
    }
  }
  // The adapters list only what the host's table holds where the host is the
  // machine itself; its kernel interfaces are adapters all the same.
  for (const nc::MIB_IFROW& row : nc::interface_rows())
    if (row.dwOperStatus == nc::IF_OPER_STATUS_OPERATIONAL) return false;
  return true;
}

// Makes one check outside the heartbeat: the last result, the times and the notice flags that
// _work() relies on stay as they are. The details are handed out whatever the result, and out may
// be null.
bool task_ping_master_c::is_alive_for_group_failover(std::string* out) {
  std::string details;
  const bool ok = _conf && _is_alive(details) == state_ok;
  if (out) *out = details;
  return ok;
}

// One pass of the task: false asks for another pass, true ends the task. It ends when there is no
// configuration, when the group's rule says stop, or when a takeover has been posted.
bool task_ping_master_c::_work() {
  ZKTR_ENTRY("task_ping_master_c::_work");
  if (!_conf) {
    ZKTR_PRINT(TR_ERROR, "No configuration to check the master of scenario %u with\n", _scenario_id);
    return true;
  }
  // Intervals on the monotonic clock to the millisecond: a step of the wall
  // clock, or whole seconds rounded at both ends, must not bring a failover
  // before the time-out.
  const is_alive_times_s times = is_alive_times(*_conf);
  const int64_t heartbeat_ms = times.heartbeat.seconds * 1000;
  plat::clock_c& clock = plat::clock();
  // The first pass skips this wait, so a new task checks the master at once.
  if (_checked && clock.mono_ms() - _last_check_ms < heartbeat_ms) {
    // Until the check is due; a task posted to the queue or a removal asked
    // meanwhile goes first (the pass answers false and comes again after it).
    if (!_core.pause_until_called(_last_check_ms + heartbeat_ms)) return false;
    if (clock.mono_ms() - _last_check_ms < heartbeat_ms) return false;
  }
  const bool previous_alive = _last_result == state_ok;
  std::string details;
  int32_t result = _is_alive(details);
  // Kept as the check gave it, before isolation may turn it into OK below. A failure ignored that
  // way still counts as the first of two failed checks in a row.
  _last_result = result;
  const int64_t timeout_ms = times.timeout.seconds * 1000;
  if (result == state_ok) {
    // Moves only when the master really answered, while _last_good_check_ms also moves on passes
    // ignored through isolation. The length of an isolation can therefore be measured even though
    // no failure is counted.
    _last_heard_ms = clock.mono_ms();
    if (_isolation_notified) _core.notify(_descendant_id, _peer_index, "IR00290");
    _isolation_notified = false;
  } else if (_is_host_isolated()) {
    ZKTR_PRINT(TR_ERROR, "Host Isolated, Is-Alive failure ignored\n");
    // From here the pass is handled as a good check and restarts the time-out. A host that gets
    // its network back therefore has a full time-out to hear the master before it may take over.
    result = state_ok;
    // Cut off for the time-out: said once, as nothing is taken over meanwhile.
    const int64_t unheard_ms = clock.mono_ms() - _last_heard_ms;
    if (!_isolation_notified && unheard_ms >= timeout_ms) {
      _isolation_notified = true;
      _core.notify(_descendant_id, _peer_index, message_c("WR00289") << static_cast<long long>(unheard_ms / 1000));
    }
  }
  // Taken after the check, so the heartbeat is the gap between the end of one check and the start
  // of the next. A slow check is not followed by another at once.
  _last_check_ms = clock.mono_ms();
  _checked = true;
  if (_stats) _stats->set_last_check_result(result == state_ok);
  if (result == state_ok) {
    _last_good_check_ms = _last_check_ms;
    // Cleared by any good check, so a refusal in a later outage is notified again.
    _witness_refused = false;
    if (_stats) _stats->set_last_good_check(plat::wall_now());
    if (_failure_notified) {
      _failure_notified = false;
      _core.notify(_descendant_id, _peer_index, "SR00339");
    }
  }
  // Goes on only at a second failed check in a row with the time-out used up. With 30 and 300
  // seconds and the last good check at 0, failures at 30 and 60 seconds do nothing yet, and the
  // first one at or past 300 acts. A single failure never does, however long ago the last good
  // check was.
  if (result == state_ok || previous_alive || _last_check_ms - _last_good_check_ms < timeout_ms) return false;
  std::string failure = message_c(state_message(result)).text();
  if (!details.empty()) failure += ": " + details;
  bool stop = false;
  if (_check_if_group_failover_handled(failure, stop)) {
    if (stop) {
      ZKTR_PRINT(TR_DEBUG, "Stop is-alive check for scenario [%u].\n", _scenario_id);
      // Mode 2 suspends the checks without the notice that mode 0 sends.
      _core.stop_is_alive_checks(_scenario_id, _host_index, _stats, 2);
      return true;
    }
    // The group is already in failover: the time-out starts again, so the question comes back only
    // if the master stays silent for another full one.
    _last_good_check_ms = _last_check_ms;
    return false;
  }
  if (_scenario_flag(scenario_row::switchover_perform_automatically, false)) {
    // With witnesses a takeover from a master that does not answer waits for
    // their grant: its lease lapses only after it has given its clients up.
    // Asked each heartbeat. A master that answers moves its resources itself.
    if (result == zkha_c::master_no_connection && !witness_n::configured().empty()) {
      std::string why;
      if (!witness_n::ask(*_conf, _core.pair_of(_scenario_id), _host_index, witness_lease_n::take_over, timeout_ms,
                          &why)) {
        // The time of the last good check is left alone, so the time-out stays used up and the
        // next failed heartbeat asks the witnesses again. The flag limits the notice to the first
        // refusal.
        if (!_witness_refused) _core.notify(_descendant_id, _peer_index, message_c("WR00292") << why.c_str());
        _witness_refused = true;
        return false;
      }
      _witness_refused = false;
      _core.notify(_descendant_id, _peer_index, "IR00292");
    }
    message_c m("ER00341");
    m << failure.c_str();
    _core.notify(_scenario_id, _host_index, m);
    // The takeover is a task of its own. This one then suspends the checks and ends, so its next
    // heartbeat cannot start a second takeover.
    _core.post_task(_scenario_id, new task_grab_resources_c(_core, *this));
    _core.stop_is_alive_checks(_scenario_id, _host_index, _stats, 2);
    return true;
  }
  // Results 2 to 4 come from a master that was reached but whose database check failed, so it can
  // be asked to restart the database. Results 0 and 1 are only reported.
  if (result >= 2 && result <= 4) {
    message_c m("SR00341");
    m << failure.c_str();
    _core.notify(_descendant_id, _peer_index, m);
    z_command_c restart(z_cmd::ha_move_ha_resources, 'P', 1);
    restart.set_id(utl_n::sequential_number());
    restart.data()->add_generic_value("Failover", true);
    restart.data()->add_generic_value("Start_DB_Only", true);
    zkha_send_c sender;
    // Must outlive the send below: its limits keep a connect to a silent master from holding this
    // thread past the time-out.
    zknet_connect_liveness_scope_c bounded(static_cast<uint32_t>(times.heartbeat.seconds),
                                           static_cast<uint32_t>(timeout_ms));
    if (sender.send_command(*_conf, _scenario_id, 1, _master_ip, _master_port, restart, nullptr, nullptr) != 0)
      ZKTR_PRINT(TR_DEBUG, "cannot send command to restart database to host [%lu]\n",
                 static_cast<unsigned long>(_master_ip));
  } else {
    message_c m("SR00340");
    m << failure.c_str();
    _core.notify(_descendant_id, _peer_index, m);
  }
  // The flag makes the next good check report the recovery. Restarting the time-out spaces the
  // reports: with 300 seconds, a failure that lasts is reported, and the restart asked for, about
  // every 300 seconds rather than at each heartbeat.
  _failure_notified = true;
  _last_good_check_ms = _last_check_ms;
  return false;
}

// True means that the group's rule has dealt with the failure and the caller must not start this
// scenario's own failover; stop then tells whether the checks end as well. False sends the caller
// on to the scenario's own settings. The questions run from the ones that hold a failover back to
// the one that starts it: group already busy, redundancy, critical scenario, group ready.
bool task_ping_master_c::_check_if_group_failover_handled(const std::string& failure, bool& stop) {
  ZKTR_ENTRY("task_ping_master_c::_check_if_group_failover_handled");
  stop = false;
  vkf_value_c group_value;
  _conf->get_scenario_data(scenario_row::group_id, group_value);
  const uint32_t group = group_value.lookup_failed() || group_value.is_error() ? 0u : group_value.as_uint();
  group_mng_c& groups = _core.groups();
  if (!groups.is_group_failover(group)) {
    ZKTR_PRINT(TR_DEBUG,
               "\"Failover Together\" is NOT enabled for group [%u]. Continue failover procedure of this scenario.\n",
               group);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "\"Failover Together\" is enabled for group [%u]. Checking if it is ready for failover.\n",
             group);
  // stop stays false here: the checks go on while the group's failover runs.
  if (groups.check_if_group_in_failover(group)) {
    ZKTR_PRINT(TR_DEBUG, "The group [%u] is currently in failover progress. Don't failover this scenario [%u] now.\n",
               group, _scenario_id);
    return true;
  }
  const bool forward = _conf->config_mode() != VKF_MODE_BACKWARD;
  auto own_settings = [&] {
    _core.notify(_descendant_id, _peer_index, "SP00123");
    ZKTR_PRINT(TR_DEBUG,
               "Execute the scenario automatic switchover configuration when the group can not be automatically "
               "switched over.\n");
  };
  {
    group_task_check_redundancy_c redundancy(groups, group, _scenario_id, forward);
    // Success ends this scenario's checks without any failover. Otherwise the procedure goes on,
    // with a notice only if check_redundancy() holds.
    if (group_mng_c::exec_task(&redundancy)) {
      message_c alive("IP00110");
      alive.add_u64_param(_scenario_id);
      message_c m("SP00122");
      m << alive.text();
      _core.notify(_descendant_id, _peer_index, m);
      ZKTR_PRINT(TR_DEBUG, "%s\n", alive.text());
      stop = true;
      return true;
    }
    if (redundancy.check_redundancy()) {
      message_c none("EP00110");
      none.add_u64_param(_scenario_id);
      _core.notify(_descendant_id, _peer_index, none);
      ZKTR_PRINT(TR_DEBUG, "%s\n", none.text());
    }
  }
  // If is_scen_primary() cannot answer, the branch below is not entered, so the scenario is
  // treated as critical and may trigger the whole group.
  bool primary = true;
  if (groups.is_scen_primary(group, _scenario_id, primary) && !primary) {
    ZKTR_PRINT(TR_DEBUG, "Scenario [%u] is not critical scenario and unable to trigger whole group to switchover.\n",
               _scenario_id);
    _core.notify(_descendant_id, _peer_index, "IP00103");
    if (groups.is_exec_scen_failover_config(group)) {
      own_settings();
      return false;
    }
    message_c m("SP00121");
    m << failure.c_str();
    _core.notify(_descendant_id, _peer_index, m);
    stop = true;
    return true;
  }
  group_task_check_if_failover_ready_c ready(groups, group, _scenario_id, forward, 0);
  // What reason() holds depends on this result: after a failure it is the text for the notice,
  // after success the state list that is parsed or handed to the failover task below.
  if (!group_mng_c::exec_task(&ready)) {
    ZKTR_PRINT(TR_DEBUG, "The whole group [%u] is NOT ready for failover yet.\n", group);
    message_c m("WP00100");
    m << ready.reason().c_str();
    groups.notify(group, _descendant_id, m);
    if (groups.is_exec_scen_failover_config(group)) {
      own_settings();
      return false;
    }
    _core.notify(_descendant_id, _peer_index, "WP00101");
    groups.notify(group, _descendant_id, message_c("SP00120"));
    stop = true;
    return true;
  }
  _core.notify(_descendant_id, _peer_index, "SP00100");
  ZKTR_PRINT(TR_DEBUG, "Whole scenario group [%u] is ready for switchover.\n", group);
  // With a group configuration at hand the failover is sent as a command to the coordinator;
  // without one it is queued here as a task.
  if (std::unique_ptr<scenario_conf_c> conf = groups.get_group_conf(group)) {
    // The coordinator: the last candidate that is ready (or whose descendant is).
    std::vector<group_xml_n::state_s> states;
    group_xml_n::read_state_list(ready.reason(), states);
    auto is_ready = [&](uint64_t id) {
      for (const auto& st : states)
        if (st.scenario_id == id) return true;
      return false;
    };
    uint64_t destination = _scenario_id;
    uint64_t target = forward ? _scenario_id : _descendant_id;
    bool to_backward = !forward;
    std::vector<uint32_t> candidates;
    group_mng_c::get_coordinator_candidates(conf.get(), candidates);
    for (uint32_t v : candidates) {
      const uint32_t d = group_mng_c::descendant_of(*conf, v);
      // destination is the scenario that shall lead, target the one it is looked up by; they
      // differ when only the descendant is ready. For candidate 10 with descendant 20, a ready 10
      // gives 10 and 10, while a ready 20 alone gives destination 20, target 10 and the backward
      // direction. If no candidate is ready, the values set from this scenario stay.
      if (is_ready(v)) {
        destination = v;
        target = v;
        to_backward = false;
      } else if (d != 0 && is_ready(d)) {
        destination = d;
        target = v;
        to_backward = true;
      }
    }
    z_command_c command(z_cmd::group_start_failover, 'P', 0);
    command.set_id(utl_n::sequential_number());
    command.data()->add_generic_value("switch_to_backward", forward);
    command.data()->add_generic_value("dest_scen_id", static_cast<unsigned long long>(destination));
    command.data()->add_generic_value("exec_sync", false);
    if (groups.send_group_command(*conf, target, to_backward, command, nullptr, destination) != 0)
      ZKTR_PRINT(TR_ERROR, "\"Group Failover\" Z-command for group [%u] failed to send to scen [%u].\n", group,
                 static_cast<unsigned>(destination));
    else
      ZKTR_PRINT(TR_ERROR, "\"Group Failover\" Z-command for group [%u] sent to scen [%u].\n", group,
                 static_cast<unsigned>(destination));
  } else {
    auto* task = new group_task_failover_c(groups, group, _scenario_id, forward, 0);
    // Set before the task is posted, since the queue may run it right away.
    task->set_state_list(ready.reason());
    groups.post_task(task);
  }
  stop = true;
  return true;
}

// Works out which A record the master should have. False, with out left cleared, means there is
// nothing to check: DNS redirection is off, or no server or no address is configured. Only the
// first server and the first address are used.
bool task_ping_master_c::_master_a_record(a_record_s& out) {
  ZKTR_ENTRY("task_ping_master_c::_master_a_record");
  out = a_record_s{};
  vkf_value_c status;
  _conf->get_scenario_data(scenario_row::redirect_dns_status, status);
  if (status.lookup_failed() || status.is_error() || !status.as_bool()) return false;
  const uint32_t app = _conf->application();
  const bool hyper_v = ha_resource_n::virtual_machine(_core, app);
  vkf_value_c p2p;
  _conf->get_scenario_data(scenario_row::is_p2p, p2p);
  const bool is_p2p = !p2p.lookup_failed() && !p2p.is_error() && p2p.as_bool();
  const std::vector<std::string> servers = scenario_list(*_conf, scenario_row::redirect_dns_dns_server_ips);
  const std::string name = _conf->scenario_text(hyper_v ? scenario_row::switchover_virtual_machine_fq_name
                                                        : scenario_row::switchover_master_fq_name);
  std::vector<std::string> expected;
  // The expected address follows the side that is now the master. In regular mode it is the
  // master's entry, otherwise the replica's, each with a variant for a virtual machine. Only a
  // whole machine that is not P2P has no such entry and gets its addresses from the core.
  if (_conf->config_mode() == VKF_MODE_REGULAR)
    expected = scenario_list(*_conf, hyper_v ? scenario_row::redirect_dns_virtual_machine_ip_on_masterin_dns
                                             : scenario_row::redirect_dns_master_ip_in_dns);
  else if (!ha_resource_n::whole_machine(_core, app) || is_p2p)
    expected = scenario_list(*_conf, hyper_v || is_p2p ? scenario_row::redirect_dns_virtual_machine_ip_on_replicain_dns
                                                       : scenario_row::redirect_dns_replica_ip_in_dns);
  else {
    // The static addresses the virtual machine gets after a switch-over.
    vkf_string_array_c ips;
    _core.get_p2v_vm_switchover_ips(std::make_unique<scenario_conf_c>(*_conf), _host_index, ips);
    for (size_t i = 0; i < ips.count(); ++i)
      if (ips.at(i) && *ips.at(i)) expected.emplace_back(ips.at(i));
  }
  // Both lists must hold an entry, as front() is called on each below.
  if (servers.empty() || expected.empty()) {
    ZKTR_PRINT(TR_ERROR, "array_ct(last = %d), received index %d\n", -1, 0);
    return false;
  }
  vkf_value_c ttl;
  _conf->get_scenario_data(scenario_row::redirect_dns_dns_ttl, ttl);
  const int64_t t = ttl.lookup_failed() || ttl.is_error() ? 0 : ttl.as_int64();
  // Cut to the range of 32 bits instead of wrapping: -5 becomes 0 and 5000000000 becomes
  // 4294967295.
  out.ttl = t < 0 ? 0u : t > int64_t(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(t);
  out.key_file = _conf->scenario_text(scenario_row::redirect_dns_dns_key_filename);
  out.server = servers.front();
  out.name = name;
  out.address = expected.front();
  return true;
}

// Puts the master's A record back when the server no longer lists the expected address. Nothing is
// returned: neither a lost record nor a failed update changes the result of the is-alive check.
void task_ping_master_c::_check_master_a_record() {
  ZKTR_ENTRY("task_ping_master_c::_check_master_a_record");
  a_record_s r;
  if (!_master_a_record(r)) return;
  const std::string &server = r.server, &name = r.name, &address = r.address;
  ns_chat_c dns(server.c_str());
  dns.set_UNIX_api(r.key_file.c_str());
  ns_chat_c::address_list_t present;
  // A failed query does not prove the record missing, so nothing is added then.
  if (dns.query_A_rec(name.c_str(), &present) != 0) {
    ZKTR_PRINT(TR_DEBUG, "Query A-record for master %s failed", name.c_str());
    return;
  }
  for (const auto& a : present)
    if (a.first == address) return;
  ZKTR_PRINT(TR_DEBUG, "A-record for master %s, ip=%s lost", name.c_str(), address.c_str());
  if (dns.proc_A_rec(name.c_str(), address.c_str(), r.ttl) != 0) {
    ZKTR_PRINT(TR_DEBUG, "Can not add a-record for master %s, ip=%s", name.c_str(), address.c_str());
    message_c m("ER04001");
    m << name.c_str() << address.c_str() << server.c_str();
    _core.notify(_scenario_id, _host_index, m);
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "add a-record for master %s, ip=%s", name.c_str(), address.c_str());
  _core.schedule_dns_scavenging_task(_scenario_id, _host_index, server.c_str(), name.c_str());
}

void task_ping_master_c::_check_virtual_platform() {
  ZKTR_ENTRY("task_ping_master_c::_check_virtual_platform");
  // The counter belongs to the core, so the checks of all its scenarios count together. Calls 1 to
  // 9 return here and the tenth goes on. A scenario that is no whole machine does not reset it, so
  // from ten on the next whole machine to come by makes the look.
  if (++_core.platform_calls < 10 || !ha_resource_n::whole_machine(_core, _conf->application())) return;
  _core.platform_calls = 0;
  zkha_c::virtual_platform_conn_s conn;
  vkf_value_c host, port, ssl, type, name;
  _conf->get_host_data(host_row::virtual_platform, _host_index, host);
  _conf->get_host_data(host_row::virtual_platform_port, _host_index, port);
  _conf->get_host_data(host_row::ssl_connection, _host_index, ssl);
  _conf->get_host_data(host_row::virtual_platform_type, _host_index, type);
  conn.host = !host.lookup_failed() && host.as_text() ? host.as_text() : "";
  conn.port = port.lookup_failed() ? 0 : port.as_ushort();
  conn.ssl = !ssl.lookup_failed() && ssl.as_bool();
  const int32_t kind = type.lookup_failed() ? 0 : static_cast<int32_t>(type.as_virtual_platform_type());
  // The stored log-in of the platform host is not on this host: none is given.
  std::unique_ptr<zkha_c::virtual_platform_i> platform;
  if (kind >= 1 && kind <= 3) platform = _core._create_virtual_platform(kind, conn);
  const int32_t state = platform ? platform->get_connect_state() : 0;
  // Only states 1 and 2 count as bad. Any other, including the 0 used when no platform object was
  // made, starts the count of bad checks anew.
  if (state != 1 && state != 2) {
    _core.platform_bad_checks = 0;
    return;
  }
  // The first ten bad checks in a row are each notified, then only every tenth: before is 10 at
  // the eleventh, which stays silent, and 19 at the twentieth, which is reported.
  const int64_t before = _core.platform_bad_checks++;
  if (before >= 10 && (before + 1) % 10 != 0) return;
  if (state == 2) {
    _conf->get_host_data(host_row::host, _host_index, name);
    message_c m("ER05018");
    m << (!name.lookup_failed() && name.as_text() ? name.as_text() : "");
    _core.notify(_scenario_id, _host_index, m);
  } else {
    _core.notify(_scenario_id, _host_index, "ER02176");
  }
}

// Goes from the cheapest proof to the dearest and returns at the first failure: the connection,
// the stand-by script, then the question to the master about its database and script. The DNS and
// platform looks come first, but their outcome does not count. out carries the details of a
// failure.
int32_t task_ping_master_c::_is_alive(std::string& out) {
  ZKTR_ENTRY("task_ping_master_c::_is_alive");
  // A link cut while a check's connection is made or its TLS handshake is
  // under way must not hold the checks past the time-out either: the
  // connects of this thread give a silent master up within it.
  const is_alive_times_s times = is_alive_times(*_conf);
  zknet_connect_liveness_scope_c bounded(static_cast<uint32_t>(times.heartbeat.seconds),
                                         static_cast<uint32_t>(times.timeout.seconds * 1000));
  _check_master_a_record();
  _check_virtual_platform();
  if (!_core.host_is_alive(*_conf, _host_index)) return zkha_c::master_no_connection;
  std::string path, args;
  if (script_of(*_conf, scenario_row::on_stand_by_status, scenario_row::on_stand_by_path,
                scenario_row::on_stand_by_args, path, args)) {
    const int32_t r = _core.execute_script(_scenario_id, _host_index, path.c_str(), args.c_str(), false, &out, nullptr);
    if (r == zkha_c::script_timed_out || r == zkha_c::script_failed) return zkha_c::master_net_script_error;
    // The output of a script that passed must not show up as the details of a later failure.
    out.clear();
  }
  const bool connect_to_db = _scenario_flag(scenario_row::switchover_connect_to_db, true);
  // path and args are used again here. If this answers false they may still hold the stand-by
  // script's values, which is why the call below passes null pointers in that case.
  const bool on_active = script_of(*_conf, scenario_row::on_active_status, scenario_row::on_active_path,
                                   scenario_row::on_active_args, path, args);
  // With neither the database check nor a script wanted, a reachable master is alive.
  if (!connect_to_db && !on_active) return state_ok;
  zkha_c::app_check_s app;
  app.app_type = static_cast<int32_t>(_conf->application());
  app.scenario_id = _scenario_id;
  app.host_index = 1;
  app.address = _master_ip;
  // Points into the task's own configuration, which outlives the call. Without a database object
  // of this type the cast gives null.
  if (connect_to_db) app.db_tree = dynamic_cast<db_conf_c*>(_conf->get_generic_object(db_conf_c::object_id));
  ptr_list_ct<service_entry_s> services;
  _conf->get_monitor_service_list(services);
  // The entries are copied by value, so app keeps them after the list is emptied.
  for (service_entry_s* e = services.first(); e; e = services.next(e)) app.services.push_back(*e);
  services.remove_all();
  // A link cut while the question is out must not hold the checks for the
  // transport's whole command time-out: the answer is waited for as long as
  // the is-alive time-out, and the next heartbeat asks again.
  const int64_t answer_s = times.timeout.seconds;
  const int32_t r = static_cast<int32_t>(_core.is_peer_db_up(
      *_conf, app, _master_port, on_active ? path.c_str() : nullptr, on_active ? args.c_str() : nullptr, false, true,
      &out, static_cast<uint32_t>(answer_s)));
  if (r != state_ok)
    ZKTR_PRINT(TR_DEBUG, "Is Alive returns [%s]: %s\n", zkha_c::master_host_state_name(static_cast<uint32_t>(r)),
               out.c_str());
  return r;
}

// The maintenance reboot's prepare, the Server service around it and the
// cloud instance's shutdown.
#include "ha_core/host_maintenance.h"

#include <algorithm>
#include <mutex>

#include "ha_core/zkha.h"
#include "ms_cluster/ms_cluster.h"
#include "haengine_notifier/notifier.h"
#include "network_services/service_mng.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/reboot.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "replication/scenario_stats.h"
#include "resource_helpers.h"
#include "system_wrappers/privilege.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/utl_n.h"

// Readies this host for a maintenance reboot and shuts a cloud instance down. The constructor of
// host_reboot_prepare_c reads the request once; choose() is then asked about each scenario, send()
// hands one shared reboot command to those it kept, and poll() waits until all of them have ended
// their preparation or the time is up. These calls have to come in that order, and refusals and
// the final result go into the answer command. The free functions stop and restart services around
// the reboot, with every change of the Server service made under one process-wide lock.
maintenance_scenario_i::~maintenance_scenario_i() = default;

namespace {

const char* const server_service = "lanmanserver";

// One lock for every change of the Server service's start type and state.
std::mutex& server_service_lock() {
  // No destructor runs for it at exit, so a thread still working while the process ends never
  // locks a destroyed mutex.
  static auto* const lock = new std::mutex;  // lives to the process's end
  return *lock;
}

// What the process learnt of the shutdown privilege, under its own lock.
struct shutdown_privilege_s {
  std::mutex lock;
  // not_tried means "ask again": it is also the state left by a request that failed although the
  // privilege is held.
  enum state_e { not_tried, enabled, not_held } state = not_tried;
};
shutdown_privilege_s& shutdown_privilege() {
  static auto* const p = new shutdown_privilege_s;  // lives to the process's end
  return *p;
}

// Enabled once, or known not to be held: neither is asked again; a request
// that failed otherwise is asked again by the next shutdown.
bool hold_shutdown_privilege() {
  shutdown_privilege_s& p = shutdown_privilege();
  // Held across the request too, so a second caller waits and reads the settled state instead of
  // asking at the same time.
  std::lock_guard<std::mutex> l(p.lock);
  if (p.state != shutdown_privilege_s::not_tried) return p.state == shutdown_privilege_s::enabled;
  win32::privilege::manager m;
  if (m.enable_privilege(win32::privilege::shutdown)) {
    p.state = shutdown_privilege_s::enabled;
    return true;
  }
  if (!m.has_privilege(win32::privilege::shutdown)) p.state = shutdown_privilege_s::not_held;
  return false;
}

// With the 3-second pause after each attempt, 100 attempts take about 300 seconds, the figure
// reported when no shutdown starts. An accepted graceful request adds its own wait to that.
constexpr int cloud_shutdown_attempts = 100;

}  // namespace

// ===== the prepare

host_reboot_prepare_c::host_reboot_prepare_c(z_command_c& request, z_command_c& answer)
    : _answer(answer), _reboot(std::make_unique<z_command_c>(z_cmd::replicator_reboot, 'R', 0)) {
  ZKTR_ENTRY("host_reboot_prepare_c::host_reboot_prepare_c");
  ZKTR_PRINT(TR_DEBUG, "Received command %s \n", z_command_c::name_by_type(request.get_type()));
  // The command is made once and shared: every scenario that send() reaches gets this same id.
  _reboot->set_id(utl_n::sequential_number());
  z_data_c* values = request.data();
  utl_stream_c user;
  // The plain name is read only when the extended one is missing; either way it is passed on under
  // the extended key.
  if (values && !values->get_generic_value("cmd_user_name_ex", user)) values->get_generic_value("cmd_user_name", user);
  _reboot->data()->add_generic_value("cmd_user_name_ex", user.c_str());
  utl_stream_c host_name;
  // A non-empty HostName means that IpLst is not read and choose() compares no address. The name
  // itself is not kept here.
  _by_host_name = values && values->get_generic_value("HostName", host_name) && host_name.length() > 0;
  if (!_by_host_name && values) {
    ptr_string_list_c list;
    if (values->get_generic_value("IpLst", list)) {
      const uint64_t n = list.num();
      // Addresses past the limit are dropped with this warning, so choose() skips a scenario that
      // matches only a dropped one.
      if (n > host_maintenance_n::max_addresses)
        ZKTR_PRINT(TR_WARNING, "IpLst holds %llu addresses, %zu read\n", static_cast<unsigned long long>(n),
                   host_maintenance_n::max_addresses);
      for (uint64_t i = 0; i < n && i < host_maintenance_n::max_addresses; ++i) {
        // The list is walked by its own cursor; i only counts the rounds and picks between first()
        // and next().
        if (i == 0)
          list.first();
        else
          list.next();
        const char* text = list.get_current_name();
        // Null and empty entries are left out, so a scenario whose address is empty cannot match
        // by accident.
        if (text && *text) _addresses.emplace_back(text);
      }
    }
  }
  _has_count = values && values->get_generic_value("Cnt", _count);
}

host_reboot_prepare_c::~host_reboot_prepare_c() = default;

// A skipped scenario leaves the answer untouched, a refused one writes Result false into it, and a
// prepared one joins the list that send() and poll() work on. The checks that need no notice come
// first, so a scenario that is not concerned can never cause a refusal.
host_reboot_prepare_c::choice_e host_reboot_prepare_c::choose(const std::shared_ptr<maintenance_scenario_i>& scenario) {
  ZKTR_ENTRY("host_reboot_prepare_c::choose");
  if (!scenario || scenario->state() != scenario_stats_c::st_running) return skipped;
  maintenance_scenario_i::facts_s f;
  if (!scenario->facts(&f) || f.assessment) return skipped;
  if (!_by_host_name && std::find(_addresses.begin(), _addresses.end(), f.address) == _addresses.end())
    return skipped;
  if (f.syncing) {
    // Told to the asking side only: nothing was sent to any scenario.
    message_c m("ER00800");
    m << z_command_c::name_by_type(z_cmd::replicator_reboot) << f.scenario_name.c_str();
    _answer.data()->add_generic_value("Result", false);
    _answer.data()->add_generic_value("Reason", m.text());
    return refused;
  }
  // Host index 1 is never asked for open transactions: the short circuit leaves open false without
  // making the call.
  const bool open = f.host_index != 1 && scenario->open_transactions();
  if (_has_count) ZKTR_PRINT(TR_DEBUG, "Attempt count is %d \n", static_cast<int>(_count));
  // The attempt count comes with the request: Cnt 0 brings the warning and the refusal, Cnt 1 the
  // refusal alone. A request without Cnt is refused without a warning as well.
  if (open) {
    _answer.data()->add_generic_value("Result", false);
    _answer.data()->add_generic_value("txf", true);
    // The user is warned on the first attempt only.
    if (_has_count && _count == 0) notifier_c::notify(f.scenario_id, f.host_index, "WR02031", {f.host_name});
    return refused;
  }
  if (_has_count) notifier_c::notify(f.scenario_id, f.host_index, "IR03121", {});
  // The shared pointer keeps the scenario object alive through send() and poll(), even if the
  // repository lets go of it meanwhile.
  _prepared.push_back(scenario);
  ZKTR_PRINT(TR_DEBUG, "Added replicator to the prepared_hosts, %u \n", static_cast<unsigned>(_prepared.size()));
  return prepared;
}

// Fills _ended_before in step with _prepared. poll() pairs the two by index, so no scenario may be
// added between the two calls.
void host_reboot_prepare_c::send() {
  _ended_before.clear();
  for (const auto& s : _prepared) {
    // Read before the command goes out: a preparation that ended quickly would otherwise be in the
    // stored count already, and poll() would wait for another one.
    _ended_before.push_back(s->reboots_prepared());
    s->send(*_reboot);
  }
}

bool host_reboot_prepare_c::poll() {
  ZKTR_ENTRY("host_reboot_prepare_c::poll");
  // Five seconds unless configured. Zero or a negative value skips the loop, so the time-out
  // answer is given at once, without a look at the scenarios.
  int32_t seconds = 5;
  if (cfg_value_c* v = cfg_find_value("HostMaintenanceTimeout", nullptr)) seconds = v->as_int();
  plat::clock_c& clock = plat::clock();
  const int64_t deadline = clock.mono_ms() + int64_t(std::max(seconds, 0)) * 1000;
  // A scenario says SuspendOnReboot as its preparation begins (the work
  // runs on its own command thread): it is ready once that preparation ended.
  while (seconds > 0) {
    size_t ready = 0;
    maintenance_scenario_i* waited = nullptr;
    uint64_t seen = 0;
    for (size_t n = 0; n < _prepared.size(); ++n) {
      maintenance_scenario_i& s = *_prepared[n];
      // Read before the looks: a change after them ends the wait.
      const uint64_t changes = s.changes();
      const int32_t state = s.state();
      ZKTR_PRINT(TR_DEBUG, "State of replicator %u is %s \n", static_cast<unsigned>(n),
                 scenario_stats_c::state_name(state));
      // The count must have grown since send(): with 2 stored, 2 now means the preparation is
      // still running even if the state already says SuspendOnReboot, and 3 means it has ended.
      const bool ended = n < _ended_before.size() && s.reboots_prepared() > _ended_before[n];
      // One the repository let go of is not ready, whatever its object says.
      if (state == scenario_stats_c::st_suspend_on_reboot && ended && s.in_repository()) {
        ++ready;
      } else if (!waited) {
        // Waiting on the first scenario that is not ready is enough: after its change all are
        // looked at again, and those that became ready meanwhile are counted then.
        waited = &s;
        seen = changes;
      }
    }
    // No scenario concerned is no host ready: the time-out says so.
    if (!_prepared.empty() && ready == _prepared.size()) {
      _answer.data()->add_generic_value("Result", true);
      ZKTR_PRINT(TR_DEBUG, "Host is prepared for reboot, returning result true\n");
      return true;
    }
    // Tested after the looks, so scenarios that became ready just before the deadline still give a
    // good result.
    if (clock.mono_ms() >= deadline) break;
    // If all were ready the method has returned already, so no waited scenario means an empty
    // list. The time is then slept out rather than spent spinning.
    if (waited)
      waited->wait_change(seen, deadline);
    else
      clock.sleep_until(deadline);
  }
  _answer.data()->add_generic_value("Result", false);
  message_c m("IG03023");
  ZKTR_PRINT(TR_DEBUG, "msg %s\n", m.text());
  _answer.data()->add_generic_value("Reason", m.text());
  return false;
}

// ===== the Server service

namespace host_maintenance_n {

// Changes the start type first and stops the services second, both from one descriptor whose
// service list has just been refreshed. A failed stop is only logged, and master_services_down()
// goes on all the same.
void application_services_down(zkha_c& core, scenario_conf_c& conf, uint32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("host_maintenance_n::application_services_down");
  zkha_c::app_check_s app = ha_resource_n::descriptor(conf, scenario_id, host_index);
  ha_resource_n::refresh_service_lists(conf, &app.services);
  core.switch_to_manual(app, nullptr);
  if (!core.stop_services(app, false))
    ZKTR_PRINT(TR_ERROR, "The services of scenario %u did not stop before the reboot\n", scenario_id);
}

// False comes only from the Server service, when server_service_down() gives up on it. An
// application with services of its own gets true even if one did not stop or conf is null.
bool master_services_down(notify_sink_i& to, zkha_c& core, scenario_conf_c* conf, uint32_t application,
                          uint32_t scenario_id, uint64_t host_index, const std::string& scenario_name) {
  ZKTR_ENTRY("host_maintenance_n::master_services_down");
  const bool whole_machine = ha_resource_n::whole_machine(core, application);
  if (!whole_machine)
    to.notify(ha_resource_n::virtual_machine(core, application) ? "IR00314" : "IR00308", {scenario_name});
  // Own services are looked at first: for such an application the Server service is left alone,
  // even if it has file shares.
  if (ha_resource_n::own_services(core, application)) {
    if (conf) application_services_down(core, *conf, scenario_id, host_index);
    return true;
  }
  if (!ha_resource_n::file_shares(core, application) && !whole_machine) return true;
  if (server_service_down(to, core)) return true;
  ZKTR_PRINT(TR_ERROR, "lanmanserver stays start pending: scenario %u is not ready to reboot\n", scenario_id);
  return false;
}

bool serves_file_shares(zkha_c& core, uint32_t application) { return ha_resource_n::file_shares(core, application); }

// Writes why only on failure, after clearing it, so the caller has to pass a valid string and
// should read it only after false.
bool cluster_rest_taken_over(ms_cluster_c& cluster, const std::string& address, std::string* why) {
  ZKTR_ENTRY("host_maintenance_n::cluster_rest_taken_over");
  if (cluster.takeover_rest(address.c_str(), true, false)) return true;
  why->clear();
  // The separator goes before every line but the first: errors "a" and "b" become "a; b".
  for (const std::string& line : cluster.take_errors()) *why += (why->empty() ? "" : "; ") + line;
  ZKTR_PRINT(TR_ERROR, "The cluster's resources of %s are not taken over: %s\n", address.c_str(), why->c_str());
  return false;
}

// The two steps do not depend on each other: if automatic start cannot be set, the failure is
// notified and the service is started all the same.
void server_service_back(notify_sink_i& to) {
  ZKTR_ENTRY("host_maintenance_n::server_service_back");
  std::lock_guard<std::mutex> l(server_service_lock());
  service_mng_c scm;
  utl_stream_c err;
  if (!scm.set_autostart(server_service, true, err)) to.notify("ER00355", {server_service, err.c_str()});
  utl_stream_c start_err;
  if (!scm.start_service(server_service, start_err)) to.notify("ER00359", {server_service, start_err.c_str()});
}

// False means that the service was still start pending after the wait, or that the wait was cut
// short. A stop that fails is notified but still answers true. The lock is held throughout, so
// server_service_back() may have to wait for minutes.
bool server_service_down(notify_sink_i& to, zkha_c& core) {
  ZKTR_ENTRY("host_maintenance_n::server_service_down");
  std::lock_guard<std::mutex> l(server_service_lock());
  service_mng_c scm;
  utl_stream_c err;
  // Done before the state is looked at, so the start type changes for a service that is already
  // stopped too.
  if (!scm.set_autostart(server_service, false, err)) to.notify("ER00356", {server_service, err.c_str()});
  int state = 0;
  utl_stream_c state_err;
  if (!scm.get_service_state(server_service, &state, state_err))
    ZKTR_PRINT(TR_ERROR, "The state of %s is unknown: %s\n", server_service, state_err.c_str());
  if (state == static_cast<int>(plat::scm::SERVICE_STOPPED) || state == static_cast<int>(plat::scm::SERVICE_STOP_PENDING))
    return true;
  if (state == static_cast<int>(plat::scm::SERVICE_START_PENDING)) {
    // Counts pauses, not clock time: 60 rounds of 3 seconds make the 180.
    for (int waited = 0; waited < 180 && state == static_cast<int>(plat::scm::SERVICE_START_PENDING); waited += 3) {
      if (!core.pause(3000)) return false;
      utl_stream_c again;
      if (!scm.get_service_state(server_service, &state, again)) break;
    }
    if (state == static_cast<int>(plat::scm::SERVICE_START_PENDING)) return false;
    // A service that left start pending by stopping needs no stop request; one that came up falls
    // through to the stop below.
    if (state == static_cast<int>(plat::scm::SERVICE_STOPPED) ||
        state == static_cast<int>(plat::scm::SERVICE_STOP_PENDING))
      return true;
  }
  utl_stream_c stop_err;
  if (!scm.stop_lanmanserver(stop_err, false)) to.notify("ER00358", {server_service, stop_err.c_str()});
  return true;
}

// ===== the host's shutdown

bool try_shutdown(zkha_c& core, bool reboot, int attempts, int32_t soft_timeout_s, shutdown_tries_s& out) {
  ZKTR_ENTRY("host_maintenance_n::try_shutdown");
  // Both flags live in the caller's struct, so they stay readable after an early false. If forced
  // is already set on entry, the first attempt is forceful. True means that the attempts ran out
  // with the process still here, false that a pause was ended.
  bool& forced = out.forced;
  bool& started = out.started;
  for (int i = 0; i < attempts; ++i) {
    const char* kind = forced ? "Forceful" : "Graceful";
    if (plat::initiate_system_shutdown(nullptr, nullptr, 0, forced, reboot)) {
      ZKTR_PRINT(TR_DEBUG, "%s shutdown  successfully.\n", kind);
      started = true;
      // An accepted graceful request gets this time to take effect. If the process is still
      // running afterwards, the next attempt is forceful.
      if (!forced && !core.pause(static_cast<int64_t>(soft_timeout_s) * 1000)) return false;
      ZKTR_PRINT(TR_DEBUG, "System still not shutdown after waiting for %d seconds.\n", soft_timeout_s);
      if (forced) {
        ZKTR_PRINT(TR_ERROR, "Some fatal error occurred during the forceful shutdown.\n");
      } else {
        ZKTR_PRINT(TR_DEBUG, "Try forceful shutdown.\n");
        forced = true;
      }
    } else {
      // Read straight after the failed request, before another call can change it.
      const uint32_t rc = plat::last_error();
      if (rc == plat::ERROR_NOT_READY) {
        ZKTR_PRINT(TR_DEBUG, "System is not ready for shutdown, wait for a while and try again.\n");
      } else if (rc == plat::ERROR_SHUTDOWN_IN_PROGRESS) {
        ZKTR_PRINT(TR_DEBUG, "Shutdown operation has been in progress...\n");
        started = true;
      } else {
        ZKTR_PRINT(TR_DEBUG, "%s shutdown failed (for %d times), rc=%d. Try forceful shutdown.\n", kind,
                   attempts, static_cast<int>(rc));
        // forced never goes back to false, so one refusal of this kind makes all later attempts
        // forceful. The two cases above leave it as it is.
        forced = true;
      }
    }
    if (!core.pause(3000)) return false;
  }
  return true;
}

// ===== the cloud instance

void shutdown_cloud_instance(zkha_c& core, uint32_t scenario_id, uint64_t host_index, const std::string& instance) {
  ZKTR_ENTRY("host_maintenance_n::shutdown_cloud_instance");
  core.notify(scenario_id, host_index, message_c("IG00288") << instance.c_str());
  if (!hold_shutdown_privilege()) {
    core.notify(scenario_id, host_index, "WS00287");
    return;
  }
  if (!plat::set_process_shutdown_parameters(0x200, 0)) ZKTR_PRINT(TR_ERROR, "Unable to set Shutdown priority\n");
  // Every wait ends early when the engine stops, and the shutdown with it.
  if (!core.pause(30000)) return;
  shutdown_tries_s tried;
  // Code past this line runs only if the attempts ended and the machine is still up, so each
  // branch below reports a failure.
  if (!try_shutdown(core, false, cloud_shutdown_attempts, 30, tried)) return;
  const bool started = tried.started, forced = tried.forced;
  // Looked at before forced, because a refused request sets forced as well without any shutdown
  // having started.
  if (!started) {
    ZKTR_PRINT(TR_DEBUG, "Shutdown has not started in %d seconds.\n", 300);
    core.notify(scenario_id, host_index, message_c("ER00290") << 300);
  } else if (forced) {
    ZKTR_PRINT(TR_ERROR, "Unable to shutdown the cloud instance %s forcefully.\n", instance.c_str());
    core.notify(scenario_id, host_index, message_c("ER00287") << instance.c_str());
  } else {
    ZKTR_PRINT(TR_ERROR, "Unable to shutdown the cloud instance %s gracefully.\n", instance.c_str());
    core.notify(scenario_id, host_index, message_c("ER00286") << instance.c_str());
  }
}

// Makes the next hold_shutdown_privilege() ask the system again, even after not_held. A privilege
// already enabled is not taken back.
void forget_shutdown_privilege() {
  shutdown_privilege_s& p = shutdown_privilege();
  std::lock_guard<std::mutex> l(p.lock);
  p.state = shutdown_privilege_s::not_tried;
}

}  // namespace host_maintenance_n

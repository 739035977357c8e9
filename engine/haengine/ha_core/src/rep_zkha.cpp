// The engine's HA module: the HA core's operations into the scenario runtime.
// Every operation looks its scenario up again, so one removed meanwhile
// answers false or does nothing.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "ha_core/ha_commands.h"
#include "ha_core/ha_module.h"
#include "ha_core/ha_scenario.h"
#include "ha_core/ha_task.h"
#include "resource_helpers.h"
#include "platform/clock.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/utl_n.h"

namespace {

// Holds the one HA module object of the process and carries the core's requests to the scenarios
// in the repository. The lock serialises making and ending that object, while readers take the
// atomic pointer without it. Starting and stopping share one waiting loop: the caller notes the
// scenario's change counter, gives the order, then _wait_for_state looks at the state until it has
// settled, the scenario is gone or the engine stops. The other operations hand their request over
// and return without waiting for its effect.
std::mutex instance_lock;
std::atomic<rep_zkha_c*> instance{nullptr};

}  // namespace

// The first call makes the object. A later one returns that same object and ignores the repository
// it was given, which must outlive the object.
rep_zkha_c* rep_zkha_c::init(ha_repository_i& repository) {
  std::lock_guard<std::mutex> l(instance_lock);
  if (!instance.load()) instance.store(new rep_zkha_c(repository));
  return instance.load();
}

// Null before init and again after done. The pointer is borrowed: done deletes the object, so no
// caller may delete it or keep it beyond that.
rep_zkha_c* rep_zkha_c::get_instance() { return instance.load(); }

void rep_zkha_c::done() {
  rep_zkha_c* made;
  {
    std::lock_guard<std::mutex> l(instance_lock);
    // The pointer is emptied under the lock but the object deleted after it, so a slow destructor
    // holds up no other caller and get_instance already answers null meanwhile. A second call
    // finds null, and deleting null does nothing.
    made = instance.exchange(nullptr);
  }
  // The waits wake and the queues end before the object goes.
  delete made;
}

// A failed save is logged and not returned, so callers such as resources_on_request go on without
// knowing of it.
void rep_zkha_c::_save_state_on_disk(const std::vector<service_entry_s>* services) {
  ZKTR_ENTRY("rep_zkha_c::_save_state_on_disk");
  if (!_repository.save_state(services)) ZKTR_PRINT(TR_ERROR, "The scenario list is not saved\n");
}

void rep_zkha_c::set_task_on_restart(uint32_t scenario_id, uint64_t host_index, bool flag) {
  if (std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, host_index)) s->set_task_on_restart(flag);
}

bool rep_zkha_c::mark_replication_end(uint32_t scenario_id) {
  ZKTR_ENTRY("rep_zkha_c::mark_replication_end");
  // The event goes first: if it is refused, the scenario is not marked as ended either.
  if (!_repository.add_user_event(scenario_id, 2, "HA")) return false;
  _repository.make_scenario_replication_end(scenario_id);
  return true;
}

bool rep_zkha_c::prepare_switchover(uint32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("rep_zkha_c::prepare_switchover");
  std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, host_index);
  bool full_system = false;
  if (s) s->context().with_conf([&](scenario_conf_c& c) { full_system = ha_resource_n::whole_machine(*this, c.application()); });
  // The full-system preparation is not on this host.
  if (full_system) ZKTR_PRINT(TR_ERROR, "No full-system pre-switch-over on this host for scenario %u\n", scenario_id);
  return true;
}

// Waits without an overall time limit until done accepts the state. It answers false when the
// scenario is removed or the engine shuts down; a warning each still_waiting_ms is the only sign
// of a long wait. seen is the change counter known to the caller, and look_first decides whether
// the state is read before the first wait.
template <class Done>
bool rep_zkha_c::_wait_for_state(uint32_t scenario_id, uint64_t host_index, const char* what, uint64_t seen,
                                 bool look_first, Done done) {
  ZKTR_ENTRY("rep_zkha_c::_wait_for_state");
  int64_t next_note = plat::clock().mono_ms() + still_waiting_ms;
  for (bool look = look_first;; look = false) {
    if (!look) {
      std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, host_index);
      if (!s) return false;
      // The wait is cut at poll_ms so that a shutdown or a removed scenario is noticed even when
      // no state change arrives. The pointer is dropped at the end of this block and the scenario
      // looked up afresh below.
      s->wait_ha_state_change(seen, plat::clock().mono_ms() + poll_ms);
    }
    // Tested before the state, so during a shutdown the answer is false even if the wanted state
    // has just been reached.
    if (is_shutting_down()) {
      ZKTR_PRINT(TR_DEBUG, "The engine stops: no more waiting for the %s of scenario %u\n", what, scenario_id);
      return false;
    }
    std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, host_index);
    if (!s) return false;
    // The counter is read before the state. A change falling between the two reads then leaves
    // seen behind, and the next wait returns at once instead of missing it.
    seen = s->ha_state_changes();
    bool pending = false;
    const int32_t state = s->ha_state(&pending);
    if (done(state, pending)) return true;
    if (plat::clock().mono_ms() >= next_note) {
      ZKTR_PRINT(TR_WARNING, "Still waiting for the %s of scenario %u (host %llu)\n", what, scenario_id,
                 static_cast<unsigned long long>(host_index));
      next_note = plat::clock().mono_ms() + still_waiting_ms;
    }
  }
}

// Answers true only when the scenario shows stopped with nothing pending. A scenario not found, or
// one whose ha_stop refuses, answers false without waiting.
bool rep_zkha_c::stop_scenario(uint32_t scenario_id, uint64_t host_index, bool for_switchover) {
  ZKTR_ENTRY("rep_zkha_c::stop_scenario");
  const uint64_t index = ha_task_c::get_switchover_host_index(scenario_id);
  uint64_t seen = 0;
  {
    // The block drops this pointer before the wait, so the scenario is not held for the whole of
    // it.
    std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, host_index);
    if (!s) return false;
    seen = s->ha_state_changes();
    if (!s->ha_stop(for_switchover, index)) return false;
  }
  // A scenario stopped already (its Stop is ignored) changes no more: the
  // first look is at once. One still running shows so until its Stop is taken.
  return _wait_for_state(scenario_id, host_index, "stop", seen, true, [](int32_t state, bool pending) {
    return state == scenario_stats_c::st_stop && !pending;
  });
}

// Only the instance of host 1 is started. True means it is running, and with resynchronise also
// that the synchronisation command was handed over, not that the synchronisation has finished.
bool rep_zkha_c::start_scenario(uint32_t scenario_id, uint32_t ha_timestamp, bool resynchronise) {
  ZKTR_ENTRY("rep_zkha_c::start_scenario");
  uint64_t seen = 0;
  {
    std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, 1);
    if (!s) return false;
    // Taken before ha_run, so a change that the Run causes before the wait begins still counts as
    // new. With a counter of 7 here and 8 by then, the first wait has its change already.
    seen = s->ha_state_changes();
    if (!s->ha_run(ha_timestamp)) return false;
  }
  // Stopped with nothing pending is also how it looks before its Run is
  // taken: the first look waits for a change (or a poll).
  int32_t ended = scenario_stats_c::st_stop;
  // Any settled state ends the wait, not just running; a start that falls back to stopped would
  // otherwise be waited for forever. The state is kept in ended to tell the two apart.
  if (!_wait_for_state(scenario_id, 1, "start", seen, false, [&](int32_t state, bool pending) {
        ended = state;
        return !pending;
      }))
    return false;
  if (ended != scenario_stats_c::st_running) return false;
  if (!resynchronise) return true;
  z_command_c sync(z_cmd::auto_sync, 'P', 1);
  sync.set_id(utl_n::sequential_number());
  sync.data()->add_generic_value("ForceResyc", false);
  sync.data()->add_generic_value("ID", static_cast<uint64_t>(0));
  return send_command(scenario_id, sync, 1);
}

bool rep_zkha_c::send_command(uint32_t scenario_id, z_command_c& command, uint64_t host_index) {
  std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, host_index);
  if (!s) return false;
  // The answer only says that an instance was found to take the command; what becomes of it is not
  // reported here.
  s->context().send_command(command);
  return true;
}

bool rep_zkha_c::clear_txf(uint32_t scenario_id, uint64_t host_index) {
  ZKTR_ENTRY("rep_zkha_c::clear_txf");
  ZKTR_PRINT(TR_DEBUG, "rep_zkha_c::clear_txf(%u, %llu)\n", scenario_id, static_cast<unsigned long long>(host_index));
  std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, host_index);
  if (!s) {
    ZKTR_PRINT(TR_ERROR, "Scenario %u (host %llu) is not on this host: no transactions to clear\n", scenario_id,
               static_cast<unsigned long long>(host_index));
    return false;
  }
  s->clear_txf();
  return true;
}

void rep_zkha_c::set_switchover_time(uint32_t scenario_id, uint32_t milliseconds) {
  std::shared_ptr<ha_scenario_i> s = _repository.find(scenario_id, 1);
  // Nothing is recorded when host 1 has no instance here or the instance has no switch-over
  // records.
  if (ha_stats_c* records = s ? s->switchover_records() : nullptr) records->set_switchover_time(milliseconds);
}

bool rep_zkha_c::save_config_file(scenario_conf_c& conf, uint64_t host_index) {
  ZKTR_ENTRY("rep_zkha_c::save_config_file");
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::scenario_id, v);
  if (v.lookup_failed()) return false;
  // The id in the file name comes from the configuration and the host from the caller: scenario 12
  // for host 2 gives 12_2.vkf in the repository's directory. A configuration without an id is not
  // saved.
  const uint32_t id = v.as_uint();
  const std::string dir = _repository.config_dir();
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%u_%llu.vkf", dir.c_str(), id, static_cast<unsigned long long>(host_index));
  return conf.save_signed(path);
}

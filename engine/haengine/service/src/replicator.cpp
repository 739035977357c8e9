/*
 * Takes the commands and files that arrive for one scenario on one host and hands each to the
 * handler or subsystem responsible for it. Notifications, synchronisation commands and
 * system-state commands branch off first; the rest goes through one dispatcher, which gets a
 * prepared answer and a flag saying whether that answer is sent back. Guards on the run state and
 * the HA state are checked under the scenario lock, while long work such as a failover starts
 * after the lock is released. The parts of a run that other threads may be using are handed out as
 * shared pointers under a small lock of their own. Teardown first cuts off the outside callers,
 * then stops the run, then frees the configuration.
 */
#include "journal_svc/rep_journal_executor_i.h"
#include "service/replicator.h"
#include "sync/evlog_mon.h"

#include <cstring>
#include <map>
#include <memory>

#include "journal_svc/fsmon_journal_receiver.h"
#include "journal_svc/jour_trigger_file.h"
#include "journal_svc/replica_files.h"
#include "replication/kid_connector.h"
#include "replication/rep_spool.h"
#include "replication/scheduled_replication.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_services/rep_iis_meta_mon.h"
#include "scenario_services/sps_iis_config.h"
#include "scenario_conf/scenario_conf.h"
#include "service/engine_env.h"
#include "service/management.h"
#include "ha_core/zkha.h"
#include "haengine_notifier/notifier.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "stats/ha_stats.h"
#include "sync/out_of_band.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"
#include "transport/scenario_receivers_store.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace {

// An unknown type gives "?" so that the result can go straight into a %s format or a std::string
// parameter, neither of which may receive a null pointer.
const char* command_name(int32_t type) {
  const char* n = z_command_c::name_by_type(type);
  return n ? n : "?";
}

// Commands the scenario life cycle carries out.
bool is_life_cycle_command(int32_t type) {
  // This list and the inner switch of _dispatch must name the same types. A type listed here
  // without a case there is reported as unavailable; a case there without an entry here is not
  // reached.
  switch (type) {
    case z_cmd::run: case z_cmd::stop: case z_cmd::suspend: case z_cmd::resume: case z_cmd::rotate_report:
    case z_cmd::get_rewind_list: case z_cmd::rewind: case z_cmd::auto_sync: case z_cmd::run_ar: case z_cmd::run_cdp:
    case z_cmd::add_user_event: case z_cmd::clean_unconnected_replicas: case z_cmd::replica_on_user_event:
    case z_cmd::stopped_kid: case z_cmd::restore_system_state_result: case z_cmd::clear_txf:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ===== scenario object

replicator_c::replicator_c(uint32_t scenario_id, uint64_t host_index, char cluster_drive)
    : rep_router_c(scenario_id, host_index), _cluster_drive(cluster_drive) {}

// The order matters: the receiver, the command pool, the is-alive tasks and the schedules can all
// call into this object from other threads, so they are detached before _stop takes the run apart.
// Moving _stop to the front would let such a call meet a half-stopped scenario.
replicator_c::~replicator_c() {
  // A notification being delegated through the receiver ends first.
  scenario_receivers_store_n::let_go_of(receiver());
  // No queued command may reach this object while it goes.
  remove_executor(replicator_pool, thread_provider());
  // No is-alive task may write to the statistics once they go, whatever the
  // state says (a stopped scenario's stop removes nothing).
  if (const ha_stats_c* ha = stats.get_ha_stats())
    if (zkha_c* core = environment_ha_core()) core->end_is_alive_checks(*ha);
  // No schedule may call an object that is gone, whatever the state says.
  _stop_registry_synch();
  _stop_db_scheduler_bookmarks();
  _stop_smtp_queue_clean();
  // The engine's end: the scenario list keeps what ran, for the next start.
  _stop(scenario_stats_c::sr_reserved1, false, false, "");
  clear_router(false);
  end_parent_callbacks();
  stats.set_stop_reason(scenario_stats_c::sr_unknown);
  // A configuration the stop did not take goes with the object.
  scenario_conf_c* c = conf();
  // The member is cleared before the delete, so conf() gives null from here on and not a pointer
  // to freed memory.
  set_conf(nullptr);
  delete c;
}

// Gives up an object that exists only because a connection asked for it and that has not been
// configured since. An object made another way, or configured at least once, outlives its
// connection.
void replicator_c::_on_parent_connection_reset() {
  if (!_made_by_connection.load() || configured_once()) return;
  bool pending = false;
  // A stop state that is still pending is a transition under way, so the object is retired only
  // when the state is stop and nothing is pending.
  if (stats.get_state(&pending) != scenario_stats_c::st_stop || pending) return;
  // This thread is the connection's own: the object goes later, from outside it.
  replicators_repository_c::retire_unconfigured(this);
}

void replicator_c::print(zk_stream_c& out, bool) {
  out << "Replicator: scen_id=" << static_cast<unsigned int>(scenario_id())
      << " host index=" << static_cast<unsigned long long>(host_index()) << " cluster_drive=";
  // A zero drive letter would put a NUL character into the stream, so it is shown as '?'.
  if (_cluster_drive)
    out << _cluster_drive;
  else
    out << '?';
  out << "\n\t" << stats.runtime_info().c_str();
}

// Passes the message to the notifier and also offers it to the failure record, so code that
// reports a problem during a run need not record it separately.
void replicator_c::_notify(const char* id, const std::vector<std::string>& params) {
  notifier_c::notify(scenario_id(), host_index(), id, params);
  _record_run_failure(id, params);
}

// Keeps the text of the first failure while collection is on. The first letter of the identifier
// decides: ER00170 qualifies through its 'E', IG00578 does not. The stored form is the identifier,
// a space and the message text with its parameters filled in.
void replicator_c::_record_run_failure(const char* id, const std::vector<std::string>& params) {
  if (!id || (id[0] != 'E' && id[0] != 'C')) return;
  mtk_lock_c l(&_run_failure_lock);
  // A non-empty text means a failure is already held, so later ones do not overwrite it until
  // collection is switched on again.
  if (!_collect_run_failure || !_run_failure.empty()) return;
  message_c text(id);
  for (const std::string& p : params) text << p.c_str();
  _run_failure = std::string(id) + " " + text.text();
}

// Switching on empties the previous text; switching off leaves it in place, so the failure can
// still be read after collection has ended.
void replicator_c::_collect_run_failures(bool on) {
  mtk_lock_c l(&_run_failure_lock);
  _collect_run_failure = on;
  if (on) _run_failure.clear();
}

void replicator_c::_get_config_dir(char* buffer) { replicators_repository_c::get_config_dir(buffer, _cluster_drive); }

// Returns a copy made under the lock. A reference would let the caller read the string while
// _set_started_by replaces it on another thread.
std::string replicator_c::started_by() const {
  mtk_lock_c l(&_started_by_lock);
  return _started_by;
}

void replicator_c::_set_started_by(const std::string& who) {
  mtk_lock_c l(&_started_by_lock);
  _started_by = who;
}

void replicator_c::_save_scenario_list() { replicators_repository_c::save_state_to_file(_cluster_drive); }

// True for a suspend or run_ar command whose data holds a non-zero ID: a suspend with ID 7
// qualifies, one with ID 0 or no ID does not. on_new_command then carries the command out but
// holds back the ordinary answer.
bool replicator_c::_is_qbk_integration_cmd(z_command_c& command) {
  const int32_t type = command.get_type();
  if (type != z_cmd::suspend && type != z_cmd::run_ar) return false;
  unsigned int id = 0;
  return command.data() && command.data()->get_generic_value("ID", id) && id != 0;
}

// Reports a command that nothing here can carry out and marks the answer, if there is one, with
// Result false, so the asking side learns of the refusal.
void replicator_c::unavailable(z_command_c& command, z_command_c* answer) {
  _notify(unavailable_message, {command_name(command.get_type())});
  if (answer) answer->data()->add_generic_value("Result", false);
}

// An answer placed in *answer belongs to the caller. A caller that passes null wants none, and the
// answer is then deleted here. The pointer is cleared first, so the caller does not read an old
// value when no answer is made.
void replicator_c::on_host_command(z_command_c& command, z_command_c** answer) {
  if (answer) *answer = nullptr;
  if (management_c* management = engine_env().management.load()) {
    z_command_c* a = nullptr;
    management->execute(command, &a);
    if (answer)
      *answer = a;
    else
      delete a;
    return;
  }
  // No executor of general commands on this host.
  z_command_c* a = command.create_answer(command.from_id());
  unavailable(command, a);
  if (answer)
    *answer = a;
  else
    delete a;
}

// Takes ownership of the command and deletes it on each way out, so a handler must copy whatever
// it needs after it returns.
void replicator_c::on_new_command(uint64_t, z_command_c* command) {
  ZKTR_ENTRY("replicator_c::on_new_command");
  if (!command) return;
  if (command->get_type() == z_cmd::notification) {
    // A kid's, filed here for this scenario only; the entry's policies pass it on up.
    ZKTR_PRINT(TR_DEBUG, "Notification from %u", static_cast<unsigned>(command->from_id()));
    // An answer to a notification, or one without data, has nothing to file and is simply dropped.
    if (!command->is_answer() && command->data()) notifier_c::_inst().notify(*command->data(), scenario_id());
    delete command;
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "%s command %s ID %llu from %u\n", command->is_answer() ? "Received answer for" : "Executing",
             command_name(command->get_type()), static_cast<unsigned long long>(command->id()),
             static_cast<unsigned>(command->from_id()));
  // Checked before the general answer is created, because the synchronisation handler builds and
  // sends its own; going on to _dispatch would risk a second one.
  if (is_sync_command(command->get_type())) {
    _on_sync_command(*command);
    delete command;
    return;
  }
  if (is_system_state_command(command->get_type())) {
    // Without a system-state manager on this host nothing happens.
    _on_system_state_command(*command);
    delete command;
    return;
  }
  // The result may be null, which is why the handlers test the answer before they write to it. It
  // stays owned by this method, so a handler may fill it in but must not keep or delete it.
  z_command_c* answer = command->create_answer(command->from_id());
  bool send = true;
  _dispatch(*command, answer, &send);
  if (answer && send && !_is_qbk_integration_cmd(*command)) send_command(*answer);
  delete answer;
  delete command;
}

bool replicator_c::is_sync_command(int32_t type) { return rep_sync_manager_c::is_sync_command(type); }

// Either the synchronisation manager replies, or the command is refused according to the
// scenario's state. The answer created at the top serves only the skipped and refused cases; when
// a manager exists, its own reply is sent instead.
void replicator_c::_on_sync_command(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_on_sync_command");
  // Read once per process, so changing either setting has no effect until a restart. Skipping
  // needs DebugSkipSyncAndRepl on and DebugSkipP2VSync off; with both on, synchronisation runs.
  static const bool skip = cfg_get_bool("DebugSkipSyncAndRepl", false) && !cfg_get_bool("DebugSkipP2VSync", false);
  std::unique_ptr<z_command_c> answer(command.create_answer(command.from_id()));
  if (skip) {
    ZKTR_PRINT(TR_DEBUG, "Skip sync command %s.\n", command_name(command.get_type()));
    if (answer) {
      // The sender is told of success although nothing ran, so its side can go on as if the step
      // were done.
      answer->data()->add_generic_value("Result", true);
      send_command(*answer);
    }
    return;
  }
  if (_sync_manager) {
    z_command_c* reply = nullptr;
    _sync_manager->on_receive_command(command, &reply);
    std::unique_ptr<z_command_c> own(reply);
    if (own) send_command(*own);
    scenario_conf_c* c = conf();
    // The reply has already gone out, so a failed bookmark does not change what the sender was
    // told; it only raises a notification.
    if (command.get_type() == z_cmd::sync_finished && c && c->config_mode() != VKF_MODE_RECOVERY &&
        _is_iis_scenario()) {
      ZKTR_PRINT(TR_DEBUG, "After sync, a new bookmark is inserted.\n");
      if (!dump_iis_meta(1)) _notify("ER01501", {});
    }
    return;
  }
  // No synchronisation manager runs on this scenario.
  if (command.is_answer() && command.get_type() == z_cmd::whole_hosts_sync_finish) {
    ZKTR_PRINT(TR_DEBUG, "skip answer of command WholeHostsSyncFinish, since scenario was already stopped\n");
    return;
  }
  // The state decides whether the refusal travels back: a suspended scenario, for example, sends
  // Result false, while a stopped one sends nothing, pending or not. The notification is raised in
  // both cases.
  bool pending = false;
  const int32_t state = stats.get_state(&pending);
  ZKTR_PRINT(TR_DEBUG, "Scenario state on host %d is %d %s.\n", static_cast<int>(host_index()), state,
             pending ? "Pending" : "");
  _notify("ER00170", {command_name(command.get_type())});
  if (!answer) return;
  answer->data()->add_generic_value("Result", false);
  if (state == scenario_stats_c::st_stop) {
    ZKTR_PRINT(TR_DEBUG, "Avoid from return answer to command %s, scenario state on host %d is stop %s.\n",
               command_name(answer->get_type()), static_cast<int>(host_index()), pending ? "Pending" : "");
    return;
  }
  send_command(*answer);
}

// Running with a change still pending does not count as running. A refusal is notified here, so
// the caller only has to fill in its answer.
bool replicator_c::_confirm_scenario_run_state(int32_t type) {
  bool pending = false;
  if (stats.get_state(&pending) == scenario_stats_c::st_running && !pending) return true;
  _notify("ER00170", {command_name(type)});
  return false;
}

// Asks the same question as the start_failover guard in _dispatch, but quietly: nothing is
// notified on a refusal. The st_ar state passes even while pending; the running state must be
// settled.
bool replicator_c::takes_failover() {
  mtk_lock_c l(&_lock);
  bool pending = false;
  const int32_t state = stats.get_state(&pending);
  if (state != scenario_stats_c::st_ar && (state != scenario_stats_c::st_running || pending)) return false;
  ha_stats_c* ha = stats.get_ha_stats();
  return !ha || ha->get_ha_state() == ha_host_stats_c::st_stable;
}

bool replicator_c::_confirm_ha_state_stable(int32_t type) {
  ZKTR_ENTRY("replicator_c::_confirm_ha_state_stable");
  ha_stats_c* ha = stats.get_ha_stats();
  // Without HA statistics there is no HA state that could object, so the command is allowed.
  if (!ha) {
    ZKTR_PRINT(TR_DEBUG, "replicator_c::confirn_ha_state_stable() - HA state unavialable\n");
    return true;
  }
  if (ha->get_ha_state() == ha_host_stats_c::st_stable) return true;
  _notify("ER00111", {command_name(type), message_c("IG00578").text()});
  return false;
}

// False comes back both for a type that is not handled here and for a missing handler. Only the
// second case also notifies and puts Result false into the answer.
bool replicator_c::on_change_property_command(z_command_c& command, z_command_c* answer) {
  const int32_t type = command.get_type();
  if (type != z_cmd::verify_runtime_updated_conf && type != z_cmd::apply_runtime_updated_conf) return false;
  runtime_update_handler_c* handler = engine_env().runtime_update;
  if (!handler) {
    unavailable(command, answer);
    return false;
  }
  return type == z_cmd::verify_runtime_updated_conf ? handler->verify_conf(*this, command, answer)
                                                    : handler->apply_conf(*this, command, answer);
}

bool replicator_c::execute_action_command(z_command_c& command, z_command_c* answer) {
  utl_stream_c action;
  if (command.data() && command.data()->get_generic_value("action_name", action) &&
      strcmp(action.c_str(), "start_replica") == 0)
    _start_replica(command, answer);
  return true;
}

// The caller sets *send to true beforehand. A branch clears it when its handler answers by itself
// or when the incoming command is already an answer; a branch that leaves it alone sends the
// answer even if nothing was written to it. A new branch has to settle this for itself.
void replicator_c::_dispatch(z_command_c& command, z_command_c* answer, bool* send) {
  ZKTR_ENTRY("replicator_c::_dispatch");
  const int32_t type = command.get_type();
  if (type == z_cmd::resume_file_sending) {
    start_connects_to_replicas();
    return;
  }
  if (is_life_cycle_command(type)) {
    // Answers of the one-way commands do nothing.
    if (command.is_answer() &&
        (type == z_cmd::rotate_report || type == z_cmd::auto_sync || type == z_cmd::add_user_event ||
         type == z_cmd::restore_system_state_result || type == z_cmd::clean_unconnected_replicas ||
         type == z_cmd::stopped_kid))
      return;
    switch (type) {
      case z_cmd::run:
        // An answer to an earlier run command must neither start the scenario again nor be
        // answered in turn.
        if (command.is_answer()) {
          *send = false;
          return;
        }
        _on_command_run(command, answer);
        return;
      case z_cmd::stop:
        // The management side stops a scenario for its user: without a reason
        // that is the user's stop, not an error.
        if (command.from_id() == papa_of_master && !command.data()->get_generic_value("Reason"))
          command.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_by_user));
        _on_command_stop(*command.data(), answer);
        return;
      case z_cmd::suspend: _on_command_suspend(command, answer); return;
      case z_cmd::resume: _on_command_resume(&command, answer); return;
      case z_cmd::rotate_report: _on_command_report_rotate(command, answer); return;
      case z_cmd::get_rewind_list: _on_command_get_rewind_list(command, answer); return;
      case z_cmd::rewind: _on_command_rewind(*command.data(), answer); return;
      case z_cmd::auto_sync: _on_command_resync(*command.data()); return;
      case z_cmd::run_ar: _on_command_run_ar(command, answer); return;
      case z_cmd::run_cdp: _on_command_run_cdp(command, answer); return;
      case z_cmd::add_user_event: _on_command_user_event(*command.data(), answer); return;
      case z_cmd::clean_unconnected_replicas: _on_command_clean_unconnected_replicas(); return;
      case z_cmd::replica_on_user_event: _on_command_replica_on_user_event(command); return;
      case z_cmd::stopped_kid: _on_command_stopped_kid(command); return;
      case z_cmd::restore_system_state_result: _on_command_restore_system_state_result(command); return;
      case z_cmd::clear_txf: _on_command_clear_txf(command, answer); return;
      default: break;
    }
    unavailable(command, answer);
    return;
  }
  if (type == z_cmd::start_failover) {
    // Guarded under the lock; the failover itself waits for the HA queue, so without it.
    bool confirmed;
    {
      mtk_lock_c l(&_lock);
      // In the st_ar state the short-circuit skips the run-state check, so its ER00170
      // notification is not raised for a scenario that may go on.
      const bool ar = stats.get_state() == scenario_stats_c::st_ar;
      confirmed = (ar || _confirm_scenario_run_state(type)) && _confirm_ha_state_stable(type);
    }
    if (!confirmed) {
      if (answer) answer->data()->add_generic_value("Result", false);
      return;
    }
    clear_txf();
    _on_command_start_failover(*command.data(), answer, asked_by(command));
    return;
  }
  if (type == z_cmd::release_ha_resources || type == z_cmd::add_ha_resources) {
    // The task answers when it ends; an answer met here starts nothing.
    *send = false;
    if (command.is_answer()) return;
    if (type == z_cmd::add_ha_resources)
      _on_command_add_ha_resources(command);
    else
      _on_command_release_ha_resources(command);
    return;
  }
  if (type == z_cmd::start_switchover) {
    // Guarded under the lock; the start works on its own copy of the
    // configuration and sends to the replicas, so without it.
    bool confirmed;
    {
      mtk_lock_c l(&_lock);
      // Tested under the lock, together with the state. A scenario without a configuration is
      // refused with Result false and without a notification.
      if (!conf()) {
        ZKTR_PRINT(TR_DEBUG, "Skip the switchover as the scenario is stopped.");
        if (answer) answer->data()->add_generic_value("Result", false);
        return;
      }
      const bool ar = stats.get_state() == scenario_stats_c::st_ar;
      confirmed = (ar || _confirm_scenario_run_state(type)) && _confirm_ha_state_stable(type);
    }
    if (!confirmed) {
      if (answer) answer->data()->add_generic_value("Result", false);
      return;
    }
    _on_command_start_switchover(*command.data(), answer, asked_by(command));
    return;
  }
  if (type == z_cmd::replicator_reboot) {
    if (command.is_answer()) {
      *send = false;
      return;
    }
    _on_command_replicator_reboot(&command, answer);
    return;
  }
  if (type == z_cmd::cancel_host_maintenance) {
    // Answered empty, so that the asking side does not wait for nothing.
    if (command.is_answer()) {
      *send = false;
      return;
    }
    _on_cancel_hm();
    return;
  }
  if (type == z_cmd::ha_changes_replicated) {
    *send = answer != nullptr && !command.is_answer();
    _on_command_start_immediate_switchover(command, answer);
    return;
  }
  if (type == z_cmd::pre_switch_over) {
    *send = answer != nullptr && !command.is_answer();
    _on_command_pre_switchover(&command, answer);
    return;
  }
  if (type == z_cmd::unlock_vss_snapshot) {
    if (command.is_answer()) {
      *send = false;
      return;
    }
    _on_command_unlock_vss_snapshots(*command.data(), answer);
    return;
  }
  if (type == z_cmd::synch_registry) {
    // The handler answers itself (a replica) or not at all (the master).
    *send = false;
    _on_command_synch_registry(command, answer);
    return;
  }
  if (type == z_cmd::oob_sync_finished) {
    // The management side waits for its answer.
    *send = answer != nullptr;
    // The local shared pointer keeps the object alive through sync_end, even if the run ends
    // meanwhile and swaps the member out.
    const std::shared_ptr<out_of_band_c> oob = out_of_band_now();
    // Result says only that an out-of-band synchronisation was found; it is set before sync_end
    // runs and does not reflect how that call went.
    if (answer) answer->data()->add_generic_value("Result", oob != nullptr);
    if (oob)
      oob->sync_end(is_master(), command);
    else
      ZKTR_PRINT(TR_WARNING, "OOBSyncFinished without an out-of-band synchronisation in scenario %u\n", scenario_id());
    return;
  }
  if (type == z_cmd::start_is_alive || type == z_cmd::stop_is_alive) {
    *send = answer != nullptr && !command.is_answer();
    if (type == z_cmd::start_is_alive)
      _on_command_start_ping(command, answer);
    else
      _on_command_stop_ping(command, answer);
    return;
  }
  if (type == z_cmd::p2v_data) {
    _on_command_p2v_data(command);
    return;
  }
  *send = false;
  // News of a kid's link passes this host on its way to the management side.
  if (type == z_cmd::no_connection_to_kid || type == z_cmd::connection_to_kid_restored) {
    ZKTR_PRINT(TR_DEBUG, "%s for the management side\n", command_name(type));
    return;
  }
  // Only the log shows an unknown type: sending is already off, so the other side gets no reply.
  ZKTR_PRINT(TR_ERROR, "Unexpected command %s\n", command_name(type));
}

// Goes from the particular to the general: reports first, then system-state files, group
// configurations and IIS configuration packages. A file that none of these claims is taken as
// replica data.
void replicator_c::on_new_file(uint64_t, z_spool_file_c* file) {
  if (file && file->kind() == zft_report) {
    // A kid's report, filed for this scenario only; the spool keeps the file for its policies.
    if (const std::shared_ptr<out_of_band_c> oob = out_of_band_now()) oob->oob_diff_report(file->name());
    notifier_c::_inst().handle_report(file->message(), scenario_id());
    file->release_do_not_delete_file();
    return;
  }
  // A true result means the file has been taken over there, so it must not be touched again here.
  if (_on_system_state_file(file)) return;
  if (file && file->kind() == zft_group_config) {
    on_group_conf_file(file);
    return;
  }
  if (file && (file->kind() == zft_sps_iis_config || file->kind() == zft_iis_metabase_config)) {
    _on_config_package_file(file);
    return;
  }
  // The synchronisation manager is passed as a plain pointer and is null when none runs for this
  // scenario.
  take_replica_file(*this, _journal_executor.get(), _sync_manager.get(), file);
}

// Copies the pointer under the lock; the caller then works without the lock while its copy keeps
// the object alive. The result is null when no such part exists, so test it before use.
std::shared_ptr<out_of_band_c> replicator_c::out_of_band_now() const {
  mtk_plain_lock_c hold(_run_parts_lock);
  return _out_of_band;
}

std::shared_ptr<scheduled_replication_c> replicator_c::scheduled_now() const {
  mtk_plain_lock_c hold(_run_parts_lock);
  return _scheduled_replication;
}

// Takes ownership of the new part and returns the previous one. With A in place and B passed in,
// the member becomes B and A comes back; passing null then empties the member and returns B. The
// last reference to the old part is thus dropped by the caller, after the lock is released, so a
// slow destructor does not block the readers.
std::shared_ptr<out_of_band_c> replicator_c::_set_out_of_band(out_of_band_c* made) {
  std::shared_ptr<out_of_band_c> next(made);
  mtk_plain_lock_c hold(_run_parts_lock);
  _out_of_band.swap(next);
  return next;
}

std::shared_ptr<scheduled_replication_c> replicator_c::_set_scheduled(scheduled_replication_c* made) {
  std::shared_ptr<scheduled_replication_c> next(made);
  mtk_plain_lock_c hold(_run_parts_lock);
  // After the swap, next holds the former schedule object. A thread that got it earlier from
  // scheduled_now may still be using it, so it ends when the last holder lets go.
  _scheduled_replication.swap(next);
  return next;
}

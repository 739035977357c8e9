// The commands that control a running scenario besides Run and Stop, and the
// queue operations of suspension and resumption.
#include <cstring>
#include <string>
#include <thread>

#include "journal_svc/rep_journal_executor_i.h"
#include "replication/rep_connections.h"
#include "scenario_conf/protected_values.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "stats/sync_stats.h"
#include "sync/rep_sync_manager.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Bookmarks longer than this are cut to max_message - 2 characters.
constexpr size_t max_message = 4096;

// Yields a printable string for an unknown type too, so the result can go straight to a %s trace
// or into a message argument.
const char* control_command_name(int32_t type) {
  const char* n = z_command_c::name_by_type(type);
  return n ? n : "?";
}

// A missing flag counts as false, and is traced.
bool read_flag(z_data_c* values, const char* name, int32_t type) {
  ZKTR_ENTRY("replicator_c::read_flag");
  bool flag = false;
  // A null data block takes the same path as a missing value: the warning is traced and the preset
  // false is returned.
  if (!values || !values->get_generic_value(name, flag))
    ZKTR_PRINT(TR_WARNING, "Command %s has no parameter %s; assumed false\n", control_command_name(type), name);
  return flag;
}

// A null answer is accepted, because handlers also run without one: a failed suspend calls
// _on_command_resume(nullptr, nullptr).
void control_set_result(z_command_c* answer, bool result) {
  if (answer) answer->data()->add_generic_value("Result", result);
}

std::string application_name(uint32_t application) {
  // The lookup result is tested for null before it becomes a std::string, since constructing one
  // from a null pointer is undefined behaviour. A value without a name gives an empty string.
  const char* n = vkf_enum_value_name(vkf_enum_index_of("Application"), application);
  return n ? n : "";
}

}  // namespace

// Builds a command that originates on this host: it gets a fresh sequential id and this host's
// index as sender. Without with_auto the "Auto" value is left out altogether rather than sent as
// false, so a receiver that uses read_flag traces it as missing and assumes false.
void replicator_c::_send_own_command(int32_t type, int32_t route, uint64_t recipient, bool with_auto) {
  z_command_c command(type, route, recipient);
  command.set_id(utl_n::sequential_number());
  command.set_from_id(host_index());
  if (with_auto) command.data()->add_generic_value("Auto", true);
  send_command(command);
}

// The state is set in stats before the file is written, so the save comes after the change. The
// returned value reports the file write alone: when it fails, the new state still stands in
// memory.
bool replicator_c::_save_state(int32_t state) {
  stats.set_state(state, false);
  return replicators_repository_c::save_state_to_file(cluster_drive());
}

bool replicator_c::_save_state() {
  stats.set_state();
  return replicators_repository_c::save_state_to_file(cluster_drive());
}

// ===== queue operations

void replicator_c::suspend_journal_execution() {
  // The executor is optional. Without one this does nothing, and the same holds for the other
  // queue operations that reach it.
  if (_journal_executor) _journal_executor->suspend_execution_and_save_state();
}

void replicator_c::drop_superseded_journals() {
  if (_journal_executor) _journal_executor->drop_superseded();
}

void replicator_c::suspend_file_processing() {
  // The base class version is called by its qualified name; an unqualified call would recurse into
  // this override. The router is suspended first and the journal executor second, the order that
  // resume_file_processing follows as well.
  rep_router_c::suspend_file_processing();
  suspend_journal_execution();
}

// The two flags go to different parts: resend reaches the router alone and executor_flag the
// journal executor alone.
void replicator_c::resume_file_processing(bool resend, bool executor_flag) {
  rep_router_c::resume_file_processing(resend);
  if (_journal_executor) _journal_executor->resume_execution(executor_flag);
}

void replicator_c::clear_replication_queues() {
  clear_router_file_queue();
  if (_journal_executor) _journal_executor->clear(true, false);
}

void replicator_c::clear_txf() {
  ZKTR_ENTRY("replicator_c::clear_txf");
  ZKTR_PRINT(TR_DEBUG, "Scenario %u, on host %d, role %s, is cleaning txf\n", scenario_id(),
             static_cast<int>(host_index()), is_master() ? "Master" : "Replica");
  if (_journal_executor)
    _journal_executor->clear_txf();
  else
    ZKTR_PRINT(TR_DEBUG, "Journal executor object is not present.\n");
}

void replicator_c::bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t journal_id, bool flag) {
  // With an executor present, the journal id and the flag survive only on the master of a scenario
  // in scheduling mode. For example, kid 3 with journal 57 and true becomes 3, 0, false on a
  // replica, or when there is no configuration. Without an executor all three values pass through
  // unchanged.
  if (_journal_executor) {
    bool scheduling = false;
    {
      // The lock covers just the configuration read and is released before the bookmark call
      // below.
      mtk_lock_c l(&conf_lock());
      scheduling = conf() && conf()->is_scheduling_replication_mode();
    }
    if (!(is_master() && scheduling)) {
      journal_id = 0;
      flag = false;
    }
  }
  _bookmark_modif_during_sync_replicated(kid, journal_id, flag);
}

void replicator_c::turn_notification_mode(int32_t mode) {
  if (_journal_executor) _journal_executor->turn_notification_mode(mode);
}

void replicator_c::check_on_opened_transactions(bool wait, bool*) {
  ZKTR_ENTRY("replicator_c::check_on_opened_transactions");
  // Transactional file systems exist only from OS version 12 on; this host
  // reports none, so there is nothing to look for and found stays as it is.
  ZKTR_PRINT(TR_DEBUG, "Checking on open transaction with option: %s\n", wait ? "wait" : "notify");
  ZKTR_PRINT(TR_DEBUG, "No transactional file system on this host\n");
}

// ===== suspend and resume

void replicator_c::_on_command_suspend(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_suspend");
  if (!conf()) return;
  const bool automatic = read_flag(command.data(), "Auto", command.get_type());
  bool reboot = false;
  // This value is optional: when it is absent, reboot keeps its false and nothing is traced,
  // unlike "Auto" above.
  command.data()->get_generic_value("PrepareToReboot", reboot);
  // The router set Suspend (pending) when it queued the command.
  bool pending = false;
  const int32_t current = stats.get_state(&pending);
  // The state to return to if the suspension is refused. A reboot request always ends in
  // st_not_ready_to_reboot. Otherwise, when Suspend is pending, the current state is already the
  // queued one, so the previous state is taken; when nothing is pending, the current state is
  // simply kept.
  const int32_t fall_back = reboot    ? scenario_stats_c::st_not_ready_to_reboot
                            : pending ? stats.get_prev_state()
                                      : current;
  // The order matters: the parent is asked to stop sending only after the command has been
  // verified, so a command that fails verification does not disturb the parent. Nothing local is
  // suspended yet at this point, so putting the state back is enough.
  if (!_verify_suspend(command, automatic) || !_suspend_parent_file_sending(command)) {
    stats.set_state(fall_back, false);
    control_set_result(answer, false);
    return;
  }
  suspend_file_processing();
  // Whether this save succeeds decides the outcome: on failure the suspension is undone below and
  // the answer carries false.
  const bool saved = _save_suspend_state();
  if (saved) {
    // A reboot gets its own state, which _on_command_resume accepts just like an ordinary
    // suspension. The backup task is executed for the ordinary case alone.
    if (reboot) {
      _save_state(scenario_stats_c::st_suspend_on_reboot);
    } else {
      _save_state(scenario_stats_c::st_suspend);
      if (_backup_tasks) _backup_tasks->execute_task(command);
    }
    _notify("SR00103", {host_name(host_index())});
    // If this host is the failover replica of an HA scenario, it sends stop_is_alive to itself.
    // The decision is made under the configuration lock and the command is sent after the lock is
    // released.
    bool failover = false;
    {
      mtk_lock_c l(&conf_lock());
      failover = conf() && conf()->product() == VKF_PRODUCT_HA && conf()->get_failover_replica_index() == host_index();
    }
    if (failover) _send_own_command(z_cmd::stop_is_alive, 'R', host_index(), true);
  } else {
    // Undoes the local suspension. With a null command the resume skips the task approval, so
    // another active task cannot block it, and it leaves the parent and the state file alone; that
    // is why the parent is told separately below.
    _on_command_resume(nullptr, nullptr);
    // The parent stopped sending when asked: it is told to send again.
    uint64_t parent = 0;
    {
      mtk_lock_c l(&conf_lock());
      if (conf()) parent = conf()->parent_host_index(host_index());
    }
    // Index 0 means there is no parent to tell.
    if (parent) _send_own_command(z_cmd::resume_replica, 'R', parent, false);
  }
  control_set_result(answer, saved);
}

// Takes the scenario back to the running state. A null command is the internal call from a failed
// suspend. Only a command with "SuspendMode" set to true also reports the user, tells the parent
// to send again and removes the state file.
void replicator_c::_on_command_resume(z_command_c* command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_resume");
  if (!conf()) return;
  bool suspend_mode = false;
  if (command) {
    suspend_mode = read_flag(command->data(), "SuspendMode", command->get_type());
    if (suspend_mode) {
      const int32_t state = stats.get_state();
      // After an assured-recovery test the user notice is left out; the end of the test is
      // reported further down by IR00344 instead.
      if (state != scenario_stats_c::st_ar) {
        utl_stream_c user;
        apply_cmd_user_name(*command->data(), user);
        _notify("SR00105", {user.c_str()});
      }
      // This message does not end the handler: the steps below still run when the state was none
      // of the three.
      if (state != scenario_stats_c::st_suspend && state != scenario_stats_c::st_suspend_on_reboot &&
          state != scenario_stats_c::st_ar)
        _notify("ER00086", {control_command_name(command->get_type())});
    }
  }
  // Approval is asked before the parent, the queues or the state are touched, so a refusal leaves
  // them as they were.
  if (_backup_tasks && command && !_backup_tasks->approve_task(*command)) {
    ZKTR_PRINT(TR_WARNING, "Skipping command %s; suspend is active for another task\n", "Resume");
    control_set_result(answer, false);
    return;
  }
  uint64_t parent = 0, failover = 0;
  bool ha = false;
  {
    mtk_lock_c l(&conf_lock());
    if (conf()) {
      // The master has no parent in the configuration, so papa_of_master stands in as the
      // recipient.
      parent = is_master() ? papa_of_master : conf()->parent_host_index(host_index());
      ha = conf()->product() == VKF_PRODUCT_HA;
      failover = conf()->get_failover_replica_index();
    }
  }
  if (suspend_mode) _send_own_command(z_cmd::resume_replica, 'R', parent, false);
  resume_file_processing(true, false);
  // The old state must be read before the next line overwrites it: the choice between the two
  // endings below depends on whether it was st_ar.
  const int32_t remembered = stats.get_state();
  stats.set_state(scenario_stats_c::st_running, false);
  if (suspend_mode) {
    // The state file of this scenario and host is removed if its name could be built. The
    // repository is saved afterwards, and since the running state was set above, the save comes
    // after both changes.
    char path[path_n::max_path] = "";
    if (create_spool_file_name(zft_repl_state, scenario_id(), host_index(), path, 0))
      file_manipulation_n::remove_path(path);
    replicators_repository_c::save_state_to_file(cluster_drive());
  }
  if (remembered == scenario_stats_c::st_ar) {
    _notify("IR00344", {host_name(host_index())});
    ZKTR_PRINT(TR_DEBUG, "Do not need to start is-alive check after AR testing\n");
  } else {
    _notify("SR00104", {host_name(host_index())});
    // The command goes to the failover replica, whichever host handles the resume; index 0 means
    // that none is configured. On suspension it is the failover replica itself that sends the
    // matching stop.
    if (ha && failover) _send_own_command(z_cmd::start_is_alive, 'R', failover, true);
  }
  control_set_result(answer, true);
}

// ===== replica tasks

void replicator_c::_on_command_run_cdp(z_command_c& command, z_command_c* answer) {
  sync_stats_c* sync = stats.get_sync_stats();
  // The task is accepted only on a host that is synchronised and replicated. Otherwise the handler
  // falls through to ER00413, which names this host and its parent, with 0 as the parent on the
  // master.
  if (sync && sync->is_sync_and_replicated()) {
    if (_backup_tasks && !_backup_tasks->approve_task(command)) {
      control_set_result(answer, false);
      return;
    }
    if (_backup_tasks) _backup_tasks->execute_task(command);
    control_set_result(answer, true);
    return;
  }
  const uint64_t parent = is_master() ? 0 : (conf() ? conf()->parent_host_index(host_index()) : 0);
  _notify("ER00413", {host_name(host_index()), host_name(parent)});
}

void replicator_c::_on_command_run_ar(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_run_ar");
  // The flag does not change how the test runs; it selects the text used in ER00430 at the end.
  const bool automatic = read_flag(command.data(), "Auto", command.get_type());
  if (stats.out_of_band()) return;
  // The file server default also serves the case without a configuration: named below then becomes
  // false and IR00275 gets an empty application name.
  uint32_t application = VKF_APP_FILE_SERVER;
  uint64_t parent = 0;
  {
    mtk_lock_c l(&conf_lock());
    if (conf()) {
      application = conf()->application();
      if (!is_master()) parent = conf()->parent_host_index(host_index());
    }
  }
  utl_stream_c user;
  apply_cmd_user_name(*command.data(), user);
  const bool named = application != VKF_APP_FILE_SERVER && application != VKF_APP_FULL_SYSTEM;
  _notify("IR00275", {named ? application_name(application) : std::string(), user.c_str()});
  sync_stats_c* sync = stats.get_sync_stats();
  // A synchronisation in progress is checked first and ends the handler before any state is
  // changed.
  if (sync && sync->is_active()) {
    ZKTR_PRINT(TR_DEBUG, "Skip the AR as the host is in synchronization process.");
    return;
  }
  if (sync && sync->is_sync_and_replicated()) {
    if (_backup_tasks && !_backup_tasks->approve_task(command)) {
      control_set_result(answer, false);
      return;
    }
    // Journal execution alone is suspended here, not the router's file processing as in an
    // ordinary suspension. The state st_ar set next is what _on_command_resume later recognises as
    // the end of a test.
    suspend_journal_execution();
    stats.set_state(scenario_stats_c::st_ar, false);
    _notify("IR00343", {host_name(host_index())});
    if (_backup_tasks) _backup_tasks->execute_task(command);
    control_set_result(answer, true);
    return;
  }
  _notify("ER00430", {message_c(automatic ? "IG00391" : "IG00191").text(), application_name(application),
                      host_name(host_index()), host_name(parent)});
}

void replicator_c::_on_command_resync(z_data_c& values) {
  ZKTR_ENTRY("replicator_c::_on_command_resync");
  // Each value is optional and keeps the default given here when the command lacks it; kid then
  // stays 0 and is passed on as such.
  bool force = false, after_ar = false, notify_ar = false, from_file = false;
  unsigned long long kid = 0;
  values.get_generic_value("ForceResyc", force);
  values.get_generic_value("ID", kid);
  values.get_generic_value("require_resync_after_AR_finished", after_ar);
  values.get_generic_value("notify_AR_finished_on_kid", notify_ar);
  values.get_generic_value("resync_by_autorun_from_file", from_file);
  // A replica that holds a change it did not apply asks for itself.
  bool out_of_step = false;
  values.get_generic_value("out_of_step", out_of_step);
  utl_stream_c file, reason;
  // What it lacks may be in no name of the record: the next resynchronisation compares every file.
  if (out_of_step && kid != 0 && kid != host_index()) changed_files_incomplete("a replica lacks a change");
  // The warning needs a file name. The reason is optional, and a null string is replaced by an
  // empty one before it becomes a message argument.
  if (out_of_step && values.get_generic_value("File", file)) {
    values.get_generic_value("Reason", reason);
    _notify("WR00404", {host_name(kid), file.c_str() ? file.c_str() : "", reason.c_str() ? reason.c_str() : ""});
  }
  bool scheduling = false, recovery = false;
  {
    mtk_lock_c l(&conf_lock());
    if (conf()) {
      scheduling = conf()->is_scheduling_replication_mode();
      recovery = conf()->config_mode() == VKF_MODE_RECOVERY;
    }
  }
  if (scheduling && cfg_get_bool("DisableResyncInScheduling", false)) {
    ZKTR_PRINT(TR_DEBUG, "Disable the resynchronization for scheduling mode.");
    return;
  }
  if (stats.get_state() != scenario_stats_c::st_running) {
    ZKTR_PRINT(TR_DEBUG, "Resync is ignored when running from file, scenario id=%u\n", scenario_id());
    return;
  }
  if (from_file && scheduling && recovery) {
    ZKTR_PRINT(TR_DEBUG,
               "Resync is ignored when running from file and the scenario id %u is a recovery scenario\n",
               scenario_id());
    return;
  }
  // Only notify_ar without after_ar stops here. When both are true, the request goes on to an
  // ordinary resynchronisation.
  if (!after_ar && notify_ar) {
    // Resuming a synchronisation that an assured-recovery test suspended
    // belongs to the synchronisation manager, which offers no such call here.
    ZKTR_PRINT(TR_DEBUG,
               "Sync is ignored while there's no sync suspended after AR Integrity Testing, scenario id=%u\n",
               scenario_id());
    return;
  }
  if (out_of_step) {
    // A running synchronisation is not started again: the replica asks anew
    // when that one has not made it equal.
    sync_stats_c* sync = stats.get_sync_stats();
    if (sync && sync->is_active()) {
      ZKTR_PRINT(TR_DEBUG, "Synchronization of scenario %u is running: out-of-step request of host %llu waits\n",
                 scenario_id(), kid);
      return;
    }
  }
  resynchronize(kid, force, false, false);
}

void replicator_c::_on_command_report_rotate(z_command_c& command, z_command_c* answer) {
  const int32_t state = stats.get_state();
  if (state == scenario_stats_c::st_stop || state == scenario_stats_c::st_unknown) {
    _notify("ER00170", {control_command_name(command.get_type())});
    control_set_result(answer, false);
    return;
  }
  utl_stream_c reason;
  // The comparison ignores case, so "Stop" and "STOP" match too. For this reason the command is
  // forwarded to the replicas before the local report is cleaned up; with another reason, or none,
  // the report is rotated.
  if (command.data()->get_generic_value("Reason", reason) && strcasecmp(reason.c_str(), "stop") == 0) {
    forward_rotate_report_to_kids(*command.data());
    control_set_result(answer, _clean_up_scenario_report());
    return;
  }
  control_set_result(answer, _rotate_report(false));
}

// ===== rewind

void replicator_c::_on_command_get_rewind_list(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_get_rewind_list");
  if (!_journal_executor) return;
  unsigned int count = 0;
  // The count is mandatory: without it the executor is not asked, and the answer is left as it
  // came.
  if (!command.data()->get_generic_value("rewind_cmd", count)) {
    ZKTR_PRINT(TR_ERROR, "Request count is not set in command get rewind list.\n");
    return;
  }
  _journal_executor->get_rewind_points(count, command, answer);
}

bool replicator_c::rewind_process_status(xml_item_c* parent) {
  // The query reads two values under the status's own lock: no wait here.
  mtk_plain_lock_c hold(_journal_executor_lock);
  return _journal_executor && _journal_executor->get_rewind_process_status(parent);
}

// Takes ownership of executor; null removes the present one. The pointer must not be the one
// already held, because the old owner deletes its object at the end of this method and the member
// would be left dangling.
void replicator_c::_set_journal_executor(rep_journal_executor_i* executor) {
  std::unique_ptr<rep_journal_executor_i> old(executor);
  {
    mtk_plain_lock_c hold(_journal_executor_lock);
    _journal_executor.swap(old);
  }
  // The one released goes outside the lock: its end waits for its pool's tasks.
}

void replicator_c::_on_command_rewind(z_data_c& values, z_command_c* answer) {
  if (!_journal_executor) return;
  unsigned long long point = 0;
  const bool given = values.get_generic_value("ID", point);
  // The copy gives the executor a pointer to uint64_t, which may be a different type from unsigned
  // long long even at the same size. A missing "ID" is passed as null and so stays distinct from a
  // given ID of 0.
  const uint64_t p = point;
  if (_journal_executor->rewind(given ? &p : nullptr)) {
    // A failure to apply the IIS data is reported, but the rewind itself has succeeded and the
    // answer stays true.
    if (_is_iis_scenario() && !apply_iis_meta()) _notify("ER01502", {});
    control_set_result(answer, true);
    return;
  }
  control_set_result(answer, false);
  if (answer) answer->data()->add_generic_value("Reason", message_c("SR00489").text());
}

// ===== user events

void replicator_c::_on_command_user_event(z_data_c& values, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_user_event");
  if (!conf()) {
    _notify("ER09210", {});
    ZKTR_PRINT(TR_ERROR, "Unable to set bookmark currently. Make sure the scenario is in running status.");
    control_set_result(answer, false);
    return;
  }
  // Bookmarks are accepted on the master alone; a replica reports the command by name and answers
  // false.
  if (!is_master()) {
    _notify("ER00211", {z_command_c::name_by_type(z_cmd::add_user_event)});
    control_set_result(answer, false);
    return;
  }
  utl_stream_c message;
  if (!values.get_generic_value("Message", message)) {
    _notify("ER00091", {z_command_c::name_by_type(z_cmd::add_user_event), "Message"});
    control_set_result(answer, false);
    return;
  }
  // Internal marks (a synchronisation's start) come from this engine only: a
  // forged one would make the master drop journals its replicas still need.
  if (strncmp(message.c_str(), internal_value_marker, internal_value_marker_length) == 0) {
    ZKTR_PRINT(TR_ERROR, "A user event of scenario %u carries an internal mark: refused\n", scenario_id());
    std::string display;
    {
      // The name is copied into a std::string while the lock is held, so that no pointer obtained
      // from the configuration is used after the lock is released.
      mtk_lock_c l(&conf_lock());
      const char* name = conf() ? conf()->get_scenario_name() : nullptr;
      display = name ? name : "";
    }
    _notify("ER00213", {display});
    control_set_result(answer, false);
    return;
  }
  unsigned int type = 0;
  values.get_generic_value("Type", type);
  sync_stats_c* sync = stats.get_sync_stats();
  const bool syncing = sync && (sync->is_active() || (_sync_manager && _sync_manager->is_busy()));
  // Type 0 is refused while a synchronisation is active or its manager is busy. Other types pass
  // that first test, but every type needs sync statistics that report the scenario as synchronised
  // and replicated.
  if ((type == 0 && syncing) || !sync || !sync->is_sync_and_replicated()) {
    ZKTR_PRINT(TR_DEBUG, "Skip rewind bookmark while scenario is in synchronization process");
    control_set_result(answer, false);
    return;
  }
  std::string text(message.c_str(), message.length());
  // A text of exactly 4096 characters is kept whole, while one of 4097 is cut to 4094.
  if (text.size() > max_message) {
    _notify("WR00579", {std::to_string(max_message)});
    text.resize(max_message - 2);
  }
  bool full_system = false;
  {
    mtk_lock_c l(&conf_lock());
    full_system = conf() && conf()->application() == VKF_APP_FULL_SYSTEM;
  }
  if (full_system && type == 6) {
    // Only success is recorded here. The answer is also handed to the bookmark method, and a false
    // return adds no "Result" at this place.
    if (_user_event_bookmark(static_cast<int32_t>(type), text, values, answer)) control_set_result(answer, true);
    return;
  }
  if (_common_bookmark(static_cast<int32_t>(type), text, answer)) control_set_result(answer, true);
}

void replicator_c::_on_command_replica_on_user_event(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_on_command_replica_on_user_event");
  if (!conf()) return;
  bool full_system = false;
  size_t direct = 0;
  {
    mtk_lock_c l(&conf_lock());
    // The configuration is tested again under the lock, because it may have gone away since the
    // unlocked test above.
    if (!conf()) return;
    full_system = conf()->application() == VKF_APP_FULL_SYSTEM;
    direct = conf()->count_child_hosts(host_index(), false);
  }
  if (full_system) {
    // The master side of a full system does nothing.
    if (!is_master()) _p2v_user_event(command);
    return;
  }
  // The master's side of a maintenance reboot of its replicas.
  _notify("IR00573", {_host_address(command.from_id())});
  // Each such command counts once, and the last one expected triggers the switch. With three
  // direct replicas the first two are merely reported; the third stops the registry cycle, saves
  // the reboot state and sets the counter back to 0 for the next round.
  if (++_user_event_count == direct) {
    // No registry cycle runs while the host reboots.
    _stop_registry_synch();
    _save_state(scenario_stats_c::st_suspend_on_reboot);
    _user_event_count = 0;
    _notify("IR00556", {});
  }
}

// ===== transactional files, replicas, system state

void replicator_c::_on_command_clear_txf(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_on_command_clear_txf");
  // The target's answer coming back to the master that asked: nothing to clear here.
  if (command.is_answer()) return;
  bool ha = false;
  uint64_t failover = 0;
  {
    mtk_lock_c l(&conf_lock());
    if (!conf()) return;
    // A scenario of another product qualifies too if its is_bmr_restore flag is set.
    ha = conf()->product() == VKF_PRODUCT_HA || conf()->scenario_flag(scenario_row::is_bmr_restore);
    failover = conf()->get_failover_replica_index();
  }
  if (!ha) {
    _notify("ER00209", {control_command_name(command.get_type())});
    control_set_result(answer, false);
    return;
  }
  // The failover replica is the default target, and "switchover_index" replaces it when given. The
  // target must be this host: with failover index 2 and no override, host 2 goes on and host 1
  // answers with ER00216.
  unsigned int index = static_cast<unsigned int>(failover);
  command.data()->get_generic_value("switchover_index", index);
  if (index != host_index()) {
    _notify("ER00216", {control_command_name(command.get_type())});
    control_set_result(answer, false);
    return;
  }
  zkha_c* core = environment_ha_core();
  if (!core) {
    _notify(unavailable_message, {control_command_name(command.get_type())});
    control_set_result(answer, false);
    return;
  }
  control_set_result(answer, core->clear_txf(scenario_id(), host_index()));
}

void replicator_c::_on_command_clean_unconnected_replicas() {
  if (_sync_manager) _sync_manager->on_clean_unconnected_replicas();
  _clean_unconnected_replicas();
}

void replicator_c::_on_command_restore_system_state_result(z_command_c& command) {
  // A command without "Result" counts as a failure.
  bool result = false;
  command.data()->get_generic_value("Result", result);
  if (result) {
    _notify("SR00496", {});
  } else {
    utl_stream_c reason;
    command.data()->get_generic_value("Reason", reason);
    _notify("ER00594", {reason.c_str()});
  }
  std::this_thread::yield();
  // The scenario is stopped after success and failure alike. The stop is sent as a command with
  // the auto-stop reason instead of calling _stop from this handler.
  z_command_c stop(z_cmd::stop, 'P', 0);
  stop.set_id(utl_n::sequential_number());
  stop.data()->add_generic_value("Reason", scenario_stats_c::stop_reason_name(scenario_stats_c::sr_auto_stop));
  send_command(stop);
}

void replicator_c::_on_command_stopped_kid(z_command_c& command) {
  ZKTR_ENTRY("replicator_c::_on_command_stopped_kid");
  const uint64_t sender = command.from_id();
  bool stop_scenario = false, direct_kid = false;
  uint64_t direct = 0;
  {
    mtk_lock_c l(&conf_lock());
    if (conf()) {
      stop_scenario = conf()->get_stop_scenario();
      direct = conf()->count_child_hosts(host_index(), false);
      direct_kid = sender != host_index() && conf()->has_host(sender) &&
                   conf()->parent_host_index(sender) == host_index();
    }
  }
  // Only this host's own replicas count towards all of them having stopped:
  // a deeper or unknown host's report would stop the master while one runs.
  bool all_stopped = false;
  // When get_stop_scenario() is true, a single report is enough to stop the master, so nothing is
  // counted. Otherwise, with two direct replicas, the first report gives 1 of 2 and the second
  // gives 2 of 2, which sets all_stopped.
  if (!stop_scenario && direct_kid) {
    add_stopped_kid(sender);
    all_stopped = stopped_kids_count() == direct;
  }
  const std::string name = host_name(sender);
  ZKTR_PRINT(TR_DEBUG, "Got StoppedKid from %s \n", name.c_str());
  // A replica that refused to run (its logon check, its roots, ...) says why.
  utl_stream_c why;
  // An empty message is treated like a missing one, so ER00391 is not sent without a reason.
  const bool told = command.data()->get_generic_value("Message", why) && why.length();
  if (told) _notify("ER00391", {name, why.c_str()});
  // Its journals wait for it: it gets them again once it runs.
  if (is_master())
    if (const std::shared_ptr<scheduled_replication_c> s = scheduled_now()) s->on_kid_stopped(sender);
  // Replicas do not stop themselves over a report from below; they just pass to the notice at the
  // end. The stop text names the replica only if it gave a reason.
  if (is_master() && (stop_scenario || all_stopped)) {
    _stop(scenario_stats_c::sr_by_error, false, false, told ? "Engine (replica " + name + " stopped)" : "");
    return;
  }
  _notify("SR05001", {name});
}

void replicator_c::_start_replica(z_command_c& command, z_command_c* answer) {
  ZKTR_ENTRY("replicator_c::_start_replica");
  bool pending = false;
  // A replica can be started only while the scenario is running with no state change pending;
  // otherwise the command ends without effect.
  if (stats.get_state(&pending) != scenario_stats_c::st_running || pending) return;
  unsigned long long kid_index = 0;
  command.data()->get_generic_value("start_host_index", kid_index);
  _notify("SR05002", {host_name(kid_index)});
  // The stopped mark is cleared before the replica is connected, so that it no longer counts
  // towards all direct replicas having stopped in _on_command_stopped_kid.
  _clear_stopped_kid(kid_index);
  // The shared pointer keeps the connection object alive during the call, and a replica without
  // one is skipped. The resynchronisation below is requested in either case, for this replica's
  // index and without force.
  if (const std::shared_ptr<rep_kid_connection_c> k = kid(kid_index)) k->start_connecting();
  resynchronize(kid_index, false, false, false);
  control_set_result(answer, true);
}

/*
 * Carries out the shared work of a replica task: covering root directories with a rewind overlay,
 * running user scripts under a time limit, and answering the command that started the task. The
 * suspend task builds on this with a script, a snapshot and a second script, and then tells its
 * owner that it has finished. The running script is shared by the thread that executes the task
 * and the one that calls stop, so it is created, terminated and released under _lock, while the
 * wait for it happens without the lock. Once a task is cancelled it starts no further script, and
 * notify only traces.
 */
#include "replica_tasks/rep_backup_task.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "haengine_notifier/notifier.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "replica_tasks/rep_backup_man.h"
#include "replica_tasks/volume_snapshot_utl.h"
#include "replica_tasks/zkrw_manager.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/exec.h"
#include "utl/message.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_tree.h"

namespace {

// Full-system scenarios, and Hyper-V ones unless "HyperVEnableZKRW" is on,
// are never covered by the rewind overlay.
bool without_overlay(scenario_conf_c* conf) {
  // A null conf counts as application 0, so callers may ask before they have checked their
  // configuration.
  const uint32_t application = conf ? conf->application() : 0;
  return application == VKF_APP_FULL_SYSTEM ||
         (application == VKF_APP_HYPER_V && !cfg_get_bool("HyperVEnableZKRW", false));
}

}  // namespace

// One limit for the whole process, in seconds. It is atomic because tasks being constructed may
// write it while another task reads it for a running script.
std::atomic<int64_t> rep_backup_task_c::_script_timeout_s{rep_backup_task_c::default_script_timeout_s};

rep_backup_task_c::rep_backup_task_c(scenario_conf_c* conf, uint64_t host_index, int32_t task_type,
                                     rep_backup_man_c* owner)
    : _conf(conf),
      _host_index(host_index),
      _task_type(task_type),
      _owner(owner),
      _notifier(&process_notifier()),
      _overlay_mounts(conf, host_index) {
  // Without a configuration the task can still be built; _may_run then refuses to run it and
  // reports the failure to the owner.
  if (conf) {
    vkf_value_c id;
    _scenario_id = conf->get_scenario_data(scenario_row::scenario_id, id).as_uint();
  }
  // Every task refreshes the limit all tasks share.
  int64_t limit = _script_timeout_s.load();
  // If the setting is absent, the limit stored by an earlier task stays in force. A setting of 0
  // selects the default, so 0 does not mean "no limit"; that is what the no_time_limit argument of
  // _execute_script is for.
  if (cfg_value_c* v = cfg_find_value("IntegrityTestingScriptTimeout", nullptr)) limit = v->as_int64();
  _script_timeout_s.store(limit == 0 ? default_script_timeout_s : limit);
}

// The script object is released under the same lock that stop and _execute_script use, so neither
// can be holding it at that moment.
rep_backup_task_c::~rep_backup_task_c() {
  mtk_plain_lock_c l(_lock);
  _running_script.reset();
}

// Wakes a manual suspend, which waits on this event without a time limit.
bool rep_backup_task_c::resume() { return _resume_event.set(); }

const char* rep_backup_task_c::name_by_task(int32_t type) {
  switch (type) {
    case type_suspend:
      return "Suspend";
    case type_ar:
      return "AR";
    case type_cdp:
      return "Cdp";
    case type_synchronization:
      return "Synchronization";
    case type_scheduled_replication:
      return "ScheduledReplication";
    case type_oob_synchronization:
      return "OOBSynchronization";
    case type_consistency_bookmark:
      return "ConsistencyBookmark";
    default:
      return "Unknown type";
  }
}

// After cancellation the text goes to the trace only, so a stopped task does not report the
// failures that its own stop has caused.
void rep_backup_task_c::notify(const message_c& message) {
  ZKTR_ENTRY("rep_backup_task_c::notify");
  if (_cancelled()) {
    ZKTR_PRINT(TR_NOTE, "%s\n", message.text());
    return;
  }
  _notifier->post(_scenario_id, _host_index, message);
}

void rep_backup_task_c::notify(const char* message_id) { notify(message_c(message_id)); }

// Takes the directory from the scenario, or from the "SpoolDirectory" setting when there is no
// configuration. The result is cut to 4096 characters and loses its trailing separators, so
// "/spool//" becomes "/spool" while "/" stays as it is. It is empty when neither source gives a
// value.
std::string rep_backup_task_c::_get_spool_dir() {
  utl_stream_c dir;
  if (_conf) {
    _conf->get_spool_directory(dir, _host_index);
  } else if (cfg_value_c* v = cfg_find_value("SpoolDirectory", nullptr); v && v->current_string()) {
    dir << v->current_string();
  }
  std::string out = dir.c_str() ? dir.c_str() : "";
  if (out.size() > 4096) out.resize(4096);
  while (out.size() > 1 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  return out;
}

// Covers the roots completely or not at all. True means the test may write: either the overlay is
// in place or this application is one that goes without it. Cancellation, a missing configuration
// and a scenario without a usable root directory all give false.
bool rep_backup_task_c::_mount_zkrw() {
  ZKTR_ENTRY("rep_backup_task_c::_mount_zkrw");
  if (_cancelled()) return false;
  if (without_overlay(_conf)) return true;
  if (!_conf) return false;
  zkrw_manager_c::instance().rw_set_cfg_parameter(cfg_get_bool("CreateNodeInDirControl", true));
  const std::string spool = _get_spool_dir();
  bool any = false, all = true;
  const uint64_t roots = _conf->root_dir_count(1);
  for (uint64_t i = 0; i < roots; ++i) {
    const char* path = _conf->get_root_dir_path(i, _host_index);
    // An empty root counts neither as covered nor as failed. With three roots of which one is
    // empty and two mount, the result is true.
    if (!path || !*path) continue;
    // The loop goes on after a failure; the decision falls below. If two of three roots mount,
    // both are taken off again and the result is false. If none mounts there is nothing to take
    // off, and the result is false as well.
    if (_overlay_mounts.mount(path, spool.c_str()))
      any = true;
    else
      all = false;
  }
  if (any && !all) {
    // A root left uncovered would take the test's writes into the replica's
    // own data, which no resynchronisation would then be asked to mend.
    ZKTR_PRINT(TR_ERROR, "Not every root directory could be covered by the overlay\n");
    // Remembers that the roll-back itself failed, which means an overlay could not be taken off
    // and may still be in place.
    _overlay_left = !_overlay_mounts.unmount_all();
    return false;
  }
  return any;
}

bool rep_backup_task_c::_unmount_zkrw() {
  // The same test as in _mount_zkrw, so applications that never got an overlay report success
  // here. With nothing mounted, unmount_all also returns true, so a second call does no harm.
  if (without_overlay(_conf)) return true;
  return _overlay_mounts.unmount_all();
}

// Returns null when the command carries no non-zero "ID", which means that no answer is wanted.
// Otherwise the answer goes to the sender with the same ID, and the caller owns it.
z_command_c* rep_backup_task_c::_create_answer_for_backup(z_command_c* command) {
  uint64_t id = 0;
  if (!command || !command->data() || !command->data()->get_generic_value("ID", id) || id == 0) return nullptr;
  z_command_c* answer = command->create_answer(command->from_id());
  if (answer) answer->data()->add_generic_value("ID", id);
  return answer;
}

// Accepts the null that _create_answer_for_backup may return. The answer stays the caller's
// property after it has been sent.
void rep_backup_task_c::_send_answer_for_backup(z_command_c* answer, bool result) {
  if (!answer) return;
  answer->data()->add_generic_value("Result", result ? 1 : 8);
  if (_owner) _owner->send_answer(answer);
}

// Wraps _execute_script_ex so that the script object is released on each of its return paths.
// Until then the raw pointer used there stays valid, and after it a stop finds no script to
// terminate.
bool rep_backup_task_c::_execute_script(const char* path, const char* arguments, bool no_time_limit) {
  const bool ok = _execute_script_ex(path, arguments, no_time_limit);
  mtk_plain_lock_c l(_lock);
  _running_script.reset();
  return ok;
}

// Call it with _lock held. No running script counts as success.
bool rep_backup_task_c::_terminate_script() {
  if (!_running_script) return true;
  return _running_script->terminate_now();
}

// The common gate at the start of a run. On false the owner has already been told and the caller
// must return *result; on true *result is left unset. Cancellation counts as a success, but a
// missing configuration or a host index of 0 counts as a failure.
bool rep_backup_task_c::_may_run(z_command_c* command, bool* result) {
  ZKTR_ENTRY("rep_backup_task_c::_may_run");
  if (_cancelled()) {
    if (_owner) _owner->on_finished_task(command, false, true);
    *result = true;
    return false;
  }
  if (!_conf || !_host_index) {
    ZKTR_PRINT(TR_ERROR, "Configuration is not set\n");
    if (_owner) _owner->on_finished_task(command, false, false);
    *result = false;
    return false;
  }
  return true;
}

// Call it with _lock held. The message may use _running_script without a check, because
// _terminate_script fails only when there is a script.
bool rep_backup_task_c::_end_running_script() {
  if (_terminate_script()) return true;
  // Straight to the notifier: a stop's cancellation makes the task's own a trace line.
  _notifier->post(_scenario_id, _host_index, message_c("ER00167") << _running_script->program());
  return false;
}

// Starts the script and waits for its end; true means it ran to completion with exit code 0. A
// start failure, a non-zero code, a termination and a time-out all give false, each with its own
// message.
bool rep_backup_task_c::_execute_script_ex(const char* path, const char* arguments, bool no_time_limit) {
  ZKTR_ENTRY("rep_backup_task_c::_execute_script_ex");
  const std::string script = path ? path : "";
  const std::string args = arguments ? arguments : "";
  std::string host;
  // An empty path is refused first, then the path is mapped to its place on this host, and only
  // the mapped path is tested for existence. The messages keep the path as it was configured.
  if (script.empty() || !plat::map_engine_path(script, &host, false) || ::access(host.c_str(), F_OK) != 0) {
    const int error = errno;
    ZKTR_PRINT(TR_ERROR, "Unable to access script \"%s\" %s\n", script.c_str(), error ? std::strerror(error) : "");
    notify(message_c("ER00564") << script.c_str());
    return false;
  }
  exec_c* runner = nullptr;
  {
    mtk_plain_lock_c l(_lock);
    // Checked under the lock that stop holds while it cancels. Either stop came first and nothing
    // is started, or the script object is already in place when stop gets the lock and is
    // terminated by it.
    if (_cancelled()) return false;
    notify(message_c("IR00169") << script.c_str() << args.c_str());
    // The master runs its scripts in the engine's own account.
    const bool with_credential = _host_index != 1 && cfg_get_bool("EnableAuth", true);
    _running_script = std::make_unique<exec_c>(script.c_str());
    runner = _running_script.get();
    exec_c::quoted_args_c list(script.c_str());
    if (!args.empty()) list.add_space_separated_arguments(args.c_str());
    bool started;
    // Credentials are looked up only when they will be used: not for host 1, not with "EnableAuth"
    // off, and not without a configuration.
    if (with_credential && _conf) {
      utl_stream_c domain, user, password;
      _conf->get_user_credential(_host_index, domain, user, password);
      started = runner->execute_script(domain.c_str(), user.c_str(), password.c_str(), &list, false);
    } else {
      started = runner->execute_script(&list, false, false, false, true);
    }
    if (!started) {
      notify(message_c("ER00171") << script.c_str());
      return false;
    }
  }
  // The wait is kept between 1 and 4294966 seconds, so a negative limit becomes 1. The upper end
  // is 4,294,966,000 milliseconds, just under the 32-bit maximum of 4,294,967,295.
  const int64_t limit = script_timeout_s();
  // The runner counts milliseconds in 32 bits.
  const int seconds = static_cast<int>(std::min<int64_t>(std::max<int64_t>(limit, 1), 4294966));
  uint32_t code = 0;
  bool terminated = false;
  // Waits without the lock; otherwise stop could not get in to terminate the script.
  if (runner->wait(no_time_limit ? -1 : seconds, &code, &terminated)) {
    if (terminated) {
      if (!_cancelled()) notify(message_c("IR00173") << script.c_str());
      return false;
    }
    if (code == 0) {
      notify(message_c("IR00174") << script.c_str());
      return true;
    }
    // An exit code of 3, for example, is reported with the text "3" and makes the result false.
    if (!_cancelled()) notify(message_c("IR00351") << script.c_str() << std::to_string(code).c_str());
    return false;
  }
  // The time ran out. A cancelled task leaves the script to stop, which terminates it and reports
  // if that fails.
  if (_cancelled()) return false;
  notify(message_c("ER00172") << script.c_str() << std::to_string(limit).c_str());
  mtk_plain_lock_c l(_lock);
  if (!runner->terminate_now()) notify(message_c("ER00167") << script.c_str());
  return false;
}

// ===== suspend

rep_suspend_c::rep_suspend_c(scenario_conf_c* conf, uint64_t host_index, rep_backup_man_c* owner)
    : rep_backup_task_c(conf, host_index, type_suspend, owner) {}

// Stops here, while the suspend part of the object still exists, so a waiting run is woken and its
// script ended before the base class goes.
rep_suspend_c::~rep_suspend_c() { stop(false); }

bool rep_suspend_c::stop(bool) {
  ZKTR_ENTRY("rep_suspend_c::stop");
  // The lock comes before the cancel event, so that a script about to start is either prevented or
  // terminated. The resume event is set too, because a manual suspend waits on nothing else.
  mtk_plain_lock_c l(_lock);
  _cancel_event.set();
  _resume_event.set();
  return _end_running_script();
}

// A missing parameter means manual, in which case the task waits until somebody resumes it.
bool rep_suspend_c::_automatic(z_command_c* command) {
  ZKTR_ENTRY("rep_suspend_c::_automatic");
  bool automatic = false;
  if (!command || !command->data() || !command->data()->get_generic_value("Auto", automatic)) {
    ZKTR_PRINT(TR_WARNING, "Command %s has no parameter %s; assumed false\n", "Suspend", "Auto");
    return false;
  }
  return automatic;
}

namespace {

// Gives an empty string when the row cannot be read or has no text, so callers need only test for
// empty.
std::string host_text(scenario_conf_c& conf, uint32_t row, uint64_t host) {
  vkf_value_c v;
  conf.get_host_data(row, host, v);
  const char* t = v.lookup_failed() ? nullptr : v.as_text();
  return t ? t : "";
}

}  // namespace

// A manual suspend just waits for its resume. An automatic one runs the suspend script, takes the
// snapshot and runs the offline script, in that order, and each step depends on its own host flag.
bool rep_suspend_c::run(z_command_c* command) {
  ZKTR_ENTRY("rep_suspend_c::run");
  ZKTR_PRINT(TR_NOTE, "Suspend task execution started.\n");
  if (bool result; !_may_run(command, &result)) return result;
  if (!_automatic(command)) {
    ZKTR_PRINT(TR_NOTE, "Manual, waiting for Resume command.\n");
    // Returns without on_finished_task. That call is what makes the owner hand out a resume, and
    // here the resume, or a stop, has already come.
    _resume_event.wait(mtk_event_c::Infinite);
    return true;
  }
  scenario_conf_c& c = *_conf;
  const bool with_script = c.host_flag(host_row::suspend_script_status, _host_index);
  if (with_script) {
    const std::string path = host_text(c, host_row::suspend_script_path, _host_index);
    ZKTR_PRINT(TR_NOTE, "Running script %s ... \n", path.c_str());
    // The script's result is not used, so a failing script does not keep the snapshot from being
    // taken.
    _execute_script(path.c_str(), host_text(c, host_row::suspend_script_args, _host_index).c_str(), false);
  }
  bool result = true;
  std::string taken_text;
  if (c.host_flag(host_row::suspend_off_line_shadow_copy, _host_index)) {
    std::string storage = host_text(c, host_row::storage, _host_index);
    vkf_value_c size, keep;
    c.get_host_data(host_row::storage_size, _host_index, size);
    c.get_host_data(host_row::number, _host_index, keep);
    // Null if the command has no ID. The snapshot is taken all the same, only without a tree to
    // fill and without an answer.
    std::unique_ptr<z_command_c> answer(_create_answer_for_backup(command));
    string_list_c drives;
    volume_snapshot_utl_c::get_drv_lst(_conf, _host_index, drives);
    std::vector<std::string> volumes;
    for (const char* d = drives.first_string(); d; d = drives.next_string()) volumes.emplace_back(d);
    // Without a configured storage the first volume of the list serves as storage.
    if (storage.empty() && !volumes.empty()) storage = volumes.front();
    snapshot_list_t taken;
    xml_tree_c* tree = answer ? answer->data() : nullptr;
    result = take_task_snapshot(this, _owner ? &_owner->snapshot_manager : nullptr, with_script ? &taken_text : nullptr,
                                tree, volumes, storage, size.lookup_failed() ? 0 : size.as_uint64(),
                                keep.lookup_failed() ? 0 : keep.as_uint(), name_by_task(type_suspend), type_suspend,
                                taken);
    if (answer) _send_answer_for_backup(answer.get(), result);
  }
  if (c.host_flag(host_row::suspend_offline_script_status, _host_index)) {
    // After a failed snapshot the offline script gets only its configured arguments, not the text
    // about what was taken. After a good one those arguments follow that text, separated by a
    // space.
    if (!result) taken_text.clear();
    const std::string path = host_text(c, host_row::suspend_offline_script_path, _host_index);
    const std::string args = host_text(c, host_row::suspend_offline_script_args, _host_index);
    if (!path.empty() && !args.empty()) taken_text += " " + args;
    _execute_script(path.c_str(), taken_text.c_str(), false);
  }
  // Reported as a success even if the snapshot failed. The owner then hands out the resume that
  // ends an automatic suspend, and the failure travels in the return value and the answer.
  if (_owner) _owner->on_finished_task(command, false, true);
  return result;
}

/*
 * Runs system state backups and restores one at a time on a worker thread, through entry points of
 * a library that is loaded when work arrives. add_system_state_task queues a task and starts the
 * worker if none runs; the worker takes tasks until the queue is empty, then drops the entry
 * points and ends. A job reports its end through a callback without context, so g_job leads it
 * back to the waiting object. _lock guards the queue, the current task and the entry points,
 * _done_lock the job's result, and g_job_lock is taken before _done_lock.
 */
#include "scenario_services/sys_state_worker.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "haengine_notifier/notifier.h"
#include "mtk/thread.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/last_error.h"
#include "platform/reboot.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "platform/wintoken.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "utl/xml_document.h"

namespace {

// The job whose completion callback is due; the library's callback has no
// context argument.
std::mutex g_job_lock;
system_state_c* g_job = nullptr;

constexpr int32_t timed_out_status = -1;
// After a time-out the aborted job gets this long to call back.
constexpr auto abort_grace = std::chrono::seconds(5);

std::u16string wide(const std::string& path) {
  // The library works on the host's files.
  std::string host = path;
  plat::map_engine_path(path, &host);
  return plat::utf8_to_utf16(host);
}

bool file_exists(const std::string& path) {
  std::string host = path;
  if (!plat::map_engine_path(path, &host)) return false;
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint32_t config_seconds(const char* key, uint32_t fallback) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  return v && v->current_string() ? static_cast<uint32_t>(v->as_ulong()) : fallback;
}

}  // namespace

system_state_settings_s system_state_settings_s::from_config() {
  system_state_settings_s s;
  if (cfg_value_c* v = cfg_find_value("SystemStateLibrary", nullptr); v && v->current_string() && *v->current_string())
    s.library = v->current_string();
  s.task_timeout_s = config_seconds("SystemStateTaskTimeout", s.task_timeout_s);
  s.soft_reboot_timeout_s = config_seconds("SoftRebootTimeout", s.soft_reboot_timeout_s);
  return s;
}

system_state_c::system_state_c(system_state_runtime_i* runtime, system_state_settings_s settings)
    : _runtime(runtime), _settings(std::move(settings)) {}

// The order matters: _stopping is set and the running job aborted under _lock, the waiter is
// woken, and the thread is then joined with no lock held, because the worker needs _lock to
// finish. g_job is cleared after the join, since the worker could still set it before.
system_state_c::~system_state_c() {
  std::unique_ptr<mtk_thread_c> thread;
  {
    std::lock_guard<std::mutex> l(_lock);
    _stopping = true;
    _queue.clear();
    if (_has_current && _abort_job) _abort_job();
    thread = std::move(_thread);
  }
  {
    // Holding _done_lock here keeps the wake-up from falling between the waiter's test of
    // _stopping and its going to sleep.
    std::lock_guard<std::mutex> l(_done_lock);
    _done_cv.notify_all();
  }
  if (thread) thread->wait(UINT32_MAX);
  std::lock_guard<std::mutex> l(g_job_lock);
  if (g_job == this) g_job = nullptr;
}

bool system_state_c::running() {
  std::lock_guard<std::mutex> l(_lock);
  return _running;
}

void system_state_c::_notify(uint32_t scenario_id, uint64_t host_index, const message_c& message) {
  (_runtime ? _runtime->notifier() : process_notifier()).post(scenario_id, host_index, message);
}

// Called with _lock held. On false some members may be set already, so the caller runs _free_dlls.
bool system_state_c::_load_dlls() {
  ZKTR_ENTRY("system_state_c::_load_dlls");
  _library = plat::load_library(_settings.library.c_str());
  if (!_library) return false;
  _backup = reinterpret_cast<backup_fn>(plat::get_proc_address(_library, "KDBackupSystemState"));
  if (!_backup) {
    ZKTR_PRINT(TR_ERROR, "No BackupSystemState function found\n");
    return false;
  }
  _restore = reinterpret_cast<restore_fn>(plat::get_proc_address(_library, "KDRestoreSystemState"));
  if (!_restore) {
    ZKTR_PRINT(TR_ERROR, "No RestoreSystemState function found\n");
    return false;
  }
  _abort_job = reinterpret_cast<abort_fn>(plat::get_proc_address(_library, "KDAbortBackupRestoreJob"));
  if (!_abort_job) {
    ZKTR_PRINT(TR_ERROR, "No AbortBackupRestoreJob function found\n");
    return false;
  }
  return true;
}

void system_state_c::_free_dlls() {
  // plat::load_library keeps libraries loaded; only the entry points go.
  _backup = nullptr;
  _restore = nullptr;
  _abort_job = nullptr;
  _library = nullptr;
}

// True means the task is queued, not that it has run; false means that the object is stopping or
// the library could not be loaded. Strings and the answer are copied into the task, so the caller
// need not keep them, and null strings become empty ones.
bool system_state_c::add_system_state_task(int type, uint32_t scenario_id, uint32_t session_id, uint64_t host_index,
                                           const char* path, bool reboot, const char* recovery_target,
                                           const char* host_name, const char* dr_info_path,
                                           const z_command_c& answer) {
  ZKTR_ENTRY("system_state_c::add_system_state_task");
  std::unique_ptr<mtk_thread_c> ended;
  std::unique_lock<std::mutex> l(_lock);
  if (_stopping) return false;
  if (!_running) {
    // The previous worker has left its loop; it is joined below, outside this call's work.
    ended = std::move(_thread);
    if (!_load_dlls()) {
      ZKTR_PRINT(TR_ERROR, "Couldn't load backup dll or API not found\n");
      _free_dlls();
      return false;
    }
    _running = true;
    // The thread starts before its task is queued, yet cannot miss it: its first look at the queue
    // needs _lock, which is held here until after the push.
    _thread = std::make_unique<mtk_thread_c>(&system_state_c::_thread_entry, this, "system state backup", 0);
  }
  auto task = std::make_unique<task_s>();
  task->type = type;
  task->scenario_id = scenario_id;
  task->session_id = session_id;
  task->host_index = host_index;
  task->path = path ? path : "";
  task->answer.copy(answer);
  task->reboot = reboot;
  task->recovery_target = recovery_target ? recovery_target : "";
  task->host_name = host_name ? host_name : "";
  task->dr_info_path = dr_info_path ? dr_info_path : "";
  _queue.push_back(std::move(task));
  ZKTR_PRINT(TR_LOG, "Added system state task (type: %u), scenario %u session %u path %s\n", unsigned(type),
             scenario_id, session_id, path ? path : "");
  l.unlock();
  if (ended) ended->wait(UINT32_MAX);
  return true;
}

// Concerns backups only: a restore, running or queued, is left alone. The running backup gets the
// library's abort call and the _abort flag, which _run_backup collects through _forget_current;
// queued ones are dropped without an answer.
void system_state_c::abort_system_state_task(uint32_t scenario_id) {
  ZKTR_ENTRY("system_state_c::abort_system_state_task");
  std::lock_guard<std::mutex> l(_lock);
  if (!_running || !_has_current) return;
  if (_current_type == backup && _current_scenario == scenario_id) {
    if (_abort_job) _abort_job();
    _abort = true;
  }
  for (auto it = _queue.begin(); it != _queue.end();) {
    if ((*it)->type == backup && (*it)->scenario_id == scenario_id) {
      ZKTR_PRINT(TR_LOG, "Removing system state task, scenario %u session %u\n", (*it)->scenario_id,
                 (*it)->session_id);
      it = _queue.erase(it);
    } else {
      ++it;
    }
  }
}

// g_job_lock is held throughout, so the destructor cannot get past clearing g_job, and the object
// cannot vanish, while its members are written. _lock is not taken here, which lets _abort_job be
// called under _lock even if it calls back at once.
int32_t system_state_c::_on_completion(int32_t status) {
  std::lock_guard<std::mutex> g(g_job_lock);
  if (system_state_c* self = g_job) {
    std::lock_guard<std::mutex> l(self->_done_lock);
    self->_status = status;
    self->_done = true;
    self->_done_cv.notify_all();
  }
  return 0;
}

// True only if the job itself reported, with its result in _status. Stopping or a time-out gives
// false and status -1. After a time-out the job is aborted and has five more seconds to call back,
// and even a 0 that arrives then is overwritten with -1.
bool system_state_c::_wait_completion() {
  ZKTR_ENTRY("system_state_c::_wait_completion");
  std::unique_lock<std::mutex> l(_done_lock);
  auto ready = [&] { return _done || _stopping; };
  if (_done_cv.wait_for(l, std::chrono::seconds(_settings.task_timeout_s), ready) && _done) return true;
  if (_stopping) {
    _status = timed_out_status;
    return false;
  }
  // Released before _lock is taken, so that the two are not held together and a callback made from
  // within _abort_job can get _done_lock.
  l.unlock();
  ZKTR_PRINT(TR_ERROR, "System state job did not end within %u seconds: aborted\n", _settings.task_timeout_s);
  {
    std::lock_guard<std::mutex> g(_lock);
    if (_abort_job) _abort_job();
  }
  l.lock();
  _done_cv.wait_for(l, abort_grace, [&] { return _done; });
  _status = timed_out_status;
  return false;
}

// Reading _abort and clearing _has_current in one hold settles a late abort: it either came before
// and is seen here, or finds no current task and leaves the flag alone.
void system_state_c::_forget_current(bool* aborted) {
  std::lock_guard<std::mutex> l(_lock);
  if (aborted) *aborted = _abort;
  _has_current = false;
}

// Null tells the worker to end, and by then _running is false and the entry points are gone.
// _abort is reset with each task, so an abort meant for one does not hit the next.
std::unique_ptr<system_state_c::task_s> system_state_c::_get_next_current_task() {
  std::lock_guard<std::mutex> l(_lock);
  if (_queue.empty() || _stopping) {
    // In the same hold as the look: a task added from now on starts a new worker.
    _queue.clear();
    _running = false;
    _free_dlls();
    return nullptr;
  }
  std::unique_ptr<task_s> task = std::move(_queue.front());
  _queue.pop_front();
  _has_current = true;
  _current_type = task->type;
  _current_scenario = task->scenario_id;
  _abort = false;
  return task;
}

void system_state_c::_thread_entry(void* self) { static_cast<system_state_c*>(self)->_run(); }

void system_state_c::_run() {
  ZKTR_ENTRY("system_state_c::_run");
  init_system_state_log_paths();
  while (std::unique_ptr<task_s> task = _get_next_current_task()) {
    {
      // Done before the job starts: a callback that comes at once finds the object, and its result
      // is not wiped out by a later reset. The locks are taken in the same order as in
      // _on_completion, which rules out a deadlock between the two.
      std::lock_guard<std::mutex> g(g_job_lock);
      g_job = this;
      std::lock_guard<std::mutex> l(_done_lock);
      _done = false;
      _status = 0;
    }
    if (task->type == backup) {
      _run_backup(*task);
    } else if (task->type != restore) {
      _forget_current(nullptr);
    } else if (_run_restore(*task)) {
      // The machine restarts: nothing more is run.
      std::lock_guard<std::mutex> l(_lock);
      // The loop is left without another call of _get_next_current_task, so its closing work on
      // the queue, _running and the entry points is done here.
      for (const auto& t : _queue)
        ZKTR_PRINT(TR_LOG, "Removing system backup task, scenario %u session %u\n", t->scenario_id, t->session_id);
      _queue.clear();
      _running = false;
      _free_dlls();
      return;
    }
  }
}

namespace {

// The helpers' view of one task.
class task_services_c : public system_state_services_i {
 public:
  task_services_c(system_state_runtime_i* runtime, z_command_c& answer) : _runtime(runtime), _answer(answer) {}
  const char* file_extension(int32_t kind) override { return z_file_c::file_extension(kind); }
  // Without a runtime the messages go straight to the process's notifier.
  notifier_i& notifier() override { return _runtime ? _runtime->notifier() : process_notifier(); }
  bool send_file_to_replicator(const system_state_announcement_s& file, uint32_t scenario_id) override {
    return _runtime && _runtime->send_file(file, scenario_id);
  }
  std::string cmnd_answer_text() override { return system_state_c::cmnd_answer_to_stream(_answer); }

 private:
  system_state_runtime_i* _runtime;
  z_command_c& _answer;
};

void discard_file(const std::string& path) {
  if (!path.empty()) file_manipulation_n::remove_path(path.c_str());
}

}  // namespace

// Two results have to be told apart: r says whether the library accepted the job, and _status how
// the job ended. For a refused job _status is still the 0 set in _run, so it passes the status
// test and is answered further down with Result false. An aborted backup sends no answer.
void system_state_c::_run_backup(task_s& task) {
  ZKTR_ENTRY("system_state_c::_run_backup");
  task_services_c services(_runtime, task.answer);
  system_state_task_s files;
  files.scenario_id = task.scenario_id;
  files.session_id = task.session_id;
  files.host_index = task.host_index;
  files.snapshot_file_path = task.path;
  files.services = &services;
  // Files still queued for sending must be out of the way before the old ones are deleted below.
  // If either kind cannot be cleared, or there is no runtime, the task ends before this function
  // deletes anything; past this point _runtime is not null.
  if (!_runtime || !_runtime->clear_queued_files(task.scenario_id, zft_dr_info) ||
      !_runtime->clear_queued_files(task.scenario_id, zft_system_state)) {
    ZKTR_PRINT(TR_WARNING, "File is sending and don't creat new system state files \n");
    _forget_current(nullptr);
    return;
  }
  delete_scenario_files_of_kind(files, zft_dr_info);
  delete_scenario_files_of_kind(files, zft_system_state);
  if (!file_manipulation_n::create_directory(task.path.c_str(), true, true) ||
      (!task.dr_info_path.empty() && !file_manipulation_n::create_directory(task.dr_info_path.c_str(), true, true))) {
    ZKTR_PRINT(TR_WARNING, "create directory for system state file or dr file failed. \n");
    _forget_current(nullptr);
    return;
  }
  trim_system_state_logs();
  const std::u16string path = wide(task.path), detail = wide(system_state_detail_log_path),
                       log = wide(system_state_log_path);
  const int32_t r = _backup(path.c_str(), nullptr, nullptr, 1, 1, 1, detail.c_str(), log.c_str(), nullptr, nullptr,
                            0, &system_state_c::_on_completion);
  _notify(task.scenario_id, 1, message_c("SR00495"));
  ZKTR_PRINT(TR_LOG, "Start system state backup task, scenario[%u] session[%u]\n", task.scenario_id,
             task.session_id);
  // A job that did not start calls nothing back.
  const bool ended = r != 0 || _wait_completion();
  int32_t status;
  {
    std::lock_guard<std::mutex> l(_done_lock);
    status = _status;
  }
  if (status != 0) {
    _notify(task.scenario_id, 1, message_c("ER00610") << "SystemState_detail.log" << "SystemState.log");
    ZKTR_PRINT(TR_ERROR, "System state backup fail, err = %d, scenario[%u] session[%u]\n", status, task.scenario_id,
               task.session_id);
    // A job cut off by the time-out leaves no file anyone may trust.
    if (!ended) {
      discard_file(task.path);
      discard_file(task.dr_info_path);
    }
    _forget_current(nullptr);
    return;
  }
  ZKTR_PRINT(TR_LOG, "System state backup successfully, scenario[%u] session[%u]\n", task.scenario_id,
             task.session_id);
  bool aborted = false;
  _forget_current(&aborted);
  ZKTR_PRINT(TR_LOG, "The system state task is finished. result[%d] abort[%u] scenario[%u] session[%u]\n", r,
             unsigned(aborted), task.scenario_id, task.session_id);
  if (aborted || r != 0) {
    discard_file(task.path);
    discard_file(task.dr_info_path);
  }
  if (aborted) return;
  if (r != 0) {
    _notify(task.scenario_id, 1, message_c("ER00424") << task.path.c_str() << int(r));
    z_data_c* d = task.answer.data();
    d->add_generic_value("Result", false);
    d->add_generic_value("SessionID", static_cast<unsigned int>(task.session_id));
    d->add_generic_value("State", 10);
    _runtime->send_command(task.scenario_id, 1, task.answer);
    return;
  }
  announce_system_state_file(files, static_cast<int64_t>(plat::wall_now()));
}

// True makes _run drop the remaining queue and end the worker, and comes only after a successful
// restore with a reboot asked for. Once a restore has been attempted, the file at task.path is
// deleted whatever the result.
bool system_state_c::_run_restore(task_s& task) {
  ZKTR_ENTRY("system_state_c::_run_restore");
  if (!file_manipulation_n::create_directory(task.path.c_str(), true, true) || !file_exists(task.path)) {
    ZKTR_PRINT(TR_WARNING, "create directory for system state file failed. \n");
    _forget_current(nullptr);
    return false;
  }
  trim_system_state_logs();
  const std::u16string path = wide(task.path), detail = wide(system_state_detail_log_path),
                       log = wide(system_state_log_path);
  // r keeps 1 if no restore call is made, that is for a target that is no full path or whose
  // directory cannot be created, and 1 then selects the ER00131 reason below.
  int32_t r = 1;
  bool called = false;
  // A target of one space selects the restore without a target path. An empty string does not, and
  // goes on to the full-path test.
  if (task.recovery_target == " ") {
    r = _restore(path.c_str(), nullptr, nullptr, nullptr, 1, 1, detail.c_str(), log.c_str(), 1, nullptr, nullptr, 0,
                 &system_state_c::_on_completion);
    called = true;
    ZKTR_PRINT(TR_LOG, "Start default system state restore task, scenario[%u] session[%u]\n", task.scenario_id,
               task.session_id);
  } else if (path_n::is_full_path_name(task.recovery_target.c_str())) {
    if (file_manipulation_n::create_directory(task.recovery_target.c_str(), false, true)) {
      const std::u16string target = wide(task.recovery_target);
      r = _restore(path.c_str(), nullptr, nullptr, target.c_str(), 1, 1, detail.c_str(), log.c_str(), 1, nullptr,
                   nullptr, 0, &system_state_c::_on_completion);
      called = true;
      ZKTR_PRINT(TR_LOG, "Start recovery location system state restore task, scenario[%u] session[%u]\n",
                 task.scenario_id, task.session_id);
    } else {
      ZKTR_PRINT(TR_WARNING, "create directory for recovery location failed. \n");
    }
  } else {
    ZKTR_PRINT(TR_ERROR, "Recovery location invalid.\n");
  }
  if (called && r == 0) _wait_completion();
  int32_t status;
  {
    std::lock_guard<std::mutex> l(_done_lock);
    status = _status;
  }
  bool aborted = false;
  _forget_current(&aborted);
  ZKTR_PRINT(TR_LOG, "The system state task is finished. result[%d] abort[%u] scenario[%u] session[%u]\n", r,
             unsigned(aborted), task.scenario_id, task.session_id);
  discard_file(task.path);
  // Two commands go out. This answer tells whether the job was started; the later
  // restore_system_state_result also takes its final status into account. A job that started and
  // then timed out gives Result true here and false there, with the ER00611 reason.
  if (!aborted) {
    z_data_c* d = task.answer.data();
    d->add_generic_value("Result", r == 0);
    d->add_generic_value("SessionID", static_cast<unsigned int>(task.session_id));
    _runtime->send_command(task.scenario_id, task.host_index, task.answer);
  }
  if (r == 0 && task.reboot) {
    _notify(task.scenario_id, task.host_index, message_c("IG00286") << task.host_name.c_str());
    plat::sleep_for_ms(1000);
  }
  const bool ok = status == 0 && r == 0;
  z_command_c result(z_cmd::restore_system_state_result, 'R', 1);
  result.data()->add_generic_value("Result", ok);
  if (r == 1) {
    result.data()->add_generic_value("Reason", (message_c("ER00131") << task.recovery_target.c_str()).text());
  } else if (status != 0) {
    result.data()->add_generic_value(
        "Reason", (message_c("ER00611") << "SystemState_detail.log" << "SystemState.log").text());
  }
  if (status != 0)
    ZKTR_PRINT(TR_ERROR, "System state restore fail, err = %d, scenario[%u] session[%u]\n", status, task.scenario_id,
               task.session_id);
  else
    ZKTR_PRINT(TR_LOG, "System state restore successfully, scenario[%u] session[%u]\n", task.scenario_id,
               task.session_id);
  // Sent before reboot is called, because a restart ends this process.
  _runtime->send_command(task.scenario_id, task.host_index, result);
  if (!ok || !task.reboot) return false;
  ZKTR_PRINT(TR_ERROR, "Reboot after successful recovery\n");
  reboot(task.scenario_id);
  return true;
}

// Tries a soft shutdown first and goes on to forced ones if the machine is still up after the
// wait. A locked machine or a bad logon session leads straight to force, not-ready errors are
// retried, and another soft error gives up with ER00288 without forcing. True means that a forced
// shutdown was accepted, not that the machine is down.
bool system_state_c::reboot(uint32_t scenario_id) {
  ZKTR_ENTRY("system_state_c::reboot");
  plat::token_t token{};
  plat::luid_t luid = 0;
  bool enabled = false;
  if (plat::open_process_token(plat::TOKEN_ADJUST_PRIVILEGES | plat::TOKEN_QUERY, &token)) {
    if (plat::lookup_privilege_value(nullptr, u"SeShutdownPrivilege", &luid)) {
      auto is_enabled = [&] {
        std::vector<plat::luid_and_attributes_s> held;
        if (!plat::get_token_privileges(token, &held)) return false;
        for (const auto& p : held)
          if (p.luid == luid) return (p.attributes & plat::SE_PRIVILEGE_ENABLED) != 0;
        return false;
      };
      // The privilege list is read again after the adjustment, because such a call can succeed
      // without granting the privilege.
      enabled = is_enabled();
      if (!enabled && plat::adjust_token_privileges(token, false, {{luid, plat::SE_PRIVILEGE_ENABLED}}))
        enabled = is_enabled();
    }
    plat::close_token(token);
  }
  if (!enabled) {
    _notify(scenario_id, 1, message_c("WS00287"));
    return false;
  }
  if (!plat::set_process_shutdown_parameters(0x200, 0)) ZKTR_PRINT(TR_ERROR, "Unable to set Shutdown priority\n");
  const auto pause = [](uint32_t ms) { plat::sleep_for_ms(ms); };
  // A system that stays not ready is given as many soft tries as forced ones.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (plat::initiate_system_shutdown(nullptr, nullptr, 0, false, true)) {
      // An accepted soft shutdown takes time to act. Code that gets past this wait finds the
      // machine still up and goes on to force.
      pause(_settings.soft_reboot_timeout_s * 1000);
      break;
    }
    const uint32_t err = plat::last_error();
    if (err == plat::ERROR_NOT_READY) {
      pause(_settings.reboot_retry_ms);
      continue;
    }
    if (err == plat::ERROR_MACHINE_LOCKED) {
      ZKTR_PRINT(TR_LOG, "Machine is locked while attempting soft reboot\n");
      break;
    }
    if (err == plat::ERROR_BAD_LOGON_SESSION_STATE) {
      ZKTR_PRINT(TR_LOG, "Logon session in inconsistent state while attempting soft reboot\n");
      break;
    }
    _notify(scenario_id, 1, message_c("ER00288"));
    return false;
  }
  ZKTR_PRINT(TR_LOG, "Performing forced reboot\n");
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (plat::initiate_system_shutdown(nullptr, nullptr, 0, true, true)) return true;
    const uint32_t err = plat::last_error();
    if (err == plat::ERROR_NOT_READY) {
      pause(_settings.reboot_retry_ms);
    } else if (err == plat::ERROR_SHUTDOWN_IN_PROGRESS) {
      ZKTR_PRINT(TR_LOG, "Shutdown in progress; retrying forced reboot in 2 seconds\n");
      // The soft shutdown accepted earlier may still be under way, so this error is retried after
      // a pause instead of ending the attempt.
      pause(_settings.in_progress_retry_ms);
    } else {
      _notify(scenario_id, 1, message_c("ER00289"));
      return false;
    }
  }
  _notify(scenario_id, 1, message_c("ER00290") << 200);
  return false;
}

// The root tag tells the two command types apart. from_stream_cmnd_answer expects the same tags,
// so both tables must change together. Another type, or a command that cannot be written as XML,
// gives an empty string.
std::string system_state_c::cmnd_answer_to_stream(z_command_c& command) {
  ZKTR_ENTRY("system_state_c::cmnd_answer_to_stream");
  const int32_t type = command.get_type();
  const char* root = type == z_cmd::save_system_state      ? "SaveSysState"
                     : type == z_cmd::restore_system_state ? "RestSysState"
                                                           : nullptr;
  if (!root) return {};
  xml_tree_c tree(new xml_item_c(root));
  if (!command.to_xml(tree.root())) return {};
  utl_stream_c text;
  tree.save_to_stream(text, true);
  return text.c_str() ? text.c_str() : "";
}

// command must already have the type the caller expects: it selects the tag and is compared again
// after parsing. On false from_xml may already have changed command, so its content should not be
// used then.
bool system_state_c::from_stream_cmnd_answer(const char* text, size_t size, z_command_c& command) {
  ZKTR_ENTRY("system_state_c::from_stream_cmnd_answer");
  const int32_t type = command.get_type();
  const char* expected = type == z_cmd::save_system_state      ? "SaveSysState"
                         : type == z_cmd::restore_system_state ? "RestSysState"
                                                               : nullptr;
  if (!expected || !text || size > max_answer_text) return false;
  // text need not end in a zero byte: strnlen stays within size and stops at an earlier zero, and
  // the copy gives the parser a terminated string. The size test above bounds the copy by
  // max_answer_text.
  const std::string copy(text, strnlen(text, size));
  xml_tree_c tree;
  if (!tree.load_from_str(copy.c_str(), xml_declared(copy.c_str()), false) || !tree.root()) {
    ZKTR_PRINT(TR_ERROR, "No root, cannot build answer command from XML\n");
    return false;
  }
  const char* tag = tree.root()->name();
  if (!tag || std::strcmp(tag, expected) != 0) {
    ZKTR_PRINT(TR_ERROR, "Tag in command answer is %s expecting %s\n", tag ? tag : "", expected);
    return false;
  }
  // The text names its own type: it must stay the one asked for, and stay an
  // answer (read as a command it would be run by whoever it reaches).
  if (!command.from_xml(tree.root()) || command.get_type() != type) return false;
  if (!command.is_answer()) {
    ZKTR_PRINT(TR_ERROR, "The %s text is no answer\n", expected);
    return false;
  }
  return true;
}

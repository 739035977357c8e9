#include "replica_tasks/rep_backup_man.h"

#include "haengine_notifier/notifier.h"
#include "replica_tasks/rep_assured_recovery.h"
#include "replica_tasks/rep_backup_task.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"

namespace {

bool command_auto(const z_command_c* command) {
  bool automatic = false;
  if (command && command->data()) command->data()->get_generic_value("Auto", automatic);
  return automatic;
}

const char* command_name(const z_command_c* command) {
  const char* name = command ? z_command_c::name_by_type(command->get_type()) : nullptr;
  return name ? name : "";
}

std::string scenario_name(scenario_conf_c* conf) {
  return conf ? conf->scenario_text(scenario_row::scenario_name) : std::string();
}

uint32_t scenario_id_of(scenario_conf_c* conf) {
  if (!conf) return 0;
  vkf_value_c id;
  return conf->get_scenario_data(scenario_row::scenario_id, id).as_uint();
}

}  // namespace

rep_backup_man_c::rep_backup_man_c(scenario_conf_c* conf, uint64_t host_index, volume_snapshot_c* snapshot)
    : snapshot_manager(snapshot, scenario_id_of(conf), scenario_name(conf).c_str()),
      _conf(conf),
      _host_index(host_index),
      _scenario_id(scenario_id_of(conf)) {}

rep_backup_man_c::~rep_backup_man_c() { stop(); }

void rep_backup_man_c::_notify(const message_c& message) {
  notifier_c::_inst().notify(static_cast<int32_t>(_scenario_id), _host_index, message);
}

bool rep_backup_man_c::start() {
  ZKTR_ENTRY("rep_backup_man_c::start");
  if (!_conf || !_host_index) {
    ZKTR_PRINT(TR_ERROR, "Configuration is not set\n");
    return false;
  }
  if (_work_thread) return true;
  // The wake stays as it is: a command queued before the start is taken now.
  _stop_event.reset();
  _work_thread = std::make_unique<mtk_thread_c>(&rep_backup_man_c::_work_thread_entry_func, this, "BackupMan", 0);
  return true;
}

bool rep_backup_man_c::stop() {
  ZKTR_ENTRY("rep_backup_man_c::stop");
  _stop_event.set();
  _wake_event.set();
  bool result = false;
  {
    mtk_plain_lock_c l(_lock);
    if (_current_task) {
      _current_task->resume();
      result = _current_task->stop(false);
    }
  }
  // The thread calls the derived manager until it ends: nothing may go first.
  if (_work_thread) {
    _work_thread->wait(4294967295u);
    _work_thread.reset();
  }
  return result;
}

bool rep_backup_man_c::stop_current_task() {
  ZKTR_ENTRY("rep_backup_man_c::stop_current_task");
  {
    mtk_plain_lock_c l(_lock);
    if (_current_task) _current_task->stop(true);
  }
  return _wait_for_stop();
}

bool rep_backup_man_c::terminate_ar_if_exist() {
  ZKTR_ENTRY("rep_backup_man_c::terminate_ar_if_exist");
  bool done = false;
  for (;;) {
    {
      mtk_plain_lock_c l(_lock);
      if (!_current_task || _current_task->task_type() != rep_backup_task_c::type_ar) {
        // Only while no task reads it: the thread may have taken a pending
        // command since the last look, and its task runs on it.
        if (!_current_task && _current_command && _current_command->get_type() == z_cmd::run_ar) {
          ZKTR_PRINT(TR_NOTE, "AR is pending. remove the task.");
          _current_command.reset();
          done = true;
        }
        return done;
      }
      ZKTR_PRINT(TR_NOTE, "AR is running. terminate it now.");
      _current_task->resume();
    }
    _wait_for_stop();
    done = true;
  }
}

bool rep_backup_man_c::is_suspend_active() {
  mtk_plain_lock_c l(_lock);
  if (_current_task && (_current_task->task_type() == rep_backup_task_c::type_suspend ||
                        _current_task->task_type() == rep_backup_task_c::type_ar))
    return true;
  return _current_command &&
         (_current_command->get_type() == z_cmd::suspend || _current_command->get_type() == z_cmd::run_ar);
}

void rep_backup_man_c::set_cdp_params(const char* spool_dir, const char* spool_file) {
  mtk_plain_lock_c l(_lock);
  _cdp_spool_dir = spool_dir ? spool_dir : "";
  _cdp_spool_file = spool_file ? spool_file : "";
}

int32_t rep_backup_man_c::current_command_type() {
  mtk_plain_lock_c l(_lock);
  return _current_command ? _current_command->get_type() : 0;
}

uint64_t rep_backup_man_c::current_command_id() {
  mtk_plain_lock_c l(_lock);
  unsigned long long id = 0;
  if (_current_command && _current_command->data()) _current_command->data()->get_generic_value("ID", id);
  return id;
}

bool rep_backup_man_c::has_task() {
  mtk_plain_lock_c l(_lock);
  return _current_task != nullptr;
}

bool rep_backup_man_c::approve_task(z_command_c* command) {
  ZKTR_ENTRY("rep_backup_man_c::approve_task");
  if (!command) return false;
  bool approved = false;
  {
    mtk_plain_lock_c l(_lock);
    const bool automatic = command_auto(command);
    ZKTR_PRINT(TR_NOTE, "Approving %s command: task \"%s\", automatic is %s, from index is %d", command_name(command),
               _current_task ? rep_backup_task_c::name_by_task(_current_task->task_type()) : "null task",
               automatic ? "true" : "false", static_cast<int>(command->from_id()));
    switch (command->get_type()) {
      case z_cmd::suspend:
      case z_cmd::run_ar:
        if (_current_command && _current_command->get_type() != z_cmd::run_cdp) {
          const bool current_auto = command_auto(_current_command.get());
          _notify(message_c("ER00184") << message_c(automatic ? "IG00190" : "IG00191").text()
                                       << message_c(command->get_type() == z_cmd::suspend ? "IG00188" : "IG00189").text()
                                       << message_c(current_auto ? "IG00190" : "IG00191").text()
                                       << message_c(_current_command->get_type() == z_cmd::suspend ? "IG00188"
                                                                                                   : "IG00189")
                                              .text());
        } else {
          approved = true;
        }
        break;
      case z_cmd::resume:
        approved = true;
        break;
      case z_cmd::run_cdp:
        ZKTR_PRINT(TR_NOTE, "CDP command arrived to backup task manager.\n");
        if (!_current_command) {
          approved = true;
        } else {
          ZKTR_PRINT(TR_NOTE, "Backup task cdp will not interrupt currently set cmd %s\n",
                     command_name(_current_command.get()));
        }
        break;
      default:
        _notify(message_c("ER00183") << command_name(command));
        break;
    }
    if (approved && _current_task) {
      ZKTR_PRINT(TR_NOTE, "Stopping current task %s\n", rep_backup_task_c::name_by_task(_current_task->task_type()));
      if (command->get_type() == z_cmd::resume)
        _current_task->resume();
      else
        _current_task->stop(false);
    }
    ZKTR_PRINT(TR_NOTE, "%s command is %s", command_name(command), approved ? "approved" : "not approved");
  }
  if (approved) _wait_for_stop();
  return approved;
}

bool rep_backup_man_c::execute_task(z_command_c* command) {
  ZKTR_ENTRY("rep_backup_man_c::execute_task");
  if (!command) {
    ZKTR_PRINT(TR_ERROR, "Task is missing\n");
    return false;
  }
  if (!_conf || !_host_index) {
    ZKTR_PRINT(TR_ERROR, "Unable to execute backup task %s. Configuration is not set.\n", command_name(command));
    return false;
  }
  {
    mtk_plain_lock_c l(_lock);
    if (_current_command && _current_command->get_type() != command->get_type()) {
      _notify(message_c("ER00176") << command_name(command) << command_name(_current_command.get()));
      return false;
    }
    if (command->get_type() != z_cmd::resume) _set_curr_cmd(command);
  }
  _wake_event.set();
  return true;
}

void rep_backup_man_c::_set_curr_cmd(z_command_c* command) {
  if (!command) {
    _current_command.reset();
  } else if (_current_command) {
    _current_command->copy(*command);
  } else {
    _current_command = std::make_unique<z_command_c>(*command);
  }
}

bool rep_backup_man_c::_wait_for_stop() {
  // The work thread deletes the task; the caller looks again until it has.
  for (;;) {
    {
      mtk_plain_lock_c l(_lock);
      if (!_current_task) return true;
    }
    _task_gone.wait(_stop_poll_ms.load(), true);
  }
}

void rep_backup_man_c::_work_thread_entry_func(void* manager) {
  ZKTR_ENTRY("rep_backup_man_c::_work_thread_entry_func");
  static_cast<rep_backup_man_c*>(manager)->_work_func();
}

void rep_backup_man_c::_work_func() {
  ZKTR_ENTRY("rep_backup_man_c::_work_func");
  for (;;) {
    _wake_event.wait(mtk_event_c::Infinite, true);
    if (_stop_event.signaled()) return;
    _on_wake();
    z_command_c* command = nullptr;
    rep_backup_task_c* task = nullptr;
    {
      mtk_plain_lock_c l(_lock);
      // Looked at again under the lock: a stop that came since found no task
      // to end and will not look again.
      if (_stop_event.signaled()) return;
      if (!_current_command) continue;
      _current_task.reset();
      // A "RunCdp" has no task class: it runs none.
      if (_current_command->get_type() == z_cmd::suspend)
        _current_task = std::make_unique<rep_suspend_c>(_conf, _host_index, this);
      else if (_current_command->get_type() == z_cmd::run_ar)
        _current_task = std::make_unique<rep_assured_recovery_c>(_conf, _host_index, this);
      command = _current_command.get();
      task = _current_task.get();
    }
    if (task) task->run(command);
    std::unique_ptr<rep_backup_task_c> finished;
    {
      mtk_plain_lock_c l(_lock);
      _current_command.reset();
      finished = std::move(_current_task);
    }
    // Outside the lock: a task's end may still talk to the rewind filter.
    finished.reset();
    _task_gone.set();
  }
}

// The replica task manager of a scenario: it approves the tasks the
// management side or a schedule asks for (a suspend until "Resume", an
// assured-recovery test), and runs at most one at a time on its own
// "BackupMan" thread. The scenario services derive the manager that reports a
// finished task back to the scenario (on_finished_task, send_answer,
// statistics).
//
//   my_manager_c man(conf, host_index, snapshot);   // derived
//   man.start();
//   if (man.approve_task(&command)) man.execute_task(&command);
//   ...
//   man.stop();   // the derived destructor calls it first
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mtk/mutex.h"
#include "mtk/sync.h"
#include "mtk/thread.h"
#include "storage_utilities/volume_snapshot_man.h"

class ar_stats_c;
class ar_subsystems_c;
class message_c;
class rep_backup_task_c;
class scenario_conf_c;
class scenario_stats_c;
class z_command_c;

class rep_backup_man_c {
 public:
  // snapshot: the host's shadow-copy implementation, owned; null when the
  // host has none.
  rep_backup_man_c(scenario_conf_c* conf, uint64_t host_index, volume_snapshot_c* snapshot = nullptr);
  // A derived manager calls stop() in its own destructor: the work thread
  // calls its overrides until then.
  virtual ~rep_backup_man_c();
  rep_backup_man_c(const rep_backup_man_c&) = delete;
  rep_backup_man_c& operator=(const rep_backup_man_c&) = delete;

  // What a task sees of its owner. Called on "BackupMan" from inside the
  // running task, without the manager's lock.
  virtual void on_finished_task(z_command_c* command, bool require_resync, bool test_succeeded) = 0;
  virtual void send_answer(z_command_c* answer) = 0;
  virtual scenario_stats_c* statistics() { return nullptr; }
  // The assured-recovery record of the scenario's statistics; null without one.
  virtual ar_stats_c* ar_stats() { return nullptr; }
  // What an assured-recovery test reaches of the application's subsystems;
  // null: none of them on this host.
  virtual ar_subsystems_c* ar_subsystems() { return nullptr; }
  volume_snapshot_man_c snapshot_manager;

  bool start();
  // Ends a task and the thread; the task's stop result (false without one).
  bool stop();
  bool stop_current_task();
  bool terminate_ar_if_exist();
  bool is_suspend_active();
  void set_cdp_params(const char* spool_dir, const char* spool_file);
  // Blocks an approved caller until no task exists.
  bool approve_task(z_command_c* command);
  bool execute_task(z_command_c* command);

  uint32_t scenario_id() const { return _scenario_id; }
  uint64_t host_index() const { return _host_index; }
  // Tests: how long _wait_for_stop sleeps between its looks (500 ms).
  void set_stop_poll_ms(uint32_t ms) { _stop_poll_ms = ms; }
  // Tests: the type and "ID" of the current command (0: none) and whether a
  // task exists.
  int32_t current_command_type();
  uint64_t current_command_id();
  bool has_task();

 protected:
  scenario_conf_c* conf() const { return _conf; }
  // Tests: called on the work thread after it woke, before it takes the command.
  virtual void _on_wake() {}

 private:
  void _set_curr_cmd(z_command_c* command) REQUIRES(_lock);
  bool _wait_for_stop();
  static void _work_thread_entry_func(void* manager);
  void _work_func();
  void _notify(const message_c& message);

  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  // Before the task's own lock.
  mtk_plain_mutex_c _lock;
  std::unique_ptr<rep_backup_task_c> _current_task GUARDED_BY(_lock);
  std::unique_ptr<z_command_c> _current_command GUARDED_BY(_lock);
  std::string _cdp_spool_dir GUARDED_BY(_lock), _cdp_spool_file GUARDED_BY(_lock);
  std::unique_ptr<mtk_thread_c> _work_thread;
  mtk_event_c _wake_event, _stop_event;
  // Set by the work thread each time it has deleted a task.
  mtk_event_c _task_gone;
  std::atomic<uint32_t> _stop_poll_ms{500};
};

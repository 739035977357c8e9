// The replica tasks the task manager runs on its "BackupMan" thread, and what
// they share: the owner, a cancel and a resume event, the script runner with
// the integrity-testing time limit, the rewind-overlay mounts of the root
// directories, the spool directory and notifications that turn into trace
// lines once the task is stopped. rep_suspend_c keeps the replica suspended
// until "Resume", or runs its scripts and off-line shadow copy when a
// schedule started it ("Auto").
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mtk/mutex.h"
#include "mtk/sync.h"
#include "replica_tasks/rep_zkrw_man.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "utl/notify_sink.h"

class exec_c;
class rep_backup_man_c;
class scenario_conf_c;
class z_command_c;

class rep_backup_task_c {
 public:
  // A task's type is the reason code of the snapshots it takes.
  static constexpr int32_t type_suspend = snapshot_type::suspend;
  static constexpr int32_t type_ar = snapshot_type::assured_recovery;
  static constexpr int32_t type_cdp = snapshot_type::cdp;
  static constexpr int32_t type_synchronization = snapshot_type::synchronization;
  static constexpr int32_t type_scheduled_replication = snapshot_type::scheduled;
  static constexpr int32_t type_oob_synchronization = snapshot_type::oob_sync;
  static constexpr int32_t type_consistency_bookmark = snapshot_type::bookmark;
  // The limit when "IntegrityTestingScriptTimeout" gives none (or 0).
  static constexpr int64_t default_script_timeout_s = 1200;

  rep_backup_task_c(scenario_conf_c* conf, uint64_t host_index, int32_t task_type, rep_backup_man_c* owner);
  virtual ~rep_backup_task_c();
  rep_backup_task_c(const rep_backup_task_c&) = delete;
  rep_backup_task_c& operator=(const rep_backup_task_c&) = delete;

  virtual bool run(z_command_c* command) = 0;
  virtual bool stop(bool notify) = 0;
  virtual bool resume();
  // The task's messages for its scenario's host, through the process's
  // notifier; once the task is stopped they become trace lines.
  void notify(const char* message_id);
  void notify(const message_c& message);

  static const char* name_by_task(int32_t type);
  // The integrity-testing time limit every task shares, in seconds.
  static int64_t script_timeout_s() { return _script_timeout_s.load(); }
  int32_t task_type() const { return _task_type; }
  uint32_t scenario_id() const { return _scenario_id; }
  uint64_t host_index() const { return _host_index; }

 protected:
  // True when the overlay covers every root directory (or is not used); a
  // partial cover is taken back (_overlay_left when that failed).
  virtual bool _mount_zkrw();
  virtual bool _unmount_zkrw();

  // The engine's "SpoolDirectory", else this host's, else the temporary
  // directory; without a separator at its end.
  std::string _get_spool_dir();
  // An answer carrying the command's non-zero "ID"; null when it has none.
  z_command_c* _create_answer_for_backup(z_command_c* command);
  // "Result" 1 or 8, sent through the owner.
  void _send_answer_for_backup(z_command_c* answer, bool result);
  bool _execute_script(const char* path, const char* arguments, bool no_time_limit);
  bool _execute_script_ex(const char* path, const char* arguments, bool no_time_limit);
  bool _cancelled() { return _cancel_event.signaled(); }
  // Terminates a running script (under the lock); false when it cannot be.
  bool _terminate_script() REQUIRES(_lock);
  // False when a run is over before it began (stopped already, or no
  // configuration): the owner is told, *result is the run's.
  bool _may_run(z_command_c* command, bool* result);
  // Ends a running script for a stop: ER00167 when it cannot be ended.
  bool _end_running_script() REQUIRES(_lock);

  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint32_t _scenario_id = 0;
  int32_t _task_type;
  rep_backup_man_c* _owner;
  // Where notify sends: process_notifier() (a test gives its own).
  notifier_i* _notifier;
  mtk_event_c _cancel_event, _resume_event;
  mtk_plain_mutex_c _lock;
  std::unique_ptr<exec_c> _running_script GUARDED_BY(_lock);
  rep_zkrw_man_c _overlay_mounts;
  // A failed mount whose partial cover could not be taken back: part of the
  // overlay stays over the replica's data.
  bool _overlay_left = false;

 private:
  static std::atomic<int64_t> _script_timeout_s;
};

class rep_suspend_c : public rep_backup_task_c {
 public:
  rep_suspend_c(scenario_conf_c* conf, uint64_t host_index, rep_backup_man_c* owner);
  ~rep_suspend_c() override;
  bool run(z_command_c* command) override;
  bool stop(bool notify) override;

 private:
  bool _automatic(z_command_c* command);
};

// A scenario's system-state protection on one host: on the master the
// backup monitor (which registers the weekly schedule once the scenario runs)
// and SaveSystemState / RestoreSystemState; on a replica the snapshot spool
// and the restore monitor, which queues a received restore once
// synchronisation is over.
//
//   rep_system_state_manager_c m(scenario, delegate, conf, &worker, runner);   // both outlive it
//   if (m._check_spool_config() && m.start_system_state_protect()) ...
//   m.on_receive_command(command, answer);   // answer null: the manager dropped it
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "scenario_services/sys_state_snapshots.h"
#include "scenario_services/sys_state_worker.h"

class mtk_thread_c;
class scenario_conf_c;
class scenario_context_i;
class spool_file_c;
class week_scheduler_runner_c;
class z_data_c;
class z_file_c;

// What the manager needs of its scenario beyond the scenario's context
// (replication/scenario_context.h): the scenario's statistics.
class system_state_delegate_i {
 public:
  virtual ~system_state_delegate_i() = default;
  virtual bool is_running() = 0;
  virtual bool out_of_band_sync() = 0;
  // The synchronisation's current type and state; false without statistics.
  virtual bool sync_state(int* current_type, int* state) = 0;
  virtual uint32_t current_session() = 0;
};

class rep_system_state_manager_c;

class rep_sys_state_thread_c {
 public:
  static constexpr int backup_monitor = 0;
  static constexpr int restore_monitor = 1;
  struct restore_s {
    uint32_t scenario_id = 0;
    uint32_t session_id = 0;
    uint64_t host_index = 0;
    std::string file_name;
    bool reboot = false;
    std::string recovery_target;
    std::string host_name;
  };
  // Backup monitor.
  explicit rep_sys_state_thread_c(rep_system_state_manager_c* manager);
  // Restore monitor.
  rep_sys_state_thread_c(rep_system_state_manager_c* manager, restore_s request, const z_command_c& answer);
  virtual ~rep_sys_state_thread_c();
  bool stop();
  // Stops the thread and waits for its end: from then on the schedule id is final.
  void join();
  uint64_t schedule_id() const { return _schedule_id; }
  // Whether the thread has ended.
  bool ended();
  // Checks made so far.
  uint32_t ticks() const { return _ticks; }

  // Called by the week scheduler runner.
  static void _add_system_state_backup_task(void* self);
  // How long a tick waits (1000 ms); tests shorten it.
  static inline uint32_t tick_ms = 1000;

 private:
  static void _thread_entry_function(void* self);
  void _run();
  void _run2();
  void _tick_line(bool with_sync);

  rep_system_state_manager_c* _manager;
  std::unique_ptr<mtk_thread_c> _thread;
  mtk_event_c _stop_event;
  std::atomic<uint64_t> _schedule_id{0};
  std::atomic<uint32_t> _ticks{0};
  bool _joined = false;
  int _mode;
  restore_s _request;
  std::unique_ptr<z_command_c> _answer;
};

class rep_system_state_manager_c {
 public:
  // The scenario's ids are its context's.
  rep_system_state_manager_c(scenario_context_i& scenario, system_state_delegate_i& delegate, scenario_conf_c* conf,
                             system_state_c* worker, week_scheduler_runner_c* runner);
  virtual ~rep_system_state_manager_c();
  rep_system_state_manager_c(const rep_system_state_manager_c&) = delete;
  rep_system_state_manager_c& operator=(const rep_system_state_manager_c&) = delete;

  bool _check_spool_config();
  bool start_system_state_protect();
  static bool is_system_state_command(int32_t type);
  // answer: the answer to send, reset when the manager dropped it.
  void on_receive_command(const z_command_c& command, std::unique_ptr<z_command_c>& answer);
  // A received file of kind 11, 12 or 13 with its values; this host's hold
  // on it is released, with deletion unless the file is kept.
  void on_received_file(int32_t kind, z_data_c* values, spool_file_c* file);
  bool _stop_system_state_protect();

  // The replica's snapshot spool (the receiving side's), or null; it lasts
  // while held, also when protection stops meanwhile.
  std::shared_ptr<system_state_snapshot_management_c> snapshots();
  rep_sys_state_thread_c* monitor();

 private:
  friend class rep_sys_state_thread_c;
  void _on_command_save_system_state(const z_command_c& command, std::unique_ptr<z_command_c>& answer);
  void _on_command_restore_system_state(const z_command_c& command, std::unique_ptr<z_command_c>& answer);
  // Traced to the user as the item the command lacks; the answer's state 9.
  void _missing_item(const char* name, const char* item, z_command_c& answer);
  bool _on_system_state_file(z_data_c* values);
  bool _on_sysstate_rest_file(z_data_c* values, spool_file_c* file);
  // The common checks of both commands; false with "State" set.
  bool _check_host_and_state(const char* name, uint64_t host_index, z_command_c& answer);
  void _notify(const char* id, const std::vector<std::string>& params = {});
  // The spool-file name of the kind (0: the scenario's configuration file); empty when none.
  std::string _spool_file_name(int32_t kind, uint64_t id);

  scenario_context_i& _scenario;
  system_state_delegate_i& _delegate;
  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint32_t _scenario_id;
  system_state_c* _worker;
  week_scheduler_runner_c* _runner;
  std::mutex _lock;  // the monitor and the snapshot object
  std::unique_ptr<rep_sys_state_thread_c> _monitor;
  std::shared_ptr<system_state_snapshots_c> _snapshots;
};

// Backups and restores of the system state through the outside system-state
// library, one at a time: a queue of tasks and the worker thread "system
// state backup", which exists only while tasks wait; the library is bound
// when the worker starts and unbound when it ends.
//
//   system_state_c worker(&runtime, {"sysstate.dll", 14400, 10});
//   worker.add_system_state_task(system_state_c::backup, 12, session, 2, "C:/spool/12_1.11", false,
//                                nullptr, nullptr, "C:/spool/12_1.13", answer);
//
// The library's completion callback carries no context: the one job running
// in the process is reached through a single slot, set while the job runs.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "transport/z_command.h"
#include "utl/system_state_files.h"

class mtk_thread_c;

// What the worker reaches above its floor: the scenario's replicators and the
// process's notifier (a task may end after its scenario stopped).
class system_state_runtime_i {
 public:
  virtual ~system_state_runtime_i() = default;
  // Drops the scenario's files of the kind waiting to be sent to the
  // replicas; false when a connection cannot drop them.
  virtual bool clear_queued_files(uint32_t scenario_id, int32_t kind) = 0;
  // Sends the command through the scenario's replicator on the host index.
  virtual bool send_command(uint32_t scenario_id, uint64_t host_index, z_command_c& command) = 0;
  // Sends the new snapshot down the replica tree as a file message.
  virtual bool send_file(const system_state_announcement_s& file, uint32_t scenario_id) = 0;
  virtual notifier_i& notifier() = 0;
};

struct system_state_settings_s {
  std::string library = "sysstate.dll";  // "SystemStateLibrary"
  uint32_t task_timeout_s = 14400;        // "SystemStateTaskTimeout"
  uint32_t soft_reboot_timeout_s = 10;    // "SoftRebootTimeout"
  uint32_t reboot_retry_ms = 100;         // after a restart request the system was not ready for
  uint32_t in_progress_retry_ms = 2000;   // after one refused while a shutdown is in progress
  // The engine's settings (haengine.cfg), defaults where a key is absent.
  static system_state_settings_s from_config();
};

class system_state_c {
 public:
  static constexpr int backup = 1;
  static constexpr int restore = 2;
  // The longest answer text taken from a peer.
  static constexpr size_t max_answer_text = 1 << 20;

  system_state_c(system_state_runtime_i* runtime, system_state_settings_s settings);
  // Aborts the running job and waits for the worker to end.
  ~system_state_c();
  system_state_c(const system_state_c&) = delete;
  system_state_c& operator=(const system_state_c&) = delete;

  bool add_system_state_task(int type, uint32_t scenario_id, uint32_t session_id, uint64_t host_index,
                             const char* path, bool reboot, const char* recovery_target, const char* host_name,
                             const char* dr_info_path, const z_command_c& answer);
  void abort_system_state_task(uint32_t scenario_id);
  bool reboot(uint32_t scenario_id);
  // True while a worker thread runs (tests wait for its end).
  bool running();

  // The XML text of a SaveSystemState (59) or RestoreSystemState (76) answer;
  // empty for other types.
  static std::string cmnd_answer_to_stream(z_command_c& command);
  // Fills the command (its type preset) from such a text of at most
  // max_answer_text bytes; false unless the text is an answer of that type.
  static bool from_stream_cmnd_answer(const char* text, size_t size, z_command_c& command);

 private:
  struct task_s {
    int type = 0;
    uint32_t scenario_id = 0;
    uint32_t session_id = 0;
    uint64_t host_index = 0;
    std::string path;
    z_command_c answer;
    bool reboot = false;
    std::string recovery_target;
    std::string host_name;
    std::string dr_info_path;
  };
  using backup_fn = int32_t (*)(const char16_t*, void*, void*, int32_t, int32_t, int32_t, const char16_t*,
                                const char16_t*, void*, void*, int32_t, int32_t (*)(int32_t));
  using restore_fn = int32_t (*)(const char16_t*, void*, void*, const char16_t*, int32_t, int32_t, const char16_t*,
                                 const char16_t*, int32_t, void*, void*, int32_t, int32_t (*)(int32_t));
  using abort_fn = int32_t (*)();

  static void _thread_entry(void* self);
  void _run();
  std::unique_ptr<task_s> _get_next_current_task();
  bool _load_dlls();
  void _free_dlls();
  void _run_backup(task_s& task);
  // True when the machine restarts.
  bool _run_restore(task_s& task);
  // Waits for the callback of a started job; false (the job aborted) after the time-out.
  bool _wait_completion();
  void _forget_current(bool* aborted);
  void _notify(uint32_t scenario_id, uint64_t host_index, const message_c& message);
  static int32_t _on_completion(int32_t status);

  system_state_runtime_i* const _runtime;
  const system_state_settings_s _settings;

  std::mutex _lock;  // the worker lock
  std::unique_ptr<mtk_thread_c> _thread;
  bool _running = false;
  std::atomic<bool> _stopping{false};
  std::deque<std::unique_ptr<task_s>> _queue;
  bool _has_current = false;
  int _current_type = 0;
  uint32_t _current_scenario = 0;
  bool _abort = false;
  void* _library = nullptr;
  backup_fn _backup = nullptr;
  restore_fn _restore = nullptr;
  abort_fn _abort_job = nullptr;

  std::mutex _done_lock;
  std::condition_variable _done_cv;
  bool _done = false;
  int32_t _status = 0;
};

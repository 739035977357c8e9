// The files and logs around one system-state backup or restore: removing a
// scenario's earlier state files, announcing a new snapshot file to the
// replica, and the three logs of the backup library, trimmed together once
// the detailed one has grown to 20 MiB.
//
//   system_state_task_s task;            // filled by the system-state thread
//   init_system_state_log_paths();
//   delete_scenario_files_of_kind(task, 13);
//   delete_scenario_files_of_kind(task, 11);
//   trim_system_state_logs();
//   ... backup ...
//   announce_system_state_file(task, time(nullptr));
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "utl/notify_sink.h"

// The new snapshot file as the replica is told of it, values in this order.
struct system_state_announcement_s {
  int32_t file_kind = 11;
  std::string path;
  char route = 'A';
  uint64_t recipient_id = 0;  // the task's host index
  uint64_t sender_id = 0;     // the same
  uint32_t scenario_id = 0;
  uint32_t session_id = 0;
  int64_t timestamp = 0;
  int64_t snapshot_length = 0;  // 0 when the file cannot be read
  std::string save_sys_state;  // the answer's XML text
};

// What these helpers reach above this floor: the file kinds of the engine's
// file messages, the notifier and the replicators. The scenario services
// supply it with the task; without it nothing is removed or sent (traced).
class system_state_services_i {
 public:
  virtual ~system_state_services_i() = default;
  // z_file_c::file_extension.
  virtual const char* file_extension(int32_t kind) = 0;
  // The process's notifier: the task's scenario may have stopped by now.
  virtual notifier_i& notifier() = 0;
  // replicators_repository_c::send_file_to_replicator of a file message built
  // from the announcement.
  virtual bool send_file_to_replicator(const system_state_announcement_s& file, uint32_t scenario_id) = 0;
  // system_state_c::cmnd_answer_to_stream: the XML text of the task's answer.
  virtual std::string cmnd_answer_text() = 0;
};

// The task the system-state thread runs.
struct system_state_task_s {
  uint32_t scenario_id = 0;
  uint32_t session_id = 0;
  uint64_t host_index = 0;  // the "HostIndex" of the command that asked for it
  std::string snapshot_file_path;
  system_state_services_i* services = nullptr;
};

inline constexpr size_t system_state_path_size = 4096;
// Empty until init_system_state_log_paths; written and read by the
// system-state thread only.
extern char system_state_detail_log_path[system_state_path_size];
extern char system_state_log_path[system_state_path_size];
extern char system_state_agent_log_path[system_state_path_size];

// Removes "<scenario id>_*.<extension of kind>" files in the snapshot file's
// directory, in listing order; the first one that cannot be removed is
// reported ("ER00592" with its path, host index 1) and ends the removal. A
// missing directory, or a path without one, removes nothing.
void delete_scenario_files_of_kind(const system_state_task_s& task, int32_t kind);
// Tells the scenario's replica of the task's snapshot file.
void announce_system_state_file(const system_state_task_s& task, int64_t timestamp);
// The three logs under the program's directory; a path that would not fit
// stays empty. Always true.
bool init_system_state_log_paths();
// Removes the three logs when the detailed one holds at least 0x1400000
// bytes; a missing detailed log leaves them all. Always true.
bool trim_system_state_logs();

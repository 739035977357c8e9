/*
 * Handles the files around a system state snapshot: it removes a scenario's state files, announces
 * a snapshot for replication, and places and trims three log files. The snapshot functions take
 * what they need from the task and do nothing but trace an error when it has no services. The log
 * functions share the global path buffers, where an empty string means that there is no such log.
 * So init_system_state_log_paths must run before trim_system_state_logs can have an effect.
 */
#include "utl/system_state_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "mtk/mix.h"
#include "tlog/zktr.h"
#include "utl/dir_content.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"
#include "utl/message.h"
#include "utl/path.h"

char system_state_detail_log_path[system_state_path_size] = "";
char system_state_log_path[system_state_path_size] = "";
char system_state_agent_log_path[system_state_path_size] = "";

namespace {

// 20 * 1024 * 1024 bytes, that is 20 MiB. A detail log of exactly this size is already trimmed.
constexpr uint64_t detail_log_limit = 0x1400000;

}  // namespace

// Lists the directory of the snapshot file with a pattern built from the scenario and the kind's
// extension: scenario 7 with extension "abc" gives "7_*.abc". The underscore after the number
// keeps scenario 7 from matching the files of scenario 71.
void delete_scenario_files_of_kind(const system_state_task_s& task, int32_t kind) {
  ZKTR_ENTRY("delete_scenario_files_of_kind");
  if (!task.services) {
    ZKTR_PRINT(TR_ERROR, "No scenario services: the files of kind %d of scenario %u stay", kind, task.scenario_id);
    return;
  }
  char pattern[system_state_path_size];
  snprintf(pattern, sizeof pattern, "%u_*.%s", task.scenario_id, task.services->file_extension(kind));
  char dir[system_state_path_size];
  path_n::standard_dir_path(task.snapshot_file_path.c_str(), dir, sizeof dir, true);
  // Cutting at the last slash leaves the directory alone, without the slash; it is put back when
  // the full path of an entry is built.
  char* cut = std::strrchr(dir, '/');
  if (!cut) {
    ZKTR_PRINT(TR_NOTE, "Snapshot file %s has no directory: nothing removed", task.snapshot_file_path.c_str());
    return;
  }
  *cut = '\0';
  dir_content_c listing;
  if (!listing.init(dir, true, pattern)) return;
  file_prop_data_s entry;
  while (listing.next_entry(entry, false)) {
    // Only state files: a directory of that name is not one of them.
    if (entry.mode.is_dir()) continue;
    const std::string path = std::string(dir) + "/" + entry.name.c_str();
    // The first file that cannot be removed ends the run: one message is posted for it and the
    // entries after it stay.
    if (file_manipulation_n::remove_path(path.c_str())) continue;
    message_c m("ER00592");
    m << path.c_str();
    task.services->notifier().post(task.scenario_id, 1, m);
    return;
  }
}

// The announcement goes out even when the file's properties cannot be loaded; snapshot_length then
// keeps the value the structure starts with. The host is both sender and recipient.
void announce_system_state_file(const system_state_task_s& task, int64_t timestamp) {
  ZKTR_ENTRY("announce_system_state_file");
  if (!task.services) {
    ZKTR_PRINT(TR_ERROR, "No scenario services: the snapshot file %s of scenario %u is not announced",
               task.snapshot_file_path.c_str(), task.scenario_id);
    return;
  }
  system_state_announcement_s a;
  a.path = task.snapshot_file_path;
  a.recipient_id = task.host_index;
  a.sender_id = task.host_index;
  a.scenario_id = task.scenario_id;
  a.session_id = task.session_id;
  a.timestamp = timestamp;
  file_prop_access_c access;
  file_prop_data_s props;
  if (access.load_file_properties_from_disk(task.snapshot_file_path.c_str(), &props, nullptr))
    a.snapshot_length = static_cast<int64_t>(props.size);
  a.save_sys_state = task.services->cmnd_answer_text();
  task.services->send_file_to_replicator(a, task.scenario_id);
}

namespace {

// snprintf returns the length it needed, so a result of system_state_path_size or more means the
// path was cut. A cut path could name some other file, so it becomes empty instead.
void set_path(char* out, const char* format, const char* dir, const char* name) {
  const int n = snprintf(out, system_state_path_size, format, dir, name);
  if (n < 0 || static_cast<size_t>(n) >= system_state_path_size) out[0] = '\0';
}

}  // namespace

bool init_system_state_log_paths() {
  ZKTR_ENTRY("init_system_state_log_paths");
  char dir[system_state_path_size] = "";
  if (const char* exe = mix_n::get_exe_dir()) snprintf(dir, sizeof dir, "%s", exe);
  set_path(system_state_agent_log_path, "%s/%s", dir, "rezevev.log");
  set_path(system_state_detail_log_path, "%s/log/%s", dir, "SystemState_detail.log");
  set_path(system_state_log_path, "%s/log/%s", dir, "SystemState.log");
  return true;
}

// The size of the detail log alone decides, but all three logs go together. The result is true in
// every case, also when a removal fails.
bool trim_system_state_logs() {
  ZKTR_ENTRY("trim_system_state_logs");
  if (!system_state_detail_log_path[0]) return true;
  // The whole size: a log past 4 GiB is over the limit whatever its low word.
  struct stat st {};
  if (::stat(system_state_detail_log_path, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (static_cast<uint64_t>(st.st_size) < detail_log_limit) return true;
  for (const char* p : {system_state_detail_log_path, system_state_log_path, system_state_agent_log_path})
    if (p[0]) file_manipulation_n::remove_path(p);
  return true;
}

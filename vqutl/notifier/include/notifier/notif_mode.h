// Notification mode: while a scenario synchronises from a directory snapshot,
// files keep being renamed and removed under it. The tracker of each
// (scenario, host) records those operations and tells the synchronisation
// under which name a file of the snapshot exists now, if at all.
//
//   notif_mode_n::start_sync(id, host, roots, sync_ads);
//   notif_mode_n::add_new_notification_event(id, host, record);  // capture, executor
//   file_name_c now = notif_mode_n::find_new_name(id, host, "C:/data/a.txt");
//   if (!now.empty()) open(now.name());  // now keeps a reader lock on the registry
//   now.release();
//   notif_mode_n::stop_sync(id, host);
//
// Lock order: the registry lock, then a tracker's events lock, then its
// hard-link manager's lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class single_writer_multi_reader_c;
class multi_reader_lock_c;

namespace notif_mode_n {
// Longest path a record may carry (a name buffer of 4096 with its NUL).
inline constexpr size_t max_path = 4095;
// A record's type is its journal event type (journal/journal_event_types.h):
// remove, rename or hard link.
// Actions of a record.
inline constexpr uint8_t action_new = 0;
inline constexpr uint8_t action_confirm = 1;
inline constexpr uint8_t action_cancel = 2;
}  // namespace notif_mode_n

// What change capture and the replica's event executor report: a new
// operation, then its confirmation or cancellation by handle. For a rename
// second_path is the new name; for a hard link path is the new link and
// second_path the existing file it points to.
struct notif_event_record_s {
  uint64_t handle = 0;
  uint8_t type = 0;    // journal event type
  uint8_t action = 0;  // notif_mode_n::action_*
  uint8_t is_dir = 0;
  std::string path;
  std::string second_path;  // empty when the operation has none
};

// The identity that groups the links of one file.
struct notif_hlink_info_s {
  uint64_t volume_serial = 0;
  uint64_t file_id = 0;
};

// The current name of a file, holding a reader lock on the registry while it
// lives, so that no start_sync clears the trackers under its holder. Move-only:
// the lock has exactly one owner.
class file_name_c {
 public:
  file_name_c();
  // Takes a reader lock on lock.
  file_name_c(single_writer_multi_reader_c& lock, const char* name);
  ~file_name_c();
  file_name_c(file_name_c&& other) noexcept;
  file_name_c& operator=(file_name_c&& other) noexcept;
  file_name_c(const file_name_c&) = delete;
  file_name_c& operator=(const file_name_c&) = delete;

  const char* name() const { return _name.c_str(); }
  // The file no longer exists.
  bool empty() const { return _name.empty(); }
  bool owns_lock() const { return _lock != nullptr; }
  // Drops the reader lock, if owned; the name stays.
  void release();
  void set_name(const std::string& name) { _name = name; }

 private:
  std::string _name;
  std::unique_ptr<multi_reader_lock_c> _lock;
};

class notif_mode_scenario_c;

// The trackers of a process, one per (scenario, host), with the lock that
// guards the list and their lifetime. Trackers are made by start_sync only
// and live as long as the registry. The wait for a pending operation sleeps on
// the one clock (platform/clock.h).
class notif_mode_registry_c {
 public:
  notif_mode_registry_c();
  ~notif_mode_registry_c();
  notif_mode_registry_c(const notif_mode_registry_c&) = delete;
  notif_mode_registry_c& operator=(const notif_mode_registry_c&) = delete;

  // The process-wide registry of notif_mode_n, never destroyed.
  static notif_mode_registry_c& process();

  // Roots and sync_ads count only when the tracker is made; every call empties it.
  void start_sync(uint32_t scenario_id, uint64_t host_index, const std::vector<std::string>& root_dirs,
                  bool sync_ads);
  void stop_sync(uint32_t scenario_id, uint64_t host_index);
  void add_new_notification_event(uint32_t scenario_id, uint64_t host_index, const notif_event_record_s& record);
  void add_hlink_to_list(uint32_t scenario_id, uint64_t host_index, const char* path, const notif_hlink_info_s& info);
  // The current name, empty when the file no longer exists; the name itself
  // for a pair without a tracker.
  file_name_c find_new_name(uint32_t scenario_id, uint64_t host_index, const char* path);
  // As find_new_name, choosing the walk over all events (false) or the name
  // index (true, when the tracker keeps one); for tests comparing the two.
  file_name_c find_new_name_by(uint32_t scenario_id, uint64_t host_index, const char* path, bool indexed);

  // Number of trackers and of events of a tracker (-1 without one); for tests.
  size_t tracker_count();
  long event_count(uint32_t scenario_id, uint64_t host_index);
  // The root directories a tracker keeps (only with hashing on); for tests.
  std::vector<std::string> root_dirs_of(uint32_t scenario_id, uint64_t host_index);

 private:
  notif_mode_scenario_c* _find_scenario(uint32_t scenario_id, uint64_t host_index);
  file_name_c _find(uint32_t scenario_id, uint64_t host_index, const char* path, int how);

  std::unique_ptr<single_writer_multi_reader_c> _lock;
  std::vector<std::unique_ptr<notif_mode_scenario_c>> _trackers;  // guarded by _lock
};

// The free functions over the process-wide registry.
namespace notif_mode_n {
void start_sync(uint32_t scenario_id, uint64_t host_index, const std::vector<std::string>& root_dirs,
                bool sync_ads);
void stop_sync(uint32_t scenario_id, uint64_t host_index);
void add_new_notification_event(uint32_t scenario_id, uint64_t host_index, const notif_event_record_s& record);
void add_hlink_to_list(uint32_t scenario_id, uint64_t host_index, const char* path, const notif_hlink_info_s& info);
file_name_c find_new_name(uint32_t scenario_id, uint64_t host_index, const char* path);
}  // namespace notif_mode_n

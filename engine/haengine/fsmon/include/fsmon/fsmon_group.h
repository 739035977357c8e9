// A journal group of the driver as the monitor mirrors it: its drives (each
// with the volumes mounted on it) and the running scenarios whose root
// directories lie on them. The group fans every raw journal, driver error
// and notification record out to its scenarios.
//
//   fsmon_group_c g(3);
//   auto* c = new fsmon_drive_c("\\\\?\\Volume{...}\\", 1, "C:\\");   // kept as "C:/"
//   g.add_drive(c);
//   g.find_drive("c:\\data");                                        // c
//
// No lock of its own: the monitor calls it under its reader lock (events,
// errors, look-ups) or its writer lock (drives and scenarios change).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class fsmon_scenario_c;
class notifier_i;
class journal_event_c;
class journal_reader_c;
class message_c;
class mtk_ref_counter_c;

class fsmon_drive_c {
 public:
  // A "C:\" drive name is kept as "C:/"; either name may be empty, not both.
  fsmon_drive_c(const char* volume_name, uint16_t volume_id, const char* drive_name);
  virtual ~fsmon_drive_c();
  fsmon_drive_c(const fsmon_drive_c&) = delete;
  fsmon_drive_c& operator=(const fsmon_drive_c&) = delete;

  const std::string& drive_name() const { return _drive_name; }
  const std::string& volume_name() const { return _volume_name; }
  uint16_t volume_id() const { return _volume_id; }
  // The drive-letter name, else the volume GUID path.
  const std::string& root_name() const { return _drive_name.empty() ? _volume_name : _drive_name; }

  // The mount point is relative to this drive's root; the drive is not owned.
  void add_mounted_volume(fsmon_drive_c* drive, const char* mount_point);
  bool is_mount_point_recorded(const fsmon_drive_c* drive, const char* mount_point) const;
  // Walk of the mounted volumes: the mount point goes to out (4096 bytes).
  fsmon_drive_c* my_first_mounted_volume(char* out);
  fsmon_drive_c* my_next_mounted_volume(char* out);
  // Forgets every mount entry of that drive (it is going away).
  void forget_mounted_volume(const fsmon_drive_c* drive);
  size_t mounted_count() const { return _mounted.size(); }
  // A copy of the mount entries (mount point, drive), for walks that recurse.
  std::vector<std::pair<std::string, fsmon_drive_c*>> mounted_volumes() const;
  bool is_path_on_volume(const char* path) const;

 private:
  struct mount_s {
    std::string mount_point;
    fsmon_drive_c* drive;
  };
  std::string _drive_name;
  std::string _volume_name;
  uint16_t _volume_id;
  std::vector<mount_s> _mounted;
  size_t _walk = 0;
};

class fsmon_group_c {
 public:
  explicit fsmon_group_c(uint16_t group_id, notifier_i* notifier = nullptr);
  virtual ~fsmon_group_c();
  fsmon_group_c(const fsmon_group_c&) = delete;
  fsmon_group_c& operator=(const fsmon_group_c&) = delete;

  uint16_t group_id() const { return _group_id; }

  // ---- drives (owned)
  void add_drive(fsmon_drive_c* drive);
  void remove_drive(const char* path);
  fsmon_drive_c* first_drive();
  fsmon_drive_c* next_drive(const fsmon_drive_c* drive);
  fsmon_drive_c* find_drive(const char* path);
  fsmon_drive_c* find_drive(uint16_t volume_id);
  fsmon_drive_c* find_drive_by_volume_name(const char* volume_name);

  // ---- scenarios (not owned)
  void add_scenario(fsmon_scenario_c* scenario);
  bool remove_scenario(fsmon_scenario_c* scenario);
  const std::vector<fsmon_scenario_c*>& scenarios() const { return _scenarios; }

  // ---- fan-out. The group holds a share of the raw file from
  // start_new_journal to finish_journal: a map that fails to open cannot
  // take the file with it, and a file no map was opened on goes after reading.
  // The raw file's path as the caller opened it: a reader that failed on
  // its header no longer knows it. Null: the reader's.
  void start_new_journal(journal_reader_c* reader, mtk_ref_counter_c* counter, const char* raw_path = nullptr);
  void process_journal_event(journal_event_c* event);
  void finish_journal();
  void send_error_to_scenarios(const message_c& message, bool critical);
  // A notification record of the driver (the capture protocol's layout).
  void on_notify_event(const unsigned char* record, size_t size);

 private:
  uint16_t _group_id;
  notifier_i* _notifier;
  std::vector<std::unique_ptr<fsmon_drive_c>> _drives;
  std::vector<fsmon_scenario_c*> _scenarios;
  mtk_ref_counter_c* _counter = nullptr;  // the share held while a journal is read
  std::string _raw_path;
};

// "\\?\Volume{" root of at least 48 characters, '/' and '\' both separators.
bool fsmon_is_volume_guid_path(const char* path);

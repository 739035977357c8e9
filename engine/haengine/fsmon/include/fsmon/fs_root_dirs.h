// The volumes of a journal group and the root directories on each, as the
// driver's requests carry them.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utl/root_dir.h"

class fs_serial_data_c;

// One volume known to the driver manager.
struct fs_volume_info_s {
  uint16_t volume_id = 0;
  std::string guid_path;  // "\\?\Volume{...}\", the key of the manager's database
  std::string drive;      // "C:/" when it has a drive letter
  bool by_drive = false;  // entered by a drive-letter root path
  uint16_t observer_id = 0;  // 0: none
  const std::string& display_name() const { return by_drive ? drive : guid_path; }
};

// One root directory of a scenario as handed to a group: its volume and the
// root; the pattern (path inside the volume) comes from the root's path
// behind its drive when not given.
struct fs_scenario_root_s {
  uint16_t volume_id = 0;
  const root_dir_c* root = nullptr;
  const char* pattern = nullptr;
};

// The engine's root-dir ids (fsmon_env.h): the next one, and raising the last
// one given out to at least a stored id.
uint16_t fs_next_root_dir_id();
void fs_raise_root_dir_id(uint16_t at_least);

// One root directory of one scenario on one volume.
class fs_root_dir_info_c {
 public:
  // The id comes from the process-wide counter unless one is given; with
  // the restart state in use a root directory the records hold keeps its id.
  // A null pattern is the root's path behind its drive.
  fs_root_dir_info_c(const root_dir_c& root, uint32_t scenario_id, uint32_t options, const char* pattern,
                     uint16_t id = 0);
  fs_root_dir_info_c(const fs_root_dir_info_c& other) = default;
  fs_root_dir_info_c& operator=(const fs_root_dir_info_c&) = delete;

  uint16_t id() const { return _id; }
  uint32_t scenario_id() const { return _scenario_id; }
  uint32_t driver_flags() const { return _driver_flags; }
  uint32_t options() const { return _options; }
  const std::string& pattern() const { return _pattern; }
  const root_dir_c& root() const { return _root; }
  uint32_t removal_kind() const { return _removal_kind; }
  void set_removal_kind(uint32_t kind) { _removal_kind = kind; }
  // Adds the strings of the other's filter lists 0-2 to this one's.
  void add_filters(const fs_root_dir_info_c& other);
  // Takes out the strings the root holds in the filter list of the same type.
  void remove_filters(const root_dir_c& root);
  // The root-dir record.
  void write(fs_serial_data_c& out) const;

 private:
  uint16_t _id;
  uint32_t _scenario_id;
  uint32_t _driver_flags;
  uint32_t _options;
  root_dir_c _root;
  std::string _pattern;
  uint32_t _removal_kind = 0;
};

// One volume of a group with its root directories.
class fs_root_dirs_on_volume_c {
 public:
  using fs_root_dir_info_c = ::fs_root_dir_info_c;

  explicit fs_root_dirs_on_volume_c(const fs_volume_info_s* volume = nullptr) : _volume(volume) {}
  fs_root_dirs_on_volume_c(const fs_root_dirs_on_volume_c& other);
  fs_root_dirs_on_volume_c& operator=(const fs_root_dirs_on_volume_c&) = delete;

  const fs_volume_info_s* volume() const { return _volume; }
  // Only while it holds no root directory.
  bool set_volume(const fs_volume_info_s* volume);
  uint16_t volume_id() const { return _volume ? _volume->volume_id : 0; }
  const std::string& guid_path() const;
  bool has_root_dirs() const;
  size_t count() const;
  // The new entry's id, 0 on failure.
  uint16_t add_root_dir(const root_dir_c& root, uint32_t scenario_id, uint32_t options, const char* pattern,
                        uint16_t id = 0);
  void add_entry(std::unique_ptr<fs_root_dir_info_c> entry);
  void remove_scenario(uint32_t scenario_id);
  // Calls fn for each entry, in order, under the list's lock.
  void visit(const std::function<void(const fs_root_dir_info_c&)>& fn) const;
  // Moves the other's entries here; with merge, one of equal id and scenario
  // gives its filter strings to the existing entry instead.
  void merge(fs_root_dirs_on_volume_c& other, bool merge_equal);
  // The volume record; false when the GUID path cannot be put in the driver's form.
  bool write(fs_serial_data_c& out) const;

 private:
  const fs_volume_info_s* _volume;
  mutable std::mutex _lock;
  std::vector<std::unique_ptr<fs_root_dir_info_c>> _dirs;
};

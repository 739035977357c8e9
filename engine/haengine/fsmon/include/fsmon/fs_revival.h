// The driver's restart records in the registry: the creating message of each
// persistent group ("...\vaze\Parameters\groups", value "@<group>") and the
// root directories of each scenario in it ("...\dirs", value "@g<group>s<scenario>").
// While the restart state is not in use every operation answers false.
//
// An fs_revival_c object walks the records of one key:
//   fs_revival_c walk;
//   while (walk._foreach_reg_value(fs_revival_c::groups_key)) use(walk.name(), walk.data());
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture_protocol.h"

class fs_root_dirs_on_volume_c;
class fs_root_dir_info_c;
class fs_serial_data_c;
namespace plat { struct reg_key_s; }

class fs_revival_c {
 public:
  static constexpr const char16_t* parameters_key = plat::capture::parameters_key;
  static constexpr const char16_t* groups_key = plat::capture::groups_key;
  static constexpr const char16_t* dirs_key = plat::capture::dirs_key;
  // The longest volume GUID path a record may hold, and a directory's bounds.
  static constexpr size_t max_guid_path = 1023;
  static constexpr size_t max_directory = 4095;

  struct rv_filter_s {
    uint32_t type = 0;
    bool exclude = false;
    std::vector<std::string> strings;
  };
  struct rv_dir_info_s {
    uint16_t id = 0;
    uint32_t scenario_id = 0;
    std::string pattern;  // inside the volume, beginning with '/'
    uint32_t driver_flags = 0;
    std::vector<rv_filter_s> filters;
  };
  struct rv_dir_volume_s {
    uint16_t volume_id = 0;
    std::string guid_path;  // "\\?\Volume{...}\"
    std::vector<rv_dir_info_s> dirs;
  };
  struct rv_scenario_s {
    uint32_t scenario_id = 0;
    uint16_t group_id = 0;
    std::vector<rv_dir_volume_s> volumes;

    // Reads a scenario record; false for one cut short, longer than its
    // counts, of other class or code, or whose name holds no scenario id.
    static bool read(const std::string& value_name, const void* data, size_t length, rv_scenario_s* out);
    // The stored record widened by the new volume entries (equal id and
    // scenario: filter strings added), written into out.
    static bool merge_with(const rv_scenario_s& stored, uint32_t count, const fs_root_dirs_on_volume_c* volumes,
                           fs_serial_data_c* out);
    // The stored record without the listed root directories (removal kind 0)
    // or filter strings (kind 1); out stays empty when nothing is left.
    static bool exclude(const rv_scenario_s& stored, const std::vector<const fs_root_dir_info_c*>& list,
                        fs_serial_data_c* out);
  };
  struct rv_data_s {
    std::vector<rv_scenario_s> scenarios;
    // Every scenario record; false at the first unreadable one.
    bool load_from_reg();
  };
  // A group record: the op_create_group message.
  struct rv_group_s {
    uint16_t group_id = 0;
    std::string directory;  // the driver's form, "\??\..."
    uint64_t value = 0;
    uint32_t flags = 0;
    // False for a record cut short, longer than its fields, of other class
    // or code, or with a directory of 0 or more than 4095 bytes.
    static bool read(const void* data, size_t length, rv_group_s* out);
  };

  fs_revival_c() = default;
  ~fs_revival_c();
  fs_revival_c(const fs_revival_c&) = delete;
  fs_revival_c& operator=(const fs_revival_c&) = delete;

  // The next record of the key: true with its name and data, false at the
  // end or on an error. Names that do not begin with '@' are skipped.
  bool _foreach_reg_value(const char16_t* key);
  const std::string& name() const { return _name; }
  const std::vector<unsigned char>& data() const { return _data; }

  static bool in_use();
  static void set_in_use(bool on);
  static bool recollecting();
  static void set_recollecting(bool on);

  static bool ensure_keys();
  static bool store_group(uint16_t group_id, const void* bytes, size_t length);
  static bool has_group(uint16_t group_id);
  static bool remove_group(uint16_t group_id);
  static bool find_scenario(uint32_t scenario_id);
  // The stored root directory of the scenario at that path (a drive path).
  static bool find_dir(uint32_t scenario_id, const char* path, rv_dir_info_s* out);
  // The first stored volume of that exact GUID path.
  static bool find_volume(const std::string& guid_path, rv_dir_volume_s* out);
  // Writes or widens the scenario's record.
  static bool save_dirs(uint16_t group_id, uint32_t scenario_id, uint32_t count,
                        const fs_root_dirs_on_volume_c* volumes);
  // The scenario's record as stored (true with its bytes), so that a widening
  // the driver refuses can be undone with write_dirs.
  static bool read_dirs(uint16_t group_id, uint32_t scenario_id, std::vector<unsigned char>* out);
  static bool write_dirs(uint16_t group_id, uint32_t scenario_id, const std::vector<unsigned char>& bytes);
  // Without a list the scenario's record goes; with one it is narrowed.
  static bool delete_dirs(uint16_t group_id, uint32_t scenario_id, const std::vector<const fs_root_dir_info_c*>* list);

  // The value names of a key, in order ("" names skipped).
  static std::vector<std::u16string> value_names(const char16_t* key);

 private:
  plat::reg_key_s* _key = nullptr;
  bool _opened = false;
  uint32_t _index = 0;
  std::string _name;
  std::vector<unsigned char> _data;
};

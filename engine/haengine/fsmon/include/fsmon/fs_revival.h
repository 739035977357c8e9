// The driver's restart records in the registry: the creating message of each
// persistent group ("...\vaze\Parameters\groups", value "@<group>") and the
// root directories of each scenario in it ("...\dirs", value "@g<group>s<scenario>").
// While the restart state is not in use every operation answers false.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture_protocol.h"

class fs_root_dirs_on_volume_c;
class fs_root_dir_info_c;

class fs_revival_c {
 public:
  static constexpr const char16_t* parameters_key = plat::capture::parameters_key;
  static constexpr const char16_t* groups_key = plat::capture::groups_key;
  static constexpr const char16_t* dirs_key = plat::capture::dirs_key;

  static bool in_use();
  static void set_in_use(bool on);
  static bool recollecting();
  static void set_recollecting(bool on);

  static bool ensure_keys();
  static bool store_group(uint16_t group_id, const void* bytes, size_t length);
  static bool has_group(uint16_t group_id);
  static bool remove_group(uint16_t group_id);
  static bool find_scenario(uint32_t scenario_id);
  // Writes the scenario's record; widening a record that exists is not done
  // here and answers false.
  static bool save_dirs(uint16_t group_id, uint32_t scenario_id, uint32_t count,
                        const fs_root_dirs_on_volume_c* volumes);
  // Without a list the scenario's record goes; narrowing it is not done here
  // and answers false.
  static bool delete_dirs(uint16_t group_id, uint32_t scenario_id, const std::vector<const fs_root_dir_info_c*>* list);

  // The value names of a key, in order ("" names skipped).
  static std::vector<std::u16string> value_names(const char16_t* key);
};

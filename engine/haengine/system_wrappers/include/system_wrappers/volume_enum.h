// The host's volumes as volume objects (system_wrappers/volume.h) or names:
// all, fixed, CD-ROM; the system partition a UEFI machine records under
// "SYSTEM\Setup" (often without a letter, so every fixed list adds it); a
// volume by its NT device name; volumes grouped by the disks holding them.
// Results are empty rather than failed; volumes that cannot be opened are
// listed all the same (callers test each handle).
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "system_wrappers/volume.h"

namespace win32::file_system {

// Disk number -> (volume name, extent) pairs sorted by starting offset.
using volumes_by_disk_t = std::map<uint32_t, std::vector<std::pair<std::u16string, disk_extent_s>>>;

std::vector<volume> enum_all_volumes();
std::vector<volume> enum_volumes();
bool enum_fixed_volume_names(std::vector<std::u16string>& names);
std::vector<volume> enum_cdrom_volumes();
bool get_fixed_volumes_dos_device_name(std::vector<std::u16string>& devices);
// "\\?\GLOBALROOT" + "SystemPartition" + "\"; empty when unknown.
std::u16string get_system_volume_global_root_name();
std::u16string system_volume_name();
// The fixed volume of an NT device name (with or without "\\?\GLOBALROOT",
// any case); a volume of an empty name when none has it.
volume volume_from_path(const std::u16string& device_path);
std::map<std::u16string, std::u16string> device_to_drive_map();
volumes_by_disk_t group_volumes_by_disk(std::vector<volume>& volumes);
volumes_by_disk_t fixed_volumes_by_disk(const std::set<uint32_t>& disks);
// Some extent of a lies on a disk of b's extents at a lower offset.
bool lies_before(volume& a, volume& b);

}  // namespace win32::file_system

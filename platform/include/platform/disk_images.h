// Where the host's physical disks live: disk n is the image file
// <host root>/storage/disk<n>.img (platform/storage serves it as the device
// "\\?\PhysicalDrive<n>"). Names are parsed with an overflow check; a name that
// does not parse stands for no disk.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr const char* storage_dir_name = "storage";

// <host root>/storage
std::string storage_dir();
// The number of "disk<n>.img" (decimal digits only, no sign, no leading zero
// unless n is 0); false for any other name or a number beyond 64 bits.
bool parse_disk_image_name(std::string_view file_name, uint64_t* n);
// The number of "PhysicalDrive<n>" (case does not matter), same rules.
bool parse_physical_drive_name(std::string_view name, uint64_t* n);
bool parse_physical_drive_name(std::u16string_view name, uint64_t* n);
// Numbers of the disk images present (regular files), in ascending order.
std::vector<uint64_t> disk_image_numbers();

}  // namespace plat

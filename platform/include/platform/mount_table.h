// The kernel's mount table (/proc/self/mountinfo) with its fields decoded: the
// kernel writes a space, tab, newline and backslash of a path as an octal
// escape ("\040", "\011", "\012", "\134").
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct mount_entry_s {
  std::string id, parent, device;  // device: "major:minor"
  std::string root, point;         // decoded
  std::string fs_type;
};

// The text of a mount table field with its octal escapes decoded; an escape
// that is not three octal digits stays as it stands.
std::string mount_field_decoded(std::string_view field);
// One line of mountinfo; false for a line without its separator " - ".
bool parse_mountinfo_line(std::string_view line, mount_entry_s* entry);
// The mounts of this process's namespace, in the kernel's order (a later one
// at the same point lies over an earlier one).
std::vector<mount_entry_s> read_mount_table(const std::string& file = "/proc/self/mountinfo");

}  // namespace plat

/*
 * Builds the names used by offline synchronisation: the directory under which volumes are mounted,
 * and the file that holds a saved directory snapshot. The mount functions build on each other,
 * from a root per scenario to one directory per volume, while the provider at the end hands out
 * snapshot names and passes root lookups to a callback.
 */
#include "sync/oob_paths.h"

#include <cctype>
#include <cstdio>

#include "utl/path.h"

namespace oob_n {

// Only the first character of storage is examined, then that of the spool directory; if neither is
// a letter the result is empty. Storage "d:/x" and scenario 12 give "D:\OfflineSyncMountPoint\12".
std::string mount_root(const char* storage, const std::string& spool_dir, uint32_t scenario_id) {
  char drive = 0;
  if (storage && std::isalpha(static_cast<unsigned char>(storage[0])))
    drive = storage[0];
  else if (!spool_dir.empty() && std::isalpha(static_cast<unsigned char>(spool_dir[0])))
    drive = spool_dir[0];
  if (!drive) return {};
  return std::string(1, char(std::toupper(static_cast<unsigned char>(drive)))) + ":\\OfflineSyncMountPoint\\" +
         std::to_string(scenario_id);
}

std::string mount_name(const std::string& display) {
  std::string name;
  if (display.size() > 3 && display.compare(0, 3, "\\\\?") == 0) {
    char standard[path_n::max_path] = "";
    path_n::standard_dir_path(display.c_str(), standard, sizeof standard, false);
    const std::string s = standard;
    // Drops the four characters of the "\\?\" prefix. For other display names the first character
    // is enough: "E:\" becomes "E_Volume".
    name = s.size() > 4 ? s.substr(4) : std::string();
  } else if (!display.empty()) {
    name = std::string(1, display[0]) + "_Volume";
  }
  // One component below the mount root, whatever the display path held.
  for (char& c : name)
    if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  // Replaced so that the name cannot climb out of the mount root.
  for (size_t at = name.find(".."); at != std::string::npos; at = name.find("..")) name.replace(at, 2, "__");
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
  if (name.empty() || name == "_") name = "_Volume";
  return name;
}

// The plain name is tried first, then numbered ones. With running at 5 and the plain name taken,
// the next try ends in "5" and running becomes 6; the caller keeps that value, so later calls do
// not retry used numbers.
std::string mount_dir(const std::string& root, const std::string& display, uint32_t& running,
                      const std::function<bool(const std::string&)>& exists) {
  const std::string base = root + "\\" + mount_name(display);
  std::string dir = base;
  // Bounded: the running number only grows.
  while (exists && exists(dir) && running < UINT32_MAX) dir = base + std::to_string(running++);
  return dir;
}

std::string saved_snapshot_name(const std::string& spool_dir, uint64_t host_index, uint64_t root_index) {
  char name[path_n::max_path];
  // Both indexes are cut to 32 bits, so an index of -2 gives the same name whether held in 32 or
  // 64 bits. Host 2 and root 0 give "2_0.dir_snap" in the spool directory.
  std::snprintf(name, sizeof name, "%s/%u_%u.%s", spool_dir.c_str(), static_cast<unsigned>(host_index),
                static_cast<unsigned>(root_index), "dir_snap");
  return name;
}

}  // namespace oob_n

bool oob_dir_snapshot_provider_c::get_file_name(uint64_t host_index, uint64_t root_index, std::string* out) {
  if (_spool_dir.empty()) return false;
  *out = oob_n::saved_snapshot_name(_spool_dir, host_index, root_index);
  return true;
}

bool oob_dir_snapshot_provider_c::get_vss_root_dir_path(uint64_t root_id, std::string* out) {
  return _root_path && _root_path(root_id, out);
}

#include "utl/system_owned_paths.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cim/cim.h"
#include "mtk/sync.h"
#include "platform/host_facts.h"
#include "platform/volume_facts.h"
#include "tlog/zktr.h"
#include "utl/path.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace file_system_info_n {
namespace {

struct special_file_row_s {
  const char* wmi_class;
  const char* fallback;
};
constexpr special_file_row_s special_files[] = {
    {"Win32_Pagefile", "pagefile.sys"},
    {"Win32_Hiberfil", "hiberfil.sys"},
};

struct special_dir_row_s {
  int first, last;
  const char* name;
  const char* second;
  int shell_folder;  // 0: none
};
constexpr special_dir_row_s special_dirs[] = {
    {1, 17, "System Volume Information", nullptr, 0},
    {1000, 1100, "System Volume Information", nullptr, 0},
    {1, 9, "RECYCLER", "RECYCLED", csidl_bitbucket},
    {12, 17, "$RECYCLE.BIN", nullptr, csidl_bitbucket},
    {18, 40, "dev", nullptr, 0},
    {18, 40, "sys", nullptr, 0},
    {18, 40, "tmp", nullptr, 0},
    {18, 40, "proc", nullptr, 0},
};

struct tmp_dir_row_s {
  int first, last;
  const char* name;
};
constexpr tmp_dir_row_s tmp_dirs[] = {
    {1, 17, "Temporary Internet Files"},
    {1000, 1100, "Temporary Internet Files"},
};

// A WMI enumeration that keeps failing is given up after this many failed fetches.
constexpr int max_failed_fetches = 3;

bool applies(int first, int last) {
  const int code = sys_info_n::os_ver();
  return code >= first && code <= last;
}

bool long_prefixed(const char* text) { return std::strncmp(text, "\\\\?\\", 4) == 0; }

// '\' turned into '/' unless the text is a "\\?\" path.
std::string slashed(std::string text) {
  if (!long_prefixed(text.c_str()))
    for (char& c : text)
      if (c == '\\') c = '/';
  return text;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// dir without its trailing separator is a proper prefix of path (case
// ignored) that path continues with a separator; with allow_end also path
// itself.
bool lies_below(const char* dir, const char* path, bool allow_end) {
  return path_n::is_file_in_dir(dir, path, false, allow_end);
}

bool in_list(string_list_c& list, const char* text, bool case_sensitive) {
  return text && list.find_string(text, case_sensitive) != nullptr;
}

}  // namespace

// --- special paths -------------------------------------------------------------------------

bool get_special_paths(const char* root, string_list_c& files, string_list_c& dirs) {
  ZKTR_ENTRY("file_system_info_n::get_special_paths");
  if (!root) {
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve special paths. The root path is not specified.\n");
    return false;
  }
  if (std::strlen(root) >= max_special_root) {
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve special paths. The root path is too long. Path %s, max len %d.\n", root,
               int(max_special_root));
    return false;
  }
  if (!drives_initialized()) {
    ZKTR_PRINT(TR_ERROR,
               "Unable to retrieve special paths. Drive list is not initialized. Input param path is %s.\n", root);
    return false;
  }
  const bool guid_root = path_n::is_volume_guid_path(root, true);
  const char sep = guid_root ? '\\' : '/';
  std::string norm = root;
  if (!guid_root) norm = slashed(norm);
  if (norm.empty() || norm.back() != sep) norm += sep;

  char drive[path_n::max_path] = {};
  if (!guid_root && !path_n::drive_name_from_path(norm.c_str(), drive)) {
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve special paths. Need full path. Path specified is %s.\n", root);
    return false;
  }
  const bool direct = _get_direct_special_paths(norm.c_str(), files, dirs);

  bool mounted = false;
  mtk_lock_c lock(drive_list_lock());
  utl_stream_c volume;
  if (guid_root || !drive_volume_name(drive, volume) || !*volume.c_str()) {
    ZKTR_PRINT(TR_ERROR,
               "Unable to retrieve special paths from mounted disks. No volume name for drive %s, in root path %s.\n",
               drive, norm.c_str());
  } else {
    string_list_c visited;
    visited.add_string(volume.c_str());
    const size_t drive_len = std::strlen(drive);
    const std::string filter =
        std::string(volume.c_str()) + (norm.size() > drive_len ? norm.substr(drive_len) : std::string());
    mounted = get_mounted_points(1, norm.c_str(), volume.c_str(), filter.c_str(), visited, files, dirs);
  }
  return direct && mounted;
}

bool _get_direct_special_paths(const char* dir, string_list_c& files, string_list_c& dirs) {
  ZKTR_ENTRY("file_system_info_n::_get_direct_special_paths");
  const size_t len = std::strlen(dir);
  if ((len == 3 && dir[1] == ':') || long_prefixed(dir)) {
    char meta[path_n::max_path];
    path_n::combine_full_path(meta, "%s%s", dir, "$Extend/$RmMetadata");
    dirs.add_string(meta);
  }
  string_list_c names;
  for (const auto& row : special_files)
    if (!_get_file_sys_path(dir, row.wmi_class, files)) names.add_string(row.fallback);
  _get_sys_path_by_compare(dir, names, files);

  string_list_c dir_names;
  for (const auto& row : special_dirs) {
    if (!applies(row.first, row.last)) continue;
    if (row.shell_folder && _get_folder_sys_path(dir, row.shell_folder, dirs)) continue;
    dir_names.add_string(row.name);
    if (row.second) dir_names.add_string(row.second);
  }
  _get_sys_path_by_compare(dir, dir_names, dirs);
  return true;
}

bool _get_sys_path_by_compare(const char* dir, string_list_c& names, string_list_c& list) {
  const size_t len = std::strlen(dir);
  const bool dir_ends_with_slash = len && dir[len - 1] == '/';
  for (const char* name = names.first_string(); name; name = names.next_string()) {
    if (dir_ends_with_slash && *name == '/') ++name;
    char full[path_n::max_path];
    path_n::combine_full_path(full, "%s%s", dir, name);
    list.add_string(full);
  }
  return true;
}

bool _get_file_sys_path(const char* dir, const char* wmi_class, string_list_c& list) {
  ZKTR_ENTRY("file_system_info_n::_get_file_sys_path");
  // This host's COM needs no per-thread start; the repository answers directly.
  std::shared_ptr<cim::services> services;
  std::unique_ptr<cim::enumerator> found;
  if (cim::services::connect(".", nullptr, nullptr, "ROOT\\CIMV2", &services) != cim::S_OK ||
      !services || services->exec_query(std::string("SELECT * FROM ") + wmi_class, &found) != cim::S_OK || !found)
    return false;
  bool ok = true;
  int appended = 0;
  int failures = 0;
  for (;;) {
    std::shared_ptr<cim::object> item;
    const cim::HRESULT hr = found->next(&item);
    if (hr == cim::WBEM_S_FALSE) break;
    if (hr != cim::S_OK || !item) {
      // Fetches have no time-out here; a fetch that fails is tried again a
      // few times, then the enumeration ends.
      ok = false;
      if (++failures >= max_failed_fetches) break;
      continue;
    }
    cim::value name;
    if (!item->get("Name", &name) || name.null || name.s.empty()) continue;
    const std::string path = slashed(name.s);
    if (!lies_below(dir, path.c_str(), false)) continue;
    list.add_string(path.c_str());
    ++appended;
  }
  return ok && appended > 0;
}

char* _query_sys_path(int) { return nullptr; }

bool _get_folder_sys_path(const char* dir, int shell_folder, string_list_c& list) {
  char* path = _query_sys_path(shell_folder);
  if (!path) return false;
  const bool inside = lies_below(dir, path, false);
  if (inside) list.add_string(path);
  std::free(path);
  return inside;
}

// --- mount points -------------------------------------------------------------------------

bool _get_direct_mount_points(mount_point_list_t& list, const char* volume_root, const char* filter) {
  ZKTR_ENTRY("file_system_info_n::_get_direct_mount_points");
  if (!volume_root || !*volume_root) return false;
  if (filter && !lies_below(volume_root, filter, true)) {
    ZKTR_PRINT(TR_DEBUG, "Filter path %s is not under volume %s.\n", filter, volume_root);
    return false;
  }
  std::vector<std::string> points;
  if (!plat::find_volume_mount_points(volume_root, &points)) return false;
  std::string root = volume_root;
  if (!is_sep(root.back())) root += '\\';
  for (const std::string& point : points) {
    std::string guid;
    if (!plat::get_volume_name_for_volume_mount_point(root + point, &guid)) guid.clear();
    list.append(guid.c_str(), new std::string(point));
  }
  return true;
}

bool get_mounted_points(int level, const char* dir, const char* volume_guid, const char* filter,
                        string_list_c& visited, string_list_c& files, string_list_c& dirs) {
  ZKTR_ENTRY("file_system_info_n::get_mounted_points");
  int failures = 0;
  mount_point_list_t points;
  _get_direct_mount_points(points, volume_guid, filter);
  char drive[path_n::max_path] = {};
  if (level == 1) path_n::drive_name_from_path(dir, drive);
  for (std::string* rel_text = points.first(); rel_text; rel_text = points.next()) {
    const char* name = points.get_current_name(rel_text);
    const std::string guid = name ? name : "";
    if (in_list(visited, guid.c_str(), true)) continue;
    std::string rel = *rel_text;
    if (!rel.empty() && is_sep(rel.front())) rel.erase(0, 1);
    std::string below = rel;
    if (level == 1) {
      const std::string mount_path = slashed(std::string(drive) + rel);
      if (!lies_below(dir, mount_path.c_str(), false)) continue;
      size_t dir_len = std::strlen(dir);
      if (dir_len && is_sep(dir[dir_len - 1])) --dir_len;
      below = mount_path.substr(dir_len + 1);
    }
    visited.add_string(guid.c_str());
    std::string mounted = dir;
    if (mounted.empty() || mounted.back() != '/') mounted += '/';
    mounted = slashed(mounted + below);
    if (!_get_direct_special_paths(mounted.c_str(), files, dirs)) ++failures;
    const std::string next_filter = guid + rel;
    if (!get_mounted_points(level + 1, mounted.c_str(), guid.c_str(), next_filter.c_str(), visited, files, dirs))
      ++failures;
  }
  points.remove_all();
  return failures == 0;
}

bool drive_info_c::get_drive_mount_points(mount_point_list_t& list, const char* drive) {
  ZKTR_ENTRY("file_system_info_n::drive_info_c::get_drive_mount_points");
  if (!drive || !*drive) return false;
  utl_stream_c root;
  _convert_slash_to_backslash(drive, root);
  mount_point_list_t points;
  const bool ok = _get_direct_mount_points(points, root.c_str(), nullptr);
  for (std::string* rel = points.first(); rel; rel = points.next()) {
    char standard[path_n::max_path];
    path_n::standard_dir_path(rel->c_str(), standard, sizeof standard, true);
    const char* name = points.get_current_name(rel);
    list.append(name ? name : "", new std::string(standard));
  }
  points.remove_all();
  return ok;
}

bool drive_info_c::get_drive_mount_points(int level, string_list_c& visited, mount_point_list_t& list,
                                          const char* volume_root, const char* filter_dir) {
  ZKTR_ENTRY("file_system_info_n::drive_info_c::get_drive_mount_points");
  if (!volume_root || !*volume_root) return false;
  utl_stream_c root, filter;
  _convert_slash_to_backslash(volume_root, root);
  if (filter_dir) _convert_slash_to_backslash(filter_dir, filter);
  const char* filter_text = filter_dir && *filter.c_str() ? filter.c_str() : nullptr;
  mount_point_list_t points;
  const bool ok = _get_direct_mount_points(points, root.c_str(), filter_text);
  if (level == 1) {
    char own[260];
    if (get_volume_name_for_volume_mount_point(root.c_str(), own, sizeof own)) visited.add_string(own);
  }
  for (std::string* rel = points.first(); rel; rel = points.next()) {
    const char* name = points.get_current_name(rel);
    const std::string guid = name ? name : "";
    const std::string full = std::string(root.c_str()) + *rel;
    if (filter_text && !lies_below(filter_text, full.c_str(), true)) continue;
    list.append(guid.c_str(), new std::string(full));
    if (guid.empty() || in_list(visited, guid.c_str(), false)) continue;
    visited.add_string(guid.c_str());
    ZKTR_PRINT(TR_DEBUG, "calling rec for mount volume %s\n", guid.c_str());
    get_drive_mount_points(level + 1, visited, list, guid.c_str(), nullptr);
  }
  points.remove_all();
  return ok;
}

void _convert_slash_to_backslash(const char* text, utl_stream_c& out) {
  if (!text || !*text) return;
  std::string converted = text;
  for (char& c : converted)
    if (c == '/') c = '\\';
  if (converted.back() != '\\') converted += '\\';
  out << converted.c_str();
}

// --- temporary folders and the Windows directory ------------------------------------------------

void get_special_tmp_dirs(const char* drive, string_list_c& names) {
  ZKTR_ENTRY("file_system_info_n::get_special_tmp_dirs");
  if (!drive) return;
  const size_t len = std::strlen(drive);
  if ((len != 2 && len != 3) || drive[1] != ':') return;
  char volume[path_n::max_path];
  if (!get_volume_name_outside_nearest_dir(drive, volume, sizeof volume)) {
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve volume name for %s.\n", drive);
    return;
  }
  char windows[path_n::max_path];
  char windows_volume[path_n::max_path];
  if (!windows_dir_path(windows) ||
      !get_volume_name_outside_nearest_dir(windows, windows_volume, sizeof windows_volume)) {
    ZKTR_PRINT(TR_ERROR, "Unable to retrieve volume name for windows volume.\n");
    return;
  }
  if (!path_n::is_same_volume_guid(volume, windows_volume)) return;
  for (const auto& row : tmp_dirs)
    if (applies(row.first, row.last)) names.add_string(row.name);
}

char* windows_dir_path(char* out) {
  if (!out) return nullptr;
  const std::string dir = plat::system_root();
  // The system's buffer holds 260 characters with the terminator.
  if (dir.empty() || dir.size() >= 260) return nullptr;
  const std::string converted = slashed(dir);
  std::memcpy(out, converted.c_str(), converted.size() + 1);
  return out;
}

void backslash_to_slash(char* text) {
  if (!text) return;
  for (char* p = text; *p; ++p)
    if (*p == '\\') *p = '/';
}

bool is_system_special_name(const char* name, uint32_t attributes) {
  if (!name || !(attributes & 0x100)) return false;
  static const char* const names[] = {"pagefile.sys", "hiberfil.sys", "System Volume Information", "RECYCLER",
                                      "RECYCLED"};
  for (const char* n : names)
    if (utl_n::utf8_stricmp(name, n) == 0) return true;
  return false;
}

}  // namespace file_system_info_n

// What the system owns on a volume and replication must leave alone: the
// page and hibernation files, "System Volume Information", the recycle bins,
// the resource-manager metadata (and "dev", "sys", "tmp", "proc" on UNIX-like
// systems), under a root directory and on every volume mounted below it; and
// the walks over the volumes mounted on a drive.
//
//   string_list_c files, dirs;
//   file_system_info_n::init_drives(false);
//   file_system_info_n::get_special_paths("C:/", files, dirs);
//   // files: "C:/pagefile.sys", "C:/hiberfil.sys"
//   // dirs:  "C:/$Extend/$RmMetadata", "C:/System Volume Information"
//
// Paths are given and returned with '/' separators, except those that begin
// with "\\?\" (volume GUID paths), which keep '\'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "utl/file_system_info.h"
#include "utl/string_list.h"

class utl_stream_c;

namespace file_system_info_n {

// Roots longer than this are refused.
inline constexpr size_t max_special_root = 4096;
// The shell's recycle-bin folder.
inline constexpr int csidl_bitbucket = 10;

// Lists the special files and directories under root (see above); false when
// the root is refused or a part of the walk failed (the lists keep what was
// found).
bool get_special_paths(const char* root, string_list_c& files, string_list_c& dirs);
// The temporary folders to leave out on drive ("C:" or "C:\"), appended to
// names when the drive holds the Windows directory.
void get_special_tmp_dirs(const char* drive, string_list_c& names);

bool _get_direct_special_paths(const char* dir, string_list_c& files, string_list_c& dirs);
// The paths WMI reports for a class that lie inside dir; false when the query
// failed or found none.
bool _get_file_sys_path(const char* dir, const char* wmi_class, string_list_c& list);
bool _get_folder_sys_path(const char* dir, int shell_folder, string_list_c& list);
// The path of a shell folder (a malloc'ed copy), or null. This host has no
// shell folders: always null.
char* _query_sys_path(int shell_folder);
bool _get_sys_path_by_compare(const char* dir, string_list_c& names, string_list_c& list);
// The folders at which volumes are mounted on volume_root: one entry a mount
// point, named with the mounted volume's GUID name (empty when it cannot be
// read), its value the folder relative to volume_root. With a filter, false
// unless volume_root holds the filter path.
bool _get_direct_mount_points(mount_point_list_t& list, const char* volume_root, const char* filter);
// The special paths of every volume mounted below dir, each volume once.
bool get_mounted_points(int level, const char* dir, const char* volume_guid, const char* filter,
                        string_list_c& visited, string_list_c& files, string_list_c& dirs);
// '/' turned into '\', one '\' at the end; nothing for an empty text.
void _convert_slash_to_backslash(const char* text, utl_stream_c& out);
// The Windows directory ('/' separators) into out (max_path bytes); null when
// it cannot be read.
char* windows_dir_path(char* out);
// Every '\' of text becomes '/'.
void backslash_to_slash(char* text);
// True for the names of the system's own files and folders, given attributes
// with bit 0x100 set.
bool is_system_special_name(const char* name, uint32_t attributes);

}  // namespace file_system_info_n

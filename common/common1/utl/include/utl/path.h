// Engine paths: the one standard UTF-8 form every path is kept, compared and
// sent in, the UTF-16 long form the file interfaces take, and the special
// kinds of path (volume GUID, shadow copy, UNC, named stream, raw volume).
//
//   char p[path_n::max_path];
//   path_n::standard_dir_path("c:\\dir\\\\sub\\", p, sizeof p, true);  // "c:/dir/sub"
//
// Text code: only the volume and final-name look-ups at the end ask the host
// (its drive and volume table). Path buffers hold max_path bytes, wide buffers
// max_path wide characters.
#pragma once
#include <cstddef>
#include <string>

class utl_stream_c;

namespace path_n {

inline constexpr size_t max_path = 4096;
// The suffix that names the raw volume holding the directory before it.
inline constexpr const char* volume_pseudo_suffix = "$$zk-volume";

// The standard form of src into dst (size bytes). With strip_prefix a "\\?\"
// before a drive path is dropped; a volume GUID path always keeps it.
void standard_dir_path(const char* src, char* dst, size_t size, bool strip_prefix);
// Removes "." and ".." components in place.
void _normalize_path(char* buf, size_t size);

// The wide form of path into wide (max_path units), with the long-path prefix
// when long_prefix is set; empty on empty input or failed conversion. Returns wide.
char16_t* path_to_wide_char_path(const char* path, char16_t* wide, bool long_prefix);
// UTF-8 form of a wide path into out (max_path bytes); empty on failure. Returns out.
char* wide_char_path_to_path(const char16_t* wide, char* out);
// printf into dst (max_path bytes); "X://" at the start becomes "X:/". Returns dst.
char* combine_full_path(char* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Just after the last '/' (and, without slash_only, the last '\' when later);
// the path itself when there is none.
const char* file_from_path(const char* path, bool slash_only = false);
// out gets the path up to and including its last '/' (empty when none).
const char* dir_from_path(const char* path, utl_stream_c& out);
// The parent with '/' separators, or the converted path itself at a root.
std::string parent_dir_path(const char* path);
// The root of path ("D:\", "\\srv\sh\", "\\?\C:\", volume GUID root + '\')
// into dst (max_path bytes).
bool drive_name_from_path(const char* path, char* dst);
// "\\server\share\" (or "\\?\UNC\server\share\") into dst (max_path bytes);
// null for a path that is not UNC.
char* unc_share_root(const char* path, char* dst);

bool is_full_path_name(const char* path);
// Without any_depth only the bare root (\\?\Volume{GUID} with or without '\').
bool is_volume_guid_path(const char* path, bool any_depth);
// The text after the GUID root and its separator; null for other paths.
const char* volume_guid_relative_path(const char* path);
bool is_same_volume_guid(const char* path, const char* volume_root);
bool is_unc_path(const char* path);
bool is_shadow_copy_path(const char* path);
const char* shadow_copy_relative_path(const char* path);
// The shadow-copy root without trailing separator into dst; null for other paths.
char* get_root_volumeshadowcopy(const char* path, char* dst);
bool is_volume_pseudo_path(const char* path);
// Rewrites a path ending in "$$zk-volume" to the volume's device path
// ("\\.\C:", "\\?\C:", the volume GUID root); false and unchanged otherwise,
// false also for a mount-point directory no volume is known to be mounted at.
bool volume_pseudo_path_to_device_path(utl_stream_c& path);
bool volume_pseudo_path_to_device_path(char16_t* wide);
const char* to_backslash_path(const char* path, utl_stream_c& out);

// True when candidate names a stream of file (or, with allow_equal, when
// candidate is file and is itself a stream path).
bool is_stream_in_path(const char* file, const char* candidate, bool allow_equal);
// The file part of a stream path into dst (max_path bytes).
bool stream_path_to_file(const char* stream_path, char* dst);
bool is_file_in_dir(const char* dir, const char* path, bool case_sensitive = false,
                    bool allow_equal = false);
// 0 when both name the same place, ignoring case.
int pathcmp(const char* a, const char* b);
// True when a component of the path is another entry's short (8.3) alias
// (platform/short_names.h), not a name of its own. A path that resolves to
// nothing is not one; *failed is set when the test cannot tell (null path,
// a look-up error other than not found).
bool is_short_name(const char* path, bool* failed = nullptr);

// --- volumes, mount points and final names ---------------------------------------

// For a path holding "Volume{...}": its first mount path followed by the rest,
// with '\' separators, into dst. *size is set to the length needed plus 1
// (0 on failure); false when the size given was smaller.
bool realpath(const char* path, char* dst, int* size);
// A volume GUID path as its first mount path plus the rest (dst max_path bytes).
bool volume_guid_path_to_mount_path(const char* path, char* dst);
// True when a volume is mounted at the directory; out gets its GUID name.
bool dir_is_mount_point(const char* path, utl_stream_c& out);
// True when the path's final name (links resolved) differs from it; out gets it.
bool get_final_path_name(const char* path, utl_stream_c& out);
// True when the path is the root of a volume (a drive root, a volume GUID root
// or a mount point).
bool is_volume_root(const char* path);
// The function's address in a module that is already loaded, or null.
void* is_dll_func_available(const char16_t* module, const char* function);

}  // namespace path_n

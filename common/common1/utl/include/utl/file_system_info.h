// The local drives and volumes: the cached drive list with one record per
// fixed or remote drive, the file-system type of the drive holding a path,
// compression support, read-only volumes, substituted drives, volume GUID
// names and mount points.
//
//   file_system_info_n::init_drives(false);
//   if (file_system_info_n::path_fs_type("D:/data") == file_system_info_n::fs_ntfs) ...
//
// The list is process-wide and guarded by one lock. Look-ups that name a
// drive or volume copy the text out, so a later rebuild or refresh of the
// list cannot pull it from under the caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class mtk_crit_section_c;
class utl_stream_c;
class string_list_c;
template <class T>
class ptr_string_list_ct;

namespace file_system_info_n {

// One-character file-system type codes.
inline constexpr uint32_t fs_none = '-';
inline constexpr uint32_t fs_unknown = '?';
inline constexpr uint32_t fs_fat = 'F';
inline constexpr uint32_t fs_ntfs = 'N';
inline constexpr uint32_t fs_refs = 'E';
inline constexpr uint32_t fs_remote_ntfs = 'R';
inline constexpr uint32_t fs_unix = 'U';

const char* fs_type_name(uint32_t code);

// One entry a mount point, named with the mounted volume's GUID name, its
// value an owned path (utl/system_owned_paths.h).
using mount_point_list_t = ptr_string_list_ct<std::string>;

// One drive, as it was when the record was built.
class drive_info_c {
 public:
  drive_info_c();
  virtual ~drive_info_c();
  drive_info_c(const drive_info_c&) = delete;
  drive_info_c& operator=(const drive_info_c&) = delete;

  // Fills the record for a drive root ("C:\"); false for drives that are not
  // listed (unknown, without root, removable, CD-ROM).
  bool init(const char* drive);
  void clear();
  bool _is_subst_drive() const;
  bool _is_third_party_drive() const;
  const char* _drive_type_name() const;
  // The report line of the drive list.
  void _print(utl_stream_c& line) const;
  // The volume report, traced; true.
  bool print_volume_info() const;
  void volume_report(utl_stream_c& out) const;
  // Builds a record for the drive and traces its volume report; false for an
  // empty name or a drive whose record cannot be built.
  static bool print_volume_info(const char* drive_name);
  // The volumes mounted on a drive, their folders relative to it
  // (utl/system_owned_paths.cpp).
  static bool get_drive_mount_points(mount_point_list_t& list, const char* drive);
  // Every volume mounted below volume_root, at any depth, with its full path;
  // visited bounds the walk to one visit a volume.
  static bool get_drive_mount_points(int level, string_list_c& visited, mount_point_list_t& list,
                                     const char* volume_root, const char* filter_dir);

  char* _drive_name = nullptr;
  char* _volume_name = nullptr;
  uint32_t _fs_type = fs_none;
  uint32_t _fs_flags = 0;
  uint32_t _bytes_per_sector = 0;
  uint32_t _drive_type = 0;
  char* _dos_device = nullptr;
};

// --- the drive list ----------------------------------------------------------------

bool init_drives(bool force);
bool _init();
// Appends the root of every drive to list; no cache, no lock.
bool _init(string_list_c& list);
void release_drives();
// Whether the list is built, and its lock (re-entrant).
bool drives_initialized();
mtk_crit_section_c* drive_list_lock();
// The first listed drive's name copied into name; false when there is none.
bool first_drive(utl_stream_c& name);
// With prev, positions the list on that drive first; then the drive after
// the list's position. False when there is none.
bool next_drive(const char* prev, utl_stream_c& name);
uint32_t refresh_drive(const char* path);
uint32_t path_fs_type(const char* path);
bool is_compression_supported(const char* path);
// The volume GUID name of the path's drive copied into name.
bool drive_volume_name(const char* path, utl_stream_c& name);
bool is_drive_substituted_drive(const char* path);
uint32_t drive_type(const char* path);
// The drive report, traced; the text is also appended to out when given.
void print(bool verbose, utl_stream_c* out = nullptr);
// The common type code of the listed drives.
uint32_t common_fs_type();

// --- volume queries (no cache) -----------------------------------------------------------

bool is_volume_readonly(const char* path);
bool get_volume_name_for_volume_mount_point(const char* path, char* out, size_t size);
bool get_volume_name_outside_nearest_dir(const char* path, char* out, size_t size);

struct mount_point_find_s;
using mount_point_find_t = mount_point_find_s*;
inline constexpr mount_point_find_t invalid_find_handle = nullptr;

mount_point_find_t find_first_volume_mount_point(const char* root, char* out, size_t size);
bool find_next_volume_mount_point(mount_point_find_t handle, char* out, size_t size);
void find_volume_mount_point_close(mount_point_find_t handle);

// "fat", "ntfs", "refs" or "unknown".
const char* fs_name_of_path(const char* path);
// Levels 0 and 1 accept NTFS and ReFS, level 4 NTFS only, others nothing.
bool is_path_fs_accepted(const char* path, int level);

}  // namespace file_system_info_n

// What a Windows reparse point carries beyond what a Linux symbolic link
// shows: whether a link is a junction or a symbolic link, a mount point's tag,
// its owner GUID and raw reparse data. The link itself is a real symlink(2)
// (user extended attributes cannot be set on one), so these facts are kept
// under the host root, one small file per link keyed by its host path:
//   <host root>/reparse/<hash of the link's host path>
// A link without an entry is a plain symbolic link.
//
//   plat::reparse_info_s j;
//   j.kind = plat::reparse_kind_junction;
//   j.tag = plat::IO_REPARSE_TAG_MOUNT_POINT;
//   plat::set_reparse_info("/srv/c/data/j", j);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

inline constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003u;
inline constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;
// The reparse kinds of the file layer.
inline constexpr uint32_t reparse_kind_symlink = 1;
inline constexpr uint32_t reparse_kind_mount_point = 2;
inline constexpr uint32_t reparse_kind_junction = 3;
// Tag-specific data a reparse point holds at most.
inline constexpr size_t max_reparse_data = 16384;

struct reparse_info_s {
  uint32_t kind = 0;
  uint32_t tag = 0;
  uint8_t guid[16] = {};
  std::vector<uint8_t> data;
};

// <host root>/reparse
std::string reparse_store();
// Records the facts of the entry at host_path (which must exist; it is not
// followed). False with the last error set (ERROR_FILE_NOT_FOUND,
// ERROR_INVALID_PARAMETER for data above max_reparse_data).
bool set_reparse_info(const std::string& host_path, const reparse_info_s& info);
// False with ERROR_NOT_A_REPARSE_POINT when nothing is recorded.
bool get_reparse_info(const std::string& host_path, reparse_info_s* out);
// True also when nothing was recorded.
bool remove_reparse_info(const std::string& host_path);

}  // namespace plat

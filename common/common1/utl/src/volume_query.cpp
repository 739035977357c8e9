/*
 * Answers questions about the volume a path lies on, first reducing the path to its volume root
 * and then asking the platform layer about that root; a failed step gives 0 or false, apart from
 * the system version test, which has its own default.
 */
#include "utl/volume_query.h"

#include <string>

#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/volume_facts.h"
#include "tlog/zktr.h"
#include "utl/path.h"

namespace file_manipulation_n {

namespace {

// The root of path ("C:\\", a volume GUID root, a share root).
bool volume_root_of(const char* path, std::string* root) {
  char drive[path_n::max_path];
  if (!path_n::drive_name_from_path(path, drive)) return false;
  *root = drive;
  return true;
}

}  // namespace

uint32_t bytes_per_sector(const char* path, uint32_t* cluster_size) {
  ZKTR_ENTRY("file_manipulation_n::bytes_per_sector");
  if (cluster_size) *cluster_size = 0;
  std::string root;
  if (!path || !volume_root_of(path, &root)) {
    ZKTR_PRINT(TR_NOTE, "error getting drive name from path %s", path ? path : "");
    return 0;
  }
  // Volumes of these four kinds give 0 without being queried, so the result alone does not tell
  // them from a failure.
  switch (plat::get_drive_type(root)) {
    case plat::DRIVE_UNKNOWN:
    case plat::DRIVE_NO_ROOT_DIR:
    case plat::DRIVE_REMOVABLE:
    case plat::DRIVE_CDROM:
      return 0;
    default:
      break;
  }
  uint32_t sectors_per_cluster = 0;
  uint32_t sector = 0;
  if (!plat::get_disk_free_space(root, &sectors_per_cluster, &sector, nullptr, nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to get volume %s size (%d)\n", root.c_str(), int(plat::last_error()));
    return 0;
  }
  // With 512-byte sectors and 8 sectors to a cluster this gives 4096.
  if (cluster_size) *cluster_size = sector * sectors_per_cluster;
  return sector;
}

bool is_volume_support_sparse(const char* path) {
  return volume_has_fs_flags(path, fs_supports_sparse_files);
}

bool volume_has_fs_flags(const char* path, uint32_t flags) {
  ZKTR_ENTRY("file_manipulation_n::volume_has_fs_flags");
  std::string root;
  if (!path || !volume_root_of(path, &root)) return false;
  uint32_t have = 0;
  if (!plat::get_volume_information(root, nullptr, &have)) return false;
  // Every requested bit must be there: have 6 passes flags 2 or 6 but fails 3, and flags 0 passes
  // on any volume whose information can be read.
  return (have & flags) == flags;
}

bool is_nt6_or_later() {
  plat::os_version_record_s version;
  // An unreadable version counts as a new system.
  if (!plat::get_version_ex(&version, false)) return true;
  return version.major >= 6;
}

}  // namespace file_manipulation_n

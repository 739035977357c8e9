// Questions about the volume that holds a path and about the system: sector
// and cluster size, file-system flags such as sparse support, and whether the
// system is of version 6 or later. None of them keeps state.
//
//   uint32_t cluster = 0;
//   uint32_t sector = file_manipulation_n::bytes_per_sector("C:/data/x", &cluster);
#pragma once
#include <cstdint>

namespace file_manipulation_n {

// File-system flag of volumes that keep sparse files.
inline constexpr uint32_t fs_supports_sparse_files = 0x40;

// Sector size of the path's volume, 0 when unknown (no root, removable or
// CD-ROM drive, failed query). cluster_size (when given) gets the cluster
// size, 0 in the same cases.
uint32_t bytes_per_sector(const char* path, uint32_t* cluster_size);
// True when the path's volume keeps sparse files.
bool is_volume_support_sparse(const char* path);
// True when the file-system flags of the path's volume hold every one of flags.
bool volume_has_fs_flags(const char* path, uint32_t flags);
// False only when the system's version is known to be below 6.
bool is_nt6_or_later();

}  // namespace file_manipulation_n

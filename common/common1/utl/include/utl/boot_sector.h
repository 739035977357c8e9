// Fitting a copied boot sector to the replica disk it was written to, the
// replica mark of replicated volumes, total sector counts, and growing a
// volume's file system. NTFS, FAT32 and FAT boot sectors only.
//
// Boot sectors are byte buffers; volumes are image files (or block devices)
// opened as host file descriptors.
#pragma once
#include <cstddef>
#include <cstdint>

namespace storage_info_n {

inline constexpr uint16_t boot_signature = 0xAA55;
// Written in place of the boot signature on a replica: 0x4B at 510, 0x5A at 511.
inline constexpr uint16_t replica_mark = 0x5A4B;
inline constexpr size_t boot_sector_size = 512;

// The disk geometry as the disk's geometry query returns it.
struct disk_geometry_s {
  int64_t cylinders = 0;
  uint32_t media_type = 0;
  uint32_t tracks_per_cylinder = 0;
  uint32_t sectors_per_track = 0;
  uint32_t bytes_per_sector = 0;
};

// Built by the caller: the target disk's geometry, the file-system name
// ("NTFS", "FAT32", "FAT", zero-padded) and whether to write the standard
// signature (true) or the replica mark (false).
struct volume_geometry_s {
  disk_geometry_s geometry;
  char16_t fs_name[16] = {};
  bool restore_signature = false;
};

// 1 changed, 0 already right, -1 unsupported file system, -2 buffer shorter
// than 512 bytes.
int correct_boot_sector(uint8_t* boot_sector, size_t size, const volume_geometry_s& geometry,
                        const uint8_t* reference);
int _correct_boot_sector_ntfs(uint8_t* boot_sector, size_t size, const volume_geometry_s& geometry,
                              const uint8_t* reference);
int _correct_boot_sector_fat32(uint8_t* boot_sector, size_t size, const volume_geometry_s& geometry,
                               const uint8_t* reference);
int _correct_boot_sector_fat(uint8_t* boot_sector, size_t size, const volume_geometry_s& geometry,
                             const uint8_t* reference);

bool get_volume_total_sectors(const uint8_t* boot_sector, const char16_t* fs_name, uint64_t* total);
// *consistent is false exactly when the sector carries the replica mark; a
// null or empty name counts as NTFS. False for other file systems.
bool consistency_of_bs(const uint8_t* boot_sector, const char16_t* fs_name, bool* consistent);
// Grows the file system of the volume at path (an image file or device, or an
// engine path that maps to one) to new_total sectors; the volume must already
// hold that many sectors.
bool extend_volume(const char* path, uint64_t new_total);
// The geometry of an open disk (an image file: its size in 512-byte sectors
// over one cylinder of 255 heads and 63 sectors per track).
bool get_drive_geometry(int handle, disk_geometry_s* out);

}  // namespace storage_info_n

namespace file_system_info_n {

// The file-system name of an open volume ("NTFS", "FAT32", "FAT", or the
// host's own name such as "ext4") into out, at most 15 characters.
bool fs_name_by_handle(char16_t out[16], int handle);

}  // namespace file_system_info_n

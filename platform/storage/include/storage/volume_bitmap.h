// The cluster bitmap and the growth of the volumes of the disk images
// (storage/volume_device.h), as device_io_control answers them on a volume
// handle:
//   FSCTL_GET_VOLUME_BITMAP: for a FAT12/16/32 volume computed from its first
//     FAT in the image (logical cluster 0 is the first data cluster, FAT entry
//     2); for other file systems from the bitmap kept beside the volume
//     (<host root>/storage/vol/<id>.bitmap, one bit per cluster, lowest bit
//     first; clusters past its end are free), its cluster count the NTFS or
//     exFAT boot sector's, else the file's bits. A volume with neither gets
//     ERROR_INVALID_FUNCTION.
//   FSCTL_EXTEND_VOLUME: an NTFS boot sector's total sectors rewritten (and its
//     backup copy put in the sector after the new end); refused
//     (ERROR_INVALID_PARAMETER) below the current total or when the backup
//     sector would not fit in the partition, ERROR_INVALID_FUNCTION for
//     another file system.
// faults.cfg "volume<k>.bitmap" and "volume<k>.extend" make them fail.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace plat::storage {

inline constexpr uint32_t FSCTL_GET_VOLUME_BITMAP = 0x0009006F;
inline constexpr uint32_t FSCTL_EXTEND_VOLUME = 0x000900F0;

struct STARTING_LCN_INPUT_BUFFER {
  int64_t StartingLcn;
};
// The answer: StartingLcn rounded down to a multiple of 8, BitmapSize the
// clusters from there to the volume's end, then as many bitmap bytes as the
// output holds (ERROR_MORE_DATA when that is not all of them).
struct VOLUME_BITMAP_BUFFER {
  int64_t StartingLcn;
  int64_t BitmapSize;
  uint8_t Buffer[1];
};
inline constexpr size_t volume_bitmap_header = offsetof(VOLUME_BITMAP_BUFFER, Buffer);
static_assert(volume_bitmap_header == 16);

// Where a FAT volume keeps its table and clusters, from its boot sector.
struct fat_layout_s {
  uint32_t entry_bits = 0;   // 12, 16 or 32
  uint64_t fat_offset = 0;   // bytes from the volume's start to the first FAT
  uint64_t data_offset = 0;  // bytes to logical cluster 0
  uint64_t clusters = 0;
  uint32_t cluster_size = 0;
};
// False for a sector that is no FAT boot sector, or whose FAT or data area
// would not lie within volume_length bytes.
bool read_fat_layout(const uint8_t* boot, size_t size, uint64_t volume_length, fat_layout_s* out);
// Reads n bytes at a volume offset; false when it cannot.
using volume_reader_t = std::function<bool(uint64_t at, uint8_t* buffer, size_t n)>;
// The used bits of logical clusters [start, start + count) (count bounded by
// the layout's clusters) into bits, which gets (count + 7) / 8 bytes; false
// when the FAT cannot be read.
bool fat_cluster_bits(const fat_layout_s& layout, uint64_t start, uint64_t count, const volume_reader_t& read,
                      std::vector<uint8_t>* bits);

// The bitmap kept for a volume of the model (any name form open_volume takes,
// a trailing backslash allowed); false for a name of no model volume.
bool set_volume_bitmap(std::u16string_view name, const std::vector<uint8_t>& bits);

}  // namespace plat::storage

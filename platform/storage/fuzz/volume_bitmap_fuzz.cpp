// A partition's bytes are whatever the disk holds: the cluster bitmap computed
// from its FAT never reads outside the partition and never marks a cluster the
// volume lacks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/volume_bitmap.h"

namespace st = plat::storage;

// The input is the partition's start; the rest of it reads as zeros.
constexpr uint64_t partition_length = 64ull << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  st::fat_layout_s f;
  if (!st::read_fat_layout(data, size, partition_length, &f)) return 0;
  if (f.entry_bits != 12 && f.entry_bits != 16 && f.entry_bits != 32) std::abort();
  if (!f.cluster_size || f.data_offset > partition_length ||
      f.clusters * f.cluster_size > partition_length - f.data_offset)
    std::abort();
  const auto read = [&](uint64_t at, uint8_t* buffer, size_t n) {
    if (at > partition_length || n > partition_length - at) std::abort();
    std::memset(buffer, 0, n);
    if (at < size) std::memcpy(buffer, data + at, std::min<size_t>(n, size - size_t(at)));
    return true;
  };
  // Two chunks, the second from a byte inside the volume.
  for (uint64_t start : {uint64_t(0), f.clusters / 2 & ~uint64_t(7)}) {
    std::vector<uint8_t> bits;
    if (!st::fat_cluster_bits(f, start, 1 << 16, read, &bits)) std::abort();
    const uint64_t count = std::min<uint64_t>(1 << 16, f.clusters - start);
    if (bits.size() != (count + 7) / 8) std::abort();
    if (count % 8 && bits.back() >> (count % 8)) std::abort();
  }
  return 0;
}

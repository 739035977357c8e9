// A partition's first sectors are whatever the disk holds: any bytes must read
// as a file system with figures that agree with each other, or as none.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "storage/vds.h"

namespace vds = plat::vds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vds::file_system_facts_s f;
  if (!vds::read_boot_sector(data, size, &f)) {
    if (f.type != vds::VDS_FST_UNKNOWN || f.total_units || !f.label.empty()) std::abort();
    return 0;
  }
  if (!f.unit_size || (f.unit_size & (f.unit_size - 1))) std::abort();
  if (f.label.size() > 11) std::abort();
  for (char c : f.label)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
  // What follows the first sector stands for the FAT.
  const size_t fat = size > 512 ? size - 512 : 0;
  if (vds::count_free_clusters(f, data + 512, fat) > f.total_units) std::abort();
  return 0;
}

// A snapshot-volume mapping file as a peer or a crash may leave it: read
// bounded, all or nothing, and a form read back writes the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ec2/ec2_snapshot_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ec2_snapshot_volume_info info;
  if (!info.read(bytes)) {
    if (!info.records.empty()) std::abort();
    return 0;
  }
  if (!bytes.empty() && info.write() != bytes) std::abort();
  return 0;
}

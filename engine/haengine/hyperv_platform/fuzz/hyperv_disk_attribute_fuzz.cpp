// A disk record read back from bytes of any length: fewer than 32 are
// refused, 32 or more read the first 32, which write back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hyperv_platform/disk_attribute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2v::disk_attribute a;
  const bool ok = a.read(data, size);
  if (ok != (size >= p2v::disk_attribute::stored_size)) std::abort();
  if (!ok) return 0;
  std::string back;
  a.write(back);
  if (back.size() != p2v::disk_attribute::stored_size || std::memcmp(back.data(), data, back.size()) != 0)
    std::abort();
  return 0;
}

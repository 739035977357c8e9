// The bare-metal restore's volume map: any bytes read without harm, and what
// was read writes a map that reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_common_def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  p2v::volume_map_info map;
  size_t pos = 0;
  if (!map.deserialize(in, pos)) return 0;
  std::string once;
  map.serialize(once);
  p2v::volume_map_info back;
  pos = 0;
  if (!back.deserialize(once, pos) || pos != once.size()) std::abort();
  std::string twice;
  back.serialize(twice);
  if (twice != once) std::abort();
  return 0;
}

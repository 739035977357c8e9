// The bare-metal restore's volume map: any bytes read without harm, and what
// was read writes a map that reads back to the same bytes.
#include <cstdint>

#include "full_system/p2v_common_def.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2v::volume_map_info back;
  record_round_trip(data, size, &back);
  return 0;
}

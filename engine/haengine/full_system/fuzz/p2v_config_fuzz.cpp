// "p2v_config.dat" as a replica reads it: any bytes read without harm, and
// what was read writes a file that reads back to the same bytes.
#include <cstdint>

#include "full_system/p2v_common_def.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2v::p2v_config_info back;
  record_round_trip(data, size, &back);
  return 0;
}

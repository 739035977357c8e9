// "p2v_config.dat" as a replica reads it: any bytes read without harm, and
// what was read writes a file that reads back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_common_def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  p2v::p2v_config_info config;
  size_t pos = 0;
  if (!config.deserialize(in, pos)) return 0;
  std::string once;
  config.serialize(once);
  p2v::p2v_config_info back;
  pos = 0;
  if (!back.deserialize(once, pos) || pos != once.size()) std::abort();
  std::string twice;
  back.serialize(twice);
  if (twice != once) std::abort();
  return 0;
}

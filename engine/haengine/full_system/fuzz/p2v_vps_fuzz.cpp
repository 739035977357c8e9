// "<key>_vps.dat" as the controller reads it: any bytes read without harm,
// and what was read writes a file that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  p2v_platform_info_s read;
  if (!p2v_controller::read_vps(in, read)) return 0;
  const std::string once = p2v_controller::vps_bytes(read);
  p2v_platform_info_s back;
  if (!p2v_controller::read_vps(once, back) || !(back == read)) std::abort();
  return 0;
}

// Address and mask text comes from configuration and peers: any bytes read as
// an address with a mask of at most 255 or are refused, and what is read
// prints back to the same address and mask.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net_app/net_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t a = 1, m = 1;
  if (!net_app_n::string_to_ip_mask(text.c_str(), &a, &m)) return 0;
  if (m > 255) std::abort();
  char buf[40];
  ip_mask_s::to_string(a, m, buf);
  uint32_t a2 = 0, m2 = 0;
  if (!net_app_n::string_to_ip_mask(buf, &a2, &m2) || a2 != a || m2 != m) std::abort();
  return 0;
}

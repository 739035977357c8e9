// "signatures.dat" as the signature generator loads it: any bytes read
// without harm, whole texts or nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "full_system/p2v_controller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::set<std::u16string> out;
  const bool read = p2v_controller::reserved_signatures(in, out);
  if (read != (size % 8 == 0)) std::abort();
  if (!read && !out.empty()) std::abort();
  return 0;
}

// Any bytes as an INF file: what reads gives model lines with an install
// section and ids, none of them empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/inf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::inf::inf_s inf;
  if (!plat::inf::read_inf_text(std::string_view(reinterpret_cast<const char*>(data), size), &inf)) return 0;
  for (const auto& m : inf.models) {
    if (m.section.empty() || m.ids.empty()) std::abort();
    for (const auto& id : m.ids)
      if (id.empty()) std::abort();
  }
  return 0;
}

// Any bytes as an INF file's sections: every line read has a key or values,
// and every field it numbers is there.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mediabuilder/inf_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  mediabuilder::inf_sections_t sections;
  if (!mediabuilder::read_inf_sections(bytes, &sections)) return 0;
  for (const auto& [name, lines] : sections)
    for (const mediabuilder::inf_line_s& l : lines) {
      if (!l.has_key && l.values.empty()) std::abort();
      std::u16string f;
      for (uint32_t n = 1; n <= l.values.size(); ++n)
        if (!mediabuilder::inf_field(l, n, &f) || f != l.values[n - 1]) std::abort();
      if (mediabuilder::inf_field(l, uint32_t(l.values.size() + 1), &f)) std::abort();
    }
  return 0;
}

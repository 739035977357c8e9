// Any bytes as a language catalogue: refused or read, never a crash; a read
// catalogue answers every number it holds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wizard_ui/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ui::resources_c r;
  std::string why;
  if (!r.parse(std::string_view(reinterpret_cast<const char*>(data), size), &why)) {
    if (why.empty()) std::abort();
    return 0;
  }
  for (int id = 0; id < 64; ++id) {
    (void)r.string(id);
    (void)r.dialog_model(id);
  }
  return 0;
}

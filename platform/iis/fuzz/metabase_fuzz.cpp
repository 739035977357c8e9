// The metabase file of the IIS stand-in: any text is read or refused without
// a crash, and what a read tree writes reads again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "iis/metabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iis::metabase_c mb;
  if (!mb.load_text(std::string(reinterpret_cast<const char*>(data), size), nullptr)) return 0;
  const std::string text = mb.to_text();
  iis::metabase_c again;
  if (!again.load_text(text, nullptr) || again.to_text() != text) std::abort();
  (void)mb.sites();
  (void)mb.pools();
  return 0;
}

// The events the capture daemon reads from fanotify: any bytes are read
// without reading past their end or out of alignment, and every file an
// event names is one the bytes hold.
#include <cstdint>
#include <cstdlib>

#include "vazed/fan_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vazed::fan_events_s e = vazed::read_fan_events(reinterpret_cast<const char*>(data), size, 7);
  size_t bytes = 0;
  for (const auto& key : e.keys) {
    // The file system's id and the handle's type at least.
    if (key.size() < 12) std::abort();
    bytes += key.size();
  }
  if (bytes > size) std::abort();
  return 0;
}

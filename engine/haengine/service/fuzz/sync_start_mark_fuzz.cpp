// The bookmark text of a captured journal (the driver's journal file, which
// a crash or another program may leave) as the master reads a
// synchronisation's "sync start" mark from it.
#include <cstdint>
#include <string>
#include <vector>

#include "service/replicator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<uint64_t> hosts;
  if (replicator_c::read_sync_start_mark(text.c_str(), &hosts) && hosts.size() * 4 > size * 3 / 4 + 4) __builtin_trap();
  return 0;
}

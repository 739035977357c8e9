// Executed-events records: any bytes give whole ids, then 0.
#include <cstdint>
#include <cstdlib>

#include "fuzz_root.h"
#include "journal/execute_events.h"

// Reads ids from the input until 0, aborting if opening fails or more ids come than whole 8-byte
// records fit: 20 bytes allow two.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = journal_fuzz_root("jidsfuzz");
  journal_fuzz_put(root + "/drives/C/ids", data, size);
  read_execute_events_c r;
  if (!r._init("C:/ids", true)) std::abort();
  size_t n = 0;
  while (r.read_next() != 0) ++n;
  if (n > size / 8) std::abort();
  return 0;
}

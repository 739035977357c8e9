// A reply of the rewind filter to a fetch, as the port hands it over: every
// string read lies inside the bytes received.
#include <cstdint>
#include <cstring>

#include "replica_tasks/zkrw_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkrw_reply_s r;
  if (!read_zkrw_reply(data, size, &r)) {
    if (size >= zkrw_wire::reply_header) __builtin_trap();
    return 0;
  }
  size_t total = 0;
  for (const auto& s : r.strings) {
    if (std::memchr(s.data(), 0, s.size())) __builtin_trap();
    total += s.size() + 1;
  }
  if (total > size - zkrw_wire::reply_header) __builtin_trap();
  return 0;
}

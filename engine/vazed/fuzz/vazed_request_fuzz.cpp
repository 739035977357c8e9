// The requests the capture daemon's port reads: any bytes are read whole or
// refused, never past their end, and what is read keeps the message's limits.
#include <cstdint>
#include <cstdlib>

#include "vazed/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vazed::request_s q;
  if (vazed::read_request(data, size, &q) != 0) return 0;
  size_t strings = q.text.size() + q.text2.size();
  for (const auto& v : q.volumes) {
    strings += v.guid_path.size();
    for (const auto& r : v.roots) {
      if (r.pattern.empty() || r.pattern[0] != '/' || r.filters.size() != 4) std::abort();
      strings += r.pattern.size();
    }
  }
  for (const auto& p : q.paths) strings += p.size();
  if (strings > size) std::abort();
  (void)vazed::request_name(q.cls, q.code);
  return 0;
}

// A request to the rewind-overlay daemon as any process of the engine's uid
// may send it: decoded, or refused with a reason.
#include <cstdint>
#include <string>

#include "zkrwd/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zkrwd::request_s r;
  std::string why;
  const bool ok = zkrwd::decode_request(data, size, &r, &why);
  if (ok != why.empty()) __builtin_trap();
  if (ok && r.kind == zkrwd::kind_start &&
      (r.source_volume.empty() || r.spool_path.size() > 3 * zkrwd::max_item_units))
    __builtin_trap();
  return 0;
}

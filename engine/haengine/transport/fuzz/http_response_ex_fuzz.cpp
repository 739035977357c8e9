// A server's HTTP response to http_client_ex_c, fed in pieces as the socket delivers it.
#include <cstdint>
#include <string>

#include "transport/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte sets the piece size, so responses split at every place are tried.
  if (size < 1) return 0;
  const size_t piece = data[0] % 32 + 1;
  const char* all = reinterpret_cast<const char*>(data + 1);
  http_response_data_ex r;
  for (size_t at = 0; at < size - 1; at += piece) {
    bool done = false;
    const size_t n = at + piece <= size - 1 ? piece : size - 1 - at;
    if (!r.parse_response(all + at, n, &done) || done) break;
  }
  return 0;
}

// A server's HTTP response to http_client_c, fed in pieces as its reader gathers them.
#include <cstdint>
#include <string>

#include "transport/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = data[0] % 32 + 1;
  const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
  http_response_data r;
  std::string text;
  uint64_t position = 0;
  for (size_t at = 0; at < all.size(); at += piece) {
    text.append(all, at, piece);
    bool done = false;
    if (!r.parse_response(text.data(), text.size(), &position, &done) || done) break;
  }
  return 0;
}

// The answer of an HTTP proxy to CONNECT, fed in pieces as the socket delivers it.
#include <cstdint>
#include <string>

#include "transport/zknet_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte sets the piece size, so answers split at every place are tried.
  if (size < 1) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
  zknet_http_rsp_parser parser;
  std::string text;
  int32_t offset = 0;
  for (size_t at = 0; at < all.size(); at += piece) {
    text.append(all, at, piece);
    bool complete = false;
    if (!parser.parse_response(text, static_cast<int32_t>(text.size()), &offset, &complete) || complete) break;
  }
  return 0;
}

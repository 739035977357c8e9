// A DNS server's answer is outside input: any bytes parse or are refused, and
// every record read stays within the message (names bounded, strings counted).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dnsapi/dnsapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<plat::dns_record_s> records;
  if (!plat::dns_parse_answers(data, size, &records)) return 0;
  size_t bytes = 0;
  for (const auto& r : records) {
    if (r.name.size() > 1025 || r.target.size() > 1025 || r.second.size() > 1025) std::abort();
    for (const auto& s : r.strings) bytes += s.size();
  }
  if (bytes > size) std::abort();
  return 0;
}

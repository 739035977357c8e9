// dig's output read as records (a zone transfer, dnscmd/dnscmd.h): any text
// reads, each record with a bounded owner and type, at most max_records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dnscmd/dnscmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto records = dnscmd::parse_records(std::string_view(reinterpret_cast<const char*>(data), size));
  if (records.size() > dnscmd::max_records) std::abort();
  for (const auto& r : records)
    if (r.owner.empty() || r.type.empty() || r.owner.size() > size || r.data.size() > size) std::abort();
  return 0;
}

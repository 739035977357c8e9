// WQL text as a peer or a caller could send it, and LIKE patterns: refused or
// parsed, never a crash or a runaway match.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cim/cim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cim::wql_query q;
  if (cim::parse_wql(text, &q) == cim::S_OK)
    for (const auto& c : q.conditions) cim::wql_like(c.name, c.value);
  const size_t half = size / 2;
  cim::wql_like(text.substr(0, half), text.substr(half));
  return 0;
}

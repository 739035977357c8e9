// Decimal text to an unsigned number, for names and records the stand-ins
// keep on disk.
#pragma once
#include <cstdint>
#include <string_view>

namespace plat {

// Digits only (no sign, blank or empty text), at most UINT64_MAX; out is
// left alone on false.
inline bool parse_decimal(std::string_view digits, uint64_t* out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace plat

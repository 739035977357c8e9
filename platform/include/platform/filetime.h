// Windows file times: 100 ns units since 1601-01-01 00:00 UTC, the form peers,
// snapshots and undo records carry dates in. Linux counts from 1970.
//
//   uint64_t t = plat::filetime_of(st.st_mtim);
//   int64_t s = plat::filetime_seconds(t);  // back to seconds since 1970
#pragma once
#include <cstdint>
#include <ctime>

namespace plat {

inline constexpr uint64_t filetime_units_per_s = 10000000ull;
// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr uint64_t filetime_seconds_to_1970 = 11644473600ull;
// The file time of 1970-01-01 00:00 UTC.
inline constexpr uint64_t filetime_of_1970 = filetime_seconds_to_1970 * filetime_units_per_s;

// The file time of whole seconds since 1970 (unsigned arithmetic: a date
// before 1601 wraps, as the callers have always taken it).
inline constexpr uint64_t filetime_of_seconds(int64_t seconds) {
  return (static_cast<uint64_t>(seconds) + filetime_seconds_to_1970) * filetime_units_per_s;
}
inline uint64_t filetime_of(const struct timespec& t) {
  return filetime_of_seconds(t.tv_sec) + static_cast<uint64_t>(t.tv_nsec) / 100;
}
// Seconds since 1970 of a file time, rounded toward 1970.
inline constexpr int64_t filetime_seconds(int64_t filetime) {
  return (filetime - static_cast<int64_t>(filetime_of_1970)) / static_cast<int64_t>(filetime_units_per_s);
}

}  // namespace plat

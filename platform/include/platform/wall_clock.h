// The wall clock of dates (run and stop times, ages of saved entries, the
// minute of a periodic task). A test sets its own for the whole process so
// that a date can be given instead of waited for; time-outs and intervals use
// the monotonic clock and are never moved by it. Both are read through the
// one clock seam (platform/clock.h); set_wall_clock installs a function for
// the wall clock on it.
//
//   plat::set_wall_clock([] { return int64_t{1'700'000'000'000}; });
//   ...
//   plat::set_wall_clock(nullptr);  // the system's clock again
#pragma once
#include <cstdint>

namespace plat {

// Milliseconds since 1970-01-01 00:00 UTC.
using wall_clock_fn = int64_t (*)();

int64_t wall_time_ms();
// Whole seconds since 1970 (the form of time_t).
inline int64_t wall_time_s() {
  int64_t ms = wall_time_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}
// Null restores the system's clock (and drops any clock installed on the seam).
void set_wall_clock(wall_clock_fn clock);

}  // namespace plat

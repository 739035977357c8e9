// The clock of time-outs and intervals: milliseconds of a monotonic clock,
// which a step of the wall clock (an administrator, a time service) never
// moves. Its values mean nothing as dates; those come from the wall clock.
// It reads the clock seam (platform/clock.h): a test's clock moves it.
#pragma once
#include <cstdint>

namespace mono_clock_n {

// Milliseconds since an arbitrary fixed point (the system's start).
int64_t now_ms();

}  // namespace mono_clock_n

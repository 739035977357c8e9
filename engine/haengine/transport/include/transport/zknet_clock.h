// The clocks of the transport, in milliseconds, read from the one clock
// (platform/clock.h): a test moves them by installing its own.
#pragma once
#include <cstdint>

#include "utl/mono_clock.h"

namespace zknet_clock_n {
// The monotonic clock of time-outs and intervals: a step of the wall clock
// neither ends a wait at once nor stretches it.
using mono_clock_n::now_ms;
// The wall clock, for dates only: seconds since 1970 x 1000 + the millisecond part.
int64_t wall_ms();
void sleep_ms(int64_t milliseconds);
}  // namespace zknet_clock_n

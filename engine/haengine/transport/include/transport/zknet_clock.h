// The wall clock of the transport, in milliseconds since 1970. Objects that
// measure time take it as a function so that a caller can give its own.
#pragma once
#include <cstdint>

using zknet_clock_ms_t = int64_t (*)();
using zknet_sleep_ms_t = void (*)(int64_t milliseconds);

namespace zknet_clock_n {
// Seconds since 1970 x 1000 + the millisecond part.
int64_t now_ms();
void sleep_ms(int64_t milliseconds);
}  // namespace zknet_clock_n

// The clock of the statistics objects: seconds since 1970 of the one clock
// (platform/clock.h), which a test sets instead of sleeping.
#pragma once
#include <cstdint>

namespace stats_n {
// The wall clock (plat::wall_time_s, which tests may set).
int64_t now();
}  // namespace stats_n

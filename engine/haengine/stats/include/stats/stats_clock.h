// The clock of the statistics objects: seconds since 1970. Each object holds
// its own so that tests set times without sleeping.
#pragma once
#include <cstdint>

using stats_clock_t = int64_t (*)();

namespace stats_n {
// The wall clock.
int64_t now();
}  // namespace stats_n

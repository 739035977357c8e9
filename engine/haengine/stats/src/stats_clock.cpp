/*
 * Gives the statistics code its clock, in whole seconds of wall time.
 */
#include "stats/stats_clock.h"

#include <ctime>

int64_t stats_n::now() { return static_cast<int64_t>(time(nullptr)); }

#include "stats/stats_clock.h"

#include "platform/wall_clock.h"

int64_t stats_n::now() { return plat::wall_time_s(); }

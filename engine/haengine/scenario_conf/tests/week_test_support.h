// Weekday numbers, points of the week and parsed dates of the schedule tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>

#include "scenario_conf/week_scheduler.h"

namespace week_test {

using day_s = week_scheduler_c::day_s;
using date_c = week_scheduler_c::date_c;

constexpr int32_t Sun = 0, Mon = 1, Tue = 2, Wed = 3, Sat = 6;
constexpr int64_t Day = 86400, Week = 604800;

inline day_s at(int32_t weekday, uint64_t hour, uint64_t minute = 0, uint64_t second = 0) {
  return day_s(second, minute, hour, weekday);
}

inline date_c date(const char* text) {
  date_c d;
  EXPECT_TRUE(d.parse(text)) << text;
  return d;
}

}  // namespace week_test

/*
 * Checks that wall time follows the system clock until another is set, and again once null is set.
 */
#include "platform/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

int64_t fixed_clock() { return -1500; }

TEST(WallClock, SystemClockByDefaultAndASetClockForTheWholeProcess) {
  using namespace std::chrono;
  int64_t before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t now = plat::wall_time_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000);

  plat::set_wall_clock(fixed_clock);
  EXPECT_EQ(plat::wall_time_ms(), -1500);
  // Seconds round down like a time_t, also before 1970.
  EXPECT_EQ(plat::wall_time_s(), -2);
  plat::set_wall_clock(nullptr);
  EXPECT_GE(plat::wall_time_ms(), now);
}

}  // namespace

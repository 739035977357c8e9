#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/wall_clock.h"

namespace {

int64_t fixed_wall() { return 1'234'000; }

// A test clock stands still until moved; advancing moves both clocks, a step
// of the wall clock leaves the monotonic one; the real clock is back after.
TEST(Clock, ATestClockMovesOnlyWhenTheTestMovesIt) {
  const int64_t real_mono = plat::real_clock().mono_ms();
  {
    plat::test_clock_c t(5'000'000, 100);
    plat::clock_scope_c installed(t);
    EXPECT_EQ(plat::wall_time_ms(), 5'000'000);
    EXPECT_EQ(plat::clock().mono_ms(), 100);
    t.advance(60'000);
    EXPECT_EQ(plat::wall_time_s(), 5'060);
    EXPECT_EQ(plat::clock().mono_ms(), 60'100);
    t.set_wall(1'000);
    t.advance(-5);  // time never runs back
    EXPECT_EQ(plat::wall_time_ms(), 1'000);
    EXPECT_EQ(plat::clock().mono_ms(), 60'100);
  }
  EXPECT_GE(plat::clock().mono_ms(), real_mono);
  EXPECT_GT(plat::wall_time_ms(), 1'700'000'000'000);
}

// A wall-clock function is a clock on the same seam: dates move, time-outs do not.
TEST(Clock, AWallClockFunctionLeavesTheMonotonicClockReal) {
  const int64_t before = plat::real_clock().mono_ms();
  plat::set_wall_clock(&fixed_wall);
  EXPECT_EQ(plat::clock().wall_ms(), 1'234'000);
  EXPECT_GE(plat::clock().mono_ms(), before);
  plat::set_wall_clock(nullptr);
  EXPECT_GT(plat::clock().wall_ms(), 1'700'000'000'000);
}

}  // namespace

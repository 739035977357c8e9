#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "platform/clock.h"
#include "sync/throttler.h"

namespace {

// The local time of a day of 2026 (28 December is a Monday), in ms.
int64_t local_ms(int mday, int hour, int min, int sec) {
  struct tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return int64_t(::mktime(&t)) * 1000;
}

// A test clock, installed, whose sleeps are recorded and move it on at once.
class test_clock_c : public plat::test_clock_c {
 public:
  explicit test_clock_c(int64_t wall = local_ms(28, 10, 0, 0)) : plat::test_clock_c(wall) {}
  void sleep_until(int64_t deadline_ms) override {
    sleeps.push_back(deadline_ms - mono_ms());
    advance(deadline_ms - mono_ms());
  }
  std::vector<int64_t> sleeps;

 private:
  plat::clock_scope_c _installed{*this};
};

TEST(throttler_test, schedule_entries) {
  test_clock_c clock;
  throttler_c t;
  EXPECT_EQ(t.add_entry(1, 22, 2, 4096), 0u);
  const auto e = t.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].weekday, 1);
  EXPECT_EQ(e[0].start, 22);
  EXPECT_EQ(e[0].end, 24);
  EXPECT_EQ(e[0].limit, 4096);
  EXPECT_EQ(e[1].start, 0);
  EXPECT_EQ(e[1].end, 2);
  EXPECT_EQ(t.add_entry(1, 3, 4, 500), 0xFFFFFFFFu);
  EXPECT_EQ(t.add_entry(1, 3, 4, 0), 0u);
  EXPECT_EQ(t.add_entry(1, 3, 4, 1000), 0u);
  EXPECT_EQ(t.add_entry(1, 24, 4, 1000), 0xFFFFFFFFu);
  EXPECT_EQ(t.add_entry(1, 3, 25, 1000), 0xFFFFFFFFu);
  EXPECT_EQ(t.add_entry(1, 3, 3, 1000), 0xFFFFFFFFu);
  EXPECT_EQ(t.print(),
            "Throttler's current configuration is: (weekday 1 22, 24, 4096)  (weekday 1 0, 2, 4096)  "
            "(weekday 1 3, 4, 0)  (weekday 1 3, 4, 1000)  \n");
  // The whole-day no-limit form empties the schedule but leaves it limited.
  EXPECT_EQ(t.add_entry(2, 0, 24, 0), 0u);
  EXPECT_TRUE(t.entries().empty());
  EXPECT_FALSE(t.unlimited());
  EXPECT_EQ(t.print(), "Throttler's current configuration is: No speed limitation is set \n");
  t.clear();
  EXPECT_TRUE(t.unlimited());
}

TEST(throttler_test, regulate_sleeps_to_the_limit) {
  test_clock_c clock;
  throttler_c t;
  EXPECT_EQ(t.regulate(0), -1);
  EXPECT_EQ(t.total_bytes(), 0u);
  ASSERT_EQ(t.add_entry(1, 0, 24, 1048576), 0u);
  EXPECT_EQ(t.current_limit(), 1048576u);
  clock.advance(200);
  EXPECT_EQ(t.regulate(1048576), 0);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 800);
  // 20 MiB at once: at most 10 s less the time already spent.
  clock.advance(50);
  EXPECT_EQ(t.regulate(20 << 20), 0);
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[1], 10000 - 50);
  // Below a second's allowance nothing happens; slow reading never sleeps.
  EXPECT_EQ(t.regulate(1000), 0);
  clock.advance(5000);
  EXPECT_EQ(t.regulate(1048576), 0);
  EXPECT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(t.total_bytes(), 1048576u + (20u << 20) + 1000 + 1048576);
}

TEST(throttler_test, a_limit_that_starts_later_is_noticed) {
  test_clock_c clock(local_ms(28, 10, 59, 59));
  throttler_c t;
  ASSERT_EQ(t.add_entry(1, 11, 12, 2000), 0u);
  EXPECT_EQ(t.current_limit(), 0u);
  clock.advance(1000);  // 11:00
  t.regulate(10);
  EXPECT_EQ(t.current_limit(), 0u);
  clock.advance(5001);
  t.regulate(10);
  EXPECT_EQ(t.current_limit(), 2000u);
}

}  // namespace

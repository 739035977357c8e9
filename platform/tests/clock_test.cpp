#include "platform/clock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/thread_id.h"
#include "platform/wall_clock.h"
#include "standing_clock.h"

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

// One advance wakes every sleeper and waiter whose deadline it passes, and
// only those; a notified waiter wakes whatever the time.
TEST(Clock, AdvancingTheTestClockWakesEverySleeperAndWaiterPastItsDeadline) {
  plat::test_clock_c t;
  plat::clock_scope_c installed(t);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  const int64_t start = t.mono_ms();
  for (int64_t after : {1'000, 60'000}) {
    threads.emplace_back([&, after] {
      plat::sleep_for_ms(after);
      EXPECT_GE(t.mono_ms(), start + after);
      ++done;
    });
    threads.emplace_back([&, after] {
      std::unique_lock<std::mutex> l(m);
      EXPECT_FALSE(plat::wait_until(cv, l, start + after, [&] { return ready; }));
      EXPECT_GE(t.mono_ms(), start + after);
      ++done;
    });
  }
  threads.emplace_back([&] { plat::sleep_ms(120'000); ++done; });  // the platform's sleep is the clock's
  ASSERT_TRUE(t.await_waiting(5));
  t.advance(59'999);
  threads[0].join();
  threads[1].join();
  ASSERT_TRUE(t.await_waiting(3));  // those of a minute and two minutes go on
  EXPECT_EQ(done.load(), 2);
  t.advance(1);
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(done.load(), 4);

  std::thread notified([&] {
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(plat::wait_until(cv, l, start + 1'000'000, [&] { return ready; }));
  });
  ASSERT_TRUE(t.await_waiting(2));
  {
    std::lock_guard<std::mutex> l(m);
    ready = true;
  }
  cv.notify_all();
  notified.join();
  t.advance(60'000);
  threads.back().join();
  EXPECT_EQ(done.load(), 5);
}

// A wait on a descriptor ends when it is ready or, on the test clock, when the
// clock is moved past its deadline; the real clock's at its deadline.
TEST(Clock, AWaitOnADescriptorEndsWhenReadyOrAtTheDeadline) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    plat::test_clock_c t;
    int result = -2;
    std::thread waiter([&] { result = t.wait_fd(p[0], POLLIN, t.mono_ms() + 180'000); });
    ASSERT_TRUE(t.await_waiting(1));
    t.advance(180'000);
    waiter.join();
    EXPECT_EQ(result, 0);
    std::thread reader([&] { result = t.wait_fd(p[0], POLLIN, t.mono_ms() + 1'000); });
    ASSERT_TRUE(t.await_waiting(1));
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    reader.join();
    EXPECT_EQ(result, 1);
  }
  plat::clock_c& c = plat::real_clock();
  EXPECT_EQ(c.wait_fd(p[0], POLLIN, c.mono_ms() + 1'000), 1);
  char x;
  ASSERT_EQ(::read(p[0], &x, 1), 1);
  const int64_t start = c.mono_ms();
  EXPECT_EQ(c.wait_fd(p[0], POLLIN, start + 20), 0);
  EXPECT_GE(c.mono_ms(), start + 20);
  ::close(p[0]);
  ::close(p[1]);
}

// The real clock sleeps and waits on the system's monotonic clock.
TEST(Clock, TheRealClockSleepsAndWaitsUntilItsDeadline) {
  plat::clock_c& c = plat::real_clock();
  const int64_t start = c.mono_ms();
  c.sleep_until(start + 20);
  EXPECT_GE(c.mono_ms(), start + 20);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> l(m);
  EXPECT_FALSE(plat::wait_until(cv, l, c.mono_ms() + 20, [] { return false; }));
  EXPECT_GE(c.mono_ms(), start + 40);
}

// A standing clock's end takes it out of the seam, but a thread that read the
// seam just before still holds it: it stays readable until the test has ended.
TEST(Clock, AStandingClockOutlivesItsScopeForWhatReadTheSeamBeforeItsEnd) {
  // On the heap, as a fixture's member is.
  auto standing = std::make_unique<ha_test::standing_clock_c>();
  plat::clock_c* held = &plat::clock();
  EXPECT_EQ(held, &standing->clock);
  standing.reset();
  EXPECT_EQ(&plat::clock(), &plat::real_clock());
  // It went far on at its end, so that its waiters leave.
  EXPECT_GE(held->mono_ms(), int64_t(1) << 40);
}

}  // namespace

// Jobs run beside their callers: a busy pool declines rather than queueing
// (a caller would otherwise wait behind another caller's job), every job
// begun runs to its end, and the threads are free again afterwards.
#include "vazed/side_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(side_work_test, a_busy_pool_declines_and_every_begun_job_ends) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> started{0}, ran{0};
  auto held = [&] {
    ++started;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
    ++ran;
  };
  vazed::side_work_c pool(2);
  std::vector<vazed::side_work_c::job_s> jobs(3);
  for (auto& j : jobs) j.run = held;
  ASSERT_TRUE(pool.begin(&jobs[0]));
  ASSERT_TRUE(pool.begin(&jobs[1]));
  EXPECT_FALSE(pool.begin(&jobs[2]));  // both threads hold a job
  while (started < 2) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> g(mu);
    go = true;
  }
  cv.notify_all();
  pool.end(&jobs[0]);
  pool.end(&jobs[1]);
  EXPECT_EQ(ran, 2);
  // Free again: each of a second round runs, one after another or side by side.
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(pool.begin(&jobs[2])) << round;
    pool.end(&jobs[2]);
  }
  EXPECT_EQ(ran, 6);
}

TEST(side_work_test, a_job_begun_before_the_pool_goes_still_runs) {
  std::atomic<bool> ran{false};
  vazed::side_work_c::job_s j;
  j.run = [&] { ran = true; };
  {
    vazed::side_work_c pool(1);
    ASSERT_TRUE(pool.begin(&j));  // gone at once, perhaps before a thread took the job
  }
  EXPECT_TRUE(ran);
}

}  // namespace

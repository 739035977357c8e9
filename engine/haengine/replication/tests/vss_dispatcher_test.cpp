// When the cycles of a scheduled scenario run, on a clock the test moves: the
// periodic schedule, one-shot schedules of wake_up, the end of a cycle and a
// changed interval.
#include "replication/vss_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <mutex>
#include <vector>

#include "sched_test_support.h"
#include "tlog/zktr_api.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "utl/config.h"
#include "wait_for.h"

namespace {

// Runs cycles as scheduled replication does: the kind of the running
// schedule, then the end of the cycle. A blocking cycle waits for the end; a
// held one for the test to let it go.
class cycles_c : public VSS_dispatcher_c::owner_i {
 public:
  void execute() override {
    {
      std::lock_guard<std::mutex> g(lock);
      kinds.push_back(dispatcher->running_kind());
      ids.push_back(dispatcher->runner().first_pending_scheduler_id());
    }
    if (block) {
      waiting = true;
      while (!ended) std::this_thread::yield();
      return;
    }
    if (hold) {
      waiting = true;
      while (hold && !ended) std::this_thread::yield();
    }
    dispatcher->reset_running_scheduler();
    ++done;
  }
  void on_dispatcher_end() override { ended = true; }
  size_t cycles() {
    std::lock_guard<std::mutex> g(lock);
    return kinds.size();
  }

  VSS_dispatcher_c* dispatcher = nullptr;
  std::mutex lock;
  std::vector<int32_t> kinds;
  std::vector<uint64_t> ids;
  std::atomic<int> done{0};
  std::atomic<bool> block{false}, hold{false}, waiting{false}, ended{false};
};

class dispatcher_fixture : public testing::Test {
 protected:
  // Wednesday 23 December 2026, 10:15:30.
  void start(int64_t interval_min) {
    d = std::make_unique<VSS_dispatcher_c>(cycles, interval_min, 7);
    cycles.dispatcher = d.get();
  }
  void SetUp() override {
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File vss_dispatcher.cpp +log")) << buf;
  }
  // Seconds to the next point. Right after a point fired the runner first
  // sits out the window in which that point still counts.
  int64_t to_next_point() {
    int64_t passed = 0, w = clock.await_idle();
    while (w <= 10) {
      clock.advance(w);
      passed += w;
      w = clock.await_idle();
    }
    return passed + w;
  }
  void wait_cycles(size_t n) {
    ASSERT_TRUE(ha_test::wait_for([&] { return cycles.cycles() == n && cycles.done == int(n); })) << n;
  }

  time_zone_keeper_c zone;
  bool pinned = (pin_time_zone("UTC"), true);
  sched_clock_c clock{local_time(2026, 12, 23, 10, 15, 30), "ScheduledReplicationTasksRunner"};
  cycles_c cycles;
  std::unique_ptr<VSS_dispatcher_c> d;
};

TEST_F(dispatcher_fixture, TheFirstCycleIsAnIntervalLessTenSecondsAfterTheStartThenEveryInterval) {
  {
    trace_capture_c trace;
    start(60);
    EXPECT_TRUE(trace.holds("Scheduled replication initialized with interval 60 minutes"));
  }
  EXPECT_NE(d->periodic_id(), 0u);
  EXPECT_EQ(d->scheduler_count(), 1u);
  EXPECT_EQ(clock.await_idle(), 3590) << "11:15:20";
  clock.advance(3589);
  clock.await_idle();
  EXPECT_EQ(cycles.cycles(), 0u);
  clock.advance(1);
  wait_cycles(1);
  EXPECT_EQ(to_next_point(), 3600);
  clock.advance(clock.await_idle());
  wait_cycles(2);
  EXPECT_EQ(cycles.kinds, (std::vector<int32_t>{VSS_dispatcher_c::kind_periodic, VSS_dispatcher_c::kind_periodic}));
  EXPECT_EQ(d->scheduler_count(), 1u) << "the periodic schedule stays";
}

TEST_F(dispatcher_fixture, OutOfRangeIntervalsScheduleNoPeriodicCycle) {
  for (int64_t interval : {0, -5, 10081}) {
    SCOPED_TRACE(interval);
    start(interval);
    EXPECT_EQ(d->periodic_id(), 0u);
    EXPECT_EQ(d->scheduler_count(), 0u);
    EXPECT_FALSE(d->update_scheduler(30));
    d.reset();
  }
}

// Two kids synchronised within the delay give two one-shot schedules; a third
// end while both are kept is skipped unless it asks to run now. A cycle's end
// clears its own one-shot and removes the ones already spent.
TEST_F(dispatcher_fixture, WakeUpAddsOneShotCyclesAndTheirEndRemovesThem) {
  cfg_file_c cfg;
  cfg.add_value("VSSAfterSyncDelayInterval", "2");
  start(60);
  EXPECT_EQ(d->after_sync_delay_min(), 2u);
  clock.await_idle();
  EXPECT_TRUE(d->wake_up(VSS_dispatcher_c::kind_after_sync, false));
  EXPECT_TRUE(d->wake_up(VSS_dispatcher_c::kind_after_sync, false));
  {
    trace_capture_c trace;
    EXPECT_FALSE(d->wake_up(VSS_dispatcher_c::kind_after_sync, false));
    EXPECT_TRUE(trace.holds("wake_up: skip this turn of scheduled replication with 3 schedulers"));
  }
  EXPECT_EQ(d->scheduler_count(), 3u);
  EXPECT_TRUE(d->wake_up(VSS_dispatcher_c::kind_periodic, true)) << "run-now is never skipped";
  wait_cycles(1);
  EXPECT_EQ(cycles.kinds.back(), VSS_dispatcher_c::kind_periodic);
  const uint64_t now_id = cycles.ids.back();
  EXPECT_FALSE(d->runner().scheduler_has_time_table(now_id)) << "the running one-shot fires no more";
  EXPECT_EQ(d->scheduler_count(), 4u) << "it is counted until the next cycle";
  EXPECT_EQ(to_next_point(), 120) << "the after-sync delay";
  clock.advance(clock.await_idle());
  wait_cycles(3);
  EXPECT_EQ(cycles.kinds, (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(d->scheduler_count(), 2u) << "the spent one-shots went, the last one stays";
  clock.advance(clock.await_idle());
  wait_cycles(4);
  EXPECT_EQ(d->scheduler_count(), 1u);
  EXPECT_TRUE(d->reset_running_scheduler()) << "outside a cycle nothing runs";
}

// A kid's synchronisation ends while an after-sync cycle runs (a spent
// one-shot of the cycle before is still kept): its wake-up is not skipped, and
// it runs when the cycle ends if its point passed meanwhile, else at its point.
TEST_F(dispatcher_fixture, AWakeUpDuringACycleRunsOnceItEnds) {
  const struct {
    bool run_now;
    int64_t cycle_s;
    int64_t then_s;  // from the end of the cycle to the woken one
  } cases[] = {{true, 60, 0}, {false, 120, 0}, {false, 30, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.run_now << " " << c.cycle_s);
    start(60);
    clock.await_idle();
    ASSERT_TRUE(d->wake_up(VSS_dispatcher_c::kind_after_sync, true));
    wait_cycles(1);
    cycles.hold = true;
    ASSERT_TRUE(d->wake_up(VSS_dispatcher_c::kind_after_sync, true));
    ASSERT_TRUE(ha_test::wait_for([&] { return cycles.waiting.load(); }));
    EXPECT_EQ(d->scheduler_count(), 3u);
    EXPECT_TRUE(d->wake_up(VSS_dispatcher_c::kind_after_sync, c.run_now)) << "no other cycle is to come";
    clock.advance(c.cycle_s);
    cycles.hold = false;
    if (c.then_s) {
      wait_cycles(2);
      EXPECT_EQ(to_next_point(), c.then_s);
      EXPECT_EQ(cycles.cycles(), 2u);
      clock.advance(clock.await_idle());
    }
    wait_cycles(3);
    EXPECT_EQ(cycles.kinds, (std::vector<int32_t>{0, 0, 0}));
    d.reset();
    cycles.kinds.clear();
    cycles.ids.clear();
    cycles.done = 0;
    cycles.waiting = false;
    cycles.ended = false;
  }
}

TEST_F(dispatcher_fixture, AChangedIntervalReschedulesFromNow) {
  start(60);
  clock.await_idle();
  clock.advance(600);
  {
    trace_capture_c trace;
    EXPECT_TRUE(d->update_scheduler(30));
    EXPECT_TRUE(trace.holds("Scheduled replication is updated with interval 30 minutes"));
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return clock.await_idle() == 1790; }));
  clock.advance(1790);
  wait_cycles(1);
  EXPECT_EQ(to_next_point(), 1800);
}

TEST_F(dispatcher_fixture, DestructionEndsARunningCycle) {
  start(60);
  cycles.block = true;
  ASSERT_TRUE(d->wake_up(VSS_dispatcher_c::kind_periodic, true));
  ASSERT_TRUE(ha_test::wait_for([&] { return cycles.waiting.load(); }));
  d.reset();
  EXPECT_TRUE(cycles.ended);
}

}  // namespace

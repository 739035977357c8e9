/*
 * Drives the thread that fires callbacks at the points of weekly schedules, under a clock that the
 * tests move by hand. A test registers a schedule with a probe as its callback, asks the clock how
 * many seconds the runner is about to wait, advances the time and checks when the probe fired.
 * Most expectations are therefore exact wait lengths, which show what the runner has chosen next.
 * Advancing by just the announced wait is a normal wake; any other step stands for a clock jump.
 * Probe state is shared between the test thread and the runner's thread and is guarded by the
 * probe's mutex.
 */
#include "scenario_conf/week_scheduler_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mtk/thread.h"
#include "scenario_conf/week_scheduler.h"
#include "sched_test_support.h"
#include "week_test_support.h"

namespace {

using namespace week_test;

// What a callback saw; a held callback waits inside until released.
class probe_c {
 public:
  explicit probe_c(sched_clock_c* clock, bool hold = false) : _clock(clock), _hold(hold) {}

  // The runner takes a plain function and a pointer, so the probe is registered with its own
  // address as the argument.
  static void callback(void* self) { static_cast<probe_c*>(self)->_fire(); }

  // Set it before the probe is registered: the runner's thread reads it without the lock.
  std::function<void()> inside;  // runs in the callback

  // Counts callbacks that have ended, not those that have started; a held callback is in times()
  // already but not counted here.
  int fired() {
    std::lock_guard<std::mutex> l(_m);
    return _fired;
  }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> l(_m);
    return _times;
  }
  std::string thread_name() {
    std::lock_guard<std::mutex> l(_m);
    return _thread_name;
  }
  bool finished() {
    std::lock_guard<std::mutex> l(_m);
    return _finished;
  }
  void await_entered() {
    std::unique_lock<std::mutex> l(_m);
    // The limit turns a callback that doesn't come into a test failure instead of a hang. The flag
    // is not reset, so after the first entry this returns at once.
    ASSERT_TRUE(_cv.wait_for(l, std::chrono::seconds(60), [&] { return _entered; }));
  }
  void release() {
    std::lock_guard<std::mutex> l(_m);
    // The hold is lifted for good; later callbacks of this probe run straight through.
    _hold = false;
    _cv.notify_all();
  }

 private:
  void _fire() {
    const char* text = nullptr;
    mtk_thread_c::get_current_thread(nullptr, &text, nullptr);
    std::unique_lock<std::mutex> l(_m);
    _entered = true;
    _finished = false;
    // The time is taken on entry, before any hold, so it is the moment the runner fired and not
    // the moment the test let go.
    _times.push_back(_clock->now());
    _thread_name = text ? text : "";
    _cv.notify_all();
    // Waiting gives up the mutex, which lets the test read the probe and call release while the
    // callback is held.
    _cv.wait(l, [&] { return !_hold; });
    // The mutex isn't recursive, so it must be free while the extra function runs; that function
    // may call the runner or the probe's own accessors.
    l.unlock();
    if (inside) inside();
    l.lock();
    // Raised after the extra function, so that a count seen by the test means its effects are
    // complete.
    ++_fired;
    _finished = true;
    _cv.notify_all();
  }

  sched_clock_c* _clock;
  std::mutex _m;
  std::condition_variable _cv;
  bool _hold;
  bool _entered = false;
  bool _finished = false;
  int _fired = 0;
  std::vector<int64_t> _times;
  std::string _thread_name;
};

week_scheduler_c schedule_of(std::initializer_list<day_s> points) {
  week_scheduler_c s;
  for (const auto& p : points) s.add_time(p);
  return s;
}

class runner_test : public testing::Test {
 protected:
  time_zone_keeper_c _zone;
  // Points are in local time. With the zone at UTC, the start below is exactly Monday 0:00, and
  // wait lengths can be read off the points: 1:00 is 3600 s away.
  void SetUp() override { pin_time_zone("UTC0"); }

  // 2024-01-01 00:00, a Monday.
  const int64_t start = 1704067200;
  // Has to stay below start, since members are initialised in the order of their declaration.
  sched_clock_c clock{start};

  // Lets the runner's time run from wait to wait until the probe has fired
  // n times (or the rounds run out).
  void run_until_fired(probe_c& probe, int n) {
    // Each round advances by the full announced wait, so the runner sees no time disturbance.
    // Fifty rounds bound the loop if the probe doesn't fire.
    for (int round = 0; round < 50 && probe.fired() < n; ++round) clock.advance(clock.await_idle());
    EXPECT_EQ(probe.fired(), n);
  }
};

TEST_F(runner_test, refuses_empty_schedules_and_missing_callbacks) {
  week_scheduler_runner_c runner;
  probe_c probe(&clock);
  trace_capture_c trace;
  // Refused are a schedule without points, a period of 0 and a missing callback. None of them may
  // leave an entry behind, which the calls with id 5 and the pending id of 0, meaning none,
  // confirm.
  EXPECT_FALSE(runner.add_scheduler(week_scheduler_c(), 5, probe_c::callback, &probe, true));
  EXPECT_FALSE(runner.add_periodic_scheduler(0, 6, probe_c::callback, &probe));
  EXPECT_FALSE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 7, nullptr, &probe, false));
  EXPECT_TRUE(trace.holds("Unable to append empty scheduler"));
  EXPECT_EQ(runner.first_pending_scheduler_id(), 0u);
  EXPECT_FALSE(runner.remove_scheduler(5));
  EXPECT_FALSE(runner.scheduler_has_time_table(5));
  EXPECT_FALSE(runner.clear_scheduler_time_table(5));
}

TEST_F(runner_test, points_five_seconds_apart_fire_in_one_round) {
  week_scheduler_runner_c runner;
  probe_c a(&clock), b(&clock);
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1, 0, 5)}), 2, probe_c::callback, &b, false));
  EXPECT_EQ(clock.await_idle(), 3600);
  EXPECT_EQ(runner.first_pending_scheduler_id(), 1u);
  clock.advance(3600);
  // The post-firing wait: both have fired, the later one 5 s early.
  EXPECT_EQ(clock.await_idle(), 10);
  EXPECT_EQ(a.times(), std::vector<int64_t>{start + 3600});
  EXPECT_EQ(b.times(), std::vector<int64_t>{start + 3600});
  // rfind with position 0 only tries the start of the string, so this is a prefix test.
  EXPECT_EQ(a.thread_name().rfind("WeekSchedulerRunner", 0), 0u) << a.thread_name();
}

TEST_F(runner_test, first_pending_names_the_entry_chosen_to_fire) {
  // The runner gets its own name here, and the clock is given the same name before the runner is
  // created.
  clock.watch("Pending");
  week_scheduler_runner_c runner("Pending");
  probe_c a(&clock), c(&clock);
  // The later point is added first, so the choice of entry 1 must come from its time and not from
  // the order of adding.
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 2)}), 3, probe_c::callback, &c, false));
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  EXPECT_EQ(clock.await_idle(), 3600);
  EXPECT_EQ(runner.first_pending_scheduler_id(), 1u);
  // A removed entry is no longer pending; the other is chosen at the next
  // calculation.
  EXPECT_TRUE(runner.remove_scheduler(1));
  EXPECT_EQ(runner.first_pending_scheduler_id(), 0u);
  // This brings the clock to 1:00, from where the remaining point at 2:00 is another 3600 s away.
  clock.advance(3600);
  EXPECT_EQ(clock.await_idle(), 3600);
  EXPECT_EQ(runner.first_pending_scheduler_id(), 3u);
  EXPECT_TRUE(runner.remove_scheduler(3));
  clock.advance(3600);
  // With no entries left the runner waits a whole week, the longest wait seen in these tests.
  EXPECT_EQ(clock.await_idle(), Week);
  EXPECT_EQ(runner.first_pending_scheduler_id(), 0u);
  EXPECT_EQ(a.fired() + c.fired(), 0);
}

TEST_F(runner_test, clock_jump_during_a_wait_recalculates_instead_of_firing) {
  week_scheduler_runner_c runner;
  probe_c a(&clock);
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  EXPECT_EQ(clock.await_idle(), 3600);
  trace_capture_c trace;
  // The wait ends 60 s late, as after a clock change. The point at 1:00 is too far back to be made
  // up, so the next one is a week minus those 60 s away.
  clock.advance(3600 + 60);
  EXPECT_EQ(clock.await_idle(), Week - 60);
  EXPECT_TRUE(trace.holds("System time disturbed")) << trace.text();
  EXPECT_EQ(a.fired(), 0);
  EXPECT_EQ(runner.first_pending_scheduler_id(), 1u);  // chosen for next week
}

TEST_F(runner_test, point_passed_by_a_few_seconds_is_caught_up) {
  week_scheduler_runner_c runner;
  probe_c a(&clock);
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  EXPECT_EQ(clock.await_idle(), 3600);
  // Five seconds late is still within reach, unlike the 60 s in the test before. The following
  // wait is 5 and not 10, which fits a pause that ends 10 s after the point.
  clock.advance(3600 + 5);
  // Waited 5 s too long: recalculated, and the point 5 s back fires at once.
  EXPECT_EQ(clock.await_idle(), 5);
  EXPECT_EQ(a.fired(), 1);
}

TEST_F(runner_test, fired_point_does_not_fire_again_on_early_wakes) {
  week_scheduler_runner_c runner;
  probe_c a(&clock);
  week_scheduler_c s = schedule_of({at(Mon, 1)});
  ASSERT_TRUE(runner.add_scheduler(s, 1, probe_c::callback, &a, false));
  clock.advance(clock.await_idle());
  EXPECT_EQ(clock.await_idle(), 10);
  ASSERT_EQ(a.fired(), 1);
  // Two wakes within 10 s after the point.
  for (int i = 0; i < 2; ++i) {
    clock.advance(2);
    // Setting the same table changes nothing in the schedule; it is used to wake the runner early.
    // The clock is then 2 s and later 4 s past the point, so the waits are Week - 2 and Week - 4.
    runner.set_scheduler_time_table(s, 1);
    EXPECT_EQ(clock.await_idle(), Week - 2 * (i + 1));
  }
  EXPECT_EQ(a.fired(), 1);
  // The next week's point still fires.
  clock.advance(Week - 4);
  EXPECT_EQ(clock.await_idle(), 10);
  EXPECT_EQ(a.times(), (std::vector<int64_t>{start + 3600, start + 3600 + Week}));
}

TEST_F(runner_test, early_fired_point_does_not_fire_again_when_woken) {
  week_scheduler_runner_c runner;
  probe_c a(&clock), b(&clock);
  week_scheduler_c later = schedule_of({at(Mon, 1, 0, 5)});
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  ASSERT_TRUE(runner.add_scheduler(later, 2, probe_c::callback, &b, false));
  clock.advance(clock.await_idle());
  EXPECT_EQ(clock.await_idle(), 10);
  // Woken before the later point's own time: it has fired already, and both
  // wait for next week.
  clock.advance(1);
  // At 3601 the point at 3605 still lies ahead by the clock. If its early firing were forgotten,
  // the wait would be 4 s and it would fire twice; instead the first entry's next point decides,
  // Week - 1 away.
  runner.set_scheduler_time_table(later, 2);
  EXPECT_EQ(clock.await_idle(), Week - 1);
  EXPECT_EQ(a.fired(), 1);
  EXPECT_EQ(b.fired(), 1);
}

TEST_F(runner_test, early_fired_entry_still_wakes_for_its_following_point) {
  week_scheduler_runner_c runner;
  probe_c a(&clock), b(&clock);
  week_scheduler_c later = schedule_of({at(Mon, 1, 0, 5), at(Mon, 2)});
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  ASSERT_TRUE(runner.add_scheduler(later, 2, probe_c::callback, &b, false));
  clock.advance(clock.await_idle());
  EXPECT_EQ(clock.await_idle(), 10);
  ASSERT_EQ(b.fired(), 1);
  // Woken while the early-fired point is still ahead: the wait runs to the
  // point after it, not to the other entry's next week.
  clock.advance(1);
  runner.set_scheduler_time_table(later, 2);
  // Now 3601, next point 7200, hence 3599 s. Skipping the early-fired point must not skip the
  // whole entry until next week.
  EXPECT_EQ(clock.await_idle(), 3600 - 1);
  run_until_fired(b, 2);
  EXPECT_EQ(b.times(), (std::vector<int64_t>{start + 3600, start + 7200}));
  EXPECT_EQ(a.fired(), 1);
}

TEST_F(runner_test, remove_with_done_event_waits_for_the_running_callback) {
  week_scheduler_runner_c runner;
  probe_c a(&clock, true);
  // The last argument asks for a done event, which makes remove_scheduler wait for a running
  // callback. The probe is held so that the removal is sure to meet one.
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, true));
  clock.advance(clock.await_idle());
  a.await_entered();
  std::atomic<bool> returned{false};
  bool finished_at_return = false;
  // The removal blocks, so it needs its own thread; the test thread has to stay free to release
  // the probe.
  std::thread remover([&] {
    EXPECT_TRUE(runner.remove_scheduler(1));
    // Recorded right after the removal returns and before the flag is set. The plain bool is read
    // only after join, which orders the two threads.
    finished_at_return = a.finished();
    returned = true;
  });
  // The entry is marked removed once the remover has it.
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Wait until the entry is marked, so that the check below finds the remover inside the call and
  // not still on its way to it. The time limit keeps a failure from hanging the test.
  while (runner.first_pending_scheduler_id() != 0 && std::chrono::steady_clock::now() < guard)
    std::this_thread::yield();
  EXPECT_FALSE(returned);
  a.release();
  remover.join();
  EXPECT_TRUE(finished_at_return);
  clock.await_idle();
  EXPECT_FALSE(runner.scheduler_has_time_table(1));
  EXPECT_EQ(a.fired(), 1);
}

TEST_F(runner_test, remove_without_done_event_returns_at_once) {
  week_scheduler_runner_c runner;
  probe_c a(&clock, true);
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  clock.advance(clock.await_idle());
  a.await_entered();
  EXPECT_TRUE(runner.remove_scheduler(1));
  // The callback is still held at this point, so the removal can't have waited for it. Without a
  // done event, the caller must keep the callback's data alive after removing the entry.
  EXPECT_FALSE(a.finished());
  a.release();
  EXPECT_EQ(clock.await_idle(), 10);
  clock.advance(10);
  EXPECT_EQ(clock.await_idle(), Week);  // the entry is gone at the next calculation
  EXPECT_EQ(runner.first_pending_scheduler_id(), 0u);
  EXPECT_EQ(a.fired(), 1);
}

TEST_F(runner_test, callback_removing_its_own_entry_does_not_wait_for_itself) {
  week_scheduler_runner_c runner;
  probe_c a(&clock);
  bool removed = false;
  // The entry has a done event, so a removal would normally wait for the callback to end. Called
  // from that callback on the runner's own thread, it would wait for itself forever.
  a.inside = [&] { removed = runner.remove_scheduler(1); };
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, true));
  clock.advance(clock.await_idle());
  clock.await_idle();
  EXPECT_EQ(a.fired(), 1);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(runner.scheduler_has_time_table(1));
  EXPECT_EQ(runner.first_pending_scheduler_id(), 0u);
}

TEST_F(runner_test, cleared_time_table_never_fires_until_it_gets_points) {
  week_scheduler_runner_c runner;
  probe_c a(&clock);
  ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, false));
  EXPECT_EQ(clock.await_idle(), 3600);
  EXPECT_TRUE(runner.clear_scheduler_time_table(1));
  EXPECT_EQ(runner.first_pending_scheduler_id(), 0u);
  EXPECT_FALSE(runner.scheduler_has_time_table(1));
  // Clearing takes effect without the clock moving: the entry stays registered but has no point,
  // so the wait grows from 3600 s to a week.
  EXPECT_EQ(clock.await_idle(), Week);
  clock.advance(3600);
  // It is 1:00 now and the new point is 1:30, hence 1800 s. That this call works shows that
  // clearing kept the entry and its callback.
  runner.set_scheduler_time_table(schedule_of({at(Mon, 1, 30)}), 1);
  EXPECT_EQ(clock.await_idle(), 1800);
  EXPECT_EQ(a.fired(), 0);
  EXPECT_TRUE(runner.scheduler_has_time_table(1));
  run_until_fired(a, 1);
  EXPECT_EQ(a.times(), std::vector<int64_t>{start + 5400});
}

TEST_F(runner_test, periodic_schedule_fires_every_full_hour) {
  clock.advance(1800);  // Monday 0:30
  week_scheduler_runner_c runner;
  probe_c a(&clock);
  ASSERT_TRUE(runner.add_periodic_scheduler(3600, 9, probe_c::callback, &a));
  // Registered at 0:30, yet the first point is 1:00 and not 1:30: periods are counted from full
  // hours, not from the moment of adding.
  EXPECT_EQ(clock.await_idle(), 1800);
  run_until_fired(a, 3);
  EXPECT_EQ(a.times(), (std::vector<int64_t>{start + 3600, start + 7200, start + 10800}));
}

TEST_F(runner_test, reset_periodic_schedule_starts_from_now) {
  clock.advance(1800);
  week_scheduler_runner_c runner;
  probe_c a(&clock);
  ASSERT_TRUE(runner.add_periodic_scheduler(3600, 9, probe_c::callback, &a));
  EXPECT_EQ(clock.await_idle(), 1800);
  // Unlike adding, a reset counts from the current time, and it replaces the 1800 s wait that is
  // already running.
  runner.reset_periodic_schedule(600, 9);
  // Points at now - 10 s + k x 600 s: nothing at once, the next in 590 s.
  EXPECT_EQ(clock.await_idle(), 590);
  EXPECT_EQ(a.fired(), 0);
  run_until_fired(a, 1);
  EXPECT_EQ(a.times(), std::vector<int64_t>{start + 1800 + 590});
}

TEST_F(runner_test, runner_destroyed_with_registered_entries) {
  probe_c a(&clock);
  {
    clock.watch("Short");
    week_scheduler_runner_c runner("Short");
    ASSERT_TRUE(runner.add_scheduler(schedule_of({at(Mon, 1)}), 1, probe_c::callback, &a, true));
    // Seven hours don't divide a day but do divide a week: 168 / 7 = 24.
    ASSERT_TRUE(runner.add_periodic_scheduler(7 * 3600, 2, probe_c::callback, &a));
    // Makes sure the runner is inside its wait when the scope ends, so its destructor has to end a
    // wait that is still far from any point, without firing the entries.
    clock.await_idle();
  }
  EXPECT_EQ(a.fired(), 0);
}

}  // namespace

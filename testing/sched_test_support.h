// Helpers of the schedule tests: a pinned time zone, local times, trace
// capture and the one clock, which moves only when the test moves it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "mtk/thread.h"
#include "platform/clock.h"
#include "standing_clock.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"

// Pins the process's time zone for a test. The fixture's time_zone_keeper_c
// puts the zone of before back, so the next test of the process starts with it.
inline void pin_time_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

class time_zone_keeper_c {
 public:
  time_zone_keeper_c() {
    const char* tz = std::getenv("TZ");
    _had = tz != nullptr;
    if (tz) _tz = tz;
  }
  ~time_zone_keeper_c() {
    if (_had)
      setenv("TZ", _tz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  time_zone_keeper_c(const time_zone_keeper_c&) = delete;
  time_zone_keeper_c& operator=(const time_zone_keeper_c&) = delete;

 private:
  bool _had = false;
  std::string _tz;
};

// Seconds since 1970 of a local date and time.
inline int64_t local_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

// The one clock (platform/clock.h) as the schedule tests move it: a test
// clock of kind Base installed for the object's span (standing_clock.h), read
// and moved in seconds of its wall time. It watches the timed waits of the
// thread of the scheduler runner of that name, so that a test sees when the
// runner has settled into a wait and for how long.
//
//   sched_clock_c clock(local_time(2026, 12, 23, 10, 15, 30));
//   week_scheduler_runner_c runner;            // "WeekSchedulerRunner"
//   EXPECT_EQ(clock.await_idle(), 3600);       // the runner waits an hour
//   clock.advance(3600);
template <class Base = plat::test_clock_c>
class sched_clock_ct {
 public:
  explicit sched_clock_ct(int64_t start_s, std::string runner = "WeekSchedulerRunner") {
    _standing.clock.watch(std::move(runner));
    _standing.clock.set_wall(start_s * 1000);
  }
  // The runner of that name is the one watched from now on.
  void watch(std::string runner) { _standing.clock.watch(std::move(runner)); }

  int64_t now() { return _standing.clock.wall_ms() / 1000; }
  void advance(int64_t seconds) { _standing.clock.advance(seconds * 1000); }
  Base& clock() { return _standing.clock; }

  // Blocks until the runner waits and nothing is left for it to do until the
  // test acts (its event is not set); returns the seconds left of that wait.
  // Fails the test after a generous guard time.
  int64_t await_idle() { return _standing.clock.await_idle(); }
  // The runner's waits begun so far (a wait that time moved goes on as another).
  uint64_t waits() { return _standing.clock.waits(); }

 private:
  class watching_c : public Base {
   public:
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline_ms) override {
      if (!_on_runner()) return Base::wait_until(cv, lock, deadline_ms);
      {
        // The runner holds its event's lock from its look at the event to here.
        std::lock_guard<std::mutex> g(_m);
        if (!std::exchange(_looked, false)) ++_waits;
        _deadline = deadline_ms;
        _cv = &cv;
        _lock = lock.mutex();
        _in = true;
        ++_entries;
        _changed.notify_all();
      }
      const bool in_time = Base::wait_until(cv, lock, deadline_ms);
      // Not under the waiter's lock: await_idle takes it to wake the waiter.
      lock.unlock();
      {
        std::unique_lock<std::mutex> g(_m);
        _in = false;
        _changed.wait(g, [&] { return !_looking; });
        _changed.notify_all();
      }
      lock.lock();
      return in_time;
    }

    // The runner, woken once more after what the test did, has looked at its
    // event and waits again: nothing is left for it to do. What is left of
    // that wait, in seconds.
    int64_t await_idle() {
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      std::unique_lock<std::mutex> g(_m);
      while (_changed.wait_until(g, guard, [&] { return _in && this->mono_ms() < _deadline; })) {
        const uint64_t entries = _entries;
        _looked = _looking = true;
        std::condition_variable* cv = _cv;
        std::mutex* waiter_lock = _lock;
        g.unlock();
        {
          std::lock_guard<std::mutex> w(*waiter_lock);
          cv->notify_all();
        }
        g.lock();
        _looking = false;
        _changed.notify_all();
        if (!_changed.wait_until(g, guard, [&] { return _entries > entries; })) break;
        if (_in) return (_deadline - this->mono_ms()) / 1000;
      }
      ADD_FAILURE() << "the runner never settled into a wait";
      return 0;
    }

    uint64_t waits() {
      std::lock_guard<std::mutex> g(_m);
      return _waits;
    }

    void watch(std::string runner) {
      std::lock_guard<std::mutex> g(_m);
      _runner = std::move(runner);
    }

   private:
    bool _on_runner() {
      const char* text = nullptr;
      if (!mtk_thread_c::get_current_thread(nullptr, &text, nullptr) || !text) return false;
      std::lock_guard<std::mutex> g(_m);
      // "<name>" or "<name>; <application id>"
      return std::strncmp(text, _runner.c_str(), _runner.size()) == 0 &&
             (text[_runner.size()] == '\0' || text[_runner.size()] == ';');
    }

    std::string _runner;

    std::mutex _m;
    std::condition_variable _changed;
    bool _in = false;       // the runner waits on the clock now
    bool _looked = false;   // await_idle woke it since its last entry
    bool _looking = false;  // await_idle is waking it
    int64_t _deadline = -1;
    uint64_t _entries = 0;
    uint64_t _waits = 0;
    std::condition_variable* _cv = nullptr;
    std::mutex* _lock = nullptr;
  };

  ha_test::standing_clock_ct<watching_c> _standing;
};

using sched_clock_c = sched_clock_ct<>;

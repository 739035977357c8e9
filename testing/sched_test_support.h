// Helpers of the schedule tests: a pinned time zone, local times, trace
// capture and a clock that moves only when the test moves it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "scenario_conf/week_clock.h"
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

// A clock whose time moves only by advance(). A wait ends when its event is
// set or when the clock has been moved past its end.
class test_clock_c : public week_clock_c {
 public:
  explicit test_clock_c(int64_t start) : _now(start) {}

  int64_t now() override {
    std::lock_guard<std::mutex> l(_m);
    return _now;
  }

  mtk_event_err_t wait(mtk_event_c& event, int64_t timeout_ms, bool reset) override {
    std::unique_lock<std::mutex> l(_m);
    const int64_t end_ms = _now * 1000 + timeout_ms;
    _event = &event;
    _wait_ms = timeout_ms;
    _end_ms = end_ms;
    ++_waits;
    _cv.notify_all();
    mtk_event_err_t r = mtk_event_timeout;
    for (;;) {
      if (event.wait(0, reset) == mtk_event_signaled) {
        r = mtk_event_signaled;
        break;
      }
      if (_now * 1000 >= end_ms) break;
      _cv.wait(l);
    }
    _event = nullptr;
    _cv.notify_all();
    return r;
  }

  void event_set() override {
    std::lock_guard<std::mutex> l(_m);
    _cv.notify_all();
  }

  void advance(int64_t seconds) {
    std::lock_guard<std::mutex> l(_m);
    _now += seconds;
    _cv.notify_all();
  }

  // Blocks until a wait sits on an event that is not set, so that nothing is
  // left for the waiter to do until the test acts; returns the wait's length
  // in seconds. Fails the test after a generous guard time.
  int64_t await_idle() {
    std::unique_lock<std::mutex> l(_m);
    bool idle = _cv.wait_for(l, std::chrono::seconds(60), [&] {
      return _event && !_event->signaled() && _now * 1000 < _end_ms;
    });
    EXPECT_TRUE(idle) << "the runner never settled into a wait";
    return _wait_ms / 1000;
  }

  uint64_t waits() {
    std::lock_guard<std::mutex> l(_m);
    return _waits;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  int64_t _now;
  mtk_event_c* _event = nullptr;
  int64_t _wait_ms = 0;
  int64_t _end_ms = 0;
  uint64_t _waits = 0;
};

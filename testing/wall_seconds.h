// A test clock installed for the span of the object, its wall time set and
// read in seconds, as the code under test reads dates:
//
//   wall_seconds_c now;          // 1700000000 until set
//   now = 1000;                  // the wall clock steps
//   now += 100;                  // both clocks go on
//   EXPECT_EQ(record.time, now);
//
// wall_step_c sets and reads the wall clock alone, in seconds, as a time
// service steps it: that of the test clock installed (a fixture's
// standing_clock.h), else, until the object goes, the program's own with its
// monotonic clock, sleeps and waits left real (platform/wall_clock.h).
//
//   wall_step_c now;
//   now = 5000;                  // the dates of the code under test
//   now += 1800;
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "platform/wall_clock.h"

class wall_seconds_c {
 public:
  explicit wall_seconds_c(int64_t s = 1700000000) : _clock(s * 1000) {}
  wall_seconds_c& operator=(int64_t s) {
    _clock.set_wall(s * 1000);
    return *this;
  }
  wall_seconds_c& operator+=(int64_t s) {
    _clock.advance(s * 1000);
    return *this;
  }
  operator int64_t() const { return _clock.wall_ms() / 1000; }
  plat::test_clock_c& clock() { return _clock; }

 private:
  mutable plat::test_clock_c _clock;
  plat::clock_scope_c _installed{_clock};
};

class wall_step_c {
 public:
  wall_step_c() = default;
  wall_step_c(const wall_step_c&) = delete;
  wall_step_c& operator=(const wall_step_c&) = delete;
  ~wall_step_c() {
    if (_set_program_wall) plat::set_wall_clock(nullptr);
  }
  wall_step_c& operator=(int64_t s) {
    if (auto* test = dynamic_cast<plat::test_clock_c*>(&plat::clock())) {
      test->set_wall(s * 1000);
    } else {
      _wall_ms().store(s * 1000);
      plat::set_wall_clock([] { return _wall_ms().load(); });
      _set_program_wall = true;
    }
    return *this;
  }
  wall_step_c& operator+=(int64_t s) { return *this = *this + s; }
  operator int64_t() const { return static_cast<int64_t>(plat::wall_now()); }

 private:
  static std::atomic<int64_t>& _wall_ms() {
    static std::atomic<int64_t> ms{0};
    return ms;
  }
  bool _set_program_wall = false;
};

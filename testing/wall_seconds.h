// A test clock installed for the span of the object, its wall time set and
// read in seconds, as the code under test reads dates:
//
//   wall_seconds_c now;          // 1700000000 until set
//   now = 1000;                  // the wall clock steps
//   now += 100;                  // both clocks go on
//   EXPECT_EQ(record.time, now);
#pragma once
#include <cstdint>

#include "platform/clock.h"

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

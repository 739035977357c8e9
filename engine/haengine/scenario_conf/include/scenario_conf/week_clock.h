// The clock of schedules and of the scheduler runner: the current time and the
// timed waits on an event. The system clock is the default; a caller may give
// its own, so that time can be moved without waiting for it.
#pragma once
#include <cstdint>

#include "mtk/sync.h"

class week_clock_c {
 public:
  week_clock_c() = default;
  virtual ~week_clock_c() = default;
  week_clock_c(const week_clock_c&) = delete;
  week_clock_c& operator=(const week_clock_c&) = delete;

  // Seconds since 1970 (UTC).
  virtual int64_t now();
  // Waits for the event for at most timeout_ms of this clock's time; resets
  // the event on a signalled return when reset is set.
  virtual mtk_event_err_t wait(mtk_event_c& event, int64_t timeout_ms, bool reset);
  // Told after an event that a wait of this clock may be on has been set
  // (a clock that moves by hand wakes its waiters).
  virtual void event_set() {}

  // The process-wide system clock.
  static week_clock_c& system();
};

// The clock to use: the given one, else the system clock.
inline week_clock_c& week_clock(week_clock_c* clock) {
  return clock ? *clock : week_clock_c::system();
}

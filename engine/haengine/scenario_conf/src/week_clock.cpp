#include "scenario_conf/week_clock.h"

#include "utl/date_time.h"

int64_t week_clock_c::now() { return date_time_c::current_seconds(); }

mtk_event_err_t week_clock_c::wait(mtk_event_c& event, int64_t timeout_ms, bool reset) {
  return event.wait(timeout_ms, reset);
}

week_clock_c& week_clock_c::system() {
  static week_clock_c clock;
  return clock;
}

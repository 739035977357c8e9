// The user-editable texts of schedules and throttlers: excluded-date texts of
// scenarios and "BandwidthLimit" lines of the engine configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/week_scheduler.h"
#include "utl/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool pinned = [] {
    setenv("TZ", "UTC0", 1);
    return true;
  }();
  (void)pinned;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* s = text.c_str();  // stops at the first NUL, as a read text would

  week_scheduler_c::date_c date;
  if (date.parse(s)) {
    // A date that was accepted prints as a text that reads back the same.
    week_scheduler_c::date_c again;
    if (!again.parse(date.as_string().c_str()) || !(again == date)) abort();
    week_scheduler_c schedule;
    schedule.add_exclude_date(date);
    schedule.add_time(week_scheduler_c::day_s(0, 0, 8, 1));
    uint64_t since = 0, until = 0;
    schedule.get_next_time(1704067200, &since, &until);
    utl_stream_c out;
    schedule.dump(out);
  }
  uint64_t month = 0;
  week_scheduler_c::date_c::parse_month(s, &month);
  week_scheduler_c::day_index(s);

  bandwidth_throttler_c throttler;
  throttler.apply_cfg_line(s);
  for (uint32_t d = 0; d < 7; ++d)
    for (uint32_t h = 0; h < 24; ++h)
      if (throttler.get_bandwidth_for_hour(d, h) < 0) abort();
  return 0;
}

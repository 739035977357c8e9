// The limits of every hour of the week: 7 days (0 Sunday) x 24 hours of local
// time. The unit belongs to the user of the table (kilobits per second for a
// connection, where 0 means no limit). No lock of its own: owners guard it.
#pragma once
#include <cstdint>

class bandwidth_throttler_c {
 public:
  static constexpr uint32_t days = 7;
  static constexpr uint32_t hours = 24;
  // Times from here on cannot be converted.
  static constexpr int64_t time_limit = 32535244799LL;

  bandwidth_throttler_c();
  bandwidth_throttler_c(const bandwidth_throttler_c& other);
  virtual ~bandwidth_throttler_c() = default;
  virtual bandwidth_throttler_c& operator=(const bandwidth_throttler_c& other);
  virtual bool operator==(const bandwidth_throttler_c& other) const;

  // All limits 0.
  void reset();
  // Hours first to last of the day; false (with a trace) for an hour above
  // 23, last before first or a day above 6.
  bool set_bandwidth_for_time_segment(uint32_t day, uint32_t first_hour, uint32_t last_hour,
                                      int32_t limit);
  // 0 (with a trace) out of range.
  int32_t get_bandwidth_for_hour(uint32_t day, uint32_t hour) const;
  // The limit at the local weekday and hour of the time (seconds since 1970);
  // 0 (with a trace) for a time that cannot be converted.
  int32_t get_bandwidth_for_time(int64_t time) const;
  // Same local year, month, weekday, hour and minute.
  static bool is_same_time_segment(int64_t a, int64_t b);

  // From the "BandwidthLimit" key of the engine configuration: false, with
  // the table untouched, when there is no such key; otherwise the table is
  // reset and every good line applied.
  bool read_cfg();
  // Applies one "BandwidthLimit" line: "day:limit:first hour:count" or
  // "limit:first hour:count" (all days). Lines of fewer than three fields are
  // ignored silently; bad values are traced and ignored. True when applied.
  bool apply_cfg_line(const char* line);

 protected:
  int32_t _limits[days * hours];
};

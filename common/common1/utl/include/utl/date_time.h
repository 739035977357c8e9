// Time stamps with a stopwatch and fixed text and serial forms, and
// normalised durations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

class utl_stream_c;

// One reading of the millisecond clock.
struct time_record_s {
  int64_t seconds = 0;          // since 1970-01-01 00:00 UTC
  uint16_t milliseconds = 0;    // 0 to 999
  int16_t zone_minutes_west = 0;  // standard time, minutes west of UTC
  int16_t dst_flag = 0;         // non-zero while daylight saving is in force
};

// A FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using filetime_t = uint64_t;

// A duration as days, hours, minutes, seconds and milliseconds. Normalised:
// milliseconds 0 to 999, seconds and minutes 0 to 59, hours 0 to 23, and the
// days carry the sign of the whole span.
class time_span_c {
 public:
  enum text_style_t { STYLE_COMPACT = 0, STYLE_ALIGNED = 1, STYLE_WORDS = 2 };

  time_span_c() = default;
  time_span_c(int days, int hours, int minutes);
  explicit time_span_c(double seconds);
  time_span_c(const time_span_c& other);
  // Copies as it is, without normalising.
  time_span_c& operator=(const time_span_c& other) = default;

  bool operator<(const time_span_c& other) const;
  bool operator==(const time_span_c& other) const;
  time_span_c& operator+=(const time_span_c& other);
  time_span_c& operator-=(const time_span_c& other);

  void normalize();

  // Appends the span in one of the text styles; other styles append nothing.
  utl_stream_c& as_text(utl_stream_c& out, int style) const;
  // The same into a buffer, cut to size - 1 and terminated.
  char* as_text(char* buffer, size_t size, int style) const;

  int get_days() const { return days; }
  int get_hours() const { return hours; }
  int get_minutes() const { return minutes; }
  int get_seconds() const { return seconds; }
  int get_milliseconds() const { return milliseconds; }

 private:
  // Carries each field into the next larger one and stores the span.
  void store_carried(int64_t d, int64_t h, int64_t m, int64_t s, int64_t ms);

  int32_t days = 0;
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
  int32_t milliseconds = 0;
};

// The arithmetic of spans goes by this name as well.
using period_c = time_span_c;

// A point in time with the zone facts of the moment it was read, and a
// stopwatch (start and stop marks).
class date_time_c {
 public:
  enum { SERIALIZED_SIZE = 48 };

  // Reads the clock.
  date_time_c();
  // The zone and daylight flag come from the clock; milliseconds 0.
  explicit date_time_c(int64_t seconds);
  explicit date_time_c(const time_record_s& time);
  // Takes the other's time only; the marks start at zero.
  date_time_c(const date_time_c& other);
  date_time_c& operator=(const date_time_c& other) = default;

  // Reads the clock into the time and returns its seconds.
  int64_t time();
  void start();
  // Reads the clock into the stop mark; the time since the start mark.
  time_span_c stop();

  // Writes the time as local time in format 0 to 9; any other format leaves
  // the buffer untouched. Returns the buffer.
  char* as_string(char* buffer, size_t size, int format) const;

  // Three 16-byte big-endian records: time, start mark, stop mark.
  void _serialize_to(unsigned char* out) const;
  bool serialize_from(const unsigned char* in);
  static size_t serialized_sizeof() { return SERIALIZED_SIZE; }

  static int64_t convert_filetime_to_time_t(filetime_t filetime);
  static void convert_time_t_to_filetime(int64_t seconds, filetime_t* out);
  // Local calendar fields; the daylight field is -1.
  static bool time_t_to_local_system_time(int64_t seconds, struct tm* out);

  // The clock: current seconds since 1970, the current time record, and
  // milliseconds since system start (wraps after about 49.7 days).
  static int64_t current_seconds();
  static void current_time(time_record_s* out);
  static uint32_t tick_count();

  const time_record_s& get_time() const { return _time; }
  const time_record_s& get_start() const { return _start; }
  const time_record_s& get_stop() const { return _stop; }

 private:
  time_record_s _time;
  time_record_s _start;
  time_record_s _stop;
};

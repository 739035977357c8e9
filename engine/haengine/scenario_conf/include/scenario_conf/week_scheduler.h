// A weekly schedule: time points inside the week (weekday, hour, minute,
// second) and calendar dates on which nothing happens. All times are local
// time of the host; a week has 604800 seconds counted from Sunday 00:00:00 and
// days are 86400 seconds without correction for daylight-saving changes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mtk/rwlock.h"

class utl_stream_c;

class week_scheduler_c {
 public:
  static constexpr int64_t week_seconds_count = 604800;
  static constexpr int64_t day_seconds_count = 86400;
  static constexpr int32_t no_weekday = 7;

  // One time point of the week; weekday 7 means no point.
  struct day_s {
    uint64_t second = 0;
    uint64_t minute = 0;
    uint64_t hour = 0;
    int32_t weekday = no_weekday;

    day_s() = default;
    day_s(uint64_t second, uint64_t minute, uint64_t hour, int32_t weekday);
    // From any count of seconds, taken modulo 604800.
    explicit day_s(int64_t seconds);

    int64_t week_seconds() const;
    int64_t day_seconds() const;
    // The point moved by n seconds, wrapping around the week.
    day_s operator+(int64_t n) const;
    day_s operator-(int64_t n) const;
    // Seconds of a day (modulo 86400) into hour, minute and second; also the
    // weekday unless it is 7.
    void set_day_time(int64_t seconds, int32_t weekday = no_weekday);
    // "Mon:8:00", "8:30:15" (no day part for weekday 7).
    std::string as_string() const;

    int compare(const day_s& other) const;
    bool operator==(const day_s& o) const { return compare(o) == 0; }
    bool operator!=(const day_s& o) const { return compare(o) != 0; }
    bool operator<(const day_s& o) const { return compare(o) < 0; }
    bool operator<=(const day_s& o) const { return compare(o) <= 0; }
    bool operator>(const day_s& o) const { return compare(o) > 0; }
    bool operator>=(const day_s& o) const { return compare(o) >= 0; }
  };

  // One calendar date; each field may hold any_value ("ANY"), which orders
  // after every real value.
  struct date_c {
    static constexpr uint64_t any_value = ~uint64_t(0);

    uint64_t year = 0;   // the full year, such as 2010
    uint64_t month = 0;  // 1 to 12
    uint64_t day = 0;    // 1 to 31

    date_c() = default;

    // The local date of a time; 0 or less means now (of the one clock).
    bool from_time(int64_t time);
    // Local midnight of the date; a negative result becomes 0.
    int64_t to_time() const;
    // The weekday of the date's local midnight.
    int32_t weekday() const;

    // "25 Dec 2010", "ANY Feb ANY", "29:2:2012", "1.1.ANY"; validated, and
    // stored only when valid.
    bool parse(const char* text);
    // Stored only when valid.
    bool set(uint64_t day, uint64_t month, uint64_t year);
    static bool is_valid(uint64_t day, uint64_t month, uint64_t year);
    // mktime of local midnight of the date (year above 1900, within an int
    // of it); -1 when it does not convert.
    static int64_t local_midnight(uint64_t day, uint64_t month, uint64_t year);
    // "25 Dec 2010"; ANY fields print as "ANY".
    std::string as_string() const;
    // "Jan" ... "Dec", "ANY" for ANY, "" for anything else.
    static const char* month_name(uint64_t month);
    // A number 1 to 12, "ANY" or a month name (case-sensitive).
    static bool parse_month(const char* text, uint64_t* month);

    int compare(const date_c& other) const;
    bool operator==(const date_c& o) const { return compare(o) == 0; }
    bool operator!=(const date_c& o) const { return compare(o) != 0; }
    bool operator<(const date_c& o) const { return compare(o) < 0; }
    bool operator<=(const date_c& o) const { return compare(o) <= 0; }
    bool operator>(const date_c& o) const { return compare(o) > 0; }
    bool operator>=(const date_c& o) const { return compare(o) >= 0; }
  };

  week_scheduler_c() = default;
  week_scheduler_c(const week_scheduler_c& other);
  virtual ~week_scheduler_c() = default;
  // Clears this schedule and merges the other one.
  virtual week_scheduler_c& operator=(const week_scheduler_c& other);
  // Equal excluded dates and equal points, each in order.
  virtual bool operator==(const week_scheduler_c& other) const;

  // Points: ignored when the weekday is 7 or the point is already there.
  void add_time(const day_s& point);
  // As add_time for each, in one pass: many points cost no more than sorting them.
  void add_times(std::vector<day_s> points);
  bool has_time(const day_s& point) const;
  void remove_time(const day_s& point);
  void clear_time_table();
  // Excluded dates, then the time table.
  void clear();

  void add_exclude_date(const date_c& date);
  // As add_exclude_date for each, in one pass.
  void add_exclude_dates(std::vector<date_c> dates);
  bool has_exclude_date(const date_c& date) const;
  void remove_exclude_date(const date_c& date);
  // Whether the local date of the time is excluded; 0 or less means now.
  bool is_excluded(int64_t time) const;
  uint64_t exclude_date_count() const;
  // The date at an index, or a date of zeros (with a trace) out of range.
  date_c get_exclude_date(uint64_t index) const;

  bool has_time_table() const;
  // Points of a weekday 0 to 6, or of the whole week for 7.
  uint64_t time_count(int32_t weekday) const;
  // Point at an index over the whole week (Sunday's first); weekday 7 when
  // the index is out of range.
  day_s get_time(uint64_t index) const;
  // Points of the day whose second of the day lies in [600 s, 600 s + 600).
  uint64_t count_times_in_slot(int32_t weekday, uint64_t slot) const;

  // Replaces the time table by the start point and a point every period
  // seconds after it, round the week; nothing for weekday 7 or period 0.
  void add_periodic_times(const day_s& start, uint64_t period);

  // For time t (0: now of the one clock): seconds since the previous point and
  // until the next one; the absolute time of the next point, or -1 when the
  // time table is empty.
  int64_t get_next_time(int64_t time, uint64_t* offs_back, uint64_t* time_to_next) const;
  // True when the points are evenly spaced; then the first point, the period
  // in seconds and the stop point. False (period 0) otherwise.
  bool get_period(day_s* first, uint64_t* period, day_s* stop) const;

  // Adds the other schedule's excluded dates and points.
  void merge(const week_scheduler_c& other);

  // The text form for traces, replacing the stream's text.
  void dump(utl_stream_c& out) const;

  // Seconds of a time (since 1970) since the local week began (Sunday 0:00);
  // 0 when the time cannot be converted.
  static int64_t local_week_offset(int64_t time);
  static const char* day_name(int32_t weekday);
  // Without regard to case; 7 when unknown or null.
  static int32_t day_index(const char* name);

 private:
  struct snapshot_s;
  snapshot_s _snapshot() const;
  bool _is_excluded(int64_t time) const;
  bool _has_any_time() const;
  void _add_time(const day_s& point);
  void _add_times(std::vector<day_s> points);
  void _add_exclude_dates(std::vector<date_c> dates);
  void _add_exclude_date(const date_c& date);
  static std::string _day_text(const std::vector<day_s>& points);

  std::vector<date_c> _exclude_dates;
  std::vector<day_s> _time_table[7];
  mutable single_writer_multi_reader_c _lock;
};

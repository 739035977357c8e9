/*
 * Keeps durations and wall-clock moments and turns them into text, bytes and FILETIME values.
 * Spans pass through store_carried, which brings the fields below the days into their normal
 * range; comparison and formatting build on that. A date_time_c holds three records, for the
 * moment itself, the start and the stop: current_time fills them from the platform clock, start
 * must come before stop, and stop returns the difference as a span. Span text is built in a
 * bounded buffer, moment text by strftime.
 */
#include "utl/date_time.h"

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "platform/clock.h"
#include "platform/filetime.h"
#include "platform/thread_id.h"
#include "tlog/zktr.h"
#include "utl/byte_order.h"
#include "utl/stream.h"

namespace {

constexpr uint64_t kFiletimeEpoch = plat::filetime_of_1970;
constexpr uint64_t kTicksPerSecond = plat::filetime_units_per_s;

int64_t floor_div(int64_t a, int64_t b) {
  // Division in C++ cuts toward zero, so -1 / 60 gives 0; the correction makes it -1, which carry
  // needs to leave a remainder that is not negative.
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Moves whole units of lo into hi, leaving lo in 0 .. base - 1.
void carry(int64_t& lo, int64_t& hi, int64_t base) {
  // With lo -1 and base 60, q is -1: hi loses one and lo becomes 59.
  int64_t q = floor_div(lo, base);
  hi += q;
  lo -= q * base;
}

int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Appends printf output to a fixed text, never past its end.
struct text_builder {
  char text[160];
  size_t length = 0;
  text_builder() { text[0] = '\0'; }
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (length >= sizeof text - 1) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + length, sizeof text - length, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so length can overshoot here and
    // the next line pulls it back to the last usable position.
    if (n > 0) length += static_cast<size_t>(n);
    if (length > sizeof text - 1) length = sizeof text - 1;
  }
};

// Fills exactly 16 bytes: seconds at 0, milliseconds at 8, zone at 10, daylight flag at 12 and two
// zero bytes at 14. get_record reads the same offsets, so both must change together.
void put_record(unsigned char* out, const time_record_s& r) {
  be_n::put64(out, static_cast<uint64_t>(r.seconds));
  be_n::put16(out + 8, r.milliseconds);
  be_n::put16(out + 10, static_cast<uint16_t>(r.zone_minutes_west));
  be_n::put16(out + 12, static_cast<uint16_t>(r.dst_flag));
  be_n::put16(out + 14, 0);
}

time_record_s get_record(const unsigned char* in) {
  time_record_s r;
  r.seconds = static_cast<int64_t>(be_n::get64(in));
  r.milliseconds = be_n::get16(in + 8);
  // The cast through int16_t brings the sign back: a zone of -60 is stored as 65476 and read as
  // -60 again.
  r.zone_minutes_west = static_cast<int16_t>(be_n::get16(in + 10));
  r.dst_flag = static_cast<int16_t>(be_n::get16(in + 12));
  return r;
}

// Copies text cut to size - 1 and terminates it.
void copy_cut(char* buffer, size_t size, const char* text) {
  // size must be at least 1, or size - 1 would wrap around; the callers check this first.
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Zone and daylight flag of the moment `seconds`.
void fill_zone(time_record_s* r) {
  struct tm local{};
  time_t t = static_cast<time_t>(r->seconds);
  // On failure the record keeps the zone and flag it came with.
  if (::localtime_r(&t, &local) == nullptr) return;
  r->dst_flag = local.tm_isdst > 0 ? 1 : 0;
  // The record keeps the standard-time offset; daylight saving adds an hour.
  long west = -local.tm_gmtoff / 60 + (local.tm_isdst > 0 ? 60 : 0);
  r->zone_minutes_west = static_cast<int16_t>(west);
}

}  // namespace

// ---------------------------------------------------------------- time_span_c

time_span_c::time_span_c(int d, int h, int m) : days(d), hours(h), minutes(m) { normalize(); }

time_span_c::time_span_c(double secs) {
  ZKTR_ENTRY("time_span_c::time_span_c");
  // Beyond what the fields can hold, and NaN, would make the conversions
  // below undefined: hold the span at its limits.
  constexpr double kLimit = 86400.0 * 2147483647.0;
  if (std::isnan(secs)) secs = 0;
  if (secs > kLimit) secs = kLimit;
  if (secs < -kLimit) secs = -kLimit;
  // Borrow whole minutes until the seconds are not negative.
  int64_t m = 0;
  if (secs < 0) {
    // For -0.5 seconds one minute is borrowed: secs becomes 59.5 and m is -1, which store_carried
    // turns into -1 day, 23:59:59.500.
    double borrow = std::ceil(-secs / 60.0);
    secs += 60.0 * borrow;
    m = -static_cast<int64_t>(borrow);
    // Rounding of large values can leave the sum slightly below zero, so the borrowing goes on
    // until it is not.
    while (secs < 0) {
      secs += 60.0;
      --m;
    }
  }
  int64_t whole = static_cast<int64_t>(secs);
  int64_t ms = static_cast<int64_t>(secs * 1000.0 - static_cast<double>(whole) * 1000.0);
  store_carried(0, 0, m, whole, ms);
}

time_span_c::time_span_c(const time_span_c& other)
    : days(other.days),
      hours(other.hours),
      minutes(other.minutes),
      seconds(other.seconds),
      milliseconds(other.milliseconds) {
  normalize();
}

// Carries from the smallest unit upward, since each step changes the next larger field. Afterwards
// only days can be negative: -1 second becomes -1 day, 23:59:59. Days beyond 32 bits stop at the
// limit.
void time_span_c::store_carried(int64_t d, int64_t h, int64_t m, int64_t s, int64_t ms) {
  carry(ms, s, 1000);
  carry(s, m, 60);
  carry(m, h, 60);
  carry(h, d, 24);
  days = clamp32(d);
  hours = static_cast<int32_t>(h);
  minutes = static_cast<int32_t>(m);
  seconds = static_cast<int32_t>(s);
  milliseconds = static_cast<int32_t>(ms);
}

void time_span_c::normalize() {
  store_carried(days, hours, minutes, seconds, milliseconds);
}

// Comparing field by field from the largest unit is right only for normalized spans, where the
// smaller fields can never add up to one larger unit.
bool time_span_c::operator<(const time_span_c& o) const {
  if (days != o.days) return days < o.days;
  if (hours != o.hours) return hours < o.hours;
  if (minutes != o.minutes) return minutes < o.minutes;
  if (seconds != o.seconds) return seconds < o.seconds;
  return milliseconds < o.milliseconds;
}

bool time_span_c::operator==(const time_span_c& o) const {
  return days == o.days && hours == o.hours && minutes == o.minutes && seconds == o.seconds &&
         milliseconds == o.milliseconds;
}

period_c& period_c::operator+=(const period_c& o) {
  // Widening to 64 bits before adding keeps two large 32-bit fields from overflowing. The sums are
  // complete before anything is stored, so adding a period to itself works.
  store_carried(int64_t{days} + o.days, int64_t{hours} + o.hours,
                int64_t{minutes} + o.minutes, int64_t{seconds} + o.seconds,
                int64_t{milliseconds} + o.milliseconds);
  return *this;
}

period_c& period_c::operator-=(const period_c& o) {
  store_carried(int64_t{days} - o.days, int64_t{hours} - o.hours,
                int64_t{minutes} - o.minutes, int64_t{seconds} - o.seconds,
                int64_t{milliseconds} - o.milliseconds);
  return *this;
}

static void format_span(text_builder& t, int style, int d, int h, int m, int s, int ms) {
  switch (style) {
    case time_span_c::STYLE_COMPACT:
      // The largest unit that is not 0 brings all smaller ones with it, even when they are 0.
      // Milliseconds are not padded: 3 seconds and 7 milliseconds give "3:7s", while the aligned
      // style gives " 3:007s".
      if (d != 0)
        t.add("%dd %dh %dm ", d, h, m);
      else if (h != 0)
        t.add("%dh %dm ", h, m);
      else if (m != 0)
        t.add("%dm ", m);
      t.add("%d:%ds", s, ms);
      break;
    case time_span_c::STYLE_ALIGNED:
      t.add("%s%dd %s%dh %s%dm %s%d:%03ds", d < 10 ? " " : "", d, h < 10 ? " " : "", h,
            m < 10 ? " " : "", m, s < 10 ? " " : "", s, ms);
      break;
    case time_span_c::STYLE_WORDS:
      // Units that are 0 are left out and milliseconds are not shown, so a span below one second
      // gives an empty text.
      if (d != 0) t.add("%d%s ", d, d > 1 ? "days" : "day");
      if (h != 0) t.add("%d%s ", h, h > 1 ? "hours" : "hour");
      if (m != 0) t.add("%dmin ", m);
      if (s != 0) t.add("%dsec", s);
      break;
    default:
      break;
  }
}

utl_stream_c& time_span_c::as_text(utl_stream_c& out, int style) const {
  text_builder t;
  format_span(t, style, days, hours, minutes, seconds, milliseconds);
  return out << t.text;
}

char* time_span_c::as_text(char* buffer, size_t size, int style) const {
  if (buffer == nullptr || size == 0) return buffer;
  text_builder t;
  format_span(t, style, days, hours, minutes, seconds, milliseconds);
  copy_cut(buffer, size, t.text);
  return buffer;
}

// ---------------------------------------------------------------- date_time_c

date_time_c::date_time_c() { current_time(&_time); }

date_time_c::date_time_c(int64_t secs) {
  // Supplies the zone and daylight fields, which are those of the present moment; just the seconds
  // and milliseconds are replaced below.
  current_time(&_time);
  _time.seconds = secs;
  _time.milliseconds = 0;
}

date_time_c::date_time_c(const time_record_s& t) : _time(t) {}

date_time_c::date_time_c(const date_time_c& other) : _time(other._time) {}

// Not a plain getter: it moves the stored moment to the present.
int64_t date_time_c::time() {
  current_time(&_time);
  return _time.seconds;
}

void date_time_c::start() { current_time(&_start); }

time_span_c date_time_c::stop() {
  ZKTR_ENTRY("date_time_c::stop");
  current_time(&_stop);
  // Start 100 s 500 ms and stop 102 s 750 ms give 2.25, a span of 2 s 250 ms. If the wall clock
  // was set back in between, the span is negative.
  double elapsed = (static_cast<double>(_stop.seconds) + _stop.milliseconds / 1000.0) -
                   (static_cast<double>(_start.seconds) + _start.milliseconds / 1000.0);
  return time_span_c(elapsed);
}

char* date_time_c::as_string(char* buffer, size_t size, int format) const {
  ZKTR_ENTRY("date_time_c::as_string");
  // Indexed by format. Entry 8 is null because its pattern depends on whether the moment falls on
  // today's date.
  static const char* const kFormats[] = {
      "%H:%M:%S",          "%m/%d/%y",          "%B %d, %Y", "%d/%m %H:%M:%S",
      "%Y/%m/%d %H:%M:%S", "%c",                "%Y%m%d%H%M%S", "%d-%b-%y %H:%M:%S",
      nullptr,             "%x",
  };
  if (format < 0 || format > 9 || buffer == nullptr || size == 0) return buffer;
  struct tm local{};
  time_t_to_local_system_time(_time.seconds, &local);
  const char* pattern = kFormats[format];
  if (format == 8) {
    struct tm today{};
    time_t_to_local_system_time(current_seconds(), &today);
    bool same_day = local.tm_mday == today.tm_mday && local.tm_mon == today.tm_mon &&
                    local.tm_year == today.tm_year;
    pattern = same_day ? "%H:%M:%S" : "%d-%b-%y %H:%M:%S";
  }
  if (format == 5 || format == 9) {
    // The locale's forms can be long: format in full, then cut.
    char whole[4096 * 4];
    if (std::strftime(whole, sizeof whole, pattern, &local) == 0) whole[0] = '\0';
    copy_cut(buffer, size, whole);
  } else if (std::strftime(buffer, size, pattern, &local) == 0) {
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so these
    // formats give an empty text instead of a cut one.
    buffer[0] = '\0';
  }
  return buffer;
}

// Writes 48 bytes, three records of 16, in the order in which serialize_from reads them.
void date_time_c::_serialize_to(unsigned char* out) const {
  put_record(out, _time);
  put_record(out + 16, _start);
  put_record(out + 32, _stop);
}

bool date_time_c::serialize_from(const unsigned char* in) {
  _time = get_record(in);
  _start = get_record(in + 16);
  _stop = get_record(in + 32);
  return true;
}

int64_t date_time_c::convert_filetime_to_time_t(filetime_t filetime) {
  // Before 1970 the seconds are negative (rounded down), not a wrapped
  // unsigned difference.
  if (filetime >= kFiletimeEpoch)
    return static_cast<int64_t>((filetime - kFiletimeEpoch) / kTicksPerSecond);
  uint64_t before = kFiletimeEpoch - filetime;
  // Adding kTicksPerSecond - 1 rounds the distance up, so a single tick before 1970 already gives
  // -1.
  return -static_cast<int64_t>((before + kTicksPerSecond - 1) / kTicksPerSecond);
}

void date_time_c::convert_time_t_to_filetime(int64_t secs, filetime_t* out) {
  if (out == nullptr) return;
  *out = plat::filetime_of_seconds(secs);
}

bool date_time_c::time_t_to_local_system_time(int64_t secs, struct tm* out) {
  ZKTR_ENTRY("date_time_c::time_t_to_local_system_time");
  if (out == nullptr) return false;
  struct tm local{};
  time_t t = static_cast<time_t>(secs);
  bool ok = ::localtime_r(&t, &local) != nullptr;
  if (!ok) ZKTR_PRINT(TR_ERROR, "Cannot convert %lld to local time\r\n", static_cast<long long>(secs));
  out->tm_sec = local.tm_sec;
  out->tm_min = local.tm_min;
  out->tm_hour = local.tm_hour;
  out->tm_mday = local.tm_mday;
  out->tm_mon = local.tm_mon;
  out->tm_year = local.tm_year;
  // The locale's date and time (formats 5 and 9) may name the week day.
  out->tm_wday = local.tm_wday;
  out->tm_yday = local.tm_yday;
  // A negative value means "unknown" to mktime, which then works out daylight saving itself.
  out->tm_isdst = -1;
  return ok;
}

// Both read the one clock's wall time, which a test may set.
int64_t date_time_c::current_seconds() { return static_cast<int64_t>(plat::wall_now()); }

void date_time_c::current_time(time_record_s* out) {
  if (out == nullptr) return;
  const int64_t ms = plat::clock().wall_ms();
  // Keeps the milliseconds in 0 to 999 before 1970 too: for ms -1, part is 999 and the seconds are
  // (-1 - 999) / 1000 = -1.
  const int64_t part = ((ms % 1000) + 1000) % 1000;
  *out = time_record_s{};
  out->seconds = (ms - part) / 1000;
  out->milliseconds = static_cast<uint16_t>(part);
  // Has to come last, because the zone is looked up for the seconds just stored.
  fill_zone(out);
}

// Keeps the low 32 bits, so the value wraps around; an unsigned difference of two readings stays
// right across one wrap.
uint32_t date_time_c::tick_count() { return static_cast<uint32_t>(plat::tick_ms()); }

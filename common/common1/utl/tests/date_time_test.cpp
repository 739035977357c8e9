/*
 * Checks time spans, calendar text, clock readings, FILETIME conversion and the 48-byte serial
 * form of a date. A span is held as days plus a time of day, and the tests compare those parts
 * directly, so they depend on the parts being normalised after each construction or sum. Tests
 * that show local time run in a fixture that sets the process's time zone and restores it
 * afterwards. A date carries three records, its time and the start and stop marks, which the copy,
 * stopwatch and serial tests tell apart.
 */
#include "utl/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

#include "platform/thread_id.h"
#include "utl/stream.h"

namespace {

// Expected parts of a span, from days down to milliseconds. In the expected values only the days
// go negative; the rest count forward from the start of that day.
struct fields {
  int d, h, m, s, ms;
};

void expect_fields(const time_span_c& t, fields f) {
  EXPECT_EQ(t.get_days(), f.d);
  EXPECT_EQ(t.get_hours(), f.h);
  EXPECT_EQ(t.get_minutes(), f.m);
  EXPECT_EQ(t.get_seconds(), f.s);
  EXPECT_EQ(t.get_milliseconds(), f.ms);
}

std::string text(const time_span_c& t, int style) {
  char buf[128];
  return t.as_text(buf, sizeof buf, style);
}

// The three-argument constructor takes no seconds, so they are added as a second span, which also
// sends the sum through the carry in operator+=.
time_span_c span(int d, int h, int m, double secs) {
  time_span_c t(d, h, m);
  t += time_span_c(secs);
  return t;
}

TEST(TimeSpan, FromSecondsNormalises) {
  struct c {
    double secs;
    fields f;
  };
  // A negative span borrows a whole day: -1.5 seconds is -1 day plus 23:59:58.500, because -86400
  // + 86398.5 = -1.5. An exact -86400 needs no borrow and stays at -1 day and zero. NaN becomes
  // the zero span.
  const std::vector<c> cases = {
      {-1.5, {-1, 23, 59, 58, 500}},
      {0.0, {0, 0, 0, 0, 0}},
      {0.001, {0, 0, 0, 0, 1}},
      {3661.25, {0, 1, 1, 1, 250}},
      {86400.5, {1, 0, 0, 0, 500}},
      {-0.25, {-1, 23, 59, 59, 750}},
      {-86400.0, {-1, 0, 0, 0, 0}},
      {-90000.0, {-2, 23, 0, 0, 0}},
      {NAN, {0, 0, 0, 0, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.secs);
    expect_fields(time_span_c(k.secs), k.f);
  }
  // Out of the fields' range the span stops at its limit instead of
  // overflowing.
  EXPECT_EQ(time_span_c(1e300).get_days(), INT32_MAX);
  // The lower limit is -INT32_MAX, not INT32_MIN, so the range of days is the same on both sides
  // of zero.
  EXPECT_EQ(time_span_c(-1e300).get_days(), -INT32_MAX);
}

TEST(TimeSpan, FromDaysHoursMinutesNormalises) {
  // The carry runs upwards through the parts: 61 minutes become 1 hour 1 minute, and the resulting
  // 26 hours become 1 day 2 hours.
  expect_fields(time_span_c(0, 25, 61), {1, 2, 1, 0, 0});
  expect_fields(time_span_c(0, -1, 0), {-1, 23, 0, 0, 0});
  expect_fields(time_span_c(2, 0, -1), {1, 23, 59, 0, 0});
  expect_fields(time_span_c(), {0, 0, 0, 0, 0});
}

TEST(TimeSpan, AdditionAndSubtractionCarry) {
  const time_span_c one_ms(0.001);
  time_span_c t(0, 1, 0);
  t -= one_ms;
  expect_fields(t, {0, 0, 59, 59, 999});
  t += one_ms;
  EXPECT_EQ(t, time_span_c(0, 1, 0));

  time_span_c zero;
  zero -= one_ms;
  expect_fields(zero, {-1, 23, 59, 59, 999});

  time_span_c a = span(1, 23, 59, 59.5);
  a += time_span_c(0.5);
  expect_fields(a, {2, 0, 0, 0, 0});
}

TEST(TimeSpan, OrderingComparesFromDaysDown) {
  struct c {
    time_span_c a, b;
    bool less;
  };
  // Comparing days first gives the right order for negative spans only because the lower parts are
  // never negative: -1.5 has days -1, which already sorts it before zero despite its 23 hours.
  const std::vector<c> cases = {
      {time_span_c(-1.5), time_span_c(0.0), true},
      {time_span_c(0.0), time_span_c(-1.5), false},
      {time_span_c(0.999), time_span_c(1.0), true},
      {time_span_c(0, 1, 0), time_span_c(3599.5), false},
      {time_span_c(1, 0, 0), time_span_c(0, 23, 59), false},
      {time_span_c(2.0), time_span_c(2.0), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a < cases[i].b, cases[i].less);
  }
  EXPECT_TRUE(time_span_c(2.0) == time_span_c(2.0));
  EXPECT_FALSE(time_span_c(2.0) == time_span_c(2.001));
}

TEST(TimeSpan, TextStyles) {
  struct c {
    time_span_c t;
    const char* compact;
    const char* aligned;
    const char* words;
  };
  // Compact drops leading zero units but keeps zeros after the first one shown, and does not pad
  // milliseconds, so "4:5s" is 4.005 seconds and not 4.5. Aligned shows each unit, with
  // milliseconds in three digits. Words skips zero units and milliseconds altogether, which leaves
  // a trailing blank when the seconds are zero and an empty text for 5 ms.
  const std::vector<c> cases = {
      {span(1, 2, 3, 4.005), "1d 2h 3m 4:5s", " 1d  2h  3m  4:005s", "1day 2hours 3min 4sec"},
      {time_span_c(0.005), "0:5s", " 0d  0h  0m  0:005s", ""},
      {span(2, 1, 0, 7), "2d 1h 0m 7:0s", " 2d  1h  0m  7:000s", "2days 1hour 7sec"},
      {time_span_c(1, 5, 0), "1d 5h 0m 0:0s", " 1d  5h  0m  0:000s", "1day 5hours "},
      {time_span_c(0, 3, 0), "3h 0m 0:0s", " 0d  3h  0m  0:000s", "3hours "},
      {span(0, 0, 12, 34.567), "12m 34:567s", " 0d  0h 12m 34:567s", "12min 34sec"},
      {span(100, 10, 10, 10), "100d 10h 10m 10:0s", "100d 10h 10m 10:000s",
       "100days 10hours 10min 10sec"},
      {time_span_c(-1.5), "-1d 23h 59m 58:500s", " -1d 23h 59m 58:500s",
       "-1day 23hours 59min 58sec"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.aligned);
    EXPECT_EQ(text(k.t, time_span_c::STYLE_COMPACT), k.compact);
    EXPECT_EQ(text(k.t, time_span_c::STYLE_ALIGNED), k.aligned);
    EXPECT_EQ(text(k.t, time_span_c::STYLE_WORDS), k.words);
    EXPECT_EQ(text(k.t, 3), "");
  }
}

TEST(TimeSpan, TextAppendsToAStream) {
  utl_stream_c out;
  out << "took ";
  span(0, 0, 1, 2.5).as_text(out, time_span_c::STYLE_COMPACT) << ", ";
  time_span_c(0, 0, 1).as_text(out, time_span_c::STYLE_WORDS);
  time_span_c(1.0).as_text(out, 7);
  EXPECT_STREQ(out.c_str(), "took 1m 2:500s, 1min ");
}

TEST(TimeSpan, TextIsCutToTheBuffer) {
  char buf[5];
  // Filling the buffer first proves that the call writes the NUL itself: four characters and the
  // terminator use up the five bytes.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_STREQ(span(1, 2, 3, 4.005).as_text(buf, sizeof buf, time_span_c::STYLE_ALIGNED),
               " 1d ");
  char untouched = 'x';
  time_span_c(1.0).as_text(&untouched, 0, 0);
  EXPECT_EQ(untouched, 'x');
}

// Runs a test in a fixed time zone and puts the old one back afterwards.
class DateTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // The value is copied before use_zone runs, since setenv may invalidate the pointer that
    // getenv returned. The separate flag keeps an unset variable apart from one set to nothing.
    if (had_tz_) old_tz_ = old;
    use_zone("UTC0");
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    // Changing TZ alone is not enough: tzset makes the C library take the new zone over before the
    // next conversion. The setting holds for the whole process.
    tzset();
  }
  static std::string format(const date_time_c& t, int f) {
    char buf[256];
    return t.as_string(buf, sizeof buf, f);
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

constexpr int64_t k2024_03_05_070809 = 1709622489;

TEST_F(DateTimeZone, FixedFormats) {
  const date_time_c t(k2024_03_05_070809);
  // The order of day and month differs between formats: format 1 puts the month first, "03/05/24",
  // while format 3 puts the day first, "05/03", for the same 5 March.
  const std::vector<std::pair<int, const char*>> cases = {
      {0, "07:08:09"},
      {1, "03/05/24"},
      {2, "March 05, 2024"},
      {3, "05/03 07:08:09"},
      {4, "2024/03/05 07:08:09"},
      {6, "20240305070809"},
      {7, "05-Mar-24 07:08:09"},
      {8, "05-Mar-24 07:08:09"},  // not today
      // The locale's forms; the tests run in the C locale.
      {5, "Tue Mar  5 07:08:09 2024"},
      {9, "03/05/24"},
  };
  for (const auto& [f, expected] : cases) {
    SCOPED_TRACE(f);
    EXPECT_EQ(format(t, f), expected);
  }
}

TEST_F(DateTimeZone, FormatsUseLocalTime) {
  use_zone("XYZ-3");  // three hours east of UTC, no daylight saving
  EXPECT_EQ(format(date_time_c(k2024_03_05_070809), 4), "2024/03/05 10:08:09");
}

TEST_F(DateTimeZone, UnknownFormatOrShortBuffer) {
  const date_time_c t(k2024_03_05_070809);
  for (int f : {-1, 10, 99}) {
    char buf[16] = "untouched";
    t.as_string(buf, sizeof buf, f);
    EXPECT_STREQ(buf, "untouched") << f;
  }
  char small[5];
  // Format 0 needs eight characters and a NUL, which strftime cannot fit in five bytes, so the
  // result is empty. Format 5 instead keeps the four characters that fit.
  EXPECT_STREQ(t.as_string(small, sizeof small, 0), "");  // strftime refuses
  EXPECT_STREQ(t.as_string(small, sizeof small, 5), "Tue ");  // cut
}

TEST_F(DateTimeZone, FormatEightShowsOnlyTheTimeForToday) {
  const int64_t now = date_time_c::current_seconds();
  // Taking off 86400 seconds lands on the previous date because the fixture's UTC zone has no
  // daylight saving days of 23 or 25 hours.
  const date_time_c today(now), yesterday(now - 86400);
  EXPECT_EQ(format(today, 8), format(today, 0));
  EXPECT_EQ(format(yesterday, 8), format(yesterday, 7));
}

TEST_F(DateTimeZone, ClockRecordsTheStandardZone) {
  struct c {
    const char* tz;
    int west;
  };
  // Minutes count westwards, so three hours east is -180. The zone with daylight saving must give
  // 300 on whatever date the test runs, summer included: the offset is the standard one.
  for (const c& k : {c{"UTC0", 0}, c{"XYZ-3", -180}, c{"EST5EDT,M3.2.0,M11.1.0", 300}}) {
    SCOPED_TRACE(k.tz);
    use_zone(k.tz);
    time_record_s r;
    date_time_c::current_time(&r);
    EXPECT_EQ(r.zone_minutes_west, k.west);
    EXPECT_LT(r.milliseconds, 1000);
    EXPECT_GE(r.seconds, k2024_03_05_070809);
  }
  use_zone("UTC0");
  time_record_s r;
  date_time_c::current_time(&r);
  EXPECT_EQ(r.dst_flag, 0);
}

TEST_F(DateTimeZone, ConstructorFromSecondsTakesZoneFromTheClock) {
  use_zone("XYZ-3");
  const date_time_c t(k2024_03_05_070809);
  EXPECT_EQ(t.get_time().seconds, k2024_03_05_070809);
  EXPECT_EQ(t.get_time().milliseconds, 0);
  EXPECT_EQ(t.get_time().zone_minutes_west, -180);
  EXPECT_EQ(t.get_start().seconds, 0);
  EXPECT_EQ(t.get_stop().seconds, 0);
}

TEST_F(DateTimeZone, After2038) {
  constexpr int64_t k2040_02_29_123456 = 2214131696;
  filetime_t ft = 0;
  // The moment lies beyond 2147483647, the last second a signed 32-bit time can hold. Its FILETIME
  // is (2214131696 + 11644473600) * 10000000.
  date_time_c::convert_time_t_to_filetime(k2040_02_29_123456, &ft);
  EXPECT_EQ(ft, 138586052960000000ULL);
  EXPECT_EQ(date_time_c::convert_filetime_to_time_t(ft), k2040_02_29_123456);
  struct tm cal{};
  ASSERT_TRUE(date_time_c::time_t_to_local_system_time(k2040_02_29_123456, &cal));
  EXPECT_EQ(cal.tm_year, 140);
  EXPECT_EQ(cal.tm_mon, 1);
  EXPECT_EQ(cal.tm_mday, 29);
  EXPECT_EQ(cal.tm_hour, 12);
  EXPECT_EQ(cal.tm_min, 34);
  EXPECT_EQ(cal.tm_sec, 56);
  // The conversion leaves daylight saving as unknown, -1, while the weekday and day of the year
  // are filled in. Day 59 counts from zero: 31 days of January plus 28 before the 29th.
  EXPECT_EQ(cal.tm_isdst, -1);
  EXPECT_EQ(cal.tm_wday, 3);  // the locale's forms may show it
  EXPECT_EQ(cal.tm_yday, 59);
  EXPECT_EQ(format(date_time_c(k2040_02_29_123456), 4), "2040/02/29 12:34:56");
}

TEST(DateTime, FiletimeConversions) {
  struct c {
    filetime_t ft;
    int64_t secs;
  };
  // FILETIME counts 100 ns ticks from 1601, and 116444736000000000 of them reach 1970. Division
  // rounds down, not towards zero, so one tick before 1970 is already second -1.
  const std::vector<c> cases = {
      {116444736000000000ULL, 0},
      {116444736000000000ULL + 9999999, 0},  // fractions are dropped
      {116444736000000000ULL + 10000000, 1},
      // Before 1970 the seconds go negative instead of wrapping.
      {116444736000000000ULL - 10000000, -1},
      {116444736000000000ULL - 1, -1},
      {0, -11644473600LL},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ft);
    EXPECT_EQ(date_time_c::convert_filetime_to_time_t(k.ft), k.secs);
  }
  filetime_t ft = 1;
  date_time_c::convert_time_t_to_filetime(0, &ft);
  EXPECT_EQ(ft, 116444736000000000ULL);
  date_time_c::convert_time_t_to_filetime(-11644473600LL, &ft);
  EXPECT_EQ(ft, 0u);
}

TEST(DateTime, SerialFormRoundTrip) {
  unsigned char in[48];
  // Bytes from 0x80 upwards set the top bit of each field, which exposes a wrong sign or a wrong
  // width. Each 16-byte record holds seconds (8), milliseconds, zone and daylight flag (2 each)
  // and two reserved bytes; the order is time, start, stop.
  for (int i = 0; i < 48; ++i) in[i] = static_cast<unsigned char>(0x80 + i);
  date_time_c t(int64_t{0});
  ASSERT_TRUE(t.serialize_from(in));
  EXPECT_EQ(t.get_time().seconds, static_cast<int64_t>(0x8081828384858687ULL));
  EXPECT_EQ(t.get_time().milliseconds, 0x8889);
  EXPECT_EQ(t.get_time().zone_minutes_west, static_cast<int16_t>(0x8A8B));
  EXPECT_EQ(t.get_time().dst_flag, static_cast<int16_t>(0x8C8D));
  EXPECT_EQ(t.get_start().seconds, static_cast<int64_t>(0x9091929394959697ULL));
  EXPECT_EQ(t.get_stop().dst_flag, static_cast<int16_t>(0xACAD));

  unsigned char out[48];
  // The 0xEE fill makes sure that the zeros found in the reserved bytes were written by the call.
  std::memset(out, 0xEE, sizeof out);
  t._serialize_to(out);
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    // Reserved bytes are written as zero; everything else comes back.
    EXPECT_EQ(std::memcmp(out + 16 * r, in + 16 * r, 14), 0);
    EXPECT_EQ(out[16 * r + 14], 0);
    EXPECT_EQ(out[16 * r + 15], 0);
  }
  EXPECT_EQ(date_time_c::serialized_sizeof(), 48u);

  date_time_c back(int64_t{0});
  back.serialize_from(out);
  EXPECT_EQ(back.get_start().milliseconds, t.get_start().milliseconds);
  EXPECT_EQ(back.get_stop().seconds, t.get_stop().seconds);
}

TEST(DateTime, SerialFormIsBigEndian) {
  time_record_s r;
  r.seconds = 1;
  r.milliseconds = 2;
  r.zone_minutes_west = -60;
  r.dst_flag = 1;
  unsigned char out[48];
  date_time_c(r)._serialize_to(out);
  const unsigned char expected[16] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0xFF, 0xC4, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(out, expected, 16), 0);
  for (int i = 16; i < 48; ++i) EXPECT_EQ(out[i], 0) << i;  // marks are zero
}

TEST(DateTime, CopyTakesTheTimeButNotTheMarks) {
  date_time_c a;
  a.start();
  a.stop();
  date_time_c b(a);
  EXPECT_EQ(b.get_time().seconds, a.get_time().seconds);
  EXPECT_EQ(b.get_time().milliseconds, a.get_time().milliseconds);
  EXPECT_EQ(b.get_start().seconds, 0);
  EXPECT_EQ(b.get_stop().seconds, 0);
}

TEST(DateTime, StopwatchMeasuresFromStartToStop) {
  date_time_c watch;
  watch.start();
  plat::sleep_ms(30);
  time_span_c elapsed = watch.stop();
  // The limits are wide on purpose of a 30 ms sleep: at least 20 ms, and under one hour, since the
  // middle argument is hours.
  EXPECT_FALSE(elapsed < time_span_c(0.02));
  EXPECT_LT(elapsed, time_span_c(0, 1, 0));
  EXPECT_NE(watch.get_stop().seconds, 0);
}

TEST(DateTime, TimeReadsTheClock) {
  date_time_c t(int64_t{5});
  int64_t before = date_time_c::current_seconds();
  int64_t now = t.time();
  EXPECT_GE(now, before);
  // Calling time() also stores the reading in the object, replacing the 5 it was built with.
  EXPECT_EQ(t.get_time().seconds, now);
}

}  // namespace

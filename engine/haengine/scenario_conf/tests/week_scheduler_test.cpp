/*
 * Exercises a weekly timetable made of points (weekday plus time of day) and excluded dates, from
 * storing and merging them to finding neighbouring points and printing both. Expected points and
 * dates come from the at and date helpers, and expected instants from local_time, so they depend
 * on the time zone pinned at that moment. A time of 0 passed to the scheduler or to a date stands
 * for the current moment, which a test sets by keeping a wall_seconds_c in scope. Weekday 7 is one
 * past Saturday: as part of a point it means no point, and as an argument of time_count it means
 * the whole week.
 */
#include "scenario_conf/week_scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sched_test_support.h"
#include "utl/stream.h"
#include "wall_seconds.h"
#include "week_test_support.h"

namespace {

using namespace week_test;

class week_scheduler_test : public testing::Test {
 protected:
  time_zone_keeper_c _zone;
  // Runs before each test, so a test that pins another zone in its body replaces UTC for itself.
  void SetUp() override { pin_time_zone("UTC0"); }
  // 2024-01-01 is a Monday.
  int64_t monday(int hour, int minute = 0, int week = 0) {
    // A week is added as a fixed 604800 seconds, which keeps the hour just in a zone without
    // daylight-saving changes. The Berlin test therefore builds its instants with local_time.
    return local_time(2024, 1, 1, hour, minute) + week * Week;
  }
};

TEST_F(week_scheduler_test, points_stay_in_order_without_duplicates) {
  week_scheduler_c s;
  s.add_time(at(Mon, 9));
  s.add_time(at(Mon, 8, 30));
  s.add_time(at(Mon, 9));
  // The constructor takes second, minute, hour, weekday, so this is 10:00 on weekday 7. It must be
  // dropped without disturbing the two stored points.
  s.add_time(day_s(0, 0, 10, 7));  // weekday 7: no point
  ASSERT_EQ(s.time_count(Mon), 2u);
  EXPECT_EQ(s.get_time(0), at(Mon, 8, 30));
  EXPECT_EQ(s.get_time(1), at(Mon, 9));
  // Index 2 is past the last point. The answer is a point with weekday 7, which callers can test
  // for.
  EXPECT_EQ(s.get_time(2).weekday, 7);
  EXPECT_EQ(s.time_count(7), 2u);
  EXPECT_TRUE(s.has_time(at(Mon, 9)));
  s.remove_time(at(Mon, 9));
  EXPECT_FALSE(s.has_time(at(Mon, 9)));
  EXPECT_EQ(s.time_count(7), 1u);
}

// Many points at once (as a schedule object or a merge brings them) end as
// one by one would: in order, without duplicates, each on its own day.
TEST_F(week_scheduler_test, points_and_dates_added_together_keep_order_without_duplicates) {
  // Nine entries, of which Mon 9:00 and Sat 1:00 come twice and one has weekday 7, leave six
  // points. Mon 8:30:00 and Mon 8:30:01 differ by a second and both stay.
  const std::vector<day_s> points = {at(Mon, 9),  at(Sun, 23), at(Mon, 8, 30), at(Mon, 9), day_s(0, 0, 10, 7),
                                     at(Sat, 1),  at(Sun, 0),  at(Mon, 8, 30, 1), at(Sat, 1)};
  const std::vector<date_c> dates = {date("25 Dec ANY"), date("1 Jan 2030"), date("25 Dec ANY"), date("1 ANY 2030")};
  // Adding singly gives the reference table that the bulk add and the merge have to equal.
  week_scheduler_c one_by_one;
  for (const day_s& p : points) one_by_one.add_time(p);
  for (const date_c& d : dates) one_by_one.add_exclude_date(d);

  week_scheduler_c together;
  together.add_time(at(Mon, 8, 30));  // already there before
  together.add_times(points);
  together.add_exclude_dates(dates);
  EXPECT_TRUE(together == one_by_one);
  EXPECT_EQ(together.time_count(7), 6u);
  EXPECT_EQ(together.exclude_date_count(), 3u);

  week_scheduler_c merged;
  // The target already holds one point and one date of the source, so the merge has to drop
  // duplicates across the two tables as well.
  merged.add_time(at(Mon, 9));
  merged.add_exclude_date(date("1 Jan 2030"));
  merged.merge(one_by_one);
  EXPECT_TRUE(merged == one_by_one);

  // A day's worth of seconds given out of order reads back complete.
  std::vector<day_s> day;
  // Even seconds go up and odd seconds come down, 43200 of each, so every second of Tuesday occurs
  // once but far from sorted.
  for (int64_t second = 0; second < 86400; second += 2) day.push_back(day_s(Tue * 86400 + second));
  for (int64_t second = 86399; second > 0; second -= 2) day.push_back(day_s(Tue * 86400 + second));
  week_scheduler_c full;
  full.add_times(day);
  ASSERT_EQ(full.time_count(Tue), 86400u);
  // The index counts through the week in order. With nothing before Tuesday, index i is also
  // second i of that day.
  for (uint64_t i = 0; i < 86400; ++i) ASSERT_EQ(full.get_time(i), day_s(Tue * 86400 + static_cast<int64_t>(i)));
}

TEST_F(week_scheduler_test, periodic_times) {
  // The expected count is the week divided by the period: 604800 / 7200 = 84. The last row reduces
  // to the same 7200 after two whole weeks are taken off.
  struct case_s {
    day_s start;
    uint64_t period;
    uint64_t points;
  } cases[] = {
      {at(Mon, 0, 30), 7200, 84},
      {at(Sun, 0), 3600, 168},
      {at(Mon, 0, 30), 604800, 1},
      {at(Mon, 0, 30), 2 * 604800 + 7200, 84},  // the period counts modulo a week
  };
  for (const auto& c : cases) {
    week_scheduler_c s;
    // Sat 23:00 is not on the grid that starts at Mon 0:30 in steps of two hours, so a count of
    // exactly 84 shows that the old points were replaced. The excluded date has to survive.
    s.add_time(at(Sat, 23));
    s.add_exclude_date(date("24 Dec ANY"));
    s.add_periodic_times(c.start, c.period);
    EXPECT_EQ(s.time_count(7), c.points) << c.period;
    EXPECT_TRUE(s.has_time(c.start));
    EXPECT_TRUE(s.has_exclude_date(date("24 Dec ANY")));
  }
  week_scheduler_c hourly;
  hourly.add_periodic_times(at(Sun, 0), 3600);
  // Starting at Sun 0:00, point i lies i hours into the week, the last one at 167 * 3600 = 601200.
  for (uint64_t i = 0; i < 168; ++i) EXPECT_EQ(hourly.get_time(i).week_seconds(), int64_t(i * 3600));

  // Period 0 and weekday 7 leave the table as it was.
  week_scheduler_c s;
  s.add_time(at(Tue, 5));
  // Refused input must return before the table is emptied, otherwise Tue 5:00 would be lost.
  s.add_periodic_times(at(Mon, 0, 30), 0);
  s.add_periodic_times(day_s(0, 30, 0, 7), 3600);
  EXPECT_EQ(s.time_count(7), 1u);
  EXPECT_TRUE(s.has_time(at(Tue, 5)));
}

TEST_F(week_scheduler_test, next_time_around_the_week) {
  // since is the distance back to the latest point at or before time, until the distance to the
  // first point strictly after it. On a point since is 0, and a lone point is then a full week
  // ahead. Monday 7:00 with points on Monday and Wednesday at 8:00 looks back over the week's end:
  // five days less an hour.
  struct case_s {
    const char* name;
    std::vector<day_s> points;
    int64_t time;
    uint64_t since;
    uint64_t until;
  } cases[] = {
      {"one point, an hour after it", {at(Mon, 8)}, monday(9), 3600, Week - 3600},
      {"exactly on the point", {at(Mon, 8)}, monday(8), 0, Week},
      {"before the day's first point", {at(Mon, 8), at(Wed, 8)}, monday(7), 5 * Day - 3600, 3600},
      {"between two points of the day", {at(Mon, 8), at(Mon, 12)}, monday(10), 7200, 7200},
      {"on the first of two points", {at(Mon, 8), at(Mon, 12)}, monday(8), 0, 4 * 3600},
      {"on the last point of the day", {at(Mon, 8), at(Mon, 12)}, monday(12), 0, Week - 4 * 3600},
      {"a day without points", {at(Mon, 8), at(Wed, 8)}, monday(9) + Day, Day + 3600, Day - 3600},
  };
  for (const auto& c : cases) {
    week_scheduler_c s;
    for (const auto& p : c.points) s.add_time(p);
    // Starting from 1 lets a call that leaves since untouched fail in the rows that expect 0.
    uint64_t since = 1, until = 1;
    EXPECT_EQ(s.get_next_time(c.time, &since, &until), c.time + int64_t(c.until)) << c.name;
    EXPECT_EQ(since, c.since) << c.name;
    EXPECT_EQ(until, c.until) << c.name;
  }
}

// A point names a local wall-clock time: across either change of daylight-saving
// time (Berlin: 31 Mar 2024 02:00 -> 03:00, 27 Oct 2024 03:00 -> 02:00) the next and
// the previous point stay at the hour they name, a day being 23 or 25 hours long.
TEST_F(week_scheduler_test, points_keep_their_local_time_across_daylight_saving_changes) {
  pin_time_zone("Europe/Berlin");
  struct local_s {
    int month, day, hour;
  };
  // The last three members are local date and hour of the asking time, the point before it and the
  // point after it.
  struct case_s {
    const char* name;
    std::vector<day_s> points;
    local_s time, previous, next;
  } cases[] = {
      {"spring: previous and next on other days", {at(Sat, 8), at(Mon, 8)}, {3, 31, 12}, {3, 30, 8}, {4, 1, 8}},
      {"autumn: previous and next on other days", {at(Sat, 8), at(Mon, 8)}, {10, 27, 12}, {10, 26, 8}, {10, 28, 8}},
      {"spring: later the same day", {at(Sun, 4)}, {3, 31, 1}, {3, 24, 4}, {3, 31, 4}},
      {"autumn: later the same day", {at(Sun, 4)}, {10, 27, 1}, {10, 20, 4}, {10, 27, 4}},
      {"spring: a week ahead", {at(Mon, 8)}, {3, 25, 9}, {3, 25, 8}, {4, 1, 8}},
      {"autumn: a week ahead", {at(Mon, 8)}, {10, 21, 9}, {10, 21, 8}, {10, 28, 8}},
  };
  for (const auto& c : cases) {
    week_scheduler_c s;
    for (const auto& p : c.points) s.add_time(p);
    // Each instant is converted on its own, so the differences below contain the shifted hour.
    // From 1:00 to 4:00 is 7200 seconds on 31 March but 14400 on 27 October; adding plain seconds
    // to midnight would miss both.
    const int64_t t = local_time(2024, c.time.month, c.time.day, c.time.hour);
    const int64_t previous = local_time(2024, c.previous.month, c.previous.day, c.previous.hour);
    const int64_t next = local_time(2024, c.next.month, c.next.day, c.next.hour);
    uint64_t since = 0, until = 0;
    EXPECT_EQ(s.get_next_time(t, &since, &until), next) << c.name;
    EXPECT_EQ(int64_t(since), t - previous) << c.name;
    EXPECT_EQ(int64_t(until), next - t) << c.name;
  }
}

TEST_F(week_scheduler_test, next_time_of_an_empty_table_and_of_now) {
  week_scheduler_c s;
  uint64_t since = 0, until = 0;
  // With no points there is no next time, and -1 says so.
  EXPECT_EQ(s.get_next_time(monday(9), &since, &until), -1);

  s.add_time(at(Mon, 8));
  wall_seconds_c now(monday(9));
  // Time 0 is read as the Monday 9:00 set above, so the results are those of asking for that
  // moment directly.
  EXPECT_EQ(s.get_next_time(0, &since, &until), monday(8, 0, 1));
  EXPECT_EQ(since, 3600u);
  EXPECT_EQ(until, uint64_t(Week - 3600));
}

TEST_F(week_scheduler_test, excluded_dates_move_the_points) {
  week_scheduler_c s;
  s.add_time(at(Mon, 8));
  uint64_t since = 0, until = 0;

  // "1 Jan ANY" is never a calendar date: nothing moves.
  s.add_exclude_date(date("1 Jan ANY"));
  // The asking time is itself on 1 January, which shows that ANY is not matched as a wildcard
  // here.
  EXPECT_FALSE(s.is_excluded(monday(9)));
  EXPECT_EQ(s.get_next_time(monday(9), &since, &until), monday(8, 0, 1));

  // The next Monday (8 Jan 2024) excluded: a week further on.
  s.add_exclude_date(date("8 Jan 2024"));
  // The exclusion covers the whole local day, not just the moment of the point at 8:00.
  EXPECT_TRUE(s.is_excluded(monday(10, 0, 1)));
  EXPECT_EQ(s.get_next_time(monday(9), &since, &until), monday(8, 0, 2));
  // From 1 January 9:00 to 15 January 8:00 is two weeks less an hour, while the previous point is
  // still an hour back.
  EXPECT_EQ(until, uint64_t(2 * Week - 3600));
  EXPECT_EQ(since, 3600u);

  // Seen from that excluded Monday, the previous point is a week back.
  EXPECT_EQ(s.get_next_time(monday(9, 0, 1), &since, &until), monday(8, 0, 2));
  // The point at 8:00 on the excluded day does not count as past either, so the search goes back
  // to 1 January 8:00.
  EXPECT_EQ(since, uint64_t(Week + 3600));

  wall_seconds_c now(monday(12, 0, 1));
  EXPECT_TRUE(s.is_excluded(0));
}

TEST_F(week_scheduler_test, excluded_dates_are_local_dates) {
  // In this notation a negative offset lies east of UTC, so local time is nine hours ahead.
  pin_time_zone("JST-9");
  week_scheduler_c s;
  s.add_exclude_date(date("2 Jan 2024"));
  // 2024-01-01 20:00 UTC is 2 Jan 05:00 in Tokyo.
  EXPECT_TRUE(s.is_excluded(1704139200));
  // Six hours earlier is 23:00 on 1 January in Tokyo, still the day before the excluded one.
  EXPECT_FALSE(s.is_excluded(1704139200 - 6 * 3600));
}

TEST_F(week_scheduler_test, period_of_evenly_spaced_points) {
  // The points are seen as a circle: a run may start on Saturday and stop on Sunday, first being
  // the point after the long gap. Sat 20:00, Sat 22:00, Sun 0:00 and Sun 2:00 are thus one run
  // with first Sat 20:00. Two points alone are not reported as a period.
  struct case_s {
    const char* name;
    std::vector<day_s> points;
    bool even;
    day_s first;
    uint64_t period;
    day_s stop;
  } cases[] = {
      {"hourly", {}, true, at(Sun, 0), 3600, at(Sat, 23)},
      {"every two hours on Monday", {at(Mon, 8), at(Mon, 10), at(Mon, 12), at(Mon, 14)}, true,
       at(Mon, 8), 7200, at(Mon, 14)},
      {"over the week's end", {at(Sun, 0), at(Sun, 2), at(Sat, 20), at(Sat, 22)}, true,
       at(Sat, 20), 7200, at(Sun, 2)},
      {"a longer run over the week's end",
       {at(Sun, 0), at(Sun, 1), at(Sun, 2), at(Sun, 3), at(Sat, 22), at(Sat, 23)}, true,
       at(Sat, 22), 3600, at(Sun, 3)},
      {"two points", {at(Mon, 8), at(Mon, 9)}, false, {}, 0, {}},
      {"uneven", {at(Mon, 8), at(Mon, 9), at(Mon, 11), at(Mon, 15)}, false, {}, 0, {}},
  };
  for (const auto& c : cases) {
    week_scheduler_c s;
    // An empty list stands for the full hourly table, whose 168 points would be tedious to spell
    // out.
    if (c.points.empty()) s.add_periodic_times(at(Sun, 0), 3600);
    for (const auto& p : c.points) s.add_time(p);
    day_s first, stop;
    // A value that no row expects shows that a refusal sets the period to 0. first and stop are
    // not checked in that case.
    uint64_t period = 99;
    ASSERT_EQ(s.get_period(&first, &period, &stop), c.even) << c.name;
    EXPECT_EQ(period, c.period) << c.name;
    if (!c.even) continue;
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(stop, c.stop) << c.name;
  }
}

TEST_F(week_scheduler_test, date_texts) {
  // Blanks, colons or dots separate the parts, but the colon form refuses a month name. Names and
  // ANY are case-sensitive, and a day must exist in its month: 29 Feb passes with ANY as year and
  // fails with 2011. Numbers too large for 64 bits must be refused, not wrapped.
  struct case_s {
    const char* text;
    const char* printed;  // null: refused
  } cases[] = {
      {"25 Dec 2010", "25 Dec 2010"},
      {"  25   Dec\t2010 ", "25 Dec 2010"},
      {"29 Feb ANY", "29 Feb ANY"},
      {"29:2:2012", "29 Feb 2012"},
      {"1.1.ANY", "1 Jan ANY"},
      {"ANY 12 ANY", "ANY Dec ANY"},
      {"ANY:ANY:2011", "ANY ANY 2011"},
      {"29 Feb 2011", nullptr},
      {"ANY ANY ANY", nullptr},
      {"25 dec 2010", nullptr},
      {"31 Apr 2010", nullptr},
      {"1 Jan 1900", nullptr},
      {"0 Jan 2010", nullptr},
      {"32 Jan 2010", nullptr},
      {"1 13 2010", nullptr},
      {"1:Jan:2010", nullptr},
      {"1 Jan 2010 more", nullptr},
      {"1 Jan", nullptr},
      {"1::2010", nullptr},
      {"1:1:2010:1", nullptr},
      {"-1 Jan 2010", nullptr},
      {"any Jan 2010", nullptr},
      {"99999999999999999999 Jan 2010", nullptr},
      {"1 Jan 18446744073709551615", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    date_c d;
    // A marker value: parse may write to the date just when the whole text is accepted.
    d.year = 7;
    EXPECT_EQ(d.parse(c.text), c.printed != nullptr) << c.text;
    if (c.printed) {
      EXPECT_EQ(d.as_string(), c.printed) << c.text;
    } else {
      EXPECT_EQ(d.year, 7u) << "a refused text changed the date: " << c.text;
    }
  }
  date_c d;
  EXPECT_FALSE(d.parse(nullptr));
  // Long texts are read whole.
  EXPECT_TRUE(d.parse((std::string(300, ' ') + "2 Mar 2015").c_str()));
  EXPECT_EQ(d.as_string(), "2 Mar 2015");
  // The stray character sits behind 300 blanks, so a reader that cuts the text short would wrongly
  // accept it.
  EXPECT_FALSE(d.parse(("2 Mar 2015" + std::string(300, ' ') + "x").c_str()));
}

TEST_F(week_scheduler_test, months_and_date_values) {
  uint64_t m = 0;
  EXPECT_TRUE(date_c::parse_month("12", &m));
  EXPECT_EQ(m, 12u);
  EXPECT_TRUE(date_c::parse_month("Mar", &m));
  EXPECT_EQ(m, 3u);
  EXPECT_TRUE(date_c::parse_month("ANY", &m));
  EXPECT_EQ(m, date_c::any_value);
  // The whole text has to match: no trailing characters, no lower case, no full month names.
  for (const char* bad : {"13", "0", "mar", "3x", "", "March"}) EXPECT_FALSE(date_c::parse_month(bad, &m)) << bad;
  EXPECT_STREQ(date_c::month_name(1), "Jan");
  EXPECT_STREQ(date_c::month_name(date_c::any_value), "ANY");
  // An unknown month gives an empty string, whereas day_name gives null for an unknown weekday.
  EXPECT_STREQ(date_c::month_name(13), "");

  date_c d;
  EXPECT_FALSE(d.set(30, 2, 2012));
  EXPECT_TRUE(d.set(1, 1, 2024));
  EXPECT_EQ(d.weekday(), Mon);
  EXPECT_EQ(d.to_time(), local_time(2024, 1, 1));
  date_c back;
  // The time of day is dropped, so 23:59 yields the same date as midnight.
  ASSERT_TRUE(back.from_time(local_time(2024, 1, 1, 23, 59)));
  EXPECT_EQ(back, d);
  wall_seconds_c now(local_time(2011, 12, 25, 12));
  ASSERT_TRUE(back.from_time(0));
  EXPECT_EQ(back.as_string(), "25 Dec 2011");

  // ANY orders after every real value.
  EXPECT_LT(date("1 Jan 2010"), date("1 Jan ANY"));
  // Month is compared before day, so the 31st of a real month still comes before the 1st of ANY.
  EXPECT_LT(date("31 Dec 2010"), date("1 ANY 2010"));
  week_scheduler_c s;
  s.add_exclude_date(date("1 Jan ANY"));
  s.add_exclude_date(date("5 May 2010"));
  s.add_exclude_date(date("1 Jan 2010"));
  s.add_exclude_date(date("5 May 2010"));
  ASSERT_EQ(s.exclude_date_count(), 3u);
  EXPECT_EQ(s.get_exclude_date(0).as_string(), "1 Jan 2010");
  EXPECT_EQ(s.get_exclude_date(2).as_string(), "1 Jan ANY");
  // An index past the end gives a date with year 0.
  EXPECT_EQ(s.get_exclude_date(3).year, 0u);
  s.remove_exclude_date(date("5 May 2010"));
  EXPECT_FALSE(s.has_exclude_date(date("5 May 2010")));
}

TEST_F(week_scheduler_test, point_texts) {
  // Hours are printed without a leading zero, and seconds appear just when they are not 0. A point
  // with weekday 7 prints its time alone.
  EXPECT_EQ(at(Mon, 8).as_string(), "Mon:8:00");
  EXPECT_EQ(at(Sat, 7, 5, 9).as_string(), "Sat:7:05:09");
  EXPECT_EQ(day_s(0, 30, 17, 7).as_string(), "17:30");
  // Seconds wrap at the week: one week, one day and 3661 seconds come out as Monday 1:01:01.
  // Adding and subtracting wrap the same way in both directions.
  EXPECT_EQ(day_s(int64_t(Week + Day + 3661)), at(Mon, 1, 1, 1));
  EXPECT_EQ(at(Sun, 0) - 1, at(Sat, 23, 59, 59));
  EXPECT_EQ(at(Sat, 23, 59, 59) + 2, at(Sun, 0, 0, 1));
  day_s p = at(Tue, 1);
  // Whole days in the argument are discarded and the weekday stays Tuesday unless a second
  // argument names another.
  p.set_day_time(Day + 3600 * 5 + 7);
  EXPECT_EQ(p, at(Tue, 5, 0, 7));
  p.set_day_time(60, Wed);
  EXPECT_EQ(p, at(Wed, 0, 1));
  // Case does not matter, but just the three-letter form is known.
  EXPECT_EQ(week_scheduler_c::day_index("mOn"), Mon);
  EXPECT_EQ(week_scheduler_c::day_index("Monday"), 7);
  EXPECT_EQ(week_scheduler_c::day_index(nullptr), 7);
  EXPECT_STREQ(week_scheduler_c::day_name(Sat), "Sat");
  EXPECT_EQ(week_scheduler_c::day_name(7), nullptr);
}

TEST_F(week_scheduler_test, dump_texts) {
  // The text put in first must be gone afterwards, so dump replaces the stream's content. The
  // result is copied because the stream ends with the lambda.
  auto dump = [](const week_scheduler_c& s) {
    utl_stream_c out;
    out << "old text";
    s.dump(out);
    return std::string(out.c_str());
  };
  week_scheduler_c s;
  EXPECT_EQ(dump(s), "Not Set ");

  // Twelve points from 0:00 to 22:00 fill the day evenly, so the text needs no from or till.
  // Monday's two points are listed one by one.
  for (uint64_t h = 0; h <= 22; h += 2) s.add_time(at(Sun, h));
  s.add_time(at(Mon, 8, 30));
  s.add_time(at(Mon, 17));
  EXPECT_EQ(dump(s), "TimeTable\n\t[Sun:every 2hrs]\n\t[Mon:8:30,17:00]\n");

  s.add_exclude_date(date("25 Dec 2010"));
  s.add_exclude_date(date("1 Jan ANY"));
  EXPECT_EQ(dump(s),
            "TimeTable\n\t[Sun:every 2hrs]\n\t[Mon:8:30,17:00]\n"
            "\nExcludeDates\n\t25 Dec 2010\n\t1 Jan ANY\n");

  // Three evenly spaced points are enough for the short form. from is left out when the run starts
  // at 0:00, and till when the next step would reach midnight, as 16:00 plus 8 hours does. In a
  // list, one point with seconds makes all of them show seconds.
  struct case_s {
    std::vector<int64_t> seconds;  // of the day
    const char* text;
  } cases[] = {
      {{8 * 3600}, "8:00"},
      {{8 * 3600, 9 * 3600}, "8:00,9:00"},
      {{8 * 3600, 8 * 3600 + 30 * 60 + 15}, "8:00:00,8:30:15"},
      {{3600, 7200, 3 * 3600, 5 * 3600}, "1:00,2:00,3:00,5:00"},
      {{0, 60, 120}, "every minute till 0:02"},
      {{0, 600, 1200}, "every 10min till 0:20"},
      {{3600, 7200, 10800}, "every hour from 1:00 till 3:00"},
      {{0, 5400, 10800}, "every 1:30min till 3:00"},
      {{0, 8 * 3600, 16 * 3600}, "every 8hrs"},
  };
  for (const auto& c : cases) {
    week_scheduler_c one;
    for (int64_t sec : c.seconds) {
      day_s p;
      p.set_day_time(sec, Tue);
      one.add_time(p);
    }
    EXPECT_EQ(dump(one), std::string("TimeTable\n\t[Tue:") + c.text + "]\n");
  }

  week_scheduler_c quarter;
  // Both ends are included, which gives 41 points.
  for (int64_t sec = 8 * 3600; sec <= 18 * 3600; sec += 900) {
    day_s p;
    p.set_day_time(sec, Wed);
    quarter.add_time(p);
  }
  EXPECT_EQ(dump(quarter), "TimeTable\n\t[Wed:every 15min from 8:00 till 18:00]\n");
}

TEST_F(week_scheduler_test, copy_assign_merge_and_compare) {
  week_scheduler_c a;
  a.add_time(at(Mon, 8));
  // Weekday 5 is Friday, for which the test helpers have no constant.
  a.add_time(at(5, 17));
  a.add_exclude_date(date("25 Dec ANY"));
  week_scheduler_c b(a);
  EXPECT_TRUE(b == a);
  // Changing the copy must not reach the original, or the two would still compare equal.
  b.add_time(at(Tue, 1));
  EXPECT_FALSE(b == a);

  week_scheduler_c c;
  c.add_time(at(Sun, 3));
  c = a;
  EXPECT_TRUE(c == a);
  EXPECT_FALSE(c.has_time(at(Sun, 3)));
  // Self-assignment must not empty the table before copying from it.
  c = c;
  EXPECT_TRUE(c == a);

  week_scheduler_c d;
  d.add_time(at(Sun, 3));
  d.merge(a);
  EXPECT_EQ(d.time_count(7), 3u);
  EXPECT_TRUE(d.has_exclude_date(date("25 Dec ANY")));

  // Clearing the timetable keeps the excluded dates; clear drops both.
  d.clear_time_table();
  EXPECT_FALSE(d.has_time_table());
  EXPECT_EQ(d.exclude_date_count(), 1u);
  d.clear();
  EXPECT_EQ(d.exclude_date_count(), 0u);
}

// A slot is 600 seconds of one weekday: 0:09:59 is second 599 and falls in slot 0, 0:10:00 is
// second 600 and opens slot 1. Unlike in time_count, weekday 7 is no total here and gives 0, as
// does a slot beyond the 144 of a day.
TEST_F(week_scheduler_test, points_in_ten_minute_slots) {
  week_scheduler_c s;
  s.add_time(at(Mon, 0, 0));
  s.add_time(at(Mon, 0, 9, 59));
  s.add_time(at(Mon, 0, 10));
  s.add_time(at(Tue, 0, 5));
  EXPECT_EQ(s.count_times_in_slot(Mon, 0), 2u);
  EXPECT_EQ(s.count_times_in_slot(Mon, 1), 1u);
  EXPECT_EQ(s.count_times_in_slot(Mon, 2), 0u);
  EXPECT_EQ(s.count_times_in_slot(7, 0), 0u);
  EXPECT_EQ(s.count_times_in_slot(Mon, 1000), 0u);
}

}  // namespace

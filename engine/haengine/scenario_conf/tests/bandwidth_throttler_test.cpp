#include "scenario_conf/bandwidth_throttler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sched_test_support.h"
#include "utl/config.h"
#include "week_test_support.h"

namespace {

using namespace week_test;

// The engine configuration with the given "BandwidthLimit" lines, for the
// life of the object.
class bandwidth_cfg_c {
 public:
  explicit bandwidth_cfg_c(const std::vector<std::string>& lines) {
    for (const auto& l : lines) _cfg.add_value("BandwidthLimit", l.c_str());
  }

 private:
  cfg_file_c _cfg;
};

// Hours of the week whose limit is not 0, as "day:hour=limit".
std::vector<std::string> limited_hours(const bandwidth_throttler_c& t) {
  std::vector<std::string> out;
  for (uint32_t d = 0; d < 7; ++d)
    for (uint32_t h = 0; h < 24; ++h)
      if (int32_t v = t.get_bandwidth_for_hour(d, h))
        out.push_back(std::to_string(d) + ":" + std::to_string(h) + "=" + std::to_string(v));
  return out;
}

TEST(bandwidth_throttler_test, one_day_line) {
  bandwidth_cfg_c cfg({"1:512:8:10"});
  bandwidth_throttler_c t;
  ASSERT_TRUE(t.read_cfg());
  for (uint32_t h = 8; h <= 17; ++h) EXPECT_EQ(t.get_bandwidth_for_hour(Mon, h), 512) << h;
  EXPECT_EQ(t.get_bandwidth_for_hour(Mon, 18), 0);
  EXPECT_EQ(t.get_bandwidth_for_hour(Mon, 7), 0);
  EXPECT_EQ(t.get_bandwidth_for_hour(Tue, 8), 0);
  EXPECT_EQ(limited_hours(t).size(), 10u);
}

TEST(bandwidth_throttler_test, all_days_lines_wrap_into_the_same_day) {
  bandwidth_cfg_c cfg({"256:22:4"});
  bandwidth_throttler_c t;
  ASSERT_TRUE(t.read_cfg());
  for (uint32_t d = 0; d < 7; ++d) {
    for (uint32_t h : {22u, 23u, 0u, 1u}) EXPECT_EQ(t.get_bandwidth_for_hour(d, h), 256) << d << " " << h;
    EXPECT_EQ(t.get_bandwidth_for_hour(d, 2), 0);
    EXPECT_EQ(t.get_bandwidth_for_hour(d, 21), 0);
  }
}

TEST(bandwidth_throttler_test, two_lines_cover_every_hour) {
  bandwidth_cfg_c cfg({"512:0:23", "512:23:1"});
  bandwidth_throttler_c t;
  ASSERT_TRUE(t.read_cfg());
  EXPECT_EQ(limited_hours(t).size(), 168u);
  for (uint32_t d = 0; d < 7; ++d)
    for (uint32_t h = 0; h < 24; ++h) EXPECT_EQ(t.get_bandwidth_for_hour(d, h), 512);
}

// Reading the lines leaves the value's shared cursor where another reader put it.
TEST(bandwidth_throttler_test, reading_leaves_the_values_cursor_alone) {
  bandwidth_cfg_c cfg({"1:512:8:10", "2:64:3:1", "3:32:5:1"});
  cfg_value_c* v = cfg_find_value("BandwidthLimit", nullptr);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->next_string());
  bandwidth_throttler_c t;
  ASSERT_TRUE(t.read_cfg());
  EXPECT_EQ(limited_hours(t).size(), 12u);
  EXPECT_STREQ(v->current_string(), "2:64:3:1");
  EXPECT_EQ(v->strings(), (std::vector<std::string>{"1:512:8:10", "2:64:3:1", "3:32:5:1"}));
  EXPECT_EQ(v->first_string(), "1:512:8:10");
  EXPECT_STREQ(v->current_string(), "2:64:3:1");
}

TEST(bandwidth_throttler_test, wrong_lines_are_traced_and_ignored) {
  for (const char* line : {"512:0:24", "7:100:1:1", "100:24:1", "1:2:3:4:5", "a:b:c", "1:-5:8:10",
                           "1:3000000000:8:2", "1:512:8:10x", "::"}) {
    bandwidth_cfg_c cfg({line, "2:64:3:1"});
    bandwidth_throttler_c t;
    trace_capture_c trace;
    ASSERT_TRUE(t.read_cfg());
    EXPECT_TRUE(trace.holds(std::string("Wrong values for Bandwidth Limit in line: ") + line))
        << line << "\n" << trace.text();
    // The good line after it still counts.
    EXPECT_EQ(limited_hours(t), std::vector<std::string>{"2:3=64"}) << line;
  }
}

TEST(bandwidth_throttler_test, short_lines_are_ignored_silently) {
  for (const char* line : {"100:1", "100", "", "text"}) {
    bandwidth_cfg_c cfg({line});
    bandwidth_throttler_c t;
    t.set_bandwidth_for_time_segment(Sun, 0, 23, 9);
    trace_capture_c trace;
    EXPECT_TRUE(t.read_cfg());
    EXPECT_FALSE(trace.holds("Wrong values")) << line;
    EXPECT_TRUE(limited_hours(t).empty()) << line;  // reset by the key's presence
  }
}

TEST(bandwidth_throttler_test, no_key_leaves_the_table) {
  bandwidth_throttler_c t;
  t.set_bandwidth_for_time_segment(Sun, 3, 4, 77);
  EXPECT_FALSE(t.read_cfg());
  EXPECT_EQ(limited_hours(t), (std::vector<std::string>{"0:3=77", "0:4=77"}));
}

TEST(bandwidth_throttler_test, zero_hours_set_nothing) {
  bandwidth_cfg_c cfg({"0:100:0:0", "100:5:0"});
  bandwidth_throttler_c t;
  trace_capture_c trace;
  ASSERT_TRUE(t.read_cfg());
  EXPECT_TRUE(trace.holds("Unable to set bandwidth 100, for time segment [0, -1]"));
  EXPECT_TRUE(trace.holds("Unable to set bandwidth 100, for time segment [5, 4]"));
  EXPECT_TRUE(limited_hours(t).empty());
}

TEST(bandwidth_throttler_test, segments_and_hours_out_of_range) {
  bandwidth_throttler_c t;
  trace_capture_c trace;
  EXPECT_FALSE(t.set_bandwidth_for_time_segment(7, 0, 1, 5));
  EXPECT_FALSE(t.set_bandwidth_for_time_segment(Mon, 0, 24, 5));
  EXPECT_FALSE(t.set_bandwidth_for_time_segment(Mon, 5, 4, 5));
  EXPECT_TRUE(limited_hours(t).empty());
  EXPECT_EQ(t.get_bandwidth_for_hour(7, 0), 0);
  EXPECT_EQ(t.get_bandwidth_for_hour(Mon, 24), 0);
  EXPECT_TRUE(trace.holds("Unable to set bandwidth 5, for time segment [5, 4]"));
  EXPECT_TRUE(trace.holds("Unable to get bandwidth for hour 24"));
}

TEST(bandwidth_throttler_test, limits_by_local_time) {
  time_zone_keeper_c zone;
  pin_time_zone("JST-9");
  bandwidth_throttler_c t;
  ASSERT_TRUE(t.set_bandwidth_for_time_segment(Tue, 5, 5, 300));
  // 2024-01-01 20:00 UTC is Tuesday 2 Jan 05:00 in Tokyo.
  EXPECT_EQ(t.get_bandwidth_for_time(1704139200), 300);
  EXPECT_EQ(t.get_bandwidth_for_time(1704139200 + 3600), 0);
  trace_capture_c trace;
  EXPECT_EQ(t.get_bandwidth_for_time(bandwidth_throttler_c::time_limit), 0);
  EXPECT_TRUE(trace.holds("32535244799"));

  EXPECT_TRUE(bandwidth_throttler_c::is_same_time_segment(1704139200, 1704139200 + 59));
  EXPECT_FALSE(bandwidth_throttler_c::is_same_time_segment(1704139200, 1704139200 + 60));
}

TEST(bandwidth_throttler_test, copies_compare_equal) {
  bandwidth_throttler_c a;
  a.set_bandwidth_for_time_segment(6, 20, 23, 1024);
  bandwidth_throttler_c b(a);
  EXPECT_TRUE(b == a);
  b.set_bandwidth_for_time_segment(6, 20, 20, 1);
  EXPECT_FALSE(b == a);
  b = a;
  EXPECT_TRUE(b == a);
  b.reset();
  EXPECT_TRUE(b == bandwidth_throttler_c());
}

}  // namespace

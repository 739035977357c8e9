// The reminder of Windows PE's restart on the machine being restored: the
// points read from the key, and the reminders as the one clock moves the
// engine's runner of periodic tasks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "haengine_notifier/notifier.h"
#include "notification_trace.h"
#include "pausing_clock.h"
#include "sched_test_support.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/rep_bmr_monitor.h"
#include "utl/config.h"
#include "utl/message_store.h"

namespace {

// Checks the reminder points parsed from the configuration, then replays whole countdowns minute
// by minute against them. The fixture loads the message texts and registers host 2 of scenario 12,
// because the tests judge the monitor by the notifications it files, not by its inner state.
// Pinning the zone keeps the local start time the same on every machine.
class bmr_monitor : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {2});
    pin_time_zone("UTC");
  }
  void TearDown() override { notifier_c::done(); }
  // The reminders filed so far, as "id count" with the minute of the clock.
  std::vector<std::string> reminders() {
    // Builds the full list on each call, so a caller that wants only new reminders must remember
    // how many it has already taken.
    std::vector<std::string> out;
    for (const auto& n : ha_test::listed()) {
      if (n.id != "SR05010" && n.id != "SR05011") continue;
      EXPECT_EQ(n.scenario_id, 12u);
      EXPECT_EQ(n.host_index, 2u);
      const std::string head = "Restoring Snap 3: Windows PE restarts this machine in ";
      EXPECT_EQ(n.text.rfind(head, 0), 0u) << n.text;
      out.push_back(n.id + " " + n.text.substr(head.size()));
    }
    return out;
  }
  time_zone_keeper_c zone;
};

std::string at(int64_t minute, const std::string& what) { return std::to_string(minute) + ": " + what; }

}  // namespace

TEST_F(bmr_monitor, PointsComeFromTheKeyWithAUnitElseTheDefaultCountdown) {
  std::vector<uint32_t> defaults;
  for (uint32_t h = 24; h >= 1; --h) defaults.push_back(60 * h);
  for (uint32_t m : {45u, 30u, 15u, 10u, 5u, 3u, 0u}) defaults.push_back(m);
  EXPECT_EQ(rep_bmr_monitor_c::reminder_list(24), defaults);
  EXPECT_EQ(rep_bmr_monitor_c::reminder_list(72).front(), 4320u);
  const struct {
    std::vector<const char*> values;
    std::vector<uint32_t> points;
  } rows[] = {
      {{"3m", "30m", "1h"}, {60, 30, 3, 0}},
      {{"30", "2h"}, {120, 0}},  // no unit: left out
      {{"5M", "1H", "2x", "h", "3mm", "-3m", " 4m"}, {60, 5, 0}},
      {{"4294967296m", "71582789h", "71582788h"}, {4294967280u, 0}},  // beyond 32 bits of minutes: left out
      {{"1h", "3m"}, {3, 60, 0}},  // out of order: kept as given
  };
  // A key's values come out last to first with 0 appended: 3m, 30m, 1h gives 60, 30, 3, 0, so a
  // countdown needs its key written in ascending order. The hour limit of 24 adds nothing once the
  // key has values. The largest accepted hour value is 71582788, as 71582788 * 60 = 4294967280
  // still fits 32 bits and one hour more does not.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.values.front());
    cfg_file_c cfg;
    for (const char* v : r.values) cfg.add_value("BMRRebootNotifySchedule", v);
    EXPECT_EQ(rep_bmr_monitor_c::reminder_list(24), r.points);
  }
}

TEST_F(bmr_monitor, RemindersCountDownOnTheRunnerUntilTheLastPointOrTheStop) {
  struct case_s {
    const char* label;
    std::vector<const char*> key;  // empty: no key
    int64_t remaining_min;
    int64_t stop_at;  // minute of the stop; -1: none
    std::vector<std::string> expected;
    int64_t ends_at;  // -1: when stopped
  };
  // With 1000 minutes left, the points of 24 to 17 hours are already past, so the first reminder
  // tells the time left, 1000 / 60 rounded down to 16. The 16-hour point follows at minute 1000 -
  // 960 = 40. SR05010 covers more than 60 minutes, SR05011 the rest, and reaching the final 0
  // files nothing.
  std::vector<std::string> defaults{at(0, "SR05010 about 16 hours")};
  for (int h = 16; h >= 2; --h) defaults.push_back(at(1000 - 60 * h, "SR05010 about " + std::to_string(h) + " hours"));
  defaults.push_back(at(940, "SR05011 60 minutes"));
  for (int m : {45, 30, 15, 10, 5, 3}) defaults.push_back(at(1000 - m, "SR05011 " + std::to_string(m) + " minutes"));
  const case_s cases[] = {
      {"the default schedule", {}, 1000, -1, defaults, 1000},
      {"the key's points", {"3m", "30m", "1h"}, 61, -1,
       {at(0, "SR05010 about 1 hours"), at(1, "SR05011 60 minutes"), at(31, "SR05011 30 minutes"),
        at(58, "SR05011 3 minutes")},
       61},
      {"points out of order are due at once", {"1h", "3m"}, 10, -1,
       {at(0, "SR05011 10 minutes"), at(7, "SR05011 3 minutes"), at(7, "SR05011 60 minutes")}, 67},
      {"outside Windows PE", {}, 0, -1, {at(0, "SR05011 0 minutes")}, 0},
      {"stopped while waiting", {}, 1000, 100, {at(0, "SR05010 about 16 hours"), at(40, "SR05010 about 16 hours")},
       -1},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.label);
    // Counting starts from 0 in each case, so the previous case's reminders must not be in the
    // list.
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {2});
    std::unique_ptr<cfg_file_c> cfg;
    if (!c.key.empty()) {
      cfg = std::make_unique<cfg_file_c>();
      for (const char* v : c.key) cfg->add_value("BMRRebootNotifySchedule", v);
    }
    sched_clock_ct<pausing_clock_c> clock(local_time(2027, 1, 3, 10, 0, 0), "RepPeriodicTasksRunner");
    week_scheduler_runner_c runner("RepPeriodicTasksRunner");
    // The extra 59999 ms keep the whole minutes left at the case's number until almost a full
    // minute has gone.
    auto monitor = std::make_unique<rep_bmr_monitor_c>(12, 2, "Snap 3", 24, &runner, c.remaining_min * 60000 + 59999);
    std::vector<std::string> seen;
    size_t filed = 0;
    int64_t ended_at = monitor->ended() ? 0 : -1;
    auto collect = [&](int64_t minute) {
      const std::vector<std::string> now = reminders();
      for (; filed < now.size(); ++filed) seen.push_back(at(minute, now[filed]));
    };
    collect(0);
    // Until it ends or stops: then the runner holds no entry and waits for none.
    for (int64_t minute = 1; monitor && ended_at < 0 && minute <= c.remaining_min + 120; ++minute) {
      if (minute == c.stop_at) {
        monitor.reset();
        break;
      }
      clock.advance(60);
      // Collecting before the runner is idle could credit a reminder to a later minute.
      clock.await_idle();
      collect(minute);
      if (ended_at < 0 && monitor && monitor->ended()) ended_at = minute;
    }
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(ended_at, c.ends_at);
    // The monitor holds a pointer to the runner, so it goes first.
    monitor.reset();
  }
}

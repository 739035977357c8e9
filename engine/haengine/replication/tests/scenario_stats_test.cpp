#include "replication/scenario_stats.h"

#include <gtest/gtest.h>

#include "utl/value.h"
#include "utl/xml_item.h"

TEST(ScenarioStats, NamesAreExact) {
  const struct {
    const char* name;
    int32_t state;
  } states[] = {{"Running", 0}, {"Replica_stop", 6}, {"running", 12}, {"Unknown", 12}, {"", 12}};
  for (const auto& c : states) EXPECT_EQ(scenario_stats_c::state_by_name(c.name), c.state) << c.name;
  EXPECT_EQ(scenario_stats_c::state_by_name(nullptr), 12);
  const struct {
    const char* name;
    int32_t reason;
  } reasons[] = {{"ByError", 1}, {"ClusterDiskDown", 3}, {"Reserved1", 6}, {"Unknown", 11}, {"byuser", 11}};
  for (const auto& c : reasons) EXPECT_EQ(scenario_stats_c::stop_reason_by_name(c.name), c.reason) << c.name;
  EXPECT_STREQ(scenario_stats_c::state_name(4), "SuspendOnReboot");
  EXPECT_STREQ(scenario_stats_c::stop_reason_name(11), "Unknown");
}

TEST(ScenarioStats, StopReasonLivesOnlyWhileStopped) {
  scenario_stats_c stats(12, 3);
  bool pending = true;
  EXPECT_EQ(stats.get_state(&pending), scenario_stats_c::st_stop);
  EXPECT_FALSE(pending);
  EXPECT_EQ(stats.get_stop_reason(), scenario_stats_c::sr_unknown);
  stats.set_stop_reason(scenario_stats_c::sr_by_user);
  stats.set_state(scenario_stats_c::st_stop, true);  // same state still counts
  EXPECT_EQ(stats.get_stop_reason(), scenario_stats_c::sr_by_user);
  EXPECT_EQ(stats.change_count(), 1u);
  stats.set_state(scenario_stats_c::st_running, false);
  EXPECT_EQ(stats.get_stop_reason(), scenario_stats_c::sr_unknown);
  EXPECT_EQ(stats.get_prev_state(), scenario_stats_c::st_stop);
  stats.set_state();
  EXPECT_EQ(stats.get_state(), scenario_stats_c::st_not_ready_to_reboot);
  EXPECT_EQ(stats.change_count(), 3u);
}

TEST(ScenarioStats, XmlForm) {
  scenario_stats_c stats(12, 3);
  stats.set_state(scenario_stats_c::st_running, true);
  stats.set_session_id(77);
  stats.set_started_by("admin");
  xml_item_c running("St");
  ASSERT_TRUE(stats.to_xml(&running));
  EXPECT_EQ(running.find_attribute("StopRs"), nullptr);
  EXPECT_EQ(running.find_attribute("Sign"), nullptr);
  EXPECT_EQ(running.find_attribute("Tm"), nullptr);
  EXPECT_STREQ(running.attribute_text("started_by"), "admin");

  scenario_stats_c copy(12, 3);
  ASSERT_TRUE(copy.from_xml(&running));
  bool pending = false;
  EXPECT_EQ(copy.get_state(&pending), scenario_stats_c::st_running);
  EXPECT_TRUE(pending);
  EXPECT_EQ(copy.get_session_id(), 77u);
  EXPECT_EQ(copy.started_by(), "admin");

  stats.set_stop_reason(scenario_stats_c::sr_by_error);
  stats.set_state(scenario_stats_c::st_stop, false);
  stats.set_stop_reason(scenario_stats_c::sr_by_error);
  stats.set_timestamp(1700000000);
  xml_item_c stopped("St");
  ASSERT_TRUE(stats.to_xml(&stopped));
  EXPECT_STREQ(stopped.attribute_text("StopRs"), "1");
  EXPECT_STREQ(stopped.attribute_text("Tm"), "1700000000");

  // Another scenario's statistics, or values out of range, are refused.
  scenario_stats_c other(13, 3);
  EXPECT_FALSE(other.from_xml(&running));
  const struct {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {{"Mode", "8", true}, {"Mode", "9", false}, {"State", "12", false}, {"PrevState", "12", false}};
  for (const auto& c : cases) {
    xml_item_c item("St");
    ASSERT_TRUE(stats.to_xml(&item));
    item.set_attribute(c.name, c.value);
    scenario_stats_c reader(12, 3);
    EXPECT_EQ(reader.from_xml(&item), c.ok) << c.name << "=" << c.value;
  }
}

TEST(SpoolStats, Averaging) {
  spool_stats_c spool;
  EXPECT_EQ(spool.increase_size(100), 100);
  EXPECT_EQ(spool.average_size(), 100);
  EXPECT_EQ(spool.max_size(), 100);
  EXPECT_EQ(spool.decrease_size(100), 0);
  EXPECT_EQ(spool.average_size(), 50);
  EXPECT_EQ(spool.max_size(), 100);
  EXPECT_EQ(spool.decrease_size(10), -10);
}

#include "replication/scenario_stats.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/zknet_stats.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Network entries for these replicas, as a run's init or a received record
// lists them: only a listed replica has one.
void with_kids(scenario_stats_c& stats, const std::vector<long long>& kids) {
  xml_item_c item("Stats");
  ASSERT_TRUE(stats.to_xml(&item));
  auto* list = new xml_item_c("Kids");
  ASSERT_TRUE(xml_tree_attach(list, &item));
  for (long long kid : kids) {
    auto* snd = new xml_item_c("Snd");
    ASSERT_TRUE(xml_tree_attach(snd, list));
    snd->set_attribute("KidId", kid);
    ASSERT_TRUE(zknet_stats_c().to_xml(snd));
  }
  ASSERT_TRUE(stats.from_xml(&item));
  for (long long kid : kids) ASSERT_NE(stats.kid_zknet_stats(static_cast<uint64_t>(kid)), nullptr);
}

}  // namespace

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

// What waits in the spool is told in files as well as bytes; a peer that does
// not say how many files it holds is read as not knowing (-1), not as empty.
TEST(SpoolStats, FilesWaitingTravelWithTheSize) {
  spool_stats_c spool;
  spool.increase_size(100);
  spool.increase_size(0);
  spool.increase_size(50);
  spool.decrease_size(100);
  EXPECT_EQ(spool.get_files(), 2);
  xml_item_c item("Spool");
  ASSERT_TRUE(spool.to_xml(&item));
  spool_stats_c read;
  ASSERT_TRUE(read.from_xml(&item));
  EXPECT_EQ(read.get_files(), 2);
  EXPECT_EQ(read.get_size(), 50);
  xml_item_c older("Spool");
  older.set_attribute("Sz", 7LL);
  ASSERT_TRUE(read.from_xml(&older));
  EXPECT_EQ(read.get_files(), -1);
}

namespace {

using dir_s = base_journal_stats_c::root_dir_stats_s;

dir_s dir(uint64_t bytes, uint32_t creations, uint32_t updated, uint32_t removals, uint32_t renames,
          uint32_t errors = 0) {
  dir_s d;
  d.bytes = bytes;
  d.creations = creations;
  d.updated = updated;
  d.removals = removals;
  d.renames = renames;
  d.errors = errors;
  return d;
}

// Live statistics of a running scenario whose journal counts the given root directories.
void fill(scenario_stats_c& stats, const std::vector<dir_s>& dirs) {
  auto* journal = new base_journal_stats_c(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) journal->set_root_dir(i, dirs[i]);
  stats.set_journal_stats(journal);
}

base_journal_stats_c* journal_of(scenario_stats_c& stats) {
  return dynamic_cast<base_journal_stats_c*>(stats.journal_stats());
}

}  // namespace

TEST(ScenarioStats, GrowthSinceTheSnapshot) {
  const struct {
    const char* what;
    std::vector<dir_s> now, before, growth;
  } cases[] = {
      {"grown", {dir(100, 5, 4, 3, 2, 9)}, {dir(40, 1, 4, 1, 0, 7)}, {dir(60, 4, 0, 2, 2, 9)}},
      {"shrunk after a reset", {dir(30, 1, 0, 0, 0)}, {dir(100, 5, 4, 3, 2)}, {dir(0, 0, 0, 0, 0)}},
      {"per root directory", {dir(10, 0, 0, 0, 0), dir(50, 2, 0, 0, 0)}, {dir(20, 0, 0, 0, 0), dir(5, 1, 0, 0, 0)},
       {dir(0, 0, 0, 0, 0), dir(45, 1, 0, 0, 0)}},
      {"other root directory count: totals", {dir(10, 1, 0, 0, 0)}, {dir(5, 0, 0, 0, 0), dir(5, 0, 0, 0, 0)},
       {dir(10, 1, 0, 0, 0)}},
  };
  for (const auto& c : cases) {
    scenario_stats_c copy(12, 3), before(12, 3);
    fill(copy, c.now);
    fill(before, c.before);
    copy.subtract_cached(before);
    for (size_t i = 0; i < c.growth.size(); ++i) {
      const dir_s d = journal_of(copy)->root_dir(i);
      const dir_s& e = c.growth[i];
      EXPECT_EQ(std::vector<uint64_t>({d.bytes, d.creations, d.updated, d.removals, d.renames, d.errors}),
                std::vector<uint64_t>({e.bytes, e.creations, e.updated, e.removals, e.renames, e.errors}))
          << c.what << " dir " << i;
    }
  }
  // No snapshot yet (the first write after a run): the totals stay.
  scenario_stats_c copy(12, 3), empty(12, 3);
  fill(copy, {dir(7, 1, 0, 0, 0)});
  copy.subtract_cached(empty);
  EXPECT_EQ(journal_of(copy)->root_dir(0).bytes, 7u);
}

TEST(ScenarioStats, XmlCarriesCountersAndCacheTime) {
  scenario_stats_c stats(12, 3);
  stats.set_state(scenario_stats_c::st_running, false);
  fill(stats, {dir(100, 5, 4, 3, 2, 1), dir(7, 0, 0, 0, 0)});
  stats.set_cache_time(1700000000);
  stats.spool_stats()->increase_size(300);
  ASSERT_NO_FATAL_FAILURE(with_kids(stats, {4}));
  stats.kid_zknet_stats(4)->update_traffic_data(1000, false, true);

  xml_item_c item("Stats");
  ASSERT_TRUE(stats.to_xml(&item));
  EXPECT_STREQ(item.attribute_text("LastTm"), "1700000000");
  scenario_stats_c copy(&item);
  EXPECT_EQ(copy.scenario_id(), 12u);
  EXPECT_EQ(copy.host_index(), 3u);
  EXPECT_EQ(copy.get_state(), scenario_stats_c::st_running);
  EXPECT_EQ(copy.get_cache_time(), 1700000000);
  ASSERT_NE(journal_of(copy), nullptr);
  ASSERT_EQ(journal_of(copy)->root_dir_count(), 2u);
  EXPECT_EQ(journal_of(copy)->root_dir(0).bytes, 100u);
  EXPECT_EQ(journal_of(copy)->root_dir(0).errors, 1u);
  EXPECT_EQ(journal_of(copy)->root_dir(1).bytes, 7u);
  EXPECT_EQ(copy.spool_stats()->get_size(), 300);
  EXPECT_EQ(copy.kid_zknet_stats(4)->sent_file_bytes, 1000u);

  // A record that does not read leaves cleared statistics with its id and index.
  xml_item_c broken("Stats");
  ASSERT_TRUE(stats.to_xml(&broken));
  broken.set_attribute("State", "12");
  scenario_stats_c rejected(&broken);
  EXPECT_EQ(rejected.scenario_id(), 12u);
  EXPECT_EQ(rejected.journal_stats(), nullptr);
}

TEST(ScenarioStats, IntervalFiguresRestart) {
  scenario_stats_c stats(12, 1);
  ASSERT_NO_FATAL_FAILURE(with_kids(stats, {2}));
  spool_stats_c* spool = stats.spool_stats();
  spool->increase_size(100);
  spool->decrease_size(50);
  ASSERT_EQ(spool->max_size(), 100);
  ASSERT_EQ(spool->average_size(), 75);
  zknet_stats_c* kid = stats.kid_zknet_stats(2);
  kid->max_sent_speed = 900;
  kid->average_sent_speed = 400;
  kid->measured_bytes = 5000;
  kid->measurement_start = 12345;
  kid->sent_file_bytes = 5000;

  stats.reset_accumulated();
  EXPECT_EQ(spool->get_size(), 50);
  EXPECT_EQ(spool->max_size(), 50);
  EXPECT_EQ(spool->average_size(), 50);
  EXPECT_EQ(kid->max_sent_speed, 0u);
  EXPECT_EQ(kid->average_sent_speed, 0u);
  EXPECT_EQ(kid->measured_bytes, 0u);
  EXPECT_EQ(kid->measurement_start, 0);
  EXPECT_EQ(kid->sent_file_bytes, 5000u);  // totals go on

  // A spool below zero restarts with a maximum of 0.
  spool->decrease_size(80);
  stats.reset_accumulated();
  EXPECT_EQ(spool->max_size(), 0);
  EXPECT_EQ(spool->average_size(), -30);
}

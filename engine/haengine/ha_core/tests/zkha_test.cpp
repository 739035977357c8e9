#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ha_core_fixture.h"
#include "journal/journal_event.h"
#include "ms_cluster/ms_cluster.h"
#include "notification_trace.h"
#include "scenario_conf/vkf_enums.h"
#include "stats/ha_stats.h"
#include "trace_capture_scope.h"
#include "transport/z_command_types.h"

using namespace ha_core_test;

namespace {

class zkha_pairs : public fixture_c {};

// Both directions of one pair share a record: each start sets its own
// direction's timestamp and keeps the other's.
TEST_F(zkha_pairs, ABackwardStartUpdatesThePairsRecord) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false), backward = pair_conf(true);
  ASSERT_TRUE(forward && backward);
  core.add_running_scenario(*forward, 1, 100);
  core.add_running_scenario(*backward, 1, 200);
  uint32_t other = 0;
  EXPECT_EQ(core.get_scenario_timestamp(11, &other), 200u);
  EXPECT_EQ(other, 100u);
  EXPECT_EQ(core.get_scenario_timestamp(10, &other), 100u);
  EXPECT_EQ(other, 200u);
  // Both went to one record: its queue is the forward id's.
  EXPECT_EQ(core.queue_key(11), 10u);
  // A configuration change keeps both.
  core.update_ha_scenario(*forward);
  EXPECT_EQ(core.get_scenario_timestamp(10, &other), 100u);
  EXPECT_EQ(other, 200u);
  // Not an HA scenario: no change at all.
  auto dr = pair_conf(false, "Dr");
  core.update_ha_scenario(*dr);
  EXPECT_EQ(core.get_scenario_timestamp(10), 100u);
}

TEST_F(zkha_pairs, AnUnknownIdHasNoTimestampAndLeavesTheOutValue) {
  recording_core_c& core = the_core();
  uint32_t other = 77;
  EXPECT_EQ(core.get_scenario_timestamp(10, &other), 0u);
  EXPECT_EQ(other, 77u);
  EXPECT_EQ(core.get_scenario(10), nullptr);
  EXPECT_FALSE(core.if_scenario_blocked(10));
}

// The record and its configuration outlive a stop; that direction reads 0.
TEST_F(zkha_pairs, RemovingKeepsTheRecordAndItsConfiguration) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false);
  core.add_running_scenario(*forward, 1, 100);
  ha_stats_c stats(10, 11);
  stats.resume_is_alive();
  core.remove_running_scenario(10, &stats);
  EXPECT_EQ(core.get_scenario_timestamp(10), 0u);
  std::unique_ptr<scenario_conf_c> kept = core.get_scenario(10);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->config_mode(), static_cast<uint32_t>(VKF_MODE_REGULAR));
  std::unique_ptr<scenario_conf_c> derived = core.get_scenario(11);
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(derived->config_mode(), static_cast<uint32_t>(VKF_MODE_BACKWARD));
  // The active is-alive check was suspended automatically.
  uint32_t reason = 0;
  EXPECT_FALSE(stats.is_alive_active(&reason));
  EXPECT_EQ(reason, static_cast<uint32_t>(ha_stats_c::susp_auto));
  // An unknown id only traces.
  trace_capture_c trace;
  core.remove_running_scenario(99, nullptr);
  EXPECT_TRUE(trace.holds("ZKHA: cannot remove scenario 99, record not found"));
}

TEST_F(zkha_pairs, BlockingFlagsTheWholePair) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false);
  core.add_running_scenario(*forward, 1, 1);
  core.block_scenario(11);
  EXPECT_TRUE(core.if_scenario_blocked(10));
  core.unblock_scenario(10);
  EXPECT_FALSE(core.if_scenario_blocked(11));
}

// A takeover's block outlives the takeover: it ends when the direction the
// takeover started stops, not when the older one does; a takeover that
// failed is unblocked by its task.
TEST_F(zkha_pairs, ATakeoversBlockLastsUntilItsDirectionStops) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false), backward = pair_conf(true);
  core.add_running_scenario(*forward, 2, 5);
  core.block_scenario(10);
  EXPECT_TRUE(core.takeover_under_way(11));
  core.remove_running_scenario(10, nullptr);
  EXPECT_TRUE(core.if_scenario_blocked(10));
  core.add_running_scenario(*backward, 1, 6);
  core.end_takeover(11);
  EXPECT_FALSE(core.takeover_under_way(10));
  EXPECT_TRUE(core.if_scenario_blocked(10));
  EXPECT_EQ(core.blocked_ids(), (std::vector<uint32_t>{10, 11}));
  core.remove_running_scenario(11, nullptr);
  EXPECT_FALSE(core.if_scenario_blocked(10));
  EXPECT_TRUE(core.blocked_ids().empty());
}

// The master gets no observer; a replica gets one, and either stops the
// opposite direction on this host.
TEST_F(zkha_pairs, OnlyAReplicaGetsTheJournalObserver) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false);
  journal_observer_c* observer = reinterpret_cast<journal_observer_c*>(1);
  core.add_running_scenario(*forward, 1, 5, &observer);
  EXPECT_EQ(observer, nullptr);
  core.add_running_scenario(*forward, 2, 6, &observer);
  std::unique_ptr<journal_observer_c> owned(observer);
  EXPECT_NE(owned, nullptr);
  // The master stops backward 11 on the failover replica, the failover replica on the master.
  EXPECT_EQ(core.stops, (std::vector<std::pair<uint32_t, uint64_t>>{{11, 2}, {11, 1}}));
}

// The mark of mark_replication_end (user event kind 2) and nothing else is
// told to the master, with this replica's index.
TEST_F(zkha_pairs, TheObserverTellsTheMasterOfTheHAMarkOnly) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false);
  journal_observer_c* made = nullptr;
  core.add_running_scenario(*forward, 2, 6, &made);
  std::unique_ptr<journal_observer_c> observer(made);
  ASSERT_NE(observer, nullptr);
  // What the start itself said (its release's announcement) is not the observer's.
  core.ha_commands.clear();
  for (uint32_t kind : {0u, 1u, 3u, 4u}) {
    usr_event_c other;
    other.user_type = kind;
    observer->update_on_success(&other, 0);
  }
  EXPECT_TRUE(core.ha_commands.empty());
  usr_event_c mark;
  mark.user_type = 2;
  observer->update_on_success(&mark, 0);
  ASSERT_EQ(core.ha_commands.size(), 1u);
  EXPECT_EQ(core.ha_commands[0].type, z_cmd::ha_changes_replicated);
  EXPECT_EQ(core.ha_commands[0].to, 1u);
  EXPECT_EQ(core.ha_commands[0].host_index, 2u);
}

// A master the sender cannot address: the send fails and says so.
TEST_F(zkha_pairs, AnObserverWhoseSendFailsTracesIt) {
  struct no_sender_c : recording_core_c {
    bool _send_ha_command(scenario_conf_c& c, uint64_t to, z_command_c& command) override {
      return zkha_c::_send_ha_command(c, to, command);
    }
  } core;
  auto forward = pair_conf(false);
  journal_observer_c* made = nullptr;
  core.add_running_scenario(*forward, 2, 6, &made);
  std::unique_ptr<journal_observer_c> observer(made);
  usr_event_c mark;
  mark.user_type = 2;
  trace_capture_c trace;
  observer->update_on_success(&mark, 0);
  EXPECT_TRUE(trace.holds("Fail to send HA command from host 2 of scenario 10 to its master."));
}

class zkha_notify : public fixture_c {};

// A replica reports under the other direction as its master; the master as given.
TEST_F(zkha_notify, EachHostReportsUnderTheRightScenario) {
  recording_core_c& core = the_core();
  auto forward = pair_conf(false);
  core.add_running_scenario(*forward, 1, 1);
  ha_test::register_entries(10, {1, 2});
  ha_test::register_entries(11, {1, 2});
  ha_test::register_entries(12, {1, 2});
  struct case_s {
    int64_t scenario;
    uint64_t host;
    uint32_t filed_scenario;
    uint64_t filed_host;
  } cases[] = {{10, 2, 11, 1}, {11, 2, 10, 1}, {10, 1, 10, 1}, {11, 1, 11, 1}, {12, 2, 12, 1}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.scenario) + " host " + std::to_string(c.host));
    const size_t before = ha_test::listed().size();
    core.notify(c.scenario, c.host, "ER00359");
    const auto filed = ha_test::listed();
    ASSERT_EQ(filed.size(), before + 1);
    EXPECT_EQ(filed.back().scenario_id, c.filed_scenario);
    EXPECT_EQ(filed.back().host_index, c.filed_host);
    EXPECT_EQ(filed.back().id, "ER00359");
  }
}

TEST_F(zkha_notify, ASystemWideIdGetsTheSystemWideText) {
  recording_core_c& core = the_core();
  core.notify(-1, 2, "ER00359");
  const auto filed = ha_test::listed();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].scenario_id, notifier_c::system_wide_id);
  EXPECT_EQ(filed[0].text, ha_test::system_wide_text("ER00359", {}));
}

TEST(zkha_timeout, TheScriptTimeOutDefaultsTo300Seconds) { EXPECT_EQ(zkha_c::script_timeout_s(), 300); }

}  // namespace

// Whether this host is a cluster node is the facade's answer; the core alone is no node.
TEST(zkha_cluster, TheClusterFacadeTellsWhetherTheHostIsANode) {
  struct node_c : ms_cluster_c {
    bool is_cluster() override { return node; }
    bool node = true;
  } facade;
  recording_core_c core;
  EXPECT_FALSE(core._is_cluster_node());
  core.set_cluster(&facade);
  EXPECT_TRUE(core._is_cluster_node());
  facade.node = false;
  EXPECT_FALSE(core._is_cluster_node());
  core.set_cluster(nullptr);
}

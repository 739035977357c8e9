/*
 * Checks how the manager loads, replaces and drops group configurations, answers questions about
 * them and waits for failovers to end. Each test writes a group file through the fixture, starts
 * the group and then reads the manager's state by group and scenario id. Later steps build on the
 * state earlier ones left, so their order matters. The waiting test installs a clock of its own,
 * and lets a second thread block before it ends the failover or moves the time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "group_fixture.h"
#include "platform/clock.h"

namespace {

using namespace group_test;

class GroupManager : public group_fixture_c {};

// A file that fails its checks neither starts a group nor changes a started one.
TEST_F(GroupManager, AGroupFileIsCheckedBeforeItIsUsed) {
  group_s g = three_members();
  ASSERT_TRUE(start(g));
  ASSERT_TRUE(groups.is_group_failover(7));

  // The started group has "Failover Together" on, while the readable bad files turn it off. If one
  // of them were accepted, is_group_failover(7) would turn false.
  struct case_s {
    const char* name;
    std::function<void()> write;
  } cases[] = {
      {"a version newer than this engine's",
       [&] {
         // Written without signing, which the signature check lets pass, so the version alone must
         // cause the refusal.
         group_s bad = g;
         bad.together = false;
         bad.version = std::to_string(scenario_conf_c::definition_group_version() + 1);
         put("cfg/7.vkf", group_text(bad));
       }},
      {"a version of 0",
       [&] {
         group_s bad = g;
         bad.together = false;
         bad.version = "0";
         put("cfg/7.vkf", group_text(bad));
       }},
      {"a signature that does not fit",
       [&] {
         group_s bad = g;
         bad.together = false;
         ASSERT_TRUE(write_group(bad));
         std::string text = content("cfg/7.vkf");
         // The content changed after signing: a member's address.
         const size_t at = text.find("10.0.0.3");
         // Without a match nothing would be altered, and the file would still carry a signature
         // that fits.
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 8, "10.0.0.4");
         put("cfg/7.vkf", text);
       }},
      {"no file", [&] { std::remove(host("cfg/7.vkf").c_str()); }},
      {"not XML", [&] { put("cfg/7.vkf", "<object label=\"Group\""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    EXPECT_FALSE(groups.start_group(7));
    EXPECT_FALSE(groups.update_group("C:/cfg/7.vkf"));
    EXPECT_FALSE(groups.start_group(8));
    EXPECT_TRUE(groups.is_group_failover(7)) << "the started group is unchanged";
    EXPECT_EQ(groups.get_group_conf(8), nullptr);
  }
}

TEST_F(GroupManager, StartUpdateAndStop) {
  group_s g = three_members();
  // A stored signature of 0 is taken without comparison.
  ASSERT_TRUE(write_group(g, false));
  EXPECT_TRUE(groups.start_group(7));
  EXPECT_TRUE(groups.is_group_failover(7));

  // "regular" is never started: "Failover Together" off for it.
  group_s regular = g;
  regular.id = 9;
  regular.type = "regular";
  // The file loads and is signed properly, so the refusal to start comes from its type.
  ASSERT_TRUE(write_group(regular));
  EXPECT_FALSE(groups.start_group(9));
  EXPECT_FALSE(groups.is_group_failover(9));

  // An update of a group never started fails and starts nothing.
  group_s other = g;
  other.id = 11;
  ASSERT_TRUE(write_group(other));
  EXPECT_FALSE(groups.update_group("C:/cfg/11.vkf"));
  EXPECT_EQ(groups.get_group_conf(11), nullptr);

  // A started group's update replaces its configuration.
  g.together = false;
  // Two values change in opposite directions. is_group_failover is also false for an unknown
  // group, so the second value, now true, shows that the group is still started.
  g.exec_scen_failover = true;
  ASSERT_TRUE(write_group(g));
  EXPECT_TRUE(groups.update_group("C:/cfg/7.vkf"));
  EXPECT_FALSE(groups.is_group_failover(7));
  EXPECT_TRUE(groups.is_exec_scen_failover_config(7));

  // A file under another group's name names its own group only.
  put("cfg/12.vkf", content("cfg/7.vkf"));
  EXPECT_FALSE(groups.start_group(12));

  EXPECT_TRUE(groups.stop_group(7));
  // Stopping a group that is already gone also succeeds.
  EXPECT_TRUE(groups.stop_group(7));
  EXPECT_EQ(groups.get_group_conf(7), nullptr);
  EXPECT_FALSE(groups.check_if_group_in_failover(7));
}

TEST_F(GroupManager, CoordinatorCandidatesArePrimaryAndHostQueries) {
  group_s g = three_members();
  ASSERT_TRUE(start(g));
  std::vector<uint32_t> out;
  auto conf = groups.get_group_conf(7);
  group_mng_c::get_coordinator_candidates(conf.get(), out);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3})) << "without dependencies all";

  // Scenario 2 now depends on 1, which drops 1 from the candidates. 3 stays although it is not
  // primary, so that flag plays no part in the choice.
  g.members[1].depends_on = {1};
  g.members[2].primary = false;
  ASSERT_TRUE(start(g));
  conf = groups.get_group_conf(7);
  group_mng_c::get_coordinator_candidates(conf.get(), out);
  EXPECT_EQ(out, (std::vector<uint32_t>{2, 3}));
  // The list is replaced on each call, so a null configuration leaves it empty and not with the
  // earlier 2 and 3.
  group_mng_c::get_coordinator_candidates(nullptr, out);
  EXPECT_TRUE(out.empty());

  // The return value says whether the scenario was found in a started group, and primary carries
  // the answer. Scenario 3 gives true with primary false, 55 gives false.
  bool primary = false;
  EXPECT_TRUE(groups.is_scen_primary(7, 101, primary)) << "a descendant stands for its scenario";
  EXPECT_TRUE(primary);
  EXPECT_TRUE(groups.is_scen_primary(7, 3, primary));
  EXPECT_FALSE(primary);
  EXPECT_FALSE(groups.is_scen_primary(7, 55, primary));
  EXPECT_FALSE(groups.is_scen_primary(8, 1, primary));

  EXPECT_TRUE(groups.is_group_host(7, "10.0.0.2"));
  EXPECT_TRUE(groups.is_group_host(7, "10.0.0.9"));
  EXPECT_FALSE(groups.is_group_host(7, "10.0.0.4"));
  EXPECT_FALSE(groups.is_group_host(8, "10.0.0.2"));
}

TEST_F(GroupManager, FailoverStatesAndTheirBoundedWaits) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  ASSERT_TRUE(start(three_members()));
  // The result is 2 when no failover is marked for the scenario, 1 when it ended during the wait
  // and 0 when the time ran out.
  EXPECT_EQ(groups.wait_scen_failover_finish(7, 2), 2) << "never marked";
  bool finished = true;
  EXPECT_FALSE(groups.wait_group_failover_finish(7, finished)) << "not in failover";

  // A descendant marks its scenario's element; the end of its failover wakes the wait.
  groups.set_scen_failover_state(7, 102, true);
  groups.set_scen_failover_state(7, 55, true);  // in no entry: nothing
  int32_t got = -1;
  std::thread waiter([&] { got = groups.wait_scen_failover_finish(7, 2); });
  // The end must not be signalled before the other thread waits, or the wake-up would go untested.
  ASSERT_TRUE(clock.await_waiting(1));
  // Marked through 102 and ended through 2: both ids lead to the same element.
  groups.set_scen_failover_state(7, 2, false);
  waiter.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(groups.wait_scen_failover_finish(7, 55), 2);

  // Unfinished: the wait ends at its bound on the clock.
  std::thread timed([&] { got = groups.wait_scen_failover_finish(7, 102); });
  // The end reported above is used up while the element stays marked, so a new wait for it blocks
  // again.
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(group_mng_c::failover_wait_ms);
  timed.join();
  EXPECT_EQ(got, 0);
  // Clearing removes the mark itself, so the next wait returns 2 at once.
  groups.clear_scen_failover_state(7, 2);
  EXPECT_EQ(groups.wait_scen_failover_finish(7, 102), 2);

  groups.set_group_failover_state(7, true);
  EXPECT_TRUE(groups.check_if_group_in_failover(7));
  std::thread group_waiter([&] { EXPECT_TRUE(groups.wait_group_failover_finish(7, finished)); });
  ASSERT_TRUE(clock.await_waiting(1));
  groups.set_group_failover_state(7, false);
  group_waiter.join();
  EXPECT_TRUE(finished);
}

}  // namespace

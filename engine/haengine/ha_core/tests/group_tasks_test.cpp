#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "group_fixture.h"
#include "ha_core/group_recv.h"
#include "platform/clock.h"

namespace {

using namespace group_test;

class GroupTasks : public group_fixture_c {
 protected:
  // The coordinated failover that scenario `from` of this engine starts.
  bool coordinate(uint64_t from, bool to_backward = true) {
    group_task_failover_c task(groups, 7, from, to_backward, 0);
    return group_mng_c::exec_task(&task);
  }
  std::vector<std::string> sends() { return groups.ids_of("send"); }
};

// All commands go in the first pass: the engines hold their answers until
// every one has arrived, which a task sending one a pass never reaches.
TEST_F(GroupTasks, WithoutDependenciesAllGoInTheFirstPassAndOneAnswerIsCollectedAPass) {
  ASSERT_TRUE(start(three_members()));
  groups.engine = [&](const sent_s&, z_command_c& a) {
    EXPECT_TRUE(groups.wait([&] { return groups.sent.size() == 3; }));
    a.data()->add_generic_value("Result", true);
    return 0;
  };
  EXPECT_TRUE(coordinate(101));
  EXPECT_EQ(groups.ids_of("IP00104").size(), 3u);
  ASSERT_EQ(groups.ids_of("IP00106").size(), 3u);
  EXPECT_LT(groups.index_of("IP00104 " + std::string(message_c("IP00104").add_u64_param(3).text())),
            groups.index_of("IP00106"));
  EXPECT_EQ(groups.notes.front(), "SP00101");
  EXPECT_EQ(groups.notes.back(), "SP00102");
  EXPECT_FALSE(groups.check_if_group_in_failover(7)) << "the failover state ends with the task";
  for (const auto& s : groups.sent) {
    EXPECT_EQ(s.type, z_cmd::group_start_failover);
    EXPECT_EQ(s.dest, s.scenario_id) << "to backward: each scenario's forward id, to its replica";
    EXPECT_FALSE(s.runs_backward);
    EXPECT_EQ(s.from_index, 0u);
  }
}

TEST_F(GroupTasks, DependencyOrderCyclesAndUnsentCommands) {
  struct case_s {
    const char* name;
    std::vector<std::vector<uint32_t>> deps;  // of 1, 2, 3
    std::vector<uint64_t> failed_sends;
    std::vector<std::string> expected_sends;
    std::vector<std::string> expected_tail;  // the last notifications
    size_t first_pass;                       // the sends of the first pass
  } cases[] = {
      {"2 depends on 1: 1 and 3 first, 2 after 1's answer",
       {{}, {1}, {}},
       {},
       {"send 1", "send 3", "send 2"},
       {"IP00106", "SP00102"},
       2},
      {"a cycle ends once nothing can go and nothing is in flight",
       {{2}, {1}, {}},
       {},
       {"send 3"},
       {"IP00106", "EP00105"},
       1},
      {"an unsent command fails its scenario and the group; the others still go",
       {{}, {}, {}},
       {2},
       {"send 1", "send 2", "send 3"},
       {"EP00105"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    group_s g = three_members();
    for (size_t i = 0; i < 3; ++i) g.members[i].depends_on = c.deps[i];
    ASSERT_TRUE(start(g));
    {
      std::lock_guard<std::mutex> l(groups.lock);
      groups.sent.clear();
      groups.events.clear();
      groups.notes.clear();
    }
    std::atomic<bool> first_answered{false};
    groups.engine = [&](const sent_s& s, z_command_c& a) {
      for (uint64_t f : c.failed_sends)
        if (s.scenario_id == f) return 10;
      // 3 answers only once 1 has: the order of the sends is then fixed.
      if (s.scenario_id == 3 && c.deps[0].empty()) EXPECT_TRUE(groups.wait([&] { return first_answered.load(); }));
      a.data()->add_generic_value("Result", true);
      if (s.scenario_id == 1) first_answered = true;
      groups.changed.notify_all();
      return 0;
    };
    const bool ok = coordinate(101);
    EXPECT_EQ(ok, c.expected_tail.back() == "SP00102");
    std::vector<std::string> got = sends();
    ASSERT_EQ(got.size(), c.expected_sends.size());
    // Each send runs on a thread of its own, so they reach the engine in any
    // order (a first pass's may come after a later pass's); the order that
    // matters, a dependent after its dependency's answer, is checked below.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.expected_sends;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    if (!c.failed_sends.empty()) {
      EXPECT_LT(groups.index_of("EP00106"), groups.index_of("EP00105"));
      EXPECT_EQ(groups.ids_of("EP00106").size(), 1u);
      EXPECT_EQ(groups.ids_of("IP00106").size(), 2u);
    }
    ASSERT_GE(groups.notes.size(), c.expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(groups.notes.end() - c.expected_tail.size(), groups.notes.end()),
              c.expected_tail);
    if (c.first_pass == 2)
      EXPECT_LT(groups.index_of("answer 1"), groups.index_of("send 2")) << "2 waits for 1";
    EXPECT_FALSE(groups.check_if_group_in_failover(7));
  }
}

TEST_F(GroupTasks, TheOriginDecidesWhatRuns) {
  group_s g = three_members();
  g.members[1].depends_on = {1};
  ASSERT_TRUE(start(g));

  // A failover request from the management side does nothing.
  group_task_failover_c from_management(groups, 7, group_task_c::from_management, true, 2);
  EXPECT_FALSE(group_mng_c::exec_task(&from_management));
  EXPECT_TRUE(groups.sent.empty());

  // A switch-over from it runs the whole group, led here; a list whose
  // dependencies lie outside it sends at once.
  group_task_switchover_c switchover(groups, 7, group_task_c::from_management, true, 2);
  switchover.set_switchover_scen_ids({2});
  EXPECT_TRUE(group_mng_c::exec_task(&switchover));
  ASSERT_EQ(groups.sent.size(), 1u);
  EXPECT_EQ(groups.sent[0].scenario_id, 2u);
  EXPECT_EQ(groups.sent[0].type, z_cmd::group_start_switchover);
  EXPECT_EQ(groups.ids_of("IP00104").size(), 1u) << "no dependency left in the list";

  groups.sent.clear();
  group_task_switchover_c whole(groups, 7, group_task_c::from_management, true, 2);
  EXPECT_TRUE(group_mng_c::exec_task(&whole));
  EXPECT_EQ(groups.sent.size(), 3u);

  // From another engine (index 0): only the addressed scenario of this one, when in the group.
  groups.sent.clear();
  local_commands.clear();
  group_task_failover_c remote(groups, 7, 0, true, 102);
  EXPECT_TRUE(group_mng_c::exec_task(&remote));
  ASSERT_EQ(local_commands.size(), 1u);
  EXPECT_EQ(local_commands[0].first, 102u);
  EXPECT_EQ(local_commands[0].second->get_type(), z_cmd::group_start_failover);
  bool failover = true;
  EXPECT_TRUE(local_commands[0].second->data()->get_generic_value("Failover", failover));
  EXPECT_FALSE(failover);
  group_task_switchover_c not_member(groups, 7, 0, true, 55);
  EXPECT_FALSE(group_mng_c::exec_task(&not_member));
  EXPECT_EQ(local_commands.size(), 1u);
  EXPECT_TRUE(groups.sent.empty());

  // "Failover Together" off: no group failover; a switch-over still runs.
  g.together = false;
  ASSERT_TRUE(start(g));
  EXPECT_FALSE(coordinate(1));
  group_task_switchover_c off(groups, 7, group_task_c::from_management, true, 2);
  EXPECT_TRUE(group_mng_c::exec_task(&off));
}

// A pending scenario failover is waited for until the start task says it is done.
TEST_F(GroupTasks, APendingFailoverEndsWithTheScenariosTakeOver) {
  ASSERT_TRUE(start(three_members()));
  groups.local = [](uint32_t, z_command_c&, z_c& a) {
    a.data()->add_generic_value("Result", true);
    return true;  // "Pending" absent: pending
  };
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  std::thread runner([&] {
    group_task_failover_c task(groups, 7, 0, true, 3);
    EXPECT_TRUE(group_mng_c::exec_task(&task));
  });
  // The task marked scenario 3 and waits: its descendant's take-over ends the wait.
  ASSERT_TRUE(clock.await_waiting(1));
  groups.set_scen_failover_state(7, 103, false);
  runner.join();
}

}  // namespace

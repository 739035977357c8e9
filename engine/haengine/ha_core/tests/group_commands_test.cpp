/*
 * Drives group commands through the classes that receive, send and carry them out, with group 7
 * started from a file the fixture writes. A command goes into a group_recv_c, and its answer is
 * checked together with what the fixture recorded: groups.sent for commands to other engines,
 * local_commands for those handed to this engine's scenarios. The readiness and redundancy tasks
 * run directly through exec_task instead, against engine answers scripted in groups.engine.
 * Scripts have to be set before the command or task that uses them, and start has to succeed
 * before a group can be asked about.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "group_fixture.h"
#include "ha_core/group_recv.h"
#include "one_peer.h"
#include "utl/stream.h"

namespace {

using namespace group_test;

class GroupCommands : public group_fixture_c {
 protected:
  // A receiver that goes with its connection, as on the wire.
  group_recv_c& receiver(uint32_t group, uint64_t from) {
    auto* r = new group_recv_c(groups, group, from);
    _receivers.push_back(r);
    return *r;
  }
  void TearDown() override {
    // The receiver is released through its duplex and never deleted itself. This comes before the
    // base teardown, which ends the queue of the groups the receivers refer to.
    for (group_recv_c* r : _receivers) delete r->duplex();
    group_fixture_c::TearDown();
  }
  std::vector<group_recv_c*> _receivers;
  // The receiver's answer to a command of that type with the values set by fill.
  std::unique_ptr<z_command_c> receive(group_recv_c& recv, int32_t type, const std::function<void(z_data_c&)>& fill,
                                       bool* handled = nullptr) {
    z_command_c command(type, 'P', 0);
    command.set_id(1);
    fill(*command.data());
    // Stays null when the receiver gives no answer; otherwise the returned unique_ptr takes
    // ownership of it.
    z_command_c* answer = nullptr;
    const bool ok = recv._on_receive_z_command(command, &answer);
    if (handled) *handled = ok;
    return std::unique_ptr<z_command_c>(answer);
  }
  static bool result_of(z_command_c* answer) {
    bool r = false;
    // False covers three cases: no answer, an answer without "Result", and "Result" false. Tests
    // that must tell them apart read the value themselves.
    return answer && answer->data()->get_generic_value("Result", r) && r;
  }
};

TEST_F(GroupCommands, SwitchoverValuesAndTheirDefaults) {
  ASSERT_TRUE(start(three_members()));
  group_recv_c& recv = receiver(7, 0);

  // Required values.
  for (const char* missing : {"switch_to_backward", "dest_scen_id"}) {
    // Each pass leaves out exactly one of the two values, so a refusal can be put down to that
    // one.
    auto a = receive(recv, z_cmd::group_start_switchover, [&](z_data_c& d) {
      if (strcmp(missing, "switch_to_backward") != 0) d.add_generic_value("switch_to_backward", true);
      if (strcmp(missing, "dest_scen_id") != 0) d.add_generic_value("dest_scen_id", 2ull);
    });
    ASSERT_TRUE(a) << missing;
    // Starts true, so the check for false below holds only if the answer really carried false.
    bool r = true;
    EXPECT_TRUE(a->data()->get_generic_value("Result", r));
    EXPECT_FALSE(r) << missing;
  }
  // The refusals came before any command reached a scenario of this engine.
  EXPECT_TRUE(local_commands.empty());

  // "exec_sync" false: "Result" true before the switch-over runs.
  std::atomic<bool> release{false};
  // Holds the switch-over open until release is set, for at most the 20 s of groups.wait, so the
  // answer checked below does not depend on its outcome.
  groups.local = [&](uint32_t, z_command_c&, z_c& a) {
    groups.wait([&] { return release.load(); });
    a.data()->add_generic_value("Result", true);
    a.data()->add_generic_value("Pending", false);
    return true;
  };
  auto posted = receive(recv, z_cmd::group_start_switchover, [](z_data_c& d) {
    d.add_generic_value("switch_to_backward", true);
    d.add_generic_value("dest_scen_id", 2ull);
    d.add_generic_value("exec_sync", false);
  });
  EXPECT_TRUE(result_of(posted.get()));
  release = true;
  groups.changed.notify_all();
  // The fixture adds to local_commands under groups.lock before it calls groups.local, and wait
  // evaluates its condition under the same lock.
  EXPECT_TRUE(groups.wait([&] { return !local_commands.empty(); })) << "the posted task runs on the queue";
}

TEST_F(GroupCommands, AWholeGroupSwitchoverTakesItsListOrEveryScenario) {
  ASSERT_TRUE(start(three_members()));
  // A list that yields no usable id counts as no list, and the whole group is switched. Ids may
  // also be descendants: 2 and 103 give entries 2 and 3, because 103 is the descendant of scenario
  // 3.
  struct case_s {
    const char* name;
    const char* id_list;  // null: none
    std::vector<uint64_t> switched;
  } cases[] = {
      {"no list", nullptr, {1, 2, 3}},
      {"not XML", "<ids><i ScenarioID=\"2\"", {1, 2, 3}},
      {"no ScenarioID", "<ids><i Id=\"2\"/></ids>", {1, 2, 3}},
      {"a bad number", "<ids><i ScenarioID=\"-2\"/><i ScenarioID=\"2x\"/></ids>", {1, 2, 3}},
      {"its list", "<ids><i ScenarioID=\"2\"/><i ScenarioID=\"103\"/></ids>", {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // One started group serves all cases, so the commands of the previous case must go before
      // the next is counted.
      std::lock_guard<std::mutex> l(groups.lock);
      groups.sent.clear();
    }
    z_command_c command(z_cmd::group_start_switchover, 'P', 0);
    command.data()->add_generic_value("CfgId", 7u);
    command.data()->add_generic_value("switch_to_backward", true);
    command.data()->add_generic_value("dest_scen_id", 1ull);
    if (c.id_list) command.data()->add_generic_value("IdLst", c.id_list);
    z_command_c answer(z_cmd::group_start_switchover, 'P', 0);
    EXPECT_TRUE(group_recv_c::executor_switchover(groups, command, answer));
    EXPECT_TRUE(result_of(&answer));
    std::vector<uint64_t> got;
    for (const auto& s : groups.sent) got.push_back(s.scenario_id);
    // The sends reach the engine in no fixed order, so the entry ids are sorted before the
    // comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.switched);
  }
}

TEST_F(GroupCommands, ReadinessQuestionsAndOtherTypes) {
  ASSERT_TRUE(start(three_members()));
  group_recv_c& recv = receiver(7, 0);
  // The scenario reports its condition as "State"; the receiver's answer is expected to hand the
  // same text on as "Reason".
  groups.local = [](uint32_t, z_command_c&, z_c& a) {
    a.data()->add_generic_value("Result", true);
    a.data()->add_generic_value("State", "Regular");
    return true;
  };
  // 84 without "switch_to_backward": the forward-to-backward direction.
  auto a = receive(recv, z_cmd::group_if_failover_ready, [](z_data_c& d) { d.add_generic_value("dest_scen_id", 2ull); });
  ASSERT_TRUE(result_of(a.get()));
  utl_stream_c reason;
  EXPECT_TRUE(a->data()->get_generic_value("Reason", reason));
  EXPECT_STREQ(reason.c_str(), "Regular");
  ASSERT_EQ(local_commands.size(), 1u);
  // Both start as the opposite of what is expected, so a value the command did not carry cannot
  // pass for the right one.
  bool to_backward = false, redundancy = true;
  EXPECT_TRUE(local_commands[0].second->data()->get_generic_value("switch_to_backward", to_backward));
  EXPECT_TRUE(to_backward);
  EXPECT_TRUE(local_commands[0].second->data()->get_generic_value("check_redundancy", redundancy));
  EXPECT_FALSE(redundancy);

  auto missing = receive(recv, z_cmd::group_if_failover_ready, [](z_data_c&) {});
  EXPECT_FALSE(result_of(missing.get()));

  // Another type: refused, nothing answered.
  bool handled = true;
  auto other = receive(recv, 85, [](z_data_c& d) { d.add_generic_value("dest_scen_id", 2ull); }, &handled);
  EXPECT_FALSE(handled);
  EXPECT_EQ(other, nullptr);
}

TEST_F(GroupCommands, AdmissionOfGroupConnections) {
  ASSERT_TRUE(start(three_members()));
  std::string why;
  EXPECT_TRUE(group_recv_c::admits(groups, 7, 0, "10.0.0.2", why));
  EXPECT_TRUE(group_recv_c::admits(groups, 7, 3, "10.0.0.9", why));
  EXPECT_FALSE(group_recv_c::admits(groups, 7, 0, "10.0.0.4", why)) << "no host of the group";
  EXPECT_NE(why.find("no host"), std::string::npos);
  EXPECT_FALSE(group_recv_c::admits(groups, 8, 0, "10.0.0.2", why)) << "a group not started here";
  // The address is one admitted above, so only the from index can cause this refusal.
  EXPECT_FALSE(group_recv_c::admits(groups, 7, group_task_c::from_management, "10.0.0.2", why));
  EXPECT_NE(why.find("management"), std::string::npos);
}

// The sender's connect data name the group and the from index.
TEST_F(GroupCommands, TheSenderGreetsAsAGroupConnection) {
  ha_core_test::one_peer_c peer(true);
  peer.receiver().fill = [](z_command_c&, z_command_c& a) { a.data()->add_generic_value("Result", true); };
  group_s g = three_members();
  // The peer runs on this machine, so one entry of the group has to name its address.
  g.members[0].replica_ip = "127.0.0.1";
  ASSERT_TRUE(start(g));
  auto conf = groups.get_group_conf(7);
  group_sender_c sender;
  z_command_c command(z_cmd::group_if_failover_ready, 'P', 0), answer;
  command.set_id(5);
  // The group file names port 25000: the test's peer listens elsewhere.
  EXPECT_EQ(sender.send_command(7, utl_n::string_to_ip("127.0.0.1"), peer.port(), command, &answer, 42), 0);
  // The peer notes what the connection announced: 7 is the group given to send_command and 42 its
  // last argument, the from index, which must arrive unchanged.
  EXPECT_EQ(peer.prod.load(), z_connect_data_c::prod_group);
  EXPECT_EQ(peer.cfg_id.load(), 7u);
  EXPECT_EQ(peer.from_id.load(), 42u);
  EXPECT_TRUE(result_of(&answer));
  EXPECT_NE(sender.connect(*conf, 55, false, command, &answer, 0), 0) << "a scenario of no entry";
}

class GroupReadiness : public group_fixture_c {};

TEST_F(GroupReadiness, WhetherTheWholeGroupIsReady) {
  // Expected texts come from the message store with their parameters in order, so they follow its
  // wording. They are built in the test body because SetUp loads the store first.
  message_c m1("IP00101"), m2("ER00069");
  const std::string mixed = (m1 << message_c("IG00317").text() << message_c("IG00316").text()).text(),
                    unreachable = (m2 << "m-10.0.0.3" << "10.0.0.3" << "25000").text();
  // The engines' answers: by the scenario asked, "Result" and "Reason"; absent: not reached.
  using answers_t = std::map<uint64_t, const char*>;
  // The asking scenario is not in its own state list: from 1 or 101 leaves the entries 2 and 3,
  // and a group of one leaves an empty object, which counts as ready. Any mixture of Regular and
  // Backward is not ready, whichever direction was asked for.
  struct case_s {
    const char* name;
    size_t members;
    uint64_t from;
    bool to_backward;
    bool in_failover;
    answers_t answers;
    bool ready;
    std::string reason;  // the state list when ready
  } cases[] = {
      {"only the failed scenario", 1, 1, true, false, {}, true, "<object/>"},
      {"all forward and regular", 3, 1, true, false, {{2, "Regular"}, {3, "Regular"}}, true,
       "<object><data ScenarioID=\"2\" State=\"Regular\"/><data ScenarioID=\"3\" State=\"Regular\"/></object>"},
      {"a forward engine that does not answer is asked through its descendant", 3, 101, false, false,
       {{102, "Backward"}, {103, "Backward"}}, true,
       "<object><data ScenarioID=\"102\" State=\"Backward\"/><data ScenarioID=\"103\" State=\"Backward\"/></object>"},
      {"Regular and Backward mixed", 3, 1, true, false, {{2, "Regular"}, {3, "Backward"}}, false, mixed},
      {"Regular and Backward mixed, to forward", 3, 101, false, false, {{2, "Regular"}, {103, "Backward"}}, false,
       mixed},
      {"neither engine answers", 3, 1, true, false, {{2, "Regular"}}, false, unreachable},
      {"asked by another engine while the group fails over", 3, 0, true, true, {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    group_s g = three_members();
    g.members.resize(c.members);
    ASSERT_TRUE(start(g));
    groups.set_group_failover_state(7, c.in_failover);
    groups.engine = [&](const sent_s& s, z_command_c& a) {
      // Answers are looked up by the id asked, not by the entry. With only 102 and 103 in the
      // table, a question to 2 fails with code 10 while one to 102 gets "Backward".
      auto it = c.answers.find(s.dest);
      if (it == c.answers.end()) return 10;
      a.data()->add_generic_value("Result", true);
      a.data()->add_generic_value("Reason", it->second);
      return 0;
    };
    group_task_check_if_failover_ready_c task(groups, 7, c.from, c.to_backward, 2);
    EXPECT_EQ(group_mng_c::exec_task(&task), c.ready);
    std::string reason = task.reason();
    // The expected texts are written on one line, so line breaks and tabs of the layout are
    // dropped before comparing.
    std::erase_if(reason, [](char ch) { return ch == '\n' || ch == '\t'; });
    // An empty expectation means the text is not compared, as in the case of the group that fails
    // over.
    if (!c.reason.empty()) EXPECT_EQ(reason, c.reason);
    std::vector<group_xml_n::state_s> states;
    // A ready answer must also be readable by the parser of state lists, here in its original
    // layout.
    if (c.ready) EXPECT_TRUE(group_xml_n::read_state_list(task.reason(), states));
  }
}

TEST_F(GroupReadiness, ARedundantScenarioThatLivesSparesTheFailover) {
  group_s g = three_members();
  g.redundancy = {{1, 2}};
  ASSERT_TRUE(start(g));
  // Every question is answered, but only the one to descendant 102 says that the scenario lives.
  groups.engine = [&](const sent_s& s, z_command_c& a) {
    a.data()->add_generic_value("Result", s.dest == 102);
    return 0;
  };
  // Scenario 1 is paired with 2, and this direction asks 2 through 102, so the task succeeds after
  // a single command.
  group_task_check_redundancy_c alive(groups, 7, 1, false);
  EXPECT_TRUE(group_mng_c::exec_task(&alive));
  EXPECT_TRUE(alive.check_redundancy());
  ASSERT_EQ(groups.sent.size(), 1u);
  EXPECT_EQ(groups.sent[0].scenario_id, 2u);
  EXPECT_TRUE(groups.sent[0].runs_backward) << "the descendant's engine";

  // In the other direction the engine asked is not 102 and answers false. The task fails, yet
  // check_redundancy stays true because a pair exists.
  group_task_check_redundancy_c not_alive(groups, 7, 1, true);
  EXPECT_FALSE(group_mng_c::exec_task(&not_alive));
  EXPECT_TRUE(not_alive.check_redundancy());
  // Scenario 3 is in no pair: check_redundancy is what tells this failure from a partner that does
  // not live.
  group_task_check_redundancy_c none(groups, 7, 3, true);
  EXPECT_FALSE(group_mng_c::exec_task(&none));
  EXPECT_FALSE(none.check_redundancy());
}

}  // namespace

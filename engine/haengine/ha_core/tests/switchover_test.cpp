// The three tasks of a switch-over, each run once on the test's thread
// against a core whose peer, network resources, services and scenario
// runtime are scripted; the scripts are real stub scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ha_core/ha_recv.h"
#include "ha_core/ha_task.h"
#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "platform/host_facts.h"
#include "platform/registry.h"
#include "scenario_conf/vm_network_mapping.h"
#include "standing_clock.h"
#include "switchover_core.h"
#include "transport/z_command_types.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

// The tasks' one pass, as their queue runs it.
struct move_task_c : task_start_move_resources_c {
  using task_start_move_resources_c::task_start_move_resources_c;
  bool run() { return _work(); }
};
struct stop_task_c : task_stop_scenario_c {
  using task_stop_scenario_c::task_stop_scenario_c;
  bool run() { return _work(); }
};
struct start_task_c : task_start_scenario_c {
  using task_start_scenario_c::task_start_scenario_c;
  bool run() { return _work(); }
};

class switchover : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2, 3});
    ha_test::register_entries(11, {1, 2, 3});
    ha_task_c::remove_switchover_host_index(10);
    ha_task_c::remove_run_reverse_scenario(10);
    core = std::make_unique<switch_core_c>();
  }
  void TearDown() override {
    ha_task_c::remove_switchover_host_index(10);
    ha_task_c::remove_run_reverse_scenario(10);
    core.reset();
    fixture_c::TearDown();
  }
  // The scenario held by the core as this host's (host 1), timestamp 100.
  void hold(const std::string& text) {
    std::unique_ptr<scenario_conf_c> conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    core->add_running_scenario(*conf, 1, 100);
    // What the start of the scenario asked is not the task's.
    core->clear();
  }
  // The ids filed since from, without the scripts' own start and end reports.
  std::vector<std::string> ids_since(size_t from) {
    std::vector<std::string> out;
    const auto filed = ha_test::listed();
    for (size_t i = from; i < filed.size(); ++i)
      if (filed[i].id != "IR00158" && filed[i].id != "IR00163" && filed[i].id != "ER00162") out.push_back(filed[i].id);
    return out;
  }
  std::string ran() {
    std::ifstream in(_root + "/ran");
    std::string all, line;
    while (std::getline(in, line)) all += line + " ";
    return all;
  }
  std::unique_ptr<switch_core_c> core;
};

// The active host's undo when the application does not stop, and the
// switch-over that goes on when only a file server's services do not.
TEST_F(switchover, TheMoveIsUndoneWhenTheApplicationDoesNotStop) {
  struct case_s {
    const char* what;
    const char* app;
    bool stop_ok, start_ok;
    int stop_db;  // exit code of StopDB; -1: none
    uint64_t stored;  // switch-over host index; 0: none
    bool result;
    std::vector<std::string> ids;
    std::vector<std::string> log;
  } cases[] = {
      {"SQL whose services do not stop", "SQL", false, true, -1, 0, false,
       {"IR00308", "ER00310", "ER00319", "IR00302", "IR00304"},
       {"SetHAState ->2", "stop_services", "mark_replication_end 10", "stop 10/1", "SetHAState ->2", "start_services"}},
      {"SQL whose services do not start again", "SQL", false, false, -1, 3, false,
       {"IR00308", "ER00310", "ER00319", "IR00302", "ER00303"},
       {"SetHAState ->3", "stop_services", "mark_replication_end 10", "stop 10/1", "SetHAState ->3", "start_services"}},
      {"a full system whose StopDB fails", "FullSystem", true, true, 3, 0, false, {"ER00320", "IR00300"},
       {"SetHAState ->2", "stop_services", "mark_replication_end 10", "stop 10/1", "SetHAState ->2", "start_services"}},
      {"a file server whose services do not stop", "FileServer", false, true, 0, 0, true, {"IR00309", "ER00311"},
       {"SetHAState ->2", "stop_services", "mark_replication_end 10"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(_root + "/ran");
    core = std::make_unique<switch_core_c>();
    core->stop_services_ok = c.stop_ok;
    core->start_services_ok = c.start_ok;
    std::string switchover;
    if (c.stop_db >= 0) switchover = script_object("StopDB", stub_script(_root, "stop_db", c.stop_db));
    hold(switch_text(c.app, true, switchover,
                     script_object("ActiveToStandBy", stub_script(_root, "active_to_standby", 0))));
    if (c.stored) ha_task_c::set_switchover_host_index(10, c.stored);
    const size_t from = ha_test::listed().size();
    move_task_c task(*core, 10, 1);
    EXPECT_EQ(task.run(), c.result);
    EXPECT_EQ(ids_since(from), c.ids);
    EXPECT_EQ(core->log(), c.log);
    // The peer goes up pending (1), and back to stable (0) when undone.
    std::vector<std::string> states;
    for (const peer_command_s& p : core->peer()) states.push_back(p.values.at("State"));
    EXPECT_EQ(states, (c.result ? std::vector<std::string>{"1"} : std::vector<std::string>{"1", "0"}));
    // ActiveToStandBy runs on the undo road only, after StopDB.
    std::string expected = c.stop_db >= 0 ? "stop_db " : "";
    if (!c.result) expected += "active_to_standby ";
    EXPECT_EQ(ran(), expected);
    ha_task_c::remove_switchover_host_index(10);
  }
}

// HAMoveHAResources: with "Failover" the application is first tried here; a
// database that runs resumes the checks and moves nothing.
TEST_F(switchover, ADatabaseRestartRequestMovesNothingWhenTheDatabaseRuns) {
  struct case_s {
    const char* what;
    bool db_only;
    int on_active;  // OnActive's exit code; -1: none
    bool start_ok;
    bool result;
    std::vector<std::string> ids;
    std::vector<std::string> log;
  } cases[] = {
      {"alive", true, -1, true, true, {"SR00338"}, {"own StartIsAlive ->2 Auto"}},
      {"started but not alive", true, 3, true, true, {"IR00302", "IR00304", "ER00337"}, {"start_services mount"}},
      {"not brought up, start only", true, 3, false, true, {"IR00302", "ER00303"}, {"start_services mount"}},
      {"not brought up, moved", false, 3, false, true, {"IR00302", "ER00303", "IR00308", "IR00312"},
       {"start_services mount", "SetHAState ->2", "stop_services", "mark_replication_end 10"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    core = std::make_unique<switch_core_c>();
    core->start_services_ok = c.start_ok;
    std::string switchover;
    if (c.on_active >= 0) switchover = script_object("OnActive", stub_script(_root, "on_active", c.on_active));
    hold(switch_text("SQL", true, switchover));
    const size_t from = ha_test::listed().size();
    move_task_c task(*core, 10, 1, true, c.db_only);
    EXPECT_EQ(task.run(), c.result);
    EXPECT_EQ(ids_since(from), c.ids);
    EXPECT_EQ(core->log(), c.log);
  }
}

// The old active host's hand-over: StartHAScenario only after a complete
// release and a good ActiveToStandBy, else SetHAState 0; each with the time
// the switch-over has taken.
TEST_F(switchover, TheOldActiveHostHandsOverOnlyAfterACompleteRelease) {
  struct case_s {
    const char* what;
    const char* app;
    bool release_ok;
    int active_to_standby;  // exit code; -1: none
    int record;             // run-reverse record: -1 none, 0, 1
    bool failover;
    bool send_ok;
    bool result;
    int32_t command;  // to host 2; 0: none
    std::vector<std::string> values;  // "name=value" beside SwitchoverTime
    std::vector<std::string> ids;
  } cases[] = {
      {"released, record 1", "FileServer", true, 0, 1, true, true, true, z_cmd::start_ha_scenario,
       {"HostIndex=2", "Timestamp=100", "run_reverse_scenario=1"}, {}},
      {"released, record 0", "FileServer", true, -1, 0, true, true, true, z_cmd::start_ha_scenario,
       {"HostIndex=2", "Timestamp=100", "run_reverse_scenario=0"}, {}},
      {"released, no record", "FileServer", true, -1, -1, true, true, true, z_cmd::start_ha_scenario,
       {"HostIndex=2", "Timestamp=100", "run_reverse_scenario=0"}, {}},
      {"ActiveToStandBy fails", "FileServer", true, 3, 1, true, true, false, z_cmd::set_ha_state,
       {"HostIndex=2", "State=0"}, {"ER00319"}},
      {"the release fails", "FileServer", false, 0, 1, true, true, false, z_cmd::set_ha_state,
       {"HostIndex=2", "State=0"}, {"ER00296", "ER00319"}},
      {"a full system's release fails", "FullSystem", false, -1, -1, true, true, false, z_cmd::set_ha_state,
       {"HostIndex=2", "State=0"}, {"ER00296", "ER00320"}},
      {"the hand-over cannot be sent", "FileServer", true, -1, -1, true, false, true, z_cmd::start_ha_scenario,
       {"HostIndex=2", "Timestamp=100", "run_reverse_scenario=0"}, {"ER00328"}},
      {"no failover", "FileServer", true, 0, 1, false, true, true, 0, {}, {}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(_root + "/ran");
    core = std::make_unique<switch_core_c>();
    core->release_ok = c.release_ok;
    core->send_ok = c.send_ok;
    std::string traffic;
    if (c.active_to_standby >= 0)
      traffic = script_object("ActiveToStandBy", stub_script(_root, "active_to_standby", c.active_to_standby));
    hold(switch_text(c.app, true, "", traffic));
    if (c.record >= 0) ha_task_c::set_run_reverse_scenario(10, c.record == 1);
    ha_task_c::add_switchover_begin_time(10, plat::tick_count());
    const size_t from = ha_test::listed().size();
    stop_task_c task(*core, 10, 1, c.failover);
    EXPECT_EQ(task.run(), c.result);
    EXPECT_EQ(ids_since(from), c.ids);
    const std::vector<peer_command_s> sent = core->peer();
    if (!c.command) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(core->log(), std::vector<std::string>{"stop 10/1"});
      ha_task_c::remove_run_reverse_scenario(10);
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, c.command);
    EXPECT_EQ(sent[0].to, 2u);
    std::vector<std::string> values;
    for (const auto& [k, v] : sent[0].values)
      if (k != "SwitchoverTime") values.push_back(k + "=" + v);
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(sent[0].values.count("SwitchoverTime"), 1u);
    // Stopped first for the switch-over; stopped again when it failed.
    std::vector<std::string> stops = core->logged("stop ");
    EXPECT_EQ(stops, (c.result ? std::vector<std::string>{"stop 10/1 for switch-over"}
                               : std::vector<std::string>{"stop 10/1 for switch-over", "stop 10/1"}));
    EXPECT_EQ(core->logged("release_net_res"), std::vector<std::string>{"release_net_res 1 undo progress"});
    // The hand-over consumes the run-reverse record.
    bool run = false;
    EXPECT_EQ(ha_task_c::get_run_reverse_scenario(10, run), c.command != z_cmd::start_ha_scenario && c.record >= 0);
    ha_task_c::remove_run_reverse_scenario(10);
  }
}

// The peer is the stored switch-over host when there is one, else the
// failover replica; a scenario with neither reports ER00306.
TEST_F(switchover, TheHandOverGoesToTheSwitchOverHost) {
  struct case_s {
    uint64_t stored;
    bool failover_host;
    uint64_t to;  // 0: nothing sent
    std::vector<std::string> ids;
  } cases[] = {{3, true, 3, {}}, {0, true, 2, {}}, {0, false, 0, {"ER00306", "ER00319"}}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.stored);
    core = std::make_unique<switch_core_c>();
    std::string text = switch_text("FileServer", true);
    if (!c.failover_host) {
      const std::string f = data("FailoverHost", "True", "Bool");
      text.replace(text.find(f), f.size(), data("FailoverHost", "False", "Bool"));
    }
    hold(text);
    if (c.stored) ha_task_c::set_switchover_host_index(10, c.stored);
    const size_t from = ha_test::listed().size();
    stop_task_c task(*core, 10, 1, true);
    EXPECT_EQ(task.run(), c.to != 0);
    EXPECT_EQ(ids_since(from), c.ids);
    const std::vector<peer_command_s> sent = core->peer();
    ASSERT_EQ(sent.size(), c.to ? 1u : 0u);
    if (c.to) {
      EXPECT_EQ(sent[0].to, c.to);
      EXPECT_EQ(sent[0].values.at("HostIndex"), std::to_string(c.to));
    }
    ha_task_c::remove_switchover_host_index(10);
  }
}

// A full-system master takes the mapped adapters off the network: the name
// after the first colon, the whole name without one, none without a replica network.
TEST(switchover_adapters, TheMastersAdaptersAreNamedByTheirMapping) {
  network_mapping_list_c map;
  const struct {
    const char* master;
    const char* replica;
  } entries[] = {{"vswitch:LAN 1:b", "R1"}, {"eth0", "R2"}, {"skipped", ""}, {":x", "R3"}};
  for (const auto& e : entries) {
    auto* m = new network_mapping_s();
    m->master_network_name = e.master;
    m->replica_network_name = e.replica;
    map.append(m);
  }
  EXPECT_EQ(task_stop_scenario_c::adapters_to_disable(map), (std::vector<std::string>{"LAN 1:b", "eth0", "x"}));
}

// The split-brain index of the management service's own scenario: raised
// before the activation, back after a failed one; a file server's is never
// touched.
TEST_F(switchover, TheSplitBrainIndexIsRaisedForTheActivationOnly) {
  struct case_s {
    const char* app;
    bool add_ok;
    uint32_t during, after;
  } cases[] = {{"ControlService", false, 8, 7}, {"ControlService", true, 8, 8}, {"FileServer", false, 7, 7}};
  const std::u16string key = u"SOFTWARE\\QV\\Keldrane TDX\\Manager\\data";
  auto value = [&] {
    plat::hkey_t k = nullptr;
    uint32_t v = 0, type = 0, size = sizeof v;
    EXPECT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ | plat::KEY_WOW64_32KEY, &k), 0u);
    EXPECT_EQ(plat::reg_query_value(k, u"SBPIdx", &type, &v, &size), 0u);
    plat::reg_close_key(k);
    return v;
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.app) + (c.add_ok ? " activated" : " not activated"));
    plat::hkey_t k = nullptr;
    bool created = false;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_WRITE | plat::KEY_WOW64_32KEY, &k,
                                   &created),
              0u);
    const uint32_t seven = 7;
    ASSERT_EQ(plat::reg_set_value(k, u"SBPIdx", plat::REG_DWORD, &seven, sizeof seven), 0u);
    plat::reg_close_key(k);
    core = std::make_unique<switch_core_c>();
    core->add_ok = c.add_ok;
    uint32_t seen = 0;
    core->on_add = [&] { seen = value(); };
    hold(switch_text(c.app, false, data("RunReverse", "True", "Bool")));
    start_task_c task(*core, 10, 100, false, 2);
    EXPECT_EQ(task.run(), c.add_ok);
    EXPECT_EQ(seen, c.during);
    EXPECT_EQ(value(), c.after);
  }
}

// The new active host starts the reverse scenario with resynchronisation
// when host 1 has more than two replicas below it (or when forced), and
// then the checks are not restarted; run reverse off stops the scenario here
// and the activation still succeeds.
TEST_F(switchover, TheNewActiveHostStartsTheReverseScenario) {
  namespace t = ha_core_test;
  const std::string one = t::host(1, t::host(2, "", true), false);
  const std::string three = t::host(1, t::host(2, t::host(4, "", false), true) + t::host(3, "", false), false);
  struct case_s {
    const char* what;
    bool more_replicas;
    bool force;
    const char* run_reverse;  // RunReverse
    int record;               // run-reverse record: -1 none
    std::vector<std::string> log;
    std::vector<std::string> ids;
  } cases[] = {
      {"one replica", false, false, "True", -1,
       {"add_net_res 2 1 undo", "start 10 at 101", "task_on_restart 0", "start_services_after_fail 00 2",
        "SetHAState ->2", "HAChangesReplicated ->2", "own StartIsAlive ->2 Auto", "own ResumeFileSending ->1", "switchover_time 10"},
       {"SR00294", "IR00298", "IR00300", "SR00314"}},
      {"three replicas", true, false, "True", -1,
       {"add_net_res 2 1 undo", "start 10 at 101 resync", "task_on_restart 0", "start_services_after_fail 00 2",
        "SetHAState ->2", "HAChangesReplicated ->2", "own ResumeFileSending ->1", "switchover_time 10"},
       {"SR00294", "IR00298", "IR00300", "SR00314"}},
      {"forced", false, true, "True", -1,
       {"add_net_res 2 1 undo", "start 10 at 101 resync", "task_on_restart 0", "start_services_after_fail 00 2",
        "SetHAState ->2", "HAChangesReplicated ->2", "own ResumeFileSending ->1", "switchover_time 10"},
       {"SR00294", "IR00298", "IR00300", "SR00314"}},
      {"run reverse off", false, false, "False", -1,
       {"add_net_res 2 1 undo", "stop 10/1", "task_on_restart 0", "start_services_after_fail 10 2",
        "SetHAState ->2", "HAChangesReplicated ->2", "own ResumeFileSending ->1", "switchover_time 10"},
       {"SR00294", "IR00298", "IR00300", "SR00314", "SR00315"}},
      {"a run-reverse record 0 wins", false, false, "True", 0,
       {"add_net_res 2 1 undo", "stop 10/1", "task_on_restart 0", "start_services_after_fail 10 2",
        "SetHAState ->2", "HAChangesReplicated ->2", "own ResumeFileSending ->1", "switchover_time 10"},
       {"SR00294", "IR00298", "IR00300", "SR00314", "SR00315"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    core = std::make_unique<switch_core_c>();
    std::string text = switch_text("FileServer", true, data("RunReverse", c.run_reverse, "Bool"));
    if (c.more_replicas) text.replace(text.find(one), one.size(), three);
    hold(text);
    if (c.record >= 0) ha_task_c::set_run_reverse_scenario(10, c.record == 1);
    const size_t from = ha_test::listed().size();
    start_task_c task(*core, 10, 100, c.force, 2);
    EXPECT_TRUE(task.run());
    EXPECT_EQ(core->log(), c.log);
    EXPECT_EQ(ids_since(from), c.ids);
    // The old active host is told in every outcome.
    const std::vector<peer_command_s> sent = core->peer();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, z_cmd::set_ha_state);
    EXPECT_EQ(sent[0].values.at("State"), "0");
    EXPECT_EQ(sent[1].type, z_cmd::ha_changes_replicated);
    EXPECT_EQ(sent[1].values.at("HostIndex"), "2");
    EXPECT_EQ(sent[1].values.at("Failover"), "0");
    bool run = true;
    EXPECT_FALSE(ha_task_c::get_run_reverse_scenario(10, run));
  }
}

// An application's start on the new active host is marked in the scenario
// list while it runs (an engine that ends meanwhile does it again when it
// comes back), and unmarked after it, started or not.
TEST_F(switchover, AnApplicationsStartIsMarkedForTheRestartWhileItRuns) {
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "started" : "failed");
    core = std::make_unique<switch_core_c>();
    core->start_services_ok = starts;
    hold(switch_text("SQL", true, data("RunReverse", "True", "Bool")));
    start_task_c task(*core, 10, 100, false, 2);
    EXPECT_EQ(task.run(), starts);
    std::vector<std::string> around;
    for (const std::string& l : core->log())
      if (l.rfind("task_on_restart", 0) == 0 || l == "save_state" || l.rfind("start_services_after_fail", 0) == 0)
        around.push_back(l);
    EXPECT_EQ(around, (std::vector<std::string>{"task_on_restart 0", "task_on_restart 1", "save_state",
                                                "start_services_after_fail 00 2", "task_on_restart 0", "save_state"}));
  }
}

// An application that does not start on the new active host: this host
// keeps the active role and the reverse scenario, the old one is told the
// switch-over is over, but the end is reported as the failure it is (no
// "finished", no OnSuccess script) and the task's result is false.
TEST_F(switchover, AnApplicationThatDoesNotStartIsNoFinishedSwitchOver) {
  struct case_s {
    bool starts;
    std::vector<std::string> ids;
    const char* ran;  // the scripts' lines
  } cases[] = {{true, {"SR00294", "IR00301", "IR00304", "SR00314"}, "on_success\n"},
               {false, {"SR00294", "IR00301", "ER00303", "ER00327"}, ""}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.starts ? "started" : "not started");
    core = std::make_unique<switch_core_c>();
    core->start_services_ok = c.starts;
    std::remove((_root + "/ran").c_str());
    hold(switch_text("SQL", true,
                     data("RunReverse", "True", "Bool") +
                         script_object("OnSuccessScript", stub_script(_root, "on_success", 0))));
    const size_t from = ha_test::listed().size();
    start_task_c task(*core, 10, 100, false, 2);
    EXPECT_EQ(task.run(), c.starts);
    EXPECT_EQ(ids_since(from), c.ids);
    std::ifstream ran(_root + "/ran");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ran), {}), c.ran);
    const std::vector<std::string> log = core->log();
    EXPECT_NE(std::find(log.begin(), log.end(), "start 10 at 101"), log.end());
    for (const std::string& l : log) EXPECT_NE(l.rfind("stop ", 0), 0u) << l;
    const std::vector<peer_command_s> sent = core->peer();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, z_cmd::set_ha_state);
    EXPECT_EQ(sent[1].type, z_cmd::ha_changes_replicated);
  }
}

// A failed activation: ER00319, the pair's block ended and saved, both
// scenarios stopped, the peer told to stay; without a peer index nothing is
// taken. At a switch-over what was taken goes back and the old active host is
// started again (StartHAScenario with "HandBack"), unless what was taken
// cannot be released.
TEST_F(switchover, AFailedActivationStopsBothDirections) {
  const std::vector<std::string> told = {"save_state", "SetHAState ->2", "HAChangesReplicated ->2", "stop 10/1",
                                        "stop 11/2"};
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct case_s {
    const char* what;
    uint64_t peer;
    bool add_ok, release_ok, hand_back;
    int standby_to_active;
    std::vector<std::string> ids;
    std::vector<std::string> log;
  } cases[] = {
      {"StandByToActive fails", 2, true, true, false, 3, {"SR00294", "ER00319"},
       with({"add_net_res 2 1 undo"}, told)},
      {"the resources are not taken", 2, false, true, false, 0, {"ER00296", "ER00319"},
       with({"add_net_res 2 1 undo"}, told)},
      {"no peer", 0, true, true, true, 0, {"ER00306", "ER00319"},
       {"save_state", "SetHAState ->2", "HAChangesReplicated ->2", "stop 10/1", "stop 11/0"}},
      {"a switch-over's StandByToActive fails", 2, true, true, true, 3, {"SR00294", "ER00319"},
       with(with({"add_net_res 2 1 undo"}, told), {"release_net_res 1 undo", "StartHAScenario ->2"})},
      {"a switch-over's resources are not taken", 2, false, true, true, 0, {"ER00296", "ER00319"},
       with(with({"add_net_res 2 1 undo"}, told), {"StartHAScenario ->2"})},
      {"what was taken is not released", 2, true, false, true, 3, {"SR00294", "ER00319", "ER00296"},
       with(with({"add_net_res 2 1 undo"}, told), {"release_net_res 1 undo"})},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    core = std::make_unique<switch_core_c>();
    core->add_ok = c.add_ok;
    core->release_ok = c.release_ok;
    hold(switch_text("FileServer", true, data("RunReverse", "True", "Bool"),
                     script_object("StandByToActive", stub_script(_root, "standby_to_active", c.standby_to_active))));
    core->block_scenario(10);
    const size_t from = ha_test::listed().size();
    start_task_c task(*core, 10, 100, false, c.peer);
    task.set_hand_back(c.hand_back);
    EXPECT_FALSE(task.run());
    EXPECT_EQ(ids_since(from), c.ids);
    EXPECT_EQ(core->log(), c.log);
    const std::vector<peer_command_s> sent = core->peer();
    ASSERT_GE(sent.size(), 2u);
    if (sent.size() == 3) {
      // Above both directions' runs so far; the peer runs its own direction again.
      const std::map<std::string, std::string> back = {{"HostIndex", "2"}, {"Timestamp", "101"},
                                                       {"run_reverse_scenario", "1"}, {"HandBack", "1"}};
      for (const auto& [key, value] : back) EXPECT_EQ(sent[2].values.at(key), value) << key;
      EXPECT_EQ(sent[2].values.count("SwitchoverTime"), 1u);
    }
    EXPECT_FALSE(core->if_scenario_blocked(10));
  }
}

// A failover's activation that fails (the moved address still in use) is
// tried again every heartbeat while the scenario fails over automatically,
// the pair blocked meanwhile: the first failure is said with the retry, a
// later one that fails alike says nothing, the try once the address is free
// runs the scenario and says so. A scenario that is not automatic, or no
// longer, is not tried again and its pair is unblocked.
TEST_F(switchover, AFailedFailoverIsTriedAgainEveryHeartbeatWhileAutomatic) {
  ha_test::standing_clock_c standing;
  const auto text = [](bool automatic) {
    return switch_text("FileServer", true,
                       data("RunReverse", "True", "Bool") +
                           data("PerformAutomatically", automatic ? "True" : "False", "Bool") +
                           data("HeartbeatTimeout", "3", "Number") + data("IsAliveTimeout", "10", "Number"));
  };
  struct step_s {
    bool add_ok;
    bool made_manual;  // before the try
    bool answer, again, blocked;
    std::vector<std::string> ids;
  };
  struct case_s {
    const char* what;
    bool automatic;
    std::vector<step_s> steps;
  } cases[] = {
      {"automatic, the address free at the third try",
       true,
       {{false, false, false, true, true, {"ER00296", "ER00319", "WR00288"}},
        {false, false, false, true, true, {}},
        {true, false, true, false, true, {"SR00294", "IR00298", "IR00300", "SR00314"}}}},
      {"not automatic", false, {{false, false, false, false, false, {"ER00296", "ER00319"}}}},
      {"made manual while tried again",
       true,
       {{false, false, false, true, true, {"ER00296", "ER00319", "WR00288"}},
        {false, true, false, false, false, {"IR00293"}}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    core = std::make_unique<switch_core_c>();
    hold(text(c.automatic));
    core->block_scenario(10);
    start_task_c task(*core, 10, 100, false, 2);
    task.set_retry_while_automatic(true);
    int tries = 0;
    for (const step_s& s : c.steps) {
      SCOPED_TRACE(tries);
      core->add_ok = s.add_ok;
      if (s.made_manual) core->update_ha_scenario(*load_conf(text(false)));
      const size_t from = ha_test::listed().size();
      EXPECT_EQ(task.run(), s.answer);
      EXPECT_EQ(ids_since(from), s.ids);
      EXPECT_EQ(task._repeat_on_failure(), s.again);
      EXPECT_EQ(core->if_scenario_blocked(10), s.blocked);
      if (!s.made_manual) ++tries;
      EXPECT_EQ(core->logged("add_net_res").size(), static_cast<size_t>(tries));
      standing.clock.advance(3'000);
    }
  }
}

// The receiver's StartHAScenario is a switch-over's, whose addresses the peer
// released, handed back on a failed activation; one that is itself a
// hand-back is not handed back again.
TEST_F(switchover, AHandBackIsNotHandedBackAgain) {
  hold(switch_text("FileServer", true, data("RunReverse", "True", "Bool"),
                   script_object("StandByToActive", stub_script(_root, "standby_to_active", 3))));
  // The hand-back first: the queue runs its tasks in order, so once the
  // switch-over's has handed back, the first one has ended.
  for (const bool hand_back : {true, false}) {
    auto* receiver = new ha_recv_c(*core, 10, 2);
    z_command_c start(z_cmd::start_ha_scenario, 'P', 1);
    start.data()->add_generic_value("Timestamp", 41u);
    start.data()->add_generic_value("HostIndex", static_cast<uint64_t>(2));
    if (hand_back) start.data()->add_generic_value("HandBack", true);
    z_command_c* answer = nullptr;
    EXPECT_TRUE(receiver->_on_receive_z_command(start, &answer));
    delete receiver->duplex();
  }
  ASSERT_TRUE(ha_test::wait_for([&] { return !core->logged("StartHAScenario").empty(); })) << testing::PrintToString(core->log());
  EXPECT_EQ(core->logged("stop 11/2").size(), 2u);
  EXPECT_EQ(core->logged("StartHAScenario").size(), 1u);
  // Either comes from a peer that released the addresses before it handed over.
  EXPECT_EQ(core->logged("add_net_res 2 1 undo released").size(), 2u) << testing::PrintToString(core->log());
  ha_task_c::remove_switchover_begin_time(10);
}

}  // namespace

namespace {

// The receiver's steps of a switch-over post their tasks on the pair's
// queue: HAChangesReplicated only from the switch-over's host (any host when
// none is stored), with failover true when it does not say; StartHAScenario
// keeps the master's time and run-reverse choice for the start task;
// HAMoveHAResources passes "Failover" (true when missing) and "Start_DB_Only",
// and keeps a failover's run-reverse choice for the hand-over.
TEST_F(switchover, TheReceiverPostsTheSwitchOverTasks) {
  auto receive = [&](z_command_c& command) {
    auto* receiver = new ha_recv_c(*core, 10, 2);
    z_command_c* answer = nullptr;
    EXPECT_TRUE(receiver->_on_receive_z_command(command, &answer));
    EXPECT_EQ(answer, nullptr);  // none of them is answered
    delete receiver->duplex();  // and the receiver with it
  };
  ha_task_c::set_switchover_host_index(10, 2);
  z_command_c other(z_cmd::ha_changes_replicated, 'P', 1);
  other.data()->add_generic_value("HostIndex", static_cast<uint64_t>(3));
  receive(other);
  z_command_c own(z_cmd::ha_changes_replicated, 'P', 1);
  own.data()->add_generic_value("HostIndex", static_cast<uint64_t>(2));
  receive(own);
  ha_task_c::remove_switchover_host_index(10);
  z_command_c any(z_cmd::ha_changes_replicated, 'P', 1);
  any.data()->add_generic_value("HostIndex", static_cast<uint64_t>(3));
  any.data()->add_generic_value("Failover", false);
  receive(any);
  // Not held here: each stop task stops, finds no configuration and stops again.
  ASSERT_TRUE(ha_test::wait_for([&] { return core->log().size() == 4; }));
  EXPECT_EQ(core->log(), (std::vector<std::string>{"stop 10/2 for switch-over", "stop 10/2", "stop 10/2", "stop 10/2"}));

  core->clear();
  z_command_c start(z_cmd::start_ha_scenario, 'P', 1);
  start.data()->add_generic_value("Timestamp", 41u);
  start.data()->add_generic_value("SwitchoverTime", 5000u);
  start.data()->add_generic_value("run_reverse_scenario", true);
  start.data()->add_generic_value("HostIndex", static_cast<uint64_t>(2));
  receive(start);
  bool run = false;
  EXPECT_TRUE(ha_task_c::get_run_reverse_scenario(10, run));
  EXPECT_TRUE(run);
  EXPECT_GE(ha_task_c::get_switchover_time(10), 5000u);
  ASSERT_TRUE(ha_test::wait_for([&] { return core->log().size() == 1; }));
  EXPECT_EQ(core->log(), std::vector<std::string>{"stop 10/1"});
  ha_task_c::remove_switchover_begin_time(10);

  hold(switch_text("SQL", true));
  z_command_c restart(z_cmd::ha_move_ha_resources, 'P', 1);
  restart.data()->add_generic_value("Start_DB_Only", true);
  receive(restart);
  z_command_c move(z_cmd::ha_move_ha_resources, 'P', 1);
  move.data()->add_generic_value("Failover", false);
  move.data()->add_generic_value("run_reverse_scenario", true);  // a failover's, for the hand-over
  receive(move);
  ASSERT_TRUE(ha_test::wait_for([&] { return core->log().size() == 4; }));
  EXPECT_EQ(core->log(), (std::vector<std::string>{"own StartIsAlive ->2 Auto", "SetHAState ->2", "stop_services",
                                                  "mark_replication_end 10"}));
  run = false;
  EXPECT_TRUE(ha_task_c::get_run_reverse_scenario(10, run) && run);
}

}  // namespace

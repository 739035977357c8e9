// The failover and resource tasks on a core whose network-resources manager
// and application services are doubles; the master is a scripted peer on
// loopback, the scripts real ones at the host root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ha_core/ha_recv.h"
#include "ha_core/ha_resources_request.h"
#include "ha_core/kid_start_core.h"
#include "ha_core/resource_tasks.h"
#include "ha_core/scenario_ops.h"
#include "ha_core_fixture.h"
#include "notification_trace.h"
#include "one_peer.h"
#include "stats/ha_stats.h"
#include "transport/z_command_types.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

// The core with the manager's and the services' answers scripted and their
// calls recorded; a stop records whether the pair was blocked by then.
class failover_core_c : public recording_core_c {
 public:
  // Its tasks record into the members below: the queues end before they go.
  ~failover_core_c() override { end_queues(); }
  class net_double_c : public ha_net_resources_i {
   public:
    net_double_c(failover_core_c& core, uint64_t platform) : _core(core), _platform(platform) {}
    bool add_net_res(scenario_conf_c& conf, uint64_t host, bool, int32_t, const uint32_t*) override {
      _core.record("add " + std::to_string(conf_scenario(conf)) + " " + std::to_string(host) + " platform " +
                   std::to_string(_platform));
      if (_core.add_gate) _core.add_gate->pass();
      return _core.add_ok;
    }
    bool release_net_res(scenario_conf_c& conf, uint64_t host, bool, bool progress, bool management) override {
      _core.record("release " + std::to_string(conf_scenario(conf)) + " " + std::to_string(host) +
                   (progress ? " progress" : "") + (management ? " management" : ""));
      return _core.release_ok;
    }

   private:
    failover_core_c& _core;
    uint64_t _platform;
  };

  static uint32_t conf_scenario(scenario_conf_c& conf) {
    vkf_value_c v;
    conf.get_scenario_data(scenario_row::scenario_id, v);
    return v.as_uint();
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(call);
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  std::unique_ptr<ha_net_resources_i> _net_resources(uint64_t platform) override {
    return std::make_unique<net_double_c>(*this, platform);
  }
  bool start_services(const app_check_s& app, bool) override {
    record("start services " + std::to_string(app.scenario_id));
    return services_ok;
  }
  bool start_services_after_fail(scenario_conf_c& conf, bool&, bool, uint32_t, bool, bool, std::string*,
                                 uint64_t) override {
    record("start services after fail " + std::to_string(conf_scenario(conf)));
    return services_ok;
  }
  bool stop_services(const app_check_s& app, bool) override {
    record("stop services " + std::to_string(app.scenario_id) + " name " + app.name);
    return services_ok;
  }
  void _save_state_on_disk(const std::vector<service_entry_s>*) override {
    record(std::string("save") + (if_scenario_blocked(10) ? " blocked" : ""));
  }
  bool stop_scenario(uint32_t id, uint64_t host, bool for_switchover) override {
    record("stop " + std::to_string(id) + " " + std::to_string(host) + (if_scenario_blocked(id) ? " blocked" : ""));
    return recording_core_c::stop_scenario(id, host, for_switchover);
  }
  bool add_ok = true, release_ok = true, services_ok = true;
  gate_c* add_gate = nullptr;
  std::vector<std::string> calls;
};

// The pair with its master's port and more switch-over values (after "Automatic").
std::unique_ptr<scenario_conf_c> failover_conf(uint16_t master_port, const std::string& switchover = "",
                                               bool automatic = false) {
  std::string text = pair_text(false);
  const std::string anchor = data("Automatic", "False", "Bool");
  text.replace(text.find(anchor), anchor.size(), data("Automatic", automatic ? "True" : "False", "Bool") + switchover);
  const std::string index = data("Index", "1", "Number");
  text.replace(text.find(index), index.size(), index + data("Port", std::to_string(master_port), "Number"));
  return load_conf(text);
}

class resource_tasks : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2, 3});
    ha_test::register_entries(11, {1, 2});
  }
  failover_core_c& core() {
    if (!fixture_c::core) fixture_c::core = std::make_unique<failover_core_c>();
    return static_cast<failover_core_c&>(*fixture_c::core);
  }
  static std::vector<ha_test::filed_notification_s> filed_since(size_t from) {
    auto all = ha_test::listed();
    return std::vector<ha_test::filed_notification_s>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  static std::vector<std::string> ids(const std::vector<ha_test::filed_notification_s>& filed) {
    std::vector<std::string> out;
    for (const auto& n : filed) out.push_back(n.id);
    return out;
  }
  // A script at the host root that leaves its mark when it runs.
  std::string marking_script(const std::string& name) {
    const std::string path = _root + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\ntouch " << _root << "/" << name << ".ran\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  bool ran(const std::string& name) { return std::filesystem::exists(_root + "/" + name + ".ran"); }
};

// ===== grab resources

class grab_probe_c : public task_grab_resources_c {
 public:
  using task_grab_resources_c::task_grab_resources_c;
  bool run() { return _work(); }
  struct start_s {
    uint32_t id, timestamp;
    bool resynchronise;
    uint64_t host;
    net_res_holder_e holder;
  };
  std::vector<start_s> starts;

 protected:
  void _post_start_scenario(uint32_t id, uint32_t timestamp, bool resynchronise, uint64_t host,
                            net_res_holder_e holder) override {
    starts.push_back({id, timestamp, resynchronise, host, holder});
  }
};

// An is-alive task whose last check gave `last`.
class checked_ping_c : public task_ping_master_c {
 public:
  checked_ping_c(zkha_c& core, scenario_conf_c& conf, uint64_t host, int32_t last)
      : task_ping_master_c(core, conf, host, nullptr) {
    _last_result = last;
  }
};

// A master that answers gets HAMoveHAResources with "Failover" as the command
// gave it (true without one) and the run-reverse choice of the reverse
// scenario when there is one (its hand-over brings it back); nothing is
// stopped or blocked here.
TEST_F(resource_tasks, AMasterThatAnswersIsAskedToMoveItsResources) {
  struct case_s {
    const char* what;
    int given;  // -1: no "Failover" in the command
    bool sent;
    int run_reverse;  // -1: no run-reverse choice recorded for the reverse scenario
  } cases[] = {{"no value", -1, true, -1}, {"false", 0, false, 0}, {"true", 1, true, 1}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    failover_core_c& fc = core();
    one_peer_c master(true);
    std::atomic<int> failover{-1}, run_reverse{-1};
    master.receiver().fill = [&](z_command_c& command, z_command_c&) {
      bool value = false;
      if (command.data()->get_generic_value("run_reverse_scenario", value)) run_reverse = value ? 1 : 0;
      if (command.data()->get_generic_value("Failover", value)) failover = value ? 1 : 0;
    };
    ha_task_c::remove_run_reverse_scenario(11);
    if (c.run_reverse >= 0) ha_task_c::set_run_reverse_scenario(11, c.run_reverse == 1);
    auto conf = failover_conf(master.port());
    ASSERT_NE(conf, nullptr);
    grab_probe_c grab(fc, 10, 2, *conf);
    if (c.given >= 0) grab.set_failover(c.given == 1);
    EXPECT_TRUE(grab.run());
    ASSERT_TRUE(ha_test::wait_for([&] { return failover.load() != -1; }));
    EXPECT_EQ(master.got(), z_cmd::ha_move_ha_resources);
    EXPECT_EQ(failover.load(), c.sent ? 1 : 0);
    EXPECT_EQ(run_reverse.load(), c.run_reverse);
    ha_task_c::remove_run_reverse_scenario(11);
    EXPECT_EQ(master.cfg_id.load(), 10u);
    EXPECT_EQ(fc.recorded(), std::vector<std::string>{});
    EXPECT_TRUE(grab.starts.empty());
    fixture_c::core.reset();
  }
}

// A master that cannot be reached, or whose last check said "No Connection"
// (then it is not even asked), is taken over: the pair blocked and the block
// on disk before the stop, the reverse scenario started with resynchronisation.
TEST_F(resource_tasks, ALostMasterIsTakenOverBlockedFirst) {
  struct case_s {
    const char* what;
    int32_t last;
    bool listening;
  } cases[] = {{"no connection at the last check", zkha_c::master_no_connection, true},
               {"answered, then unreachable", zkha_c::master_ok, false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    failover_core_c& fc = core();
    auto master = std::make_unique<one_peer_c>(true);
    const uint16_t port = master->port();
    if (!c.listening) master.reset();
    auto conf = failover_conf(port);
    ASSERT_NE(conf, nullptr);
    fc.add_running_scenario(*conf, 1, 41);
    fc.calls.clear();
    ha_host_stats_c* reverse = ha_host_stats_c::create_host_stats(11, 10);
    checked_ping_c ping(fc, *conf, 2, c.last);
    grab_probe_c grab(fc, ping);
    EXPECT_TRUE(grab.run());
    EXPECT_EQ(fc.recorded(), (std::vector<std::string>{"save blocked", "stop 10 2 blocked"}));
    EXPECT_TRUE(fc.if_scenario_blocked(11));
    ASSERT_EQ(grab.starts.size(), 1u);
    EXPECT_EQ(grab.starts[0].id, 11u);
    EXPECT_EQ(grab.starts[0].timestamp, 41u);
    EXPECT_TRUE(grab.starts[0].resynchronise);
    EXPECT_EQ(grab.starts[0].host, 2u);
    // Whatever still answers for the lost master's addresses keeps them.
    EXPECT_EQ(grab.starts[0].holder, net_res_holder_e::lost);
    EXPECT_EQ(reverse->get_state(), ha_host_stats_c::st_taking_over);
    EXPECT_NE(ha_task_c::get_switchover_begin_time(10), 0u);
    if (master) EXPECT_EQ(master->got(), -1) << "a master without connection is asked nothing";
    reverse->release();
    ha_task_c::remove_switchover_begin_time(10);
    fixture_c::core.reset();
  }
}

// The other direction already has a timestamp while this one has none: a
// takeover took place, and nothing else happens.
TEST_F(resource_tasks, ASecondFailoverOfThePairDoesNothing) {
  failover_core_c& fc = core();
  one_peer_c master(true);
  auto conf = failover_conf(master.port());
  auto backward = pair_conf(true);
  ASSERT_NE(backward, nullptr);
  fc.add_running_scenario(*backward, 1, 17);
  fc.calls.clear();
  grab_probe_c grab(fc, 10, 2, *conf);
  EXPECT_TRUE(grab.run());
  EXPECT_EQ(fc.recorded(), std::vector<std::string>{});
  EXPECT_FALSE(fc.if_scenario_blocked(10));
  EXPECT_TRUE(grab.starts.empty());
  EXPECT_EQ(master.got(), -1);
}

// ===== release

// The descendant form works on the reverse scenario: host 1 as the failover
// replica, any other host as host 1; the other form as given.
TEST_F(resource_tasks, TheReleaseOfTheDescendantMapsTheHostIndex) {
  failover_core_c& fc = core();
  auto conf = failover_conf(1);
  ASSERT_NE(conf, nullptr);
  struct case_s {
    uint64_t host;
    bool descendant;
    uint32_t id;
    uint64_t works_as;
  } cases[] = {{1, true, 11, 2}, {3, true, 11, 1}, {2, true, 11, 1}, {3, false, 10, 3}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + (c.descendant ? " descendant" : ""));
    task_release_net_res_c task(fc, *conf, c.host, c.descendant, false, false, false);
    EXPECT_EQ(task.scenario_id(), c.id);
    EXPECT_EQ(task.host_index(), c.works_as);
    EXPECT_EQ(task.switchover_index(), c.host);
  }
}

// The master gives its resources up: services, network, ActiveToStandBy,
// HAAnnounceNetRes to host 1, in that order; a network step that fails ends
// the task there (ER00296), so no script runs where the resources may still be.
TEST_F(resource_tasks, AFailedNetworkReleaseRunsNoActiveToStandBy) {
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "not released");
    failover_core_c& fc = core();
    fc.release_ok = released;
    const std::string script = marking_script("standby");
    auto conf = failover_conf(1,
                              "<object label=\"TraficRedirection\" id=\"4600\"><object label=\"ActiveToStandBy\" "
                              "id=\"300\" status=\"True\">" + data("Path", script, "String") + "</object></object>",
                              true);
    ASSERT_NE(conf, nullptr);
    fc.add_running_scenario(*conf, 1, 5);
    fc.calls.clear();
    fc.ha_commands.clear();
    const size_t from = ha_test::listed().size();
    task_release_net_res_c task(fc, *conf, 1, false, false, true, false);
    EXPECT_EQ(task.run_here(), released);
    EXPECT_EQ(fc.recorded(), (std::vector<std::string>{"stop services 10 name ", "release 10 1"}));
    EXPECT_EQ(ran("standby"), released);
    EXPECT_EQ(fc.ha_commands.size(), released ? 1u : 0u);
    if (released) {
      EXPECT_EQ(fc.ha_commands[0].type, z_cmd::ha_announce_net_res);
      EXPECT_EQ(fc.ha_commands[0].to, 1u);
    } else {
      EXPECT_EQ(ids(filed_since(from)), std::vector<std::string>{"ER00296"});
    }
    std::filesystem::remove(_root + "/standby.ran");
    fixture_c::core.reset();
  }
}

// A replica's start gives up what it held of the other direction, on the
// starting thread: the reverse scenario's host 1, told to host 1 there.
TEST_F(resource_tasks, AStartingReplicaReleasesTheReverseScenariosResources) {
  failover_core_c& fc = core();
  auto conf = failover_conf(1);
  ASSERT_NE(conf, nullptr);
  journal_observer_c* observer = nullptr;
  fc.add_running_scenario(*conf, 2, 5, &observer);
  delete observer;
  const std::vector<std::string> calls = fc.recorded();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "release 11 1");
  ASSERT_EQ(fc.ha_commands.size(), 1u);
  EXPECT_EQ(fc.ha_commands[0].type, z_cmd::ha_announce_net_res);
}

// A master whose kid refused its run for the resources' sake (or already
// took over) gives its own up through what the connector reaches: the
// release task of host 1 in its management form, then the reboot decision
// over the release's result. With nothing done the address stayed on both
// hosts of a pair whose cut link came back.
TEST_F(resource_tasks, AMasterRefusedByItsKidReleasesItsResources) {
  failover_core_c& fc = core();
  auto conf = failover_conf(1);
  ASSERT_NE(conf, nullptr);
  fc.add_running_scenario(*conf, 1, 5);
  fc.calls.clear();
  fc.ha_commands.clear();
  zkha_kid_core_c kid(fc);
  kid.release_resources(10, 1, false);
  kid.reboot_after_so(10, 1);
  ASSERT_TRUE(ha_test::wait_for([&] {
    const std::vector<std::string> calls = fc.recorded();
    return std::find(calls.begin(), calls.end(), "release 10 1 progress management") != calls.end();
  })) << testing::PrintToString(fc.recorded());
}

// ===== recover

// A second recovery of the same scenario and host while one runs is refused
// with WM04500 naming AddHAResources twice; the holder lets go on every road,
// a failed task's too.
TEST_F(resource_tasks, ASecondRecoveryWhileOneRunsIsRefused) {
  failover_core_c& fc = core();
  auto conf = failover_conf(1);
  ASSERT_NE(conf, nullptr);
  fc.add_running_scenario(*conf, 2, 5);
  gate_c gate;
  fc.add_gate = &gate;
  std::atomic<bool> first_done{false};
  std::thread first([&] {
    task_recover_resources_c task(fc, 10, 2, false);
    task.run_here();
    first_done = true;
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return scenario_op_lock_c::registered(10, 2) == z_cmd::add_ha_resources; }));
  const size_t from = ha_test::listed().size();
  {
    task_recover_resources_c second(fc, 10, 2, true);
    EXPECT_FALSE(second.run_here());
  }
  // The first one's own messages may be filed meanwhile.
  std::vector<std::string> refusals;
  for (const auto& n : filed_since(from))
    if (n.id == "WM04500") refusals.push_back(n.text);
  EXPECT_EQ(refusals,
            std::vector<std::string>{ha_test::message_text("WM04500", {"Add HA resources", "Add HA resources"})});
  EXPECT_FALSE(first_done.load());
  gate.open();
  first.join();
  EXPECT_EQ(scenario_op_lock_c::registered(10, 2), 0);
  fc.add_gate = nullptr;
  // A task that fails (no configuration) leaves no registration behind either.
  ha_test::register_entries(99, {1, 2});
  for (int i = 0; i < 2; ++i) {
    const size_t again = ha_test::listed().size();
    task_recover_resources_c unknown(fc, 99, 2, false);
    EXPECT_FALSE(unknown.run_here());
    const auto filed = ids(filed_since(again));
    EXPECT_EQ(std::count(filed.begin(), filed.end(), "ER00293"), 1);
    EXPECT_EQ(std::count(filed.begin(), filed.end(), "WM04500"), 0);
  }
}

// Where notifications and the answer go, by "switchover_index": the failover
// replica's own index (or none, or 0) through the HA core, the answer to host 1;
// another host through the control service, the answer to that host.
TEST_F(resource_tasks, NotificationsAndTheAnswerFollowTheSwitchoverIndex) {
  struct case_s {
    const char* what;
    bool release;
    int64_t index;  // -1: none in the command's values
    uint32_t filed_scenario;
    uint64_t filed_host;
    uint64_t answered;
  } cases[] = {
      {"recover, the failover replica", false, 2, 11, 1, 1},
      {"recover, another host", false, 3, 10, 3, 3},
      {"recover, no index", false, -1, 11, 1, 1},
      // What the scenario object sends when the command named none.
      {"recover, index 0", false, 0, 11, 1, 1},
      {"release, 1 for the failover replica", true, 1, 11, 1, 1},
      {"release, another host", true, 3, 10, 3, 3},
      {"release, index 0", true, 0, 11, 1, 1},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    failover_core_c& fc = core();
    auto conf = failover_conf(1);
    ASSERT_NE(conf, nullptr);
    fc.add_running_scenario(*conf, 2, 5);
    fc.calls.clear();
    auto values = std::make_shared<z_data_c>();
    if (c.index >= 0) values->add_generic_value("switchover_index", static_cast<uint64_t>(c.index));
    auto* answer = new z_command_c(c.release ? z_cmd::release_ha_resources : z_cmd::add_ha_resources, 'R', 0);
    answer->set_answer(true);
    std::unique_ptr<ha_resource_task_c> task;
    if (c.release)
      task = std::make_unique<task_release_net_res_c>(fc, 10, 2, false);
    else
      task = std::make_unique<task_recover_resources_c>(fc, 10, 2, true);
    task->set_command_data(values);
    task->set_answer_command(answer, 1);
    const size_t from = ha_test::listed().size();
    EXPECT_TRUE(task->run_here());
    const auto filed = filed_since(from);
    ASSERT_FALSE(filed.empty());
    EXPECT_EQ(filed[0].id, c.release ? "IR00305" : "IR00295");
    EXPECT_EQ(filed[0].scenario_id, c.filed_scenario);
    EXPECT_EQ(filed[0].host_index, c.filed_host);
    ASSERT_EQ(fc.sent.size(), 1u);
    EXPECT_EQ(fc.sent[0].host_index, c.answered);
    EXPECT_TRUE(fc.sent[0].has_result && fc.sent[0].result);
    bool result = false;
    EXPECT_TRUE(values->get_generic_value("Result", result) && result) << "the reboot task reads it";
    EXPECT_EQ(fc.recorded().back(), "stop 10 2") << "the management side's task stops the scenario here";
    fixture_c::core.reset();
  }
}

// HARecoverRes from the peer: a recovery whose network step fails starts no
// service and says ER00296, never SR00297.
TEST_F(resource_tasks, APeersRecoveryWithoutTheNetworkStartsNoService) {
  failover_core_c& fc = core();
  fc.add_ok = false;
  auto conf = failover_conf(1, "", true);
  ASSERT_NE(conf, nullptr);
  fc.add_running_scenario(*conf, 2, 5);
  fc.calls.clear();
  const size_t from = ha_test::listed().size();
  z_command_c command(z_cmd::ha_recover_res, 'P', 1);
  auto* receiver = new ha_recv_c(fc, 10, 2);
  z_command_c* answer = nullptr;
  EXPECT_TRUE(receiver->_on_receive_z_command(command, &answer));
  EXPECT_EQ(answer, nullptr);
  delete receiver->duplex();
  ASSERT_TRUE(ha_test::wait_for([&] {
    for (const auto& n : filed_since(from))
      if (n.id == "ER00296") return true;
    return false;
  }));
  fc.end_queues();
  const auto filed = ids(filed_since(from));
  EXPECT_EQ(std::count(filed.begin(), filed.end(), "SR00297"), 0);
  EXPECT_EQ(fc.recorded(), std::vector<std::string>{"add 10 2 platform 0"});
}

// ===== the commands' values

TEST_F(resource_tasks, AResourceCommandNeedsItsScenarioAndHost) {
  struct case_s {
    const char* what;
    bool id, host;
    uint64_t host_value;
    bool valid;
    const char* error;
  } cases[] = {
      {"both", true, true, 2, true, ""},
      {"no scenario", false, true, 2, false, "No value ScenarioID in command AddHAResources"},
      {"no host", true, false, 2, false, "No value HostIndex in command AddHAResources"},
      {"host 0", true, true, 0, false, "HostIndex 0 of command AddHAResources names no host"},
      {"past the spool's names", true, true, 1ull << 32, false,
       "HostIndex 4294967296 of command AddHAResources names no host"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    z_data_c values;
    if (c.id) values.add_generic_value("ScenarioID", 10u);
    if (c.host) values.add_generic_value("HostIndex", c.host_value);
    values.add_generic_value("switchover_index", static_cast<uint64_t>(3));
    const ha_resources_request_s r = read_ha_resources_request(values, "AddHAResources");
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_EQ(r.error, c.error);
    if (c.valid) EXPECT_EQ(r.switchover_index, 3u);
  }
}

}  // namespace

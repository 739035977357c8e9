// The is-alive task's pass alone: the master's state scripted, time on a
// test clock, the master played by a peer that records what it is sent.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ha_core/ha_task.h"
#include "ha_core_fixture.h"
#include "netns.h"
#include "notification_trace.h"
#include "one_peer.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "stats/ha_stats.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "wait_for.h"

using namespace ha_core_test;

namespace {

// The pass with the master's states given in order (5 once they run out).
class scripted_ping_c : public task_ping_master_c {
 public:
  using task_ping_master_c::task_ping_master_c;
  bool pass() { return _work(); }
  std::deque<int32_t> states;
  int checks = 0;

 protected:
  int32_t _is_alive(std::string& out) override {
    ++checks;
    if (states.empty()) return 5;
    const int32_t s = states.front();
    states.pop_front();
    if (s != 5) out = "details";
    return s;
  }
  bool _is_host_isolated() override { return isolated; }

 public:
  bool isolated = false;
};

// The pair with its is-alive values and the master's port.
std::unique_ptr<scenario_conf_c> ping_conf(uint16_t master_port, bool automatic, const char* heartbeat = "30",
                                            const char* is_alive = "60") {
  std::string text = pair_text(false);
  const std::string anchor = data("Automatic", "False", "Bool");
  text.replace(text.find(anchor), anchor.size(),
               anchor + data("HeartbeatTimeout", heartbeat, "Number") + data("IsAliveTimeout", is_alive, "Number") +
                   data("PerformAutomatically", automatic ? "True" : "False", "Bool"));
  const std::string index = data("Index", "1", "Number");
  text.replace(text.find(index), index.size(), index + data("Port", std::to_string(master_port), "Number"));
  return load_conf(text);
}

class ping_task : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ha_test::register_entries(10, {1, 2});
    ha_test::register_entries(11, {1, 2});
  }
  // The ids filed since `from`.
  static std::vector<std::string> filed_since(size_t from) {
    std::vector<std::string> ids;
    const auto filed = ha_test::listed();
    for (size_t i = from; i < filed.size(); ++i) ids.push_back(filed[i].id);
    return ids;
  }
  void TearDown() override {
    // The transport's threads that went to wait on this clock go back to the real one.
    installed.reset();
    for (int i = 0; i < 400 && clock.waiting() > 0; ++i) {
      clock.advance(60'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fixture_c::TearDown();
  }
  plat::test_clock_c clock;
  std::optional<plat::clock_scope_c> installed{std::in_place, clock};
};

// A pass 10 s after the last check of a 30 s heartbeat sleeps until the
// check is due, then checks. A task posted to the HA queues meanwhile ends
// the sleep at once: the pass answers false without checking, so that the
// queue runs that task first and the pass again after it.
TEST_F(ping_task, APassBeforeTheHeartbeatSleepsUntilTheCheckIsDueOrATaskIsPosted) {
  recording_core_c& core = the_core();
  auto conf = ping_conf(25000, false);
  ASSERT_NE(conf, nullptr);
  ha_stats_c stats(10, 11);
  scripted_ping_c task(core, *conf, 2, &stats);
  EXPECT_FALSE(task.pass());  // the first check
  EXPECT_EQ(task.checks, 1);
  clock.advance(10'000);
  std::atomic<int> result{-1};
  std::thread woken([&] { result = task.pass() ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiting(1));
  run_log_c log;
  core.post_task(40, new probe_task_c(core, 40, log, "posted"));
  const bool at_once = ha_test::wait_for([&] { return result.load() != -1; }, std::chrono::seconds(10));
  if (!at_once) clock.advance(20'000);
  woken.join();
  EXPECT_TRUE(at_once);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(task.checks, 1);
  ASSERT_TRUE(ha_test::wait_for([&] { return log.size() == 1; }));
  // Nothing posted: the pass wakes when the check falls due.
  result = -1;
  std::thread due([&] { result = task.pass() ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(19'999);
  ASSERT_TRUE(clock.await_waiting(1));
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(task.checks, 1);
  clock.advance(1);
  due.join();
  EXPECT_EQ(task.checks, 2);
}

// The is-alive checks stopped while the task waits for its next check (a
// switch-over's first step): the removal takes it without waiting for the
// check to fall due, and no check is made.
TEST_F(ping_task, StoppingTheChecksTakesTheWaitingTaskAtOnce) {
  recording_core_c& core = the_core();
  auto conf = ping_conf(25000, false);
  ASSERT_NE(conf, nullptr);
  ha_stats_c stats(10, 11);
  std::atomic<int> checks{0};
  struct counted_ping_c : scripted_ping_c {
    counted_ping_c(zkha_c& c, scenario_conf_c& conf, ha_stats_c* s, std::atomic<int>& n)
        : scripted_ping_c(c, conf, 2, s), counted(n) {}
    int32_t _is_alive(std::string& out) override { return ++counted, scripted_ping_c::_is_alive(out); }
    std::atomic<int>& counted;
  };
  core.post_task(10, new counted_ping_c(core, *conf, &stats, checks));
  // The first check made, the task waits on the clock for the next.
  ASSERT_TRUE(ha_test::wait_for([&] { return checks.load() == 1; }));
  ASSERT_TRUE(clock.await_waiting(1));
  std::atomic<bool> removed{false};
  std::thread stop([&] {
    core.remove_scenario_tasks(10, 10);
    removed = true;
  });
  const bool at_once = ha_test::wait_for([&] { return removed.load(); }, std::chrono::seconds(10));
  // Not at once: time moves until the removal ends, so that the test ends.
  for (int i = 0; i < 100 && !removed; ++i) {
    clock.advance(1'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.join();
  EXPECT_TRUE(at_once);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(clock.waiting(), 0u);
}

// One failure after a good check does nothing, even past the time-out; the
// second in a row reports: the application down (3) with SR00341 and the
// restart asked of the master, which then hears nothing before the time-out
// again; "No Connection" (0) is reported with SR00340 and asks nothing; the
// next good check says SR00339 once.
TEST_F(ping_task, TheSecondFailureInARowReportsAndTheNextGoodCheckSaysSo) {
  recording_core_c& core = the_core();
  auto master = std::make_unique<one_peer_c>(true);
  std::atomic<bool> failover{false}, db_only{false};
  master->receiver().fill = [&](z_command_c& command, z_command_c&) {
    bool f = false, d = false;
    command.data()->get_generic_value("Failover", f);
    command.data()->get_generic_value("Start_DB_Only", d);
    failover = f;
    db_only = d;
  };
  auto conf = ping_conf(master->port(), false);
  ASSERT_NE(conf, nullptr);
  ha_stats_c stats(10, 11);
  scripted_ping_c task(core, *conf, 2, &stats);
  const size_t from = ha_test::listed().size();
  struct step_s {
    int64_t after_ms;  // since the last pass
    int32_t state;
    std::vector<std::string> filed;  // new since the last step
  } steps[] = {
      {0, 5, {}},
      {70'000, 3, {}},  // one failure, past the time-out
      {30'000, 3, {"SR00341"}},
      {30'000, 3, {}},  // within the time-out of the report
      {30'000, 3, {"SR00341"}},
      {30'000, 5, {"SR00339"}},
      {30'000, 5, {}},
      {30'000, 0, {}},
      {70'000, 0, {"SR00340"}},
      {30'000, 5, {"SR00339"}},
  };
  size_t seen = from;
  for (const step_s& s : steps) {
    SCOPED_TRACE(std::to_string(s.state) + " after " + std::to_string(s.after_ms));
    clock.advance(s.after_ms);
    task.states = {s.state};
    EXPECT_FALSE(task.pass());
    EXPECT_EQ(filed_since(seen), s.filed);
    seen = ha_test::listed().size();
    EXPECT_EQ(stats.if_last_check_ok(), s.state == 5);
    // The first restart request reached the master; later ones find no
    // engine there, which changes nothing of the pass.
    if (!s.filed.empty() && s.filed[0] == "SR00341" && master) {
      EXPECT_TRUE(ha_test::wait_for([&] { return master->got() == z_cmd::ha_move_ha_resources; }));
      master.reset();
    }
  }
  EXPECT_EQ(master, nullptr);
  EXPECT_TRUE(failover.load());
  EXPECT_TRUE(db_only.load());
  const auto filed = ha_test::listed();
  for (size_t i = from; i < filed.size(); ++i)
    if (filed[i].id == "SR00341")
      EXPECT_NE(filed[i].text.find(message_c("IG00394").text() + std::string(": details")), std::string::npos)
          << filed[i].text;
}

// The time-out counts on the monotonic clock to the millisecond from the last
// good check (heartbeat 3 s, time-out 10 s): a wall clock stepped on, or a
// good check late in its second, brings no report before 10 s have passed.
TEST_F(ping_task, NoFailureActsBeforeTheTimeOutSinceTheLastGoodCheck) {
  recording_core_c& core = the_core();
  auto conf = ping_conf(25000, false, "3", "10");
  ASSERT_NE(conf, nullptr);
  struct step_s {
    int64_t after_ms;  // on both clocks since the last pass
    int64_t wall_step_ms;  // the wall clock alone, before the pass
    int32_t state;
    bool reported;
  };
  struct case_s {
    const char* what;
    int64_t wall_ms;  // at the first pass
    std::vector<step_s> steps;
  } cases[] = {
      {"the wall clock steps an hour on",
       1'800'000'000'000,
       {{0, 0, 5, false}, {3'000, 3'600'000, 0, false}, {3'000, 0, 0, false}, {3'999, 0, 0, false},
        {3'000, 0, 0, true}}},
      {"the good check late in its second",
       1'800'000'000'999,
       {{0, 0, 5, false}, {3'000, 0, 0, false}, {3'000, 0, 0, false}, {3'001, 0, 0, false},
        {3'000, 0, 0, true}}},
      {"exactly the time-out",
       1'800'000'000'500,
       {{0, 0, 5, false}, {3'000, 0, 0, false}, {3'000, 0, 0, false}, {4'000, 0, 0, true}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    clock.set_wall(c.wall_ms);
    ha_stats_c stats(10, 11);
    scripted_ping_c task(core, *conf, 2, &stats);
    int64_t since_good = 0;
    for (const step_s& s : c.steps) {
      since_good += s.after_ms;
      SCOPED_TRACE(std::to_string(since_good) + " ms after the good check");
      clock.advance(s.after_ms);
      clock.set_wall(clock.wall_ms() + s.wall_step_ms);
      task.states = {s.state};
      const size_t from = ha_test::listed().size();
      EXPECT_FALSE(task.pass());
      EXPECT_EQ(task.checks, &s - c.steps.data() + 1);
      EXPECT_EQ(filed_since(from), s.reported ? std::vector<std::string>{"SR00340"} : std::vector<std::string>{});
    }
  }
}

// A time-out below the schema's least is raised to it and said once, at the
// failover replica's run, naming the setting; the master and a later pass say
// nothing.
TEST_F(ping_task, ATimeOutRaisedToItsLeastIsSaidOnceAtTheRun) {
  recording_core_c& core = the_core();
  struct case_s {
    const char* heartbeat;
    const char* is_alive;
    std::vector<std::string> said;
  } cases[] = {
      {"3", "10", {}},
      {"1", "60", {ha_test::message_text("WR00287", {"HeartbeatTimeout", "1", "3"})}},
      {"5", "4", {ha_test::message_text("WR00287", {"IsAliveTimeout", "4", "10"})}},
      {"0", "0",
       {ha_test::message_text("WR00287", {"HeartbeatTimeout", "0", "3"}),
        ha_test::message_text("WR00287", {"IsAliveTimeout", "0", "10"})}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.heartbeat) + " " + c.is_alive);
    auto conf = ping_conf(25000, false, c.heartbeat, c.is_alive);
    ASSERT_NE(conf, nullptr);
    const size_t from = ha_test::listed().size();
    core.add_running_scenario(*conf, 1, 5);
    core.add_running_scenario(*conf, 2, 5);
    ha_stats_c stats(10, 11);
    scripted_ping_c task(core, *conf, 2, &stats);
    EXPECT_FALSE(task.pass());
    std::vector<std::string> said;
    const auto filed = ha_test::listed();
    for (size_t i = from; i < filed.size(); ++i)
      if (filed[i].id == "WR00287") said.push_back(filed[i].text);
    EXPECT_EQ(said, c.said);
  }
}

// A replica cut off (no working adapter) fails over to nothing, and says so
// once the master has not been heard from for the time-out (heartbeat 3 s,
// time-out 10 s); the master heard again says so once, as nothing failed.
TEST_F(ping_task, AnIsolatedReplicaSaysOnceThatItHasNotHeardTheMaster) {
  recording_core_c& core = the_core();
  auto conf = ping_conf(25000, true, "3", "10");
  ASSERT_NE(conf, nullptr);
  ha_stats_c stats(10, 11);
  scripted_ping_c task(core, *conf, 2, &stats);
  struct step_s {
    int64_t after_ms;
    int32_t state;
    bool isolated;
    std::vector<std::string> filed;
  } steps[] = {
      {0, 5, false, {}},
      {3'000, 0, true, {}},
      {3'000, 0, true, {}},
      {3'000, 0, true, {}},  // 9 s unheard
      {3'000, 0, true, {"WR00289"}},
      {3'000, 0, true, {}},
      {3'000, 5, false, {"IR00290"}},
      {3'000, 5, false, {}},
  };
  for (const step_s& s : steps) {
    SCOPED_TRACE(std::to_string(&s - steps) + ": " + std::to_string(s.state));
    clock.advance(s.after_ms);
    task.states = {s.state};
    task.isolated = s.isolated;
    const size_t from = ha_test::listed().size();
    EXPECT_FALSE(task.pass());
    EXPECT_EQ(filed_since(from), s.filed);
  }
  bool said = false;
  for (const auto& f : ha_test::listed())
    if (f.id == "WR00289") said = f.text == ha_test::message_text("WR00289", {"12"});
  EXPECT_TRUE(said);
}

// The check's own roads with the real pieces: the OnStandBy script on this
// host failing is state 1, without ConnectToDB and OnActive the master is OK
// once reachable, else the master's engine answers (here a peer that says 3).
TEST_F(ping_task, TheCheckGoesFromTheHostToTheScriptsToThePeer) {
  installed.reset();  // the peer exchange and the scripts in real time
  recording_core_c& core = the_core();
  one_peer_c master(true);
  master.receiver().fill = [](z_command_c&, z_command_c& answer) {
    answer.data()->add_generic_value("Result", 3u);
    answer.data()->add_generic_value("Message", "db gone");
  };
  const std::string failing = _root + "/standby.sh";
  std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
  ::chmod(failing.c_str(), 0755);
  struct case_s {
    const char* what;
    std::string extra;  // into the switch-over's object
    int32_t state;
    const char* out;
  } cases[] = {
      {"the OnStandBy script fails",
       "<object label=\"OnStandBy\" id=\"300\" status=\"True\">" + data("Path", failing, "String") + "</object>", 1,
       nullptr},
      {"nothing to ask the master", data("ConnectToDB", "False", "Bool"), 5, ""},
      {"the master's engine answers", "", 3, "db gone"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = pair_text(false);
    const std::string anchor = data("Automatic", "False", "Bool");
    text.replace(text.find(anchor), anchor.size(), anchor + c.extra);
    const std::string index = data("Index", "1", "Number");
    text.replace(text.find(index), index.size(), index + data("Port", std::to_string(master.port()), "Number"));
    auto conf = load_conf(text);
    ASSERT_NE(conf, nullptr);
    core.add_running_scenario(*conf, 2, 5);
    struct probe_c : task_ping_master_c {
      using task_ping_master_c::task_ping_master_c;
      int32_t check(std::string& out) { return _is_alive(out); }
    } task(core, *conf, 2, nullptr);
    std::string out;
    EXPECT_EQ(task.check(out), c.state);
    if (c.out) EXPECT_EQ(out, c.out);
  }
}

// Isolated: no adapter of this host is connected (or there are none), and
// none of the kernel's interfaces where the host is the machine itself (here a
// namespace of the test's, which the host root does not name).
TEST_F(ping_task, AHostWithoutAConnectedAdapterIsIsolated) {
  recording_core_c& core = the_core();
  auto conf = ping_conf(25000, false);
  ASSERT_NE(conf, nullptr);
  struct probe_c : task_ping_master_c {
    using task_ping_master_c::task_ping_master_c;
    bool isolated() { return _is_host_isolated(); }
  } task(core, *conf, 2, nullptr);
  plat::make_dirs(_root + "/network");
  ha_test::netns_world_c net;
  const auto host = net.add_host("isolated", {"10.62.0.1/24"});
  struct case_s {
    const char* what;
    const char* table;  // null: none
    bool link_up;
    bool isolated;
  } cases[] = {
      {"no table, the interface up", nullptr, true, false},
      {"no table, the interface down", nullptr, false, true},
      {"one connected", "[1]\nNetConnectionStatus = 7\n[2]\nNetConnectionStatus = 2\n", false, false},
      {"none connected", "[1]\nNetConnectionStatus = 7\n", false, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.table) std::ofstream(_root + "/network/adapters.cfg") << c.table;
    ha_test::netns_world_c::set_link(host, c.link_up);
    // The kernel moves the operational state a moment after the link.
    ha_test::netns_world_c::in(host, [&] {
      EXPECT_TRUE(ha_test::wait_for([&] { return task.isolated() == c.isolated; }, std::chrono::seconds(10)));
    });
  }
}

// A full-system replica whose platform always wants credentials: the check
// runs on every tenth call, and says so on its first ten bad checks, then on
// every tenth; a platform that answers well starts the count afresh.
TEST_F(ping_task, APlatformThatWantsCredentialsIsReportedTenTimesThenEveryTenth) {
  struct platform_core_c : recording_core_c {
    struct platform_c : virtual_platform_i {
      explicit platform_c(std::atomic<int32_t>& s) : state(s) {}
      int32_t get_connect_state() override { return state.load(); }
      std::atomic<int32_t>& state;
    };
    std::unique_ptr<virtual_platform_i> _create_virtual_platform(int32_t type,
                                                                 const virtual_platform_conn_s& c) override {
      ++made;
      host = c.host;
      return std::make_unique<platform_c>(state);
    }
    std::atomic<int32_t> state{2};
    std::atomic<int> made{0};
    std::string host;
  } core;
  std::string text = pair_text(false);
  const std::string app = data("Application", "FileServer", "Application");
  text.replace(text.find(app), app.size(), data("Application", "FullSystem", "Application"));
  const std::string failover = data("FailoverHost", "True", "Bool");
  text.replace(text.find(failover), failover.size(),
               failover + data("VirtualPlatformType", "Esx", "VirtualPlatformType") +
                   data("VirtualPlatform", "esx1", "String") + data("VirtualPlatformPort", "443", "Number"));
  auto conf = load_conf(text);
  ASSERT_NE(conf, nullptr);
  scripted_ping_c task(core, *conf, 2, nullptr);
  const size_t from = ha_test::listed().size();
  for (int i = 0; i < 200; ++i) task.check_virtual_platform();
  EXPECT_EQ(core.made.load(), 20);
  EXPECT_EQ(core.host, "esx1");
  std::vector<std::string> filed = filed_since(from);
  EXPECT_EQ(filed, std::vector<std::string>(11, "ER05018"));
  // A good answer resets the bad count: the next bad check is reported again.
  core.state = 0;
  for (int i = 0; i < 10; ++i) task.check_virtual_platform();
  core.state = 1;
  const size_t again = ha_test::listed().size();
  for (int i = 0; i < 10; ++i) task.check_virtual_platform();
  EXPECT_EQ(filed_since(again), (std::vector<std::string>{"ER02176"}));
  core.end_queues();
}

// With PerformAutomatically the failure is ER00341, the failover task is
// posted, the checks stop (mode 2) and the task ends.
TEST_F(ping_task, AnAutomaticFailureStopsTheChecksAndEndsTheTask) {
  recording_core_c& core = the_core();
  auto conf = ping_conf(25000, true);
  ASSERT_NE(conf, nullptr);
  ha_stats_c stats(10, 11);
  stats.resume_is_alive();
  scripted_ping_c task(core, *conf, 2, &stats);
  const size_t from = ha_test::listed().size();
  EXPECT_FALSE(task.pass());
  clock.advance(70'000);
  task.states = {3};
  EXPECT_FALSE(task.pass());
  clock.advance(30'000);
  task.states = {3};
  EXPECT_TRUE(task.pass());
  uint32_t reason = 99;
  EXPECT_FALSE(stats.is_alive_active(&reason));
  EXPECT_EQ(reason, ha_stats_c::susp_auto);
  // The failover task it posted finds no master at its address and takes the
  // scenario over: it stops it here and starts the reverse one (11), which
  // this core does not hold, so that start reports ER00319 and stops it.
  EXPECT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(core.m);
    return core.stops.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> l(core.m);
    EXPECT_EQ(core.stops, (std::vector<std::pair<uint32_t, uint64_t>>{{10, 2}, {11, 1}}));
  }
  EXPECT_EQ(filed_since(from), (std::vector<std::string>{"ER00341", "ER00319"}));
}

}  // namespace

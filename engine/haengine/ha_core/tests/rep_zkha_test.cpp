/*
 * Runs the `rep_zkha_c` module against an in-memory repository, scripted scenario objects and a
 * clock that moves only when a test advances it. In the waiting tests a second thread blocks in
 * `stop_scenario` or `start_scenario` while the test thread changes the scenario's state, removes
 * the scenario or shuts the module down. The result, held in an atomic, stays -1 until the call
 * returns and then becomes 0 or 1. Counted looks and recorded commands show how the module got
 * there. Each test ends the module in `TearDown`, so the next begins without an instance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ha_core/full_system.h"
#include "ha_core/ha_module.h"
#include "ha_core/ha_scenario.h"
#include "ha_core_fixture.h"
#include "platform/clock.h"
#include "replication/scenario_stats.h"
#include "scenario_context_double.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "transport/z_command_types.h"
#include "wait_for.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

using namespace ha_core_test;

namespace {

// A scenario object whose state the test sets and whose commands it reads.
class scenario_d : public ha_scenario_i, public scenario_context_d {
 public:
  scenario_d(uint32_t id, uint64_t host) : scenario_context_d(id, host) {}
  // The object is its own context, so whoever holds the scenario's shared pointer keeps the
  // context alive too.
  scenario_context_i& context() override { return *this; }
  // Only records the call. The state stays as it was, so a start makes no progress until the test
  // calls `set`.
  bool ha_run(uint32_t ha_timestamp) override {
    record("Run HATimestamp=" + std::to_string(ha_timestamp));
    return true;
  }
  bool ha_stop(bool for_switchover, uint64_t index) override {
    record(std::string("Stop ") + (for_switchover ? "ForSwitch" : "AutoStop") + " switchover_index=" +
           std::to_string(index));
    return true;
  }
  // Every call counts as one look. State and pending flag are read under one lock, so a caller
  // can't pair an old state with a new flag.
  int32_t ha_state(bool* pending) override {
    std::lock_guard<std::mutex> l(m);
    if (pending) *pending = state_pending;
    ++looks;
    return state;
  }
  uint64_t ha_state_changes() override {
    std::lock_guard<std::mutex> l(m);
    return changes;
  }
  // The wait compares the change counter, not the state, so a change that falls between reading
  // the counter and waiting isn't lost: with `seen` 1 and the counter already at 2 it returns at
  // once. Otherwise it ends at the next `set` or at the deadline.
  void wait_ha_state_change(uint64_t seen, int64_t deadline_ms) override {
    std::unique_lock<std::mutex> l(m);
    plat::wait_until(changed, l, deadline_ms, [&] { return changes != seen; });
  }
  bool reverse_scenario() override { return false; }
  void stop_is_alive() override {}
  ha_stats_c* switchover_records() override { return nullptr; }
  void set_task_on_restart(bool flag) override { record(flag ? "restart on" : "restart off"); }
  void clear_txf() override { record("clear_txf"); }
  void send_command(z_command_c& command) override {
    // Starts as true so that a command without the value is recorded by its name alone; only an
    // explicit false adds the suffix.
    bool force = true;
    command.data()->get_generic_value("ForceResyc", force);
    record(std::string(z_command_c::name_by_type(command.get_type())) + (force ? "" : " ForceResyc=False"));
  }
  void set(int32_t s, bool pending) {
    {
      std::lock_guard<std::mutex> l(m);
      state = s;
      state_pending = pending;
      // Counts every call, even one that leaves the state alone and only clears the pending flag,
      // since a waiter has to wake for that too.
      ++changes;
    }
    // Notified after the lock is released, so the woken thread can take the mutex without blocking
    // on this one.
    changed.notify_all();
  }
  std::vector<std::string> said() {
    std::lock_guard<std::mutex> l(m);
    return commands;
  }
  int looked() {
    std::lock_guard<std::mutex> l(m);
    return looks;
  }

 private:
  // Takes `m` itself, so a caller must not hold it already: the mutex isn't recursive.
  void record(const std::string& what) {
    std::lock_guard<std::mutex> l(m);
    commands.push_back(what);
  }
  std::mutex m;
  std::condition_variable changed;
  // A new scenario is stopped with nothing pending, which lets a stop of an untouched one succeed
  // at its first look.
  int32_t state = scenario_stats_c::st_stop;
  bool state_pending = false;
  uint64_t changes = 0;
  int looks = 0;
  std::vector<std::string> commands;
};

class repository_d : public ha_repository_i {
 public:
  std::shared_ptr<ha_scenario_i> find(uint32_t id, uint64_t host) override {
    // The lock covers the look-up only. The returned shared pointer keeps the scenario usable
    // after `remove` has dropped it from the map.
    std::lock_guard<std::mutex> l(m);
    auto it = scenarios.find({id, host});
    return it == scenarios.end() ? nullptr : it->second;
  }
  bool save_state(const std::vector<service_entry_s>*) override { return true; }
  bool add_user_event(uint32_t id, int32_t kind, const char* text) override {
    // With capture off the event is refused and nothing is recorded, the case in which the module
    // must not mark a replication end.
    if (!capture) return false;
    events.push_back(std::to_string(id) + " " + std::to_string(kind) + " " + text);
    return true;
  }
  void make_scenario_replication_end(uint32_t id) override { ends.push_back(id); }
  std::string config_dir() override { return dir; }
  ec2_platform_i* ec2_platform() override { return ec2; }

  std::shared_ptr<scenario_d> add(uint32_t id, uint64_t host) {
    auto s = std::make_shared<scenario_d>(id, host);
    std::lock_guard<std::mutex> l(m);
    // Replaces an entry with the same id and host, so a loop that adds 12 again gets a scenario
    // with no looks and no commands.
    scenarios[{id, host}] = s;
    return s;
  }
  void remove(uint32_t id, uint64_t host) {
    std::lock_guard<std::mutex> l(m);
    scenarios.erase({id, host});
  }
  std::mutex m;
  std::map<std::pair<uint32_t, uint64_t>, std::shared_ptr<scenario_d>> scenarios;
  bool capture = false;
  std::vector<std::string> events;
  std::vector<uint32_t> ends;
  std::string dir;
  ec2_platform_i* ec2 = nullptr;
};

// The EC2 platform the program installs, as the HA module reaches it.
class ec2_d : public ec2_platform_i, public ec2_vm_provider_i {
 public:
  std::unique_ptr<ec2_vm_provider_i> provider(const std::string& account, const std::string& region) override {
    asked.push_back(account + " " + region);
    // The caller owns and destroys the provider it gets, while this object belongs to the test;
    // hence a small forwarder is handed out instead of the object itself.
    return std::make_unique<forward_c>(*this);
  }
  int32_t get_instances(const std::string&, std::string& answer, std::string&) override {
    answer = "<instances><instance id=\"i-9\" ip=\"10.1.2.3\"/></instances>";
    return 0;
  }
  std::vector<std::string> asked;

 private:
  struct forward_c : ec2_vm_provider_i {
    explicit forward_c(ec2_d& to) : to(to) {}
    int32_t get_instances(const std::string& r, std::string& a, std::string& e) override {
      return to.get_instances(r, a, e);
    }
    // A plain reference: the platform double must outlive each provider it gave out.
    ec2_d& to;
  };
};

class rep_zkha : public fixture_c {
 protected:
  void TearDown() override {
    // The module was given a reference to `repository`, so it has to end while that member still
    // exists.
    rep_zkha_c::done();
    fixture_c::TearDown();
  }
  rep_zkha_c& module() { return *rep_zkha_c::init(repository); }
  // Whether the condition came about without the clock moving.
  static bool at_once(const std::function<bool()>& condition) {
    // The ten seconds are real time. The test clock stands still meanwhile, so success means that
    // a change woke the wait, not a poll.
    return ha_test::wait_for(condition, std::chrono::seconds(10));
  }
  // Time moves until the waiting call has ended, so that a test that failed ends.
  void until_ended(const std::atomic<int>& result) {
    // Does nothing once a result is there. Otherwise it makes at most 1000 steps of one poll each,
    // with a short real pause for the other thread to run.
    for (int i = 0; i < 1000 && result.load() == -1; ++i) {
      clock.advance(rep_zkha_c::poll_ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Lets the waiting thread look once more, a second later.
  void one_poll() {
    // The clock may move only once a thread is waiting on it; a step taken earlier would pass
    // before the deadline was set and wake nobody.
    ASSERT_TRUE(clock.await_waiting(1));
    clock.advance(rep_zkha_c::poll_ms);
  }
  repository_d repository;
  plat::test_clock_c clock;
  // Declared after `clock`, so it is destroyed first and the clock is never installed beyond its
  // own lifetime.
  plat::clock_scope_c installed{clock};
};

TEST_F(rep_zkha, TheOneModule) {
  EXPECT_EQ(rep_zkha_c::get_instance(), nullptr);
  rep_zkha_c* made = rep_zkha_c::init(repository);
  EXPECT_EQ(rep_zkha_c::get_instance(), made);
  EXPECT_EQ(rep_zkha_c::init(repository), made);
}

// A stop says why and towards which host, and ends once the scenario is
// stopped with no change pending: it looks at once, then at each change of
// the scenario's state without waiting for a poll (the clock stands still).
TEST_F(rep_zkha, AStopWaitsUntilStoppedWithNothingPending) {
  for (bool for_switch : {true, false}) {
    SCOPED_TRACE(for_switch);
    auto s = repository.add(12, 2);
    s->set(scenario_stats_c::st_running, false);
    // The index the recorded Stop must carry. It is kept outside the module by scenario id, so the
    // end of the pass removes it again.
    ha_task_c::set_switchover_host_index(12, 3);
    std::atomic<int> result{-1};
    std::thread stopping([&] { result = module().stop_scenario(12, 2, for_switch); });
    // The first look must be over before the state changes again; otherwise two changes could be
    // seen in one look and the count below would not be exactly three.
    EXPECT_TRUE(at_once([&] { return s->looked() == 1; }));
    // Stopped, the change still pending: it waits on.
    s->set(scenario_stats_c::st_stop, true);
    EXPECT_TRUE(at_once([&] { return s->looked() == 2; }));
    EXPECT_EQ(result.load(), -1);
    s->set(scenario_stats_c::st_stop, false);
    EXPECT_TRUE(at_once([&] { return result.load() != -1; }));
    until_ended(result);
    stopping.join();
    EXPECT_EQ(result.load(), 1);
    // One look each for running, stopped but pending, and stopped for good.
    EXPECT_EQ(s->looked(), 3);
    EXPECT_EQ(s->said(), (std::vector<std::string>{std::string("Stop ") + (for_switch ? "ForSwitch" : "AutoStop") +
                                                   " switchover_index=3"}));
    ha_task_c::remove_switchover_host_index(12);
  }
  // Stopped already (its Stop is ignored): true at the first look.
  auto s = repository.add(14, 2);
  std::atomic<int> result{-1};
  std::thread stopping([&] { result = module().stop_scenario(14, 2, true); });
  EXPECT_TRUE(at_once([&] { return result.load() != -1; }));
  until_ended(result);
  stopping.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(s->looked(), 1);
}

TEST_F(rep_zkha, AScenarioRemovedDuringTheWaitGivesFalse) {
  auto s = repository.add(12, 2);
  s->set(scenario_stats_c::st_running, false);
  std::atomic<int> result{-1};
  std::thread stopping([&] { result = module().stop_scenario(12, 2, false); });
  // Makes sure the scenario was found and the wait has begun, so that the removal really falls
  // into the wait.
  ASSERT_TRUE(clock.await_waiting(1));
  repository.remove(12, 2);
  // A removal doesn't touch the scenario's change counter, so nothing wakes the wait; the module
  // notices only when the poll interval has passed.
  clock.advance(rep_zkha_c::poll_ms);
  stopping.join();
  EXPECT_EQ(result.load(), 0);
  // Not there at all: false at once.
  EXPECT_FALSE(module().stop_scenario(13, 1, false));
  EXPECT_FALSE(module().start_scenario(13, 5, true));
}

// The engine's stop ends a wait that would not end by itself.
TEST_F(rep_zkha, TheEnginesStopEndsTheWait) {
  auto s = repository.add(12, 2);
  // Running with a change pending, and nobody changes it again, so the wait has no other way to
  // finish.
  s->set(scenario_stats_c::st_running, true);
  std::atomic<int> result{-1};
  std::thread stopping([&] { result = module().stop_scenario(12, 2, false); });
  ASSERT_TRUE(clock.await_waiting(1));
  module().shut_down();
  // At its next look at the latest.
  one_poll();
  stopping.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(rep_zkha, AStartSendsAutoSyncOnlyWhenItEndsRunningAndIsAsked) {
  struct case_s {
    // The state the scenario settles in; it is first set with a change pending, then without.
    int32_t ends;
    bool resync;
    bool result;
    std::vector<std::string> said;
  } cases[] = {
      {scenario_stats_c::st_stop, true, false, {"Run HATimestamp=7"}},
      {scenario_stats_c::st_running, false, true, {"Run HATimestamp=7"}},
      {scenario_stats_c::st_running, true, true, {"Run HATimestamp=7", "AutoSync ForceResyc=False"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.ends) + (c.resync ? " resync" : ""));
    auto s = repository.add(12, 1);
    std::atomic<int> result{-1};
    std::thread starting([&] { result = module().start_scenario(12, 7, c.resync); });
    // Before the Run is taken the scenario looks stopped with nothing
    // pending: nothing is looked at until it changes.
    ASSERT_TRUE(clock.await_waiting(1));
    EXPECT_EQ(s->looked(), 0);
    s->set(c.ends, true);
    // The pending change is looked at but doesn't end the wait, even if the state is already the
    // final one.
    EXPECT_TRUE(at_once([&] { return s->looked() == 1; }));
    s->set(c.ends, false);
    EXPECT_TRUE(at_once([&] { return result.load() != -1; }));
    until_ended(result);
    starting.join();
    EXPECT_EQ(result.load(), c.result ? 1 : 0);
    // A scenario that ends stopped gets no AutoSync although one was asked for, and a running one
    // gets it only on request.
    EXPECT_EQ(s->said(), c.said);
  }
}

TEST_F(rep_zkha, TheConfigurationFileIsNamedByIdAndHostAndSigned) {
  repository.dir = std::filesystem::path(std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp").string();
  auto conf = load_conf(pair_text(false));
  ASSERT_NE(conf, nullptr);
  vkf_value_c id("17");
  // Puts 17 in place of the pair's own id, so the file name checked below can only come from the
  // configuration passed in.
  conf->set_scenario_data(scenario_row::scenario_id, id, true);
  ASSERT_TRUE(module().save_config_file(*conf, 2));
  const std::string path = repository.dir + "/17_2.vkf";
  ASSERT_TRUE(std::filesystem::exists(path));
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("label=\"Signature\" val=\"0\""), std::string::npos) << text;
  EXPECT_NE(text.find("val=\"17\""), std::string::npos);
}

// The recovered instance's address comes from the platform the repository
// gives; without one the look-up finds none.
TEST_F(rep_zkha, TheEc2AddressLookUpUsesTheRepositorysPlatform) {
  std::string text = pair_text(false);
  const std::string second = data("Index", "2", "Number");
  // The cloud values go right behind the index of host 2 so that they belong to that host's entry.
  // If the pair's text had no such line, `replace` would throw `out_of_range`.
  text.replace(text.find(second), second.size(),
               second + data("CloudProvider", "AmazonEC2", "CloudProviderType") +
                   data("CloudAccount", "acct-2", "String") + data("CloudRegion", "us-east-1", "String"));
  auto conf = load_conf(text);
  ASSERT_NE(conf, nullptr);
  uint32_t ip = 0;
  EXPECT_FALSE(module().get_ip_from_ec2_vm(*conf, 2, "i-9", ip));
  ec2_d ec2;
  // Set after the module was created: the look-up has to ask the repository each time instead of
  // keeping the earlier null.
  repository.ec2 = &ec2;
  EXPECT_TRUE(module().get_ip_from_ec2_vm(*conf, 2, "i-9", ip));
  EXPECT_EQ(ip, utl_n::string_to_ip("10.1.2.3"));
  EXPECT_EQ(ec2.asked, std::vector<std::string>{"acct-2 us-east-1"});
}

TEST_F(rep_zkha, TheReplicationEndNeedsChangeCapture) {
  EXPECT_FALSE(module().mark_replication_end(12));
  // The refused event comes first, so no end may have reached the repository.
  EXPECT_TRUE(repository.ends.empty());
  repository.capture = true;
  EXPECT_TRUE(module().mark_replication_end(12));
  EXPECT_EQ(repository.events, (std::vector<std::string>{"12 2 HA"}));
  EXPECT_EQ(repository.ends, (std::vector<uint32_t>{12}));
}

TEST_F(rep_zkha, TheOtherOperationsReachTheScenarioOrNothing) {
  auto s = repository.add(12, 2);
  rep_zkha_c& m = module();
  m.set_task_on_restart(12, 2, true);
  m.set_task_on_restart(12, 3, true);  // not there: nothing
  EXPECT_TRUE(m.clear_txf(12, 2));
  EXPECT_FALSE(m.clear_txf(12, 3));
  z_command_c command(z_cmd::suspend, 'P', 2);
  EXPECT_TRUE(m.send_command(12, command, 2));
  EXPECT_FALSE(m.send_command(12, command, 3));
  EXPECT_TRUE(m.prepare_switchover(12, 2));
  // Unlike the other calls, this one succeeds even for a host without a scenario.
  EXPECT_TRUE(m.prepare_switchover(12, 3));
  // The exact list also shows that nothing meant for host 3 landed on host 2, and that preparing a
  // switchover sent the scenario no command.
  EXPECT_EQ(s->said(), (std::vector<std::string>{"restart on", "clear_txf", "Suspend"}));
}

}  // namespace

// SharePoint configuration replication: the handler's start once the
// scenario runs, the weekly runs after it, the switch-over and period rules,
// what a run sends and maps, and the replica's keeping of received packages.
#include "scenario_services/sps_iis_config.h"
#include "mtk/mix.h"
#include "sharepoint_iis/sps_config_mng.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "traced_config_fixture.h"
#include "platform/host_root.h"
#include "sched_test_support.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "trace_capture_scope.h"
#include "transport/z_file.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "wait_for.h"

namespace sps_test {
namespace {

// Shared call journal of the doubles. Runs can append from a handler's thread or a test's own
// thread while the test counts, so both methods take the mutex. Tests that touch `calls` directly
// do so only while no run is under way.
struct log_s {
  std::mutex m;
  std::vector<std::string> calls;
  void add(const std::string& c) {
    std::lock_guard<std::mutex> l(m);
    calls.push_back(c);
  }
  // Matches whole entries: "manager" is found by its name alone, while a send or map entry counts
  // only with its full argument text.
  size_t count(const std::string& c) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), c));
  }
};

// A manager that backs up into a file of its own, or fails where told.
class manager_double_c : public sps_config_mng_i {
 public:
  // The log is held by reference, so the environment owning it must outlive the manager. The three
  // flags are copied, so changing them in the environment affects only managers created later.
  manager_double_c(log_s& log, std::string dir, bool init_ok, bool backup_ok, bool file_present)
      : _log(log), _dir(std::move(dir)), _init(init_ok), _backup(backup_ok), _present(file_present) {}
  // The time stamp is filled in even when the call reports failure. The same number comes back as
  // the file key in the "send 15 12 1700000000 A" entry.
  bool initialize(uint64_t* timestamp) override {
    *timestamp = 1700000000;
    _log.add("initialize");
    return _init;
  }
  bool backup_config(std::vector<std::string>&) override {
    _log.add("backup");
    return _backup;
  }
  // Reports success and a path in either case; with `_present` false no file stands behind that
  // path, which is how the missing-file case is produced.
  bool compress(std::string* path) override {
    *path = _dir + "/sps.zkgz";
    if (_present) std::ofstream(*path) << "backup";
    return true;
  }
  bool add_alternate_access_mappings(const std::string& master, const std::string& replica) override {
    _log.add("map " + master + " " + replica);
    return true;
  }

 private:
  log_s& _log;
  std::string _dir;
  bool _init, _backup, _present;
};

// Environment double that answers from plain fields and logs what a run asks for. Its gate can
// hold a run at the moment it requests a manager, so a test can act while that run is certainly in
// progress.
class env_double_c : public sps_iis_config_env_i {
 public:
  // "manager" is logged before the wait, so a run held at the gate is already counted. `in_run` is
  // set under the mutex and announced first, then the run sleeps until `gate_open`; with the gate
  // open, as it is by default, it passes straight through.
  std::unique_ptr<sps_config_mng_i> new_sps_config_mng(uint32_t) override {
    log.add("manager");
    std::unique_lock<std::mutex> l(gate_m);
    in_run = true;
    gate_cv.notify_all();
    gate_cv.wait(l, [&] { return gate_open; });
    return std::make_unique<manager_double_c>(log, dir, init_ok, backup_ok, file_present);
  }
  void browse_farm_info() override { log.add("browse"); }
  // Counting the question lets a test tell how many times a handler has polled, even while the
  // answer stays false.
  bool master_running(uint32_t) override {
    ++polls;
    return running.load();
  }
  // Gives the operation type only when scenario and host index both match; every other question
  // gets 0, meaning nothing is registered.
  int32_t registered_operation(uint32_t scenario_id, uint64_t host_index) override {
    return scenario_id == op_scenario && host_index == op_host ? op_type : 0;
  }
  // Flattens the message into one string: file type, scenario, key and route letter. The key
  // starts at 0, so a message without that value would show up as 0 in the comparison.
  bool send_file_to_replicator(z_file_c& file, uint32_t scenario_id) override {
    unsigned long long key = 0;
    file.data()->get_generic_value("sps_iis_config_file_key", key);
    log.add("send " + std::to_string(file.type()) + " " + std::to_string(scenario_id) + " " + std::to_string(key) +
            " " + static_cast<char>(file.route()));
    return send_ok;
  }
  week_scheduler_runner_c* runner() override { return the_runner; }
  // Ignores `iis` and hands out the preset directory and stamp; a `saved` of 0 stands for no
  // package stored yet.
  bool restore_dir(bool iis, uint32_t, std::string* d, uint64_t* last) override {
    if (!restore_ok) return false;
    *d = restore;
    *last = saved;
    return true;
  }
  bool restore_iis_config(uint32_t) override {
    log.add("restore");
    return true;
  }
  // Both sides of the gate sleep on the same condition variable, hence `notify_all`.
  void open_gate() {
    std::lock_guard<std::mutex> l(gate_m);
    gate_open = true;
    gate_cv.notify_all();
  }

  log_s log;
  std::string dir, restore;
  // Atomic because the handler's thread reads or bumps these two while the test thread sets or
  // checks them.
  std::atomic<bool> running{false};
  std::atomic<int> polls{0};
  bool init_ok = true, backup_ok = true, file_present = true, send_ok = true, restore_ok = true;
  uint64_t saved = 0;
  uint32_t op_scenario = 0;
  uint64_t op_host = 0;
  int32_t op_type = 0;
  week_scheduler_runner_c* the_runner = nullptr;
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool gate_open = true, in_run = false;
};

class sps_config_test : public traced_config_fixture {
 protected:
  sps_config_test() : traced_config_fixture("sps_iis_config.cpp") {}
  // The base set-up goes first, since both directories are built on `_root`.
  void SetUp() override {
    traced_config_fixture::SetUp();
    env.dir = _root + "/backup";
    env.restore = _root + "/restore";
    ASSERT_TRUE(plat::make_dirs(env.dir));
    ASSERT_TRUE(plat::make_dirs(env.restore));
  }
  env_double_c env;
};

const sps_iis_task_config_s task{12, "m", {"r2", "r3"}};

}  // namespace

// Each row switches off one step and lists the exact call sequence expected. Mapping follows a
// failed backup or send, but a failed initialisation ends the run before it.
TEST_F(sps_config_test, a_run_sends_the_backup_and_maps_every_replica) {
  const struct {
    const char* name;
    bool init_ok, backup_ok, file_present, send_ok;
    std::vector<std::string> calls;
    bool file_left;
  } cases[] = {
      {"sent", true, true, true, true,
       {"manager", "initialize", "backup", "send 15 12 1700000000 A", "map m r2", "map m r3"}, true},
      {"the backup failed: mapped all the same", true, false, true, true,
       {"manager", "initialize", "backup", "map m r2", "map m r3"}, false},
      {"the compressed file is missing: no file message", true, true, false, true,
       {"manager", "initialize", "backup", "map m r2", "map m r3"}, false},
      {"refused by the master: the file goes", true, true, true, false,
       {"manager", "initialize", "backup", "send 15 12 1700000000 A", "map m r2", "map m r3"}, false},
      {"the manager did not initialise: nothing", false, true, true, true, {"manager", "initialize"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves its file behind; without the removal the second case, which writes
    // none, would still find it.
    std::filesystem::remove(env.dir + "/sps.zkgz");
    env.log.calls.clear();
    env.init_ok = c.init_ok;
    env.backup_ok = c.backup_ok;
    env.file_present = c.file_present;
    env.send_ok = c.send_ok;
    rep_sps_iis_config_c config(&env);
    config.add_task_config(task);
    trace_capture_c trace;
    config.do_sps_iis_config_replication(12);
    EXPECT_EQ(env.log.calls, c.calls);
    EXPECT_EQ(std::filesystem::exists(env.dir + "/sps.zkgz"), c.file_left);
    // The message is expected only once a backup exists and its file is missing or refused, so for
    // the third and fourth cases. A failed backup or initialisation must not produce it.
    EXPECT_EQ(trace.holds("Failed to add SPS CONFIG file"), c.init_ok && c.backup_ok && (!c.file_present || !c.send_ok));
    // The marker of a run in progress has to be cleared on the failing paths as well, or the
    // scenario's next run would be taken for a second one.
    EXPECT_EQ(config.running_backup(), 0u);
  }
  // Without the scenario's task configuration: nothing.
  env.log.calls.clear();
  rep_sps_iis_config_c config(&env);
  config.do_sps_iis_config_replication(12);
  config.add_task_config(task);
  // A second configuration for the same scenario replaces the first: 12 then answers with master
  // "m2". One removal is enough to leave nothing for 12.
  config.add_task_config({12, "m2", {"r4"}});
  sps_iis_task_config_s copy;
  ASSERT_TRUE(config.get_task_config(12, &copy));
  EXPECT_EQ(copy.master_host, "m2");
  config.remove_task_config(12);
  EXPECT_FALSE(config.get_task_config(12, &copy));
  config.do_sps_iis_config_replication(12);
  EXPECT_TRUE(env.log.calls.empty());
}

// Only the pair of `switch_over_key` and type 62 skips the run. Type 61 under that key, or 62
// registered under host 1, lets it reach the manager.
TEST_F(sps_config_test, a_switch_over_skips_the_run) {
  const struct {
    uint64_t host;
    int32_t type;
    bool skipped;
  } cases[] = {{rep_sps_iis_config_c::switch_over_key, 62, true},
               {rep_sps_iis_config_c::switch_over_key, 61, false},
               {1, 62, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.host) + " " + std::to_string(c.type));
    env.log.calls.clear();
    env.op_scenario = 12;
    env.op_host = c.host;
    env.op_type = c.type;
    rep_sps_iis_config_c config(&env);
    config.add_task_config(task);
    trace_capture_c trace;
    config.do_sps_iis_config_replication(12);
    EXPECT_EQ(trace.holds("Skip backup SPS configuration during switchover"), c.skipped);
    EXPECT_EQ(env.log.count("manager"), c.skipped ? 0u : 1u);
  }
}

TEST_F(sps_config_test, the_handler_starts_once_the_scenario_runs_then_follows_the_week) {
  time_zone_keeper_c zone;
  pin_time_zone("UTC0");
  engine_cfg("SpsIisConfigSyncPeriod = 60\n");
  // Monday 00:29:58 UTC: two polls of a second later, at 00:30, the handler
  // starts; the next point of an hourly schedule from week time 0 is at 01:00.
  sched_clock_c clock(local_time(2024, 1, 1, 0, 29, 58), "sps test runner");
  // Declared before the configuration and the handler, so it is destroyed after them and the
  // pointer in `env` stays valid for as long as they use it.
  week_scheduler_runner_c runner("sps test runner");
  env.the_runner = &runner;
  rep_sps_iis_config_c config(&env);
  config.add_task_config(task);
  {
    auto handler = std::make_unique<rep_sps_iis_config_scheduler_handler>(config, 12);
    // Suspended: it polls every second and registers nothing.
    ASSERT_TRUE(clock.clock().await_waiting(1));
    EXPECT_EQ(env.polls.load(), 1);
    clock.advance(1);
    ASSERT_TRUE(ha_test::wait_for([&] { return env.polls.load() == 2; }));
    ASSERT_TRUE(clock.clock().await_waiting(1));
    EXPECT_FALSE(handler->started_up());
    EXPECT_EQ(handler->scheduler_id(), 0u);
    EXPECT_EQ(env.log.count("manager"), 0u);
    // Set before the clock moves, so the poll at 00:30:00 is the first to see the scenario
    // running.
    env.running = true;
    clock.advance(1);
    ASSERT_TRUE(ha_test::wait_for([&] { return handler->started_up(); }));
    // The start itself makes one run, without waiting for a weekly point.
    EXPECT_EQ(env.log.count("manager"), 1u);
    EXPECT_NE(handler->scheduler_id(), 0u);
    // The weekly points: at 01:00, then each hour.
    EXPECT_EQ(clock.await_idle(), 1800);
    clock.advance(1800);
    ASSERT_TRUE(ha_test::wait_for([&] { return env.log.count("manager") == 2; }));
    clock.await_idle();
    // A point while a run is under way skips it.
    {
      std::lock_guard<std::mutex> l(env.gate_m);
      env.gate_open = false;
      // Earlier runs left this true; unless it is reset, the wait below would return before the
      // direct run has reached the gate.
      env.in_run = false;
    }
    // Runs on a thread of its own because it will block at the closed gate, while this thread has
    // to go on and add the competing task.
    std::thread direct([&] { config.do_sps_iis_config_replication(12); });
    {
      std::unique_lock<std::mutex> l(env.gate_m);
      env.gate_cv.wait(l, [&] { return env.in_run; });
    }
    trace_capture_c trace;
    config.add_sps_iis_config_replication_task(12);
    EXPECT_TRUE(trace.holds("Another backup task of SPS CONFIG for scenario [12] is in progress."));
    // Must come before the join: the direct run cannot finish while the gate is shut.
    env.open_gate();
    direct.join();
    // Three runs: the start, the 01:00 point and the direct one. The refused task added none.
    EXPECT_EQ(env.log.count("manager"), 3u);
    handler.reset();
  }
  // Removed with the handler: later points run nothing.
  clock.advance(7200);
  EXPECT_EQ(env.log.count("manager"), 3u);
}

// A period of 0 and one that is not a number act alike: the handler counts as started, yet it has
// no scheduler id and makes no run. With no setting at all the period is 10.
TEST_F(sps_config_test, no_period_no_run_and_the_thread_still_ends) {
  for (const char* period : {"0", "often"}) {
    SCOPED_TRACE(period);
    engine_cfg(std::string("SpsIisConfigSyncPeriod = ") + period + "\n");
    env.log.calls.clear();
    env.running = true;
    week_scheduler_runner_c runner("sps test runner");
    env.the_runner = &runner;
    rep_sps_iis_config_c config(&env);
    config.add_task_config(task);
    rep_sps_iis_config_scheduler_handler handler(config, 12);
    ASSERT_TRUE(ha_test::wait_for([&] { return handler.started_up(); }));
    EXPECT_EQ(handler.scheduler_id(), 0u);
    EXPECT_EQ(env.log.count("manager"), 0u);
  }
  no_engine_cfg();
  EXPECT_EQ(rep_sps_iis_config_c::get_sync_period(), 10u);
}

TEST_F(sps_config_test, a_polling_handler_ends_when_destroyed) {
  env.running = false;
  rep_sps_iis_config_c config(&env);
  auto handler = std::make_unique<rep_sps_iis_config_scheduler_handler>(config, 12);
  ASSERT_TRUE(ha_test::wait_for([&] { return env.polls.load() >= 1; }));
  // Its poll waits on the stop event: the destruction ends it.
  handler.reset();
  EXPECT_EQ(env.log.count("manager"), 0u);
}

TEST_F(sps_config_test, a_received_package_replaces_an_older_one_only) {
  const std::string received = _root + "/spool_sps_config_12_2.zkgz";
  // Written once and used by every case, so keeping a package must leave the received file in
  // place; the last case still needs it.
  std::ofstream(received) << "new package";
  auto stored = [&](uint64_t s) { return env.restore + "/12_" + std::to_string(s) + ".zkgz"; };
  const struct {
    const char* name;
    uint64_t saved, stamp;
    bool kept;
  } cases[] = {
      {"the first one", 0, 100, true},
      {"an equal one", 100, 100, false},
      {"an older one", 100, 90, false},
      {"a newer one", 100, 120, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env.restore);
    ASSERT_TRUE(plat::make_dirs(env.restore));
    if (c.saved) std::ofstream(stored(c.saved)) << "old package";
    env.saved = c.saved;
    rep_sps_iis_config_c config(&env);
    EXPECT_EQ(config.on_received_package(false, 12, received, c.stamp), c.kept);
    // In the equal case a file named for stamp 100 exists already, but it is the old package;
    // comparing the stamps keeps it from passing as a newly kept one.
    EXPECT_EQ(std::filesystem::exists(stored(c.stamp)) && c.stamp != c.saved, c.kept);
    // The saved one goes only when the newer one was kept.
    if (c.saved) {
      EXPECT_EQ(std::filesystem::exists(stored(c.saved)), !c.kept);
    }
  }
  // Kind 18 restores whatever the copy gave; without a restore directory nothing at all.
  env.log.calls.clear();
  env.saved = 500;
  rep_sps_iis_config_c config(&env);
  // Stamp 400 is older than the saved 500, so the result is false, yet the restore is still called
  // once.
  EXPECT_FALSE(config.on_received_package(true, 12, received, 400));
  EXPECT_EQ(env.log.count("restore"), 1u);
  env.restore_ok = false;
  EXPECT_FALSE(config.on_received_package(true, 12, received, 600));
  EXPECT_EQ(env.log.count("restore"), 1u);
}

// The restore directory as the SharePoint configuration manager keeps it:
// the newest package of the scenario found there, every other one removed.
class manager_dir_env_c : public env_double_c {
 public:
  // The order of the chain matters: the path is filled in first, then used to look for the last
  // stamp. IIS packages get no directory here.
  bool restore_dir(bool iis, uint32_t scenario_id, std::string* d, uint64_t* last) override {
    return !iis && sps_config_mng_c::get_restore_path(d) && sps_config_mng_c::initialize_last_timestamp(scenario_id, *d, last);
  }
};

TEST_F(sps_config_test, received_packages_against_the_managers_restore_directory) {
  mix_n::forget_exe_dir();
  manager_dir_env_c real;
  const std::string dir = plat::host_path("SpsConfig/RestoreDir");
  ASSERT_TRUE(plat::make_dirs(dir));
  // Two valid stamps for scenario 7, two names whose stamp is not a plain number, and one package
  // of scenario 17. The last ends in "7_300.zkgz", so loose name matching would take 300 as the
  // newest stamp for 7.
  for (const char* n : {"7_100.zkgz", "7_200.zkgz", "7_abc.zkgz", "7_100x.zkgz", "17_300.zkgz"})
    std::ofstream(dir + "/" + n) << n;
  const std::string received = _root + "/spool_sps_config_7.zkgz";
  std::ofstream(received) << "received";
  rep_sps_iis_config_c config(&real);
  // 150 is newer than 100 but older than 200, so it is refused. The clean-up happens all the same:
  // only 200 remains for scenario 7, and 17 is untouched.
  EXPECT_FALSE(config.on_received_package(false, 7, received, 150));
  // Collected into a set, because directory iteration has no fixed order.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"7_200.zkgz", "17_300.zkgz"}));
  // 300 beats 200, so it takes that package's place. Scenario 17's equal stamp does not count
  // against it.
  EXPECT_TRUE(config.on_received_package(false, 7, received, 300));
  EXPECT_EQ(names(), (std::set<std::string>{"7_300.zkgz", "17_300.zkgz"}));
  mix_n::forget_exe_dir();
}

}  // namespace sps_test

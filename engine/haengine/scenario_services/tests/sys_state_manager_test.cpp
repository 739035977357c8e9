// The system-state manager: the answers of SaveSystemState and
// RestoreSystemState in their order of checks, the spool directory's length,
// the previous run's configuration, the backup monitor's one registration,
// the scheduled backup and the restore monitor's wait for synchronisation.
#include "scenario_services/sys_state_manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "generic_conf_fixture.h"
#include "haengine_notifier/notifier.h"
#include "replication/rep_spool.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "scenario_text.h"
#include "scenario_context_double.h"
#include "sys_state_test_support.h"
#include "tlog/zktr_api.h"
#include "transport/z_file.h"
#include "utl/stream.h"

namespace {

using sys_state_test::text_of;

// A received file's entry that tells how its last holder let it go.
class recorded_file_c : public spool_file_c {
 public:
  // The outcome pointer is borrowed: the int has to outlive the entry, because the destructor
  // writes to it. A test sets it to held before handing the entry over, so a value of held
  // afterwards means that nobody has destroyed the entry yet.
  recorded_file_c(const std::string& path, int* outcome) : spool_file_c(nullptr, path.c_str(), 1), _outcome(outcome) {}
  // The keep flag is read here, in the derived destructor, while the base part still exists. What
  // gets recorded is the holder's decision as the flag shows it; the disk itself is not looked at.
  ~recorded_file_c() override { *_outcome = _file_kept() ? kept : deleted; }
  static constexpr int held = 0, kept = 1, deleted = 2;

 private:
  int* _outcome;
};

// The scenario's context and the manager's delegate in one.
class scenario_double_c : public scenario_context_d, public system_state_delegate_i {
 public:
  // The host the next manager is made for.
  scenario_double_c& at(uint64_t index) {
    // Returns the scenario itself so that the host can be chosen inside a manager's constructor
    // call, as in manager(scenario.at(2), scenario, ...). One double thus serves managers of
    // different hosts, one after the other.
    host = index;
    return *this;
  }
  // A set running_check replaces the plain flag altogether. It runs on the thread that asks, so a
  // test can hold up a monitor thread inside this call.
  bool is_running() override { return running_check ? running_check() : running.load(); }
  bool out_of_band_sync() override { return out_of_band; }
  bool sync_state(int* type, int* state) override {
    *type = sync_type;
    *state = sync_state_value;
    return true;
  }
  uint32_t current_session() override { return 33; }
  // Kind 0 gives the configuration's name, any other kind a spool name with the extension of that
  // file type. Scenario 12 and id 2 with kind 0 give C:/conf/12_2.vkf, the name to which the
  // previous-run test adds ".prior".
  bool create_spool_file_name(int32_t kind, uint32_t scenario_id, uint64_t id, char* buffer, uint32_t) override {
    const std::string name =
        kind == 0 ? "C:/conf/" + std::to_string(scenario_id) + "_" + std::to_string(id) + ".vkf"
                  : "C:/spool/" + std::to_string(scenario_id) + "_" + std::to_string(id) + "." +
                        z_file_c::file_extension(kind);
    snprintf(buffer, 4096, "%s", name.c_str());
    return true;
  }
  // The file is recorded before can_send is consulted, so a refused send shows up in the list as
  // well. Tests that count files must not read an entry as proof of delivery.
  bool send_file(z_file_c& file) override {
    std::lock_guard<std::mutex> l(m);
    utl_stream_c s;
    file.data()->save_to_stream(s, false);
    // An empty stream may give a null c_str(), and a std::string must not be built from null,
    // hence the fallback to an empty text.
    files.emplace_back(file.type(), s.c_str() ? s.c_str() : "");
    return can_send;
  }
  void send_command(z_command_c& command) override {
    std::lock_guard<std::mutex> l(m);
    utl_stream_c s;
    command.data()->save_to_stream(s, false);
    commands.emplace_back(command.get_type(), s.c_str() ? s.c_str() : "");
  }
  void notify(const char* id, const std::vector<std::string>& params) override {
    {
      // The lock covers the recording alone and is gone before on_notify runs. A hook may wait for
      // another thread, and that thread could need this same mutex to record or read something.
      std::lock_guard<std::mutex> l(m);
      notices.push_back(std::string(id) + " " + text_of(id, params));
    }
    if (on_notify) on_notify();
  }
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> l(m);
    std::vector<std::string> out;
    // Each notice is stored as the identifier, a blank and the full text, so cutting at the first
    // blank leaves the identifier: "SR00498 some text" gives "SR00498".
    for (const std::string& n : notices) out.push_back(n.substr(0, n.find(' ')));
    return out;
  }
  // Set before the manager starts: what the scenario answers instead, and
  // what a notification does besides being recorded.
  std::function<bool()> running_check;
  std::function<void()> on_notify;
  // These flags and the two synchronisation values below are atomic because tests change them
  // while a monitor thread is already polling them. The two hooks above are plain objects and
  // therefore have to be set before such a thread starts.
  std::atomic<bool> running{true}, out_of_band{false}, can_send{true};
  std::atomic<int> sync_type{3}, sync_state_value{0};
  std::mutex m;
  std::vector<std::pair<int32_t, std::string>> files, commands;
  std::vector<std::string> notices;
};

using manager_conf_c = sys_state_test::conf_c;

// Builds a configuration fragment in which the spool directory is nested inside the retain flag.
// The tests pass it as the second argument of the configuration and pair it with a manager for
// host 2; the protection fragment below goes first and is paired with host 1.
std::string retained(const std::string& dir) {
  return "<data label=\"RetainSystemState\" val=\"True\" type=\"Bool\"><data label=\"SysStateSpoolDirectory\" val=\"" +
         dir + "\" type=\"DefFullPath\"/></data>";
}

const char* protection =
    "<data label=\"SystemStateProtection\" val=\"True\" type=\"Bool\">"
    "<object label=\"SchedulerSysState\" id=\"400\" status=\"True\"><title label=\"WeekDays\">"
    "<data label=\"Sun\" val=\"0:00\" type=\"Text\"/><data label=\"Mon\" val=\"0:00\" type=\"Text\"/>"
    "</title><data label=\"ExcludeDates\" val=\"Date\" type=\"MultiEntry\"/></object></data>";

// The scenario is a member of the fixture while managers are locals of the test bodies, so each
// manager is destroyed before the scenario it refers to. Tests that add a local scenario or worker
// declare it ahead of the manager for the same reason.
class manager_test : public sys_state_test::stub_fixture {
 protected:
  void SetUp() override {
    stub_fixture::SetUp();
    // The tick is a static shared by all monitors in the process. At 5 ms a monitor polls many
    // times within a short wait; TearDown puts 1000 back so that later tests in the same process
    // do not inherit the fast tick.
    rep_sys_state_thread_c::tick_ms = 5;
  }
  void TearDown() override {
    rep_sys_state_thread_c::tick_ms = 1000;
    // Loading a scenario file starts the notifier.
    notifier_c::done();
    stub_fixture::TearDown();
  }
  scenario_double_c scenario;
};

// One row of the table of commands. The host here is the one the manager is made for, whereas the
// host the command is aimed at travels in items as HostIndex; the replica rows differ from the
// good ones in this field alone.
struct command_case_s {
  const char* name;
  int32_t type;
  uint64_t host;  // of the manager
  bool running;
  std::vector<std::pair<std::string, std::string>> items;  // name, value ("#n" a 64-bit number)
  int state;                                               // 0: the answer is dropped
  std::string id;
  std::vector<std::string> params;
};

// Most rows break one condition, so the state tells which check answered. The order shows where
// two are broken at once: with running false and HostIndex 9 the expected state is 4 and not 2, so
// the host is looked up before the running test.
TEST_F(manager_test, command_answers_in_their_order_of_checks) {
  const std::vector<std::pair<std::string, std::string>> save_all = {{"SessionID", "5"}, {"HostIndex", "#2"}};
  // The target path is a single blank on purpose: it counts as a value that is present, while the
  // row with an empty target expects the same state 9 as a missing item.
  const std::vector<std::pair<std::string, std::string>> rest_all = {
      {"File", "C:/spool/12_260101000000.0.11"},
      {"HostIndex", "#2"},
      {"reboot_after_recvoery_system_state", "false"},
      {"system_state_recovery_target_path", " "}};
  // The list is taken by value, so a row gets its own shortened copy and the complete list stays
  // intact for the rows after it.
  auto without = [](std::vector<std::pair<std::string, std::string>> items, const std::string& name) {
    std::erase_if(items, [&](const auto& i) { return i.first == name; });
    return items;
  };
  // Replaces the value of an item that is already there. A name that does not occur changes
  // nothing and adds nothing, so a misspelt name would leave a row with the good values.
  auto with = [](std::vector<std::pair<std::string, std::string>> items, const std::string& name,
                 const std::string& value) {
    for (auto& i : items)
      if (i.first == name) i.second = value;
    return items;
  };
  const char* save = "SaveSystemState";
  const char* rest = "RestoreSystemState";
  // The order of rows matters at the end: the sent files are cleared for every row, and the checks
  // after the loop look at what the last row left. The restore that is sent to the replica
  // therefore has to stay last.
  const command_case_s cases[] = {
      {"save without a session", z_cmd::save_system_state, 1, true, without(save_all, "SessionID"), 9, "ER00091",
       {save, "SessionID"}},
      {"save without a host index", z_cmd::save_system_state, 1, true, without(save_all, "HostIndex"), 9, "ER00091",
       {save, "HostIndex"}},
      {"save for a host the scenario lacks", z_cmd::save_system_state, 1, false, with(save_all, "HostIndex", "#9"), 4,
       "ER00423", {"9"}},
      {"save while not running", z_cmd::save_system_state, 1, false, save_all, 2, "ER00170", {save}},
      {"save on a replica", z_cmd::save_system_state, 2, true, save_all, 3, "ER00211", {save}},
      {"save queued: no answer here", z_cmd::save_system_state, 1, true, save_all, 0, "", {}},
      {"restore without a file", z_cmd::restore_system_state, 1, true, with(rest_all, "File", ""), 9, "ER00091",
       {rest, "File"}},
      {"restore without a host index", z_cmd::restore_system_state, 1, true, without(rest_all, "HostIndex"), 9,
       "ER00091", {rest, "HostIndex"}},
      {"restore for a host the scenario lacks", z_cmd::restore_system_state, 1, true,
       with(rest_all, "HostIndex", "#9"), 4, "ER00423", {"9"}},
      {"restore while not running", z_cmd::restore_system_state, 1, false, rest_all, 2, "ER00170", {rest}},
      {"restore on a replica", z_cmd::restore_system_state, 2, true, rest_all, 3, "ER00211", {rest}},
      {"restore without the reboot flag", z_cmd::restore_system_state, 1, true,
       without(rest_all, "reboot_after_recvoery_system_state"), 9, "ER00091",
       {rest, "reboot_after_recvoery_system_state"}},
      {"restore with an empty target", z_cmd::restore_system_state, 1, true,
       with(rest_all, "system_state_recovery_target_path", ""), 9, "ER00091",
       {rest, "system_state_recovery_target_path"}},
      {"restore sent to the replica: no answer here", z_cmd::restore_system_state, 1, true, rest_all, 0, "", {}},
  };
  // With this script the library accepts a job and never calls back. The queued save thus cannot
  // finish during a later row and add a notice there; it is aborted at the end of the test.
  script("callback=never\n");
  manager_conf_c conf;
  system_state_c worker(&runtime, settings());
  for (const command_case_s& t : cases) {
    SCOPED_TRACE(t.name);
    scenario.notices.clear();
    scenario.files.clear();
    scenario.running = t.running;
    // A new manager for each row keeps one command's effects out of the next. The worker is
    // shared, and being declared outside the loop it outlives them all.
    rep_system_state_manager_c manager(scenario.at(t.host), scenario, conf.get(), &worker, nullptr);
    z_command_c command(t.type, 'R', t.host);
    command.set_from_id(7);  // the management side
    command.set_id(41);
    for (const auto& [name, value] : t.items) {
      // Values are stored with a type, so the text from the table has to be turned into the right
      // one first: "#2" becomes the 64-bit number 2, "false" a bool, SessionID an unsigned int,
      // and the rest, including an empty File, stays text.
      if (value.rfind("#", 0) == 0)
        command.data()->add_generic_value(name.c_str(), std::stoull(value.substr(1)));
      else if (value == "false")
        command.data()->add_generic_value(name.c_str(), false);
      else if (name == "SessionID")
        command.data()->add_generic_value(name.c_str(), static_cast<unsigned int>(std::stoul(value)));
      else
        command.data()->add_generic_value(name.c_str(), value.c_str());
    }
    std::unique_ptr<z_command_c> answer;
    manager.on_receive_command(command, answer);
    if (!t.state) {
      EXPECT_FALSE(answer);
      EXPECT_TRUE(scenario.notices.empty());
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_answer());
    // Starts as true, the opposite of what is expected, so a lookup that leaves the variable
    // untouched cannot pass for a refusal. The state starts at 0 for the same reason, since no
    // answered row expects 0.
    bool result = true;
    int state = 0;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(answer->data()->get_generic_value("State", state));
    EXPECT_EQ(state, t.state);
    // Comparing the whole list checks the text and also that there is exactly one notice: a
    // command that fails one check must not go on to report a second.
    EXPECT_EQ(scenario.notices, (std::vector<std::string>{t.id + " " + text_of(t.id.c_str(), t.params)}));
    EXPECT_TRUE(scenario.files.empty());
  }
  // The restore request went to the replica as a SysStateRest file with the answer's text.
  ASSERT_EQ(scenario.files.size(), 1u);
  EXPECT_EQ(scenario.files[0].first, zft_sys_state_rest);
  EXPECT_NE(scenario.files[0].second.find("RestSysState"), std::string::npos);
  // The received-values fuzz target starts from this request as the replica gets it.
  const std::string seed = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                           "/fuzz/corpus/sys_state_values/restore_request";
  // The seed's path is this source file's path cut at its last "/tests/", which leads to the fuzz
  // directory beside tests. If the file cannot be opened, the text read is empty and the
  // comparison below fails, naming the path.
  std::ifstream in(seed, std::ios::binary);
  const std::string seeded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The seed is one byte of value 1 followed by the request's text. A change to what the request
  // carries or how it is written fails here until the seed is brought in line with it.
  EXPECT_EQ(seeded, std::string(1, '\x01') + scenario.files[0].second) << seed;
  // Ends the save that was queued in the loop and will get no callback under this script, before
  // the worker goes out of scope. The 12 is the scenario's number.
  worker.abort_system_state_task(12);
}

// A request the manager cannot hand on is answered at once with state 10:
// a backup without the library, a restore whose request cannot be sent.
TEST_F(manager_test, a_request_that_is_not_handed_on_answers_state_10) {
  manager_conf_c conf;
  system_state_c worker(&runtime, settings("absent-sysstate.dll"));
  for (const int32_t type : {z_cmd::save_system_state, z_cmd::restore_system_state}) {
    SCOPED_TRACE(type);
    // Only the restore depends on this, as its request travels as a file. The save fails for the
    // other reason, the library name that cannot be loaded, so the two rounds reach state 10 by
    // different paths.
    scenario.can_send = false;
    rep_system_state_manager_c manager(scenario.at(1), scenario, conf.get(), &worker, nullptr);
    z_command_c command(type, 'R', 1);
    command.set_from_id(7);
    // The suffix matters: it selects the 64-bit form that the manager looks up for HostIndex, as
    // the "#" does in the table of the test above. SessionID is likewise given as unsigned.
    command.data()->add_generic_value("HostIndex", 2ull);
    if (type == z_cmd::save_system_state) {
      command.data()->add_generic_value("SessionID", 5u);
    } else {
      command.data()->add_generic_value("File", "C:/spool/12_260101000000.0.11");
      command.data()->add_generic_value("reboot_after_recvoery_system_state", false);
      command.data()->add_generic_value("system_state_recovery_target_path", " ");
    }
    std::unique_ptr<z_command_c> answer;
    manager.on_receive_command(command, answer);
    ASSERT_TRUE(answer);
    bool result = true;
    int state = 0;
    EXPECT_TRUE(answer->data()->get_generic_value("Result", result));
    EXPECT_FALSE(result);
    EXPECT_TRUE(answer->data()->get_generic_value("State", state));
    EXPECT_EQ(state, 10);
  }
}

TEST_F(manager_test, the_spool_directory_name_is_bounded) {
  for (const size_t length : {size_t(4095), size_t(4096)}) {
    SCOPED_TRACE(length);
    scenario.notices.clear();
    // "C:/" takes three characters, so the rest is filled up to the wanted total: 3 + 4092 = 4095
    // is the longest name accepted, and one more is refused with a notice that states the limit.
    const std::string dir = "C:/" + std::string(length - 3, 'd');
    manager_conf_c conf("", retained(dir));
    rep_system_state_manager_c manager(scenario.at(2), scenario, conf.get(), nullptr, nullptr);
    EXPECT_EQ(manager._check_spool_config(), length == 4095);
    EXPECT_EQ(scenario.notices.size(), length == 4095 ? 0u : 1u);
    if (length == 4096) {
      EXPECT_EQ(scenario.notices[0], "ER00637 " + text_of("ER00637", {"4095"}));
    }
  }
}

TEST_F(manager_test, the_previous_runs_configuration_is_merged_then_deleted) {
  manager_conf_c current("", retained("C:/d2"));
  // The previous run's file is read through the engine's configurator.
  ASSERT_TRUE(generic_conf_test::shared_generic_conf());
  std::unique_ptr<scenario_conf_c> prior(scenario_conf_c::create_new_scenario());
  ASSERT_TRUE(prior);
  // The replica is added only where a new scenario does not already have host 2. The index
  // returned must be 2, because the rows below and the file name 12_2 rely on it.
  if (!prior->has_host(2)) {
    ASSERT_EQ(prior->add_replica(1), 2u);
  }
  ASSERT_TRUE(prior->set_host_data(host_row::retain_system_state, 2, vkf_value_c("True")));
  ASSERT_TRUE(prior->set_host_data(host_row::sys_state_spool_directory, 2, vkf_value_c("C:/d1")));
  place("d1/12_260101000000.0.11");
  {
    // Without a ".prior" file nothing moves.
    rep_system_state_manager_c manager(scenario.at(2), scenario, current.get(), nullptr, nullptr);
    // This first manager lives in its own block and is gone before the ".prior" file is written.
    // It shows that a configured directory that differs from where snapshots lie is not enough by
    // itself to move them.
    ASSERT_TRUE(manager.start_system_state_protect());
    EXPECT_TRUE(exists(host("d1/12_260101000000.0.11")));
    EXPECT_TRUE(manager.snapshots());
  }
  // The directory has to exist before the previous configuration can be saved into it.
  std::filesystem::create_directories(host("conf"));
  ASSERT_TRUE(prior->save_signed("C:/conf/12_2.vkf.prior"));
  rep_system_state_manager_c manager(scenario.at(2), scenario, current.get(), nullptr, nullptr);
  ASSERT_TRUE(manager.start_system_state_protect());
  // The old configuration named C:/d1 and the current one C:/d2, so the start has to carry the
  // snapshot over. The checks cover both ends of the move and then the file that triggered it,
  // which must not be there to be merged again at the next start.
  EXPECT_TRUE(exists(host("d2/12_260101000000.0.11")));
  EXPECT_FALSE(exists(host("d1/12_260101000000.0.11")));
  EXPECT_FALSE(exists(host("conf/12_2.vkf.prior")));
}

TEST_F(manager_test, the_backup_monitor_registers_the_schedule_once_the_scenario_runs) {
  manager_conf_c conf(protection);
  week_scheduler_runner_c runner("sysstate test runner");
  // Set before the start, so that the monitor's first ticks find a scenario that is not running.
  // Otherwise it could register its schedule before the waiting is tested.
  scenario.running = false;
  rep_system_state_manager_c manager(scenario.at(1), scenario, conf.get(), nullptr, &runner);
  ASSERT_TRUE(manager.start_system_state_protect());
  ASSERT_TRUE(manager.monitor());
  // Out of band: still waiting.
  scenario.out_of_band = true;
  // The out-of-band flag is raised before this one. In the other order a tick between the two
  // stores could see a running scenario without a synchronisation out of band, and register too
  // early.
  scenario.running = true;
  EXPECT_FALSE(manager.monitor()->ended());
  EXPECT_EQ(manager.monitor()->schedule_id(), 0u);
  scenario.out_of_band = false;
  ASSERT_TRUE(ha_test::wait_for([&] { return manager.monitor()->ended(); }));
  EXPECT_NE(manager.monitor()->schedule_id(), 0u);
  EXPECT_TRUE(runner.scheduler_has_time_table(manager.monitor()->schedule_id()));
  EXPECT_EQ(scenario.ids(), (std::vector<std::string>{"SR00498"}));
  // The number is copied before the stop, because the stop takes the monitor away from the manager
  // and there would be nothing left to ask for it.
  const uint64_t id = manager.monitor()->schedule_id();
  manager._stop_system_state_protect();
  EXPECT_FALSE(runner.scheduler_has_time_table(id));
}

// A stop that comes while the backup monitor is registering its schedule:
// the registration goes with the monitor, never left to call it back.
TEST_F(manager_test, a_stop_during_the_registration_leaves_no_schedule) {
  manager_conf_c conf(protection);
  week_scheduler_runner_c runner("sysstate test runner");
  rep_system_state_manager_c manager(scenario.at(1), scenario, conf.get(), nullptr, &runner);
  // The monitor sees the scenario run only once the stop has taken it from the manager.
  std::atomic<bool> asked{false};
  // Holds the monitor's thread inside its running test until the manager no longer has the
  // monitor, and then answers true. The thread thus goes on towards registering while the stop is
  // already under way, which is the interleaving under test.
  scenario.running_check = [&] {
    asked = true;
    return ha_test::wait_for([&] { return manager.monitor() == nullptr; });
  };
  ASSERT_TRUE(manager.start_system_state_protect());
  // The stop must not come before the monitor is inside the running test; it could otherwise end
  // the thread early and the race would not take place.
  ASSERT_TRUE(ha_test::wait_for([&] { return asked.load(); }));
  manager._stop_system_state_protect();
  // Waits for something that must not happen, so a passing run takes the full 1.5 seconds. The
  // time gives a late registration the chance to show itself.
  EXPECT_FALSE(ha_test::wait_for([&] { return runner.first_pending_scheduler_id() != 0; },
                                 std::chrono::milliseconds(1500)));
}

// The spool's rules and the confirmation of a received snapshot run without
// the manager's lock: the receiving side, which asks the manager for the
// spool, is not held up meanwhile.
TEST_F(manager_test, a_received_snapshot_is_handled_outside_the_managers_lock) {
  manager_conf_c conf("", retained("C:/ss"));
  rep_system_state_manager_c manager(scenario.at(2), scenario, conf.get(), nullptr, nullptr);
  ASSERT_TRUE(manager.start_system_state_protect());
  std::thread asker;
  std::atomic<bool> answered{false};
  bool in_time = false;
  // The hook runs in the middle of the manager's handling of the file. It asks for the snapshots
  // from a second thread, since a call from the same thread would say nothing about others being
  // held up. The wait is bounded, so a lock that is held shows as in_time false and not as a hang.
  scenario.on_notify = [&] {
    asker = std::thread([&] {
      manager.snapshots();
      answered = true;
    });
    in_time = ha_test::wait_for([&] { return answered.load(); });
  };
  z_data_c values;
  values.add_generic_value("Timestamp", 1767225600u);
  values.add_generic_value("SystemStateSnapshotLength", 3ll);
  manager.on_received_file(zft_system_state, &values, nullptr);
  // Cleared before the join: a further notification would assign to a thread that is still
  // joinable, which ends the program.
  scenario.on_notify = nullptr;
  ASSERT_TRUE(asker.joinable());
  asker.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(scenario.ids(), (std::vector<std::string>{"IR00592"}));
}

TEST_F(manager_test, a_scheduled_backup_waits_for_no_synchronisation) {
  manager_conf_c conf;
  rep_system_state_manager_c manager(scenario.at(1), scenario, conf.get(), nullptr, nullptr);
  rep_sys_state_thread_c monitor(&manager);
  // The thread is stopped so that it does nothing of its own; the test then calls the schedule's
  // function directly, with the monitor as its argument.
  monitor.stop();
  scenario.sync_type = 1;
  scenario.sync_state_value = 2;
  rep_sys_state_thread_c::_add_system_state_backup_task(&monitor);
  EXPECT_TRUE(scenario.commands.empty());
  EXPECT_EQ(scenario.ids(), (std::vector<std::string>{"SR00497"}));
  // With type 1, state 2 made the backup be skipped with a notice and without a command; state 5
  // lets it through. The command then carries 33, the session number the scenario double reports.
  scenario.sync_state_value = 5;
  rep_sys_state_thread_c::_add_system_state_backup_task(&monitor);
  ASSERT_EQ(scenario.commands.size(), 1u);
  EXPECT_EQ(scenario.commands[0].first, z_cmd::save_system_state);
  EXPECT_NE(scenario.commands[0].second.find("33"), std::string::npos) << scenario.commands[0].second;
}

TEST_F(manager_test, a_restore_waits_for_the_end_of_synchronisation) {
  script("");
  manager_conf_c conf;
  system_state_c worker(&runtime, settings());
  rep_system_state_manager_c manager(scenario.at(2), scenario, conf.get(), &worker, nullptr);
  z_command_c answer = sys_state_test::answer_of(z_cmd::restore_system_state);
  const std::string text = system_state_c::cmnd_answer_to_stream(answer);
  // Builds the values of a request afresh for a given host, so that the two requests below differ
  // in HostIndex alone. The answer's text travels inside as RestSysState.
  auto values = [&](unsigned long long host) {
    auto d = std::make_unique<z_data_c>();
    d->add_generic_value("ScenarioID", 12u);
    d->add_generic_value("SessionID", 33u);
    d->add_generic_value("HostIndex", host);
    d->add_generic_value("reboot_after_recvoery_system_state", false);
    d->add_generic_value("system_state_recovery_target_path", " ");
    d->add_generic_value("RestSysState", text.c_str());
    return d;
  };
  // Another host's request starts nothing here, and its file goes.
  place("spool/12_260101000000.0.11");
  int outcome = recorded_file_c::held;
  // The manager takes over the entry it is given. The request names host 3 while the manager is
  // for host 2, so the entry is let go with its file marked for deletion.
  manager.on_received_file(zft_sys_state_rest, values(3).get(), new recorded_file_c("C:/spool/12_260101000000.0.11", &outcome));
  EXPECT_FALSE(manager.monitor());
  EXPECT_EQ(outcome, recorded_file_c::deleted);
  scenario.sync_type = 1;
  scenario.sync_state_value = 2;
  // The synchronisation values are set before this call, so the new monitor finds a
  // synchronisation on its first tick. The outcome was deleted a moment ago, so kept proves that
  // this entry was let go too, with its file left for the restore.
  manager.on_received_file(zft_sys_state_rest, values(2).get(), new recorded_file_c("C:/spool/12_260101000000.0.11", &outcome));
  EXPECT_EQ(outcome, recorded_file_c::kept);
  ASSERT_TRUE(manager.monitor());
  // Three ticks of synchronisation: no restore yet.
  ASSERT_TRUE(ha_test::wait_for([&] { return manager.monitor()->ticks() >= 3; }));
  EXPECT_FALSE(manager.monitor()->ended());
  EXPECT_TRUE(calls().empty());
  scenario.sync_state_value = 5;
  ASSERT_TRUE(ha_test::wait_for([&] { return manager.monitor()->ended(); }));
  // The monitor's end is not the end of the restore, which the worker carries out; hence a second
  // wait, until the worker is idle, before the library's calls are counted.
  ASSERT_TRUE(ha_test::wait_for([&] { return runtime.command_count() == 2 && !worker.running(); }));
  ASSERT_EQ(calls().size(), 1u);
  // A search backwards from position 0 can match only at the start, so this tests for a prefix.
  // The log and argument fields that follow in the recorded line are left open.
  EXPECT_EQ(calls()[0].rfind("restore path=" + host("spool/12_260101000000.0.11"), 0), 0u) << calls()[0];
}

// A restore is a replica's: the master does not take a restore request, even
// one addressed to its own index, and keeps its backup monitor and schedule.
TEST_F(manager_test, the_master_takes_no_restore_request) {
  manager_conf_c conf(protection);
  week_scheduler_runner_c runner("sysstate test runner");
  rep_system_state_manager_c manager(scenario.at(1), scenario, conf.get(), nullptr, &runner);
  ASSERT_TRUE(manager.start_system_state_protect());
  ASSERT_TRUE(ha_test::wait_for([&] { return manager.monitor()->ended(); }));
  // The pointer and the schedule's number are kept to be compared after the request: a monitor
  // that had been replaced by another would still pass a mere test for null.
  rep_sys_state_thread_c* backup = manager.monitor();
  const uint64_t id = backup->schedule_id();
  ASSERT_NE(id, 0u);
  z_command_c answer = sys_state_test::answer_of(z_cmd::restore_system_state);
  z_data_c values;
  values.add_generic_value("ScenarioID", 12u);
  values.add_generic_value("SessionID", 33u);
  values.add_generic_value("HostIndex", 1ull);
  values.add_generic_value("reboot_after_recvoery_system_state", false);
  values.add_generic_value("system_state_recovery_target_path", " ");
  values.add_generic_value("RestSysState", system_state_c::cmnd_answer_to_stream(answer).c_str());
  place("spool/12_260101000000.0.11");
  int outcome = recorded_file_c::held;
  manager.on_received_file(zft_sys_state_rest, &values, new recorded_file_c("C:/spool/12_260101000000.0.11", &outcome));
  EXPECT_EQ(outcome, recorded_file_c::deleted);
  EXPECT_EQ(manager.monitor(), backup);
  EXPECT_EQ(manager.monitor()->schedule_id(), id);
  manager._stop_system_state_protect();
  EXPECT_FALSE(runner.scheduler_has_time_table(id));
}

TEST_F(manager_test, received_system_state_files_are_kept_only_when_retained) {
  place("ss/12_260101000000.0.11");
  for (const bool retain : {true, false}) {
    SCOPED_TRACE(retain);
    scenario.notices.clear();
    manager_conf_c conf("", retain ? retained("C:/ss") : "");
    rep_system_state_manager_c manager(scenario.at(2), scenario, conf.get(), nullptr, nullptr);
    ASSERT_TRUE(manager.start_system_state_protect());
    EXPECT_EQ(manager.snapshots() != nullptr, retain);
    z_data_c values;
    values.add_generic_value("Timestamp", 1767225600u);
    values.add_generic_value("SystemStateSnapshotLength", 3ll);
    manager.on_received_file(zft_system_state, &values, nullptr);
    EXPECT_EQ(scenario.ids(), retain ? std::vector<std::string>{"IR00592"} : std::vector<std::string>{});
  }
}

// A killed engine leaves the temporaries of snapshots it was receiving beside
// their names: a retaining replica's start removes this scenario's (regular
// files of the spool itself), and nothing else.
TEST_F(manager_test, a_start_removes_what_a_killed_engine_left_of_arriving_snapshots) {
  // A temporary's name is the snapshot's name, a dot, eight hexadecimal digits and ".part". The
  // entry with ".part" directly after the snapshot's name lacks the digits and therefore stays.
  struct entry_s {
    const char* name;
    bool stays;
  } entries[] = {
      {"12_260101000000.0.11.0000abcd.part", false},
      {"12_260101000000.0.13.00001234.part", false},
      {"12_260101000000.0.11", true},         // a snapshot
      {"12_260101000000.0.11.part", true},    // not a temporary of ours
      {"7_260101000000.0.11.0000abcd.part", true},  // another scenario's
  };
  for (const entry_s& e : entries) place(std::string("ss/") + e.name);
  // This directory and the symbolic link below carry names that fit the pattern in full, so only
  // their kind can save them. The link's target is checked too, as a removal that followed the
  // link would take a file outside the spool.
  std::filesystem::create_directories(host("ss/12_260101000000.1.11.00000001.part"));
  place("elsewhere/target");
  std::filesystem::create_symlink(host("elsewhere/target"), host("ss/12_260101000000.2.11.00000002.part"));
  manager_conf_c conf("", retained("C:/ss"));
  rep_system_state_manager_c manager(scenario.at(2), scenario, conf.get(), nullptr, nullptr);
  ASSERT_TRUE(manager.start_system_state_protect());
  for (const entry_s& e : entries) EXPECT_EQ(exists(host(std::string("ss/") + e.name)), e.stays) << e.name;
  EXPECT_TRUE(std::filesystem::is_directory(host("ss/12_260101000000.1.11.00000001.part")));
  EXPECT_TRUE(std::filesystem::is_symlink(host("ss/12_260101000000.2.11.00000002.part")));
  EXPECT_TRUE(exists(host("elsewhere/target")));
}

// The receiving side may still hold the snapshot list when protection stops
// (the scenario stops while a snapshot arrives): the list lasts until it is
// let go.
TEST_F(manager_test, a_snapshot_list_in_use_outlives_the_stop_of_protection) {
  manager_conf_c conf("", retained("C:/ss"));
  rep_system_state_manager_c manager(scenario.at(2), scenario, conf.get(), nullptr, nullptr);
  ASSERT_TRUE(manager.start_system_state_protect());
  // The shared pointer is what keeps the list alive. After the stop the manager hands out null,
  // while the calls on the held list must still work.
  const std::shared_ptr<system_state_snapshot_management_c> held = manager.snapshots();
  ASSERT_TRUE(held);
  manager._stop_system_state_protect();
  EXPECT_FALSE(manager.snapshots());
  EXPECT_TRUE(held->can_allocate_space_for_new_snapshot(0, zft_system_state));
  EXPECT_TRUE(held->insert_new_into_version_list(0, zft_system_state));
}

}  // namespace

namespace {

// A scenario whose running test does not come back while held.
class held_scenario_c : public scenario_double_c {
 public:
  bool is_running() override {
    // Set before the loop, so the test can tell that the monitor's thread is inside this call. The
    // false given after the release keeps the monitor from going on to its real work.
    entered = true;
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }
  std::atomic<bool> hold{true}, entered{false};
};

}  // namespace

// A monitor whose thread does not end within five waits of a second is traced
// and kept until it ends: nothing is freed under the thread.
TEST_F(manager_test, a_monitor_that_does_not_end_within_five_waits_is_traced_and_kept) {
  held_scenario_c held;
  manager_conf_c conf;
  rep_system_state_manager_c manager(held.at(1), held, conf.get(), nullptr, nullptr);
  // Making the monitor is enough to start its thread; the manager is not started and does not know
  // this monitor. The wait that follows makes sure the thread is stuck before the destruction
  // begins.
  auto monitor = std::make_unique<rep_sys_state_thread_c>(&manager);
  ASSERT_TRUE(ha_test::wait_for([&] { return held.entered.load(); }));
  // The trace goes to standard output: into a file read while the waits pass.
  const std::string out = std::filesystem::path(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") / "trace.out";
  // Empties the buffer before descriptor 1 is redirected; text still waiting in it would otherwise
  // end up in the trace file.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 1);
  zktr_set_verbose(1);
  std::atomic<bool> destroyed{false};
  // Destruction runs on a thread of its own because it blocks while the monitor's thread is held,
  // and this thread has to watch the trace and later release the hold.
  std::thread destroying([&] {
    monitor.reset();
    destroyed = true;
  });
  const bool traced = ha_test::wait_for(
      [&] {
        // The trace may sit in the stdio buffer, so it is flushed before each look at the file,
        // which is read again from its beginning every time. The limit of 120 seconds leaves ample
        // room above the five waits.
        std::fflush(stdout);
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("system state monitor thread fail to exit") != std::string::npos;
      },
      std::chrono::seconds(120));
  // Read before the hold is released: afterwards the destruction may finish at any moment and the
  // value would prove nothing.
  const bool kept = !destroyed.load();
  held.hold = false;
  destroying.join();
  zktr_set_verbose(0);
  // Flushed while descriptor 1 still leads to the file, then the saved output is put back. The
  // expectations come after that, so that their failures are printed to the real output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  EXPECT_TRUE(traced);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(destroyed.load());
}

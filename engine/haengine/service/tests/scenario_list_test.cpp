/*
 * Exercises how the scenario repository saves its list and id files and rebuilds scenarios from
 * them at a restart. The fixture pins the wall clock and finds the configuration directory; tests
 * then write a list by hand, restore it, and compare the scenarios, the commands sent and the
 * files left behind. Saving goes through static functions that reach the live repository, so a
 * test needs a repository holding scenarios before a save has anything to record. Scenarios are
 * taken out of the executor pool, so queued commands stay queued and states stay as they were set.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "generic_conf_fixture.h"
#include "platform/fault_fs.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_value.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "ha_core/zkha.h"
#include "stats/ha_stats.h"
#include "subsystem_doubles.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "test_process.h"

namespace {

// Seconds, as in the StopTime attributes, while the clock below answers in milliseconds. Stop ages
// in the restore test are counted back from this value, so the retention limit can be hit to the
// second.
constexpr int64_t now_s = 1'700'000'000;
int64_t fixed_clock() { return now_s * 1000; }

// Keeps what the restore hands to each scenario, and keeps it queued there.
class recording_repository_c : public replicators_repository_c {
 public:
  struct sent_s {
    uint32_t id;
    uint64_t host;
    z_command_c command;
  };
  // Copies in the order the restore sent them. Tests index into this, so they assert its size
  // first.
  std::vector<sent_s> sent;
  // Goes straight to the protected loader with a given directory, without the init() that
  // run_from_file() gets in the service tests.
  bool restore(const std::string& dir) { return _run_from_file(dir.c_str(), 0); }

 protected:
  // The executor has to leave the pool before the base class queues the command; otherwise a pool
  // thread could carry it out, and the queue lengths and pending states checked later would depend
  // on timing. The copy is taken before the command is handed on, so it shows what was sent.
  void _send_restore_command(replicator_c* scenario, z_command_c& command) override {
    rep_router_c::remove_executor(rep_router_c::replicator_pool, scenario->thread_provider());
    sent.push_back({scenario->scenario_id(), scenario->host_index(), z_command_c(command)});
    replicators_repository_c::_send_restore_command(scenario, command);
  }
};

class scenario_list_fixture : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    // The clock is process-wide, so TearDown has to put it back with nullptr or later tests would
    // run at the fixed time.
    plat::set_wall_clock(&fixed_clock);
    char dir[4096] = "";
    ASSERT_TRUE(replicators_repository_c::get_config_dir(dir, 0));
    config_dir = dir;
  }
  void TearDown() override {
    plat::set_wall_clock(nullptr);
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // A file that cannot be opened gives an empty string, not an error.
  static std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string list_path() const { return config_dir + "/cfg_list.xml"; }
  void write_list(const std::string& entries) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read as soon as the function returns.
    std::ofstream(list_path()) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Scenarios Version=\"16.5\">\n"
                               << entries << "</Scenarios>\n";
  }
  // "ScenarioID" -> the entry's attributes.
  std::map<uint32_t, std::map<std::string, std::string>> read_list() {
    std::map<uint32_t, std::map<std::string, std::string>> out;
    xml_tree_c tree;
    EXPECT_TRUE(tree.load(list_path().c_str()));
    if (!tree.root()) return out;
    EXPECT_STREQ(tree.root()->name(), "Scenarios");
    EXPECT_STREQ(tree.root()->attribute_text("Version"), "16.5");
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      std::map<std::string, std::string> a;
      for (size_t i = 0; i < c->attribute_count(); ++i)
        a[c->attribute_at(i)->get_label()] = c->attribute_at(i)->as_text();
      out[static_cast<uint32_t>(std::stoul(a["ScenarioID"]))] = a;
    }
    return out;
  }
  std::string config_dir;
};

// True only for a value that is present and true; an absent one and a false one look the same.
// Where the difference matters, tests pair this with has().
bool flag(z_command_c& c, const char* name) {
  bool v = false;
  return c.data()->get_generic_value(name, v) && v;
}
bool has(z_command_c& c, const char* name) { return c.data()->get_generic_value(name); }

}  // namespace

// Saves one scenario per combination of host, state and configuration and compares the attributes
// written. Host 1 is recorded as Master and host 2 as Replica, and a stopped scenario has no role
// at all.
TEST_F(scenario_list_fixture, SavedListRecordsEachInstanceByItsState) {
  replicators_repository_c repository;
  scenario_conf_c no_auto_sync;
  ASSERT_TRUE(no_auto_sync.set_scenario_data(110, vkf_value_c("False"), true));
  scenario_conf_c defaults;
  // A configuration without the AutoSynchronization item.
  scenario_conf_c bare(nullptr);
  // AutoRun depends on more than the configuration. Rows 11 and 13 share one configuration with
  // item 110 set to False: the running master 11 gets AutoRun False, but 13, suspended for a
  // reboot, gets True along with its session. Row 12 lacks the item and gets True. A suspended
  // replica (14) has AutoRun, a running one (15) does not.
  struct {
    uint32_t id;
    uint64_t host;
    int32_t state;
    bool pending;
    scenario_conf_c* conf;
    std::map<std::string, std::string> expected;  // "" : must be absent
  } cases[] = {
      {11, 1, scenario_stats_c::st_running, false, &no_auto_sync,
       {{"State", "Running"}, {"Role", "Master"}, {"AutoRun", "False"}, {"StopReason", ""}}},
      {12, 1, scenario_stats_c::st_running, false, &bare, {{"Role", "Master"}, {"AutoRun", "True"}}},
      {13, 1, scenario_stats_c::st_suspend_on_reboot, false, &no_auto_sync,
       {{"AutoRun", "True"}, {"SessionID", "77"}}},
      {14, 2, scenario_stats_c::st_suspend, false, &defaults,
       {{"Role", "Replica"}, {"AutoRun", "True"}, {"SessionID", "77"}}},
      {15, 2, scenario_stats_c::st_running, false, &defaults, {{"Role", "Replica"}, {"AutoRun", ""}}},
      {16, 2, scenario_stats_c::st_stop, false, &defaults,
       {{"State", "Stop"}, {"StopReason", "ByUser"}, {"StopTime", "1234"}, {"Role", ""}, {"AutoRun", ""}}},
      {17, 1, scenario_stats_c::st_running, true, &defaults, {}},
  };
  for (auto& c : cases) {
    replicator_c* r = repository.create_replicator(c.id, c.host);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(c.conf);
    r->stats.set_state(c.state, c.pending);
    // Set on every row, though the table expects SessionID only for the suspended ones, 13 and 14.
    r->stats.set_session_id(77);
    if (c.state == scenario_stats_c::st_stop) {
      r->stats.set_stop_reason(scenario_stats_c::sr_by_user);
      r->stats.set_timestamp(1234);
    }
  }
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  auto list = read_list();
  // A Run not yet carried out is not recorded.
  EXPECT_EQ(list.count(17), 0u);
  // Seven rows less the pending 17.
  EXPECT_EQ(list.size(), 6u);
  for (auto& c : cases) {
    if (c.pending) continue;
    auto& entry = list[c.id];
    EXPECT_EQ(entry["HostIndex"], std::to_string(c.host)) << c.id;
    EXPECT_EQ(entry["task_on_restart"], "False") << c.id;
    for (auto& [name, value] : c.expected) {
      if (value.empty()) {
        // Absence is tested with count(), because operator[] would insert an empty value and hide
        // the difference.
        EXPECT_EQ(entry.count(name), 0u) << c.id << " " << name;
      } else {
        EXPECT_EQ(entry[name], value) << c.id << " " << name;
      }
    }
  }
  // The configurations are declared after the repository and so are destroyed before it. Detaching
  // them here keeps the scenarios from pointing at dead objects during the repository's own
  // teardown.
  for (auto& c : cases) repository.get_replicator(c.id, c.host)->set_conf(nullptr);
}

TEST_F(scenario_list_fixture, EmptyTableKeepsTheListAndAFailedWriteIsReported) {
  std::ofstream(list_path()) << "previous";
  // No scenario exists yet, so the save succeeds without touching the file; a start that has
  // loaded nothing must not wipe the list.
  EXPECT_TRUE(replicators_repository_c::save_state_to_file(0));
  EXPECT_EQ(content_of(list_path()), "previous");

  replicators_repository_c repository;
  replicator_c* r = repository.create_replicator(21, 2);
  rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
  // Something the list cannot replace stands at its path.
  std::filesystem::remove(list_path());
  // A file cannot be renamed over a directory, and the child keeps a plain remove from clearing it
  // away, so the save has to report failure.
  std::filesystem::create_directories(list_path() + "/x");
  EXPECT_FALSE(replicators_repository_c::save_state_to_file(0));
  std::filesystem::remove_all(list_path());
  std::vector<std::string> left;
  // With the obstacle gone the directory must be empty: a failed save may not leave a temporary
  // file behind.
  for (auto& e : std::filesystem::directory_iterator(config_dir)) left.push_back(e.path().filename());
  // The streamed message is evaluated only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(left.empty()) << left.front();

  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  EXPECT_EQ(read_list()[21]["State"], "Stop");
}

TEST_F(scenario_list_fixture, RestoreBringsBackEachUsableEntry) {
  cfg_file_c cfg;
  const std::string spool_base = _root + "/spoolbase";
  cfg.add_value("SpoolDirectory", spool_base.c_str());
  // Spool directories are named by scenario id and host index, here for entries 2 and 8 of the
  // list.
  for (const char* dir : {"/spool/2_3", "/spool/8_3"}) plat::make_dirs(spool_base + dir);
  const int64_t day = 86400;
  // Nine entries around the limits. Thirty days are 2592000 seconds, so entry 2 stopped at
  // 1697408000, exactly at the retention time, and entry 8 one second later. Entry 3 has its role
  // in lower case, 4 has no host index and 9 has an unknown state.
  write_list(
      "<Scenario ScenarioID=\"1\" HostIndex=\"2\" State=\"Stop\" StopReason=\"ByCS\" StopTime=\"" +
      std::to_string(now_s - 29 * day) + "\" task_on_restart=\"True\"/>\n" +
      "<Scenario ScenarioID=\"2\" HostIndex=\"3\" State=\"Stop\" StopReason=\"ByUser\" StopTime=\"" +
      std::to_string(now_s - 30 * day) + "\"/>\n" +
      "<Scenario ScenarioID=\"8\" HostIndex=\"3\" State=\"Stop\" StopReason=\"ByUser\" StopTime=\"" +
      std::to_string(now_s - 30 * day + 1) + "\"/>\n" +
      "<Scenario ScenarioID=\"3\" HostIndex=\"1\" State=\"Running\" Role=\"master\" AutoRun=\"True\"/>\n"
      "<Scenario ScenarioID=\"4\" State=\"Running\" Role=\"Master\" AutoRun=\"True\"/>\n"
      "<Scenario ScenarioID=\"5\" HostIndex=\"2\" State=\"Running\" Role=\"Replica\"/>\n"
      "<Scenario started_by=\"admin\" ScenarioID=\"6\" HostIndex=\"1\" out_of_band_sync=\"False\" State=\"Running\" "
      "Role=\"Master\" AutoRun=\"True\"/>\n"
      "<Scenario ScenarioID=\"7\" HostIndex=\"2\" State=\"Suspend\" Role=\"Replica\" AutoRun=\"True\" "
      "SessionID=\"41\"/>\n"
      "<Scenario ScenarioID=\"9\" HostIndex=\"2\" State=\"Sleeping\"/>\n");
  recording_repository_c repository;
  ASSERT_TRUE(repository.restore(config_dir));

  // Stopped by the control service: back with that reason.
  replicator_c* by_cs = repository.get_replicator(1, 2);
  ASSERT_NE(by_cs, nullptr);
  EXPECT_EQ(by_cs->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_EQ(by_cs->stats.get_stop_reason(), scenario_stats_c::sr_by_cs);
  EXPECT_EQ(by_cs->stats.get_timestamp(), now_s - 29 * day);
  // Stopped for the retention time: dropped with its spool; a second younger stays on disk.
  EXPECT_EQ(repository.get_replicator(2, 3), nullptr);
  EXPECT_FALSE(std::filesystem::exists(spool_base + "/spool/2_3"));
  // Being younger than the retention time saves only the spool. A scenario the user stopped is not
  // brought back, unlike entry 1, which was stopped with ByCS.
  EXPECT_EQ(repository.get_replicator(8, 3), nullptr);
  EXPECT_TRUE(std::filesystem::exists(spool_base + "/spool/8_3"));
  // A wrong role, a missing host index or state skip only their entry.
  EXPECT_EQ(repository.get_replicator(3, 1), nullptr);
  // Searched by id alone, since an entry without a host index has no pair to look up.
  EXPECT_FALSE(repository.find_if([](replicator_c* r, void*) { return r->scenario_id() == 4; }, nullptr));
  EXPECT_EQ(repository.get_replicator(9, 2), nullptr);
  // A replica that ran waits for its master.
  replicator_c* replica = repository.get_replicator(5, 2);
  ASSERT_NE(replica, nullptr);
  EXPECT_EQ(replica->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_EQ(replica->stats.get_stop_reason(), scenario_stats_c::sr_auto_stop);
  EXPECT_EQ(replica->thread_provider()->queued_commands(), 0u);

  // Two commands for master 6 and one for suspended replica 7. Stopped scenario 1 and waiting
  // replica 5 are restored without any.
  ASSERT_EQ(repository.sent.size(), 3u);
  auto& run = repository.sent[0];
  EXPECT_EQ(run.id, 6u);
  EXPECT_EQ(run.command.get_type(), 1);
  EXPECT_TRUE(flag(run.command, "Auto"));
  // Starts at a value the command must not hold, so reading 0 proves that the field was stored.
  // The same goes for the id further down, which starts at 1.
  int sync_type = -1;
  EXPECT_TRUE(run.command.data()->get_generic_value("sync_type", sync_type));
  EXPECT_EQ(sync_type, 0);
  EXPECT_FALSE(flag(run.command, "out_of_band_sync"));
  utl_stream_c by;
  EXPECT_TRUE(run.command.data()->get_generic_value("started_by", by));
  EXPECT_STREQ(by.c_str(), "admin");
  EXPECT_FALSE(has(run.command, "HATimestamp"));
  // The run is followed by a second command because entry 6 has out_of_band_sync False. An entry
  // with True, like 15 in the damaged numbers test, gets the run alone.
  auto& sync = repository.sent[1];
  EXPECT_EQ(sync.id, 6u);
  EXPECT_EQ(sync.command.get_type(), 25);
  // Both checks are needed: the field must be present and must hold false.
  EXPECT_TRUE(has(sync.command, "ForceResyc"));
  EXPECT_FALSE(flag(sync.command, "ForceResyc"));
  unsigned long long id = 1;
  EXPECT_TRUE(sync.command.data()->get_generic_value("ID", id));
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(flag(sync.command, "resync_by_autorun_from_file"));
  EXPECT_NE(run.command.id(), sync.command.id());
  replicator_c* master = repository.get_replicator(6, 1);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->thread_provider()->queued_commands(), 2u);
  // Nothing executes the queue, so the master already answers running but is still marked pending.
  // Such a state is left out of a saved list, as row 17 of the first test shows.
  bool pending = false;
  EXPECT_EQ(master->stats.get_state(&pending), scenario_stats_c::st_running);
  EXPECT_TRUE(pending);

  auto& suspended = repository.sent[2];
  EXPECT_EQ(suspended.id, 7u);
  EXPECT_EQ(suspended.command.get_type(), 1);
  EXPECT_TRUE(flag(suspended.command, "SuspendMode"));
  EXPECT_FALSE(has(suspended.command, "Auto"));
  // The SessionID attribute of the entry travels as the command's ID, so the suspended session
  // keeps its number over the restart.
  unsigned int session = 0;
  EXPECT_TRUE(suspended.command.data()->get_generic_value("ID", session));
  EXPECT_EQ(session, 41u);
  EXPECT_EQ(repository.get_replicator(7, 2)->stats.get_state(), scenario_stats_c::st_suspend);

  // The list is written back with the restart task done.
  auto list = read_list();
  EXPECT_EQ(list[1]["task_on_restart"], "False");
  // All nine entries are still there, so skipping or dropping an entry at the restore does not
  // take it out of the file.
  EXPECT_EQ(list.size(), 9u);
  EXPECT_EQ(replicators_repository_c::get_host_index_in_cfg_file_by_id(6), 1u);
  // An id that is not in the list answers 0, which the damaged numbers test shows is no usable
  // host index.
  EXPECT_EQ(replicators_repository_c::get_host_index_in_cfg_file_by_id(99), 0u);
}

// A running replica whose is-alive checks were stopped by hand gets the
// suspension back at the restore, its pair in the forward scenario's order;
// an entry without the pair's ids or without the stop restores none.
TEST_F(scenario_list_fixture, ARunningReplicasManualIsAliveStopIsRestored) {
  write_list(
      "<Scenario ScenarioID=\"10\" HostIndex=\"2\" State=\"Running\" Role=\"Replica\" IsForwardScenario=\"True\" "
      "ReverseScenarioID=\"11\" IsAliveManualSuspend=\"True\"/>\n"
      "<Scenario ScenarioID=\"13\" HostIndex=\"2\" State=\"Running\" Role=\"Replica\" IsForwardScenario=\"False\" "
      "ReverseScenarioID=\"12\" IsAliveManualSuspend=\"True\"/>\n"
      "<Scenario ScenarioID=\"14\" HostIndex=\"2\" State=\"Running\" Role=\"Replica\" IsForwardScenario=\"True\" "
      "IsAliveManualSuspend=\"True\"/>\n"
      "<Scenario ScenarioID=\"16\" HostIndex=\"2\" State=\"Running\" Role=\"Replica\" IsForwardScenario=\"True\" "
      "ReverseScenarioID=\"17\"/>\n");
  recording_repository_c repository;
  ASSERT_TRUE(repository.restore(config_dir));
  // The forward scenario's id comes first. Entry 10 is forward with reverse 11, giving 10 and 11;
  // entry 13 is not forward and names 12, giving 12 and 13.
  const struct {
    uint32_t id;
    bool suspended;
    uint32_t first, second;
  } cases[] = {{10, true, 10, 11}, {13, true, 12, 13}, {14, false, 0, 0}, {16, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    replicator_c* r = repository.get_replicator(c.id, 2);
    ASSERT_NE(r, nullptr);
    ha_stats_c* ha = r->stats.get_ha_stats();
    // The HA statistics exist only where a suspension was restored, so for 14 and 16 the null
    // pointer is the expected result.
    ASSERT_EQ(ha != nullptr, c.suspended);
    if (!ha) continue;
    uint32_t reason = ha_stats_c::susp_none;
    EXPECT_FALSE(ha->is_alive_active(&reason));
    EXPECT_EQ(reason, ha_stats_c::susp_manual);
    // The pair is found by either of its ids: 10 is the first of its pair, 13 the second of its
    // own. The lookup hands out a reference that has to be released below.
    ha_host_stats_c* pair = ha_host_stats_c::get_host_stats(c.id);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->first_id(), c.first);
    EXPECT_EQ(pair->second_id(), c.second);
    pair->release();
  }
}

TEST_F(scenario_list_fixture, DamagedNumbersSkipOnlyTheirEntry) {
  // Each would otherwise come back as a master told to run.
  const struct {
    const char* id;
    const char* host;
  } damaged[] = {{"x", "1"}, {"-3", "1"}, {"4294967296", "1"}, {"11", "y"}, {"12", "0"}, {"13", "-1"},
                 {"14", "18446744073709551616"}};
  std::string entries;
  for (const auto& d : damaged)
    entries += std::string("<Scenario ScenarioID=\"") + d.id + "\" HostIndex=\"" + d.host +
               "\" State=\"Running\" Role=\"Master\" AutoRun=\"True\" out_of_band_sync=\"True\"/>\n";
  entries += "<Scenario ScenarioID=\"15\" HostIndex=\"1\" State=\"Running\" Role=\"Master\" AutoRun=\"True\" "
             "out_of_band_sync=\"True\"/>\n";
  write_list(entries);
  recording_repository_c repository;
  ASSERT_TRUE(repository.restore(config_dir));
  // Counts scenarios as well as commands, so a damaged entry may not even leave an idle scenario
  // behind.
  EXPECT_EQ(repository.count(), 1u);
  ASSERT_EQ(repository.sent.size(), 1u);
  EXPECT_EQ(repository.sent[0].id, 15u);
  EXPECT_EQ(repository.sent[0].host, 1u);
}

TEST_F(scenario_list_fixture, MissingOrBrokenListRestoresNothing) {
  recording_repository_c repository;
  // A missing list is an ordinary first start and counts as success. The cut-off document below is
  // treated the same way, so a damaged list does not stop the service from starting.
  EXPECT_TRUE(repository.restore(config_dir));
  std::ofstream(list_path()) << "<Scenarios><Scenario ScenarioID=\"1\"";
  EXPECT_TRUE(repository.restore(config_dir));
  EXPECT_EQ(repository.count(), 0u);
}

TEST_F(scenario_list_fixture, ApplicationServicesTakeTheirShareOfTheList) {
  // Declared before the repository, so the doubles outlive it; the repository is also released
  // explicitly at the end of the test.
  subsystem_doubles_c doubles;
  write_list("<Services><Custom/></Services><Scenario ScenarioID=\"5\" HostIndex=\"2\" State=\"Running\"/>\n");
  recording_repository_c repository;
  ASSERT_TRUE(repository.init());
  EXPECT_TRUE(repository.run_from_file());
  // The order matters: the layer gets its updater and its services before it reads its element,
  // and starts services only after that.
  EXPECT_EQ(doubles.calls(), (std::vector<std::string>{"db.set_cfg_list_updater", "db.set_services_in_cfg",
                                                       "db.from_xml", "db.start_services"}));
  EXPECT_NE(repository.get_replicator(5, 2), nullptr);
  doubles.clear_calls();
  // The layer writes its own element; one left empty is dropped.
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  EXPECT_EQ(doubles.count("db.to_xml"), 1);
  EXPECT_EQ(content_of(list_path()).find("Services"), std::string::npos);
  // Each scenario's monitored services reach the layer, then the extra ones given.
  scenario_conf_c monitoring;
  ptr_list_ct<service_entry_s> monitored;
  monitored.append(new service_entry_s("MSSQLSERVER", true, 0, false, "", 3));
  ASSERT_TRUE(monitoring.add_monitor_service_list(monitored));
  // Emptied before the save, so the name that reaches the layer can only come from the scenario's
  // configuration.
  monitored.remove_all();
  repository.get_replicator(5, 2)->set_conf(&monitoring);
  const std::vector<service_entry_s> extra = {{"Spooler", true, 0, false, "", 3}, {"W3SVC", false, 0, false, "", 2}};
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0, &extra));
  EXPECT_EQ(doubles.count("db.to_xml MSSQLSERVER Spooler W3SVC"), 1) << doubles.calls().back();
  // The configuration is destroyed before the repository, so it is detached first.
  repository.get_replicator(5, 2)->set_conf(nullptr);
  repository.release();
}

// A pair the HA core blocked (a failover took it over) is in the list, and
// the restore gives the block back before any record of the pair exists.
TEST_F(scenario_list_fixture, ABlockedHaPairStaysBlockedOverARestart) {
  subsystem_doubles_c doubles;
  write_list("<HABlocked ScenarioID=\"31\"/><Scenario ScenarioID=\"5\" HostIndex=\"2\" State=\"Running\"/>\n");
  recording_repository_c repository;
  ASSERT_TRUE(repository.init());
  EXPECT_TRUE(repository.run_from_file());
  zkha_c* core = doubles.zkha();
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(core->if_scenario_blocked(31));
  EXPECT_FALSE(core->if_scenario_blocked(5));
  // A block made at run time joins the one read from the list, and the next save has to record
  // both.
  core->block_scenario(44);
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  // Compared as text, because read_list() does not keep the element name and could not tell a
  // block from a scenario.
  std::string text = content_of(list_path());
  EXPECT_NE(text.find("HABlocked ScenarioID=\"31\""), std::string::npos) << text;
  EXPECT_NE(text.find("HABlocked ScenarioID=\"44\""), std::string::npos) << text;
  core->unblock_scenario(31);
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  text = content_of(list_path());
  EXPECT_EQ(text.find("HABlocked ScenarioID=\"31\""), std::string::npos) << text;
  repository.release();
}

TEST_F(scenario_list_fixture, IdFileHoldsEveryNameInOrderForTheEngineOnly) {
  const std::string path = config_dir + "/uuids.xml";
  // Name a appears twice, and the later id wins. Name b has no id at all.
  std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<UUIDS><cs name=\"a\" uuid=\"1\"/><cs name=\"a\" uuid=\"2\"/><cs name=\"b\"/></UUIDS>";
  replicators_repository_c repository;
  EXPECT_TRUE(repository.run_from_file());
  utl_stream_c loaded;
  replicators_repository_c::get_uuid("a", loaded);
  EXPECT_STREQ(loaded.c_str(), "2");
  replicators_repository_c::get_uuid("b", loaded);
  // The string still holds the answer for a, which shows that a lookup without a result leaves the
  // caller's value alone.
  EXPECT_STREQ(loaded.c_str(), "2");

  ASSERT_TRUE(replicators_repository_c::save_uuid_to_file("mgr2", "V"));
  // Saved in reverse order on purpose: the file must list a, mgr1, mgr2 by name, not by time of
  // saving, and keep the entries loaded earlier.
  ASSERT_TRUE(replicators_repository_c::save_uuid_to_file("mgr1", "U"));
  const std::string text = content_of(path);
  const size_t first = text.find("<cs name=\"mgr1\" uuid=\"U\"/>");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(first, text.find("<cs name=\"mgr2\" uuid=\"V\"/>"));
  EXPECT_LT(text.find("<cs name=\"a\" uuid=\"2\"/>"), first);
  EXPECT_NE(text.find("<UUIDS>"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits. Only the owner may read or write the ids.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  utl_stream_c out;
  replicators_repository_c::get_uuid("nobody", out);
  EXPECT_EQ(out.length(), 0u);
  // Asking for an unknown name neither creates an entry nor changes the file.
  EXPECT_EQ(content_of(path), text);
  replicators_repository_c::get_uuid("mgr2", out);
  EXPECT_STREQ(out.c_str(), "V");
  // A name given again takes its new id.
  ASSERT_TRUE(replicators_repository_c::save_uuid_to_file("mgr2", "W"));
  EXPECT_NE(content_of(path).find("<cs name=\"mgr2\" uuid=\"W\"/>"), std::string::npos);
}

// The list and the id file are saved at every start and every scenario's
// run; one whose text and mode stand there already is not written again (a
// rewrite is two syncs on the way to the first synchronisation), any other is.
TEST_F(scenario_list_fixture, AListOrIdFileAlreadyOnDiskIsNotWrittenAgain) {
  replicators_repository_c repository;
  replicator_c* r = repository.create_replicator(21, 2);
  rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  ASSERT_TRUE(replicators_repository_c::save_uuid_to_file("mgr1", "U"));
  const std::string list = content_of(list_path()), uuids_path = config_dir + "/uuids.xml";
  const std::string uuids = content_of(uuids_path);

  plat::fault_fs_c faults;
  // With both write and rename set to fail, a save can succeed only if it does neither, which
  // turns a skipped write into a visible result.
  faults.add({plat::fs_step_e::write, "*", EIO, 1, 0});
  faults.add({plat::fs_step_e::rename, "*", EIO, 1, 0});
  {
    plat::fs_scope_c installed(faults);
    EXPECT_TRUE(replicators_repository_c::save_state_to_file(0));
    EXPECT_TRUE(replicators_repository_c::save_uuid_to_file("mgr1", "U"));
    // Zero failures confirms that the two saves never reached a write or a rename, not merely that
    // they returned true.
    EXPECT_EQ(faults.failures(), 0u);
    // Another state, another id, the same text under another mode: written (and failing here).
    replicator_c* other = repository.create_replicator(22, 2);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, other->thread_provider());
    EXPECT_FALSE(replicators_repository_c::save_state_to_file(0));
    EXPECT_FALSE(replicators_repository_c::save_uuid_to_file("mgr1", "V"));
    // Text U is what the disk already holds, so only the mode differs from 0600. That alone must
    // trigger a rewrite, or the file would stay readable to others.
    ASSERT_EQ(::chmod(uuids_path.c_str(), 0644), 0);
    EXPECT_FALSE(replicators_repository_c::save_uuid_to_file("mgr1", "U"));
    // At least one failure for each of the three refused saves.
    EXPECT_GE(faults.failures(), 3u);
  }
  // The faults end with the scope above. The failed saves must have left both files with their old
  // content, so a new text never replaces the old one halfway.
  EXPECT_EQ(content_of(list_path()), list);
  EXPECT_EQ(content_of(uuids_path), uuids);
  // The failed attempt must not count as written: the same state is saved now, and scenario 22
  // appears.
  ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
  EXPECT_EQ(read_list()[22]["State"], "Stop");
}

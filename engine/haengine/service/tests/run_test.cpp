// Running a scenario: the Run command through the scenario object, with the
// subsystems it calls either absent (as in the program) or doubles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "scenario_file.h"
#include "platform/deploy_secret.h"
#include "platform/host_root.h"
#include "platform/local_addresses.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "journal_svc/rep_journal_executor.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/volumes.h"
#include "replication/rep_spool.h"
#include "service/engine_env.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "scenario_services/rep_backup_task_obs.h"
#include "scenario_services/sys_state_manager.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "service/scenario_subsystems.h"
#include "stats/journal_stats.h"
#include "stats/sync_stats.h"
#include "sync/rep_sync_manager.h"
#include "subsystem_doubles.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "test_process.h"

// The real journal executor's pool lives on once made.
[[maybe_unused]] static const bool journal_pool_released = ha_test::release_after_each_test(
    "the JournalExecutor pool", [] { return rep_journal_executor_c::release_journal_executor_pool(); });

namespace {

// Whoever manages the scenario: where a Run's answer goes.
constexpr uint64_t papa_of_master = rep_router_c::papa_of_master;

const auto data = ha_test::xml_data;

// Replicas are never there: loopback and a port no one listens on refuse a
// connection at once, where an address off the machine was pinged and dialled
// through the machine's network while a scenario's end waited for it.
std::string node(int index, const std::string& root, const std::string& inner = "") {
  const std::string nowhere = index == 1 ? "" : data("Data_IP", "127.0.0.1", "IPAddr") + data("Port", "1", "Number");
  return ha_test::repl_node(index, nowhere + ha_test::root_dir(root), inner);
}

// A file-server scenario (or another application's): master h1 protecting C:/data, replica h2.
std::string scenario(uint32_t id, const std::string& name, const std::string& product = "Dr",
                     const std::string& extra = "", const std::string& application = "FileServer") {
  return ha_test::scenario_file({.id = id, .name = name, .application = application, .product = product}, extra,
                                node(1, "C:/data", node(2, "C:/copy")));
}

// An HA master that starts its database by script: its application services
// are the application layer's, which this host does not have.
const std::string ha_start_db =
    "<object label=\"Switchover\" id=\"4500\"><object label=\"StartDB\" id=\"300\" status=\"True\"/></object>";
// An HA file server whose database script on the master ends with path.
std::string ha_start_db_script(const std::string& path) {
  return "<object label=\"Switchover\" id=\"4500\"><object label=\"StartDB\" id=\"300\" status=\"True\">" +
         ha_test::xml_data("Path", path, "String") + ha_test::xml_data("Args", "", "String") + "</object></object>";
}
// An SQL Server scenario whose services the engine manages.
const std::string ha_automatic_sql =
    "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
    "<data type=\"db_root\" name=\"r\"><data type=\"dbinstance\" name=\"h1\" checked=\"True\"/></data>"
    "</object></object><object label=\"Switchover\" id=\"4500\">" +
    ha_test::xml_data("Automatic", "True", "Bool") + "</object>";

class run_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(host("log"));
    put("t.tlog", "DefaultLoggingRank all\n");
    zktr_init(host("t.tlog").c_str(), nullptr);
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    static generic_conf_builder_c builder;
    ASSERT_NE(builder.configurator(), nullptr);
    scenario_conf_env().generic = builder.configurator();
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    engine_env().repository = &repository;
    // The scenario's account is not what these tests are about.
    settings.add_value("EnableMasterAuth", "False");
    settings.add_value("EnableAuth", "False");
    plat::make_dirs(host("drives/C"));
    plat::make_dirs(host("data"));
    char dir[4096] = "";
    ASSERT_TRUE(replicators_repository_c::get_config_dir(dir, 0));
    config_dir = dir;
  }
  void TearDown() override {
    engine_env().repository = nullptr;
    // As the program's exit does: the scenarios' pools end (a kid connector
    // still dialling notifies) before the notifier goes.
    rep_router_c::shut_down_pools();
    notifier_c::done();
    host_root_fixture::TearDown();
  }

  // A table's next row starts with no notes of the rows before it.
  static void fresh_notes() {
    notifier_c::done();
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
  }

  // A scenario object whose configuration file holds text (none when empty);
  // its queued commands are left to the test.
  replicator_c* scenario_object(uint32_t id, uint64_t host_index, const std::string& text) {
    replicator_c* r = repository.create_replicator(id, host_index);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    if (!text.empty()) {
      char path[4096] = "";
      EXPECT_TRUE(r->create_spool_file_name(0, id, host_index, path, 0));
      std::ofstream(path) << text;
    }
    return r;
  }

  struct outcome_s {
    bool given = false;  // "Result" present
    bool result = false;
    bool check_net_res_false = false;
    std::string reason;  // "Reason", when given
  };
  // The Run command as the dispatcher hands it over, with the values set.
  outcome_s run(replicator_c* r, const std::map<std::string, std::string>& texts = {},
                const std::map<std::string, unsigned int>& numbers = {},
                const std::map<std::string, bool>& flags = {}) {
    z_command_c command(1, 'P', r->host_index());
    for (auto& [k, v] : flags) command.data()->add_generic_value(k.c_str(), v);
    for (auto& [k, v] : texts) command.data()->add_generic_value(k.c_str(), v.c_str());
    for (auto& [k, v] : numbers) command.data()->add_generic_value(k.c_str(), v);
    std::unique_ptr<z_command_c> answer(command.create_answer(papa_of_master));
    r->_on_command_run(command, answer.get());
    outcome_s o;
    o.given = answer->data()->get_generic_value("Result", o.result);
    bool net = true;
    o.check_net_res_false = answer->data()->get_generic_value("CheckNetRes", net) && !net;
    utl_stream_c reason;
    if (answer->data()->get_generic_value("Reason", reason)) o.reason = reason.c_str();
    return o;
  }

  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
  static std::string content_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The scenario list entry of the id: its attributes.
  std::map<std::string, std::string> list_entry(uint32_t id) {
    xml_tree_c tree;
    if (!tree.load((config_dir + "/cfg_list.xml").c_str()) || !tree.root()) return {};
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      std::map<std::string, std::string> a;
      for (size_t i = 0; i < c->attribute_count(); ++i)
        a[c->attribute_at(i)->get_label()] = c->attribute_at(i)->as_text();
      if (a["ScenarioID"] == std::to_string(id)) return a;
    }
    return {};
  }

  replicators_repository_c repository;
  cfg_file_c settings;
  std::string config_dir;
};

}  // namespace

TEST(scenario_subsystems, AbsentWithoutProviderAndReachedThroughOne) {
  EXPECT_EQ(fsmon_c::get_instance(), nullptr);
  EXPECT_EQ(environment_ha_core(), nullptr);
  EXPECT_EQ(environment_db_services(), nullptr);
  {
    subsystem_doubles_c doubles;
    ASSERT_NE(fsmon_c::get_instance(), nullptr);
    ASSERT_NE(environment_ha_core(), nullptr);
    ASSERT_NE(environment_db_services(), nullptr);
    doubles.with_fsmon = false;
    EXPECT_EQ(fsmon_c::get_instance(), nullptr);
  }
  EXPECT_EQ(fsmon_c::get_instance(), nullptr);
}

TEST_F(run_fixture, RunWithoutALoadableConfigurationStopsAndFreesItsRegistration) {
  subsystem_doubles_c doubles;
  struct case_s {
    const char* what;
    std::string text;
  } cases[] = {{"no file", ""}, {"not a scenario", "<?xml version=\"1.0\"?><nothing/>"}, {"broken", "<object"}};
  uint32_t id = 10;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    replicator_c* r = scenario_object(++id, 1, c.text);
    // As the router leaves it when it admits a Run.
    r->stats.set_state(scenario_stats_c::st_running, true);
    const outcome_s o = run(r);
    EXPECT_TRUE(o.given);
    EXPECT_FALSE(o.result);
    bool pending = true;
    EXPECT_EQ(r->stats.get_state(&pending), scenario_stats_c::st_stop);
    EXPECT_FALSE(pending);
    EXPECT_EQ(r->conf(), nullptr);
    EXPECT_EQ(scenario_op_lock_c::registered(id, 1), 0);
  }
  EXPECT_TRUE(notes("SR00014").empty());
  EXPECT_EQ(doubles.count("fsmon.run_scenario"), 0);
}

// The replica task manager of a run keeps the configuration it was made
// with: a Run that replaces that configuration ends the manager first (it
// went on with the deleted configuration until the Run made the next one).
TEST_F(run_fixture, ARunThatReplacesTheConfigurationEndsTheTaskManagerMadeWithTheOldOne) {
  struct tasks_c : rep_backup_task_obs_c {
    explicit tasks_c(scenario_conf_c& conf, std::vector<std::string>& seen) : conf(conf), seen(seen) {}
    bool start() override { return true; }
    void stop() override { seen.push_back(conf.get_scenario_name() ? conf.get_scenario_name() : ""); }
    bool approve_task(z_command_c&) override { return true; }
    void execute_task(z_command_c&) override {}
    void suspend_tasks(bool) override {}
    void resume_tasks(bool) override {}
    scenario_conf_c& conf;
    std::vector<std::string>& seen;
  };
  replicator_c* r = scenario_object(31, 2, "");
  r->set_conf(new scenario_conf_c());
  std::vector<std::string> seen;
  r->_backup_tasks.reset(new tasks_c(*r->conf(), seen));
  std::string path;
  EXPECT_FALSE(r->_load_conf(path));  // no file: the configuration goes all the same
  EXPECT_EQ(r->conf(), nullptr);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(r->_backup_tasks);
}

namespace {

class run_cluster_node_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
};

}  // namespace

// On a cluster node a scenario keeps its file in the configuration directory
// on the disk of its first root, which follows the disk to another node.
TEST_F(run_fixture, OnAClusterNodeTheScenarioFileGoesToItsRootsDisk) {
  subsystem_doubles_c doubles;
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nF: = drives/F\n";
  plat::make_dirs(_root + "/drives/F/data");
  settings.add_value("ConfigDir", "C:/cfg");
  run_cluster_node_c cluster;
  engine_env().cluster = &cluster;
  replicator_c* master = scenario_object(41, 1, "");
  char before[4096] = "";
  ASSERT_TRUE(master->create_spool_file_name(0, 41, 1, before, 0));
  std::string written;
  ASSERT_TRUE(plat::map_engine_path(before, &written, true));
  plat::make_dirs(written.substr(0, written.rfind('/')));
  std::ofstream(written) << ha_test::scenario_file({.id = 41, .name = "Clustered"}, "",
                                                   node(1, "F:/data", node(2, "C:/copy")));
  master->stats.set_state(scenario_stats_c::st_running, true);
  const outcome_s o = run(master);
  EXPECT_TRUE(o.result) << o.reason;
  EXPECT_EQ(master->cluster_drive(), 'F');
  char after[4096] = "";
  ASSERT_TRUE(master->create_spool_file_name(0, 41, 1, after, 0));
  EXPECT_EQ(std::string(after).rfind("F:", 0), 0u) << after;
  std::string moved, left;
  ASSERT_TRUE(plat::map_engine_path(after, &moved, false));
  ASSERT_TRUE(plat::map_engine_path(before, &left, false));
  EXPECT_NE(content_of(moved).find("Clustered"), std::string::npos) << moved;
  EXPECT_TRUE(content_of(left).empty()) << left;
  engine_env().cluster = nullptr;
}

TEST_F(run_fixture, SessionIdIsMadeWhenNoneIsGivenAndKeptOtherwise) {
  subsystem_doubles_c doubles;
  replicator_c* fresh = scenario_object(21, 1, scenario(21, "Fresh"));
  {
    trace_capture_c trace;
    ASSERT_TRUE(run(fresh, {}, {{"ID", 0}}).result);
    const uint32_t made = fresh->stats.get_session_id();
    EXPECT_NE(made, 0u);
    EXPECT_TRUE(trace.holds("Setting session id to " + std::to_string(made)));
  }
  replicator_c* given = scenario_object(22, 1, scenario(22, "Given"));
  trace_capture_c trace;
  ASSERT_TRUE(run(given, {}, {{"ID", 4242}}).result);
  EXPECT_EQ(given->stats.get_session_id(), 4242u);
  EXPECT_FALSE(trace.holds("Setting session id to"));
}

TEST_F(run_fixture, MasterFileServerRunsWithItsSubsystems) {
  subsystem_doubles_c doubles;
  replicator_c* master = scenario_object(31, 1, scenario(31, "Files"));
  master->stats.set_state(scenario_stats_c::st_running, true);
  const outcome_s o = run(master, {{"cmd_user_name_ex", "alice"}, {"started_by", "Console"}});
  ASSERT_TRUE(o.given);
  EXPECT_TRUE(o.result);
  bool pending = true;
  EXPECT_EQ(master->stats.get_state(&pending), scenario_stats_c::st_running);
  EXPECT_FALSE(pending);
  EXPECT_EQ(master->started_by(), "Console");
  EXPECT_EQ(scenario_op_lock_c::registered(31, 1), 0);

  // The run prepared the statistics: the engine's version, the journal
  // statistics with a record per master root directory, the replica's link.
  EXPECT_EQ(master->stats.version(), "16.5.7.4795");
  EXPECT_EQ(master->stats.started_by(), "Console");
  auto* journal = master->stats.get_journal_stats();
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(journal->root_dir_count(), 1u);
  EXPECT_NE(master->stats.get_sync_stats(), nullptr);
  uint64_t kid = 0;
  ASSERT_NE(master->stats.first_kid_zknet_stats(kid), nullptr);
  EXPECT_EQ(kid, 2u);
  // Not linked before its connection comes up.
  EXPECT_FALSE(master->stats.first_kid_zknet_stats(kid)->connected);
  {
    mtk_lock_c l(&master->stats.lock());
    xml_item_c item("Stats");
    EXPECT_TRUE(master->stats.to_xml(&item));
    std::vector<std::string> children;
    for (xml_item_c* c = item.first_child_item(); c; c = c->next_sibling_item()) children.push_back(c->name());
    EXPECT_EQ(children, (std::vector<std::string>{"JrnlStats", "Rcv", "Kids", "Spool", "SyncSt", "SysInf"}));
  }

  auto started = notes("SR00014");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text, ha_test::message_text(started[0].id, {"Files", "alice"}));

  // Beside the trace log, with the configuration in it.
  char log[4096];
  size_t size = sizeof log;
  zktr_get_log_filename(log, size);
  std::string dir = log;
  dir = dir.substr(0, dir.find_last_of('/'));
  const std::string info = content_of(dir + "/run_info_31_1.log");
  EXPECT_NE(info.find("Config"), std::string::npos);
  EXPECT_NE(info.find("ScenarioName"), std::string::npos);

  // Change capture watches the scenario and its journals reach the router.
  EXPECT_EQ(doubles.count("fsmon.run_scenario"), 1);
  EXPECT_EQ(doubles.count("receiver.run"), 1);
  EXPECT_EQ(doubles.count("sync.new"), 1);
  EXPECT_EQ(doubles.count("executor.new"), 0);

  // No AutoSynchronization in the configuration: it comes back after a restart.
  auto entry = list_entry(31);
  EXPECT_EQ(entry["State"], "Running");
  EXPECT_EQ(entry["Role"], "Master");
  EXPECT_EQ(entry["AutoRun"], "True");
  EXPECT_EQ(entry["started_by"], "Console");
}

TEST_F(run_fixture, WithoutChangeCaptureTheMasterStopsByError) {
  replicator_c* master = scenario_object(41, 1, scenario(41, "Alone"));
  master->stats.set_state(scenario_stats_c::st_running, true);
  const outcome_s o = run(master);
  EXPECT_TRUE(o.given);
  EXPECT_FALSE(o.result);
  EXPECT_EQ(notes("CR00009").size(), 1u);
  // The answer says why, with the message's id and text.
  EXPECT_EQ(o.reason.rfind("CR00009 ", 0), 0u) << o.reason;
  EXPECT_GT(o.reason.size(), std::string("CR00009 ").size()) << o.reason;
  EXPECT_EQ(master->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_EQ(master->stats.get_stop_reason(), scenario_stats_c::sr_by_error);
  EXPECT_EQ(master->conf(), nullptr);
  EXPECT_EQ(master->_sync_manager, nullptr);
  EXPECT_EQ(scenario_op_lock_c::registered(41, 1), 0);
  auto entry = list_entry(41);
  EXPECT_EQ(entry["State"], "Stop");
  EXPECT_EQ(entry["StopReason"], "ByError");
}

TEST_F(run_fixture, FailuresOfTheRunAndWhatTheyRaise) {
  struct case_s {
    const char* what;
    std::string product;
    std::string extra;
    void (*arrange)(subsystem_doubles_c&, replicator_c*);
    const char* raised;
    int32_t state_after;
    const char* application = "FileServer";
  } cases[] = {
      // This host has no capture daemon: the refusal says so (the causes across engines: capture_reasons_test).
      {"capture refuses", "Dr", "", [](subsystem_doubles_c& d, replicator_c*) { d.fsmon_run_ok = false; }, "CR00020",
       scenario_stats_c::st_stop},
      // A refused Run changes nothing.
      {"already running", "Dr", "",
       [](subsystem_doubles_c&, replicator_c* r) { r->stats.set_state(scenario_stats_c::st_running, false); },
       "ER00111", scenario_stats_c::st_running},
      {"HA without its application services", "Ha", ha_start_db,
       [](subsystem_doubles_c& d, replicator_c*) { d.with_db_services = false; }, "ER09901",
       scenario_stats_c::st_stop},
      // The master's services that the run starts with their data do not start.
      {"HA whose services do not start", "Ha", ha_automatic_sql,
       [](subsystem_doubles_c& d, replicator_c*) { d.db_ok = false; }, "ER00303", scenario_stats_c::st_stop, "SQL"},
      // The master's database script runs at the run; its failure stops it.
      {"HA whose database script fails", "Ha", ha_start_db_script("/bin/false"),
       [](subsystem_doubles_c&, replicator_c*) {}, "ER00162", scenario_stats_c::st_stop},
      {"scheduled synchronisation", "Dr", data("ReplicationMode", "Scheduling", "ReplicationMode"),
       [](subsystem_doubles_c&, replicator_c*) {}, "ER09901", scenario_stats_c::st_stop},
  };
  uint32_t id = 50;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_notes();
    subsystem_doubles_c doubles;
    ++id;
    replicator_c* master = scenario_object(id, 1, scenario(id, "S", c.product, c.extra, c.application));
    c.arrange(doubles, master);
    const outcome_s o = run(master, {}, {}, {{"CheckNetRes", true}});
    EXPECT_FALSE(o.result);
    EXPECT_EQ(notes(c.raised).size(), 1u);
    EXPECT_EQ(master->stats.get_state(), c.state_after);
    EXPECT_EQ(scenario_op_lock_c::registered(id, 1), 0);
  }
}

// The checks that only warn run beside the run's steps; every warning is
// given by the time the Run answers, a failed run's too (a misspelt label is
// what a user looks for then): a master's unknown label, and a host whose
// interfaces lack its data address.
TEST_F(run_fixture, TheRunsWarningsAreGivenByItsAnswer) {
  struct case_s {
    const char* what;
    bool capture_runs;
    const char* data_ip;  // of the master's host (none: not checked)
    bool result;
    size_t label_warnings, address_warnings;
  } cases[] = {
      {"a run that starts", true, "", true, 1, 0},
      {"a run that fails", false, "", false, 1, 0},
      {"an address no interface has", true, "192.168.5.6", true, 1, 1},
      {"an address of this host", true, "192.168.5.5", true, 1, 0},
  };
  std::ofstream(_root + "/" + plat::local_addresses_file_name) << "10.0.0.1\n192.168.5.5\n";
  uint32_t id = 70;
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_notes();
    subsystem_doubles_c doubles;
    doubles.fsmon_run_ok = c.capture_runs;
    ++id;
    const std::string own = *c.data_ip ? data("Data_IP", c.data_ip, "IPAddr") : "";
    const std::string text = ha_test::scenario_file({.id = id, .name = "S"}, data("ScenarioNme", "S", "String"),
                                                    ha_test::repl_node(1, own + ha_test::root_dir("C:/data"),
                                                                       node(2, "C:/copy")));
    replicator_c* master = scenario_object(id, 1, text);
    const outcome_s o = run(master, {}, {}, {{"CheckNetRes", true}});
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(notes("WR00367").size(), c.label_warnings);
    EXPECT_EQ(notes("WR03100").size(), c.address_warnings);
  }
}

// An HA run that cannot have its application services here ends in a stop,
// which waits for the synchronisation's threads: meanwhile another scenario's
// run still gets the lock around the application services of all of them.
TEST_F(run_fixture, ARunRefusedItsServicesStopsOutsideTheServicesLock) {
  replicator_c* other = scenario_object(62, 1, "");
  other->set_conf(new scenario_conf_c);
  std::promise<bool> other_done;
  std::future<bool> other_result = other_done.get_future();
  std::thread other_run;
  bool in_time = false;
  struct ending_sync_c : rep_sync_manager_c {
    explicit ending_sync_c(std::function<void()> at_end) : at_end(std::move(at_end)) {}
    ~ending_sync_c() override { at_end(); }
    std::function<void()> at_end;
  };
  struct doubles_c : subsystem_doubles_c {
    std::function<void()> at_sync_end;
    rep_sync_manager_c* new_sync_manager(scenario_context_i&, std::unique_ptr<sync_scenario_i>, scenario_conf_c&,
                                         sync_stats_c*) override {
      return new ending_sync_c(at_sync_end);
    }
  } doubles;
  doubles.with_db_services = false;
  doubles.at_sync_end = [&] {
    other_run = std::thread([&] { other_done.set_value(other->_manage_services_on_run(0, nullptr)); });
    // A generous bound: the other run is due at once, the bound only ends a wait for this stop.
    in_time = other_result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  replicator_c* ha = scenario_object(61, 1, scenario(61, "S", "Ha", ha_start_db));
  // As the router admits a Run.
  ha->stats.set_state(scenario_stats_c::st_running, true);
  EXPECT_FALSE(run(ha).result);
  EXPECT_EQ(ha->stats.get_state(), scenario_stats_c::st_stop);
  ASSERT_TRUE(other_run.joinable());
  other_run.join();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(other_result.get());
}

// An IIS scenario's run starts its configuration monitor, or goes on without
// one with ER01500; the stop frees it.
TEST_F(run_fixture, AnIisRunHasItsConfigurationMonitorOrSaysItHasNone) {
  subsystem_doubles_c doubles;
  const std::string db =
      "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
      "<data type=\"db_root\" name=\"r\"><data type=\"database\" name=\"shop\" iis_site_id=\"/LM/W3SVC/1\"/>"
      "</data></object></object>";
  const struct {
    const char* what;
    std::string master_props;
    bool monitor;
  } cases[] = {
      {"the installation's temporary directory among the roots", ha_test::root_dir("[INSTALL_TMP]/iis", "8"), true},
      {"none of them", "", false},
  };
  uint32_t id = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::string hosts = ha_test::repl_node(1, ha_test::root_dir("C:/data") + c.master_props, node(2, "C:/copy"));
    replicator_c* master = scenario_object(
        id, 1, ha_test::scenario_file({.id = id, .name = "Web", .application = "IIS"}, db, hosts));
    ASSERT_TRUE(run(master).result);
    EXPECT_EQ(master->iis_meta_monitor() != nullptr, c.monitor);
    EXPECT_EQ(notes("ER01500").size(), c.monitor ? 0u : 1u);
    master->_stop(scenario_stats_c::sr_unknown, false, true, "");
    EXPECT_EQ(master->iis_meta_monitor(), nullptr);
  }
}

// System-state protection: the run has its manager and the master its backup
// monitor; the stop takes them.
TEST_F(run_fixture, SystemStateProtectionHasItsManagerForTheRun) {
  subsystem_doubles_c doubles;
  replicator_c* master =
      scenario_object(62, 1, scenario(62, "Protected", "Dr", data("SystemStateProtection", "True", "Bool")));
  ASSERT_TRUE(run(master).result);
  std::shared_ptr<rep_system_state_manager_c> manager = master->_system_state();
  ASSERT_NE(manager, nullptr);
  EXPECT_NE(manager->monitor(), nullptr);
  manager.reset();
  master->_stop(scenario_stats_c::sr_unknown, false, true, "");
  EXPECT_EQ(master->_system_state(), nullptr);
}

TEST_F(run_fixture, ScheduledReplicationIsMadeForTheRun) {
  subsystem_doubles_c doubles;
  replicator_c* master =
      scenario_object(61, 1, scenario(61, "Nightly", "Dr", data("ReplicationMode", "Scheduled", "ReplicationMode")));
  ASSERT_TRUE(run(master).result);
  EXPECT_EQ(doubles.count("scheduled.new"), 1);
  EXPECT_NE(master->_scheduled_replication, nullptr);
}

// A changed interval reaches the cycles' schedule from the received
// configuration; other rows leave it alone.
TEST_F(run_fixture, AChangedReplicationIntervalReschedulesTheScheduledCycles) {
  subsystem_doubles_c doubles;
  replicator_c* master =
      scenario_object(63, 1, scenario(63, "Nightly", "Dr", data("ReplicationMode", "Scheduled", "ReplicationMode")));
  ASSERT_TRUE(run(master).result);
  auto* tree = new mixed_vkf_xml_tree_c();
  ASSERT_TRUE(tree->load_from_text(scenario(63, "Nightly", "Dr",
                                            data("ReplicationMode", "Scheduled", "ReplicationMode") +
                                                data("ReplicationInterval", "45", "Number"))
                                       .c_str()));
  scenario_conf_c received(tree);
  EXPECT_TRUE(master->_apply_changed_property(&received, int32_t(scenario_row::interval)));
  EXPECT_EQ(doubles.count("scheduled.update 45"), 0);
  EXPECT_TRUE(master->_apply_changed_property(&received, int32_t(scenario_row::replication_interval)));
  EXPECT_EQ(doubles.count("scheduled.update 45"), 1);
}

// The managing host's unique id keys the scenario's credentials.
TEST_F(run_fixture, ManagersUniqueIdBecomesTheCredentialKey) {
  subsystem_doubles_c doubles;
  const std::string plain = "0123456789abcdef0123456789ABCDEF-and-more";
  unsigned char first[plat::protected_value_key_size];
  ASSERT_TRUE(plat::protected_value_first_key(first));
  utl_stream_c stored;
  ASSERT_TRUE(utl_stream_c(plain.c_str(), plain.size()).encrypt_to_base64(stored, first));
  const std::string managed = data("ControlServiceHostName", "mgr1", "String");

  replicator_c* keyed = scenario_object(71, 1, scenario(71, "Keyed", "Dr", managed));
  ASSERT_TRUE(run(keyed, {{"host", "mgr1"}, {"unique_id", stored.c_str()}}).result);
  EXPECT_EQ(keyed->manager_host, "mgr1");
  utl_stream_c kept;
  replicators_repository_c::get_uuid("mgr1", kept);
  EXPECT_STREQ(kept.c_str(), stored.c_str());
  ASSERT_NE(keyed->conf(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyed->conf()->key()), 32), plain.substr(0, 32));

  // An id that does not decrypt leaves the deployment's key.
  unsigned char second[plat::protected_value_key_size];
  ASSERT_TRUE(plat::protected_value_second_key(second));
  replicator_c* unkeyed = scenario_object(72, 1, scenario(72, "Unkeyed", "Dr", data("ControlServiceHostName", "mgr2", "String")));
  trace_capture_c trace;
  ASSERT_TRUE(run(unkeyed, {{"host", "mgr2"}, {"unique_id", "not base64 of anything"}}).result);
  EXPECT_TRUE(trace.holds("Can't get the uuid key."));
  EXPECT_EQ(std::memcmp(unkeyed->conf()->key(), second, 32), 0);

  // A manager that never gave an id (a first Run) is no error: the deployment's key stays.
  replicator_c* first_run = scenario_object(73, 1, scenario(73, "FirstRun", "Dr", data("ControlServiceHostName", "mgr3", "String")));
  trace_capture_c quiet;
  ASSERT_TRUE(run(first_run, {{"host", "mgr3"}}).result);
  EXPECT_FALSE(quiet.holds("Can't get the uuid key."));
  EXPECT_EQ(std::memcmp(first_run->conf()->key(), second, 32), 0);
}

// An earlier version's secrets are converted under the key the manager gave.
TEST_F(run_fixture, EarlierVersionsSecretsComeUnderTheManagersKey) {
  subsystem_doubles_c doubles;
  const std::string id_text = "fedcba9876543210FEDCBA9876543210";
  unsigned char first[plat::protected_value_key_size];
  ASSERT_TRUE(plat::protected_value_first_key(first));
  utl_stream_c stored;
  ASSERT_TRUE(utl_stream_c(id_text.c_str(), id_text.size()).encrypt_to_base64(stored, first));
  utl_stream_c old_form;
  ASSERT_TRUE(encrypt_rc4_base64(utl_stream_c("pw", 2), old_form));
  std::string text = scenario(81, "Old", "Dr",
                              data("ControlServiceHostName", "mgr1", "String") +
                                  data("UserCredential", std::string("bob:") + old_form.c_str(), "String"));
  const std::string current = "\"VKF_VersionNumber\" val=\"169\"";
  text.replace(text.find(current), current.size(), "\"VKF_VersionNumber\" val=\"166\"");
  replicator_c* old = scenario_object(81, 1, text);
  ASSERT_TRUE(run(old, {{"host", "mgr1"}, {"unique_id", stored.c_str()}}).result);
  ASSERT_NE(old->conf(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(old->conf()->key()), 32), id_text);
  vkf_value_c credential;
  old->conf()->get_scenario_data(125, credential);
  const std::string value = credential.lookup_failed() ? "" : credential.as_text();
  ASSERT_EQ(value.rfind("bob:", 0), 0u) << value;
  utl_stream_c back;
  ASSERT_TRUE(utl_stream_c(value.c_str() + 4, value.size() - 4).decrypt_from_base64(back, old->conf()->key()));
  EXPECT_STREQ(back.c_str(), "pw");
}

TEST_F(run_fixture, ReplicaRunsWithItsJournalExecutorAndTasks) {
  subsystem_doubles_c doubles;
  plat::make_dirs(host("copy"));
  replicator_c* replica = scenario_object(91, 2, scenario(91, "Far"));
  replica->stats.set_state(scenario_stats_c::st_running, true);
  ASSERT_TRUE(run(replica, {{"cmd_user_name_ex", "bob"}}).result);
  EXPECT_EQ(replica->stats.get_state(), scenario_stats_c::st_running);
  // Only the master announces the start; a replica captures nothing.
  EXPECT_TRUE(notes("SR00014").empty());
  EXPECT_EQ(doubles.count("fsmon.run_scenario"), 0);
  EXPECT_EQ(doubles.count("executor.new"), 1);
  EXPECT_EQ(doubles.count("backup.start"), 1);
  EXPECT_EQ(doubles.count("backup.resume_tasks"), 1);
  EXPECT_NE(replica->_journal_executor, nullptr);

  // Without a provider there is no journal executor: the replica stops.
  engine_env().subsystems = nullptr;
  replicator_c* lone = scenario_object(92, 2, scenario(92, "Lone"));
  lone->stats.set_state(scenario_stats_c::st_running, true);
  EXPECT_FALSE(run(lone).result);
  EXPECT_EQ(lone->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_EQ(notes(replicator_c::unavailable_message).size(), 1u);
}

// The program's provider makes the real executor: the replica keeps running,
// and a sequence gap given up marks it as needing a synchronisation.
TEST_F(run_fixture, ReplicaRunsWithTheRealJournalExecutor) {
  subsystem_doubles_c doubles;
  doubles.real_executor = true;
  plat::make_dirs(host("copy"));
  replicator_c* replica = scenario_object(93, 2, scenario(93, "Real"));
  replica->stats.set_state(scenario_stats_c::st_running, true);
  ASSERT_TRUE(run(replica, {{"cmd_user_name_ex", "bob"}}).result);
  EXPECT_EQ(replica->stats.get_state(), scenario_stats_c::st_running);
  auto* real = dynamic_cast<rep_journal_executor_c*>(replica->_journal_executor.get());
  ASSERT_NE(real, nullptr);
  sync_stats_c* sync = replica->stats.get_sync_stats();
  ASSERT_NE(sync, nullptr);
  sync->set_is_sync_and_replicated(true);
  real->suspend_execution_and_save_state();
  rep_spool_c spool(nullptr, 2, "", nullptr);
  for (unsigned long long id = 1001; id >= 2; --id) {
    z_file_c message(zft_journal, ("C:/q" + std::to_string(id)).c_str(), 'P', 0);
    message.data()->add_generic_value("journal_sequence_id", id);
    real->add_new_journal(spool.add_z_file_to_spool(message, 1));
  }
  EXPECT_EQ(real->queue_count(), 1000u);
  EXPECT_FALSE(sync->is_sync_and_replicated());
  replica->_journal_executor->clear(false, false);
  replica->_journal_executor.reset();
}

TEST_F(run_fixture, OutOfBandSynchronisationBeginsOnlyWhenAUserAsked) {
  subsystem_doubles_c doubles;
  replicator_c* asked = scenario_object(101, 1, scenario(101, "Asked"));
  ASSERT_TRUE(run(asked, {}, {}, {{"out_of_band_sync", true}}).result);
  EXPECT_EQ(doubles.count("oob.sync_begin"), 1);
  EXPECT_EQ(doubles.count("sync.out_of_band on"), 1);
  EXPECT_TRUE(asked->stats.out_of_band());

  // Started automatically it is stopped at once.
  replicator_c* automatic = scenario_object(102, 1, scenario(102, "Automatic"));
  EXPECT_FALSE(run(automatic, {}, {}, {{"out_of_band_sync", true}, {"Auto", true}}).result);
  auto refused = notes("ER03001");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, ha_test::message_text(refused[0].id, {"h1"}));
  EXPECT_EQ(automatic->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_EQ(automatic->stats.get_stop_reason(), scenario_stats_c::sr_by_error);
  EXPECT_EQ(doubles.count("oob.sync_begin"), 1);
}

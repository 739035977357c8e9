// The assured-recovery task: the order of a test (overlay, start, test, stop,
// overlay removal, shadow copy, off-line script), its messages, answers,
// report and statistics, the application tests by type, the manual wait and
// the failure roads. The overlay itself is replaced by a scripted stand-in;
// the manager's own road runs against a host without the filter.
#include "replica_tasks/rep_assured_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host_root_fixture.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "platform/cluster.h"
#include "replica_tasks/rep_backup_man.h"
#include "replica_tasks/sps_assured_recovery.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"
#include "snapshot_double.h"
#include "task_test_fixture.h"
#include "stats/cdp_stats.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

// Scenario 12: master 1, replica 2 on C:\data; the replica's assured-recovery
// properties as given, its report on or off.
class ar_conf_c {
 public:
  ar_conf_c(uint32_t application, const std::string& ar_props, bool report = true,
            const std::string& specific = "", const std::string& common = "", const std::string& scenario = "") {
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    const std::string dirs =
        "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"C:\\data\" type=\"FullPath\"/>"
        "<data label=\"ID\" val=\"1\" type=\"Number\"/></object>";
    const std::string inner =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + specific +
        "<object label=\"ReplicaScheduledTask\" id=\"4300\"><object label=\"AssuredRecoveryObj\" id=\"4310\" "
        "status=\"True\">" + ar_props + "</object></object></object>";
    const std::string report_props =
        std::string("<object label=\"Report\" id=\"3500\" status=\"True\">"
                    "<data label=\"AssuredRecoveryReportStatus\" val=\"") +
        (report ? "True" : "False") + "\" type=\"Bool\"/></object>" + common;
    auto* tree = new mixed_vkf_xml_tree_c();
    std::string text = router_test::scenario(
        router_test::node(1, router_test::node(2, inner, false, dirs, report_props), false, dirs));
    text.insert(text.find("<title label=\"ReplicationTree\">"), scenario);
    if (!tree->load_from_text(text.c_str())) ADD_FAILURE() << text;
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
    conf->set_header(conf->config_mode(), conf->product(), application, true);
  }
  scenario_conf_c* get() { return conf.get(); }

 private:
  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};

std::string ar_script(const char* label, const std::string& path, const std::string& args, bool on = true) {
  return std::string("<object label=\"") + label + "\" id=\"300\" status=\"" + (on ? "True" : "False") +
         "\"><data label=\"Path\" val=\"" + path + "\" type=\"FullPath\"/><data label=\"Args\" val=\"" + args +
         "\" type=\"String\"/></object>";
}

std::string ar_flag(const char* label, bool on) {
  return std::string("<data label=\"") + label + "\" val=\"" + (on ? "True" : "False") + "\" type=\"Bool\"/>";
}

// The subsystems an application test needs, each answering as told.
class subsystems_double_c : public ar_subsystems_c {
 public:
  bool is_alive(uint32_t application, scenario_conf_c*, const std::string&, std::string& reason) override {
    ++alive_calls;
    if (!alive) reason += "service down";
    return alive;
  }
  bool start_service_with_mount(uint32_t, scenario_conf_c*, uint64_t, const std::string&) override {
    ++starts;
    return start_ok;
  }
  bool stop_services(uint32_t, scenario_conf_c*, uint64_t, const std::string&) override {
    ++stops;
    return stop_ok;
  }
  bool post_db_start_on_repl(scenario_conf_c*, uint64_t) override { return ++post_starts > 0; }
  bool post_db_stop_on_repl(scenario_conf_c*, uint64_t) override { return ++post_stops > 0; }
  bool hyperv_do_ar(scenario_conf_c*, bool, std::string* vm, uint64_t) override {
    ++hyperv_calls;
    if (vm) *vm = "vm-record";
    return hyperv_ok;
  }
  bool hyperv_do_ar_cleanup(const std::string& vm) override {
    cleaned_vm = vm;
    return hyperv_ok;
  }
  class sps_c : public sps_config_i {
   public:
    explicit sps_c(subsystems_double_c& o) : _o(o) {}
    bool initialize() override { return true; }
    bool is_farm_configured() override { return _o.in_farm; }
    std::string local_host() override { return "h2"; }
    std::string admin_tool() override { return _o.sps_tool; }
    void print_error_info(const std::string&) override {}

   private:
    subsystems_double_c& _o;
  };
  std::unique_ptr<sps_config_i> new_sps_config() override {
    return sps_tool.empty() ? nullptr : std::make_unique<sps_c>(*this);
  }
  bool alive = true, start_ok = true, stop_ok = true, hyperv_ok = true, in_farm = true;
  std::string sps_tool, cleaned_vm;
  int alive_calls = 0, starts = 0, stops = 0, post_starts = 0, post_stops = 0, hyperv_calls = 0;
};

struct ar_finished_s {
  bool resync, ok;
};

class ar_owner_c : public rep_backup_man_c {
 public:
  explicit ar_owner_c(scenario_conf_c* conf, volume_snapshot_c* snapshot = nullptr,
                      subsystems_double_c* subsystems = nullptr)
      : rep_backup_man_c(conf, 2, snapshot), _subsystems(subsystems) {
    set_stop_poll_ms(20);
  }
  ~ar_owner_c() override { stop(); }
  void on_finished_task(z_command_c*, bool resync, bool ok) override {
    std::lock_guard<std::mutex> l(m);
    finished.push_back({resync, ok});
  }
  void send_answer(z_command_c* answer) override {
    std::lock_guard<std::mutex> l(m);
    utl_stream_c s;
    answer->data()->save_to_stream(s, false);
    answers.emplace_back(s.c_str() ? s.c_str() : "");
  }
  ar_stats_c* ar_stats() override { return &stats; }
  ar_subsystems_c* ar_subsystems() override { return _subsystems; }
  std::mutex m;
  std::vector<ar_finished_s> finished;
  std::vector<std::string> answers;
  ar_stats_c stats;

 private:
  subsystems_double_c* _subsystems;
};

// The task with its overlay replaced: mounts and removals counted, each
// answering as told; the statistics' state seen when the overlay goes.
class ar_task_c : public rep_assured_recovery_c {
 public:
  ar_task_c(scenario_conf_c* conf, ar_owner_c* owner) : rep_assured_recovery_c(conf, 2, owner), _owner_stats(&owner->stats) {}
  bool mount_ok = true, unmount_ok = true;
  int mounts = 0, unmounts = 0;
  uint32_t state_at_unmount = 99;
  using rep_assured_recovery_c::_run_application_test;

 protected:
  bool _mount_zkrw() override {
    ++mounts;
    return mount_ok;
  }
  bool _unmount_zkrw() override {
    ++unmounts;
    state_at_unmount = _owner_stats->values().state;
    return unmount_ok;
  }

 private:
  ar_stats_c* _owner_stats;
};

z_command_c run_ar(int automatic, uint64_t id = 0, const char* user = nullptr) {
  z_command_c c(z_cmd::run_ar, 'R', 2);
  c.set_from_id(1);
  if (automatic >= 0) c.data()->add_generic_value("Auto", automatic == 1);
  if (id) c.data()->add_generic_value("ID", static_cast<unsigned long long>(id));
  if (user) c.data()->add_generic_value("cmd_user_name", user);
  return c;
}

std::string message_of(const char* id) { return message_c(id).text(); }

class assured_recovery_test : public task_test_fixture {
 protected:
  void SetUp() override {
    task_test_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
    plat::make_dirs(_root + "/drives/C/data");
    plat::make_dirs(_root + "/spool");
    cfg.add_value("EnableAuth", "False");
    cfg.add_value("SpoolDirectory", (_root + "/spool").c_str());
  }
  static std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& n : ha_test::listed()) out.push_back(n.id);
    return out;
  }
  static bool has(const std::string& id) { return !filed(id).empty(); }
  // The reports left in the spool.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(_root + "/spool"))
      if (e.path().filename().string().rfind("ar_report_", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  static std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  cfg_file_c cfg;
};

// An automatic test of a file server without scripts: the overlay comes and
// goes, the test passes, and "ShadowCopy" decides the answer: the snapshot's
// "drive"/"id" pairs and "Result" 1 with a snapshot implementation, "Result" 8
// without one (this host's program), no answer when it is off. The off-line
// script gets the snapshot text and its own "Args".
TEST_F(assured_recovery_test, automatic_file_server_test_and_its_shadow_copy) {
  const std::string offline = script("offline");
  const struct {
    bool shadow_copy, snapshots;
    const char* result;  // null: no answer
    const char* offline_args;
  } cases[] = {
      {true, true, "Result=\"1\"", "1 {00000000-0000-0000-0000-000000000001} x\n"},
      {true, false, "Result=\"8\"", "x\n"},
      {false, false, nullptr, "x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shadow_copy * 2 + c.snapshots);
    std::remove((_root + "/offline.log").c_str());
    for (const auto& r : reports()) std::remove(r.c_str());
    ar_conf_c conf(rep_assured_recovery_c::app_file_server,
                   ar_flag("ShadowCopy", c.shadow_copy) + ar_script("OfflineScript", offline, "x"));
    ar_owner_c owner(conf.get(), c.snapshots ? new snapshot_double::snapshot_double_c : nullptr);
    ar_task_c task(conf.get(), &owner);
    z_command_c command = run_ar(1, 41);
    EXPECT_EQ(task.run(&command), !c.shadow_copy || c.snapshots);
    EXPECT_EQ(task.mounts, 1);
    EXPECT_EQ(task.unmounts, 1);
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_FALSE(owner.finished[0].resync);
    EXPECT_TRUE(owner.finished[0].ok);
    if (c.result) {
      ASSERT_EQ(owner.answers.size(), 1u);
      EXPECT_NE(owner.answers[0].find(c.result), std::string::npos) << owner.answers[0];
      EXPECT_NE(owner.answers[0].find("ID=\"41\""), std::string::npos) << owner.answers[0];
    } else {
      EXPECT_TRUE(owner.answers.empty());
    }
    EXPECT_EQ(log_of("offline"), c.offline_args);
    EXPECT_FALSE(has("ER00372"));
    EXPECT_FALSE(has("SR00389"));  // nothing was tested
    EXPECT_EQ(filed("SR00392").back().text, ha_test::message_text("SR00392", {"FileServer", "h2"}));
    // The shadow copy's step, with the copy's volume and id when it was taken.
    const auto saved = reports();
    ASSERT_EQ(saved.size(), 1u);
    const std::string xml = file_text(saved[0]);
    EXPECT_EQ(xml.find(message_of("IR03111")) != std::string::npos, c.shadow_copy) << xml;
    EXPECT_EQ(xml.find(std::string("id=\"") + snapshot_double::id_1 + "\"") != std::string::npos, c.snapshots)
        << xml;
    EXPECT_EQ(xml.find("drive=\"C:\\\"") != std::string::npos, c.snapshots) << xml;
  }
}

// The tested state's shadow copy holds all of a root directory's data: a
// volume mounted inside the root is copied with the volume that holds it.
TEST_F(assured_recovery_test, shadow_copy_takes_the_volumes_mounted_inside_a_root) {
  const std::string logs = "Volume{0a0a0a0a-0000-0000-0000-00000000000a}";
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n" << logs << " = drives/C/data/logs\n";
  plat::make_dirs(_root + "/drives/C/data/logs");
  ar_conf_c conf(rep_assured_recovery_c::app_file_server, ar_flag("ShadowCopy", true));
  ar_owner_c owner(conf.get(), new snapshot_double::snapshot_double_c);
  ar_task_c task(conf.get(), &owner);
  z_command_c command = run_ar(1, 41);
  EXPECT_TRUE(task.run(&command));
  ASSERT_EQ(owner.answers.size(), 1u);
  EXPECT_NE(owner.answers[0].find("SrcDrv=\"C:\\\""), std::string::npos) << owner.answers[0];
  EXPECT_NE(owner.answers[0].find("SrcDrv=\"\\\\?\\" + logs + "\\\""), std::string::npos) << owner.answers[0];
}

// The automatic test by application type: the liveness check and the
// application test only with "AutomaticDbTest" (always for Hyper-V's own
// test), the scripts around them, and what is notified and answered.
TEST_F(assured_recovery_test, automatic_tests_by_application_type) {
  const std::string good = script("test_ok"), bad = script("test_bad", "exit 2");
  const std::string online_ok = script("online_ok"), online_bad = script("online_bad", "exit 5");
  const std::string tool = _root + "/stsadm.sh";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "case \"$2\" in enumservices) cat '" << _root << "/services.xml';; esac\n";
  ::chmod(tool.c_str(), 0755);
  const std::string online_services =
      "<services><Service><Name>a</Name><Status>Disabled</Status></Service>"
      "<Service><Name>b</Name><Status>ONLINE</Status></Service></services>";
  const std::string offline_services =
      "<Services><Service><Status>Disabled</Status></Service><Service><Status>Stopped</Status></Service>"
      "<Service><Status>Offline</Status></Service></Services>";
  const std::string er03011 = message_of("ER03011"), er00597 = message_of("ER00597");
  const struct {
    const char* name;
    uint32_t app;
    bool db_test;
    std::string scripts;
    bool alive, hyperv_ok, in_farm;
    std::string services;  // SharePoint: what the tool prints
    bool passed;
    std::string er00372_reason;  // empty: no ER00372
    const char* verdict;         // SR00389, ER00388 or null
    const char* online_log;      // what the on-line script saw; null: it did not run
  } cases[] = {
      {"sql without db test", 4, false, "", false, true, true, "", true, "", nullptr, nullptr},
      {"sql down", 4, true, "", false, true, true, "", false, "service down", "ER00388", nullptr},
      {"sql alive", 4, true, "", true, true, true, "", true, "", "SR00389", nullptr},
      {"failing test script", 0, false,
       ar_script("ARTestDBScript", bad, "t") + ar_script("OnlineScript", online_ok, "o"), true, true, true, "", false,
       "", "ER00388", nullptr},
      {"failing on-line script", 0, false,
       ar_script("ARTestDBScript", good, "t") + ar_script("OnlineScript", online_bad, "o"), true, true, true, "",
       true, "", "SR00389", "o\n"},
      {"hyper-v down but its test passes", 7, true, "", false, true, true, "", true, "", "SR00389", nullptr},
      {"hyper-v test fails", 7, true, "", true, false, true, "", false, er00597, "ER00388", nullptr},
      {"sharepoint online", 8, true, "", true, true, true, online_services, true, "", "SR00389", nullptr},
      {"sharepoint nothing online", 8, true, "", true, true, true, offline_services, false, er03011, "ER00388",
       nullptr},
      {"sharepoint outside a farm", 8, true, "", true, true, false, online_services, false, er00597, "ER00388",
       nullptr},
      {"full system without a folder", 11, false, "", true, true, true, "", false, message_of("IG00387"), "ER00388",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_notifier();
    std::remove((_root + "/online_ok.log").c_str());
    std::remove((_root + "/online_bad.log").c_str());
    std::ofstream(_root + "/services.xml") << c.services;
    ar_conf_c conf(c.app, ar_flag("AutomaticDbTest", c.db_test) + c.scripts);
    subsystems_double_c subsystems;
    subsystems.alive = c.alive;
    subsystems.hyperv_ok = c.hyperv_ok;
    subsystems.in_farm = c.in_farm;
    subsystems.sps_tool = tool;
    ar_owner_c owner(conf.get(), nullptr, &subsystems);
    ar_task_c task(conf.get(), &owner);
    z_command_c command = run_ar(1, 7);
    task.run(&command);
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_EQ(owner.finished[0].ok, c.passed);
    EXPECT_EQ(subsystems.alive_calls, c.db_test && c.app != 11 ? 1 : c.app == 11 ? 1 : 0);
    const auto er00372 = filed("ER00372");
    if (c.er00372_reason.empty()) {
      EXPECT_TRUE(er00372.empty());
    } else {
      ASSERT_EQ(er00372.size(), 1u);
      EXPECT_NE(er00372[0].text.find(c.er00372_reason), std::string::npos) << er00372[0].text;
    }
    EXPECT_EQ(has("SR00389"), c.verdict && std::string(c.verdict) == "SR00389");
    EXPECT_EQ(has("ER00388"), c.verdict && std::string(c.verdict) == "ER00388");
    const std::string online = log_of("online_ok") + log_of("online_bad");
    EXPECT_EQ(online, c.online_log ? c.online_log : "");
    // A failed test answers "Result" 8; a passed one without a shadow copy answers nothing.
    if (c.passed) {
      EXPECT_TRUE(owner.answers.empty());
    } else {
      ASSERT_EQ(owner.answers.size(), 1u);
      EXPECT_NE(owner.answers[0].find("Result=\"8\""), std::string::npos);
    }
  }
}

// The messages of an automatic test with every step configured, the
// statistics' state when the overlay goes and the status at the end.
TEST_F(assured_recovery_test, messages_and_statistics_along_the_phases) {
  const std::string start = script("start"), stop = script("stop"), online = script("online", "exit 1");
  const std::string props = ar_flag("AutomaticStartDB", true) + ar_flag("AutomaticStopDB", true) +
                            ar_script("ARStartDBScript", start, "s1 s2") + ar_script("ARStopDBScript", stop, "p") +
                            ar_script("OnlineScript", online, "on");
  ar_conf_c conf(rep_assured_recovery_c::app_sql, props, false);
  subsystems_double_c subsystems;
  ar_owner_c owner(conf.get(), nullptr, &subsystems);
  ar_task_c task(conf.get(), &owner);
  z_command_c command = run_ar(1);
  EXPECT_TRUE(task.run(&command));
  EXPECT_EQ(task.state_at_unmount, 2u);
  const ar_stats_c::values_s v = owner.stats.values();
  EXPECT_EQ(v.state, 2u);
  EXPECT_EQ(v.second, 0u);
  EXPECT_NE(v.time, 0);
  EXPECT_EQ(subsystems.starts, 1);
  EXPECT_EQ(subsystems.stops, 1);
  EXPECT_EQ(subsystems.post_starts, 1);  // no checked instance: once
  EXPECT_EQ(subsystems.post_stops, 1);
  EXPECT_EQ(log_of("start"), "s1 s2\n");
  EXPECT_EQ(log_of("online"), "on\n");
  EXPECT_EQ(log_of("stop"), "p\n");
  EXPECT_EQ(ids(), (std::vector<std::string>{"IR00301", "IR00304", "IR00169", "IR00174", "IR00169", "IR00351",
                                             "IR00308", "IR00312", "IR00169", "IR00174", "SR00392"}));
  EXPECT_TRUE(reports().empty());  // "AssuredRecoveryReportStatus" off
}

// The report's content: one rendered by the task, read back from its file
// before the notifier takes it.
TEST_F(assured_recovery_test, report_records_each_phase) {
  const std::string start = script("start"), online = script("online", "exit 1");
  const std::string props = ar_flag("AutomaticStartDB", true) + ar_script("ARStartDBScript", start, "a") +
                            ar_script("OnlineScript", online, "o");
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    cfg_file_c format;
    if (!automatic) format.add_value("ARReportFormat", "HTML");
    ar_conf_c conf(rep_assured_recovery_c::app_sql, props);
    subsystems_double_c subsystems;
    ar_owner_c owner(conf.get(), nullptr, &subsystems);
    ar_task_c task(conf.get(), &owner);
    // No report policy on these entries: the file stays in the spool.
    restart_notifier();
    z_command_c command = run_ar(automatic ? 1 : 0);
    if (!automatic) task.resume();
    task.run(&command);
    const auto saved = reports();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(std::filesystem::path(saved[0]).extension(), automatic ? ".xml" : ".html");
    const std::string xml = file_text(saved[0]);
    std::remove(saved[0].c_str());
    EXPECT_NE(xml.find(automatic ? "is_manual=\"False\"" : "Manual Assured Recovery Report"), std::string::npos) << xml;
    const std::string start_step = (message_c("IR03105") << "SQL").text();
    const std::string test_step = (message_c("IR03107") << "SQL").text();
    const std::string stop_step = (message_c("IR03106") << "SQL").text();
    ASSERT_NE(xml.find(start_step), std::string::npos) << xml;
    EXPECT_NE(xml.find(message_of("IR03108")), std::string::npos);
    EXPECT_NE(xml.find(" " + start + " a"), std::string::npos) << xml;
    EXPECT_EQ(xml.find(test_step) != std::string::npos, automatic) << xml;
    EXPECT_EQ(xml.find("Action on successful SQL test: ") != std::string::npos, automatic) << xml;
    EXPECT_NE(xml.find(stop_step), std::string::npos);
    EXPECT_LT(xml.find(start_step), xml.find(stop_step));
  }
}

// A manual test: the ready message by type, a wait until "Resume" or stop,
// then the stop phase and the overlay's removal; IR00276 names the command's
// user, and no answer goes out although the command has an "ID". A stop
// saves no report and still tells the owner.
TEST_F(assured_recovery_test, manual_test_waits_for_resume_or_stop) {
  const struct {
    uint32_t app;
    bool by_stop;
    const char* ready;
  } cases[] = {
      {rep_assured_recovery_c::app_file_server, false, "SR03024"},
      {rep_assured_recovery_c::app_sql, false, "SR00342"},
      {rep_assured_recovery_c::app_file_server, true, "SR03024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app * 2 + c.by_stop);
    restart_notifier();
    ar_conf_c conf(c.app, ar_flag("AutomaticStartDB", true) + ar_flag("AutomaticStopDB", true));
    subsystems_double_c subsystems;
    ar_owner_c owner(conf.get(), nullptr, &subsystems);
    ar_task_c task(conf.get(), &owner);
    z_command_c command = run_ar(0, 9, "alice");
    std::thread runner([&] { task.run(&command); });
    ASSERT_TRUE(ha_test::wait_for([&] { return has(c.ready); }));
    EXPECT_EQ(task.unmounts, 0);
    if (c.by_stop)
      EXPECT_TRUE(task.stop(true));
    else
      task.resume();
    runner.join();
    EXPECT_EQ(task.unmounts, 1);
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_FALSE(owner.finished[0].resync);
    EXPECT_TRUE(owner.finished[0].ok);
    EXPECT_TRUE(owner.answers.empty());
    const bool application = c.app != rep_assured_recovery_c::app_file_server;
    EXPECT_EQ(subsystems.stops, application ? 1 : 0);
    if (c.ready == std::string("SR00342")) {
      EXPECT_EQ(filed("SR00342")[0].text, ha_test::message_text("SR00342", {"h2", "SQL"}));
    }
    const auto over = filed("IR00276");
    if (c.by_stop) {
      // From stop, straight to the notifier, without a user; the task's own is a trace line.
      ASSERT_EQ(over.size(), 1u);
      EXPECT_EQ(over[0].text, ha_test::message_text("IR00276", {"", ""}));
      EXPECT_TRUE(reports().empty());
    } else {
      ASSERT_EQ(over.size(), 1u);
      EXPECT_EQ(over[0].text, ha_test::message_text("IR00276", {application ? "SQL" : "",
                                                                (message_c("IG06001") << "alice").text()}));
      EXPECT_EQ(reports().size(), 1u);
    }
    for (const auto& r : reports()) std::remove(r.c_str());
  }
}

// The failure roads: no overlay (nothing started, "Result" 8, an empty failed
// step, status 1, the end message); a start that fails (the stop phase and the
// overlay's removal still run); an overlay that stays (SR00159, run false, the
// owner told to resynchronise).
TEST_F(assured_recovery_test, failure_roads) {
  const struct {
    const char* name;
    bool mount_ok, start_ok, unmount_ok;
    bool run_result, resync, passed;
    std::vector<std::string> ids;
  } cases[] = {
      {"no overlay", false, true, true, true, false, false, {"ER00431", "SR00392"}},
      {"start fails", true, false, true, true, false, false,
       {"IR00301", "ER00303", "ER00349", "ER00431", "IR00308", "IR00312", "SR00392"}},
      {"overlay stays", true, true, false, false, true, true,
       {"IR00301", "IR00304", "IR00308", "IR00312", "SR00159", "SR00392"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_notifier();
    ar_conf_c conf(rep_assured_recovery_c::app_sql, ar_flag("AutomaticStartDB", true) +
                                                        ar_flag("AutomaticStopDB", true),
                   true);
    subsystems_double_c subsystems;
    subsystems.start_ok = c.start_ok;
    ar_owner_c owner(conf.get(), nullptr, &subsystems);
    ar_task_c task(conf.get(), &owner);
    task.mount_ok = c.mount_ok;
    task.unmount_ok = c.unmount_ok;
    z_command_c command = run_ar(1, 5);
    EXPECT_EQ(task.run(&command), c.run_result);
    EXPECT_EQ(ids(), c.ids);
    EXPECT_EQ(subsystems.starts, c.mount_ok ? 1 : 0);
    EXPECT_EQ(task.unmounts, c.mount_ok ? 1 : 0);
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_EQ(owner.finished[0].resync, c.resync);
    EXPECT_EQ(owner.finished[0].ok, c.passed);
    EXPECT_EQ(owner.stats.values().second, c.passed ? 0u : 1u);
    if (!c.passed) {
      ASSERT_EQ(owner.answers.size(), 1u);
      EXPECT_NE(owner.answers[0].find("Result=\"8\""), std::string::npos);
    }
    if (!c.mount_ok) {
      EXPECT_EQ(owner.stats.values().state, 3u);  // never mounted
      EXPECT_EQ(filed("ER00431")[0].text, ha_test::message_text("ER00431", {"h2"}));
      const auto saved = reports();
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_NE(file_text(saved[0]).find("name=\"\""), std::string::npos) << file_text(saved[0]);
    }
    if (c.name == std::string("start fails")) {
      EXPECT_EQ(filed("ER00349")[0].text,
                ha_test::message_text("ER00349", {message_of("IG00391"), "SQL", "h2"}));
    }
    for (const auto& r : reports()) std::remove(r.c_str());
  }
}

// In the program: the application's services are absent, so an application
// scenario that starts them fails its start; FileServer never calls them.
TEST_F(assured_recovery_test, absent_application_services_fail_the_start) {
  for (const uint32_t app : {rep_assured_recovery_c::app_sql, rep_assured_recovery_c::app_file_server}) {
    SCOPED_TRACE(app);
    restart_notifier();
    ar_conf_c conf(app, ar_flag("AutomaticStartDB", app != 0), false);
    ar_owner_c owner(conf.get());
    ar_task_c task(conf.get(), &owner);
    z_command_c command = run_ar(1);
    task.run(&command);
    ASSERT_EQ(owner.finished.size(), 1u);
    EXPECT_EQ(owner.finished[0].ok, app == 0);
    EXPECT_EQ(has("ER00303"), app != 0);
    EXPECT_EQ(has("ER00349"), app != 0);
  }
  // The full-system machine's name, from the master when the replica names none.
  ar_conf_c named(11, "", false, "<data label=\"VirtualMachineName\" val=\"vm7\" type=\"String\"/>");
  EXPECT_EQ(rep_assured_recovery_c::p2v_vm_name(named.get(), 2), "vm7_ar_2");
  ar_conf_c unnamed(11, "", false, "<data label=\"VirtualMachineName\" val=\"\" type=\"String\"/>");
  EXPECT_EQ(rep_assured_recovery_c::p2v_vm_name(unnamed.get(), 2), "h1_ar_1");
}

// Exchange and SQL on a node of a running cluster point the master's name at
// this replica in the host's own hosts file while the application runs, and
// put the file back afterwards; a name without a domain still restores it.
TEST_F(assured_recovery_test, cluster_nodes_redirect_the_masters_name_during_the_test) {
  std::ofstream(_root + "/hosts") << "127.0.0.1\tlocalhost\n10.0.0.1\tmaster.example.org\n";
  const std::string before = file_text(_root + "/hosts");
  const std::string seen = script("seen", "cat '" + _root + "/hosts' > '" + _root + "/seen.txt'");
  const struct {
    const char* name;
    uint32_t app;
    bool cluster;
    const char* master;
    bool redirected;
    const char* trace;
  } cases[] = {
      {"sql on a cluster node", rep_assured_recovery_c::app_sql, true, "master.example.org", true, nullptr},
      {"exchange, a name without a domain", rep_assured_recovery_c::app_exchange, true, "master", true,
       "Unable to get hosts name information."},
      {"not a cluster node", rep_assured_recovery_c::app_sql, false, "master.example.org", false, nullptr},
      {"file server", rep_assured_recovery_c::app_file_server, true, "master.example.org", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::set_cluster_groups(c.cluster ? std::vector<plat::cluster_group_s>{{"SQL Group", {"F:\\"}}}
                                                   : std::vector<plat::cluster_group_s>{}));
    std::remove((_root + "/seen.txt").c_str());
    ar_conf_c conf(c.app, ar_script("ARStartDBScript", seen, ""), false, "",
                   "<data label=\"Data_IP\" val=\"10.0.0.2\" type=\"String\"/>",
                   "<object label=\"Switchover\" id=\"4500\"><data label=\"MasterFQName\" val=\"" +
                       std::string(c.master) + "\" type=\"String\"/></object>");
    subsystems_double_c subsystems;
    ar_owner_c owner(conf.get(), nullptr, &subsystems);
    ar_task_c task(conf.get(), &owner);
    z_command_c command = run_ar(1);
    trace_capture_c trace;
    task.run(&command);
    const std::string during = file_text(_root + "/seen.txt");
    EXPECT_EQ(during.find("10.0.0.2\t" + std::string(c.master)) != std::string::npos, c.redirected) << during;
    if (c.redirected) {
      EXPECT_EQ(during.find("10.0.0.1\t" + std::string(c.master) + "\n"), std::string::npos);
    }
    EXPECT_EQ(file_text(_root + "/hosts"), before);
    if (c.trace) {
      EXPECT_NE(trace.text().find(c.trace), std::string::npos);
    }
  }
}

// Through the manager: "RunAr" is approved, runs on "BackupMan" and, on a
// host without the rewind filter, fails at the overlay; a "Suspend" meanwhile
// would have been refused.
TEST_F(assured_recovery_test, manager_runs_run_ar_on_its_thread) {
  ar_conf_c conf(rep_assured_recovery_c::app_file_server, "", false);
  ar_owner_c owner(conf.get());
  ASSERT_TRUE(owner.start());
  z_command_c command = run_ar(1, 3);
  ASSERT_TRUE(owner.approve_task(&command));
  ASSERT_TRUE(owner.execute_task(&command));
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> l(owner.m);
    return !owner.finished.empty();
  }));
  ASSERT_TRUE(ha_test::wait_for([&] { return owner.current_command_type() == 0; }));
  EXPECT_TRUE(has("ER00431"));
  std::lock_guard<std::mutex> l(owner.m);
  ASSERT_EQ(owner.answers.size(), 1u);
  EXPECT_NE(owner.answers[0].find("Result=\"8\""), std::string::npos);
}

}  // namespace

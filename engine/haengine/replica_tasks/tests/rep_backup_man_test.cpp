// The replica task manager and the suspend task: approval, queueing, the
// "BackupMan" thread, manual and automatic suspends, their scripts and the
// off-line shadow copy.
#include "replica_tasks/rep_backup_man.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host_root_fixture.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "replica_tasks/rep_backup_task.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"
#include "snapshot_double.h"
#include "task_test_fixture.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

// Scenario 12: master 1, replica 2 on C:\data, with the replica's own
// properties as given (inside its SpecificReplicaProps).
class suspend_conf_c {
 public:
  explicit suspend_conf_c(const std::string& replica_props = "") {
    env.index_tables = &builtin_vkf_index_tables();
    scope = std::make_unique<scenario_conf_env_scope_c>(env);
    const std::string dirs =
        "<object label=\"RootDir\" id=\"3010\"><data label=\"Path\" val=\"C:\\data\" type=\"FullPath\"/>"
        "<data label=\"ID\" val=\"1\" type=\"Number\"/></object>";
    const std::string specific =
        "<object label=\"SpecificReplicaProps\" id=\"150\">" + replica_props + "</object>";
    auto* tree = new mixed_vkf_xml_tree_c();
    std::string text = router_test::scenario(router_test::node(1, router_test::node(2, specific, false, dirs), false, dirs));
    // Room for the scenario's credential.
    const std::string id = "type=\"Number\"/>";
    text.insert(text.find(id) + id.size(), "<data label=\"UserCredential\" val=\"\" type=\"Text\"/>");
    if (!tree->load_from_text(text.c_str())) ADD_FAILURE() << text;
    conf = std::make_unique<scenario_conf_c>(tree);
    conf->_build_host_tree(nullptr);
  }
  scenario_conf_c* get() { return conf.get(); }

 private:
  scenario_conf_env_s env;
  std::unique_ptr<scenario_conf_env_scope_c> scope;
  std::unique_ptr<scenario_conf_c> conf;
};

std::string script_object(const char* label, const std::string& path, const char* args) {
  return std::string("<object label=\"") + label + "\" id=\"300\" status=\"True\"><data label=\"Path\" val=\"" + path +
         "\" type=\"FullPath\"/><data label=\"Args\" val=\"" + args + "\" type=\"String\"/></object>";
}

using suspend_snapshot_double_c = snapshot_double::snapshot_double_c;

struct finished_s {
  int32_t type;
  bool resync, ok;
};

class recording_man_c : public rep_backup_man_c {
 public:
  recording_man_c(scenario_conf_c* conf, uint64_t host, volume_snapshot_c* snapshot = nullptr)
      : rep_backup_man_c(conf, host, snapshot) {
    set_stop_poll_ms(20);
  }
  ~recording_man_c() override { stop(); }
  void on_finished_task(z_command_c* command, bool resync, bool ok) override {
    std::lock_guard<std::mutex> l(m);
    finished.push_back({command ? command->get_type() : 0, resync, ok});
    cv.notify_all();
  }
  void send_answer(z_command_c* answer) override {
    std::lock_guard<std::mutex> l(m);
    utl_stream_c s;
    answer->data()->save_to_stream(s, false);
    answers.emplace_back(s.c_str() ? s.c_str() : "");
  }
  bool wait_finished(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(120), [&] { return finished.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<finished_s> finished;
  std::vector<std::string> answers;
};

// Opens the protected script runner of a suspend task.
struct script_task_c : rep_suspend_c {
  using rep_suspend_c::rep_suspend_c;
  using rep_backup_task_c::_execute_script;
};

z_command_c command(int32_t type, int automatic = -1, uint64_t id = 0) {
  z_command_c c(type, 'R', 2);
  c.set_from_id(1);
  if (automatic >= 0) c.data()->add_generic_value("Auto", automatic == 1);
  if (id) c.data()->add_generic_value("ID", static_cast<unsigned long long>(id));
  return c;
}

std::string text_of(const char* id) { return message_c(id).text(); }

using backup_man_test = task_test_fixture;

}  // namespace

// The new command against what is set: approved, or refused with the Part's
// message and its parameters (the new request first).
TEST_F(backup_man_test, approval_against_the_current_command) {
  const std::string manual = text_of("IG00191"), automatic = text_of("IG00190");
  const std::string suspend = text_of("IG00188"), other = text_of("IG00189");
  const struct {
    int32_t current;  // 0: none
    int current_auto;
    int32_t incoming;
    int incoming_auto;
    bool approved;
    const char* refusal;  // null: refused without a message, or approved
    std::vector<std::string> params;
  } cases[] = {
      {0, -1, z_cmd::suspend, 1, true, nullptr, {}},
      {0, -1, z_cmd::resume, -1, true, nullptr, {}},
      {0, -1, z_cmd::run_cdp, -1, true, nullptr, {}},
      {z_cmd::suspend, 0, z_cmd::suspend, 1, false, "ER00184", {automatic, suspend, manual, suspend}},
      {z_cmd::suspend, 1, z_cmd::suspend, 0, false, "ER00184", {manual, suspend, automatic, suspend}},
      {z_cmd::run_cdp, -1, z_cmd::suspend, 0, true, nullptr, {}},
      {z_cmd::suspend, 0, z_cmd::run_cdp, -1, false, nullptr, {}},
      {z_cmd::suspend, 0, z_cmd::resume, -1, true, nullptr, {}},
      {0, -1, z_cmd::run_ar, 1, true, nullptr, {}},
      {z_cmd::suspend, 0, z_cmd::run_ar, 1, false, "ER00184", {automatic, other, manual, suspend}},
      {z_cmd::run_ar, 1, z_cmd::suspend, 0, false, "ER00184", {manual, suspend, automatic, other}},
      {z_cmd::run_cdp, -1, z_cmd::run_ar, 0, true, nullptr, {}},
      {0, -1, z_cmd::auto_sync, -1, false, "ER00183", {"AutoSync"}},
  };
  suspend_conf_c conf;
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    recording_man_c man(conf.get(), 2);  // not started: a command stays pending
    if (c.current) {
      z_command_c current = command(c.current, c.current_auto);
      ASSERT_TRUE(man.execute_task(&current));
    }
    const size_t before = ha_test::listed().size();
    z_command_c incoming = command(c.incoming, c.incoming_auto);
    EXPECT_EQ(man.approve_task(&incoming), c.approved);
    const auto all = ha_test::listed();
    if (c.refusal) {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_EQ(all.back().id, c.refusal);
      EXPECT_EQ(all.back().text, ha_test::message_text(c.refusal, c.params));
      EXPECT_EQ(all.back().host_index, 2u);
    } else {
      EXPECT_EQ(all.size(), before);
    }
    EXPECT_EQ(man.current_command_type(), c.current);  // approval changes nothing
  }
  recording_man_c man(conf.get(), 2);
  EXPECT_FALSE(man.approve_task(nullptr));
}

TEST_F(backup_man_test, execute_task_queues_one_command_type_at_a_time) {
  suspend_conf_c conf;
  recording_man_c man(conf.get(), 2);
  z_command_c first = command(z_cmd::run_cdp, -1, 5), second = command(z_cmd::run_cdp, -1, 6);
  ASSERT_TRUE(man.execute_task(&first));
  ASSERT_TRUE(man.execute_task(&second));  // the same type replaces the pending copy
  EXPECT_EQ(man.current_command_type(), z_cmd::run_cdp);
  EXPECT_EQ(man.current_command_id(), 6u);
  z_command_c resume = command(z_cmd::resume);
  EXPECT_FALSE(man.execute_task(&resume));  // another type while one is set
  auto refused = filed("ER00176");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, ha_test::message_text("ER00176", {"Resume", "RunCdp"}));
  EXPECT_FALSE(man.execute_task(nullptr));
  EXPECT_FALSE(man.terminate_ar_if_exist());  // neither running nor pending
  EXPECT_EQ(man.current_command_type(), z_cmd::run_cdp);

  // A "RunCdp" reaches the thread, runs no task and leaves the manager idle.
  ASSERT_TRUE(man.start());
  ASSERT_TRUE(man.execute_task(&second));
  ASSERT_TRUE(ha_test::wait_for([&] { return man.current_command_type() == 0; }));
  EXPECT_FALSE(man.has_task());
  z_command_c resume_alone = command(z_cmd::resume);
  EXPECT_TRUE(man.execute_task(&resume_alone));  // never pending
  EXPECT_EQ(man.current_command_type(), 0);

  // Without a configuration nothing starts or queues.
  recording_man_c bare(nullptr, 2);
  EXPECT_FALSE(bare.start());
  z_command_c s = command(z_cmd::suspend, 0);
  EXPECT_FALSE(bare.execute_task(&s));
  recording_man_c master_zero(conf.get(), 0);
  EXPECT_FALSE(master_zero.start());
}

// A command queued before the thread starts is taken at the start, not at the
// next command: a suspend runs its task, a "RunCdp" (a scheduled cycle's
// closing bookmark) leaves the manager idle.
TEST_F(backup_man_test, a_command_queued_before_the_start_runs_at_the_start) {
  suspend_conf_c conf;
  for (const int32_t type : {z_cmd::run_cdp, z_cmd::suspend}) {
    SCOPED_TRACE(type);
    recording_man_c man(conf.get(), 2);
    z_command_c queued = command(type, 0);
    ASSERT_TRUE(man.execute_task(&queued));
    ASSERT_TRUE(man.start());
    if (type == z_cmd::suspend) {
      EXPECT_TRUE(ha_test::wait_for([&] { return man.has_task(); }));
      EXPECT_TRUE(man.stop());
    } else {
      EXPECT_TRUE(ha_test::wait_for([&] { return man.current_command_type() == 0; }));
    }
  }
}

// A manual suspend (no "Auto": a warning once) waits on "BackupMan" until
// "Resume"; the approving caller returns once the task is gone.
TEST_F(backup_man_test, manual_suspend_waits_for_resume_or_stop) {
  suspend_conf_c conf;
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop);
    recording_man_c man(conf.get(), 2);
    ASSERT_TRUE(man.start());
    z_command_c suspend = command(z_cmd::suspend);
    // Read while the thread traces (a first read of a trace_capture_c ends its capture).
    trace_watch_c trace;
    const std::string warning = "Command Suspend has no parameter Auto; assumed false";
    ASSERT_TRUE(man.approve_task(&suspend));
    ASSERT_TRUE(man.execute_task(&suspend));
    ASSERT_TRUE(ha_test::wait_for([&] { return man.has_task(); }));
    // Queued is not yet running: a stop before the thread takes the task cancels it unrun.
    ASSERT_TRUE(ha_test::wait_for([&] { return trace.count(warning) > 0; })) << trace.text();
    EXPECT_TRUE(man.is_suspend_active());
    if (by_stop) {
      EXPECT_TRUE(man.stop());
      EXPECT_FALSE(man.stop());  // no thread, no task
    } else {
      z_command_c resume = command(z_cmd::resume);
      ASSERT_TRUE(man.approve_task(&resume));
      EXPECT_FALSE(man.has_task());
      ASSERT_TRUE(ha_test::wait_for([&] { return man.current_command_type() == 0; }));
    }
    EXPECT_EQ(trace.count(warning), 1u) << trace.text();
    EXPECT_FALSE(man.is_suspend_active());
    EXPECT_TRUE(man.finished.empty());  // the scenario's "Resume" ends a manual suspend
  }
}

// An automatic suspend runs its script, the off-line shadow copy and the
// off-line script with the snapshot text and its own "Args", answers the
// command's "ID" and tells its owner.
TEST_F(backup_man_test, automatic_suspend_runs_its_scripts_around_the_shadow_copy) {
  std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
  plat::make_dirs(_root + "/drives/C/data");
  const std::string before = script("before"), after = script("after");
  const std::string props =
      "<object label=\"ReplicaScheduledTask\" id=\"4300\"><object label=\"Suspend\" id=\"4400\" status=\"True\">"
      "<data label=\"OffLineShadowCopy\" val=\"True\" type=\"Bool\"/>" +
      script_object("SuspendScript", before, "one two") + script_object("SuspendOfflineScript", after, "x") +
      "</object></object>";
  const struct {
    bool snapshots;
    const char* offline_args;
    const char* result;
  } cases[] = {
      {true, "1 {00000000-0000-0000-0000-000000000001} x\n", "Result=\"1\""},
      // This host's program: no shadow copies.
      {false, "x\n", "Result=\"8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.snapshots);
    std::remove((_root + "/before.log").c_str());
    std::remove((_root + "/after.log").c_str());
    suspend_conf_c conf(props);
    recording_man_c man(conf.get(), 2, c.snapshots ? new suspend_snapshot_double_c : nullptr);
    ASSERT_TRUE(man.start());
    z_command_c suspend = command(z_cmd::suspend, 1, 77);
    ASSERT_TRUE(man.approve_task(&suspend));
    ASSERT_TRUE(man.execute_task(&suspend));
    ASSERT_TRUE(man.wait_finished(1));
    EXPECT_EQ(man.finished[0].type, z_cmd::suspend);
    EXPECT_FALSE(man.finished[0].resync);
    EXPECT_TRUE(man.finished[0].ok);
    EXPECT_EQ(log_of("before"), "one two\n");
    EXPECT_EQ(log_of("after"), c.offline_args);
    ASSERT_EQ(man.answers.size(), 1u);
    EXPECT_NE(man.answers[0].find(c.result), std::string::npos) << man.answers[0];
    EXPECT_NE(man.answers[0].find("ID=\"77\""), std::string::npos) << man.answers[0];
    EXPECT_EQ(man.answers[0].find("SnLst") != std::string::npos, c.snapshots) << man.answers[0];
    EXPECT_EQ(filed("ER00196").size(), c.snapshots ? 0u : 1u);
    ASSERT_TRUE(ha_test::wait_for([&] { return !man.has_task(); }));
  }
}

// A script's end as the task reports it, under the shared time limit.
TEST_F(backup_man_test, scripts_report_their_end_under_the_shared_limit) {
  suspend_conf_c conf;
  const struct {
    const char* name;
    const char* body;
    const char* limit;
    bool ok;
    const char* id;
    std::vector<std::string> params;  // after the path
  } cases[] = {
      {"good", "exit 0", nullptr, true, "IR00174", {}},
      {"three", "exit 3", nullptr, false, "IR00351", {"3"}},
      {"long", "exec sleep 60", "1", false, "ER00172", {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_file_c cfg;
    if (c.limit) cfg.add_value("IntegrityTestingScriptTimeout", c.limit);
    const std::string path = script(c.name, c.body);
    script_task_c task(conf.get(), 2, nullptr);
    cfg_file_c auth;
    auth.add_value("EnableAuth", "False");
    EXPECT_EQ(task._execute_script(path.c_str(), "a b", false), c.ok);
    EXPECT_EQ(log_of(c.name), "a b\n");
    auto got = filed(c.id);
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> params{path};
    params.insert(params.end(), c.params.begin(), c.params.end());
    EXPECT_EQ(got[0].text, ha_test::message_text(c.id, params));
  }
  script_task_c task(conf.get(), 2, nullptr);
  EXPECT_FALSE(task._execute_script((_root + "/missing.sh").c_str(), "", false));
  EXPECT_EQ(filed("ER00564").size(), 1u);
  // 0 means the default.
  cfg_file_c zero;
  zero.add_value("IntegrityTestingScriptTimeout", "0");
  script_task_c again(conf.get(), 2, nullptr);
  EXPECT_EQ(rep_backup_task_c::script_timeout_s(), 1200);
}

// stop while the suspend script runs: the script is terminated and its end
// is only traced.
TEST_F(backup_man_test, stop_terminates_a_running_script) {
  cfg_file_c auth;
  auth.add_value("EnableAuth", "False");
  const std::string slow = script("slow", "exec sleep 60");
  const std::string props =
      "<object label=\"ReplicaScheduledTask\" id=\"4300\"><object label=\"Suspend\" id=\"4400\" status=\"True\">" +
      script_object("SuspendScript", slow, "z") + "</object></object>";
  suspend_conf_c conf(props);
  recording_man_c man(conf.get(), 2);
  ASSERT_TRUE(man.start());
  z_command_c suspend = command(z_cmd::suspend, 1);
  ASSERT_TRUE(man.execute_task(&suspend));
  ASSERT_TRUE(ha_test::wait_for([&] { return log_of("slow") == "z\n"; }));
  EXPECT_TRUE(man.stop());
  EXPECT_FALSE(man.has_task());
  EXPECT_TRUE(filed("IR00173").empty());
  EXPECT_TRUE(filed("ER00172").empty());
}

// With "EnableAuth" on, the master runs its scripts in the engine's own
// account; a replica hands its host's credential to the process runner (an
// account this host does not know: the start fails), never to the script's
// arguments, environment or the trace.
TEST_F(backup_man_test, only_a_replica_runs_its_scripts_under_the_hosts_credential) {
  cfg_file_c auth;
  auth.add_value("EnableAuth", "True");
  suspend_conf_c conf;
  ASSERT_TRUE(conf.get()->set_scenario_user_credential("zk_no_such_user", "Pw-4711-secret"));
  const std::string path = script("whoami", "env >> '" + _root + "/whoami.log'");
  const struct {
    uint64_t host;
    bool ok;
    const char* id;
  } cases[] = {{1, true, "IR00174"}, {2, false, "ER00171"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    trace_capture_c trace;
    script_task_c task(conf.get(), c.host, nullptr);
    EXPECT_EQ(task._execute_script(path.c_str(), "arg", false), c.ok);
    EXPECT_EQ(filed(c.id).size(), 1u);
    EXPECT_EQ(trace.text().find("Pw-4711-secret"), std::string::npos);
  }
  const std::string seen = log_of("whoami");
  EXPECT_NE(seen.find("arg"), std::string::npos);  // the master's run
  EXPECT_EQ(seen.find("Pw-4711-secret"), std::string::npos);
}

// A stop that comes while the thread takes a queued manual suspend ends both:
// the thread either runs the task, which the stop ends, or sees the stop and
// runs none. Before, a stop between the thread's look at the stop and its
// taking of the command let a suspend start that waited for a "Resume" for
// ever, and the stop waited for the thread with it.
TEST_F(backup_man_test, a_stop_while_the_thread_takes_a_queued_suspend_ends_it) {
  suspend_conf_c conf;
  // Holds the woken thread until the stop has had its look at the task.
  struct racing_man_c : recording_man_c {
    using recording_man_c::recording_man_c;
    void _on_wake() override {
      if (!hold) return;
      woken = true;
      ha_test::wait_for([&] { return stopping.load(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::atomic<bool> hold{true}, woken{false}, stopping{false};
  };
  racing_man_c man(conf.get(), 2);
  ASSERT_TRUE(man.start());
  z_command_c suspend = command(z_cmd::suspend, 0);
  ASSERT_TRUE(man.execute_task(&suspend));
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(ha_test::wait_for([&] { return man.woken.load(); }));
  std::thread stopper([&] {
    man.stopping = true;
    man.stop();
    stopped = true;
  });
  EXPECT_TRUE(ha_test::wait_for([&] { return stopped.load(); }, std::chrono::seconds(20)));
  if (!stopped) {
    // Free the stop: a "Resume" ends the suspend it let start.
    man.hold = false;
    z_command_c resume = command(z_cmd::resume);
    man.approve_task(&resume);
  }
  stopper.join();
  EXPECT_FALSE(man.has_task());
}

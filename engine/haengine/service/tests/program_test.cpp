// The haengine program as a user and a service manager see it: each test
// runs child engines with a host root of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine_children.h"
#include "notification_trace.h"
#include "host_root_fixture.h"
#include "named_event/named_event.h"
#include "platform/scm.h"
#include "service/vq_main.h"

using namespace engine_test;

namespace {

// What the help must name: every argument, the environment and the settings a first
// deployment meets.
const char* const help_names[] = {"usage: haengine [-p port] [-c cfg] [-t tlog]", "-p port", "-c cfg", "-t tlog",
                                  "-s install", "-s uninstall", "-s run", "-v ", "-h, --help", "HA_HOST_ROOT",
                                  "ZKTMPDIR", "Port = 25000", "SpoolDirectory", "EnableMasterAuth", "EnableAuth",
                                  "EngineAuthentication", "secrets/deployment.key", "Exit status"};

class program : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    seed_root(_root);
  }
  std::string record() const { return read_file(_root + "/services/QVKeldraneTDXEngine.svc"); }
  std::string statuses() const { return read_file(_root + "/services/QVKeldraneTDXEngine.status"); }
  std::string trace() const { return read_file(_root + "/log/haengine.log"); }
  // Records the service with start parameters, as the manager would before starting it.
  void record_started_service(const std::vector<std::string>& params) {
    plat::scm::service_config_s c;
    c.name = vq_main_n::service_name;
    c.display_name = vq_main_n::display_name;
    c.command_line = std::string("\"") + HAENGINE_PATH + "\" -s run";
    ASSERT_TRUE(plat::scm::create_service(c));
    ASSERT_TRUE(plat::scm::start_service(c.name, params));
  }
  child_s run_service() { return spawn_engine({"-s", "run"}, _root, {"HA_SCM_SERVICE=QVKeldraneTDXEngine"}); }
};

}  // namespace

TEST_F(program, HelpNamesEachArgumentAndSettingAndActsOnNothingElse) {
  std::string first;
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-h", "-s", "install"}}) {
    SCOPED_TRACE(args[0]);
    child_s c = spawn_engine(args, _root);
    ASSERT_GT(c.pid(), 0);
    EXPECT_EQ(exit_status(c.wait()), 0);
    for (const char* name : help_names) EXPECT_NE(c.output().find(name), std::string::npos) << name << "\n" << c.output();
    if (first.empty()) first = c.output();
    EXPECT_EQ(c.output(), first);
    EXPECT_FALSE(exists(_root + "/services/QVKeldraneTDXEngine.svc"));
    EXPECT_FALSE(exists(_root + "/log/syst_stats.log"));
  }
  // A mistyped long option starts nothing either.
  child_s c = spawn_engine({"--port", "25000"}, _root);
  EXPECT_EQ(exit_status(c.wait()), 2);
  EXPECT_NE(c.output().find("haengine: unknown argument --port (haengine --help lists them)"), std::string::npos)
      << c.output();
  EXPECT_FALSE(exists(_root + "/log/syst_stats.log"));
}

TEST_F(program, VersionPrintsAndWaitsForOneCharacter) {
  child_s c = spawn_engine({"-v"}, _root, {}, "\n");
  EXPECT_EQ(exit_status(c.wait()), 0);
  EXPECT_EQ(c.output(), "\nVersion   = 16.5\nBuild Number = 7\nIncremental Number = 4795\n\nPress Enter to get out\n");
}

TEST_F(program, InstallRecordsTheStartedServiceAndUninstallInAnyCaseRemovesIt) {
  child_s c = spawn_engine({"-s", "install"}, _root);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  const std::string r = record();
  EXPECT_NE(r.find("name QVKeldraneTDXEngine\n"), std::string::npos) << r;
  EXPECT_NE(r.find("display Keldrane TDX Engine\n"), std::string::npos);
  EXPECT_NE(r.find("start 2\n"), std::string::npos);  // automatic
  EXPECT_NE(r.find("type 16\n"), std::string::npos);  // own process
  EXPECT_NE(r.find(std::string("command \"") + HAENGINE_PATH + "\" -s run\n"), std::string::npos) << r;
  EXPECT_NE(r.find("state 2\n"), std::string::npos);  // started: start pending
  std::vector<std::string> names;  // no temporary file left beside the record and the store's lock
  for (const auto& e : std::filesystem::directory_iterator(_root + "/services")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lock", "QVKeldraneTDXEngine.svc", "backend"}));

  c = spawn_engine({"-s", "UNINSTALL"}, _root);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_FALSE(exists(_root + "/services/QVKeldraneTDXEngine.svc"));

  // Nothing left to remove: a failure, and the console says so by its status.
  c = spawn_engine({"-s", "uninstall"}, _root);
  EXPECT_EQ(exit_status(c.wait()), vq_main_n::status_verb_failed);
}

TEST_F(program, ServiceReportsItsStatesTakesStartParametersAndStopsOnSigterm) {
  const uint16_t port = free_port();  // a fixed one may be held by another program
  record_started_service({"-p", std::to_string(port)});
  child_s c = run_service();
  ASSERT_TRUE(c.ready()) << c.failure();
  EXPECT_NE(statuses().find("state=4"), std::string::npos);  // running before it listens
  c.signal(SIGTERM);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_EQ(statuses(),
            "type=0x30 state=2 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=4 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=3 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=3 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=1 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n");
  EXPECT_TRUE(port_is_free(port));
  EXPECT_NE(c.output().find("\nReplicator service being started.\nThis may take several seconds.  Please wait.\n"),
            std::string::npos);
}

TEST_F(program, UninstallStopsARunningServiceFirst) {
  const uint16_t port = free_port();
  record_started_service({"-p", std::to_string(port)});
  child_s service = run_service();
  ASSERT_TRUE(service.ready()) << service.failure();
  child_s c = spawn_engine({"-s", "uninstall"}, _root);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_EQ(exit_status(service.wait()), 0) << service.output();
  EXPECT_FALSE(exists(_root + "/services/QVKeldraneTDXEngine.svc"));
  EXPECT_TRUE(port_is_free(port));
}

TEST_F(program, PortHeldElsewhereFailsTheServiceWith10048AndTheConsoleWithItsOwnStatus) {
  held_port_s held;
  ASSERT_NE(held.port, 0);
  const std::string bound = "Port " + std::to_string(held.port) + " is already bound.";

  record_started_service({"-p", std::to_string(held.port)});
  child_s c = run_service();
  EXPECT_EQ(exit_status(c.wait()), vq_main_n::status_main_failed) << c.output();
  const std::string s = statuses();
  EXPECT_NE(s.rfind("state=1 controls=1 win32=10048 specific=10048"), std::string::npos) << s;
  EXPECT_NE(trace().find(bound), std::string::npos);

  c = spawn_engine({"-p", std::to_string(held.port)}, _root);
  const int st = c.wait();
  EXPECT_EQ(exit_status(st), vq_main_n::status_main_failed);
  // The console says why, not only the trace.
  EXPECT_NE(c.output().find("haengine: port " + std::to_string(held.port) + " is already bound by another program"),
            std::string::npos)
      << c.output();
  EXPECT_NE(vq_main_n::status_main_failed, vq_main_n::status_start_failed);
  EXPECT_NE(vq_main_n::status_main_failed, 0);
}

TEST_F(program, ADeploymentSecretOthersMayReadFailsTheStartAndIsLeftAlone) {
  const std::string path = _root + "/secrets/deployment.key";
  const std::string secret =
      "haengine-deployment-secret-1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n";
  std::filesystem::create_directories(_root + "/secrets");
  { std::ofstream(path, std::ios::binary) << secret; }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  held_port_s held;
  child_s c = spawn_engine({"-p", std::to_string(held.port)}, _root);
  EXPECT_EQ(exit_status(c.wait()), vq_main_n::status_main_failed) << c.output();
  EXPECT_NE(c.output().find("chmod 600 " + path), std::string::npos) << c.output();
  EXPECT_NE(trace().find("chmod 600 " + path), std::string::npos);
  // Refused before the listener: the port's own failure never came.
  EXPECT_EQ(trace().find("is already bound"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(path), secret);
}

TEST_F(program, OtherVerbsAndAnEmptyVerbRunTheConsole) {
  held_port_s held;
  for (const auto& verb : std::vector<std::vector<std::string>>{{"-s", "start"}, {"-s"}, {}}) {
    std::vector<std::string> args = verb;
    args.insert(args.end(), {"-p", std::to_string(held.port)});
    child_s c = spawn_engine(args, _root);
    // The console engine ran and failed on the held port.
    EXPECT_EQ(exit_status(c.wait()), vq_main_n::status_main_failed) << c.output();
    EXPECT_EQ(c.output().find("Replicator service being started"), std::string::npos);
  }
}

TEST_F(program, RunFromAShellIsNotAServiceAndFails) {
  child_s c = spawn_engine({"-s", "run"}, _root);
  EXPECT_EQ(exit_status(c.wait()), vq_main_n::status_verb_failed);
  EXPECT_FALSE(exists(_root + "/services/QVKeldraneTDXEngine.status"));
}

TEST_F(program, PrivilegesThatCannotBeEnabledAreNotifiedOnlyWithMessageTexts) {
  held_port_s held;
  struct row_s {
    bool messages;
    bool privileges_held;
    std::vector<std::string> expected;
  } rows[] = {
      {true, false, {"WS00123", "WS00124", "WS00125"}},
      {false, false, {}},
      {true, true, {}},
  };
  for (const row_s& row : rows) {
    SCOPED_TRACE(std::to_string(row.messages) + std::to_string(row.privileges_held));
    ::unlink((_root + "/mess.txt").c_str());
    ::unlink((_root + "/log/haengine.log").c_str());
    // The notifier traces what it files at the debug level.
    write_file(_root + "/haengine.tlog", "LogDirectoryName " + _root + "/log\nDefaultLoggingRank all\n");
    if (row.messages) write_file(_root + "/mess.txt", read_file(PROJECT_MESS_TXT));
    ::mkdir((_root + "/security").c_str(), 0700);
    if (row.privileges_held)
      ::unlink((_root + "/security/process_token.conf").c_str());
    else
      write_file(_root + "/security/process_token.conf", "user S-1-5-21-1-2-3-1001\ngroup S-1-5-32-545 0x7\n");
    child_s c = spawn_engine({"-p", std::to_string(held.port)}, _root);
    EXPECT_EQ(exit_status(c.wait()), vq_main_n::status_main_failed) << c.output();
    const std::string log = ha_test::notification_lines(trace());
    if (row.expected.empty()) {
      EXPECT_EQ(log, "");
      continue;
    }
    size_t at = 0;
    for (const auto& id : row.expected) {
      at = log.find(id + " scenario 4294967295 host 1: ", at);
      ASSERT_NE(at, std::string::npos) << id << "\n" << log;
    }
    EXPECT_NE(log.find("Unable to enable the backup privilege"), std::string::npos) << log;
  }
}

TEST_F(program, HostDescriptionAndConfigurationCopyAreRewrittenAtEveryStart) {
  held_port_s held;
  put("BOOT.INI", "[boot loader]\ntimeout=30\n");
  // A longer description left before: written over, none of it stays.
  ::mkdir((_root + "/log").c_str(), 0755);
  write_file(_root + "/log/syst_stats.log", std::string(64 * 1024, 'x') + "\nstale description\n");
  for (const std::string cfg : {"Marker = first\n", "Marker = second\n"}) {
    write_file(_root + "/haengine.cfg", cfg);
    child_s c = spawn_engine({"-p", std::to_string(held.port)}, _root);
    c.wait();
    const std::string stats = read_file(_root + "/log/syst_stats.log");
    EXPECT_EQ(stats.rfind("Keldrane TDX Engine Version 16.5 Build 7 ", 0), 0u) << stats;
    EXPECT_EQ(stats.find("Keldrane TDX Engine", 1), std::string::npos);  // not appended
    EXPECT_EQ(read_file(_root + "/log/haengine.cfg"), cfg);
    EXPECT_NE(stats.find("[boot loader]\ntimeout=30\n"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("stale"), std::string::npos) << stats;
    EXPECT_LT(stats.size(), 16u * 1024) << stats;
  }
}

TEST_F(program, CrashingEngineLeavesAPrivateRecordAndDiesOfTheSignal) {
  const uint16_t port = free_port();
  ::mkdir((_root + "/log").c_str(), 0755);
  // 00 to 41 are taken: the record is number 42.
  for (int i = 0; i < 42; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/log/haengine_except%02d.dmp", i);
    write_file(_root + name, "old");
  }
  child_s c = start_engine({"-p", std::to_string(port)}, _root,
                           {"ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"});
  ASSERT_TRUE(c.ready()) << c.failure();
  c.signal(SIGSEGV);
  const int st = c.wait();
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  const std::string record_path = _root + "/log/haengine_except42.dmp";
  struct stat info{};
  ASSERT_EQ(::stat(record_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = read_file(record_path);
  EXPECT_EQ(text.rfind("Signal 11 (SIGSEGV)\nAddress 0x", 0), 0u) << text;
  EXPECT_NE(text.find("Backtrace:\n"), std::string::npos);
  // The frames, a line each ending "[address]": the handler's own, the signal's and the thread's below them.
  size_t frames = 0;
  for (size_t at = text.find("Backtrace:\n"); at != std::string::npos && (at = text.find("[0x", at + 1)) != std::string::npos;)
    ++frames;
  EXPECT_GE(frames, 3u) << text;
  EXPECT_EQ(read_file(_root + "/log/haengine_except41.dmp"), "old");
}

TEST_F(program, ConsoleEngineRefusesPeersAndStopsCleanlyOnCtrlC) {
  const uint16_t port = free_port();
  child_s c = start_engine({"-p", std::to_string(port)}, _root);
  ASSERT_TRUE(c.ready()) << c.failure();

  // A kind of peer the engine has no receiver for is told "Empty".
  child_s sender = spawn(Z_SENDER_PATH, {"127.0.0.1", std::to_string(port), "None", "prod=3"}, _root + "/log");
  EXPECT_EQ(exit_status(sender.wait()), 1) << sender.output();
  EXPECT_EQ(sender.output(), "Refused: Empty\n");
  // A management peer is admitted, and meets the logon gate.
  child_s manager = spawn(Z_SENDER_PATH, {"127.0.0.1", std::to_string(port), "None"}, _root + "/log");
  EXPECT_EQ(exit_status(manager.wait()), 0) << manager.output();
  EXPECT_NE(manager.output().find("ret_code=\"5\""), std::string::npos) << manager.output();

  c.signal(SIGINT);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_TRUE(port_is_free(port));
}

TEST_F(program, APlainStartSaysWhereThingsAreAndTracesWithTheDefaults) {
  ::unlink((_root + "/haengine.tlog").c_str());
  child_s c = start_engine({"-p", std::to_string(free_port())}, _root);
  ASSERT_TRUE(c.ready()) << c.failure();
  // The Exchange helper's channel is made at the start and held for the run.
  plat::named_event_c request;
  EXPECT_TRUE(request.open_existing("Global\\{62EAE289-9FF1-41ce-99D4-A6D7F240B864}"));
  request.close();
  c.signal(SIGINT);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_FALSE(request.open_existing("Global\\{62EAE289-9FF1-41ce-99D4-A6D7F240B864}"));
  EXPECT_NE(c.output().find("host root  " + _root + "\ntrace      " + _root + "/log/haengine.log\nhost description " +
                            _root + "/log/syst_stats.log\n"),
            std::string::npos)
      << c.output();
  // The default trace configuration is written once and sends the default
  // levels (errors and warnings) to the file; a first start has none to report.
  EXPECT_EQ(read_file(_root + "/haengine.tlog"), "LogDirectoryName " + _root + "/log\n");
  EXPECT_TRUE(std::filesystem::exists(_root + "/log/haengine.log"));
  EXPECT_EQ(trace().find("Fail to open reg"), std::string::npos) << trace();
}

TEST_F(program, AScenarioPeerGetsItsScenariosAnswerOnItsOwnConnection) {
  const uint16_t port = free_port();
  child_s c = start_engine({"-p", std::to_string(port)}, _root);
  ASSERT_TRUE(c.ready()) << c.failure();

  // The scenario object is made for the connection; nothing runs scenarios on
  // this host yet, so Run is answered false by the scenario itself.
  child_s sender =
      spawn(Z_SENDER_PATH, {"127.0.0.1", std::to_string(port), "Run", "prod=1", "cfg=12", "host=1"}, _root + "/log");
  EXPECT_EQ(exit_status(sender.wait()), 0) << sender.output();
  EXPECT_NE(sender.output().find("Answer 0\n"), std::string::npos) << sender.output();
  EXPECT_NE(sender.output().find("Result=\"False\""), std::string::npos) << sender.output();

  c.signal(SIGINT);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
}

// The state queries of a scenario's management side answer at once, each with
// what its handler gives: the scenario's statistics, all of them, its description.
TEST_F(program, StateQueriesOfTheManagementSideAnswerAtOnce) {
  const uint16_t port = free_port();
  child_s c = start_engine({"-p", std::to_string(port)}, _root);
  ASSERT_TRUE(c.ready()) << c.failure();
  const struct {
    std::vector<std::string> values;
    std::vector<std::string> says;
    const char* never;
  } cases[] = {
      {{"GetScenarioState"}, {"<Stats ", "ScId=\"12\"", "Ind=\"1\"", "State=\"1\""}, nullptr},
      {{"GetAllStates", "skip_stopped=false"}, {"<AllSt Thr=\"", "OpenFl=\"", "<Scen ScNm=\"", "ScId=\"12\""}, nullptr},
      {{"GetAllStates"}, {"<AllSt Thr=\""}, "<Scen "},  // a stopped scenario is left out
      // A scenario that does not run is not described: the values asked come back alone.
      {{"GetScenarioInfo", "ScenarioID=12", "HostIndex=1"}, {"ScenarioID=\"12\"", "HostIndex=\"1\""}, "<Scenario "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.values[0]);
    std::vector<std::string> args = {"127.0.0.1", std::to_string(port), k.values[0], "prod=1", "cfg=12", "host=1"};
    args.insert(args.end(), k.values.begin() + 1, k.values.end());
    child_s sender = spawn(Z_SENDER_PATH, args, _root + "/log");
    EXPECT_EQ(exit_status(sender.wait()), 0) << sender.output();
    const std::string out = sender.output();
    EXPECT_EQ(out.rfind("Answer 0\n", 0), 0u) << out;
    for (const std::string& s : k.says) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    if (k.never) {
      EXPECT_EQ(out.find(k.never), std::string::npos) << out;
    }
  }
  c.signal(SIGINT);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
}

TEST_F(program, RunScriptStartsAConsoleEngineOn25000ThatStopsCleanlyOnCtrlC) {
  if (!port_is_free(25000)) {
    GTEST_SKIP() << "port 25000 is in use on this machine";
  }
  ::unlink((_root + "/haengine.tlog").c_str());
  ::unlink((_root + "/mess.txt").c_str());
  child_s c = ha_test::start_engine(
      launch("/bin/bash", {RUN_SH_PATH, "engine"}, _root, {std::string("HA_ENGINE=") + HAENGINE_PATH}));
  ASSERT_TRUE(c.ready()) << c.failure();
  EXPECT_NE(c.output().find("host root  " + _root + "\n"), std::string::npos) << c.output();
  EXPECT_EQ(read_file(_root + "/mess.txt"), read_file(PROJECT_MESS_TXT));
  c.signal(SIGINT);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_TRUE(port_is_free(25000));
}

TEST_F(program, UnderSystemdTheServiceStatesGoThroughTheNotifySocket) {
  write_file(_root + "/services/backend", "systemd\n");
  const uint16_t port = free_port();
  child_s c = start_engine({"-s", "run", "-p", std::to_string(port)}, _root);
  ASSERT_TRUE(c.ready()) << c.failure();
  // A systemd service is ready at its Running state, before it listens: the port has no signal.
  ASSERT_TRUE(ha_test::wait_for([&] { return !port_is_free(port); }));
  c.signal(SIGTERM);
  EXPECT_EQ(exit_status(c.wait()), 0) << c.output();
  EXPECT_EQ(c.notifications(), (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                                         "STOPPING=1\nSTATUS=Stopping", "STOPPING=1\nSTATUS=Stopping",
                                                         "STATUS=Stopped\nEXIT_STATUS=0"}));
}

// Every pool and thread ends before the program does: neither the engine nor
// the sender says anything on leaving, whatever the sender met.
TEST_F(program, EngineAndSenderLeaveSilentlyWithEveryThreadJoined) {
  const uint16_t port = free_port();
  const std::string p = std::to_string(port);
  child_s c = start_engine({"-p", p}, _root);
  ASSERT_TRUE(c.ready()) << c.failure();
  struct case_s {
    std::vector<std::string> args;
    int status;
    std::string output_start;
  };
  const case_s cases[] = {
      {{"127.0.0.1", p, "None", "prod=3"}, 1, "Refused: Empty\n"},
      // A scenario connection: its commands run on the scenario pools, its answers on "Send Ack".
      {{"127.0.0.1", p, "Run", "prod=1", "cfg=12", "host=1"}, 0, "Answer 0\n"},
      {{"127.0.0.1", p, "None"}, 0, "Answer 0\n"},
      {{"127.0.0.1", p, "NoSuchCommand"}, 3, "Failed: unknown command NoSuchCommand\n"},
      {{"127.0.0.1", std::to_string(free_port()), "None"}, 2, "Failed: "},
  };
  for (const case_s& k : cases) {
    child_s sender = spawn(Z_SENDER_PATH, k.args, _root + "/log");
    EXPECT_EQ(exit_status(sender.wait()), k.status) << sender.output();
    const std::string out = sender.output();
    EXPECT_EQ(out.rfind(k.output_start, 0), 0u) << out;
    // One answer line (and the answer's XML) and nothing after it.
    EXPECT_EQ(out.find("MtkMan"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n') << out;
  }
  c.signal(SIGINT);
  EXPECT_EQ(exit_status(c.wait()), 0);
  // Where things are, said at the start, and nothing else.
  EXPECT_EQ(c.output(), "host root  " + _root + "\ntrace      " + _root + "/log/haengine.log\nhost description " +
                            _root + "/log/syst_stats.log\n");
  // As a service, stopped by its manager: the start banner and nothing else.
  record_started_service({"-p", p});
  child_s service = run_service();
  ASSERT_TRUE(service.ready()) << service.failure();
  child_s sender = spawn(Z_SENDER_PATH, {"127.0.0.1", p, "Run", "prod=1", "cfg=12", "host=1"}, _root + "/log");
  EXPECT_EQ(exit_status(sender.wait()), 0) << sender.output();
  service.signal(SIGTERM);
  EXPECT_EQ(exit_status(service.wait()), 0);
  EXPECT_EQ(service.output(), "\nReplicator service being started.\nThis may take several seconds.  Please wait.\n");
}

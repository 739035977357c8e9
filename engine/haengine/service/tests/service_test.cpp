// The engine's start-up decisions and the service manager seam, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_children.h"
#include "env_scope.h"
#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/engine_main.h"
#include "service/engine_env.h"
#include "ha_core/ha_module.h"
#include "service/rep_conn_man.h"
#include "service/vds_service.h"
#include "service/vq_main.h"
#include "utl/cmd_line.h"
#include "utl/config.h"
#include "utl/flush_cache.h"
#include "utl/registry.h"
#include "utl/sys_info.h"
#include "test_process.h"

namespace scm = plat::scm;

namespace {

class service : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    engine_test::seed_root(_root);
  }
  void TearDown() override {
    // The parser keeps the test's argv, which ends with it; the next test's
    // first cmdl_init is the one kept.
    cmdl_done();
    host_root_fixture::TearDown();
  }
  // The engine's start points ODBC at the host's files: the next test's environment is as before.
  env_scope_c _odbc_system{"ODBCSYSINI", ""}, _odbc_user{"ODBCINI", ""};
};

}  // namespace

TEST_F(service, ListeningPortComesFromTheCommandLineThenTheConfigurationThenTheDefault) {
  struct row_s {
    std::vector<std::string> args;
    const char* cfg;  // null: no "Port" key
    unsigned expected;
  } rows[] = {
      {{}, nullptr, 25000},
      {{}, "Port = 26001\n", 26001},
      {{"-p", "26002"}, "Port = 26001\n", 26002},
      {{"-p", "0"}, "Port = 0\n", 25000},
      {{"-p", "0"}, "Port = 26003\n", 26003},
  };
  for (const row_s& row : rows) {
    std::vector<std::string> text{"haengine"};
    text.insert(text.end(), row.args.begin(), row.args.end());
    std::vector<char*> argv;
    for (auto& t : text) argv.push_back(t.data());
    cmdl_init(argv.size(), argv.data());
    const std::string path = _root + "/port.cfg";
    engine_test::write_file(path, row.cfg ? row.cfg : "Other = 1\n");
    {
      cfg_file_c cfg;
      ASSERT_TRUE(cfg.read_this(path.c_str(), nullptr, true));
      EXPECT_EQ(_listening_port(), row.expected) << (row.cfg ? row.cfg : "none");
    }
    cmdl_done();
  }
}

TEST_F(service, PermittedAddressesKeepValidTextsAndMatchExactly) {
  engine_test::write_file(_root + "/p.cfg", "PermittedIP = \"10.0.0.5 bad 10.0.0.300\"\n");
  cfg_file_c cfg;
  ASSERT_TRUE(cfg.read_this((_root + "/p.cfg").c_str(), nullptr, true));
  rep_conn_man_n::rep_conn_man_c manager;
  EXPECT_EQ(manager.permitted(), std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(manager._is_ip_permitted("10.0.0.5"));
  EXPECT_FALSE(manager._is_ip_permitted("10.0.0.6"));
  EXPECT_FALSE(manager._is_ip_permitted("10.0.0.50"));
}

TEST_F(service, StandInManagerRefusesWhatWindowsRefuses) {
  scm::service_config_s c{"Svc", "Service", "\"/bin/x\" -s run"};
  scm::service_status_s st;
  ASSERT_TRUE(scm::create_service(c));
  struct row_s {
    const char* what;
    bool ok;
    uint32_t error;
  } rows[] = {
      {"create again", scm::create_service(c), scm::ERROR_SERVICE_EXISTS},
      {"stop stopped", scm::control_service("Svc", scm::SERVICE_CONTROL_STOP, &st), scm::ERROR_SERVICE_NOT_ACTIVE},
      {"start missing", scm::start_service("Nope", {}), scm::ERROR_SERVICE_DOES_NOT_EXIST},
      {"start", scm::start_service("Svc", {}), 0},
      {"start started", scm::start_service("Svc", {}), scm::ERROR_SERVICE_ALREADY_RUNNING},
      {"path as name", scm::create_service({"../x", "X", "y"}), 123},
      {"dispatch unstarted", scm::start_service_ctrl_dispatcher("Svc", nullptr),
       scm::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
      {"delete", scm::delete_service("Svc"), 0},
      {"delete again", scm::delete_service("Svc"), scm::ERROR_SERVICE_DOES_NOT_EXIST},
  };
  // Each row's call ran in order above; the last error is that of the last row.
  for (const row_s& r : rows) EXPECT_EQ(r.ok, r.error == 0) << r.what;
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(service, SystemdUnitRunsTheQuotedProgramAndNotifies) {
  scm::service_config_s c{"QVKeldraneTDXEngine", "Keldrane TDX Engine", "\"/opt/ha engine/haengine\" -s run"};
  const std::string unit = scm::systemd_unit_text(c);
  EXPECT_NE(unit.find("\nExecStart=\"/opt/ha engine/haengine\" -s run\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Keldrane TDX Engine\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_EQ(scm::systemd_unit_path(c.name), "/etc/systemd/system/QVKeldraneTDXEngine.service");

  // Specifiers and variables stay literal; a line break never reaches the unit.
  c.command_line = "\"/opt/100%/$HOME/haengine\" -s run";
  EXPECT_NE(scm::systemd_unit_text(c).find("\nExecStart=\"/opt/100%%/$$HOME/haengine\" -s run\n"), std::string::npos);
  engine_test::write_file(_root + "/services/backend", "systemd\n");
  c.command_line = "\"/opt/x\" -s run\nExecStartPre=/bin/evil";
  EXPECT_FALSE(scm::create_service(c));
  EXPECT_EQ(plat::last_error(), 87u);
}

namespace {

// Sends the STOP control while _main initialises its HA module (step 9) and
// waits until the stop thread has marked the process as exiting.
class stopping_ha_module_c : public ha_module_i {
 public:
  bool init() override {
    vq_main_n::ControlHandler(scm::SERVICE_CONTROL_STOP);
    return ha_test::wait_for([] { return rep_conn_man_n::is_process_exiting(); });
  }
};

// Looks for the periodic-task runner while the engine starts.
class runner_watching_ha_module_c : public stopping_ha_module_c {
 public:
  bool init() override {
    if (week_scheduler_runner_c* r = scenario_conf_env().periodic_tasks.load()) {
      seen = true;
      scheduled = r->add_periodic_scheduler(3600, 1, [](void*) {}, nullptr) && r->remove_scheduler(1);
    }
    return stopping_ha_module_c::init();
  }
  bool seen = false;
  bool scheduled = false;
};

// The volume service the shut-down releases: after the stop thread has ended
// and the scenario schedules with it.
class recording_vds_c : public vds_service_c {
 public:
  void release() override {
    ++releases;
    runner_gone = scenario_conf_env().periodic_tasks.load() == nullptr;
  }
  int releases = 0;
  bool runner_gone = false;
};

}  // namespace

// Scenario schedules have their runner from the start to the end of the run,
// and its thread ends with it.
TEST_F(service, ThePeriodicTaskRunnerLivesForTheRun) {
  char* argv[] = {const_cast<char*>("haengine"), nullptr};
  cmdl_init(1, argv);
  runner_watching_ha_module_c ha;
  recording_vds_c vds;
  engine_env_c env;
  env.ha_module = &ha;
  env.vds = &vds;
  engine_env_scope_c installed(env);
  EXPECT_EQ(scenario_conf_env().periodic_tasks.load(), nullptr);
  EXPECT_TRUE(_main(false));
  vq_main_n::wait_for_stop_thread();
  EXPECT_TRUE(ha.seen);
  EXPECT_TRUE(ha.scheduled);
  EXPECT_EQ(scenario_conf_env().periodic_tasks.load(), nullptr);
  EXPECT_EQ(vds.releases, 1);
  EXPECT_TRUE(vds.runner_gone);
  EXPECT_EQ(env.vds.load(), nullptr);
}

TEST_F(service, StopBeforeListeningEndsMainWithSuccessWithoutListening) {
  std::string cmd;
  ASSERT_TRUE(vq_main_n::_build_service_command_line(cmd));
  ASSERT_TRUE(scm::create_service({vq_main_n::service_name, vq_main_n::display_name, cmd}));
  ASSERT_TRUE(scm::start_service(vq_main_n::service_name, {"-p", "26004"}));
  char* argv[] = {const_cast<char*>("haengine"), nullptr};
  cmdl_init(1, argv);
  stopping_ha_module_c ha;
  engine_env_c env;
  env.ha_module = &ha;
  engine_env_scope_c installed(env);
  ::setenv(scm::service_env, vq_main_n::service_name, 1);
  ASSERT_TRUE(scm::start_service_ctrl_dispatcher(vq_main_n::service_name, vq_main_n::ServiceMain));
  ::unsetenv(scm::service_env);
  EXPECT_EQ(rep_conn_man_n::manager(), nullptr);  // never initialised, never listened
  EXPECT_EQ(cmdl_port(), 26004);                  // the start parameters were appended
  const std::string s = engine_test::read_file(_root + "/services/QVKeldraneTDXEngine.status");
  EXPECT_EQ(s,
            "type=0x30 state=2 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=4 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=3 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=3 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n"
            "type=0x30 state=1 controls=1 win32=0 specific=0 checkpoint=0 wait=0\n");
}

TEST_F(service, StartTasksRaiseNoOrSmallCrashDumpsToKernelDumpsOnAFirstRun) {
  struct row_s {
    uint32_t before;
    bool has_run_before;  // config_25000 beside the program
    uint32_t after;
  } rows[] = {{0, false, 2}, {3, false, 2}, {1, false, 1}, {2, false, 2}, {0, true, 0}, {3, true, 3}};
  const char* key_path = "SYSTEM\\CurrentControlSet\\Control\\CrashControl";
  for (const row_s& r : rows) {
    ASSERT_EQ(registry_key_c::create_key(key_path, 3, true), 0u);
    {
      registry_key_c key(key_path, 3);
      ASSERT_EQ(key.set_value("CrashDumpEnabled", r.before), 0u);
    }
    const std::string dir = _root + "/config_25000";
    if (r.has_run_before)
      ::mkdir(dir.c_str(), 0755);
    else
      ::rmdir(dir.c_str());
    EXPECT_TRUE(vq_main_n::_service_start_tasks());
    registry_key_c key(key_path, 3);
    uint32_t value = 99;
    EXPECT_EQ(key.get_value("CrashDumpEnabled", &value), 0u);
    EXPECT_EQ(value, r.after) << r.before << (r.has_run_before ? " ran before" : "");
  }
}

TEST_F(service, FileCacheLimiterRunsOnlyWhenEnabledOnTheSystemsThatHaveIt) {
  struct row_s {
    const char* cfg;
    int32_t os;
    bool runs;
  } rows[] = {
      {"Other = 1\n", sys_info_data_c::os_2012, false},
      {"EnableFlushSystemFileCache = False\n", sys_info_data_c::os_2012, false},
      {"EnableFlushSystemFileCache = True\n", sys_info_data_c::os_2008_x64_r2, false},
      {"EnableFlushSystemFileCache = True\n", sys_info_data_c::os_2016, false},
      {"EnableFlushSystemFileCache = True\n", sys_info_data_c::os_2012, true},
      {"EnableFlushSystemFileCache = True\n", sys_info_data_c::os_2003, true},
  };
  sys_info_n::init();
  for (const row_s& r : rows) {
    engine_test::write_file(_root + "/fc.cfg", r.cfg);
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this((_root + "/fc.cfg").c_str(), nullptr, true));
    sys_info_n::set_os_ver(r.os);
    flush_cache_c* limiter = _init_system_flush_cache();
    EXPECT_EQ(limiter != nullptr, r.runs) << r.cfg << r.os;
    if (limiter) {
      EXPECT_EQ(limiter->sample_interval(), 60000u);
    }  // the default 60 s, in ms
    delete limiter;
  }
}

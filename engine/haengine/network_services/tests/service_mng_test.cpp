#include "network_services/service_mng.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "pausing_clock.h"
#include "network_services/service_install.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "utl/config.h"
#include "utl/file.h"
#include "utl/string_list.h"

namespace scm = plat::scm;

namespace {

// The stopped list of a stop, as a restart would start from it.
class probe_c : public service_mng_c {
 public:
  using service_mng_c::_stop_service_recurs;
};

class ServiceMng : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/services/journal");
  }
  // An installed service: it starts after `pending` status queries, or its
  // start fails with `error`; it stops after `stop_pending` queries.
  static void service(const char* name, bool running, uint32_t pending = 0, std::vector<std::string> deps = {},
                      uint32_t stop_pending = 0, uint32_t start_type = scm::SERVICE_AUTO_START) {
    scm::service_config_s c{name, name, std::string("\"/opt/") + name + "\" -s"};
    c.dependencies = std::move(deps);
    c.start_type = start_type;
    ASSERT_TRUE(scm::create_service(c));
    ASSERT_TRUE(scm::set_start_script(name, {0, 0}));
    if (running) {
      ASSERT_TRUE(scm::start_service(name, {}));
    }
    ASSERT_TRUE(scm::set_start_script(name, {pending, 0}));
    ASSERT_TRUE(scm::set_pending_script(name, {stop_pending, 0, 0, 0}));
  }
  static uint32_t state(const char* name) {
    scm::service_status_s s;
    return scm::query_service_status(name, &s) ? s.current_state : 0;
  }
  // The controls the stand-in saw since the last look.
  std::vector<std::string> journal() {
    std::ifstream in(_root + "/services/journal");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::ofstream(_root + "/services/journal", std::ios::trunc);
    return lines;
  }
  void script(const std::string& text) { std::ofstream(_root + "/services/script") << text; }

  // Every poll's pause moves the clock instead of waiting.
  pausing_clock_c _clock;
  plat::clock_scope_c _clock_installed{_clock};
  std::vector<uint32_t>& _pauses = _clock.pauses;
};

}  // namespace

// A start waits through the pending answers, 1 s a poll; a paused service is
// continued and waited for; what cannot start says why.
TEST_F(ServiceMng, StartsWaitForRunningAndResumeAPausedService) {
  service("Dhcp", false, 3);
  service("Paused", true);
  ASSERT_TRUE(scm::set_pending_script("Paused", {0, 0, 2, 0}));
  ASSERT_TRUE(scm::control_service("Paused", scm::SERVICE_CONTROL_PAUSE, nullptr));
  service("Off", false, 0, {}, 0, scm::SERVICE_DISABLED);
  service_mng_c m;
  utl_stream_c err;
  bool timed_out = false;
  EXPECT_TRUE(m.start_service("Dhcp", err, service_mng_c::default_deadline, &timed_out));
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(state("Dhcp"), scm::SERVICE_RUNNING);
  EXPECT_EQ(_pauses, (std::vector<uint32_t>(3, 1000)));
  _pauses.clear();
  EXPECT_TRUE(m.start_service("Dhcp", err));  // already running
  EXPECT_TRUE(_pauses.empty());
  journal();
  EXPECT_TRUE(m.start_service("Paused", err));
  EXPECT_EQ(state("Paused"), scm::SERVICE_RUNNING);
  EXPECT_EQ(journal(), (std::vector<std::string>{"continue Paused"}));
  EXPECT_EQ(_pauses.size(), 2u);
  EXPECT_EQ(std::string(err.c_str()), "");

  struct fail_s {
    const char* name;
    uint32_t error;
  } fails[] = {{"Off", plat::ERROR_SERVICE_DISABLED}, {"Missing", plat::ERROR_SERVICE_DOES_NOT_EXIST},
               {"a/b", plat::ERROR_INVALID_NAME}, {"tab\tname", plat::ERROR_INVALID_NAME}};
  for (const fail_s& f : fails) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(m.start_service(f.name, err));
    EXPECT_EQ(plat::last_error(), f.error);
    EXPECT_NE(std::string(err.c_str()), "");
  }
  // A scripted failure of the start itself (the program's path is gone).
  script("start:Dhcp 3 1\n");
  ASSERT_TRUE(scm::control_service("Dhcp", scm::SERVICE_CONTROL_STOP, nullptr));
  EXPECT_FALSE(m.start_service("Dhcp", err));
  EXPECT_EQ(plat::last_error(), plat::ERROR_PATH_NOT_FOUND);
  EXPECT_NE(std::string(err.c_str()).find("Dhcp"), std::string::npos) << err.c_str();
}

// A start still pending at its deadline counts as started, timed out; the
// default deadline is "StartServiceTimeout" seconds from now, 600 without it.
// A wait hint of 100 s makes each poll 10 s, the longest.
TEST_F(ServiceMng, AStartPendingPastItsDeadlineIsTimedOut) {
  service("Slow", false, 100000);
  ASSERT_TRUE(scm::set_pending_script("Slow", {0, 0, 0, 100000}));
  service_mng_c m;
  utl_stream_c err;
  struct case_s {
    int config_seconds;  // 0: no key
    int64_t deadline;    // relative to now; 0: the default
    size_t polls;
  } cases[] = {{0, 0, 61}, {30, 0, 4}, {0, 5, 1}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.polls);
    cfg_file_c cfg;
    if (c.config_seconds) cfg.add_value("StartServiceTimeout", c.config_seconds);
    ASSERT_TRUE(scm::control_service("Slow", scm::SERVICE_CONTROL_STOP, nullptr) ||
                plat::last_error() == scm::ERROR_SERVICE_NOT_ACTIVE);
    _pauses.clear();
    bool timed_out = false;
    const int64_t deadline = c.deadline ? _clock.wall_ms() / 1000 + c.deadline : service_mng_c::default_deadline;
    EXPECT_TRUE(m.start_service("Slow", err, deadline, &timed_out));
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(_pauses, std::vector<uint32_t>(c.polls, 10000));
    EXPECT_EQ(state("Slow"), scm::SERVICE_START_PENDING);
  }
}

// A stop takes the running services that need it down first (in the order
// the enumeration gives) and lists every service it stopped; a restart starts
// them in the reverse order. A stopped service is no failure, is not listed
// and so is not started; a restart whose stop fails starts nothing.
TEST_F(ServiceMng, StopsDependentsFirstAndRestartsInReverse) {
  service("Tcpip", true, 0, {}, 2);
  service("Afd", true, 0, {"Tcpip"}, 1);
  service("Nsi", true, 0, {"Tcpip"});
  service("Idle", false, 0, {"Tcpip"});
  probe_c m;
  utl_stream_c err;
  journal();
  std::vector<std::string> stopped;
  EXPECT_TRUE(m._stop_service_recurs("Tcpip", true, err, stopped, 60000));
  EXPECT_EQ(stopped, (std::vector<std::string>{"Afd", "Nsi", "Tcpip"}));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop Afd", "stop Nsi", "stop Tcpip"}));
  EXPECT_EQ(_pauses.size(), 3u + 2 + 1);  // a poll per pending answer, one more for the stopped answer

  for (const char* n : {"Tcpip", "Afd", "Nsi"}) ASSERT_TRUE(scm::start_service(n, {}));
  journal();
  EXPECT_TRUE(m.restart_service("Tcpip", err, 60000, 50));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop Afd", "stop Nsi", "stop Tcpip", "start Tcpip", "start Nsi",
                                                 "start Afd"}));
  EXPECT_EQ(std::string(err.c_str()), "");

  stopped.clear();
  _pauses.clear();
  EXPECT_TRUE(m._stop_service_recurs("Idle", true, err, stopped, 60000));
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(_pauses.empty());
  EXPECT_TRUE(m.restart_service("Idle", err, 60000, 50));
  EXPECT_EQ(journal(), std::vector<std::string>{});
  EXPECT_EQ(state("Idle"), scm::SERVICE_STOPPED);

  script("stop:Tcpip 1051 1\n");
  EXPECT_FALSE(m.restart_service("Tcpip", err, 60000, 50));
  EXPECT_EQ(plat::last_error(), plat::ERROR_DEPENDENT_SERVICES_RUNNING);
  for (const std::string& line : journal()) EXPECT_EQ(line.rfind("start", 0), std::string::npos) << line;
  EXPECT_EQ(state("Tcpip"), scm::SERVICE_RUNNING);

  // A list: each with its dependents, then started back in the order they
  // stopped; "Nsi" brings up "Tcpip", which it needs, and "Tcpip" runs by its turn.
  ASSERT_TRUE(scm::start_service("Afd", {}));
  ASSERT_TRUE(scm::start_service("Nsi", {}));
  journal();
  EXPECT_TRUE(m.restart_service_list({"Nsi", "Tcpip"}, err, 60000));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop Nsi", "stop Afd", "stop Tcpip", "start Tcpip", "start Nsi",
                                                 "start Afd"}));
  EXPECT_FALSE(m.restart_service_list({"Tcpip", "Missing"}, err, 60000));
}

// A stop past its time-out fails with the minutes, both from the stop-pending
// state it met and after its own stop control; the Server service's stop reads
// "StopServiceTimeout".
TEST_F(ServiceMng, AStopPastItsTimeOutFailsWithTheMinutes) {
  service("Stuck", true, 0, {}, 1000000);
  service("lanmanserver", true, 0, {}, 1000000);
  // Polls of 10 s each: the hint is 100 s.
  ASSERT_TRUE(scm::set_pending_script("Stuck", {1000000, 0, 0, 100000}));
  ASSERT_TRUE(scm::set_pending_script("lanmanserver", {1000000, 0, 0, 100000}));
  service_mng_c m;
  utl_stream_c err;
  EXPECT_FALSE(m.stop_service("Stuck", err, true, 120000));
  EXPECT_EQ(_pauses.size(), 13u);
  EXPECT_NE(std::string(err.c_str()).find("[Stuck][2]"), std::string::npos) << err.c_str();
  // Met stop pending: waited for from the first look.
  _pauses.clear();
  utl_stream_c again;
  EXPECT_FALSE(m.stop_service("Stuck", again, true, 60000));
  EXPECT_EQ(_pauses.size(), 7u);

  cfg_file_c cfg;
  cfg.add_value("StopServiceTimeout", 180);
  _pauses.clear();
  utl_stream_c server;
  EXPECT_FALSE(m.stop_lanmanserver(server, false));
  EXPECT_EQ(_pauses.size(), 19u);
  EXPECT_NE(std::string(server.c_str()).find("[lanmanserver][3]"), std::string::npos) << server.c_str();
}

// A stop that waits for its service holds no lock meanwhile: another
// service's stop and a start-type change are answered while it polls.
TEST_F(ServiceMng, AStopWaitingForItsServiceLeavesOtherCallsFree) {
  service("Slow", true, 0, {}, 3);
  service("Idle", false);
  service("Other", true);
  std::mutex m;
  std::condition_variable cv;
  bool answered = false, others_ok = false, polled = false;
  std::thread other;
  _clock.on_pause = [&] {
    if (polled) return;
    polled = true;
    other = std::thread([&] {
      service_mng_c second;
      utl_stream_c err;
      const bool ok = second.stop_service("Idle", err, true, 60000) && second.set_autostart("Other", false, err);
      std::lock_guard<std::mutex> l(m);
      answered = true;
      others_ok = ok;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return answered; }))
        << "the other calls waited for the slow stop";
  };
  service_mng_c first;
  utl_stream_c err;
  EXPECT_TRUE(first.stop_service("Slow", err, true, 60000)) << err.c_str();
  ASSERT_TRUE(polled);
  other.join();
  EXPECT_TRUE(others_ok);
  EXPECT_EQ(state("Slow"), scm::SERVICE_STOPPED);
  bool failed = false;
  EXPECT_TRUE(first.is_demand_start("Other", &failed, err));
}

// A service process that ignores the stop signal is killed at the stop's
// time-out, and the stop succeeds; the polls are those of the time-out.
TEST_F(ServiceMng, AServiceProcessPastTheStopTimeOutIsKilled) {
  scm::service_config_s c{"Stubborn", "Stubborn", "\"/bin/sh\" -c \"trap '' TERM; echo up > " + _root +
                                                      "/up; while :; do sleep 1; done\""};
  c.run_process = true;
  ASSERT_TRUE(scm::create_service(c));
  ASSERT_TRUE(scm::start_service("Stubborn", {}));
  for (int i = 0; i < 1000 && !std::ifstream(_root + "/up"); ++i) ::usleep(10000);  // traps TERM by now
  service_mng_c m;
  utl_stream_c err;
  EXPECT_TRUE(m.stop_service("Stubborn", err, true, 30000)) << err.c_str();
  EXPECT_EQ(state("Stubborn"), scm::SERVICE_STOPPED);
  uint32_t waited = 0;
  for (uint32_t p : _pauses) waited += p;
  EXPECT_GE(waited, 30000u);
  EXPECT_LT(waited, 40000u);
}

// The Server service's restart: in keep-Browser mode "browser" is freed of
// its dependency and runs on, or, when the dependency stayed, is started
// afterwards; otherwise "wuauserv" and "browser" stop first and come back.
TEST_F(ServiceMng, TheServerServiceRestartKeepsOrBringsBackTheBrowser) {
  service("lanmanserver", true);
  service("browser", true, 0, {"lanmanserver"});
  service("wuauserv", true);
  service_mng_c m;
  utl_stream_c err;
  journal();
  EXPECT_TRUE(m.restart_service(err, 50, true));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop lanmanserver", "start lanmanserver"}));
  scm::service_config_s c;
  ASSERT_TRUE(scm::query_service_config("browser", &c));
  EXPECT_EQ(c.dependencies, std::vector<std::string>{"lanmanserver"});
  EXPECT_EQ(state("browser"), scm::SERVICE_RUNNING);

  // Not running: the dependency stays, and the browser is started afterwards.
  ASSERT_TRUE(scm::control_service("browser", scm::SERVICE_CONTROL_STOP, nullptr));
  journal();
  EXPECT_TRUE(m.restart_service(err, 50, true));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop lanmanserver", "start lanmanserver", "start browser"}));

  journal();
  EXPECT_TRUE(m.restart_service(err, 50, false));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop wuauserv", "stop browser", "stop lanmanserver",
                                                 "start lanmanserver", "start browser", "start wuauserv"}));
  for (const char* n : {"lanmanserver", "browser", "wuauserv"}) EXPECT_EQ(state(n), scm::SERVICE_RUNNING) << n;
  EXPECT_EQ(std::string(err.c_str()), "");

  // Its stop in keep-Browser mode leaves the browser running, its dependency back.
  EXPECT_TRUE(m.stop_lanmanserver(err, true));
  EXPECT_EQ(journal(), (std::vector<std::string>{"stop lanmanserver"}));
  EXPECT_EQ(state("browser"), scm::SERVICE_RUNNING);
  ASSERT_TRUE(scm::query_service_config("browser", &c));
  EXPECT_EQ(c.dependencies, std::vector<std::string>{"lanmanserver"});
}

// Start types, accounts and paths read back as they were set; a disabled
// service is not active, a stopped manual one is.
TEST_F(ServiceMng, ConfigurationChangesReadBack) {
  service("Svc", false);
  service("Off", false, 0, {}, 0, scm::SERVICE_DISABLED);
  service("Boot", false, 0, {}, 0, scm::SERVICE_BOOT_START);
  service("MSExchangeHM", false);
  service_mng_c m;
  utl_stream_c err;
  bool failed = false;
  uint32_t type = 0;
  ASSERT_TRUE(m.set_autostart("Svc", false, err));
  EXPECT_TRUE(m.is_demand_start("Svc", &failed, err, &type));
  EXPECT_EQ(type, scm::SERVICE_DEMAND_START);
  EXPECT_FALSE(m.is_auto_start("Svc", &failed, err));
  EXPECT_TRUE(m.is_service_active("Svc", &failed, err));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(m.is_started("Svc", &failed, err));
  ASSERT_TRUE(m.set_autostart("Svc", true, err));
  EXPECT_TRUE(m.is_auto_start("Svc", &failed, err));
  EXPECT_FALSE(failed);
  EXPECT_EQ(std::string(err.c_str()), "");

  EXPECT_FALSE(m.is_auto_start("Off", &failed, err));
  EXPECT_TRUE(failed);
  EXPECT_NE(std::string(err.c_str()), "");
  for (const char* n : {"Off", "Boot"}) EXPECT_FALSE(m.is_service_active(n, &failed, err)) << n;
  failed = false;
  EXPECT_FALSE(m.is_service_active("Missing", &failed, err));
  EXPECT_TRUE(failed);
  failed = false;
  EXPECT_FALSE(m.is_service_active("MSExchangeKMS", &failed, err));
  EXPECT_FALSE(failed);
  ASSERT_TRUE(m.set_disable(err));
  EXPECT_FALSE(m.is_service_active("MSExchangeHM", &failed, err));

  utl_stream_c account;
  ASSERT_TRUE(m.get_service_account("Svc", account));
  EXPECT_EQ(std::string(account.c_str()), "NT AUTHORITY\\SYSTEM");
  EXPECT_TRUE(m.is_service_run_as_la("Svc"));
  ASSERT_TRUE(m.set_service_account("Svc", "CORP\\svc", "pw-not-kept"));
  account = utl_stream_c();
  ASSERT_TRUE(m.get_service_account("Svc", account));
  EXPECT_EQ(std::string(account.c_str()), "CORP\\svc");
  EXPECT_FALSE(m.is_service_run_as_la("Svc"));
  std::ifstream record(_root + "/services/Svc.svc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(record), {}).find("pw-not-kept"), std::string::npos);
  EXPECT_TRUE(m.set_service_account("Missing", "CORP\\svc", "pw"));  // nothing to change
  // The database is locked by someone else: no change.
  void* held = scm::lock_service_database();
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(m.set_service_account("Svc", "CORP\\other", "pw"));
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_DATABASE_LOCKED);
  scm::unlock_service_database(held);

  char path[service_mng_c::exec_path_size];
  ASSERT_TRUE(m.get_service_exec_path("Svc", path));
  EXPECT_STREQ(path, "/opt/Svc");  // the quoted program, without its arguments

  // Dependencies: a service made to need another, and freed again.
  service_install_c svc("Svc");
  EXPECT_EQ(svc._change_dependence_on_me("Off", true), 1);
  scm::service_config_s c;
  ASSERT_TRUE(scm::query_service_config("Off", &c));
  EXPECT_EQ(c.dependencies, std::vector<std::string>{"Svc"});

  string_list_c found;
  m.enum_services_str("ms", found, err, false);
  EXPECT_EQ(found.num_strings(), 1u);
  m.enum_services_str("svc", found, err, true);
  EXPECT_EQ(found.num_strings(), 2u);
  EXPECT_STREQ(found.last_string(), "Svc");
}

TEST_F(ServiceMng, TextsOfStatesStartTypesAndErrors) {
  EXPECT_STREQ(service_mng_c::service_state_str(1), "\"SERVICE_STOPPED\"");
  EXPECT_EQ(std::string(service_mng_c::service_state_str(1)).size(), 17u);
  EXPECT_STREQ(service_mng_c::service_state_str(7), "\"SERVICE_PAUSED\"");
  EXPECT_STREQ(service_mng_c::service_state_str(0), "\"Unknown\"");
  EXPECT_STREQ(service_mng_c::service_status(5), "Continuing");
  EXPECT_STREQ(service_mng_c::service_status(8), "Unknown");
  EXPECT_STREQ(service_mng_c::service_start_type_str(3), "\"SERVICE_DEMAND_START\"");
  EXPECT_STREQ(service_mng_c::service_start_type_str(9), "\"Unknown\"");
  char text[service_install_c::error_text_size];
  plat::set_last_error(1060);
  EXPECT_STREQ(service_install_c::_get_last_error_text(text),
               "The specified service does not exist as an installed service. (0x424)");
  plat::set_last_error(1062);
  EXPECT_STREQ(service_install_c::_get_last_error_text(text), "The service has not been started. (0x426)");
  EXPECT_EQ(plat::last_error(), 1062u);
}

// The host description's list, as the start-up log gets it.
TEST_F(ServiceMng, PrintListsServicesAndDriversInTheirForm) {
  service("Alpha", true);
  service("Beta", false, 0, {}, 0, scm::SERVICE_DEMAND_START);
  ASSERT_TRUE(scm::set_start_script("Beta", {0, 0}));
  ASSERT_TRUE(scm::start_service("Beta", {}));
  ASSERT_TRUE(scm::set_pending_script("Beta", {0, 1, 0, 0}));
  ASSERT_TRUE(scm::control_service("Beta", scm::SERVICE_CONTROL_PAUSE, nullptr));
  service("Gamma", false, 0, {}, 0, scm::SERVICE_DISABLED);
  const std::string account = "CORP\\svc";
  scm::config_change_s change;
  change.account = &account;
  ASSERT_TRUE(scm::change_service_config("Gamma", change));
  scm::service_config_s driver{"ntfs", "ntfs", ""};
  driver.service_type = scm::SERVICE_FILE_SYSTEM_DRIVER;
  ASSERT_TRUE(scm::create_service(driver));
  service_mng_c m;
  plat::make_dirs(_root + "/drives/C");
  FILE_c out;
  ASSERT_TRUE(out.open("C:/services.txt", "w"));
  ASSERT_TRUE(m.print(true, &out));
  ASSERT_TRUE(m.print(false, &out));
  out.close();
  EXPECT_EQ(content("services.txt"),
            "3 Services:\n"
            "************************************\n"
            "Alpha: Started (Automatic) as LocalSystem\n"
            "Beta: Pausing (Manual) as LocalSystem\n"
            "Gamma: Stopped (Disabled) as CORP\\svc\n"
            "************************************\n"
            "1 Drivers:\n"
            "************************************\n"
            "ntfs: Stopped (FS)\n"
            "************************************\n");
}

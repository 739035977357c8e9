#include "network_services/service_mng.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "network_services/service_install.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "sleep_recorder.h"
#include "utl/config.h"

namespace scm = plat::scm;

namespace {

class ServiceMng : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  // An installed service whose start runs after `pending` status queries.
  static void service(const char* name, bool running, uint32_t pending = 0, uint32_t error = 0) {
    ASSERT_TRUE(scm::create_service({name, name, std::string("\"/bin/true\"")}));
    ASSERT_TRUE(scm::set_start_script(name, {pending, error}));
    if (running) {
      ASSERT_TRUE(scm::start_service(name, {}));
    }
  }
  static uint32_t state(const char* name) {
    scm::service_status_s s;
    return scm::query_service_status(name, &s) ? s.current_state : 0;
  }
  std::vector<uint32_t> _pauses;
  sleep_recorder_c _no_sleep{[this](uint32_t ms) { _pauses.push_back(ms); }};
};

}  // namespace

// A start waits, polling, until the service runs or the time is up; a stop
// of a stopped service is no failure; a missing service is.
TEST_F(ServiceMng, StartsAndStopsWaitForTheStateWithinTheirTime) {
  service("Dhcp", false, 3);
  service("Slow", false, 1000);
  service("Broken", false, 0, 1058);
  service_mng_c m;
  utl_stream_c err;
  EXPECT_TRUE(m.start_service("Dhcp", err, 60000));
  EXPECT_EQ(state("Dhcp"), scm::SERVICE_RUNNING);
  EXPECT_EQ(_pauses, (std::vector<uint32_t>(3, service_mng_c::poll_ms)));  // one a pending answer
  EXPECT_TRUE(m.start_service("Dhcp", err));  // already running
  EXPECT_TRUE(m.stop_service("Dhcp", err));
  EXPECT_EQ(state("Dhcp"), scm::SERVICE_STOPPED);
  EXPECT_TRUE(m.stop_service("Dhcp", err));
  EXPECT_EQ(std::string(err.c_str()), "");
  _pauses.clear();
  EXPECT_FALSE(m.start_service("Slow", err, 1000));
  EXPECT_EQ(plat::last_error(), 1053u);
  EXPECT_EQ(_pauses.size(), 1000u / service_mng_c::poll_ms);
  EXPECT_FALSE(m.start_service("Broken", err));
  EXPECT_EQ(plat::last_error(), 1058u);
  uint32_t st = 0;
  EXPECT_FALSE(m.get_service_state("Messenger", &st, err));
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_NE(std::string(err.c_str()).find("\"Messenger\""), std::string::npos) << err.c_str();
}

// lanmanserver's restart brings back what ran, lanmanserver first, after the
// pause; its stop takes its companions along and passes over absent ones.
TEST_F(ServiceMng, LanmanserverRestartsAndStopsWithItsCompanions) {
  service("lanmanserver", true);
  service("browser", true);
  service("wuauserv", false);
  service_mng_c m;
  utl_stream_c err;
  EXPECT_TRUE(m.restart_service(err, 50));
  EXPECT_EQ(state("lanmanserver"), scm::SERVICE_RUNNING);
  EXPECT_EQ(state("browser"), scm::SERVICE_RUNNING);
  EXPECT_EQ(state("wuauserv"), scm::SERVICE_STOPPED);
  EXPECT_EQ(_pauses, (std::vector<uint32_t>{50}));
  ASSERT_TRUE(scm::start_service("wuauserv", {}));
  ASSERT_TRUE(scm::delete_service("browser"));
  cfg_file_c cfg;
  cfg.add_value("StopServiceTimeout", 5);
  EXPECT_TRUE(m.stop_lanmanserver(err));
  EXPECT_EQ(state("lanmanserver"), scm::SERVICE_STOPPED);
  EXPECT_EQ(state("wuauserv"), scm::SERVICE_STOPPED);
  EXPECT_EQ(std::string(err.c_str()), "");
  // A list stops every service first, then starts them in order.
  EXPECT_TRUE(m.restart_service_list({"lanmanserver", "wuauserv"}, err, 5000));
  EXPECT_EQ(state("lanmanserver"), scm::SERVICE_RUNNING);
  EXPECT_EQ(state("wuauserv"), scm::SERVICE_RUNNING);
  EXPECT_FALSE(m.restart_service_list({"lanmanserver", "Messenger"}, err, 5000));
}

// A stop takes the running services that need the service down first, the
// furthest first; the dependency a rename lifts off "Dhcp" comes back where it
// stood, and nothing changes twice.
TEST_F(ServiceMng, StopsDependentsFirstAndLiftsADependencyForAWhile) {
  auto make = [](const char* name, std::vector<std::string> deps, bool running) {
    scm::service_config_s c{name, name, "\"/bin/true\""};
    c.dependencies = std::move(deps);
    ASSERT_TRUE(scm::create_service(c));
    ASSERT_TRUE(scm::set_start_script(name, {}));  // runs at once
    if (running) {
      ASSERT_TRUE(scm::start_service(name, {}));
    }
  };
  make("Dhcp", {}, true);
  make("Tcpip", {}, true);
  make("Nsi", {}, false);
  make("WinHttpAutoProxySvc", {"Tcpip", "Dhcp", "Nsi"}, false);
  make("lanmanserver", {"Tcpip"}, true);
  make("browser", {"lanmanserver"}, true);
  make("Idle", {"Tcpip"}, false);
  service_mng_c m;
  utl_stream_c err;
  EXPECT_TRUE(m.stop_service("Tcpip", err, false, 5000));
  for (const char* n : {"Tcpip", "lanmanserver", "browser", "Idle"}) EXPECT_EQ(state(n), scm::SERVICE_STOPPED) << n;
  EXPECT_EQ(std::string(err.c_str()), "");
  // Started again, the dependency brings up what it needs.
  EXPECT_TRUE(m.start_service("browser", err, 5000));
  EXPECT_EQ(state("lanmanserver"), scm::SERVICE_RUNNING);

  service_install_c dhcp("Dhcp");
  scm::service_config_s c;
  struct step_s {
    const char* dependent;
    bool restore;
    int changed;
    std::vector<std::string> after;  // WinHttpAutoProxySvc's dependencies
  } steps[] = {
      {"WinHttpAutoProxySvc", false, 1, {"Tcpip", "Nsi"}},
      {"WinHttpAutoProxySvc", false, 0, {"Tcpip", "Nsi"}},
      {"WinHttpAutoProxySvc", true, 1, {"Tcpip", "Dhcp", "Nsi"}},
      {"WinHttpAutoProxySvc", true, 0, {"Tcpip", "Dhcp", "Nsi"}},
      {"Missing", false, 0, {"Tcpip", "Dhcp", "Nsi"}},
  };
  for (const step_s& s : steps) {
    SCOPED_TRACE(std::string(s.dependent) + (s.restore ? " restore" : " remove"));
    EXPECT_EQ(dhcp._change_dependence_on_me(s.dependent, s.restore), s.changed);
    ASSERT_TRUE(scm::query_service_config("WinHttpAutoProxySvc", &c));
    EXPECT_EQ(c.dependencies, s.after);
  }
  // Stopping "Dhcp" while it is lifted leaves its former dependent alone.
  ASSERT_TRUE(scm::start_service("WinHttpAutoProxySvc", {}));
  EXPECT_EQ(dhcp._change_dependence_on_me("WinHttpAutoProxySvc", false), 1);
  EXPECT_TRUE(m.stop_service("Dhcp", err, false, 5000));
  EXPECT_NE(state("WinHttpAutoProxySvc"), scm::SERVICE_STOPPED);
}

#include "network_services/service_install.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "pausing_clock.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "utl/config.h"

namespace scm = plat::scm;

namespace {

class ServiceInstall : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }
  static std::vector<std::string> deps_of(const char* name) {
    scm::service_config_s c;
    EXPECT_TRUE(scm::query_service_config(name, &c));
    return c.dependencies;
  }
  // Every poll's pause moves the clock instead of waiting.
  pausing_clock_c _clock;
  plat::clock_scope_c _clock_installed{_clock};
  std::vector<uint32_t>& _pauses = _clock.pauses;
};

}  // namespace

TEST_F(ServiceInstall, CreatesOnceStartsAndReportsWindowsErrors) {
  service_install_c engine("haengine", "Replication Engine", "\"/opt/haengine\" -s run");
  EXPECT_EQ(engine.install_service(), 0u);
  scm::service_config_s c;
  ASSERT_TRUE(scm::query_service_config("haengine", &c));
  EXPECT_EQ(c.display_name, "Replication Engine");
  EXPECT_EQ(c.command_line, "\"/opt/haengine\" -s run");
  EXPECT_EQ(c.start_type, scm::SERVICE_AUTO_START);
  EXPECT_EQ(c.service_type, scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.account, "");
  EXPECT_EQ(engine.install_service(), plat::ERROR_SERVICE_EXISTS);
  ASSERT_TRUE(scm::set_start_script("haengine", {5, 0}));
  EXPECT_EQ(engine.start_service(), 0u);
  EXPECT_TRUE(_pauses.empty());  // not waited for
  EXPECT_EQ(service_install_c("Missing").start_service(), plat::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(service_install_c("a/b").install_service(), plat::ERROR_INVALID_NAME);
}

// The dependency edit changes only what is to change: an empty list when the
// last dependency goes.
TEST_F(ServiceInstall, DependencyEditsChangeOnlyWhatDiffers) {
  scm::service_config_s browser{"browser", "browser", "\"/opt/b\""};
  browser.dependencies = {"lanmanserver"};
  ASSERT_TRUE(scm::create_service({"lanmanserver", "lanmanserver", "\"/opt/l\""}));
  ASSERT_TRUE(scm::create_service({"Tcpip", "Tcpip", "\"/opt/t\""}));
  ASSERT_TRUE(scm::create_service(browser));
  service_install_c server("LanmanServer");  // without regard to case
  service_install_c tcpip("Tcpip");
  struct step_s {
    service_install_c* on;
    bool add;
    int changed;
    std::vector<std::string> after;
  } steps[] = {
      {&tcpip, false, 0, {"lanmanserver"}},               // a missing name: untouched
      {&server, true, 0, {"lanmanserver"}},               // a present one: untouched
      {&tcpip, true, 1, {"lanmanserver", "Tcpip"}},       // appended at the end
      {&server, false, 1, {"Tcpip"}},
      {&tcpip, false, 1, {}},                             // the last one: an empty list
      {&server, true, 1, {"LanmanServer"}},
  };
  for (const step_s& s : steps) {
    SCOPED_TRACE(testing::Message() << s.add << " " << s.changed);
    EXPECT_EQ(s.on->_change_dependence_on_me("browser", s.add), s.changed);
    EXPECT_EQ(deps_of("browser"), s.after);
  }
  EXPECT_EQ(tcpip._change_dependence_on_me("Missing", true), 0);
  EXPECT_EQ(tcpip._change_dependence_on_me("bad\nname", true), 0);
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_NAME);
}

// A running service is stopped before it goes; a stopped one goes at once; one
// that stays stop pending is waited for within "StopServiceTimeout" only and stays.
TEST_F(ServiceInstall, DeleteStopsFirstAndWaitsWithinTheStopTimeOut) {
  for (const char* n : {"Running", "Stopped", "Stuck"}) {
    ASSERT_TRUE(scm::create_service({n, n, "\"/opt/x\""}));
    ASSERT_TRUE(scm::set_start_script(n, {0, 0}));
  }
  ASSERT_TRUE(scm::start_service("Running", {}));
  ASSERT_TRUE(scm::set_pending_script("Running", {3, 0, 0, 0}));
  ASSERT_TRUE(scm::start_service("Stuck", {}));
  ASSERT_TRUE(scm::set_pending_script("Stuck", {1000000, 0, 0, 0}));

  EXPECT_EQ(service_install_c("Running").delete_service(true), 0u);
  EXPECT_EQ(_pauses.size(), 4u);  // the first second, then one a pending answer
  EXPECT_FALSE(scm::open_service("Running", 0));
  _pauses.clear();
  EXPECT_EQ(service_install_c("Stopped").delete_service(true), 0u);
  EXPECT_TRUE(_pauses.empty());
  EXPECT_FALSE(scm::open_service("Stopped", 0));

  cfg_file_c cfg;
  cfg.add_value("StopServiceTimeout", 5);
  _pauses.clear();
  EXPECT_EQ(service_install_c("Stuck").delete_service(true), plat::ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(_pauses.size(), 6u);
  EXPECT_TRUE(scm::open_service("Stuck", 0));
  EXPECT_EQ(service_install_c("Missing").delete_service(false), plat::ERROR_SERVICE_DOES_NOT_EXIST);
}

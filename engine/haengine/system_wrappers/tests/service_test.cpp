// Service control over the host's stand-in service manager: starts with the
// polls they make, the configuration read once, the service list.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "sleep_recorder.h"
#include "system_wrappers/service.h"
#include "system_wrappers/utf8.h"

namespace scm = plat::scm;
namespace svc = win32::service;

namespace {

class service_control : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
  }

  static scm::service_config_s config(const std::string& name, uint32_t start = scm::SERVICE_DEMAND_START) {
    scm::service_config_s c;
    c.name = name;
    c.display_name = name + " display";
    c.command_line = "\"/opt/" + name + "\"";
    c.start_type = start;
    return c;
  }
  void add(const scm::service_config_s& c) { ASSERT_TRUE(scm::create_service(c)) << c.name; }
  // The state the record holds, as a service that reported it would leave it.
  void set_state(const std::string& name, uint32_t state) {
    const std::string path = _root + "/services/" + name + ".svc";
    std::string rec;
    {
      std::ifstream in(path);
      std::getline(in, rec, '\0');
    }
    const size_t at = rec.find("state ");
    ASSERT_NE(at, std::string::npos);
    rec.replace(at, rec.find('\n', at) - at, "state " + std::to_string(state));
    std::ofstream(path) << rec;
  }

  std::vector<uint32_t> sleeps;
  sleep_recorder_c recorder{[this](uint32_t ms) { sleeps.push_back(ms); }};
};

TEST_F(service_control, StartCallsNothingForARunningServiceAndPollsAPendingOneEachSecond) {
  svc::manager m;
  struct row_s {
    const char* what;
    uint32_t start_type;
    uint32_t state;        // before the start
    bool scripted;
    scm::start_script_s script;
    bool started;
    size_t polls;
  } rows[] = {
      // A start call would fail on a running service, whatever its script.
      {"running", scm::SERVICE_AUTO_START, scm::SERVICE_RUNNING, true, {0, 1053}, true, 0},
      {"disabled", scm::SERVICE_DISABLED, scm::SERVICE_STOPPED, false, {}, false, 0},
      {"at once", scm::SERVICE_DEMAND_START, scm::SERVICE_STOPPED, true, {0, 0}, true, 0},
      {"pending three", scm::SERVICE_DEMAND_START, scm::SERVICE_STOPPED, true, {3, 0}, true, 3},
      {"refused", scm::SERVICE_DEMAND_START, scm::SERVICE_STOPPED, true, {0, 1053}, false, 0},
      // No program ever reports: the bound ends the wait.
      {"never runs", scm::SERVICE_DEMAND_START, scm::SERVICE_STOPPED, false, {}, false,
       svc::instance::default_max_start_polls},
  };
  int n = 0;
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = "svc" + std::to_string(n++);
    add(config(name, r.start_type));
    set_state(name, r.state);
    if (r.scripted) {
      ASSERT_TRUE(scm::set_start_script(name, r.script));
    }
    sleeps.clear();
    svc::instance s(m, std::u16string(name.begin(), name.end()), win32::service::SERVICE_ALL_ACCESS);
    ASSERT_NE(s.handle(), nullptr);
    EXPECT_EQ(s.start(), r.started);
    EXPECT_EQ(sleeps, std::vector<uint32_t>(r.polls, 1000));
    EXPECT_EQ(s.is_running(), r.started);
  }
  // The platform's own answer for the disabled one.
  EXPECT_FALSE(scm::start_service("svc1", {}));
  EXPECT_EQ(plat::last_error(), scm::ERROR_SERVICE_DISABLED);
}

TEST_F(service_control, ConfigurationIsReadOnceAndTheDescriptionEachTime) {
  add(config("Svc"));
  svc::manager m;
  svc::instance s(m, u"Svc", win32::service::SERVICE_ALL_ACCESS);
  EXPECT_EQ(s.start_type(), scm::SERVICE_DEMAND_START);
  EXPECT_EQ(s.display_name(), u"Svc display");
  EXPECT_EQ(s.service_type(), scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(s.error_control(), scm::SERVICE_ERROR_NORMAL);
  EXPECT_EQ(std::u16string(s.description()), u"");
  // The service is configured anew: disabled, with a description.
  ASSERT_TRUE(scm::delete_service("Svc"));
  scm::service_config_s changed = config("Svc", scm::SERVICE_DISABLED);
  changed.display_name = "Renamed";
  changed.description = "Now described";
  add(changed);
  EXPECT_EQ(s.start_type(), scm::SERVICE_DEMAND_START);
  EXPECT_EQ(s.display_name(), u"Svc display");
  EXPECT_EQ(std::u16string(s.description()), u"Now described");
  svc::instance fresh(m, u"Svc", win32::service::SERVICE_ALL_ACCESS);
  EXPECT_EQ(fresh.start_type(), scm::SERVICE_DISABLED);
  // Copies share the handle and the manager.
  {
    svc::instance copy(fresh);
    EXPECT_EQ(copy.handle(), fresh.handle());
    EXPECT_EQ(m.holders(), 4);
  }
  EXPECT_EQ(m.holders(), 3);
  // A missing service opens to a null handle and answers neutral values.
  svc::instance missing(m, u"Nope", win32::service::SERVICE_ALL_ACCESS);
  EXPECT_EQ(missing.handle(), nullptr);
  EXPECT_EQ(missing.start_type(), 0u);
  EXPECT_EQ(std::u16string(missing.description()), u"");
  EXPECT_EQ(missing.current_status().dwCurrentState, 0u);
  EXPECT_FALSE(missing.start());
}

TEST_F(service_control, ListSkipsDriversAndUnreadableServicesAndSortsByCodeUnits) {
  struct row_s {
    const char* name;
    uint32_t type;
    uint32_t granted;
    uint32_t start;
    uint32_t state;
    const char* description;
  } rows[] = {
      {"web", scm::SERVICE_WIN32_SHARE_PROCESS, scm::SERVICE_ALL_ACCESS, scm::SERVICE_AUTO_START,
       scm::SERVICE_RUNNING, "serves"},
      {"Web", scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_QUERY_CONFIG | scm::SERVICE_QUERY_STATUS,
       scm::SERVICE_DEMAND_START, scm::SERVICE_PAUSED, ""},
      {"disk", scm::SERVICE_KERNEL_DRIVER, scm::SERVICE_ALL_ACCESS, scm::SERVICE_BOOT_START, scm::SERVICE_RUNNING,
       "a driver"},
      {"fsf", scm::SERVICE_FILE_SYSTEM_DRIVER, scm::SERVICE_ALL_ACCESS, scm::SERVICE_SYSTEM_START,
       scm::SERVICE_RUNNING, ""},
      {"hidden", scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_QUERY_STATUS, scm::SERVICE_AUTO_START,
       scm::SERVICE_RUNNING, ""},
      {"Off", scm::SERVICE_WIN32_OWN_PROCESS, scm::SERVICE_ALL_ACCESS, scm::SERVICE_DISABLED,
       scm::SERVICE_STOP_PENDING, ""},
  };
  for (const row_s& r : rows) {
    scm::service_config_s c = config(r.name, r.start);
    c.service_type = r.type;
    c.granted_access = r.granted;
    c.description = r.description;
    c.account = std::string(".\\") + r.name;
    add(c);
    set_state(r.name, r.state);
  }
  using svc::service_state_t, svc::service_start_t, svc::service_record_s;
  using enum svc::service_state_t;
  using enum svc::service_start_t;
  struct expected_s {
    const char16_t* name;
    service_state_t state;
    service_start_t start;
    const char16_t* description;
    bool can_access;
  } expected[] = {
      {u"Off", service_stopped, start_disabled, u"", true},
      {u"Web", service_paused, start_manual, u"", false},
      {u"web", service_running, start_automatic, u"serves", true},
  };
  const std::vector<service_record_s> list = svc::manager().enum_services();
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string name(list[i].name.begin(), list[i].name.end());
    SCOPED_TRACE(name);
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].display_name, utf8_to_wstring(name + " display"));
    EXPECT_EQ(list[i].logon_account, utf8_to_wstring(".\\" + name));
    EXPECT_EQ(list[i].state, expected[i].state);
    EXPECT_EQ(list[i].start_type, expected[i].start);
    EXPECT_EQ(list[i].description, expected[i].description);
    EXPECT_EQ(list[i].can_access, expected[i].can_access);
  }
  // A host whose manager cannot enumerate lists nothing.
  std::ofstream(_root + "/services/backend") << "systemd\n";
  EXPECT_TRUE(svc::manager().enum_services().empty());
}

}  // namespace

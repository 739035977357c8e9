// The adapters' DNS registration switched with the DHCP client's restart on
// the host's service stand-in, and the resolver-cache flush.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "net_redirection/dns_cache_flush.h"
#include "net_redirection/net_resources_man.h"
#include "pausing_clock.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/scm.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

namespace scm = plat::scm;

constexpr const char* registering = "[7]\nIPAddress = 10.0.0.5\nIPSubnet = 255.255.255.0\n";
constexpr const char* not_registering =
    "[7]\nIPAddress = 10.0.0.5\nIPSubnet = 255.255.255.0\nFullDNSRegistrationEnabled = no\n";

size_t count_in(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DnsRegistration : public host_root_fixture {
 protected:
  static void SetUpTestSuite() {
    // The flag scripts go to the host root's "tmp", each test's own.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/services");
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/services/backend") << "standin\n";
    service("Dhcp", {});
    service("WinHttpAutoProxySvc", {"Dhcp"});
    std::ofstream(_root + "/services/journal");
    // The retry and the flush's look-up are debug lines.
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File dns_redirection.cpp +debug")) << buf;
  }
  static void service(const char* name, std::vector<std::string> deps) {
    scm::service_config_s c{name, name, std::string("\"/opt/") + name + "\" -s"};
    c.dependencies = std::move(deps);
    ASSERT_TRUE(scm::create_service(c));
    ASSERT_TRUE(scm::set_start_script(name, {0, 0}));
    ASSERT_TRUE(scm::start_service(name, {}));
  }
  void adapters(const char* text) { std::ofstream(_root + "/network/adapters.cfg") << text; }
  void script(const std::string& text) { std::ofstream(_root + "/services/script") << text; }
  std::vector<std::string> journal() {
    std::ifstream in(_root + "/services/journal");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::ofstream(_root + "/services/journal", std::ios::trunc);
    return lines;
  }
  static std::vector<std::string> dependencies_of_proxy() {
    scm::service_config_s c;
    EXPECT_TRUE(scm::query_service_config("WinHttpAutoProxySvc", &c));
    return c.dependencies;
  }

  // Every poll's pause moves the clock instead of waiting.
  pausing_clock_c _clock;
  plat::clock_scope_c _clock_installed{_clock};
};


const std::vector<std::string> restarted = {"stop Dhcp", "start Dhcp"};

}  // namespace

// Switching the registration on: nothing to change restarts nothing; a change
// restarts "Dhcp" alone (the proxy service freed of its dependency meanwhile,
// which comes back); a failure within 25 s is tried once more, a stop that
// times out after 60 s is not; a failure while the system shuts down is success.
TEST_F(DnsRegistration, TurningRegistrationOnRestartsTheDhcpClientOnlyWhenAnAdapterChanged) {
  struct case_s {
    const char* name;
    const char* adapters;
    const char* script;         // the service stand-in's failures
    uint32_t stop_pending;      // status queries a stop answers pending
    bool ok;
    size_t tries;               // restarts begun
    const char* error;          // the start of the error text
    std::vector<std::string> journal;
    bool installed = true;      // the DHCP client
  } const cases[] = {
      {"already registering", registering, "", 0, true, 0, "", {}},
      {"changed", not_registering, "", 0, true, 1, "", restarted},
      {"first stop refused", not_registering, "stop:Dhcp 1061 1\n", 0, true, 2, "", restarted},
      {"both stops refused", not_registering, "stop:Dhcp 1061 2\n", 0, false, 2, "Unable to restart service Dhcp: ", {}},
      {"shutting down", not_registering, "stop:Dhcp 1115 2\n", 0, true, 2, "", {}},
      {"stop times out", not_registering, "", 1000000, false, 1, "Unable to restart service Dhcp: ", {"stop Dhcp"}},
      // Most Linux hosts: the flag changes, no client to restart.
      {"no DHCP client", not_registering, "", 0, true, 0, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapters(c.adapters);
    script(c.script);
    if (!c.installed) {
      ASSERT_TRUE(scm::delete_service("WinHttpAutoProxySvc"));
      ASSERT_TRUE(scm::delete_service("Dhcp"));
    }
    if (c.installed) ASSERT_TRUE(scm::set_pending_script("Dhcp", {c.stop_pending, 0, 0, 0}));
    journal();
    utl_stream_c error;
    trace_capture_c trace;
    const int64_t began = _clock.mono_ms();
    EXPECT_EQ(net_resources_man_c::add_update_DNS_flag(error), c.ok) << error.c_str();
    const std::string traced = trace.text();
    EXPECT_EQ(count_in(traced, "Try to restart dhcp again."), c.tries > 1 ? 1u : 0u) << traced;
    const std::string text = error.length() ? error.c_str() : "";
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    if (!*c.error) EXPECT_EQ(text, "");
    EXPECT_EQ(journal(), c.journal);
    if (c.installed) EXPECT_EQ(dependencies_of_proxy(), std::vector<std::string>{"Dhcp"});
    for (const auto& a : plat::netcfg::read_adapters()) EXPECT_TRUE(a.full_dns_registration) << a.device_id;
    if (c.stop_pending) EXPECT_GE(_clock.mono_ms() - began, 60000);
  }
}

// Switching it off: nothing to change restarts nothing; a change restarts the
// client (and gives back what the servers lost: none here, no server
// configured); a script that fails and a restart that fails say so.
TEST_F(DnsRegistration, TurningRegistrationOffSaysWhichStepFailed) {
  struct case_s {
    const char* name;
    const char* adapters;
    const char* script;
    bool ok;
    const char* error;
    std::vector<std::string> journal;
    bool installed = true;  // the DHCP client
  } const cases[] = {
      {"nothing registers", not_registering, "", true, "", {}},
      {"changed", registering, "", true, "", restarted},
      {"the flag cannot change", "[7]\nIPAddress = 10.0.0.5\nReturnValue = 66\n", "", false,
       "Unable to remove DNS update flag: ", {}},
      {"the restart fails", registering, "stop:Dhcp 1061 2\n", false, "Unable to restart service Dhcp: ", {}},
      // Most Linux hosts: the flag changes, no client to restart.
      {"no DHCP client", registering, "", true, "", {}, false},
  };
  net_resources_man_c man(nullptr, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapters(c.adapters);
    script(c.script);
    if (!c.installed) {
      ASSERT_TRUE(scm::delete_service("WinHttpAutoProxySvc"));
      ASSERT_TRUE(scm::delete_service("Dhcp"));
    }
    journal();
    utl_stream_c error;
    EXPECT_EQ(man.remove_update_DNS_flag(7, 2, error, nullptr), c.ok) << error.c_str();
    const std::string text = error.length() ? error.c_str() : "";
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    if (!*c.error) EXPECT_EQ(text, "");
    EXPECT_EQ(journal(), c.journal);
  }
  for (const auto& a : plat::netcfg::read_adapters()) EXPECT_FALSE(a.full_dns_registration) << a.device_id;
}

// The flush's three failures are traced; the function is looked up once and
// each flush empties the cache and records its time under the host root.
TEST_F(DnsRegistration, TheResolverCacheFlushIsLookedUpOnceAndRecorded) {
  struct case_s {
    const char* library;
    bool dns_is_a_file;  // the flush cannot be recorded
    const char* traced;  // as the trace ends its lines
  } const cases[] = {
      {"NoSuchLibrary.dll", false, "Unable to flush DNS cache: unable to load DNSAPI.dll\r\n"},
      {"libc.so.6", false, "Unable to flush DNS cache: unable to get DnsFlushResolverCache address\r\n"},
      {"DNSAPI.dll", true, "Unable to flush DNS cache\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    if (c.dns_is_a_file) std::ofstream(_root + "/dns") << "x";
    dns_cache_flush_c flush(c.library);
    trace_capture_c trace;
    flush.flush();
    EXPECT_EQ(count_in(trace.text(), c.traced), 1u) << trace.text();
    EXPECT_FALSE(exists(_root + "/dns/flushed"));
    if (c.dns_is_a_file) ::unlink((_root + "/dns").c_str());
  }
  dns_cache_flush_c flush("DNSAPI.dll");
  trace_capture_c trace;
  flush.flush();
  _clock.advance(90'000);
  flush.flush();
  EXPECT_EQ(count_in(trace.text(), "DnsFlushResolverCache found"), 1u) << trace.text();
  EXPECT_EQ(count_in(trace.text(), "Unable to flush"), 0u) << trace.text();
  std::ifstream in(_root + "/dns/flushed");
  int64_t at = 0;
  in >> at;
  EXPECT_EQ(at, _clock.wall_ms() / 1000);
  ::unlink((_root + "/dns/flushed").c_str());
  net_resources_man_c::_flush_dns();
  EXPECT_TRUE(exists(_root + "/dns/flushed"));
}

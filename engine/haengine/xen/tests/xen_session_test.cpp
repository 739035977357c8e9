// The session and its transport against the simulated host: log-in refused
// or unreachable, TLS verified against the test authority and the name,
// HTTP failures, and what a session sends and never sends.
#include "xen/xen_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace_capture_scope.h"
#include "utl/config.h"
#include "xen/xen_call.h"
#include "xen/xmlrpc.h"
#include "xenapi_fixture.h"

namespace {

using ha_test::xenapi_fixture_c;
using ha_test::xenapi_password;

struct logged_s {
  std::vector<std::pair<std::string, std::string>> calls;  // request, answer
  void install(xen_session_c& s) {
    s.error_log_callback = [this](const char* request, const char* answer) { calls.emplace_back(request, answer); };
  }
};

const char* const login_head =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>session.login_with_password</methodName>"
    "<params>";

}  // namespace

TEST(xen_session, login_refused_keeps_the_password_out_of_every_record) {
  xenapi_fixture_c xen({});
  xen_session_c s(u"127.0.0.1", xen.port, false);
  logged_s log;
  log.install(s);
  EXPECT_FALSE(s.login_with_password("root", "wrong-secret"));
  EXPECT_EQ(s.last_error_kind, 2);
  EXPECT_STREQ(s.session_reference.c_str(), "");
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, login_head);  // no parameter at all
  EXPECT_EQ(log.calls[0].second, s.last_error.c_str());
  EXPECT_EQ(xmlrpc_error_description(s.last_error.c_str()), u"SESSION_AUTHENTICATION_FAILED root Authentication failure ");
  EXPECT_EQ(xen.requests(), "session.login_with_password root ***\n");

  // A later success does not reset the kind; the log-out sends the reference.
  ASSERT_TRUE(s.login_with_password("root", xenapi_password));
  EXPECT_EQ(s.last_error_kind, 2);
  const std::string ref = s.session_reference.c_str();
  EXPECT_EQ(ref.rfind("OpaqueRef:", 0), 0u);
  EXPECT_TRUE(s.logout());
  EXPECT_STREQ(s.session_reference.c_str(), ref.c_str());
  const std::string requests = xen.requests();
  EXPECT_EQ(requests, "session.login_with_password root ***\nsession.login_with_password root ***\nsession.logout " +
                          ref + "\n");
  // A log-out of a session the host no longer knows fails with its answer,
  // the reference blanked in what the error log is handed.
  EXPECT_FALSE(s.logout());
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[1].first, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>"
                                            "session.logout</methodName><params>"
                                            "<param><value><string></string></value></param>"));
  EXPECT_EQ(xmlrpc_error_description(s.last_error.c_str()), u"SESSION_INVALID " + std::u16string(ref.begin(), ref.end()) + u" ");
}

TEST(xen_session, transport_failures_by_their_numbers) {
  struct case_s {
    const char* what;
    xenapi_fixture_c::options_s host;
    std::u16string name;
    bool tls;
    const char* faults;
    bool stop_first;
    const char* error;
    bool reaches_host;
  } cases[] = {
      {"closed port", {}, u"127.0.0.1", false, "", true, "error code is 12029", false},
      {"HTTP 500", {}, u"127.0.0.1", false, "session.login_with_password http500 1\n", false, "error code is 500", true},
      {"closed mid-answer", {}, u"127.0.0.1", false, "session.login_with_password close 1\n", false,
       "error code is 12030", true},
      {"unknown authority", {.tls = true, .trusted = false}, u"localhost", true, "", false, "error code is 12045", false},
      {"another host's name", {.tls = true, .cert_name = "xen.example"}, u"localhost", true, "", false,
       "error code is 12038", false},
      {"plain HTTP to another host", {}, u"xen.invalid", false, "", false, "error code is 12157", false},
  };
  for (const case_s& c : cases) {
    xenapi_fixture_c xen(c.host);
    xen.faults(c.faults);
    if (c.stop_first) xen.stop();
    xen_session_c s(c.name, xen.port, c.tls);
    logged_s log;
    log.install(s);
    EXPECT_FALSE(s.login_with_password("root", xenapi_password)) << c.what;
    EXPECT_EQ(s.last_error_kind, 1) << c.what;
    EXPECT_STREQ(s.last_error.c_str(), c.error) << c.what;
    ASSERT_EQ(log.calls.size(), 1u) << c.what;
    EXPECT_EQ(log.calls[0].first, login_head) << c.what;
    EXPECT_EQ(xen.requests().empty(), !c.reaches_host) << c.what;
  }
}

TEST(xen_session, tls_with_the_test_authority_and_plain_http_by_setting) {
  {
    xenapi_fixture_c xen({.tls = true});
    for (const char16_t* name : {u"localhost", u"127.0.0.1"}) {
      xen_session_c s(name, xen.port, true);
      ASSERT_TRUE(s.login_with_password("root", xenapi_password)) << s.last_error.c_str();
      EXPECT_TRUE(s.logout());
    }
    // Destroying a logged-in session sends nothing.
    {
      xen_session_c s(u"localhost", xen.port, true);
      ASSERT_TRUE(s.login_with_password("root", xenapi_password));
    }
    const std::string requests = xen.requests();
    EXPECT_EQ(requests.find("session.logout", requests.rfind("session.login_with_password")), std::string::npos);
    EXPECT_EQ(requests.find(xenapi_password), std::string::npos);
  }
  // Plain HTTP to a host that is not loopback only with the setting: then
  // the name's look-up is what fails.
  const std::string cfg = plat::host_path("haengine.cfg");
  ha_test::xenapi_n::write_text(cfg, "XenAllowPlainHttp = True\n");
  cfg_file_c conf;
  ASSERT_TRUE(conf.read_this(cfg.c_str(), nullptr, true));
  trace_capture_c trace;
  xen_session_c s(u"xen.invalid", 80, false);
  EXPECT_TRUE(trace.holds("XenAPI host xen.invalid over plain HTTP: the password travels in clear"));
  EXPECT_FALSE(s.login_with_password("root", xenapi_password));
  EXPECT_STREQ(s.last_error.c_str(), "error code is 12007");
}

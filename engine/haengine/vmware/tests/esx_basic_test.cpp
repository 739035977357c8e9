// The vSphere session against the fake endpoint over TLS: URL, TLS checks,
// log-in and out, server type, the call convention.
#include "vmware/esx_basic.h"

#include <gtest/gtest.h>

#include <string>

#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "vsphere_fixture.h"

namespace {

using ha_test::vsphere_fixture_c;
using ha_test::vsphere_inventory;

// The session's note and debug lines traced too.
class vim_session : public testing::Test {
 protected:
  // The trace lines checked below are looked up by text, so a test that runs without this setting
  // could miss a note or debug line that was really due. The buffer doubles as the place for the
  // parser's message, which is why it is printed when the assertion fails.
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File esx_basic.cpp +note +debug")) << buf;
  }
};

// The search resumes one character after the last match, so overlapping matches count: "aa" is
// found twice in "aaa". Callers pass a call name with its trailing space, as in "Login ", so that
// a longer name beginning the same way is not counted. An empty part would give the text's length
// plus one.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The scheme follows the secure flag and not the port: 443 with false still gives http. The port
// is printed unsigned, so -1 becomes 4294967295 (2^32 - 1), and the UTF-16 server name goes into
// the URL as UTF-8, where U+00E9 turns into the bytes c3 a9.
TEST_F(vim_session, url_follows_scheme_server_and_unsigned_port) {
  struct case_s {
    std::u16string server;
    int32_t port;
    bool secure;
    std::string url;
  } cases[] = {
      {u"esx1", 443, true, "https://esx1:443/sdk"},
      {u"esx1", 80, false, "http://esx1:80/sdk"},
      {u"esx1", -1, false, "http://esx1:4294967295/sdk"},
      {u"\u00e9sx-\u4e00", 443, false, "http://\xc3\xa9sx-\xe4\xb8\x80:443/sdk"},
  };
  for (const case_s& c : cases) {
    trace_capture_c trace;
    {
      // The constructor does the connecting and reports through error_holder(), so a failed
      // session is still an object that can be asked for its URL. The inner block destroys it
      // before the trace is read, so lines written at its end are captured too.
      vim_c vim(c.server, u"root", u"pw", c.port, c.secure);
      EXPECT_EQ(vim.url(), c.url);
      EXPECT_EQ(vim.has_tls_context(), c.secure) << c.url;
      EXPECT_EQ(vim.error_holder().get_error_code(), 1) << c.url;
    }
    // Plain HTTP leaves this host only when the configuration says so.
    if (!c.secure) EXPECT_TRUE(trace.holds("Plain HTTP to " + c.url.substr(7, c.url.rfind(':') - 7) +
                                           " refused; set VSphereAllowPlainHttp to allow it"));
    EXPECT_TRUE(trace.holds("initialize virtual center instance failed"));
    EXPECT_TRUE(trace.holds("have not been initialized!"));
  }
}

TEST_F(vim_session, an_unreadable_authority_file_fails_the_tls_context) {
  ha_test::vsphere_n::write_text(plat::host_path("tls/vsphere_ca.pem"), "not a certificate\n");
  trace_capture_c trace;
  {
    vim_c vim(u"localhost", u"root", u"pw", 1, true);
    EXPECT_EQ(vim.error_holder().get_error_code(), 1);
  }
  EXPECT_TRUE(trace.holds("Initialize ssl client context failed!"));
  EXPECT_TRUE(trace.holds("initialize virtual center instance failed"));
  // Code 1 also stands for a connection that failed, so the code alone proves little here. The
  // missing call line shows that the session gave up on the TLS context before trying the
  // endpoint.
  EXPECT_FALSE(trace.holds("call API RetrieveServiceContent"));
}

// The reported name decides, not the kind of endpoint: an esxi endpoint calling itself "vmware
// esxi" gets 3, the answer for a name that is not recognised. Case and trailing text matter, so
// "VMware vCenter Server 6" is 3 as well.
TEST_F(vim_session, server_type_by_the_exact_product_name) {
  struct case_s {
    std::string name;  // empty: the product's own
    std::string product;
    int32_t type;
  } cases[] = {{"", "esxi", 0},
               {"", "vcenter", 1},
               {"VMware ESX", "esxi", 0},
               {"VMware ESXi Server", "esxi", 0},
               {"VMware vCenter Server 6", "vcenter", 3},
               {"vmware esxi", "esxi", 3}};
  for (const case_s& c : cases) {
    const std::string about = c.name.empty() ? "" : "<about name=\"" + c.name + "\"/>";
    vsphere_fixture_c esx({.inventory = vsphere_inventory("pw", "", about), .product = c.product});
    vim_c vim(u"localhost", u"root", u"pw", esx.port, true);
    ASSERT_EQ(vim.error_holder().get_error_code(), 0) << c.name;
    EXPECT_EQ(vim.get_server_type(), c.type) << c.name;
    // Asked again: the same answer, the product information not renewed.
    ASSERT_NE(vim.get_service_content(), nullptr);
    // The request log is cumulative, so this covers the constructor, get_server_type() and
    // get_service_content() together. A type query that fetched the content again would raise the
    // count above two.
    EXPECT_EQ(count(esx.requests(), "RetrieveServiceContent "), 2u);
    EXPECT_EQ(vim.get_server_type(), c.type) << c.name;
  }
}

// Both endpoints are localhost and differ only in port, so any session state kept by host name
// alone would mix them up. The log-ins are counted before the crossed session is built, because
// that one turns to the vCenter endpoint as well.
TEST_F(vim_session, a_host_and_a_vcenter_on_one_machine_share_nothing) {
  vsphere_fixture_c esx({.inventory = vsphere_inventory("esx-pw"), .product = "esxi"});
  vsphere_fixture_c vc({.inventory = vsphere_inventory("vc-pw"), .product = "vcenter"});
  vim_c host(u"localhost", u"root", u"esx-pw", esx.port, true);
  vim_c center(u"localhost", u"root", u"vc-pw", vc.port, true);
  EXPECT_EQ(host.error_holder().get_error_code(), 0);
  EXPECT_EQ(center.error_holder().get_error_code(), 0);
  EXPECT_EQ(host.get_server_type(), 0);
  EXPECT_EQ(center.get_server_type(), 1);
  EXPECT_EQ(count(esx.requests(), "Login "), 1u);
  EXPECT_EQ(count(vc.requests(), "Login "), 1u);
  // One endpoint's password is not the other's.
  vim_c crossed(u"localhost", u"root", u"esx-pw", vc.port, true);
  EXPECT_EQ(crossed.error_holder().get_error_code(), 2);
}

TEST_F(vim_session, logs_in_with_the_product_line_and_out_at_its_end) {
  vsphere_fixture_c esx({.inventory = vsphere_inventory("s3cret-pw")});
  trace_capture_c trace;
  {
    vim_c vim(u"localhost", u"root", u"s3cret-pw", esx.port, true);
    EXPECT_EQ(vim.error_holder().get_error_code(), 0);
    EXPECT_EQ(vim.get_server_type(), 0);
    // No log-out may be sent while the object lives; the single one counted after the block
    // therefore comes from its destructor.
    EXPECT_EQ(count(esx.requests(), "Logout "), 0u);
  }
  EXPECT_TRUE(trace.holds(
      "Virtual center information. Name:VMware ESXi; FullName:VMware ESXi 5.5.0 build-1331820; Vendor:VMware, Inc.; "
      "OSType:vmnix-x86; ProductLineID:embeddedEsx; Version:5.5.0; Build:1331820; LocaleVersion:INTL; Localebuild:000; "
      "APIType:HostAgent; APIVersion:5.5;"));
  const std::string log = esx.requests();
  EXPECT_NE(log.find("Login _this=SessionManager:SessionManager userName=root password=***"), std::string::npos);
  EXPECT_EQ(count(log, "Logout "), 1u);
  // This text begins the lines traced for failed calls, so its absence means that log-in and
  // log-out both went through.
  EXPECT_FALSE(trace.holds("call API"));
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
  EXPECT_FALSE(trace.holds("s3cret-pw"));
}

TEST_F(vim_session, product_line_without_locale_fields) {
  vsphere_fixture_c esx(
      {.inventory = vsphere_inventory("pw", "", "<about omit=\"localeVersion localeBuild\"/>")});
  trace_capture_c trace;
  vim_c vim(u"localhost", u"root", u"pw", esx.port, true);
  about_info_s a;
  ASSERT_TRUE(vim.get_server_info(a));
  // Missing locale fields are no error: they read as empty strings, and the product line keeps
  // their labels with nothing after them.
  EXPECT_EQ(a.locale_version, u"");
  EXPECT_EQ(a.locale_build, u"");
  EXPECT_EQ(a.name, u"VMware ESXi");
  EXPECT_TRUE(trace.holds("Build:1331820; LocaleVersion:; Localebuild:; APIType:HostAgent;"));
}

// The product line is traced although the log-in fails, because the service content is read first.
// The destructor sends its Logout even without a session, and the refusal is only traced.
TEST_F(vim_session, wrong_password_is_code_2_and_its_logout_fails_traced) {
  vsphere_fixture_c esx({.inventory = vsphere_inventory("right-pw")});
  trace_capture_c trace;
  {
    vim_c vim(u"localhost", u"root", u"wrong-pw", esx.port, true);
    EXPECT_EQ(vim.error_holder().get_error_code(), 2);
  }
  EXPECT_TRUE(trace.holds("call API Login failed! error is Cannot complete login due to an incorrect user name or "
                          "password.,return value is 12"));
  EXPECT_TRUE(trace.holds("login virtual center failed"));
  EXPECT_TRUE(trace.holds("Virtual center information. Name:VMware ESXi;"));
  EXPECT_TRUE(trace.holds("call API Logout failed! error is The session is not authenticated.,return value is 12"));
  EXPECT_EQ(esx.requests().find("wrong-pw"), std::string::npos);
  EXPECT_FALSE(trace.holds("wrong-pw"));
}

TEST_F(vim_session, call_after_the_session_is_dropped_traces_the_fault) {
  vsphere_fixture_c esx({.inventory = vsphere_inventory("pw")});
  vim_c vim(u"localhost", u"root", u"pw", esx.port, true);
  // This has to be an assertion that ends the test, since the root folder pointer is dereferenced
  // below and needs a session that came up.
  ASSERT_EQ(vim.error_holder().get_error_code(), 0);
  // The fault is set only now so that the log-in above is not disturbed.
  esx.faults("RetrieveProperties fault NotAuthenticated 1\n");
  trace_capture_c trace;
  std::vector<ns1__ObjectContent*> got;
  EXPECT_FALSE(vim.get_object_content(*vim.service_content()->rootFolder, {"name"}, got));
  EXPECT_TRUE(trace.holds("call API RetrieveProperties failed! error is The session is not authenticated.,return "
                          "value is 12"));
  // The cookie is no longer known: the next call is refused too.
  EXPECT_FALSE(vim.get_object_content(*vim.service_content()->rootFolder, {"name"}, got));
}

TEST_F(vim_session, tls_failures_stop_before_login) {
  struct case_s {
    const char* what;
    vsphere_fixture_c::options_s o;
  } cases[] = {
      {"certificate for another name", {.cert_name = "other.example"}},
      {"authority not trusted", {.trusted = false}},
      {"plain HTTP answering TLS", {.plain = true}},
  };
  for (case_s& c : cases) {
    c.o.inventory = vsphere_inventory("pw");
    vsphere_fixture_c esx(c.o);
    // A fixture without a port would also yield code 1 and an empty request log, and the case
    // would pass without testing anything.
    ASSERT_NE(esx.port, 0) << c.what;
    trace_capture_c trace;
    {
      vim_c vim(u"localhost", u"root", u"pw", esx.port, true);
      EXPECT_EQ(vim.error_holder().get_error_code(), 1) << c.what;
    }
    EXPECT_TRUE(trace.holds("call API RetrieveServiceContent failed! error is unknown error!,")) << c.what;
    EXPECT_TRUE(trace.holds("Service content is empty!")) << c.what;
    EXPECT_FALSE(trace.holds("Virtual center information.")) << c.what;
    // An empty log means that no request was read by the endpoint, so neither the user name nor
    // the password went out.
    EXPECT_EQ(esx.requests(), "") << c.what;
  }
}

TEST_F(vim_session, plain_http_on_loopback_and_allowed_by_configuration) {
  vsphere_fixture_c esx({.inventory = vsphere_inventory("pw"), .plain = true});
  {
    vim_c vim(u"127.0.0.1", u"root", u"pw", esx.port, false);
    EXPECT_EQ(vim.error_holder().get_error_code(), 0);
    EXPECT_FALSE(vim.has_tls_context());
  }
  // Another address of this host is not loopback: the setting lets it through.
  const std::string cfg = plat::host_path("haengine.cfg");
  ha_test::vsphere_n::write_text(cfg, "VSphereAllowPlainHttp = True\n");
  cfg_file_c conf;
  // The object is not handed to vim_c, which has to find the setting by itself; loading must
  // therefore come before the session is built.
  ASSERT_TRUE(conf.read_this(cfg.c_str(), nullptr, true));
  trace_capture_c trace;
  vim_c vim(u"esx1", u"root", u"pw", esx.port, false);
  EXPECT_FALSE(trace.holds("Plain HTTP to"));
  // This session is expected to fail. What counts is that it got as far as the call instead of
  // being refused for using plain HTTP.
  EXPECT_TRUE(trace.holds("call API RetrieveServiceContent failed! error is unknown error!,"));
}

}  // namespace

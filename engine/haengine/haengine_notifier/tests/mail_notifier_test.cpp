// The mail policy against real SMTP servers (aiosmtpd, tinyproxy) and the
// test's own scripted server: what one pass mails, how reports travel, the
// advanced settings, an unreachable server and a cancelled transfer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "env_scope.h"
#include "notif_fixture.h"
#include "haengine_notifier/mail_notifier.h"
#include "haengine_notifier/notifier.h"
#include "haengine_notifier/report_xsl.h"
#include "platform/clock.h"
#include "scripted_smtp.h"
#include "smtp_peer.h"
#include "test_process.h"
#include "tinyproxy.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/digest.h"
#include "wait_for.h"

namespace {

using notif_test::host_s;

// protect encrypts with this key and made hands the same bytes to the configuration; if the two
// differed, the protected settings could not be read back.
const unsigned char scenario_key[32] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2,
                                        3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6, 6};
// 2027-01-15 08:00:00 UTC.
constexpr int64_t now_s = 1800000000;

// Finds the test's data relative to this source file, so the source tree must still be at the path
// it was compiled from when the test runs.
std::string source_dir() {
  const std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/'));
}

// EXPECT is used since ASSERT needs a function returning void; a failed encryption is recorded and
// the test goes on with whatever out holds.
std::string protect(const std::string& plain) {
  utl_stream_c in(plain.c_str(), plain.size()), out;
  EXPECT_TRUE(in.encrypt_to_base64(out, scenario_key));
  return std::string(out.c_str(), out.length());
}

// The ampersand, the less-than sign and the double quote are what may not stand in a value between
// double quotes; other characters pass unchanged. Each input character is looked at once, so an
// ampersand just produced is not escaped again.
std::string attr_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

struct mail_conf_s {
  uint16_t port = 25;
  std::vector<std::string> to = {"ops@example.org", "oncall@example.org"};
  std::string from = "engine@example.org";
  std::string advanced = {};  // plain document; protected on the way in
  bool errors_only = false;
};

// Passwords inside an advanced document are protected on their own by the tests; the whole
// document is protected once more here and then escaped. An empty document stays an empty value
// and is not encrypted. OnErrorOnly is written for notifications only.
std::string mail_object(const char* label, const mail_conf_s& m, bool notification) {
  std::string to;
  for (const auto& r : m.to) to += "<data label=\"EmailAddressTo\" val=\"" + r + "\" type=\"String\"/>";
  return std::string("<object label=\"") + label + "\" id=\"3620\" status=\"True\">" +
         (notification ? "<data label=\"OnErrorOnly\" val=\"" + notif_test::b(m.errors_only) + "\" type=\"Bool\"/>"
                       : std::string()) +
         "<data label=\"MailServer\" val=\"localhost\" type=\"String\"/>"
         "<data label=\"MailServerPort\" val=\"" + std::to_string(m.port) + "\" type=\"Number\"/>"
         "<data label=\"EmailAddressTo\" val=\"String\" type=\"MultiEntry\">" + to + "</data>"
         "<data label=\"EmailAddressFrom\" val=\"" + m.from + "\" type=\"String\"/>"
         "<data label=\"MailAdvancedSettings\" val=\"" +
         (m.advanced.empty() ? std::string() : attr_escape(protect(m.advanced))) + "\" type=\"Text\"/></object>";
}

std::string md5_of(const std::string& bytes) {
  char md5[33];
  md5_digest_text(bytes.data(), bytes.size(), md5);
  return md5;
}

// Greets and takes every mail of one connection.
scripted_smtp_c::script_t takes_mails() {
  return [](scripted_smtp_c& s) {
    s.send("220 scripted ESMTP\r\n");
    for (std::string l; !(l = s.line()).empty();) {
      // In an SMTP reply a dash after the code announces another line and a blank marks the last
      // one. Only 8BITMIME is offered, so the client finds neither STARTTLS nor AUTH here.
      if (l.rfind("EHLO", 0) == 0 || l.rfind("HELO", 0) == 0) s.send("250-scripted\r\n250 8BITMIME\r\n");
      else if (l == "data") {
        s.send("354 go\r\n");
        s.data();
        s.send("250 queued\r\n");
      } else if (l == "quit") {
        s.send("221 bye\r\n");
        return;
      } else s.send("250 ok\r\n");
    }
  };
}

// A host root with the companion files, a fixed clock and zone, and policies
// made from a scenario whose replica has the given mail settings.
class mail_policy : public notif_test::fixture {
 protected:
  void SetUp() override {
    notif_test::fixture::SetUp();
    // Mail subjects show local time: with UTC, now_s reads 08:00:00 on any machine. tzset makes
    // the C library take up the changed variable.
    tz = std::make_unique<env_scope_c>("TZ", "UTC");
    ::tzset();
    clock_scope = std::make_unique<plat::clock_scope_c>(clock);
    // The companion files, as the program's installation holds them.
    std::filesystem::create_directories(root() + "/xml");
    for (const char* name : mail_notifier_c::companion_files)
      std::filesystem::copy_file(source_dir() + "/../xml/" + name, root() + "/xml/" + name);
    std::filesystem::create_directories(root() + "/reports");
  }
  void TearDown() override {
    // Undone in the opposite order to SetUp. The tzset below must follow the restoring of TZ, or
    // later tests in the process could keep UTC.
    clock_scope.reset();
    tz.reset();
    ::tzset();
    notif_test::fixture::TearDown();
  }

  // Gives null when init refuses the settings, which some tests expect. The configuration is
  // stored in confs, so it outlives a policy that a test holds in a local variable.
  std::unique_ptr<mail_notifier_c> made(bool report, const mail_conf_s& m) {
    host_s replica{.index = 2};
    if (report) {
      replica.reports = true;
      replica.report_mail = mail_object("ReportNotifyEmail", m, false);
    } else {
      replica.notify_mail = mail_object("NotifyByEmail", m, true);
    }
    confs.push_back(notif_test::conf(host_s{.index = 1, .kids = {replica}}));
    // The key has to be there before init, which reads the protected settings.
    confs.back()->set_key(scenario_key);
    std::unique_ptr<notify_policy_base_c> p(policy_creator_c::create(notify_policy_base_c::mail));
    if (!p || !p->init(12, *confs.back(), 2, report)) return nullptr;
    return std::unique_ptr<mail_notifier_c>(static_cast<mail_notifier_c*>(p.release()));
  }

  plat::test_clock_c clock{now_s * 1000};
  std::unique_ptr<plat::clock_scope_c> clock_scope;
  std::unique_ptr<env_scope_c> tz;
  std::vector<std::unique_ptr<scenario_conf_c>> confs;
};

// The same against the suite's SMTP servers.
class mail_notifier_test : public mail_policy {
 protected:
  // The servers are started once for the suite, so their mail count carries over from test to
  // test. Tests therefore count from base, and base + 1 is the first mail of the current one.
  static void SetUpTestSuite() { smtp_peer_suite_c::set_up(); }
  static void TearDownTestSuite() { smtp_peer_suite_c::tear_down(); }
  void SetUp() override {
    mail_policy::SetUp();
    ASSERT_TRUE(smtp_peer_suite_c::started()) << peer.failure();
    base = peer.mails();
  }

  void add_message(const char* id, const std::string& text) {
    // The first character of the id doubles as the message type: "ER00002" gives 'E'. The id must
    // not be empty.
    queue.items.push_back(std::make_unique<notif_message_c>(now_s, 12, 2, id, id[0], text, 0));
    queue.items.back()->set_scenario_name("S12");
  }
  report_message_c& add_report(const std::string& path, int32_t type) {
    auto r = std::make_unique<report_message_c>(now_s, 12, 2, path, type);
    // Taken before r is moved from. The reference stays good while the queue holds the report,
    // because the queue owns it through a pointer and can grow without moving the object.
    report_message_c& out = *r;
    queue.items.push_back(std::move(r));
    return out;
  }
  // The report is copied because the mail policy writes its HTML next to it. copy_file throws if
  // the target exists, so each name may be used once per test.
  std::string real_report(const std::string& name) {
    const std::string path = root() + "/reports/" + name;
    std::filesystem::copy_file(source_dir() + "/../../reports/fuzz/corpus/report_reader/replication.xml", path);
    return path;
  }
  bool all_marked(uint32_t bit) {
    for (auto& m : queue.items)
      if (!(m->processed_policies() & bit)) return false;
    return true;
  }
  // Draining empties the policy's list, so each call tells only the notices since the last one.
  std::vector<std::string> notices(notify_policy_base_c& p) {
    notif_notice_list_t n;
    p.drain_returned(n);
    std::vector<std::string> ids;
    for (auto& m : n) ids.push_back(m->id());
    return ids;
  }
  // The form in which the peer lists an attachment: file name, size in bytes and MD5 digest,
  // separated by blanks.
  std::string attachment(const std::string& path) const {
    const std::string bytes = notif_test::read_file(path);
    return std::filesystem::path(path).filename().string() + " " + std::to_string(bytes.size()) + " " + md5_of(bytes);
  }

  smtp_peer_c& peer = smtp_peer_suite_c::peer();
  size_t base = 0;
  notif_queue_s queue;
};

TEST_F(mail_notifier_test, PendingMessagesGoOutInOneMailPerPass) {
  auto p = made(false, {.port = peer.port(smtp_peer_c::plain)});
  ASSERT_TRUE(p);
  add_message("ER00002", "first failure");
  add_message("IR00567", "an information");
  add_message("WR00401", "a warning");
  ASSERT_TRUE(p->notify(queue));
  ASSERT_TRUE(peer.wait_for_mails(base + 1));
  const smtp_peer_c::mail_s got = peer.mail(base + 1);
  EXPECT_EQ(got.subject, "S12 01/15/27 08:00:00, Notification");
  std::string want;
  for (auto& m : queue.items) {
    std::string t;
    m->to_string(t);
    // Only the carriage return at the found position goes, so the search ends once no pair is
    // left; the received body is compared with plain line feeds.
    for (size_t at; (at = t.find("\r\n")) != std::string::npos;) t.erase(at, 1);
    want += t + "\n\n";
  }
  EXPECT_EQ(got.body, want);
  EXPECT_EQ(got.rcpt, (std::vector<std::string>{"ops@example.org", "oncall@example.org"}));
  EXPECT_EQ(got.mail_from, "engine@example.org");
  EXPECT_TRUE(all_marked(p->bit()));
  // Nothing is left for the next pass.
  ASSERT_TRUE(p->notify(queue));
  // The messages are still in the queue: notify only marks them, and the marks keep the second
  // pass from mailing them again.
  EXPECT_EQ(peer.mails(), base + 1);
  EXPECT_TRUE(p->is_idle());
}

// Information given to a policy for errors only is not mailed but held for some passes. A limit of
// n gives the messages up in pass n + 2: 0 gives pass 2 and 2 gives pass 4. The empty setting
// behaves like 0, and -1 keeps them through the six passes tried.
TEST_F(mail_notifier_test, InformationWithErrorsOnlyIsRetriedUpToTheLimit) {
  struct case_s {
    const char* limit;  // MaxTrySendMailNumber; empty: the default
    int given_up_at;    // the pass that gives the messages up; 0: none of six
  } cases[] = {{"", 2}, {"0", 2}, {"2", 4}, {"-1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    engine_cfg(*c.limit ? std::string("MaxTrySendMailNumber = ") + c.limit + "\n" : std::string());
    queue.items.clear();
    auto p = made(false, {.port = peer.port(smtp_peer_c::plain), .errors_only = true});
    ASSERT_TRUE(p);
    add_message("IR00001", "one");
    add_message("IR00002", "two");
    int given_up = 0;
    for (int pass = 1; pass <= 6 && !given_up; ++pass) {
      ASSERT_TRUE(p->notify(queue));
      if (all_marked(p->bit())) given_up = pass;
    }
    EXPECT_EQ(given_up, c.given_up_at);
    EXPECT_EQ(peer.mails(), base);
  }
}

TEST_F(mail_notifier_test, ReportsTravelAsHtmlOrAsXmlWithTheirCompanions) {
  struct case_s {
    const char* name;
    std::string cfg;
    const char* removed;  // a companion file missing
    bool html;
  } cases[] = {
      {"transformed", "", nullptr, true},
      {"HTMLReportFormat false", "HTMLReportFormat = False\n", nullptr, false},
      {"no style sheet", "", "report.xsl", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_cfg(c.cfg);
    // The cases share one host root and a removed file is not put back, so the case without the
    // style sheet has to stay last.
    if (c.removed) std::filesystem::remove(root() + "/xml/" + c.removed);
    queue.items.clear();
    auto p = made(true, {.port = peer.port(smtp_peer_c::plain)});
    ASSERT_TRUE(p);
    const std::string path = real_report("sync_" + std::to_string(++n) + ".xml");
    add_report(path, 2);
    ASSERT_TRUE(p->notify(queue));
    ASSERT_TRUE(peer.wait_for_mails(base + n));
    const smtp_peer_c::mail_s got = peer.mail(base + n);
    EXPECT_EQ(got.subject, "S12 01/15/27 08:00:00, Report");
    std::vector<std::string> want;
    const std::string html = root() + "/reports/sync_" + std::to_string(n) + ".html";
    if (c.html) {
      // The expected HTML comes from the same style sheet run directly, so the comparison checks
      // the policy's use of it and not its wording. The search below adds that an ampersand in the
      // report's text stays escaped.
      std::string direct, why;
      ASSERT_TRUE(report_xsl_n::transform(path, root() + "/xml/report.xsl", &direct, &why)) << why;
      EXPECT_EQ(notif_test::read_file(html), direct);
      EXPECT_NE(direct.find("files &amp; co"), std::string::npos) << direct;
      want.push_back(attachment(html));
    } else {
      EXPECT_FALSE(std::filesystem::exists(html));
      want.push_back(attachment(path));
      // Sent as XML, the report comes first and the companions follow in the order of
      // companion_files; a missing one is left out and the mail still goes.
      for (const char* name : mail_notifier_c::companion_files)
        if (!c.removed || std::string(name) != c.removed) want.push_back(attachment(root() + "/xml/" + name));
    }
    EXPECT_EQ(got.attachments, want);
    EXPECT_TRUE(all_marked(p->bit()));
  }
}

TEST_F(mail_notifier_test, AssuredRecoveryReportsTakeTheirHtmlNameAndPictures) {
  engine_cfg("ARReportFormat = HTML\n");
  // One picture is missing on purpose: the mail must still go out and list only the other.
  std::filesystem::remove(root() + "/xml/failure.gif");
  auto p = made(true, {.port = peer.port(smtp_peer_c::plain)});
  ASSERT_TRUE(p);
  // No extension here: the policy must name its result ar_7.html and leave no ar_7 behind.
  const std::string path = root() + "/reports/ar_7";
  // A step's text holds the control byte 0x05, which no XML parser takes.
  std::ofstream(path) << "<ar_report><step name=\"start\">success\x05 started</step></ar_report>\n";
  add_report(path, 4).set_report_result(1);
  ASSERT_TRUE(p->notify(queue));
  ASSERT_TRUE(peer.wait_for_mails(base + 1));
  const smtp_peer_c::mail_s got = peer.mail(base + 1);
  EXPECT_EQ(got.subject, "S12 01/15/27 08:00:00, Report, AR Test Success");
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::string html = notif_test::read_file(path + ".html");
  // The control byte comes out as a colon: "success", 0x05, " started" reads "success: started".
  EXPECT_NE(html.find("success: started"), std::string::npos) << html;
  EXPECT_NE(html.find("success.gif"), std::string::npos) << html;
  EXPECT_EQ(got.attachments,
            (std::vector<std::string>{attachment(root() + "/xml/success.gif"), attachment(path + ".html")}));
}

TEST_F(mail_notifier_test, AdvancedSettingsAuthenticateAndGoThroughTheProxy) {
  tinyproxy_c proxy;
  ASSERT_TRUE(proxy.start()) << proxy.failure();
  const std::string au = "<au en=\"1\" act=\"mailer\" pwd=\"" + attr_escape(protect(smtp_peer_c::password)) + "\"/>";
  const std::string px = "<px en=\"1\" act=\"proxy user\" pwd=\"" + attr_escape(protect("proxy secret")) +
                         "\" svr=\"127.0.0.1\" pot=\"" + std::to_string(proxy.port()) + "\"/>";
  struct case_s {
    const char* name;
    std::string advanced;
    bool auth, via_proxy;
  } cases[] = {
      {"authentication", "<s>" + au + "</s>", true, false},
      {"authentication through the proxy", "<AdvancedSettings>" + px + au + "</AdvancedSettings>", true, true},
  };
  // Full tracing is switched on for both mail sources, since the search for secrets below proves
  // something only if there are traces to search. The check for "Sending mail to:" makes sure of
  // that.
  for (const char* rule : {"File mail_notifier.cpp +all", "File mail.cpp +all"}) {
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, rule)) << buf;
  }
  trace_capture_c trace;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queue.items.clear();
    auto p = made(false, {.port = peer.port(smtp_peer_c::starttls), .advanced = c.advanced});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->authentication_on(), c.auth);
    EXPECT_EQ(p->proxy_on(), c.via_proxy);
    add_message("ER00002", "failure");
    ASSERT_TRUE(p->notify(queue));
    ASSERT_TRUE(peer.wait_for_mails(base + ++n));
    const smtp_peer_c::mail_s got = peer.mail(base + n);
    EXPECT_TRUE(got.tls);
    EXPECT_EQ(got.login, "mailer");
  }
  // The proxy's own log must name the mail server's address and port, which shows that a mail went
  // through it and not straight to the server.
  EXPECT_NE(proxy.log().find("127.0.0.1:" + std::to_string(peer.port(smtp_peer_c::starttls))), std::string::npos)
      << proxy.log();
  EXPECT_TRUE(trace.holds("Sending mail to:"));
  for (const char* secret : {"s3cret", "proxy secret", "czBjvpH7BONcf1M="}) EXPECT_FALSE(trace.holds(secret)) << secret;
}

// Uses the fixture without servers, as nothing is sent. An incomplete or unreadable document still
// makes a policy, only with the part concerned switched off.
TEST_F(mail_policy, IncompleteAdvancedSettingsLeaveAuthenticationAndProxyOff) {
  const std::string pwd = attr_escape(protect("pw"));
  const std::string empty_pwd = attr_escape(protect(""));
  // Element names match in any case and "2" counts as switched on, while an empty password counts
  // as none.
  struct case_s {
    const char* name;
    std::string document;
    bool auth, via_proxy;
  } cases[] = {
      {"switched off", "<s><au en=\"0\" act=\"a\" pwd=\"" + pwd + "\"/></s>", false, false},
      {"no account", "<s><au en=\"1\" pwd=\"" + pwd + "\"/></s>", false, false},
      {"no password", "<s><au en=\"1\" act=\"a\"/></s>", false, false},
      {"an empty password", "<s><AU en=\"1\" act=\"a\" pwd=\"" + empty_pwd + "\"/></s>", false, false},
      {"names in any case", "<s><AU en=\"1\" act=\"a\" pwd=\"" + pwd + "\"/><Px en=\"2\" act=\"b\" pwd=\"" + pwd +
                                "\" svr=\"p\" pot=\"8080\"/></s>", true, true},
      {"a proxy without server", "<s><px en=\"1\" act=\"b\" pwd=\"" + pwd + "\" pot=\"1\"/></s>", false, false},
      {"a proxy without port", "<s><px en=\"1\" act=\"b\" pwd=\"" + pwd + "\" svr=\"p\"/></s>", false, false},
      {"not a document", "<s><au en=\"1\"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = made(false, {.advanced = c.document});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->authentication_on(), c.auth);
    EXPECT_EQ(p->proxy_on(), c.via_proxy);
  }
  auto p = made(false, {.advanced = "<s><px en=\"1\" act=\"b\" pwd=\"" + pwd + "\" svr=\"p\" pot=\"8080\"/></s>"});
  EXPECT_EQ(p->proxy().host, "p");
  EXPECT_EQ(p->proxy().port, 8080);
  EXPECT_EQ(p->proxy().user, "b");
  // Compared in the clear: the policy has undone both the protection of the document and that of
  // the password inside it.
  EXPECT_EQ(p->proxy().password, "pw");
  // A policy without a server, recipient or sender is not made.
  EXPECT_FALSE(made(false, {.to = {}}));
  EXPECT_FALSE(made(false, {.from = ""}));
}

TEST_F(mail_policy, DifferNamesEverySetting) {
  const std::string pwd = attr_escape(protect("pw"));
  const mail_conf_s base_conf;
  auto au = [&](const char* act, const char* password) {
    return std::string("<s><au en=\"1\" act=\"") + act + "\" pwd=\"" + attr_escape(protect(password)) + "\"/></s>";
  };
  auto px = [&](const char* svr, const char* pot) {
    return std::string("<s><px en=\"1\" act=\"b\" pwd=\"") + pwd + "\" svr=\"" + svr + "\" pot=\"" + pot + "\"/></s>";
  };
  // Each row after the first changes one setting against base_conf, which has neither
  // authentication nor proxy. Recipients are compared with regard to case.
  struct case_s {
    const char* name;
    mail_conf_s conf;
    bool report;
    bool differs;
  } cases[] = {
      {"the same", base_conf, false, false},
      {"a recipient in other case", {.to = {"OPS@example.org", "oncall@example.org"}}, false, true},
      {"one recipient less", {.to = {"ops@example.org"}}, false, true},
      {"another sender", {.from = "other@example.org"}, false, true},
      {"another port", {.port = 2525}, false, true},
      {"errors only", {.errors_only = true}, false, true},
      {"authentication", {.advanced = au("a", "pw")}, false, true},
      {"a proxy", {.advanced = px("p", "1")}, false, true},
  };
  auto reference = made(false, base_conf);
  ASSERT_TRUE(reference);
  for (const auto& c : cases) {
    auto other = made(c.report, c.conf);
    ASSERT_TRUE(other) << c.name;
    EXPECT_EQ(reference->differ(*other), c.differs) << c.name;
  }
  // Both policies of a pair have authentication, or both have a proxy, so that one differing value
  // shows. Against the reference, having the element at all would already make the difference.
  struct pair_s {
    const char* name;
    std::string one, two;
  } pairs[] = {
      {"account", au("a", "pw"), au("b", "pw")},
      {"password", au("a", "pw"), au("a", "pw2")},
      {"proxy server", px("p", "1"), px("q", "1")},
      {"proxy port", px("p", "1"), px("p", "2")},
  };
  for (const auto& c : pairs) {
    auto one = made(false, {.advanced = c.one});
    auto two = made(false, {.advanced = c.two});
    EXPECT_TRUE(one->differ(*two)) << c.name;
    // A second policy from the same settings must not differ, so the difference seen above comes
    // from the changed value alone.
    EXPECT_FALSE(one->differ(*made(false, {.advanced = c.one}))) << c.name;
  }
  save_notifier_c other_kind;
  EXPECT_TRUE(reference->differ(other_kind));
}

TEST_F(mail_notifier_test, AServerDownFortyPassesIsToldTwiceAndItsReturnOnce) {
  // Nothing is meant to listen on this port until the scripted server takes it below, so the
  // policy meets first a dead and then a live server under one setting.
  const uint16_t port = ha_test::free_port();
  ASSERT_NE(port, 0);
  auto p = made(false, {.port = port});
  ASSERT_TRUE(p);
  add_message("ER00002", "kept while the server is down");
  std::vector<int> down_notices;
  for (int pass = 1; pass <= 40; ++pass) {
    EXPECT_FALSE(p->notify(queue));
    for (const std::string& id : notices(*p)) {
      EXPECT_EQ(id, "ER00566");
      down_notices.push_back(pass);
    }
  }
  // Forty failed passes bring two notices, in pass 1 and in pass 32, and the message is still
  // unmarked after them.
  EXPECT_EQ(down_notices, (std::vector<int>{1, 32}));
  EXPECT_FALSE(all_marked(p->bit()));
  scripted_smtp_c server(takes_mails(), 0, port);
  ASSERT_EQ(server.port(), port);
  EXPECT_TRUE(p->notify(queue));
  EXPECT_EQ(notices(*p), std::vector<std::string>{"IR00567"});
  EXPECT_TRUE(all_marked(p->bit()));
  EXPECT_NE(server.received().find("kept while the server is down"), std::string::npos);
}

TEST_F(mail_notifier_test, AReportFailingFiveTimesIsGivenUp) {
  engine_cfg("HTMLReportFormat = False\n");
  auto p = made(true, {.port = peer.port(smtp_peer_c::plain)});
  ASSERT_TRUE(p);
  // A report file that is gone cannot be attached: its mail fails.
  report_message_c& lost = add_report(root() + "/reports/gone.xml", 2);
  report_message_c& next = add_report(real_report("next.xml"), 2);
  // The failing report stands first and ends the pass, so the good one behind it is not mailed.
  // Each pass adds one attempt; in the sixth, lost already has five and is given up, and next goes
  // out.
  for (uint32_t pass = 1; pass <= 5; ++pass) {
    EXPECT_FALSE(p->notify(queue));
    EXPECT_EQ(lost.delivery_attempts(), pass);
    EXPECT_FALSE(next.processed_policies() & p->bit());
  }
  EXPECT_TRUE(p->notify(queue));
  EXPECT_TRUE(lost.processed_policies() & p->bit());
  EXPECT_TRUE(next.processed_policies() & p->bit());
  ASSERT_TRUE(peer.wait_for_mails(base + 1));
  EXPECT_EQ(peer.mail(base + 1).attachments.front(), attachment(next.file()));
}

// A change of the mail settings while a report's mail is on its way: the
// entry cancels the old policy, which breaks the transfer at once, and the
// new one takes its place; nothing waits for the mail server.
TEST_F(mail_notifier_test, ASettingsChangeCancelsALargeTransferAtOnce) {
  // Waits longer than the test would: only the cancel can end the transfer.
  engine_cfg("HTMLReportFormat = False\nSendMailTimeout = 600\n");
  // Set by the server's thread and read by the test's. Declared before the server, whose script
  // refers to it, so it is destroyed later.
  std::atomic<bool> in_data{false};
  auto server = std::make_unique<scripted_smtp_c>(
      [&](scripted_smtp_c& s) {
        s.send("220 scripted ESMTP\r\n");
        for (std::string l; !(l = s.line()).empty();) {
          if (l == "data") {
            s.send("354 go\r\n");
            // The server takes at most 65536 bytes here and then stalls, so the client is caught
            // in the middle of a report of 3145728 bytes.
            s.read_some(65536);
            in_data = true;
            s.stall();
            return;
          }
          s.send(l.rfind("EHLO", 0) == 0 || l.rfind("HELO", 0) == 0 ? "250 scripted\r\n" : "250 ok\r\n");
        }
      },
      4096);
  auto conf_for = [&](uint16_t port) {
    host_s replica{.index = 2, .reports = true, .delegate_reports = false};
    replica.report_mail = mail_object("ReportNotifyEmail", {.port = port}, false);
    return notif_test::conf(host_s{.index = 1, .kids = {replica}});
  };
  auto first = conf_for(server->port());
  auto second = conf_for(peer.port(smtp_peer_c::plain));
  notifier_options_s options;
  notif_scenario_c entry(options);
  ASSERT_TRUE(entry.init(*first, 2));
  notify_policy_base_c* old_policy = entry.policy(true, notify_policy_base_c::mail);
  ASSERT_NE(old_policy, nullptr);
  const std::string big = root() + "/reports/big.xml";
  std::ofstream(big, std::ios::binary) << std::string(3 << 20, 'x');
  std::unique_ptr<notif_message_base_c> report = std::make_unique<report_message_c>(now_s, 12, 2, big, 2);
  ASSERT_TRUE(entry.add_notification(report, true));
  bool delivered = true;
  // delivered is an ordinary bool: this thread writes it and the test reads it only after the
  // join.
  std::thread pass([&] { delivered = entry.handle_reports(); });
  const bool reached = ha_test::wait_for([&] { return in_data.load(); });
  // EXPECT and not ASSERT from here to the joins: an early return would destroy a joinable thread
  // and end the process.
  EXPECT_TRUE(reached);
  std::atomic<bool> changed{false};
  std::thread change([&] {
    EXPECT_TRUE(entry.init(*second, 2));
    changed = true;
  });
  // The transport waits up to 4 s for the stalled server's close; the server
  // itself gives up after a minute.
  EXPECT_TRUE(ha_test::wait_for([&] { return changed.load(); }, std::chrono::seconds(45)));
  // The server goes before the joins, so that neither thread is left facing its stalled
  // connection.
  server.reset();
  change.join();
  pass.join();
  // The interrupted pass counts as failed and the report stays queued for the new policy to send.
  EXPECT_FALSE(delivered);
  notify_policy_base_c* now = entry.policy(true, notify_policy_base_c::mail);
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, old_policy);
  // The new policy mails the report.
  EXPECT_TRUE(entry.handle_reports());
  ASSERT_TRUE(peer.wait_for_mails(base + 1));
  // Once mailed, the report leaves the entry's queue, unlike in the tests that call notify
  // directly, where items stay and are only marked.
  EXPECT_EQ(entry.reports_queued(), 0u);
}

}  // namespace

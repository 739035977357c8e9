/*
 * Sends mails with mail_c to an SMTP peer shared by the whole suite and compares what the peer
 * recorded with what was sent. SetUp writes two attachments and notes how many mails the peer
 * already holds. The tests connect, send and then look up their mails relative to that count, so
 * they don't depend on which tests ran before. Cases that must fail check that the count has not
 * moved.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "env_scope.h"
#include "remove_tree.h"
#include "smtp_peer.h"
#include "storage_utilities/mail.h"
#include "text_list.h"
#include "tinyproxy.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/digest.h"

namespace {

const std::vector<std::string> recipients = {"one@example.org", "two@example.org", "three@example.org"};
const char* const subject = "Zustand: Übertragung fertig ✓";
// Holds what a mail transfer can damage: non-ASCII text, both LF and CRLF line ends, and a line
// with a single dot, which in SMTP ends the message unless the sender escapes it.
const char* const body = "Grüße aus dem Replikat.\n.\nZeile nach dem Punkt\r\nEnde";

class mail_smtp_peer : public ::testing::Test {
 protected:
  // One peer for the suite, its CA trusted (SSL_CERT_FILE) by every test's TLS context.
  static void SetUpTestSuite() { smtp_peer_suite_c::set_up(); }
  static void TearDownTestSuite() { smtp_peer_suite_c::tear_down(); }
  void SetUp() override {
    ASSERT_TRUE(smtp_peer_suite_c::started()) << peer.failure();
    base = peer.mails();
    // Static, so it applies beyond this test's objects; TearDown sets it back to 0.
    mail_c::set_send_timeout(60);
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char tmpl[] = "/tmp/mail_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    files.push_back(write("report.xml", "<report state=\"ok\"/>\n"));
    std::string binary;
    // 7 and 256 share no factor, so each run of 256 bytes holds every byte value once, NUL, CR and
    // LF included; i = 37 gives 259 % 256 = 3.
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7 % 256);
    files.push_back(write("data.bin", binary));
  }
  void TearDown() override {
    mail_c::set_send_timeout(0);
    ASSERT_TRUE(ha_test::remove_tree(dir));
  }

  // Besides creating the file, this appends the "name size md5" line that expect_mail compares,
  // such as "report.xml 21 " and the digest. The comparison is ordered, so files must be written
  // in the order in which they are attached.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    char md5[33];
    md5_digest_text(content.data(), content.size(), md5);
    expected_attachments.push_back(name + " " + std::to_string(content.size()) + " " + md5);
    return path;
  }
  // Credentials are set whatever the security value is; 0 asks for neither form of TLS.
  mail_auth_s auth(int32_t security) const {
    mail_auth_s a;
    a.enabled = true;
    a.security = security;
    a.user << smtp_peer_c::user;
    a.password << smtp_peer_c::password;
    return a;
  }
  bool send(mail_c& m, const mail_auth_s* a) {
    text_list_s to(recipients), att(files);
    return m.send_mail_ex("engine@example.org", to.list, subject, body, att.list, a);
  }
  // n counts from 1 within the test: with base 6, the first mail is number 7.
  void expect_mail(size_t n, bool tls, const std::string& login) {
    const smtp_peer_c::mail_s got = peer.mail(base + n);
    EXPECT_EQ(got.subject, subject);
    // Differs from the sent body in one place: the CRLF is expected back as a plain LF.
    std::string want_body = "Grüße aus dem Replikat.\n.\nZeile nach dem Punkt\nEnde";
    std::string body_got = got.body;
    while (!body_got.empty() && body_got.back() == '\n') body_got.pop_back();
    EXPECT_EQ(body_got, want_body);
    EXPECT_EQ(got.to, recipients);
    EXPECT_EQ(got.rcpt, recipients);
    EXPECT_EQ(got.mail_from, "engine@example.org");
    EXPECT_EQ(got.attachments, expected_attachments);
    EXPECT_EQ(got.tls, tls);
    EXPECT_EQ(got.login, login);
  }

  smtp_peer_c& peer = smtp_peer_suite_c::peer();
  size_t base = 0;  // mails of earlier tests
  std::string dir;
  std::vector<std::string> files, expected_attachments;
};

TEST_F(mail_smtp_peer, EverySecurityAndAuthentication) {
  tinyproxy_c proxy;
  ASSERT_TRUE(proxy.start()) << proxy.failure();
  zknet_proxy_setting_s through;
  through.host = "127.0.0.1";
  through.port = proxy.port();
  // TLS from the greeting has to be stated twice, as implicit_tls for connect and as security for
  // the send. The last two fields are what the peer should have recorded; an empty login means
  // that none took place.
  struct case_s {
    const char* name;
    smtp_peer_c::listener_t listener;
    int32_t security;
    bool implicit_tls;
    const zknet_proxy_setting_s* proxy;
    bool tls;
    const char* login;
  } cases[] = {
      {"STARTTLS with LOGIN", smtp_peer_c::starttls, mail_auth_s::starttls, false, nullptr, true, "mailer"},
      {"STARTTLS with PLAIN", smtp_peer_c::starttls_plain, mail_auth_s::starttls, false, nullptr, true, "mailer"},
      {"TLS from the greeting", smtp_peer_c::implicit_tls, mail_auth_s::tls_from_greeting, true, nullptr, true,
       "mailer"},
      {"CRAM-MD5 without TLS", smtp_peer_c::cram_md5, 0, false, nullptr, false, "mailer"},
      {"none offered", smtp_peer_c::plain, 0, false, nullptr, false, ""},
      {"through the proxy", smtp_peer_c::starttls, mail_auth_s::starttls, false, &through, true, "mailer"},
  };
  size_t n = 0;
  // Every line of the mail client and of the streams under it.
  for (const char* rule : {"File mail.cpp +all", "File zknet_single_socket.cpp +all"}) {
    char buf[512];
    size_t size = sizeof buf;
    ASSERT_TRUE(zktr_parse_buffer(buf, size, rule)) << buf;
  }
  trace_capture_c trace;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mail_c m;
    ASSERT_TRUE(m.connect("localhost", peer.port(c.listener), 60, c.proxy, c.implicit_tls)) << m.get_last_err_msg();
    const mail_auth_s a = auth(c.security);
    ASSERT_TRUE(send(m, &a)) << m.get_last_err_msg();
    // The increment comes first, so the wait and expect_mail below use the same number.
    ASSERT_TRUE(peer.wait_for_mails(base + ++n));
    expect_mail(n, c.tls, c.login);
    EXPECT_TRUE(m.disconnect());
  }
  // No credential reaches a trace, plain or in any of its encoded forms.
  EXPECT_TRUE(trace.holds("mail_c::_send_auth_resp")) << trace.text().substr(0, 2000);
  // An empty trace would pass these checks too; the check above, that the authentication step was
  // traced, rules that out.
  for (const char* secret : {"s3cret", "czBjvpH7BONcf1M=", "AG2pfFhegoNxY0RcZJWicUEynt=="})
    EXPECT_FALSE(trace.holds(secret)) << secret;
  // Only the last case is given the proxy, so this entry shows that its connection really went
  // that way.
  EXPECT_NE(proxy.log().find("127.0.0.1:" + std::to_string(peer.port(smtp_peer_c::starttls))), std::string::npos)
      << proxy.log();
}

TEST_F(mail_smtp_peer, TwoMailsOnOneConnectionThenANewOne) {
  mail_c m;
  const mail_auth_s a = auth(mail_auth_s::starttls);
  ASSERT_TRUE(m.connect("localhost", peer.port(smtp_peer_c::starttls), 60, nullptr));
  ASSERT_TRUE(send(m, &a)) << m.get_last_err_msg();
  ASSERT_TRUE(send(m, &a)) << m.get_last_err_msg();
  // The refused call must leave the open connection intact, as the successful disconnect after it
  // shows.
  EXPECT_FALSE(m.connect("localhost", peer.port(smtp_peer_c::starttls), 60, nullptr));  // already connected
  EXPECT_TRUE(m.disconnect());
  EXPECT_FALSE(m.is_connected());
  ASSERT_TRUE(m.connect("localhost", peer.port(smtp_peer_c::starttls), 60, nullptr)) << m.get_last_err_msg();
  ASSERT_TRUE(send(m, &a)) << m.get_last_err_msg();
  m.disconnect();
  ASSERT_TRUE(peer.wait_for_mails(base + 3));
  for (size_t i = 1; i <= 3; ++i) expect_mail(i, true, "mailer");
}

TEST_F(mail_smtp_peer, UnverifiedServersGetNothing) {
  struct case_s {
    const char* name;
    smtp_peer_c::listener_t listener;
    const char* server;
  } cases[] = {
      {"a certificate of another CA", smtp_peer_c::other_ca, "localhost"},
      {"a certificate for another name", smtp_peer_c::wrong_name, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mail_c m;
    const mail_auth_s a = auth(mail_auth_s::starttls);
    // Connecting succeeds even here, since the certificate only matters once send starts TLS; the
    // failure is therefore expected from send, with the server's name in its message.
    ASSERT_TRUE(m.connect(c.server, peer.port(c.listener), 60, nullptr)) << m.get_last_err_msg();
    EXPECT_FALSE(send(m, &a));
    EXPECT_NE(std::string(m.get_last_err_msg()).find(c.server), std::string::npos) << m.get_last_err_msg();
    m.disconnect();
  }
  EXPECT_EQ(peer.mails(), base);
}

// The client must not fall back to sending in clear text: send fails, the error names the absent
// extension and the peer records no mail.
TEST_F(mail_smtp_peer, StartTlsAskedOfAServerWithoutIt) {
  mail_c m;
  const mail_auth_s a = auth(mail_auth_s::starttls);
  ASSERT_TRUE(m.connect("localhost", peer.port(smtp_peer_c::plain), 60, nullptr));
  EXPECT_FALSE(send(m, &a));
  EXPECT_NE(std::string(m.get_last_err_msg()).find("STARTTLS"), std::string::npos);
  m.disconnect();
  EXPECT_EQ(peer.mails(), base);
}

}  // namespace

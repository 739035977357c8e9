#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "scripted_smtp.h"
#include "storage_utilities/mail.h"
#include "text_list.h"
#include "storage_utilities/smtp_reply.h"
#include "utl/config.h"
#include "wait_for.h"
#include "remove_tree.h"

namespace {

// Offers neither AUTH nor STARTTLS, so a mail sent without credentials meets no login step.
const char* const ehlo_plain = "250-test.local\r\n250-8BITMIME\r\n250 SIZE 100000\r\n";

// Greets, answers EHLO with ehlo, then takes one mail: every recipient is
// accepted unless its address is in refused, and DATA and its end get the
// given replies.
scripted_smtp_c::script_t one_mail(std::string ehlo = ehlo_plain, std::string refused = "",
                                   std::string data_reply = "354 go\r\n", std::string end_reply = "250 queued\r\n") {
  // Captures by value: the script is run by the server after one_mail() has returned, when its
  // parameters are gone.
  return [=](scripted_smtp_c& s) {
    s.send("220 test.local ESMTP\r\n");
    // The first command is answered without a look at its word, so HELO and EHLO get the same
    // reply. An empty line() ends the script here and in the loop below.
    if (s.line().empty()) return;
    s.send(ehlo);
    std::string l;
    while (!(l = s.line()).empty()) {
      // Commands are compared as the client writes them, in lower case. Anything else, AUTH and
      // STARTTLS included, falls through to the 502 reply.
      if (l.rfind("mail from:", 0) == 0) {
        s.send("250 ok\r\n");
      } else if (l.rfind("rcpt to:", 0) == 0) {
        const bool no = !refused.empty() && l.find(refused) != std::string::npos;
        s.send(no ? "550 no such user\r\n" : "250 ok\r\n");
      } else if (l == "data") {
        s.send(data_reply);
        // After a reply that does not start with 3 the client sends no message. Calling data()
        // then would take the next command, such as quit, for message text.
        if (data_reply[0] != '3') continue;
        s.data();
        s.send(end_reply);
      } else if (l == "quit") {
        s.send("221 bye\r\n");
        return;
      } else {
        s.send("502 not here\r\n");
      }
    }
  };
}

// The tests in this fixture need a send time-out other than 0, because at 0 mail_c refuses to send
// at all, as the end of EveryTimeOutClass shows.
class mail_scripted : public ::testing::Test {
 protected:
  void SetUp() override { mail_c::set_send_timeout(60); }
  void TearDown() override { mail_c::set_send_timeout(0); }
  // The wait is the time in seconds allowed for the greeting. It is separate from the send
  // time-out set in SetUp().
  bool connect(mail_c& m, const scripted_smtp_c& s, uint32_t wait = 60) {
    return m.connect("127.0.0.1", s.port(), wait, nullptr);
  }
  // Fixes the sender and supplies defaults for the rest. Tests that need another sender call
  // send_mail_ex() themselves.
  bool send(mail_c& m, const char* body = "body", std::initializer_list<std::string> to = {"a@x.org"},
            std::initializer_list<std::string> files = {}, const mail_auth_s* auth = nullptr,
            const char* subject = "subject") {
    text_list_s rcpt(to), att(files);
    return m.send_mail_ex("engine@x.org", rcpt.list, subject, body, att.list, auth);
  }
};

TEST(smtp_reply, FinalLines) {
  struct case_s {
    const char* name;
    // Each piece is one call of feed(), standing for one read from the socket.
    std::vector<std::string> pieces;
    int code;
  } cases[] = {
      {"one line", {"250 ok\r\n"}, 250},
      {"bare code", {"354\r\n"}, 354},
      {"continuation lines first", {"250-a\r\n250-AUTH LOGIN\r\n250 last\r\n"}, 250},
      {"final line split over reads", {"250-a\r\n25", "0 l", "ast\r", "\n"}, 250},
      {"tail without CR LF", {"250-a\r\n250 last"}, smtp_reply_c::incomplete},
      {"bare LF is no line end", {"250 ok\n"}, smtp_reply_c::incomplete},
      {"odd lines skipped", {"2500\r\n25\r\nabc\r\n250x\r\n221 bye\r\n"}, 221},
      {"first final line wins", {"554 no\r\n250 ok\r\n"}, 554},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp_reply_c r;
    int got = smtp_reply_c::incomplete;
    // Only the result after the last piece counts. The reader has to keep an unfinished line
    // between calls: "250-a", then "25", "0 l", "ast\r" and "\n" make up the final line "250 last"
    // and give 250.
    for (const auto& p : c.pieces) got = r.feed(p.data(), p.size());
    EXPECT_EQ(got, c.code);
  }
  smtp_reply_c endless;
  // One continuation line of 4 + 1000 + 2 = 1006 bytes. The loop feeds at most 100 of them, 100600
  // bytes, and never a final line, so it is the length limit that must end the reply, with the
  // kept text cut at exactly max_length.
  const std::string line = "250-" + std::string(1000, 'x') + "\r\n";
  int got = smtp_reply_c::incomplete;
  for (int i = 0; i < 100 && got == smtp_reply_c::incomplete; ++i) got = endless.feed(line.data(), line.size());
  EXPECT_EQ(got, smtp_reply_c::too_long);
  EXPECT_EQ(endless.text().size(), smtp_reply_c::max_length);
}

TEST(smtp_reply, Keywords) {
  struct case_s {
    const char* reply;
    const char* keyword;
    bool found;
  } cases[] = {
      {"250-x\r\n250-AUTH=LOGIN PLAIN\r\n", "LOGIN", true},
      {"250-x\r\n250-AUTH=LOGIN PLAIN\r\n", "PLAIN", true},
      {"250-AUTH PLAIN CRAM-MD5\r\n", "cram-md5", true},
      {"250-AUTH GSSAPI\r\n", "LOGIN", false},
      {"250 STARTTLS\r\n", "STARTTLS", true},
      {"250 XSTARTTLS\r\n", "STARTTLS", false},
      {"250 STARTTLSX\r\n", "STARTTLS", false},
      {"LOGIN \r\n", "LOGIN", false},  // never at the first character
      {"250 LOGIN", "LOGIN", false},   // nor at an unterminated end
  };
  // A keyword matches in either case and only as a whole word, with "=" counting as a separator:
  // LOGIN is found in "AUTH=LOGIN PLAIN", STARTTLS is not found in "XSTARTTLS" or "STARTTLSX".
  for (const auto& c : cases) EXPECT_EQ(mail_c::_has_keyword(c.reply, c.keyword), c.found) << c.reply << c.keyword;
}

TEST(smtp_reply, TransparencyOfTheText) {
  struct case_s {
    const char* text;
    const char* wire;
  } cases[] = {
      {"a\r\n.\r\nb", "a\r\n..\r\nb"},
      {".first", "..first"},
      {"a\n.\nb", "a\r\n..\r\nb"},  // bare LF cannot end the data early
      {"a\r.\rb", "a\r\n..\r\nb"},
      {"a\r\n\r\n.\r\n", "a\r\n\r\n..\r\n"},
      {"x.y\r\n", "x.y\r\n"},
  };
  // Two steps show in the results: a lone CR or LF becomes CR LF, and a dot that starts a line is
  // doubled. Line ends must be settled first, or the dot in "a\n.\nb" would not be seen as
  // starting a line. The dot inside "x.y" stays single.
  for (const auto& c : cases) EXPECT_EQ(mail_c::_transparent(c.text), c.wire) << c.text;
}

TEST_F(mail_scripted, ConnectNeedsA220Greeting) {
  scripted_smtp_c s([](scripted_smtp_c& s) {
    s.send("554 go away\r\n");  // and closes
  });
  mail_c m;
  EXPECT_FALSE(connect(m, s));
  EXPECT_FALSE(m.is_connected());
  EXPECT_EQ(std::string(m.get_last_err_msg()),
            "SMTP protocol error occurred while talking to 127.0.0.1:" + std::to_string(s.port()) +
                " (No OK greeting during connection phase)");
  // Disconnecting after a failed connect still reports success, so callers need not check
  // is_connected() first.
  EXPECT_TRUE(m.disconnect());
  EXPECT_FALSE(m.connect("", 25, 1, nullptr));
}

// A server that takes the connection and never greets: the notifier's greeting
// wait of three minutes ends on the one clock, at 180 s and not before, in far
// less than a second of real time.
TEST_F(mail_scripted, AThreeMinuteGreetingWaitEndsOnTheTestClock) {
  mail_c m;  // closed after the server has gone: no wait for its close
  scripted_smtp_c silent([](scripted_smtp_c& s) { s.hold(); });
  plat::test_clock_c clock;
  // Declared after the clock, so it is destroyed first and the clock outlives the scope that
  // refers to it.
  plat::clock_scope_c installed(clock);
  const auto real_start = std::chrono::steady_clock::now();
  // Atomic because this thread reads it while the client still runs. The plain bool below is read
  // only after join(), and starts as true so that the final check proves connect() returned false.
  std::atomic<bool> done{false};
  bool connected = true;
  std::thread client([&] {
    connected = connect(m, silent, 180);
    done = true;
  });
  // Time may be advanced only once the client is waiting. Advanced earlier, the 180 s could be
  // counted from a later start and the wait would not end below.
  ASSERT_TRUE(clock.await_waiting(1));  // waiting for the greeting
  // Counted in milliseconds: 179999 is one short of the 180000 limit, so the client must still be
  // waiting. The further 2 bring the clock to 180001 and end the wait.
  clock.advance(179'999);
  ASSERT_TRUE(clock.await_waiting(1));
  EXPECT_FALSE(done.load());
  clock.advance(2);
  client.join();
  EXPECT_FALSE(connected);
  const auto real_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real_start).count();
  RecordProperty("real_ms", std::to_string(real_ms));
}

TEST_F(mail_scripted, RepliesInPiecesAndAMailGoesOut) {
  scripted_smtp_c s([](scripted_smtp_c& s) {
    // A greeting of two lines sent byte by byte, so the client has to gather partial reads and go
    // on past the "220-" line.
    s.send_bytewise("220-test.local\r\n220 ready\r\n");
    s.line();
    s.send_bytewise("250-test.local\r\n250-AUTH GSSAPI\r\n250 8BITMIME\r\n");
    for (std::string l; !(l = s.line()).empty();) {
      if (l == "data") {
        s.send_bytewise("354 go\r\n");
        s.data();
        s.send_bytewise("250 queued\r\n");
      } else if (l == "quit") {
        // Leaves without answering QUIT, so disconnect() here gets a closed connection in place of
        // a 221.
        return;
      } else {
        s.send_bytewise("250 ok\r\n");
      }
    }
  });
  mail_c m;
  ASSERT_TRUE(connect(m, s));
  mail_auth_s auth;
  auth.enabled = true;
  auth.security = 0;
  auth.user << "u";
  auth.password << "p";
  // Only GSSAPI offered: no AUTH command, the mail goes on.
  ASSERT_TRUE(send(m, "line one\n.\nend", {"a@x.org", "b@x.org"}, {}, &auth)) << m.get_last_err_msg();
  EXPECT_STREQ(m.get_last_err_msg(), "");
  m.disconnect();
  const std::string in = s.received();
  EXPECT_EQ(in.find("AUTH"), std::string::npos);
  // One unbroken run of commands: nothing comes between EHLO and the sender, and both recipients
  // are named before DATA.
  EXPECT_NE(in.find("EHLO FerrovaMailAgent\r\nmail from:<engine@x.org>\r\nrcpt to:<a@x.org>\r\nrcpt to:<b@x.org>\r\n"
                    "data\r\n"),
            std::string::npos);
  EXPECT_NE(in.find("To:a@x.org,b@x.org\r\nFrom:engine@x.org\r\n"), std::string::npos);
  // The body "line one\n.\nend" arrives with CR LF line ends and its lone dot doubled. The single
  // dot after it ends the message, and quit comes from disconnect().
  EXPECT_NE(in.find("\r\n\r\nline one\r\n..\r\nend\r\n.\r\nquit\r\n"), std::string::npos);
}

TEST_F(mail_scripted, RefusedRecipientsAndData) {
  struct case_s {
    const char* name;
    scripted_smtp_c::script_t script;
    std::initializer_list<std::string> to;
    // The mail counts as sent when at least one recipient was accepted, and the error text then
    // stays empty. With every recipient refused, DATA is not sent.
    bool sent;
    bool data_sent;
    const char* error;
  } cases[] = {
      {"one of two refused", one_mail(ehlo_plain, "bad@"), {"bad@x.org", "good@x.org"}, true, true, ""},
      {"both refused", one_mail(ehlo_plain, "@x.org"), {"a@x.org", "b@x.org"}, false, false,
       "Got negative response(550) for RCPT TO command while talking to 127.0.0.1"},
      {"DATA refused", one_mail(ehlo_plain, "", "554 no data\r\n"), {"a@x.org"}, false, true,
       "Got negative response(554) for DATAcommand while talking to127.0.0.1"},
      {"end of data refused", one_mail(ehlo_plain, "", "354 go\r\n", "552 too big\r\n"), {"a@x.org"}, false, true,
       "Got negative response(552) for DATAENDcommand while talking to127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_smtp_c s(c.script);
    mail_c m;
    ASSERT_TRUE(connect(m, s));
    EXPECT_EQ(send(m, "b", c.to), c.sent);
    // Error texts are compared whole, spacing included, so a change of wording in mail_c has to be
    // made in this table too.
    EXPECT_STREQ(m.get_last_err_msg(), c.error);
    m.disconnect();
    EXPECT_EQ(s.received().find("data\r\n") != std::string::npos, c.data_sent);
  }
}

TEST_F(mail_scripted, UnsafeTextsAreRefusedBeforeAnyCommand) {
  struct case_s {
    const char* sender;
    std::initializer_list<std::string> to;
    const char* subject;
    // Turns header encoding off, so the subject would reach the header as it stands and its CR LF
    // would start a Bcc line of its own.
    bool raw_subject;
  } cases[] = {
      {"engine@x.org\r\nrcpt to:<victim@y.org>", {"a@x.org"}, "s", false},
      {"engine@x.org", {"a@x.org", "b@x.org>\r\nrcpt to:<c@y.org"}, "s", false},
      {"engine@x.org", {"<a@x.org"}, "s", false},
      {"engine@x.org", {"a@x.org"}, "s\r\nBcc: victim@y.org", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    cfg_file_c cfg;
    if (c.raw_subject) cfg.add_value("EncodeEMailHeader", "False");
    scripted_smtp_c s(one_mail());
    mail_c m;
    ASSERT_TRUE(connect(m, s));
    text_list_s rcpt(c.to), none({});
    EXPECT_FALSE(m.send_mail_ex(c.sender, rcpt.list, c.subject, "b", none.list, nullptr));
    EXPECT_NE(std::string(m.get_last_err_msg()), "");
    m.disconnect();
    // Not even EHLO was sent: the texts are checked before the first command, so no half-finished
    // transaction is left on the server.
    EXPECT_EQ(s.received(), "quit\r\n");
  }
  // An encoded subject may hold anything.
  scripted_smtp_c s(one_mail());
  mail_c m;
  ASSERT_TRUE(connect(m, s));
  EXPECT_TRUE(send(m, "b", {"a@x.org"}, {}, nullptr, "line\r\nbreak"));
}

// Login is wanted in all cases and no TLS comes about, so the send must fail before the sender is
// named. This differs from the GSSAPI-only server above, where no usable login is offered,
// STARTTLS is not asked for, and the mail goes out without one.
TEST_F(mail_scripted, CredentialsNeverTravelWithoutTls) {
  struct case_s {
    const char* name;
    const char* ehlo;
    int32_t security;
    bool sent;
  } cases[] = {
      {"LOGIN offered, no TLS asked", "250-x\r\n250 AUTH LOGIN PLAIN\r\n", 0, false},
      {"STARTTLS asked, not offered", "250-x\r\n250 AUTH LOGIN PLAIN\r\n", mail_auth_s::starttls, false},
      {"STARTTLS asked, nothing offered", "250 x\r\n", mail_auth_s::starttls, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_smtp_c s(one_mail(c.ehlo));
    mail_c m;
    ASSERT_TRUE(connect(m, s));
    mail_auth_s auth;
    auth.enabled = true;
    auth.security = c.security;
    auth.user << "mailer";
    auth.password << "s3cret pass";
    EXPECT_EQ(send(m, "b", {"a@x.org"}, {}, &auth), c.sent);
    EXPECT_NE(std::string(m.get_last_err_msg()), "");
    m.disconnect();
    const std::string in = s.received();
    EXPECT_EQ(in.find("AUTH"), std::string::npos);
    EXPECT_EQ(in.find("mail from"), std::string::npos);
    EXPECT_EQ(in.find("s3cret"), std::string::npos);
    EXPECT_EQ(in.find("czNjcmV0"), std::string::npos);  // nor its Base64 form
  }
}

class mail_files : public mail_scripted {
 protected:
  void SetUp() override {
    // This override replaces the base version, so it has to be called by hand. Without it the send
    // time-out would stay 0 and no mail would go out.
    mail_scripted::SetUp();
    // An array and not a pointer to a literal, because mkdtemp() writes the final name over the
    // X's.
    char tmpl[] = "/tmp/mail_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    mail_scripted::TearDown();
    ASSERT_TRUE(ha_test::remove_tree(dir));
  }
  // Writes exactly size bytes in blocks of 65536, the last one shortened: 1048577 bytes take 16
  // full blocks and one of a single byte. The stream closes on return, so the file is complete
  // when the caller gets its path.
  std::string file(const std::string& name, size_t size) {
    const std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    std::string block(65536, 'r');
    for (size_t done = 0; done < size; done += block.size()) out.write(block.data(), std::min(block.size(), size - done));
    return path;
  }
  std::string dir;
};

TEST_F(mail_files, AttachmentsOverTheLimitOrUnmappable) {
  cfg_file_c cfg;
  // The limit counts in megabytes: big.bin, at 1048577 bytes, is one byte over 1 MB.
  cfg.add_value("EmailAttachmentLimit", 1);
  const std::string small = file("small.txt", 100), big = file("big.bin", 1048577), later = file("later.txt", 10);
  // A report's name cannot end a header line or its quoted file name.
  const std::string odd = file("re\"port\r\nBcc: x.txt", 10);
  {
    scripted_smtp_c s(one_mail());
    mail_c m;
    ASSERT_TRUE(connect(m, s));
    EXPECT_TRUE(send(m, "b", {"a@x.org"}, {small, odd, big, later})) << m.get_last_err_msg();
    m.disconnect();
    const std::string in = s.received();
    EXPECT_NE(in.find("filename=\"small.txt\""), std::string::npos);
    EXPECT_NE(in.find("name=reportBcc: x.txt;\r\n"), std::string::npos);
    EXPECT_NE(in.find("filename=\"reportBcc: x.txt\"\r\n"), std::string::npos);
    // The closing quote matters: the notice gives the full path of big.bin, so the bare name is in
    // the mail. With the quote, only an attachment header would match.
    EXPECT_EQ(in.find("big.bin\""), std::string::npos);
    EXPECT_EQ(in.find("later.txt"), std::string::npos);  // skipped after the notice
    EXPECT_NE(in.find("The size of the attachment is more than the 1MB limit and cannot be sent in this email. "
                      "You can find the attachment at this location " + big + "\r\n"),
              std::string::npos);
    EXPECT_NE(in.find("--Troop_of_Baboons_440_000--\r\n"), std::string::npos);
  }
  {
    scripted_smtp_c s(one_mail());
    mail_c m;
    ASSERT_TRUE(connect(m, s));
    const std::string missing = dir + "/missing.txt";
    EXPECT_FALSE(send(m, "b", {"a@x.org"}, {small, missing}));
    EXPECT_EQ(std::string(m.get_last_err_msg()), "Unable to  map attachment file " + missing);
    m.disconnect();
    EXPECT_EQ(s.received(), "quit\r\n");  // failed before the transaction began
  }
}

TEST_F(mail_files, ABodyLineAtThePartBoundaryIsRefusedBesideAttachments) {
  const std::string report = file("report.xml", 10);
  struct case_s {
    const char* body;
    bool with_file;
    bool sent;
  } cases[] = {
      {"host\r\n--Troop_of_Baboons_440_000\r\nContent-Type: text/html\r\n\r\n<a>", true, false},
      {"host\n--Troop_of_Baboons_440_000--", true, false},
      {"host\r--Troop_of_Baboons_440_000", true, false},
      {"--Troop_of_Baboons_440_000", true, false},
      {"host --Troop_of_Baboons_440_000", true, true},  // not at a line's start
      {"host\r\n--Troop_of_Baboons_440_000", false, true},  // a single part has no boundary
  };
  // A body line that starts with the boundary would be read as the start or end of a part. CR LF,
  // a lone LF, a lone CR and the start of the text all count as line starts, since lone ones
  // become CR LF on the way out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    scripted_smtp_c s(one_mail());
    mail_c m;
    ASSERT_TRUE(connect(m, s));
    text_list_s rcpt({"a@x.org"}), files(c.with_file ? std::vector<std::string>{report} : std::vector<std::string>{});
    EXPECT_EQ(m.send_mail_ex("engine@x.org", rcpt.list, "subject", c.body, files.list, nullptr), c.sent);
    EXPECT_EQ(std::string(m.get_last_err_msg()).empty(), c.sent) << m.get_last_err_msg();
    m.disconnect();
    if (!c.sent) {
      EXPECT_EQ(s.received(), "quit\r\n");
    }
  }
}

// The server takes DATA and the first bytes of the message, then reads no more.
scripted_smtp_c::script_t stalls_in_the_message() {
  return [](scripted_smtp_c& s) {
    s.send("220 x\r\n");
    for (std::string l; !(l = s.line()).empty();) {
      if (l == "data") {
        s.send("354 go\r\n");
        // Takes part of the message and then stops reading, so a large message cannot be sent to
        // its end and the client is held up in the middle of sending.
        s.read_some(65536);
        s.stall();
        return;
      }
      s.send("250 ok\r\n");
    }
  };
}

TEST_F(mail_files, AbortFromAnotherThreadDuringALargeAttachment) {
  // 6 << 20 is 6291456 bytes, far more than the 65536 the script asks for.
  const std::string big = file("big.bin", 6 << 20);
  scripted_smtp_c s(stalls_in_the_message(), 4096);
  mail_c m;
  ASSERT_TRUE(connect(m, s));
  std::thread aborter([&] {
    // Waits until the server has seen DATA and over 65536 bytes, so that the abort falls into the
    // sending of the message and not into an earlier command.
    ASSERT_TRUE(ha_test::wait_for([&] { return s.received().find("data\r\n") != std::string::npos &&
                                               s.received_size() > 65536; }));
    m.abort_sending();
  });
  EXPECT_FALSE(send(m, "b", {"a@x.org"}, {big}));
  // Joined before m is used again, because the other thread works on the same object.
  aborter.join();
  EXPECT_NE(std::string(m.get_last_err_msg()).find("127.0.0.1"), std::string::npos);
  EXPECT_TRUE(m.disconnect());
}

TEST_F(mail_files, EveryTimeOutClass) {
  const std::string big = file("big.bin", 6 << 20);
  // Answers all commands until one starts with the prefix, then holds the connection open without
  // a reply. The inner function copies the prefix, as the parameter is gone by the time the script
  // runs.
  auto silent_after = [](std::string prefix) -> scripted_smtp_c::script_t {
    return [prefix](scripted_smtp_c& s) {
      s.send("220 x\r\n");
      for (std::string l; !(l = s.line()).empty();) {
        if (l.rfind(prefix, 0) == 0) {
          s.hold();
          return;
        }
        s.send(l == "data" ? "354 go\r\n" : "250 ok\r\n");
      }
    };
  };
  struct case_s {
    const char* name;
    scripted_smtp_c::script_t script;
    std::initializer_list<std::string> files;
    const char* error;
  } cases[] = {
      {"HELO reply", silent_after("HELO"), {}, "Got negative response(-1) for EHLOcommand while talking to127.0.0.1"},
      {"MAIL FROM reply", silent_after("mail from"), {},
       "Got negative response(-1) for MAIL FROM:command while talking to127.0.0.1"},
      {"DATA reply", silent_after("data"), {}, "Got negative response(-1) for DATAcommand while talking to127.0.0.1"},
      {"sending the message", stalls_in_the_message(), {big}, "Internal error occurred while talking to   127.0.0.1"},
      {"an endless reply", [](scripted_smtp_c& s) {
         s.send("220 x\r\n");
         s.line();
         // Continuation lines of 4 + 996 + 2 = 1002 bytes with no final line ever. The client has
         // to give up by itself, and the loop stops once send_all() fails or after 10000 lines.
         const std::string line = "250-" + std::string(996, 'x') + "\r\n";
         for (int i = 0; i < 10000 && s.send_all(line); ++i) {
         }
       }, {}, "Got negative response(-1) for EHLOcommand while talking to127.0.0.1"},
  };
  // Replaces the fixture's 60, so that the silent cases do not each wait that long. It must come
  // before the sends below.
  mail_c::set_send_timeout(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_smtp_c s(c.script, 4096);
    mail_c m;
    ASSERT_TRUE(connect(m, s));
    EXPECT_FALSE(send(m, "b", {"a@x.org"}, c.files));
    EXPECT_STREQ(m.get_last_err_msg(), c.error);
  }
  scripted_smtp_c greeting_silence([](scripted_smtp_c& s) { s.hold(); });
  mail_c m;
  EXPECT_FALSE(connect(m, greeting_silence, 1));
  EXPECT_FALSE(m.is_connected());
  // Without a send time-out nothing is sent.
  mail_c::set_send_timeout(0);
  scripted_smtp_c s(one_mail());
  mail_c n;
  ASSERT_TRUE(connect(n, s));
  // The greeting wait is an argument of connect(), so the connection is made even with the send
  // time-out at 0. The send then fails before its first command, and the server sees only the
  // quit.
  EXPECT_FALSE(send(n));
  n.disconnect();
  EXPECT_EQ(s.received(), "quit\r\n");
}

}  // namespace

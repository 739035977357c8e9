// Requests against the scripted WebDAV server on loopback: what is sent,
// the answers as they come, no redirect followed, the response capped, and
// what is refused before anything is sent.
#include "http_request/http_request.h"

#include <gtest/gtest.h>

#include <string>

#include "webdav_peer.h"

namespace {

// One server serves the whole suite, and its request log is emptied before each test. The start
// result is kept and asserted in SetUp, where a failure skips the test body and shows the server's
// reason.
class http_request_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_peer = new webdav_peer_c;
    s_started = s_peer->start("{}");
  }
  static void TearDownTestSuite() {
    delete s_peer;
    s_peer = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_started) << s_peer->failure();
    s_peer->clear_requests();
  }
  static inline webdav_peer_c* s_peer = nullptr;
  static inline bool s_started = false;
};

}  // namespace

TEST_F(http_request_test, answers_as_they_come_and_no_redirect_is_followed) {
  // The four answers are used up in order, one for each send to the same path.
  s_peer->set_tree(R"({"folders": [], "script": {
      "PROPFIND /a/": [{"status": 503, "reason": "Service Unavailable"},
                       {"status": 301, "location": "http://127.0.0.1:9/elsewhere/", "body": "<moved/>"},
                       {"status": 207, "reason": "Multi-Status", "body": "<a:multistatus/>"},
                       {"status": 200, "body": "0123456789abcdef"}]}})");
  plat::http_request_c r;
  r.set_user_agent("Exchange Admin");
  ASSERT_TRUE(r.open("PROPFIND", s_peer->url("/a/")));
  ASSERT_TRUE(r.set_header("depth", "0"));
  ASSERT_TRUE(r.set_header("translate", "f"));
  struct {
    long status;
    const char* text;
    const char* body;
  } expected[] = {{503, "Service Unavailable", ""}, {301, "Moved Permanently", "<moved/>"},
                  {207, "Multi-Status", "<a:multistatus/>"}};
  for (const auto& e : expected) {
    // One open serves all the rounds, and the 503 and the 301 count as answered requests.
    ASSERT_TRUE(r.send("<body/>")) << r.error_text();
    EXPECT_EQ(r.status(), e.status);
    EXPECT_EQ(r.status_text(), e.text);
    EXPECT_EQ(r.response_text(), e.body);
  }
  r.set_response_cap(10);
  EXPECT_FALSE(r.send("<body/>"));  // 16 bytes over a cap of 10
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.response_text(), "");
  const std::string log = s_peer->requests();
  EXPECT_EQ(log.find("elsewhere"), std::string::npos);
  size_t sent = 0;
  // Three answered sends and the capped one make four; a followed redirect or a retry would raise
  // the count.
  for (size_t at = log.find("\"PROPFIND\""); at != std::string::npos; at = log.find("\"PROPFIND\"", at + 1)) ++sent;
  EXPECT_EQ(sent, 4u);
  EXPECT_NE(log.find("\"user-agent\": \"Exchange Admin\""), std::string::npos);
  EXPECT_NE(log.find("\"depth\": \"0\""), std::string::npos);
  EXPECT_NE(log.find("\"body\": \"<body/>\""), std::string::npos);
  // Shows that the empty "Expect:" entry keeps the header off the wire.
  EXPECT_EQ(log.find("\"expect\""), std::string::npos);
}

TEST_F(http_request_test, refused_before_anything_is_sent) {
  plat::http_request_c r;
  // A blank in the method, a scheme other than http or https, and a blank in the URL are each
  // refused by open.
  EXPECT_FALSE(r.open("PROP FIND", s_peer->url("/a/")));
  EXPECT_FALSE(r.open("GET", "file:///etc/passwd"));
  EXPECT_FALSE(r.open("GET", s_peer->url("/a b/")));
  EXPECT_FALSE(r.send(""));  // nothing opened
  ASSERT_TRUE(r.open("GET", s_peer->url("/a/")));
  // The line break would have added a second header.
  EXPECT_FALSE(r.set_header("depth", "0\r\nX-Injected: 1"));
  EXPECT_FALSE(r.set_header("a:b", "c"));
  // The log is still empty, since no call so far got as far as a transfer.
  EXPECT_EQ(s_peer->requests(), "");
  // A slow answer past the time-outs is no answer.
  s_peer->set_tree(R"({"script": {"GET /slow/": [{"status": 200, "delay": 1}]}})");
  ASSERT_TRUE(r.open("GET", s_peer->url("/slow/")));
  // The whole transfer gets 500 + 50 + 100 = 650 ms, which the scripted delay has to outlast.
  r.set_timeouts(0, 500, 50, 100);
  EXPECT_FALSE(r.send(""));
  EXPECT_NE(r.error_text(), "");
  EXPECT_EQ(r.failure(), plat::http_request_c::failure_timeout);
  // The explicit port over the URL's: port 1 of loopback refuses.
  ASSERT_TRUE(r.open("GET", s_peer->url("/a/")));
  // Lifts the limits of the step before, which open leaves in place, so that the refused
  // connection is what ends the send.
  r.set_timeouts(0, 0, 0, 0);
  r.set_port(1);
  EXPECT_FALSE(r.send(""));
  EXPECT_EQ(r.failure(), plat::http_request_c::failure_connect);
  // Zero gives the URL's own port back. The send that follows also shows that an earlier failure
  // kind does not linger.
  r.set_port(0);
  ASSERT_TRUE(r.send(""));
  EXPECT_EQ(r.failure(), plat::http_request_c::failure_none);
}

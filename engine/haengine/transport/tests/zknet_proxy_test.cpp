/*
 * Tests how a tunnel is opened through an HTTP proxy, first in pieces and then end to end. The
 * early tests need no proxy: they feed fixed text to the answer parser, build the CONNECT request
 * as a string, and write answers by hand into one end of a loopback pair while the receiving code
 * reads the other. The ProxyTunnel tests start a real tinyproxy process and skip when it is not
 * installed. There a client connects through the proxy to a small engine thread, which must be
 * joined before its result is read.
 */
#include "transport/zknet_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "loopback.h"
#include "platform/clock.h"
#include "remove_tree.h"
#include "trace_capture.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"

namespace {


// What one parse left behind. A false ok means the text was rejected; ok without complete means
// more bytes are needed. The status stays -1 until a status line has been accepted, so a later
// failure, such as a bad header, still shows 200.
struct parse_outcome_s {
  bool ok;
  bool complete;
  int32_t status;
  std::string body;
};

// Uses a new parser for each call and hands it the whole text at once from offset 0, so no row
// depends on an earlier one.
parse_outcome_s parse(const std::string& text) {
  zknet_http_rsp_parser p;
  int32_t offset = 0;
  bool complete = false;
  bool ok = p.parse_response(text, static_cast<int32_t>(text.size()), &offset, &complete);
  return {ok, complete, p.status_code, p.body};
}

// A real HTTP proxy on a free loopback port, run for one test.
struct tinyproxy_s {
  std::string dir;
  // Stays -1 unless fork ran; the destructor must not pass -1 to kill, which would signal every
  // process the user may signal.
  pid_t pid = -1;
  uint16_t port = 0;
  // The constructor can return early without an error, so a test must assert this before using the
  // proxy.
  bool started = false;

  static const char* binary() {
    for (const char* p : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"})
      if (access(p, X_OK) == 0) return p;
    return nullptr;
  }

  // The extra text is appended to the configuration as it stands, so each directive in it needs
  // its own line end.
  explicit tinyproxy_s(const std::string& extra) {
    const char* bin = binary();
    if (!bin) return;
    // mkdtemp overwrites the X characters in place, hence a writable array and not a literal
    // pointer.
    char pattern[] = "/tmp/transport_proxy_XXXXXX";
    dir = mkdtemp(pattern);
    // Binding port 0 lets the system pick a free port. The probe is closed before the fork because
    // tinyproxy has to bind that same port.
    zknet_server_c probe;
    if (probe.init(0) != zknet_ok) return;
    port = probe.port();
    probe.close();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the child reads it.
    std::ofstream(dir + "/tp.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                    << "LogLevel Info\nLogFile \"" << dir << "/tp.log\"\nMaxClients 20\n"
                                    << extra;
    // The -d option keeps tinyproxy in the foreground, so this pid remains the proxy itself and
    // can be signalled and waited for.
    pid = fork();
    if (pid == 0) {
      std::string conf = dir + "/tp.conf";
      execl(bin, bin, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
      // the test process.
      _exit(127);
    }
    // Polls until the port accepts a connection: 100 tries with 50 ms before each, so at least 5 s
    // pass before started is left false.
    for (int i = 0; i < 100 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      started = zknet_client_c::can_connect(loopback_ip, port, nullptr) == zknet_ok;
    }
  }
  ~tinyproxy_s() {
    if (pid > 0) {
      // The proxy is ended and reaped before its directory goes, since it keeps its log there.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) {
      if (!ha_test::remove_tree(dir)) ADD_FAILURE() << dir;
    }
  }
  zknet_proxy_setting_s setting(const std::string& user = "", const std::string& password = "") const {
    zknet_proxy_setting_s s;
    s.host = "127.0.0.1";
    s.port = port;
    s.user = user;
    s.password = password;
    return s;
  }
};

// An engine that accepts one plain single-stream connection.
struct one_engine_s {
  zknet_server_c server;
  std::thread t;
  // Written by the engine thread and read only after finish has joined it; -1 means no handshake
  // was attempted.
  int32_t rc = -1;
  one_engine_s() {
    // Listening starts before the thread does, so the port is valid as soon as the constructor
    // returns.
    EXPECT_EQ(server.init(0), zknet_ok);
    t = std::thread([this] {
      std::unique_ptr<zknet_socket_c> c(server.zk_accept());
      if (!c) return;
      int32_t code = 0;
      if (server._external_connection(c.get(), &code)) return;
      utl_stream_c cd;
      rc = c->accept_handshake(cd);
      if (rc == zknet_ok) c->send_acception_status(0, "");
    });
  }
  // Unblocks the accept when no connection came.
  void finish(bool connected) {
    if (!connected) zknet_client_c::can_connect(loopback_ip, server.port(), nullptr);
    // Needed on every path: destroying a thread that is still joinable terminates the process.
    t.join();
  }
};

}  // namespace

// Rows differ in how the end of the answer is found and where parsing stops. The unfinished status
// line of 17 characters still waits for more, while the one of 23 is rejected. In the last row the
// chunk announces 2 bytes, "ab", and "XY" stands where its line end belongs.
TEST(ProxyAnswer, ParsingByCase) {
  struct row_s {
    const char* name;
    std::string text;
    parse_outcome_s expected;
  } rows[] = {
      {"established", "HTTP/1.1 200 Connection established\r\n\r\n", {true, true, 200, ""}},
      {"content length", "HTTP/1.1 407 Auth\r\nContent-Length: 5\r\n\r\nabcde", {true, true, 407, "abcde"}},
      {"content length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", {false, false, 200, ""}},
      {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       {true, true, 200, "hello"}},
      {"status line not ended after 21 bytes", "HTTP/1.1 200 Connection", {false, false, -1, ""}},
      {"status line waiting", "HTTP/1.1 200 Conn", {true, false, -1, ""}},
      {"one space", "HTTP/1.1 200\r\n\r\n", {false, false, -1, ""}},
      {"status 1000", "HTTP/1.1 1000 X\r\n\r\n", {false, false, -1, ""}},
      {"bad header", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", {false, false, 200, ""}},
      {"huge content length", "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n", {false, false, 200, ""}},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n", {false, false, 200, ""}},
      {"chunk without line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY",
       {false, false, 200, ""}},
  };
  for (const row_s& r : rows) {
    parse_outcome_s got = parse(r.text);
    EXPECT_EQ(got.ok, r.expected.ok) << r.name;
    EXPECT_EQ(got.complete, r.expected.complete) << r.name;
    EXPECT_EQ(got.status, r.expected.status) << r.name;
    EXPECT_EQ(got.body, r.expected.body) << r.name;
  }
}

TEST(ProxyAnswer, NoLengthNoChunksIsTraced) {
  std::string trace =
      captured_trace_all_levels([] { EXPECT_TRUE(parse("HTTP/1.1 200 Connection established\r\n\r\n").complete); });
  EXPECT_NE(trace.find("No content length and chunk encoding."), std::string::npos);
}

TEST(ProxyRequest, AuthorizationLineOnlyWithUser) {
  zknet_proxy_setting_s s;
  // The address is a number with its first octet in the highest byte: 0A, 00, 01, 02 gives
  // 10.0.1.2.
  std::string plain = zknet_proxy_c::_build_http_request(s, 0x0A000102, 4000);
  EXPECT_EQ(plain, "CONNECT 10.0.1.2:4000 HTTP/1.1\r\nUser-agent: Keldrane TDX\r\nHost: 10.0.1.2\r\n\r\n");
  s.user = "u";
  s.password = "p";
  std::string auth = zknet_proxy_c::_build_http_request(s, 0x0A000102, 4000);
  EXPECT_NE(auth.find("\r\nProxy-authorization: basic dTpw\r\n"), std::string::npos);
}

TEST(ProxyAnswer, ErrorAnswerAndLateAnswer) {
  {
    loopback_pair_s p;
    zknet_single_socket_c stream(p.a, nullptr, nullptr, false);
    std::string answer = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nabcde";
    ASSERT_TRUE(raw_write(p.b, answer.data(), answer.size()));
    // Starts as true so that only the call itself can make the expectation below hold.
    bool ok = true;
    std::string trace = captured_trace([&] { ok = zknet_proxy_c::_recv_http_response(stream); });
    EXPECT_FALSE(ok);
    EXPECT_NE(trace.find("Get error http response from proxy server, HTTP/1.1 407"), std::string::npos) << trace;
  }
  {
    loopback_pair_s p;
    zknet_single_socket_c stream(p.a, nullptr, nullptr, false);
    // The answer comes two seconds after the reading has begun, so the receiver has to wait for
    // it. The thread uses the pair by reference and is joined before the pair goes.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::string answer = "HTTP/1.0 200 Connection established\r\n\r\n";
      raw_write(p.b, answer.data(), answer.size());
    });
    EXPECT_TRUE(zknet_proxy_c::_recv_http_response(stream));
    late.join();
  }
}

// A proxy that takes the request and never answers: the three-minute wait for
// its answer ends on the one clock, at 180 s and not before, in under a
// second of real time.
TEST(ProxyAnswer, AProxyThatNeverAnswersIsGivenUpAfterThreeMinutesOfTheClock) {
  loopback_pair_s p;
  zknet_single_socket_c stream(p.a, nullptr, nullptr, false);
  plat::test_clock_c clock;
  // Installed before the client thread starts, so its wait is measured on the test clock from the
  // beginning.
  plat::clock_scope_c installed(clock);
  const auto real_start = std::chrono::steady_clock::now();
  // Atomic because it is read while the client still runs; ok and trace are read only after the
  // join.
  std::atomic<bool> done{false};
  bool ok = true;
  std::string trace;
  std::thread client([&] {
    trace = captured_trace([&] { ok = zknet_proxy_c::_recv_http_response(stream); });
    done = true;
  });
  ASSERT_TRUE(clock.await_waiting(1));  // waiting for the answer
  // One millisecond short of 180,000; the later step of 2 brings the total to 180,001, just past
  // the limit.
  clock.advance(179'999);
  ASSERT_TRUE(clock.await_waiting(1));  // again, the limit not passed
  EXPECT_FALSE(done.load());
  clock.advance(2);
  client.join();
  EXPECT_FALSE(ok);
  EXPECT_NE(trace.find("Timeout: fail to get http response in 3 minutes!."), std::string::npos) << trace;
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(1));
}

TEST(ProxyTunnel, ThroughTinyproxy) {
  if (!tinyproxy_s::binary()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  }
  tinyproxy_s proxy("");
  ASSERT_TRUE(proxy.started);
  one_engine_s engine;
  int32_t code = -1;
  zknet_proxy_setting_s setting = proxy.setting();
  std::unique_ptr<zknet_socket_c> c(
      zknet_client_c::zk_connect(&code, loopback_ip, engine.server.port(), nullptr, nullptr, 0, &setting, false));
  // Comes before the assertion, which would otherwise leave the test with the engine thread
  // unjoined.
  engine.finish(c != nullptr);
  ASSERT_TRUE(c) << code;
  EXPECT_EQ(engine.rc, zknet_ok);
  // Checking the setting opens a tunnel to a listening port and closes it again.
  zknet_server_c target;
  // No thread accepts on this port; the system completes the connection for a listening socket by
  // itself.
  ASSERT_EQ(target.init(0), zknet_ok);
  EXPECT_TRUE(zknet_proxy_c::verify_proxy_setting(&setting, loopback_ip, target.port()));
  EXPECT_FALSE(zknet_proxy_c::verify_proxy_setting(nullptr, loopback_ip, 1));
}

TEST(ProxyTunnel, RefusedTunnelGives81) {
  if (!tinyproxy_s::binary()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  }
  // Allows CONNECT to port 443 only, so the request for port 9 below is refused by the proxy
  // whether or not something listens there.
  tinyproxy_s proxy("ConnectPort 443\n");
  ASSERT_TRUE(proxy.started);
  zknet_proxy_setting_s setting = proxy.setting();
  zk_socket_t s = zk_invalid_socket;
  std::string trace;
  int32_t rc = 0;
  trace = captured_trace([&] { rc = zknet_client_c::_tcp_connect(&s, loopback_ip, 9, nullptr, nullptr, &setting, false); });
  EXPECT_EQ(rc, zknet_proxy_unreachable);
  // A failed connect must leave the caller no socket to close.
  EXPECT_EQ(s, zk_invalid_socket);
  EXPECT_NE(trace.find("Get error http response from proxy server, HTTP/1"), std::string::npos) << trace;
}

TEST(ProxyTunnel, CredentialsOpenTheTunnelAndStayOutOfTheTrace) {
  if (!tinyproxy_s::binary()) {
    GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
  }
  tinyproxy_s proxy("BasicAuth tester s3cret\n");
  ASSERT_TRUE(proxy.started);
  {
    one_engine_s engine;
    zknet_proxy_setting_s setting = proxy.setting();
    int32_t code = -1;
    std::string trace = captured_trace([&] {
      zknet_socket_c* c =
          zknet_client_c::zk_connect(&code, loopback_ip, engine.server.port(), nullptr, nullptr, 0, &setting, false);
      EXPECT_EQ(c, nullptr);
      delete c;
    });
    // The proxy refused the client before reaching the engine, so its thread still waits in accept
    // and needs the extra connection.
    engine.finish(false);
    EXPECT_EQ(code, zknet_proxy_unreachable);
    EXPECT_NE(trace.find(" 407 "), std::string::npos) << trace;
  }
  one_engine_s engine;
  zknet_proxy_setting_s setting = proxy.setting("tester", "s3cret");
  int32_t code = -1;
  std::unique_ptr<zknet_socket_c> c;
  // Captures every trace level, so that a password written only at a detailed level would be found
  // too.
  std::string trace = captured_trace_all_levels([&] {
    c.reset(zknet_client_c::zk_connect(&code, loopback_ip, engine.server.port(), nullptr, nullptr, 0, &setting, false));
  });
  engine.finish(c != nullptr);
  ASSERT_TRUE(c) << code;
  EXPECT_EQ(trace.find("s3cret"), std::string::npos);
  // The encoded form must be absent as well, since base64 is readable by anyone who has the trace.
  EXPECT_EQ(trace.find("dGVzdGVyOnMzY3JldA"), std::string::npos);
}

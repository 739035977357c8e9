/*
 * Runs both HTTP clients, http_client_ex_c and http_client_c (the "twin"), first on their response
 * parsers alone, then over loopback sockets against scripted peers, tinyproxy and TLS servers. The
 * parser tests feed text in pieces and compare one table of results for both, so that a difference
 * between the two is a stated one. The connection tests check the result of write(): 0 success, 1
 * a failed or cut connection, 2 an unreadable response, 3 a proxy that is unreachable or closes, 4
 * a proxy that refuses, 5 a request too long for the buffer. Trace text is captured as well, to
 * see which road was taken and that passwords stay out of it. TLS tests reset process-wide TLS
 * state around themselves, and the timeout test moves a clock by hand.
 */
#include "transport/http_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "http_peer.h"
#include "platform/host_root.h"
#include "standing_clock.h"
#include "tinyproxy.h"
#include "trace_capture.h"
#include "transport/ssl_cert_mng.h"
#include "transport/ssl_utility.h"

namespace {

using ha_test::http_peer_c;
using ha_test::http_piece_s;
using ha_test::http_script_s;

// Negative, so that it cannot be mistaken for a result of write(), whose 0 and 2 the parse helpers
// reuse.
constexpr int waits = -1;

// Each piece to both response records as it would come: the result after the
// last piece (0 complete, 2 unreadable, waits), and whether every earlier piece waited.
struct parsed_s {
  int result = waits;
  bool waited_before = true;
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Hands over each piece alone, so the response record itself must keep whatever an unfinished
// piece left behind.
parsed_s parse_ex(const std::vector<std::string>& pieces) {
  http_response_data_ex r;
  parsed_s out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool done = false;
    const bool ok = r.parse_response(pieces[i].data(), pieces[i].size(), &done);
    const int result = !ok ? 2 : done ? 0 : waits;
    // A result before the last piece means that the parser did not wait for bytes still to come.
    if (i + 1 < pieces.size() && result != waits) out.waited_before = false;
    out.result = result;
    if (result != waits) break;
  }
  out.status = r.status_code;
  out.body = r.body;
  out.headers = r.headers;
  return out;
}

// Hands over all the text received so far on each call, with position carried between calls to
// mark how far parsing has come. It is an offset and not a pointer, so it stays valid when text
// grows and moves.
parsed_s parse_twin(const std::vector<std::string>& pieces) {
  http_response_data r;
  parsed_s out;
  std::string text;
  uint64_t position = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    text += pieces[i];
    bool done = false;
    const bool ok = r.parse_response(text.data(), text.size(), &position, &done);
    const int result = !ok ? 2 : done ? 0 : waits;
    if (i + 1 < pieces.size() && result != waits) out.waited_before = false;
    out.result = result;
    if (result != waits) break;
  }
  out.status = r.status_code;
  out.body = r.body;
  out.headers = r.headers;
  return out;
}

const std::string ok_head = "HTTP/1.1 200 OK\r\n";
// Built from ok_head, so it must stay below it: constants of one source file are initialised in
// the order they are written.
const std::string chunked_head = ok_head + "Transfer-Encoding: chunked\r\n\r\n";

}  // namespace

// Several rows sit right at a limit. Without CRLF, 20 bytes still wait and 21 are refused. The
// chunk size 1000001 is hexadecimal for 16777217, the same number as in the Content-Length row,
// one byte more than 16 MiB. The 9000-byte header line has no end, so it must be refused by its
// size and not when its CRLF arrives.
TEST(HttpGrammar, OneTableOverBothClients) {
  struct row_s {
    const char* name;
    std::vector<std::string> pieces;
    // The two differ in one row: with stray bytes between a chunk and its CRLF, ex goes on and
    // twin refuses the response.
    int ex, twin;  // results
    // Status and body are compared only when the result is 0; in the other rows these values are
    // not checked.
    int status;
    std::string body;
  } rows[] = {
      {"counted body", {ok_head + "Content-Length: 5\r\n\r\nhello"}, 0, 0, 200, "hello"},
      {"status line ends after the code", {"HTTP/1.1 200\r\n\r\n"}, 2, 2, 0, ""},
      {"code 1000", {"HTTP/1.1 1000 X\r\n\r\n"}, 2, 2, 0, ""},
      {"21 bytes without CRLF", {std::string(21, 'a')}, 2, 2, 0, ""},
      {"20 bytes without CRLF wait", {std::string(20, 'a')}, waits, waits, 0, ""},
      {"header without colon and space", {ok_head + "Bad:x\r\n\r\n"}, 2, 2, 200, ""},
      {"Chunked with a capital is not chunked", {ok_head + "Transfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       0, 0, 200, ""},
      {"names in any case", {ok_head + "content-LENGTH: 2\r\n\r\nhi"}, 0, 0, 200, "hi"},
      {"Content-Length 0", {ok_head + "Content-Length: 0\r\n\r\n"}, 2, 2, 200, ""},
      {"body longer than stated", {ok_head + "Content-Length: 3\r\n\r\nhello"}, 0, 0, 200, "hel"},
      {"counted body in pieces", {ok_head + "Content-Length: 5\r\n\r\nhe", "llo"}, 0, 0, 200, "hello"},
      {"neither length nor chunked", {ok_head + "X-A: b\r\n\r\nmore bytes"}, 0, 0, 200, ""},
      {"chunks with extension and trailer",
       {chunked_head + "5;name=v\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n"}, 0, 0, 200, "hello0123456789"},
      {"chunks in pieces", {chunked_head + "5\r\nhel", "lo\r\n0", "\r\n\r\n"}, 0, 0, 200, "hello"},
      {"bytes between a chunk and its end", {chunked_head + "5\r\nhelloXX\r\n0\r\n\r\n"}, 0, 2, 200, "hello"},
      {"header block split after a whole line", {ok_head + "Content-Length: 5\r\n", "X-A: b\r\n", "\r\nhello"}, 0, 0, 200,
       "hello"},
      // The bounds of every response.
      {"chunk size of 17 hex digits", {chunked_head + "00000000000000005\r\nhello\r\n0\r\n\r\n"}, 2, 2, 200, ""},
      {"chunk size past the body limit", {chunked_head + "1000001\r\n"}, 2, 2, 200, ""},
      {"negative chunk size", {chunked_head + "-5\r\nhello\r\n"}, 2, 2, 200, ""},
      {"length past the body limit", {ok_head + "Content-Length: 16777217\r\n\r\n"}, 2, 2, 200, ""},
      {"header line over 8 KiB", {ok_head + "X: " + std::string(9000, 'v')}, 2, 2, 200, ""},
      {"header block over 64 KiB", {ok_head + [] {
                                      // Each line has 110 bytes, far below the limit of a single
                                      // line, so only the limit of the whole block can refuse
                                      // this. The loop stops after 637 lines, at 70,070 bytes.
                                      std::string h;
                                      while (h.size() < 70'000) h += "X-Fill: " + std::string(100, 'f') + "\r\n";
                                      return h;
                                    }()},
       2, 2, 200, ""},
  };
  for (const row_s& r : rows) {
    for (bool twin : {false, true}) {
      const parsed_s p = twin ? parse_twin(r.pieces) : parse_ex(r.pieces);
      const std::string where = std::string(r.name) + (twin ? " (http_client_c)" : " (http_client_ex_c)");
      EXPECT_EQ(p.result, twin ? r.twin : r.ex) << where;
      EXPECT_TRUE(p.waited_before) << where;
      if (p.result == 0) {
        EXPECT_EQ(p.status, r.status) << where;
        EXPECT_EQ(p.body, r.body) << where;
      }
    }
  }
}

TEST(HttpGrammar, WhatIsReceivedIsBoundedAsTheBody) {
  std::string data = chunked_head;
  http_grammar_options_s o;
  // Each turn adds 4007 bytes of text but only one byte of body. The loop ends by itself after 50
  // turns, before the body could reach 64, so only a limit on the received bytes can give the -1.
  o.body_limit = 64;
  http_response_head r;
  std::string body;
  uint64_t position = 0;
  int rc = 0;
  // One byte of body per chunk, a long extension each.
  while (rc == 0 && data.size() < 200'000) {
    data += "1;" + std::string(4000, 'e') + "\r\na\r\n";
    rc = http_n::parse(r, body, data.data(), data.size(), &position, o);
  }
  EXPECT_EQ(rc, -1);
  // The last term leaves room for one more turn of 4007 bytes, since the limit is noticed only
  // after the turn that crosses it.
  EXPECT_LE(data.size(), 2 * o.body_limit + http_n::max_header_block + 4100);
}

TEST(HttpGrammar, TrailerTracesTheOffsetAndParseFailuresHideSecrets) {
  std::string trace = captured_trace([] {
    // A trailer line still completes the response, but the parser's count then differs from the
    // bytes received, which it traces.
    EXPECT_EQ(parse_ex({chunked_head + "0\r\nX-Trailer: 1\r\n\r\n"}).result, 0);
  });
  EXPECT_NE(trace.find("is not equil to recv_bytes"), std::string::npos) << trace;
  trace = captured_trace([] {
    // The line without a colon makes the parse fail after the Authorization header was read, so
    // the failure trace has a secret to hide and a long tail to cut.
    EXPECT_EQ(parse_ex({ok_head + "Authorization: AWS4 secretkey\r\nbroken\r\n" + std::string(400, 'z')}).result, 2);
  });
  EXPECT_NE(trace.find("Fail to parse http response"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("secretkey"), std::string::npos) << trace;
  // The header's name stays readable; only its value is replaced.
  EXPECT_NE(trace.find("Authorization: ******"), std::string::npos) << trace;
  EXPECT_EQ(trace.find(std::string(300, 'z')), std::string::npos) << trace;
}

TEST(HttpRequest, TextHeadersAndSize) {
  http_request_data r;
  r.method = http_method_get;
  r.path = "/x";
  EXPECT_TRUE(r.add_header(http_header_host, "h"));
  // An unknown header number is refused and adds nothing, as the formatted text below shows.
  EXPECT_FALSE(r.add_header(11, "none"));
  r.add_named_header("x-amz-date", "d");
  r.body = "b";
  char buf[http_request_data::buffer_size];
  const size_t n = r.format(buf, sizeof buf);
  // Headers come in the order they were added, and no Content-Length is put in for the body.
  EXPECT_EQ(std::string(buf, n), "GET /x HTTP/1.1\r\nHost: h\r\nx-amz-date: d\r\n\r\nb");
  // A body as large as the buffer leaves no room for the head; format then returns 0 instead of a
  // cut request.
  r.body = std::string(http_request_data::buffer_size, 'x');
  EXPECT_EQ(r.format(buf, sizeof buf), 0u);
}

namespace {

std::string loopback_host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

http_script_s answer(std::vector<http_piece_s> pieces) {
  http_script_s s;
  s.steps.push_back(ha_test::http_step_s{std::move(pieces)});
  return s;
}

// A proxy's reply to CONNECT, then the server's answer inside the tunnel.
http_script_s tunnel(const std::string& reply, const std::string& server) {
  http_script_s s;
  s.steps.push_back(ha_test::http_step_s{{{reply}}});
  s.steps.push_back(ha_test::http_step_s{{{server}}});
  return s;
}

// A port nothing listens on.
uint16_t closed_port() {
  // The peer is gone when the function returns; its port number is copied out before that.
  http_peer_c gone({});
  return gone.port;
}

}  // namespace

TEST(HttpClient, DirectExchangeOfBothClients) {
  // The head is split after a whole line and the body after two bytes, so both clients must join
  // several reads. The one script answers both connections.
  http_peer_c peer({answer({{ok_head + "Content-Length: 5\r\n"}, {"X-A: b\r\n\r\nhe", 20}, {"llo", 20}})});
  http_client_ex_c ex(loopback_host(peer.port), false);
  ex.request.path = "/one";
  ex.add_header(http_header_host, ex.host);
  ex.request.body = "form=1";
  ASSERT_EQ(ex.write(), 0);
  EXPECT_EQ(ex.response.status_code, 200);
  EXPECT_EQ(ex.response.body, "hello");
  // The method was never set, so this also fixes POST as the default.
  EXPECT_EQ(peer.received(0), "POST /one HTTP/1.1\r\nHost: " + ex.host + "\r\n\r\nform=1");
  http_client_c twin(loopback_host(peer.port), false, false);
  ASSERT_EQ(twin.write(), 0);
  EXPECT_EQ(twin.response.body, "hello");
  ASSERT_EQ(twin.response.headers.size(), 2u);
  EXPECT_EQ(twin.response.headers[1].first, "X-A");
}

TEST(HttpClient, ResultsOfFailedRoads) {
  // Unreadable, early close, a request too long to send whole.
  http_peer_c peer({answer({{"HTTP/1.1 200\r\n\r\n"}}), answer({{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"}})});
  http_client_c unreadable(loopback_host(peer.port), false, false);
  EXPECT_EQ(unreadable.write(), 2);
  // Nine bytes are promised and two arrive before the close: a cut connection (1), not an
  // unreadable response (2).
  http_client_c cut(loopback_host(peer.port), false, false);
  EXPECT_EQ(cut.write(), 1);
  http_client_c too_long(loopback_host(peer.port), false, false);
  too_long.request.body = std::string(http_request_data::buffer_size, 'x');
  EXPECT_EQ(too_long.write(), 5);
  // The count stays at two: the request that was too long failed before any connection was made.
  EXPECT_EQ(peer.connections(), 2u);
  // Direct-first without a proxy, the direct road closed.
  http_client_c closed(loopback_host(closed_port()), false, true);
  // With no proxy to fall back to, the result is that of the direct road.
  EXPECT_EQ(closed.write(), 1);
}

TEST(HttpClient, TunnelRequestAndProxyHeadersFirst) {
  // A proxy played by a peer: its CONNECT request is seen whole.
  for (bool with_user : {false, true}) {
    http_peer_c proxy({tunnel("HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\n",
                              ok_head + "X-Server: s\r\nContent-Length: 2\r\n\r\nok")});
    // The name need not resolve on this host, because the client connects to the proxy and passes
    // the name on as text.
    http_client_c c("ec2.example:8443", false, false);
    c.proxy.server = "127.0.0.1";
    c.proxy.port = proxy.port;
    if (with_user) {
      c.proxy.username = "user";
      c.proxy.password = "pw";
    }
    c.add_header(http_header_host, c.host);
    ASSERT_EQ(c.write(), 0) << with_user;
    const std::string seen = proxy.received(0);
    // Only the start is compared, since the request sent through the tunnel arrives on the same
    // connection and follows in the same text.
    EXPECT_EQ(seen.rfind("CONNECT ec2.example:8443 HTTP/1.1\r\nUser-Agent: Keldrane TDX\r\nHost: ec2.example:8443\r\n"
                         "Cache-Control: no-cache\r\n",
                         0),
              0u)
        << seen;
    // The value is the base64 form of user:pw; without a username the header must be missing.
    EXPECT_EQ(seen.find("Proxy-Authorization: basic dXNlcjpwdw==\r\n") != std::string::npos, with_user) << seen;
    // http_client_c keeps the proxy's headers in front of the server's: Proxy-Agent, X-Server,
    // Content-Length.
    ASSERT_EQ(c.response.headers.size(), 3u);
    EXPECT_EQ(c.response.headers[0].first, "Proxy-Agent");
    EXPECT_EQ(c.response.headers[1].first, "X-Server");
    EXPECT_EQ(c.response.body, "ok");
  }
  // http_client_ex_c starts the server's response afresh.
  http_peer_c proxy({tunnel("HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\n",
                            ok_head + "Content-Length: 2\r\n\r\nok")});
  http_client_ex_c ex("ec2.example", false);
  ex.proxy.server = "127.0.0.1";
  ex.proxy.port = proxy.port;
  int rc = -1;
  const std::string trace = captured_trace([&] { rc = ex.write(); });
  ASSERT_EQ(rc, 0) << trace;
  // A host without a port gets 80 on a plain connection.
  EXPECT_EQ(proxy.received(0).rfind("CONNECT ec2.example:80 HTTP/1.1\r\n", 0), 0u);
  // Just Content-Length is left; the proxy's header was dropped with its reply.
  ASSERT_EQ(ex.response.headers.size(), 1u);
}

TEST(HttpClient, ThroughTinyproxy) {
  http_peer_c server({answer({{ok_head + "Content-Length: 5\r\n\r\nhello"}})});
  tinyproxy_c open_proxy(plat::host_path("tinyproxy_open"));
  ASSERT_TRUE(open_proxy.start()) << open_proxy.failure();
  http_client_c c(loopback_host(server.port), false, false);
  c.proxy.server = "127.0.0.1";
  c.proxy.port = open_proxy.port();
  ASSERT_EQ(c.write(), 0);
  EXPECT_EQ(c.response.body, "hello");
  // The proxy's line first.
  ASSERT_GE(c.response.headers.size(), 2u);
  // The number of headers tinyproxy sends is left open, so only the first and the last are
  // checked.
  EXPECT_EQ(c.response.headers.back().first, "Content-Length");
  EXPECT_EQ(c.response.headers.front().first, "Proxy-agent");
  EXPECT_NE(open_proxy.log().find("CONNECT"), std::string::npos);
  EXPECT_EQ(open_proxy.log().find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(server.received(0).find("Proxy-Authorization"), std::string::npos);

  // A proxy that refuses: its reply's body in the trace, the password nowhere.
  tinyproxy_c guarded(plat::host_path("tinyproxy_auth"));
  ASSERT_TRUE(guarded.start("BasicAuth user secret\n")) << guarded.failure();
  // The body has 15 characters but 13 are announced, so the trace expected below ends at "</htm".
  http_peer_c refusing({answer({{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 13\r\n\r\n"
                                 "<html>no</html>"}})});
  struct row_s {
    uint16_t port;
    const char* user;
    int result;
    const char* trace;
  } rows[] = {{guarded.port(), "user", 0, nullptr},
              {guarded.port(), "intruder", 4, "is not ok. The code is 40"},
              {refusing.port, "user", 4, "The code is 407, the detail message is <html>no</htm"}};
  for (const row_s& r : rows) {
    http_client_ex_c ex(loopback_host(server.port), false);
    ex.proxy.server = "127.0.0.1";
    ex.proxy.port = r.port;
    ex.proxy.username = r.user;
    ex.proxy.password = "secret";
    int rc = -1;
    const std::string trace = captured_trace([&] { rc = ex.write(); });
    EXPECT_EQ(rc, r.result) << r.user;
    if (r.trace) EXPECT_NE(trace.find(r.trace), std::string::npos) << trace;
    // Holds for the successful row too, where the password was sent and accepted.
    EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;
  }
}

TEST(HttpClient, DirectFirstFallsBackToTheProxy) {
  http_peer_c server({answer({{ok_head + "Content-Length: 5\r\n\r\nhello"}})});
  tinyproxy_c proxy(plat::host_path("tinyproxy"));
  ASSERT_TRUE(proxy.start()) << proxy.failure();
  // This host's resolver knows no name: only the proxy reaches "localhost".
  std::filesystem::create_directories(plat::host_path("dns"));
  // The name server's port is closed, so every lookup through it fails. That blocks the direct
  // road while the server itself stays reachable.
  std::ofstream(plat::host_path("dns/resolver.cfg")) << "nameserver 127.0.0.1:" << closed_port() << "\n";
  // The name is needed here: an address would connect directly without a lookup, and the proxy
  // would not be used.
  http_client_c c("localhost:" + std::to_string(server.port), false, true);
  c.proxy.server = "127.0.0.1";
  c.proxy.port = proxy.port();
  std::string trace = captured_trace([&] { EXPECT_EQ(c.write(), 0); });
  // Proves that the direct road was tried before the proxy.
  EXPECT_NE(trace.find("Fail to get ip from server localhost"), std::string::npos) << trace;
  EXPECT_EQ(c.response.body, "hello");
  // A proxy that closes, and one that is not there.
  http_peer_c closing({answer({})});
  for (uint16_t port : {closing.port, closed_port()}) {
    http_client_c p(loopback_host(server.port), false, false);
    p.proxy.server = "127.0.0.1";
    p.proxy.port = port;
    // The server could be reached directly, so 3 also shows that a client not set to direct-first
    // does not go round a failed proxy.
    EXPECT_EQ(p.write(), 3) << port;
  }
}

namespace {

// A test authority trusted by this host for outside servers, and one that is not.
struct tls_setup_s {
  ha_test::test_ca_c ca{plat::host_path("test_ca"), "Test EC2 authority"};
  ha_test::test_ca_c other{plat::host_path("other_ca"), "Another authority"};
  tls_setup_s() {
    // TLS state belongs to the process, so what an earlier test set up must go before this host's
    // files are used.
    ssl_utility_c::uninitialize_ssl();
    ssl_cert_mng::instance().init();
    std::filesystem::create_directories(plat::host_path("tls"));
    // Only this authority is installed; other stays unknown to the clients. Overwriting matters
    // because an earlier test may have left its own file at the same path.
    std::filesystem::copy_file(ca.cert_file(), plat::host_path("tls/ec2_ca.pem"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Leaves no initialised state behind that would trust this test's authority in the next one.
  ~tls_setup_s() { ssl_utility_c::uninitialize_ssl(); }
};

}  // namespace

TEST(HttpClientTls, ServerCertificateIsVerified) {
  tls_setup_s tls;
  ASSERT_TRUE(tls.ca.ok && tls.other.ok);
  struct row_s {
    const char* name;
    ha_test::test_ca_c::files_s files;
    int result;
    const char* trace;
  } rows[] = {
      {"trusted", tls.ca.issue("localhost", "DNS:localhost"), 0, nullptr},
      {"another authority", tls.other.issue("localhost", "DNS:localhost"), 1, "Fail to SSL connect"},
      {"another name", tls.ca.issue("other.example", "DNS:other.example"), 1, "Failed to establish SSL connection"},
  };
  // Checked again because the certificates in the table were issued after the first check.
  ASSERT_TRUE(tls.ca.ok && tls.other.ok);
  for (const row_s& r : rows) {
    http_peer_c peer({answer({{ok_head + "Content-Length: 2\r\n\r\nok"}})}, {r.files.cert, r.files.key});
    for (bool twin : {false, true}) {
      int rc = -1;
      std::string body;
      // The name and not the address, since it has to match the DNS entry in the certificate. In
      // the third row the authority is trusted and only the name is wrong.
      const std::string host = "localhost:" + std::to_string(peer.port);
      const std::string trace = captured_trace([&] {
        if (twin) {
          http_client_c c(host, true, false);
          rc = c.write();
          body = c.response.body;
        } else {
          http_client_ex_c c(host, true);
          rc = c.write();
          body = c.response.body;
        }
      });
      EXPECT_EQ(rc, r.result) << r.name << twin;
      if (r.result == 0) EXPECT_EQ(body, "ok") << r.name;
      if (r.trace) EXPECT_NE(trace.find(r.trace), std::string::npos) << r.name << trace;
    }
  }
}

TEST(HttpClientTls, FirstHttpsConnectionOfTheEc2ClientRunsTheTlsInitialisationOnce) {
  tls_setup_s tls;
  const auto files = tls.ca.issue("localhost", "DNS:localhost");
  ASSERT_TRUE(tls.ca.ok);
  // The revocation list cannot be had from this peer, yet the connections below must still
  // succeed.
  http_peer_c crl({answer({{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"}})});
  ASSERT_TRUE(ssl_cert_mng::instance().set_crl_url("http://127.0.0.1:" + std::to_string(crl.port) + "/ca.crl"));
  http_peer_c peer({answer({{ok_head + "Content-Length: 2\r\n\r\nok"}})}, {files.cert, files.key});
  const std::string host = "localhost:" + std::to_string(peer.port);
  http_client_ex_c ex(host, true);
  ASSERT_EQ(ex.write(), 0);
  // A connection of http_client_ex_c does not fetch the revocation list; the first one of
  // http_client_c does.
  EXPECT_EQ(crl.connections(), 0u);
  std::string trace = captured_trace([&] {
    for (int i = 0; i < 2; ++i) {
      http_client_c c(host, true, false);
      EXPECT_EQ(c.write(), 0);
    }
  });
  // Two connections, one fetch: the second finds the initialisation done, although the fetch had
  // failed.
  EXPECT_EQ(crl.connections(), 1u);
  // The request line carries the full URL and not just the path.
  EXPECT_EQ(crl.received(0).rfind("GET http://127.0.0.1:", 0), 0u) << crl.received(0);
  EXPECT_NE(trace.find("Get error response gone"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Failed to get CRL recovation list from URL"), std::string::npos) << trace;
}

TEST(HttpClientTime, SilentServerGivesUpAfterThreeMinutesOfTheClock) {
  http_script_s silent = answer({});
  // Keeps the connection open without an answer; a peer that closed would end the call at once and
  // never reach the timeout.
  silent.hold = true;
  http_peer_c peer({silent});
  ha_test::standing_clock_c time;
  int rc = -1;
  // Atomic because it is read while the thread still runs; rc is plain and may be read only after
  // join().
  std::atomic<bool> ended{false};
  std::thread t([&] {
    http_client_c c(loopback_host(peer.port), false, false);
    rc = c.write();
    ended = true;
  });
  // The clock must not move before the request is out and the client waits on it, or the advance
  // would not count against the wait for the response.
  ASSERT_TRUE(peer.await_received(0, "\r\n\r\n"));
  ASSERT_TRUE(time.clock.await_waiting(1));
  time.clock.advance(179'000);
  // The client must be waiting again after the step, so that the check of ended does not run ahead
  // of it.
  ASSERT_TRUE(time.clock.await_waiting(1));
  EXPECT_FALSE(ended.load());
  // Together 180,001 ms, just past three minutes, while 179,000 ms was not enough.
  time.clock.advance(1'001);
  t.join();
  // A timeout gives the same result as a connection cut by the server.
  EXPECT_EQ(rc, 1);
}

#include "transport/ssl_utility.h"

#include <gtest/gtest.h>

#include <csignal>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "loopback.h"
#include "tls_helpers.h"
#include "trace_capture.h"
#include "transport/ssl_cert_mng.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace {

// A fresh store under a scratch root, and contexts built from it.
struct tls_fixture_s {
  scratch_root_s root;
  tls_fixture_s() {
    ssl_utility_c::uninitialize_ssl();
    ssl_cert_mng::instance().init();
  }
  ~tls_fixture_s() { ssl_utility_c::uninitialize_ssl(); }
};

std::string ctx_cert_pem(ssl_ctx_st* ctx) {
  X509* x = SSL_CTX_get0_certificate(ctx);
  if (!x) return std::string();
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  return bio_string(b);
}

struct tls_result_s {
  int32_t client = -1;
  int32_t server = -1;
  std::string received;
};

// Plain handshake, then TLS on both ends, then one message client to server.
// The client's cipher list reaches the server as the handshake passes it on.
tls_result_s tls_round(bool client_from_store, bool server_verifying, const char* client_list = "",
                       bool user_configured = false) {
  tls_result_s r;
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
  std::unique_ptr<zknet_socket_c> server(make_connection(p.take_b()));
  std::thread t([&] {
    zknet_single_socket_c* s = server->single_stream();
    r.server = s->ssl_accept(user_configured, client_list, server_verifying);
    if (r.server != zknet_ok) {
      server->close_streams(false);
      return;
    }
    char buf[64] = {};
    uint64_t n = sizeof buf - 1;
    if (server->recv_single(&n, buf, true) == zknet_ok) r.received.assign(buf, n);
  });
  r.client = client->single_stream()->ssl_connect(client_list, client_from_store);
  if (r.client == zknet_ok) {
    uint64_t n = 5;
    client->send_single(&n, "hello");
  } else {
    client->close_streams(false);
  }
  t.join();
  return r;
}

}  // namespace

TEST(Tls, FingerprintIsUpperHexWithColons) {
  pem_pair_s a;
  make_pair(a, "fp", 7, nullptr);
  std::string fp = ssl_util_x509_fingerprint(a.x);
  ASSERT_EQ(fp.size(), 59u);
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(fp[i], ':');
      continue;
    }
    EXPECT_TRUE(isdigit(fp[i]) || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
  }
}

TEST(Tls, FreshInstallationPresentsThePerHostDefaultPair) {
  tls_fixture_s f;
  std::string cert, key;
  ASSERT_TRUE(ssl_utility_c::default_pair(&cert, &key));
  struct stat st{};
  ASSERT_EQ(stat((f.root.dir + "/vq_cert/default_key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (bool v : {false, true}) EXPECT_EQ(ctx_cert_pem(ssl_utility_c::get_server_ctx(v)), cert);
  for (bool v : {false, true}) EXPECT_EQ(ctx_cert_pem(ssl_utility_c::get_client_ctx(v)), cert);
  EXPECT_EQ(ssl_utility_c::crl(), nullptr);
  tls_result_s r = tls_round(true, true);
  EXPECT_EQ(r.client, zknet_ok);
  EXPECT_EQ(r.server, zknet_ok);
  EXPECT_EQ(r.received, "hello");
}

TEST(Tls, StorePairIsPresentedAndUnusablePairsFallBack) {
  tls_fixture_s f;
  pem_pair_s a, b;
  make_pair(a, "engine a", 11, nullptr);
  make_pair(b, "engine b", 12, nullptr);
  std::string dcert, dkey;
  ASSERT_TRUE(ssl_utility_c::default_pair(&dcert, &dkey));
  struct row_s {
    const char* name;
    std::string cert, key;
    bool own;
    const char* trace;
  } rows[] = {
      {"usable", a.cert, a.key, true, nullptr},
      {"key of another", a.cert, b.key, false, "Private key does not match the certificate public key"},
      {"garbage", "-----BEGIN CERTIFICATE-----\nzz\n-----END CERTIFICATE-----\n", a.key, false,
       "Failed to extract certificate."},
  };
  for (const row_s& r : rows) {
    ssl_utility_c::uninitialize_ssl();
    ssl_cert_mng::instance().set_certificate(r.cert, r.key);
    std::string trace = captured_trace([] { ssl_utility_c::get_server_ctx(false); });
    EXPECT_EQ(ctx_cert_pem(ssl_utility_c::get_server_ctx(false)), r.own ? r.cert : dcert) << r.name;
    if (r.trace) {
      EXPECT_NE(trace.find(r.trace), std::string::npos) << r.name << trace;
    }
  }
}

TEST(Tls, VerifyFlagNeedsATrustedPeerCertificate) {
  tls_fixture_s f;
  pem_pair_s a;
  make_pair(a, "engine", 21, nullptr);
  ssl_cert_mng& store = ssl_cert_mng::instance();
  store.set_certificate(a.cert, a.key);
  store.set_verify_peer(true);
  tls_result_s r = tls_round(true, true);
  EXPECT_EQ(r.client, zknet_ssl_handshake_failed);
  EXPECT_EQ(r.server, zknet_sec_handshake_error);

  ssl_utility_c::uninitialize_ssl();
  store.add_trusted_cert(ssl_store_cert(a.cert, ssl_util_x509_fingerprint(a.x)));
  // A broken entry is skipped; the good one still anchors verification.
  store.add_trusted_cert(ssl_store_cert("not a certificate", "XX"));
  std::string trace = captured_trace([&] { r = tls_round(true, true); });
  EXPECT_EQ(r.client, zknet_ok);
  EXPECT_EQ(r.server, zknet_ok);
  EXPECT_EQ(r.received, "hello");
  EXPECT_NE(trace.find("Failed to extract certificate, fingerprintf: XX."), std::string::npos);
}

TEST(Tls, RevokedStoreCertificateFallsBackToDefault) {
  for (bool pem : {false, true}) {
    tls_fixture_s f;
    pem_pair_s ca, leaf;
    make_pair(ca, "test ca", 1, nullptr);
    make_pair(leaf, "engine", 4242, &ca);
    one_shot_http_s http(http_answer(200, make_crl(ca, 4242, pem)));
    ssl_cert_mng& store = ssl_cert_mng::instance();
    store.set_certificate(leaf.cert, leaf.key);
    store.add_trusted_cert(ssl_store_cert(ca.cert, ssl_util_x509_fingerprint(ca.x)));
    store.set_crl_url("http://127.0.0.1:" + std::to_string(http.port) + "/ca.crl");
    ssl_utility_c::_init_ssl_ctx();
    ASSERT_NE(ssl_utility_c::crl(), nullptr) << pem;
    std::string trace = captured_trace_all_levels([] { ssl_utility_c::get_server_ctx(false); });
    std::string dcert, dkey;
    ssl_utility_c::default_pair(&dcert, &dkey);
    EXPECT_EQ(ctx_cert_pem(ssl_utility_c::get_server_ctx(false)), dcert);
    EXPECT_NE(trace.find("is revoked."), std::string::npos) << trace;
    EXPECT_NE(http.request.find("GET http://127.0.0.1:"), std::string::npos) << http.request;
    EXPECT_NE(http.request.find("User-Agent: Keldrane TDX\r\n"), std::string::npos);
    // Another issuer's certificate with the same serial is not revoked.
    pem_pair_s other;
    make_pair(other, "other", 4242, nullptr);
    EXPECT_FALSE(ssl_util_x509_is_revoked(ssl_utility_c::crl(), other.x));
  }
}

TEST(Tls, UnusableRevocationListsAreRefused) {
  tls_fixture_s f;
  pem_pair_s ca, stranger;
  make_pair(ca, "test ca", 1, nullptr);
  make_pair(stranger, "test ca", 2, nullptr);  // same name, other key
  ssl_cert_mng& store = ssl_cert_mng::instance();
  store.add_trusted_cert(ssl_store_cert(ca.cert, ssl_util_x509_fingerprint(ca.x)));
  struct row_s {
    const char* name;
    std::string answer;
    const char* trace;
  } rows[] = {
      {"404", http_answer(404, "gone"), "Get error response gone"},
      {"forged", http_answer(200, make_crl(stranger, 5, false)), "is not signed by a trusted certificate"},
  };
  for (const row_s& r : rows) {
    one_shot_http_s http(r.answer);
    store.set_crl_url("http://127.0.0.1:" + std::to_string(http.port) + "/ca.crl");
    std::string trace = captured_trace([] { ssl_utility_c::_init_ssl_ctx(); });
    EXPECT_EQ(ssl_utility_c::crl(), nullptr) << r.name;
    EXPECT_NE(trace.find(r.trace), std::string::npos) << r.name << trace;
    EXPECT_NE(trace.find("Failed to get CRL recovation list from URL"), std::string::npos) << r.name;
  }
}

// An HTTP server that reads one request and answers it only once released.
struct held_http_s {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<int> conn{-1};
  std::atomic<bool> released{false};
  std::thread t;
  held_http_s() {
    listener = loopback_listener(&port, 2);
    t = std::thread([this] {
      const int c = accept(listener, nullptr, nullptr);
      std::string request;
      char buf[4096];
      while (c >= 0 && request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      conn = c;
      ha_test::wait_for([&] { return released.load(); });
      const std::string answer = http_answer(404, "gone");
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The client has ended the connection.
  bool closed_by_client() {
    char b;
    return recv(conn, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  ~held_http_s() {
    released = true;
    if (t.joinable()) t.join();
    ::close(listener);
  }
};

TEST(Tls, ContextsAreHandedOutWhileTheRevocationListIsFetched) {
  tls_fixture_s f;
  held_http_s http;
  ssl_cert_mng::instance().set_crl_url("http://127.0.0.1:" + std::to_string(http.port) + "/ca.crl");
  std::thread fetch([] { ssl_utility_c::_init_ssl_ctx(); });
  ASSERT_TRUE(ha_test::wait_for([&] { return http.conn.load() >= 0; }));
  // The fetch waits for its answer; another connection gets its context.
  EXPECT_NE(ssl_utility_c::get_client_ctx(false), nullptr);
  EXPECT_FALSE(http.closed_by_client());
  http.released = true;
  fetch.join();
  EXPECT_EQ(ssl_utility_c::crl(), nullptr);
}

// A connection builds its client context ahead of the handshake only where no
// revocation list is still to come: a context built before the list would keep a
// revoked certificate of the store for the process's life.
TEST(Tls, AClientContextIsBuiltAheadOnlyWithNoRevocationListToCome) {
  for (bool from_store : {false, true}) {
    SCOPED_TRACE(from_store);
    tls_fixture_s f;
    EXPECT_TRUE(ssl_utility_c::client_ctx_wanted_early(from_store));  // no list named
    ssl_utility_c::uninitialize_ssl();
    one_shot_http_s http(http_answer(404, "gone"));
    ssl_cert_mng::instance().set_crl_url("http://127.0.0.1:" + std::to_string(http.port) + "/ca.crl");
    EXPECT_FALSE(ssl_utility_c::client_ctx_wanted_early(from_store));  // named, not fetched
    ssl_init_once();
    EXPECT_TRUE(ssl_utility_c::client_ctx_wanted_early(from_store));  // its fetch has ended
    ASSERT_NE(ssl_utility_c::get_client_ctx(from_store), nullptr);
    EXPECT_FALSE(ssl_utility_c::client_ctx_wanted_early(from_store));  // built
    EXPECT_TRUE(ssl_utility_c::client_ctx_wanted_early(!from_store));  // the other one is not
  }
}

TEST(Tls, CrlUrlSplitting) {
  bool secure = false;
  std::string host, target;
  ASSERT_TRUE(ssl_utility_c::_split_crl_url("https://ca.example/path/x.crl", &secure, &host, &target));
  EXPECT_TRUE(secure);
  EXPECT_EQ(host, "ca.example");
  EXPECT_EQ(target, "http://ca.example/path/x.crl");
  ASSERT_TRUE(ssl_utility_c::_split_crl_url("see http:///h/x", &secure, &host, &target));
  EXPECT_FALSE(secure);
  EXPECT_EQ(host, "h");
  EXPECT_FALSE(ssl_utility_c::_split_crl_url("ftp://h/x", &secure, &host, &target));
}

TEST(Tls, ServerCipherListOnlyNarrows) {
  tls_fixture_s f;
  ssl_ctx_st* ctx = ssl_utility_c::get_server_ctx(false);
  EXPECT_EQ(ssl_utility_c::narrow_ciphers(ctx, "AES128-SHA256:AES256-SHA256"), "AES128-SHA256:AES256-SHA256");
  EXPECT_EQ(ssl_utility_c::narrow_ciphers(ctx, "NULL-SHA256:AES128-SHA256"), "AES128-SHA256");
  EXPECT_EQ(ssl_utility_c::narrow_ciphers(ctx, "NULL-SHA256"), "");
  utl_stream_c list;
  zknet_single_socket_c::_determine_svr_ssl_ciphers(false, "", list);
  EXPECT_STREQ(list.c_str(), "AES128-SHA256:AES256-SHA256");
  zknet_single_socket_c::_determine_svr_ssl_ciphers(true, "X-Y", list);
  EXPECT_STREQ(list.c_str(), "X-Y");
}

// The revocation list also takes part in verifying the peer's chain.
TEST(Tls, RevokedPeerCertificateFailsVerification) {
  tls_fixture_s f;
  pem_pair_s ca, own, revoked, good;
  make_pair(ca, "chain ca", 1, nullptr);
  make_pair(own, "own", 100, &ca);
  make_pair(revoked, "peer", 200, &ca);
  make_pair(good, "peer", 300, &ca);
  ssl_cert_mng& store = ssl_cert_mng::instance();
  store.set_certificate(own.cert, own.key);
  store.set_verify_peer(true);
  store.add_trusted_cert(ssl_store_cert(ca.cert, ssl_util_x509_fingerprint(ca.x)));
  struct row_s {
    const pem_pair_s* peer;
    int32_t expected;
  } rows[] = {{&revoked, zknet_ssl_handshake_failed}, {&good, zknet_ok}};
  for (const row_s& r : rows) {
    ssl_utility_c::uninitialize_ssl();
    one_shot_http_s http(http_answer(200, make_crl(ca, 200, false)));
    store.set_crl_url("http://127.0.0.1:" + std::to_string(http.port) + "/ca.crl");
    ssl_utility_c::_init_ssl_ctx();
    ASSERT_NE(ssl_utility_c::crl(), nullptr);
    loopback_pair_s p;
    std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
    // A peer that presents the given certificate, outside the engine's contexts
    // (and so outside their broken-pipe handling: the client may hang up first).
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* peer_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(peer_ctx, r.peer->x);
    SSL_CTX_use_PrivateKey(peer_ctx, r.peer->k);
    int fd = p.b;
    zknet_n::set_nonblocking(fd, false);
    std::thread t([&] {
      SSL* ssl = SSL_new(peer_ctx);
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);
      SSL_free(ssl);
    });
    int32_t rc = client->single_stream()->ssl_connect("", true);
    client->close_streams(false);
    t.join();
    SSL_CTX_free(peer_ctx);
    EXPECT_EQ(rc, r.expected) << "row " << (&r - rows);
  }
}

// The cipher lists and the protocol range decide what a session speaks; the
// built-in list keeps TLS 1.3 where both ends allow it.
TEST(Tls, CipherListsAndProtocolRangeGovernTheSession) {
  struct row_s {
    const char* name;
    const char* range;       // "SSLProtocolRange", or none
    const char* configured;  // "SSLCipherList" of the accepting engine, or none
    const char* client_list;
    int32_t server;
    const char* trace;
  } rows[] = {
      {"defaults", nullptr, nullptr, "", zknet_ok, "server using protocol TLSv1.3"},
      {"peer's TLS 1.2 list", nullptr, nullptr, "AES256-SHA256", zknet_ok,
       "server using protocol TLSv1.2, cipher AES256-SHA256"},
      {"peer's TLS 1.3 suite", nullptr, nullptr, "TLS_CHACHA20_POLY1305_SHA256", zknet_ok,
       "server using protocol TLSv1.3, cipher TLS_CHACHA20_POLY1305_SHA256"},
      {"configured list", nullptr, "ECDHE-RSA-AES128-GCM-SHA256", "", zknet_ok,
       "server using protocol TLSv1.2, cipher ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2 only", "TLSv1.2", nullptr, "", zknet_ok, "server using protocol TLSv1.2"},
      {"TLS 1.3 only", "TLSv1.3", nullptr, "", zknet_ok, "server using protocol TLSv1.3"},
      {"nothing usable", nullptr, nullptr, "NULL-SHA256", zknet_sec_init_ssl_error,
       "leaves no cipher for the allowed TLS versions"},
      {"TLS 1.2 list, TLS 1.3 only", "TLSv1.3", nullptr, "AES256-SHA256", zknet_sec_init_ssl_error,
       "leaves no cipher for the allowed TLS versions"},
      {"bad range", "SSLv3", nullptr, "", zknet_sec_init_ssl_error, "SSLProtocolRange \"SSLv3\""},
  };
  for (const row_s& r : rows) {
    tls_fixture_s f;
    cfg_file_c cfg;
    if (r.range) cfg.add_value("SSLProtocolRange", r.range);
    if (r.configured) cfg.add_value("SSLCipherList", r.configured);
    tls_result_s res;
    std::string trace = captured_trace_all_levels(
        [&] { res = tls_round(true, false, r.client_list, r.configured != nullptr); });
    EXPECT_EQ(res.server, r.server) << r.name;
    EXPECT_EQ(res.client == zknet_ok, r.server == zknet_ok) << r.name;
    if (r.server == zknet_ok) {
      EXPECT_EQ(res.received, "hello") << r.name;
    }
    EXPECT_NE(trace.find(r.trace), std::string::npos) << r.name << trace;
  }
}

// A store that is there but cannot be read leaves its trust settings unknown:
// the contexts that depend on it are not built, and no connection goes ahead.
TEST(Tls, UnreadableStoreRefusesTls) {
  tls_fixture_s f;
  ssl_cert_mng& store = ssl_cert_mng::instance();
  ASSERT_TRUE(store.set_verify_peer(true));
  std::string bytes;
  {
    FILE* in = fopen(store.store_path().c_str(), "rb");
    ASSERT_TRUE(in);
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
    fclose(in);
  }
  // The entry count now claims more than the file holds.
  bytes[16] = '\x7f';
  FILE* out = fopen(store.store_path().c_str(), "wb");
  ASSERT_TRUE(out);
  fwrite(bytes.data(), 1, bytes.size(), out);
  fclose(out);
  tls_result_s r;
  std::string trace = captured_trace([&] { r = tls_round(true, true); });
  EXPECT_EQ(r.server, zknet_sec_init_ssl_error);
  EXPECT_EQ(r.client, zknet_sec_init_ssl_error);
  EXPECT_EQ(ssl_utility_c::get_server_ctx(false), nullptr);
  EXPECT_NE(trace.find("The certificate store cannot be read: TLS connections are refused"), std::string::npos)
      << trace;
  // The default client context does not depend on the store.
  EXPECT_NE(ssl_utility_c::get_client_ctx(false), nullptr);
  // Once the store is reset, connections go ahead again.
  ASSERT_TRUE(store.save_empty_cert_info());
  r = tls_round(true, true);
  EXPECT_EQ(r.server, zknet_ok);
  EXPECT_EQ(r.client, zknet_ok);
}

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "loopback.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/stream.h"

// ---- connection state ----

TEST(ConnectionState, InvalidHandleIsClosedWithBadSocket) {
  zknet_socket_c c(zk_invalid_socket, 0, 0, 0, 0, 65536);
  int32_t code = 0;
  EXPECT_TRUE(c.get_error(&code));
  EXPECT_EQ(code, zknet_bad_socket);
  EXPECT_EQ(c.kind_byte(), 255);
  EXPECT_EQ(c.peer_version(), 0u);
}

TEST(ConnectionState, FirstErrorStaysAndZeroReopens) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> c(make_connection(p.take_a()));
  int32_t code = -1;
  EXPECT_FALSE(c->get_error(&code));
  EXPECT_EQ(code, 0);
  c->set_error(5);
  c->set_error(7);
  EXPECT_TRUE(c->get_error(&code));
  EXPECT_EQ(code, 5);
  // Later operations see the first error.
  uint64_t n = 1;
  char byte = 0;
  EXPECT_EQ(c->send_single(&n, &byte), 5);
  c->set_error(0);
  EXPECT_FALSE(c->get_error(&code));
  EXPECT_EQ(code, 0);
}

TEST(ConnectionState, PeerSupportsByMinimumVersion) {
  zknet_socket_c c(zk_invalid_socket, 0, 0, 0, 0, 65536);
  EXPECT_FALSE(c.peer_supports(0));  // no handshake yet
  c.set_peer_version(0x40400000);     // 16.4.0.0
  EXPECT_FALSE(c.peer_supports(5));
  EXPECT_TRUE(c.peer_supports(4));
  c.set_peer_version(0x40500000);  // 16.5.0.0
  EXPECT_TRUE(c.peer_supports(5));
  EXPECT_FALSE(c.peer_supports(6));
  EXPECT_FALSE(c.peer_supports(8));
}

TEST(ConnectionState, ConfiguredValuesFollowTheirRules) {
  struct row_s {
    const char* key;
    const char* value;
    uint64_t (*get)();
    uint64_t expected;
  } rows[] = {
      {"MultiStreamsMaxCacheSize", "1000", [] { return zknet_n::config_max_cache_size(); }, 16777216},
      {"MultiStreamsMaxCacheSize", "0", [] { return zknet_n::config_max_cache_size(); }, 67108864},
      {"MultiStreamsMaxCacheSize", "20000000", [] { return zknet_n::config_max_cache_size(); }, 20000000},
      {"TCPReceiveConnectTimeout", "0", [] { return uint64_t(zknet_n::config_receive_timeout()); }, 80},
      {"TCPReceiveConnectTimeout", "5", [] { return uint64_t(zknet_n::config_receive_timeout()); }, 5},
      {"RecvChunkDisorderedTimeout", "0", [] { return uint64_t(zknet_n::config_disordered_timeout()); }, 600},
      {"ChunkLength", "0", [] { return zknet_n::config_chunk_length(); }, 65536},
      {"ChunkLength", "4096", [] { return zknet_n::config_chunk_length(); }, 4096},
      {"TCPSendRecvBufferSize", "2048", [] { return uint64_t(zknet_n::config_tcp_buffer_size()); }, 262144},
      {"TCPSendRecvBufferSize", "40000000", [] { return uint64_t(zknet_n::config_tcp_buffer_size()); }, 262144},
      {"TCPSendRecvBufferSize", "65536", [] { return uint64_t(zknet_n::config_tcp_buffer_size()); }, 69632},
      {"TCPSendRecvBufferSize", "100000", [] { return uint64_t(zknet_n::config_tcp_buffer_size()); }, 100000},
  };
  EXPECT_EQ(zknet_n::config_max_cache_size(), 67108864u);
  EXPECT_EQ(zknet_n::config_receive_timeout(), 80u);
  for (const row_s& r : rows) {
    cfg_file_c cfg;
    cfg.add_value(r.key, r.value);
    EXPECT_EQ(r.get(), r.expected) << r.key << " = " << r.value;
  }
}

TEST(ConnectionState, PackedVersionsCompareFieldByField) {
  uint32_t v165 = 0x40500000;
  EXPECT_GT(compare_packed_version(v165, (16u << 26) | (4u << 20) | (63u << 14) | 16383u), 0);
  EXPECT_LT(compare_packed_version(v165, 17u << 26), 0);
  EXPECT_EQ(compare_packed_version(v165, 0x40500000), 0);
  char text[32];
  EXPECT_STREQ(zknet_n::version_text(zknet_own_version, text), "16.5.7.4795");
  EXPECT_STREQ(zknet_n::version_text(500, text), "500");
}

// ---- plain stream ----

TEST(SingleStream, PeerCloseGives28AndMarksFailedTimeoutDoesNot) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> c(make_connection(p.take_a()));
  char buf[8];
  uint64_t n = sizeof buf;
  EXPECT_EQ(c->recv_single(&n, buf, false), zknet_timeout);
  EXPECT_EQ(n, 0u);
  int32_t code = 0;
  EXPECT_FALSE(c->get_error(&code));
  ::close(p.take_b());
  n = sizeof buf;
  EXPECT_EQ(c->recv_single(&n, buf, false), zknet_connection_closed);
  EXPECT_TRUE(c->get_error(&code));
  EXPECT_EQ(code, zknet_connection_closed);
}

TEST(SingleStream, NullArgumentsAndZeroSize) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> c(make_connection(p.take_a()));
  uint64_t n = 4;
  EXPECT_EQ(c->send_single(nullptr, "x"), zknet_bad_app_params);
  EXPECT_EQ(c->send_single(&n, nullptr), zknet_bad_app_params);
  EXPECT_EQ(c->recv_single(&n, nullptr, false), zknet_bad_app_params);
  n = 0;
  EXPECT_EQ(c->send_single(&n, "x"), zknet_ok);
}

// ---- handshake ----

namespace {

struct server_result_s {
  int32_t rc = -1;
  std::string connect_data;
  uint64_t chunk = 0;
  uint32_t peer_version = 0;
};

// The accepting side: first byte, handshake, then the status to send.
void run_server(zknet_socket_c* s, int32_t status, const char* descr, server_result_s* out) {
  unsigned char kind = 0;
  uint64_t n = 1;
  int32_t rc = s->recv_single(&n, &kind, true);
  if (rc != zknet_ok) {
    out->rc = rc;
    return;
  }
  s->set_kind_byte(kind);
  utl_stream_c cd;
  out->rc = s->accept_handshake(cd);
  out->connect_data = cd.c_str();
  out->chunk = s->chunk_length();
  out->peer_version = s->peer_version();
  if (out->rc == zknet_ok) s->send_acception_status(status, descr);
}

// Reads the client's kind byte and common data.
bool fake_server_start(int fd, unsigned char* kind, unsigned char common[12]) {
  return raw_read(fd, kind, 1) && raw_read(fd, common, 12);
}

}  // namespace

TEST(Handshake, CurrentProtocolPassesWithConnectData) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a(), 65536));
  std::unique_ptr<zknet_socket_c> server(make_connection(p.take_b(), 32768));
  server_result_s sr;
  std::thread t(run_server, server.get(), 0, "", &sr);
  utl_stream_c descr;
  int32_t rc = client->connect_handshake("<ConnDt Prod=\"1\"/>", &descr, true);
  t.join();
  EXPECT_EQ(rc, zknet_ok);
  EXPECT_EQ(sr.rc, zknet_ok);
  EXPECT_EQ(sr.connect_data, "<ConnDt Prod=\"1\"/>");
  EXPECT_EQ(client->kind_byte(), 0);
  // The server takes the client's chunk length; the client keeps its own.
  EXPECT_EQ(sr.chunk, 65536u);
  EXPECT_EQ(client->chunk_length(), 65536u);
  EXPECT_EQ(sr.peer_version, zknet_own_version);
  EXPECT_EQ(client->peer_version(), zknet_own_version);
}

TEST(Handshake, LegacyKindBytePassesWithVersion500) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
  std::unique_ptr<zknet_socket_c> server(make_connection(p.take_b()));
  server_result_s sr;
  std::thread t(run_server, server.get(), 0, "", &sr);
  int32_t rc = client->connect_handshake(nullptr, nullptr, false);
  t.join();
  EXPECT_EQ(rc, zknet_ok);
  EXPECT_EQ(sr.rc, zknet_ok);
  EXPECT_EQ(client->kind_byte(), 1);
  EXPECT_EQ(client->peer_version(), 500u);
  EXPECT_EQ(sr.connect_data, "");
}

TEST(Handshake, RefusalStatusCarriesDescription) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
  std::unique_ptr<zknet_socket_c> server(make_connection(p.take_b()));
  server_result_s sr;
  std::thread t(run_server, server.get(), 20, "not you", &sr);
  utl_stream_c descr;
  int32_t rc = client->connect_handshake("x", &descr, true);
  t.join();
  EXPECT_EQ(rc, zknet_refused_by_remote);
  EXPECT_STREQ(descr.c_str(), "not you");
}

// A hand-played server: the client finds k = 95 and answers with the
// number of 102 (three digits), plus 1 with connect data.
TEST(Handshake, ClientAnswersChallengeOf95With102) {
  for (bool with_data : {false, true}) {
    loopback_pair_s p;
    std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
    int32_t rc = -1;
    std::thread t([&] { rc = client->connect_handshake(with_data ? "cd" : nullptr, nullptr, true); });
    unsigned char kind = 9, common[12];
    ASSERT_TRUE(fake_server_start(p.b, &kind, common));
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(rd32(common), zknet_own_version);
    EXPECT_EQ(rd32(common + 8), 7u);
    std::vector<unsigned char> out(common, common + 12);
    be64(out, zknet_single_socket_c::greeting_number(95));
    ASSERT_TRUE(raw_write(p.b, out.data(), out.size()));
    unsigned char answer[8];
    ASSERT_TRUE(raw_read(p.b, answer, 8));
    EXPECT_EQ(rd64(answer), zknet_single_socket_c::greeting_number(102) + (with_data ? 1 : 0));
    if (with_data) {
      unsigned char cd[7];
      ASSERT_TRUE(raw_read(p.b, cd, 7));
      EXPECT_EQ(rd32(cd), 3u);
      EXPECT_EQ(memcmp(cd + 4, "cd", 3), 0);
    }
    std::vector<unsigned char> status;
    be32(status, 0);
    be32(status, 0);
    ASSERT_TRUE(raw_write(p.b, status.data(), status.size()));
    t.join();
    EXPECT_EQ(rc, zknet_ok);
  }
}

TEST(Handshake, GreetingNumberIsTheFoldedDigest) {
  // The two-column form puts a space before one digit.
  uint64_t g5 = zknet_single_socket_c::greeting_number(5);
  EXPECT_NE(g5, zknet_single_socket_c::greeting_number(50));
  EXPECT_NE(zknet_single_socket_c::greeting_number(102), zknet_single_socket_c::greeting_number(10));
}

// The client against a hand-played server that answers wrongly.
TEST(Handshake, ClientRefusals) {
  struct row_s {
    const char* name;
    uint32_t version;       // the server's common data
    uint32_t chunk;
    bool bad_challenge;
    int32_t expected;
    uint64_t chunk_after;
  } rows[] = {
      {"no matching k", zknet_own_version, 65536, true, zknet_new_connection_failed, 65536},
      {"legacy server", 500, 32768, false, zknet_versions_mismatch, 32768},
      {"old current version", 0x40100000, 65536, false, zknet_versions_mismatch, 65536},
  };
  for (const row_s& r : rows) {
    loopback_pair_s p;
    std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a(), 65536));
    int32_t rc = -1;
    std::thread t([&] { rc = client->connect_handshake(nullptr, nullptr, true); });
    unsigned char kind, common[12];
    ASSERT_TRUE(fake_server_start(p.b, &kind, common));
    std::vector<unsigned char> out;
    be32(out, r.version);
    be32(out, r.chunk);
    be32(out, 7);
    if (r.bad_challenge) be64(out, 0x0123456789ABCDEFull);
    ASSERT_TRUE(raw_write(p.b, out.data(), out.size()));
    t.join();
    EXPECT_EQ(rc, r.expected) << r.name;
    EXPECT_EQ(client->chunk_length(), r.chunk_after) << r.name;
  }
}

TEST(Handshake, VersionsBothAboveFloorPassAlthoughDifferent) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
  int32_t rc = -1;
  std::thread t([&] { rc = client->connect_handshake(nullptr, nullptr, true); });
  unsigned char kind, common[12];
  ASSERT_TRUE(fake_server_start(p.b, &kind, common));
  std::vector<unsigned char> out;
  be32(out, 0x40800000);  // 16.8.0.0
  be32(out, 65536);
  be32(out, 7);
  be64(out, zknet_single_socket_c::greeting_number(3));
  be32(out, 0);
  be32(out, 0);
  ASSERT_TRUE(raw_write(p.b, out.data(), out.size()));
  t.join();
  EXPECT_EQ(rc, zknet_ok);
  EXPECT_EQ(client->peer_version(), 0x40800000u);
}

// The server against a hand-played client.
TEST(Handshake, ServerRefusals) {
  struct row_s {
    const char* name;
    int kind;
    uint32_t version;
    int answer_delta;        // added to the expected answer; 99 = garbage
    int64_t data_length;     // -1: no connect data
    bool terminate;
    int32_t expected;
  } rows[] = {
      {"wrong greeting", 0, zknet_own_version, 99, -1, true, zknet_new_connection_failed},
      {"length 1024", 0, zknet_own_version, 1, 1024, true, zknet_broken_handshake},
      {"length 1023", 0, zknet_own_version, 1, 1023, true, zknet_ok},
      {"no terminator", 0, zknet_own_version, 1, 10, false, zknet_broken_handshake},
      {"legacy kind with current version", 1, zknet_own_version, 0, -1, true, zknet_versions_mismatch},
      {"old version", 0, 0x30000000, 0, -1, true, zknet_versions_mismatch},
  };
  for (const row_s& r : rows) {
    loopback_pair_s p;
    std::unique_ptr<zknet_socket_c> server(make_connection(p.take_b()));
    server_result_s sr;
    std::thread t(run_server, server.get(), 0, "", &sr);
    std::vector<unsigned char> out;
    out.push_back(static_cast<unsigned char>(r.kind));
    be32(out, r.version);
    be32(out, 65536);
    be32(out, 7);
    ASSERT_TRUE(raw_write(p.a, out.data(), out.size()));
    unsigned char common[12], challenge[8];
    if (r.kind == 0) {
      ASSERT_TRUE(raw_read(p.a, common, 12)) << r.name;
    }
    if (r.expected != zknet_versions_mismatch) {
      ASSERT_TRUE(raw_read(p.a, challenge, 8)) << r.name;
      uint64_t c = rd64(challenge);
      int k = 0;
      while (k < 100 && zknet_single_socket_c::greeting_number(k) != c) ++k;
      ASSERT_LT(k, 100);
      out.clear();
      be64(out, r.answer_delta == 99 ? 42 : zknet_single_socket_c::greeting_number(k + 7) + r.answer_delta);
      if (r.data_length >= 0) {
        be32(out, static_cast<uint32_t>(r.data_length));
        if (r.data_length < 1024) {
          std::vector<unsigned char> text(static_cast<size_t>(r.data_length), 'a');
          if (r.terminate) text.back() = 0;
          out.insert(out.end(), text.begin(), text.end());
        }
      }
      ASSERT_TRUE(raw_write(p.a, out.data(), out.size()));
    }
    t.join();
    EXPECT_EQ(sr.rc, r.expected) << r.name;
    if (r.expected == zknet_ok) {
      EXPECT_EQ(sr.connect_data.size(), 1022u);
    }
  }
}

TEST(Handshake, OversizedStatusDescriptionIsRefused) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a()));
  std::vector<unsigned char> out;
  be32(out, 20);
  be32(out, 1024);
  ASSERT_TRUE(raw_write(p.b, out.data(), out.size()));
  int32_t status = 0;
  utl_stream_c descr;
  EXPECT_EQ(client->recv_acception_status(&status, &descr), zknet_broken_handshake);
}

// A peer's chunk length must lie where "ChunkLength" may: 0 would divide the
// reorder threshold by zero, and a huge one lets a chunk header size a
// receive buffer of gigabytes.
TEST(Handshake, PeerChunkLengthOutsideTheConfigurableRangeIsRefused) {
  struct row_s {
    const char* name;
    bool peer_is_client;  // else the hand-played peer is a server
    int kind;             // the client's kind byte
    uint32_t version;     // the peer's common data
    uint32_t chunk;
    int32_t expected;
  } rows[] = {
      {"client chunk 0", true, 0, zknet_own_version, 0, zknet_chunk_length_mismatch},
      {"client chunk 0xFFFFFFFF", true, 0, zknet_own_version, 0xFFFFFFFF, zknet_chunk_length_mismatch},
      {"client chunk 16777217", true, 0, zknet_own_version, 16777217, zknet_chunk_length_mismatch},
      {"legacy client chunk 0", true, 1, 500, 0, zknet_chunk_length_mismatch},
      {"legacy client chunk 0xFFFFFFFF", true, 1, 500, 0xFFFFFFFF, zknet_chunk_length_mismatch},
      {"client chunk 1", true, 0, zknet_own_version, 1, zknet_ok},
      {"client chunk 16777216", true, 0, zknet_own_version, 16777216, zknet_ok},
      {"legacy server chunk 0", false, 1, 500, 0, zknet_chunk_length_mismatch},
      {"server chunk 0xFFFFFFFF", false, 0, zknet_own_version, 0xFFFFFFFF, zknet_chunk_length_mismatch},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.name);
    loopback_pair_s p;
    std::vector<unsigned char> common;
    be32(common, r.version);
    be32(common, r.chunk);
    be32(common, 7);
    if (r.peer_is_client) {
      std::unique_ptr<zknet_socket_c> server(make_connection(p.take_b(), 65536));
      server->set_kind_byte(static_cast<uint8_t>(r.kind));
      int32_t rc = -1;
      utl_stream_c cd;
      std::thread t([&] { rc = server->accept_handshake(cd); });
      ASSERT_TRUE(raw_write(p.a, common.data(), common.size()));
      if (r.expected != zknet_ok) {
        // A refusal must come from the common data, not from a missing answer.
        ::shutdown(p.a, SHUT_WR);
      } else {
        unsigned char reply[12], challenge[8];
        ASSERT_TRUE(raw_read(p.a, reply, 12));
        ASSERT_TRUE(raw_read(p.a, challenge, 8));
        int k = 0;
        while (k < 100 && zknet_single_socket_c::greeting_number(k) != rd64(challenge)) ++k;
        std::vector<unsigned char> answer;
        be64(answer, zknet_single_socket_c::greeting_number(k + 7));
        ASSERT_TRUE(raw_write(p.a, answer.data(), answer.size()));
      }
      t.join();
      EXPECT_EQ(rc, r.expected);
      // Refused or not, the connection never runs with a length outside the range.
      EXPECT_EQ(server->chunk_length(), r.expected == zknet_ok ? r.chunk : 65536u);
    } else {
      std::unique_ptr<zknet_socket_c> client(make_connection(p.take_a(), 65536));
      int32_t rc = -1;
      std::thread t([&] { rc = client->connect_handshake(nullptr, nullptr, r.kind == 0); });
      unsigned char kind, mine[12];
      ASSERT_TRUE(fake_server_start(p.b, &kind, mine));
      ASSERT_TRUE(raw_write(p.b, common.data(), common.size()));
      ::shutdown(p.b, SHUT_WR);
      t.join();
      EXPECT_EQ(rc, r.expected);
      EXPECT_EQ(client->chunk_length(), 65536u);
    }
  }
}

// Memory for a chunk that cannot be had is code 35, not an exception.
TEST(SingleStream, ReceiveBufferThatCannotGrowGives35) {
  loopback_pair_s p;
  std::unique_ptr<zknet_socket_c> c(make_connection(p.take_a()));
  zknet_single_socket_c* s = c->single_stream();
  EXPECT_FALSE(s->check_and_update_single_buffer_length(UINT64_MAX));
  EXPECT_EQ(s->recv_exact(UINT64_MAX, true), zknet_no_more_bufs);
  EXPECT_TRUE(s->check_and_update_single_buffer_length(16));
}

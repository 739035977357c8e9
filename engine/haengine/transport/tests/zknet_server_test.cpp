#include "transport/zknet_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "loopback.h"
#include "tls_helpers.h"
#include "tlog/zktr_remote.h"
#include "trace_capture.h"
#include "transport/ssl_cert_mng.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {


std::string connect_text(int32_t prod, uint32_t streams) {
  z_connect_data_c cd;
  cd.prod = prod;
  cd.number_of_streams = streams;
  utl_stream_c out;
  cd.to_string(out, true);
  return out.c_str();
}

// A stand-in for the accepting engine: answers the first connection with
// the given status, joins additional streams to it and runs TLS as asked.
struct acceptor_s {
  zknet_server_c server;
  int32_t status;
  std::unique_ptr<zknet_socket_c> primary;
  std::atomic<int> accepted{0};
  std::thread t;
  int32_t first_rc = -1;

  acceptor_s(int32_t status_, int connections) : status(status_) {
    EXPECT_EQ(server.init(0), zknet_ok);
    t = std::thread([this, connections] {
      bool tls = status >= zknet_ok_ssl && status <= zknet_ok_multi_sockets_ssl2;
      bool multi = status == zknet_ok_multi_sockets || status >= zknet_ok_multi_sockets_ssl;
      for (int i = 0; i < connections; ++i) {
        std::unique_ptr<zknet_socket_c> conn(server.zk_accept());
        if (!conn) return;
        int32_t code = 0;
        if (server._external_connection(conn.get(), &code)) continue;
        utl_stream_c cd;
        int32_t rc = conn->accept_handshake(cd);
        if (i == 0) first_rc = rc;
        if (rc != zknet_ok) continue;
        z_connect_data_c data;
        bool extra = data.from_string(cd.c_str()) && data.prod == z_connect_data_c::prod_additional_stream;
        conn->send_acception_status(extra ? zknet_ok : status, "");
        if (tls && conn->single_stream()->ssl_accept(false, "", false) != zknet_ok) continue;
        ++accepted;
        if (extra && primary) {
          primary->add_streams_of(*conn);
        } else if (!extra) {
          primary = std::move(conn);
          if (multi) {
            primary->set_multi_stream(true);
            primary->move_single_to_list();
          }
        }
      }
    });
  }
  ~acceptor_s() {
    if (t.joinable()) t.join();
  }
  void join() { t.join(); }
};

// Reads want bytes from a connection; a second thread drives the
// multi-stream receive as the transport's executor does.
std::string receive(zknet_socket_c& c, size_t want) {
  std::atomic<bool> stop{false};
  std::thread rounds([&] {
    for (int i = 0; i < 100000 && !stop && c.multi_stream(); ++i)
      if (c.multi_recv() != zknet_ok) break;
  });
  std::string got;
  for (int round = 0; round < 20000 && got.size() < want; ++round) {
    char buf[4096];
    uint64_t n = sizeof buf;
    if (c.recv_single(&n, buf, false) == zknet_ok) got.append(buf, n);
  }
  stop = true;
  rounds.join();
  return got;
}

}  // namespace

TEST(Client, ConnectsByStatus) {
  struct row_s {
    int32_t status;
    uint32_t streams;
    bool multi;
    bool tls;
  } rows[] = {
      {zknet_ok, 1, false, false},
      {zknet_ok_multi_sockets, 4, true, false},
      {zknet_ok_ssl2, 1, false, true},
      {zknet_ok_multi_sockets_ssl, 3, true, true},
  };
  scratch_root_s root;
  ssl_cert_mng::instance().init();
  for (const row_s& r : rows) {
    // An engine refuses a plain answer between engines unless TLS between
    // engines is off (see PlainAnswerToAnEngineIsRefused).
    cfg_file_c cfg;
    if (!r.tls) cfg.add_value("EngineTLS", "False");
    acceptor_s acc(r.status, static_cast<int>(r.streams));
    int32_t code = -1;
    utl_stream_c descr;
    std::string text = connect_text(z_connect_data_c::prod_replication, r.streams);
    std::unique_ptr<zknet_socket_c> c(zknet_client_c::zk_connect(&code, loopback_ip, acc.server.port(), text.c_str(),
                                                                 &descr, 0, nullptr, true));
    acc.join();
    ASSERT_TRUE(c) << r.status << " " << code;
    EXPECT_EQ(c->multi_stream(), r.multi) << r.status;
    EXPECT_EQ(c->streams_number(), r.streams) << r.status;
    ASSERT_TRUE(acc.primary);
    EXPECT_EQ(acc.accepted.load(), static_cast<int>(r.streams));
    if (r.multi) {
      EXPECT_EQ(acc.primary->streams().size(), r.streams);
    }
    EXPECT_EQ(c->first_stream_flag(), r.status == zknet_ok_ssl2 ? 1 : 0);
    std::string data(200000, 'q');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    std::thread sender([&] {
      for (size_t off = 0; off < data.size(); off += 16384) {
        uint64_t n = std::min<size_t>(16384, data.size() - off);
        const char* p = data.data() + off;
        while (n > 0) {
          uint64_t k = n;
          if (c->send_single(&k, p) != zknet_ok) return;
          p += k;
          n -= k;
        }
      }
    });
    std::string got = receive(*acc.primary, data.size());
    sender.join();
    EXPECT_TRUE(got == data) << r.status << " got " << got.size();
  }
}

// An answer without TLS to an engine connection of an engine that requires
// TLS between engines (the default) ends it: a host between the two could
// have turned the peer's TLS answer into a plain one.
TEST(Client, PlainAnswerToAnEngineIsRefused) {
  acceptor_s acc(zknet_ok, 1);
  int32_t code = -1;
  std::string trace;
  zknet_socket_c* c = nullptr;
  trace = captured_trace([&] {
    std::string text = connect_text(z_connect_data_c::prod_replication, 1);
    c = zknet_client_c::zk_connect(&code, loopback_ip, acc.server.port(), text.c_str(), nullptr, 0, nullptr, false);
    acc.join();
  });
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(code, zknet_ssl_handshake_failed);
  EXPECT_NE(trace.find("answered without TLS, which this engine requires between engines (EngineTLS)"),
            std::string::npos)
      << trace;
  delete c;
}

TEST(Client, RefusedHandshakeDeletesTheConnection) {
  acceptor_s acc(zknet_refused_by_remote, 1);
  int32_t code = -1;
  std::string text = connect_text(z_connect_data_c::prod_ha, 1);
  zknet_socket_c* c =
      zknet_client_c::zk_connect(&code, loopback_ip, acc.server.port(), text.c_str(), nullptr, 0, nullptr, false);
  acc.join();
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(code, zknet_refused_by_remote);
}

TEST(Client, LegacyServerMakesTheClientReconnectWithKindByte1) {
  zknet_server_c server;
  ASSERT_EQ(server.init(0), zknet_ok);
  int32_t second_rc = -1;
  std::unique_ptr<zknet_socket_c> second;
  std::thread t([&] {
    // The first connection: an old engine that answers version 500.
    std::unique_ptr<zknet_socket_c> first(server.zk_accept());
    unsigned char in[13];
    zk_socket_t fd = first->single_stream()->handle();
    if (!raw_read(fd, in, 13)) return;
    std::vector<unsigned char> out;
    be32(out, 500);
    be32(out, 65536);
    be32(out, 0xFFFFFFFF);
    raw_write(fd, out.data(), out.size());
    second.reset(server.zk_accept());
    int32_t code = 0;
    server._external_connection(second.get(), &code);
    utl_stream_c cd;
    second_rc = second->accept_handshake(cd);
    second->send_acception_status(0, "");
  });
  int32_t code = -1;
  std::unique_ptr<zknet_socket_c> c(
      zknet_client_c::zk_connect(&code, loopback_ip, server.port(), nullptr, nullptr, 0, nullptr, false));
  t.join();
  ASSERT_TRUE(c) << code;
  EXPECT_EQ(second_rc, zknet_ok);
  EXPECT_EQ(c->kind_byte(), 1);
  EXPECT_FALSE(c->multi_stream());
  EXPECT_EQ(c->peer_version(), 500u);
}

TEST(Client, PrepareConnectDataCapsStreams) {
  struct row_s {
    uint32_t asked, streams;
    bool multi;
  } rows[] = {{12, 10, true}, {4, 4, true}, {1, 1, false}};
  for (const row_s& r : rows) {
    utl_stream_c text;
    text << connect_text(z_connect_data_c::prod_replication, r.asked).c_str();
    uint32_t n = 0;
    zknet_client_c::prepare_connect_data(text, &n, 0x7F000002, 4321);
    EXPECT_EQ(n, r.streams);
    z_connect_data_c cd;
    ASSERT_TRUE(cd.from_string(text.c_str()));
    EXPECT_EQ(cd.number_of_streams, r.streams);
    EXPECT_EQ(cd.multi_streams, r.multi);
    EXPECT_EQ(cd.remote_ip, 0x7F000002u);
    EXPECT_EQ(cd.remote_port, 4321);
  }
}

TEST(Client, ConnectErrors) {
  zk_socket_t s;
  EXPECT_EQ(zknet_client_c::_tcp_connect(&s, 0, 1, nullptr, nullptr, nullptr, false), zknet_bad_app_params);
  // A port nobody listens on.
  zknet_server_c probe;
  ASSERT_EQ(probe.init(0), zknet_ok);
  uint16_t port = probe.port();
  probe.close();
  EXPECT_NE(zknet_client_c::can_connect(loopback_ip, port, nullptr), zknet_ok);
}

// Both ends send a frame at once: Nagle's algorithm would hold an answer back
// until the peer's delayed acknowledgement of the request.
TEST(Client, BothEndsOfAConnectionSendWithoutDelay) {
  zknet_server_c server;
  ASSERT_EQ(server.init(0), zknet_ok);
  zk_socket_t client = zk_invalid_socket;
  ASSERT_EQ(zknet_client_c::_tcp_connect(&client, loopback_ip, server.port(), nullptr, nullptr, nullptr, false),
            zknet_ok);
  std::unique_ptr<zknet_socket_c> accepted(server.zk_accept());
  ASSERT_TRUE(accepted);
  for (zk_socket_t fd : {client, accepted->single_stream()->handle()}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
  }
  ::close(client);
}

TEST(Server, InitTwiceOnTheSamePortKeepsTheSocket) {
  zknet_server_c b;
  ASSERT_EQ(b.init(0), zknet_ok);
  uint16_t port = b.port();
  ASSERT_EQ(b.init(port), zknet_ok);
  EXPECT_EQ(b.port(), port);
  zk_socket_t s = b.listening_socket();
  EXPECT_EQ(b.init(port), zknet_ok);
  EXPECT_EQ(b.listening_socket(), s);
  b.close();
  EXPECT_EQ(b.port(), 0);
  EXPECT_EQ(b.zk_accept(), nullptr);
}

namespace {

// Sends a raw line to the listening port and reads the answer up to its NUL;
// empty when the connection closes without one.
std::string trace_request(zknet_server_c& server, const std::string& line) {
  std::string reply;
  std::thread t([&] {
    std::unique_ptr<zknet_socket_c> conn(server.zk_accept());
    int32_t code = 0;
    if (conn && !server._external_connection(conn.get(), &code)) {
      ADD_FAILURE() << "engine connection";
    }
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  raw_write(fd, line.data(), line.size());
  char c;
  while (raw_read(fd, &c, 1) && c != '\0') reply += c;
  ::close(fd);
  t.join();
  return reply;
}

}  // namespace

TEST(TraceControl, LocalLineIsAnswered) {
  zknet_server_c server;
  ASSERT_EQ(server.init(0), zknet_ok);
  utl_n::set_proxy_address("10.1.2.3:8080");
  EXPECT_EQ(trace_request(server, "!!\n"), "10.1.2.3:8080");
  EXPECT_EQ(trace_request(server, "  !!\r"), "10.1.2.3:8080");
  zktr_remote_proc_c proc;
  std::string version = trace_request(server, std::string(proc.prepare_string_to_send(zktr_version_cmd)) + "\n");
  EXPECT_FALSE(version.empty());
  std::string trace = captured_trace([&] { EXPECT_EQ(trace_request(server, "\x02xyz\n"), ""); });
  EXPECT_NE(trace.find("has received invalid first char"), std::string::npos) << trace;
  trace = captured_trace([&] { EXPECT_EQ(trace_request(server, "!" + std::string(1100, 'a') + "\n"), ""); });
  EXPECT_NE(trace.find("is too long"), std::string::npos);
}

TEST(TraceControl, OtherHostsGetNoAnswer) {
  loopback_pair_s p;
  // The same line as from another host: the connection gets no answer.
  zknet_socket_c conn(p.take_b(), 0x7F000001, 1, 0x0A000005, 2, 65536);
  ASSERT_TRUE(raw_write(p.a, "!!\n", 3));
  zknet_server_c::on_telnet_dadevav_reques(&conn, '!');
  conn.close_streams(false);
  char c;
  EXPECT_FALSE(raw_read(p.a, &c, 1));
  EXPECT_TRUE(zknet_server_c::is_local_host(0x7F0000FE));
  EXPECT_FALSE(zknet_server_c::is_local_host(0x0A000005));
}

// Engine connections through a host between the two engines: TLS between
// engines with the deployment proof bound to the channel leaves a relay
// nothing it can use.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listening.h"
#include "loopback.h"
#include "test_process.h"
#include "trace_capture.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_receiver_manager.h"
#include "transport/zknet_status.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "wait_for.h"

// The accept loop's interrupt flag stays set once its loop ends.
HA_TEST_OWN_PROCESS(ChannelBinding);

namespace {

// Answers every command with "echo:" and its text; counts what it applied.
class echo_c : public zknet_duplex_c {
 public:
  ~echo_c() override { disconnect(); }
  void _on_receive_command(uint32_t, buffer_serial_data_c& data, base_serial_data_c* reply) override {
    const char* text = data.extract_string();
    std::string answer = std::string("echo:") + (text ? text : "");
    if (reply) reply->append_sized(answer.c_str(), answer.size() + 1);
    ++commands;
  }
  std::atomic<int> commands{0};
};

// Every engine connection goes to the current receiver.
class manager_c : public zknet_receiver_manager_c {
 public:
  ~manager_c() override { _wait_for_handshakes(); }
  zknet_duplex_c* _on_new_connection(zknet_socket_c*, const char*, utl_stream_c& response, bool*,
                                     bool*) override {
    response << "welcome";
    return receiver.load();
  }
  std::atomic<zknet_duplex_c*> receiver{nullptr};
};

struct accepting_s {
  manager_c& manager;
  std::thread t;
  explicit accepting_s(manager_c& m) : manager(m) {
    ha_test::listening_c listening;
    t = std::thread([this, told = listening.callback()] { manager.start_accept(0, told); });
    EXPECT_NE(listening.port(), 0);
  }
  ~accepting_s() {
    manager._interrupt();
    t.join();
  }
};

int dial(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A host between the two engines: takes one connection on its own port and
// forwards it to the engine's. It passes the handshake before TLS unchanged
// (the client's connect data and proof, the server's challenge, verdict and
// acceptance), then, by mode, forwards TLS as it is, changes one byte of a
// later TLS record from the client, or ends TLS on both sides itself and
// forwards what it reads.
struct relay_s {
  enum mode_t { faithful, change_record, end_tls };
  mode_t mode;
  int changed_record;  // change_record: the client's application-data record (1 = its Finished)
  int listener = -1;
  uint16_t port = 0;
  uint16_t target;
  std::thread t;
  std::atomic<bool> changed{false}, terminated{false};

  relay_s(uint16_t to, mode_t m, int record = 0) : mode(m), changed_record(record), target(to) {
    listener = loopback_listener(&port, 1);
    t = std::thread([this] { _run(); });
  }
  ~relay_s() {
    ::shutdown(listener, SHUT_RDWR);
    t.join();
    ::close(listener);
  }

 private:
  static bool write_all(int fd, const unsigned char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void _run() {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const int s = dial(target);
    if (s < 0) {
      ::close(c);
      return;
    }
    // The server's bytes up to and with its acceptance: common data 12,
    // challenge 8, deployment challenge 36, verdict 36, status 4, text size 4
    // and the text.
    size_t plain_end = 12 + 8 + 36 + 36 + 8;
    std::vector<unsigned char> from_server;
    size_t server_bytes = 0;
    bool sized = false;
    // The client's TLS records after the plain part: header bytes and body left.
    unsigned char header[5];
    size_t header_got = 0, body_left = 0;
    int app_records = 0;
    bool in_target = false;
    unsigned char buf[65536];
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (poll(p, 2, 20000) <= 0) break;
      if (p[1].revents) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (!sized) from_server.insert(from_server.end(), buf, buf + n);
        server_bytes += static_cast<size_t>(n);
        if (!sized && from_server.size() >= plain_end) {
          plain_end += be_n::get32(&from_server[plain_end - 4]);
          sized = true;
        }
        const bool tls_next = sized && server_bytes >= plain_end;
        if (!write_all(c, buf, static_cast<size_t>(n))) break;
        if (tls_next && mode == end_tls) {
          _end_tls(c, s);
          break;
        }
      }
      if (p[0].revents) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        const bool tls = sized && server_bytes >= plain_end;
        for (ssize_t i = 0; tls && mode == change_record && i < n; ++i) {
          if (body_left == 0) {
            header[header_got++] = buf[i];
            if (header_got == 5) {
              body_left = be_n::get16(header + 3);
              header_got = 0;
              in_target = header[0] == 23 && ++app_records == changed_record;
            }
            continue;
          }
          if (in_target && !changed.load()) {
            buf[i] ^= 0x40;
            changed = true;
          }
          --body_left;
        }
        if (!write_all(s, buf, static_cast<size_t>(n))) break;
      }
    }
    ::close(c);
    ::close(s);
  }

  // TLS of its own towards each side, then the plain bytes of both sessions
  // forwarded between them.
  void _end_tls(int c, int s) {
    zknet_n::set_nonblocking(c, false);
    zknet_n::set_nonblocking(s, false);
    SSL* towards_client = SSL_new(ssl_utility_c::get_server_ctx(false));
    SSL* towards_server = SSL_new(ssl_utility_c::get_client_ctx(false));
    SSL_set_fd(towards_client, c);
    SSL_set_fd(towards_server, s);
    if (SSL_accept(towards_client) == 1 && SSL_connect(towards_server) == 1) {
      terminated = true;
      unsigned char buf[16384];
      for (;;) {
        pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        const bool pending = SSL_pending(towards_client) > 0 || SSL_pending(towards_server) > 0;
        if (!pending && poll(p, 2, 20000) <= 0) break;
        if (SSL_pending(towards_client) > 0 || p[0].revents) {
          const int n = SSL_read(towards_client, buf, sizeof buf);
          if (n <= 0 || SSL_write(towards_server, buf, n) <= 0) break;
        }
        if (SSL_pending(towards_server) > 0 || p[1].revents) {
          const int n = SSL_read(towards_server, buf, sizeof buf);
          if (n <= 0 || SSL_write(towards_client, buf, n) <= 0) break;
        }
      }
    }
    SSL_free(towards_client);
    SSL_free(towards_server);
    ERR_clear_error();
  }
};

std::string scenario_connect_data() {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_replication;
  cd.cfg_id = 12;
  cd.host_id = 2;
  utl_stream_c out;
  cd.to_string(out, true);
  return out.c_str();
}

int32_t echo(zknet_duplex_c& client, const std::string& text) {
  base_serial_data_c data, reply;
  data.append_sized(text.c_str(), text.size() + 1);
  data.rewind();
  const int32_t rc = client.send_command_synch(3, &data, &reply, 10);
  if (rc != zknet_ok) return rc;
  reply.rewind();
  const char* answer = reply.extract_string();
  return answer && answer == "echo:" + text ? zknet_ok : -1;
}

}  // namespace

// A relay that only forwards sees TLS from the first byte after the
// acceptance: the engines talk through it as if it were not there.
TEST(ChannelBinding, ARelayThatForwardsCarriesTlsItCannotRead) {
  manager_c manager;
  echo_c server;
  manager.receiver = &server;
  accepting_s acc(manager);
  relay_s relay(manager.port(), relay_s::faithful);
  echo_c client;
  utl_stream_c description;
  ASSERT_EQ(client._connect(loopback_ip, relay.port, false, scenario_connect_data().c_str(), &description), zknet_ok);
  ASSERT_TRUE(client.socket().single_stream() && client.socket().single_stream()->has_tls());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(echo(client, "through " + std::to_string(i)), zknet_ok) << i;
  EXPECT_EQ(server.commands.load(), 5);
  client.disconnect();
  EXPECT_TRUE(ha_test::wait_for([&] { return !server.is_connected(); }));
}

// A relay that ends TLS itself on both sides holds the whole proof it
// relayed, but not the channel it was made on: the accepting engine refuses
// the client's binding before anything is attached, and the connecting one
// sees no answer of its own server.
TEST(ChannelBinding, ARelayThatEndsTlsOnBothSidesIsRefusedBeforeAnyCommand) {
  manager_c manager;
  echo_c server;
  manager.receiver = &server;
  accepting_s acc(manager);
  int32_t rc = zknet_ok;
  std::string trace = captured_trace([&] {
    relay_s relay(manager.port(), relay_s::end_tls);
    echo_c client;
    utl_stream_c description;
    rc = client._connect(loopback_ip, relay.port, false, scenario_connect_data().c_str(), &description);
    EXPECT_TRUE(relay.terminated.load());
    client.disconnect();
  });
  EXPECT_EQ(rc, 33);
  EXPECT_FALSE(server.is_connected());
  EXPECT_EQ(server.commands.load(), 0);
  EXPECT_NE(trace.find("did not prove it belongs to this deployment on this TLS channel: its proof does not hold on "
                       "this TLS channel"),
            std::string::npos)
      << trace;
  // The engines then meet directly.
  echo_c client;
  utl_stream_c description;
  ASSERT_EQ(client._connect(loopback_ip, manager.port(), false, scenario_connect_data().c_str(), &description),
            zknet_ok);
  EXPECT_EQ(echo(client, "direct"), zknet_ok);
  EXPECT_EQ(server.commands.load(), 1);
}

// A relay that changes one byte of a TLS record from the client ends the
// connection: the accepting engine applies none of that record, the client
// learns of the end, and the engines then connect directly and go on.
TEST(ChannelBinding, AChangedRecordEndsTheConnectionAndNothingOfItIsApplied) {
  manager_c manager;
  echo_c server;
  manager.receiver = &server;
  accepting_s acc(manager);
  // The client's records: its Finished, its binding answer, then the frames.
  for (int record : {2, 4, 6}) {
    SCOPED_TRACE(record);
    const int before = server.commands.load();
    int answered = 0;
    {
      relay_s relay(manager.port(), relay_s::change_record, record);
      echo_c client;
      utl_stream_c description;
      const int32_t rc = client._connect(loopback_ip, relay.port, false, scenario_connect_data().c_str(), &description);
      if (rc == zknet_ok) {
        for (int i = 0; i < 20 && echo(client, "relayed " + std::to_string(i)) == zknet_ok; ++i) ++answered;
      } else {
        EXPECT_EQ(record, 2) << "only a changed binding answer fails the connect, rc " << rc;
      }
      EXPECT_TRUE(relay.changed.load());
      EXPECT_LT(answered, 20);
      client.disconnect();
    }
    EXPECT_TRUE(ha_test::wait_for([&] { return !server.is_connected(); }));
    // Every command the server applied was answered: the changed one was not applied.
    EXPECT_EQ(server.commands.load() - before, answered);
    echo_c client;
    utl_stream_c description;
    ASSERT_EQ(client._connect(loopback_ip, manager.port(), false, scenario_connect_data().c_str(), &description),
              zknet_ok);
    EXPECT_EQ(echo(client, "direct"), zknet_ok);
    EXPECT_EQ(server.commands.load() - before, answered + 1);
    client.disconnect();
    EXPECT_TRUE(ha_test::wait_for([&] { return !server.is_connected(); }));
  }
}

// A host between two engines for the tests that try one as an attacker on
// the same network would: it takes connections on a loopback port of its
// own and forwards them to the engine's port.
//
//   ha_test::tls_relay_c relay(engine_port, ha_test::tls_relay_c::change_record, 3);
//   client.connect(loopback, relay.port, ...);   // relay.changed, relay.terminated tell what it did
//   relay.mode = ha_test::tls_relay_c::faithful; // the next connections pass as they are
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "loopback_listener.h"
#include "platform/byte_order.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_socket.h"

namespace ha_test {

namespace tls_relay_n {

inline int dial(uint16_t port) {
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


}  // namespace tls_relay_n

// A host between the two engines: takes connections on its own port and
// forwards each to the engine's, by the mode it finds when the connection
// comes. It passes the handshake before TLS unchanged (the client's connect
// data and proof, the server's challenge, verdict and acceptance), then
// forwards TLS as it is, changes one byte of a later TLS record from the
// client, or ends TLS on both sides itself and forwards what it reads. It may
// also spoil the handshake as a host without the deployment secret can:
// rewrite the server's acceptance "TLS follows" (76) to "accepted" (0), or
// send bytes of its own where the server's first TLS flight belongs.
struct tls_relay_c {
  enum mode_t { faithful, change_record, end_tls, clear_status, garble_server_tls };
  std::atomic<mode_t> mode;
  int changed_record;  // change_record: the client's application-data record (1 = its Finished)
  int listener = -1;
  uint16_t port = 0;
  uint16_t target;
  std::thread t;
  std::atomic<bool> changed{false}, terminated{false};
  std::atomic<int> connections{0}, spoiled{0};  // taken, and spoiled by clear_status or garble_server_tls

  tls_relay_c(uint16_t to, mode_t m, int record = 0) : mode(m), changed_record(record), target(to) {
    listener = loopback_listener(&port, 8);
    t = std::thread([this] { _accept_all(); });
  }
  ~tls_relay_c() {
    ::shutdown(listener, SHUT_RDWR);
    t.join();
    cut();
    for (std::thread& c : _relays) c.join();
    for (int fd : _sockets) ::close(fd);
    ::close(listener);
  }
  // Ends every connection it relays now, as a lost link would.
  void cut() {
    std::lock_guard<std::mutex> l(_lock);
    for (int fd : _sockets) ::shutdown(fd, SHUT_RDWR);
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

  void _accept_all() {
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      const int s = tls_relay_n::dial(target);
      std::lock_guard<std::mutex> l(_lock);
      _sockets.push_back(c);
      if (s < 0) {
        ::shutdown(c, SHUT_RDWR);
        continue;
      }
      _sockets.push_back(s);
      ++connections;
      _relays.emplace_back([this, c, s, m = mode.load()] { _run(c, s, m); });
    }
  }

  // The sockets stay open until the relay ends (cut() may shut them down
  // meanwhile); a connection's end shuts both sides down.
  void _run(int c, int s, mode_t m) {
    // The server's bytes up to and with its acceptance: common data 12,
    // challenge 8, deployment challenge 36, verdict 36, status 4, text size 4
    // and the text.
    constexpr size_t status_at = 12 + 8 + 36 + 36;
    size_t plain_end = status_at + 8;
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
      if (poll(p, 2, -1) <= 0) break;
      if (p[1].revents) {
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        const size_t first = server_bytes;
        if (!sized) from_server.insert(from_server.end(), buf, buf + n);
        server_bytes += static_cast<size_t>(n);
        if (m == clear_status && !sized && from_server.size() >= status_at + 4 &&
            be_n::get32(&from_server[status_at]) == 76) {
          // Only the status's own bytes of this read change.
          for (size_t i = status_at; i < status_at + 4; ++i) {
            from_server[i] = 0;
            if (i >= first && i < server_bytes) buf[i - first] = 0;
          }
          ++spoiled;
        }
        if (!sized && from_server.size() >= plain_end) {
          plain_end += be_n::get32(&from_server[plain_end - 4]);
          sized = true;
        }
        const bool tls_next = sized && server_bytes >= plain_end;
        if (m == garble_server_tls && tls_next) {
          // The plain part as it came, then bytes of a fixed seed for the
          // server's flight; nothing more of the server's.
          const size_t plain = plain_end > first ? plain_end - first : 0;
          if (!write_all(c, buf, plain)) break;
          std::mt19937 bytes(215);
          unsigned char noise[48];
          for (unsigned char& b : noise) b = static_cast<unsigned char>(bytes());
          if (!write_all(c, noise, sizeof noise)) break;
          ++spoiled;
          _drain(c, s);
          break;
        }
        if (!write_all(c, buf, static_cast<size_t>(n))) break;
        if (tls_next && m == end_tls) {
          _end_tls(c, s);
          break;
        }
      }
      if (p[0].revents) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        const bool tls = sized && server_bytes >= plain_end;
        for (ssize_t i = 0; tls && m == change_record && i < n; ++i) {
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
    ::shutdown(c, SHUT_RDWR);
    ::shutdown(s, SHUT_RDWR);
  }

  // Reads and drops what either side sends until one of them ends.
  static void _drain(int c, int s) {
    unsigned char buf[4096];
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (poll(p, 2, -1) <= 0) return;
      for (const pollfd& one : p)
        if (one.revents && ::recv(one.fd, buf, sizeof buf, 0) <= 0) return;
    }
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

  std::mutex _lock;
  std::vector<int> _sockets;
  std::vector<std::thread> _relays;
};

}  // namespace ha_test

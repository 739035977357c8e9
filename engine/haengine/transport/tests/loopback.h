// Two connected loopback sockets, and raw reads and writes for a test that
// plays one side of the protocol by hand.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_listener.h"
#include "platform/byte_order.h"
#include "transport/zknet_socket.h"

// The loopback address in host byte order, as the transport's calls take it.
constexpr uint32_t loopback_ip = 0x7F000001;

struct loopback_pair_s {
  int a = -1;  // the connecting end
  int b = -1;  // the accepted end
  uint16_t port_a = 0, port_b = 0;

  loopback_pair_s() {
    int l = loopback_listener(&port_b);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_b);
    socklen_t len = sizeof addr;
    a = socket(AF_INET, SOCK_STREAM, 0);
    connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    b = accept(l, nullptr, nullptr);
    ::close(l);
    sockaddr_in mine{};
    len = sizeof mine;
    getsockname(a, reinterpret_cast<sockaddr*>(&mine), &len);
    port_a = ntohs(mine.sin_port);
    zknet_n::set_nonblocking(a, true);
    zknet_n::set_nonblocking(b, true);
  }
  // Hands an end to a connection object, which closes it.
  int take_a() { int s = a; a = -1; return s; }
  int take_b() { int s = b; b = -1; return s; }
  ~loopback_pair_s() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

inline zknet_socket_c* make_connection(int fd, uint64_t chunk = 65536) {
  return new zknet_socket_c(fd, 0x7F000001, 1, 0x7F000001, 2, chunk);
}

inline bool raw_write(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  for (int turns = 0; n > 0 && turns < 1000; ++turns) {
    pollfd pf{fd, POLLOUT, 0};
    if (poll(&pf, 1, 10000) <= 0) return false;
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return n == 0;
}

inline bool raw_read(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  for (int turns = 0; n > 0 && turns < 1000; ++turns) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10000) <= 0) return false;
    ssize_t k = recv(fd, p, n, 0);
    if (k == 0) return false;
    if (k < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return n == 0;
}

// Short names for the wire's byte order in the tests' frames.
inline void be32(std::vector<unsigned char>& out, uint32_t v) { be_n::append32(out, v); }
inline void be64(std::vector<unsigned char>& out, uint64_t v) { be_n::append64(out, v); }
inline uint32_t rd32(const unsigned char* p) { return be_n::get32(p); }
inline uint64_t rd64(const unsigned char* p) { return be_n::get64(p); }

// The bytes written on from have reached the other end's socket (nothing
// unacknowledged), and the reader of to has taken them all. False after
// about timeout_ms.
inline bool taken_by_peer(int from, int to, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; ++waited) {
    int unsent = -1, unread = -1;
    if (ioctl(from, SIOCOUTQ, &unsent) == 0 && unsent == 0 && ioctl(to, FIONREAD, &unread) == 0 && unread == 0)
      return true;
    usleep(1000);
  }
  return false;
}

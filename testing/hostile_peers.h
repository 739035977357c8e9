// Peers as a hostile client plays them against an engine's port, for the
// tests and the benchmark of the accept side: connections from many loopback
// addresses that trickle their handshake or stay silent, bursts of fresh
// connections, and one well-formed peer whose handshake is timed.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "transport/z_connect_data.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"

namespace engine_test {

// A TCP connection to 127.0.0.1:port from the given loopback address; -1 on failure.
inline int connect_from(uint32_t from_ip, uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(from_ip);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(0x7F000001);
  to.sin_port = htons(port);
  // Small writes leave at once, as an engine's do.
  const int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The n-th of many loopback addresses, 127.0.<1 + n / 250>.<1 + n % 250>.
inline uint32_t loopback_address(size_t n) {
  return 0x7F000000u | static_cast<uint32_t>((1 + n / 250) << 8) | static_cast<uint32_t>(1 + n % 250);
}

// Whether the engine has closed the connection (without waiting).
inline bool closed_by_engine(int s) {
  pollfd pf{s, POLLIN, 0};
  if (::poll(&pf, 1, 0) <= 0) return false;
  char c;
  return ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Peers that begin a handshake and then send one byte of the version exchange
// at a time, as slowly as the caller drives them: each holds its handshake
// open as long as it can.
class slow_peers_c {
 public:
  ~slow_peers_c() {
    for (int s : _sockets) ::close(s);
  }
  // count connections from count addresses: the kind byte of the current
  // protocol, then nothing until trickle.
  size_t open(uint16_t port, size_t count, size_t first_address = 0) {
    for (size_t i = 0; i < count; ++i) {
      const int s = connect_from(loopback_address(first_address + i), port);
      if (s < 0) continue;
      const unsigned char kind = 0;
      if (::send(s, &kind, 1, MSG_NOSIGNAL) != 1) {
        ::close(s);
        continue;
      }
      _sockets.push_back(s);
      _sent.push_back(0);
    }
    return _sockets.size();
  }
  // One more byte of the version exchange on each connection (at most 11 of
  // its 12: the step never ends).
  void trickle() {
    for (size_t i = 0; i < _sockets.size(); ++i) {
      if (_sent[i] >= 11) continue;
      const unsigned char b = 0;
      if (::send(_sockets[i], &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++_sent[i];
    }
  }
  size_t still_open() const {
    size_t n = 0;
    for (int s : _sockets) n += closed_by_engine(s) ? 0 : 1;
    return n;
  }
  size_t size() const { return _sockets.size(); }

 private:
  std::vector<int> _sockets;
  std::vector<int> _sent;
};

// Connections opened at once that send nothing.
class silent_burst_c {
 public:
  ~silent_burst_c() { close_all(); }
  size_t open(uint16_t port, size_t count, size_t first_address = 0) {
    for (size_t i = 0; i < count; ++i) {
      const int s = connect_from(loopback_address(first_address + i % 4000), port);
      if (s >= 0) _sockets.push_back(s);
    }
    return _sockets.size();
  }
  void close_all() {
    for (int s : _sockets) ::close(s);
    _sockets.clear();
  }

 private:
  std::vector<int> _sockets;
};

// A well-formed management peer's whole handshake, up to the acceptance
// status: the status code, and how long it took.
struct fresh_peer_s {
  int32_t status = -1;
  std::chrono::microseconds took{0};
};
inline fresh_peer_s fresh_peer(uint16_t port) {
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  utl_stream_c text;
  cd.to_string(text, false);
  fresh_peer_s out;
  const auto start = std::chrono::steady_clock::now();
  zknet_socket_c* conn =
      zknet_client_c::zk_connect(&out.status, 0x7F000001, port, text.c_str(), nullptr, 0, nullptr, true);
  out.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  delete conn;
  return out;
}

// Threads of a process now.
inline size_t threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Resident memory of a process now, in KiB.
inline size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

}  // namespace engine_test

// A loopback TCP relay that counts the bytes each way, for tests and
// benchmarks that measure what travels between two processes: the client
// connects to port(), each connection is relayed to the target port.
//
//   ha_test::counting_proxy_c proxy(replica_port);
//   ASSERT_TRUE(proxy.start());
//   ... the master connects to proxy.port() ...
//   uint64_t down = proxy.to_target();   // bytes client -> target
//   proxy.hold_after(1 << 20);            // stops relaying to the target there
//   proxy.cut(true);                      // the link goes down until cut(false)
//   proxy.stop();                         // joins its thread
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace ha_test {

class counting_proxy_c {
 public:
  explicit counting_proxy_c(uint16_t target_port) : _target(target_port) {}
  ~counting_proxy_c() { stop(); }
  counting_proxy_c(const counting_proxy_c&) = delete;
  counting_proxy_c& operator=(const counting_proxy_c&) = delete;

  // Listens on a free loopback port; false when that fails.
  bool start() {
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listen < 0) return false;
    const int on = 1;
    ::setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listen, 16) != 0 ||
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(_listen);
      _listen = -1;
      return false;
    }
    _port = ntohs(a.sin_port);
    if (::pipe2(_wake, O_CLOEXEC) != 0) return false;
    _thread = std::thread([this] { _run(); });
    return true;
  }
  void stop() {
    if (_thread.joinable()) {
      const char c = 's';
      (void)!::write(_wake[1], &c, 1);
      _thread.join();
    }
    for (int* fd : {&_listen, &_wake[0], &_wake[1]})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
  uint16_t port() const { return _port; }
  // Relays at most that many bytes to the target in all (the rest waits);
  // ~0 relays everything again.
  void hold_after(uint64_t bytes) {
    _limit = bytes;
    const char c = 'w';
    if (_thread.joinable()) (void)!::write(_wake[1], &c, 1);
  }
  // Closes every relayed connection and, while cut, every new one at once (a
  // link that went down); cut(false) relays again.
  void cut(bool on) {
    _cut = on;
    const char c = 'w';
    if (_thread.joinable()) (void)!::write(_wake[1], &c, 1);
  }
  uint64_t to_target() const { return _down.load(); }
  uint64_t from_target() const { return _up.load(); }

 private:
  struct pair_s {
    int client;
    int target;
  };
  static int _connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  // Copies what one side has to the other; false when the pair ends.
  static bool _relay(int from, int to, std::atomic<uint64_t>& count, std::vector<char>& buffer,
                     uint64_t limit = ~uint64_t(0)) {
    const uint64_t room = limit > count ? limit - count : 0;
    const ssize_t n = ::read(from, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), room)));
    if (n <= 0) return n < 0 && errno == EINTR;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    count += uint64_t(n);
    return true;
  }
  void _run() {
    std::vector<pair_s> pairs;
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::vector<pollfd> fds{{_wake[0], POLLIN, 0}, {_listen, POLLIN, 0}};
      const uint64_t limit = _limit;
      const bool relay_down = _down < limit;
      for (const pair_s& p : pairs) {
        fds.push_back({p.client, short(relay_down ? POLLIN : 0), 0});
        fds.push_back({p.target, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) {
        char c = 0;
        if (::read(_wake[0], &c, 1) != 1 || c == 's') break;
        if (_cut) {
          for (const pair_s& p : pairs) {
            ::close(p.client);
            ::close(p.target);
          }
          pairs.clear();
        }
        continue;
      }
      const size_t polled = pairs.size();
      if (fds[1].revents & POLLIN) {
        const int c = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0 && _cut) {
          ::close(c);
        } else if (c >= 0) {
          const int t = _connect(_target);
          if (t < 0) {
            ::close(c);
          } else {
            const int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            pairs.push_back({c, t});
          }
        }
      }
      std::vector<pair_s> kept(pairs.begin() + polled, pairs.end());
      for (size_t i = 0; i < polled; ++i) {
        const pollfd& c = fds[2 + 2 * i];
        const pollfd& t = fds[3 + 2 * i];
        bool alive = true;
        if (relay_down && (c.revents & (POLLIN | POLLHUP | POLLERR)))
          alive = _relay(pairs[i].client, pairs[i].target, _down, buffer, limit);
        if (alive && (t.revents & (POLLIN | POLLHUP | POLLERR)))
          alive = _relay(pairs[i].target, pairs[i].client, _up, buffer);
        if (alive) {
          kept.push_back(pairs[i]);
        } else {
          ::close(pairs[i].client);
          ::close(pairs[i].target);
        }
      }
      pairs.swap(kept);
    }
    for (const pair_s& p : pairs) {
      ::close(p.client);
      ::close(p.target);
    }
  }

  uint16_t _target;
  uint16_t _port = 0;
  int _listen = -1;
  int _wake[2] = {-1, -1};
  std::thread _thread;
  std::atomic<uint64_t> _down{0}, _up{0}, _limit{~uint64_t(0)};
  std::atomic<bool> _cut{false};
};

}  // namespace ha_test

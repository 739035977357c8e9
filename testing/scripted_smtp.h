// An SMTP server of the test's own on a loopback port, for what no real
// server does on request: the test's script answers one connection line by
// line (greetings of its choice, replies split at every byte, silence,
// refusals). Everything the client sent is kept for the assertions.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class scripted_smtp_c {
 public:
  using script_t = std::function<void(scripted_smtp_c&)>;
  // Every wait of the script for the client is bounded by this.
  static constexpr int wait_ms = 60000;

  // port 0: a free one; another: that one (a server that comes up where one was missing).
  explicit scripted_smtp_c(script_t script, int receive_buffer = 0, uint16_t port = 0) {
    _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Inherited by the accepted socket: a small window fills at once.
    if (receive_buffer > 0) ::setsockopt(_listen, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t n = sizeof a;
    if (::bind(_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(_listen, 1) == 0 &&
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      _port = ntohs(a.sin_port);
    _thread = std::thread([this, script = std::move(script)] {
      pollfd p{_listen, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) != 1) return;
      _conn = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (_conn < 0) return;
      script(*this);
      ::shutdown(_conn, SHUT_WR);  // the script's end closes the connection
    });
  }
  ~scripted_smtp_c() {
    _stop = true;
    if (_conn >= 0) ::shutdown(_conn, SHUT_RDWR);
    ::shutdown(_listen, SHUT_RDWR);
    _thread.join();
    if (_conn >= 0) ::close(_conn);
    ::close(_listen);
  }
  scripted_smtp_c(const scripted_smtp_c&) = delete;
  scripted_smtp_c& operator=(const scripted_smtp_c&) = delete;

  uint16_t port() const { return _port; }
  std::string received() const {
    std::lock_guard<std::mutex> lock(_m);
    return _in;
  }
  size_t received_size() const {
    std::lock_guard<std::mutex> lock(_m);
    return _in.size();
  }

  // For the script.
  void send(const std::string& bytes) {
    if (!bytes.empty()) (void)!::send(_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // False once the client is gone.
  bool send_all(const std::string& bytes) {
    return ::send(_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void send_bytewise(const std::string& bytes) {
    for (char c : bytes) (void)!::send(_conn, &c, 1, MSG_NOSIGNAL);
  }
  // The next line without its CR LF; empty once the client is gone.
  std::string line() { return _until("\r\n"); }
  // The message up to its end mark.
  std::string data() { return _until("\r\n.\r\n"); }
  // Reads at least n more bytes (or to the client's end).
  void read_some(size_t n) {
    const size_t want = _taken + n;
    while (_buffer.size() < want && _fill()) {
    }
    _taken = _buffer.size() < want ? _buffer.size() : want;
  }
  // Answers nothing more, reading on, until the client sends QUIT or closes.
  void hold() {
    while (_fill()) {
      if (_buffer.find("quit\r\n", _taken) != std::string::npos) return;
    }
  }
  // Reads nothing more until the client closes (or the test ends): its
  // sends fill the window.
  void stall() {
    pollfd p{_conn, POLLRDHUP, 0};
    for (int waited = 0; waited < wait_ms && !_stop; waited += 100)
      if (::poll(&p, 1, 100) == 1) return;
  }

 private:
  bool _fill() {
    pollfd p{_conn, POLLIN, 0};
    if (_stop || ::poll(&p, 1, wait_ms) != 1) return false;
    char b[65536];
    const ssize_t n = ::recv(_conn, b, sizeof b, 0);
    if (n <= 0) return false;
    _buffer.append(b, static_cast<size_t>(n));
    std::lock_guard<std::mutex> lock(_m);
    _in.append(b, static_cast<size_t>(n));
    return true;
  }
  std::string _until(const std::string& mark) {
    for (;;) {
      const size_t end = _buffer.find(mark, _taken);
      if (end != std::string::npos) {
        std::string out = _buffer.substr(_taken, end - _taken);
        _taken = end + mark.size();
        return out;
      }
      if (!_fill()) return {};
    }
  }

  int _listen = -1;
  std::atomic<int> _conn{-1};
  uint16_t _port = 0;
  std::atomic<bool> _stop{false};
  std::string _buffer;
  size_t _taken = 0;
  mutable std::mutex _m;
  std::string _in;
  std::thread _thread;
};

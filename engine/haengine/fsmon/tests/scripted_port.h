// An in-process stand-in for the driver's port: it records every request's
// bytes and answers from a script (HRESULT and reply bytes), in order.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_protocol.h"
#include "platform/fltlib.h"
#include "platform/host_root.h"

// Listens on the filter port's socket path and serves its clients on threads of its own. The
// constructor binds the socket and starts run(), which accepts connections and gives each a
// serve() thread; these store a request, take the next scripted answer and send it back. Script
// and request list are shared by the connections under one mutex, so a test queues its answers
// before it makes the requests they belong to.
class scripted_port_c {
 public:
  struct answer_s {
    int32_t hr = 0;
    std::string bytes;
  };

  scripted_port_c() {
    plat::make_dirs(plat::host_path("fltports"));
    const std::string path = plat::filter_port_socket(plat::capture::port_name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A SOCK_SEQPACKET socket keeps message borders, so one recv in serve() is one whole request.
    _listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(_listener, 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
    // Started after listen, so a client can connect as soon as the constructor returns.
    _thread = std::thread([this] { run(); });
  }
  ~scripted_port_c() {
    ::shutdown(_listener, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(_mu);
      // Wakes the serve() threads blocked in recv; without it run() would wait in its joins and
      // the join below would not return.
      for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
    }
    _thread.join();
    ::close(_listener);
  }
  void script(int32_t hr, std::string bytes = {}) {
    std::lock_guard<std::mutex> g(_mu);
    _script.push_back({hr, std::move(bytes)});
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(_mu);
    return _requests;
  }
  int accepted() {
    std::lock_guard<std::mutex> g(_mu);
    return _accepted;
  }

 private:
  void run() {
    std::vector<std::thread> conns;
    for (;;) {
      const int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) break;
      {
        std::lock_guard<std::mutex> g(_mu);
        ++_accepted;
        _fds.push_back(fd);
      }
      conns.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& t : conns) t.join();
  }
  void serve(int fd) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      answer_s a;
      {
        std::lock_guard<std::mutex> g(_mu);
        _requests.emplace_back(buf.data(), static_cast<size_t>(n));
        // With the script used up, the answer stays at its default: result 0 and no bytes.
        if (!_script.empty()) {
          a = _script.front();
          _script.pop_front();
        }
      }
      std::string out(4, '\0');
      std::memcpy(out.data(), &a.hr, 4);
      out += a.bytes;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  }

  int _listener = -1;
  std::thread _thread;
  std::mutex _mu;
  std::deque<answer_s> _script;
  std::vector<std::string> _requests;
  std::vector<int> _fds;
  int _accepted = 0;
};

// In-process stand-ins for a filter's port and the filter manager, for the
// tests of the engine's filter clients.
//
// The port records every request's bytes and answers from a script (HRESULT
// and reply bytes), in order; unscripted requests get S_OK and no bytes.
#pragma once
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fltlib/fltlib.h"
#include "platform/capture_protocol.h"
#include "platform/engine_version.h"
#include "platform/filter_port.h"
#include "platform/host_root.h"

// Runs a listening seqpacket socket on a thread of its own and serves each accepted connection on
// a further thread. Apart from the version check, a received message is one request: it goes to
// the hook, then into the record, and takes the answer at the front of the script. The test's
// thread and the server threads share script, record, counter and hook under one mutex, so a test
// can queue answers while clients talk. The filter manager further down follows the same pattern,
// but takes one request per connection, on a single thread.
class scripted_port_c {
 public:
  struct answer_s {
    int32_t hr = 0;
    std::string bytes;
  };

  // The listener is open before the thread starts, so a client may connect as soon as the
  // constructor returns; it waits in the queue until run accepts it.
  explicit scripted_port_c(const char16_t* port_name = plat::capture::port_name)
      : _capture(std::u16string(port_name) == plat::capture::port_name) {
    plat::make_dirs(plat::host_path("fltports"));
    const std::string path = plat::filter_port_socket(port_name);
    std::string why;
    _listener = plat::listen_seqpacket(path, &why);
    if (_listener < 0) ADD_FAILURE() << why;
    _thread = std::thread([this] { run(); });
  }
  // The order matters: shutting down the listener ends the accept loop, shutting down the
  // connections ends their recv calls, and only then can the join finish. The listener's
  // descriptor is closed last, when no thread uses it.
  ~scripted_port_c() {
    ::shutdown(_listener, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(_mu);
      for (int fd : _fds) ::shutdown(fd, SHUT_RDWR);
    }
    _thread.join();
    ::close(_listener);
  }
  // One queue serves all connections, so an answer goes to whichever request arrives next. Queue
  // it before that request is sent.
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
  // Called with each request's bytes before it is answered (on the server's thread).
  void on_request(std::function<void(const std::string&)> fn) {
    std::lock_guard<std::mutex> g(_mu);
    _on_request = std::move(fn);
  }

 private:
  void run() {
    // Joined once accepting ends, so no connection thread outlives the members it uses.
    std::vector<std::thread> conns;
    for (;;) {
      const int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) break;
      {
        std::lock_guard<std::mutex> g(_mu);
        ++_accepted;
        // Kept so that the destructor can wake a recv waiting on this connection.
        _fds.push_back(fd);
      }
      conns.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& t : conns) t.join();
  }
  void serve(int fd) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      // One recv returns one whole message; anything beyond the 1 MiB buffer would be cut off.
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      answer_s a;
      std::function<void(const std::string&)> hook;
      {
        // The hook is copied out and called with the mutex free, so it may itself call script() or
        // requests(). An answer it queues can still serve this very request.
        std::lock_guard<std::mutex> g(_mu);
        hook = _on_request;
      }
      uint32_t cls = 0;
      if (n >= 4) std::memcpy(&cls, buf.data(), 4);
      // Handled before the hook, the record and the script, so tests neither script the check nor
      // find it in requests().
      if (_capture && cls == plat::capture::class_version) {
        // The connect's version check, answered as the daemon of this build does.
        std::string out(4, '\0');
        out += plat::builtin_engine_version;
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        continue;
      }
      if (hook) hook(std::string(buf.data(), static_cast<size_t>(n)));
      {
        std::lock_guard<std::mutex> g(_mu);
        _requests.emplace_back(buf.data(), static_cast<size_t>(n));
        if (!_script.empty()) {
          a = _script.front();
          _script.pop_front();
        }
      }
      // An answer of hr 5 with bytes "ab" goes out as six bytes: the four of hr in host order,
      // then the two.
      std::string out(4, '\0');
      std::memcpy(out.data(), &a.hr, 4);
      out += a.bytes;
      if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  }

  const bool _capture;  // the capture daemon's port
  int _listener = -1;
  std::thread _thread;
  std::mutex _mu;
  std::deque<answer_s> _script;
  std::vector<std::string> _requests;
  std::vector<int> _fds;
  int _accepted = 0;
  std::function<void(const std::string&)> _on_request;
};

// An in-process stand-in for the filter manager's control socket: records
// each control request (operation, filter name) and answers from a script
// (HRESULT, value), else S_OK with the instance count it is given.
class scripted_filter_manager_c {
 public:
  struct call_s {
    uint32_t op = 0;
    std::string name;
  };
  explicit scripted_filter_manager_c(const char* filter_name = "vaze") {
    plat::make_dirs(plat::host_path("fltports"));
    const std::string path = plat::filter_manager_socket(filter_name);
    std::string why;
    _listener = plat::listen_seqpacket(path, &why);
    if (_listener < 0) ADD_FAILURE() << why;
    _thread = std::thread([this] { run(); });
  }
  ~scripted_filter_manager_c() {
    ::shutdown(_listener, SHUT_RDWR);
    _thread.join();
    ::close(_listener);
  }
  // Replaces the whole answer, count included: script(0) makes the next call report 0 instances
  // whatever set_instances said.
  void script(int32_t hr, uint32_t value = 0) {
    std::lock_guard<std::mutex> g(_mu);
    _script.push_back({hr, value});
  }
  void set_instances(uint32_t n) {
    std::lock_guard<std::mutex> g(_mu);
    _instances = n;
  }
  std::vector<call_s> calls() {
    std::lock_guard<std::mutex> g(_mu);
    return _calls;
  }
  // The operations in order, "load", "unload", "instances".
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    // calls() hands over a copy, so the mutex is free again while the names are built.
    for (const auto& c : calls())
      out.push_back(c.op == plat::filter_control_load     ? "load"
                    : c.op == plat::filter_control_unload ? "unload"
                                                          : "instances");
    return out;
  }

 private:
  void run() {
    for (;;) {
      const int fd = ::accept(_listener, nullptr, nullptr);
      if (fd < 0) break;
      // Room for the four-byte operation and a name of up to 596 bytes.
      char buf[600];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      int32_t hr = 0;
      uint32_t value = 0;
      // A shorter message is not recorded and uses up no scripted answer, but still gets a reply
      // of eight zero bytes.
      if (n >= 4) {
        call_s c;
        std::memcpy(&c.op, buf, 4);
        c.name.assign(buf + 4, static_cast<size_t>(n) - 4);
        std::lock_guard<std::mutex> g(_mu);
        _calls.push_back(c);
        value = _instances;
        if (!_script.empty()) {
          hr = _script.front().first;
          value = _script.front().second;
          _script.pop_front();
        }
      }
      char out[8];
      std::memcpy(out, &hr, 4);
      std::memcpy(out + 4, &value, 4);
      ::send(fd, out, sizeof(out), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int _listener = -1;
  std::thread _thread;
  std::mutex _mu;
  std::deque<std::pair<int32_t, uint32_t>> _script;
  std::vector<call_s> _calls;
  uint32_t _instances = 1;
};

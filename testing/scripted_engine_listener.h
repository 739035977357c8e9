// A hand-run engine listener for tests: accepts connections on a port of its
// own (or the one asked) until stopped, gives each the acceptance an engine
// gives, and attaches a scripted peer (Peer, built from the test's Script) to
// its duplex stream. The sockets stay the listener's; their streams are the peers'.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "utl/stream.h"
#include "engine_accept.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"

namespace ha_test {

template <class Peer, class Script>
class scripted_engine_listener_c {
 public:
  explicit scripted_engine_listener_c(Script& s, uint16_t port = 0) : _s(s) {
    _ok = _listener.init(port) == zknet_ok;
    if (_ok) _thread = std::thread([this] { _run(); });
  }
  ~scripted_engine_listener_c() { stop(); }
  scripted_engine_listener_c(const scripted_engine_listener_c&) = delete;
  scripted_engine_listener_c& operator=(const scripted_engine_listener_c&) = delete;

  void stop() {
    if (!_thread.joinable()) return;
    _stopping = true;
    // Wakes the accept; a close alone leaves it waiting.
    ::shutdown(_listener.listening_socket(), SHUT_RDWR);
    _thread.join();
    _listener.close();
    std::lock_guard<std::mutex> l(_m);
    _peers.clear();
    _sockets.clear();
  }
  // The open connections' peers go, as when the engine ends.
  void drop() {
    std::lock_guard<std::mutex> l(_m);
    _peers.clear();
  }
  bool ok() const { return _ok; }
  uint16_t port() const { return _listener.port(); }
  int connections() const { return _connections.load(); }
  // Calls f on each peer still attached, under the listener's lock.
  template <class F>
  void each_peer(F f) {
    std::lock_guard<std::mutex> l(_m);
    for (auto& p : _peers) f(*p);
  }

 private:
  void _run() {
    while (!_stopping) {
      std::unique_ptr<zknet_socket_c> conn(_listener.zk_accept());
      if (!conn) return;
      int32_t code = 0;
      if (_listener._external_connection(conn.get(), &code) || code != zknet_ok) continue;
      utl_stream_c greeting;
      if (conn->accept_handshake(greeting) != zknet_ok) continue;
      if (accept_connection(*conn, greeting.c_str(), "Welcome") != zknet_ok) continue;
      auto peer = std::make_unique<Peer>(_s);
      // Counted before it serves: a client answered on it may look at the count at once.
      ++_connections;
      peer->duplex()->attach_accepted_socket(conn.get(), false, false, 1, true);
      std::lock_guard<std::mutex> l(_m);
      _peers.push_back(std::move(peer));
      _sockets.push_back(std::move(conn));
    }
  }
  Script& _s;
  zknet_server_c _listener;
  bool _ok = false;
  std::atomic<bool> _stopping{false};
  std::atomic<int> _connections{0};
  std::mutex _m;
  std::vector<std::unique_ptr<Peer>> _peers;
  std::vector<std::unique_ptr<zknet_socket_c>> _sockets;
  std::thread _thread;
};

}  // namespace ha_test

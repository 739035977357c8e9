// A peer engine played in the test: it takes one connection, keeps the
// greeting's kind, scenario and host, and answers each command (filled as
// the test says) or holds it unanswered.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "engine_accept.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_receiver.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/stream.h"
#include "wait_for.h"

namespace ha_core_test {

// Answers every command (an empty answer), or holds it unanswered until released.
class peer_receiver_c : public z_receiver_c {
 public:
  explicit peer_receiver_c(bool answers) : z_receiver_c(1, z_connect_data_c::prod_ha, 0, false), _answers(answers) {
    set_logon_gate(false);
  }
  ~peer_receiver_c() override { shutdown(); }
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override {
    if (!command.is_answer()) got = command.get_type();
    if (!_answers) ha_test::wait_for([&] { return released.load(); });
    if (answer) {
      *answer = command.create_answer(command.from_id());
      if (*answer && fill) fill(command, **answer);
    }
    return true;
  }
  std::atomic<int32_t> got{-1};
  std::atomic<bool> released{false};
  // Fills the answer (set before the connection comes).
  std::function<void(z_command_c&, z_command_c&)> fill;

 private:
  bool _answers;
};

// One engine that takes one connection and keeps its greeting.
class one_peer_c {
 public:
  explicit one_peer_c(bool answers) : _peer(answers) {
    EXPECT_EQ(_listener.init(0), zknet_ok);
    _thread = std::thread([this] {
      std::unique_ptr<zknet_socket_c> conn(_listener.zk_accept());
      if (!conn) return;
      int32_t code = 0;
      if (_listener._external_connection(conn.get(), &code) || code != zknet_ok) return;
      utl_stream_c greeting;
      if (conn->accept_handshake(greeting) != zknet_ok) return;
      z_connect_data_c cd;
      if (cd.from_string(greeting.c_str())) {
        prod = cd.prod;
        cfg_id = cd.cfg_id;
        host_id = cd.host_id;
        from_id = cd.from_id;
      }
      if (ha_test::accept_connection(*conn, greeting.c_str(), "Welcome") != zknet_ok) return;
      _peer.duplex()->attach_accepted_socket(conn.get(), false, false, 1, true);
      ha_test::wait_for([&] { return done.load(); });
      _peer.duplex()->disconnect();
    });
  }
  ~one_peer_c() {
    done = true;
    _peer.released = true;
    // Wakes an accept that no connection reached.
    ::shutdown(_listener.listening_socket(), SHUT_RDWR);
    _thread.join();
  }
  uint16_t port() { return _listener.port(); }
  int32_t got() const { return _peer.got.load(); }
  peer_receiver_c& receiver() { return _peer; }
  std::atomic<int32_t> prod{-1};
  std::atomic<uint32_t> cfg_id{0};
  std::atomic<uint64_t> host_id{0};
  std::atomic<uint64_t> from_id{0};
  std::atomic<bool> done{false};

 private:
  zknet_server_c _listener;
  peer_receiver_c _peer;
  std::thread _thread;
};

}  // namespace ha_core_test

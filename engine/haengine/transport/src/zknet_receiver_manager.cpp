#include "transport/zknet_receiver_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "tlog/zktr.h"
#include "platform/signal_stack.h"
#include "tlog/zktr_remote.h"
#include "transport/nat_manager.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_receivers.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

std::atomic<bool> g_accept_interrupted{false};

using steady = std::chrono::steady_clock;

}  // namespace

// A peer that is slow or silent in the first byte, the handshake or the TLS
// accept would otherwise hold a pool worker for a very long time: each read
// may wait "TCPReceiveConnectTimeout" seconds, the first byte up to 97 times.
// The whole attempt gets one such period; then the socket is closed under it.
struct zknet_accept_state_s {
  struct watch_s {
    zknet_socket_c* socket;
    int fd;  // a duplicate of the stream's handle, ours to shut down and close
    steady::time_point due;
    const char* peer;
    uint32_t ip;
  };

  std::mutex server_lock;  // start_accept's server

  std::mutex count_lock;
  std::condition_variable count_changed;
  uint64_t handshakes = 0;

  std::mutex watch_lock;
  std::condition_variable watch_changed;
  std::list<watch_s> watches;
  std::thread watcher;
  bool stopping = false;

  // make_room: a new connection, which may close its address's oldest
  // handshake (a running one only counts).
  std::list<watch_s>::iterator watch(zknet_socket_c* socket, const char* peer, bool make_room) {
    zknet_single_socket_c* stream = socket->single_stream();
    int fd = stream && stream->handle() != zk_invalid_socket ? fcntl(stream->handle(), F_DUPFD_CLOEXEC, 0) : -1;
    auto due = steady::now() + std::chrono::seconds(zknet_socket_c::receive_timeout());
    std::lock_guard<std::mutex> lock(watch_lock);
    if (!watcher.joinable()) watcher = std::thread([this] {
        plat::signal_stack_c signal_stack;
        _watch_loop();
      });
    if (make_room) _make_room(socket->remote_ip);
    watches.push_back(watch_s{socket, fd, due, peer, socket->remote_ip});
    watch_changed.notify_all();
    return std::prev(watches.end());
  }

  // One address may not hold more than its share of handshakes: its oldest
  // one goes (watch_lock held).
  void _make_room(uint32_t ip) {
    ZKTR_ENTRY("zknet_accept_state_s::_make_room");
    size_t held = 0;
    watch_s* oldest = nullptr;
    for (watch_s& w : watches) {
      if (w.ip != ip || w.due == steady::time_point::max()) continue;
      ++held;
      if (!oldest) oldest = &w;
    }
    if (held < zknet_receiver_manager_c::max_handshakes_per_address || !oldest) return;
    ZKTR_PRINT(TR_WARNING, "%s is closed: its address has %u handshakes under way\n", oldest->peer,
               static_cast<unsigned>(held));
    _close(*oldest);
  }

  // The socket's reads end at once; the task that waits for them runs and goes.
  static void _close(watch_s& w) {
    w.socket->set_error(zknet_timeout);
    if (w.fd >= 0) shutdown(w.fd, SHUT_RDWR);
    w.due = steady::time_point::max();
  }

  // The accept loop ends: no handshake waits for its deadline.
  void close_all() {
    std::lock_guard<std::mutex> lock(watch_lock);
    for (watch_s& w : watches)
      if (w.due != steady::time_point::max()) _close(w);
  }

  // After this the watcher no longer touches the socket.
  void unwatch(std::list<watch_s>::iterator it) {
    std::lock_guard<std::mutex> lock(watch_lock);
    if (it->fd >= 0) ::close(it->fd);
    watches.erase(it);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(watch_lock);
      stopping = true;
      watch_changed.notify_all();
    }
    if (watcher.joinable()) watcher.join();
  }

  void _watch_loop() {
    ZKTR_ENTRY("zknet_receiver_manager_c::deadline_watch");
    std::unique_lock<std::mutex> lock(watch_lock);
    while (!stopping) {
      auto now = steady::now();
      auto next = steady::time_point::max();
      for (watch_s& w : watches) {
        if (w.due <= now) {
          ZKTR_PRINT(TR_WARNING, "%s has not finished its handshake in %us, closing it\n", w.peer,
                     zknet_socket_c::receive_timeout());
          _close(w);
        } else if (w.due < next) {
          next = w.due;
        }
      }
      if (next == steady::time_point::max())
        watch_changed.wait(lock);
      else
        watch_changed.wait_until(lock, next);
    }
  }
};

namespace {

// Keeps a handshake under its deadline until released.
class deadline_guard_c {
 public:
  deadline_guard_c(zknet_accept_state_s* state, zknet_socket_c* socket, const char* peer, bool make_room = false)
      : _state(state), _it(state->watch(socket, peer, make_room)) {}
  ~deadline_guard_c() { release(); }
  deadline_guard_c(const deadline_guard_c&) = delete;
  deadline_guard_c& operator=(const deadline_guard_c&) = delete;
  void release() {
    if (_active) _state->unwatch(_it);
    _active = false;
  }

 private:
  zknet_accept_state_s* _state;
  std::list<zknet_accept_state_s::watch_s>::iterator _it;
  bool _active = true;
};

// Runs the handshake of one accepted socket on the transport pool once its
// first bytes are there: until then the select thread waits for them, not a
// worker, and the deadline closes a socket that stays silent.
class zknet_handshake_executor_c : public zknet_task_executor_c {
 public:
  zknet_handshake_executor_c(zknet_socket_c* socket, zknet_receiver_manager_c* manager,
                             zknet_accept_state_s* state)
      : zknet_task_executor_c(nullptr, nullptr),
        _socket(socket),
        _manager(manager),
        _waiting(state, socket, peer_text(socket, _peer), true) {}
  // An attached socket no longer owns its handle; only an unattached
  // connection is closed here.
  ~zknet_handshake_executor_c() override {
    _waiting.release();
    delete _socket;
  }

  void execute_task() override {
    ZKTR_ENTRY("zknet_handshake_executor_c::execute_task");
    ready = false;
    _waiting.release();
    zknet_receiver_manager_c* manager = _manager;
    // Nothing may leave a pool thread; the connection closes with the executor.
    try {
      manager->_execute_handshake(_socket);
    } catch (const std::exception& e) {
      ZKTR_PRINT(TR_ERROR, "Handshake with %s has failed: %s\n", _socket->remote_address_text(), e.what());
    }
    _remove_and_delete();
    // The manager may go once its last handshake is counted out.
    manager->_handshake_finished();
  }
  const char* get_task_name() override { return "zknet_handshake_executor"; }
  // Not one of the pool's receive runs: those leave workers for handshakes.
  bool has_waiting_tasks(uint32_t* wait_ms) override {
    if (wait_ms) *wait_ms = 0;
    return ready.load();
  }
  zk_socket_t get_socket() override {
    zknet_single_socket_c* stream = _socket->single_stream();
    return stream ? stream->handle() : zk_invalid_socket;
  }
  bool is_selectable() override { return true; }
  bool is_disconnected() override { return false; }

 private:
  static const char* peer_text(zknet_socket_c* socket, char (&out)[64]) {
    const uint32_t ip = socket->remote_ip;
    snprintf(out, sizeof out, "Connection from %u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
             ip & 0xFF, static_cast<unsigned>(socket->remote_port));
    return out;
  }

  zknet_socket_c* _socket;
  zknet_receiver_manager_c* _manager;
  char _peer[64];
  deadline_guard_c _waiting;
};

}  // namespace

zknet_receiver_manager_c::zknet_receiver_manager_c() : _state(new zknet_accept_state_s) {}

zknet_receiver_manager_c::~zknet_receiver_manager_c() {
  ZKTR_ENTRY("zknet_receiver_manager_c::~zknet_receiver_manager_c");
  _wait_for_handshakes();
  _state->stop();
  delete _server;
  delete _state;
}

bool zknet_receiver_manager_c::accept_interrupted() { return g_accept_interrupted.load(); }

void zknet_receiver_manager_c::_handshake_started() {
  std::lock_guard<std::mutex> lock(_state->count_lock);
  ++_state->handshakes;
}

void zknet_receiver_manager_c::_handshake_finished() {
  std::lock_guard<std::mutex> lock(_state->count_lock);
  --_state->handshakes;
  _state->count_changed.notify_all();
}

void zknet_receiver_manager_c::_wait_for_handshakes() {
  std::unique_lock<std::mutex> lock(_state->count_lock);
  _state->count_changed.wait(lock, [this] { return _state->handshakes == 0; });
}

bool zknet_receiver_manager_c::is_bound(uint16_t port) {
  ZKTR_ENTRY("zknet_receiver_manager_c::is_bound");
  if (port == 0) return false;
  if (_port.load() == port) return true;
  zknet_server_c probe;
  bool taken = probe.init(port) != zknet_ok;
  probe.close();
  return taken;
}

bool zknet_receiver_manager_c::start_accept(uint16_t port, const std::function<void(uint16_t port)>& on_listening) {
  ZKTR_ENTRY("zknet_receiver_manager_c::start_accept");
  zknet_server_c* server;
  {
    std::lock_guard<std::mutex> lock(_state->server_lock);
    if (_server) {
      uint16_t own = _server->port();
      if (own == port)
        ZKTR_PRINT(TR_ERROR, "Receiver manager was called second time with port %d\n", port);
      else
        ZKTR_PRINT(TR_ERROR, "Receiver manager was initialized with port %d, but start_accept called with port %d\n",
                   own, port);
      return false;
    }
    server = new zknet_server_c;
    int32_t rc = server->init(port);
    if (rc != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "Failed to initialize server on port %d, reason %s(%d)\n", port, zknet_n::status_text(rc),
                 rc);
      delete server;
      return false;
    }
    _server = server;
    _port = server->port();
  }
  if (on_listening) on_listening(_port.load());
  while (!g_accept_interrupted.load()) {
    zknet_socket_c* socket = server->zk_accept();
    if (g_accept_interrupted.load()) {
      delete socket;
      break;
    }
    if (!socket) continue;
    auto* executor = new zknet_handshake_executor_c(socket, this, _state);
    _handshake_started();
    zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
    if (!pool || !pool->insert_task_executor(executor)) {
      delete executor;
      _handshake_finished();
    }
  }
  std::lock_guard<std::mutex> lock(_state->server_lock);
  _port = 0;
  delete _server;
  _server = nullptr;
  return true;
}

void zknet_receiver_manager_c::_on_not_attached(zknet_duplex_c*) {}

void zknet_receiver_manager_c::_interrupt() {
  ZKTR_ENTRY("zknet_receiver_manager_c::_interrupt");
  g_accept_interrupted = true;
  _state->close_all();
  uint32_t ip = utl_n::string_to_ip("127.0.0.1");
  zk_socket_t s = zk_invalid_socket;
  uint32_t local_ip = 0;
  uint16_t local_port = 0;
  if (zknet_client_c::_tcp_connect(&s, ip, _port.load(), &local_ip, &local_port, nullptr, false) == zknet_ok)
    zknet_n::close_socket(s);
}

void zknet_receiver_manager_c::_execute_handshake(zknet_socket_c* socket) {
  ZKTR_ENTRY("zknet_receiver_manager_c::_execute_handshake");
  uint32_t ip = socket->remote_ip;
  char peer[64];
  snprintf(peer, sizeof peer, "Connection from %u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
           ip & 0xFF, static_cast<unsigned>(socket->remote_port));
  deadline_guard_c deadline(_state, socket, peer);

  // The server's first-byte reading keeps no state of its own, and the
  // listening server may be gone by now.
  zknet_server_c reader;
  int32_t rc = zknet_ok;
  if (reader._external_connection(socket, &rc)) return;
  if (rc == zknet_timeout) {
    ZKTR_PRINT(TR_DEBUG, "%s timed out after %ds, assume prev. ZKNET version\n", peer, 15);
    return;
  }
  if (rc == zknet_connection_closed || rc == zknet_connection_reset) {
    ZKTR_PRINT(TR_NOTE, "%s is closed due to Error %s(%d)\n", peer, zknet_n::status_text(rc), rc);
    return;
  }
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "%s is closed due to Error %s(%d)\n", peer, zknet_n::status_text(rc), rc);
    return;
  }

  utl_stream_c greeting;
  rc = socket->accept_handshake(greeting);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "%s didn't pass handshake due to Error %s(%d)\n", peer, zknet_n::status_text(rc), rc);
    return;
  }

  bool own_thread = false, start_receiving = true, tls = false, ciphers_user_configured = false;
  bool peer_kind = false, multi_stream = false, additional = false;
  uint32_t streams = 1;
  utl_stream_c response, ciphers;
  zknet_duplex_c* receiver = nullptr;
  bool made_here = false;
  bool local = zknet_server_c::is_local_host(socket->remote_ip);
  const char* text = greeting.c_str();
  if (strcmp(text, zktr_remote_proc_c::greeting) == 0) {
    if (local) {
      receiver = new trace_proc_receiver_c;
      made_here = true;
      response << "ZKTR Remote request";
      own_thread = true;
    }
  } else if (strcmp(text, runtime_info_greeting) == 0) {
    // The engine's objects are described to the local host only.
    if (local) {
      receiver = new runtime_info_receiver_c;
      made_here = true;
      response << "Runtime Info Remote request";
      own_thread = true;
    }
  } else {
    receiver = _on_new_connection(socket, text, response, &own_thread, &start_receiving);
    z_connect_data_c cd;
    if (cd.from_string(text)) {
      additional = cd.prod == z_connect_data_c::prod_additional_stream;
      streams = cd.number_of_streams;
      tls = cd.enable_ssl;
      if (tls) {
        ciphers_user_configured = cd.ssl_ciphers_user_config;
        ciphers << cd.ssl_ciphers;
        peer_kind = cd.prod == z_connect_data_c::prod_management || cd.prod == z_connect_data_c::prod_replication;
      }
      multi_stream = cd.multi_streams;
    }
  }

  if (!receiver) {
    _send_accept_status(socket, response.c_str(), peer, nullptr, false, false, false, "", false);
    return;
  }

  // The two diagnostic receivers made here belong to their connection once
  // attached (they delete themselves when it breaks); until then, to us.
  bool attached = false;
  // Found before the attachment: a receiver may delete itself once it ends.
  nat_duplex_c* nat = made_here ? nullptr : nat_manager_c::connection_of(receiver);
  {
    mtk_lock_c attach(&receiver->attach_lock());
    if (!additional) {
      receiver->disconnect();
      // Kept by the attachment of the first stream.
      receiver->socket().set_multi_stream(multi_stream);
    }
    char peer_copy[64];
    memcpy(peer_copy, peer, sizeof peer);
    if (_send_accept_status(socket, response.c_str(), peer_copy, receiver, tls, additional, ciphers_user_configured,
                            ciphers.c_str(), peer_kind)) {
      deadline.release();
      receiver->attach_accepted_socket(socket, own_thread, additional, streams, start_receiving);
      attached = true;
    }
  }
  if (!attached && made_here) delete receiver;
  // A dialled-back NAT connection is its sender's to take only from here on;
  // not attached, its pool lets it go.
  if (nat_manager_c::attach_ended(nat, attached)) return;
  if (!attached && !made_here) _on_not_attached(receiver);
}

bool zknet_receiver_manager_c::_send_accept_status(zknet_socket_c* socket, const char* response, const char* peer,
                                                   zknet_duplex_c* receiver, bool tls, bool additional_stream,
                                                   bool ciphers_user_configured, const char* cipher_list,
                                                   bool peer_kind) {
  ZKTR_ENTRY("zknet_receiver_manager_c::_send_accept_status");
  const char* sent = response && *response ? response : "Undefined Response";
  int32_t rc;
  if (!receiver) {
    ZKTR_PRINT(TR_DEVELOPMENT, "%s is rejected with response = %s\n", peer, sent);
    rc = socket->send_acception_status(zknet_refused_by_remote, sent);
  } else if (!additional_stream && receiver->is_connected()) {
    ZKTR_PRINT(TR_ERROR, "Receiver passed as new is already connected with %s:%d\n", receiver->remote_address_text(),
               receiver->socket().remote_port);
    rc = socket->send_acception_status(zknet_bad_new_connection_request, sent);
    // A refusal: the socket must not be attached to the connected receiver.
    receiver = nullptr;
  } else {
    ZKTR_PRINT(TR_DEVELOPMENT, "%s is accepted with response=%s\n", peer, sent);
    bool multi = receiver->socket().multi_stream();
    int32_t status = zknet_ok;
    bool init_tls = false;
    if (tls && (!multi || !additional_stream)) {
      init_tls = true;
      status = multi ? zknet_ok_multi_sockets_ssl : zknet_ok_ssl;
    } else if (multi && !additional_stream) {
      status = zknet_ok_multi_sockets;
    }
    if (init_tls) ssl_init_once();
    rc = socket->send_acception_status(status, sent);
    if (rc == zknet_ok && tls)
      rc = socket->single_stream() ? socket->single_stream()->ssl_accept(ciphers_user_configured, cipher_list, peer_kind)
                                   : zknet_bad_socket;
  }
  if (rc != zknet_ok)
    ZKTR_PRINT(TR_ERROR, "Unable to send acception status for %s, error=%s(%d)\n", peer, zknet_n::status_text(rc), rc);
  return receiver != nullptr && rc == zknet_ok;
}

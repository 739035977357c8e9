#include "transport/zknet_receiver_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "handshake_steps.h"
#include "tlog/zktr.h"
#include "tlog/zktr_remote.h"
#include "transport/engine_proof.h"
#include "transport/nat_manager.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_duplex.h"
#include "transport/zknet_receivers.h"
#include "transport/zknet_server.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "transport/transport_env.h"
#include "transport/zknet_thread_pool.h"
#include "utl/mono_clock.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Handshake steps run at once on the pool: each takes microseconds, so a few
// workers serve any number of handshakes and a crowd of them grows the pool
// by no more than this.
constexpr uint32_t max_handshake_runs = 4;
std::atomic<uint32_t> g_handshake_runs{0};

class zknet_handshake_executor_c;

}  // namespace

// The handshakes still reading their peer's bytes, oldest first, counted per
// address: a new one beyond a bound closes the oldest of its address, or the
// oldest of all.
struct zknet_accept_state_s {
  std::mutex server_lock;  // start_accept's server

  std::mutex count_lock;
  std::condition_variable count_changed;
  uint64_t handshakes = 0;

  using list_t = std::list<zknet_handshake_executor_c*>;
  // Where a handshake stands in both lists; guarded by live_lock.
  struct place_s {
    list_t::iterator all, own;
    bool listed = false;
  };

  mutable std::mutex live_lock;
  list_t live;
  std::unordered_map<uint32_t, list_t> per_address;

  // Lists a new handshake, closing the oldest of its address or of all
  // beyond their bounds.
  void enlist(zknet_handshake_executor_c* h, uint32_t ip, place_s& place);
  void delist(uint32_t ip, place_s& place);
  // The accept loop ends: every handshake under way ends now.
  void close_all();

 private:
  void _unlink(uint32_t ip, place_s& place);
  void _evict(zknet_handshake_executor_c* h, const char* why);
};

using mono_clock_n::now_ms;

namespace {

const char* describe(zknet_socket_c* socket, char (&out)[64]) {
  const uint32_t ip = socket->remote_ip;
  snprintf(out, sizeof out, "Connection from %u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
           ip & 0xFF, static_cast<unsigned>(socket->remote_port));
  return out;
}

// One accepted socket from its first byte to its attachment. In the pool it
// runs as far as the peer's bytes have come and goes back to the select
// thread to wait for more; _execute_handshake runs it to its end on the
// calling thread with waits in between.
class zknet_handshake_executor_c : public zknet_task_executor_c {
 public:
  enum class result_t { waits, finished };

  zknet_handshake_executor_c(zknet_socket_c* socket, zknet_receiver_manager_c* manager,
                             zknet_accept_state_s* state, bool owns_socket)
      : zknet_task_executor_c(nullptr, nullptr),
        _socket(socket),
        _owns_socket(owns_socket),
        _manager(manager),
        _state(state),
        _steps(*socket) {
    describe(socket, _peer);
    const int64_t now = now_ms();
    _end_ms = now + int64_t(zknet_socket_c::receive_timeout()) * 1000;
    _new_step(now);
    _state->enlist(this, socket->remote_ip, _place);
  }
  // An attached socket no longer owns its handle; only an unattached
  // connection is closed here.
  ~zknet_handshake_executor_c() override {
    // Claimed for a run that never came.
    _release_run();
    _delist();
    if (_owns_socket) delete _socket;
  }

  void execute_task() override {
    ZKTR_ENTRY("zknet_handshake_executor_c::execute_task");
    ready = false;
    zknet_receiver_manager_c* manager = _manager;
    result_t r = result_t::finished;
    // Nothing may leave a pool thread; the connection closes with the executor.
    try {
      r = advance();
    } catch (const std::exception& e) {
      ZKTR_PRINT(TR_ERROR, "Handshake with %s has failed: %s\n", _socket->remote_address_text(), e.what());
    }
    _release_run();
    if (r == result_t::waits) {
      _hand_back();
      return;
    }
    _remove_and_delete();
    // The manager may go once its last handshake is counted out.
    manager->_handshake_finished();
  }
  const char* get_task_name() override { return "zknet_handshake_executor"; }
  // Not one of the pool's receive runs (those leave workers for
  // handshakes), but one of the few handshake runs.
  bool has_waiting_tasks(uint32_t* wait_ms) override {
    if (wait_ms) *wait_ms = 0;
    if (!ready.load()) return false;
    if (_run_claimed.load()) return true;
    uint32_t n = g_handshake_runs.load();
    do {
      if (n >= max_handshake_runs) return false;
    } while (!g_handshake_runs.compare_exchange_weak(n, n + 1));
    _run_claimed = true;
    return true;
  }
  zk_socket_t get_socket() override {
    zknet_single_socket_c* stream = _socket->single_stream();
    return stream ? stream->handle() : zk_invalid_socket;
  }
  bool is_selectable() override { return true; }
  bool is_disconnected() override { return false; }
  // A step past its time, or closed to make room: the run says so and ends.
  bool is_overdue() override { return _evicted.load() || now_ms() >= _due_ms.load(); }

  // The run's handshake slot goes back (once).
  void _release_run() {
    if (_run_claimed.exchange(false)) --g_handshake_runs;
  }
  // Called under the state's lock, once it has delisted the handshake.
  void evict(const char* why) {
    _why = why;
    _evicted = true;
    if (zknet_single_socket_c* stream = _socket->single_stream())
      if (stream->handle() != zk_invalid_socket) ::shutdown(stream->handle(), SHUT_RDWR);
    wake_up_watcher();
  }
  const char* peer() const { return _peer; }
  zknet_accept_state_s::place_s& place() { return _place; }
  uint32_t remote_ip() const { return _socket->remote_ip; }

  // The steps as far as the bytes allow.
  result_t advance();
  // To the end, waiting for the socket between the steps.
  void run_to_end();

 private:
  enum class phase_t { first_byte, steps, tls, binding, ended };

  void _new_step(int64_t now) {
    const int64_t due = now + int64_t(zknet_socket_c::handshake_step_timeout()) * 1000;
    _due_ms = due < _end_ms ? due : _end_ms;
  }
  void _delist() { _state->delist(_socket->remote_ip, _place); }
  const char* _phase_name() const {
    switch (_phase) {
      case phase_t::first_byte: return "first byte";
      case phase_t::steps: return _steps.step_name();
      case phase_t::tls: return "TLS accept";
      case phase_t::binding: return "channel binding";
      case phase_t::ended: return "end";
    }
    return "";
  }
  // A receiver chosen and not attached goes back whichever road ends the
  // handshake.
  result_t _finish() {
    if (_receiver) _after_attach(false);
    _phase = phase_t::ended;
    return result_t::finished;
  }
  result_t _first_byte();
  result_t _run_steps();
  result_t _tls_step();
  result_t _binding_step();
  // The receiver, the status, and the attachment (or the TLS accept first).
  result_t _decide();
  // Attaches the socket to the chosen receiver under its attach lock.
  void _attach();
  // The attachment itself (the attach lock held): from here on a diagnostic
  // receiver belongs to its connection.
  void _attach_now() {
    if (_made_here) static_cast<diagnostic_receiver_c*>(_receiver)->set_owned_by_connection();
    _receiver->attach_accepted_socket(_socket, _own_thread, _additional, _streams, _start_receiving);
  }
  void _after_attach(bool attached);

  zknet_socket_c* _socket;
  bool _owns_socket;
  zknet_receiver_manager_c* _manager;
  zknet_accept_state_s* _state;
  handshake_n::accept_steps_c _steps;
  char _peer[64];
  phase_t _phase = phase_t::first_byte;
  int64_t _end_ms = 0;
  std::atomic<int64_t> _due_ms{0};
  std::atomic<bool> _evicted{false};
  std::atomic<bool> _run_claimed{false};
  const char* _why = "";
  zknet_accept_state_s::place_s _place;

  // The decision, kept for the attachment after a TLS accept.
  zknet_duplex_c* _receiver = nullptr;
  bool _made_here = false;
  nat_duplex_c* _nat = nullptr;
  bool _own_thread = false, _start_receiving = true, _additional = false;
  uint32_t _streams = 1;
  uint64_t _turn = 0;
};

zknet_handshake_executor_c::result_t zknet_handshake_executor_c::advance() {
  ZKTR_ENTRY("zknet_handshake_executor_c::advance");
  for (;;) {
    if (_phase == phase_t::ended) return result_t::finished;
    if (_evicted.load()) {
      ZKTR_PRINT(TR_WARNING, "%s is closed: %s\n", _peer, _why);
      return _finish();
    }
    if (now_ms() >= _due_ms.load()) {
      const bool whole = _due_ms.load() >= _end_ms;
      if (_phase == phase_t::first_byte)
        ZKTR_PRINT(TR_DEBUG, "%s timed out after %ds, assume prev. ZKNET version\n", _peer,
                   static_cast<int>(whole ? zknet_socket_c::receive_timeout()
                                          : zknet_socket_c::handshake_step_timeout()));
      else
        ZKTR_PRINT(TR_WARNING, "%s has not finished its handshake (%s) in %us, closing it\n", _peer, _phase_name(),
                   whole ? zknet_socket_c::receive_timeout() : zknet_socket_c::handshake_step_timeout());
      return _finish();
    }
    result_t r;
    switch (_phase) {
      case phase_t::first_byte: r = _first_byte(); break;
      case phase_t::steps: r = _run_steps(); break;
      case phase_t::tls: r = _tls_step(); break;
      case phase_t::binding: r = _binding_step(); break;
      case phase_t::ended: return result_t::finished;
    }
    if (r == result_t::waits || _phase == phase_t::ended) return r;
  }
}

zknet_handshake_executor_c::result_t zknet_handshake_executor_c::_first_byte() {
  ZKTR_ENTRY("zknet_handshake_executor_c::_first_byte");
  zknet_single_socket_c* stream = _socket->single_stream();
  if (!stream) return _finish();
  unsigned char first = 0;
  uint64_t n = 1;
  const int32_t rc = stream->recv_now(&n, &first);
  if (rc == zknet_timeout) return result_t::waits;
  if (rc != zknet_ok) {
    ZKTR_PRINT(rc == zknet_connection_closed || rc == zknet_connection_reset ? TR_NOTE : TR_ERROR,
               "%s is closed due to Error %s(%d)\n", _peer, zknet_n::status_text(rc), rc);
    return _finish();
  }
  _socket->set_kind_byte(first);
  if (first != 0 && first != 1) {
    // A trace-control line: one of the few threads that serve them takes
    // the connection, or it is closed here.
    _delist();
    zknet_server_c::serve_trace_control(*_socket, static_cast<char>(first));
    return _finish();
  }
  _steps.begin();
  _phase = phase_t::steps;
  _new_step(now_ms());
  return result_t::finished;  // go on
}

zknet_handshake_executor_c::result_t zknet_handshake_executor_c::_run_steps() {
  ZKTR_ENTRY("zknet_handshake_executor_c::_run_steps");
  zknet_single_socket_c* stream = _socket->single_stream();
  if (!stream) return _finish();
  unsigned char buffer[1024];
  for (;;) {
    std::string& out = _steps.output();
    if (!out.empty()) {
      const int32_t rc = stream->send_all(out.data(), out.size());
      if (rc != zknet_ok) {
        ZKTR_PRINT(TR_ERROR, "%s didn't pass handshake due to Error %s(%d)\n", _peer, zknet_n::status_text(rc), rc);
        return _finish();
      }
      out.clear();
    }
    if (_steps.step() == handshake_n::accept_steps_c::at_failed) {
      const int32_t rc = _steps.error();
      ZKTR_PRINT(TR_ERROR, "%s didn't pass handshake due to Error %s(%d)\n", _peer, zknet_n::status_text(rc), rc);
      return _finish();
    }
    if (_steps.step() == handshake_n::accept_steps_c::at_done) {
      _socket->set_proven(_steps.proven() || !engine_proof_n::enabled());
      stream->set_binding(_steps.binding());
      // From here on the peer has said all it has to: no bound of the
      // waiting handshakes applies to it any more.
      _delist();
      return _decide();
    }
    uint64_t n = _steps.wanted() < sizeof buffer ? _steps.wanted() : sizeof buffer;
    const int32_t rc = stream->recv_now(&n, buffer);
    if (rc == zknet_timeout) return result_t::waits;
    if (rc != zknet_ok) {
      const int32_t code = _steps.read_failed(rc);
      ZKTR_PRINT(TR_ERROR, "%s didn't pass handshake due to Error %s(%d)\n", _peer, zknet_n::status_text(code),
                 code);
      return _finish();
    }
    const auto before = _steps.step();
    _steps.feed(buffer, static_cast<size_t>(n));
    if (_steps.step() != before) _new_step(now_ms());
  }
}

zknet_handshake_executor_c::result_t zknet_handshake_executor_c::_decide() {
  ZKTR_ENTRY("zknet_handshake_executor_c::_decide");
  // The receiver's choice may wait (a held connection is probed): it takes
  // no slot of the handshake steps.
  _release_run();
  bool tls = false, ciphers_user_configured = false, peer_kind = false, multi_stream = false;
  utl_stream_c response, ciphers;
  const bool local = zknet_server_c::is_local_host(_socket->remote_ip);
  const char* text = _steps.greeting().c_str();
  const bool trace_greeting = strcmp(text, zktr_remote_proc_c::greeting) == 0;
  if (trace_greeting || strcmp(text, zknet_receiver_manager_c::runtime_info_greeting) == 0) {
    // The engine's objects and its trace are for the local host only, a few
    // connections at a time.
    if (!local) {
    } else if (zknet_diagnostic_receivers() >= zknet_receiver_manager_c::max_diagnostic_connections) {
      ZKTR_PRINT(TR_WARNING, "%s is refused: %u diagnostic connections are being served\n", _peer,
                 static_cast<unsigned>(zknet_diagnostic_receivers()));
      response << "Too many diagnostic connections";
    } else if (trace_greeting) {
      auto* receiver = new trace_proc_receiver_c;
      receiver->set_may_change(zknet_server_c::peer_is_local_root(*_socket));
      _receiver = receiver;
      _made_here = true;
      response << "ZKTR Remote request";
    } else {
      _receiver = new runtime_info_receiver_c;
      _made_here = true;
      response << "Runtime Info Remote request";
    }
  } else {
    _receiver = _manager->_on_new_connection(_socket, text, response, &_own_thread, &_start_receiving);
    z_connect_data_c cd;
    if (cd.from_string(text)) {
      _additional = cd.prod == z_connect_data_c::prod_additional_stream;
      _streams = cd.number_of_streams;
      // Between engines TLS is this side's rule too, not the peer's choice alone.
      tls = cd.enable_ssl || (engine_proof_n::engine_kind(cd.prod) && engine_proof_n::tls_between_engines());
      if (tls) {
        ciphers_user_configured = cd.ssl_ciphers_user_config;
        ciphers << cd.ssl_ciphers;
        peer_kind = cd.prod == z_connect_data_c::prod_management || cd.prod == z_connect_data_c::prod_replication;
      }
      multi_stream = cd.multi_streams;
    }
  }

  if (!_receiver) {
    _manager->_send_accept_status(_socket, response.c_str(), _peer, nullptr, false, false, false, "", false);
    return _finish();
  }
  // Found before the attachment: a receiver may delete itself once it ends.
  _nat = _made_here ? nullptr : nat_manager_c::connection_of(_receiver);
  bool attached = false;
  {
    mtk_lock_c attach(&_receiver->attach_lock());
    if (!_additional) {
      // A command waiting on a re-attached NAT control connection may get its
      // answer on this socket.
      _receiver->detach_socket();
      _turn = _receiver->take_first_stream_turn();
      // Kept by the attachment of the first stream.
      _receiver->socket().set_multi_stream(multi_stream);
    }
    // With TLS the status goes now and the TLS accept follows in steps;
    // the attachment comes after it, under the lock again.
    if (_manager->_send_accept_status(_socket, response.c_str(), _peer, _receiver, false, _additional,
                                      ciphers_user_configured, ciphers.c_str(), peer_kind, tls)) {
      if (!tls) {
        _attach_now();
        attached = true;
      }
    } else {
      tls = false;
    }
  }
  if (tls) {
    zknet_single_socket_c* stream = _socket->single_stream();
    const int32_t rc =
        stream ? stream->ssl_accept_begin(ciphers_user_configured, ciphers.c_str(), peer_kind) : zknet_bad_socket;
    if (rc == zknet_ok) {
      _phase = phase_t::tls;
      _new_step(now_ms());
      return result_t::finished;  // go on
    }
    ZKTR_PRINT(TR_ERROR, "Unable to send acception status for %s, error=%s(%d)\n", _peer, zknet_n::status_text(rc),
               rc);
  }
  _after_attach(attached);
  return _finish();
}

zknet_handshake_executor_c::result_t zknet_handshake_executor_c::_tls_step() {
  ZKTR_ENTRY("zknet_handshake_executor_c::_tls_step");
  zknet_single_socket_c* stream = _socket->single_stream();
  bool want_write = false;
  const int32_t rc = stream ? stream->ssl_accept_step(&want_write) : zknet_bad_socket;
  if (rc == zknet_timeout) {
    // Room to send is all but always there; the select thread watches reads only.
    if (want_write) zknet_n::wait_socket(stream->handle(), true, 10);
    return want_write ? result_t::finished : result_t::waits;
  }
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to send acception status for %s, error=%s(%d)\n", _peer, zknet_n::status_text(rc),
               rc);
    _after_attach(false);
    return _finish();
  }
  if (stream->binds()) {
    // The proof holds on this channel before anything is attached.
    _phase = phase_t::binding;
    _new_step(now_ms());
    return result_t::finished;  // go on
  }
  _attach();
  return _finish();
}

zknet_handshake_executor_c::result_t zknet_handshake_executor_c::_binding_step() {
  ZKTR_ENTRY("zknet_handshake_executor_c::_binding_step");
  zknet_single_socket_c* stream = _socket->single_stream();
  bool want_write = false;
  const int32_t rc = stream ? stream->bind_accept_step(&want_write) : zknet_bad_socket;
  if (rc == zknet_timeout) {
    if (want_write) zknet_n::wait_socket(stream->handle(), true, 10);
    return want_write ? result_t::finished : result_t::waits;
  }
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "%s is refused: its deployment proof does not hold on its TLS channel\n", _peer);
    _after_attach(false);
    return _finish();
  }
  _attach();
  return _finish();
}

void zknet_handshake_executor_c::_attach() {
  ZKTR_ENTRY("zknet_handshake_executor_c::_attach");
  bool attached = false;
  {
    mtk_lock_c attach(&_receiver->attach_lock());
    // The peer's newer first stream replaces this one, whichever attached first.
    if (_additional || _receiver->is_newest_first_stream(_turn)) {
      if (!_additional && _receiver->is_connected()) _receiver->detach_socket();
      _attach_now();
      attached = true;
    } else {
      ZKTR_PRINT(TR_ERROR, "A newer first stream replaces %s on its receiver\n", _peer);
    }
  }
  _after_attach(attached);
}

void zknet_handshake_executor_c::_after_attach(bool attached) {
  zknet_duplex_c* receiver = _receiver;
  _receiver = nullptr;
  if (!receiver) return;
  if (_made_here) {
    // The diagnostic receivers belong to their connection once attached.
    auto* diagnostic = static_cast<diagnostic_receiver_c*>(receiver);
    if (attached) return;
    delete diagnostic;
    return;
  }
  // A dialled-back NAT connection is its sender's to take only from here on;
  // not attached, its pool lets it go.
  if (nat_manager_c::attach_ended(_nat, attached)) return;
  if (!attached) _manager->_on_not_attached(receiver);
}

void zknet_handshake_executor_c::run_to_end() {
  for (;;) {
    if (advance() == result_t::finished) return;
    const int64_t left = _due_ms.load() - now_ms();
    if (left > 0) zknet_n::wait_socket(get_socket(), false, left < 1000 ? left : 1000);
  }
}

}  // namespace

void zknet_accept_state_s::_unlink(uint32_t ip, place_s& place) {
  if (!place.listed) return;
  live.erase(place.all);
  auto own = per_address.find(ip);
  if (own != per_address.end()) {
    own->second.erase(place.own);
    if (own->second.empty()) per_address.erase(own);
  }
  place.listed = false;
}

void zknet_accept_state_s::_evict(zknet_handshake_executor_c* h, const char* why) {
  if (!h->place().listed) return;
  _unlink(h->remote_ip(), h->place());
  h->evict(why);
}

void zknet_accept_state_s::enlist(zknet_handshake_executor_c* h, uint32_t ip, place_s& place) {
  ZKTR_ENTRY("zknet_accept_state_s::enlist");
  std::lock_guard<std::mutex> lock(live_lock);
  list_t& own = per_address[ip];
  if (own.size() >= zknet_receiver_manager_c::max_handshakes_per_address) {
    ZKTR_PRINT(TR_WARNING, "%s is closed: its address has %u handshakes under way\n", own.front()->peer(),
               static_cast<unsigned>(own.size()));
    _evict(own.front(), "its address has too many handshakes under way");
  }
  if (live.size() >= zknet_receiver_manager_c::max_handshakes) {
    ZKTR_PRINT(TR_WARNING, "%s is closed: %u handshakes are under way\n", live.front()->peer(),
               static_cast<unsigned>(live.size()));
    _evict(live.front(), "too many handshakes are under way");
  }
  list_t& mine = per_address[ip];  // the eviction may have emptied and dropped it
  place.all = live.insert(live.end(), h);
  place.own = mine.insert(mine.end(), h);
  place.listed = true;
}

void zknet_accept_state_s::delist(uint32_t ip, place_s& place) {
  std::lock_guard<std::mutex> lock(live_lock);
  _unlink(ip, place);
}

void zknet_accept_state_s::close_all() {
  std::lock_guard<std::mutex> lock(live_lock);
  while (!live.empty()) _evict(live.front(), "the engine stops accepting");
}

zknet_receiver_manager_c::zknet_receiver_manager_c() : _state(new zknet_accept_state_s) {}

zknet_receiver_manager_c::~zknet_receiver_manager_c() {
  ZKTR_ENTRY("zknet_receiver_manager_c::~zknet_receiver_manager_c");
  _wait_for_handshakes();
  delete _server;
  delete _state;
}

bool zknet_receiver_manager_c::accept_interrupted() { return transport_env().accept_interrupted.load(); }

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

size_t zknet_receiver_manager_c::handshakes_under_way() const {
  std::lock_guard<std::mutex> lock(_state->live_lock);
  return _state->live.size();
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
  while (!transport_env().accept_interrupted.load()) {
    zknet_socket_c* socket = server->zk_accept();
    if (transport_env().accept_interrupted.load()) {
      delete socket;
      break;
    }
    if (!socket) continue;
    _handshake_started();
    auto* executor = new zknet_handshake_executor_c(socket, this, _state, true);
    zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
    if (pool) {
      pool->insert_handshake(executor);
    } else {
      delete executor;
      _handshake_finished();
    }
  }
  // A handshake under way attaches to a receiver that a scenario owns and
  // the engine frees once it stops accepting: none runs on behind the loop.
  _state->close_all();
  _wait_for_handshakes();
  std::lock_guard<std::mutex> lock(_state->server_lock);
  _port = 0;
  delete _server;
  _server = nullptr;
  return true;
}

void zknet_receiver_manager_c::_on_not_attached(zknet_duplex_c*) {}

void zknet_receiver_manager_c::_interrupt() {
  ZKTR_ENTRY("zknet_receiver_manager_c::_interrupt");
  transport_env().accept_interrupted = true;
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
  zknet_handshake_executor_c handshake(socket, this, _state, false);
  handshake.run_to_end();
}

bool zknet_receiver_manager_c::_send_accept_status(zknet_socket_c* socket, const char* response, const char* peer,
                                                   zknet_duplex_c* receiver, bool tls, bool additional_stream,
                                                   bool ciphers_user_configured, const char* cipher_list,
                                                   bool peer_kind, bool tls_follows) {
  ZKTR_ENTRY("zknet_receiver_manager_c::_send_accept_status");
  const char* sent = response && *response ? response : "Undefined Response";
  const bool with_tls = tls || tls_follows;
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
    if (with_tls && (!multi || !additional_stream)) {
      init_tls = true;
      status = multi ? zknet_ok_multi_sockets_ssl : zknet_ok_ssl;
    } else if (multi && !additional_stream) {
      status = zknet_ok_multi_sockets;
    }
    if (init_tls || with_tls) ssl_init_once();
    rc = socket->send_acception_status(status, sent);
    if (rc == zknet_ok && tls)
      rc = socket->single_stream() ? socket->single_stream()->ssl_accept(ciphers_user_configured, cipher_list, peer_kind)
                                   : zknet_bad_socket;
  }
  if (rc != zknet_ok)
    ZKTR_PRINT(TR_ERROR, "Unable to send acception status for %s, error=%s(%d)\n", peer, zknet_n::status_text(rc), rc);
  return receiver != nullptr && rc == zknet_ok;
}

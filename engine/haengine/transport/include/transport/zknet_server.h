// The engine's listening socket, which also serves the local trace-control
// line on the same port, and the client side of outgoing engine connections.
#pragma once
#include <cstdint>

#include "transport/zknet_socket.h"

class utl_stream_c;
struct zknet_proxy_setting_s;

class zknet_server_c {
 public:
  zknet_server_c() = default;
  virtual ~zknet_server_c();
  zknet_server_c(const zknet_server_c&) = delete;
  zknet_server_c& operator=(const zknet_server_c&) = delete;

  // Listens on all local addresses; port 0 takes a free one (see port()).
  int32_t init(uint16_t port);
  void close();
  zknet_socket_c* zk_accept();
  // Trace-control lines are served by at most this many threads at once;
  // a connection beyond them is closed at once.
  static constexpr int max_trace_control_threads = 4;
  // Threads serving trace-control lines now.
  static int trace_control_threads();

  // Reads the first byte; true when the connection is a trace-control
  // request: then it is served on one of the trace-control threads (the
  // object no longer owns the socket) or, with all of them busy, left to the
  // caller to close.
  bool _external_connection(zknet_socket_c* conn, int32_t* code);
  // Takes a connection whose first byte was given over to a trace-control
  // thread; false (the caller closes it) when all are busy.
  static bool serve_trace_control(zknet_socket_c& conn, char first);
  // Serves one trace-control line to a peer on the local host within the
  // handshake's step time; the line changes trace settings only when the
  // peer's process runs as root (otherwise it may only read).
  static void on_telnet_dadevav_reques(zknet_socket_c* conn, char first);
  static void on_telnet_dadevav_reques(zknet_socket_c* conn, char first, bool may_change);
  // Whether the peer of a connection from this host runs as root.
  static bool peer_is_local_root(zknet_socket_c& conn);
  // The peer is on the local host (127.0.0.0/8).
  static bool is_local_host(uint32_t remote_ip) { return (remote_ip >> 24) == 127; }

  zk_socket_t listening_socket() const { return _socket; }
  uint16_t port() const { return _port; }

 private:
  zk_socket_t _socket = zk_invalid_socket;
  uint16_t _port = 0;
  uint16_t _asked_port = 0;
};

// While it lives, a TCP connect made on this thread also ends, with
// zknet_closed_by_application, as soon as fd (an eventfd or a pipe's reading
// end, owned by the caller) is readable: an interrupt ends a connect to an
// unreachable peer at once instead of after the system's time-out.
class zknet_connect_interrupt_scope_c {
 public:
  explicit zknet_connect_interrupt_scope_c(int fd);
  ~zknet_connect_interrupt_scope_c();
  zknet_connect_interrupt_scope_c(const zknet_connect_interrupt_scope_c&) = delete;
  zknet_connect_interrupt_scope_c& operator=(const zknet_connect_interrupt_scope_c&) = delete;
  // This thread's descriptor, -1 outside a scope.
  static int fd();

 private:
  int _previous;
};

// While it lives, every TCP connect made on this thread gives a silent peer
// up within limit_ms (bound_liveness, idle_s the idle time before probes),
// and waits at most idle_s for the peer's answer: a peer unreachable a
// moment is tried again soon, not after the system's back-off.
class zknet_connect_liveness_scope_c {
 public:
  zknet_connect_liveness_scope_c(uint32_t idle_s, uint32_t limit_ms);
  ~zknet_connect_liveness_scope_c();
  zknet_connect_liveness_scope_c(const zknet_connect_liveness_scope_c&) = delete;
  zknet_connect_liveness_scope_c& operator=(const zknet_connect_liveness_scope_c&) = delete;

 private:
  uint32_t _previous_idle_s, _previous_limit_ms;
};

class zknet_client_c {
 public:
  static int32_t _tcp_connect(zk_socket_t* out, uint32_t remote_ip, uint16_t remote_port, uint32_t* local_ip,
                              uint16_t* local_port, const zknet_proxy_setting_s* proxy, bool with_timeout);
  static zknet_socket_c* connect_socket(int32_t* code, uint32_t remote_ip, uint16_t remote_port,
                                        const zknet_proxy_setting_s* proxy);
  static int32_t can_connect(uint32_t remote_ip, uint16_t remote_port, const zknet_proxy_setting_s* proxy);
  static zknet_socket_c* zk_connect(int32_t* code, uint32_t remote_ip, uint16_t remote_port,
                                    const char* connect_data, utl_stream_c* description, uint64_t chunk_length,
                                    const zknet_proxy_setting_s* proxy, bool with_timeout);
  static int32_t _zk_multi_connect(const char* connect_data, zknet_socket_c* conn, bool multi_stream,
                                   const zknet_proxy_setting_s* proxy, bool with_timeout);
  static void prepare_connect_data(utl_stream_c& text, uint32_t* streams, uint32_t remote_ip,
                                   uint16_t remote_port);
};

/*
 * Opens TCP connections from both ends: a server that listens and accepts, and a client that
 * connects, runs the handshake and then adds TLS and further streams. On the accepted side the
 * first byte decides the path: 0 or 1 is left to the engine protocol, and another value goes to a
 * short-lived trace-control thread that answers one line. The client path runs from _tcp_connect
 * through connect_handshake to start_tls, and repeats that for each additional stream.
 * Thread-local values set by scope objects shape the connects made on the same thread. Addresses
 * and ports are kept in host byte order outside the socket calls.
 */
#include "transport/zknet_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "mtk/thread.h"
#include "platform/socket_error.h"
#include "platform/socket_peer.h"
#include "tlog/zktr.h"
#include "tlog/zktr_remote.h"
#include "transport/engine_proof.h"
#include "transport/ssl_utility.h"
#include "transport/z_connect_data.h"
#include "transport/zknet_proxy.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/mono_clock.h"
#include "utl/stream.h"
#include "utl/utl_n.h"

namespace {

// Must follow the failed system call directly, because it translates the current errno and a trace
// print or a close in between could replace it.
int32_t server_socket_status() {
  plat::wsa_set_last_error_from_errno();
  return zknet_n::get_last_error();
}

// A trace-control connection: the accepted connection plus its first byte.
class trace_connection_c : public zknet_socket_c {
 public:
  // Starts with no socket; serve_trace_control fills it through take_over, so that the accepted
  // connection can outlive the caller's object and belong to the thread.
  explicit trace_connection_c(char first) : zknet_socket_c(zk_invalid_socket, 0, 0, 0, 0, 65536), first_char(first) {}
  char first_char;
};

// Counts reserved places, not running threads: serve_trace_control adds one before it creates the
// thread, and the thread function gives it back at its end.
std::atomic<int> g_trace_threads{0};

// Owns the connection it is given. The connection is deleted before the count falls, so a place is
// not reused while its socket is still open.
void external_connection_thread(void* arg) {
  auto* conn = static_cast<trace_connection_c*>(arg);
  zknet_server_c::on_telnet_dadevav_reques(conn, conn->first_char);
  delete conn;
  --g_trace_threads;
}

// One byte of a trace-control line before the deadline: ok, or the error
// (29 once the time is up).
int32_t read_byte(zknet_socket_c* conn, char* c, int64_t deadline_ms) {
  for (;;) {
    uint64_t n = 1;
    const int32_t rc = conn->recv_single(&n, c, false);
    // Success needs exactly one byte: ok with n == 1 is ok, ok with n == 0 is turned into a
    // time-out, and another error passes through unchanged.
    if (rc != zknet_timeout) return rc == zknet_ok && n == 1 ? zknet_ok : rc == zknet_ok ? zknet_timeout : rc;
    if (mono_clock_n::now_ms() >= deadline_ms) return zknet_timeout;
  }
}

}  // namespace

int zknet_server_c::trace_control_threads() { return g_trace_threads.load(); }

// The uid starts at 1, so a lookup that does not fill it in cannot read as root. The address test
// comes first, and a connection without a single stream gives false.
bool zknet_server_c::peer_is_local_root(zknet_socket_c& conn) {
  zknet_single_socket_c* stream = conn.single_stream();
  uint32_t uid = 1;
  return is_local_host(conn.remote_ip) && stream && plat::loopback_peer_uid(stream->handle(), &uid) && uid == 0;
}

// Returns false, with conn untouched, when the limit of served connections is reached. On true the
// socket has moved to a new object that the thread deletes.
bool zknet_server_c::serve_trace_control(zknet_socket_c& conn, char first) {
  ZKTR_ENTRY("zknet_server_c::serve_trace_control");
  int busy = g_trace_threads.load();
  do {
    if (busy >= max_trace_control_threads) {
      ZKTR_PRINT(TR_WARNING, "Trace-control connection from %s is closed: %d are being served\n",
                 conn.remote_address_text(), busy);
      return false;
    }
  } while (!g_trace_threads.compare_exchange_weak(busy, busy + 1));
  auto* trace = new trace_connection_c(first);
  trace->take_over(conn);
  // From here the thread function owns trace and may already have deleted it, so nothing after
  // this line may use it.
  delete new mtk_thread_c(external_connection_thread, trace, "External Connection", 0);
  return true;
}

zknet_server_c::~zknet_server_c() { close(); }

// Clearing the asked port as well makes the next init bind anew: init's shortcut needs a port
// other than 0 that equals the asked one.
void zknet_server_c::close() {
  zknet_n::close_socket(_socket);
  _port = 0;
  _asked_port = 0;
}

// Asking again for the same non-zero port keeps the present listener. Port 0 lets the system
// choose, so a second init(0) closes the first listener and gets a new port. A failure after the
// socket is created closes it again, which leaves both port fields at 0.
int32_t zknet_server_c::init(uint16_t port) {
  ZKTR_ENTRY("zknet_server_c::init");
  if (_socket != zk_invalid_socket && port != 0 && port == _asked_port) return zknet_ok;
  close();
  _socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_socket < 0) {
    _socket = zk_invalid_socket;
    int32_t rc = server_socket_status();
    ZKTR_PRINT(TR_ERROR, "socket has failed, err=%s\n", zknet_n::status_text(rc));
    return rc;
  }
  check_tcp_win_size(_socket);
  int on = 1;
  if (setsockopt(_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    ZKTR_PRINT(TR_ERROR, "Error %s in setsockopt: SO_KEEPALIVE\n", strerror(errno));
  // Has to come before the bind. It lets a restarted server take its port again while connections
  // of the previous run are still in TIME_WAIT.
  setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The status is taken before close, which makes system calls of its own and could overwrite
    // errno.
    int32_t rc = server_socket_status();
    ZKTR_PRINT(TR_ERROR, "bind has failed, err=%s\n", zknet_n::status_text(rc));
    close();
    return rc;
  }
  // A burst of connections (or a flood of silent ones) must not fill the
  // queue and make the kernel drop a new peer's connection attempts.
  if (listen(_socket, SOMAXCONN) != 0) {
    int32_t rc = server_socket_status();
    ZKTR_PRINT(TR_ERROR, "listen has failed, err=%s\n", zknet_n::status_text(rc));
    close();
    return rc;
  }
  socklen_t len = sizeof addr;
  // Reads back the port actually bound. After init(0) _port holds the system's choice, for example
  // 40123, while _asked_port stays 0.
  getsockname(_socket, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _asked_port = port;
  return zknet_ok;
}

// Waits for one connection and returns it as a new object that the caller must delete, or nullptr
// on failure. It does no handshake and reads nothing.
zknet_socket_c* zknet_server_c::zk_accept() {
  ZKTR_ENTRY("zknet_server_c::zk_accept");
  if (_socket == zk_invalid_socket) {
    ZKTR_PRINT(TR_ERROR, "Bad inp. socket value, err=%s\n", zknet_n::status_text(zknet_server_not_initialized));
    return nullptr;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  zk_socket_t s;
  do {
    s = accept4(_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) {
    ZKTR_PRINT(TR_ERROR, "accept has failed, err=%s\n", zknet_n::status_text(server_socket_status()));
    return nullptr;
  }
  check_tcp_win_size(s);
  set_no_delay(s);
  // The stream code does its own waiting with short polls, so a read or write on the accepted
  // socket must not block by itself.
  zknet_n::set_nonblocking(s, true);
  sockaddr_in mine{};
  len = sizeof mine;
  // The listener is bound to the wildcard address, so the local address the peer really reached is
  // known from the accepted socket alone.
  getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len);
  return new zknet_socket_c(s, ntohl(mine.sin_addr.s_addr), _port, ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port),
                            zknet_n::config_chunk_length());
}

// Reads the first byte and sorts the connection. False with an ok code means that the engine
// handshake should go on, false with another code means that no byte came, and true means that the
// byte belonged to trace control. True is also the result when serve_trace_control had no place
// free; conn then still holds its socket.
bool zknet_server_c::_external_connection(zknet_socket_c* conn, int32_t* code) {
  ZKTR_ENTRY("zknet_server_c::_external_connection");
  unsigned char first = 0;
  int32_t rc = zknet_timeout;
  // rc begins as a time-out so that the loop is entered. A time-out is the one result that is
  // tried again, and the last one is handed out in code.
  for (int reads = 0; reads < 97 && rc == zknet_timeout; ++reads) {
    uint64_t n = 1;
    rc = conn->recv_single(&n, &first, true);
  }
  *code = rc;
  if (rc != zknet_ok) return false;
  // The byte is stored because it is already consumed, and the later handshake steps choose the
  // current or the legacy exchange by it.
  conn->set_kind_byte(first);
  if (first == 0 || first == 1) return false;
  serve_trace_control(*conn, static_cast<char>(first));
  return true;
}

void zknet_server_c::on_telnet_dadevav_reques(zknet_socket_c* conn, char c) {
  on_telnet_dadevav_reques(conn, c, peer_is_local_root(*conn));
}

void zknet_server_c::on_telnet_dadevav_reques(zknet_socket_c* conn, char c, bool may_change) {
  ZKTR_ENTRY("zknet_server_c::on_telnet_dadevav_reques");
  // Trace control is for the local host only: others get no answer.
  if (!is_local_host(conn->remote_ip)) return;
  // The whole line within one step's time: a thread of the few is never
  // held for long by a peer that trickles its bytes.
  const int64_t deadline = mono_clock_n::now_ms() + int64_t(zknet_socket_c::handshake_step_timeout()) * 1000;
  const char key = zktr_remote_proc_c::key_string[0];
  // Up to 30 blanks may come before the key character. When the limit is reached c is still a
  // blank and the key test below ends the connection.
  for (int reads = 0; (c == ' ' || c == '\t') && reads < 30; ++reads) {
    const int32_t rc = read_byte(conn, &c, deadline);
    if (rc != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "\nTelnet connection from %s has received en error = \"%s\"\n",
                 conn->remote_address_text(), zknet_n::status_text(rc));
      return;
    }
  }
  if (c != key) {
    ZKTR_PRINT(TR_ERROR, "\nTelnet connection from %s has received invalid first char \"%c\"\n",
               conn->remote_address_text(), c);
    return;
  }
  std::string request(1, c);
  for (;;) {
    char d = 0;
    if (read_byte(conn, &d, deadline) != zknet_ok) return;
    if (d == '\0' || d == '\n' || d == '\r') break;
    // A second key character ends the request only after at least two characters. With K as the
    // key, "KabK" gives the request "Kab", while in "KK" the second K is appended, because the
    // size is then 1, and the line end closes it.
    if (d == key && request.size() >= 2) break;
    // A request holds at most 1023 characters. One more before the line end drops the connection
    // without an answer.
    if (request.size() >= 1023) {
      ZKTR_PRINT(TR_ERROR, "Data receved from %s is too long\n", conn->remote_address_text());
      return;
    }
    request += d;
  }
  std::string reply;
  // The key character twice and nothing else asks for the proxy address; other text goes to the
  // trace processor together with the right to change settings.
  if (request.size() == 2 && request[0] == key && request[1] == key) {
    utl_stream_c proxy;
    utl_n::get_proxy_address(proxy);
    reply = proxy.c_str();
  } else {
    zktr_remote_proc_c proc;
    reply = proc.process_received_string(request.c_str(), conn->remote_address_text(), may_change);
  }
  // The terminator is sent too, so even an empty reply puts one byte on the wire.
  uint64_t n = reply.size() + 1;
  int32_t rc = conn->send_single(&n, reply.c_str());
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Unable to send \"%s\" back to %s, err=%s\n", reply.c_str(), conn->remote_address_text(),
               zknet_n::status_text(rc));
    return;
  }
  ZKTR_PRINT(TR_DEBUG, "OK string \"%s\" is sent back to %s\n", reply.c_str(), conn->remote_address_text());
  // A close with the peer's bytes unread (the "\n" after a "\r", say) resets
  // the connection and can drop the reply still queued. So the reply is
  // followed by our end of the stream, and what the peer still sends is read
  // until it closes (a few one-second waits, or 64 KiB, for one that does not).
  if (zknet_single_socket_c* s = conn->single_stream(); s && s->handle() != zk_invalid_socket)
    ::shutdown(s->handle(), SHUT_WR);
  for (int reads = 0, waits = 0; waits < 5 && reads < 256; ++reads) {
    char rest[256];
    uint64_t k = sizeof rest;
    rc = conn->recv_single(&k, rest, false);
    if (rc == zknet_timeout) ++waits;
    else if (rc != zknet_ok) break;
  }
}

// ---- client ----

namespace {

// Read by _tcp_connect on the same thread; -1 means that nothing can interrupt the connect. Being
// thread-local, it needs no lock and does not reach connects made by other threads.
thread_local int t_connect_interrupt_fd = -1;
thread_local uint32_t t_liveness_idle_s = 0;
thread_local uint32_t t_liveness_limit_ms = 0;  // 0: the system's times

// Waits for a non-blocking connect to end: zknet_ok once the socket is
// writable, zknet_timeout after timeout_ms (-1: none), zknet_closed_by_application
// when the interrupt descriptor is readable, else the wait's error.
int32_t wait_connect_end(zk_socket_t s, int64_t timeout_ms, int interrupt_fd) {
  pollfd p[2] = {{s, POLLOUT, 0}, {interrupt_fd, POLLIN, 0}};
  // Without an interrupt descriptor the second entry is left out of the poll.
  const nfds_t n = interrupt_fd >= 0 ? 2 : 1;
  const int64_t end = mono_clock_n::now_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      // The time left is computed afresh on each pass, so repeated signals cannot stretch the
      // wait. With -1 the poll has no limit.
      const int64_t left = end - mono_clock_n::now_ms();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    const int r = ::poll(p, n, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return zknet_n::get_last_error();
    // Tested before the socket, so an interrupt wins when both are ready at once.
    if (n == 2 && p[1].revents) return zknet_closed_by_application;
    if (r == 0) return zknet_timeout;
    // Ready does not mean connected: a refused connect also ends the poll, so the caller must
    // still read SO_ERROR.
    return zknet_ok;
  }
}

}  // namespace

// Installs the descriptor for this thread and remembers the former one, so scopes can nest. They
// must end on the same thread and in reverse order for the right value to come back. The scope
// does not close the descriptor.
zknet_connect_interrupt_scope_c::zknet_connect_interrupt_scope_c(int fd) : _previous(t_connect_interrupt_fd) {
  t_connect_interrupt_fd = fd;
}

zknet_connect_interrupt_scope_c::~zknet_connect_interrupt_scope_c() { t_connect_interrupt_fd = _previous; }

int zknet_connect_interrupt_scope_c::fd() { return t_connect_interrupt_fd; }

// Works as the interrupt scope does, for a pair of values. A limit of 0 switches the bounds off
// for connects inside the scope, whatever an outer scope has set.
zknet_connect_liveness_scope_c::zknet_connect_liveness_scope_c(uint32_t idle_s, uint32_t limit_ms)
    : _previous_idle_s(t_liveness_idle_s), _previous_limit_ms(t_liveness_limit_ms) {
  t_liveness_idle_s = idle_s;
  t_liveness_limit_ms = limit_ms;
}

zknet_connect_liveness_scope_c::~zknet_connect_liveness_scope_c() {
  t_liveness_idle_s = _previous_idle_s;
  t_liveness_limit_ms = _previous_limit_ms;
}

// Creates a connected TCP socket, directly or through a proxy, and hands it out non-blocking. On
// failure the output stays the invalid socket and the descriptor made here is closed, so the
// caller has something to own only on zknet_ok. The local address outputs may be null.
int32_t zknet_client_c::_tcp_connect(zk_socket_t* out, uint32_t remote_ip, uint16_t remote_port,
                                     uint32_t* local_ip, uint16_t* local_port, const zknet_proxy_setting_s* proxy,
                                     bool with_timeout) {
  ZKTR_ENTRY("zknet_client_c::_tcp_connect");
  *out = zk_invalid_socket;
  if (remote_ip == 0) return zknet_bad_app_params;
  zk_socket_t s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    int32_t rc = server_socket_status();
    ZKTR_PRINT(TR_ERROR, "socket has failed, err=%s\n", zknet_n::status_text(rc));
    return rc;
  }
  check_tcp_win_size(s);
  set_no_delay(s);
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    ZKTR_PRINT(TR_ERROR, "Error %s in setsockopt\n", strerror(errno));
  // Set before the connect: the system's user time-out bounds its SYNs too.
  const uint32_t liveness_limit_ms = t_liveness_limit_ms;
  if (liveness_limit_ms != 0) bound_liveness(s, t_liveness_idle_s, liveness_limit_ms);
  if (cfg_value_c* v = cfg_find_value("BindSourceIP", nullptr)) {
    const char* ip = v->current_string();
    if (ip && *ip) {
      ZKTR_PRINT(TR_DEBUG, "Binding local host IP: %s\n", ip);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(utl_n::string_to_ip(ip));
      // A failed bind is only traced: the connect then goes on from an address the system picks.
      // The port in the structure is 0, so the system chooses that as well.
      if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ZKTR_PRINT(TR_DEBUG, "binding to the NIC %s err=%s\n", ip, zknet_n::status_text(server_socket_status()));
    }
  }
  uint32_t lip = 0;
  uint16_t lport = 0;
  if (proxy) {
    // The proxy code connects the socket itself. Whatever goes wrong there is reported as one
    // status, and the timed wait and the interrupt descriptor of the direct branch play no part.
    if (!zknet_proxy_c::establish_connection(*proxy, s, remote_ip, remote_port, &lip, &lport)) {
      ZKTR_PRINT(TR_ERROR, "Cannot connect to the proxy server %s:%d, %s\n", proxy->host.c_str(), proxy->port,
                 zknet_n::status_text(zknet_proxy_unreachable));
      zknet_n::close_socket(s);
      return zknet_proxy_unreachable;
    }
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(remote_ip);
    addr.sin_port = htons(remote_port);
    int32_t rc = zknet_ok;
    const int interrupt_fd = t_connect_interrupt_fd;
    int64_t wait_ms = with_timeout ? 5000 : -1;
    if (liveness_limit_ms != 0) {
      const int64_t idle_ms = static_cast<int64_t>(t_liveness_idle_s == 0 ? 1 : t_liveness_idle_s) * 1000;
      // The shorter limit wins. With a time-out and an idle time of 3 s this is min(5000, 3000) =
      // 3000 ms; without a time-out, 10 s gives 10000 ms. An idle time of 0 counts as one second.
      wait_ms = wait_ms < 0 ? idle_ms : std::min(wait_ms, idle_ms);
    }
    // The non-blocking way is taken when there is a time limit or an interrupt to watch. Otherwise
    // a plain blocking connect is enough.
    if (wait_ms >= 0 || interrupt_fd >= 0) {
      zknet_n::set_nonblocking(s, true);
      if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
          rc = server_socket_status();
        } else {
          // Without a time-out of its own the connect ends when the system
          // gives up, as a blocking one does.
          rc = wait_connect_end(s, wait_ms, interrupt_fd);
          if (rc == zknet_ok) {
            int err = 0;
            socklen_t len = sizeof err;
            // Fetches the connect's real result. It is put into errno because the status
            // translation reads it from there.
            getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
              errno = err;
              rc = server_socket_status();
            }
          }
        }
      }
      zknet_n::set_nonblocking(s, false);
    } else if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      rc = server_socket_status();
    }
    if (rc != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "connect has failed, err=%s\n", zknet_n::status_text(rc));
      zknet_n::close_socket(s);
      return rc;
    }
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(s, reinterpret_cast<sockaddr*>(&mine), &len);
    lip = ntohl(mine.sin_addr.s_addr);
    lport = ntohs(mine.sin_port);
  }
  if (local_ip) *local_ip = lip;
  if (local_port) *local_port = lport;
  // Applies to the proxied socket too: both branches must give the stream code a non-blocking
  // socket.
  zknet_n::set_nonblocking(s, true);
  *out = s;
  return zknet_ok;
}

// Makes the TCP connection without kind byte, handshake or TLS. The caller owns the returned
// object and has to run the rest itself.
zknet_socket_c* zknet_client_c::connect_socket(int32_t* code, uint32_t remote_ip, uint16_t remote_port,
                                               const zknet_proxy_setting_s* proxy) {
  zk_socket_t s;
  uint32_t lip = 0;
  uint16_t lport = 0;
  *code = _tcp_connect(&s, remote_ip, remote_port, &lip, &lport, proxy, false);
  if (*code != zknet_ok) return nullptr;
  return new zknet_socket_c(s, lip, lport, remote_ip, remote_port, zknet_n::config_chunk_length());
}

// Tests reachability at TCP level and drops the connection at once. The socket variable is set
// even on failure, as _tcp_connect begins by storing the invalid value.
int32_t zknet_client_c::can_connect(uint32_t remote_ip, uint16_t remote_port, const zknet_proxy_setting_s* proxy) {
  zk_socket_t s;
  int32_t rc = _tcp_connect(&s, remote_ip, remote_port, nullptr, nullptr, proxy, false);
  zknet_n::close_socket(s);
  return rc;
}

// Rewrites the connect data in place and reports the stream count. Text that does not parse is
// left as it is, and the configured count, or 1, is returned for it without the limits below.
void zknet_client_c::prepare_connect_data(utl_stream_c& text, uint32_t* streams, uint32_t remote_ip,
                                          uint16_t remote_port) {
  ZKTR_ENTRY("zknet_client_c::prepare_connect_data");
  uint32_t n = 1;
  if (cfg_value_c* v = cfg_find_value("NumberofStreams", nullptr)) n = v->as_uint();
  z_connect_data_c cd;
  if (!cd.from_string(text.c_str())) {
    *streams = n;
    return;
  }
  // A count in the connect data takes precedence over the configured one.
  if (cd.number_of_streams != 0) n = cd.number_of_streams;
  if (engine_proof_n::engine_kind(cd.prod) && engine_proof_n::tls_between_engines()) cd.enable_ssl = true;
  // Keeps the count between 1 and 10: 12 becomes 10, 4 stays 4, both with multi_streams set, and a
  // configured 0 becomes 1. The result goes back into the text so that the peer sees the same
  // number the caller uses.
  if (n >= 10) {
    n = 10;
    cd.multi_streams = true;
  } else if (n > 1) {
    cd.multi_streams = true;
  } else {
    n = 1;
  }
  cd.number_of_streams = n;
  cd.set_remote_ip(remote_ip);
  cd.set_remote_port(remote_port);
  cd.to_string(text, true);
  *streams = n;
}

namespace {

// Names the caller's ciphers only if the peer supports feature 5 and the connect data parses;
// otherwise the list is empty and ssl_connect leaves the context's own choice.
int32_t start_tls(zknet_socket_c* conn, zknet_single_socket_c* stream, const char* connect_data, bool from_store) {
  ssl_init_once();
  std::string ciphers;
  z_connect_data_c cd;
  if (conn->peer_supports(5) && connect_data && cd.from_string(connect_data)) ciphers = cd.ssl_ciphers.c_str();
  return stream->ssl_connect(ciphers.c_str(), from_store);
}

}  // namespace

// Builds a complete connection: TCP, handshake, TLS if agreed, then the additional streams. It
// returns an object the caller owns, or nullptr with the reason in code; each failing path deletes
// the half-built connection first. TLS on the first stream must succeed, while an additional
// stream that fails is skipped.
zknet_socket_c* zknet_client_c::zk_connect(int32_t* code, uint32_t remote_ip, uint16_t remote_port,
                                           const char* connect_data, utl_stream_c* description, uint64_t chunk,
                                           const zknet_proxy_setting_s* proxy, bool with_timeout) {
  ZKTR_ENTRY("zknet_client_c::zk_connect");
  utl_stream_c prepared;
  if (connect_data) prepared << connect_data;
  uint32_t streams = 1;
  prepare_connect_data(prepared, &streams, remote_ip, remote_port);
  bool from_store = false, engine_tls = false;
  {
    z_connect_data_c cd;
    if (connect_data && cd.from_string(connect_data)) {
      from_store = cd.prod == z_connect_data_c::prod_management || cd.prod == z_connect_data_c::prod_replication;
      engine_tls = engine_proof_n::engine_kind(cd.prod) && engine_proof_n::tls_between_engines();
    }
  }
  // The process's first TLS connection builds its client context (the TLS library's
  // set-up, the certificate and key read and checked: milliseconds). Built on a thread
  // of its own beside the TCP connect and the proof, which wait on the peer, it is
  // ready when the handshake starts; the contexts' lock keeps one build.
  std::thread early_ctx;
  if (engine_tls && ssl_utility_c::client_ctx_wanted_early(from_store)) {
    try {
      early_ctx = std::thread([from_store] {
        ssl_init_once();
        ssl_utility_c::get_client_ctx(from_store);
      });
    } catch (const std::system_error&) {
      // No thread: the handshake builds it, as it always could.
    }
  }
  // Joins the helper on each way out, early returns included; destroying a joinable std::thread
  // would end the process. It is declared after the thread, so it is destroyed before it.
  struct joined_s {
    std::thread& t;
    ~joined_s() {
      if (t.joinable()) t.join();
    }
  } joined{early_ctx};
  zk_socket_t s;
  uint32_t lip = 0;
  uint16_t lport = 0;
  *code = _tcp_connect(&s, remote_ip, remote_port, &lip, &lport, proxy, with_timeout);
  if (*code != zknet_ok) return nullptr;
  auto* conn = new zknet_socket_c(s, lip, lport, remote_ip, remote_port, chunk ? chunk : zknet_n::config_chunk_length());
  int32_t rc = conn->connect_handshake(prepared.c_str(), description, true);
  if (rc == zknet_versions_mismatch) {
    // A server of the legacy protocol: once more with kind byte 1.
    conn->close_with_error(zknet_versions_mismatch);
    rc = _tcp_connect(&s, remote_ip, remote_port, &lip, &lport, proxy, false);
    if (rc == zknet_ok) {
      conn->set_socket(s);
      // The failed handshake left an error on the connection, and while one is recorded each send
      // and receive gives up at once. It has to be cleared before the second handshake.
      conn->set_error(0);
      rc = conn->connect_handshake(prepared.c_str(), description, false);
    }
  }
  bool tls = false, multi = false;
  switch (rc) {
    case zknet_ok:
      break;
    case zknet_ok_multi_sockets:
      multi = true;
      break;
    case zknet_ok_ssl:
    case zknet_ok_ssl2:
      ZKTR_PRINT(TR_DEBUG, "Connection with %s enable security communication\n", conn->remote_address_text());
      tls = true;
      // Tells the two TLS answers apart for later use: 1 for the ssl2 status and 0 for the other
      // one.
      conn->single_stream()->set_status_flag(rc == zknet_ok_ssl2 ? 1 : 0);
      break;
    case zknet_ok_multi_sockets_ssl:
    case zknet_ok_multi_sockets_ssl2:
      tls = multi = true;
      conn->single_stream()->set_status_flag(rc == zknet_ok_multi_sockets_ssl2 ? 1 : 0);
      break;
    default:
      ZKTR_PRINT(TR_ERROR, "Connection with %s:%d didn't pass handshake due to Error %s(%d)\n",
                 conn->remote_address_text(), remote_port, zknet_n::status_text(rc), rc);
      delete conn;
      *code = rc;
      return nullptr;
  }
  if (engine_tls && !tls) {
    // An answer without TLS to an engine that asked for it: a host between
    // the two could have changed it, and the connection would go in clear.
    ZKTR_PRINT(TR_ERROR, "%s:%d answered without TLS, which this engine requires between engines (EngineTLS)\n",
               conn->remote_address_text(), remote_port);
    delete conn;
    *code = zknet_ssl_handshake_failed;
    return nullptr;
  }
  if (tls) {
    rc = start_tls(conn, conn->single_stream(), connect_data, from_store);
    if (rc != zknet_ok) {
      delete conn;
      *code = rc;
      return nullptr;
    }
  }
  if (multi) {
    conn->set_multi_stream(true);
    // Empties the single-stream place, which _zk_multi_connect uses for each stream it opens.
    conn->move_single_to_list();
    ZKTR_PRINT(TR_DEBUG, "Connection with %s:%d has totally %d multi sockets\n", conn->remote_address_text(),
               remote_port, static_cast<int>(streams));
    // Starts at 1 because the first stream is already up: with streams = 4 three more are tried.
    // One that fails is skipped and does not end the connection.
    for (uint32_t i = 1; i < streams; ++i) {
      if (_zk_multi_connect(connect_data ? prepared.c_str() : nullptr, conn, true, proxy, with_timeout) != zknet_ok)
        continue;
      zknet_single_socket_c* extra = conn->single_stream();
      // Takes the stream out of the connection before TLS starts, so that deleting it after a
      // failure leaves no stale pointer behind. append_stream gives it back on success.
      conn->set_single_stream(nullptr);
      if (tls && start_tls(conn, extra, connect_data, from_store) != zknet_ok) {
        delete extra;
        continue;
      }
      conn->append_stream(extra);
    }
  }
  conn->set_streams_number(multi ? streams : 1);
  *code = zknet_ok;
  return conn;
}

// Opens one more TCP stream to the same peer and runs its handshake. On success the stream is left
// in the connection's single-stream place for the caller to collect; on failure that place is
// empty and the stream is deleted.
int32_t zknet_client_c::_zk_multi_connect(const char* connect_data, zknet_socket_c* conn, bool multi,
                                          const zknet_proxy_setting_s* proxy, bool with_timeout) {
  ZKTR_ENTRY("zknet_client_c::_zk_multi_connect");
  zk_socket_t s;
  int32_t rc = _tcp_connect(&s, conn->remote_ip, conn->remote_port, nullptr, nullptr, proxy, with_timeout);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Fail to connect with %s:%d due to Error %s(%d)\n", conn->remote_address_text(),
               conn->remote_port, zknet_n::status_text(rc), rc);
    return rc;
  }
  utl_stream_c text;
  z_connect_data_c cd;
  if (connect_data && cd.from_string(connect_data)) {
    // Marks the stream in its connect data as an addition to a connection and not a new one; the
    // other values are sent as they were.
    cd.prod = z_connect_data_c::prod_additional_stream;
    cd.to_string(text, true);
  }
  auto* stream = new zknet_single_socket_c(s, conn, nullptr, true);
  conn->set_single_stream(stream);
  int32_t before = 0;
  // Remembers whether the connection had already failed, because the handshake below records its
  // own error there. Only an error that is new may be cleared afterwards, or an earlier failure
  // would be hidden.
  bool was_closed = conn->get_error(&before);
  rc = stream->connect_handshake(text.length() ? text.c_str() : nullptr, nullptr, multi);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Connection with %s:%d didn't pass handshake due to Error %s(%d)\n",
               conn->remote_address_text(), conn->remote_port, zknet_n::status_text(rc), rc);
    conn->set_single_stream(nullptr);
    delete stream;
    // The failure of one additional stream does not fail the connection.
    if (!was_closed) conn->set_error(0);
  }
  return rc;
}

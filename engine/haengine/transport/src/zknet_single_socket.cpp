/*
 * Moves bytes over one stream of a connection, plain or through TLS, and runs the handshake that
 * precedes them. send_single and recv_single pick the path by whether a session is installed,
 * send_all and _recv_long repeat them, and the handshake is built on those two. The accepting side
 * is a state machine without input or output of its own, driven by accept_handshake. TLS comes
 * after the handshake and may end with a binding exchange inside the session. Transfers share the
 * state lock, while installing or dropping a session takes it exclusively; the session lock covers
 * calls into OpenSSL. Errors are recorded on the owning connection, which stops its other streams
 * too.
 */
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/engine_version.h"
#include "platform/socket_error.h"
#include "platform/thread_id.h"
#include "tlog/zktr.h"
#include "handshake_steps.h"
#include "transport/engine_proof.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_clock.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/stream.h"
#include "transport_internal.h"

using transport_n::get32;
using transport_n::get64;
using transport_n::now_ms;
using transport_n::put32;
using transport_n::put64;
using zknet_clock_n::sleep_ms;

namespace {

// The greeting text both sides of the handshake fold into the challenge.
constexpr char greeting_text[] = "KeldraneTDX:HS";
static_assert(sizeof greeting_text - 1 == 14, "the greeting text has 14 characters");

constexpr int64_t send_limit_ms = 20000;
// A status description is a short text.
constexpr uint32_t max_description = 1024;
// Counts the terminator and is itself refused, so the longest connect data accepted is 1023 bytes,
// which is 1022 characters of text.
constexpr uint32_t max_connect_data = 1024;

// A send waits for the socket at most 20 seconds, and never longer than
// the connection's stall limit, so that the stall is noticed in time.
int64_t send_window_ms() {
  // A stall limit of 8000 ms gives a window of 8000, and one of 60000 gives 20000.
  int64_t stall = zknet_socket_c::send_stall_limit_ms();
  return stall < send_limit_ms ? stall : send_limit_ms;
}

// errno must still be that of the failed call. The TLS paths therefore put their saved value back
// before they call this.
int32_t socket_status() {
  plat::wsa_set_last_error_from_errno();
  return zknet_n::get_last_error();
}

const char* peer_text(zknet_socket_c* owner) { return owner ? owner->remote_address_text() : ""; }

// A length of 0 would divide the reorder threshold by zero, and a huge one
// lets a single chunk header size a stream's receive buffer.
bool peer_chunk_allowed(zknet_socket_c* owner, const char* peer, uint32_t chunk) {
  ZKTR_ENTRY("peer_chunk_allowed");
  if (zknet_n::chunk_length_allowed(chunk)) return true;
  ZKTR_PRINT(TR_ERROR, "%s's chunk length(%u) from %s is out of range. Connection rejected\n", peer, chunk,
             peer_text(owner));
  return false;
}

}  // namespace

// With from given, the session pointer is copied and no reference is added. Two objects then name
// one session, so one of them has to let go through release before both are destroyed.
zknet_single_socket_c::zknet_single_socket_c(zk_socket_t handle, zknet_socket_c* owner,
                                             zknet_single_socket_c* from, bool owns_socket)
    : _handle(handle), _owns_socket(owns_socket), _owner(owner) {
  if (from) {
    _status_flag = from->_status_flag;
    _tls = from->_tls;
  }
}

// Order matters: an unfinished accept session is freed first, then end_tls sends its closing
// record, which still needs the open socket, and the descriptor is closed last.
zknet_single_socket_c::~zknet_single_socket_c() {
  if (_accepting) SSL_free(_accepting);
  end_tls();
  if (_owns_socket) {
    zk_socket_t h = zk_invalid_socket;
    {
      std::lock_guard<std::mutex> l(_handle_lock);
      // Taking the handle out under the lock keeps wake_reader from shutting down a descriptor
      // number that has been closed and given to another socket.
      h = _handle.exchange(zk_invalid_socket);
    }
    zknet_n::close_socket(h);
  }
}

// Both ends must build the same text. The number is padded to two places: 7 is written as " 7" and
// 12 as "12". An answer to challenge 99 uses 106 and simply takes three places, well inside the
// buffer.
uint64_t zknet_single_socket_c::greeting_number(uint64_t k) {
  char text[64];
  int n = snprintf(text, sizeof text, "%s%2llu", greeting_text, static_cast<unsigned long long>(k));
  return md5_hash64(text, static_cast<size_t>(n));
}

// True once the connection has a recorded error, which is then in code. A stream without an owner
// has nowhere to record one and counts as open.
bool zknet_single_socket_c::_closed(int32_t* code) {
  if (!_owner) return false;
  return _owner->get_error(code);
}

void zknet_single_socket_c::_record(int32_t code) {
  // A time-out is not recorded, since the connection stays usable. Other errors go to the owner,
  // where the remaining streams find them through _closed.
  if (_owner && code != zknet_ok && code != zknet_timeout) _owner->set_error(code);
}

// When this side has already closed the connection, the ended read is just a result of that, so
// the recorded code is returned. Otherwise the read's own code is recorded and returned.
int32_t zknet_single_socket_c::_read_ended(int32_t code) {
  int32_t own = zknet_ok;
  if (_closed(&own) && own != zknet_ok) return own;
  _record(code);
  return code;
}

// Forgets the socket and the session without closing or freeing them, for when another object has
// them. The exclusive lock waits until running transfers have left.
void zknet_single_socket_c::release() {
  single_writer_lock_c lock(_state);
  {
    std::lock_guard<std::mutex> l(_handle_lock);
    _handle = zk_invalid_socket;
  }
  std::lock_guard<std::mutex> session(_tls_lock);
  _tls = nullptr;
}

// end_tls goes first, while the descriptor can still carry the closing record. Both this and
// end_tls wait for transfers in progress, which may take a while unless the reader is woken.
void zknet_single_socket_c::close() {
  end_tls();
  single_writer_lock_c lock(_state);
  zk_socket_t h = zk_invalid_socket;
  {
    std::lock_guard<std::mutex> l(_handle_lock);
    h = _handle.exchange(zk_invalid_socket);
  }
  zknet_n::close_socket(h);
}

void zknet_single_socket_c::wake_reader() {
  // Not under the state lock: a waiting reader holds it. Nothing reaches the
  // peer; TLS still sends its close notification when the stream closes.
  {
    // A read the shut side ends reads as this side's own close: without this
    // the session takes it for a cut stream and sends the peer a fatal alert.
    // The session lock alone keeps the session from being freed meanwhile.
    std::lock_guard<std::mutex> session(_tls_lock);
    if (_tls) SSL_set_options(_tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  std::lock_guard<std::mutex> l(_handle_lock);
  const zk_socket_t h = _handle;
  // Shuts the receiving direction only: a blocked read ends at once, and data can still be sent.
  if (h != zk_invalid_socket) ::shutdown(h, SHUT_RD);
}

void zknet_single_socket_c::end_tls() {
  single_writer_lock_c lock(_state);
  if (!_tls) return;
  std::lock_guard<std::mutex> session(_tls_lock);
  // Called once, so it sends this side's close notification and does not wait for the peer's. The
  // session is freed straight after.
  SSL_shutdown(_tls);
  SSL_free(_tls);
  _tls = nullptr;
  // OpenSSL's error queue belongs to the thread. Entries left here would mislead SSL_get_error at
  // the next call on another session.
  ERR_clear_error();
}

// The caller holds the session lock and has checked that a session exists. The peek decrypts a
// waiting record but leaves its bytes in the session, so the next read still gets them.
bool zknet_single_socket_c::_tls_readable() {
  if (SSL_pending(_tls) > 0) return true;
  unsigned char byte;
  ERR_clear_error();
  int n = SSL_peek(_tls, &byte, 1);
  if (n > 0) return true;
  int e = SSL_get_error(_tls, n);
  ERR_clear_error();
  // Anything but "wait for more" is for the read to report.
  return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_X509_LOOKUP;
}

// Tells whether data sits inside the session, where a poll of the socket would not show it. A
// plain stream has no such place and gives false.
bool zknet_single_socket_c::tls_pending() {
  multi_reader_lock_c lock(_state);
  if (!_tls) return false;
  std::lock_guard<std::mutex> session(_tls_lock);
  if (SSL_pending(_tls) > 0) return true;
  // Records read ahead wait in the session undecrypted; only a whole one
  // counts, as the rest of a partial one comes through the socket.
  return SSL_has_pending(_tls) == 1 && _handle != zk_invalid_socket && _tls_readable();
}

bool zknet_single_socket_c::has_data_to_read() {
  multi_reader_lock_c lock(_state);
  // Without TLS, or with the socket gone, the answer is yes: the read itself then finds the data
  // or the error.
  if (!_tls || _handle == zk_invalid_socket) return true;
  std::lock_guard<std::mutex> session(_tls_lock);
  return _tls_readable();
}

// Reading and writing share one lock because an SSL object may not be used by two threads at once.
// The result code and errno are fetched before the lock is released, since both refer to the
// operation just made.
int zknet_single_socket_c::_tls_io(bool write, void* buffer, int size, int* error, int* sys_error) {
  std::lock_guard<std::mutex> session(_tls_lock);
  ERR_clear_error();
  errno = 0;
  int n = write ? SSL_write(_tls, buffer, size) : SSL_read(_tls, buffer, size);
  *sys_error = errno;
  *error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(_tls, n);
  return n;
}

// size is both request and result: it holds the bytes wanted on entry and the bytes taken on
// return, which can be fewer. Zero bytes succeed without touching the socket.
int32_t zknet_single_socket_c::send_single(uint64_t* size, const void* data) {
  if (!size || !data) return zknet_bad_app_params;
  if (*size == 0) return zknet_ok;
  if (_tls) return ssl_send(size, data);
  return _plain_send(size, data);
}

// wait_long matters for a plain stream only; a TLS read waits up to the receive time-out in both
// cases. A success may bring fewer bytes than asked for.
int32_t zknet_single_socket_c::recv_single(uint64_t* size, void* buffer, bool wait_long) {
  if (!size || !buffer) return zknet_bad_app_params;
  if (_tls) return ssl_recv(size, buffer);
  return _plain_recv(size, buffer, wait_long);
}

// Takes what is there and does not wait. zknet_timeout means that nothing is ready yet and is not
// recorded; the other failures go through _read_ended or report an error already recorded.
int32_t zknet_single_socket_c::recv_now(uint64_t* size, void* buffer) {
  ZKTR_ENTRY("zknet_single_socket_c::recv_now");
  if (!size || !buffer) return zknet_bad_app_params;
  multi_reader_lock_c lock(_state);
  const uint64_t want = *size;
  *size = 0;
  int32_t rc = zknet_ok;
  if (_closed(&rc)) return rc;
  if (_handle == zk_invalid_socket) return zknet_bad_socket;
  if (_tls) {
    int e = SSL_ERROR_NONE, saved = 0;
    // OpenSSL takes the length as an int, so one call is limited to 0x40000000 bytes, which is 1
    // GiB. A larger request gets a short result.
    int n = _tls_io(false, buffer, static_cast<int>(want > 0x40000000 ? 0x40000000 : want), &e, &saved);
    if (n > 0) {
      *size = static_cast<uint64_t>(n);
      return zknet_ok;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_X509_LOOKUP)
      return zknet_timeout;
    // This side's close shut the stream under the read: no failure of its own.
    if (_closed(&rc)) return rc;
    if (e == SSL_ERROR_SYSCALL) {
      errno = saved;
      // No bytes and no system error means that the stream ended without the peer's TLS close
      // notification; this is reported as a closed connection.
      if (n == 0 || saved == 0) {
        rc = zknet_connection_closed;
      } else {
        rc = socket_status();
        if (rc == zknet_would_block) return zknet_timeout;
      }
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      rc = zknet_connection_closed;
    } else {
      ZKTR_PRINT(TR_ERROR, "Fail to recv data via SSL\n");
      ssl_utility_c::print_SSL_last_errors();
      rc = zknet_sec_io_error;
    }
  } else {
    return _plain_recv_waiting(want, buffer, size);
  }
  return _read_ended(rc);
}

// Makes one attempt that cannot block, repeated only after a signal. The caller holds the state
// lock. An empty socket gives zknet_timeout, which lets _plain_recv decide whether to wait.
int32_t zknet_single_socket_c::_plain_recv_waiting(uint64_t want, void* buffer, uint64_t* size) {
  ZKTR_ENTRY("zknet_single_socket_c::_plain_recv_waiting");
  for (;;) {
    const ssize_t n = ::recv(_handle, buffer, want, MSG_DONTWAIT);
    if (n > 0) {
      *size = static_cast<uint64_t>(n);
      return zknet_ok;
    }
    if (n == 0) return _read_ended(zknet_connection_closed);
    if (errno == EINTR) continue;
    const int32_t rc = socket_status();
    if (rc == zknet_would_block) return zknet_timeout;
    if (rc != zknet_connection_reset) ZKTR_PRINT(TR_ERROR, "recv has failed, err=%s\n", zknet_n::status_text(rc));
    return _read_ended(rc);
  }
}

int32_t zknet_single_socket_c::_plain_send(uint64_t* size, const void* data) {
  ZKTR_ENTRY("zknet_single_socket_c::_plain_send");
  multi_reader_lock_c lock(_state);
  int64_t start = now_ms();
  uint64_t want = *size;
  *size = 0;
  int32_t rc = zknet_ok;
  // Room in the socket is the common case: the wait is for when there is none.
  if (!_closed(&rc) && _handle != zk_invalid_socket) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error code, where SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(_handle, data, want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      *size = static_cast<uint64_t>(n);
      return zknet_ok;
    }
    if (errno != EINTR && (rc = socket_status()) != zknet_would_block) {
      _record(rc);
      return rc;
    }
    // A full socket or a signal leads into the waiting loop, which must not start with the status
    // of this first attempt.
    rc = zknet_ok;
  }
  for (;;) {
    if (_closed(&rc)) return rc;
    if (_handle == zk_invalid_socket) return zknet_bad_socket;
    // The window is counted from the start of the call, so several short waits together do not
    // exceed it. Once a part has been accepted the function returns that count and leaves the rest
    // to the caller.
    int64_t left = send_window_ms() - (now_ms() - start);
    if (left <= 0) {
      rc = zknet_timeout;
      break;
    }
    // Short waits so that a closed connection is noticed.
    int w = zknet_n::wait_socket(_handle, true, left < 1000 ? left : 1000);
    if (w == 0) continue;
    if (w < 0) {
      rc = zknet_n::get_last_error();
      ZKTR_PRINT(TR_ERROR, "Sender select has failed, err=%s\n", zknet_n::status_text(rc));
      break;
    }
    ssize_t n = ::send(_handle, data, want, MSG_NOSIGNAL);
    if (n >= 0) {
      *size = static_cast<uint64_t>(n);
      return zknet_ok;
    }
    if (errno == EINTR) continue;
    rc = socket_status();
    if (rc != zknet_would_block) break;
  }
  _record(rc);
  return rc;
}

int32_t zknet_single_socket_c::_plain_recv(uint64_t* size, void* buffer, bool wait_long) {
  ZKTR_ENTRY("zknet_single_socket_c::_plain_recv");
  multi_reader_lock_c lock(_state);
  uint64_t want = *size;
  *size = 0;
  // A short wait is one second, a long one the configured receive time-out. Both are cut into
  // turns of at most a second below, so that an error recorded by another thread is noticed.
  int64_t limit = wait_long ? int64_t(zknet_socket_c::receive_timeout()) * 1000 : 1000;
  int64_t start = now_ms();
  int32_t rc = zknet_ok;
  // Bytes already there are taken without a wait (and its poll).
  if (_closed(&rc)) return rc;
  if (_handle == zk_invalid_socket) return zknet_bad_socket;
  rc = _plain_recv_waiting(want, buffer, size);
  if (rc != zknet_timeout) return rc;
  rc = zknet_ok;
  for (;;) {
    if (_closed(&rc)) return rc;
    if (_handle == zk_invalid_socket) return zknet_bad_socket;
    int64_t left = limit - (now_ms() - start);
    if (left <= 0) return zknet_timeout;
    int w = zknet_n::wait_socket(_handle, false, left < 1000 ? left : 1000);
    if (w == 0) continue;
    if (w < 0) {
      rc = zknet_n::get_last_error();
      ZKTR_PRINT(TR_ERROR, "Reciever select has failed, err=%s\n", zknet_n::status_text(rc));
      break;
    }
    // Readable: what is there now, or the wait again when it went.
    rc = _plain_recv_waiting(want, buffer, size);
    if (rc != zknet_timeout) return rc;
  }
  return _read_ended(rc);
}

// The buffer grows and is not shrunk here, so later chunks of the same size need no allocation. A
// size that cannot be had gives false and not an exception.
bool zknet_single_socket_c::check_and_update_single_buffer_length(uint64_t n) {
  if (_buffer.size() >= n) return true;
  try {
    _buffer.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Fills _buffer with exactly n bytes. With give_up_early it returns zknet_timeout as long as
// nothing has come, so a worker can turn to another stream. begun says that an earlier part of the
// chunk was already read, and then the stall limit applies from the first byte on.
int32_t zknet_single_socket_c::recv_exact(uint64_t n, bool give_up_early, bool begun) {
  ZKTR_ENTRY("zknet_single_socket_c::recv_exact");
  if (!check_and_update_single_buffer_length(n)) {
    ZKTR_PRINT(TR_ERROR, "Failed to allocate memory %llu\n", static_cast<unsigned long long>(n));
    return zknet_no_more_bufs;
  }
  uint64_t got = 0;
  int64_t last_byte = now_ms();
  const int64_t stall_ms = int64_t(zknet_socket_c::receive_timeout()) * 1000;
  while (got < n) {
    uint64_t size = n - got;
    int32_t rc = recv_single(&size, _buffer.data() + got, false);
    if (rc == zknet_timeout) {
      if (give_up_early && got == 0) return rc;
      // Nothing begun may be awaited without end: that holds the pool
      // worker that reads this stream.
      if ((begun || got > 0) && now_ms() - last_byte >= stall_ms) {
        ZKTR_PRINT(TR_ERROR, "%s has sent no part of a begun chunk in %us, closing the connection\n",
                   peer_text(_owner), zknet_socket_c::receive_timeout());
        return zknet_connection_broken;
      }
      sleep_ms(10);
      continue;
    }
    if (rc != zknet_ok) return rc;
    got += size;
    // The stall time restarts with each piece. With a limit of 30 s a peer that sends something
    // every 20 s is kept, however long the whole chunk takes.
    last_byte = now_ms();
  }
  return zknet_ok;
}

// Repeats short sends until the whole block is out. After an error the caller does not learn how
// much was sent, so the exchange cannot be resumed from there.
int32_t zknet_single_socket_c::send_all(const void* data, uint64_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    uint64_t n = size;
    int32_t rc = send_single(&n, p);
    if (rc != zknet_ok) return rc;
    p += n;
    size -= n;
  }
  return zknet_ok;
}

// Used for the fixed-size parts of the handshake. A time-out ends it like another error, but the
// time starts again for each piece that arrives.
int32_t zknet_single_socket_c::_recv_long(void* buffer, uint64_t n) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  uint64_t got = 0;
  while (got < n) {
    uint64_t size = n - got;
    int32_t rc = recv_single(&size, p + got, true);
    if (rc != zknet_ok) return rc;
    got += size;
  }
  return zknet_ok;
}

// ---- the version and chunk-length exchange ----

namespace handshake_n {

// Fills the 12 bytes of the version exchange: version, chunk length and the number 7, four bytes
// each. Kind byte 0 announces the engine's version and another kind the legacy one, so the kind
// byte must be set before.
void common_data(zknet_socket_c& owner, bool, unsigned char out[12]) {
  // The version this host announces: a host can be set to look older.
  const uint32_t sent_version = owner.kind_byte() == 0 ? plat::engine_version_packed() : zknet_legacy_version;
  put32(out, sent_version);
  put32(out + 4, static_cast<uint32_t>(owner.chunk_length()));
  put32(out + 8, 7);
}

// The legacy server speaks second: it checks the client's 12 bytes and writes the answer into out.
// The version must be exactly the legacy one, and the client's chunk length is adopted and echoed.
// The connection is changed only after both checks have passed.
int32_t take_legacy_common_data(zknet_socket_c& owner, const unsigned char in[12], unsigned char out[12]) {
  ZKTR_ENTRY("handshake_n::take_legacy_common_data");
  const char* own = "Server";
  const char* peer = "Client";
  const uint32_t own_chunk = static_cast<uint32_t>(owner.chunk_length());
  const uint32_t peer_version = get32(in);
  const uint32_t peer_chunk = get32(in + 4);
  if (!peer_chunk_allowed(&owner, peer, peer_chunk)) return zknet_chunk_length_mismatch;
  if (peer_version != zknet_legacy_version) {
    ZKTR_PRINT(TR_ERROR, "%s's version(%d) differs from expected old %s's(%d)\n", peer,
               static_cast<int>(peer_version), own, static_cast<int>(zknet_legacy_version));
    return zknet_versions_mismatch;
  }
  if (peer_chunk != own_chunk)
    ZKTR_PRINT(TR_WARNING, "%s's chunk length(%u) differs from %s's(%u), %s accepts %s's value\n", peer, peer_chunk,
               own, own_chunk, own, peer);
  owner.set_chunk_length(peer_chunk);
  put32(out, peer_version);
  put32(out + 4, peer_chunk);
  put32(out + 8, 0xFFFFFFFF);
  char text[32];
  owner.set_peer_version(peer_version);
  ZKTR_PRINT(TR_DEBUG, "ZK handshake with %s : %u Chunk=%u Build #%s, passed successfully\n",
             owner.remote_address_text(), owner.remote_port, peer_chunk, zknet_n::version_text(peer_version, text));
  return zknet_ok;
}

// Judges the peer's 12 bytes against those sent, for either side. Both ends must leave with one
// chunk length, and in the current protocol that is the client's: with 65536 at the client and
// 131072 at the server, the server changes to 65536 and the client keeps its own.
int32_t take_common_data(zknet_socket_c& owner, bool is_client, const unsigned char sent[12],
                         const unsigned char in[12]) {
  ZKTR_ENTRY("handshake_n::take_common_data");
  const char* own = is_client ? "Client" : "Server";
  const char* peer = is_client ? "Server" : "Client";
  char own_text[32], peer_text_buf[32];
  const uint32_t sent_version = get32(sent);
  const uint32_t own_chunk = get32(sent + 4);
  uint32_t peer_version = get32(in);
  const uint32_t peer_chunk = get32(in + 4);
  if (!peer_chunk_allowed(&owner, peer, peer_chunk)) return zknet_chunk_length_mismatch;
  // Identical blocks mean the same version and chunk length, so there is nothing to compare or
  // adopt.
  if (memcmp(in, sent, 12) == 0) {
    peer_version = sent_version;
  } else {
    if (peer_chunk != own_chunk) {
      if (!is_client) {
        ZKTR_PRINT(TR_DEBUG, "%s's chunk length(%u) differs from %s's(%u), %s accepts %s's value\n", "Client",
                   peer_chunk, "Server", own_chunk, "Server", "Client");
        owner.set_chunk_length(peer_chunk);
      } else if (owner.kind_byte() == 0) {
        ZKTR_PRINT(TR_DEBUG, "%s's chunk length(%u) differs from %s's(%u), %s should accept %s's value\n", "Server",
                   peer_chunk, "Client", own_chunk, "Server", "Client");
      } else {
        ZKTR_PRINT(TR_DEBUG, "%s's chunk length(%u) differs from %s's(%u), %s accepts %s's value\n", "Server",
                   peer_chunk, "Client", own_chunk, "Client", "Server");
        owner.set_chunk_length(peer_chunk);
      }
    }
    // Two different versions are compatible when both are above the floor. If either is not, they
    // have to be equal.
    if (compare_packed_version(sent_version, zknet_version_check_floor) > 0 &&
        compare_packed_version(peer_version, zknet_version_check_floor) > 0) {
      ZKTR_PRINT(TR_DEBUG, "passed, %s's version(%s) match %s's(%s)\n", peer,
                 zknet_n::version_text(peer_version, peer_text_buf), own,
                 zknet_n::version_text(sent_version, own_text));
    } else if (peer_version != sent_version) {
      ZKTR_PRINT(TR_ERROR, "%s's version(%d) differs from %s's(%s)\n", peer, static_cast<int>(peer_version), own,
                 zknet_n::version_text(sent_version, own_text));
      // zk_connect answers this mismatch with a second, legacy handshake on the same object. With
      // the server's length stored now, that handshake announces a value the server already uses.
      if (is_client && owner.kind_byte() == 0) owner.set_chunk_length(peer_chunk);
      return zknet_versions_mismatch;
    }
  }
  owner.set_peer_version(peer_version);
  ZKTR_PRINT(TR_DEBUG, "ZK handshake with %s : %u Chunk=%u Build #%s, passed successfully\n",
             owner.remote_address_text(), owner.remote_port, peer_chunk,
             zknet_n::version_text(peer_version, peer_text_buf));
  return zknet_ok;
}

// ---- the accepting side's steps ----

accept_steps_c::accept_steps_c(zknet_socket_c& owner) : _owner(owner) {}
accept_steps_c::~accept_steps_c() = default;

// The kind byte has to be known here. For the current protocol the server's block is queued at
// once, and a copy is kept in _sent for the comparison later; for kind 1 nothing is queued until
// the client has spoken.
void accept_steps_c::begin() {
  _step = at_common;
  _need = 12;
  // The current protocol sends first; the legacy server answers what came.
  if (_owner.kind_byte() != 1) {
    common_data(_owner, false, _sent);
    _out.append(reinterpret_cast<const char*>(_sent), 12);
  }
}

const char* accept_steps_c::step_name() const {
  switch (_step) {
    case at_common: return "version exchange";
    case at_answer: return "greeting answer";
    case at_greeting_size: return "greeting size";
    case at_greeting: return "greeting";
    case at_proof: return "deployment proof";
    case at_done: return "done";
    case at_failed: return "failed";
  }
  return "";
}

// Tells the driver how many bytes the present step still lacks. It should read no more than that,
// as what follows may belong to the next step or to TLS. Zero means that the handshake has ended.
size_t accept_steps_c::wanted() const {
  if (_step == at_done || _step == at_failed) return 0;
  return _need - _in.size();
}

void accept_steps_c::_fail(int32_t code) {
  _step = at_failed;
  _error = code;
  _in.clear();
}

// Accepts input in pieces of varying size. The first step needs 12 bytes: a feed of 5 just stores
// them, and a further 7 completes the step. Bytes beyond the need are not taken.
void accept_steps_c::feed(const unsigned char* data, size_t n) {
  const size_t want = wanted();
  if (n > want) n = want;
  _in.append(reinterpret_cast<const char*>(data), n);
  if (_step != at_done && _step != at_failed && _in.size() == _need) _complete();
}

void accept_steps_c::_complete() {
  ZKTR_ENTRY("handshake_n::accept_steps_c::_complete");
  const auto* in = reinterpret_cast<const unsigned char*>(_in.data());
  switch (_step) {
    case at_common: {
      int32_t rc;
      if (_owner.kind_byte() == 1) {
        unsigned char reply[12];
        rc = take_legacy_common_data(_owner, in, reply);
        if (rc == zknet_ok) _out.append(reinterpret_cast<const char*>(reply), 12);
      } else {
        rc = take_common_data(_owner, false, _sent, in);
      }
      if (rc != zknet_ok) return _fail(rc);
      // Picks a number from 0 to 99 by the clock; the client finds it again by trying all hundred.
      // If the clock gives 1234567, _k is 67 and the answer must be built from 74.
      _k = static_cast<uint64_t>(plat::wall_now()) % 100;
      unsigned char challenge[8];
      put64(challenge, zknet_single_socket_c::greeting_number(_k));
      _out.append(reinterpret_cast<const char*>(challenge), 8);
      _step = at_answer;
      _need = 8;
      break;
    }
    case at_answer: {
      const uint64_t got = get64(in);
      const uint64_t expected = zknet_single_socket_c::greeting_number(_k + 7);
      // The plain number means that the client has no connect data, and the handshake is done. The
      // number plus one, tested below, means that a size and the text follow.
      if (got == expected) {
        _greeting.clear();
        _step = at_done;
        break;
      }
      if (got != expected + 1) {
        ZKTR_PRINT(TR_ERROR, "Greeting does not match\n");
        return _fail(zknet_new_connection_failed);
      }
      _step = at_greeting_size;
      _need = 4;
      break;
    }
    case at_greeting_size: {
      const uint32_t n = get32(in);
      // Checked before the size becomes the need of the next step, so a peer cannot make the input
      // grow beyond 1023 bytes. Zero is refused as well, since the terminator alone takes one
      // byte.
      if (n >= max_connect_data) {
        ZKTR_PRINT(TR_ERROR, "Got greeting size=%u, size illegal. Connection rejected\n", n);
        return _fail(zknet_broken_handshake);
      }
      if (n == 0) {
        ZKTR_PRINT(TR_ERROR, "Oops - greeting is not null-terminated\n");
        return _fail(zknet_broken_handshake);
      }
      _step = at_greeting;
      _need = n;
      break;
    }
    case at_greeting:
      // The terminator must be the last byte sent. The assignment below stops at the first null,
      // so text after an embedded one is dropped.
      if (_in.back() != '\0') {
        ZKTR_PRINT(TR_ERROR, "Oops - greeting is not null-terminated\n");
        return _fail(zknet_broken_handshake);
      }
      _greeting.assign(_in.c_str());
      _greeting_complete();
      break;
    case at_proof: {
      unsigned char verdict[engine_proof_n::verdict_size];
      std::string why;
      _proven = _proof->check(in, verdict, why);
      // The verdict is queued even when the proof fails. accept_handshake sends pending output
      // before it looks at the step, so a refused client still receives it.
      _out.append(reinterpret_cast<const char*>(verdict), sizeof verdict);
      // The binding has to be taken from the proof object before that object is destroyed on the
      // next line.
      if (_proven) _binding.take(_proof->binding());
      _proof.reset();
      if (!_proven) {
        ZKTR_PRINT(TR_ERROR, "Connection from %s:%u did not prove it belongs to this deployment: %s\n",
                   _owner.remote_address_text(), static_cast<unsigned>(_owner.remote_port), why.c_str());
        return _fail(engine_proof_n::refused);
      }
      _step = at_done;
      break;
    }
    case at_done:
    case at_failed:
      break;
  }
  // Each step starts with an empty input buffer, since feed compares its size with the new need.
  _in.clear();
}

// Ends the handshake when the connect data calls for no proof. Otherwise it queues a challenge and
// waits for the response; the proof object has to live until that arrives.
void accept_steps_c::_greeting_complete() {
  if (!engine_proof_n::wanted(_greeting.c_str())) {
    _step = at_done;
    return;
  }
  _proof = std::make_unique<engine_proof_n::server_c>(_greeting);
  _out.append(reinterpret_cast<const char*>(_proof->challenge()), engine_proof_n::challenge_size);
  _step = at_proof;
  _need = engine_proof_n::response_size;
}

// Called by the driver when reading fails. The machine is put into its failed state and the code
// to return is given back. A connection closed inside the greeting counts as a broken handshake,
// while in the other steps the code is kept.
int32_t accept_steps_c::read_failed(int32_t rc) {
  ZKTR_ENTRY("handshake_n::accept_steps_c::read_failed");
  switch (_step) {
    case at_common:
      ZKTR_PRINT(TR_ERROR, "%s is unable to get zknet_version from %s, err %s(%d)\n", "Server", "Client",
                 zknet_n::status_text(rc), rc);
      break;
    case at_answer:
      ZKTR_PRINT(TR_ERROR, "Failed to get greeting answer\n");
      break;
    case at_greeting_size:
      ZKTR_PRINT(TR_ERROR, "Failed to receive greeting size\n");
      if (rc == zknet_connection_closed) rc = zknet_broken_handshake;
      break;
    case at_greeting:
      ZKTR_PRINT(TR_ERROR, "Failed to receive greeting\n");
      if (rc == zknet_connection_closed) rc = zknet_broken_handshake;
      break;
    case at_proof:
      ZKTR_PRINT(TR_ERROR, "Connection from %s:%u gave no deployment proof, err %s(%d)\n",
                 _owner.remote_address_text(), static_cast<unsigned>(_owner.remote_port), zknet_n::status_text(rc),
                 rc);
      break;
    case at_done:
    case at_failed:
      break;
  }
  _fail(rc);
  return rc;
}

}  // namespace handshake_n

// Sends this side's block and then reads the peer's, with waits. Both ends may send first without
// blocking each other, because 12 bytes fit into the socket buffers. The server of a legacy
// connection is the exception: it must read before it can echo the client's values.
int32_t zknet_single_socket_c::_exchange_common_data(bool is_client) {
  ZKTR_ENTRY("zknet_single_socket_c::_exchange_common_data");
  if (!_owner) return zknet_ok;
  const char* own = is_client ? "Client" : "Server";
  const char* peer = is_client ? "Server" : "Client";
  unsigned char out[12], in[12];
  int32_t rc;
  if (!is_client && _owner->kind_byte() == 1) {
    rc = _recv_long(in, 12);
    if (rc != zknet_ok) {
      ZKTR_PRINT(TR_ERROR, "%s is unable to get zknet_version from %s, err %s(%d)\n", own, peer,
                 zknet_n::status_text(rc), rc);
      return rc;
    }
    rc = handshake_n::take_legacy_common_data(*_owner, in, out);
    if (rc != zknet_ok) return rc;
    rc = send_all(out, 12);
    if (rc != zknet_ok)
      ZKTR_PRINT(TR_ERROR, "%s is unable to send zknet_version to %s, err %s(%d)\n", own, peer,
                 zknet_n::status_text(rc), rc);
    return rc;
  }
  handshake_n::common_data(*_owner, is_client, out);
  rc = send_all(out, 12);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "%s is unable to send zknet_version to %s, err %s(%d)\n", own, peer,
               zknet_n::status_text(rc), rc);
    return rc;
  }
  rc = _recv_long(in, 12);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "%s is unable to get zknet_version from %s, err %s(%d)\n", own, peer,
               zknet_n::status_text(rc), rc);
    return rc;
  }
  return handshake_n::take_common_data(*_owner, is_client, out, in);
}

// Proves this engine to the server and checks the server in turn: challenge in, response out,
// verdict in. Each step runs only if the one before succeeded, so rc holds the first failure. On
// success the binding is kept for the TLS session that follows.
int32_t zknet_single_socket_c::_connect_proof(const char* connect_data) {
  ZKTR_ENTRY("zknet_single_socket_c::_connect_proof");
  engine_proof_n::client_c proof(connect_data);
  unsigned char challenge[engine_proof_n::challenge_size], response[engine_proof_n::response_size];
  unsigned char verdict[engine_proof_n::verdict_size];
  std::string why;
  // Its first word tells a challenge from an acceptance status at once (a
  // peer whose proof is switched off answers with the status).
  int32_t rc = _recv_long(challenge, 4);
  if (rc == zknet_ok && get32(challenge) == engine_proof_n::magic) rc = _recv_long(challenge + 4, sizeof challenge - 4);
  if (rc == zknet_ok && !proof.answer(challenge, response, why)) rc = engine_proof_n::refused;
  if (rc == zknet_ok) rc = send_all(response, sizeof response);
  if (rc == zknet_ok) rc = _recv_long(verdict, sizeof verdict);
  if (rc == zknet_ok) rc = proof.check(verdict, why);
  if (rc == zknet_ok) {
    _binding.take(proof.binding());
    return rc;
  }
  if (why.empty()) why = std::string("error ") + zknet_n::status_text(rc);
  ZKTR_PRINT(TR_ERROR, "%s:%u did not prove it belongs to this deployment: %s\n", peer_text(_owner),
             _owner ? static_cast<unsigned>(_owner->remote_port) : 0u, why.c_str());
  // A peer that hangs up during the proof is reported as a refusal; other errors keep their own
  // code.
  return rc == zknet_connection_closed || rc == zknet_connection_reset ? engine_proof_n::refused : rc;
}

// The client's side, in the fixed order of the wire: kind byte, versions, challenge, answer,
// connect data, proof, status. The result may be one of the multi-socket or TLS statuses, which
// are agreements and not failures, so callers must not test for zknet_ok alone.
int32_t zknet_single_socket_c::connect_handshake(const char* connect_data,
                                                 utl_stream_c* description, bool multi_stream) {
  ZKTR_ENTRY("zknet_single_socket_c::connect_handshake");
  if (!_owner) return zknet_ok;
  unsigned char kind = multi_stream ? 0 : 1;
  int32_t rc = send_all(&kind, 1);
  if (rc != zknet_ok) return rc;
  // Stored before the version exchange, which reads it to choose the version to announce.
  _owner->set_kind_byte(kind);
  rc = _exchange_common_data(true);
  if (rc != zknet_ok) return rc;
  unsigned char challenge[8];
  rc = _recv_long(challenge, 8);
  if (rc != zknet_ok) return rc;
  uint64_t number = get64(challenge);
  int k = 0;
  while (k < 100 && greeting_number(static_cast<uint64_t>(k)) != number) ++k;
  if (k == 100) {
    ZKTR_PRINT(TR_ERROR, "HANDSHAKE did not match\n");
    return zknet_new_connection_failed;
  }
  unsigned char answer[8];
  put64(answer, greeting_number(static_cast<uint64_t>(k) + 7) + (connect_data ? 1 : 0));
  rc = send_all(answer, 8);
  if (rc == zknet_ok && connect_data) {
    // The terminator is counted and sent, as the accepting side requires it to be the last byte.
    uint32_t n = static_cast<uint32_t>(strlen(connect_data) + 1);
    unsigned char len[4];
    put32(len, n);
    rc = send_all(len, 4);
    if (rc == zknet_ok) rc = send_all(connect_data, n);
  }
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_ERROR, "Error sending greeting message, error %s(%d)\n", zknet_n::status_text(rc), rc);
    return rc;
  }
  const bool proving = connect_data && engine_proof_n::wanted(connect_data);
  if (proving) {
    rc = _connect_proof(connect_data);
    if (rc != zknet_ok) return rc;
  }
  int32_t status = 0;
  utl_stream_c descr;
  rc = recv_acception_status(&status, &descr);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get remote accept status, err=%s\n", zknet_n::status_text(rc));
    return rc;
  }
  if (description) *description << descr;
  // With proving set this point is reached only after a successful proof. With authentication
  // switched off there is nothing to prove, and the connection counts as proven too.
  if (proving || !engine_proof_n::enabled()) _owner->set_proven(true);
  if (status == zknet_ok) return zknet_ok;
  // Relies on the agreement statuses having consecutive values from the first to the last one
  // named here.
  if (status >= zknet_ok_multi_sockets && status <= zknet_ok_multi_sockets_ssl2) {
    ZKTR_PRINT(TR_DEBUG, "Peer has accepted using multi-sockets or security communication\n");
    return status;
  }
  ZKTR_PRINT(TR_ERROR, "Got remote accept err status: %s, descr %s\n", zknet_n::status_text(status),
             descr.length() ? descr.c_str() : "NULL");
  return status;
}

// Drives the accepting steps on this socket: send what is queued, stop if the steps have ended,
// then read at most what they want. The kind byte has been read before. It does not send the
// acceptance status; that is a separate call.
int32_t zknet_single_socket_c::accept_handshake(utl_stream_c& connect_data) {
  ZKTR_ENTRY("zknet_single_socket_c::accept_handshake");
  if (!_owner) return zknet_ok;
  handshake_n::accept_steps_c steps(*_owner);
  steps.begin();
  unsigned char buffer[1024];
  for (;;) {
    std::string& out = steps.output();
    if (!out.empty()) {
      // Comes before the tests for the end, so the last output, such as the verdict of a failed
      // proof, still leaves.
      const int32_t rc = send_all(out.data(), out.size());
      if (rc != zknet_ok) {
        if (steps.step() == handshake_n::accept_steps_c::at_answer) ZKTR_PRINT(TR_ERROR, "Failed to send greeting\n");
        else ZKTR_PRINT(TR_ERROR, "Server is unable to send zknet_version to Client, err %s(%d)\n",
                        zknet_n::status_text(rc), rc);
        return rc;
      }
      out.clear();
    }
    if (steps.step() == handshake_n::accept_steps_c::at_done) break;
    if (steps.step() == handshake_n::accept_steps_c::at_failed) return steps.error();
    // Limited by the buffer and by the bytes wanted, so nothing of the next phase is taken from
    // the socket too early.
    uint64_t n = steps.wanted() < sizeof buffer ? steps.wanted() : sizeof buffer;
    const int32_t rc = recv_single(&n, buffer, true);
    if (rc != zknet_ok) return steps.read_failed(rc);
    steps.feed(buffer, static_cast<size_t>(n));
  }
  connect_data = utl_stream_c(steps.greeting().c_str(), steps.greeting().size());
  _owner->set_proven(steps.proven() || !engine_proof_n::enabled());
  // Kept until TLS is up, where it ties the proof to that session.
  set_binding(steps.binding());
  return zknet_ok;
}

// Sends the status, a length and the text. The length counts the terminator: "busy" is sent as 5
// followed by 5 bytes. A null or empty description is sent as length 0 with no text.
int32_t zknet_single_socket_c::send_acception_status(int32_t status, const char* description) {
  ZKTR_ENTRY("zknet_single_socket_c::send_acception_status");
  unsigned char buf[4];
  put32(buf, static_cast<uint32_t>(status));
  int32_t rc = send_all(buf, 4);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_DEBUG, "Unable to send error status \n");
    return rc;
  }
  uint32_t n = description && *description ? static_cast<uint32_t>(strlen(description) + 1) : 0;
  put32(buf, n);
  rc = send_all(buf, 4);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_DEBUG, "Unable to send description size \n");
    return rc;
  }
  if (n == 0) return zknet_ok;
  rc = send_all(description, n);
  if (rc != zknet_ok) ZKTR_PRINT(TR_DEBUG, "Unable to send description\n");
  return rc;
}

int32_t zknet_single_socket_c::recv_acception_status(int32_t* status, utl_stream_c* description) {
  ZKTR_ENTRY("zknet_single_socket_c::recv_acception_status");
  unsigned char buf[4];
  int32_t rc = _recv_long(buf, 4);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_DEBUG, "Unable to receive remote status\n");
    return rc;
  }
  *status = static_cast<int32_t>(get32(buf));
  // The server's proof challenge starts with this number in the place of the status. It is
  // recognised here so that the trace names the real cause and not an odd status.
  if (get32(buf) == engine_proof_n::magic) {
    ZKTR_PRINT(TR_ERROR, "%s asks for a deployment proof, which this engine does not give (EngineAuthentication is off)\n",
               peer_text(_owner));
    return engine_proof_n::refused;
  }
  if (*status != 0) ZKTR_PRINT(TR_DEBUG, "Got remote err status=%d (%s)\n", *status, zknet_n::status_text(*status));
  rc = _recv_long(buf, 4);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_DEBUG, "Unable to receive remote descr. size\n");
    return rc;
  }
  uint32_t n = get32(buf);
  if (n == 0) return zknet_ok;
  if (n >= max_description) {
    ZKTR_PRINT(TR_ERROR, "Got description size=%u, size illegal\n", n);
    return zknet_broken_handshake;
  }
  // One byte more than announced and filled with nulls, so the text is terminated even if the peer
  // sent no terminator.
  std::vector<char> text(n + 1, '\0');
  rc = _recv_long(text.data(), n);
  if (rc != zknet_ok) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get error description\n");
    return rc;
  }
  if (description) *description << text.data();
  return zknet_ok;
}

// ---- TLS on the stream ----

void zknet_single_socket_c::_determine_svr_ssl_ciphers(bool user_configured, const char* client_ciphers,
                                                       utl_stream_c& out) {
  out = utl_stream_c();
  // The client's list comes first, then the configured one if user_configured is set, and the
  // built-in list last. An empty string counts as not given at each stage.
  if (client_ciphers && *client_ciphers) {
    out << client_ciphers;
    return;
  }
  if (user_configured) {
    if (cfg_value_c* v = cfg_find_value("SSLCipherList", nullptr)) {
      const char* s = v->current_string();
      if (s && *s) {
        out << s;
        return;
      }
    }
  }
  out << ssl_utility_c::builtin_server_ciphers;
}

// Runs the whole client handshake in one blocking call. The session stays local until it is up,
// and failure frees it, so the stream remains without one. verify_host adds a check of the peer's
// name, and ciphers are applied only together with from_store.
int32_t zknet_single_socket_c::ssl_connect(const char* ciphers, bool from_store, const char* verify_host,
                                           const char* extra_trust) {
  ZKTR_ENTRY("zknet_single_socket_c::ssl_connect");
  SSL* ssl = SSL_new(ssl_utility_c::get_client_ctx(from_store));
  if (!ssl) return zknet_sec_init_ssl_error;
  ERR_clear_error();
  if (verify_host && !ssl_utility_c::verify_third_party(ssl, verify_host, extra_trust)) {
    SSL_free(ssl);
    return zknet_sec_init_ssl_error;
  }
  if (from_store && ciphers && *ciphers && !ssl_utility_c::set_session_ciphers(ssl, ciphers, false)) {
    SSL_free(ssl);
    return zknet_sec_init_ssl_error;
  }
  SSL_set_fd(ssl, _handle);
  ssl_utility_c::read_records_ahead(ssl);
  ssl_utility_c::gather_records(ssl);
  zknet_n::set_nonblocking(_handle, false);
  timeval tv{static_cast<time_t>(zknet_socket_c::receive_timeout()), 0};
  // With the socket blocking for the moment, this time-out bounds each read inside SSL_connect; a
  // silent peer makes the handshake fail. The limit and the blocking mode are both undone
  // afterwards, as transfers depend on non-blocking calls.
  setsockopt(_handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int r = SSL_connect(ssl);
  timeval none{0, 0};
  setsockopt(_handle, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (r < 1) {
    ZKTR_PRINT(TR_ERROR, "Fail to SSL connect to %s, verify result %d\n", peer_text(_owner),
               static_cast<int>(SSL_get_verify_result(ssl)));
    ssl_utility_c::print_SSL_last_errors();
    ERR_clear_error();
    SSL_free(ssl);
    zknet_n::set_nonblocking(_handle, true);
    return zknet_ssl_handshake_failed;
  }
  zknet_n::set_nonblocking(_handle, true);
  ZKTR_PRINT(from_store ? TR_DEBUG : TR_NOTE,
             "SSL connection client using protocol %s, cipher %s, cipher bits: %d\n", SSL_get_version(ssl),
             SSL_get_cipher_name(ssl), SSL_get_cipher_bits(ssl, nullptr));
  {
    single_writer_lock_c lock(_state);
    std::lock_guard<std::mutex> session(_tls_lock);
    // From this assignment on, sends and receives take the TLS path. The exclusive lock makes sure
    // that no plain transfer is under way at the switch.
    _tls = ssl;
  }
  return _binding.set() ? _bind_connect() : zknet_ok;
}

// Confirms inside TLS that the session ends at the peer that gave the proof. The client sends its
// value first and then checks the server's; the true and false arguments tell the two roles apart
// and mirror those of bind_accept_step.
int32_t zknet_single_socket_c::_bind_connect() {
  ZKTR_ENTRY("zknet_single_socket_c::_bind_connect");
  unsigned char own[engine_proof_n::binding_size], peer[engine_proof_n::binding_size];
  std::string why;
  int32_t rc = _binding.answer(true, _tls, own) ? zknet_ok : engine_proof_n::refused;
  if (rc == zknet_ok) rc = send_all(own, sizeof own);
  if (rc == zknet_ok) rc = _recv_long(peer, sizeof peer);
  if (rc == zknet_ok && !_binding.check(false, _tls, peer, why)) rc = engine_proof_n::refused;
  // The binding is used up whatever the outcome, so set() no longer asks for this exchange.
  _binding.clear();
  if (rc == zknet_ok) return rc;
  if (why.empty())
    why = rc == engine_proof_n::refused ? "its TLS session exports no channel binding"
                                        : std::string("no answer inside TLS, error ") + zknet_n::status_text(rc);
  ZKTR_PRINT(TR_ERROR, "%s:%u did not prove it belongs to this deployment on this TLS channel: %s\n",
             peer_text(_owner), _owner ? static_cast<unsigned>(_owner->remote_port) : 0u, why.c_str());
  end_tls();
  return engine_proof_n::refused;
}

// The server's half, written to be called repeatedly. _bind_got keeps the count between calls, so
// after zknet_timeout the next call goes on where this one stopped. When the client's value is
// complete and correct, the server's own is sent.
int32_t zknet_single_socket_c::bind_accept_step(bool* want_write) {
  ZKTR_ENTRY("zknet_single_socket_c::bind_accept_step");
  if (want_write) *want_write = false;
  std::string why;
  int32_t rc = zknet_ok;
  while (_bind_got < sizeof _bind_in) {
    // Asks for the missing bytes only, so application data behind the binding stays in the
    // session.
    uint64_t n = sizeof _bind_in - _bind_got;
    rc = recv_now(&n, _bind_in + _bind_got);
    if (rc == zknet_timeout) return rc;
    if (rc != zknet_ok) break;
    _bind_got += static_cast<size_t>(n);
  }
  unsigned char own[engine_proof_n::binding_size];
  if (rc == zknet_ok && !_binding.check(true, _tls, _bind_in, why)) rc = engine_proof_n::refused;
  if (rc == zknet_ok) rc = _binding.answer(false, _tls, own) ? send_all(own, sizeof own) : engine_proof_n::refused;
  _binding.clear();
  OPENSSL_cleanse(_bind_in, sizeof _bind_in);
  _bind_got = 0;
  if (rc == zknet_ok) return rc;
  if (why.empty()) why = std::string("no answer inside TLS, error ") + zknet_n::status_text(rc);
  ZKTR_PRINT(TR_ERROR, "Connection from %s:%u did not prove it belongs to this deployment on this TLS channel: %s\n",
             peer_text(_owner), _owner ? static_cast<unsigned>(_owner->remote_port) : 0u, why.c_str());
  return engine_proof_n::refused;
}

// The waiting form of the accept: it calls the step functions and polls in between. With a binding
// set it goes through two phases, handshake and binding exchange, under one common time limit;
// without one it returns as soon as the handshake is done.
int32_t zknet_single_socket_c::ssl_accept(bool user_configured, const char* client_ciphers, bool peer_kind) {
  ZKTR_ENTRY("zknet_single_socket_c::ssl_accept");
  int32_t rc = ssl_accept_begin(user_configured, client_ciphers, peer_kind);
  if (rc != zknet_ok) return rc;
  // The steps, with a wait for the peer between them, within one receive time-out.
  const int64_t end = now_ms() + int64_t(zknet_socket_c::receive_timeout()) * 1000;
  bool up = false;
  for (;;) {
    bool want_write = false;
    rc = up ? bind_accept_step(&want_write) : ssl_accept_step(&want_write);
    if (rc == zknet_ok && !up && _binding.set()) {
      up = true;
      continue;
    }
    if (rc != zknet_timeout) return rc;
    // Decrypted bytes may already wait inside the session.
    if (up && tls_pending()) continue;
    const int64_t left = end - now_ms();
    if (left <= 0) break;
    zknet_n::wait_socket(_handle, want_write, left < 1000 ? left : 1000);
  }
  if (up) {
    ZKTR_PRINT(TR_ERROR, "Connection from %s gave no channel binding in %us\n", peer_text(_owner),
               zknet_socket_c::receive_timeout());
    // In this phase the session is already installed and has to go through end_tls. Further down
    // the handshake never finished, so the session is still in _accepting and is freed directly.
    end_tls();
    return engine_proof_n::refused;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to SSL accept with %s: no answer in %us\n", peer_text(_owner),
             zknet_socket_c::receive_timeout());
  SSL_free(_accepting);
  _accepting = nullptr;
  return zknet_sec_handshake_error;
}

// Prepares a session and its ciphers without exchanging bytes. It is parked in _accepting, where
// the destructor finds it if the accept is given up.
int32_t zknet_single_socket_c::ssl_accept_begin(bool user_configured, const char* client_ciphers, bool peer_kind) {
  ZKTR_ENTRY("zknet_single_socket_c::ssl_accept_begin");
  SSL_CTX* ctx = ssl_utility_c::get_server_ctx(peer_kind);
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) return zknet_sec_init_ssl_error;
  ERR_clear_error();
  utl_stream_c list;
  _determine_svr_ssl_ciphers(user_configured, client_ciphers, list);
  if (!ssl_utility_c::set_session_ciphers(ssl, list.c_str(), true)) {
    SSL_free(ssl);
    return zknet_sec_init_ssl_error;
  }
  SSL_set_fd(ssl, _handle);
  ssl_utility_c::read_records_ahead(ssl);
  ssl_utility_c::gather_records(ssl);
  // A session left from an earlier unfinished accept would be lost if the pointer were just
  // replaced.
  if (_accepting) SSL_free(_accepting);
  _accepting = ssl;
  return zknet_ok;
}

// Tries to advance the handshake once. zknet_timeout means to call again when the socket is ready
// in the direction given by want_write. Success moves the session to _tls and failure frees it,
// and in both cases _accepting is emptied so that it has a single owner.
int32_t zknet_single_socket_c::ssl_accept_step(bool* want_write) {
  ZKTR_ENTRY("zknet_single_socket_c::ssl_accept_step");
  if (want_write) *want_write = false;
  SSL* ssl = _accepting;
  if (!ssl) return zknet_sec_null_ssl;
  ERR_clear_error();
  const int r = SSL_accept(ssl);
  if (r >= 1) {
    ZKTR_PRINT(TR_DEBUG, "SSL connection server using protocol %s, cipher %s, cipher bits: %d\n",
               SSL_get_version(ssl), SSL_get_cipher_name(ssl), SSL_get_cipher_bits(ssl, nullptr));
    _accepting = nullptr;
    single_writer_lock_c lock(_state);
    std::lock_guard<std::mutex> session(_tls_lock);
    _tls = ssl;
    return zknet_ok;
  }
  const int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    if (want_write) *want_write = e == SSL_ERROR_WANT_WRITE;
    ERR_clear_error();
    return zknet_timeout;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to SSL accept with %s, verify result %d\n", peer_text(_owner),
             static_cast<int>(SSL_get_verify_result(ssl)));
  ssl_utility_c::print_SSL_last_errors();
  ERR_clear_error();
  _accepting = nullptr;
  SSL_free(ssl);
  return zknet_sec_handshake_error;
}

int32_t zknet_single_socket_c::ssl_send(uint64_t* size, const void* data) {
  ZKTR_ENTRY("zknet_single_socket_c::ssl_send");
  // The cast only serves the shared signature: with sending true the buffer goes to SSL_write,
  // which does not change it.
  return _tls_transfer(true, const_cast<void*>(data), size);
}

int32_t zknet_single_socket_c::ssl_recv(uint64_t* size, void* buffer) {
  ZKTR_ENTRY("zknet_single_socket_c::ssl_recv");
  return _tls_transfer(false, buffer, size);
}

// The common loop for both directions. The session lock is held for one attempt at a time and not
// while waiting, so a reader and a writer can take turns. The state lock is held throughout, which
// keeps the session from being freed in the meantime.
int32_t zknet_single_socket_c::_tls_transfer(bool sending, void* buffer, uint64_t* size) {
  int64_t start = now_ms();
  int64_t limit = int64_t(zknet_socket_c::receive_timeout()) * 1000;
  uint64_t want = *size;
  *size = 0;
  int32_t rc = zknet_ok;
  {
    multi_reader_lock_c lock(_state);
    if (_closed(&rc)) return rc;
    if (_handle == zk_invalid_socket || !_tls) return zknet_bad_socket;
    // One writer at a time; readers go on beside it.
    std::unique_lock<std::mutex> writer(_tls_send_lock, std::defer_lock);
    if (sending) writer.lock();
    int len = static_cast<int>(want > 0x40000000 ? 0x40000000 : want);
    for (;;) {
      if (_closed(&rc)) return rc;
      int e = SSL_ERROR_NONE, saved = 0;
      // A repeated write passes the same buffer and length, as OpenSSL requires after it has asked
      // to wait.
      int n = _tls_io(sending, buffer, len, &e, &saved);
      if (n > 0) {
        *size = static_cast<uint64_t>(n);
        // While records are being held they stay gathered in the session's output, and the send
        // counts as done. release_records pushes them out later.
        if (!sending || _holding.load(std::memory_order_relaxed)) return zknet_ok;
        // A failed flush has recorded its own error.
        return _tls_flush();
      }
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_X509_LOOKUP) {
        int64_t left = (sending ? send_window_ms() : limit) - (now_ms() - start);
        if (left > 0) {
          // Outside the session lock, so that the other direction goes on
          // while this waits; a receiver's short turns notice a closed
          // connection.
          if (sending) zknet_n::wait_socket(_handle, e != SSL_ERROR_WANT_READ, 10);
          else zknet_n::wait_socket(_handle, e == SSL_ERROR_WANT_WRITE, left < 1000 ? left : 1000);
          continue;
        }
        rc = zknet_timeout;
      } else if (!sending && _closed(&rc)) {
        // This side's close shut the stream under the read.
        return rc;
      } else {
        rc = _tls_failure(sending, e, n, saved);
      }
      break;
    }
  }
  // Reached after the locks are released, so the short pause does not hold up a thread that wants
  // to close the stream.
  if (rc == zknet_timeout) sleep_ms(10);
  else _record(rc);
  return rc;
}

// Pushes the gathered records to the socket. The caller holds the state lock and the send lock, so
// no other writer can add bytes while progress is measured.
int32_t zknet_single_socket_c::_tls_flush() {
  ZKTR_ENTRY("zknet_single_socket_c::_tls_flush");
  int64_t progress_ms = now_ms();
  // Starts at the largest value so that the first pass counts as progress. If 5000, 3000 and again
  // 3000 bytes are pending, the first two passes restart the stall time and the third lets it run.
  size_t left = SIZE_MAX;
  int32_t rc = zknet_ok;
  for (;;) {
    int flushed, saved;
    size_t pending;
    bool again;
    {
      std::lock_guard<std::mutex> session(_tls_lock);
      BIO* out = SSL_get_wbio(_tls);
      errno = 0;
      flushed = BIO_flush(out);
      saved = errno;
      pending = static_cast<size_t>(BIO_wpending(out));
      again = flushed <= 0 && BIO_should_retry(out);
    }
    if (flushed > 0) return zknet_ok;
    if (!again) {
      errno = saved;
      rc = socket_status();
      // The flush failed without a usable system error, so a definite failure is reported: ok or
      // would-block here would make the caller believe that the bytes are on their way.
      if (rc == zknet_ok || rc == zknet_would_block) rc = zknet_sec_io_error;
      // A peer gone first (a client that has its answer) is no fault here.
      ZKTR_PRINT(rc == zknet_connection_reset ? TR_NOTE : TR_ERROR, "Sender has failed, err=%s\n",
                 zknet_n::status_text(rc));
      break;
    }
    // The bytes are the session's now and cannot be sent again: this waits
    // while the peer takes them, and ends the connection once it takes
    // nothing for the stall limit.
    const int64_t at = now_ms();
    if (pending < left) {
      left = pending;
      progress_ms = at;
    } else if (at - progress_ms >= zknet_socket_c::send_stall_limit_ms()) {
      return _owner ? _owner->end_stalled_send() : zknet_engine_not_responding;
    }
    if (_closed(&rc)) return rc;
    zknet_n::wait_socket(_handle, true, 10);
  }
  _record(rc);
  return rc;
}

// Ends the holding of records. With send false that is all; with send true what has gathered is
// flushed under the same locks, in the same order, as a normal send. A stream that has no session
// has nothing to flush.
int32_t zknet_single_socket_c::release_records(bool send) {
  _holding.store(false, std::memory_order_relaxed);
  if (!send) return zknet_ok;
  multi_reader_lock_c lock(_state);
  int32_t rc = zknet_ok;
  if (_closed(&rc)) return rc;
  if (_handle == zk_invalid_socket || !_tls) return zknet_ok;
  std::lock_guard<std::mutex> writer(_tls_send_lock);
  return _tls_flush();
}

// Turns a failed TLS call into a status and leaves the recording to the caller. System errors are
// translated from the errno saved in _tls_io, because the current one may have changed since then.
int32_t zknet_single_socket_c::_tls_failure(bool sending, int e, int n, int saved) {
  ZKTR_ENTRY("zknet_single_socket_c::_tls_failure");
  if (sending && e == SSL_ERROR_NONE) return zknet_timeout;
  if (e == SSL_ERROR_SYSCALL) {
    errno = saved;
    // On a read, no bytes or no system error means that the peer is gone, so it is reported as
    // closed and not as an I/O error.
    if (!sending && (n == 0 || saved == 0)) {
      ZKTR_PRINT(TR_ERROR, "SSL socket has been closed.\n");
      return zknet_connection_closed;
    }
    const int32_t rc = socket_status();
    if (rc == zknet_would_block) return zknet_timeout;
    ZKTR_PRINT(rc == zknet_connection_reset ? TR_NOTE : TR_ERROR,
               sending ? "Sender has failed, err=%s\n" : "Receiver has failed, err=%s\n", zknet_n::status_text(rc));
    return rc;
  }
  if (!sending && e == SSL_ERROR_ZERO_RETURN) {
    // The peer's orderly close (close_notify): how every connection ends.
    ZKTR_PRINT(TR_LOG, "SSL socket is closed.\n");
    return zknet_connection_closed;
  }
  ZKTR_PRINT(TR_ERROR, sending ? "Fail to send data via SSL\n" : "Fail to recv data via SSL\n");
  ssl_utility_c::print_SSL_last_errors();
  return zknet_sec_io_error;
}

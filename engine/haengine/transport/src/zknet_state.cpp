/*
 * Reads the transport's numeric settings, replaces unusable values, and supplies the small socket,
 * address and error helpers that connections build on. The config_ functions look a key up through
 * lookup_u64 and fall back to a default. process_values keeps four of their results together, so
 * the timeout getters and the two free functions at the end do not search the configuration each
 * time. On a connection, set_error and get_error share _error and _closed under the _state lock,
 * and the first error stands until code 0 clears both.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/socket_error.h"
#include "tlog/zktr.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"

namespace {

constexpr uint64_t default_chunk_length = 65536;
// The chunk length divides the reorder memory threshold, so it stays below its floor.
constexpr uint64_t max_chunk_length = 16777216;
constexpr uint32_t default_receive_timeout = 80;
// One step of an accepted handshake (a few bytes each) is far quicker than the whole.
constexpr uint32_t default_handshake_step_timeout = 10;
constexpr uint32_t default_disordered_timeout = 600;
constexpr uint64_t default_max_cache = 67108864;
constexpr uint64_t min_max_cache = 16777216;

// False means absent or not a number, and out is then left alone. A negative setting succeeds as
// 0, which every caller below refuses: ChunkLength = -5 is logged and becomes 65536.
bool lookup_u64(const char* key, uint64_t* out) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  if (!v) return false;
  long long n = 0;
  if (!v->try_int64(n)) return false;
  *out = n < 0 ? 0 : static_cast<uint64_t>(n);
  return true;
}

// A 32-bit setting; zero, absent or too large keeps the default.
uint32_t config_u32(const char* key, uint32_t fallback) {
  uint64_t n = 0;
  if (!lookup_u64(key, &n) || n == 0 || n > 0xFFFFFFFFull) return fallback;
  return static_cast<uint32_t>(n);
}

struct process_values_s {
  uint32_t receive_timeout = default_receive_timeout;
  uint32_t handshake_step_timeout = default_handshake_step_timeout;
  uint32_t disordered_timeout = default_disordered_timeout;
  uint64_t max_cache = default_max_cache;
};

// Kept by the configuration (cfg_setting_ct): read anew once it is forgotten.
process_values_s process_values() {
  static cfg_setting_ct<process_values_s> kept([] {
    process_values_s v;
    v.receive_timeout = zknet_n::config_receive_timeout();
    v.handshake_step_timeout = zknet_n::config_handshake_step_timeout();
    v.disordered_timeout = zknet_n::config_disordered_timeout();
    v.max_cache = zknet_n::config_max_cache_size();
    return v;
  });
  return kept.get();
}

}  // namespace

namespace zknet_n {

// The caller's buffer must hold 32 bytes. Versions below 67108864 have no major part and print as
// one plain number; otherwise the fields are 6, 6, 6 and 14 bits wide, so 0x04100001 prints as
// 1.1.0.1.
const char* version_text(uint32_t version, char* out) {
  uint32_t major = version >> 26;
  if (major == 0) {
    snprintf(out, 32, "%u", version);
  } else {
    snprintf(out, 32, "%u.%u.%u.%u", major, (version >> 20) & 0x3F, (version >> 14) & 0x3F,
             version & 0x3FFF);
  }
  return out;
}

bool chunk_length_allowed(uint64_t n) { return n != 0 && n <= max_chunk_length; }

uint64_t config_chunk_length() {
  ZKTR_ENTRY("zknet_n::config_chunk_length");
  uint64_t n = 0;
  if (!lookup_u64("ChunkLength", &n)) return default_chunk_length;
  if (!chunk_length_allowed(n)) {
    ZKTR_PRINT(TR_ERROR, "Invalid ChunkLength = %llu is found in CFG file\n",
               static_cast<unsigned long long>(n));
    return default_chunk_length;
  }
  return n;
}

uint32_t config_receive_timeout() { return config_u32("TCPReceiveConnectTimeout", default_receive_timeout); }

uint32_t config_handshake_step_timeout() {
  return config_u32("HandshakeStepTimeout", default_handshake_step_timeout);
}

uint32_t config_disordered_timeout() { return config_u32("RecvChunkDisorderedTimeout", default_disordered_timeout); }

uint64_t config_max_cache_size() {
  uint64_t n = 0;
  if (!lookup_u64("MultiStreamsMaxCacheSize", &n) || n == 0) return default_max_cache;
  // A small value is raised, not refused: 1000000 becomes 16777216. That equals max_chunk_length,
  // so the cache divided by an allowed chunk length is at least 1.
  return n < min_max_cache ? min_max_cache : n;
}

int wait_socket(zk_socket_t s, bool for_write, int64_t timeout_ms) {
  pollfd p{s, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int r = poll(&p, 1, static_cast<int>(timeout_ms));
    // Any event counts, including an error or hang-up that poll reports unasked, so 1 does not
    // promise that the next read or write succeeds.
    if (r > 0) return 1;
    if (r == 0) return 0;
    // A signal is no failure of the socket, so the wait goes on.
    if (errno == EINTR) continue;
    // get_last_error reads the stored socket error, not errno, so the code must be carried over
    // before returning.
    plat::wsa_set_last_error_from_errno();
    return -1;
  }
}

bool set_nonblocking(zk_socket_t s, bool on) {
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  // Only the one bit changes; the other file status flags are written back as they were read.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

void close_socket(zk_socket_t& s) {
  if (s != zk_invalid_socket) ::close(s);
  // The caller's variable is cleared, so closing it a second time does nothing.
  s = zk_invalid_socket;
}

}  // namespace zknet_n

tcp_data_c::tcp_data_c(uint32_t lip, uint16_t lport, uint32_t rip, uint16_t rport)
    : local_ip(lip), remote_ip(rip), local_port(lport), remote_port(rport) {
  utl_n::ip_to_string(remote_ip, _remote_text);
}

tcp_data_c& tcp_data_c::operator=(const tcp_data_c& other) {
  local_ip = other.local_ip;
  remote_ip = other.remote_ip;
  local_port = other.local_port;
  remote_port = other.remote_port;
  // The text is derived from remote_ip and has to be rebuilt whenever that field changes.
  utl_n::ip_to_string(remote_ip, _remote_text);
  return *this;
}

uint32_t zknet_socket_c::receive_timeout() { return process_values().receive_timeout; }
uint32_t zknet_socket_c::handshake_step_timeout() { return process_values().handshake_step_timeout; }

void zknet_socket_c::set_error(int32_t code) {
  {
    single_writer_lock_c lock(_state);
    if (code == 0) {
      _error = 0;
      _closed.reset();
      return;
    }
    // Later errors are mostly consequences of the first, so they do not replace it.
    if (_error == 0) _error = code;
    _closed.set();
  }
  // Outside the state's lock: the waiters look at the error under theirs.
  _wake_chunk_waiters();
}

bool zknet_socket_c::get_error(int32_t* code) {
  multi_reader_lock_c lock(_state);
  if (code) *code = _error;
  return _closed.signaled();
}

bool zknet_socket_c::peer_supports(int index) const {
  static const uint32_t minimum[] = {0x30508000, 0x38000000, 0x38000000, 0x3C004000,
                                     0x40108000, 0x40500000, 0x40518000, 0x4051C000};
  // An index outside the table means an unknown feature and counts as unsupported.
  if (index < 0 || index >= static_cast<int>(sizeof minimum / sizeof minimum[0])) return false;
  const uint32_t v = peer_version();
  return compare_packed_version(v, minimum[index]) >= 0;
}

// Shared with the multi-stream source: the process values it reads.
uint32_t zknet_disordered_timeout() { return process_values().disordered_timeout; }
uint64_t zknet_max_cache_size() { return process_values().max_cache; }

/*
 * Carries one logical connection over a single stream or over several parallel ones. With several,
 * a send is cut into chunks, each given a sequence number and a header and written to whichever
 * stream can take it. The receiving side copies arriving chunks into a reorder map, moves them to
 * a delivery queue once the sequence has no gap, and readers take bytes from that queue. A memory
 * limit holds the chunk receivers back until the reader catches up. Closing the streams resets the
 * numbering and both lists together. The rest sets socket options and starts and ends the TLS
 * library.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/crypto_at_exit.h"
#include "tlog/zktr.h"
#include "transport/ssl_utility.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/stream.h"
#include "transport_internal.h"

// In seconds: how long the sequence may stand still at a gap before recv_single reports an error
// instead of a timeout.
uint32_t zknet_disordered_timeout();
// In bytes of chunk payload, compared with the memory counted for one connection.
uint64_t zknet_max_cache_size();

using transport_n::now_ms;

namespace {

// Process-wide count of the reads that ended because the reorder map stayed stuck at a gap.
std::atomic<uint64_t> g_disordered_count{0};
// Process-wide copy of the figure last written by a connection; with several connections it is not
// their sum.
std::atomic<uint64_t> g_memory_mirror{0};
// Bounds the poll arrays. Streams past this position in the list are neither polled for sending
// nor for receiving.
constexpr size_t max_poll_streams = 2048;
// Counts turns in multi_recv. A turn takes at most one chunk from each stream, so one call reads
// up to 50 chunks per stream.
constexpr int max_chunks_per_round = 50;


// A chunk kept in the lists; none when memory runs out.
std::unique_ptr<zknet_single_chunk_c> private_copy(const zknet_single_chunk_c& c) {
  ZKTR_ENTRY("private_copy");
  try {
    // The chunk handed in may only point into a stream's receive buffer, which the next read on
    // that stream reuses, so anything put into a list needs its own bytes.
    return std::make_unique<zknet_single_chunk_c>(c.sequence, c.length, c.data, true);
  } catch (const std::bad_alloc&) {
    ZKTR_PRINT(TR_ERROR, "Failed to allocate memory %d\n", static_cast<int>(c.length));
    return nullptr;
  }
}

zknet_init_c* g_init = nullptr;
// Decides who deletes g_init: the caller that turns it from true to false does, and later calls
// return at once.
std::atomic<bool> g_init_exists{false};

// Its constructor runs during static initialization, so the TLS library is set up before main
// without any explicit call.
struct init_starter_s {
  init_starter_s() {
    g_init = new zknet_init_c();
    g_init_exists = true;
  }
} g_init_starter;

}  // namespace

// The state behind a multi-stream connection. Where locks nest, send_lock comes before
// streams_lock, and reorder_lock before delivery_lock or memory_lock. The reader lets
// delivery_lock go before it touches the memory count. Keep this order, or a sender, receiver and
// reader can block each other.
struct zknet_multi_state_s {
  // Keeps the chunks of one send consecutive and numbered in order; taken
  // before streams_lock, which is only ever held for short looks at the list.
  std::mutex send_lock;
  // Recursive because add_streams_of holds it while calling move_single_to_list, which takes it
  // again.
  std::recursive_mutex streams_lock;
  std::vector<zknet_single_socket_c*> streams;
  std::mutex reorder_lock;
  // Chunks that arrived ahead of a gap, keyed by sequence number so that begin() is the next
  // candidate for delivery.
  std::map<uint64_t, std::unique_ptr<zknet_single_chunk_c>> reorder;
  // Highest sequence number moved to the delivery queue. It starts at 0 and next_send at 1, so the
  // first chunk is the expected one; the two must be reset together.
  uint64_t last_delivered = 0;
  std::mutex delivery_lock;
  // Chunks in sequence with no gap, ready to read. The front one may be partly read, with its
  // read_offset telling how far.
  std::deque<std::unique_ptr<zknet_single_chunk_c>> delivery;
  // Under delivery_lock: the reader waits on `delivered` for chunks, the chunk
  // receivers held by the memory limit on `room` for `taken` to move (a chunk
  // read and its memory given back); an error wakes both.
  std::condition_variable delivered, room;
  // Changes only after the memory of a finished chunk is given back, so a receiver that sees it
  // move also sees the lower memory figure.
  uint64_t taken = 0;
  // Shared by the sends of the connection and guarded by send_lock; it is kept between sends to
  // avoid an allocation per chunk.
  std::vector<unsigned char> send_buffer;
  // Taken by the sender, restarted when the streams close.
  std::atomic<uint32_t> next_send{1};
  std::mutex memory_lock;
  // Payload bytes in the reorder map and the delivery queue. A partly read chunk counts with its
  // full length until its last byte is read.
  uint64_t memory = 0;
  // In seconds, not milliseconds; 0 means no chunk has arrived in sequence since the last reset,
  // which switches the disorder check off.
  int64_t last_in_order = 0;
};

// ---- header and chunk ----

zknet_single_header::zknet_single_header(uint64_t seq, uint32_t len) : sequence(seq), length(len) {
  memcpy(magic, magic_text, 8);
}

// The fields are written one by one at offsets 0, 8 and 16, so padding in the struct never reaches
// the wire. Sender and receiver must agree on this layout.
void zknet_single_header::to_wire(unsigned char out[size]) const {
  memcpy(out, magic_text, 8);
  transport_n::put64(out + 8, sequence);
  transport_n::put32(out + 16, length);
}

bool zknet_single_header::from_wire(const unsigned char in[size]) {
  memcpy(magic, in, 8);
  // On a mismatch sequence and length keep their former values, so a caller must not use them
  // after false.
  if (memcmp(in, magic_text, 8) != 0) return false;
  sequence = transport_n::get64(in + 8);
  length = transport_n::get32(in + 16);
  return true;
}

// With copy the chunk owns a buffer of its own; without it the chunk only borrows d, which must
// outlive it unchanged.
zknet_single_chunk_c::zknet_single_chunk_c(uint64_t seq, uint32_t len, const unsigned char* d, bool copy)
    : sequence(seq), length(len), data(d), owns_data(copy) {
  if (copy) {
    // At least one byte is allocated, so an empty chunk still has a pointer that can be deleted,
    // and the copy is skipped for it so d may then be null.
    unsigned char* p = new unsigned char[len ? len : 1];
    if (len) memcpy(p, d, len);
    data = p;
  }
}

zknet_single_chunk_c::~zknet_single_chunk_c() {
  if (owns_data) delete[] data;
}

// ---- process start ----

zknet_init_c::zknet_init_c() {
  // A program that talks over the transport has detached connection threads.
  plat::keep_crypto_until_exit();
  ssl_utility_c::initialize_ssl();
}

zknet_init_c::~zknet_init_c() { ssl_utility_c::uninitialize_ssl(); }

void zknet_init_c::shut_down() {
  ZKTR_ENTRY("zknet_init_c::shut_down");
  // The exchange lets exactly one of several concurrent callers reach the delete.
  if (!g_init_exists.exchange(false)) return;
  ZKTR_PRINT(TR_DEBUG, "Remove ZKNET init instance.");
  delete g_init;
  g_init = nullptr;
}

// Gives the socket buffer size in bytes: the configured value if it lies between 4096 and
// 33554432, else 262144, and in either case more than one chunk.
uint32_t zknet_n::config_tcp_buffer_size() {
  ZKTR_ENTRY("zknet_n::config_tcp_buffer_size");
  uint32_t size = 262144;
  if (cfg_value_c* v = cfg_find_value("TCPSendRecvBufferSize", nullptr)) {
    // Starts at 0, which is outside the accepted range.
    long long n = 0;
    v->try_int64(n);
    if (n >= 4096 && n <= 33554432) {
      size = static_cast<uint32_t>(n);
      ZKTR_PRINT(TR_DEBUG, "TCPSendRecvBufferSize is taken from CFG as %u\n", size);
    } else {
      ZKTR_PRINT(TR_ERROR, "Invalid TCPSendRecvBufferSize = %u is found in CFG file\n", static_cast<unsigned>(n));
    }
  }
  uint64_t chunk = config_chunk_length();
  if (chunk >= size) {
    ZKTR_PRINT(TR_ERROR, "TCPSendRecvBufferSize = %u is too small, less than ChunkSise\n", size);
    // Leaves 4096 bytes beyond the chunk. With a chunk length of 262144 and the default size, the
    // result is 262144 + 4096 = 266240.
    size = static_cast<uint32_t>(chunk + 4096);
  }
  return size;
}

// Turns off the delaying of small segments, which would otherwise hold back short messages while
// earlier data is unacknowledged. A failure is only traced, since the connection still works
// without the option.
void set_no_delay(zk_socket_t s) {
  ZKTR_ENTRY("set_no_delay");
  int on = 1;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
    ZKTR_PRINT(TR_ERROR, "Error %s in setsockopt: TCP_NODELAY\n", strerror(errno));
}

// Makes the system notice a dead peer in about limit_ms. Keepalive probes cover a connection with
// nothing in flight, TCP_USER_TIMEOUT covers sent data that is never acknowledged. Returns false
// if any option was refused, though the others are still tried.
bool bound_liveness(zk_socket_t s, uint32_t idle_s, uint32_t limit_ms) {
  ZKTR_ENTRY("bound_liveness");
  const int limit_s = static_cast<int>(limit_ms / 1000);
  // The system refuses a zero idle time, so 0 becomes one second.
  const int idle = static_cast<int>(idle_s == 0 ? 1 : idle_s);
  // The system counts at most 127 probes: a longer rest of the limit spaces them.
  const int rest = limit_s > idle ? limit_s - idle : 1;
  // Both divisions round up, so the probes cover the whole rest. With idle 5 and a limit of 300000
  // ms, rest is 295, interval (295 + 126) / 127 = 3 and probes (295 + 2) / 3 = 99, giving 5 + 297
  // = 302 seconds.
  const int interval = (rest + 126) / 127;
  const int probes = (rest + interval - 1) / interval;
  const int on = 1;
  // This option takes milliseconds, while the keepalive ones take whole seconds.
  const unsigned int user_timeout = limit_ms;
  struct option_s {
    int level, name;
    const void* value;
    socklen_t size;
    const char* text;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout, "TCP_USER_TIMEOUT"},
  };
  bool all = true;
  for (const option_s& o : options)
    if (setsockopt(s, o.level, o.name, o.value, o.size) != 0) {
      ZKTR_PRINT(TR_ERROR, "Error %s in setsockopt: %s\n", strerror(errno), o.text);
      all = false;
    }
  return all;
}

void check_tcp_win_size(zk_socket_t s) {
  ZKTR_ENTRY("check_tcp_win_size");
  static cfg_setting_ct<uint32_t> size_kept([] { return zknet_n::config_tcp_buffer_size(); });
  // One flag per option for the whole process: the first mismatch is traced at a visible level,
  // later ones at TR_DEVELOPMENT, so that many connections do not flood the trace.
  static std::atomic<bool> mismatch_seen[2];
  const uint32_t size = size_kept.get();
  const int options[2] = {SO_SNDBUF, SO_RCVBUF};
  const char* names[2] = {"SO_SNDBUF", "SO_RCVBUF"};
  for (int i = 0; i < 2; ++i) {
    int value = static_cast<int>(size);
    if (setsockopt(s, SOL_SOCKET, options[i], &value, sizeof value) != 0) {
      ZKTR_PRINT(TR_ERROR, "Error %s in setsockopt: %s\n", strerror(errno), names[i]);
      continue;
    }
    int got = 0;
    socklen_t len = sizeof got;
    // The value is read back because the system may grant another size without failing the set
    // call. Linux reports twice the requested size, so a request for 262144 can read back as
    // 524288 and is then traced as a mismatch at TR_DEBUG.
    if (getsockopt(s, SOL_SOCKET, options[i], &got, &len) != 0) {
      ZKTR_PRINT(TR_ERROR, "Error %s in getsockopt: %s\n", strerror(errno), names[i]);
      continue;
    }
    if (static_cast<uint32_t>(got) == size) {
      ZKTR_PRINT(TR_NOTE, "%s is set = %u\n", names[i], size);
      continue;
    }
    int level = TR_DEVELOPMENT;
    if (!mismatch_seen[i].exchange(true)) level = static_cast<uint32_t>(got) < size ? TR_ERROR : TR_DEBUG;
    ZKTR_PRINT(level, "Unable to set %s = %u, obtained size = %u\n", names[i], size, static_cast<unsigned>(got));
  }
}

// ---- connection ----

zknet_socket_c::zknet_socket_c(zk_socket_t handle, uint32_t local_ip_, uint16_t local_port_,
                               uint32_t remote_ip_, uint16_t remote_port_, uint64_t chunk)
    : tcp_data_c(local_ip_, local_port_, remote_ip_, remote_port_), _m(new zknet_multi_state_s) {
  // A chunk length of 0 asks for the configured one.
  _chunk_length = chunk ? chunk : zknet_n::config_chunk_length();
  if (handle == zk_invalid_socket) {
    _error = zknet_bad_socket;
    _closed.set();
  } else {
    _closed.reset();
  }
  receive_timeout();  // reads the process-wide values on first use
  // A stream object is created even for an invalid handle; the error set above is what marks the
  // connection as unusable.
  _single = new zknet_single_socket_c(handle, this, nullptr, true);
}

zknet_socket_c::~zknet_socket_c() {
  // Must come before the delete, because closing takes the locks and walks the lists inside _m.
  close_streams(true);
  delete _m;
}

uint64_t zknet_socket_c::disordered_count() { return g_disordered_count.load(); }
uint64_t zknet_socket_c::reorder_memory_mirror() { return g_memory_mirror.load(); }

uint64_t zknet_socket_c::reorder_memory_in_use() {
  std::lock_guard<std::mutex> lock(_m->memory_lock);
  return _m->memory;
}

// Takes a negative delta when a chunk has been read. The sum is formed in signed arithmetic for
// that reason, and the mirror is written under the same lock so it follows the order of the
// changes.
void zknet_socket_c::_memory_add(int64_t delta) {
  std::lock_guard<std::mutex> lock(_m->memory_lock);
  _m->memory = static_cast<uint64_t>(static_cast<int64_t>(_m->memory) + delta);
  g_memory_mirror = _m->memory;
}

int32_t zknet_socket_c::send_single(uint64_t* size, const void* data) {
  ZKTR_ENTRY("zknet_socket_c::send_single");
  // Tested before the data pointer, so an empty send succeeds even with null data.
  if (size && *size == 0) return zknet_ok;
  if (!size || !data) return zknet_bad_app_params;
  if (_multi_stream) return send_single_with_mutiple_sockets(size, data);
  if (!_single) {
    ZKTR_PRINT(TR_DEBUG, "send _single_socket is NULL");
    return zknet_sec_clean_close;
  }
  return _single->send_single(size, data);
}

int32_t zknet_socket_c::connect_handshake(const char* cd, utl_stream_c* description, bool multi) {
  if (!_single) return zknet_sec_clean_close;
  return _single->connect_handshake(cd, description, multi);
}

int32_t zknet_socket_c::accept_handshake(utl_stream_c& cd) {
  if (!_single) return zknet_sec_clean_close;
  return _single->accept_handshake(cd);
}

int32_t zknet_socket_c::send_acception_status(int32_t status, const char* description) {
  if (!_single) return zknet_sec_clean_close;
  return _single->send_acception_status(status, description);
}

int32_t zknet_socket_c::recv_acception_status(int32_t* status, utl_stream_c* description) {
  if (!_single) return zknet_sec_clean_close;
  return _single->recv_acception_status(status, description);
}

int64_t zknet_socket_c::_send_now_ms() const { return now_ms(); }

int64_t zknet_socket_c::send_stall_limit_ms() { return int64_t(receive_timeout()) * 1000; }

int32_t zknet_socket_c::end_stalled_send() {
  ZKTR_ENTRY("zknet_socket_c::end_stalled_send");
  ZKTR_PRINT(TR_ERROR, "%s has taken no data for %u seconds, connection ended\n", remote_address_text(),
             static_cast<unsigned>(receive_timeout()));
  // The error is set on the connection as well as returned, so the receivers and later sends stop
  // too.
  set_error(zknet_engine_not_responding);
  return zknet_engine_not_responding;
}

// Picks a stream that can be written, preferring one whose used mark is clear. Returns null with
// *code set when the connection has failed, has no streams, or no stream became writable within
// the stall limit. The caller holds send_lock, which keeps the returned stream from being deleted.
zknet_single_socket_c* zknet_socket_c::get_idle_single_socket(int32_t* code) {
  ZKTR_ENTRY("zknet_socket_c::get_idle_single_socket");
  std::vector<pollfd> fds;
  auto rebuild = [&] {
    std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
    bool any_clear = false;
    for (auto* s : _m->streams) any_clear = any_clear || !s->used;
    // Once every stream is marked, all marks are cleared and the choice starts afresh.
    if (!any_clear)
      for (auto* s : _m->streams) s->used = false;
    fds.clear();
    // Entries are added in list order, so fds[i] belongs to streams[i]. The loop below relies on
    // that.
    for (auto* s : _m->streams)
      if (fds.size() < max_poll_streams) fds.push_back(pollfd{s->handle(), POLLOUT, 0});
  };
  rebuild();
  // Set once and not restarted in the loop, so the stall limit covers the whole wait for a
  // writable stream.
  int64_t since = _send_now_ms();
  for (;;) {
    if (get_error(code)) return nullptr;
    if (fds.empty()) {
      *code = zknet_sec_clean_close;
      return nullptr;
    }
    // The wait is cut into seconds so that an error set by another thread is noticed at the next
    // pass.
    int r = poll(fds.data(), fds.size(), 1000);
    if (r > 0) {
      ZKTR_PRINT(TR_USER3, "get idle socket....,idle socket number=%d", r);
      std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
      zknet_single_socket_c* remembered = nullptr;
      for (size_t i = 0; i < _m->streams.size() && i < fds.size(); ++i) {
        if (get_error(code)) return nullptr;
        zknet_single_socket_c* s = _m->streams[i];
        // The handle is compared because the list lock was free during poll and a stream may have
        // been closed or replaced. POLLERR and POLLHUP count as ready so that the send itself runs
        // into the failure and reports it.
        if (s->handle() != fds[i].fd || !(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        if (!s->used) {
          s->used = true;
          return s;
        }
        // A ready stream passed over loses its mark and can be chosen next time. With A, B and C
        // always ready and unmarked at first, the picks begin A, B, A, C.
        s->used = false;
        remembered = s;
      }
      // Only streams already marked were ready: use the last of them rather than wait for another.
      if (remembered) return remembered;
      *code = zknet_unexpected_error;
      return nullptr;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      *code = zknet_n::get_last_error();
      ZKTR_PRINT(TR_ERROR, "Failed to get idle socket, err=%s\n", zknet_n::status_text(*code));
      return nullptr;
    }
    ZKTR_PRINT(TR_USER3, "select timeout");
    if (_send_now_ms() - since >= send_stall_limit_ms()) {
      *code = end_stalled_send();
      return nullptr;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
      for (auto* s : _m->streams) s->used = false;
    }
    rebuild();
  }
}

// Holds send_lock across all chunks of the block, so blocks from two threads are never interleaved
// in the sequence, even though neighbouring chunks may travel over different streams.
int32_t zknet_socket_c::send_single_with_mutiple_sockets(uint64_t* size, const void* data) {
  ZKTR_ENTRY("zknet_socket_c::send_single_with_mutiple_sockets");
  if (!size || !data) return zknet_bad_app_params;
  // The peer refuses a chunk over twice the chunk length, so a long block
  // goes out as consecutive chunks of at most one chunk length.
  uint64_t piece = _chunk_length ? _chunk_length : zknet_n::config_chunk_length();
  const auto* p = static_cast<const unsigned char*>(data);
  std::lock_guard<std::mutex> sending(_m->send_lock);
  int32_t rc = zknet_ok;
  for (uint64_t done = 0; done < *size && rc == zknet_ok; done += piece) {
    // The last chunk takes what is left. With a piece of 1000 and *size of 2500 the chunks are
    // 1000, 1000 and 500; done then reaches 3000, which ends the loop.
    uint64_t n = *size - done < piece ? *size - done : piece;
    rc = _send_one_chunk(p + done, n);
  }
  return rc;
}

// Frames n bytes as one chunk and writes it to a single stream. Needs send_lock, which protects
// the send buffer, the numbering and the chosen stream.
int32_t zknet_socket_c::_send_one_chunk(const unsigned char* data, uint64_t n) {
  // Traced as part of the send it belongs to.
  ZKTR_ENTRY("zknet_socket_c::send_single_with_mutiple_sockets");
  int64_t t0 = now_ms();
  int32_t rc = zknet_ok;
  zknet_single_socket_c* s = get_idle_single_socket(&rc);
  if (!s) {
    set_error(rc);
    return rc;
  }
  // The stream stays valid: deleting streams waits for the send lock.
  int64_t t1 = now_ms();
  uint32_t seq = _m->next_send++;
  std::vector<unsigned char>& buf = _m->send_buffer;
  if (buf.empty()) buf.resize(2 * _chunk_length + zknet_single_header::size);
  // Normally not needed, as the first resize leaves room for two chunk lengths and the header.
  if (buf.size() < n + zknet_single_header::size) buf.resize(n + zknet_single_header::size);
  zknet_single_header(seq, static_cast<uint32_t>(n)).to_wire(buf.data());
  // Header and payload are put in one buffer so that they leave in sequence on the same stream;
  // the receiver reads the header first and then exactly length bytes.
  memcpy(buf.data() + zknet_single_header::size, data, n);
  uint64_t total = n + zknet_single_header::size, sent = 0;
  int64_t progress = _send_now_ms();
  while (sent < total) {
    // In and out: it goes in as the bytes left and comes back as the bytes taken, which may be
    // fewer.
    uint64_t part = total - sent;
    rc = s->send_single(&part, buf.data() + sent);
    if (rc == zknet_timeout) {
      ZKTR_PRINT(TR_DEBUG, "multiple socket sent timeout,total size = %d,need to send=%d",
                 static_cast<int>(total), static_cast<int>(total - sent));
      // Half a chunk cannot be taken back: a peer that takes nothing for
      // the limit ends the connection instead of holding the send for ever.
      if (_send_now_ms() - progress < send_stall_limit_ms()) continue;
      rc = end_stalled_send();
      break;
    }
    if (rc != zknet_ok) break;
    sent += part;
    // Each accepted part restarts the limit, so a slow peer may take longer in total as long as it
    // keeps taking data.
    progress = _send_now_ms();
    ZKTR_PRINT(TR_USER3, "sent size = %d", static_cast<int>(part));
  }
  ZKTR_PRINT(TR_USER3, "need to send size = %d,send time=%d,wait time=%d,socket id=%d", static_cast<int>(total),
             static_cast<int>(now_ms() - t1), static_cast<int>(t1 - t0), s->handle());
  // Gives the number back. Under send_lock no other send can have taken a later one in the
  // meantime.
  if (rc != zknet_ok) --_m->next_send;
  return rc;
}

// Reads one header and its payload from the stream. The chunk in *out borrows the stream's receive
// buffer, so it must be stored or dropped before the next read on that stream. With zknet_ok and a
// null *out the chunk was empty and there is nothing to store.
int32_t zknet_socket_c::_recv_chunk(zknet_single_socket_c* stream, bool give_up_early,
                                    zknet_single_chunk_c** out) {
  ZKTR_ENTRY("zknet_socket_c::_recv_chunk");
  *out = nullptr;
  int32_t rc = stream->recv_exact(zknet_single_header::size, give_up_early);
  if (rc != zknet_ok) return rc;
  zknet_single_header h;
  if (!h.from_wire(stream->recv_buffer())) {
    ZKTR_PRINT(TR_ERROR, "Received unreadble zknet_single_header from %s, sockid=%d\n", remote_address_text(),
               stream->handle());
    return zknet_bad_app_header;
  }
  if (h.length == 0) return zknet_ok;
  // A payload over twice the chunk length cannot come from an engine.
  if (h.length > 2 * _chunk_length) {
    ZKTR_PRINT(TR_ERROR, "Received zknet_single_header with length %u from %s, sockid=%d\n", h.length,
               remote_address_text(), stream->handle());
    return zknet_bad_app_header;
  }
  rc = stream->recv_exact(h.length, false, true);
  if (rc != zknet_ok) return rc;
  *out = new (std::nothrow) zknet_single_chunk_c(h.sequence, h.length, stream->recv_buffer(), false);
  if (!*out) {
    ZKTR_PRINT(TR_ERROR, "Failed to allocate memory %d\n", static_cast<int>(h.length));
    return zknet_no_more_bufs;
  }
  return zknet_ok;
}

// Files a chunk by its sequence number, or sets *must_wait and stores nothing if memory is short.
// reorder_lock is held throughout, so receivers on different streams cannot both act on the same
// expected number.
int32_t zknet_socket_c::_put_chunk_no_wait(const zknet_single_chunk_c& chunk, bool* must_wait, uint64_t* taken) {
  ZKTR_ENTRY("zknet_socket_c::_put_chunk_no_wait");
  std::lock_guard<std::mutex> lock(_m->reorder_lock);
  *must_wait = false;
  uint64_t limit = zknet_max_cache_size();
  size_t delivered;
  {
    std::lock_guard<std::mutex> dl(_m->delivery_lock);
    delivered = _m->delivery.size();
    // Sampled before the memory figure is read. If the reader frees a chunk after this point,
    // taken differs from the sample and _put_chunk does not sleep through the change.
    if (taken) *taken = _m->taken;
  }
  uint64_t in_use = reorder_memory_in_use();
  uint64_t expected = _m->last_delivered + 1;
  // Chunks held for reordering count against the limit too: over it, only
  // the chunk the reader waits for may still enter, and only while the
  // delivery list is short.
  bool over = in_use > limit;
  // The expected chunk must get in over the limit, because those behind the gap cannot be read,
  // and so freed, without it. With a limit of 1000000 and a chunk length of 100000, the bound is
  // 10 / 4 = 2, so it is still accepted with two chunks queued but waits with three.
  if ((over && delivered > (limit / _chunk_length) / 4) || (over && chunk.sequence != expected)) {
    ZKTR_PRINT(TR_USER3,
               "Exceed the memory limit %llu,current used memory buffer size %llu,sorted data number is %llu,so the "
               "recv chunk with sequence id %llu has to wait.",
               static_cast<unsigned long long>(limit), static_cast<unsigned long long>(in_use),
               static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(chunk.sequence));
    *must_wait = true;
    return zknet_ok;
  }
  if (chunk.sequence == expected) {
    std::unique_ptr<zknet_single_chunk_c> copy = private_copy(chunk);
    if (!copy) return zknet_no_more_bufs;
    _memory_add(chunk.length);
    std::lock_guard<std::mutex> dl(_m->delivery_lock);
    _m->delivery.push_back(std::move(copy));
    _m->last_in_order = now_ms() / 1000;
    _m->last_delivered = chunk.sequence;
    // Moves over the chunks the new one has connected. If 5 was expected and the map holds 6, 7
    // and 9, then 5, 6 and 7 are delivered and 9 stays. Their memory was counted when they entered
    // the map, so it is not added again.
    while (!_m->reorder.empty() && _m->reorder.begin()->first == _m->last_delivered + 1) {
      _m->last_delivered = _m->reorder.begin()->first;
      _m->delivery.push_back(std::move(_m->reorder.begin()->second));
      _m->reorder.erase(_m->reorder.begin());
    }
    _m->delivered.notify_all();
  } else if (chunk.sequence > expected) {
    if (_m->reorder.count(chunk.sequence)) return zknet_ok;  // a duplicate adds nothing
    std::unique_ptr<zknet_single_chunk_c> copy = private_copy(chunk);
    if (!copy) return zknet_no_more_bufs;
    _memory_add(chunk.length);
    _m->reorder.emplace(chunk.sequence, std::move(copy));
  } else {
    ZKTR_PRINT(TR_DEBUG,
               "Ignore the recv chunk, because its sequence %llu is lower than the sequece %llu we're waiting for\n",
               static_cast<unsigned long long>(chunk.sequence), static_cast<unsigned long long>(expected));
  }
  return zknet_ok;
}

// Stores the chunk, waiting as long as the memory limit demands. The wait happens without
// reorder_lock, so another stream can meanwhile bring in the chunk that closes the gap.
int32_t zknet_socket_c::_put_chunk(const zknet_single_chunk_c& chunk) {
  for (;;) {
    bool must_wait = false;
    uint64_t taken = 0;
    int32_t rc = _put_chunk_no_wait(chunk, &must_wait, &taken);
    if (rc != zknet_ok || !must_wait) return rc;
    // Until the reader takes a chunk (or the socket fails); looked at again
    // after a second in any case.
    std::unique_lock<std::mutex> dl(_m->delivery_lock);
    plat::wait_until(_m->room, dl, plat::clock().mono_ms() + 1000,
                     [&] { return _m->taken != taken || get_error(nullptr); });
    dl.unlock();
    if (get_error(&rc)) return rc;
  }
}

// Reads up to n chunks from one stream; 0 and 1 both mean a single chunk. The first read does not
// give up early, the further ones do, and a timeout there just means the batch is over and counts
// as success.
int32_t zknet_socket_c::recv_chunks(zknet_single_socket_c* stream, uint32_t n) {
  int32_t rc = zknet_ok;
  if (get_error(&rc)) return rc;
  zknet_single_chunk_c* chunk = nullptr;
  rc = _recv_chunk(stream, false, &chunk);
  if (rc != zknet_ok || !chunk) return rc;
  rc = _put_chunk(*chunk);
  delete chunk;
  if (rc != zknet_ok || n == 0) return rc;
  for (uint32_t i = 1; i < n && rc == zknet_ok; ++i) {
    if (get_error(&rc)) return rc;
    // Sets chunk to null first, so the pointer deleted in the round before is not used again.
    rc = _recv_chunk(stream, true, &chunk);
    if (rc == zknet_timeout) return zknet_ok;
    if (rc != zknet_ok || !chunk) continue;
    rc = _put_chunk(*chunk);
    delete chunk;
  }
  return rc;
}

// One round of receiving for all streams by a single thread. Returns zknet_ok also when nothing
// arrived, so the caller can simply call again; a failure of poll or of a stream is set on the
// connection.
int32_t zknet_socket_c::multi_recv() {
  ZKTR_ENTRY("zknet_socket_c::multi_recv");
  int32_t rc = zknet_ok;
  if (get_error(&rc)) return rc;
  std::vector<pollfd> fds;
  std::vector<zknet_single_socket_c*> streams;
  {
    std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
    for (auto* s : _m->streams)
      if (fds.size() < max_poll_streams) {
        // Both vectors grow together, so fds[i] and streams[i] stay a pair throughout the round.
        fds.push_back(pollfd{s->handle(), POLLIN, 0});
        streams.push_back(s);
      }
  }
  // One chunk per readable stream and turn; while chunks keep coming the
  // round goes on, up to the batch of a stream receiver, rather than
  // leaving each further chunk to a round of its own.
  for (int turn = 0; turn < max_chunks_per_round; ++turn) {
    bool pending = false;
    for (auto* s : streams) pending = pending || s->tls_pending();
    // Data already inside a TLS session does not make its socket readable.
    int r = poll(fds.data(), fds.size(), pending || turn > 0 ? 0 : 1000);
    // Keeps buffered TLS data from being taken for a timeout; the loop below finds the stream
    // through tls_pending.
    if (r == 0 && pending) r = 1;
    if (r == 0) return zknet_ok;
    if (r < 0) {
      rc = errno == EINTR ? zknet_ok : zknet_n::get_last_error();
      if (rc == zknet_ok) return rc;
      ZKTR_PRINT(TR_ERROR, "Reciever select has failed, err=%s\n", zknet_n::status_text(rc));
      set_error(rc);
      return rc;
    }
    // Chunks are read without the stream-list lock: a whole-chunk read waits
    // for the peer, and sends must not wait for it. The streams stay: they
    // are deleted only once the connection's receivers have ended.
    bool any = false;
    for (size_t i = 0; i < streams.size(); ++i) {
      if (get_error(&rc)) return rc;
      zknet_single_socket_c* s = streams[i];
      if (s->handle() != fds[i].fd || (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)) && !s->tls_pending()))
        continue;
      // A TLS socket can be readable with session tickets alone; reading a
      // chunk then would wait for data the peer sends only when asked.
      if (!s->has_data_to_read()) continue;
      any = true;
      // One chunk only, so that a busy stream cannot starve the others.
      rc = recv_chunks(s, 0);
      if (rc != zknet_ok) {
        set_error(rc);
        return rc;
      }
    }
    if (!any) return zknet_ok;
  }
  return zknet_ok;
}

// Copies from the front chunk only, so one call never spans two chunks. With a chunk of 1000 bytes
// and room for 600, the first call returns 600 and the second 400, after which the chunk is freed.
// An empty queue gives zknet_timeout and a size of 0 without waiting.
int32_t zknet_socket_c::_recv_single_from_mem(uint64_t* size, void* buffer) {
  // Declared outside the block so that the chunk is freed after delivery_lock is released.
  std::unique_ptr<zknet_single_chunk_c> done;
  {
    std::lock_guard<std::mutex> dl(_m->delivery_lock);
    if (_m->delivery.empty()) {
      *size = 0;
      return zknet_timeout;
    }
    zknet_single_chunk_c& c = *_m->delivery.front();
    uint64_t n = c.length - c.read_offset;
    if (n > *size) n = *size;
    memcpy(buffer, c.data + c.read_offset, n);
    c.read_offset += n;
    *size = n;
    if (c.read_offset >= c.length) {
      done = std::move(_m->delivery.front());
      _m->delivery.pop_front();
    }
  }
  if (done) {
    // The memory goes back before taken moves; the other way round, a woken receiver could still
    // see the old figure and wait again.
    _memory_add(-static_cast<int64_t>(done->length));
    {
      std::lock_guard<std::mutex> dl(_m->delivery_lock);
      ++_m->taken;
    }
    _m->room.notify_all();
  }
  return zknet_ok;
}

void zknet_socket_c::_wake_chunk_waiters() {
  // Under the lock: a waiter that has just looked at the error is not yet
  // waiting until it lets the lock go.
  std::lock_guard<std::mutex> dl(_m->delivery_lock);
  _m->delivered.notify_all();
  _m->room.notify_all();
}

// Does not wait in the multi-stream case: an empty delivery queue is reported as zknet_timeout at
// once.
int32_t zknet_socket_c::recv_now(uint64_t* size, void* buffer) {
  if (!size || !buffer) return zknet_bad_app_params;
  if (*size == 0) return zknet_ok;
  if (!_multi_stream) {
    if (!_single) return zknet_sec_clean_close;
    return _single->recv_now(size, buffer);
  }
  int32_t rc = zknet_ok;
  if (get_error(&rc)) {
    *size = 0;
    return rc;
  }
  return _recv_single_from_mem(size, buffer);
}

// Waits for data up to the receive timeout, or one second without wait_long, and returns as soon
// as one chunk yields some bytes. *size is the room on entry and the bytes read on return,
// possibly fewer than asked for.
int32_t zknet_socket_c::recv_single(uint64_t* size, void* buffer, bool wait_long) {
  ZKTR_ENTRY("zknet_socket_c::recv_single");
  if (!size || !buffer) return zknet_bad_app_params;
  if (*size == 0) return zknet_ok;
  if (!_multi_stream) {
    if (!_single) {
      ZKTR_PRINT(TR_DEBUG, "recv _single_socket is NULL");
      return zknet_sec_clean_close;
    }
    return _single->recv_single(size, buffer, wait_long);
  }
  int64_t limit = wait_long ? int64_t(receive_timeout()) * 1000 : 1000;
  int64_t start = now_ms();
  // Kept aside because an empty queue sets *size to 0, and the next pass needs the room again.
  uint64_t want = *size;
  int32_t rc = zknet_ok;
  if (get_error(&rc)) {
    *size = 0;
    return rc;
  }
  while (now_ms() - start < limit) {
    *size = want;
    if (_recv_single_from_mem(size, buffer) == zknet_ok) return zknet_ok;
    {
      // Woken by the next chunk delivered or an error.
      std::unique_lock<std::mutex> dl(_m->delivery_lock);
      plat::wait_until(_m->delivered, dl, start + limit,
                       [&] { return !_m->delivery.empty() || get_error(nullptr); });
    }
    if (get_error(&rc)) {
      *size = 0;
      return rc;
    }
  }
  *size = 0;
  std::lock_guard<std::mutex> lock(_m->reorder_lock);
  // Tells a quiet peer from a lost chunk: only when later chunks are held back behind a gap, and
  // nothing has come in sequence for longer than the timeout, is it an error. With an empty map
  // the result is an ordinary timeout.
  if (_m->last_in_order != 0 && now_ms() / 1000 - _m->last_in_order > int64_t(zknet_disordered_timeout()) &&
      !_m->reorder.empty() && _m->reorder.begin()->first != _m->last_delivered + 1) {
    ZKTR_PRINT(TR_ERROR, "Recv chunk list remains disordered in %d seconds",
               static_cast<int>(zknet_disordered_timeout()));
    ++g_disordered_count;
    return zknet_bad_app_params;
  }
  return zknet_timeout;
}

// Puts sending and receiving back to the start. Both numberings restart together, since a new set
// of streams begins again with chunk 1.
void zknet_socket_c::_reset_reorder() {
  {
    std::lock_guard<std::mutex> lock(_m->reorder_lock);
    std::lock_guard<std::mutex> dl(_m->delivery_lock);
    _m->last_delivered = 0;
    _m->next_send = 1;
    _m->reorder.clear();
    _m->delivery.clear();
    _m->last_in_order = 0;
  }
  std::lock_guard<std::mutex> ml(_m->memory_lock);
  _m->memory = 0;
  g_memory_mirror = 0;
}

// Closes the streams and, on request, deletes them. Without deletion the closed objects stay in
// place, so threads still holding a pointer to one do not lose it.
void zknet_socket_c::close_streams(bool delete_streams) {
  std::vector<zknet_single_socket_c*> open;
  {
    std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
    // A copy of the pointers, so the closing below can run without the list lock.
    open = _m->streams;
    if (_single) open.push_back(_single);
  }
  // Closing waits for the stream's own reads and writes: not under the list lock.
  for (auto* s : open) s->close();
  if (delete_streams) {
    // A send in progress holds a stream it chose; with the streams closed it
    // ends at its next look.
    std::lock_guard<std::mutex> sending(_m->send_lock);
    std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
    delete _single;
    _single = nullptr;
    for (auto* s : _m->streams) delete s;
    _m->streams.clear();
  }
  _reset_reorder();
  _streams_number = 1;
}

void zknet_socket_c::close_with_error(int32_t code) {
  // Set before closing, so a thread whose read or write is broken off finds the real cause and not
  // just a closed stream.
  set_error(code);
  close_streams(false);
}

// Moves the connection held by other into this one, whose own streams are closed and deleted
// first. That call also sets _streams_number to 1, so the values of other have to be copied after
// it.
void zknet_socket_c::take_over(zknet_socket_c& other) {
  close_streams(true);
  _multi_stream = other._multi_stream;
  _streams_number = other._streams_number;
  std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
  std::lock_guard<std::recursive_mutex> lock2(other._m->streams_lock);
  auto adopt = [this](zknet_single_socket_c* old) {
    // The new object is built while the old one still has its handle; only then is the old one
    // released. The old object stays with other, which deletes it later.
    auto* s = new zknet_single_socket_c(old->handle(), this, old, true);
    old->release();
    return s;
  };
  if (other._multi_stream) {
    for (auto* s : other._m->streams) _m->streams.push_back(adopt(s));
  } else if (other._single) {
    _single = adopt(other._single);
    // Clears an error left from this object's earlier connection, so that the adopted stream
    // starts usable unless its handle is invalid.
    set_error(0);
    if (_single->handle() == zk_invalid_socket) set_error(zknet_bad_socket);
  }
  _kind_byte = other._kind_byte;
  _chunk_length = other._chunk_length;
  _peer_version.store(other.peer_version(), std::memory_order_relaxed);
  _proven.store(other.proven(), std::memory_order_relaxed);
  // Assigns the base part alone, leaving _m and the streams of each object where they are.
  static_cast<tcp_data_c&>(*this) = other;
}

void zknet_socket_c::add_streams_of(zknet_socket_c& other) {
  std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
  // This connection's own stream goes to the list first, ahead of the one joining.
  move_single_to_list();
  if (other._single) {
    other._single->set_owner(this);
    _m->streams.push_back(other._single);
    // Ownership has moved: without this, other would close and delete a stream that now stands in
    // this list.
    other._single = nullptr;
  }
}

void zknet_socket_c::move_single_to_list() {
  std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
  if (_single) {
    _m->streams.push_back(_single);
    _single = nullptr;
  }
}

// Takes ownership of s, which close_streams deletes later.
void zknet_socket_c::append_stream(zknet_single_socket_c* s) {
  std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
  s->set_owner(this);
  _m->streams.push_back(s);
}

// Returns a copy, so the caller can walk it without the lock. The streams still belong to the
// connection, and the pointers are valid only until they are deleted.
std::vector<zknet_single_socket_c*> zknet_socket_c::streams() {
  std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
  return _m->streams;
}

// Replaces the single stream and leaves the list alone. The old stream is closed and deleted here,
// so no other thread may still be using it.
void zknet_socket_c::set_socket(zk_socket_t handle) {
  if (_single) {
    _single->close();
    delete _single;
  }
  _single = new zknet_single_socket_c(handle, this, nullptr, true);
}

// Gives the flag of the first stream, or 0 if there is none.
uint8_t zknet_socket_c::first_stream_flag() {
  std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
  if (_multi_stream) return _m->streams.empty() ? 0 : _m->streams.front()->status_flag();
  return _single ? _single->status_flag() : 0;
}

void zknet_socket_c::wake_readers() {
  std::lock_guard<std::recursive_mutex> lock(_m->streams_lock);
  if (_single) _single->wake_reader();
  for (auto* s : _m->streams) s->wake_reader();
}

// Gives the peer up to four looks of at most a second per stream to close its end, then closes the
// stream from this side.
void zknet_socket_c::wait_socket_closed() {
  ZKTR_ENTRY("zknet_socket_c::wait_socket_closed");
  auto wait_one = [&](zknet_single_socket_c* s) {
    for (int i = 0; i < 4; ++i) {
      if (s->handle() == zk_invalid_socket) return;
      pollfd p{s->handle(), POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        char c;
        // A result of 0 is the peer's orderly end of the connection. MSG_PEEK leaves any data in
        // place, and MSG_DONTWAIT keeps the call from blocking.
        if (recv(s->handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return;
      }
    }
    ZKTR_PRINT(TR_ERROR, "Unable to disconnect from %s at appropriate time, forceful disconnect\n",
               remote_address_text());
    s->close();
  };
  if (_single) wait_one(_single);
  // Walks a copy, so the list lock is not held during waits that can last seconds.
  for (auto* s : streams()) wait_one(s);
}

// An engine connection: one logical, ordered byte channel between two
// engines over one TCP stream or up to ten parallel streams, with the
// handshake that opens it and optional TLS on every stream.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "mtk/rwlock.h"
#include "mtk/sync.h"
#include "transport/engine_proof.h"
#include "transport/zknet_clock.h"
#include "utl/utl_n.h"

class utl_stream_c;
class zknet_socket_c;
struct ssl_st;

using zk_socket_t = int;
inline constexpr zk_socket_t zk_invalid_socket = -1;

// Packed versions: major bits 26-31, minor 20-25, sub-version 14-19, build 0-13.
inline constexpr uint32_t zknet_own_version = 0x4051D2BB;  // 16.5.7.4795
inline constexpr uint32_t zknet_legacy_version = 500;
// Peers above this both pass the version check whatever their numbers.
inline constexpr uint32_t zknet_version_check_floor = 0x40108000;  // 16.1.2.0

namespace zknet_n {
// "16.5.7.4795", or the plain number when the major field is 0; out needs 32 bytes.
const char* version_text(uint32_t version, char* out);

// The connection keys with their rules applied, read from the configuration
// now (the connection objects keep them as the configuration does: cfg_setting_ct).
uint64_t config_chunk_length();
// The chunk lengths "ChunkLength" may set; a peer's announced length obeys the same range.
bool chunk_length_allowed(uint64_t n);
uint32_t config_receive_timeout();
// "HandshakeStepTimeout" (seconds, 10): each step of an accepted handshake.
uint32_t config_handshake_step_timeout();
uint32_t config_disordered_timeout();
uint64_t config_max_cache_size();
uint32_t config_tcp_buffer_size();

// Waits for a descriptor; 1 ready, 0 time-out, -1 failure (last error set).
int wait_socket(zk_socket_t s, bool for_write, int64_t timeout_ms);
bool set_nonblocking(zk_socket_t s, bool on);
// Closes and sets the handle invalid.
void close_socket(zk_socket_t& s);
}  // namespace zknet_n

// The addresses of a connection.
class tcp_data_c {
 public:
  tcp_data_c() = default;
  tcp_data_c(uint32_t local_ip, uint16_t local_port, uint32_t remote_ip, uint16_t remote_port);
  tcp_data_c(const tcp_data_c& other) { *this = other; }
  tcp_data_c& operator=(const tcp_data_c& other);
  virtual ~tcp_data_c() = default;

  const char* remote_address_text() const { return _remote_text; }

  uint32_t local_ip = 0;
  uint32_t remote_ip = 0;
  uint16_t local_port = 0;
  uint16_t remote_port = 0;

 private:
  char _remote_text[utl_n::ip_text_size] = "0.0.0.0";
};

// One TCP stream of a connection.
class zknet_single_socket_c {
 public:
  zknet_single_socket_c(zk_socket_t handle, zknet_socket_c* owner, zknet_single_socket_c* from,
                        bool owns_socket);
  virtual ~zknet_single_socket_c();
  zknet_single_socket_c(const zknet_single_socket_c&) = delete;
  zknet_single_socket_c& operator=(const zknet_single_socket_c&) = delete;

  virtual int32_t send_single(uint64_t* size, const void* data);
  virtual int32_t recv_single(uint64_t* size, void* buffer, bool wait_long);
  // One read that never waits: ok with *size > 0, zknet_timeout when nothing
  // is there now (for TLS also when only part of a record is), else the
  // error, recorded as recv_single does.
  int32_t recv_now(uint64_t* size, void* buffer);
  virtual int32_t connect_handshake(const char* connect_data, utl_stream_c* description,
                                    bool multi_stream);
  virtual int32_t accept_handshake(utl_stream_c& connect_data);

  // The greeting number of k: MD5 of the greeting text and k in two columns,
  // halves folded by exclusive-or, read big-endian.
  static uint64_t greeting_number(uint64_t k);

  // Grows the receive buffer (contents are not kept).
  bool check_and_update_single_buffer_length(uint64_t n);
  // Exactly n bytes into the receive buffer; with give_up_early a time-out
  // before the first byte returns 29. Once a byte has come, or with begun
  // (the unit's earlier part was read), a whole receive time-out without a
  // byte returns 27.
  int32_t recv_exact(uint64_t n, bool give_up_early, bool begun = false);
  const unsigned char* recv_buffer() const { return _buffer.data(); }

  // Sends all bytes (time-outs are retried within the send's own limit).
  int32_t send_all(const void* data, uint64_t size);

  int32_t send_acception_status(int32_t status, const char* description);
  int32_t recv_acception_status(int32_t* status, utl_stream_c* description);

  // With verify_host the server's chain is checked against the system's store
  // (and the authorities of extra_trust, a PEM file, when it exists) and its
  // certificate must name that host (a third-party server, such as a mail
  // server).
  int32_t ssl_connect(const char* ciphers, bool from_store, const char* verify_host = nullptr,
                      const char* extra_trust = nullptr);
  int32_t ssl_accept(bool user_configured, const char* client_ciphers, bool peer_kind);
  // The TLS accept in steps on the non-blocking socket, so that no thread
  // waits for a slow peer: begin makes the session object; each step goes on
  // as far as the peer's bytes allow and returns 29 while it waits
  // (*want_write: for room to send), 0 once the session is up, else the
  // code, traced as ssl_accept traces it.
  int32_t ssl_accept_begin(bool user_configured, const char* client_ciphers, bool peer_kind);
  int32_t ssl_accept_step(bool* want_write);
  int32_t ssl_send(uint64_t* size, const void* data);
  int32_t ssl_recv(uint64_t* size, void* buffer);
  static void _determine_svr_ssl_ciphers(bool user_configured, const char* client_ciphers,
                                         utl_stream_c& out);

  // While held, a TLS stream's writes stay in the session's buffer
  // (ssl_utility_c::gather_records) and the release sends them: the parts of
  // a frame leave in one send. Only the one writer holds; a release without
  // send (the frame failed) just ends the hold. Nothing to do without TLS.
  void hold_records() { _holding.store(true, std::memory_order_relaxed); }
  int32_t release_records(bool send);

  void close();
  // Shuts the receiving side: a reader waiting on this stream wakes at once
  // and finds the owner's error (the connection is being closed).
  void wake_reader();
  void end_tls();
  bool has_tls() const { return _tls != nullptr; }
  // The key of this stream's passed deployment proof, kept for the channel
  // binding inside TLS (transport/engine_proof.h); taken from the proof.
  void set_binding(engine_proof_n::binding_c& binding) { _binding.take(binding); }
  bool binds() const { return _binding.set(); }
  // The accepting side's channel binding once TLS is up, in steps as
  // ssl_accept_step: 29 while the client's answer has not all come
  // (*want_write: for room to send), 0 once it matched and this side's answer
  // went, else the refusal (33), traced with the reason.
  int32_t bind_accept_step(bool* want_write);
  // Application data waiting inside the TLS session (decrypted, or whole
  // records read ahead), which does not make the socket readable.
  bool tls_pending();
  // Whether a read would find application data (or the stream's end or
  // failure) now. A TLS socket can be readable with protocol records only,
  // such as session tickets; this takes them in. Always true without TLS.
  bool has_data_to_read();

  zk_socket_t handle() const { return _handle; }
  // Forgets handle and TLS session without closing them (another stream took them).
  void release();
  zknet_socket_c* owner() const { return _owner; }
  void set_owner(zknet_socket_c* owner) { _owner = owner; }
  uint8_t status_flag() const { return _status_flag; }
  void set_status_flag(uint8_t f) { _status_flag = f; }
  bool used = false;

 protected:
  int32_t _exchange_common_data(bool is_client);
  // The connecting side of the deployment proof (transport/engine_proof.h),
  // after the connect data; 0 or the refusal, traced with the reason.
  int32_t _connect_proof(const char* connect_data);
  // The connecting side's channel binding right after its TLS handshake.
  int32_t _bind_connect();
  // Exactly n bytes with long waits (the handshake's reads).
  int32_t _recv_long(void* buffer, uint64_t n);
  int32_t _plain_send(uint64_t* size, const void* data);
  int32_t _plain_recv(uint64_t* size, void* buffer, bool wait_long);
  // The bytes already there, without a wait (EINTR retried): zknet_ok with
  // *size, zknet_timeout when there are none, else the read's end.
  int32_t _plain_recv_waiting(uint64_t want, void* buffer, uint64_t* size);
  bool _closed(int32_t* code);
  void _record(int32_t code);
  // A read that ended (stream end or failure): the owner's error when this
  // side closed the connection (its wake ends reads too), else code, recorded.
  int32_t _read_ended(int32_t code);
  // Whether a read would find application data, the stream's end or a
  // failure without waiting for the socket; the caller holds the session lock.
  bool _tls_readable();
  // One SSL_read or SSL_write under the session lock; error is SSL_get_error's
  // answer (SSL_ERROR_NONE on success) and sys_error the errno after the call.
  int _tls_io(bool write, void* buffer, int size, int* error, int* sys_error);
  // ssl_send and ssl_recv: the TLS call repeated while the session wants the
  // socket, within the send window or the receive time-out.
  int32_t _tls_transfer(bool sending, void* buffer, uint64_t* size);
  // The status of a TLS call that failed with error (SSL_get_error's) other
  // than a wanted read or write; n its result, sys_error the errno after it.
  int32_t _tls_failure(bool sending, int error, int n, int sys_error);
  // Sends what the session's buffer holds, waiting for the socket outside
  // the session lock, and records a failure; the caller holds the writer lock.
  int32_t _tls_flush();

  single_writer_multi_reader_c _state;
  // Read without the state lock by those that only watch it (select sets).
  std::atomic<zk_socket_t> _handle;
  // Held while the handle is given up and while a wake uses it: a wake never
  // reaches a number that a close has freed for reuse.
  std::mutex _handle_lock;
  ssl_st* _tls = nullptr;
  ssl_st* _accepting = nullptr;  // a TLS accept in steps, until it ends
  // A TLS session takes one call at a time: held around each SSL_* call
  // only, never while waiting for the socket, so a waiting reader does not
  // hold up a writer.
  std::mutex _tls_lock;
  // Keeps writers apart for the whole of a write: a write that must wait is
  // retried with the same bytes, and no other record may come between.
  std::mutex _tls_send_lock;
  std::atomic<bool> _holding{false};
  uint8_t _status_flag = 0;
  engine_proof_n::binding_c _binding;
  unsigned char _bind_in[engine_proof_n::binding_size] = {};
  size_t _bind_got = 0;
  bool _owns_socket;
  zknet_socket_c* _owner;
  std::vector<unsigned char> _buffer;
};

// The 20-byte header in front of every chunk of a multi-stream connection.
struct zknet_single_header {
  static constexpr size_t size = 20;
  static constexpr char magic_text[9] = "!KELTDX!";
  char magic[8];
  uint64_t sequence = 0;
  uint32_t length = 0;

  zknet_single_header() = default;
  zknet_single_header(uint64_t seq, uint32_t len);
  void to_wire(unsigned char out[size]) const;
  // False when the magic does not match.
  bool from_wire(const unsigned char in[size]);
};

// One received chunk.
class zknet_single_chunk_c {
 public:
  zknet_single_chunk_c(uint64_t seq, uint32_t len, const unsigned char* data, bool copy);
  ~zknet_single_chunk_c();
  zknet_single_chunk_c(const zknet_single_chunk_c&) = delete;
  zknet_single_chunk_c& operator=(const zknet_single_chunk_c&) = delete;

  uint64_t sequence;
  uint32_t length;
  const unsigned char* data;
  uint64_t read_offset = 0;
  bool owns_data;
};

// Process-wide start of the socket and TLS libraries.
class zknet_init_c {
 public:
  zknet_init_c();
  ~zknet_init_c();
  static void shut_down();
  int32_t startup_result = 0;
};

// Sets SO_SNDBUF and SO_RCVBUF of an engine socket.
void check_tcp_win_size(zk_socket_t s);
// Frames leave at once: a request and its answer are small, and Nagle's
// algorithm would hold each one back until the peer's delayed acknowledgement.
void set_no_delay(zk_socket_t s);
// A peer that stops answering is given up within limit_ms: data it does not
// acknowledge for that long (TCP_USER_TIMEOUT), and an idle link probed after
// idle_s seconds, then every second (more when the rest is over 127 s, the
// system's most probes) until the limit. False when the system
// refuses one of the options (each refusal traced).
bool bound_liveness(zk_socket_t s, uint32_t idle_s, uint32_t limit_ms);

struct zknet_multi_state_s;

class zknet_socket_c : public tcp_data_c {
 public:
  zknet_socket_c(zk_socket_t handle, uint32_t local_ip, uint16_t local_port, uint32_t remote_ip,
                 uint16_t remote_port, uint64_t chunk_length = 0);
  virtual ~zknet_socket_c();
  zknet_socket_c(const zknet_socket_c&) = delete;
  zknet_socket_c& operator=(const zknet_socket_c&) = delete;

  virtual int32_t send_single(uint64_t* size, const void* data);
  virtual int32_t send_single_with_mutiple_sockets(uint64_t* size, const void* data);
  virtual int32_t recv_single(uint64_t* size, void* buffer, bool wait_long);
  // The same without waiting (a multi-stream connection's delivered chunks).
  int32_t recv_now(uint64_t* size, void* buffer);
  virtual int32_t connect_handshake(const char* connect_data, utl_stream_c* description,
                                    bool multi_stream);
  virtual int32_t accept_handshake(utl_stream_c& connect_data);

  // Connection state.
  static uint32_t receive_timeout();
  // Seconds an accepted handshake may take for one step (the first byte,
  // the version exchange, the greeting answer, ...); the whole handshake
  // still has receive_timeout().
  static uint32_t handshake_step_timeout();
  void set_error(int32_t code);
  // True when the closed event is set; code receives the stored error.
  bool get_error(int32_t* code);
  void set_peer_version(uint32_t v) { _peer_version.store(v, std::memory_order_relaxed); }
  uint32_t peer_version() const { return _peer_version.load(std::memory_order_relaxed); }
  bool peer_supports(int index) const;
  uint8_t kind_byte() const { return _kind_byte; }
  void set_kind_byte(uint8_t b) { _kind_byte = b; }
  uint64_t chunk_length() const { return _chunk_length; }
  void set_chunk_length(uint64_t n) { _chunk_length = n; }
  // The peer proved in the handshake that it belongs to this deployment
  // (transport/engine_proof.h), or the proof is switched off.
  bool proven() const { return _proven.load(std::memory_order_relaxed); }
  void set_proven(bool on) { _proven.store(on, std::memory_order_relaxed); }
  mtk_event_c& closed_event() { return _closed; }

  // Multi-stream machinery.
  bool multi_stream() const { return _multi_stream; }
  void set_multi_stream(bool on) { _multi_stream = on; }
  uint32_t streams_number() const { return _streams_number; }
  void set_streams_number(uint32_t n) { _streams_number = _multi_stream ? n : 1; }
  int32_t multi_recv();
  int32_t recv_chunks(zknet_single_socket_c* stream, uint32_t n);
  void close_with_error(int32_t code);
  void close_streams(bool delete_streams);
  void take_over(zknet_socket_c& other);
  void add_streams_of(zknet_socket_c& other);
  void set_socket(zk_socket_t handle);
  int32_t send_acception_status(int32_t status, const char* description);
  int32_t recv_acception_status(int32_t* status, utl_stream_c* description);
  void wait_socket_closed();
  // Wakes every reader waiting on a stream (see zknet_single_socket_c::wake_reader).
  void wake_readers();
  uint8_t first_stream_flag();

  zknet_single_socket_c* single_stream() const { return _single; }
  void set_single_stream(zknet_single_socket_c* s) { _single = s; }
  // Moves the single stream to the stream list (multi-stream set-up).
  void move_single_to_list();
  void append_stream(zknet_single_socket_c* s);
  std::vector<zknet_single_socket_c*> streams();
  uint64_t reorder_memory_in_use();

  // Process-wide counters for the state report.
  static uint64_t disordered_count();
  static uint64_t reorder_memory_mirror();

  // Places a received chunk (exposed for the receive executors).
  int32_t _put_chunk(const zknet_single_chunk_c& chunk);
  // *taken (when given): the count of chunks read, for a wait for room.
  int32_t _put_chunk_no_wait(const zknet_single_chunk_c& chunk, bool* must_wait, uint64_t* taken = nullptr);
  int32_t _recv_chunk(zknet_single_socket_c* stream, bool give_up_early, zknet_single_chunk_c** out);
  // An idle writable stream, or none with the code; takes no lock with it.
  zknet_single_socket_c* get_idle_single_socket(int32_t* code);

  // A send that moves no byte for this long ends the connection with 42.
  static int64_t send_stall_limit_ms();
  // Ends the connection of such a send (traced): 42.
  int32_t end_stalled_send();

 protected:
  int32_t _recv_single_from_mem(uint64_t* size, void* buffer);
  // One chunk of at most the chunk length; the caller holds the send lock.
  int32_t _send_one_chunk(const unsigned char* data, uint64_t n);
  int64_t _send_now_ms() const;
  void _memory_add(int64_t delta);
  void _reset_reorder();
  // The reader and the chunk receivers waiting on the chunk lists look again.
  void _wake_chunk_waiters();

  // Learnt by the handshake, which may end while another thread asks for it.
  std::atomic<uint32_t> _peer_version{0};
  std::atomic<bool> _proven{false};
  int32_t _error = 0;
  uint8_t _kind_byte = 255;
  uint64_t _chunk_length = 0;
  single_writer_multi_reader_c _state;
  mtk_event_c _closed;

  bool _multi_stream = false;
  uint32_t _streams_number = 1;
  zknet_multi_state_s* _m;
  zknet_single_socket_c* _single = nullptr;
};

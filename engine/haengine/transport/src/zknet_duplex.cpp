// The duplex connection: life, receiving, commands and frames.
#include "transport/zknet_duplex.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "mtk/thread.h"
#include "platform/last_error.h"
#include "tlog/zktr.h"
#include "transport/transport_env.h"
#include "transport/zknet_server.h"
#include "transport/zknet_status.h"
#include "transport/zknet_thread_pool.h"
#include "utl/config.h"
#include "utl/serial_data.h"
#include "utl/stream.h"
#include "utl/thread_pool.h"
#include "utl/utl_n.h"
#include "transport/file_transfer.h"
#include "transport_internal.h"

namespace {

size_t duplex_header_size() {
  // Taken once per process.
  static const size_t size = zknet_header_c::serialized_sizeof();
  return size;
}

uint64_t page_size() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Whole pages for capacity bytes plus 16 spare.
uint64_t mapped_size(uint64_t capacity) {
  uint64_t ps = page_size();
  return (capacity + 16 + ps - 1) / ps * ps;
}

void free_pages(unsigned char* buffer, uint64_t capacity) {
  if (buffer) munmap(buffer, mapped_size(capacity));
}

// The sender's acknowledgement pool of the process.
std::atomic<thread_pool_c*> g_send_ack_pool{nullptr};
std::mutex g_send_ack_pool_lock;

// Frames of one connection waiting for the pool, and the bytes of their
// copies: a peer that reads nothing makes its receiver wait here.
constexpr size_t max_queued_acks = 64;
constexpr uint64_t max_queued_ack_bytes = 32ull << 20;
// A queue that has not drained for this long while its receiver waits means
// the peer reads nothing, perhaps because its own receiver waits for room
// (two engines flooding each other): twice the bound goes in then, so that
// both keep reading; beyond it the send stall limit ends the connection.
constexpr int64_t undrained_ms = 500;
// A frame up to this size goes out from the calling thread when its
// connection has nothing queued and its socket has room (far less than the
// smallest send buffer's free third that makes a TCP socket writable).
constexpr uint64_t direct_send_bound = 1024;

// The most plain bytes one TLS record carries (a negotiated smaller fragment
// divides it): a write of a multiple of it ends on a record's end.
constexpr uint64_t tls_record_plain = 16384;

// The wire carries a frame's payload length in 32 bits.
bool fits_on_wire(uint64_t pack_len) { return pack_len <= UINT32_MAX; }

// A receiving step whose failed allocation or other exception ends the
// connection with a status instead of leaving the receiver's thread.
template <class Step>
int32_t receive_guarded(zknet_socket_c& socket, Step&& step) {
  ZKTR_ENTRY("zknet_duplex_c::receive_guarded");
  try {
    return step();
  } catch (const std::bad_alloc&) {
    ZKTR_PRINT(TR_ERROR, "Failed to allocate memory while receiving from %s\n", socket.remote_address_text());
    return zknet_no_more_bufs;
  } catch (const std::exception& e) {
    ZKTR_PRINT(TR_ERROR, "Receiving from %s has failed: %s\n", socket.remote_address_text(), e.what());
    return zknet_unexpected_error;
  }
}

}  // namespace

class zknet_send_ack_executor_c;

// The frames a connection hands to the "Send Ack" pool. One of them at a
// time is in the pool, so a connection whose peer stops reading holds one
// worker, not all of them; the rest wait here in order.
struct zknet_ack_queue_s {
  std::mutex lock;
  std::condition_variable space;
  std::deque<zknet_send_ack_executor_c*> waiting;
  bool running = false;
  size_t frames = 0;   // waiting and running
  uint64_t bytes = 0;  // their data copies
  uint64_t sent = 0;   // frames that left, to tell a queue that drains
};

// One frame waiting to be sent by the "Send Ack" pool.
class zknet_send_ack_executor_c : public thread_pool_task_executor_c {
 public:
  zknet_send_ack_executor_c(zknet_duplex_c* conn, const zknet_header_c& h, const base_serial_data_c* payload)
      : header(h), connection(conn) {
    if (payload) {
      data = new (std::nothrow) base_serial_data_c(*payload);
      no_data = false;
      length = payload->get_size();
    }
  }
  ~zknet_send_ack_executor_c() override {
    delete data;
    // The unit the connection added for this frame, if it counted one.
    if (connection && counted) connection->activity().decrease_counter(1);
  }
  bool ok() const { return no_data || data; }

  bool has_waiting_tasks(uint32_t* wait_ms) override {
    if (wait_ms) *wait_ms = 0;
    return true;
  }
  void execute_task() override;
  const char* get_task_name() override { return "Unknow"; }

  zknet_header_c header;
  base_serial_data_c* data = nullptr;
  bool no_data = true;
  zknet_duplex_c* connection;
  bool counted = false;  // holds a unit of the connection's activity
  uint64_t length = 0;  // counted in the connection's queue
};

namespace {

// A peer that closed the connection after its last frame wants no ack: how a client's
// connection ends, no fault of this side; nor is one this side's own close cut short.
void trace_unsent_ack(int32_t rc, uint32_t app_id, const char* address) {
  ZKTR_ENTRY("zknet_duplex_c::trace_unsent_ack");
  const bool closed = rc == zknet_connection_closed || rc == zknet_closed_by_application;
  ZKTR_PRINT(closed ? TR_LOG : TR_ERROR, "Unable to send ack for %u; err=%s, ern=%d; rm.IP=%s\n",
             app_id, zknet_n::status_text(rc), static_cast<int>(plat::last_error()), address);
}

}  // namespace

void zknet_send_ack_executor_c::execute_task() {
  ZKTR_ENTRY("zknet_send_ack_executor_c::execute_task");
  if (connection && !connection->stop_event().signaled()) {
    if (ZKTR_IS_SET(TR_USER1))
      ZKTR_PRINT(TR_USER1, "\nSending %s in pool: h_id=%u, pack_len=%u, app_id=%u; rm.IP=%s\n", header.kind_name(),
                 header.h_id, static_cast<unsigned>(header.pack_len), header.app_id,
                 connection->remote_address_text());
    int32_t rc = connection->_send_comm_or_ack(header, no_data || !data ? nullptr : data->get_data());
    if (rc != zknet_ok) trace_unsent_ack(rc, header.app_id, connection->remote_address_text());
  }
  // The next frame of the connection goes in before this one gives back
  // its unit, after which the connection may be gone.
  if (connection) connection->_send_ack_done(this);
  // Not send_ack_pool(): during shut-down that would make a new pool.
  leave_pool();
  delete this;
}

// ---------------------------------------------------------------- life

zknet_duplex_c::zknet_duplex_c()
    : _socket(zk_invalid_socket, 0, 0, 0, 0),
      _ack_queue(new zknet_ack_queue_s),
      _rx(new receive_state_s) {
  ZKTR_ENTRY("zknet_duplex_c::zknet_duplex_c");
  // A new connection has no stream: closed with error 30.
  _socket.set_error(zknet_bad_socket);
  _create_saved_files();
  _check_and_update_buffer_length(_recv_buffer, _recv_capacity, duplex_header_size(), 0);
  _stop.set();
}

zknet_duplex_c::~zknet_duplex_c() {
  ZKTR_ENTRY("zknet_duplex_c::~zknet_duplex_c");
  disconnect();
  // Every receiving thread has given its unit back: each join is short (from
  // the receiver deleting its own connection, that thread is let go).
  receivers_t receivers;
  {
    mtk_lock_c l(&_receivers_lock);
    receivers.swap(_receivers);
  }
  receivers.clear();
  if (_rx->file) _end_current_file(zknet_closed_by_application);
  _settle_synced_files(-1, 0);
  delete _rx;
  _destroy_saved_files();
  free_pages(_send_buffer, _send_capacity);
  free_pages(_recv_buffer, _recv_capacity);
  if (_recv_account) _recv_account->release(_recv_charged);
  _send_buffer = _recv_buffer = nullptr;
  delete _ack_queue;
}

void zknet_duplex_c::_reserved_hook_0() {}
void zknet_duplex_c::_reserved_hook_1() {}
bool zknet_duplex_c::_on_to_be_received_file(tobe_received_file_data_c*, base_serial_data_c*) { return false; }
void zknet_duplex_c::_on_receive_error(int32_t, const char*) {}
void zknet_duplex_c::_on_reset_connection(bool&) {}
void zknet_duplex_c::_on_receive_command(uint32_t, buffer_serial_data_c&, base_serial_data_c*) {}
bool zknet_duplex_c::_on_receive_file(uint32_t, const char*, bool, base_serial_data_c*, base_serial_data_c*) {
  return false;
}
uint32_t zknet_duplex_c::_get_scenario_id() { return 0; }
bool zknet_duplex_c::_on_receive_file_of(received_file_data_c&, uint32_t app_id, const char* file_name,
                                         bool compressed, base_serial_data_c* description,
                                         base_serial_data_c* reply) {
  return _on_receive_file(app_id, file_name, compressed, description, reply);
}

bool zknet_duplex_c::_check_and_update_buffer_length(unsigned char*& buffer, uint64_t& capacity, uint64_t needed,
                                                     uint64_t keep) {
  ZKTR_ENTRY("zknet_duplex_c::_check_and_update_buffer_length");
  if (keep > capacity) keep = capacity;
  if (needed > UINT64_MAX - keep - 2 * page_size()) {
    ZKTR_PRINT(TR_ERROR, "failed to allocate memory 0x%" PRIx64 "\n", needed);
    return false;
  }
  uint64_t want = keep + needed;
  if (buffer && want <= capacity) return true;
  void* p = mmap(nullptr, mapped_size(want), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    ZKTR_PRINT(TR_ERROR, "failed to allocate memory 0x%" PRIx64 "\n", want + 16);
    return false;
  }
  auto* fresh = static_cast<unsigned char*>(p);
  if (buffer && keep) memcpy(fresh, buffer, keep);
  free_pages(buffer, capacity);
  buffer = fresh;
  capacity = want;
  return true;
}

uint64_t zknet_duplex_c::max_frame_packet_length() {
  static cfg_setting_ct<uint64_t> limit_kept([] {
    cfg_value_c* v = cfg_find_value("MaxFramePacketLength", nullptr);
    uint64_t n = v ? v->as_uint64() : 0;
    return n ? n : default_max_frame_packet_length;
  });
  return limit_kept.get();
}

uint64_t zknet_duplex_c::_max_frame_length() { return max_frame_packet_length(); }

bool zknet_duplex_c::_grow_recv_buffer(uint64_t needed, uint64_t keep) {
  ZKTR_ENTRY("zknet_duplex_c::_grow_recv_buffer");
  if (keep > _recv_capacity) keep = _recv_capacity;
  if (_recv_buffer && needed <= _recv_capacity - keep) return true;
  // Sizes beyond any account fail in the growth itself.
  const uint64_t more = needed > UINT64_MAX / 4 ? 0 : keep + needed - _recv_capacity;
  if (!_recv_account) _recv_account = &receive_memory();
  if (!_recv_account->reserve(more)) {
    ZKTR_PRINT(TR_ERROR,
               "Receive memory is at its bound (%" PRIu64 " of %" PRIu64 " bytes held): a frame of %" PRIu64
               " bytes from %s ends its connection\n",
               _recv_account->held(), _recv_account->limit(), needed, _socket.remote_address_text());
    return false;
  }
  if (!_check_and_update_buffer_length(_recv_buffer, _recv_capacity, needed, keep)) {
    _recv_account->release(more);
    return false;
  }
  _recv_charged += more;
  return true;
}

void zknet_duplex_c::_shrink_recv_buffer() {
  // A connection keeps what its headers need, and a little more for the
  // ordinary commands.
  constexpr uint64_t kept = 1ull << 20;
  if (_recv_capacity <= kept || !_recv_charged) return;
  unsigned char* small = nullptr;
  uint64_t capacity = 0;
  if (!_check_and_update_buffer_length(small, capacity, duplex_header_size(), 0)) return;
  free_pages(_recv_buffer, _recv_capacity);
  const uint64_t freed = _recv_capacity > capacity ? _recv_capacity - capacity : 0;
  const uint64_t given = freed < _recv_charged ? freed : _recv_charged;
  _recv_account->release(given);
  _recv_charged -= given;
  _recv_buffer = small;
  _recv_capacity = capacity;
}

int64_t zknet_duplex_c::command_wait_seconds(uint32_t timeout_s) {
  int64_t configured = zknet_ack_processor_c::command_timeout();
  return configured > int64_t(timeout_s) ? configured : int64_t(timeout_s);
}

int32_t zknet_duplex_c::_connect(uint32_t remote_ip, uint16_t port, bool own_thread, const char* connect_data,
                                 utl_stream_c* description, uint64_t chunk_length,
                                 const zknet_proxy_setting_s* proxy, bool start_receiving, bool with_timeout) {
  ZKTR_ENTRY("zknet_duplex_c::_connect");
  disconnect();
  int32_t code = zknet_ok;
  zknet_socket_c* s = zknet_client_c::zk_connect(&code, remote_ip, port, connect_data, description, chunk_length,
                                                 proxy, with_timeout);
  if (code != zknet_ok) {
    if (code != zknet_refused_by_remote && code != zknet_connection_closed &&
        code != zknet_engine_not_responding && code != zknet_connect_timed_out) {
      char ip[utl_n::ip_text_size];
      ZKTR_PRINT(TR_ERROR, "Unexpected Error %s(%d) during establishing connection with %s:%u\n",
                 zknet_n::status_text(code), code, utl_n::ip_to_string(remote_ip, ip), unsigned(port));
    }
  } else if (s) {
    if (description && description->length() > 0)
      ZKTR_PRINT(TR_DEBUG, "\"%s\" responce's been received from server\n", description->c_str());
    attach_connected_socket(s, own_thread, start_receiving);
  } else {
    code = zknet_unexpected_error;
  }
  delete s;
  return code;
}

namespace {

// A pooled receiver made not selectable when its stream carries TLS.
template <class E>
E* make_receiver(zknet_duplex_c* conn, zknet_single_socket_c* stream) {
  auto* e = new E(conn, stream);
  if (stream && stream->has_tls()) e->selectable = false;
  return e;
}

// The frame receiver of a single stream never waits in a read, so it is
// watched also under TLS; its first run comes at once, for what the TLS
// session may hold already (the select thread cannot see that).
zknet_task_executor_c* make_frame_receiver(zknet_duplex_c* conn, zknet_single_socket_c* stream) {
  auto* e = new zknet_task_executor_c(conn, stream);
  if (stream && stream->has_tls()) {
    e->handed_over = true;
    e->ready = true;
  }
  return e;
}

}  // namespace

void zknet_duplex_c::attach_connected_socket(zknet_socket_c* socket, bool own_thread, bool start_receiving) {
  ZKTR_ENTRY("zknet_duplex_c::attach_connected_socket");
  if (!socket) return;
  // Commands still waiting went on the socket given up: they end before the
  // new one makes the connection look connected, and a command sent on the
  // new one keeps its acknowledgement. One whose answer is kept across
  // sockets may get it on the new one.
  _acks._drop_socket_bound();
  _socket.take_over(*socket);
  _stop.reset();
  _get_prepared_for_receiving();
  if (!start_receiving) return;
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  const bool chunk_receiver = _socket.multi_stream() && pool;
  // Every receiver is counted before the first starts: one that ends at once
  // must not leave the next one uncounted, which a disconnect would not wait for.
  _activity.add(chunk_receiver ? 2 : 1);
  if (own_thread) {
    _run_receiver_in_single_thread();
  } else if (_socket.multi_stream()) {
    if (pool) pool->insert_task_executor(new zknet_task_recv_executor_c(this));
  } else {
    if (pool) pool->insert_task_executor(make_frame_receiver(this, _socket.single_stream()));
  }
  if (chunk_receiver) {
    auto* e = new zknet_multi_task_executor_c(this);
    std::vector<zknet_single_socket_c*> streams = _socket.streams();
    if (!streams.empty() && streams.front()->has_tls()) e->selectable = false;
    pool->insert_task_executor(e);
  }
}

void zknet_duplex_c::attach_accepted_socket(zknet_socket_c* socket, bool own_thread, bool additional_stream,
                                            uint32_t number_of_streams, bool start_receiving) {
  ZKTR_ENTRY("zknet_duplex_c::attach_accepted_socket");
  if (!socket) return;
  zknet_thread_pool_c* pool = zknet_thread_pool_c::instance();
  if (additional_stream && _socket.multi_stream()) {
    zknet_single_socket_c* given = socket->single_stream();
    if (!given) return;
    auto* s = new zknet_single_socket_c(given->handle(), &_socket, given, true);
    given->release();
    _socket.append_stream(s);
    if (!start_receiving || !pool) return;
    if (!_activity.increase_counter(1)) {
      // The connection's receiving has ended: nothing would wait for a
      // receiver of this stream before the stream goes with the socket.
      ZKTR_PRINT(TR_WARNING, "A further stream from %s came after its connection ended; closed\n",
                 _socket.remote_address_text());
      s->close();
      return;
    }
    pool->insert_task_executor(make_receiver<zknet_single_task_executor_c>(this, s));
    return;
  }
  bool multi = _socket.multi_stream();
  // As for a connected socket: before the take-over, and receivers counted
  // before any starts.
  _acks._drop_socket_bound();
  _socket.take_over(*socket);
  _socket.set_multi_stream(multi);
  _socket.set_streams_number(multi ? number_of_streams : 1);
  _stop.reset();
  _get_prepared_for_receiving();
  if (multi) {
    _socket.move_single_to_list();
    if (!start_receiving) return;
    std::vector<zknet_single_socket_c*> streams = _socket.streams();
    const bool stream_receiver = !streams.empty() && pool;
    _activity.add(stream_receiver ? 2 : 1);
    if (own_thread)
      _run_receiver_in_single_thread();
    else if (pool)
      pool->insert_task_executor(new zknet_task_recv_executor_c(this));
    if (stream_receiver)
      pool->insert_task_executor(make_receiver<zknet_single_task_executor_c>(this, streams.front()));
    return;
  }
  if (!start_receiving) return;
  _activity.add(1);
  if (own_thread)
    _run_receiver_in_single_thread();
  else if (pool)
    pool->insert_task_executor(make_frame_receiver(this, _socket.single_stream()));
}

void zknet_duplex_c::_get_prepared_for_receiving() {
  ZKTR_ENTRY("zknet_duplex_c::_get_prepared_for_receiving");
  // The count is left as it is: a receiver of the last socket may still be
  // ending (its thread id already cleared) and gives its own unit back, and
  // the new receivers are counted on top of it.
  _traffic.statistics()->set_connected(true);
  // A new socket starts between frames: nothing of the last one continues.
  if (_rx->file) _end_current_file(zknet_connection_broken);
  _settle_synced_files(-1, 0);
  _rx->next_unit();
  _rx_progress_ms = -1;
  // Clears the error and reopens (under the state lock's writer side).
  _socket.set_error(0);
}

void zknet_duplex_c::_run_receiver_in_single_thread() {
  ZKTR_ENTRY("zknet_duplex_c::_run_receiver_in_single_thread");
  utl_stream_c name;
  name << "ZKNET Duplex: " << static_cast<unsigned long long>(mtk_thread_c::curr_thread_id()) << " from "
       << _socket.remote_address_text();
  // The receivers of earlier sockets that have ended are joined now.
  receivers_t ended;
  mtk_lock_c l(&_receivers_lock);
  for (auto it = _receivers.begin(); it != _receivers.end();) {
    if ((*it)->alive()) {
      ++it;
      continue;
    }
    ended.push_back(std::move(*it));
    it = _receivers.erase(it);
  }
  // Started under the lock: a receiver that deletes its connection joins
  // the list only once its thread is in it.
  _receivers.push_back(std::make_unique<mtk_joined_thread_c>(_receiver_thread_entry, this, name.c_str(), 0));
}

void zknet_duplex_c::_receiver_thread_entry(void* arg) {
  ZKTR_ENTRY("zknet_duplex_c::_receiver_thread_entry");
  auto* self = static_cast<zknet_duplex_c*>(arg);
  uint32_t id = mtk_thread_c::curr_thread_id();
  ZKTR_PRINT(TR_TRACE, "Duplex %x, specific receiver thread id=%u is running\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(self)), id);
  self->_receiver_thread_id = id;
  self->_rx->may_defer_syncs = true;
  int32_t code = zknet_ok;
  while (code == zknet_ok) {
    int32_t err = zknet_ok;
    if (self->_socket.get_error(&err))
      code = err ? err : zknet_connection_broken;
    else
      code = self->_recieve(1);
  }
  ZKTR_PRINT(TR_TRACE, "Duplex %x, specific receiver thread id=%u exits with err=%s\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(self)), id, zknet_n::status_text(code));
  // The connection may be gone once this returns (its owner's disconnect
  // stops waiting when the receiver's unit is back, or it deleted itself).
  self->_finish_receiving(code);
}

void zknet_duplex_c::_finish_receiving(int32_t code) {
  ZKTR_ENTRY("zknet_duplex_c::_finish_receiving");
  // The reset callback runs as this connection's receiver: a disconnect from
  // inside it must not wait for the unit this call still holds.
  _receiver_thread_id = mtk_thread_c::curr_thread_id();
  // A command whose answer is kept across sockets may get it on the next
  // one; unanswered, it ends at its time-out or at a disconnect.
  _acks._drop_socket_bound();
  _stop.set();
  _socket.set_error(code ? code : zknet_connection_broken);
  _socket.close_streams(false);
  // A file cut off keeps what arrived of it for a resend to resume.
  if (_rx->file) _end_current_file(code ? code : zknet_connection_broken);
  // Files received whole are still answered (an acknowledgement may not
  // leave now) and handed on once durable.
  _settle_synced_files(-1, 0);
  _rx->may_defer_syncs = false;
  _rx->syncer.reset();
  // A frame cut off gives its memory back now: the connection object may wait
  // long for its next socket or its owner's delete, holding the account.
  _rx->next_unit();
  _rx_progress_ms = -1;
  _shrink_recv_buffer();
  bool delete_this = false;
  if (code != zknet_closed_by_application) {
    ZKTR_PRINT(TR_DEBUG, "finish receiving with %s err=%s\n", _socket.remote_address_text(),
               zknet_n::status_text(code));
    _on_reset_connection(delete_this);
  }
  _receiver_thread_id = 0;
  if (!delete_this) {
    _activity.decrease_counter(1);
    return;
  }
  _activity.decrease_counter(1);
  _activity.wait(mtk_semaphore_c::Infinite);
  // Gone for good: no command waits on it any more.
  _acks._set_ack_event();
  _waiting.wait(mtk_semaphore_c::Infinite);
  // The handshake that attached the socket may not have left the attach lock
  // yet (receiving started inside it).
  { mtk_lock_c attaching(&_attach_lock); }
  delete this;
}

void zknet_duplex_c::disconnect() { _disconnect(false); }

void zknet_duplex_c::detach_socket() { _disconnect(true); }

void zknet_duplex_c::_disconnect(bool for_reattach) {
  ZKTR_ENTRY("zknet_duplex_c::disconnect");
  auto drop = [&] {
    if (for_reattach)
      _acks._drop_socket_bound();
    else
      _acks._set_ack_event();
  };
  _last_system_error = 0;
  drop();
  if (!mtk_thread_c::is_same_thread(_receiver_thread_id.load())) {
    // The receiving threads this disconnect ends; joined once they have
    // given their units back. One started later is joined by the next
    // attach or with the object.
    receivers_t ending;
    {
      mtk_lock_c l(&_receivers_lock);
      ending.swap(_receivers);
    }
    _socket.set_error(zknet_closed_by_application);
    // A command that registered between the first drop and the error.
    drop();
    // A receiver waiting for bytes ends now, not at its next look.
    _socket.wake_readers();
    _activity.wait(mtk_semaphore_c::Infinite);
    ending.clear();
    // Every waiting command has lost its entry and leaves; a re-attach
    // leaves the kept ones waiting and the object stays.
    if (!for_reattach) _waiting.wait(mtk_semaphore_c::Infinite);
    _socket.wait_socket_closed();
  }
  _stop.set();
  _socket.set_error(zknet_closed_by_application);
  _socket.close_streams(false);
  _traffic.statistics()->set_connected(false);
}

void zknet_duplex_c::close_soon() {
  ZKTR_ENTRY("zknet_duplex_c::close_soon");
  _socket.set_error(zknet_connection_closed);
  _acks._set_ack_event();
  _socket.wake_readers();
}

bool zknet_duplex_c::is_connected() { return !_socket.get_error(nullptr); }

const char* zknet_duplex_c::full_connect_str(utl_stream_c& out) {
  char ip[utl_n::ip_text_size];
  out << "Loc: " << utl_n::ip_to_string(_socket.local_ip, ip) << ":"
      << static_cast<unsigned long long>(_socket.local_port) << "; "
      << "Rem: " << _socket.remote_address_text() << ":" << static_cast<unsigned long long>(_socket.remote_port);
  return out.c_str();
}

// ---------------------------------------------------------------- controls

void zknet_duplex_c::set_bandwidth_limit(uint64_t kbits_per_second) {
  ZKTR_ENTRY("zknet_duplex_c::set_bandwidth_limit");
  mtk_lock_c lock(&_send_lock);
  _bandwidth.reset(kbits_per_second);
}

void zknet_duplex_c::abort_file_sending() {
  ZKTR_ENTRY("zknet_duplex_c::abort_file_sending");
  _traffic.set_abort_file_sending(-1, zknet_file_sending_aborted);
}

void zknet_duplex_c::cancel_abort() {
  ZKTR_ENTRY("zknet_duplex_c::cancel_abort");
  _traffic.set_abort_file_sending(0, 0);
}

int32_t zknet_duplex_c::_connection_error() {
  int32_t err = zknet_ok;
  if (_socket.get_error(&err)) return err ? err : zknet_connection_broken;
  return zknet_ok;
}

bool zknet_duplex_c::is_file_sending_abort() { return _traffic.is_file_sending_aborted(-1) != 0; }

// ---------------------------------------------------------------- commands

using transport_n::activity_unit_c;

int32_t zknet_duplex_c::send_command_synch(uint32_t app_id, base_serial_data_c* data, base_serial_data_c* reply,
                                           uint32_t timeout_s) {
  ZKTR_ENTRY("zknet_duplex_c::send_command_synch");
  // Counted from before the send, so that a disconnect never misses it; the
  // activity unit only while it sends, so that a re-attach does not wait for
  // its answer.
  _waiting.add(1);
  struct waiting_s {
    mtk_semaphore_c& s;
    ~waiting_s() { s.decrease_counter(1); }
  } waiting{_waiting};
  zknet_header_c h(false, app_id, data ? data->get_size() : 0, true);
  if (reply) h.flags |= zknet_flag_reply;
  {
    activity_unit_c unit(_activity);
    if (const int32_t broken = _connection_error()) return broken;
    _acks._add_ack(h.h_id, int64_t(app_id) == _kept_app_id.load());
    int32_t rc = _send_comm_or_ack(h, data ? data->get_data() : nullptr);
    if (rc != zknet_ok) {
      _acks._remove_ack(h.h_id);
      return rc;
    }
  }
  int32_t result = 0;
  return _acks._wait_for_ack(h.h_id, command_wait_seconds(timeout_s), result, reply);
}

int32_t zknet_duplex_c::send_command_asynch(uint32_t app_id, base_serial_data_c* data, uint32_t& h_id) {
  ZKTR_ENTRY("zknet_duplex_c::send_command_asynch");
  activity_unit_c unit(_activity);
  if (const int32_t broken = _connection_error()) return broken;
  uint64_t length = data ? data->get_size() : 0;
  zknet_header_c h(false, app_id, length, true);
  h.flags |= zknet_flag_reply;
  h_id = h.h_id;
  _acks._add_ack(h.h_id, int64_t(app_id) == _kept_app_id.load());
  int32_t rc = _send_comm_or_ack(h, data ? data->get_data() : nullptr);
  if (rc != zknet_ok) _acks._remove_ack(h.h_id);
  return rc;
}

int32_t zknet_duplex_c::wait_for_async_command(uint32_t h_id, base_serial_data_c* reply, uint32_t timeout_s) {
  ZKTR_ENTRY("zknet_duplex_c::wait_for_async_command");
  int64_t t = timeout_s ? int64_t(timeout_s) : int64_t(zknet_ack_processor_c::command_timeout());
  int32_t result = 0;
  return _acks._wait_for_ack(h_id, t, result, reply);
}

// ---------------------------------------------------------------- frames

namespace {
// Counted as file bytes: a file frame that is not an acknowledgement.
bool is_duplex_file_frame(const zknet_header_c& h) { return h.test_flag(zknet_flag_file) && !h.test_flag(zknet_flag_ack); }
}  // namespace

int32_t zknet_duplex_c::_send_comm_or_ack(const zknet_header_c& header, const void* payload) {
  ZKTR_ENTRY("zknet_duplex_c::_send_comm_or_ack");
  if (ZKTR_IS_SET(TR_USER2))
    ZKTR_PRINT(TR_USER2, "\nSend %s: h_id=%u, pack_len=%u, app_id=%u; rm.IP=%s\n", header.kind_name(), header.h_id,
               static_cast<unsigned>(header.pack_len), header.app_id, _socket.remote_address_text());
  if (!fits_on_wire(header.pack_len)) {
    ZKTR_PRINT(TR_ERROR, "Refused to send %s with pack_len=%" PRIu64 " to %s: beyond 32 bits\n", header.kind_name(),
               header.pack_len, _socket.remote_address_text());
    return zknet_bad_app_params;
  }
  unsigned char bytes[64];
  size_t hs = duplex_header_size();
  header.serialize_to(bytes);
  bool is_command = !is_duplex_file_frame(header);
  mtk_lock_c lock(&_send_lock);
  return _send_frame(bytes, hs, payload, payload ? header.pack_len : 0, nullptr, 0, is_command);
}

int32_t zknet_duplex_c::_send_frame(const void* header, uint64_t header_size, const void* first, uint64_t first_size,
                                    const void* second, uint64_t second_size, bool is_command) {
  // Commands and small frames fit whole; a large one only needs its start
  // joined to the header. TLS makes a record of each write's every 16 KiB,
  // so on a TLS stream the join ends at the first record's end that leaves
  // only the second part to follow: the same records as 64 KiB joined, with
  // a shorter copy; the stream sends all the parts' records at once. A plain
  // stream joins 64 KiB, so that no small segment trails it.
  constexpr uint64_t plain_bound = 65536;
  constexpr uint64_t on_stack = 512;  // acknowledgements and short answers
  zknet_single_socket_c* stream = _socket.multi_stream() ? nullptr : _socket.single_stream();
  uint64_t bound = plain_bound;
  if (stream && stream->has_tls()) {
    const uint64_t lead = header_size + (second_size ? first_size : 0);
    const uint64_t records = lead / tls_record_plain + (lead % tls_record_plain ? 1 : 0);
    bound = std::clamp(records * tls_record_plain, tls_record_plain, plain_bound);
  }
  const uint64_t total = header_size + first_size + second_size;
  const uint64_t gathered = total < bound ? total : bound;
  unsigned char small[on_stack];
  std::unique_ptr<unsigned char[]> large;
  unsigned char* joined = small;
  if (gathered > on_stack) {
    large.reset(new (std::nothrow) unsigned char[gathered]);
    if (!large) return zknet_no_more_bufs;
    joined = large.get();
  }
  struct part_s {
    const unsigned char* bytes;
    uint64_t size;
  } parts[3] = {{static_cast<const unsigned char*>(header), header_size},
                {static_cast<const unsigned char*>(first), first_size},
                {static_cast<const unsigned char*>(second), second_size}};
  uint64_t filled = 0;
  for (part_s& p : parts) {
    const uint64_t n = std::min(p.size, gathered - filled);
    if (n) std::memcpy(joined + filled, p.bytes, n);
    filled += n;
    p.bytes += n;
    p.size -= n;
  }
  // A TLS stream gathers the parts' records and sends them at the release.
  const bool held = stream && stream->has_tls() && filled < total;
  if (held) stream->hold_records();
  int32_t rc = _send_chunk(joined, filled, is_command);
  for (const part_s& p : parts)
    if (rc == zknet_ok && p.size != 0) rc = _send_chunk(p.bytes, p.size, is_command);
  if (held) {
    const int32_t sent = stream->release_records(rc == zknet_ok);
    if (rc == zknet_ok && sent != zknet_ok) {
      rc = sent;
      // The stream ended the stalled connection: its waiters go too.
      if (rc == zknet_engine_not_responding) _acks._set_ack_event();
    }
  }
  return rc;
}

thread_pool_c* zknet_duplex_c::send_ack_pool() {
  thread_pool_c* pool = g_send_ack_pool.load();
  if (pool) return pool;
  std::lock_guard<std::mutex> lock(g_send_ack_pool_lock);
  pool = g_send_ack_pool.load();
  if (!pool) {
    uint32_t total = cfg_get_uint("TotalNumberSendAckThreads", 10);
    uint32_t min = cfg_get_uint("MinNumberSendAckThreads", 5);
    // Lives until the transport shuts down.
    pool = new thread_pool_c("Send Ack", total, min);
    pool->run();
    g_send_ack_pool.store(pool);
  }
  return pool;
}

void zknet_duplex_c::shut_down_send_ack_pool() {
  thread_pool_c* pool;
  {
    std::lock_guard<std::mutex> lock(g_send_ack_pool_lock);
    pool = g_send_ack_pool.exchange(nullptr);
  }
  delete pool;
}

int32_t zknet_duplex_c::_send_comm_or_ack_threadpool(const zknet_header_c& header,
                                                     const base_serial_data_c* payload) {
  ZKTR_ENTRY("zknet_duplex_c::_send_comm_or_ack_threadpool");
  thread_pool_c* pool = send_ack_pool();
  uint64_t length = payload ? payload->get_size() : 0;
  if (!fits_on_wire(header.pack_len) || !fits_on_wire(length)) {
    ZKTR_PRINT(TR_ERROR, "Refused to send %s with pack_len=%" PRIu64 " to %s: beyond 32 bits\n", header.kind_name(),
               header.pack_len > length ? header.pack_len : length, _socket.remote_address_text());
    return zknet_bad_app_params;
  }
  zknet_ack_queue_s& q = *_ack_queue;
  if (length <= direct_send_bound && _send_now_if_idle(header, payload, length)) return zknet_ok;
  {
    // Room for the copy; one frame always fits into an empty queue.
    std::unique_lock<std::mutex> lock(q.lock);
    auto fits = [&](uint64_t times) {
      return q.frames < max_queued_acks * times && (q.frames == 0 || q.bytes + length <= max_queued_ack_bytes * times);
    };
    uint64_t sent = q.sent;
    int64_t drained_ms = _clock();
    while (!fits(1)) {
      if (const int32_t broken = _connection_error()) return broken;
      if (q.sent != sent) {
        sent = q.sent;
        drained_ms = _clock();
      } else if (_clock() - drained_ms >= undrained_ms && fits(2)) {
        break;
      }
      q.space.wait_for(lock, std::chrono::milliseconds(100));
    }
    ++q.frames;
    q.bytes += length;
  }
  const bool counted = _activity.increase_counter(1);
  auto* e = new (std::nothrow) zknet_send_ack_executor_c(this, header, payload);
  if (e) e->counted = counted;
  if (!e || !e->ok()) {
    if (e) {
      e->connection = nullptr;
      delete e;
    }
    if (counted) _activity.decrease_counter(1);
    std::lock_guard<std::mutex> lock(q.lock);
    --q.frames;
    q.bytes -= length;
    q.space.notify_all();
    return zknet_no_more_bufs;
  }
  if (ZKTR_IS_SET(TR_USER2))
    ZKTR_PRINT(TR_USER2, "\nSend %s in pool: h_id=%u, pack_len=%u, app_id=%u; rm.IP=%s\n", header.kind_name(),
               header.h_id, static_cast<unsigned>(header.pack_len), header.app_id, _socket.remote_address_text());
  {
    std::lock_guard<std::mutex> lock(q.lock);
    if (q.running) {
      q.waiting.push_back(e);
      return zknet_ok;
    }
    q.running = true;
  }
  pool->insert_task_executor(e);
  return zknet_ok;
}

bool zknet_duplex_c::_send_now_if_idle(const zknet_header_c& header, const base_serial_data_c* payload,
                                      uint64_t length) {
  ZKTR_ENTRY("zknet_duplex_c::_send_now_if_idle");
  // Only a single stream whose buffer has room takes the frame without
  // waiting for the peer (a small frame, also as a TLS record, fits in the
  // room that makes a socket writable); several streams or a bandwidth limit
  // go through the pool.
  if (_stop.signaled() || !_send_lock.try_enter()) return false;
  // The stream is looked at under the send lock, as the pool's sends do.
  bool mine = false;
  zknet_single_socket_c* stream = _socket.multi_stream() ? nullptr : _socket.single_stream();
  pollfd p{stream ? stream->handle() : -1, POLLOUT, 0};
  if (stream && _bandwidth.limit == 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) &&
      !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
    zknet_ack_queue_s& q = *_ack_queue;
    std::lock_guard<std::mutex> lock(q.lock);
    // Frames already waiting keep their place ahead of this one.
    if (q.frames == 0 && !q.running) {
      q.running = true;
      ++q.frames;
      q.bytes += length;
      mine = true;
    }
  }
  if (mine) {
    if (ZKTR_IS_SET(TR_USER2))
      ZKTR_PRINT(TR_USER2, "\nSend %s at once: h_id=%u, pack_len=%u, app_id=%u; rm.IP=%s\n", header.kind_name(),
                 header.h_id, static_cast<unsigned>(header.pack_len), header.app_id, _socket.remote_address_text());
    unsigned char bytes[64];
    header.serialize_to(bytes);
    const int32_t rc = _send_frame(bytes, duplex_header_size(), payload ? payload->get_data() : nullptr,
                                   payload ? header.pack_len : 0, nullptr, 0, !is_duplex_file_frame(header));
    if (rc != zknet_ok) trace_unsent_ack(rc, header.app_id, _socket.remote_address_text());
  }
  _send_lock.leave();
  if (mine) _release_ack_slot(length);
  return mine;
}

void zknet_duplex_c::queued_sends(size_t* frames, uint64_t* bytes) const {
  std::lock_guard<std::mutex> lock(_ack_queue->lock);
  if (frames) *frames = _ack_queue->frames;
  if (bytes) *bytes = _ack_queue->bytes;
}

void zknet_duplex_c::_send_ack_done(zknet_send_ack_executor_c* done) { _release_ack_slot(done->length); }

void zknet_duplex_c::_release_ack_slot(uint64_t length) {
  zknet_ack_queue_s& q = *_ack_queue;
  zknet_send_ack_executor_c* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(q.lock);
    --q.frames;
    q.bytes -= length;
    ++q.sent;
    if (q.waiting.empty()) {
      q.running = false;
    } else {
      next = q.waiting.front();
      q.waiting.pop_front();
    }
    q.space.notify_all();
  }
  if (next) send_ack_pool()->insert_task_executor(next);
}

int32_t zknet_duplex_c::_send_chunk(const void* bytes, uint64_t length, bool is_command) {
  ZKTR_ENTRY("zknet_duplex_c::_send_chunk");
  if (const int32_t broken = _connection_error()) return broken;
  _traffic.statistics()->update_traffic_data(length, is_command, true);
  _bandwidth.before_send_chunk();
  int64_t progress_ms = _clock();
  int64_t noted = progress_ms / 1000;
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint64_t left = length;
  int32_t rc = zknet_ok;
  while (left > 0) {
    uint64_t n = left;
    rc = _socket.send_single(&n, p);
    if (rc == zknet_timeout) {
      int64_t now_ms = _clock();
      if (now_ms / 1000 - noted >= 180) {
        ZKTR_PRINT(TR_DEBUG, "Socket sending request timeout (3 minutes).\n");
        noted = now_ms / 1000;
      }
      // A peer that takes nothing for the limit is gone: ending the
      // connection frees the send lock and wakes every waiter.
      if (now_ms - progress_ms >= zknet_socket_c::send_stall_limit_ms()) {
        rc = _end_stalled_connection();
        break;
      }
      rc = zknet_ok;
      continue;
    }
    if (rc != zknet_ok) break;
    if (n > left) n = left;
    p += n;
    left -= n;
    if (n) progress_ms = _clock();
  }
  // A multi-stream socket ends a stalled send itself; its waiters go too.
  if (rc == zknet_engine_not_responding) _acks._set_ack_event();
  if (rc == zknet_ok)
    _bandwidth.after_send_chunk(length);
  else
    _bandwidth.reset(_bandwidth.limit);
  return rc;
}

int32_t zknet_duplex_c::_end_stalled_connection() {
  ZKTR_ENTRY("zknet_duplex_c::_end_stalled_connection");
  ZKTR_PRINT(TR_ERROR, "%s has taken no data for %u seconds, connection ended\n", _socket.remote_address_text(),
             static_cast<unsigned>(zknet_socket_c::receive_timeout()));
  _socket.set_error(zknet_engine_not_responding);
  return zknet_engine_not_responding;
}

bool zknet_duplex_c::receive_overdue() const { return _receive_overdue_at(_clock()); }

bool zknet_duplex_c::_receive_overdue_at(int64_t now_ms) const {
  const int64_t since = _rx_progress_ms.load();
  return since >= 0 && now_ms - since >= int64_t(zknet_socket_c::receive_timeout()) * 1000;
}

int32_t zknet_duplex_c::_read_unit(bool wait) {
  ZKTR_ENTRY("zknet_duplex_c::_read_unit");
  receive_state_s& rx = *_rx;
  for (;;) {
    unsigned char* to;
    uint64_t n;
    if (!rx.sized) {
      to = rx.block + rx.block_fill;
      n = receive_state_s::block_size - rx.block_fill;
    } else {
      if (rx.rest_fill == rx.rest) return zknet_ok;
      to = _recv_buffer + rx.rest_at + rx.rest_fill;
      n = rx.rest - rx.rest_fill;
    }
    // A read that does not wait dates its progress from before it, so that a
    // clock moved once the bytes are taken never dates them later.
    const int64_t before = _clock();
    // While files sync, the wait for bytes is short, so that a synced file
    // is acknowledged as soon as it is durable.
    const bool syncing = wait && !rx.syncing.empty();
    int32_t rc = wait && !syncing ? _socket.recv_single(&n, to, false) : _socket.recv_now(&n, to);
    // One reading both checks the stall and dates the bytes: a clock moved
    // between two readings would date late bytes that were not checked.
    const int64_t at = wait ? _clock() : before;
    // A begun unit that made no progress for the receive time-out ends the
    // connection, also when the late byte is there now: a peer may not keep
    // the frame open (and its buffer held) a byte per time-out.
    if (rx.begun() && _receive_overdue_at(at)) {
      ZKTR_PRINT(TR_ERROR, "%s has sent no part of a begun frame in %us, closing the connection\n",
                 _socket.remote_address_text(), zknet_socket_c::receive_timeout());
      return zknet_connection_broken;
    }
    if (rc == zknet_ok && n == 0) rc = zknet_timeout;
    if (rc == zknet_timeout) {
      if (!wait) return rc;
      if (syncing) _settle_synced_files(2, 0);
      // Waiting between frames has no end while the connection is open.
      if (const int32_t broken = _connection_error()) return broken;
      continue;
    }
    if (rc != zknet_ok) return rc;
    _rx_progress_ms = at;
    // A stream that keeps coming never times out: a file synced meanwhile is
    // answered and handed on now, not once the file behind it has arrived.
    if (syncing) _settle_synced_files(0, 0);
    if (rx.sized) {
      rx.rest_fill += n;
    } else if ((rx.block_fill += n) == receive_state_s::block_size) {
      rc = _size_unit();
      if (rc != zknet_ok) return rc;
    }
  }
}

int32_t zknet_duplex_c::_size_unit() {
  ZKTR_ENTRY("zknet_duplex_c::_size_unit");
  receive_state_s& rx = *_rx;
  const size_t hs = duplex_header_size();
  // Sized as the handling reads it; a unit it refuses brings nothing more.
  uint64_t rest = 0, at = 0;
  zknet_header_c h;
  if (!h._serialize_from(rx.block)) {
    if (rx.file) {
      // A file's middle packet: the block holds its start.
      zknet_frame_n::middle_packet_s packet{};
      zknet_frame_n::read_middle_packet(rx.block, zknet_frame_n::max_packet_length, packet);
      rest = packet.to_read;
      at = hs;
    }
  } else if (h.pack_len <= _max_frame_length()) {
    const uint64_t packet =
        h.test_flag(zknet_flag_aborted) ? 0 : zknet_header_c::packet_desc_length(h.packet_desc);
    if (!is_duplex_file_frame(h))
      rest = h.pack_len;
    else if (!rx.file)
      rest = h.pack_len + packet;  // the description, then the first packet
    else if (h.h_id == rx.file->header.h_id)
      rest = packet;
  }
  if (!_grow_recv_buffer(at + rest, 0)) return zknet_no_more_bufs;
  if (at) memcpy(_recv_buffer, rx.block, hs);
  rx.sized = true;
  rx.rest = rest;
  rx.rest_at = at;
  return zknet_ok;
}

int32_t zknet_duplex_c::_handle_unit(bool& was_ack) {
  ZKTR_ENTRY("zknet_duplex_c::_handle_unit");
  was_ack = false;
  const size_t hs = duplex_header_size();
  unsigned char block[receive_state_s::block_size];
  memcpy(block, _rx->block, hs);
  _rx->next_unit();
  _rx_progress_ms = -1;
  if (_rx->file) return _recv_file_unit(block);
  zknet_header_c h;
  if (!h._serialize_from(block)) {
    ZKTR_PRINT(TR_ERROR, "Received unreadble zknet_header from %s\n", _socket.remote_address_text());
    return zknet_bad_app_header;
  }
  if (h.pack_len > _max_frame_length()) {
    ZKTR_PRINT(TR_ERROR, "Received %s with pack_len=%" PRIu64 " beyond the limit from %s\n", h.kind_name(),
               h.pack_len, _socket.remote_address_text());
    return zknet_bad_app_header;
  }
  if (ZKTR_IS_SET(TR_USER2)) {
    ZKTR_PRINT(TR_USER2, "\nReceived %s: h_id=%u, pack_len=%u, app_id=%u; rm.IP=%s\n", h.kind_name(), h.h_id,
               static_cast<unsigned>(h.pack_len), h.app_id, _socket.remote_address_text());
    if (is_duplex_file_frame(h) && zknet_header_c::packet_desc_length(h.packet_desc) == 0)
      ZKTR_PRINT(TR_USER2, "Warning, Received zero length file with ID=%u, h_id=%u; rm.IP=%s\n", h.app_id, h.h_id,
                 _socket.remote_address_text());
  }
  _traffic.statistics()->update_traffic_data(hs, !is_duplex_file_frame(h), false);
  if (is_duplex_file_frame(h)) return _recv_file(h);
  if (h.test_flag(zknet_flag_command) && !h.test_flag(zknet_flag_ack)) return _recv_command(h);
  was_ack = true;
  return _recv_ack(h);
}

int32_t zknet_duplex_c::_recieve(uint32_t batch) {
  ZKTR_ENTRY("zknet_duplex_c::_recieve");
  // An exception must not leave the receiver's thread (a pool worker or its
  // own): it would end the process. It ends the connection instead.
  return receive_guarded(_socket, [&]() -> int32_t {
    int32_t rc = zknet_ok;
    bool wait = true;
    for (uint32_t frames = 0;;) {
      rc = _read_unit(wait);
      if (rc == zknet_timeout) {
        // Not there yet: what came of it is kept for the next step.
        rc = zknet_ok;
        break;
      }
      if (rc != zknet_ok) break;
      bool was_ack = false;
      rc = _handle_unit(was_ack);
      if (rc != zknet_ok) break;
      // A file's frames are read on as they come.
      if (_rx->file) continue;
      if (++frames >= batch || !was_ack) break;
      wait = false;
    }
    if (!_rx->sized) _shrink_recv_buffer();
    return rc;
  });
}

int32_t zknet_duplex_c::_receive_available(uint32_t max_units, bool& again) {
  ZKTR_ENTRY("zknet_duplex_c::_receive_available");
  again = false;
  return receive_guarded(_socket, [&]() -> int32_t {
    for (uint32_t units = 0;;) {
      int32_t rc = _read_unit(false);
      if (rc == zknet_timeout) break;
      if (rc != zknet_ok) return rc;
      bool was_ack = false;
      rc = _handle_unit(was_ack);
      if (rc != zknet_ok) return rc;
      if (++units >= max_units) {
        again = true;
        break;
      }
    }
    if (!_rx->sized) _shrink_recv_buffer();
    return zknet_ok;
  });
}

int32_t zknet_duplex_c::_recv_command(const zknet_header_c& header) {
  ZKTR_ENTRY("zknet_duplex_c::_recv_command");
  if (header.pack_len) _traffic.statistics()->update_traffic_data(header.pack_len, true, false);
  // A command comes after the files before it: they are answered and handed on first.
  _settle_synced_files(-1, 0);
  base_serial_data_c reply;
  if (header.app_id == zknet_header_c::resume_query_app_id) {
    _answer_received_file_query(_recv_buffer, header.pack_len, reply);
  } else {
    buffer_serial_data_c data(_recv_buffer, header.pack_len);
    _on_receive_command(header.app_id, data, &reply);
  }
  if (header.test_flag(zknet_flag_ack_requested) || reply.get_size() != 0) {
    zknet_header_c ack = zknet_header_c::ack_for(header);
    ack.pack_len = reply.get_size();
    ack.error_code = 0;
    _send_comm_or_ack_threadpool(ack, reply.get_size() ? &reply : nullptr);
  }
  return zknet_ok;
}

int32_t zknet_duplex_c::_recv_ack(const zknet_header_c& header) {
  ZKTR_ENTRY("zknet_duplex_c::_recv_ack");
  if (header.pack_len) _traffic.statistics()->update_traffic_data(header.pack_len, true, false);
  // 0 and all-ones would cancel or widen the abort of every file send: a
  // peer's acknowledgement names one transfer only.
  if (header.test_flag(zknet_flag_error) && header.h_id != 0 && header.h_id != 0xFFFFFFFFu)
    _traffic.set_abort_file_sending(static_cast<int32_t>(header.h_id), static_cast<int32_t>(header.error_code));
  bool with_reply = header.test_flag(zknet_flag_reply);
  buffer_serial_data_c bytes(_recv_buffer, header.pack_len);
  if (!_acks._check_recieved_ack(header.h_id, static_cast<int32_t>(header.error_code),
                                 with_reply ? &bytes : nullptr)) {
    if (header.is_command_ack())
      ZKTR_PRINT(TR_ERROR, "Received unexpected ack for command %u; rm.IP=%s\n", header.app_id,
                 _socket.remote_address_text());
    else if (header.test_flag(zknet_flag_error))
      ZKTR_PRINT(TR_ERROR, "Received unexpected Error Ack %s for FileID=%u; rm.IP=%s\n",
                 zknet_n::status_text(static_cast<int32_t>(header.error_code)), header.app_id,
                 _socket.remote_address_text());
    else
      ZKTR_PRINT(TR_ERROR, "Received unexpected Ack for FileID=%u; rm.IP=%s\n", header.app_id,
                 _socket.remote_address_text());
  }
  if (header.is_command_ack() && !with_reply && header.pack_len != 0) {
    bytes.rewind();
    _on_receive_command(header.app_id, bytes, nullptr);
  }
  return zknet_ok;
}

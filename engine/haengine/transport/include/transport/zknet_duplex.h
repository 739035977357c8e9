// One engine connection seen from the engine's side: a two-way channel on
// which commands, acknowledgements and files travel as frames. It receives on
// a thread of its own or as a task of the transport pool and hands every
// received command to its virtual operations, which the engine's receivers
// implement; it sends commands, waits for their answers and sends the
// acknowledgements its receiver produces through the "Send Ack" pool.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "mtk/sync.h"
#include "transport/ack.h"
#include "transport/frame.h"
#include "transport/zknet_clock.h"
#include "transport/zknet_socket.h"
#include "transport/zknet_stats.h"

class base_serial_data_c;
class buffer_serial_data_c;
class utl_stream_c;
class base_packets_maker_c;
class packets_maker_creator_c;
struct zknet_proxy_setting_s;
class thread_pool_c;
class zknet_send_ack_executor_c;
class mtk_joined_thread_c;
struct zknet_ack_queue_s;

// File-transfer records, defined with the file transfer.
class send_file_data_c;
class receive_memory_c;
class tobe_received_file_data_c;
class received_file_data_c;

class zknet_duplex_c {
 public:
  using bandwidth_limit_s = zknet_bandwidth_limit_s;
  // The saved partly received files of a connection (defined with the file transfer).
  class rec_files_data_saver_c;

  // Largest frame payload accepted from a peer unless "MaxFramePacketLength" says otherwise.
  static constexpr uint64_t default_max_frame_packet_length = 256ull << 20;

  // Acknowledgements, statistics, the bandwidth limit and the send-stall
  // trace are timed on the one clock's monotonic time.
  zknet_duplex_c();
  zknet_duplex_c(const zknet_duplex_c&) = delete;
  zknet_duplex_c& operator=(const zknet_duplex_c&) = delete;

 protected:
  // Override points; the defaults do nothing. Keep their order.
  virtual void _reserved_hook_0();
  virtual void _reserved_hook_1();
  // The first frame of a new file has arrived; false leaves the naming to the transport.
  virtual bool _on_to_be_received_file(tobe_received_file_data_c* record, base_serial_data_c* description);
  // Receiving a file failed; file: where it was being written (may be null).
  virtual void _on_receive_error(int32_t code, const char* file);
  // Receiving ended with an error other than 17; set delete_this to have the
  // connection delete itself.
  virtual void _on_reset_connection(bool& delete_this);
  // A command arrived (reply given), or a command acknowledgement brought
  // data nobody waited for (reply none).
  virtual void _on_receive_command(uint32_t app_id, buffer_serial_data_c& data, base_serial_data_c* reply);
  // A file has been received completely.
  virtual bool _on_receive_file(uint32_t app_id, const char* file_name, bool compressed,
                                base_serial_data_c* description, base_serial_data_c* reply);
  // The scenario id used in names the transport makes for received files.
  virtual uint32_t _get_scenario_id();
  // A file has been received completely, with its record; the default is
  // _on_receive_file.
  virtual bool _on_receive_file_of(received_file_data_c& record, uint32_t app_id, const char* file_name,
                                   bool compressed, base_serial_data_c* description, base_serial_data_c* reply);

 public:
  // Disconnects, then frees the buffers.
  virtual ~zknet_duplex_c();

  // Life.
  int32_t _connect(uint32_t remote_ip, uint16_t port, bool own_thread, const char* connect_data,
                   utl_stream_c* description, uint64_t chunk_length = 0,
                   const zknet_proxy_setting_s* proxy = nullptr, bool start_receiving = true,
                   bool with_timeout = false);
  // Takes over the streams of a connected socket (the object stays the caller's).
  void attach_connected_socket(zknet_socket_c* socket, bool own_thread, bool start_receiving);
  // Takes over an accepted socket, or one more stream of a multi-stream connection.
  void attach_accepted_socket(zknet_socket_c* socket, bool own_thread, bool additional_stream,
                              uint32_t number_of_streams, bool start_receiving);
  // Closes the connection (code 17) and waits until nothing runs on it; from
  // the connection's own receiver it waits for nothing.
  void disconnect();
  // Ends the socket before the same peer's next one is attached (the accept
  // path's re-attach): disconnect, except that the commands whose answers
  // are kept across sockets go on waiting.
  void detach_socket();
  // The peer of a connection it re-attaches with a new socket (a NAT control
  // connection) may answer a command of this kind on its next socket: such a
  // command goes on waiting when the socket ends or is replaced, and ends
  // with its answer, its time-out or a disconnect.
  void keep_acks_across_sockets(uint32_t app_id) { _kept_app_id = app_id; }
  // Closes the connection (code 28, so that it is reset as by the peer) and
  // returns at once: its receiver ends it on the pool's thread.
  void close_soon();
  bool is_connected();
  // Appends "Loc: a.b.c.d:p; Rem: host:p" to out and returns its text.
  const char* full_connect_str(utl_stream_c& out);
  const char* last_error_string() { return nullptr; }

  // Commands.
  int32_t send_command_synch(uint32_t app_id, base_serial_data_c* data, base_serial_data_c* reply,
                             uint32_t timeout_s);
  int32_t send_command_asynch(uint32_t app_id, base_serial_data_c* data, uint32_t& h_id);
  // timeout_s 0: "CommandTimeout".
  int32_t wait_for_async_command(uint32_t h_id, base_serial_data_c* reply, uint32_t timeout_s);
  // The wait of a synchronous command: the larger of "CommandTimeout" and the given one.
  static int64_t command_wait_seconds(uint32_t timeout_s);

  // Controls.
  void set_bandwidth_limit(uint64_t kbits_per_second);
  void abort_file_sending();
  void cancel_abort();
  bool is_file_sending_abort();

  // File sending (the file transfer).
  int32_t send_file_synch(packets_maker_creator_c* creator, send_file_data_c* file, base_serial_data_c* reply);
  int32_t send_file_asynch(packets_maker_creator_c* creator, send_file_data_c* file);
  // 0 (answered, result given out), 1 (not yet) or 23.
  int32_t check_file_asynch_ack(uint32_t h_id, int32_t& result);
  int32_t wait_for_file_asynch_ack(uint32_t h_id, int32_t& result, base_serial_data_c* reply);
  // Removes and releases every saved received file.
  void clear_received_files();

  // Parts the transport, the receivers and the accept path use.
  zknet_socket_c& socket() { return _socket; }
  zknet_ack_processor_c& acks() { return _acks; }
  zknet_traffic_data_c& traffic_data() { return _traffic; }
  // Held by whoever attaches a socket; a connection that deletes itself when
  // its receiving breaks waits for it first, so an attach still running
  // (its receiver may have started and stopped already) keeps the object.
  mtk_crit_section_c& attach_lock() { return _attach_lock; }
  // Accepted first streams take turns under the attach lock: their handshakes
  // end in any order, and only the newest one may be attached.
  uint64_t take_first_stream_turn() { return ++_first_stream_turns; }
  bool is_newest_first_stream(uint64_t turn) const { return turn == _first_stream_turns; }
  mtk_crit_section_c& send_lock() { return _send_lock; }
  mtk_crit_section_c& file_sending_lock() { return _file_sending_lock; }
  mtk_event_c& stop_event() { return _stop; }
  mtk_semaphore_c& activity() { return _activity; }
  uint32_t receiver_thread_id() const { return _receiver_thread_id.load(); }
  void set_receiver_thread_id(uint32_t id) { _receiver_thread_id = id; }
  uint32_t last_system_error() const { return _last_system_error; }
  void set_last_system_error(uint32_t e) { _last_system_error = e; }
  rec_files_data_saver_c* saved_files() { return _saved_files; }
  const char* remote_address_text() const { return _socket.remote_address_text(); }

  // Frames.
  int32_t _send_comm_or_ack(const zknet_header_c& header, const void* payload);
  // The same, later, on the "Send Ack" pool; 35 when no task could be made.
  // Waits while the connection's queued frames are at their bound.
  int32_t _send_comm_or_ack_threadpool(const zknet_header_c& header, const base_serial_data_c* payload);
  // The frames waiting for or being sent by the pool, and their bytes.
  void queued_sends(size_t* frames, uint64_t* bytes) const;
  // A pool task of this connection has sent its frame: the next one goes in.
  void _send_ack_done(zknet_send_ack_executor_c* done);
  // Sends a small frame from the calling thread when the connection's queue
  // is empty, the send lock free and the socket writable; false leaves it to
  // the pool.
  bool _send_now_if_idle(const zknet_header_c& header, const base_serial_data_c* payload, uint64_t length);
  void _release_ack_slot(uint64_t length);
  // Writes bytes to the socket; the caller holds the send lock.
  int32_t _send_chunk(const void* bytes, uint64_t length, bool is_command);
  // One frame: the header with up to two payload parts (each may be empty)
  // leaves in one write, so that no small segment waits for the peer's
  // delayed acknowledgement; beyond the gather bound the rest follows
  // directly. The caller holds the send lock.
  int32_t _send_frame(const void* header, uint64_t header_size, const void* first, uint64_t first_size,
                      const void* second, uint64_t second_size, bool is_command);
  // One receive step on a thread that may wait (its own, or the pooled
  // receiver of a multi-stream connection): one frame, after an
  // acknowledgement up to batch-1 more that are already there.
  int32_t _recieve(uint32_t batch);
  // One receive run of a pooled receiver: takes what the socket holds now,
  // keeps a partial frame for the next run and handles whole ones, at most
  // max_units of them (again: stop early, more may be there). Never waits
  // for the peer.
  int32_t _receive_available(uint32_t max_units, bool& again);
  // A begun frame that has made no progress for the receive time-out on the
  // connection's clock (the select thread asks, so that a silent peer is
  // noticed without a read).
  bool receive_overdue() const;
  bool _receive_overdue_at(int64_t now_ms) const;
  // A begun frame's progress is dated: the time-out now runs from that date.
  bool receive_progress_dated() const { return _rx_progress_ms.load() >= 0; }
  void _finish_receiving(int32_t code);
  void _get_prepared_for_receiving();
  void _run_receiver_in_single_thread();
  // The frame's payload is in the receive buffer.
  int32_t _recv_command(const zknet_header_c& header);
  int32_t _recv_ack(const zknet_header_c& header);

  // Grows buffer to keep + needed bytes (page-aligned, 16 bytes spare),
  // keeping its first keep bytes; false (buffer unchanged) when it cannot.
  static bool _check_and_update_buffer_length(unsigned char*& buffer, uint64_t& capacity, uint64_t needed,
                                              uint64_t keep);
  // The configured largest frame payload ("MaxFramePacketLength").
  static uint64_t max_frame_packet_length();
  // The largest frame payload this connection takes now; the configured one
  // unless its owner knows less is due.
  virtual uint64_t _max_frame_length();
  // Grows the receive buffer as _check_and_update_buffer_length does, within
  // the process's receive memory; false (traced) when it would pass the bound.
  bool _grow_recv_buffer(uint64_t needed, uint64_t keep);
  // Between frames after a large one, and once receiving ended: gives the memory back.
  void _shrink_recv_buffer();
  // Receive-buffer bytes charged to the account, beyond the first header.
  uint64_t recv_charged() const { return _recv_charged; }

  // The send-acknowledgement pool ("Send Ack"), made on first use.
  static thread_pool_c* send_ack_pool();
  // Ends that pool and joins its threads, once no connection is left to use it.
  static void shut_down_send_ack_pool();

  unsigned char* recv_buffer() { return _recv_buffer; }
  uint64_t recv_capacity() const { return _recv_capacity; }
  unsigned char*& send_buffer() { return _send_buffer; }
  uint64_t& send_capacity() { return _send_capacity; }

 protected:
  // File transfer steps (defined with the file transfer).
  void _create_saved_files();
  void _destroy_saved_files();
  // The answer to the query of a partly received file (app_id 0xFFFFFFFF).
  void _answer_received_file_query(const unsigned char* data, uint64_t length, base_serial_data_c& reply);
  uint32_t _get_num_received_packets(send_file_data_c* file, bool& completed, int32_t& code);
  // zknet_ok, or the error that broke the connection.
  int32_t _connection_error();
  // zknet_ok, or why no file may be sent now.
  int32_t _file_send_refused(send_file_data_c* file);
  base_packets_maker_c* _create_sender_packet_maker(packets_maker_creator_c* creator, send_file_data_c* file,
                                                    int32_t& code);
  int32_t _send_file(base_packets_maker_c* maker, send_file_data_c* file, bool reply_wanted);
  int32_t _send_file_by_chunks(zknet_header_c& header, send_file_data_c* file, base_packets_maker_c* maker);
  void _abort_file_send_due_to_internal_error(zknet_header_c& header);
  // The first frame of a file (its description, then its first packet, in
  // the receive buffer). A file whose frames are still to come stays the
  // connection's current file.
  int32_t _recv_file(const zknet_header_c& header);
  // The next block of the current file, whole: a middle packet (block and
  // packet in the receive buffer), a frame of the file, or a command or
  // acknowledgement between them.
  int32_t _recv_file_unit(const unsigned char* block);
  // The current file's first packet (done: nothing of it follows).
  int32_t _recv_first_packet(received_file_data_c* record, const unsigned char* packet, bool& done);
  // Ends the current file with code: writes, acknowledges or refuses it.
  int32_t _end_current_file(int32_t code);
  // Acknowledges and hands on a written file, or refuses it (sync_error:
  // errno of its failed sync).
  int32_t _settle_received_file(received_file_data_c* record, base_serial_data_c* description, int32_t code,
                                bool success, int sync_error);
  // Settles the files whose sync ended, oldest first, waiting at most ms for
  // each (negative: until done), and for the first at_least until done.
  void _settle_synced_files(int ms, size_t at_least);
  void _proc_file_recv_packet(received_file_data_c* record, const unsigned char* packet, uint32_t length,
                              uint32_t count);
  int32_t _end_file_recv_send_ack(received_file_data_c* record, base_serial_data_c* description);
  void _deal_with_recv_error(received_file_data_c* record);

  static void _receiver_thread_entry(void* self);
  // Reads toward the end of the current unit (a frame header or a file's
  // middle packet, and what follows it): ok once it is whole; without wait,
  // zknet_timeout when the socket has nothing more now. A begun unit without
  // progress for the receive time-out ends the connection.
  int32_t _read_unit(bool wait);
  // Sizes the unit whose block is whole and makes room for the rest.
  int32_t _size_unit();
  // Handles the whole unit; was_ack: it was an acknowledgement outside a file.
  int32_t _handle_unit(bool& was_ack);
  int32_t _state_error(bool& closed);
  // A send that moved nothing for the stall limit: ends the connection with 42.
  int32_t _end_stalled_connection();
  // disconnect; for_reattach: the waiting commands whose answers are kept
  // across sockets go on waiting, and nothing waits for them.
  void _disconnect(bool for_reattach);

  // Fields, in order.
  zknet_socket_c _socket;
  zknet_ack_processor_c _acks;
  zknet_traffic_data_c _traffic;
  bandwidth_limit_s _bandwidth;
  rec_files_data_saver_c* _saved_files = nullptr;
  mtk_crit_section_c _file_sending_lock;
  mtk_crit_section_c _send_lock;
  std::atomic<uint32_t> _receiver_thread_id{0};
  unsigned char* _send_buffer = nullptr;
  uint64_t _send_capacity = 0;
  unsigned char* _recv_buffer = nullptr;
  uint64_t _recv_capacity = 0;
  std::atomic<uint32_t> _last_system_error{0};
  mtk_crit_section_c _attach_lock;
  uint64_t _first_stream_turns = 0;
  mtk_event_c _stop;
  mtk_semaphore_c _activity;
  // Synchronous commands, from their send to their answer: apart from
  // _activity, which a re-attach waits for, so that a command may wait
  // across it; a disconnect waits for both.
  mtk_semaphore_c _waiting;
  std::atomic<int64_t> _kept_app_id{-1};  // none
  static int64_t _clock() { return zknet_clock_n::now_ms(); }
  zknet_ack_queue_s* _ack_queue;
  receive_memory_c* _recv_account = nullptr;
  uint64_t _recv_charged = 0;
  // The partial unit and the current file, kept between receive runs.
  struct receive_state_s;
  receive_state_s* _rx;
  // When the begun unit last made progress (connection clock); -1 between units.
  std::atomic<int64_t> _rx_progress_ms{-1};
  // The receiving threads of its own: a disconnect joins those it ended, the
  // object the rest, so that none outlives it.
  using receivers_t = std::vector<std::unique_ptr<mtk_joined_thread_c>>;
  mtk_crit_section_c _receivers_lock;
  receivers_t _receivers;
};

// The connections of a scenario's router: the base of the parent and kid
// connections, the message sender-receiver of a connection (rep_duplex_c),
// the command sender on the "SendCommandThread" pool, the parent connection,
// and the kid connection with the narrow forms of its connector and of its
// synchronisation file sender.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "mtk/rwlock.h"
#include "mtk/sync.h"
#include "transport/z_receiver.h"
#include "utl/thread_pool.h"

class rep_connection_base_c;
class rep_router_c;
class bandwidth_throttler_c;
class content_map_c;
class file_sender_c;
class kid_command_answer_executor_c;
class kid_command_sender_c;
class kid_file_sender_c;
class kid_sync_file_sender_c;
class rep_spool_c;
class scenario_stats_c;
class spool_file_c;
class xml_item_c;
class z_spool_file_c;
class zknet_stats_c;
class zknet_ack_watcher_i;

// The back-off of connect attempts: 0.5, 1, 2, 4 and then 8 seconds after
// the first, second, ... failure in a row; a success clears it.
class reconnect_timeout_c {
 public:
  void connect_failure();
  void connect_success();
  // Milliseconds until the next attempt; 0 when none is set or it has passed.
  uint32_t get_time_till_next_reconnect();
  // No wait longer than ms (0: none shorter than the table's).
  void set_cap_ms(uint32_t ms) { _cap_ms = ms; }

 private:
  int64_t _next_ms = 0;
  int32_t _failures = 0;
  uint32_t _cap_ms = 0;
};

// A connection's message sender and receiver: forwards what arrives to its
// connection and places the files that are about to arrive.
class rep_duplex_c : public z_sender_c {
 public:
  rep_duplex_c(rep_connection_base_c* owner, uint64_t own_id);
  ~rep_duplex_c() override;
  // The link as the senders see it; tests give a network object of their own.
  virtual bool is_connected();
  virtual bool is_file_sending_abort();
  // The transport's last system error (0 without a transport).
  virtual uint32_t last_system_error();
  // The run-time library's error number behind a file that cannot be opened.
  virtual int32_t runtime_error_number();
  // Sends a command and waits for the transport's result (the command table's time-out).
  virtual int32_t send_command(z_command_c& command);
  // The same, with the peer's reply read into answer.
  virtual int32_t send_command_for_answer(z_command_c& command, z_command_c* answer);
  // Whether a network object exists at all.
  virtual bool has_network();
  // The asynchronous transfer and its acknowledgement (the transport's).
  virtual int32_t send_file_async_ack(z_file_c& file, uint32_t& ack);
  virtual int32_t check_file_ack(uint32_t ack, int32_t& status);
  virtual int32_t wait_file_ack(uint32_t ack, int32_t& status);
  // The watcher is told of every acknowledgement that arrives (on: from now
  // on; off: once this returns, no more). Without a network nothing is told.
  virtual void watch_file_acks(zknet_ack_watcher_i* watcher, bool on);
  // The peer engine's packed version (0 when unknown).
  virtual uint32_t peer_version();
  // Aborts the transfer in progress; cancel_abort withdraws the request.
  virtual void abort_file_sending();
  virtual void cancel_abort();
  // Makes the transport drop the link as broken (error 27).
  virtual void force_broken();
  // Ends the link at once: a send or a wait on it returns (a stop that can
  // no longer wait for the peer).
  virtual void break_link();
  // Applies the limit of the current weekly segment to the transport when the
  // segment changed; a new schedule (copied) takes effect at the next change.
  void update_bandwidth_limit(const bandwidth_throttler_c* limits = nullptr);
  // The clock the schedule follows: this host's, or the peer's wall clock
  // when its time zone is known and "UseMasterTimezone" is not "True".
  int64_t schedule_time();
  rep_connection_base_c* owner() const { return _owner; }
  // Minutes west of UTC as the peer reports it (0x7FFF: unknown), and the
  // seconds to add to this host's clock to get the peer's; set by the kid connector.
  std::atomic<int32_t> timezone_bias{0x7FFF};
  std::atomic<int64_t> clock_difference{0};
  // The scenario file as this process last made it durable at its name.
  struct settled_config_s;

 protected:
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  bool _on_receive_z_file(z_file_c& file, z_data_c* reply) override;
  bool _on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) override;
  void _on_reset_connection(bool& delete_this) override;
  void _on_receive_error(int32_t code, const char* file) override;
  uint32_t _get_scenario_id() override;

 protected:
  // Gives the transport its limit (kilobits per second, 0 none).
  virtual void _apply_bandwidth_limit(uint64_t kbits_per_second);

 private:
  bool _place_sync_file(z_file_c& file, tobe_received_file_data_c& record, char* path);
  // The replica's scenario file (engine path) received into memory and
  // written at its end only when its bytes differ from the file's; false:
  // received the transport's way.
  bool receive_config_in_memory(tobe_received_file_data_c& record, const char* path);
  void _read_limits();
  rep_connection_base_c* _owner;
  std::shared_ptr<settled_config_s> _settled_config;
  single_writer_multi_reader_c _limit_lock;
  bandwidth_throttler_c* _limits;
  bool _limits_read = false;
  int64_t _segment_time = 0;
};

// Sends queued commands, one per task, over a duplex.
class command_sender_c : public thread_pool_task_executor_c {
 public:
  command_sender_c(rep_duplex_c* duplex, const std::string& name);
  ~command_sender_c() override;
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.c_str(); }
  // Takes the command.
  virtual void add_command(z_command_c* command);
  virtual void _check_conn_isalive(int32_t, int32_t) {}
  void clear();
  size_t queued();
  void set_name(const std::string& name) { _name = name; }
  z_command_c* current() const { return _current; }
  z_command_c* front();

 protected:
  bool _get_current_cmd();
  void _remove_duplicate_cmd(z_command_c* command);
  rep_duplex_c* _duplex;
  z_command_c* _current = nullptr;
  mtk_crit_section_c _lock;
  std::deque<z_command_c*> _queue;
  reconnect_timeout_c _backoff;
  std::string _name;
};

class rep_connection_base_c {
 public:
  // Makes the connection's duplex wrapper; tests give a network of their own.
  using duplex_maker_t = rep_duplex_c* (*)(rep_connection_base_c* owner);
  explicit rep_connection_base_c(rep_router_c* router, duplex_maker_t make = nullptr);
  virtual ~rep_connection_base_c();
  rep_connection_base_c(const rep_connection_base_c&) = delete;
  rep_connection_base_c& operator=(const rep_connection_base_c&) = delete;

  // What the peer sends: to the router with the peer's index (a host
  // command may answer at once through answer).
  virtual bool _on_receive_z_command(z_command_c& command, z_command_c** answer);
  // take: file is the transport's, of no use after the call (its value tree
  // may be taken).
  virtual bool _on_receive_z_file(z_file_c& file, bool take = false);
  virtual void _on_reset_connection() {}
  virtual void _on_error(int32_t code, const char* file = nullptr);
  // Takes one holder of the file (released when there is no sender).
  virtual void add_file_for_send(z_spool_file_c* file);
  // Takes the command.
  virtual void add_command_for_send(z_command_c* command);

  uint64_t peer_index() const { return _peer_index; }
  void set_peer_index(uint64_t index) { _peer_index = index; }
  rep_duplex_c* duplex() const { return _duplex; }
  rep_router_c* router() const { return _router; }
  command_sender_c* command_sender() const { return _command_sender; }
  file_sender_c* file_sender() const { return _file_sender; }

 protected:
  // Waits out a reset callback the transport may be running on this
  // connection; the most derived destructor calls it first, while the
  // callback's target is still whole.
  void _end_callbacks();

  rep_router_c* _router;
  rep_duplex_c* _duplex;
  uint64_t _peer_index = 0;
  command_sender_c* _command_sender = nullptr;
  file_sender_c* _file_sender = nullptr;
};

// The connection to the parent host (or, on the master, to whoever manages it).
class rep_papa_connection_c : public rep_connection_base_c {
 public:
  explicit rep_papa_connection_c(rep_router_c* router);
  ~rep_papa_connection_c() override;
  void init(uint64_t parent_index, zknet_stats_c* stats);
  void stop_executors();
  // Out of its pool (stop_executors) and connected: sends what is still queued
  // for the parent, the answer to the command that stops the scenario among it,
  // before a clear drops the queue. Holds no lock of the router.
  void send_queued_commands();
  void clear_papa_connection(bool disconnect);
  // A replica's link to its parent closes (the master keeps its management
  // link): waits for the link's receiving thread.
  void disconnect_papa();
  // The router's end: waits out the link's receiver, whose reset callback
  // calls the router's virtual members, while the router is still whole.
  void end_router_callbacks() { _end_callbacks(); }
  // Drops the directory snapshots on their way up, current and queued.
  void clear_synchronization_files();
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  void _on_reset_connection() override;
  void add_command_for_send(z_command_c* command) override;
  void add_file_for_send(z_spool_file_c* file) override;
  uint64_t streams() const { return 0; }

  // Parts of the commands the connection answers itself.
  void _compare_time_settings(z_command_c& command);
  // Appends the cached statistics files (at most 100, each deleted) to stats.
  void _add_cache_statistics(xml_item_c* stats);
  bool _build_state_answer(z_command_c& command, z_command_c** answer);
  // Whether the command asks ("check_vm_state") and the virtual machine of
  // this host's scenario file in the spool runs.
  bool _switched_vm_running(z_command_c& command);
  // The switched-over-VM flag of stats: set when running, else cleared.
  // Under the statistics' lock.
  void _set_sw_vm_state(scenario_stats_c& stats, bool running);
  // The statistics cache directory of this scenario and host.
  std::string cache_dir();

 private:
  // The senders' removals are over: each leaves its leaving state, and joins
  // again when a join came meanwhile.
  void _left_pools(bool command, bool file);
  void _join_pools(bool files);
  void _leave_pools();
  // The first command after a reported loss: the parent is back ("IR00073").
  void _note_parent_back();
  // The parent's "Host" name in the scenario ("" without a configuration).
  std::string _parent_host_name();
  mtk_crit_section_c _pool_lock;
  // "ER00073" was raised for the current loss of the parent.
  std::atomic<bool> _loss_reported{false};
  // The parent sent a Stop and nothing since: its connection's end, before
  // the Stop has run here, is no loss.
  std::atomic<bool> _parent_stopping{false};
  bool _command_in_pool = false;
  bool _file_in_pool = false;
  // Being taken out of their pools, outside the pool lock; a join asked meanwhile.
  bool _command_leaving = false;
  bool _file_leaving = false;
  bool _command_rejoins = false;
  bool _file_rejoins = false;
  bool _files_enabled = false;
  zknet_stats_c* _stats = nullptr;
};

// Which senders of a kid connection run in "SendFileThread" (connected and
// not suspended): the file sender, the synchronisation file sender with its
// waiter, both, or none.
enum kid_connection_type_t : int32_t {
  kid_conn_repl = 0,
  kid_conn_sync = 1,
  kid_conn_verification = 2,
  kid_conn_invalid = 3,
};

// Connects a kid and starts its scenario, then hands the kid over to the
// connection (reconnect_successful). Runs on "SendCommandThread". The
// connection's view of kid_connector_c (replication/kid_connector.h).
class kid_connector_i : public thread_pool_task_executor_c {
 public:
  // 0 connecting, 1 connected and idle, 2 connect failed (retrying), 6 the kid accepted "Run".
  virtual int32_t state() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Ends a running connect step at once, for a stop that must not wait for
  // it; nothing connects again until start().
  virtual void interrupt() {}
  // A stop that finds the kid not reached yet: the connector's first connect,
  // still owed, is made (the kid is neither asked nor started over it) so that
  // the stop can go over it; within bound_ms. True when the kid is connected.
  virtual bool reach_for_stop(uint32_t bound_ms) {
    (void)bound_ms;
    return false;
  }
  virtual void prohibit_reconnect() = 0;
  virtual bool reconnect_prohibited() = 0;
  // The kid's scenario state and previous state as it reported them.
  virtual int32_t peer_state() = 0;
  virtual int32_t peer_prev_state() = 0;
  virtual void set_peer_state(int32_t state) = 0;
  // An answer of the kid to "Run" or "Stop"; false when "Run" failed there.
  virtual bool received_command_answer(z_command_c& answer) = 0;
};


// One child replica: owns the connector, the command sender, the answer
// executor, the file sender and the synchronisation file sender of that kid,
// and decides which of them run. Lock order: the router's lock, then _conn_lock,
// then a sender's own locks.
class rep_kid_connection_c : public rep_connection_base_c {
 public:
  rep_kid_connection_c(rep_router_c* router, uint64_t kid, zknet_stats_c* stats, duplex_maker_t make = nullptr);
  ~rep_kid_connection_c() override;

  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  void _on_reset_connection() override;
  // Takes one holder of the file: queued at a sender or released.
  void add_file_for_send(z_spool_file_c* file) override;
  // Takes the map; without a synchronisation file sender it is dropped.
  // Takes the map and wakes the sender; false (the map left to the caller)
  // without a synchronisation-file sender.
  bool add_sync_map_for_send(content_map_c* map, uint32_t directory, uint64_t recipient, int32_t kind);

  // ----- the router's
  virtual void change_sync_state(int type, bool conditional);
  virtual bool abort_sync_files_sending(bool skip);
  virtual bool clear_sync_files_queue(bool skip);
  virtual void abort_files_sending();
  virtual bool try_clear_send_files_by_type(int32_t kind, bool delete_file);
  virtual void add_jrnl_bookmark(bool start_vs_finish, uint64_t timestamp, bool pending);
  bool update_replication_queues_in_sync_mode(const std::vector<z_spool_file_c*>& received);
  bool update_replication_queues_in_sync_mode(uint64_t sync_start_time,
                                              uint64_t names_through = UINT64_MAX);
  virtual bool is_disconnected();
  virtual bool is_suspended();
  bool is_rcv_answer_of_sync();
  void set_rcv_answer_of_sync(bool value);
  virtual void clean_files_if_disconnected();
  // True when the state changed.
  virtual bool suspend_file_sending();
  virtual bool resume_file_sending();
  virtual void start_connecting();
  void prohibit_reconnect();
  // The kid's part of a scenario stop: aborts the file being sent, then
  // sends stop (when given and linked). A kid that takes nothing holds both
  // until the transport's stall limit, or for ever when it trickles: past
  // bound_ms the link is broken and both end.
  virtual void stop_kid(z_command_c* stop, uint32_t bound_ms);
  // Takes every executor out of its pool; the connection becomes invalid and
  // lets go of its queued files, which stay on disk with the router's spool.
  virtual void clear_kid_connection();
  virtual bool to_xml(xml_item_c* element);
  virtual bool from_xml(xml_item_c* element, rep_spool_c* spool);
  void set_kid_stopped(bool stopped);
  bool is_kid_stopped();
  virtual void reset_journal_numbering();

  // ----- the connector's and the answer executor's
  void notify_disconnect();
  void reconnect_successful();
  void execute_connector_command_answer(z_command_c& answer);
  void _add_kid_command_answer(z_command_c& message);

  // ----- queries
  int sync_mode();  // the connection type
  bool files_cleaned();
  const std::string& host_name() const { return _host_name; }
  kid_file_sender_c* kid_file_sender() const { return _kid_file_sender; }
  kid_command_sender_c* kid_command_sender() const { return _kid_command_sender; }
  kid_command_answer_executor_c* answer_executor() const { return _cmd_answer_executor; }
  kid_connector_i* connector() const { return _conn; }
  kid_sync_file_sender_c* sync_file_sender() const { return _sync_file_sender; }
  // The file sender's current and queued files, in order.
  std::deque<z_spool_file_c*> files();
  size_t command_count();

 protected:
  void _start_connecting();
  int32_t _connector_state();
  bool _out_of_band();
  // Pool membership of the senders. A removal waits for the sender's running
  // task, which may ask this connection: never under _conn_lock.
  void _insert_file_sender();
  void _remove_file_sender();
  void _insert_sync_sender();
  void _remove_sync_sender();
  // The synchronisation sender and its helpers, each handed to step.
  void _each_sync_executor(bool (*step)(uint32_t pool, thread_pool_task_executor_c* executor));
  void _abort_transfer();
  void _cancel_abort();
  // With the switch turn held: true when the state changed.
  bool _suspend_senders();
  bool _resume_senders();

  // One change of which senders run at a time (suspend, resume, an abort, a
  // change of type, a reconnection), so the last caller's state is the one left.
  // Taken before _conn_lock, which a switch holds only to decide and flip the
  // state: the senders are taken out, and their tasks waited for, outside it.
  std::binary_semaphore _switch_turn{1};

  mtk_crit_section_c _conn_lock;
  mtk_crit_section_c _sync_answer_lock;
  bool _rcv_answer_of_sync = true;
  kid_connection_type_t _connection_type = kid_conn_repl;
  bool _suspended = false;
  // The kid asked this connection to hold its files (and has not asked to
  // resume): its Run answer, which may be handled later, tells an older state.
  bool _kid_asked_suspend = false;
  std::atomic<bool> _reset_happened{false};
  bool _files_cleaned = false;
  std::atomic<bool> _kid_stopped{false};
  bool _skip_verification_switch = false;
  std::string _host_name;
  zknet_stats_c* _stats;
  kid_sync_file_sender_c* _sync_file_sender = nullptr;
  kid_connector_i* _conn = nullptr;
  kid_command_answer_executor_c* _cmd_answer_executor = nullptr;
  kid_file_sender_c* _kid_file_sender = nullptr;
  kid_command_sender_c* _kid_command_sender = nullptr;
};

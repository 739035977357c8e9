// The connections of a scenario's router: the base of the parent and kid
// connections, the message sender-receiver of a connection (rep_duplex_c),
// the command sender on the "SendCommandThread" pool, the parent connection,
// and the kid connection, which here keeps its queues until the data path
// sends them.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "mtk/rwlock.h"
#include "mtk/sync.h"
#include "transport/z_receiver.h"
#include "utl/thread_pool.h"

class rep_connection_base_c;
class rep_router_c;
class bandwidth_throttler_c;
class file_sender_c;
class rep_spool_c;
class spool_file_c;
class xml_item_c;
class z_spool_file_c;
class zknet_stats_c;

// The back-off of connect attempts: 0.5, 1, 2, 4 and then 8 seconds after
// the first, second, ... failure in a row; a success clears it.
class reconnect_timeout_c {
 public:
  using clock_t = int64_t (*)();  // milliseconds, monotonic
  explicit reconnect_timeout_c(clock_t clock = nullptr);
  void connect_failure();
  void connect_success();
  // Milliseconds until the next attempt; 0 when none is set or it has passed.
  uint32_t get_time_till_next_reconnect();

 private:
  clock_t _clock;
  int64_t _next_ms = 0;
  int32_t _failures = 0;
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

 protected:
  bool _on_receive_z_command(z_command_c& command, z_command_c** answer) override;
  bool _on_receive_z_file(z_file_c& file, z_data_c* reply) override;
  bool _on_to_be_received_file(int32_t kind, z_file_c& file, tobe_received_file_data_c& record) override;
  void _on_reset_connection(bool& delete_this) override;
  void _on_receive_error(int32_t code) override;
  uint32_t _get_scenario_id() override;

 protected:
  // Gives the transport its limit (kilobits per second, 0 none).
  virtual void _apply_bandwidth_limit(uint64_t kbits_per_second);

 private:
  bool _place_sync_file(z_file_c& file, tobe_received_file_data_c& record, char* path);
  void _read_limits();
  rep_connection_base_c* _owner;
  single_writer_multi_reader_c _limit_lock;
  bandwidth_throttler_c* _limits;
  bool _limits_read = false;
  int64_t _segment_time = 0;
};

// Sends queued commands, one per task, over a duplex.
class command_sender_c : public thread_pool_task_executor_c {
 public:
  command_sender_c(rep_duplex_c* duplex, const std::string& name, reconnect_timeout_c::clock_t clock = nullptr);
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
  explicit rep_connection_base_c(rep_router_c* router);
  virtual ~rep_connection_base_c();
  rep_connection_base_c(const rep_connection_base_c&) = delete;
  rep_connection_base_c& operator=(const rep_connection_base_c&) = delete;

  // What the peer sends: to the router with the peer's index (a host
  // command may answer at once through answer).
  virtual bool _on_receive_z_command(z_command_c& command, z_command_c** answer);
  virtual bool _on_receive_z_file(z_file_c& file);
  virtual void _on_reset_connection() {}
  virtual void _on_error(int32_t code);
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
  void clear_papa_connection(bool disconnect);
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
  // The statistics cache directory of this scenario and host.
  std::string cache_dir();

 private:
  void _join_pools(bool files);
  void _leave_pools();
  mtk_crit_section_c _pool_lock;
  bool _command_in_pool = false;
  bool _file_in_pool = false;
  bool _files_enabled = false;
  zknet_stats_c* _stats = nullptr;
};

// One child replica. The senders of the data path come later; until then the
// connection keeps what it is given, in order, and saves its queues.
class rep_kid_connection_c : public rep_connection_base_c {
 public:
  rep_kid_connection_c(rep_router_c* router, uint64_t kid, zknet_stats_c* stats);
  ~rep_kid_connection_c() override;
  void add_file_for_send(z_spool_file_c* file) override;
  void add_command_for_send(z_command_c* command) override;
  // Releases the queued files and drops the queued commands.
  virtual void clear_kid_connection();
  virtual bool is_disconnected() { return false; }
  virtual bool is_suspended();
  virtual bool suspend_file_sending();
  virtual bool resume_file_sending();
  virtual void change_sync_state(int mode, bool flag);
  virtual int sync_mode();
  virtual void start_connecting() {}
  virtual void reset_journal_numbering() {}
  // Senders of the data path: abort the transfer in progress, clear queues.
  virtual void abort_files_sending();
  virtual bool abort_sync_files_sending(bool value);
  virtual bool clear_sync_files_queue(bool value);
  virtual bool try_clear_send_files_by_type(int32_t kind_group, bool flag);
  virtual void clean_files_if_disconnected();
  virtual bool update_replication_queues_in_sync_mode();
  virtual void add_jrnl_bookmark(bool, uint64_t, bool) {}
  // "File" children named by the queued spool files.
  virtual bool to_xml(xml_item_c* element);
  virtual bool from_xml(xml_item_c* element, rep_spool_c* spool);

  mtk_crit_section_c& lock() { return _lock; }
  bool answer_of_sync = true;
  bool stopped = false;
  // For tests and the senders to come.
  std::deque<z_spool_file_c*> files();
  size_t command_count();

 protected:
  mtk_crit_section_c _lock;
  std::deque<z_spool_file_c*> _files;
  std::deque<z_command_c*> _commands;
  bool _suspended = false;
  int _mode = 0;
};

// The scenario router: one per scenario that runs on this host. It routes the
// scenario's engine commands and files to this host, its parent and its kids
// by route letter and routing table, queues what this host executes on the
// process-wide "ReplicatorThread" pool (commands first, one at a time),
// names and distributes spool files, stops the scenario on configured
// critical errors, and saves its queues in the suspended state.
//
// The scenario object derives from it and fills the hooks (virtual operations);
// the router is the scenario's context (scenario_context.h) for its subsystems.
//
//   class my_scenario_c : public rep_router_c { void on_new_command(...) override; ... };
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mtk/rwlock.h"
#include "mtk/sync.h"
#include "replication/held_job_data.h"
#include "replication/out_of_step.h"
#include "replication/rep_connections.h"
#include "replication/rep_spool.h"
#include "replication/scenario_context.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/host_index.h"
#include "sync/changed_files.h"
#include "utl/thread_pool.h"

class content_map_c;
class rep_router_c;
class scenario_conf_c;
class sync_send_stats_i;
class backup_info_link_i;
class mtk_event_c;
class root_dir_c;
struct zknet_proxy_setting_s;
class system_state_snapshot_management_c;
class thread_pool_c;
class xml_item_c;
class z_data_c;

// This host's queue of commands and files of one scenario, run on "ReplicatorThread".
class rep_thread_provider_c : public thread_pool_task_executor_c {
 public:
  explicit rep_thread_provider_c(rep_router_c* router);
  ~rep_thread_provider_c() override;
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.c_str(); }

  // Takes the command.
  void add_command(uint64_t source, z_command_c* command);
  void add_file(uint64_t source, z_spool_file_c* file);
  // Lets the caller hand one file on itself, in this queue's place: true when
  // nothing is queued or under way, files are processed and not out of band.
  // Until end_at_once no turn takes anything; end_at_once wakes the pool for
  // whatever was queued meanwhile.
  bool begin_at_once();
  void end_at_once();
  // Releases queued journals, journal maps and bookmarks.
  void clear_files();
  // What a clear took out of the queue, released by its owner's end or
  // release(): a file's last release may remove it and report, which is
  // not done under the router's lock.
  struct taken_s {
    std::deque<std::pair<uint64_t, z_spool_file_c*>> files;
    std::deque<std::pair<uint64_t, z_command_c*>> commands;
    taken_s() = default;
    taken_s(taken_s&& other) noexcept = default;
    taken_s& operator=(taken_s&& other) noexcept;
    taken_s(const taken_s&) = delete;
    taken_s& operator=(const taken_s&) = delete;
    ~taken_s() { release(); }
    void release();
  };
  // Every queued file, and the commands too when clear_commands.
  taken_s take_queued(bool clear_commands);
  void thread_provider_clear(bool clear_commands) { take_queued(clear_commands).release(); }
  bool files_to_xml(xml_item_c* parent);
  bool files_from_xml(xml_item_c* parent, rep_spool_c* spool);
  void set_out_of_band(bool on);
  bool out_of_band();
  void set_file_processing(bool on);
  size_t queued_files();
  size_t queued_commands();

  static bool is_sync_kind(int32_t kind);

 private:
  // One queued file taken and handed on; false when none could be taken.
  bool _execute_file();

  rep_router_c* _router;
  mtk_crit_section_c _lock;
  bool _out_of_band = false;
  bool _file_processing GUARDED_BY(_lock) = true;
  std::deque<std::pair<uint64_t, z_spool_file_c*>> _files GUARDED_BY(_lock);
  std::deque<std::pair<uint64_t, z_command_c*>> _commands GUARDED_BY(_lock);
  std::string _name;
  uint64_t _queued_sync_files GUARDED_BY(_lock) = 0;
  bool _turn GUARDED_BY(_lock) = false;     // a turn of the pool under way
  bool _at_once GUARDED_BY(_lock) = false;  // a file handed on by its caller
};

// The router's spool: tells the router when it exceeds its limits.
class router_spool_c : public rep_spool_c {
 public:
  router_spool_c(rep_router_c* router, const char* path);
  void _on_spool_exceeded() override;
  void _on_forgotten(size_t files_left) override;

 private:
  rep_router_c* _router;
};

class rep_router_c : public scenario_context_i {
 public:
  // The parent index of the master: whoever manages the scenario.
  static constexpr uint64_t papa_of_master = host_index_n::manager;
  static constexpr uint64_t master_index = host_index_n::master;
  // Pool types.
  static constexpr uint32_t replicator_pool = 0;
  static constexpr uint32_t send_command_pool = 1;
  static constexpr uint32_t send_file_pool = 2;

  rep_router_c(uint32_t scenario_id, uint64_t host_index);
  virtual ~rep_router_c();
  rep_router_c(const rep_router_c&) = delete;
  rep_router_c& operator=(const rep_router_c&) = delete;

  // ----- hooks; the scenario object fills them
  // Executes and deletes a queued command.
  virtual void on_new_command(uint64_t source, z_command_c* command);
  // Processes a queued file for this host; the router's own releases it.
  virtual void on_new_file(uint64_t source, z_spool_file_c* file);
  // A command of executor category 0 (the host's, not the scenario's).
  virtual void on_host_command(z_command_c& command, z_command_c** answer);
  virtual void on_internal_marker(const char*, uint64_t) {}
  virtual void on_kid_scheduled_round_end(uint64_t) {}
  virtual void on_kid_scheduled_round_state(uint64_t) {}
  // A root directory inside the master's frozen out-of-band copy; false without one.
  virtual bool _get_vss_root_dir_path(uint32_t, std::string*) { return false; }
  virtual void _save_scenario_list() {}
  virtual bool set_spool_directory(const char* base);
  virtual bool _apply_changed_property(scenario_conf_c*, int32_t) { return true; }
  virtual void _clear_snapshots() {}
  virtual void _on_pre_stop(uint32_t) {}
  // The application's step before a synchronisation from this host; false
  // fails it (notified by the step). None here.
  virtual bool _prepare_application_for_sync() { return true; }
  virtual void _on_stop_command() {}
  // The pending Stop's end: the statistics start again from Stop. True when
  // that Stop asked for a Run after it and no Stop without one came while it
  // was pending (the Run then records the list; else the stop must).
  bool _end_pending_stop(bool run_follows);
  // The parent's connection ended; on its receiving thread.
  virtual void _on_parent_connection_reset() {}
  // Writes the scenario's configuration directory (4096 characters); the router's leaves it.
  virtual void _get_config_dir(char* buffer) { (void)buffer; }
  virtual void _on_kid_file_sending_suspended(uint64_t) {}
  virtual void _on_kid_file_sending_resumed(uint64_t) {}
  // How the router notifies (message id and parameters); the router's traces.
  virtual void _notify(const char* id, const std::vector<std::string>& params);
  // Removes the undo directory of the scenario on that host (the one the
  // undo journal manager keeps: "<spool>/spool_<port>/<scenario>_<host>_undo")
  // before a fresh run; false for missing parameters or a failed removal.
  virtual bool clear_undo_journal_spool(scenario_conf_c* conf, uint64_t host_index);
  // The scenario's virtual-machine folder (program directory, "vm", id) for kind 23.
  virtual std::string _vm_folder();
  // The virtual-machine folder of scenario id on this host.
  static std::string _vm_folder_of(uint64_t id);
  // The statistics of another scenario on this host, for a state answer that
  // names it; the repository's scenario object gives them, the router none.
  virtual scenario_stats_c* _find_scenario_stats(uint32_t, uint64_t) { return nullptr; }
  // The scenario's system-state snapshot list (replicas); none here. The
  // caller holds it while it uses it: protection may stop meanwhile.
  virtual std::shared_ptr<system_state_snapshot_management_c> _sys_state_snapshots() { return nullptr; }
  // A synchronisation file arrived: bytes for root directory dir, and whether
  // it counts as a file. The scenario's synchronisation statistics take it.
  virtual void _on_sync_file_received(uint32_t dir, uint64_t bytes, bool count_file);
  // Restores a received file of a full-system recovery (backslash name);
  // deferred when it waits for the next restart. None here: it fails.
  virtual bool _restore_full_system_file(const char*, bool* deferred) {
    if (deferred) *deferred = false;
    return false;
  }
  // Merges the cloud accounts of a received "CloudConfig"; none here.
  virtual bool _combine_cloud_accounts(const char*) { return false; }
  // Whether the virtual machine a full-system scenario switched over to runs,
  // started by that switch-over (the full-system controller's); and whether
  // the Hyper-V machine of that UUID is alive. Neither exists here: false.
  virtual bool _is_switched_over_vm_running(scenario_conf_c&) { return false; }
  virtual bool _is_hyper_v_vm_alive(const char*) { return false; }
  // Seconds since 1970; tests set their own clock.
  // A new kid connection; tests and the data path give their own.
  virtual rep_kid_connection_c* _new_kid_connection(uint64_t kid);
  // The connector (a kid_connector_c) and the synchronisation file sender of
  // a new kid connection (owned by it).
  virtual kid_connector_i* _new_kid_connector(rep_kid_connection_c* kid);
  virtual kid_sync_file_sender_c* _new_kid_sync_file_sender(rep_kid_connection_c* kid);
  // Where the synchronisation file senders count; none here.
  virtual sync_send_stats_i* _sync_send_stats() { return nullptr; }

  // ----- run
  bool init_router();
  void clear_router(bool disconnect);
  // The most derived destructor calls this before its members go: the parent
  // link's receiver may call this object's virtual members until it ends.
  void end_parent_callbacks();
  void _on_service_stop();

  // ----- commands
  // The caller keeps the command.
  void send_command(z_command_c& command) override;
  void _on_receive_command(z_command_c& command, uint64_t source, z_command_c** answer);
  bool if_need_to_resend(z_command_c& command, uint64_t source);
  void stop_scenario_on_error();
  // Each kid: the file being sent is aborted and, unless the reason is
  // "Unknown", the Stop sent; a kid that does not take them within
  // "KidStopTimeout" seconds has its link broken. Then its connection is cleared.
  void clear_kids_connections(int32_t reason);
  static constexpr uint32_t default_kid_stop_timeout_s = 20;
  static uint32_t kid_stop_timeout_ms();

  // ----- files
  // take: the caller has no further use of file, whose value tree the spool
  // entry then takes instead of a copy.
  void _on_receive_file(z_file_c& file, uint64_t source, bool take = false);
  static void _take_parent_numbering(z_file_c& file);
  z_receiver_c* receiver();
  // Empty without a spool.
  std::string spool_dir() override;
  // Null without a spool.
  rep_spool_c* spool() { return _spool; }
  // Aggregate jobs' data kept in memory between their receipt and their application.
  const std::shared_ptr<held_job_data_c>& held_job_data() { return _held_job_data; }
  spool_file_c* add_file_to_spool(const char* path);
  bool send_file(int32_t kind, const char* path, z_data_c* values, int32_t route, uint64_t recipient);
  bool send_file(content_map_c* map, z_data_c* values) override;
  bool send_file(z_file_c& file) override;
  bool create_spool_file_name(int32_t kind, uint32_t scenario_id, uint64_t host_index, char* buffer,
                              uint32_t number) override;
  uint32_t _get_ref_counter(int32_t route, uint64_t recipient, uint64_t source) REQUIRES_SHARED(_router_lock);
  void clear_router_file_queue();

  // ----- errors
  // A network error of a connection; file: the received file it concerns, if any.
  void _on_error(int32_t code, const char* file = nullptr);
  bool handle_critical_error(uint32_t system_error);
  static bool check_if_critical_errors_stop_sc(uint32_t error);
  bool is_stop_requested();
  void _clean_unconnected_replicas();

  // ----- out of step
  // Every change that a host did not receive or could not apply comes here;
  // host: this host (a replica) or one of its kids. The first drop of a spell
  // is notified ("WR00404": the host, the file and the reason); this host is
  // then no longer synchronised and replicating; a synchronisation is asked
  // for until one that began after the last drop has been replicated.
  void out_of_step(uint64_t host, const std::string& file, const std::string& reason) override;
  bool is_out_of_step(uint64_t host);
  // This replica's own copy was erased (its virtual disks laid out or
  // formatted anew): out of step as above, and its parent asked at once,
  // ahead of what this host answers next, so that the parent's next
  // resynchronisation of it compares every file, not only the changed ones.
  void own_copy_lost(const std::string& what, const std::string& reason);
  // This host's synchronisation state moved (the synchronisation manager's states).
  void on_sync_state(int32_t from, int32_t to);
  // This host's closing bookmark after its synchronisation arrived: whether
  // it is in step now (else it asks again).
  bool in_step_after_sync();
  // The next synchronisation with the parent compares only the files the
  // master's record names: it mends no change this host lacks.
  void on_changed_only_sync(bool changed_only) { _changed_only_sync = changed_only; }
  void on_kid_connection_restored(uint64_t kid);

  // ----- kids and queries
  size_t kids_num();
  bool is_master() const { return _host_index == master_index; }
  bool is_kid_disconnected(uint64_t kid);
  bool is_kid_supended(uint64_t kid);
  void suspend_file_processing();
  void resume_file_processing(bool resume_kids);
  void start_connects_to_replicas();
  void prohibit_reconnect_with_kids();
  bool prohibited_reconnect() const { return _reconnect_prohibited; }
  // Under the reader lock: the connection the routing table gives for a host.
  uint64_t route_of(uint64_t host);
  // Held by the caller: a Stop or Run that clears the kids meanwhile leaves this
  // one to end with the last holder.
  std::shared_ptr<rep_kid_connection_c> kid(uint64_t index);

  // ----- kid operations: kid 0 means every kid
  void move_kid_to_sync_mode(uint64_t kid);
  void move_kid_to_repl_mode(uint64_t kid) { _move_kid_to_connection_mode(kid, 0, false); }
  void move_kid_to_verification_mode(uint64_t kid, bool flag) { _move_kid_to_connection_mode(kid, 2, flag); }
  void _move_kid_to_connection_mode(uint64_t kid, int mode, bool flag);
  void move_kid_to_rcv_answer_of_sync(uint64_t kid, bool value);
  bool is_kid_rcv_answer_sync_with_parent(uint64_t kid);
  void abort_kid_sync_files_sending(uint64_t kid, bool value);
  void abort_kid_files_sending(uint64_t kid);
  void clear_kid_sync_files_queue(uint64_t kid, bool value);
  void _bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t value, bool flag);
  // Kids whose parent is the given host: drop queued files of the kind; the first false ends it.
  bool try_clear_files_queue(uint64_t parent, int32_t kind_group, bool flag);
  void clear_papa_sync_files_queue() { _papa->clear_synchronization_files(); }
  // Deletes "<tmp>/recv_<port>/<id>" with its content.
  void clear_router_spool_file(const char* tmp_dir, uint16_t port);

  // ----- synchronisation services
  // base + run id + "/" when base + run id + "/" + name exists, else base.
  std::string sync_item_dir(const std::string& base, const std::string& name);
  static bool use_parallel_sync();
  static bool parallel_sync_all_root_dirs();
  void resynchronize(uint64_t kid, bool as_sync, bool use_current, bool check_sync);
  void _clear_stopped_kid(uint64_t kid);
  void add_stopped_kid(uint64_t kid);
  bool is_kid_stopped(uint64_t kid);
  // The network streams of this scenario: the parent's plus, per kid,
  // "NumberOfSockets" or the key "NumberofStreams" (default 1).
  uint32_t streams_num();
  void forward_rotate_report_to_kids(z_data_c& values);
  // The kids in the set (for_listed) or those not in it get the file.
  bool send_file(content_map_c* map, z_data_c* values, const std::vector<uint64_t>& kids, bool for_listed);

  // ----- backup information of the root directories ("BackupInfoDB.xml")
  // To one kid, or (kid 0) to every child in configuration order until one
  // fails; resets stop first. True when every send succeeded.
  bool send_Q5Q_backup_conf_file(mtk_event_c* stop, uint64_t kid);
  bool _send_Q5Q_backup_conf_file(mtk_event_c* stop, uint64_t kid);
  // sub -1: the file of the root directory itself.
  bool _send_backup_file(backup_info_link_i* link, mtk_event_c* stop, uint64_t kid, const std::string& local,
                         const std::string& remote, uint64_t root, int64_t sub);
  // The sub-directories of directory that hold the file, not excluded by
  // the root directory's directory filter, no reparse points.
  bool _get_candidate_backup_dir_list(const std::string& directory, std::vector<std::string>& names,
                                      root_dir_c* root);
  bool _connect_executor(backup_info_link_i* link, uint64_t host, mtk_event_c* stop);
  bool if_use_proxy_server(uint64_t host, bool& use_proxy, zknet_proxy_setting_s& proxy);
  // The connection of one sending; tests give their own.
  virtual backup_info_link_i* _new_backup_link();

  // ----- suspended state
  bool state_to_xml(xml_item_c* root);
  bool state_from_xml(xml_item_c* root);

  // ----- pools
  static thread_pool_c* _thread_pool_by_type(uint32_t type, bool create);
  static bool add_executor(uint32_t type, thread_pool_task_executor_c* executor);
  static bool remove_executor(uint32_t type, thread_pool_task_executor_c* executor);
  static bool is_executor_inserted(thread_pool_task_executor_c* executor);
  static bool is_executor_inserted(uint32_t type, thread_pool_task_executor_c* executor);
  static void wake_up_thread_dispatcher(uint32_t type);
  // Ends the three pools and joins their threads; once the last router is
  // gone (the program's exit). A later use makes a pool again.
  static void shut_down_pools();
  // shut_down_pools when no pool holds an executor (true); false, and nothing
  // done, while one does. For a process that runs independent jobs one after
  // another (a test program).
  static bool release_pools();

  // ----- members the scenario object reads
  scenario_stats_c stats;
  scenario_stats_c cached_stats;
  uint32_t scenario_id() const override { return _scenario_id; }
  uint64_t host_index() const override { return _host_index; }
  // Not owned by the router.
  scenario_conf_c* conf() override { return _conf; }
  void set_conf(scenario_conf_c* conf);
  // Whether a configuration was ever set.
  bool configured_once() const { return _configured_once.load(); }
  mtk_crit_section_c& conf_lock() override { return _conf_lock; }
  // Through the hook _notify.
  void notify(const char* id, const std::vector<std::string>& params) override { _notify(id, params); }
  int64_t stats_timestamp() override { return stats.get_timestamp(); }
  rep_thread_provider_c* thread_provider() { return _thread_provider; }
  rep_papa_connection_c* papa() { return _papa; }
  const std::string& run_id() const { return _run_id; }
  single_writer_multi_reader_c& router_lock() { return _router_lock; }
  // A full-system scenario in Recovery, Backward or Rewind mode; and its
  // "IsBMRRestore".
  bool is_full_system_restore();
  bool is_bmr_restore();
  // The volume a backward full-system file goes to; set by the scenario runtime.
  std::string restore_volume;
  // A restored file needs a restart.
  std::atomic<bool> reboot_required{false};

 protected:
  friend class rep_thread_provider_c;
  void _add_command_for_execute(z_command_c& command, uint64_t source);
  void _send_false_answer(z_command_c& command);
  void _queue_command(z_command_c& command, uint64_t source);
  bool _compose_and_check_spool_dir(std::string& path, bool empty_it);
  // What a clear takes out under the router lock, done by _retire once the
  // lock is released: the parent connection cleared (its senders' removal
  // waits for their run, which may wait on a slow parent), then the kids
  // deleted, as their senders use the spool's files.
  struct retired_s {
    bool papa = false;
    rep_thread_provider_c::taken_s queued;
    std::vector<std::shared_ptr<rep_kid_connection_c>> kids;
    std::vector<std::shared_ptr<router_spool_c>> spools;
  };
  // The spool's limit check (the disk's free space, and a report) for an
  // entry listed under the router lock: run once that lock is gone.
  struct spool_check_s {
    std::shared_ptr<router_spool_c> spool;
    spool_check_s() = default;
    spool_check_s(const spool_check_s&) = delete;
    spool_check_s& operator=(const spool_check_s&) = delete;
    ~spool_check_s() {
      if (spool) spool->check_limits();
    }
  };
  // A journal to compress once for several kids, taken out of the router
  // lock: the spool is held by reference, the kids by index, and the run by
  // its number, so a Run, Stop or clear meanwhile never waits for it.
  struct compression_s {
    z_spool_file_c* file = nullptr;
    uint64_t source = 0;
    uint32_t copies = 0;
    bool toward_recipient = false;
    std::vector<uint64_t> kids;
    std::shared_ptr<router_spool_c> spool;
    uint64_t run = 0;
  };
  // Routes the file (its kids' and recipient's holders), or (false) fills job
  // for a compression outside the lock.
  bool _route_or_prepare_compression(z_spool_file_c* file, uint64_t source, compression_s& job)
      REQUIRES_SHARED(_router_lock);
  // The same for the kids in the list (for_listed) or those not in it.
  bool _route_or_prepare_compression(z_spool_file_c* file, const std::vector<uint64_t>& listed, bool for_listed,
                                     compression_s& job) REQUIRES_SHARED(_router_lock);
  // A received job or its data for this host alone, handed on by the
  // receiving thread when the replication queue is idle: one wake-up of its
  // pool fewer a file. False when the file is to be queued.
  bool _hand_on_at_once(z_spool_file_c* file, uint64_t source) REQUIRES_SHARED(_router_lock);
  // Compresses and routes; false when a Run or Stop came meanwhile (the
  // file's holders for the kids and the recipient are given up then).
  bool _compress_and_route(compression_s& job);
  void _clear_router(bool clear_commands, retired_s& retired) REQUIRES(_router_lock);
  void _retire(retired_s& retired);
  bool _init_router_locked(retired_s& retired) REQUIRES(_router_lock);
  void _pre_write_lock_clear();
  void _init_routing_table() REQUIRES(_router_lock);
  rep_connection_base_c* _find_sender(uint64_t index) REQUIRES_SHARED(_router_lock);
  rep_kid_connection_c* _find_kid(uint64_t index) REQUIRES_SHARED(_router_lock);
  void _put_z_spool_file_in_sending_queues(z_spool_file_c* file, uint64_t source) REQUIRES_SHARED(_router_lock);
  void _no_route_for_file(z_spool_file_c* file, uint64_t recipient);
  void _send_toward_recipient(z_spool_file_c* file, uint64_t source, bool compress_while_sending)
      REQUIRES_SHARED(_router_lock);
  // The kids as they are now, taken under the reader lock and held with the
  // spool their senders use: a call that waits for a kid's senders (a slow
  // peer) is made after the lock, and a Run, Stop or clear meanwhile leaves
  // them whole. The kids go first.
  struct held_kids_s {
    std::shared_ptr<router_spool_c> spool;
    std::vector<std::shared_ptr<rep_kid_connection_c>> kids;
  };
  held_kids_s _hold_kids();
  // Under the reader lock: every kid (kid 0) or the one with that index.
  void _for_kids(uint64_t kid, const std::function<void(rep_kid_connection_c*)>& f);
  bool _host_bool(uint32_t row);
  bool _scenario_bool(uint32_t row);
  std::string _host_text(uint32_t row);
  // Raises the stop-request counter; true for the caller that saw 0.
  bool _raise_stop_request();
  static void _spool_notify(void* router, const char* id, const std::vector<std::string>& params);

  uint32_t _scenario_id;
  uint64_t _host_index;
  scenario_conf_c* _conf = nullptr;
  std::atomic<bool> _configured_once{false};
  mtk_crit_section_c _conf_lock;
  mtk_crit_section_c _stopped_kids_lock;
  std::vector<uint64_t> _stopped_kids GUARDED_BY(_stopped_kids_lock);
  router_spool_c* _spool = nullptr;
  // Owns _spool; a compression outside the lock holds it too.
  std::shared_ptr<router_spool_c> _spool_ref;
  std::shared_ptr<held_job_data_c> _held_job_data = std::make_shared<held_job_data_c>();
  // Counts the router's clears: kids and spool of another run.
  uint64_t _run_number GUARDED_BY(_router_lock) = 0;
  std::string _spool_text, _vaze_text, _layout_text;
  single_writer_multi_reader_c _router_lock;
  rep_thread_provider_c* _thread_provider;
  rep_papa_connection_c* _papa;
  // Shared: a caller that talks to kids outside the lock holds the ones it
  // took, so a clear meanwhile cannot delete a kid under it.
  std::vector<std::pair<uint64_t, std::shared_ptr<rep_kid_connection_c>>> _kids GUARDED_BY(_router_lock);
  std::vector<std::pair<uint64_t, rep_connection_base_c*>> _routing GUARDED_BY(_router_lock);
  mtk_crit_section_c _stop_lock;
  int _stop_requests GUARDED_BY(_stop_lock) = 0;
  // Whether a Stop is pending and whether another asked for no Run meanwhile:
  // one decision, so a Stop is either seen pending or finds the list written.
  mtk_crit_section_c _pending_stop_lock;
  bool _stop_without_run GUARDED_BY(_pending_stop_lock) = false;
  std::string _run_id;
  bool _reconnect_prohibited = false;

 private:
  class out_of_step_owner_c;
  bool _ask_for_resync(const out_of_step_c::request_s& request);
  std::string _host_name_of(uint64_t host);
  std::unique_ptr<out_of_step_owner_c> _out_of_step_owner;
  std::unique_ptr<out_of_step_c> _out_of_step;

 public:
  // ----- the master's record of the files its journals changed (sync/changed_files.h)
  changed_files_c* changed_files() const { return _changed.load(); }
  // The spool let go of a file and holds files_left now.
  void on_spool_file_forgotten(size_t files_left);
  // The spool may drop journals that no replica acknowledged.
  void _hold_changed_files();
  // A change some replica lacks may be in no name the record holds (a
  // journal dropped for it, a file it could not apply): the record says
  // overflowed until a synchronisation that begins after this ends. Made
  // durable at once, or (durable_now false: the caller may hold the router's
  // lock) with the next journal's names.
  void changed_files_incomplete(const char* why, bool durable_now = true);

 private:
  // Opens (once) and reads the record beside the spool directory; the master only.
  void _open_changed_files(const std::string& spool_dir);
  // Notes the names a journal of kind changes before it is listed; the mark to list it with.
  uint64_t _note_changed_names(int32_t kind, const char* path, const content_map_c* map = nullptr);
  std::unique_ptr<changed_files_c> _changed_owner;
  std::atomic<changed_files_c*> _changed{nullptr};
  std::atomic<bool> _changed_only_sync{false};
  // The record's mark after the names of the last journal listed in the spool.
  std::atomic<uint64_t> _listed_mark{0};
};

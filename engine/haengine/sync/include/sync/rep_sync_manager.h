// The synchronisation driver of one scenario on one host: takes
// "Synchronize", decides start, restart, join or refusal from the state,
// creates the strategy, asks the replicas to synchronise ("SyncWithParent"),
// checks sessions, stops, follows each replica's end (bookmarks in the journal
// stream), cascades down the tree and tells the master when the whole tree is
// done ("WholeHostsSyncFinish"). It keeps the synchronisation reports and runs
// the synchronisation scripts.
//
// Everything outside synchronisation (routing, kid connections, the journal
// executor, change capture, the strategies, the snapshot builder) is reached
// through sync_scenario_i, which the scenario object implements.
//
//   rep_sync_manager_c mgr(scenario, conf, host_index, stats);
//   mgr.on_receive_command(cmd, &answer);   // on the router's executor
#pragma once
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sync/sync_manager.h"
#include "sync/sync_report.h"
#include "utl/notify_sink.h"

namespace sync_flush_n {
class file_syncer_c;
}

class changed_files_c;
class changed_subset_c;
class rep_sync_manager_c;
class p2v_sync_hooks_i;

// A journal event that change capture has handled for the scenario.
struct sync_journal_event_s {
  int32_t type = 0;       // 9: user event
  int32_t user_kind = 0;  // 1: synchronisation bookmark
  uint64_t time = 0;
  std::string data;
};

class sync_journal_observer_i {
 public:
  virtual ~sync_journal_observer_i() = default;
  virtual void update_on_success(const sync_journal_event_s& event) = 0;
};

// Change capture of the scenario, as the driver uses it.
class sync_capture_i {
 public:
  virtual ~sync_capture_i() = default;
  virtual bool add_user_event(uint32_t scenario_id, int32_t kind, const std::string& text) = 0;
  virtual bool add_journal_observer(uint32_t scenario_id, sync_journal_observer_i* observer) = 0;
  virtual bool remove_journal_observer(uint32_t scenario_id, sync_journal_observer_i* observer) = 0;
  virtual bool knows_scenario(uint32_t scenario_id) = 0;
  virtual bool change_freeze_state(uint32_t scenario_id, int32_t status) = 0;
  // Leaves notification mode.
  virtual bool end_notification_state(uint32_t scenario_id) = 0;
  virtual bool change_suspend_state(uint32_t scenario_id, bool suspend) = 0;
  // A descriptor (the caller's to close) of a root directory as it lies
  // beneath capture, read without passing through capture while the scenario
  // is frozen; -1 when capture has none to give.
  virtual int open_beneath(const std::string& root_path) { return -1; }
};

// What a snapshot build is started with.
struct snapshot_build_s {
  // Per root: walk only what the subset wants (a resynchronisation from a changed-files record).
  std::map<uint32_t, std::shared_ptr<const changed_subset_c>> only;
  bool digests = false;
  bool acl_digests = false;
  bool streams = true;
  bool parent_side = false;
  uint64_t kid = 0;
  bool run_script = false;
  std::vector<uint32_t> further_kids;
  std::vector<uint32_t> volume_roots;
};

// The snapshot builder of the scenario.
class snapshot_builder_i {
 public:
  virtual ~snapshot_builder_i() = default;
  virtual bool start(const snapshot_build_s& build) = 0;
  // Waits until the builder has left its pool.
  virtual void stop() = 0;
  virtual bool is_snapshot_ready() = 0;
  virtual z_spool_file_c* get_snapshot(uint32_t root, bool* failed, bool remove) = 0;
  // The snapshot of a walk still under way that nothing rewrites after it.
  virtual std::shared_ptr<snapshot_feed_c> get_growing_snapshot(uint32_t root) {
    (void)root;
    return nullptr;
  }
  virtual z_spool_file_c* get_hlink_info(uint32_t root, bool remove) = 0;
  virtual z_spool_file_c* get_shares_snapshot(bool* failed, bool* wanted) = 0;
  virtual hlink_group_map_c* hlink_table() = 0;
  virtual bool shadow_copy_path(uint32_t, uint64_t, std::string&) { return false; }
  virtual void set_provider(dir_snapshot_provider_i* provider) = 0;
  virtual dir_snapshot_provider_i* provider() = 0;
};

// The scenario (its router and runtime) as the driver sees it.
class sync_scenario_i {
 public:
  // The scenario's settings the driver reads, taken afresh at each use.
  struct facts_s {
    uint32_t config_mode = 1;       // Template 0, Regular 1, Synchron 2, Verific 3, Assessment 4, Recovery 5
    uint32_t product = 0;           // Dr 0, Ha 1, Cd 2
    uint32_t application = 0;       // FileServer 0, ... FullSystem 11
    uint32_t replication_mode = 0;  // Online 0, Scheduling 1, OnFileClose 2, Scheduled 3
    bool registry_sync = false;
    bool integrated = false;        // KeldraneQ5QIntegrated or VossmereIntegrated
    bool is_p2p = false;
    bool system_state_recovery = false;
    bool build_acl = false;
    bool sync_ads = true;
    bool report_on = false;         // host 1's Report.status and Report.SynchReportStatus
    bool unc_root = false;          // a master root directory is a UNC path
  };
  struct script_s {
    bool enabled = false;
    std::string path;
    std::string args;
  };
  struct credential_s {
    std::string user, domain, password;
  };

  virtual ~sync_scenario_i() = default;

  // ----- routing: commands built here are routed as if received from this host
  virtual void send_command(z_command_c& command) = 0;
  virtual bool send_file(z_file_c& file) = 0;
  virtual std::string spool_dir() = 0;
  virtual bool create_spool_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) = 0;
  virtual std::string staging_dir(const std::string& dir, const std::string&) { return dir; }
  // Where its messages go: the scenario's context.
  virtual notify_sink_i& notifications() = 0;
  // A finished report for the notifications; kind 2 synchronisation, 3 verification.
  virtual void handle_report(const std::string& path, int32_t kind, uint64_t host, const std::string& host_name) = 0;
  // The whole tree ended a difference run while out of band: the procedure may end.
  virtual void end_out_of_band_diff() {}

  // ----- the host tree
  virtual std::vector<uint64_t> kids() = 0;
  // Every host after the master, depth first.
  virtual std::vector<uint64_t> hosts_after_master() = 0;
  virtual size_t host_count() = 0;
  virtual std::string host_name(uint64_t host) = 0;
  // This host's root directories, engine paths.
  virtual std::vector<std::string> root_dirs() = 0;
  virtual facts_s facts() = 0;
  virtual script_s script(bool before) = 0;
  virtual bool user_credential(credential_s& out) = 0;
  // scenario_stats_c state (2 and 4 suspended, 3 assured-recovery test).
  virtual int32_t scenario_state() = 0;
  virtual sync_report_c::conf_s report_conf(uint64_t host) = 0;
  virtual int64_t stats_timestamp() = 0;

  // ----- kid connections
  virtual void move_kid_to_repl_mode(uint64_t kid) = 0;
  virtual void move_kid_to_sync_mode(uint64_t kid) = 0;
  virtual void move_kid_to_verification_mode(uint64_t kid, bool flag) = 0;
  virtual void move_kid_to_rcv_answer_of_sync(uint64_t kid, bool value) = 0;
  virtual void abort_kid_sync_files_sending(uint64_t kid, bool value) = 0;
  virtual void clear_kid_sync_files_queue(uint64_t kid, bool value) = 0;
  virtual void clear_papa_sync_files_queue() = 0;
  virtual bool is_kid_disconnected(uint64_t kid) = 0;
  virtual bool is_kid_suspended(uint64_t kid) = 0;
  // The packed engine version the kid's connection learned; 0 when none.
  virtual uint32_t kid_peer_version(uint64_t kid) = 0;
  // True when the kid's sender took the map; false leaves it to the caller.
  virtual bool queue_sync_map(uint64_t kid, content_map_c* map, uint64_t context, bool flag) = 0;
  virtual void set_reboot_required(bool) {}
  virtual bool is_reboot_required() { return false; }
  // The per-run directory name restored files wait under until a restart.
  virtual std::string staging_name() { return {}; }
  // This host's spool moved to dir (its SpoolDirectory set to it); false
  // when it could not be moved.
  virtual bool change_spool_directory(const std::string& dir) {
    (void)dir;
    return false;
  }

  // ----- spool files
  // The file's "SessionID"; false when it has none.
  virtual bool file_session(z_spool_file_c* file, uint32_t* id) = 0;
  virtual std::string file_name(z_spool_file_c* file) = 0;
  // The host that sent the file.
  virtual uint64_t file_sender(z_spool_file_c* file) = 0;
  virtual void release_file(z_spool_file_c* file) = 0;

  // ----- the scenario runtime
  virtual void clear_replication_queues() = 0;
  virtual void clear_router_spool_files() = 0;
  virtual void suspend_journal_execution() = 0;
  // The suspended journals this host's own synchronisation brought leave now.
  virtual void drop_superseded_journals() = 0;
  virtual void resume_file_processing(bool resend, bool flag) = 0;
  virtual void clear_txf() = 0;
  virtual void check_on_opened_transactions() = 0;
  virtual void turn_notification_mode(bool on) = 0;
  virtual void bookmark_modif_during_sync_replicated(uint64_t kid, uint64_t time, bool flag) = 0;
  virtual void on_start_sync_with_parent() = 0;
  // ----- out of step: changes this host lacks
  // The synchronisation state moved.
  virtual void on_sync_state(int32_t from, int32_t to) {
    (void)from;
    (void)to;
  }
  // This host's closing bookmark after its synchronisation: true when it
  // holds every change of its parent now.
  virtual bool in_step_after_sync() { return true; }
  // The kid lacks a change this host could not give it (a file it could not
  // read for the kid's synchronisation, one it could not deliver).
  virtual bool is_kid_out_of_step(uint64_t kid) {
    (void)kid;
    return false;
  }
  // The synchronisation with the parent about to begin compares only the
  // files the master's changed-files record names (true), or every file: a
  // change this host lacks is mended only by one that compares every file.
  virtual void on_changed_only_sync(bool changed_only) { (void)changed_only; }
  // A change of the parent's that a synchronisation could not apply here.
  virtual void change_not_applied(const std::string& file, const std::string& reason) {
    (void)file;
    (void)reason;
  }
  virtual void stop_scenario_on_error() = 0;
  virtual bool send_q5q_backup_conf(mtk_event_c& stop, uint64_t kid) = 0;
  // The application's own step before a synchronisation from this host (an
  // IIS scenario dumps its configuration); false fails the synchronisation,
  // and the step has notified why.
  virtual bool prepare_application_for_sync() { return true; }
  // Leaves notification mode for synchronisation.
  virtual void notif_mode_stop_sync() = 0;
  // Scheduled replication: a replica is synchronised (last of the run).
  virtual void on_kid_synchronised_for_schedule(uint64_t, bool) {}
  virtual void reset_kids_schedule_state() {}

  // ----- subsystems; null when this host has none
  // The master's record of the files its journals changed (sync/changed_files.h).
  virtual changed_files_c* changed_files() { return nullptr; }
  virtual sync_capture_i* capture() = 0;
  // Type 0 file-level, 1 and 2 block-level.
  virtual base_sync_c* new_strategy(uint32_t type, sync_manager_c& manager) = 0;
  virtual snapshot_builder_i* new_snapshot_builder(sync_manager_c& manager) = 0;
  // The full-system controller's hooks (sync/p2v_sync_hooks.h).
  virtual p2v_sync_hooks_i* p2v_hooks() { return nullptr; }
};

class rep_sync_manager_c : public sync_manager_c {
 public:
  // Seen by change capture while the replicas' ends are being marked.
  class fsmon_journal_observer_c : public sync_journal_observer_i {
   public:
    explicit fsmon_journal_observer_c(rep_sync_manager_c* owner) : _owner(owner) {}
    void update_on_success(const sync_journal_event_s& event) override;

   private:
    rep_sync_manager_c* _owner;
  };

  // A synchronisation script of this host: before (run by the snapshot
  // builder, waited for) or after (not waited for).
  class script_executer_c {
   public:
    script_executer_c(rep_sync_manager_c* driver, bool before);
    virtual ~script_executer_c() = default;
    bool launch_script(bool wait);

   private:
    rep_sync_manager_c* _driver;
    bool _enabled = false;
    std::string _path;
    std::string _args;
  };

  // Settings of the engine configuration, read at construction.
  struct settings_s {
    bool push_journals = true;           // "PushJrnlDuringSync"
    bool use_parallel_sync = false;      // "UseParallelSync"
    bool parallel_all_roots = false;     // "ParallelSyncAllRootDirs"
    bool block_sync_ready = true;        // "BlockSynchIsReady"
    bool enable_auth = true;             // "EnableAuth"
    uint32_t script_timeout = 300;       // "SyncScriptTimeout", seconds
    static settings_s from_config();
  };

  // Takes the scenario.
  rep_sync_manager_c(std::unique_ptr<sync_scenario_i> scenario, scenario_conf_c* conf, uint64_t host_index,
                     sync_stats_c* stats, uint32_t scenario_id, uint64_t parent_index, uint64_t master_root_dirs,
                     const settings_s& settings);
  ~rep_sync_manager_c() override;

  static bool is_sync_command(int32_t type);
  // answer: set to the answer to send (the caller's), or left null.
  virtual void on_receive_command(z_command_c& command, z_command_c** answer);
  // Takes the file.
  virtual void on_received_file(z_spool_file_c* file);
  virtual void on_journal_bookmark(bool stop_collecting);
  virtual void on_clean_unconnected_replicas();
  // Stop phases 1 and 2; type 3, state 0.
  bool stop_sync();
  // A synchronisation or verification is under way here.
  virtual bool is_busy();
  virtual bool verification_mode();
  // The snapshot builder's: 2 after successful walks, 1 otherwise.
  void _unfreeze_ziva(int32_t status);

  // ----- sync_manager_c
  void send_command(z_command_c& command) override;
  bool send_file(z_file_c& file) override;
  bool send_job(sync_job_c& job, uint64_t kid) override;
  bool queue_sync_map(content_map_c* map, uint64_t context, uint64_t kid, bool flag) override;
  bool use_parallel_sync() override { return _settings.use_parallel_sync; }
  bool set_job_volume_mark(sync_job_c& job) override;
  bool get_shadow_copy_path(uint32_t root, uint64_t host, std::string& out) override;
  std::string spool_dir() override;
  bool construct_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) override;
  std::string resolve_staging_dir(const std::string& dir, const std::string& name) override;
  bool is_local_snapshot_ready(uint32_t root) override;
  z_spool_file_c* get_local_snapshot(uint32_t root, bool* failed, bool remove) override;
  std::shared_ptr<snapshot_feed_c> get_growing_local_snapshot(uint32_t root) override;
  hlink_group_map_c* get_local_hlink_table() override;
  z_spool_file_c* get_local_hlink_info(uint32_t root, bool remove) override;
  z_spool_file_c* get_shares_snapshot(bool* failed, bool* wanted) override;
  void on_sync_finished() override;
  // A replica's synchronisation data reaches disk before it reports the synchronisation finished.
  bool on_sync_to_be_finished() override;
  // A file-level synchronisation of this replica: what changed beneath the root
  // since it began, or since the root's last flush of it, not the file system.
  bool flush_root(const std::string& root) override;
  // A root flushed this way is not flushed again before the end.
  bool flush_finished_root(const std::string& root) override;
  void note_written(uint64_t root, const std::string* name) override;
  bool keep_overwritten(const std::string& root_host, const std::vector<std::string>& names) override;
  bool keep_written(uint64_t root, int fd) override;
  void on_sync_with_kid_finished(uint64_t kid, bool last) override;
  bool is_kid_feature_supported(uint32_t feature, uint64_t kid) override;
  void set_reboot_required(bool flag) override;
  bool is_reboot_required() override;
  void start_local_snapshot(bool digests, bool acl_digests, bool streams, bool parent_side, uint64_t kid) override;
  void set_dir_snapshot_provider(dir_snapshot_provider_i* provider) override;
  std::shared_ptr<const changed_subset_c> changed_only(uint32_t root) override;
  // The changed-files record's count of notes when the names this master's
  // synchronisation compares were read; UINT64_MAX when it compares every file.
  uint64_t changed_names_through();
  void end_out_of_band_diff() override;
  dir_snapshot_provider_i* get_dir_snapshot_provider() override;
  void report_on_job_event(uint64_t host, uint64_t root, uint32_t type, const char* name, int64_t time, int64_t size,
                           bool is_dir, bool to_create, bool remove_hlink) override;
  void report_on_job_event(uint64_t host, uint64_t root, const sync_job_event_c& event) override;
  void change_not_applied(const std::string& file, const std::string& reason) override;

  // ----- read by tests and the scenario object
  uint32_t whole_tree_session() const { return _whole_session; }
  std::vector<uint64_t> hosts_to_finish();
  uint32_t _get_session_id(uint64_t host);
  // False for a replica's "SyncFinished" of a session other than its current one.
  bool _is_current_sync_finished(z_command_c& command);
  bool has_observer() const { return _observer != nullptr; }
  bool has_synchroniser() const { return _synchroniser != nullptr; }
  bool has_report(uint64_t host);
  const std::vector<std::string>& volume_marks() const { return _volume_marks; }
  sync_scenario_i& scenario() { return *_scenario; }

  // ----- a full-system scenario's hooks (rep_sync_p2v.cpp)
  // The replica's target volume of root directory own (the master's master)
  // re-formatted from its record when not consistent; the walks go on either way.
  bool _format_volume_if_inconsistent(const std::string& own, const std::string& master);
  // Each root directory's, by the replica side's snapshot build of a synchronisation.
  void p2v_check_volumes();
  // Type code and status 0 in the scenario's metadata when a replica starts.
  bool _p2v_save_sync_status(uint32_t type);
  // Status 3 before the synchronisation ends.
  void _p2v_prepare_replicaton();
  // After the closing bookmark of a synchronised replica.
  void p2v_update_mount_points();
  // A bare-metal restore's spool onto the restored volumes (ER09002 when it
  // cannot move).
  void update_bmr_scenario_spool() override;
  // A Recovery with IsBMRRestore: the restored machine made bootable (true
  // at once otherwise).
  bool p2v_bmr_make_machine_bootable();
  // A full-system Recovery: the staged files installed and, for a bare-metal
  // restore, the host restarted (unless "BMRReboot" is false); without
  // staged files the staging folders removed.
  void p2v_reboot_after_sync();
  // 0 -> 0, 1 -> 1, 2 -> 2, other -> 4.
  static uint32_t p2v_sync_type_code(uint32_t type) { return type <= 2 ? type : 4; }
  const settings_s& settings() const { return _settings; }

  // ----- steps, public for the builder and the tests
  bool _on_bookmark_jrnl_event(uint64_t time, const std::string& text);
  bool _bookmark_modif_during_sync_replicated(uint64_t kid, bool last);
  bool _remove_observer_all_repl_during_sync_finished();
  void _init_report(uint64_t host, uint32_t type, bool synchronise, bool digests);
  bool _create_add_report(uint64_t host, uint32_t type, bool synchronise, bool digests);
  void _close_report(uint64_t host);
  // The open report of that host, or null.
  sync_report_c* _report_of(uint64_t host);
  void _remove_report(uint64_t host);

 protected:
  // For a stand-in that overrides the scenario-facing operations: no scenario.
  rep_sync_manager_c();
  void _on_state_changed(int32_t from, int32_t to) override;

 private:
  struct sync_data_s {
    uint32_t type = 0;
    bool md5 = false;
    bool is_sync = false;
    bool join = false;
    uint32_t session = 0;
    uint32_t whole_session = 0;
  };
  enum read_e : uint32_t {
    rd_type = 1,
    rd_md5 = 2,
    rd_is_sync = 4,
    rd_session = 8,
    rd_whole_session = 16,
  };

  // R
  bool _read_sync_data(z_command_c& command, uint32_t what, sync_data_s& out);
  // Why the Synchronize being answered was refused ("id text"), for its answer.
  std::string _refusal;
  // S1, S2, N1
  bool _on_command_synchronize(z_command_c& command);
  bool _start_sync_with_kid(uint32_t type, bool md5, bool is_sync, uint64_t kid, bool join, const std::string& user);
  bool _start(uint32_t type, bool md5, bool is_sync, uint64_t kid, const std::string& user, bool notify_start,
              bool join_path, bool state6, const std::vector<uint32_t>& further);
  void _send_start_sync_notification(uint32_t type, bool md5, bool is_sync, uint64_t kid, const std::string& user);
  // R1, R2, A1
  bool _on_command_start_sync_with_parent(z_command_c& command, uint32_t* session, bool* skip);
  bool _start_sync_with_parent(uint32_t type, bool md5, bool is_sync, uint32_t session, uint32_t whole_session);
  void _on_sync_with_parent_answer(z_command_c& answer);
  // T1 to T6
  bool _on_command_stop_sync(z_command_c& command);
  bool _on_stop_sync(uint32_t type, bool is_sync);
  void _send_stop_sync_command(uint32_t type, bool is_sync, uint64_t kid);
  bool _stop_sync(bool with_kids, bool is_sync, bool starting, bool keep);
  bool _stop_sync_phase1();
  bool _stop_sync_phase2();
  void _stop_sync_with_kid(uint64_t kid);
  void _on_stop_sync_with_parent();
  // E2, W1, W2
  void _on_command_all_sync_finished();
  void _init_whole_hosts_sync_finish(bool is_sync);
  bool _on_command_whole_hosts_sync_finished(z_command_c& command);
  // F2
  uint32_t _init_session(uint64_t host, uint32_t number);
  uint32_t _asked_whole_session(uint64_t kid);
  // X1, X3
  void _start_snapshot_build(bool digests, bool parent_side, uint64_t kid, bool run_script,
                             const std::vector<uint32_t>& further);
  void _check_attr_of_root_dir();
  bool _any_other_kid_active(uint64_t kid);
  bool _suspended();
  bool _is_sending_side();
  void _command_to(int32_t type, int32_t route, uint64_t recipient, z_data_c* values);
  // Every change of the synchronisation state is traced, the strategy's too.
  std::string _word(const char* id);

  std::unique_ptr<sync_scenario_i> _scenario;
  settings_s _settings;
  std::unique_ptr<fsmon_journal_observer_c> _observer;
  bool _driver_usable = true;
  std::unique_ptr<snapshot_builder_i> _builder;
  struct report_s {
    uint64_t host = 0;
    bool is_sync = false;
    std::unique_ptr<sync_report_c> report;
  };
  std::mutex _reports_lock;
  std::vector<report_s> _reports;
  std::mutex _sessions_lock;
  std::vector<std::pair<uint64_t, uint32_t>> _sessions;
  // The session each replica's pending bookmark was written for (under the sessions' lock).
  std::vector<std::pair<uint64_t, uint32_t>> _bookmarked;
  // The whole-tree session each replica was last asked to synchronise in
  // (under the sessions' lock): its answer is judged against that, since a
  // late report of an earlier run may end the master's session meanwhile.
  std::vector<std::pair<uint64_t, uint32_t>> _asked_whole;
  bool _master_sync_from_replica = false;
  uint32_t _whole_session = 0;
  // Hosts of the whole-tree session that ended without every change.
  uint32_t _whole_lacking = 0;
  // A replica's file-level synchronisation: when it began writing (0: flush
  // whole file systems), and when each root's last good flush began.
  std::mutex _flush_lock;
  int64_t _changes_since = 0;
  // _changes_since is this synchronisation's own start, not one kept from an
  // earlier one never flushed (whose writes a walk of names would not find).
  bool _changes_own = false;
  std::vector<std::pair<std::string, int64_t>> _flushed_at;
  // What this synchronisation's jobs wrote beneath each root (its index): the
  // flush looks at those entries alone. A root whose record grew too long, or
  // was written where no name of it reaches, is flushed as before.
  struct written_s {
    std::vector<std::string> names;
    size_t bytes = 0;
    bool whole = false;
  };
  // Files written where they stood, synced by their descriptors as they come
  // (not by their names); the synchronisation's own, made at its first.
  std::shared_ptr<sync_flush_n::file_syncer_c> _syncer;
  // The syncer taken out under the flush lock; the caller lets it go (its
  // threads joined) outside the lock.
  std::shared_ptr<sync_flush_n::file_syncer_c> _take_syncer();
  std::map<uint64_t, written_s> _written;
  // Roots flushed after their last job in this synchronisation (its generation).
  std::vector<std::string> _finished_roots;
  uint64_t _flush_generation = 0;
  // The record of _changes_since written beside the walk (nothing of the
  // synchronisation is written before the parent has the snapshot, which
  // waits for it); its generation (under _record_lock).
  std::mutex _record_lock;
  std::shared_future<bool> _record_kept;
  uint64_t _record_generation = 0;
  // The program pages given back beside the last start (its end waited for
  // outside the lock, and at the manager's end).
  std::mutex _pages_lock;
  std::future<size_t> _pages_released;
  void _release_pages_beside();
  // Waits for the record; one not kept makes the roots flush whole.
  void _wait_for_unflushed_record();
  int64_t _whole_start = 0;
  bool _whole_is_sync = true;
  std::unique_ptr<std::vector<uint64_t>> _hosts_to_finish;
  // A whole-tree synchronisation whose hosts have not all reported yet.
  bool _whole_tree_synchronising();
  void _end_whole_tree_session();
  std::vector<std::string> _volume_marks;
  // A resynchronisation the engine asked for ("resync"): the changed-files
  // record may take the place of the whole comparison.
  bool _resync_asked = false;
  // The record's mark when this host's last synchronisation began.
  uint64_t _changed_mark = 0;
  // What a synchronisation from the record compares, per root (empty: everything).
  std::mutex _only_lock;
  std::map<uint32_t, std::shared_ptr<const changed_subset_c>> _only;
  uint64_t _names_through = UINT64_MAX;
  void _set_only(std::map<uint32_t, std::shared_ptr<const changed_subset_c>> only,
                 uint64_t names_through = UINT64_MAX);
  // The master's list for its replicas; empty when the record cannot stand for the tree.
  std::string _changed_only_for_kids();
  // A named regular file of this host with more than one link ("root <n>" for
  // a root it cannot place); empty when there is none.
  std::string _named_file_with_links(const std::map<uint32_t, std::vector<std::string>>& files);
  // A replica's list from its parent's "SyncWithParent", checked; false: none or refused.
  bool _changed_only_from_parent(z_command_c& command);
};

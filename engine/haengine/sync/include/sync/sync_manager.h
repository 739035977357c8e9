// The synchronisation manager as the strategies see it, and the strategy
// interface the driver starts and stops them through. A strategy or worker
// never talks to the network, the spool, the statistics or the snapshot
// builder itself: everything goes through its manager.
//
//   class file_sync_c : public base_sync_c { ... };
//   mgr.send_command(cmd);                 // routed as if received here
//   void* b = mgr.buffer().get_buffer(1 << 20);
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "sync/sync_job.h"
#include "sync/sync_steps.h"

class base_sync_c;
class changed_subset_c;
class content_map_c;
class dir_snapshot_provider_i;
class hlink_group_map_c;
class scenario_conf_c;
class snapshot_feed_c;
class sync_stats_c;
class thread_pool_task_executor_c;
class z_command_c;
class z_data_c;
class z_file_c;
class z_spool_file_c;

// Features a replica's engine must reach before a strategy uses them.
enum sync_feature_e : uint32_t {
  sync_feature_aggregation = 0,
  sync_feature_sparse = 1,
  sync_feature_hlink_info = 2,
  // Directory-snapshot records with their time's fraction (snap_n::rf_mtime_ns).
  sync_feature_mtime_ns = 8,
  // Every directory's time in the jobs ("DirTime"), set by the replica at the root's end.
  sync_feature_dir_times = 9,
  sync_feature_count = 10,
};
// The packed engine version (major.minor.build.incremental) a feature needs;
// 0 for a number outside the table.
uint32_t sync_feature_min_version(uint32_t feature);
// Whether a peer of that packed version has the feature; false outside the table.
bool sync_feature_supported(uint32_t feature, uint32_t peer_version);
uint32_t sync_pack_version(uint32_t major, uint32_t minor, uint32_t build, uint32_t incremental);

class sync_manager_c {
 public:
  // The one transfer block of a manager: it only grows; a larger request
  // invalidates the previous block. Used by one synchroniser at a time.
  class memory_buffer_mng_c : public memory_buffer_mng_i {
   public:
    memory_buffer_mng_c() = default;
    ~memory_buffer_mng_c() override;
    memory_buffer_mng_c(const memory_buffer_mng_c&) = delete;
    memory_buffer_mng_c& operator=(const memory_buffer_mng_c&) = delete;
    // Null when the block cannot be had; the held block is gone then.
    void* get_buffer(uint64_t size) override;
    uint64_t size() const { return _size; }

   private:
    void _release();
    void* _block = nullptr;
    uint64_t _size = 0;
  };

  // push_journals: "PushJrnlDuringSync" as the scenario allows it.
  sync_manager_c(scenario_conf_c* conf, uint64_t host_index, sync_stats_c* stats, uint32_t scenario_id,
                 uint64_t master_root_dirs, uint64_t parent_index, bool push_journals);
  virtual ~sync_manager_c();
  sync_manager_c(const sync_manager_c&) = delete;
  sync_manager_c& operator=(const sync_manager_c&) = delete;

  virtual void send_command(z_command_c& command) = 0;
  virtual bool send_file(z_file_c& file) = 0;
  virtual bool send_job(sync_job_c& job, uint64_t kid) = 0;
  // Queues a map of one file with the kid's synchronisation-file sender
  // (context: the root directory); true when the sender took it, false when
  // the caller keeps it (no connection to the kid, no sender).
  virtual bool queue_sync_map(content_map_c* map, uint64_t context, uint64_t kid, bool flag) = 0;
  virtual bool use_parallel_sync() = 0;
  virtual bool set_job_volume_mark(sync_job_c& job) = 0;
  virtual bool get_shadow_copy_path(uint32_t root, uint64_t host, std::string& out);
  virtual std::string spool_dir() = 0;
  virtual bool construct_file_name(int32_t kind, uint32_t id, uint64_t host, char* buffer, uint32_t number) = 0;
  virtual std::string resolve_staging_dir(const std::string& dir, const std::string& name);
  virtual bool is_local_snapshot_ready(uint32_t root) = 0;
  virtual z_spool_file_c* get_local_snapshot(uint32_t root, bool* failed, bool remove) = 0;
  // The root's own snapshot while its walk still writes it, for a comparison
  // that reads it as it grows (sync/snapshot_feed.h); null when there is none
  // (get_local_snapshot has it, or will once a pass after the walk is done).
  virtual std::shared_ptr<snapshot_feed_c> get_growing_local_snapshot(uint32_t root) {
    (void)root;
    return nullptr;
  }
  virtual hlink_group_map_c* get_local_hlink_table() = 0;
  virtual z_spool_file_c* get_local_hlink_info(uint32_t root, bool remove) = 0;
  virtual z_spool_file_c* get_shares_snapshot(bool* failed, bool* wanted) = 0;
  virtual void on_sync_finished() = 0;
  // True when everything the synchronisation wrote here is on disk.
  virtual bool on_sync_to_be_finished() = 0;
  // Makes what this host's synchronisation wrote beneath root (an engine path)
  // durable; false with errno set. Here: the root's whole file system.
  virtual bool flush_root(const std::string& root);
  // The same for a root whose last job has been applied: nothing more of this
  // synchronisation is written beneath it.
  virtual bool flush_finished_root(const std::string& root) { return flush_root(root); }
  // This host's synchronisation is about to write name beneath root directory
  // n (sync_job_driver_i::writes; null: somewhere else, all of it may change).
  virtual void note_written(uint64_t root, const std::string* name) {
    (void)root;
    (void)name;
  }
  // A file found beneath root directory n was written through fd
  // (sync_job_driver_i::written_through): true when fd is kept, and synced
  // at the root's flush. Here: never, its name is noted instead.
  virtual bool keep_written(uint64_t root, int fd) {
    (void)root;
    (void)fd;
    return false;
  }
  // Files about to be written over in place (sync_job_driver_i::before_overwrites):
  // true once they are kept for a crash before the flush. Here: never.
  virtual bool keep_overwritten(const std::string& root_host, const std::vector<std::string>& names) {
    (void)root_host;
    (void)names;
    return false;
  }
  virtual void on_sync_with_kid_finished(uint64_t kid, bool last) = 0;
  virtual bool is_kid_feature_supported(uint32_t feature, uint64_t kid) = 0;
  virtual void set_reboot_required(bool) {}
  virtual bool is_reboot_required() { return false; }
  virtual bool is_out_of_band() { return _out_of_band; }
  virtual void set_out_of_band(bool on) { _out_of_band = on; }
  virtual void end_out_of_band_diff() {}
  virtual void start_local_snapshot(bool digests, bool acl_digests, bool streams, bool parent_side, uint64_t kid) {
    (void)digests, (void)acl_digests, (void)streams, (void)parent_side, (void)kid;
  }
  // What a synchronisation from a changed-files record compares of a root; null: everything.
  virtual std::shared_ptr<const changed_subset_c> changed_only(uint32_t root) {
    (void)root;
    return nullptr;
  }
  virtual void set_dir_snapshot_provider(dir_snapshot_provider_i*) {}
  virtual dir_snapshot_provider_i* get_dir_snapshot_provider() { return nullptr; }
  virtual void update_bmr_scenario_spool() {}
  virtual void report_on_job_event(uint64_t host, uint64_t root, uint32_t type, const char* name, int64_t time,
                                   int64_t size, bool is_dir, bool to_create, bool remove_hlink) = 0;
  virtual void report_on_job_event(uint64_t host, uint64_t root, const sync_job_event_c& event) = 0;
  // A change of the parent's that this host's synchronisation could not apply.
  virtual void change_not_applied(const std::string& file, const std::string& reason) {
    (void)file;
    (void)reason;
  }

  uint64_t host_index() const { return _host_index; }
  uint32_t scenario_id() const { return _scenario_id; }
  uint64_t parent_index() const { return _parent_index; }
  uint64_t master_root_dirs() const { return _master_root_dirs; }
  scenario_conf_c* conf() const { return _conf; }
  sync_stats_c* stats() const { return _stats; }
  // Every change of the synchronisation state goes here: the statistics take
  // it and the trace keeps the sequence as "a -> b" (other processes read it
  // there).
  void set_sync_state(int32_t state);
  bool push_journals() const { return _push_journals; }
  mtk_event_c& stop_event() { return _stop; }
  mtk_event_c& second_stop_event() { return _stop2; }
  memory_buffer_mng_c& buffer() { return _buffer; }
  // Where the running synchronisation's time goes on this host.
  sync_steps_c& steps() { return _steps; }

  // The builder made a local snapshot (or a root's failure) available to
  // get_local_snapshot: the synchronisers watching wake and look at once.
  void local_snapshot_published();
  // Publications so far. A synchroniser reads it before it looks; a count
  // that moved since means a snapshot it may not have seen.
  uint64_t local_snapshots_published() const { return _snapshots_published.load(); }
  // Until unwatched (before the executor goes) each publication wakes it.
  void watch_local_snapshots(thread_pool_task_executor_c* executor);
  void unwatch_local_snapshots(thread_pool_task_executor_c* executor);

 protected:
  // Traces the state the statistics hold now when it differs from the last
  // one traced (strategies may set it themselves).
  void _note_state();
  // The state moved from one to the other.
  virtual void _on_state_changed(int32_t from, int32_t to) {
    (void)from;
    (void)to;
  }

  // Owned; only the driver writes it.
  base_sync_c* _synchroniser = nullptr;
  std::atomic<int32_t> _traced_state{0};
  sync_stats_c* _stats;
  scenario_conf_c* _conf;
  uint64_t _host_index;
  uint64_t _master_root_dirs;
  uint32_t _scenario_id;
  uint64_t _parent_index;
  bool _out_of_band = false;
  mtk_event_c _stop;
  mtk_event_c _stop2;
  bool _push_journals;
  memory_buffer_mng_c _buffer;
  sync_steps_c _steps;
  std::atomic<uint64_t> _snapshots_published{0};
  std::mutex _watchers_lock;
  std::vector<thread_pool_task_executor_c*> _watchers;
};

// A synchronisation strategy (file-level or block-level).
class base_sync_c {
 public:
  explicit base_sync_c(sync_manager_c* manager) : _manager(manager) {}
  virtual ~base_sync_c() = default;
  base_sync_c(const base_sync_c&) = delete;
  base_sync_c& operator=(const base_sync_c&) = delete;
  // kid 0: every direct replica.
  virtual bool start_sync_with_kid(bool synchronise, uint64_t kid) = 0;
  virtual bool start_sync_with_parent(bool synchronise, bool digests) = 0;
  virtual bool is_sync_active() = 0;
  virtual bool is_sync_with_kid_active(uint64_t kid) = 0;
  virtual bool stop_sync() = 0;
  virtual bool stop_sync_with_kid(uint64_t kid) = 0;
  // Takes the file: releases it when done.
  virtual void on_receive_file(z_spool_file_c* file) = 0;
  virtual void on_receive_command(z_command_c& command) = 0;

 protected:
  sync_manager_c* _manager;
};

// Block-level synchronisation (types 1 and 2): the strategy, the replica's
// synchroniser (compares the parent's directory snapshot with its own,
// writes request files and block snapshots, executes the jobs that come
// back) and the master's synchroniser per replica (sends the snapshots,
// turns requests into sync events, compares block snapshots lane by lane and
// sends only the differing blocks, or the whole file).
//
//   block_sync_c sync(&manager, &env);            // the driver's strategy
//   sync.start_sync_with_kid(true, 0);            // master: every replica
//   sync.on_receive_file(file);                   // routed by sender
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "sync/bl_settings.h"
#include "sync/block_request.h"
#include "sync/block_snapshot.h"
#include "sync/sync_manager.h"
#include "sync/bd_content_map.h"
#include "utl/file.h"
#include "utl/notify_sink.h"
#include "utl/thread_pool.h"

class bd_content_map_c;
class sync_job_c;
class sync_capture_i;
struct sync_dir_time_s;
class repl_file_c;
class sync_stats_data_c;
class sync_job_event_c;
class with_kid_block_synchronizator_c;
class with_parent_block_synchronizator_c;

// What block synchronisation needs of its scenario beyond the manager:
// received files (opaque spool files), this host's roots and replicas, the
// notifier, the "Sync" pool and, on a replica, the job executor. The scenario
// object implements it.
class block_sync_env_i {
 public:
  virtual ~block_sync_env_i() = default;
  // The process-wide synchronisation pool.
  virtual thread_pool_c* sync_pool() = 0;
  // This host's root directories, in order.
  virtual std::vector<std::string> root_dirs() = 0;
  // The direct replicas of this host, in configuration order.
  virtual std::vector<uint64_t> kids() = 0;
  virtual std::string host_name(uint64_t host) = 0;
  // Where its messages go: the scenario's context.
  virtual notify_sink_i& notifications() = 0;
  // A received file: its kind, path, sender and a numeric value ("Directory").
  virtual int32_t file_kind(z_spool_file_c* file) = 0;
  virtual std::string file_path(z_spool_file_c* file) = 0;
  virtual uint64_t file_sender(z_spool_file_c* file) = 0;
  virtual bool file_value(z_spool_file_c* file, const char* name, uint64_t* value) = 0;
  virtual void release_file(z_spool_file_c* file) = 0;
  // Replica: applies a job received from the parent; false when it failed.
  virtual bool execute_job(sync_job_c& job) = 0;
  // Replica: the parent's directory times on root n's directories, at the
  // root's end (sync_job_executor_c::set_dir_times); how many were set.
  virtual size_t set_dir_times(uint64_t /*root*/, std::vector<sync_dir_time_s>& /*times*/) { return 0; }
  // Replica: "KeepFilesDuringSynchron".
  virtual bool keep_files() { return false; }
  // Scenario property "KeepArchiveAttribute": a file's archive bit is this
  // host's own, never compared nor taken from the parent.
  virtual bool keep_archive() { return false; }
  // Scenario property "BuildACL": the master sends the security of what it
  // sends in full and of what the replica found differing in security.
  virtual bool build_acl() { return false; }
  // Scenario property "ReplicateCompressAttr": the compressed bit counts.
  virtual bool replicate_compression() { return false; }
  // An Exchange scenario (its log files follow their own rules).
  virtual bool exchange() { return false; }
  // Change capture of the scenario (freezes it while an Exchange log's
  // security is read); null when there is none.
  virtual sync_capture_i* capture() { return nullptr; }
  // Master: a root directory that is a whole volume ("Type" 2) and the
  // path it is read through (empty: the root joined with the volume entry).
  virtual bool is_volume_root(uint64_t) { return false; }
  virtual std::string volume_device_path(uint64_t) { return {}; }
};

class block_sync_c : public base_sync_c {
 public:
  block_sync_c(sync_manager_c* manager, block_sync_env_i* env);
  ~block_sync_c() override;

  bool start_sync_with_kid(bool synchronise, uint64_t kid) override;
  bool start_sync_with_parent(bool synchronise, bool digests) override;
  bool is_sync_active() override;
  bool is_sync_with_kid_active(uint64_t kid) override;
  bool stop_sync() override;
  bool stop_sync_with_kid(uint64_t kid) override;
  void on_receive_file(z_spool_file_c* file) override;
  void on_receive_command(z_command_c& command) override;

  uint64_t parallel_lane_count() const { return _lanes.lane_count(); }
  int64_t root_dir_lane(uint64_t root) const { return _lanes.root_dir_lane(root); }
  const block_settings_s& settings() const { return _settings; }
  // The process's settings, for the runs this object starts (tests change
  // them before a run).
  block_settings_s& adjust_settings() { return _settings; }
  sync_manager_c* manager() const { return _manager; }
  block_sync_env_i* env() const { return _env; }

 private:
  with_kid_block_synchronizator_c* _find_kid_sync(uint64_t kid);

  block_sync_env_i* _env;
  std::mutex _lock;
  std::unique_ptr<with_parent_block_synchronizator_c> _parent;
  std::vector<std::unique_ptr<with_kid_block_synchronizator_c>> _kids;
  block_settings_s _settings;
  block_lanes_c _lanes;
};

// ----- replica side

class with_parent_block_synchronizator_c : public thread_pool_task_executor_c {
 public:
  class file_sns_builder_c;
  with_parent_block_synchronizator_c(sync_manager_c* manager, block_sync_c* owner, bool synchronise,
                                     bool without_md5);
  ~with_parent_block_synchronizator_c() override;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.c_str(); }
  void on_receive_file(z_spool_file_c* file);
  void on_receive_command(z_command_c& command);
  void remove_builders();
  bool finished() const { return _finished; }

  // Used by the comparison and the builders.
  void _write_request_item(uint64_t root, const block_request_item_s& item);
  void _skip(uint64_t root, uint64_t bytes);
  void _count_truncation_failure(uint64_t root);
  // Adds to a sub-state of the root's statistics towards the parent.
  void _update_sub_state(uint64_t root, int32_t sub_state, uint64_t bytes, uint64_t files);
  const std::shared_ptr<sync_stats_data_c>& sub_states() const { return _sub_states; }
  void _prepare_file_snapshot(uint64_t root, const std::string& name, uint64_t master_size, uint64_t my_size,
                              bool security_equal, bool attributes_equal, bool sparse);
  void _finish_requests(uint64_t root);
  // A directory of the parent and its time, kept for the root's end.
  void _keep_dir_time(uint64_t root, const repl_file_c& dir);
  void _send_snapshot_error(int64_t root, const std::string& file, uint32_t flag);
  bool _send_sync_bin_diff(const std::string& path);
  void _env_notify(const char* id, const std::vector<std::string>& params);
  sync_manager_c* manager() const { return _manager; }
  block_sync_c* owner() const { return _owner; }
  bool synchronise() const { return _synchronise; }
  bool without_md5() const { return _without_md5; }
  bool keep_files() const { return _keep_files; }
  bool keep_archive() const { return _keep_archive; }
  bool replicate_compression() const { return _replicate_compression; }
  // An Exchange scenario whose parent is the master.
  bool exchange() const { return _exchange; }
  bool sparse_support() const { return _ctx.peer_sparse; }
  const block_context_s& context() const { return _ctx; }
  std::string root_path(uint64_t root) const { return root < _roots.size() ? _roots[root] : std::string(); }

 private:
  bool _process_master_snapshot();
  void _process_master_dir_snapshot(uint64_t root, const std::string& parent_path, const std::string& local_path);
  void _execute_job(z_spool_file_c* file);
  void _finish();

  sync_manager_c* _manager;
  block_sync_c* _owner;
  block_sync_env_i* _env;
  bool _synchronise;
  bool _without_md5;
  bool _keep_files;
  bool _keep_archive;
  bool _replicate_compression;
  bool _exchange;
  uint64_t _parent;
  // The run's sub-state records (none: the scenario keeps the other form).
  std::shared_ptr<sync_stats_data_c> _sub_states;
  std::string _name;
  std::vector<std::string> _roots;
  block_context_s _ctx;
  std::mutex _files_lock;
  std::list<z_spool_file_c*> _snapshots;
  std::list<z_spool_file_c*> _jobs;
  std::vector<std::unique_ptr<file_sns_builder_c>> _builders;
  std::vector<std::unique_ptr<block_request_writer_c>> _requests;
  std::vector<uint8_t> _trailer_sent;
  // 1 for a root one of whose jobs did not land whole.
  std::vector<uint8_t> _failed_roots;
  // Each root's directory times of the parent, set once its last job is in.
  std::vector<std::vector<sync_dir_time_s>> _dir_times;
  std::atomic<uint64_t> _finished_dirs{0};
  std::atomic<uint64_t> _errors{0};
  // A job that could not be read at all ended the run before its roots' last jobs.
  std::atomic<bool> _cut_short{false};
  std::atomic<bool> _finished{false};
  std::atomic<bool> _stop_flag{false};
};

// ----- master side

class with_kid_block_synchronizator_c : public thread_pool_task_executor_c {
 public:
  class splits_holder_c;
  class cont_map_builder_c;
  with_kid_block_synchronizator_c(sync_manager_c* manager, block_sync_c* owner, bool synchronise, uint64_t kid);
  ~with_kid_block_synchronizator_c() override;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.c_str(); }
  void on_receive_file(z_spool_file_c* file);
  void on_receive_command(z_command_c& command);
  void stop_with_kid_block_synchronizator();
  uint64_t kid() const { return _kid; }
  bool complete() const { return _complete; }

  // Request processing and the builders' results.
  void _parse_request_file(FILE_c& file, uint64_t root);
  // After the root's last request: its large files the request did not
  // name are those the kid digests, when no more of them than it counts.
  void _digest_ahead(uint64_t root, uint64_t snapshots);
  void _add_job_event(uint64_t root, sync_job_event_c* event);
  void _send_all_jobs();
  void _finish_file_snapshot_proces(splits_holder_c& holder);
  void _proc_error(const file_snapshot_data_c& split);
  void _append_finished(std::unique_ptr<splits_holder_c> holder);
  sync_manager_c* manager() const { return _manager; }
  block_sync_c* owner() const { return _owner; }
  bool synchronise() const { return _synchronise; }
  const block_context_s& context() const { return _ctx; }
  std::string root_path(uint64_t root) const { return root < _roots.size() ? _roots[root] : std::string(); }

 private:
  bool _send_snapshots();
  bool _take_received_file();
  void _append_split(std::unique_ptr<file_snapshot_data_c> split);
  void _check_complition();
  void _on_snapshot_error(const std::string& name, uint64_t root);
  // "SparseFileSupport" and the kid's sparse files (its engine version, known
  // once its handshake ended).
  bool _kid_takes_sparse();
  uint64_t _files_in_work_count();
  void _send_stop_on_resources();
  // The root's statistics towards the kid: sub-state set on, clear off (15:
  // every other); nothing when prevent is on. None without sub-state records.
  void _change_sub_state(uint64_t root, int32_t set, int32_t clear, int32_t prevent = 15);
  void _update_sub_state(uint64_t root, int32_t sub_state, uint64_t bytes, uint64_t files);
  void _update_overall(uint64_t root, uint64_t files, uint64_t bytes, bool skipped);
  // The overall counters of (kid, root) in whichever form of the statistics
  // exists, the holder's record of the named file with them.
  void _count(uint64_t root, uint64_t files, uint64_t bytes, bool skipped, const std::string& name);
  // The holder's record of a file whose comparison begins.
  void _file_begun(splits_holder_c& h);
  // One compared split: the bytes it read (sub-state 9), what differs and
  // what is equal; beyond is how far the master's file extends past the
  // replica's snapshot.
  void _split_statistics(splits_holder_c& h, const file_snapshot_data_c& split, int64_t data_before, uint64_t read,
                         uint64_t beyond);
  // A file whose comparison ended (data: the bytes its map carries).
  void _file_statistics(splits_holder_c& h, int64_t data);
  // With "BuildACL": the security of the master's path into an event that
  // carries one ("ER00365" when it cannot be read; the event stays).
  void _attach_acl(sync_job_event_c* event, const std::string& path);
  sync_job_event_c* _volume_event(uint64_t root, const std::string& name);
  // Sends and empties the job; the maps it names go when it cannot leave.
  void _send_job(sync_job_c& job);
  void _remove_saved_maps(sync_job_c& job);
  sync_job_event_c* _whole_file_event(uint64_t root, const std::string& name, const std::string& path, bool to_create,
                                      uint64_t* size);

  sync_manager_c* _manager;
  block_sync_c* _owner;
  block_sync_env_i* _env;
  bool _synchronise;
  uint64_t _kid;
  std::string _name;
  std::vector<std::string> _roots;
  block_context_s _ctx;
  std::atomic<bool> _complete{false};
  std::atomic<bool> _snapshots_wanted{false};
  std::atomic<int> _answers{0};
  std::vector<uint8_t> _sent;
  std::vector<std::unique_ptr<sync_job_c>> _jobs;
  std::mutex _lock;  // the three per-root arrays
  std::vector<uint8_t> _root_finished;
  std::vector<uint64_t> _processed;
  std::vector<uint64_t> _expected;
  // The names each root's requests carried, up to a bound (then none ahead).
  std::vector<std::unordered_set<std::string>> _named;
  std::vector<uint8_t> _named_over;
  std::mutex _queue_lock;
  std::deque<z_spool_file_c*> _queue;
  std::vector<std::unique_ptr<cont_map_builder_c>> _builders;
  std::mutex _finished_lock;
  std::vector<std::unique_ptr<splits_holder_c>> _finished_holders;
  bool _read_once = false;  // holds the memory maps' buffer pool locked
};

// One file's splits on the master, compared one split at a time. With
// read-once the differing blocks go into memory maps as they are read; each
// map goes to the kid's sender when it is full and at the end of each split,
// so a block is read once. What finds no room, or a map the sender does not
// take, goes to the disk map and is read again when the file's own map is
// sent (after every memory map of the file).
class with_kid_block_synchronizator_c::splits_holder_c : public block_sink_i {
 public:
  splits_holder_c(with_kid_block_synchronizator_c* sync, const std::string& master_path,
                  std::unique_ptr<file_snapshot_data_c> first);
  ~splits_holder_c();
  // False when the split belongs to another file (or cannot be placed).
  bool add_split(std::unique_ptr<file_snapshot_data_c>& split);
  bool failed() const { return removed || cut_during || failed_here || failed_by_kid; }

  // Read-once.
  void take(uint64_t offset, const unsigned char* data, uint64_t n) override;
  uint64_t taken() const override;
  // Differing bytes found so far: in the maps handed out, the memory map
  // and the disk map.
  int64_t differing() const;
  // The map a split is compared into: the memory map's companion disk map
  // with read-once.
  bd_content_map_c& compare_map();
  // Hands the memory map to the sender when it holds blocks, and goes on
  // with a fresh one that keeps the disk map.
  void hand_out();
  // The file's end: the last memory map handed out; the disk map becomes
  // the file's map, keeping its new length.
  void end_read_once();

  uint64_t root = 0;
  std::string master_path;
  std::string name;
  file_snapshot_data_c::geometry_s geometry;  // split 0's header
  bool removed = false, cut_during = false, failed_here = false, failed_by_kid = false;
  bool last_seen = false;
  bool busy = false;  // a split of it is being compared (under the builder's lock)
  uint32_t verdict = 6;
  std::unique_ptr<bd_content_map_c> map;
  std::unique_ptr<bd_memory_cmap_c> memory;  // read-once, until the file's end
  uint64_t buffered = 0;                     // differing bytes the memory maps carried
  uint64_t maps_out = 0;                     // memory maps the sender took
  // Queues a memory map for the kid; false when the map was not taken.
  std::function<bool(bd_memory_cmap_c*)> send;
  std::unique_ptr<FILE_c> source;
  std::mutex pending_lock;
  std::deque<std::unique_ptr<file_snapshot_data_c>> pending;
};

class with_kid_block_synchronizator_c::cont_map_builder_c : public thread_pool_task_executor_c {
 public:
  explicit cont_map_builder_c(with_kid_block_synchronizator_c* sync) : _sync(sync) {}
  ~cont_map_builder_c() override;
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return "Content map builder"; }
  // False when no holder takes a later split.
  bool add_split(std::unique_ptr<file_snapshot_data_c>& split, const std::string& master_path);
  // Marks the file's holder failed by the kid; false when there is none.
  bool on_snapshot_error(const std::string& name, uint64_t root);
  uint64_t holders();
  // Digests the first split of a file of the root ahead of the kid's split
  // 0, when no split waits; dropped once its split 0 arrives first.
  void digest_ahead(uint64_t root, const std::string& name, const std::string& master_path, uint64_t limit);

 private:
  struct ahead_wanted_s {
    uint64_t root;
    std::string name, master_path;
    uint64_t limit;
  };
  void _process(splits_holder_c& holder, file_snapshot_data_c& split);
  // The digests made ahead of the split's file, taken out; null when none.
  std::shared_ptr<const block_digests_ahead_s> _take_ahead(const file_snapshot_data_c& split);
  with_kid_block_synchronizator_c* _sync;
  std::mutex _lock;
  std::vector<std::unique_ptr<splits_holder_c>> _holders;
  std::deque<ahead_wanted_s> _ahead_wanted;
  std::vector<std::shared_ptr<const block_digests_ahead_s>> _ahead_made;
};

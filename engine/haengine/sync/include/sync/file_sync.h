// File-level synchronisation (type 0): each replica sends its directory
// snapshots up, the sending host compares them with its own and answers with
// sync jobs of whole files (sparse files as their allocated ranges), which the
// replica applies. In verification mode the differences only go into the
// report. The synchronisers run on the "Sync" pool.
//
//   file_sync_c strategy(&manager, &host);
//   strategy.start_sync_with_kid(true, 0);      // sending side, every replica
//   strategy.start_sync_with_parent(true, md5); // receiving side
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/dir_snapshot.h"
#include "sync/side_applier.h"
#include "sync/sync_job_executor.h"
#include "sync/sync_manager.h"
#include "utl/thread_pool.h"

class diverged_files_c;
class file_sync_host_i;
class hlink_sync_manager_c;
class snapshot_feed_c;
class spent_files_c;
class sync_job_driver_c;
namespace sync_flush_n {
class root_writeback_c;
}

// Milliseconds on a steady clock; 0 means none.
using sync_due_t = int64_t;

// The directory times a replica keeps for one root at most (about a hundred
// bytes each, 4 Mi of them some 400 MiB): more directories than the largest
// trees hold, a bound on what a peer's jobs can make it keep.
constexpr size_t sync_max_dir_times_per_root = size_t(1) << 22;

// A synchroniser waiting for a local snapshot is woken when the builder
// publishes one; it looks again after this long in case a wake went astray.
constexpr int64_t sync_snapshot_look_again_ms = 200;

class with_kid_file_synchronizator_c : public thread_pool_task_executor_c {
 public:
  // The master's snapshot of one root directory while it is compared with the
  // replica's: every difference becomes a sync event (or a report entry).
  class file_sync_snapshot_c : public dir_snapshot_c {
   public:
    file_sync_snapshot_c(with_kid_file_synchronizator_c* owner, uint64_t root, bool sparse);
    ~file_sync_snapshot_c() override;

    void _new_file_event(int code, repl_file_c* replica, repl_file_c* master) override;
    void _new_dir_event(int code, repl_file_c* first, repl_file_c* second) override;
    void _on_completed_diff() override;
    // The directory's time goes to the replica in the regular job.
    void _on_master_dir(repl_file_c* master) override;
    bool _check_hlink_synced(uint64_t root_index, repl_file_c* record, bool master) override;
    bool _update_hlink_synced(uint64_t root_index, repl_file_c* record, bool master) override;

    bool _add_new_job_event(int code, repl_file_c* replica, repl_file_c* master, bool is_dir);
    // Fills the map with the file's data and holes; true in every case.
    bool _set_sparse_allocated_blocks(bd_content_map_c* map, const std::string& path);
    bool _get_file_acl(const std::string& path, std::unique_ptr<file_security_c>* out);
    // The same with change capture frozen (an Exchange log).
    bool _set_acl_in_freeze(const std::string& path, std::unique_ptr<file_security_c>* out);

    // Both jobs were sent (synchronisation mode) or the report told (verification).
    bool completed() const { return _completed; }

   private:
    void _place(sync_job_event_c* event, bool aggregate);
    void _count(const char* path, uint64_t files, int64_t bytes, bool unchanged);
    // Files below the statistics' large-file size, added up and counted
    // together (two locks and a clock read a file otherwise): equal files, and
    // whole files to send, the latter before the job that carries them leaves
    // (the figures never show a file sent that they have not counted to send).
    struct batch_s {
      const bool unchanged;
      uint64_t files = 0;
      int64_t bytes = 0;
    };
    void _add(batch_s& batch, const char* path, int64_t size, int64_t bytes);
    void _flush(batch_s& batch);
    void _flush_batches();
    // Every job leaves through here.
    void _send_job(sync_job_c& job);
    // A directory time to the replica in the regular job.
    void _send_dir_time(sync_dir_time_s time);
    // A difference for this record: the replica writes into its directory.
    void _written_into(std::string_view name);
    // name lies beneath dir ("" the root).
    static bool is_within(std::string_view name, std::string_view dir);
    // The fraction of a second of the entry's time on disk; unknown when the
    // entry is gone or its seconds are no longer those its walk read.
    uint32_t _mtime_fraction(const std::string& path, bool is_dir, int64_t mtime);

    with_kid_file_synchronizator_c* _owner;
    uint64_t _root;
    bool _sparse;
    // MaxSizeForAggregation, read once: it was a setting look-up a file.
    uint64_t _aggregate_below;
    // Files at least this big have statistics of their own.
    int64_t _large_file;
    batch_s _equal{true};
    batch_s _to_send{false};
    bool _keep_files;
    bool _build_acl;
    bool _replace_acl;
    bool _exchange_master;
    bool _full_system;
    // The replica sets directory times at the root's end (sync_feature_dir_times).
    bool _dir_times;
    bool _inside_updated_file = false;
    bool _last_aggregate = false;
    bool _completed = false;
    std::string _root_path;
    std::string _kid_root_path;
    // The path of the record _add_new_job_event looks at.
    std::string _event_path;
    // The last directory compared: its name, and whether the replica's time is the master's.
    std::string _same_dir_name;
    bool _same_dir_time = false;
    // Directories on the way to the one compared whose times the replica has
    // already and into which nothing was written so far: outermost first.
    std::vector<sync_dir_time_s> _quiet_dirs;
    // The directory of the last file looked at, and its host path ("" when it has none).
    std::string _fraction_dir;
    std::string _fraction_dir_host;
    sync_job_c _regular;
    sync_job_c _aggregate;
  };

  with_kid_file_synchronizator_c(sync_manager_c* manager, file_sync_host_i* host, bool synchronise, uint64_t kid,
                                 int64_t look_again_ms = sync_snapshot_look_again_ms);
  ~with_kid_file_synchronizator_c() override;

  void on_receive_file(z_spool_file_c* file);
  // "SnapshotError" from the replica: that directory is finished.
  void on_receive_command(z_command_c& command);
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.c_str(); }

  uint64_t kid() const { return _kid; }
  bool synchronise() const { return _synchronise; }
  uint32_t finished_dirs();
  sync_manager_c* manager() const { return _manager; }
  file_sync_host_i* host() const { return _host; }
  hlink_sync_manager_c* hlinks() const { return _hlinks.get(); }

 private:
  bool _share_snapshot_send();
  void _finish_dir();
  bool _sparse_supported();
  // own_path: the own snapshot's file; growing: its feed while its walk writes it.
  void _compare(z_spool_file_c* kid_file, const std::string& own_path,
                const std::shared_ptr<snapshot_feed_c>& growing, uint64_t root, bool hlinks);

  sync_manager_c* _manager;
  file_sync_host_i* _host;
  bool _synchronise;
  uint64_t _kid;
  std::atomic<bool> _stop{false};
  std::string _name;
  bool _shares_handled = false;
  std::atomic<sync_due_t> _next_attempt{0};
  int64_t _look_again_ms;
  // The manager's count of published snapshots when the last look began.
  std::atomic<uint64_t> _snapshots_looked_at{0};
  std::mutex _finished_lock;
  uint32_t _finished = 0;
  std::mutex _queue_lock;
  std::deque<z_spool_file_c*> _queue;
  std::unique_ptr<hlink_sync_manager_c> _hlinks;
  std::atomic<bool> _sparse{true};
  std::atomic<bool> _done{false};
  bool _buffers_locked = false;
};

class with_parent_file_synchronizator_c : public thread_pool_task_executor_c {
 public:
  with_parent_file_synchronizator_c(sync_manager_c* manager, file_sync_host_i* host, bool synchronise,
                                    int64_t look_again_ms = sync_snapshot_look_again_ms);
  ~with_parent_file_synchronizator_c() override;

  void on_receive_file(z_spool_file_c* file);
  void on_receive_command(z_command_c& command);
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return _name.c_str(); }

  uint32_t finished_dirs();
  uint32_t failed_dirs() const { return _errors.load(); }

 private:
  void _check_for_local_snapshots();
  // False while the job waits for its data file (it stays queued).
  bool _execute_job(z_spool_file_c* job_file);
  // The data file of the aggregate job id; null when it has not come.
  z_spool_file_c* _take_job_data(uint64_t id);
  void _finish_dir(uint64_t root);
  bool _root_finished(uint64_t root);
  // The replica lacks what the parent holds beneath the root: it is out of step.
  void _not_synchronised(uint64_t root, const std::string& reason);
  // The job's directory times, kept for the end of its root.
  void _keep_dir_times(sync_job_c& job);
  // The other threads' jobs that are done (wait: all of them, once done):
  // each one's root marked when it missed a change, its files spent.
  void _collect_side(bool wait);
  // Whether a job writing names could meet a job another thread holds.
  bool _side_conflicts(const std::vector<std::string_view>& names) const;
  // Gives a job (with its files) to the threads with room (the first of
  // them first): whole to the first, or, a job of many files in several
  // directories, in parts of whole directories, one to each, the last part
  // left to this thread. Null when nothing is left here; else what this
  // thread applies (the job itself with its files when it was refused).
  std::unique_ptr<side_applier_c::held_s> _share_out(std::unique_ptr<side_applier_c::held_s> held,
                                                     const std::vector<side_applier_c*>& room);
  // An applied job's files (data may be null): to the spent files, or released.
  void _spend(z_spool_file_c* data, z_spool_file_c* job_file);
  bool _all_finished();
  void _leave();

  sync_manager_c* _manager;
  file_sync_host_i* _host;
  bool _synchronise;
  std::string _name;
  std::mutex _queue_lock;
  std::deque<z_spool_file_c*> _jobs;
  std::deque<z_spool_file_c*> _job_data;
  std::mutex _shares_lock;
  z_spool_file_c* _shares = nullptr;
  std::vector<uint8_t> _handled;
  // 1 for a root one of whose jobs did not land whole.
  std::vector<uint8_t> _failed_roots;
  // Each root's directory times received so far, set after its last job.
  std::vector<std::vector<sync_dir_time_s>> _dir_times;
  std::atomic<size_t> _handled_count{0};
  std::atomic<sync_due_t> _next_look{0};
  int64_t _look_again_ms;
  // The manager's count of published snapshots when the last look began.
  std::atomic<uint64_t> _snapshots_looked_at{0};
  std::mutex _finished_lock;
  uint32_t _finished = 0;
  std::vector<uint8_t> _finished_roots;  // 1 for a root that has ended
  std::atomic<uint32_t> _errors{0};
  // A job that could not be read at all ended the run before its roots' last jobs.
  std::atomic<bool> _cut_short{false};
  std::atomic<bool> _done{false};
  std::unique_ptr<sync_job_driver_c> _driver;
  // How long an aggregate job waits for its data file before it runs without.
  std::atomic<sync_due_t> _data_wait_since{0};
  // Data files received so far, and how many the waiting job had looked at:
  // one more ends the wait at once instead of at the next look.
  std::atomic<uint64_t> _data_arrivals{0};
  std::atomic<uint64_t> _data_looked_at{0};
  // Writes the roots back while their data arrive; gone with the synchronisation.
  std::unique_ptr<sync_flush_n::root_writeback_c> _writeback;
  // Releases applied jobs' files off the thread that applies the next job.
  std::unique_ptr<spent_files_c> _spent;
  // Apply aggregate jobs, or parts of one, beside the one applied here.
  std::vector<std::unique_ptr<side_applier_c>> _sides;
  // What the jobs remove or replace, kept first on a former master; told once.
  std::unique_ptr<diverged_files_c> _diverged;
  std::atomic<bool> _diverged_told{false};
  void _tell_diverged();
};

class file_sync_c : public base_sync_c {
 public:
  file_sync_c(sync_manager_c* manager, file_sync_host_i* host);
  ~file_sync_c() override;

  bool start_sync_with_kid(bool synchronise, uint64_t kid) override;
  bool start_sync_with_parent(bool synchronise, bool digests) override;
  bool is_sync_active() override;
  bool is_sync_with_kid_active(uint64_t kid) override;
  bool stop_sync() override;
  bool stop_sync_with_kid(uint64_t kid) override;
  void on_receive_file(z_spool_file_c* file) override;
  void on_receive_command(z_command_c& command) override;

  size_t kid_count();
  // For the synchronisers started after it: the look for a local snapshot
  // that no publication woke (tests lengthen it to show the wake).
  void set_look_again_ms(int64_t ms) { _look_again_ms = ms; }

 private:
  with_kid_file_synchronizator_c* _find_kid_sync(uint64_t kid);

  file_sync_host_i* _host;
  int64_t _look_again_ms = sync_snapshot_look_again_ms;
  std::recursive_mutex _cs;
  std::unique_ptr<with_parent_file_synchronizator_c> _parent;
  std::vector<std::unique_ptr<with_kid_file_synchronizator_c>> _kids;
};

// The sender of a kid's synchronisation files: directory and share snapshots,
// hard-link information, sync jobs with the files their events need, binary
// differences and the content maps a parallel preparation streams.
//
// A job's files all leave asynchronously before the first acknowledgement is
// awaited; only then does the job itself go, with the events of undeliverable
// files turned into "Cancel File" events (remove-on-replica) or removed. The
// small files of an "AggregateData" job travel as one "SyncJobData" file:
// per file an optional security block, data chunks of at most
// "MaxSizeForAggregation" bytes and an end mark (u64 big-endian lengths).
//
// Every spool file the sender is given leaves it with exactly one release.
//
//   kid_sync_file_sender_c sender(duplex, stats, kid, conf, spool_dir, "h9", 12, 1);
//   sender.add_file(sync_job);   // takes one holder
#pragma once
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mtk/sync.h"
#include "replication/file_sender.h"
#include "transport/z_file.h"
#include "utl/file.h"

class bd_content_map_c;
class bd_map_host_i;
class content_map_c;
class memory_file_c;
class scenario_conf_c;
class sync_file_reader_c;
class sync_job_c;
class sync_job_event_c;
class file_update_sync_event_c;
class job_file_opener_c;
class prefetched_files_c;
class sync_job_preprocessor_c;
class send_file_progress_c;

// Whether a failed open means the file is gone (no message for the user).
bool source_gone(uint32_t error);

// Where the sender's counts go (the scenario's synchronisation statistics).
class sync_send_stats_i {
 public:
  virtual ~sync_send_stats_i() = default;
  // A file or map reached the kid (acknowledged).
  virtual void file_sent(uint64_t kid, uint64_t dir, const std::string& name, uint64_t size) = 0;
  // A file or map could not be delivered.
  virtual void file_failed(uint64_t kid, uint64_t dir, const std::string& name, uint64_t size) = 0;
  // Files of an aggregated job delivered (sent true) or given up.
  virtual void job_files(uint64_t kid, uint64_t dir, uint64_t count, bool sent) = 0;
  // The last job of the directory went to the kid.
  virtual void last_job_sent(uint64_t kid, uint64_t dir) = 0;
  // Bytes of a file in flight.
  virtual void progress(uint64_t kid, uint64_t dir, const std::string& name, uint64_t bytes) = 0;
};

// One transfer of a job.
struct sync_file_send_info_s {
  sync_file_send_info_s() = default;
  sync_file_send_info_s(const sync_file_send_info_s&) = delete;
  sync_file_send_info_s& operator=(const sync_file_send_info_s&) = delete;
  virtual ~sync_file_send_info_s() = default;
  uint32_t ack = 0;
  content_map_c* map = nullptr;  // owned only by a map transfer
  std::string path;              // relative to the root directory, or full
  uint64_t size = 0;
  uint64_t event_number = 0;
  bool done = false;  // no further attempt
  bool remove_on_replica = false;
  uint32_t attempts = 0;
  std::string map_name;
  int64_t timestamp = 0;
  int32_t kind = zft_sync_file;
  bool map_prepared = false;
  bool short_sent = false;  // part of it left in an aggregated stream
  bool sent_ahead = false;  // sent while the job before awaited its acknowledgements
};

// Mappings of their own for an aggregated job's serialised bytes (up to
// megabytes, made on a pool thread and freed on the sender's): from malloc,
// once its threshold for mappings had risen past their size, they stayed in
// the arena of whichever thread read them, and every such arena kept its peak.
template <class T>
struct job_pages_allocator_s {
  using value_type = T;
  job_pages_allocator_s() = default;
  template <class U>
  job_pages_allocator_s(const job_pages_allocator_s<U>&) {}
  T* allocate(size_t n) {
    // Populated at once: a fault per page as the reads first touched them
    // cost the master more than the copies into them.
    void* p = ::mmap(nullptr, std::max<size_t>(n, 1) * sizeof(T), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { ::munmap(p, std::max<size_t>(n, 1) * sizeof(T)); }
  // Growing leaves the new bytes as they are: the reads fill every byte the
  // job keeps, and zeroing them first cost as much as the reads.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  template <class U>
  bool operator==(const job_pages_allocator_s<U>&) const {
    return true;
  }
};
using job_data_bytes_t = std::vector<char, job_pages_allocator_s<char>>;

// An aggregated job's "SyncJobData" serialised in full ahead of its sending.
struct prepared_job_data_s {
  job_data_bytes_t bytes;
  uint64_t files = 0;  // file updates serialised whole
  std::vector<std::unique_ptr<sync_file_send_info_s>> failed;
};

// A content map streamed by the preparation; owns its map.
struct sync_map_send_info_s : sync_file_send_info_s {
  ~sync_map_send_info_s() override;
  uint64_t directory = 0;
  uint64_t recipient = 0;
};

class kid_sync_file_sender_c;

// Serialisation state of an aggregated job.
struct aggregation_sync_info_s {
  size_t event = 0;  // index of the current event in the job
  std::unique_ptr<memory_file_c> buffer;
  uint64_t read_position = 0;
  std::unique_ptr<sync_file_reader_c> reader;  // a file only partly serialised
  std::unique_ptr<job_file_opener_c> files;    // or opened beneath its directory
  // Descriptors the prefetch opened, in the job's order, for the reads to take.
  std::unique_ptr<prefetched_files_c> prefetched;
  bool stream = false;
  uint32_t base_attributes = 0;
  std::vector<char> chunk;  // the read buffer, kept from file to file
  uint64_t chunk_size = 0;  // the job's chunk, read at its first file
  std::string root;         // root_path(root_dir), once root_known
  uint64_t root_dir = 0;
  bool root_known = false;
  // A file is partly serialised.
  bool reading() const;
  void end_file();
};

// Where an aggregated job's stream is serialised: the memory file a send
// reads as it goes, or the job's own bytes, made whole ahead of its send.
class job_data_out_i {
 public:
  virtual ~job_data_out_i() = default;
  virtual uint64_t size() = 0;
  // Room for n more bytes at the end (null: no memory); keep(k) keeps the
  // first k of them.
  virtual char* room(size_t n) = 0;
  virtual bool keep(size_t k) = 0;
  virtual void cut(uint64_t size) = 0;
};

// The "SyncJobData" content of one job, produced while it is read.
class aggregated_sync_file_c : public FILE_c {
 public:
  // failed collects the transfers of remove-on-replica files that could not
  // be serialised (owned by the list's owner).
  aggregated_sync_file_c(kid_sync_file_sender_c* sender, sync_job_c* job,
                         std::vector<std::unique_ptr<sync_file_send_info_s>>* failed);
  ~aggregated_sync_file_c() override;
  bool open(const char* path, const char* mode, void* transaction = nullptr, uint32_t flags = 0) override;
  int64_t read(void* buffer, size_t length) override;
  int64_t write(const void*, size_t) override { return 0; }
  bool flush() override { return true; }
  int64_t tell() override { return int64_t(_read_total); }
  bool seek(int64_t) override { return false; }
  bool close() override;
  bool is_open() override { return _open; }
  bool is_consistent() override { return false; }
  int64_t size() override { return 0; }
  // Events serialised whole so far.
  uint64_t files_serialised() const { return _files; }
  // After open: reads give these bytes, serialised earlier, instead.
  void preload(job_data_bytes_t bytes, uint64_t files);
  // After open: the whole stream into bytes (sized as the caller expects;
  // they grow when that is short), cut to what it holds.
  void serialise_whole(job_data_bytes_t& bytes);
  // After open: the prefetch's descriptors, for the reads to take.
  aggregation_sync_info_s& info() { return _info; }

 private:
  // The next event's file or a part of it into out; false once every event is done.
  bool _serialise_next(job_data_out_i& out);

  kid_sync_file_sender_c* _sender;
  sync_job_c* _job;
  std::vector<std::unique_ptr<sync_file_send_info_s>>* _failed;
  aggregation_sync_info_s _info;
  uint64_t _read_total = 0;
  uint64_t _files = 0;
  bool _open = false;
  bool _preloaded = false;
  job_data_bytes_t _bytes;
};

class kid_sync_file_sender_c : public file_sender_c {
 public:
  // A volume entry that keeps failing stops the scenario after this many tries.
  static constexpr uint32_t volume_attempts = 30;

  kid_sync_file_sender_c(rep_duplex_c* duplex, sync_send_stats_i* stats, uint64_t kid_index, scenario_conf_c* conf,
                         const std::string& spool_dir, const std::string& kid_name, uint32_t scenario_id,
                         uint64_t own_index);
  ~kid_sync_file_sender_c() override;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  // Takes one holder. A "SyncJob" not yet prepared goes to the preparation
  // when parallel sending applies; everything else is queued.
  void add_file(z_spool_file_c* file) override;
  // Releases every file once, drops the job, the maps and the waiter's lists.
  void file_sender_clear() override;
  // Takes the map.
  virtual void add_sync_map(content_map_c* map, uint32_t directory, uint64_t recipient, int32_t kind);
  // Lets go of the files without releasing them (the spool forgets them next).
  virtual void forget_files();
  virtual thread_pool_task_executor_c* waiter();
  // Reads the job next in the queue (and serialises an aggregated job's data)
  // while the sender is busy with the one before; a pool task beside the waiter.
  virtual thread_pool_task_executor_c* job_reader();

  // "NumberSyncFileSendAttemp" (3 when absent), kept by the configuration.
  static uint32_t send_attempts();
  // Whether jobs are prepared in parallel: "UseParallelSync", more than one
  // root directory, and "ParallelSyncAllRootDirs" or roots on different volumes.
  bool parallel();

  // For the aggregated file and the preparation.
  // One file of an aggregated job (dir: the job's directory) into out.
  // Asks the disk for the pages of every whole file of an aggregated job at
  // once, before they are read one at a time: a tree the page cache no
  // longer holds is otherwise read a small file per disk round trip. A job
  // whose first file is in the page cache is left to the reads alone.
  // The descriptors stay with data (opened for the job) for its reads.
  void _prefetch_job_files(const sync_job_c& job, aggregated_sync_file_c& data);
  bool _serialise_event(file_update_sync_event_c* event, uint64_t dir, aggregation_sync_info_s& info,
                        job_data_out_i& out, bool& partial);
  rep_router_c* router();
  scenario_conf_c* conf() const { return _conf; }
  const std::string& spool_dir() const { return _spool_dir; }
  uint64_t own_index() const { return _own_index; }
  uint32_t scenario_id() const { return _scenario_id; }
  rep_duplex_c* duplex() const { return _duplex; }
  // This host's path of root directory dir (the snapshot's during an
  // out-of-band synchronisation on the master); empty when unknown.
  std::string root_path(uint64_t dir);
  // "%s/%s" of root and path, "%s%s" when the path starts with ':'.
  static std::string join_path(const std::string& root, const std::string& path);
  // The host file holding the data of the named stream path names beneath
  // root ("f:s:$DATA", "dir:s:$DATA", ":s:$DATA" of the root itself): streams
  // live in the host's stream store, not beside their owner. owner_is_dir
  // tells a directory's stream. False (last error set) when there is none.
  static bool stream_data_path(const std::string& root, const std::string& path, std::string* host_data,
                               bool* owner_is_dir);
  void notify(const char* id, const std::vector<std::string>& params) { _notify(id, params); }
  // A file to send could not be read here: the user is told, and the kid,
  // which goes without it, is out of step until a synchronisation gives it.
  void source_unreadable(const std::string& name);
  bool kid_at_least_14() const;
  // What a map of this sender opens its source with.
  bd_map_host_i* map_host();
  bool build_acl() const { return _build_acl; }
  // "m_sync_<n>.dummy": an empty map the preparation saves for a job.
  static bool is_temporary_map(const std::string& path);
  // Removes such a map when it lies in this sender's spool directory.
  void remove_temporary_map(const char* path);
  // A map that synchronisation saved in the spool for one event:
  // "bl_sync_<n>.map", "bl_sync_<n>.volume_map", "bl_sync_<n>.sparse_map" or
  // "file_sync_<n>.sparse_map".
  static bool is_saved_event_map(const std::string& path);
  // Removes such a map when it lies in this sender's spool directory.
  void remove_saved_event_map(const std::string& path);
  // The temporary maps a prepared job names, removed with the job or a clearing.
  void note_temporary_maps(const std::string& job_path, const std::vector<std::string>& maps);
  // Bytes for the next aggregated job's stream: a sent job's pages, emptied,
  // when one is kept (their mapping, first touch and unmapping per job cost
  // the master more than serialising into them), else none.
  job_data_bytes_t take_job_bytes();
  // A sent job's bytes back, kept while few and small, else unmapped.
  void keep_job_bytes(job_data_bytes_t bytes);
  // At most this many sent jobs' bytes, each of at most kept_bytes_max.
  // As many as the jobs read ahead, current and sent ahead: a job taken
  // when every kept one was still in flight mapped and populated its own.
  static constexpr size_t kept_jobs_max = 4;
  static constexpr size_t kept_bytes_max = size_t(4) << 20;
  // Unmaps the kept bytes: once a synchronisation's last job is delivered
  // nothing takes them until the next one, and they held 3.5 MiB idle.
  void release_kept_job_bytes();

  // For tests.
  size_t kept_job_bytes();
  size_t map_queue_size();
  size_t awaited_maps();
  size_t failed_maps();
  bool has_job() const { return _current_job != nullptr; }
  // Whether the next job was taken out of the queue and its files sent ahead.
  bool has_job_ahead() const { return _ahead_job != nullptr; }
  // Whether a job file awaits its acknowledgement.
  bool has_job_in_flight() const { return _sent_job.file != nullptr; }
  sync_job_preprocessor_c* preprocessor() { return _preprocessor.get(); }
  // The observer of the kid's transfers (not owned by the network).
  send_file_progress_c* progress();
  // Whether a packet of the file named so counts as synchronised bytes: a
  // synchronised file by its full path, in the host's form or in Windows'
  // (C:\x, \\?\Volume{...}\x, \\server\share\x), or a job's data.
  static bool counts_as_synchronised(const char* name);

 protected:
  // The waits between attempts of a step, on the one clock.
  static void _pause(uint32_t ms);

 private:
  // Synchronisation data the kid will never get leave it out of step.
  void _on_dropped(z_file_c& file, int32_t code) override;
  class sync_file_waiter_c;
  class sync_send_file_progress_c;
  class map_host_c;
  class router_stats_c;
  class job_reader_c;
  struct read_job_s;
  friend class sync_file_waiter_c;
  friend class job_reader_c;

  // Whether path names a file directly in the spool, and its host path.
  bool _in_spool(const std::string& path, std::string* host_path) const;
  void _send_pending_maps();
  // The file's queued maps, sent before its own map: its blocks must reach
  // the replica before the job that ends the file.
  void _send_queued_maps_of(const std::string& name);
  // False when the link is down (the map then waits with the failed ones).
  bool _send_queued_map(std::unique_ptr<sync_map_send_info_s> entry);
  bool _init_current_job();
  void _build_job_files();
  // The queued job next after the one in hand, offered to the job reader.
  void _offer_next_job();
  // What the job reader makes of a job file; null when the sender reads it
  // itself (unreadable, or with binary differences whose maps it reads).
  std::unique_ptr<read_job_s> _read_job(const std::string& path);
  void _send_ahead();
  void _clear_ahead(bool release);
  void _remove_saved_maps(sync_job_c& job);
  z_file_c& _job_message();
  bool _send_job(bool& stop);
  bool _send_job_file(bool& stop);
  bool _transfer_pass(bool& stop);
  bool _ack_pass();
  bool _send_aggregated(bool& stop);
  bool _await_aggregated(bool& stop);
  void _count_data_attempt(bool& stop);
  bool _await_sent_job(bool& stop);
  bool _send_sync_file(bool& stop, sync_file_send_info_s& transfer);
  bool _send_whole_sync_file(bool& stop, sync_file_send_info_s& transfer);
  bool _send_bin_diff_file(bool& stop, sync_file_send_info_s& transfer);
  bool _send_cmap(bool& stop, sync_map_send_info_s& entry);
  // A map of a stream (path names one) reads the stream's data file: its
  // read path is set; false when the stream is not found beneath the root.
  bool _bin_diff_stream(const std::string& path, uint64_t dir, bd_content_map_c* map, bool* stream,
                        bool* dir_stream);
  // open_flags: FILE_c's (open_raw_handle for a reader that only reads on).
  bool _open_file_for_whole_sync(const std::string& path, uint64_t dir, sync_file_reader_c& reader, bool& stream,
                                 uint32_t& attributes, uint32_t open_flags = 0);
  // An aggregated job's file opened beneath its directory: 1 open, 0 to be
  // opened by its name instead (a stream, a name renamed since the walk, its
  // security to read), -1 not readable (reported unless gone or a link).
  int _open_beneath_root(const std::string& path, uint64_t dir, aggregation_sync_info_s& info);
  bool _reachable();
  void _stop_scenario();
  void _drop_current(bool delete_file);
  void _delete_job();
  bool _abort_pending();
  uint64_t _job_dir();

  bool _sync_with_replacement = false;
  scenario_conf_c* _conf;
  std::unique_ptr<sync_job_c> _current_job;
  int32_t _parallel_state = 0;
  std::unique_ptr<sync_send_file_progress_c> _progress;
  std::unique_ptr<map_host_c> _map_host;
  sync_send_stats_i* _sync_stats;
  std::unique_ptr<sync_send_stats_i> _own_stats;
  std::string _spool_dir;
  bool _compress = false;
  uint32_t _send_attempts;
  bool _build_acl = false;
  bool _replace_acl = false;
  // A job's "SyncJobData": streamed without waiting, its acknowledgement
  // awaited before the job file, so that the next job's data or files leave
  // meanwhile.
  struct job_data_s {
    bool sent = false;
    uint32_t ack = 0;
    uint64_t files = 0;     // file updates serialised into it
    int32_t attempts = 0;   // failed sends of it
    bool acknowledged = false;
    std::string name;
    std::unique_ptr<prepared_job_data_s> prepared;  // serialised ahead, for the first attempt
    // The job file already holds the job as it goes (written by the job
    // reader, changed by nothing since): no rewrite before it is sent.
    bool written = false;
  };
  job_data_s _data;
  // The job file last sent, held until its acknowledgement: the next job's
  // files leave meanwhile, but no other job file (nor any other file) leaves
  // before it is acknowledged, and one not acknowledged goes again first.
  struct sent_job_s {
    z_spool_file_c* file = nullptr;
    uint32_t ack = 0;
    bool last = false;
    uint64_t dir = 0;
    bool resend = false;  // not acknowledged: sent again and awaited at once
  };
  sent_job_s _sent_job;
  std::unique_ptr<sync_job_preprocessor_c> _preprocessor;
  std::unique_ptr<sync_file_waiter_c> _waiter;
  std::unique_ptr<job_reader_c> _reader;
  std::vector<std::unique_ptr<sync_file_send_info_s>> _job_files;
  mtk_crit_section_c _map_lock;
  std::deque<std::unique_ptr<sync_map_send_info_s>> _map_queue;
  mtk_crit_section_c _temp_lock;
  std::map<std::string, std::vector<std::string>> _temp_maps;  // by SyncJob path
  uint64_t _temp_job_dir = 0;
  // The next SyncJob, out of the queue (under _lock), with its job and the
  // transfers sent while the current job awaited its acknowledgements.
  z_spool_file_c* _ahead = nullptr;
  std::unique_ptr<sync_job_c> _ahead_job;
  std::vector<std::unique_ptr<sync_file_send_info_s>> _ahead_files;
  job_data_s _ahead_data;
  std::string _ahead_path;
  z_spool_file_c* _sending = nullptr;  // the SyncJob whose files go out, when not the current one
  bool _sending_ahead = false;
  std::atomic<int64_t> _progress_dir{-1};  // the directory of the job in flight, for progress reports
  bool _temp_job = false;
  mtk_crit_section_c _kept_lock;
  std::vector<job_data_bytes_t> _kept_bytes;
};

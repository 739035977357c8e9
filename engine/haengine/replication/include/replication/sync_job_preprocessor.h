// Parallel preparation of a kid's sync jobs: one task per volume mark on the
// "Sync" pool, at most "MaxParallelSyncSendingTask" running, the rest waiting
// in arrival order. Preparing a job turns its "Update File" events into
// binary-difference events whose data is streamed as in-memory content maps
// to the sender's map queue; the rewritten job goes back to the sender with
// "UsrFlg" 1 and is never prepared again.
//
//   sync_job_preprocessor_c prep(&sender);
//   prep.add_task_job(sync_job);   // takes the caller's holder
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mtk/sync.h"
#include "replication/file_sender.h"

class bd_content_map_c;
class content_map_c;
class kid_sync_file_sender_c;
class sync_file_reader_c;
class sync_job_c;
class thread_pool_c;
struct sync_file_send_info_s;

// Reads one file of a job, opened on first use.
class regular_source_reader {
 public:
  regular_source_reader(kid_sync_file_sender_c* sender, const std::string& full_path);
  virtual ~regular_source_reader();
  // Up to *length bytes; *length becomes the count read. False when the file
  // cannot be opened ("ER00157" when that is the user's concern) or read.
  virtual bool read(char* buffer, uint64_t* length);
  virtual uint64_t position();

 private:
  kid_sync_file_sender_c* _sender;
  std::string _path;
  std::unique_ptr<sync_file_reader_c> _reader;
  uint64_t _position = 0;
};

class cnt_map_generator_c {
 public:
  enum : int32_t { map_made = 0, no_buffer = 1, job_end = 2 };
  virtual ~cnt_map_generator_c() = default;
  // map_made with *map set (owned by the caller), no_buffer (call again) or job_end.
  virtual int32_t create_cmap(content_map_c** map) = 0;
};

// Maps of a job that is not an "AggregateData" job: each "Update File" event
// becomes a binary-difference event, its file read in pooled buffers.
class regu_cnt_map_generator_c : public cnt_map_generator_c {
 public:
  regu_cnt_map_generator_c(kid_sync_file_sender_c* sender, sync_job_c* job);
  ~regu_cnt_map_generator_c() override;
  int32_t create_cmap(content_map_c** map) override;
  // The temporary maps saved so far (removed with the generator unless kept).
  std::vector<std::string> temporary_maps;
  bool keep_temporary_maps = false;

 private:
  // Moves to the next "Update File" event; false at the end of the job.
  bool _next_file();
  void _cancel_current();
  kid_sync_file_sender_c* _sender;
  sync_job_c* _job;
  size_t _event = 0;
  std::unique_ptr<sync_file_send_info_s> _transfer;
  std::unique_ptr<regular_source_reader> _reader;
  bd_content_map_c* _event_map = nullptr;  // the map of the replacing event (the job's)
  std::string _full_path;
  uint64_t _offset = 0;
};

class sync_job_preprocessor_c;

// The jobs of one volume, prepared in arrival order.
class job_task_c : public file_sender_c {
 public:
  job_task_c(kid_sync_file_sender_c* sender, sync_job_preprocessor_c* preprocessor, const std::string& mark);
  ~job_task_c() override;
  void execute_task() override;
  const char* get_task_name() override { return "kid_sync_file_sender_c::sync_job_preprocessor_c::job_task_c"; }
  // Lets go of the queued files without releasing them.
  void forget_files();
  std::atomic<bool> abort{false};
  const std::string mark;

 private:
  // True when prepared; false with stop cleared when the job is dropped.
  bool _prepare(bool& stop);
  kid_sync_file_sender_c* _sender;
  sync_job_preprocessor_c* _preprocessor;
  std::unique_ptr<sync_job_c> _job;
  std::unique_ptr<cnt_map_generator_c> _generator;
};

class sync_job_preprocessor_c {
 public:
  explicit sync_job_preprocessor_c(kid_sync_file_sender_c* sender);
  virtual ~sync_job_preprocessor_c();
  sync_job_preprocessor_c(const sync_job_preprocessor_c&) = delete;
  sync_job_preprocessor_c& operator=(const sync_job_preprocessor_c&) = delete;

  // Takes over the caller's holder of the SyncJob file.
  void add_task_job(z_spool_file_c* file);
  // Aborts every task, waits for its running step and deletes it; its
  // files are released.
  void clear_tasks();
  // The same, letting go of the files without releasing them.
  void forget_files();
  // A task with nothing left; called from its own step.
  void task_finished(job_task_c* task);

  // For tests.
  size_t running();
  size_t waiting();
  uint64_t max_running() const { return _max_running; }

 private:
  void _clear(bool release);
  // Deletes the tasks that reported themselves finished.
  void _reap();
  kid_sync_file_sender_c* _sender;
  mtk_crit_section_c _lock;
  std::map<std::string, job_task_c*> _tasks;
  std::vector<job_task_c*> _running;
  std::deque<job_task_c*> _waiting;
  std::vector<job_task_c*> _finished;
  uint64_t _max_running;
  bool _buffers = false;
};

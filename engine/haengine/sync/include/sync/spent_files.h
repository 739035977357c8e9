// The spool files of applied jobs (a job and its aggregated data), emptied on
// a worker of the synchronisation's pool rather than on the thread that applies
// the next job, and removed only at the end: freeing a file's blocks waits for
// the device (on a file system mounted with "discard", for each file), and the
// next job need not wait with it. The inodes stay until the end because ext4
// without a journal passes over an inode freed in the last 30 s at every
// create in its group: a removal per job made each of the replica's next
// creates look at every spool file removed before it. finish() takes what is
// left on the caller's thread: the synchronisation reports its end only after
// that, so a spent file never outlives it and a later synchronisation's file of
// the same name is never removed in its place.
//
//   spent_files_c spent(host);
//   spent.add(job_file);   // after the job was applied
//   spent.finish();        // before the end is reported
#pragma once
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "utl/thread_pool.h"

class file_sync_host_i;
class z_spool_file_c;

class spent_files_c : public thread_pool_task_executor_c {
 public:
  explicit spent_files_c(file_sync_host_i* host);
  // finish()
  ~spent_files_c() override;

  // Takes the caller's hold on the file, which is emptied and released on
  // the pool (its name removed at the end), or released at the end if it
  // cannot be emptied.
  void add(z_spool_file_c* file);
  // The same for a job's files together (nulls skipped): one wake of the pool for them all.
  void add(std::initializer_list<z_spool_file_c*> files);
  // Out of the pool; every file not yet released is, before it returns. A
  // file added after it is released at once.
  void finish();
  // Files released so far.
  size_t released() const;
  // Files emptied on the pool so far (their names removed at the end).
  size_t emptied() const;

  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return "Spent synchronisation files"; }

 private:
  void _release(std::vector<z_spool_file_c*>& files);

  file_sync_host_i* _host;
  mutable std::mutex _lock;
  std::vector<z_spool_file_c*> _files;  // to empty
  std::vector<z_spool_file_c*> _whole;  // not emptied: released at the end
  std::vector<std::string> _emptied;    // released, removed at the end
  size_t _released = 0;
  size_t _removed = 0;
  bool _finished = false;
};

// Synchronisation data lands below a replica's root directories without a
// flush per file (the transport acknowledges synchronisation files and the job
// executor writes aggregated ones without one): before the replica reports a
// root, or the whole synchronisation, finished, everything written on the
// root's file system goes to disk in one pass. A synchronisation interrupted
// before that is done again.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utl/thread_pool.h"

namespace sync_flush_n {

// root: an engine path ("C:/copy"); one that does not exist has nothing to
// flush. False with errno set when it cannot be opened or flushed. The flush
// is the file-system seam's sync_fs of the root's directory.
bool flush_root(const std::string& root);

// The clock a root's changes are told by (the files' status-change times), in
// nanoseconds; a synchronisation takes it before it writes anything.
int64_t changes_clock_ns();

// Makes durable only what changed beneath root (an engine path) since since_ns
// (changes_clock_ns): every file and directory of the root's file system whose
// status changed since then is synced, on up to 32 threads (side by side the
// syncs share the device's flushes), so that the flush does not wait for other
// writers of the file system as a syncfs does.
// A changed entry that cannot be synced on its own (a link, a special file, one
// that cannot be opened) or a clock gone back makes it flush_root. The host's
// stream and reparse stores are flushed the same way. Errors as flush_root.
// Many changed entries (256 or more) on a host holding less than whole_below
// bytes not yet on disk ("Dirty" and "Writeback" of /proc/meminfo), or less
// than 32 KiB per changed entry, take flush_root as soon as the walk has found
// that many: with little of anyone's left to write, one sync of the file
// system and one flush of the device beat a sync (and a flush) per entry.
// whole_below 0: entry by entry always. The walk runs on a few threads.
// names (relative to the root, sorted): when the synchronisation wrote only
// these entries, all beneath those that are directories and the directories
// on the way to them (a walk of a record's names), only those are looked at,
// so that the flush costs what changed and not the tree. Without beneath the
// named directories are looked at alone: names are every entry written (the
// job executor's own record), not a walk's starting points.
constexpr uint64_t default_whole_below = uint64_t(64) << 20;
bool flush_root_changes(const std::string& root, int64_t since_ns, uint64_t whole_below = default_whole_below,
                        const std::vector<std::string>* names = nullptr, bool beneath = true);

// What a synchronisation wrote is on disk only after its roots' flush, and a
// stopped or killed one never got there: the time the first synchronisation
// not yet flushed began is kept under the host root ("sync_flush/unflushed_<id>",
// written durably) until a flush of every root ends it, so that the next one
// syncs what the earlier one wrote as well. begin_unflushed gives that time (now,
// kept, when none is kept); 0 when it cannot be kept (then whole file systems).
// A record kept since before a crash may also name files written over in place
// (keep_in_place): begin_unflushed marks each of them (in_place_mark_n) before
// anything else, so that the next walk reports them changed.
int64_t begin_unflushed(uint32_t scenario_id);
void end_unflushed(uint32_t scenario_id);
// begin_unflushed in two steps, for a caller that keeps the time beside other
// work before anything is written: the time kept (*kept true) or now (*kept
// false), which keep_unflushed then writes durably; false from it: not kept
// (the roots are flushed whole then, as begin_unflushed's 0 says).
int64_t unflushed_since(uint32_t scenario_id, bool* kept);
bool keep_unflushed(uint32_t scenario_id, int64_t since);

// Files about to be written over in place (their blocks kept, not freed and
// written anew) beneath root_host (a host directory), by their host names
// relative to it: added to the unflushed record and on disk before it returns,
// so that a crash before the flush leaves them named there. False, nothing
// kept, without a record or when it would pass max_kept_in_place bytes: the
// caller empties each file before writing it instead.
constexpr uint64_t max_kept_in_place = uint64_t(1) << 20;
bool keep_in_place(uint32_t scenario_id, const std::string& root_host, const std::vector<std::string>& names);

// Makes files durable by their open descriptors as they are given, on up to
// max_threads threads of its own started while files wait, so that the device
// writes them while the synchronisation goes on; each one's write-back begins
// as it is given (start_writeback); a root's flush waits for its own (wait).
// Each descriptor is closed once synced; those still waiting when it goes are
// closed unsynced (nothing reported them synchronised).
class file_syncer_c {
 public:
  static constexpr unsigned default_threads = 16;
  // Descriptors open at once: at most a quarter of what the process may
  // open, so that a held queue never starves the jobs' own opens.
  static constexpr size_t most_waiting = 1024;
  static size_t waiting_bound();
  explicit file_syncer_c(unsigned max_threads = default_threads);
  ~file_syncer_c();
  file_syncer_c(const file_syncer_c&) = delete;
  file_syncer_c& operator=(const file_syncer_c&) = delete;
  // False, fd still the caller's, while waiting_bound() wait already.
  bool give(uint64_t root, int fd);
  // Once every file of root given so far is synced: 0, or the first failed
  // sync's errno, every time after (a file whose sync failed is not on disk,
  // whatever a later sync of it says).
  int wait(uint64_t root);

 private:
  void work();
  struct root_s {
    size_t waiting = 0;  // given, not yet synced
    int error = 0;
  };
  const unsigned _max_threads;
  const size_t _max_waiting;
  std::mutex _lock;
  std::condition_variable _ready, _done;
  std::vector<std::pair<uint64_t, int>> _queue;  // root, descriptor
  std::map<uint64_t, root_s> _roots;
  std::vector<std::thread> _threads;
  unsigned _idle = 0, _starting = 0;  // _starting: made outside the lock, not in _threads yet
  bool _stop = false;
};

// Writes the roots' file systems back to disk over and over on a pool thread
// while a synchronisation fills them, so that the flush before the report finds
// little left (the kernel itself starts only far later). A pass writes only
// once the host holds at least min_dirty bytes not yet written. Only a head
// start: it reports nothing and never stands for that flush. Leaves its pool
// when deleted.
class root_writeback_c : public thread_pool_task_executor_c {
 public:
  static constexpr uint64_t default_min_dirty = uint64_t(32) << 20;
  root_writeback_c(thread_pool_c& pool, std::vector<std::string> roots, uint64_t min_dirty = default_min_dirty);
  ~root_writeback_c() override;
  bool has_waiting_tasks(uint32_t* wait_ms) override;
  void execute_task() override;
  const char* get_task_name() override { return "Synchronisation write-back"; }
  uint64_t passes() const { return _passes.load(); }

 private:
  thread_pool_c& _pool;
  std::vector<std::string> _roots;  // engine paths
  uint64_t _min_dirty;
  std::atomic<int64_t> _due_ms{0};
  std::atomic<uint64_t> _passes{0};
};

}  // namespace sync_flush_n

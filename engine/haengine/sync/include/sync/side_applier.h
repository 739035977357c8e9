// A second thread for the replica's aggregate jobs: while it writes one job's
// files, the synchroniser's own thread applies the next job when the two can
// never meet (no name of one is a name, or a directory above a name, of the
// other), so that creates in different directories use two processors. Only a
// job of whole-file updates that does not end its root goes here; any other
// job, and one that could meet a job held here, waits until those are done
// (collect), so every job meets what came before it as it did on one thread.
// It holds up to depth jobs, applied in the order given: the next one waits
// here while the synchroniser's thread applies its own, so this thread never
// waits for that one to end before it has work.
// The job's executor has a driver of its own (the synchroniser's with a
// transfer block of its own: the manager's block serves one thread). What the
// job spent and whether it landed whole go back to the synchroniser when it
// collects the job; done tells it a job is ready to collect, so that what the
// job holds (its data's memory) goes without waiting for the next job.
//
//   side_applier_c side(std::move(driver), &manager->steps(), depth, [this] { wake_up_dispatcher(); });
//   if (side_applier_c::names_of(*job, &names) && !side.conflicts(names)) ...
//   held = side.give(std::move(held));   // null: taken
//   for (auto& done : side.collect_all(true)) ...  // waits for each, oldest first
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/sync_job.h"
#include "sync/sync_job_executor.h"

class sync_steps_c;
class z_spool_file_c;

class side_applier_c {
 public:
  struct held_s {
    std::unique_ptr<sync_job_c> job;
    z_spool_file_c* job_file = nullptr;
    z_spool_file_c* data_file = nullptr;  // null: the job had none
    // names_of the job: views into its events' names, which live as long as the job.
    std::vector<std::string_view> names;
    bool applied = false;                 // every event landed
  };

  // Jobs in hand at most: one applied, the next waiting for it.
  static constexpr size_t default_depth = 2;

  // The driver serves this thread alone; steps (may be null) takes the jobs'
  // times; depth (at least 1) jobs are held at most; done (may be empty) is
  // called on this thread, outside its lock, after each job it applied.
  side_applier_c(std::unique_ptr<sync_job_driver_i> driver, sync_steps_c* steps, size_t depth = default_depth,
                 std::function<void()> done = {});
  // Applies the jobs in hand first; those not collected are dropped with
  // their hold on the files (collect them first to release them).
  ~side_applier_c();
  side_applier_c(const side_applier_c&) = delete;
  side_applier_c& operator=(const side_applier_c&) = delete;

  // The names a job writes when it may go to a second thread: an aggregate
  // job that does not end its root, of whole-file updates only, none of a
  // named stream. False for any other job. The names are the job's own, not
  // copies (a job holds thousands of them).
  static bool names_of(const sync_job_c& job, std::vector<std::string_view>* names);
  // Whether two of the names meet: one name twice, or a name where another
  // needs a directory.
  static bool names_meet(const std::vector<std::string_view>& names);
  // Whether a job writing names could meet a job in hand: a name written by
  // both, or written by one where the other needs a directory.
  bool conflicts(const std::vector<std::string_view>& names) const;
  // No job in hand (one done but not collected is in hand).
  bool idle() const;
  // Fewer jobs in hand than the depth: give() takes one.
  bool has_room() const;
  // A job in hand is done: collect() takes it without waiting.
  bool has_done() const;
  // Applies the job on the second thread after those in hand, when there is
  // room; a job refused comes back.
  std::unique_ptr<held_s> give(std::unique_ptr<held_s> held);
  // The oldest job in hand once it is done (wait: until then); null when there
  // is none, or, without wait, while it waits or runs.
  std::unique_ptr<held_s> collect(bool wait);
  // Every job in hand that is done, oldest first (wait: every job in hand,
  // each once done): what must come before a job that may meet them.
  std::vector<std::unique_ptr<held_s>> collect_all(bool wait);

 private:
  void _run();

  struct entry_s {
    std::unique_ptr<held_s> held;
    // The job's names and every directory above them, sorted, for conflicts():
    // views into held's job, which lives as long as the entry holds it (two
    // allocations a job, where a hashed set took one a name).
    std::vector<std::string_view> names, dirs;
  };

  std::unique_ptr<sync_job_driver_i> _driver;
  sync_steps_c* _steps;
  const size_t _depth;
  const std::function<void()> _done;
  mutable std::mutex _lock;
  std::condition_variable _changed;
  // Oldest first; the first _applied of them are done.
  std::deque<entry_s> _hand;
  size_t _applied = 0;
  bool _stop = false;
  std::thread _thread;
};

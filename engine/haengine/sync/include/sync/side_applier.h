// Threads of their own for the replica's aggregate jobs: while they write
// jobs' files, the synchroniser's own thread reads the next job and hands it
// over when it can never meet a job in hand (no name of one is a name, or a
// directory above a name, of the other), so that creates in different
// directories use every processor. Only a job of whole-file updates that does
// not end its root goes here; any other job waits until every job in hand is
// done, and one that could meet a job in hand until that one is (collect), so
// every job meets what came before it as it did on one thread: jobs in hand
// at once are those that cannot meet, and only they land in another order.
// Each thread's executor has a driver of its own (the synchroniser's with a
// transfer block of its own: the manager's block serves one thread). What a
// job spent and whether it landed whole go back to the synchroniser when it
// collects the job.
//
//   side_applier_c side(std::move(drivers), &manager->steps(), 4);
//   if (side_applier_c::names_of(*job, &names)) {
//     while ((side.conflicts(names) || side.full()) && (done = side.collect(true))) ...
//     held = side.give(std::move(held));   // null: taken
//   }
#pragma once
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
    std::vector<std::string> names;       // names_of the job
    bool applied = false;                 // every event landed
  };

  // One thread for each driver, which serves that thread alone; up to
  // capacity jobs in hand (at least one for each thread). steps (may be
  // null) takes the jobs' times.
  side_applier_c(std::vector<std::unique_ptr<sync_job_driver_i>> drivers, sync_steps_c* steps, size_t capacity);
  // One thread, one job in hand.
  side_applier_c(std::unique_ptr<sync_job_driver_i> driver, sync_steps_c* steps);
  // Waits for the jobs in hand; one not collected is dropped with its hold on
  // the files (collect it first to release them).
  ~side_applier_c();
  side_applier_c(const side_applier_c&) = delete;
  side_applier_c& operator=(const side_applier_c&) = delete;

  // The names a job writes when it may go to another thread: an aggregate
  // job that does not end its root, of whole-file updates only, none of a
  // named stream. False for any other job.
  static bool names_of(const sync_job_c& job, std::vector<std::string>* names);
  // Whether a job writing names could meet a job in hand: a name written by
  // both, or written by one where the other needs a directory.
  bool conflicts(const std::vector<std::string>& names) const;
  // No job in hand (one done but not collected is in hand).
  bool idle() const;
  // As many jobs in hand as it takes.
  bool full() const;
  // Applies the job on a thread of its own unless full(); a job refused comes back.
  std::unique_ptr<held_s> give(std::unique_ptr<held_s> held);
  // A job in hand once it is done, the first given of those done (wait:
  // until one is); null when none is in hand, or, without wait, while none
  // is done.
  std::unique_ptr<held_s> collect(bool wait);

 private:
  struct hand_s {
    std::unique_ptr<held_s> held;
    std::vector<std::string> dirs;  // every directory above its names, once
    bool started = false;
    bool done = false;
  };
  // How many jobs in hand write each name, and need each directory, for conflicts().
  void _count(const hand_s& h, int by);
  void _run(sync_job_driver_i* driver);

  std::vector<std::unique_ptr<sync_job_driver_i>> _drivers;
  sync_steps_c* _steps;
  size_t _capacity;
  mutable std::mutex _lock;
  std::condition_variable _changed;
  std::deque<hand_s> _hand;  // in the order given
  std::unordered_map<std::string, unsigned> _names, _dirs;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

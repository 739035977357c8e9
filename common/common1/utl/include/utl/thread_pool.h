// Runs long-lived work objects (task executors) on a bounded, self-sizing set
// of worker threads. The pool's dispatcher thread looks at every inserted
// executor when it is woken (an executor's new work, an insertion, a worker's
// end) or when work an executor announced falls due, and at no other time: it
// polls on no timer. One with work is handed to an idle worker, or to a new
// one while the pool is below its maximum. An executor never runs on two
// threads at once; idle workers are retired one per pass, passes following
// each other while there are more to retire. A pass costs one
// look per executor and per worker (not one per pair), and inserting or
// removing an executor costs the same whatever the pool holds: a burst of
// thousands of connections must not slow the accept loop that inserts them.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "mtk/sync.h"
#include "mtk/thread.h"
#include "utl/stream.h"
#include "utl/typed_list.h"

class thread_pool_c;

// Base of every work object.
class thread_pool_task_executor_c {
 public:
  thread_pool_task_executor_c();
  virtual ~thread_pool_task_executor_c();
  thread_pool_task_executor_c(const thread_pool_task_executor_c&) = delete;
  thread_pool_task_executor_c& operator=(const thread_pool_task_executor_c&) = delete;

  // True when there is work. *wait_ms is 0 on entry; an executor may set it to
  // the milliseconds after which its work falls due (above 5 it is not run in
  // this pass and the dispatcher wakes in time for it).
  virtual bool has_waiting_tasks(uint32_t* wait_ms) = 0;
  // One portion of the work, on a worker thread.
  virtual void execute_task() = 0;
  // The name the worker traces under while running this executor; null or
  // empty keeps the worker's own name.
  virtual const char* get_task_name();

  // Tells the pool at once that new work has arrived.
  void wake_up_dispatcher();
  // Tells a pool that watches its executors' handles that this executor's
  // handle is to be watched again, at once rather than at its next look.
  void wake_up_watcher();
  // Takes the executor out of the pool it was inserted into; false when it is
  // in none. Meant for its own run, during which that pool still exists (a
  // pool joins its workers before it lets go of its executors), even when the
  // pool is already being shut down and no longer found by name.
  bool leave_pool();

 private:
  friend class thread_pool_c;
  mtk_crit_section_c _cs;
  thread_pool_c* _pool = nullptr;  // set and cleared by the pool under _cs
  // Kept by the pool under its own lock while the executor is in it: its
  // place in the pool's list, in the ready list, and whether it is there.
  std::list<thread_pool_task_executor_c*>::iterator _at, _ready_at;
  bool _queued = false;
};

class thread_pool_c {
 public:
  // The name of a pool built without one.
  static constexpr const char* default_name = "ThreadPoolDispatcher";

  // Workers are retired while there are more of them than inserted executors.
  thread_pool_c(const char* name, uint64_t max_threads);
  // Workers are retired while there are more of them than min_threads.
  thread_pool_c(const char* name, uint64_t max_threads, uint64_t min_threads);
  // Stops and waits for every worker and the dispatcher. Executors are neither
  // deleted nor told.
  virtual ~thread_pool_c();
  thread_pool_c(const thread_pool_c&) = delete;
  thread_pool_c& operator=(const thread_pool_c&) = delete;

  // Starts the dispatcher thread, named with the pool's name; once only, and
  // never once the pool has stopped.
  virtual void run();
  virtual void wake_up_dispatcher();
  // A pool that watches handles for its executors looks at them anew; a plain
  // pool watches none.
  virtual void wake_up_watcher() {}
  // False for null. On return the executor runs on no thread, unless the
  // caller is the worker running it.
  virtual bool remove_task_executor(thread_pool_task_executor_c* executor);
  // False for null, an executor already inserted, or a pool that has stopped
  // (whose threads would never run it).
  virtual bool insert_task_executor(thread_pool_task_executor_c* executor);
  virtual bool is_executor_inserted(thread_pool_task_executor_c* executor);

  uint64_t curr_num_threads();
  uint64_t curr_num_executors();
  const char* name() const { return _name.c_str(); }

 protected:
  class thread_pool_thread_c;

  // What the destructor does; again, it does nothing. A pool that overrides
  // wake_up_dispatcher calls it first in its own destructor: a worker ending
  // its task calls that override, which must not outlive the members it uses.
  // Returns the executors the pool still listed, now in no pool (a pool that
  // owns its executors frees them); from then on it takes no more.
  std::vector<thread_pool_task_executor_c*> stop_threads();

  enum class insert_e { inserted, refused, stopped };
  // insert_task_executor's work, telling a refusal (null, already in a pool)
  // from a pool that has stopped.
  insert_e _insert(thread_pool_task_executor_c* executor);

  static void _dispatcher_entry_func(void* pool);
  // Moves executors with due work to the ready list; the next sleep in ms
  // (without limit when no executor announced work to come).
  uint32_t _add_ready_tasks();
  // Hands ready executors to workers, starting new ones up to the maximum,
  // and retires at most one, which it returns.
  thread_pool_thread_c* _dispatch_threads_for_tasks();

  mtk_crit_section_c _cs;  // guards everything below
  utl_stream_c _name;
  uint64_t _max_threads;
  uint64_t _min_threads;
  // In the order the dispatcher looks at them; an executor found ready goes to the end.
  std::list<thread_pool_task_executor_c*> _executors;
  std::list<thread_pool_task_executor_c*> _ready;
  ptr_list_ct<thread_pool_thread_c> _threads;  // owns the workers
  std::atomic<bool> _running{true};
  mtk_thread_c* _dispatcher = nullptr;
  mtk_event_c _dispatcher_event;
  bool _keep_min;
  bool _closed = false;  // stopped for good: no executor or dispatcher any more
};

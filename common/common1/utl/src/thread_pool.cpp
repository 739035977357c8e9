/*
 * Runs the tasks of listed executors on worker threads, whose number one dispatcher thread raises
 * and lowers. On each pass the dispatcher asks the executors for waiting tasks, queues the ready
 * ones and hands them to idle workers; a worker that ends a task wakes it for another pass. The
 * pool's lock guards the executor list, the ready queue and the thread list, and it is taken
 * before a worker's or an executor's lock, not after. Nothing is dispatched until run() is called,
 * and stop_threads() closes the pool for good.
 */
#include "utl/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "tlog/zktr.h"
#include "tlog/zktr_api.h"

// ---------------------------------------------------------------- worker

class thread_pool_c::thread_pool_thread_c : public mtk_thread_c {
 public:
  thread_pool_thread_c(const char* name, thread_pool_c* pool);
  ~thread_pool_thread_c() override = default;

  bool is_my_executor(thread_pool_task_executor_c* executor);
  // The executor the worker runs or is about to run; null when idle.
  thread_pool_task_executor_c* current();
  // When running executor, forbids handing the worker other work until
  // wait_for_task_completion.
  bool if_my_executor_forbid_reassignment(thread_pool_task_executor_c* executor);
  bool is_busy();
  bool assign_executor(thread_pool_task_executor_c* executor);
  // Waits (except on the worker's own thread) until the current task has
  // returned, then allows reassignment again.
  void wait_for_task_completion();
  void stop();

 private:
  static void _thread_pool_thread_entry_func_f(void* worker);

  std::atomic<bool> _running{true};
  utl_stream_c _task_name;
  thread_pool_c* _pool;
  mtk_event_c _start;
  // Set when a task has returned, reset when the next one is assigned.
  mtk_event_c _done;
  mtk_crit_section_c _cs;  // guards the two below
  thread_pool_task_executor_c* _executor = nullptr;
  // A count, not a flag, as several threads may wait for the same task; the worker is free again
  // when the last of them has finished waiting.
  uint64_t _forbid_reassignment = 0;
};

thread_pool_c::thread_pool_thread_c::thread_pool_thread_c(const char* name, thread_pool_c* pool)
    : mtk_thread_c(name, 0), _pool(pool) {
  _start.reset();
  _run_thread(_thread_pool_thread_entry_func_f, this);
}

bool thread_pool_c::thread_pool_thread_c::is_my_executor(thread_pool_task_executor_c* executor) {
  mtk_lock_c lock(&_cs);
  return _executor == executor;
}

thread_pool_task_executor_c* thread_pool_c::thread_pool_thread_c::current() {
  mtk_lock_c lock(&_cs);
  return _executor;
}

bool thread_pool_c::thread_pool_thread_c::if_my_executor_forbid_reassignment(
    thread_pool_task_executor_c* executor) {
  mtk_lock_c lock(&_cs);
  if (_executor != executor) return false;
  ++_forbid_reassignment;
  return true;
}

// A worker that somebody still waits on counts as busy even when its task has ended. This keeps
// the dispatcher from retiring and deleting it under the waiter.
bool thread_pool_c::thread_pool_thread_c::is_busy() {
  mtk_lock_c lock(&_cs);
  return _executor != nullptr || _forbid_reassignment != 0;
}

// Hands over the executor and wakes the worker, or returns false and changes nothing when the
// worker is taken. The test and the assignment share one lock, so a worker cannot be given two
// executors.
bool thread_pool_c::thread_pool_thread_c::assign_executor(thread_pool_task_executor_c* executor) {
  mtk_lock_c lock(&_cs);
  if (_executor != nullptr || _forbid_reassignment != 0) return false;
  _executor = executor;
  if (executor) {
    // Without the reset, a thread waiting for this task could take the end of the previous one for
    // it.
    _done.reset();
    _start.set();
  }
  return true;
}

// Must follow a successful if_my_executor_forbid_reassignment, whose count it takes back.
void thread_pool_c::thread_pool_thread_c::wait_for_task_completion() {
  ZKTR_ENTRY("thread_pool_c::thread_pool_thread_c::wait_for_task_completion");
  // A task may remove its own executor; waiting here on the worker's own thread would then never
  // end.
  if (!is_same_thread(thread_id())) _done.wait(mtk_event_c::Infinite);
  mtk_lock_c lock(&_cs);
  --_forbid_reassignment;
}

// Only asks the worker to end: a task already running finishes first, and the caller has to join
// the thread. The flag is cleared before the event is set, so the woken worker sees it.
void thread_pool_c::thread_pool_thread_c::stop() {
  _running = false;
  _start.set();
}

void thread_pool_c::thread_pool_thread_c::_thread_pool_thread_entry_func_f(void* arg) {
  ZKTR_ENTRY("thread_pool_c::thread_pool_thread_c::_thread_pool_thread_entry_func_f");
  auto* self = static_cast<thread_pool_thread_c*>(arg);
  while (self->_running) {
    self->_start.wait(mtk_event_c::Infinite, true);
    if (!self->_running) break;
    thread_pool_task_executor_c* executor;
    {
      mtk_lock_c lock(&self->_cs);
      // Copied out so that the task runs without the lock; holding it would block the dispatcher
      // in current() and assign_executor() for as long as the task takes.
      executor = self->_executor;
    }
    if (executor) {
      const char* task = executor->get_task_name();
      // With a null or empty name the task runs under the thread's present trace name.
      if (task && *task) {
        // The byte 1 empties the stream first: the name is copied, not added.
        self->_task_name << static_cast<char>(1) << task;
        zktr_reset_thread_trace_name(self->_task_name.c_str());
        executor->execute_task();
        zktr_reset_thread_trace_name(nullptr);
      } else {
        executor->execute_task();
      }
    }
    {
      mtk_lock_c lock(&self->_cs);
      // The worker does not touch the executor from here on, so a thread waiting in
      // remove_task_executor can go on. The pointer is cleared before the event is set, under one
      // lock, so nobody sees the task as both done and running.
      self->_executor = nullptr;
      self->_done.set();
    }
    // Ready executors may be waiting for a free worker, and the one that just ran was passed over
    // while it was running, so it has to be asked again.
    self->_pool->wake_up_dispatcher();
  }
}

// ---------------------------------------------------------------- executor

thread_pool_task_executor_c::thread_pool_task_executor_c() = default;

thread_pool_task_executor_c::~thread_pool_task_executor_c() = default;

const char* thread_pool_task_executor_c::get_task_name() { return "Unknow"; }

// The lock is held over the call because stop_threads clears _pool under it: the pool cannot
// finish stopping while an executor is using the pointer.
void thread_pool_task_executor_c::wake_up_dispatcher() {
  mtk_lock_c lock(&_cs);
  if (_pool) _pool->wake_up_dispatcher();
}

void thread_pool_task_executor_c::wake_up_watcher() {
  mtk_lock_c lock(&_cs);
  if (_pool) _pool->wake_up_watcher();
}

// True only for the call that really took the executor out. Like remove_task_executor, it waits
// for a task in progress unless it is called from that task.
bool thread_pool_task_executor_c::leave_pool() {
  thread_pool_c* pool;
  {
    mtk_lock_c lock(&_cs);
    pool = _pool;
  }
  // Outside the lock: the pool takes its own lock before the executor's.
  return pool && pool->remove_task_executor(this);
}

// ---------------------------------------------------------------- pool

thread_pool_c::thread_pool_c(const char* name, uint64_t max_threads)
    : _max_threads(max_threads), _min_threads(0), _keep_min(false) {
  _name << (name && *name ? name : default_name);
}

// With a minimum, idle workers are retired down to min_threads; with the other constructor, down
// to the number of listed executors. In both cases workers start only when there is work, so the
// minimum is not started in advance.
thread_pool_c::thread_pool_c(const char* name, uint64_t max_threads, uint64_t min_threads)
    : _max_threads(max_threads), _min_threads(min_threads), _keep_min(true) {
  _name << (name && *name ? name : default_name);
}

thread_pool_c::~thread_pool_c() { stop_threads(); }

// Ends the workers first, then the dispatcher, then releases the executors. The executors returned
// are those still listed; the pool has let go of them and does not delete them. A second call,
// such as the destructor's, finds nothing left to do.
std::vector<thread_pool_task_executor_c*> thread_pool_c::stop_threads() {
  ZKTR_ENTRY("thread_pool_c::stop_threads");
  // The list's walk keeps its place in the list itself, so it is walked only
  // under the lock: a worker ending its last task may walk it too
  // (remove_task_executor). The joins wait outside the lock.
  std::vector<thread_pool_thread_c*> workers;
  {
    mtk_lock_c lock(&_cs);
    _running = false;
    _closed = true;
    // A worker the dispatcher has just retired is no longer in this list. The dispatcher joins and
    // deletes it itself, so it is not joined twice.
    for (thread_pool_thread_c* w = _threads.first(); w; w = _threads.next(w)) {
      w->stop();
      workers.push_back(w);
    }
  }
  // The dispatcher no longer changes the thread list once running is clear.
  for (thread_pool_thread_c* w : workers) w->wait(static_cast<uint32_t>(mtk_event_c::Infinite));
  {
    mtk_lock_c lock(&_cs);
    _threads.remove_all();
  }
  _running = false;
  if (_dispatcher) {
    // The dispatcher may be in an endless sleep; it must be woken to see that _running is clear.
    _dispatcher_event.set();
    _dispatcher->wait(static_cast<uint32_t>(mtk_event_c::Infinite));
    delete _dispatcher;
    _dispatcher = nullptr;
  }
  mtk_lock_c lock(&_cs);
  _ready.clear();
  // An executor that outlives the pool must not wake it.
  std::vector<thread_pool_task_executor_c*> left(_executors.begin(), _executors.end());
  for (thread_pool_task_executor_c* e : left) {
    mtk_lock_c executor_lock(&e->_cs);
    e->_pool = nullptr;
    e->_queued = false;
  }
  _executors.clear();
  return left;
}

// Does nothing when a dispatcher already exists or the pool was stopped. _running is set before
// the thread is made, since the dispatcher's loop ends as soon as it finds it false.
void thread_pool_c::run() {
  ZKTR_ENTRY("thread_pool_c::run");
  mtk_lock_c lock(&_cs);
  if (_dispatcher || _closed) return;
  _running = true;
  _dispatcher = new mtk_thread_c(_dispatcher_entry_func, this, _name.c_str(), 0);
}

void thread_pool_c::wake_up_dispatcher() { _dispatcher_event.set(); }

bool thread_pool_c::insert_task_executor(thread_pool_task_executor_c* executor) {
  return _insert(executor) == insert_e::inserted;
}

// Tells apart an executor that cannot be taken (null, or already in a pool, this one included)
// from a pool that has been stopped.
thread_pool_c::insert_e thread_pool_c::_insert(thread_pool_task_executor_c* executor) {
  ZKTR_ENTRY("thread_pool_c::insert_task_executor");
  if (!executor) return insert_e::refused;
  mtk_lock_c lock(&_cs);
  {
    // In one pool at a time.
    mtk_lock_c executor_lock(&executor->_cs);
    if (executor->_pool) return insert_e::refused;
    // Listed after the stop, it would name a pool about to go and never run.
    if (_closed) return insert_e::stopped;
    executor->_pool = this;
  }
  // New executors go to the front, where the next pass asks them first. The iterator kept in _at
  // lets remove_task_executor erase without a search.
  executor->_at = _executors.insert(_executors.begin(), executor);
  executor->_queued = false;
  wake_up_dispatcher();
  return insert_e::inserted;
}

bool thread_pool_c::is_executor_inserted(thread_pool_task_executor_c* executor) {
  if (!executor) return false;
  mtk_lock_c lock(&_cs);
  mtk_lock_c executor_lock(&executor->_cs);
  return executor->_pool == this;
}

// Takes the executor off the lists and then waits for its running task, so on return no worker of
// this pool is executing it, unless the call comes from that task itself. The wait happens even
// when the executor was not listed here and the result is false.
bool thread_pool_c::remove_task_executor(thread_pool_task_executor_c* executor) {
  ZKTR_ENTRY("thread_pool_c::remove_task_executor");
  if (!executor) return false;
  bool found = false;
  thread_pool_thread_c* runner = nullptr;
  {
    mtk_lock_c lock(&_cs);
    {
      mtk_lock_c executor_lock(&executor->_cs);
      if (executor->_pool == this) {
        _executors.erase(executor->_at);
        if (executor->_queued) _ready.erase(executor->_ready_at);
        executor->_queued = false;
        executor->_pool = nullptr;
        found = true;
      }
    }
    // Still under the pool's lock, so the dispatcher can neither start this executor on another
    // worker nor retire the worker found before it is marked. One match is enough: an executor
    // runs on one worker at a time.
    for (thread_pool_thread_c* w = _threads.first(); w; w = _threads.next(w)) {
      if (w->if_my_executor_forbid_reassignment(executor)) {
        runner = w;
        break;
      }
    }
  }
  // Outside the pool's lock, which the dispatcher and the running task itself may need before the
  // task can end.
  if (runner) runner->wait_for_task_completion();
  return found;
}

uint64_t thread_pool_c::curr_num_threads() {
  mtk_lock_c lock(&_cs);
  return _threads.num();
}

uint64_t thread_pool_c::curr_num_executors() {
  mtk_lock_c lock(&_cs);
  return _executors.size();
}

void thread_pool_c::_dispatcher_entry_func(void* arg) {
  ZKTR_ENTRY("thread_pool_c::_dispatcher_entry_func");
  auto* pool = static_cast<thread_pool_c*>(arg);
  while (pool->_running) {
    uint32_t sleep_ms;
    thread_pool_thread_c* retired;
    {
      mtk_lock_c lock(&pool->_cs);
      if (!pool->_running) break;
      sleep_ms = pool->_add_ready_tasks();
      retired = pool->_dispatch_threads_for_tasks();
    }
    if (retired) {
      // Joined without the pool's lock, so that inserting and removing executors need not wait for
      // the thread to end.
      retired->wait(static_cast<uint32_t>(mtk_event_c::Infinite));
      delete retired;
      continue;  // the next pass retires the next one, if any
    }
    pool->_dispatcher_event.wait(sleep_ms, true);
  }
}

// Queues each executor that has work due and returns how long the dispatcher may sleep. A wait of
// up to 5 ms counts as due: with waits of 3, 40 and 200 ms the first is queued and the result is
// 40.
uint32_t thread_pool_c::_add_ready_tasks() {
  ZKTR_ENTRY("thread_pool_c::_add_ready_tasks");
  uint32_t sleep_ms = static_cast<uint32_t>(mtk_event_c::Infinite);
  // The executors the workers run, looked up for each executor below.
  std::vector<const thread_pool_task_executor_c*> running;
  running.reserve(_threads.num());
  for (thread_pool_thread_c* w = _threads.first(); w; w = _threads.next(w))
    if (thread_pool_task_executor_c* e = w->current()) running.push_back(e);
  std::sort(running.begin(), running.end());
  // Ready executors move to the tail during the walk, so the number of steps is fixed beforehand;
  // otherwise the walk would meet them again.
  const size_t count = _executors.size();
  auto it = _executors.begin();
  for (size_t visited = 0; it != _executors.end() && visited < count; ++visited) {
    const auto following = std::next(it);
    thread_pool_task_executor_c* e = *it;
    // An executor that is queued or running is not asked, which keeps its tasks from running on
    // two workers at once.
    if (e->_queued || std::binary_search(running.begin(), running.end(), e)) {
      it = following;
      continue;
    }
    uint32_t wait_ms = 0;
    if (!e->has_waiting_tasks(&wait_ms)) {
      it = following;
      continue;
    }
    if (wait_ms > 5) {
      if (wait_ms < sleep_ms) sleep_ms = wait_ms;
      it = following;
      continue;
    }
    // Ready: to the tail, so that every executor gets its turn.
    e->_ready_at = _ready.insert(_ready.end(), e);
    e->_queued = true;
    // splice moves the node without invalidating iterators, so _at stays good for a later erase.
    // The next position was taken before, because after the move this node's successor is the end
    // of the list.
    _executors.splice(_executors.end(), _executors, it);
    it = following;
  }
  return sleep_ms;
}

// Gives ready executors to idle workers, then starts new workers, then picks at most one worker to
// retire. A worker returned is already off the list and told to stop; the caller must join and
// delete it.
thread_pool_c::thread_pool_thread_c* thread_pool_c::_dispatch_threads_for_tasks() {
  ZKTR_ENTRY("thread_pool_c::_dispatch_threads_for_tasks");
  for (thread_pool_thread_c* w = _threads.first(); w && !_ready.empty(); w = _threads.next(w)) {
    thread_pool_task_executor_c* e = _ready.front();
    // A busy worker refuses, and the executor stays at the front of the queue for the next worker.
    if (w->assign_executor(e)) {
      _ready.pop_front();
      e->_queued = false;
    }
  }
  // A worker for each ready executor left, up to the maximum: no later pass
  // may come before a worker ends.
  while (!_ready.empty() && _threads.num() < _max_threads) {
    utl_stream_c worker_name;
    // Numbered by the present count, so a number can come back: if "_0" of three workers is
    // retired, the next one made is "_2" again.
    worker_name << _name << "_" << static_cast<unsigned long long>(_threads.num());
    auto* w = new thread_pool_thread_c(worker_name.c_str(), this);
    _threads.append(w);
    thread_pool_task_executor_c* e = _ready.front();
    w->assign_executor(e);
    _ready.pop_front();
    e->_queued = false;
  }
  // With 4 workers, a pool with a minimum of 2 retires one; a pool without a minimum does so when
  // fewer than 4 executors are listed.
  bool retire = _keep_min ? _threads.num() > _min_threads : _threads.num() > _executors.size();
  if (!retire) return nullptr;
  for (thread_pool_thread_c* w = _threads.first(); w; w = _threads.next(w)) {
    if (w->is_busy()) continue;
    _threads.remove_current(w);
    w->stop();
    return w;
  }
  return nullptr;
}

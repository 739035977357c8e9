/*
 * Runs task objects on a thread of their own, in two forms: one takes tasks in posting order, the
 * other when a task's wait has run out. Callers append under _mutex and signal _cond; the loop
 * takes a task off the list under that lock and normally calls it without the lock. The result of
 * _call decides whether the task goes back or is given up. Suspension, termination and destruction
 * change the shared state under the same lock and wake the loop to look again. _gone points to a
 * flag on the loop's stack, through which a destructor run by a task stops the loop from touching
 * the object.
 */
#include "mtk/task_queue.h"

#include <time.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "thread_gate.h"

// ---- task_queue_item_c ----

task_queue_item_c::task_queue_item_c()
    : _done_event(nullptr), _repeat_on_fail(false), _processed(false) {}

task_queue_item_c::~task_queue_item_c() { delete _done_event; }

void task_queue_item_c::_set_processed() { _processed = true; }
void task_queue_item_c::_set_repeat_on_failure(bool repeat) { _repeat_on_fail = repeat; }
bool task_queue_item_c::_repeat_on_failure() { return _repeat_on_fail; }
// The queue calls this for a posted task it is through with, so the default needs a task made with
// new.
void task_queue_item_c::_destroy() { delete this; }
bool task_queue_item_c::_to_be_removed(const void*) { return false; }
bool task_queue_item_c::_user_condition(const void*) { return false; }
bool task_queue_item_c::is_processed() { return _processed; }
const char* task_queue_item_c::get_task_name() { return ""; }

// ---- task_queue_thread_c ----

struct task_queue_thread_c::queue_s {
  std::deque<task_queue_item_c*> items;
};

namespace {
// A queue leaves kRunning once and never comes back to it. With 3 tasks queued, kFinishing still
// calls each of them once, while kDropping releases them uncalled.
const uint8_t kRunning = 0;
const uint8_t kFinishing = 1;
const uint8_t kDropping = 0xFF;
}  // namespace

task_queue_thread_c::task_queue_thread_c(const char* name, bool with_not_busy_event)
    : mtk_thread_c(name, 0) {
  // The members must be ready before the thread starts, as the loop uses them at once.
  _setup(with_not_busy_event);
  _run_thread(&_task_queue_thread_entry, this);
}

// The unnamed parameter only selects this overload. No thread is started here, so tasks just pile
// up until _run_thread is called.
task_queue_thread_c::task_queue_thread_c(bool, const char* name, bool with_not_busy_event)
    : mtk_thread_c(name, 0) {
  _setup(with_not_busy_event);
}

void task_queue_thread_c::_setup(bool with_not_busy_event) {
  _queue = new queue_s;
  _not_busy = nullptr;
  if (with_not_busy_event) {
    _not_busy = new mtk_event_c;
    // Set means that no task is being run, so a wait before the first task returns at once.
    _not_busy->set();
  }
  _max_len = 0;
  _suspend_count = 0;
  _state = kRunning;
  _gone = nullptr;
}

task_queue_thread_c::~task_queue_thread_c() {
  // A task may delete the queue it runs on; waiting for the thread would then be waiting for
  // itself.
  bool on_queue_thread = _has_handle && is_same_thread(_thread_id);
  {
    mtk_mutex_lock_c l(_mutex);
    // An earlier terminate(true) keeps its effect: the remaining tasks are still run before the
    // wait below ends.
    if (_state == kRunning) {
      _state = kDropping;
      _cond.signal();
    }
  }
  if (on_queue_thread) {
    // Destroyed from a task or a hook: the loop never comes back to this
    // object, so what is still queued is released here.
    mtk_mutex_lock_c l(_mutex);
    while (!_queue->items.empty()) {
      task_queue_item_c* t = _queue->items.front();
      _queue->items.pop_front();
      _release(t);
    }
    if (_gone) *_gone = true;
  } else if (_has_handle) {
    wait(4294967295u);
  }
  delete _not_busy;
  delete _queue;
}

void task_queue_thread_c::_task_queue_thread_entry(void* obj) {
  static_cast<task_queue_thread_c*>(obj)->_task_queue_thread_function();
}

// The done event tells the two kinds of task apart: send_task makes one, post_task removes it.
// Once it is set the sender may free the task, so nothing may touch the task after that.
void task_queue_thread_c::_release(task_queue_item_c* task) {
  if (task->_done_event)
    mtk_detail::set_gated(*task->_done_event);  // the sender owns the task
  else
    task->_destroy();
}

// Returns false once the queue has left kRunning; the task is then untouched and still belongs to
// the caller.
bool task_queue_thread_c::_append_task(task_queue_item_c* task) {
  mtk_mutex_lock_c l(_mutex);
  if (_state != kRunning) return false;
  _queue->items.push_back(task);
  uint64_t len = _queue->items.size();
  if (len > _max_len) _max_len = len;
  // Only the step from empty to one task needs a signal: with more queued the loop is either busy
  // and will look again, or suspended and woken by resume.
  if (len == 1) _cond.signal();
  return true;
}

void task_queue_thread_c::_process_task(task_queue_item_c* task, bool run) {
  if (run) {
    // _call may destroy this queue, so the pointer to the flag is read beforehand. Afterwards no
    // member is used until the flag is known to be clear.
    bool* gone = _gone;
    if (task->_call()) {
      task->_set_processed();
    } else if (!(gone && *gone) && task->_repeat_on_failure() && _append_task(task)) {
      // The task is back at the end of the queue, behind those posted meanwhile, so it must not be
      // released.
      return;
    }
  }
  _release(task);
}

void task_queue_thread_c::_task_queue_thread_function() {
  bool gone = false;
  _gone = &gone;
  bool begun = _on_begin_task_queue_function();
  if (gone) return;
  // A refused start still enters the loop, so that waiting senders are woken, posted tasks
  // destroyed and the finish hook is run.
  if (!begun) {
    mtk_mutex_lock_c l(_mutex);
    _state = kDropping;
  }
  for (;;) {
    task_queue_item_c* task = nullptr;
    bool stop = false;
    _mutex.lock();
    if (_state != kRunning) {
      // Last pass: finishing runs each task once, dropping only releases.
      while (!_queue->items.empty()) {
        task_queue_item_c* t = _queue->items.front();
        _queue->items.pop_front();
        // The mutex is held here, and a failed task that wants repeating reaches _append_task,
        // which locks it again, so the mutex must be re-entrant. The append is refused in this
        // state and the task is released.
        _process_task(t, _state == kFinishing);
        if (gone) return;
      }
      stop = true;
    } else {
      // _state is part of the test so that terminate also ends the wait of a suspended queue.
      while (_state == kRunning && (_suspend_count != 0 || _queue->items.empty())) {
        // The loop counts on holding the lock only after a signaled result; after another one it
        // takes the lock again before reading shared fields.
        if (_cond.wait(mtk_event_c::Infinite) != mtk_event_signaled) _mutex.lock();
      }
      if (_state == kRunning) {
        task = _queue->items.front();
        _queue->items.pop_front();
        // Reset in the same locked step as the removal, so a caller that suspends and then waits
        // cannot miss this task.
        if (_not_busy) _not_busy->reset();
      }
    }
    _mutex.unlock();
    if (stop) break;
    if (task) {
      _process_task(task, true);
      if (gone) return;
      if (_not_busy) _not_busy->set();
    }
  }
  _on_finish_task_queue_function();
}

bool task_queue_thread_c::_on_begin_task_queue_function() { return true; }
void task_queue_thread_c::_on_finish_task_queue_function() {}

// On true the queue owns the task and may already have destroyed it; on false the caller keeps it.
bool task_queue_thread_c::post_task(task_queue_item_c* task) {
  if (!task) return false;
  // An event left from an earlier send would make _release wake a sender instead of destroying the
  // task.
  delete task->_done_event;
  task->_done_event = nullptr;
  return _append_task(task);
}

// Blocks until the task is released, be it run, dropped or removed, and the caller keeps ownership
// throughout. It must not be called on the queue thread, which would wait for work only it can do.
bool task_queue_thread_c::send_task(task_queue_item_c* task) {
  if (!task) return false;
  if (!task->_done_event) task->_done_event = new mtk_event_c;
  task->_done_event->reset();
  if (_append_task(task)) {
    task->_done_event->wait(mtk_event_c::Infinite);
    mtk_detail::pass_gate();
    task->_done_event->reset();
  }
  return task->is_processed();
}

// Does not wait for the thread to end. Only the first call counts: terminate(false) after
// terminate(true) changes nothing.
void task_queue_thread_c::terminate(bool run_remaining) {
  mtk_mutex_lock_c l(_mutex);
  if (_state != kRunning) return;
  _state = run_remaining ? kFinishing : kDropping;
  _cond.signal();
}

// Calls nest: after two suspends the queue goes on at the second resume. Once the count is raised
// under the lock no further task is taken, so the wait covers just the one in progress.
void task_queue_thread_c::suspend_temporary(bool wait_idle) {
  bool was_running;
  {
    mtk_mutex_lock_c l(_mutex);
    was_running = _state == kRunning;
    if (was_running) ++_suspend_count;
  }
  // On the queue thread the task in progress is the caller: waiting for it
  // would never end.
  if (was_running && wait_idle && _not_busy && !is_same_thread(_thread_id))
    _not_busy->wait(mtk_event_c::Infinite);
}

// Waits for the task in progress, not for an empty queue: it may return with others still queued.
void task_queue_thread_c::wait_idle() {
  if (_not_busy && !is_same_thread(_thread_id)) _not_busy->wait(mtk_event_c::Infinite);
}

void task_queue_thread_c::resume() {
  mtk_mutex_lock_c l(_mutex);
  if (_state != kRunning) return;
  if (_suspend_count > 0) --_suspend_count;
  if (_suspend_count == 0) _cond.signal();
}

// Looks at queued tasks only, not at the one being run. A sender waiting for a removed task is
// woken by _release.
void task_queue_thread_c::throw_removed_items(const void* key) {
  mtk_mutex_lock_c l(_mutex);
  if (_state != kRunning) return;
  auto& q = _queue->items;
  for (auto it = q.begin(); it != q.end();) {
    if ((*it)->_to_be_removed(key)) {
      task_queue_item_c* t = *it;
      it = q.erase(it);
      _release(t);
    } else {
      ++it;
    }
  }
}

uint64_t task_queue_thread_c::check_user_defined_condition(const void* key) {
  mtk_mutex_lock_c l(_mutex);
  if (_state != kRunning) return 0;
  uint64_t n = 0;
  for (task_queue_item_c* t : _queue->items)
    if (t->_user_condition(key)) ++n;
  return n;
}

uint64_t task_queue_thread_c::queue_length() {
  mtk_mutex_lock_c l(_mutex);
  return _queue->items.size();
}

// A high-water mark that never goes down; a task put back for another try counts like a new one.
uint64_t task_queue_thread_c::max_queue_len() {
  mtk_mutex_lock_c l(_mutex);
  return _max_len;
}

bool task_queue_thread_c::is_terminated() {
  mtk_mutex_lock_c l(_mutex);
  return _state != kRunning;
}

bool task_queue_thread_c::is_suspended() { return _suspend_count > 0; }

// ---- timed_task_queue_item_c ----

timed_task_queue_item_c::timed_task_queue_item_c(int64_t seconds)
    : _timeout(seconds * 1000), _time_to_wait(seconds * 1000) {}

timed_task_queue_item_c::~timed_task_queue_item_c() = default;

void timed_task_queue_item_c::_destroy() { delete this; }

// The wait stops at 0: with 500 ms elapsed, 800 left become 300 and 300 left become 0.
void timed_task_queue_item_c::_decrease_time_to_wait(int64_t ms) {
  _time_to_wait = ms >= _time_to_wait ? 0 : _time_to_wait - ms;
}

// ---- timed_task_queue_thread_c ----

struct timed_task_queue_thread_c::queue_s {
  std::vector<timed_task_queue_item_c*> items;  // ascending time to wait
};

timed_task_queue_thread_c::timed_task_queue_thread_c(const char* name) : mtk_thread_c(name, 0) {
  _setup();
  _run_thread(&_timed_task_queue_thread_entry, this);
}

timed_task_queue_thread_c::timed_task_queue_thread_c(bool, const char* name)
    : mtk_thread_c(name, 0) {
  _setup();
}

void timed_task_queue_thread_c::_setup() {
  _queue = new queue_s;
  _last_update = time_in_msec();
  _suspend_count = 0;
  _terminated = 0;
  _gone = nullptr;
}

timed_task_queue_thread_c::~timed_task_queue_thread_c() {
  bool on_queue_thread = _has_handle && is_same_thread(_thread_id);
  {
    mtk_mutex_lock_c l(_mutex);
    if (!_terminated) {
      _terminated = 1;
      _cond.signal();
    }
  }
  if (on_queue_thread) {
    // Destroyed from a task: the loop never comes back to this object.
    _destroy_queued();
    if (_gone) *_gone = true;
  } else if (_has_handle) {
    wait(4294967295u);
  }
  delete _queue;
}

int64_t timed_task_queue_thread_c::time_in_msec() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void timed_task_queue_thread_c::_timed_task_queue_thread_entry(void* obj) {
  static_cast<timed_task_queue_thread_c*>(obj)->_timed_task_queue_thread_function();
}

// _mutex must be held. Waits are relative to _last_update, so the elapsed time is taken off the
// queued tasks before the new one goes in, which would otherwise pay for time before it was
// posted. Waits of 200 and 900, 150 ms elapsed and a new wait of 500 give 50, 500, 750.
void timed_task_queue_thread_c::_update_task_list(timed_task_queue_item_c* task) {
  int64_t now = time_in_msec();
  int64_t elapsed = now - _last_update;
  _last_update = now;
  auto& q = _queue->items;
  for (timed_task_queue_item_c* t : q) t->_decrease_time_to_wait(elapsed);
  if (!task) return;
  task->_reset_time_to_wait();
  // Strictly greater, so a task goes behind those with an equal wait.
  auto later = std::find_if(q.begin(), q.end(), [&](timed_task_queue_item_c* t) {
    return t->_time_to_wait > task->_time_to_wait;
  });
  q.insert(later, task);
}

void timed_task_queue_thread_c::_destroy_queued() {
  mtk_mutex_lock_c l(_mutex);
  std::vector<timed_task_queue_item_c*> items;
  // The list is emptied first, so code run by a task's destruction finds no pointer to a destroyed
  // task in it.
  items.swap(_queue->items);
  for (timed_task_queue_item_c* t : items) t->_destroy();
}

void timed_task_queue_thread_c::_timed_task_queue_thread_function() {
  bool gone = false;
  _gone = &gone;
  {
    mtk_mutex_lock_c l(_mutex);
    _last_update = time_in_msec();
  }
  timed_task_queue_item_c* task = nullptr;
  for (;;) {
    _mutex.lock();
    _update_task_list(task);  // a task that asked to run again goes back with its full wait
    task = nullptr;
    auto& q = _queue->items;
    while (!_terminated) {
      int64_t timeout =
          q.empty() || _suspend_count > 0 ? mtk_event_c::Infinite : q.front()->_time_to_wait;
      mtk_event_err_t r = _cond.wait(timeout);
      // A signal means that the head, the suspension or _terminated may have changed, so the
      // timeout is worked out anew.
      if (r == mtk_event_signaled) continue;
      _mutex.lock();
      if (r != mtk_event_timeout || q.empty() || _suspend_count > 0) continue;
      // A task posted just as the wait ran out may now be at the head; it is
      // taken only once its own wait is over.
      _update_task_list(nullptr);
      if (q.front()->_time_to_wait > 0) continue;
      task = q.front();
      q.erase(q.begin());
      break;
    }
    bool terminated = _terminated;
    _mutex.unlock();
    // A task taken just as terminate came in is not run. It is no longer in the list, so it is
    // destroyed separately.
    if (terminated) {
      _destroy_queued();
      if (task) task->_destroy();
      return;
    }
    if (task) {
      bool again = task->_call();
      // The destructor took care of the queued tasks but not of this one, so it ends here even if
      // it asked to run again.
      if (gone) {
        task->_destroy();
        return;
      }
      if (!again) {
        task->_destroy();
        task = nullptr;
      }
    }
  }
}

bool timed_task_queue_thread_c::post_task(timed_task_queue_item_c* task) {
  if (!task) return false;
  mtk_mutex_lock_c l(_mutex);
  if (_terminated) return false;
  _update_task_list(task);
  // The new task may be due before the one being waited for, so the loop must work out its timeout
  // again. While suspended it has no timed wait to shorten.
  if (_suspend_count == 0) _cond.signal();
  return true;
}

void timed_task_queue_thread_c::terminate() {
  mtk_mutex_lock_c l(_mutex);
  if (_terminated) return;
  _terminated = 1;
  _cond.signal();
}

void timed_task_queue_thread_c::suspend_temporary() {
  mtk_mutex_lock_c l(_mutex);
  if (_terminated) return;
  if (_suspend_count++ == 0) {
    _update_task_list(nullptr);
    _cond.signal();
  }
}

// Waits run on during a suspension: a task with 3000 ms left, held up for 5000 ms, is due at once
// here.
void timed_task_queue_thread_c::resume() {
  mtk_mutex_lock_c l(_mutex);
  if (_terminated || _suspend_count <= 0) return;
  if (--_suspend_count == 0) {
    _update_task_list(nullptr);
    _cond.signal();
  }
}

uint64_t timed_task_queue_thread_c::queue_length() {
  mtk_mutex_lock_c l(_mutex);
  return _queue->items.size();
}

bool timed_task_queue_thread_c::is_terminated() { return _terminated != 0; }

bool timed_task_queue_thread_c::is_suspended() { return _suspend_count > 0; }

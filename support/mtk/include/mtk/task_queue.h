// Threads that serve a first-in, first-out queue of task objects, and the
// timed variant that runs each task when its delay has passed.
#pragma once
#include <atomic>
#include <cstdint>

#include "mtk/rwlock.h"
#include "mtk/sync.h"
#include "mtk/thread.h"

class task_queue_thread_c;

// A task: derive, implement _call. Posted tasks belong to the queue, which
// destroys them through _destroy; sent tasks stay the sender's.
class task_queue_item_c {
 public:
  task_queue_item_c();

  virtual void _set_processed();
  virtual void _set_repeat_on_failure(bool repeat);
  virtual bool _repeat_on_failure();
  virtual void _destroy();
  virtual bool _to_be_removed(const void* key);
  virtual bool _user_condition(const void* key);
  // The work; true on success.
  virtual bool _call() = 0;
  virtual ~task_queue_item_c();
  virtual bool is_processed();
  virtual const char* get_task_name();

  task_queue_item_c(const task_queue_item_c&) = delete;
  task_queue_item_c& operator=(const task_queue_item_c&) = delete;

 private:
  friend class task_queue_thread_c;
  mtk_event_c* _done_event;  // only while sent
  bool _repeat_on_fail;
  bool _processed;
};

class task_queue_thread_c : public mtk_thread_c {
 public:
  // Starts the queue thread; the creator's application id is inherited.
  task_queue_thread_c(const char* name, bool with_not_busy_event);
  ~task_queue_thread_c() override;

  // Queues the task for the queue to run and destroy. False (the task stays
  // the caller's) for null or once the queue is terminated.
  bool post_task(task_queue_item_c* task);
  // Queues the task and waits until it has been run or released; the task
  // stays the caller's. Returns its processed flag. Not on the queue thread.
  bool send_task(task_queue_item_c* task);
  // Stops accepting tasks; queued ones are run once (true) or released unrun.
  void terminate(bool run_remaining);
  // Holds the queue; with wait, also until the task in progress has ended
  // (only with the not-busy event).
  void suspend_temporary(bool wait);
  // Until the task in progress has ended (only with the not-busy event; at
  // once on the queue thread).
  void wait_idle();
  void resume();
  // Releases unrun every queued task whose _to_be_removed(key) is true.
  void throw_removed_items(const void* key);
  // Number of queued tasks whose _user_condition(key) is true.
  uint64_t check_user_defined_condition(const void* key);
  uint64_t queue_length();
  uint64_t max_queue_len();
  bool is_terminated();
  bool is_suspended();

 protected:
  // Builds without starting; start with _run_thread(_task_queue_thread_entry, this).
  task_queue_thread_c(bool not_started, const char* name, bool with_not_busy_event);
  static void _task_queue_thread_entry(void* obj);
  // The condition hands the mutex back only when signalled: the analysis cannot follow it.
  void _task_queue_thread_function() NO_THREAD_SAFETY_ANALYSIS;

  virtual bool _on_begin_task_queue_function();
  virtual void _on_finish_task_queue_function();

  bool _append_task(task_queue_item_c* task);
  void _process_task(task_queue_item_c* task, bool run);

 private:
  struct queue_s;
  void _setup(bool with_not_busy_event);
  // Hands a task back without running it again: wakes its sender or destroys it.
  static void _release(task_queue_item_c* task);

  queue_s* _queue;
  mtk_mutex_c _mutex;
  mtk_condition_c _cond{_mutex};
  mtk_event_c* _not_busy;
  uint64_t _max_len;
  std::atomic<int32_t> _suspend_count;
  uint8_t _state;  // 0 running, 1 finishing, 0xFF dropping
  // Set by the queue loop: the destructor running on the queue thread marks
  // it, so the loop stops touching the object.
  bool* _gone;
};

// A timed task: runs once its delay has passed, and again after the same
// delay for as long as _call returns true.
class timed_task_queue_item_c {
 public:
  explicit timed_task_queue_item_c(int64_t seconds);

  virtual void _destroy();
  // The work; true to run again after the timeout, false when finished.
  virtual bool _call() = 0;
  virtual ~timed_task_queue_item_c();

  timed_task_queue_item_c(const timed_task_queue_item_c&) = delete;
  timed_task_queue_item_c& operator=(const timed_task_queue_item_c&) = delete;

  int64_t timeout_msec() const { return _timeout; }
  int64_t timeout_sec() const { return _timeout / 1000; }
  int64_t time_to_wait() const { return _time_to_wait; }

 protected:
  friend class timed_task_queue_thread_c;
  void _reset_time_to_wait() { _time_to_wait = _timeout; }
  void _decrease_time_to_wait(int64_t ms);

  int64_t _timeout;
  int64_t _time_to_wait;
};

class timed_task_queue_thread_c : public mtk_thread_c {
 public:
  explicit timed_task_queue_thread_c(const char* name);
  ~timed_task_queue_thread_c() override;

  // Milliseconds since 1970.
  static int64_t time_in_msec();

  // False for null or once terminated (the task stays the caller's).
  bool post_task(timed_task_queue_item_c* task);
  // Queued tasks are destroyed unrun.
  void terminate();
  void suspend_temporary();
  void resume();
  uint64_t queue_length();
  bool is_terminated();
  bool is_suspended();

 protected:
  timed_task_queue_thread_c(bool not_started, const char* name);
  static void _timed_task_queue_thread_entry(void* obj);
  // The condition hands the mutex back only when signalled: the analysis cannot follow it.
  void _timed_task_queue_thread_function() NO_THREAD_SAFETY_ANALYSIS;
  // Brings every wait up to date and queues task (if any) with its full timeout.
  void _update_task_list(timed_task_queue_item_c* task);

 private:
  struct queue_s;
  void _setup();
  void _destroy_queued();

  queue_s* _queue;
  mtk_mutex_c _mutex;
  mtk_condition_c _cond{_mutex};
  int64_t _last_update;
  std::atomic<int32_t> _suspend_count;
  std::atomic<uint8_t> _terminated;
  bool* _gone;
};

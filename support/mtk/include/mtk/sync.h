// Critical sections, scoped locks, counters, events and the countdown semaphore.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "mtk/thread_annotations.h"

// Result of every wait on an event or condition.
enum mtk_event_err_t { mtk_event_timeout = 0, mtk_event_signaled = 1, mtk_event_failed = 2 };

// A recursive critical section that can remember its owner thread and count
// re-entries; with owner tracking the owner enters the underlying section once.
// Recursive: new code takes mtk_plain_mutex_c (mtk/mutex.h).
class CAPABILITY("mutex") mtk_crit_section_c {
 public:
  explicit mtk_crit_section_c(bool owner_tracking = false);
  virtual ~mtk_crit_section_c();
  mtk_crit_section_c(const mtk_crit_section_c&) = delete;
  mtk_crit_section_c& operator=(const mtk_crit_section_c&) = delete;

  bool enter() ACQUIRE();
  // Enters only when no other thread holds the section.
  bool try_enter() TRY_ACQUIRE(true);
  bool leave() RELEASE();

  bool owner_tracking() const { return _owner_tracking; }
  uint32_t owner_thread_id() const { return _owner.load(std::memory_order_relaxed); }
  int depth() const { return _depth; }

 private:
  // enter (wait) and try_enter (no wait).
  bool _enter(bool wait);
  bool _lock(bool wait);

  std::recursive_mutex _cs;
  bool _owner_tracking;
  std::atomic<uint32_t> _owner{0};
  int _depth = 0;
};

// Scoped lock on a critical section; a null section holds nothing. Neither
// copied nor moved: each hold is left exactly once, by its own scope.
class SCOPED_CAPABILITY mtk_lock_c {
 public:
  explicit mtk_lock_c(mtk_crit_section_c* cs) ACQUIRE(cs);
  ~mtk_lock_c() RELEASE();
  mtk_lock_c(const mtk_lock_c&) = delete;
  mtk_lock_c& operator=(const mtk_lock_c&) = delete;
  explicit operator bool() const { return _locked; }

 private:
  mtk_crit_section_c* _cs;
  bool _locked;
};

// A copy of what cs guards, taken under it: the body of a one-line locked getter.
template <class T>
T mtk_locked_copy(mtk_crit_section_c* cs, const T& value) {
  mtk_lock_c l(cs);
  return value;
}

// An integer guarded by its own critical section.
class mtk_ref_counter_c {
 public:
  mtk_ref_counter_c() = default;
  virtual ~mtk_ref_counter_c() = default;
  mtk_ref_counter_c& operator=(int v);
  bool operator==(int v);
  int operator++();
  int operator--();
  int increase(int n);
  int decrease(int n);
  int get_counter();

 private:
  mtk_crit_section_c _cs;
  int _counter GUARDED_BY(_cs) = 0;
};

// A manual-reset event.
class mtk_event_c {
 public:
  static const int64_t Infinite;  // 4294967295: wait without limit

  mtk_event_c();
  virtual ~mtk_event_c();
  mtk_event_c(const mtk_event_c&) = delete;
  mtk_event_c& operator=(const mtk_event_c&) = delete;

  // The event's handle: stands for the event in multi-object waits.
  operator void*() { return this; }

  bool set();
  bool reset();
  // True when a wait with time-out 0 would succeed; the state is kept.
  bool signaled();
  // Only the low 32 bits of the time-out count; Infinite waits without limit.
  mtk_event_err_t wait(int64_t timeout_ms, bool reset = false);

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _state = false;
};

// An event shared by several holders; the last unuse deletes it.
class thread_sync_event_c : public mtk_event_c {
 public:
  thread_sync_event_c();
  void use();
  void unuse();
  int use_count();

 private:
  ~thread_sync_event_c() override = default;
  mtk_crit_section_c _cs{true};
  int _uses GUARDED_BY(_cs) = 1;
};

// A countdown counter: begin sets the count, decreases lower it, and waiters
// wait until it reaches zero.
class mtk_semaphore_c {
 public:
  static const uint32_t Decrease_Any;  // 4294967295: bring the count to 0
  static const int64_t Infinite;

  mtk_semaphore_c();
  virtual ~mtk_semaphore_c();

  bool begin(uint32_t n);
  // False, and nothing counted, at 0: the caller gives back only what it counted.
  bool increase_counter(uint32_t n);
  // Counts n more whatever the count is, beginning it at 0: units still held
  // by others stay theirs.
  void add(uint32_t n);
  bool decrease_counter(uint32_t n);
  uint32_t current_counter();
  // 0 when the count is (or becomes) 0, 1 on time-out, -1 when the wait fails.
  int wait(int64_t timeout_ms);

 private:
  mtk_crit_section_c _cs;
  uint32_t _count GUARDED_BY(_cs) = 0;
  mtk_event_c _zero;
};

namespace mtk_detail {
// Milliseconds of a time-out as the waits see it: low 32 bits, all ones infinite.
inline bool is_infinite(int64_t timeout_ms) {
  return static_cast<uint32_t>(timeout_ms) == 0xFFFFFFFFu;
}
}  // namespace mtk_detail

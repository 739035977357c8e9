/*
 * Provides the locks, counters and events that threads coordinate with. mtk_lock_c pairs enter and
 * leave of a critical section over a scope, and the counters and the semaphore do their work under
 * it. The semaphore counts outstanding work and mirrors "count is zero" in an event that it
 * changes while holding its section; waiters block on that event without holding the section.
 */
#include "mtk/sync.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/thread_id.h"

const int64_t mtk_event_c::Infinite = 4294967295LL;
const uint32_t mtk_semaphore_c::Decrease_Any = 4294967295u;
const int64_t mtk_semaphore_c::Infinite = 4294967295LL;

// ---- mtk_crit_section_c ----

mtk_crit_section_c::mtk_crit_section_c(bool owner_tracking) : _owner_tracking(owner_tracking) {}

mtk_crit_section_c::~mtk_crit_section_c() = default;

bool mtk_crit_section_c::enter() { return _enter(true); }

bool mtk_crit_section_c::try_enter() { return _enter(false); }

bool mtk_crit_section_c::_enter(bool wait) {
  if (!_owner_tracking) return _lock(wait);
  // Relaxed order is enough here: a thread can read its own id only if it stored it itself, and
  // _depth is touched only by the thread holding the lock.
  uint32_t me = plat::current_thread_id();
  // The owner entering again only counts.
  if (_owner.load(std::memory_order_relaxed) != me) {
    if (!_lock(wait)) return false;
    _owner.store(me, std::memory_order_relaxed);
  }
  ++_depth;
  return true;
}

bool mtk_crit_section_c::_lock(bool wait) {
  if (!wait) return _cs.try_lock();
  _cs.lock();
  return true;
}

bool mtk_crit_section_c::leave() {
  if (_owner_tracking && _owner.load(std::memory_order_relaxed) == plat::current_thread_id()) {
    // After two enters the depth is 2: the first leave makes it 1 and keeps the lock, the second
    // makes it 0 and goes on to unlock.
    if (_depth-- != 1) return true;
    // Cleared before the unlock; afterwards it could wipe out the id of the next owner.
    _owner.store(0, std::memory_order_relaxed);
  }
  _cs.unlock();
  return true;
}

// ---- mtk_lock_c ----

mtk_lock_c::mtk_lock_c(mtk_crit_section_c* cs) : _cs(cs), _locked(false) {
  // A null section gives a guard that locks nothing, and the destructor then leaves nothing.
  if (_cs) {
    _cs->enter();
    _locked = true;
  }
}

mtk_lock_c::~mtk_lock_c() {
  if (_locked) _cs->leave();
}

// ---- mtk_ref_counter_c ----

mtk_ref_counter_c& mtk_ref_counter_c::operator=(int v) {
  mtk_lock_c l(&_cs);
  _counter = v;
  return *this;
}

bool mtk_ref_counter_c::operator==(int v) {
  mtk_lock_c l(&_cs);
  return _counter == v;
}

int mtk_ref_counter_c::operator++() { return increase(1); }
int mtk_ref_counter_c::operator--() { return decrease(1); }

// Returns the value this very call produced; a separate get_counter() might already include
// another thread's change.
int mtk_ref_counter_c::increase(int n) {
  mtk_lock_c l(&_cs);
  return _counter += n;
}

int mtk_ref_counter_c::decrease(int n) {
  mtk_lock_c l(&_cs);
  return _counter -= n;
}

int mtk_ref_counter_c::get_counter() {
  mtk_lock_c l(&_cs);
  return _counter;
}

// ---- mtk_event_c ----

mtk_event_c::mtk_event_c() = default;
mtk_event_c::~mtk_event_c() = default;

bool mtk_event_c::set() {
  // Notify under the lock: a woken waiter may destroy the event at once.
  std::lock_guard<std::mutex> g(_m);
  _state = true;
  _cv.notify_all();
  return true;
}

bool mtk_event_c::reset() {
  std::lock_guard<std::mutex> g(_m);
  _state = false;
  return true;
}

bool mtk_event_c::signaled() {
  std::lock_guard<std::mutex> g(_m);
  return _state;
}

mtk_event_err_t mtk_event_c::wait(int64_t timeout_ms, bool reset_after) {
  std::unique_lock<std::mutex> g(_m);
  if (mtk_detail::is_infinite(timeout_ms)) {
    _cv.wait(g, [this] { return _state; });
  } else {
    // On the one clock: a test clock's advance past the deadline ends the wait.
    const int64_t deadline = plat::clock().mono_ms() + static_cast<uint32_t>(timeout_ms);
    // A timeout returns without touching _state, even when reset_after was asked for.
    if (!plat::wait_until(_cv, g, deadline, [this] { return _state; })) return mtk_event_timeout;
  }
  // Still under _m, so one set() can satisfy a single resetting waiter: those that look later find
  // _state false and keep waiting.
  if (reset_after) _state = false;
  return mtk_event_signaled;
}

// ---- thread_sync_event_c ----

thread_sync_event_c::thread_sync_event_c() = default;

void thread_sync_event_c::use() {
  mtk_lock_c l(&_cs);
  ++_uses;
}

void thread_sync_event_c::unuse() {
  int left;
  {
    mtk_lock_c l(&_cs);
    left = --_uses;
  }
  // Deleted only after the guard's block has ended, as the guard still has to leave _cs. The
  // object must come from new, and the caller may not use it after its last unuse().
  if (left <= 0) delete this;
}

int thread_sync_event_c::use_count() {
  mtk_lock_c l(&_cs);
  return _uses;
}

// ---- mtk_semaphore_c ----

mtk_semaphore_c::mtk_semaphore_c() { _zero.set(); }

mtk_semaphore_c::~mtk_semaphore_c() {
  // Let a thread still inside an operation finish before the section goes.
  _cs.enter();
  _cs.leave();
}

bool mtk_semaphore_c::begin(uint32_t n) {
  mtk_lock_c l(&_cs);
  // Starts a round only from zero, whereas increase_counter works only above zero and add accepts
  // both.
  if (_count != 0 || n == 0) return false;
  _count = n;
  _zero.reset();
  return true;
}

bool mtk_semaphore_c::increase_counter(uint32_t n) {
  mtk_lock_c l(&_cs);
  if (_count == 0) return false;
  _count += n;
  return true;
}

void mtk_semaphore_c::add(uint32_t n) {
  mtk_lock_c l(&_cs);
  if (n == 0) return;
  if (_count == 0) _zero.reset();
  _count += n;
}

// From a count of 5, n = 2 leaves 3, n = 9 returns false and leaves 5, and Decrease_Any leaves 0.
// At 0 the call succeeds and changes nothing.
bool mtk_semaphore_c::decrease_counter(uint32_t n) {
  mtk_lock_c l(&_cs);
  bool ok = true;
  if (_count == 0) {
  } else if (n == Decrease_Any) {
    _count = 0;
  } else if (n <= _count) {
    _count -= n;
  } else {
    ok = false;
  }
  if (_count == 0) _zero.set();
  return ok;
}

uint32_t mtk_semaphore_c::current_counter() {
  mtk_lock_c l(&_cs);
  return _count;
}

// Waits for the count to reach zero, not for a free slot. The event is not reset, so other waiters
// pass too, and a semaphore that was never begun returns 0 at once.
int mtk_semaphore_c::wait(int64_t timeout_ms) {
  switch (_zero.wait(timeout_ms, false)) {
    case mtk_event_signaled: return 0;
    case mtk_event_timeout: return 1;
    default: return -1;
  }
}

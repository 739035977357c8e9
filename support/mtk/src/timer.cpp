/*
 * Calls back at set times in two ways. Timer objects share one main timer, created with the first
 * of them, whose thread works through a list sorted by due second and calls _on_timer under the
 * list's lock. It stays until shut_down_main_timer finds no timer object alive. A waitable timer
 * has a thread of its own that calls a plain function at a fixed period, optionally beginning at a
 * time of day. In both, state is changed first and an event set afterwards, so the woken thread
 * sees the change.
 */
#include "mtk/timer.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "mtk/mix.h"
#include "platform/thread_id.h"

namespace {
// As a period it means no time limit; the main timer uses it as the due second of an empty list.
const int64_t kNoPeriod = 4294967295LL;

int64_t now_sec() { return static_cast<int64_t>(::time(nullptr)); }

// Timer objects alive; counted under the creation lock.
uint64_t g_live_timers = 0;
}  // namespace

// ---- mtk_timer_c ----

mtk_main_timer_c* mtk_timer_c::_main_timer = nullptr;
mtk_crit_section_c mtk_timer_c::_main_timer_creation_cs(false);

mtk_timer_c::mtk_timer_c() {
  // One lock covers the count and the creation, so shut_down_main_timer cannot remove the main
  // timer between the two.
  mtk_lock_c l(&_main_timer_creation_cs);
  ++g_live_timers;
  if (!__atomic_load_n(&_main_timer, __ATOMIC_ACQUIRE))
    __atomic_store_n(&_main_timer, new mtk_main_timer_c, __ATOMIC_RELEASE);
}

mtk_timer_c::~mtk_timer_c() {
  // Done while this object still counts as alive; otherwise shut_down_main_timer could delete the
  // main timer in use here.
  _reset_all_timers();
  mtk_lock_c l(&_main_timer_creation_cs);
  --g_live_timers;
}

bool mtk_timer_c::shut_down_main_timer() {
  mtk_main_timer_c* main = nullptr;
  {
    mtk_lock_c l(&_main_timer_creation_cs);
    if (g_live_timers) return false;
    // Null makes the next timer object create a new main timer.
    main = __atomic_exchange_n(&_main_timer, nullptr, __ATOMIC_ACQ_REL);
  }
  delete main;  // joins the thread, outside the lock
  return true;
}

void mtk_timer_c::_on_timer(uint32_t, int64_t, void*) {}

uint32_t mtk_timer_c::set_timer(int64_t seconds, void* user) {
  return _main_timer->add_timer(now_sec() + seconds, this, user);
}

void mtk_timer_c::reset_timer(uint32_t timer_id) { _main_timer->reset_timer(timer_id); }

// The callbacks run under the list's lock: taking it waits for one running.
void mtk_timer_c::_reset_all_timers() { _main_timer->reset_timer(this); }

// ---- mtk_main_timer_c ----

struct mtk_main_timer_c::list_s {
  std::vector<timer_entry_s*> items;  // ascending due time

  // Deletes the entries pick chooses.
  template <class P>
  void drop(P pick) {
    // remove_if asks about each entry once, so each is deleted once at most; the pointers left
    // behind its result are erased unread.
    auto gone = [&](timer_entry_s* e) {
      if (!pick(e)) return false;
      delete e;
      return true;
    };
    items.erase(std::remove_if(items.begin(), items.end(), gone), items.end());
  }
};

mtk_main_timer_c::mtk_main_timer_c()
    : _lock(false), _entries(new list_s), _thread(nullptr), _next_id(0), _stop(0) {
  // Started last, as the thread uses the other members at once.
  _thread = new mtk_thread_c(&_timer_thread_entry, this, "Timer thread", 0);
}

mtk_main_timer_c::~mtk_main_timer_c() {
  _stop = 1;
  _wake.set();
  if (!mtk_thread_c::is_same_thread(_thread->thread_id())) _thread->wait(4294967295u);
  delete _thread;
  // Entries that have not come due are freed without a call.
  for (timer_entry_s* e : _entries->items) delete e;
  delete _entries;
}

uint32_t mtk_main_timer_c::add_timer(int64_t due_time, mtk_timer_c* timer, void* user) {
  mtk_lock_c l(&_lock);
  auto* e = new timer_entry_s{_next_id, timer, due_time, user};
  auto& q = _entries->items;
  // Strictly greater, so equal due seconds keep the order in which they were added.
  auto later = std::find_if(q.begin(), q.end(), [&](timer_entry_s* x) { return x->due > due_time; });
  q.insert(later, e);
  _wake.set();
  // Identifiers begin at 0, so 0 is a real timer and no mark for none.
  return _next_id++;
}

void mtk_main_timer_c::reset_timer(uint32_t timer_id) {
  mtk_lock_c l(&_lock);
  _entries->drop([&](timer_entry_s* e) { return e->id == timer_id; });
}

void mtk_main_timer_c::reset_timer(mtk_timer_c* timer) {
  mtk_lock_c l(&_lock);
  _entries->drop([&](timer_entry_s* e) { return e->timer == timer; });
}

void mtk_main_timer_c::stop() {
  _stop = 1;
  _wake.set();
}

void mtk_main_timer_c::_timer_thread_entry(void* obj) {
  auto* self = static_cast<mtk_main_timer_c*>(obj);
  for (;;) {
    int64_t now = now_sec();
    int64_t next;
    {
      mtk_lock_c l(&self->_lock);
      auto& q = self->_entries->items;
      while (!q.empty() && q.front()->due <= now) {
        // Out of the list before the callback, which may reset its own
        // identifier or destroy its timer object.
        timer_entry_s* e = q.front();
        q.erase(q.begin());
        // The callback may come back into reset_timer, which takes _lock on this same thread, so
        // the lock must be re-entrant.
        e->timer->_on_timer(e->id, e->due, e->user);
        delete e;
      }
      // An entry 30 seconds off gives a wait of 30 ms, one 2 seconds off a wait of 2 ms. add_timer
      // cuts a longer wait short through _wake.
      next = q.empty() ? kNoPeriod : q.front()->due;
    }
    // Seconds to go, used as milliseconds: the list is checked more and more
    // often as the due second approaches, so entries fire early in it.
    self->_wake.wait(next - now, true);
    if (self->_stop) return;
  }
}

// ---- mtk_waitable_timer_c ----

mtk_waitable_timer_c::mtk_waitable_timer_c(mtk_thread_func_t fn, const void* arg,
                                           int64_t period_sec, const char* thread_name,
                                           const daily_time_c* start_time, bool compensate)
    : _thread(nullptr),
      _fn(fn),
      _arg(arg),
      _period(period_sec),
      _stop_event(new mtk_event_c),
      _timer_event(new mtk_event_c),
      _start_time(start_time ? start_time->total_num_seconds() : -1),
      _compensate(compensate) {
  _thread = new mtk_thread_c(&_thread_entry, this, thread_name, 0);
}

mtk_waitable_timer_c::~mtk_waitable_timer_c() {
  // The thread sleeps on _timer_event and tests _stop_event once awake, so _stop_event has to be
  // set first.
  _stop_event->set();
  _timer_event->set();
  if (!mtk_thread_c::is_same_thread(_thread->thread_id())) _thread->wait(4294967295u);
  delete _thread;
  delete _stop_event;
  delete _timer_event;
}

void mtk_waitable_timer_c::_thread_entry(void* obj) {
  auto* self = static_cast<mtk_waitable_timer_c*>(obj);
  void* arg = const_cast<void*>(self->_arg);
  // Start of the last call, on the monotonic clock in milliseconds.
  uint64_t last_run;
  // -1 stands for no start time; the first call then comes a period after the thread began.
  if (self->_start_time != -1) {
    int64_t t = static_cast<int64_t>(::time(nullptr));
    struct tm lt {};
    mix_n::localtime_r(&t, &lt);
    int64_t now_of_day = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
    int64_t wait_sec = self->_start_time - now_of_day;
    // The time has passed today, so tomorrow's is meant: a start at 5400 (01:30) seen at 82800
    // (23:00) gives -77400 + 86400 = 9000 seconds.
    if (self->_start_time < now_of_day) wait_sec += 86400;
    self->_timer_event->wait(wait_sec * 1000, true);
    if (self->_stop_event->signaled()) return;
    last_run = plat::tick_ms();
    self->_fn(arg);
  } else {
    last_run = plat::tick_ms();
  }
  for (;;) {
    if (self->_period == kNoPeriod) {
      self->_timer_event->wait(mtk_event_c::Infinite, true);
    } else {
      // Kept to 32 bits, which holds periods up to 4294967 seconds. Compensation takes off the
      // time since the last call began: with a period of 10 s and a call of 3 s the wait is 7000
      // ms, without it 10000.
      int64_t remaining_ms = static_cast<uint32_t>(self->_period * 1000);
      if (self->_compensate)
        remaining_ms -= static_cast<int64_t>(plat::tick_ms() - last_run);
      // A compensated call that outlasts its period is followed by the next at once, but missed
      // periods are not made up, as last_run starts afresh. This path skips the wait, so it needs
      // its own stop test.
      if (remaining_ms <= 0) {
        if (self->_stop_event->signaled()) return;
        last_run = plat::tick_ms();
        self->_fn(arg);
        continue;
      }
      self->_timer_event->wait(remaining_ms, true);
    }
    // Whatever ended the wait, time or event, leads to a call unless a stop was asked for.
    if (self->_stop_event->signaled()) return;
    last_run = plat::tick_ms();
    self->_fn(arg);
  }
}

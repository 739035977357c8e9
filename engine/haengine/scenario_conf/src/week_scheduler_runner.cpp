#include "scenario_conf/week_scheduler_runner.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "mtk/mix.h"
#include "mtk/thread.h"
#include "platform/clock.h"
#include "scenario_conf/week_scheduler.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/date_time.h"

namespace {

constexpr int64_t runner_week = week_scheduler_c::week_seconds_count;
// Points within this many seconds fire together; a point this old is no
// longer caught up.
constexpr int64_t k_window = 10;

int64_t wait_lag_seconds() {
  cfg_value_c* v = cfg_find_value("WaitTimeLagValue", nullptr);
  long long lag = 0;
  return v && v->try_int64(lag) ? static_cast<int64_t>(lag) : 3;
}

}  // namespace

struct week_scheduler_runner_c::scheduler_s {
  bool due = false;
  bool removed = false;
  bool running = false;   // its callback runs now
  bool has_next = false;  // the last calculation found a next point
  uint64_t offs_back = 0;
  uint64_t time_to_next = 0;
  int64_t fire_time = 0;
  int64_t last_fire_time = 0;
  uint64_t id = 0;
  week_scheduler_c schedule;
  callback_t callback = nullptr;
  void* user_data = nullptr;
  thread_sync_event_c* done_event = nullptr;
};

week_scheduler_runner_c::week_scheduler_runner_c(const char* name) : _name(name ? name : "WeekSchedulerRunner") {}

week_scheduler_runner_c::~week_scheduler_runner_c() {
  ZKTR_ENTRY("weekly_scheduler_c::~weekly_scheduler_c");
  _stop_event.set();
  _wake();
  if (_thread) {
    _thread->wait(0xFFFFFFFFu);
    delete _thread;
    _thread = nullptr;
  }
  for (scheduler_s* e : _entries) {
    if (e->done_event) e->done_event->set();
    _delete_entry(e);
  }
  _entries.clear();
}

void week_scheduler_runner_c::_delete_entry(scheduler_s* e) {
  if (e->done_event) e->done_event->unuse();
  delete e;
}

void week_scheduler_runner_c::_wake() { _wake_event.set(); }

bool week_scheduler_runner_c::_on_own_thread() const {
  uint32_t id = _thread_id.load();
  return id != 0 && mtk_thread_c::curr_thread_id() == id;
}

bool week_scheduler_runner_c::add_scheduler(const week_scheduler_c& schedule, uint64_t id,
                                            callback_t callback, void* user_data,
                                            bool want_event) {
  if (!callback) return false;
  scheduler_s* e = new scheduler_s;
  e->schedule = schedule;
  e->id = id;
  e->callback = callback;
  e->user_data = user_data;
  if (want_event) e->done_event = new thread_sync_event_c;
  return _add_scheduler(e);
}

bool week_scheduler_runner_c::add_periodic_scheduler(uint64_t period, uint64_t id, callback_t callback,
                                                     void* user_data, bool want_event) {
  if (!callback) return false;
  scheduler_s* e = new scheduler_s;
  week_scheduler_c::day_s start(static_cast<int64_t>(period % static_cast<uint64_t>(runner_week)));
  e->schedule.add_periodic_times(start, period);
  e->id = id;
  e->callback = callback;
  e->user_data = user_data;
  if (want_event) e->done_event = new thread_sync_event_c;
  return _add_scheduler(e);
}

bool week_scheduler_runner_c::_add_scheduler(scheduler_s* e) {
  ZKTR_ENTRY("week_scheduler_runner_c::_add_scheduler");
  if (!e->schedule.has_time_table()) {
    ZKTR_PRINT(TR_ERROR, "Unable to append empty scheduler %x(%d)\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(&e->schedule)),
               static_cast<int>(e->id));
    _delete_entry(e);
    return false;
  }
  mtk_lock_c l(&_list_cs);
  if (_stop_event.signaled()) {
    _delete_entry(e);
    return false;
  }
  _entries.push_back(e);
  _recalculate = true;
  if (_thread) {
    _wake();
  } else {
    tzset();
    _thread = new mtk_thread_c(_thread_proc, this, _name.c_str(), 0);
  }
  ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u is added\n", static_cast<unsigned>(e->id));
  return true;
}

bool week_scheduler_runner_c::remove_scheduler(uint64_t id) {
  ZKTR_ENTRY("week_scheduler_runner_c::remove_scheduler");
  thread_sync_event_c* done = nullptr;
  bool found = false;
  {
    mtk_lock_c l(&_list_cs);
    for (scheduler_s* e : _entries) {
      if (e->id != id || e->removed) continue;
      found = true;
      // The runner's own thread (a callback) never waits for itself.
      if (e->due && e->done_event && !_on_own_thread()) {
        ++_removers_waiting;
        done = e->done_event;
        done->use();
        done->reset();
        _wake();
      }
      e->removed = true;
      break;
    }
  }
  if (!found) return false;
  ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u to be removed\n", static_cast<unsigned>(id));
  if (done) {
    done->wait(mtk_event_c::Infinite, true);
    --_removers_waiting;
    ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u completes execution\n", static_cast<unsigned>(id));
    done->unuse();
  }
  return true;
}

void week_scheduler_runner_c::set_scheduler_time_table(const week_scheduler_c& schedule,
                                                       uint64_t id) {
  mtk_lock_c l(&_list_cs);
  for (scheduler_s* e : _entries) {
    if (e->id != id) continue;
    e->schedule.clear();
    e->schedule.merge(schedule);
    _wake();
    return;
  }
}

void week_scheduler_runner_c::reset_periodic_schedule(uint64_t period, uint64_t id) {
  int64_t start = week_scheduler_c::local_week_offset(plat::wall_now()) + static_cast<int64_t>(period % runner_week) - 10;
  week_scheduler_c schedule;
  schedule.add_periodic_times(week_scheduler_c::day_s(start), period);
  set_scheduler_time_table(schedule, id);
}

uint64_t week_scheduler_runner_c::first_pending_scheduler_id() {
  mtk_lock_c l(&_list_cs);
  for (scheduler_s* e : _entries)
    if (e->due && !e->removed) return e->id;
  return 0;
}

bool week_scheduler_runner_c::clear_scheduler_time_table(uint64_t id) {
  ZKTR_ENTRY("week_scheduler_runner_c::clear_scheduler_time_table");
  mtk_lock_c l(&_list_cs);
  for (scheduler_s* e : _entries) {
    if (e->id != id || e->removed) continue;
    e->schedule.clear_time_table();
    // A point chosen before the clearing must not fire any more.
    if (!e->running) e->due = false;
    _wake();
    ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u clears time table.\n", static_cast<unsigned>(id));
    return true;
  }
  return false;
}

bool week_scheduler_runner_c::scheduler_has_time_table(uint64_t id) {
  mtk_lock_c l(&_list_cs);
  for (scheduler_s* e : _entries)
    if (e->id == id && !e->removed) return e->schedule.has_time_table();
  return false;
}

void week_scheduler_runner_c::_thread_proc(void* self) {
  static_cast<week_scheduler_runner_c*>(self)->_run();
}

void week_scheduler_runner_c::_run() {
  _thread_id = mtk_thread_c::curr_thread_id();
  while (!_stop_event.signaled()) {
    int64_t wait = _calculate_time_to_wait();
    if (_stop_event.signaled()) break;
    if (wait != 0) {
      _wait_until_next_scheduled_item(wait);
      if (_recalculate) continue;
      if (_stop_event.signaled()) break;
    }
    _fire_due_entries();
  }
}

void week_scheduler_runner_c::_fire_due_entries() {
  ZKTR_ENTRY("week_scheduler_runner_c::_fire_due_entries");
  const int64_t started = plat::wall_now();
  uint64_t least_back = k_window;
  _list_cs.enter();
  // Only this thread unlinks entries, so the position stays valid while the
  // lock is left for a callback.
  for (auto it = _entries.begin(); it != _entries.end() && !_stop_event.signaled(); ++it) {
    scheduler_s* e = *it;
    if (e->removed) {
      if (e->done_event) e->done_event->set();
      continue;
    }
    if (!e->due) continue;
    e->running = true;
    _list_cs.leave();
    ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u is to fire\n", static_cast<unsigned>(e->id));
    e->callback(e->user_data);
    _list_cs.enter();
    e->running = false;
    if (e->done_event) e->done_event->set();
    e->due = false;
    e->last_fire_time = e->fire_time;
    ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u is fired at %d \n", static_cast<unsigned>(e->id),
               static_cast<int>(e->fire_time));
    least_back = std::min(least_back, e->offs_back);
  }
  _list_cs.leave();
  int64_t spent = plat::wall_now() - started;
  if (spent < 0) spent = k_window;
  int64_t rest = k_window - static_cast<int64_t>(least_back) - spent;
  // Until the fired points are k_window seconds old, so that the next
  // calculation no longer finds them due.
  if (rest > 0) _wake_event.wait(rest * 1000, _removers_waiting.load() == 0);
}

int64_t week_scheduler_runner_c::_calculate_time_to_wait() {
  ZKTR_ENTRY("week_scheduler_runner_c::_calculate_time_to_wait");
  mtk_lock_c l(&_list_cs);
  const int64_t now = plat::wall_now();
  int64_t wait = runner_week;
  bool any_due = false;
  // The entry is due at that point; its done event waits for the run.
  auto arm = [&](scheduler_s* e, int64_t at, const char* which) {
    e->due = true;
    if (e->done_event) e->done_event->reset();
    e->fire_time = at;
    ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u prepare %s task to fire at %d \n", static_cast<unsigned>(e->id), which,
               static_cast<int>(at));
  };
  for (auto it = _entries.begin(); it != _entries.end();) {
    scheduler_s* e = *it;
    if (e->removed) {
      if (e->done_event) e->done_event->set();
      it = _entries.erase(it);
      ZKTR_PRINT(TR_LOG, "Scheduler with ID=%u is to remove\n", static_cast<unsigned>(e->id));
      _delete_entry(e);
      continue;
    }
    ++it;
    e->due = false;
    e->has_next = false;
    uint64_t back = 0, next = 0;
    if (e->schedule.get_next_time(now, &back, &next) < 0) continue;
    e->has_next = true;
    e->offs_back = back;
    e->time_to_next = next;
    const int64_t prior = now - static_cast<int64_t>(back);
    const int64_t next_time = now + static_cast<int64_t>(next);
    if (back < static_cast<uint64_t>(k_window) && prior != e->last_fire_time) {
      arm(e, prior, "prior");
      any_due = true;
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "Scheduler with ID=%u calculate offs_back = %d pre_sched_fire_time = %d\n",
               static_cast<unsigned>(e->id), static_cast<int>(back), static_cast<int>(prior));
    // The point that fired last is remembered while it is still the previous
    // (or, fired early, the next) point, so that a wake soon after it does
    // not fire it a second time.
    if (e->last_fire_time != prior && e->last_fire_time != next_time) {
      ZKTR_PRINT(TR_DEBUG, "Scheduler with ID=%u clear last schedule fire time %d \n",
                 static_cast<unsigned>(e->id), static_cast<int>(e->last_fire_time));
      e->last_fire_time = 0;
    }
    // A next point that has fired early already is not waited for again; the
    // point after it is, or the entry would sleep through it.
    if (next_time == e->last_fire_time) {
      uint64_t ignored = 0, after = 0;
      if (e->schedule.get_next_time(next_time, &ignored, &after) < 0) {
        e->has_next = false;
        continue;
      }
      e->time_to_next = next + after;
    }
    if (!any_due) wait = std::min(wait, static_cast<int64_t>(e->time_to_next));
  }
  if (any_due) {
    _recalculate = false;
    return 0;
  }
  for (scheduler_s* e : _entries) {
    e->offs_back = 0;
    if (!e->has_next || static_cast<int64_t>(e->time_to_next) >= wait + k_window) continue;
    const int64_t next_time = now + static_cast<int64_t>(e->time_to_next);
    if (next_time == e->last_fire_time) continue;
    arm(e, next_time, "next");
  }
  _recalculate = false;
  return wait;
}

void week_scheduler_runner_c::_wait_until_next_scheduled_item(int64_t seconds) {
  ZKTR_ENTRY("week_scheduler_runner_c::_wait_until_next_scheduled_item");
  const int64_t start = plat::wall_now();
  mtk_event_err_t r = _wake_event.wait(seconds * 1000, _removers_waiting.load() == 0);
  if (r != mtk_event_timeout) {
    _recalculate = true;
    return;
  }
  const int64_t end = plat::wall_now();
  const int64_t lag = wait_lag_seconds();
  const int64_t deviation = end > start ? std::llabs(end - start - seconds) : lag + 1;
  if (deviation >= lag) {
    char from[64] = "", to[64] = "";
    date_time_c(start).as_string(from, sizeof from, 3);
    date_time_c(end).as_string(to, sizeof to, 3);
    ZKTR_PRINT(TR_ERROR,
               "System time disturbed: wait from \"%s\" for %u sec finished at \"%s\", recalculate\n",
               from, static_cast<unsigned>(seconds), to);
    _recalculate = true;
  }
}

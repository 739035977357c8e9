// One-shot timers served by the process's "Timer thread", waitable timers
// that call a function periodically, and a time of day.
#pragma once
#include <atomic>
#include <cstdint>

#include "mtk/sync.h"
#include "mtk/thread.h"

class mtk_main_timer_c;

// Derive and override _on_timer; set_timer asks for a callback after a
// number of seconds. Callbacks run on the timer thread.
class mtk_timer_c {
 protected:
  virtual void _on_timer(uint32_t timer_id, int64_t due_time, void* user);

 public:
  mtk_timer_c();
  // Removes every pending callback of this object, waiting for one that runs.
  // By then a derived object is gone: one whose callback uses its own members
  // calls _reset_all_timers first in its own destructor.
  virtual ~mtk_timer_c();
  mtk_timer_c(const mtk_timer_c&) = delete;
  mtk_timer_c& operator=(const mtk_timer_c&) = delete;

  // Returns the identifier of the request.
  uint32_t set_timer(int64_t seconds, void* user);
  void reset_timer(uint32_t timer_id);

 protected:
  // Removes every pending callback of this object, waiting for one that runs.
  void _reset_all_timers();

 public:
  // Stops and joins the "Timer thread" when no timer object lives (true); the
  // next timer object starts it again. For a process that runs independent
  // jobs one after another, such as a test program.
  static bool shut_down_main_timer();

  // The one main timer of the process, created with the first timer object.
  static mtk_main_timer_c* _main_timer;
  static mtk_crit_section_c _main_timer_creation_cs;

 private:
  friend class mtk_main_timer_c;
};

struct timer_entry_s {
  uint32_t id;
  mtk_timer_c* timer;
  int64_t due;  // seconds since 1970
  void* user;
};

class mtk_main_timer_c {
 public:
  // Starts the "Timer thread".
  mtk_main_timer_c();
  virtual ~mtk_main_timer_c();
  mtk_main_timer_c(const mtk_main_timer_c&) = delete;
  mtk_main_timer_c& operator=(const mtk_main_timer_c&) = delete;

  // Due time in seconds since 1970; entries with the same due time fire in
  // the order they were added.
  uint32_t add_timer(int64_t due_time, mtk_timer_c* timer, void* user);
  void reset_timer(uint32_t timer_id);
  void reset_timer(mtk_timer_c* timer);
  void stop();

 private:
  struct list_s;
  static void _timer_thread_entry(void* obj);

  mtk_event_c _wake;
  mtk_crit_section_c _lock;  // re-entrant: callbacks may add and reset timers
  list_s* _entries;
  mtk_thread_c* _thread;
  uint32_t _next_id;
  std::atomic<uint8_t> _stop;
};

// Seconds, read as hours, minutes and seconds.
class daily_time_c {
 public:
  explicit daily_time_c(int64_t seconds) : _seconds(seconds) {}
  daily_time_c(uint32_t hours, uint32_t minutes, uint32_t seconds)
      : _seconds((hours * 60u + minutes) * 60u + seconds) {}

  void set_time(int64_t seconds) { _seconds = seconds; }
  void set_time(int64_t hours, uint32_t minutes, uint32_t seconds) {
    _seconds = hours * 3600 + (minutes * 60u + seconds);
  }

  int64_t total_num_seconds() const { return _seconds; }
  int64_t round_hour() const { return _seconds / 3600; }
  uint32_t minute_from_round_hour() const { return static_cast<uint32_t>(_seconds / 60) % 60u; }
  uint32_t second_from_round_minute() const { return static_cast<uint32_t>(_seconds % 60); }

 private:
  int64_t _seconds;
};

// A thread of its own that calls fn(arg) every period seconds (4294967295:
// never by itself), first at the start time of day when one is given, and at
// once whenever the timer event is set. With compensate the period counts
// from the start of the previous call.
class mtk_waitable_timer_c {
 public:
  mtk_waitable_timer_c(mtk_thread_func_t fn, const void* arg, int64_t period_sec,
                       const char* thread_name, const daily_time_c* start_time, bool compensate);
  // Not from inside the function.
  virtual ~mtk_waitable_timer_c();
  mtk_waitable_timer_c(const mtk_waitable_timer_c&) = delete;
  mtk_waitable_timer_c& operator=(const mtk_waitable_timer_c&) = delete;

  mtk_event_c* timer_event() { return _timer_event; }
  // Calls the function at once and starts the period again.
  void set_timer_event_now() { _timer_event->set(); }

 private:
  static void _thread_entry(void* obj);

  mtk_thread_c* _thread;
  mtk_thread_func_t _fn;
  const void* _arg;
  int64_t _period;
  mtk_event_c* _stop_event;
  mtk_event_c* _timer_event;
  int64_t _start_time;  // seconds since local midnight, -1 for none
  bool _compensate;
};

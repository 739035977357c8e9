// Runs callbacks at the points of weekly schedules on one worker thread per
// runner. Owners register a copy of a schedule with an id, a callback and a
// user pointer; the thread sleeps until the next point of any registered
// schedule, calls the callbacks that are due, one after the other, and goes
// back to sleep.
//
// After remove_scheduler returns for an entry registered with a done event,
// its callback is not running and will not start again.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "mtk/sync.h"

class mtk_thread_c;
class week_scheduler_c;

class week_scheduler_runner_c {
 public:
  typedef void (*callback_t)(void* user_data);

  // A null name gives "WeekSchedulerRunner". Dates and waits are those of the
  // one clock (platform/clock.h).
  explicit week_scheduler_runner_c(const char* name = nullptr);
  virtual ~week_scheduler_runner_c();
  week_scheduler_runner_c(const week_scheduler_runner_c&) = delete;
  week_scheduler_runner_c& operator=(const week_scheduler_runner_c&) = delete;

  // Registers a copy of the schedule; with want_event, removal waits for a
  // running callback. False (nothing registered) for a null callback, a
  // schedule without points, or a runner that is stopping.
  bool add_scheduler(const week_scheduler_c& schedule, uint64_t id, callback_t callback,
                     void* user_data, bool want_event);
  // A schedule with a point every period seconds from the week offset
  // period modulo 604800; want_event as for add_scheduler.
  bool add_periodic_scheduler(uint64_t period, uint64_t id, callback_t callback, void* user_data,
                              bool want_event = false);
  // Whether an entry with that id was found. On another thread than the
  // runner's, waits for the entry's running callback when it has a done event.
  bool remove_scheduler(uint64_t id);
  // Replaces the entry's dates and points by those of the schedule.
  void set_scheduler_time_table(const week_scheduler_c& schedule, uint64_t id);
  // Points every period seconds from now + period - 10 seconds.
  void reset_periodic_schedule(uint64_t period, uint64_t id);
  // The id of the first entry chosen to fire at the end of the current wait
  // (or firing now); 0 when none.
  uint64_t first_pending_scheduler_id();
  // Empties the entry's time table (its excluded dates stay); false when no
  // entry has that id.
  bool clear_scheduler_time_table(uint64_t id);
  bool scheduler_has_time_table(uint64_t id);

 private:
  struct scheduler_s;

  bool _add_scheduler(scheduler_s* entry);
  static void _thread_proc(void* self);
  void _run();
  int64_t _calculate_time_to_wait();
  void _wait_until_next_scheduled_item(int64_t seconds);
  void _fire_due_entries();
  void _wake();
  bool _on_own_thread() const;
  static void _delete_entry(scheduler_s* entry);

  mtk_crit_section_c _list_cs;  // the runner's only lock; never held while a callback runs
  std::list<scheduler_s*> _entries;
  mtk_thread_c* _thread = nullptr;
  std::atomic<uint32_t> _thread_id{0};
  mtk_event_c _wake_event;
  mtk_event_c _stop_event;
  std::string _name;
  std::atomic<bool> _recalculate{false};
  // Removers waiting for a callback: while there are any, the thread's waits
  // leave the wake event set, so it loops until it has finished the entry.
  std::atomic<int> _removers_waiting{0};
};

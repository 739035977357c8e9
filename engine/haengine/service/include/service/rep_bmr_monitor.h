// The reminder that Windows PE will restart the machine being restored: one
// message at once, then one at each point of the schedule as the time left
// counts down, until the last point or until the scenario stops. It runs on
// the engine's runner of periodic tasks (one check a minute), no thread of
// its own.
//
//   rep_bmr_monitor_c monitor(12, 2, "Snapshot 3", 24);  // SR05010 or SR05011 now
//   ...                                                  // the reminders follow
//   // destroyed when the scenario stops: no reminder after that
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class week_scheduler_runner_c;

class rep_bmr_monitor_c {
 public:
  // hours: the hourly points of the default schedule (72 on Windows PE 3.0,
  // else 24). runner: null takes the engine's one; without any, only the
  // first reminder is raised. remaining_ms: the time left before the restart,
  // read from the host when negative.
  rep_bmr_monitor_c(uint32_t scenario_id, uint64_t host_index, const char* reminder, uint32_t hours,
                    week_scheduler_runner_c* runner = nullptr, int64_t remaining_ms = -1);
  ~rep_bmr_monitor_c();
  rep_bmr_monitor_c(const rep_bmr_monitor_c&) = delete;
  rep_bmr_monitor_c& operator=(const rep_bmr_monitor_c&) = delete;

  // The points in minutes of time left, the first to come first, from
  // "BMRRebootNotifySchedule" (else the default of hours); always ends with 0.
  static std::vector<uint32_t> reminder_list(uint32_t hours);
  // One value of the key: digits and a unit letter (m/M minutes, h/H hours);
  // false for anything else, or beyond 32 bits of minutes.
  static bool parse_point(const char* text, uint32_t* minutes);
  // Whether the last point was reached or the scenario stopped.
  bool ended();

 private:
  static void _on_tick(void* self);
  // Raises what is due after that many whole minutes; true when the last
  // point was reached.
  bool _advance(int64_t elapsed_min);
  void _remind(uint32_t minutes);

  const uint32_t _scenario_id;
  const uint64_t _host_index;
  const std::string _reminder;
  week_scheduler_runner_c* _runner = nullptr;
  std::mutex _lock;
  std::vector<uint32_t> _points;
  size_t _current = 0;
  int64_t _start_s = 0;  // wall clock at the start
  int64_t _due_min = 0;  // minutes after the start of the current point
  uint64_t _schedule_id = 0;
  bool _ended = false;
};

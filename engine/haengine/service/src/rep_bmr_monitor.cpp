/*
 * Reminds the user of a coming system reboot at set points of the time left. The constructor sends
 * a first reminder, picks the next point and has the task runner call _on_tick() every minute.
 * Each tick hands the minutes since the start to _advance(), which sends what is due and ends the
 * monitor at point 0. _lock guards the position, the schedule id and the end flag, shared by the
 * constructor, ticks and destructor.
 */
#include "service/rep_bmr_monitor.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "haengine_notifier/notifier.h"
#include "platform/clock.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"
#include "utl/message.h"
#include "utl/sys_info.h"
#include "utl/utl_n.h"

namespace {
constexpr int64_t tick_s = 60;
}  // namespace

// Takes digits and exactly one unit letter: "2h" gives 120 and "90m" gives 90, while "5", "h" and
// "5mm" are refused. On failure *minutes is left as it was.
bool rep_bmr_monitor_c::parse_point(const char* text, uint32_t* minutes) {
  if (!text || !std::isdigit(static_cast<unsigned char>(*text))) return false;
  const char* p = text;
  uint64_t value = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    value = value * 10 + uint64_t(*p - '0');
    // Checked after each digit so that a long number cannot overflow the 64-bit value.
    if (value > UINT32_MAX) return false;
  }
  // The first test also keeps p[1] from being read behind the end of the string.
  if (p[0] == 0 || p[1] != 0) return false;
  if (*p == 'h' || *p == 'H') {
    value *= 60;
  } else if (*p != 'm' && *p != 'M') {
    return false;
  }
  // Hours can pass the 32-bit limit only after the multiplication, so the limit is tested once
  // more.
  if (value > UINT32_MAX) return false;
  *minutes = static_cast<uint32_t>(value);
  return true;
}

// The result counts down to 0. With no key set and hours = 2 it is 120, 60, 45, 30, 15, 10, 5, 3,
// 0.
std::vector<uint32_t> rep_bmr_monitor_c::reminder_list(uint32_t hours) {
  // Each point goes in at the front: the last inserted comes first.
  std::vector<uint32_t> inserted{0};
  if (cfg_value_c* value = cfg_find_value("BMRRebootNotifySchedule", nullptr)) {
    // Configured points are reversed as well, so they are to be listed from small to large: "5m"
    // then "1h" gives 60, 5, 0. Values that do not parse are skipped.
    for (const std::string& s : value->strings()) {
      uint32_t minutes = 0;
      if (parse_point(s.c_str(), &minutes)) inserted.push_back(minutes);
    }
  } else {
    for (uint32_t m : {3u, 5u, 10u, 15u, 30u, 45u}) inserted.push_back(m);
    for (uint32_t i = 1; i <= hours; ++i) inserted.push_back(60 * i);
  }
  return std::vector<uint32_t>(inserted.rbegin(), inserted.rend());
}

rep_bmr_monitor_c::rep_bmr_monitor_c(uint32_t scenario_id, uint64_t host_index, const char* reminder,
                                     uint32_t hours, week_scheduler_runner_c* runner, int64_t remaining_ms)
    : _scenario_id(scenario_id), _host_index(host_index), _reminder(reminder ? reminder : "") {
  ZKTR_ENTRY("rep_bmr_monitor_c::rep_bmr_monitor_c");
  _runner = runner ? runner : scenario_conf_env().periodic_tasks.load();
  _points = reminder_list(hours);
  // A negative value means the caller does not know the time left, so the system is asked.
  if (remaining_ms < 0) remaining_ms = sys_info_n::get_system_rest_time();
  const int64_t minutes = remaining_ms / 60000;
  // Held to the end of the constructor. A tick that comes as soon as the schedule is added waits
  // until _schedule_id is stored.
  std::lock_guard<std::mutex> l(_lock);
  _start_s = plat::wall_now();
  _remind(static_cast<uint32_t>(minutes));
  // The first point not beyond the time left; the wait for it is the difference.
  _current = 0;
  while (_current < _points.size() && _points[_current] > minutes) ++_current;
  // With 100 minutes left and the points 120, 60, 45, the point 120 is skipped and 60 falls due
  // after 40 minutes.
  _due_min = _current < _points.size() ? minutes - _points[_current] : 0;
  if (_advance(0)) return;
  if (!_runner) {
    ZKTR_PRINT(TR_ERROR, "No runner of periodic tasks: no further reminder of system reboot\n");
    _ended = true;
    return;
  }
  uint64_t id = 0;
  // 0 stands for "no schedule" in _schedule_id, so an id of 0 is drawn again.
  while (!(id = utl_n::generate_unique_id32())) {
  }
  week_scheduler_c schedule;
  schedule.add_periodic_times(week_scheduler_c::day_s(week_scheduler_c::local_week_offset(_start_s) + tick_s),
                              tick_s);
  if (!_runner->add_scheduler(schedule, id, &_on_tick, this, true)) {
    ZKTR_PRINT(TR_ERROR, "The reminder of system reboot could not be scheduled, sc id: %u\n", _scenario_id);
    _ended = true;
    return;
  }
  _schedule_id = id;
  ZKTR_PRINT(TR_DEBUG, "Rep bmr winpe monitor thread started.\n");
  ZKTR_PRINT(TR_DEBUG, "Sleep %d mins for next reminder of  system reboot\n", int(_due_min));
}

rep_bmr_monitor_c::~rep_bmr_monitor_c() {
  ZKTR_ENTRY("rep_bmr_monitor_c::~rep_bmr_monitor_c");
  uint64_t id = 0;
  bool was_running = false;
  {
    std::lock_guard<std::mutex> l(_lock);
    id = _schedule_id;
    _schedule_id = 0;
    was_running = !_ended;
    _ended = true;
  }
  // Waits for a check that runs now; none comes after.
  if (id && _runner) _runner->remove_scheduler(id);
  if (was_running) ZKTR_PRINT(TR_DEBUG, "WinPE reboot Monitor exists because of scenario stopped.\n");
  ZKTR_PRINT(TR_DEBUG, "Rep bmr monitoring thread is stopped.\n");
}

bool rep_bmr_monitor_c::ended() {
  std::lock_guard<std::mutex> l(_lock);
  return _ended;
}

void rep_bmr_monitor_c::_on_tick(void* self) {
  auto* m = static_cast<rep_bmr_monitor_c*>(self);
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> l(m->_lock);
    if (m->_ended) return;
    // Measured from the start and not counted in ticks, so a late or lost tick does not shift the
    // later reminders.
    const int64_t elapsed = (plat::wall_now() - m->_start_s) / 60;
    if (!m->_advance(elapsed)) return;
    id = m->_schedule_id;
    // Cleared so that the destructor does not remove the same entry a second time.
    m->_schedule_id = 0;
  }
  // On the runner's own thread: the entry goes without a wait.
  if (id && m->_runner) m->_runner->remove_scheduler(id);
}

// Under _lock.
bool rep_bmr_monitor_c::_advance(int64_t elapsed_min) {
  ZKTR_ENTRY("rep_bmr_monitor_c::_advance");
  // A loop, because several points can have passed since the last tick; each is then sent in turn.
  while (!_ended && elapsed_min >= _due_min) {
    // Point 0 ends the monitor without a message of its own.
    if (_current >= _points.size() || _points[_current] == 0) {
      ZKTR_PRINT(TR_DEBUG, "system reboot reminder reaches the last point.\n");
      _ended = true;
      break;
    }
    const uint32_t c = _points[_current];
    _remind(c);
    ++_current;
    // Points that do not count down (a key out of order) are due at once.
    const uint32_t n = _current < _points.size() ? _points[_current] : 0;
    // _due_min counts from the start and grows by the gap between points: 60 due at minute 40 and
    // 45 next gives 40 + 15 = 55.
    _due_min += c > n ? c - n : 0;
    ZKTR_PRINT(TR_DEBUG, "Sleep %d mins for next reminder of  system reboot\n", int(c > n ? c - n : 0));
  }
  return _ended;
}

void rep_bmr_monitor_c::_remind(uint32_t minutes) {
  ZKTR_ENTRY("rep_bmr_monitor_c::_remind");
  // More than 60 minutes is told in whole hours, rounded down: 150 gives "2", while exactly 60 is
  // still told as "60" minutes.
  const bool hours = minutes > 60;
  const char* id = hours ? "SR05010" : "SR05011";
  const std::string count = std::to_string(hours ? minutes / 60 : minutes);
  message_c m(id);
  m << _reminder.c_str() << count.c_str();
  ZKTR_PRINT(TR_DEBUG, "%s\n", m.text());
  notifier_c::notify(_scenario_id, _host_index, id, {_reminder, count});
}

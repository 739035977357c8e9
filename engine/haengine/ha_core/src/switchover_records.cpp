// The switch-over records of the HA tasks: per scenario the host a
// switch-over goes to, when it began (32-bit ticks) and whether the reverse
// scenario is to run. Each is a list in the order added with a cursor on the
// last entry added or found; every operation holds the list's own lock for
// its whole course.
#include <cstdint>
#include <string>
#include <vector>

#include "ha_core/ha_task.h"
#include "mtk/mutex.h"
#include "platform/host_facts.h"
#include "tlog/zktr.h"

namespace {

template <class V>
class record_list_ct {
 public:
  void append(uint32_t id, V value) {
    mtk_plain_lock_c l(_lock);
    _append(id, std::move(value));
  }
  // Removes the scenario's entry (found as find does) and appends one.
  void replace(uint32_t id, V value) {
    mtk_plain_lock_c l(_lock);
    _remove(id);
    _append(id, std::move(value));
  }
  void remove(uint32_t id) {
    mtk_plain_lock_c l(_lock);
    _remove(id);
  }
  bool find(uint32_t id, V& out) {
    mtk_plain_lock_c l(_lock);
    const int at = _find(id);
    if (at < 0) return false;
    out = _entries[static_cast<size_t>(at)].second;
    return true;
  }

 private:
  // The entry under the cursor when it is the scenario's, else the first
  // one from the head (the cursor moves to it).
  int _find(uint32_t id) REQUIRES(_lock) {
    if (_cursor >= 0 && _entries[static_cast<size_t>(_cursor)].first == id) return _cursor;
    for (size_t i = 0; i < _entries.size(); ++i)
      if (_entries[i].first == id) return _cursor = static_cast<int>(i);
    return -1;
  }
  void _append(uint32_t id, V value) REQUIRES(_lock) {
    _entries.emplace_back(id, std::move(value));
    _cursor = static_cast<int>(_entries.size()) - 1;
  }
  void _remove(uint32_t id) REQUIRES(_lock) {
    const int at = _find(id);
    if (at < 0) return;
    _entries.erase(_entries.begin() + at);
    _cursor = -1;
  }

  mtk_plain_mutex_c _lock;
  std::vector<std::pair<uint32_t, V>> _entries GUARDED_BY(_lock);
  int _cursor GUARDED_BY(_lock) = -1;
};

// Made on first use, never freed: tasks may still read them while the process ends.
record_list_ct<uint64_t>& host_indexes() {
  static auto* list = new record_list_ct<uint64_t>;
  return *list;
}
record_list_ct<uint32_t>& begin_times() {
  static auto* list = new record_list_ct<uint32_t>;
  return *list;
}
// The run-reverse record has a lock like the others: the start, stop and
// command threads all write it.
record_list_ct<std::string>& run_reverse() {
  static auto* list = new record_list_ct<std::string>;
  return *list;
}

// later - earlier on the 32-bit tick; after one wrap one less still.
uint32_t tick_difference(uint32_t later, uint32_t earlier) {
  uint32_t d = later - earlier;
  if (later < earlier) --d;
  return d;
}

}  // namespace

void ha_task_c::set_switchover_host_index(uint32_t scenario_id, uint64_t host_index) {
  host_indexes().append(scenario_id, host_index);
}

void ha_task_c::remove_switchover_host_index(uint32_t scenario_id) { host_indexes().remove(scenario_id); }

uint64_t ha_task_c::get_switchover_host_index(uint32_t scenario_id) {
  uint64_t index = 0;
  return host_indexes().find(scenario_id, index) ? index : 0;
}

void ha_task_c::add_switchover_begin_time(uint32_t scenario_id, uint32_t begin) {
  ZKTR_ENTRY("ha_task_c::add_switchover_begin_time");
  ZKTR_PRINT(TR_DEBUG, "The scenario id is %u, the begin time is %u", scenario_id, begin);
  begin_times().replace(scenario_id, begin);
}

void ha_task_c::add_switchover_begin_time_from_master(uint32_t scenario_id, uint32_t spent) {
  ZKTR_ENTRY("ha_task_c::add_switchover_begin_time_from_master");
  ZKTR_PRINT(TR_DEBUG, "Master spent switchover time is %u", spent);
  const uint32_t begin = tick_difference(plat::tick_count(), spent);
  add_switchover_begin_time(scenario_id, begin);
  ZKTR_PRINT(TR_DEBUG, "Replica begin time is %u", begin);
}

uint32_t ha_task_c::get_switchover_begin_time(uint32_t scenario_id) {
  uint32_t begin = 0;
  return begin_times().find(scenario_id, begin) ? begin : 0;
}

void ha_task_c::remove_switchover_begin_time(uint32_t scenario_id) { begin_times().remove(scenario_id); }

uint32_t ha_task_c::get_switchover_time(uint32_t scenario_id) {
  ZKTR_ENTRY("ha_task_c::get_switchover_time");
  const uint32_t begin = get_switchover_begin_time(scenario_id);
  const uint32_t now = plat::tick_count();
  const uint32_t elapsed = tick_difference(now, begin);
  ZKTR_PRINT(TR_DEBUG,
             "The scenario id is %u,the begin time is %u.the current time is %u, the switchover time is %u",
             scenario_id, begin, now, elapsed);
  return elapsed;
}

void ha_task_c::set_run_reverse_scenario(uint32_t scenario_id, bool run) {
  run_reverse().append(scenario_id, run ? "1" : "0");
}

void ha_task_c::remove_run_reverse_scenario(uint32_t scenario_id) { run_reverse().remove(scenario_id); }

bool ha_task_c::get_run_reverse_scenario(uint32_t scenario_id, bool& run) {
  std::string text;
  if (!run_reverse().find(scenario_id, text)) return false;
  run = text == "1";
  return true;
}

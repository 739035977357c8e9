#include "replication/vss_dispatcher.h"

#include <vector>

#include "platform/clock.h"
#include "scenario_conf/week_scheduler.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/digest.h"

namespace {

// A schedule id the runner and _schedulers have not got yet (0 stands for none).
uint64_t new_schedule_id() {
  for (;;)
    if (const uint32_t id = utl_n::generate_unique_id32()) return id;
}

}  // namespace

VSS_dispatcher_c::VSS_dispatcher_c(owner_i& owner, int64_t interval_min, uint32_t scenario_id)
    : _owner(owner),
      _scenario_id(scenario_id),
      _runner(std::make_unique<week_scheduler_runner_c>("ScheduledReplicationTasksRunner")) {
  ZKTR_ENTRY("VSS_dispatcher_c::VSS_dispatcher_c");
  if (cfg_value_c* v = cfg_find_value("VSSAfterSyncDelayInterval", nullptr)) _after_sync_delay_min = v->as_uint();
  // A period of 0 would give a schedule without points; beyond a week, one point a week.
  if (interval_min < 1 || interval_min > week_scheduler_c::week_seconds_count / 60) {
    ZKTR_PRINT(TR_ERROR, "Scheduled replication interval %lld minutes is out of range; no periodic cycles\n",
               static_cast<long long>(interval_min));
    return;
  }
  const uint64_t id = new_schedule_id();
  week_scheduler_c schedule;
  schedule.add_periodic_times(week_scheduler_c::day_s(_week_now() - 10 + interval_min * 60),
                              static_cast<uint64_t>(interval_min) * 60);
  if (!_runner->add_scheduler(schedule, id, &_on_replication_sched, this, true)) {
    ZKTR_PRINT(TR_ERROR, "Scheduled replication could not be scheduled, sc id: %u\n", _scenario_id);
    return;
  }
  _periodic_id = id;
  {
    std::lock_guard<std::mutex> g(_lock);
    _schedulers[id] = {kind_periodic, false};
  }
  ZKTR_PRINT(TR_LOG, "Scheduled replication initialized with interval %d minutes", static_cast<int>(interval_min));
}

VSS_dispatcher_c::~VSS_dispatcher_c() {
  ZKTR_ENTRY("VSS_dispatcher_c::~VSS_dispatcher_c");
  // A cycle waiting for the consolidator or a send ends before its schedule goes.
  _owner.on_dispatcher_end();
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> g(_lock);
    for (const auto& s : _schedulers) ids.push_back(s.first);
  }
  // Not under _lock: a removal waits for a running cycle, which takes it.
  for (uint64_t id : ids)
    if (!_runner->remove_scheduler(id))
      ZKTR_PRINT(TR_ERROR, "Couldn't remove replication in scheduled mode id <%u> from scheduler, sc id: %u\n",
                 static_cast<unsigned>(id), _scenario_id);
  {
    std::lock_guard<std::mutex> g(_lock);
    _schedulers.clear();
  }
  _periodic_id = 0;
  _runner.reset();
}

int64_t VSS_dispatcher_c::_week_now() {
  return week_scheduler_c::local_week_offset(plat::wall_now());
}

void VSS_dispatcher_c::_on_replication_sched(void* self) { static_cast<VSS_dispatcher_c*>(self)->_owner.execute(); }

bool VSS_dispatcher_c::wake_up(int32_t kind, bool run_now) {
  ZKTR_ENTRY("VSS_dispatcher_c::wake_up");
  std::lock_guard<std::mutex> g(_lock);
  if (!run_now && _schedulers.size() > 2) {
    // Only a cycle still to come serves this end too; the running one may
    // have passed its bookmark already, spent ones have run.
    const uint64_t running = _runner->first_pending_scheduler_id();
    bool to_come = false;
    for (const auto& s : _schedulers)
      if (s.second.one_shot && s.first != running && _runner->scheduler_has_time_table(s.first)) to_come = true;
    if (to_come) {
      ZKTR_PRINT(TR_LOG, "wake_up: skip this turn of scheduled replication with %d schedulers\n",
                 static_cast<int>(_schedulers.size()));
      return false;
    }
  }
  const uint64_t id = new_schedule_id();
  const int64_t now = plat::wall_now();
  const int64_t delay = run_now ? 0 : int64_t(_after_sync_delay_min) * 60;
  week_scheduler_c schedule;
  schedule.add_time(week_scheduler_c::day_s(_week_now() + delay));
  if (!_runner->add_scheduler(schedule, id, &_on_replication_sched, this, true)) return false;
  _schedulers[id] = {kind, true, now + delay};
  ZKTR_PRINT(TR_LOG, "_schedulers add id=%u", static_cast<unsigned>(id));
  return true;
}

bool VSS_dispatcher_c::reset_running_scheduler() {
  ZKTR_ENTRY("VSS_dispatcher_c::reset_running_scheduler");
  std::lock_guard<std::mutex> g(_lock);
  const uint64_t running = _runner->first_pending_scheduler_id();
  if (!running) return true;
  const int64_t now = plat::wall_now();
  for (auto it = _schedulers.begin(); it != _schedulers.end();) {
    const uint64_t id = it->first;
    if (!it->second.one_shot) {
      ++it;
    } else if (id == running) {
      _runner->clear_scheduler_time_table(id);
      ++it;
    } else if (!_runner->scheduler_has_time_table(id)) {
      _runner->remove_scheduler(id);
      it = _schedulers.erase(it);
      ZKTR_PRINT(TR_LOG, "_schedulers remove id=%u", static_cast<unsigned>(id));
    } else {
      // Its point passed while this cycle held the runner, and the runner
      // does not catch up a point that old: it runs next.
      if (it->second.at <= now) {
        week_scheduler_c schedule;
        schedule.add_time(week_scheduler_c::day_s(_week_now()));
        _runner->set_scheduler_time_table(schedule, id);
        it->second.at = now;
        ZKTR_PRINT(TR_LOG, "_schedulers run id=%u after the cycle", static_cast<unsigned>(id));
      }
      ++it;
    }
  }
  return false;
}

bool VSS_dispatcher_c::update_scheduler(int64_t interval_min) {
  ZKTR_ENTRY("VSS_dispatcher_c::update_scheduler");
  if (interval_min < 1 || interval_min > week_scheduler_c::week_seconds_count / 60 || !_periodic_id) {
    ZKTR_PRINT(TR_ERROR, "Scheduled replication interval %lld minutes is not applied\n",
               static_cast<long long>(interval_min));
    return false;
  }
  _runner->reset_periodic_schedule(static_cast<uint64_t>(interval_min) * 60, _periodic_id);
  ZKTR_PRINT(TR_LOG, "Scheduled replication is updated with interval %d minutes", static_cast<int>(interval_min));
  return true;
}

int32_t VSS_dispatcher_c::running_kind() {
  std::lock_guard<std::mutex> g(_lock);
  auto it = _schedulers.find(_runner->first_pending_scheduler_id());
  return it == _schedulers.end() ? kind_periodic : it->second.kind;
}

size_t VSS_dispatcher_c::scheduler_count() {
  std::lock_guard<std::mutex> g(_lock);
  return _schedulers.size();
}

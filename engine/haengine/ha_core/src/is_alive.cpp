// The switching on and off of a scenario's is-alive checks: the manual and
// automatic suspensions wait for each other, decided under the is-alive lock;
// the queue's tasks are removed only once the lock is let go.
#include <set>

#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "mtk/sync.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "stats/ha_stats.h"
#include "tlog/zktr.h"

void zkha_c::start_is_alive_checks(scenario_conf_c& conf, ha_stats_c& ha_stats, bool automatic) {
  ZKTR_ENTRY("zkha_c::start_is_alive_checks");
  vkf_value_c v;
  conf.get_scenario_data(scenario_row::scenario_id, v);
  const uint32_t id = v.lookup_failed() ? 0 : v.as_uint();
  const uint64_t failover = conf.get_failover_replica_index();
  const char* message = nullptr;
  {
    mtk_plain_lock_c l(_is_alive_lock);
    uint32_t reason = ha_stats_c::susp_none;
    if (ha_stats.is_alive_active(&reason)) return;
    switch (reason) {
      case ha_stats_c::susp_manual:
        if (automatic) {
          ZKTR_PRINT(TR_DEBUG, "Automatic resume of IsAlive called while suspend manual\n");
          return;
        }
        message = "SR00406";
        break;
      case ha_stats_c::susp_auto:
        if (!automatic) {
          ZKTR_PRINT(TR_WARNING, "Manual resume of IsAlive called while suspend automatic\n");
          return;
        }
        break;
      case ha_stats_c::susp_both:
        if (automatic) {
          ZKTR_PRINT(TR_DEBUG, "Automatic resume of IsAlive called, waiting for manual resume\n");
          ha_stats.set_suspend_reason(ha_stats_c::susp_manual);
          return;
        }
        ha_stats.set_suspend_reason(ha_stats_c::susp_auto);
        message = "SR00352";
        break;
      default:
        break;
    }
    if (reason != ha_stats_c::susp_both) {
      ha_stats.resume_is_alive();
      post_task(id, new task_ping_master_c(*this, conf, failover, &ha_stats));
    }
  }
  if (message) notify(id, failover, message);
}

void zkha_c::stop_is_alive_checks(uint32_t scenario_id, uint64_t host_index, ha_stats_c* ha_stats, uint32_t mode) {
  ZKTR_ENTRY("zkha_c::stop_is_alive_checks");
  if (!ha_stats) {
    remove_scenario_tasks(scenario_id, scenario_id);
    return;
  }
  bool suspended = false;
  {
    mtk_plain_lock_c l(_is_alive_lock);
    uint32_t reason = ha_stats_c::susp_none;
    if (ha_stats->is_alive_active(&reason)) {
      ha_stats->suspend_is_alive(mode == 0);
      suspended = true;
    } else if ((mode == 1 && reason == ha_stats_c::susp_manual) || (mode == 0 && reason == ha_stats_c::susp_auto)) {
      ha_stats->set_suspend_reason(ha_stats_c::susp_both);
    }
  }
  if (!suspended) return;
  if (mode == 0) notify(scenario_id, host_index, "SR00407");
  // The queue waits for its running task: never under the is-alive lock.
  remove_scenario_tasks(scenario_id, scenario_id);
}

void zkha_c::hold_is_alive_record(const ha_stats_c* ha_stats, uint32_t scenario_id) {
  mtk_plain_lock_c l(_is_alive_records_lock);
  _is_alive_records.emplace(ha_stats, scenario_id);
}

void zkha_c::let_go_is_alive_record(const ha_stats_c* ha_stats, uint32_t scenario_id) {
  mtk_plain_lock_c l(_is_alive_records_lock);
  auto [first, last] = _is_alive_records.equal_range(ha_stats);
  for (auto it = first; it != last; ++it)
    if (it->second == scenario_id) {
      _is_alive_records.erase(it);
      return;
    }
}

void zkha_c::end_is_alive_checks(const ha_stats_c& ha_stats) {
  ZKTR_ENTRY("zkha_c::end_is_alive_checks");
  // Found by the record, not by the scenario's id: a task is removed from the
  // queue of the id it was made with, whatever the scenario object says.
  std::set<uint32_t> queues;
  {
    mtk_plain_lock_c l(_is_alive_records_lock);
    auto [first, last] = _is_alive_records.equal_range(&ha_stats);
    for (auto it = first; it != last; ++it) queues.insert(it->second);
  }
  // The queue waits for its running task: never under a lock.
  for (uint32_t id : queues) remove_scenario_tasks(id, id);
  mtk_plain_lock_c l(_is_alive_records_lock);
  if (_is_alive_records.count(&ha_stats))
    ZKTR_PRINT(TR_ERROR, "An is-alive task outlives the statistics it writes to\n");
}

const char* zkha_c::master_host_state_name(uint32_t state) {
  switch (state) {
    case 0: return "No Connection";
    case 1: return "Net Check Script Error";
    case 2: return "DB Check Script Error";
    case 3: return "DB Down";
    case 5: return "OK";
    default: return "Unknown";
  }
}

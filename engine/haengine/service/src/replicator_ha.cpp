// The scenario object as the HA core sees it (ha_core/ha_scenario.h): its run
// and stop go as commands to itself, so that they take the road of any other
// sender's; the backward scenario and the records are its own.
#include "ha_core/ha_commands.h"
#include "replication/scheduled_replication.h"
#include "service/replicator.h"
#include "tlog/zktr.h"

bool replicator_c::ha_run(uint32_t ha_timestamp) {
  z_command_c run = ha_commands_n::run(ha_timestamp);
  send_command(run);
  return true;
}

bool replicator_c::ha_stop(bool for_switchover, uint64_t switchover_index) {
  z_command_c stop = ha_commands_n::stop(for_switchover, switchover_index);
  send_command(stop);
  return true;
}

int32_t replicator_c::ha_state(bool* pending) { return stats.get_state(pending); }

// The configuration stays while the scenario runs: the backward scenario is made
// from it as the run makes it, without the configuration's lock across the
// file's write and the repository's registration.
bool replicator_c::reverse_scenario() {
  ZKTR_ENTRY("replicator_c::reverse_scenario");
  {
    mtk_lock_c l(&conf_lock());
    if (!conf()) return false;
  }
  return _init_backward_scenario();
}

ha_stats_c* replicator_c::switchover_records() { return stats.get_ha_stats(); }

// A scheduled master's cycle runs now: the HA mark goes down the tree at once.
void replicator_c::end_replication_period() {
  if (const std::shared_ptr<scheduled_replication_c> s = scheduled_now()) s->wake_up(1, true);
}

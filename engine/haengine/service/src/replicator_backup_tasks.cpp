// The replica tasks of a scenario on a replica host: the replica tasks'
// manager over the scenario's context, with this delegate for the scenario's
// statistics and its router's queue of commands.
#include <memory>

#include "replica_tasks/scenario_replica_tasks.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "service/snapshot_subsystems.h"

namespace {

class scenario_replica_tasks_delegate_c : public replica_tasks_delegate_i {
 public:
  explicit scenario_replica_tasks_delegate_c(replicator_c& scenario) : _r(scenario) {}
  scenario_stats_c* statistics() override { return &_r.stats; }
  ar_stats_c* ar_stats() override { return _r.stats.get_ar_stats(); }
  // The router queues what runs here: this thread never waits for the
  // command, so a caller blocked in approve_task is never the one to run it.
  void hand_to_router(z_command_c& command) override { _r._on_receive_command(command, _r.host_index(), nullptr); }

 private:
  replicator_c& _r;
};

}  // namespace

std::unique_ptr<replica_tasks_delegate_i> new_scenario_replica_tasks_delegate(replicator_c& scenario) {
  return std::make_unique<scenario_replica_tasks_delegate_c>(scenario);
}

// A replica's scenario has its task manager; the master runs no replica tasks.
rep_backup_task_obs_c* scenario_subsystems_c::new_backup_tasks(scenario_context_i& scenario, scenario_conf_c& conf,
                                                               std::unique_ptr<replica_tasks_delegate_i> delegate) {
  if (scenario.host_index() <= 1 || !delegate) return nullptr;
  bookmark_subsystems_c* provider = engine_env().bookmarks;
  volume_snapshot_c* snapshot = provider ? provider->new_vss_snapshot() : nullptr;
  return new scenario_replica_tasks_c(scenario, std::move(delegate), conf, snapshot);
}

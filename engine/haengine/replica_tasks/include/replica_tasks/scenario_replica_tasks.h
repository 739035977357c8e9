// The replica task manager of a running scenario on a replica host, as the
// scenario object calls it (scenario_services/rep_backup_task_obs.h): the
// scheduled task manager over the scenario's context, which takes its answers
// and names its CDP spool file, and a small delegate for what only the
// scenario object has.
//
//   scenario_replica_tasks_c tasks(scenario, std::move(delegate), conf, snapshot);
//   tasks.start();
//   tasks.resume_tasks(false);   // the scenario runs
#pragma once
#include <memory>

#include "replica_tasks/rep_scheduled_tasks.h"
#include "scenario_services/rep_backup_task_obs.h"

class scenario_context_i;
class volume_snapshot_c;
class z_command_c;

class scenario_replica_tasks_c : public rep_scheduled_tasks_c, public rep_backup_task_obs_c {
 public:
  // For the context's host; the scenario outlives the tasks; snapshot: owned,
  // null when the host has none.
  scenario_replica_tasks_c(scenario_context_i& scenario, std::unique_ptr<replica_tasks_delegate_i> delegate,
                           scenario_conf_c& conf, volume_snapshot_c* snapshot);
  ~scenario_replica_tasks_c() override;

  // ----- the scenario object's calls
  bool start() override;
  void stop() override;
  bool approve_task(z_command_c& command) override;
  void execute_task(z_command_c& command) override;
  void suspend_tasks(bool notify) override;
  void resume_tasks(bool notify) override;

  // ----- the tasks' owner
  void send_answer(z_command_c* answer) override;
  scenario_stats_c* statistics() override { return _delegate->statistics(); }
  ar_stats_c* ar_stats() override { return _delegate->ar_stats(); }
  ar_subsystems_c* ar_subsystems() override { return _delegate->ar_subsystems(); }

 protected:
  void hand_to_router(z_command_c& command) override { _delegate->hand_to_router(command); }

 private:
  scenario_context_i& _scenario;
  std::unique_ptr<replica_tasks_delegate_i> _delegate;
};

// The replica task manager of a scenario (suspend, assured recovery and CDP
// on the scenario's schedules), as the scenario object calls it. The
// program's provider makes one over the scenario's context and the scenario
// object's delegate below for each replica host
// (replica_tasks/scenario_replica_tasks.h).
#pragma once

class ar_stats_c;
class ar_subsystems_c;
class scenario_stats_c;
class z_command_c;

class rep_backup_task_obs_c {
 public:
  virtual ~rep_backup_task_obs_c() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual bool approve_task(z_command_c& command) = 0;
  virtual void execute_task(z_command_c& command) = 0;
  virtual void suspend_tasks(bool flag) = 0;
  virtual void resume_tasks(bool flag) = 0;
};

// What the replica tasks need of the scenario object beyond its context.
class replica_tasks_delegate_i {
 public:
  virtual ~replica_tasks_delegate_i() = default;
  virtual scenario_stats_c* statistics() = 0;
  // The assured-recovery record of the scenario's statistics; null without one.
  virtual ar_stats_c* ar_stats() = 0;
  // Into the scenario's router as received from this host. The router queues
  // it: the caller never waits for it to run.
  virtual void hand_to_router(z_command_c& command) = 0;
  // What an assured-recovery test reaches of the application's subsystems
  // on this host; null: none of them.
  virtual ar_subsystems_c* ar_subsystems() { return nullptr; }
};

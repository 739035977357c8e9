// The replica task manager of a scenario (suspend, assured recovery and CDP
// on the scenario's schedules), as the scenario object calls it. The
// program's provider makes one over replica_tasks' scheduled task manager
// (rep_scheduled_tasks.h) for each replica host
// (service/src/replicator_backup_tasks.cpp).
#pragma once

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

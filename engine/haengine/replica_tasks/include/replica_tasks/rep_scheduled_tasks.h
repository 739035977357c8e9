// The replica task manager with the scenario's schedules: at construction it
// reads which of CDP, assured recovery and suspend this host runs on a
// schedule; between resume_tasks and suspend_tasks those schedules are
// registered with a weekly runner, whose thread builds the due command and
// hands it to the scenario's router as received from this host. A finished
// suspend or assured-recovery task resumes the replica and tells the parent.
//
//   my_tasks_c tasks(conf, host_index, runner);   // derived: hands commands on
//   tasks.start();
//   tasks.resume_tasks(false);                    // the scenario runs
//   ...
//   tasks.suspend_tasks(true);                    // synchronisation starts
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "replica_tasks/rep_backup_man.h"
#include "scenario_conf/week_scheduler.h"

class week_scheduler_runner_c;

class rep_scheduled_tasks_c : public rep_backup_man_c {
 public:
  enum kind_e : int32_t { kind_suspend = 2, kind_ar = 4, kind_cdp = 8 };
  struct task_params_s {
    int32_t kind = 0;
    // The task's id at the runner.
    uint32_t scheduler_id = 0;
    // Seconds between CDP runs; 0 for the weekly tasks.
    uint32_t period = 0;
    week_scheduler_c schedule;
  };

  // runner: the engine-wide one when null (scenario_conf_env().periodic_tasks),
  // not owned; without any, nothing is ever registered.
  rep_scheduled_tasks_c(scenario_conf_c* conf, uint64_t host_index, week_scheduler_runner_c* runner = nullptr,
                        volume_snapshot_c* snapshot = nullptr);
  // A derived class calls shut_down() in its own destructor: callbacks and
  // the work thread call its overrides until then.
  ~rep_scheduled_tasks_c() override;

  // A second resume without a suspend between registers nothing more.
  void resume_tasks(bool notify);
  // Returns when no callback of these tasks runs.
  void suspend_tasks(bool notify);
  void shut_down() {
    suspend_tasks(false);
    stop();
  }
  void on_finished_task(z_command_c* command, bool require_resync, bool test_succeeded) override;
  // In the order CDP, AR, Suspend; fixed from construction.
  const std::vector<std::unique_ptr<task_params_s>>& tasks() const { return _tasks; }

  static void _run_scheduled_suspend(void* self);
  static void _run_scheduled_ar(void* self);
  static void _run_cdp_job(void* self);

 protected:
  // Into the scenario's router as received from this host (run here or
  // forwarded by its route); the caller keeps the command.
  virtual void hand_to_router(z_command_c& command) = 0;

 private:
  void _init_tasks(scenario_conf_c* conf, uint64_t host_index);
  bool _is_vc_db_local(scenario_conf_c* conf);
  void _hand_new(int32_t type, int32_t route, uint64_t recipient, void (*fill)(z_command_c&, uint64_t));

  week_scheduler_runner_c* _runner;
  std::vector<std::unique_ptr<task_params_s>> _tasks;
  std::atomic<bool> _registered{false};
};

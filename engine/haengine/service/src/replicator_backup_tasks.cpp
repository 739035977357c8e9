// The replica task manager of a scenario on a replica host: the replica
// tasks' manager with the scenario's schedules, whose scheduled commands and
// finished tasks go through the scenario's router as received from this host
// and whose answers leave through the router.
#include <memory>
#include <string>

#include "replica_tasks/rep_scheduled_tasks.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_services/rep_backup_task_obs.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "service/snapshot_subsystems.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/utl_n.h"

namespace {

class scenario_backup_man_c : public rep_scheduled_tasks_c {
 public:
  scenario_backup_man_c(scenario_conf_c& conf, uint64_t host_index, replicator_c& scenario)
      : rep_scheduled_tasks_c(&conf, host_index, nullptr, new_snapshot()), _r(scenario) {
    char file[4096] = "";
    _r.create_spool_file_name(0, _r.scenario_id(), host_index, file, 0);
    set_cdp_params(_r.spool_dir().c_str(), file);
  }
  ~scenario_backup_man_c() override { shut_down(); }

  void send_answer(z_command_c* answer) override {
    if (answer) _r.send_command(*answer);
  }
  scenario_stats_c* statistics() override { return &_r.stats; }
  ar_stats_c* ar_stats() override { return _r.stats.get_ar_stats(); }

 protected:
  // The router queues what runs here: this thread never waits for the
  // command, so a caller blocked in approve_task is never the one to run it.
  void hand_to_router(z_command_c& command) override { _r._on_receive_command(command, host_index(), nullptr); }

 private:
  static volume_snapshot_c* new_snapshot() {
    bookmark_subsystems_c* provider = engine_env().bookmarks;
    return provider ? provider->new_vss_snapshot() : nullptr;
  }

  replicator_c& _r;
};

class scenario_backup_tasks_c : public rep_backup_task_obs_c {
 public:
  scenario_backup_tasks_c(scenario_conf_c& conf, uint64_t host_index, replicator_c& scenario)
      : _man(conf, host_index, scenario) {}
  bool start() override { return _man.start(); }
  void stop() override { _man.stop(); }
  bool approve_task(z_command_c& command) override { return _man.approve_task(&command); }
  void execute_task(z_command_c& command) override { _man.execute_task(&command); }
  void suspend_tasks(bool notify) override { _man.suspend_tasks(notify); }
  void resume_tasks(bool notify) override { _man.resume_tasks(notify); }

 private:
  scenario_backup_man_c _man;
};

}  // namespace

// A replica's scenario has its task manager; the master runs no replica tasks.
rep_backup_task_obs_c* scenario_subsystems_c::new_backup_tasks(scenario_conf_c& conf, uint64_t host_index,
                                                               replicator_c& scenario) {
  if (host_index <= 1) return nullptr;
  return new scenario_backup_tasks_c(conf, host_index, scenario);
}

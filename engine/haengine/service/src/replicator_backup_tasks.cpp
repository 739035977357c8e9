// The replica task manager of a scenario on a replica host: the replica
// tasks' manager, whose finished tasks resume the scenario through its own
// router queue and whose answers leave through the router. No schedules yet:
// suspend_tasks and resume_tasks have none to register.
#include <memory>
#include <string>

#include "replica_tasks/rep_backup_man.h"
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

class scenario_backup_man_c : public rep_backup_man_c {
 public:
  scenario_backup_man_c(scenario_conf_c& conf, uint64_t host_index, replicator_c& scenario)
      : rep_backup_man_c(&conf, host_index, new_snapshot()), _r(scenario), _parent(conf.parent_host_index(host_index)) {
    char file[4096] = "";
    _r.create_spool_file_name(0, _r.scenario_id(), host_index, file, 0);
    set_cdp_params(_r.spool_dir().c_str(), file);
  }
  ~scenario_backup_man_c() override { stop(); }

  void on_finished_task(z_command_c* command, bool require_resync, bool test_succeeded) override {
    ZKTR_ENTRY("scenario_backup_man_c::on_finished_task");
    if (!command) return;
    bool automatic = false;
    command->data()->get_generic_value("Auto", automatic);
    if (command->get_type() == z_cmd::suspend) {
      if (automatic || !test_succeeded) _queue_own(z_cmd::resume, [](z_data_c& d) {
          d.add_generic_value("SuspendMode", true);
        });
    } else if (command->get_type() == z_cmd::run_ar) {
      if (automatic || !test_succeeded) _queue_own(z_cmd::resume, [](z_data_c& d) {
          d.add_generic_value("SuspendMode", false);
          d.add_generic_value("Auto", true);
        });
      // To the parent: only it can resynchronise this host.
      z_command_c sync(z_cmd::auto_sync, 'R', _parent);
      sync.set_id(utl_n::sequential_number());
      sync.set_from_id(host_index());
      z_data_c& d = *sync.data();
      d.add_generic_value("ForceResyc", false);
      d.add_generic_value("ID", static_cast<unsigned long long>(host_index()));
      d.add_generic_value("notify_AR_finished_on_kid", true);
      d.add_generic_value("require_resync_after_AR_finished", require_resync);
      _r.send_command(sync);
    }
  }
  void send_answer(z_command_c* answer) override {
    if (answer) _r.send_command(*answer);
  }
  scenario_stats_c* statistics() override { return &_r.stats; }
  ar_stats_c* ar_stats() override { return _r.stats.get_ar_stats(); }

 private:
  static volume_snapshot_c* new_snapshot() {
    bookmark_subsystems_c* provider = engine_env().bookmarks;
    return provider ? provider->new_vss_snapshot() : nullptr;
  }
  // Into the scenario's own command queue: this thread never waits for the
  // command, so a caller blocked in approve_task is never the one to run it.
  template <typename F>
  void _queue_own(int32_t type, F&& fill) {
    z_command_c own(type, 'R', host_index());
    own.set_id(utl_n::sequential_number());
    own.set_from_id(host_index());
    fill(*own.data());
    _r._on_receive_command(own, host_index(), nullptr);
  }

  replicator_c& _r;
  const uint64_t _parent;
};

class scenario_backup_tasks_c : public rep_backup_task_obs_c {
 public:
  scenario_backup_tasks_c(scenario_conf_c& conf, uint64_t host_index, replicator_c& scenario)
      : _man(conf, host_index, scenario) {}
  bool start() override { return _man.start(); }
  void stop() override { _man.stop(); }
  bool approve_task(z_command_c& command) override { return _man.approve_task(&command); }
  void execute_task(z_command_c& command) override { _man.execute_task(&command); }
  void suspend_tasks(bool) override {}
  void resume_tasks(bool) override {}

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

// SharePoint configuration replication of a scenario object: the task and
// handler of a SharePoint master, and the configuration packages (kinds 15
// and 18) a replica keeps; the job and its host side are scenario_services'.
#include <memory>

#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_services/sps_iis_config.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"

namespace {

// The engine's side of the SharePoint configuration job over the host's: its
// scenarios, its schedules and its sends. An IIS-only package is restored as
// soon as it is kept.
class engine_sps_iis_config_env_c : public sps_iis_config_host_env_c {
 public:
  bool master_running(uint32_t scenario_id) override {
    replicators_repository_c* repository = engine_env().repository;
    std::shared_ptr<replicator_c> master = repository ? repository->hold_replicator(scenario_id, 1) : nullptr;
    return master && master->stats.get_state() == scenario_stats_c::st_running;
  }
  int32_t registered_operation(uint32_t scenario_id, uint64_t host_index) override {
    return scenario_op_lock_c::registered(scenario_id, host_index);
  }
  bool send_file_to_replicator(z_file_c& file, uint32_t scenario_id) override {
    replicators_repository_c* repository = engine_env().repository;
    return repository && repository->send_file_to_replicator(file, scenario_id);
  }
  week_scheduler_runner_c* runner() override { return scenario_conf_env().periodic_tasks; }
};

// The engine-wide task configurations, made at the first use.
rep_sps_iis_config_c& sps_iis_config() {
  static engine_sps_iis_config_env_c env;
  static rep_sps_iis_config_c config(&env);
  return config;
}

}  // namespace

bool replicator_c::_need_sps_config_rep() {
  scenario_conf_c* c = conf();
  return c && sps_iis_config_needed(*c, is_master());
}

void replicator_c::_init_sps_iis_config_replication() {
  ZKTR_ENTRY("replicator_c::_init_sps_iis_config_replication");
  if (!_need_sps_config_rep()) return;
  sps_iis_config().add_task_config(sps_iis_task_config(*conf(), scenario_id()));
  _sps_iis_config_handler.reset();
  _sps_iis_config_handler = std::make_unique<rep_sps_iis_config_scheduler_handler>(sps_iis_config(), scenario_id());
}

void replicator_c::_terminate_sps_iis_config_replication() {
  if (!_need_sps_config_rep()) return;
  sps_iis_config().remove_task_config(scenario_id());
  _sps_iis_config_handler.reset();
}

void replicator_c::_on_config_package_file(z_spool_file_c* file) {
  ZKTR_ENTRY("replicator_c::_on_config_package_file");
  const bool iis = file->kind() == zft_iis_metabase_config;
  unsigned long long stamp = 0;
  if (file->message().data()->get_generic_value("sps_iis_config_file_key", stamp))
    sps_iis_config().on_received_package(iis, scenario_id(), file->name(), stamp);
  file->release();
}

// SharePoint configuration replication of a scenario object: the task
// configuration and handler of a SharePoint master, and the configuration
// packages (kinds 15 and 18) a replica keeps.
#include <memory>
#include <string>
#include <vector>

#include "replication/rep_spool.h"
#include "replication/scenario_stats.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_services/sps_iis_config.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_config_mng.h"
#include "tlog/zktr.h"
#include "transport/z_file.h"

namespace {

// One backup run of the farm's configuration manager.
class engine_sps_config_mng_c : public sps_config_mng_i {
 public:
  explicit engine_sps_config_mng_c(uint32_t scenario_id) : _m(scenario_id, true, sps_config_mng_c::all_parts) {}
  bool initialize(uint64_t* timestamp) override {
    const bool ok = _m.initialize();
    *timestamp = _m.time_stamp();
    return ok;
  }
  bool backup_config(std::vector<std::string>& saved) override { return _m.backup_config(saved); }
  bool compress(std::string* path) override { return _m.compress(path); }
  bool add_alternate_access_mappings(const std::string& master_host, const std::string& replica_host) override {
    return sps_config_mng_c::add_alternate_access_mappings(master_host, replica_host);
  }

 private:
  sps_config_mng_c _m;
};

// The engine's side of the SharePoint configuration job. The farm discovery
// is not on this host: the farm information stays as it is. An IIS-only
// package is restored as soon as it is kept.
class engine_sps_iis_config_env_c : public sps_iis_config_env_i {
 public:
  std::unique_ptr<sps_config_mng_i> new_sps_config_mng(uint32_t scenario_id) override {
    return std::make_unique<engine_sps_config_mng_c>(scenario_id);
  }
  void browse_farm_info() override {
    ZKTR_ENTRY("moss_farm_info_manager_c::browse_farm_info");
    ZKTR_PRINT(TR_DEBUG, "No SharePoint farm discovery on this host: the farm information is unchanged\n");
  }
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
  bool restore_dir(bool iis, uint32_t scenario_id, std::string* dir, uint64_t* last) override {
    ZKTR_ENTRY("engine_sps_iis_config_env_c::restore_dir");
    const bool made = iis ? iis_configuration_mng_c::get_restore_path(dir) : sps_config_mng_c::get_restore_path(dir);
    return made && sps_config_mng_c::initialize_last_timestamp(scenario_id, *dir, last);
  }
  // The newest IIS package of the scenario unpacked and restored; its work
  // folder and the package go afterwards, whatever the outcome.
  bool restore_iis_config(uint32_t scenario_id) override {
    ZKTR_ENTRY("engine_sps_iis_config_env_c::restore_iis_config");
    std::unique_ptr<iis_configuration_mng_c> m(create_iis_configuration_mng());
    if (!m) {
      ZKTR_PRINT(TR_ERROR, "No IIS 6 or 7 on this host: the IIS configuration of scenario %u is not restored\n",
                 scenario_id);
      return false;
    }
    bool ok = m->initialize(scenario_id, false);
    if (ok) ok = m->uncompress() && m->restore_config();
    if (!ok) ZKTR_PRINT(TR_ERROR, "Failed to restore the IIS configuration of scenario %u\n", scenario_id);
    m->_remove_work_files();
    return ok;
  }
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
  if (!c || c->application() != VKF_APP_SHAREPOINT || !is_master()) return false;
  const uint32_t mode = c->config_mode();
  if (mode != VKF_MODE_REGULAR && mode != VKF_MODE_BACKWARD) return false;
  return c->product() == VKF_PRODUCT_HA || c->assured_recovery();
}

void replicator_c::_init_sps_iis_config_replication() {
  ZKTR_ENTRY("replicator_c::_init_sps_iis_config_replication");
  if (!_need_sps_config_rep()) return;
  scenario_conf_c* c = conf();
  sps_iis_task_config_s task;
  task.scenario_id = scenario_id();
  task.master_host = c->host_text(host_row::host, 1);
  for (uint64_t h = c->next_host_index(1); h; h = c->next_host_index(h))
    task.replica_hosts.push_back(c->host_text(host_row::host, h));
  sps_iis_config().add_task_config(task);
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

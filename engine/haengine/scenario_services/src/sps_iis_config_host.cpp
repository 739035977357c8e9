// The SharePoint configuration job's host side: a backup run of the farm's
// configuration manager, the restore directories and the restore of an IIS
// package, over this host's configuration managers; and which scenario runs
// the job.
#include <memory>
#include <string>
#include <vector>

#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_services/sps_iis_config.h"
#include "sharepoint_iis/config_managers.h"
#include "sharepoint_iis/sps_config_mng.h"
#include "tlog/zktr.h"

namespace {

// One backup run of the farm's configuration manager.
class host_sps_config_mng_c : public sps_config_mng_i {
 public:
  explicit host_sps_config_mng_c(uint32_t scenario_id) : _m(scenario_id, true, sps_config_mng_c::all_parts) {}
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

}  // namespace

bool sps_iis_config_needed(scenario_conf_c& conf, bool master) {
  if (conf.application() != VKF_APP_SHAREPOINT || !master) return false;
  const uint32_t mode = conf.config_mode();
  if (mode != VKF_MODE_REGULAR && mode != VKF_MODE_BACKWARD) return false;
  return conf.product() == VKF_PRODUCT_HA || conf.assured_recovery();
}

sps_iis_task_config_s sps_iis_task_config(scenario_conf_c& conf, uint32_t scenario_id) {
  sps_iis_task_config_s task;
  task.scenario_id = scenario_id;
  task.master_host = conf.host_text(host_row::host, 1);
  for (uint64_t h = conf.next_host_index(1); h; h = conf.next_host_index(h))
    task.replica_hosts.push_back(conf.host_text(host_row::host, h));
  return task;
}

std::unique_ptr<sps_config_mng_i> sps_iis_config_host_env_c::new_sps_config_mng(uint32_t scenario_id) {
  return std::make_unique<host_sps_config_mng_c>(scenario_id);
}

void sps_iis_config_host_env_c::browse_farm_info() {
  ZKTR_ENTRY("moss_farm_info_manager_c::browse_farm_info");
  ZKTR_PRINT(TR_DEBUG, "No SharePoint farm discovery on this host: the farm information is unchanged\n");
}

bool sps_iis_config_host_env_c::restore_dir(bool iis, uint32_t scenario_id, std::string* dir, uint64_t* last) {
  ZKTR_ENTRY("engine_sps_iis_config_env_c::restore_dir");
  const bool made = iis ? iis_configuration_mng_c::get_restore_path(dir) : sps_config_mng_c::get_restore_path(dir);
  return made && sps_config_mng_c::initialize_last_timestamp(scenario_id, *dir, last);
}

bool sps_iis_config_host_env_c::restore_iis_config(uint32_t scenario_id) {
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

// The replica tasks of a scenario on a replica host: the replica tasks'
// manager over the scenario's context, with this delegate for the scenario's
// statistics and its router's queue of commands.
#include <memory>
#include <mutex>
#include <string>

#include "application_db/service_layer.h"
#include "hyperv_mng/hyperv_ar.h"
#include "replica_tasks/ar_subsystems.h"
#include "replica_tasks/scenario_replica_tasks.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "service/replicator.h"
#include "service/scenario_subsystems.h"
#include "service/snapshot_subsystems.h"
#include "sharepoint_iis/sps_support.h"
#include "tlog/zktr.h"

namespace {

// This host's SharePoint installation as the assured-recovery test reads it:
// its administration tool is the command-line utility.
class engine_sps_ar_config_c : public sps_config_i {
 public:
  bool initialize() override { return _config.initialize(); }
  bool is_farm_configured() override { return _config.is_farm_configured(); }
  std::string local_host() override { return _config.host_name(); }
  std::string admin_tool() override { return _config.stsadm_path(); }
  void print_error_info(const std::string& output) override {
    ZKTR_ENTRY("engine_sps_ar_config_c::print_error_info");
    ZKTR_PRINT(TR_ERROR, "SharePoint administration tool failed. Output info: \n%s\n", output.c_str());
  }

 private:
  sps_config_c _config;
};

// What an assured-recovery test of the replica reaches in the program: the
// application's services through the engine's application-service layer
// (without it, the base's absent answers), this host's SharePoint
// configuration, the Hyper-V test over the Hyper-V
// management with the record of a prepared test kept as text until its
// clean-up.
class scenario_ar_subsystems_c : public ar_subsystems_c {
 public:
  bool is_alive(uint32_t application, scenario_conf_c* conf, const std::string& address,
                std::string& reason) override {
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    if (!layer || !conf) return ar_subsystems_c::is_alive(application, conf, address, reason);
    return layer->is_alive(*conf, address.c_str(), reason);
  }
  bool start_service_with_mount(uint32_t application, scenario_conf_c* conf, uint64_t host,
                                const std::string& address) override {
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    if (!layer || !conf) return ar_subsystems_c::start_service_with_mount(application, conf, host, address);
    return layer->start_service_with_mount(*conf, host, address.c_str());
  }
  bool stop_services(uint32_t application, scenario_conf_c* conf, uint64_t host, const std::string& address) override {
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    if (!layer || !conf) return ar_subsystems_c::stop_services(application, conf, host, address);
    return layer->stop_services(*conf, host, address.c_str());
  }
  size_t checked_db_instances(scenario_conf_c* conf) override {
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    return layer && conf ? layer->checked_db_instances(*conf) : 0;
  }
  bool post_db_start_on_repl(scenario_conf_c* conf, uint64_t host) override {
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    return layer && conf && layer->post_db_start_on_repl(*conf, host);
  }
  bool post_db_stop_on_repl(scenario_conf_c* conf, uint64_t host) override {
    rep_db_mng_n::service_layer_c* layer = environment_db_services();
    return layer && conf && layer->post_db_stop_on_repl(*conf, host);
  }

  std::unique_ptr<sps_config_i> new_sps_config() override { return std::make_unique<engine_sps_ar_config_c>(); }
  bool hyperv_do_ar(scenario_conf_c* conf, bool automatic, std::string* vm, uint64_t host) override {
    if (!conf) return false;
    vkf_value_c id;
    {
      std::lock_guard<std::mutex> hold(_lock);
      _scenario_id = conf->get_scenario_data(scenario_row::scenario_id, id).as_uint();
    }
    hyperv_ar_info_s info;
    const bool ok = hyperv_mng_n::do_ar(*conf, automatic, automatic ? nullptr : &info, host);
    if (!automatic && vm && !info.to_record(*vm)) return false;
    return ok;
  }
  bool hyperv_do_ar_cleanup(const std::string& vm) override {
    uint32_t id;
    {
      std::lock_guard<std::mutex> hold(_lock);
      id = _scenario_id;
    }
    hyperv_ar_info_s info;
    return hyperv_ar_info_s::from_record(vm, id, info) && hyperv_mng_n::do_ar_cleanup(&info);
  }

 private:
  std::mutex _lock;
  uint32_t _scenario_id = 0;
};

class scenario_replica_tasks_delegate_c : public replica_tasks_delegate_i {
 public:
  explicit scenario_replica_tasks_delegate_c(replicator_c& scenario) : _r(scenario) {}
  scenario_stats_c* statistics() override { return &_r.stats; }
  ar_stats_c* ar_stats() override { return _r.stats.get_ar_stats(); }
  // The router queues what runs here: this thread never waits for the
  // command, so a caller blocked in approve_task is never the one to run it.
  void hand_to_router(z_command_c& command) override { _r._on_receive_command(command, _r.host_index(), nullptr); }
  ar_subsystems_c* ar_subsystems() override { return &_ar; }

 private:
  replicator_c& _r;
  scenario_ar_subsystems_c _ar;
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

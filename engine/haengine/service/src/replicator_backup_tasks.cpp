// The replica tasks of a scenario on a replica host: the replica tasks'
// manager over the scenario's context, with this delegate for the scenario's
// statistics and its router's queue of commands.
#include <memory>
#include <mutex>
#include <string>

#include "application_db/service_layer.h"
#include "application_services/p2v_util.h"
#include "full_system_ops/p2v_ha_controllers.h"
#include "hyperv_mng/hyperv_ar.h"
#include "platform/utf.h"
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

// One full-system test's machine through the HA controller over the
// replica's stored platform settings; a test's record travels as text (the
// machine's id and the test snapshot's, a line each) until its clean-up,
// which a manual test runs on a controller built later.
class scenario_p2v_ar_controller_c : public p2v_ar_controller_i {
 public:
  scenario_p2v_ar_controller_c(const std::string& id, uint64_t host_index, const std::string& folder,
                               const p2v_platform_s& platform)
      : _stored(id, host_index, folder, &platform) {}
  bool connected() const { return _stored.connected(); }
  bool do_operation(uint16_t cpus, uint64_t memory, const std::string& vm_name, bool automatic,
                    std::string* snapshot) override {
    vm_config_s config;
    config.cpu_count = cpus;
    config.memory_size = memory;
    config.vm_name = vm_name;
    vm_snapshot_ex_s record;
    if (!_stored.controller().do_ar(config, automatic, &record, nullptr)) return false;
    if (snapshot)
      *snapshot = plat::utf16_to_utf8(record.vm_id) + "\n" + plat::utf16_to_utf8(record.ar_snapshot_id);
    return true;
  }
  bool check_vm_is_alive(const std::string& vm_name) override {
    return _stored.controller().check_vm_is_alive_after_sw_or_ar(vm_name, false, nullptr);
  }
  bool do_ar_cleanup(const std::string& snapshot) override {
    ZKTR_ENTRY("scenario_p2v_ar_controller_c::do_ar_cleanup");
    const size_t line = snapshot.find('\n');
    if (line == std::string::npos || snapshot.find('\n', line + 1) != std::string::npos) {
      ZKTR_PRINT(TR_ERROR, "The record of the test is not readable.\n");
      return false;
    }
    vm_snapshot_ex_s record;
    record.vm_id = plat::utf8_to_utf16(snapshot.substr(0, line));
    record.ar_snapshot_id = plat::utf8_to_utf16(snapshot.substr(line + 1));
    return _stored.controller().uni_do_ar_cleanup(&record);
  }
  std::string last_error_message() override { return _stored.controller().get_error_message(); }

 private:
  p2v_stored_controller_c _stored;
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
  // The test asks the folder of its configuration, then the controller: the
  // server and port that configuration names connect it.
  bool get_p2v_vm_folder(scenario_conf_c* conf, std::string& out) override {
    vkf_value_c value;
    const char* folder = conf ? p2v_util_c::get_p2v_vm_folder(*conf, value) : nullptr;
    out = folder ? folder : "";
    std::lock_guard<std::mutex> hold(_lock);
    _p2v_conf = conf;
    return !out.empty();
  }
  std::unique_ptr<p2v_ar_controller_i> new_p2v_controller(const std::string& id, uint64_t host_index,
                                                          const std::string& folder) override {
    p2v_platform_s platform;
    {
      std::lock_guard<std::mutex> hold(_lock);
      if (_p2v_conf) platform = p2v_ha_controllers_c().platform(*_p2v_conf, host_index);
    }
    auto c = std::make_unique<scenario_p2v_ar_controller_c>(id, host_index, folder, platform);
    if (!c->connected()) return nullptr;
    return c;
  }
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
  scenario_conf_c* _p2v_conf = nullptr;  // the running test's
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

// The application services of the HA tasks (start, stop, manual start type
// by application type), the reboot decision after a switch-over, and the
// core's own application-service layer: each step goes to the family the
// core's registry holds for the application type.
#include "ha_core/app_services.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "application_services/ha_resource.h"
#include "ha_core/ha_task.h"
#include "ha_core/zkha.h"
#include "resource_helpers.h"
#include "platform/accounts.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_rows.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/message.h"
#include "utl/typed_list.h"
#include "utl/utl_n.h"

namespace {


std::string app_services_dotted(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

// The scenario's own service entries: its monitored services in start order.
std::vector<service_entry_s> app_services_entries(scenario_conf_c& conf) {
  ptr_list_ct<service_entry_s> listed;
  conf.get_monitor_service_list(listed);
  std::vector<service_entry_s> out;
  for (service_entry_s* e = listed.first(); e; e = listed.next(e)) out.push_back(*e);
  listed.remove_all();
  return out;
}

}  // namespace

app_services_i::~app_services_i() = default;

// ===== the core's layer

bool ha_app_services_c::_absent(const zkha_c::app_check_s& app, const char* what) {
  ZKTR_ENTRY("ha_app_services_c::_absent");
  ZKTR_PRINT(TR_ERROR, "%s of application type %d is not available on this host (scenario %u)\n", what,
             app.app_type, app.scenario_id);
  _core.notify(app.scenario_id, app.host_index,
               message_c("ER09901") << (std::string("application services (") + what + ")").c_str());
  return false;
}

bool ha_app_services_c::start_service(const zkha_c::app_check_s& app, const char* address, bool with_mount) {
  ZKTR_ENTRY("ha_app_services_c::start_service");
  const std::shared_ptr<ha_resource_i> family = _core.ha_resources().find(app.app_type);
  if (!family || !family->carries_steps()) return _absent(app, "start");
  return family->start(app, address, with_mount);
}

bool ha_app_services_c::stop_services(const zkha_c::app_check_s& app, const char* address, bool flag) {
  ZKTR_ENTRY("ha_app_services_c::stop_services");
  const std::shared_ptr<ha_resource_i> family = _core.ha_resources().find(app.app_type);
  if (!family || !family->carries_steps()) return _absent(app, "stop");
  return family->stop(app, address, flag);
}

bool ha_app_services_c::switch_to_manual(const zkha_c::app_check_s& app, const char* address) {
  ZKTR_ENTRY("ha_app_services_c::switch_to_manual");
  const std::shared_ptr<ha_resource_i> family = _core.ha_resources().find(app.app_type);
  if (!family || !family->carries_steps()) return _absent(app, "manual start");
  return family->switch_to_manual(app, address);
}

bool ha_app_services_c::start_db_after_failover(scenario_conf_c& conf, bool& out, bool app_flag, bool management,
                                                bool option) {
  ZKTR_ENTRY("ha_app_services_c::start_db_after_failover");
  const int32_t type = static_cast<int32_t>(conf.application());
  const std::shared_ptr<ha_resource_i> family = _core.ha_resources().find(type);
  if (family && family->carries_steps()) return family->start_after_failover(conf, out, app_flag, management, option);
  vkf_value_c v;
  zkha_c::app_check_s app;
  app.scenario_id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
  app.host_index = 1;
  app.app_type = type;
  app.address = conf.get_host_data_ip_address(1);
  return _absent(app, "start after failover");
}

bool ha_app_services_c::is_alive(const zkha_c::app_check_s& app, const char* address, bool flag, std::string* out) {
  ZKTR_ENTRY("ha_app_services_c::is_alive");
  const std::shared_ptr<ha_resource_i> family = _core.ha_resources().find(app.app_type);
  if (family && family->carries_steps()) return family->is_alive(app, address, flag, out);
  return ha_service_entries_alive(app, out);
}

// ===== the core's members

bool zkha_c::is_alive(const app_check_s& app, bool flag, std::string* out) {
  ZKTR_ENTRY("zkha_c::is_alive");
  if (!ha_resource_n::own_services(*this, app.app_type)) return true;
  return _app_services().is_alive(app, app_services_dotted(app.address).c_str(), flag, out);
}

app_services_i& zkha_c::_app_services() {
  // One layer per core, made on first use: it keeps only its core.
  std::lock_guard<std::mutex> l(_pause_lock);
  if (!_layer) _layer = std::make_unique<ha_app_services_c>(*this);
  return *_layer;
}

void zkha_c::set_app_services(std::unique_ptr<app_services_i> layer) {
  std::lock_guard<std::mutex> l(_pause_lock);
  _layer = std::move(layer);
}

bool zkha_c::is_sw_reboot(scenario_conf_c& conf) {
  return conf.scenario_flag(scenario_row::switch_comp_name_status) &&
         conf.scenario_flag(scenario_row::switch_comp_name_with_reboot) &&
         (conf.scenario_flag(scenario_row::is_forward) || !conf.scenario_flag(scenario_row::switch_comp_name_use_alias));
}

void zkha_c::reboot_after_so(scenario_conf_c& conf, uint64_t host_index, std::shared_ptr<z_data_c> result,
                             const char* file) {
  ZKTR_ENTRY("zkha_c::reboot_after_so");
  vkf_value_c v;
  const uint32_t id = conf.get_scenario_data(scenario_row::scenario_id, v).as_uint();
  const bool reboot = is_sw_reboot(conf);
  ZKTR_PRINT(TR_DEBUG, "need reboot? %d\n", reboot ? 1 : 0);
  if (result) result->add_generic_value("is_sw_reboot", reboot);
  const std::string host = conf.host_text(host_row::host, 1);
  (void)file;
  auto* task = new task_reboot_c(*this, id, host_index);
  task->set_command_data(std::move(result));
  post_task(id, task);
  ZKTR_PRINT(TR_DEBUG, "reboot host name = %s\n", host.c_str());
}

bool zkha_c::start_services(const app_check_s& app, bool with_mount) {
  ZKTR_ENTRY("zkha_c::start_services");
  std::unique_ptr<scenario_conf_c> conf = get_scenario(app.scenario_id);
  if (!conf) return false;
  app_check_s own = app;
  own.services = app_services_entries(*conf);
  conf.reset();
  const bool ok = _app_services().start_service(own, app_services_dotted(app.address).c_str(), with_mount);
  if (!ok) return false;
  if (!ha_resource_n::own_services(*this, app.app_type) && !_is_cluster_node()) _save_state_on_disk(nullptr);
  return true;
}

bool zkha_c::start_services_after_fail(scenario_conf_c& conf, bool& out, bool app_flag, uint32_t address,
                                       bool management, bool option, std::string* out_text,
                                       uint64_t switchover_index) {
  ZKTR_ENTRY("zkha_c::start_services_after_fail");
  const int32_t type = static_cast<int32_t>(conf.application());
  if (ha_resource_n::own_services(*this, type)) return _app_services().start_db_after_failover(conf, out, app_flag, management, option);
  if (ha_resource_n::whole_machine(*this, type))
    return _start_P2V_switchover_after_fail(conf, out_text, switchover_index != 0 ? &switchover_index : nullptr);
  if (_is_cluster_node()) {
    ZKTR_PRINT(TR_ERROR, "The cluster take-over of %s is not available on this host\n",
               app_services_dotted(address).c_str());
    return false;
  }
  if (!_app_services().start_db_after_failover(conf, out, app_flag, management, option)) return false;
  _save_state_on_disk(nullptr);
  return true;
}

bool zkha_c::stop_services(const app_check_s& app, bool flag) {
  ZKTR_ENTRY("zkha_c::stop_services");
  const std::string address = app_services_dotted(app.address);
  if (ha_resource_n::own_services(*this, app.app_type)) return _app_services().stop_services(app, address.c_str(), flag);
  if (_is_cluster_node()) {
    ZKTR_PRINT(TR_ERROR, "The cluster take-over of %s is not available on this host\n", address.c_str());
    return false;
  }
  if (!app.name.empty()) {
    std::string host;
    if (!plat::get_computer_name_ex(plat::ComputerNameDnsHostname, &host)) {
      notify(app.scenario_id, app.host_index, "ER00261");
      return false;
    }
    // The services of another host's name are not served here.
    if (utl_n::utf8_stricmp(app.name.c_str(), host.c_str()) != 0) return true;
  }
  if (!_app_services().stop_services(app, address.c_str(), flag)) return false;
  _save_state_on_disk(nullptr);
  return true;
}

void zkha_c::switch_to_manual(const app_check_s& app, const char* file) {
  ZKTR_ENTRY("zkha_c::switch_to_manual");
  std::unique_ptr<scenario_conf_c> conf = get_scenario(app.scenario_id);
  if (!conf && file && *file) conf = get_scenario(app.scenario_id, file);
  if (!conf) return;
  ptr_list_ct<service_entry_s> listed;
  conf->get_monitor_service_list(listed);
  conf->initialize_customized_service_list(listed);
  listed.remove_all();
  app_check_s own = app;
  own.services = app_services_entries(*conf);
  _app_services().switch_to_manual(own, app_services_dotted(app.address).c_str());
  std::vector<service_entry_s> entries;
  for (service_entry_s* e = conf->_customized_services.first(); e; e = conf->_customized_services.next(e))
    entries.push_back(*e);
  _save_state_on_disk(&entries);
}

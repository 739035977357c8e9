#include "exec_util.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application_services/app_record_services.h"
#include "application_services/auto_configuration.h"
#include "application_services/exchange_support.h"
#include "application_services/ha_info.h"
#include "application_services/p2v_util.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_dr_controller.h"
#include "executor/exec_subsystems.h"
#include "executor/process_status.h"
#include "ha_core/ha_module.h"
#include "scenario_conf/db_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_value.h"
#include "service/engine_env.h"
#include "service/engine_records.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/string_list.h"
#include "utl/xml_tree.h"

namespace rep_comm_exec_n {

xml_item_c* attach_item(z_data_c& data, const char* name) {
  auto* item = new xml_item_c(name);
  return attach_item(data, item) ? item : nullptr;
}

bool attach_item(z_data_c& data, xml_item_c* item) {
  xml_item_c* gen = data._get_generic_node();
  if (!gen || !data.add_child(item, gen, true)) {
    delete item;
    return false;
  }
  return true;
}

void add_entry(xml_item_c* list, const char* name, const char* type) {
  auto* entry = new xml_item_c("entry");
  entry->set_attribute("name", name);
  entry->set_attribute("type", type);
  if (!xml_tree_attach(entry, list)) delete entry;
}

bool get_string_list(z_data_c& data, const char* name, std::vector<std::string>* out) {
  ptr_string_list_c list;
  if (!data.get_generic_value(name, list)) return false;
  const uint64_t n = list.num();
  for (uint64_t i = 0; i < n; ++i) {
    if (i == 0) list.first();
    else list.next();
    const char* text = list.get_current_name();
    out->emplace_back(text ? text : "");
  }
  return true;
}

bool add_string_list(z_data_c& data, const char* name, const std::vector<std::string>& values) {
  ptr_string_list_c list;
  for (const std::string& v : values) list.append(v.c_str(), string_list_c::marker);
  return data.add_generic_value(name, list);
}

bool get_text(z_data_c& data, const char* name, std::string* out) {
  utl_stream_c text;
  const bool found = data.get_generic_value(name, text);
  *out = found ? text.c_str() : "";
  return found;
}

std::unique_ptr<net_info_c> new_host_net_info();

namespace {
// The is-alive test of the engine's HA module, once start-up has made it.
class builtin_zkha_c : public zkha_c {
 public:
  int32_t is_alive_with_script(const db_app_info_s& application, const std::string& script,
                               const std::vector<std::string>& args, std::string* message) override {
    ZKTR_ENTRY("builtin_zkha_c::is_alive_with_script");
    rep_zkha_c* ha = rep_zkha_c::get_instance();
    if (!ha) {
      ZKTR_PRINT(TR_ERROR, "No HA core on this host to check the application\n");
      return 0;
    }
    ::zkha_c::app_check_s app;
    app.scenario_id = application.scenario_id;
    app.host_index = application.host_index;
    app.app_type = application.app_type;
    app.address = static_cast<uint32_t>(application.value);
    app.db_tree = static_cast<db_conf_c*>(application.db_conf);
    app.name = application.name;
    auto& services = const_cast<ptr_list_ct<service_entry_s>&>(application.services);
    for (service_entry_s* e = services.first(); e; e = services.next(e)) app.services.push_back(*e);
    std::string joined;
    for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
    return static_cast<int32_t>(ha->is_alive_with_script(app, script.c_str(), joined.c_str(), true, message));
  }
};

// The replica's side of the automatic configuration, over this host's
// application services.
class host_auto_configuration_c : public auto_configuration_c {
 public:
  explicit host_auto_configuration_c(sps_replica_config_i* sharepoint) : _sharepoint(sharepoint) {}
  bool autoconfig_replica(const std::string& tree, std::string* messages) override {
    utl_stream_c text;
    auto_configuration_env_s env;
    env.sharepoint = _sharepoint;
    env.sharepoint_step = [](int32_t step) { process_status_data::set("SharePoint configuration", step); };
    const bool ok = ::auto_configuration_c::autoconfig_replica(tree.c_str(), text, env);
    if (messages) messages->assign(text.length() ? text.c_str() : "");
    return ok;
  }

 private:
  sps_replica_config_i* _sharepoint;
};

// A restore point of the scenario's replica machine as its full-system
// controller lists it: the drives of its exposed volumes, then their folders.
class restore_point_c : public p2v_dr_controller {
 public:
  restore_point_c(const std::string& scenario, uint64_t host_index, const char* folder, z_command_c& request) {
    _read_platform_info(_platform, request);
    _controller.emplace(scenario.c_str(), host_index, folder, &_platform, false);
  }
  bool is_ready() override { return _controller->is_initialized(); }
  bool is_metadata_version_support() override { return _controller->is_metadata_version_support(); }
  bool get_file_list(const std::string& snapshot, const std::string& folder, std::vector<entry_s>* entries,
                     std::string* error) override {
    std::vector<restore_point_entry_s> listed;
    const bool ok = _controller->get_file_list(snapshot, folder.empty() ? nullptr : &folder, listed);
    if (!ok && error) {
      *error = _controller->get_error_detail();
      if (error->empty()) *error = _controller->get_error_message();
    }
    if (entries)
      for (const restore_point_entry_s& e : listed) entries->push_back({e.name, e.type != 2});
    return ok;
  }

 private:
  p2v_platform_info_s _platform;
  std::optional<::p2v_dr_controller> _controller;
};

// What this engine has of its own: the host's network and HA information,
// the latter over the program's cluster facade, and the HA module's check.
class builtin_subsystems_c : public executor_subsystems_c {
 public:
  std::unique_ptr<net_info_c> new_net_info() override { return new_host_net_info(); }
  std::unique_ptr<::ha_info_c> new_ha_info() override {
    auto info = std::make_unique<::ha_info_c>();
    info->set_cluster(engine_env().cluster.load());  // none: not a cluster node
    info->set_record_services(std::make_shared<manager_record_services_c>());
    info->set_exchange(&_exchange);
    return info;
  }
  zkha_c* zkha() override { return &_zkha; }
  std::unique_ptr<auto_configuration_c> new_auto_configuration() override {
    return new_host_auto_configuration();
  }
  // The scenario's number names the controller's files: only a 32-bit decimal.
  std::unique_ptr<p2v_dr_controller> new_dr_controller(const std::string& scenario, uint64_t host_index,
                                                       z_command_c& request) override {
    if (scenario.empty() || scenario.size() > 10) return nullptr;
    uint64_t number = 0;
    for (char c : scenario) {
      if (c < '0' || c > '9') return nullptr;
      number = number * 10 + uint64_t(c - '0');
    }
    if (number > 0xFFFFFFFFull) return nullptr;
    vkf_value_c folder_value;
    const char* folder = p2v_util_c::get_vm_folder(uint32_t(number), folder_value);
    if (!folder || !*folder) return nullptr;
    return std::make_unique<restore_point_c>(scenario, host_index, folder, request);
  }

 private:
  builtin_zkha_c _zkha;
  exchange_host_support_c _exchange;  // holds nothing between requests
};
}  // namespace

std::unique_ptr<auto_configuration_c> new_host_auto_configuration(sps_replica_config_i* sharepoint) {
  return std::make_unique<host_auto_configuration_c>(sharepoint);
}

executor_subsystems_c& subsystems() {
  static builtin_subsystems_c none;
  executor_subsystems_c* installed = engine_env().executor_subsystems.load();
  return installed ? *installed : none;
}

}  // namespace rep_comm_exec_n

// Host information: network, system and HA information, and the management
// side's address.
#include <memory>
#include <string>
#include <vector>

#include "exec_util.h"
#include "application_services/ha_info.h"
#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "executor/exec_subsystems.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_controllers.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/win_error.h"
#include "scenario_conf/service_entry.h"
#include "service/engine_records.h"
#include "tlog/zktr.h"
#include "transport/sys_info_xml.h"
#include "transport/z_command.h"
#include "transport/z_message.h"
#include "utl/xml_item.h"
#include "utl/utl_n.h"

namespace rep_comm_exec_n {
namespace {

// A service's start type as the HA information counts it (5: unreadable).
constexpr uint32_t start_type_unknown = 5;

bool read_start_type(const std::string& name, uint32_t* start_type, std::string* reason) {
  plat::scm::service_config_s config;
  if (!plat::scm::query_service_config(name, &config)) {
    *reason = plat::win_error_text(plat::last_error());
    return false;
  }
  *start_type = config.start_type;
  return true;
}

// The check script's arguments, split at white space: the script runs from
// an argument vector, never through a shell.
std::vector<std::string> split_script_args(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
    const size_t end = text.find_first_of(" \t", at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return out;
}

}  // namespace

const char* engine_version() { return "16.5.7.4795"; }

bool _get_net_info(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_net_info");
  std::string address;
  get_text(*request.data(), "IpString", &address);
  std::unique_ptr<xml_item_c> item(new xml_item_c("NetInfo"));
  std::unique_ptr<net_info_c> net = subsystems().new_net_info();
  unsigned int flags = 0;
  if (request.data()->get_generic_value("net_info_flags", flags)) {
    // The item goes back whatever the outcome.
    const bool ok = net && net->partial_info(address.c_str(), flags, item.get());
    if (!net) ZKTR_PRINT(TR_ERROR, "No network information on this host\n");
    attach_item(*answer.data(), item.release());
    return ok;
  }
  if (!net) {
    ZKTR_PRINT(TR_ERROR, "No network information on this host\n");
    return false;
  }
  if (!net->_init(address.c_str(), 15)) return false;
  if (!net->to_xml(item.get())) return false;
  return attach_item(*answer.data(), item.release());
}

bool _get_system_info(z_command_c&, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_system_info");
  std::unique_ptr<xml_item_c> item(new xml_item_c("SysInf"));
  sys_info_data_xml_wrapper info;
  if (!info.from_sys_info() || !info.to_xml(item.get())) return false;
  return attach_item(*answer.data(), item.release());
}

bool _get_host_ha_info(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_host_ha_info");
  std::unique_ptr<::ha_info_c> info = subsystems().new_ha_info();
  if (!info) {
    ZKTR_PRINT(TR_ERROR, "No HA information on this host\n");
    return false;
  }
  // Missing parameters keep their defaults.
  ha_info_params_s params;
  ::ha_info_c::read_init_params(
      child_named(request.data()->_find_generic_node(), "System_information_initialization_data"), params);
  info->version = engine_version();
  if (!info->init(params)) return false;
  bool alive = true;
  std::string message;
  if (params.get_info_flags & 8) {
    std::vector<service_entry_s> services;
    const std::string& list = params.customized_services;
    for (size_t from = 0; from <= list.size();) {
      size_t bar = list.find('|', from);
      if (bar == std::string::npos) bar = list.size();
      const std::string name = list.substr(from, bar - from);
      from = bar + 1;
      if (name.empty()) continue;
      uint32_t start_type = start_type_unknown;
      std::string reason;
      if (!read_start_type(name, &start_type, &reason)) {
        ZKTR_PRINT(TR_ERROR, "Fail to check %s auto_start mode, reason:%s\n", name.c_str(), reason.c_str());
        start_type = start_type_unknown;
      }
      services.emplace_back(name.c_str(), false, 0u, false, "", start_type);
    }
    const db_app_info_s application(params.config_id, params.host_id, params.server_type,
                                    static_cast<int32_t>(utl_n::string_to_ip(params.host_ip.c_str())),
                                    params.auto_db_check ? &params.db_conf : nullptr, "", services);
    zkha_c* ha = subsystems().zkha();
    if (!ha) {
      ZKTR_PRINT(TR_ERROR, "No HA core on this host to check the application\n");
      alive = false;
    } else {
      alive = ha->is_alive_with_script(application, params.check_script, split_script_args(params.check_script_args),
                                       &message) == 5;
    }
  }
  info->set_is_alive_result(alive, message.c_str());
  info->save_to_xml(answer.data()->_get_generic_node());
  return true;
}

bool _get_basic_machine_info(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_get_basic_machine_info");
  // Without "HostIndex" the host counts as a target (not the master).
  unsigned long long host_index = 0, scenario_id = 0;
  bool reverse = false;
  request.data()->get_generic_value("HostIndex", host_index);
  request.data()->get_generic_value("ScenarioID", scenario_id);
  request.data()->get_generic_value("is_bmr_reverse_replication", reverse);
  p2v_platform_info_s platform;
  if (host_index != 1) _read_platform_info(platform, request);
  p2v_controllers_c controllers;
  p2v_ha_info_c record;
  record.set_controllers(&controllers);
  record.init(static_cast<uint32_t>(scenario_id), host_index, false, false, reverse, platform, host_index == 1, "");
  // The answer is the record alone, under its own root.
  auto* root = new xml_item_c("p2v_basic_info");
  record.save_to_xml(root);
  answer.data()->remove_root();
  if (!answer.data()->add_child(root, nullptr, true)) delete root;
  return true;
}

bool _set_manager_data(z_command_c& request, z_command_c&) {
  ZKTR_ENTRY("rep_comm_exec_n::_set_manager_data");
  std::string type, address, port;
  if (!get_text(*request.data(), "Type", &type) || !get_text(*request.data(), "IpString", &address) ||
      !get_text(*request.data(), "Port", &port))
    return false;
  utl_n::set_proxy_address((type + "://" + address + ":" + port).c_str());
  return true;
}

}  // namespace rep_comm_exec_n

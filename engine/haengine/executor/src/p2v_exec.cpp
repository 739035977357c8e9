// The general commands that act on a full-system scenario's virtual platform:
// the platform values every such request carries, the replica machine's
// state and the recovery environment's clean-up. Credentials of a request
// reach only the platform connection and the stored log-ins, never a trace
// or an answer.
#include <memory>
#include <optional>

#include "application_services/log_in_info.h"
#include "application_services/p2v_util.h"
#include "exec_util.h"
#include "executor/rep_comm_exec.h"
#include "full_system/p2v_controller.h"
#include "platform/utf.h"
#include "scenario_conf/vkf_value.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"

namespace rep_comm_exec_n {
namespace {

std::u16string text16(z_data_c& data, const char* name) {
  std::string text;
  get_text(data, name, &text);
  return plat::utf8_to_utf16(text);
}

// The scenario schema's names, matched exactly.
int32_t platform_by_name(const std::string& name) {
  static const char* const names[] = {"HyperV", "Esx", "vSphere", "Xen", "EC2"};
  for (int32_t i = 0; i < 5; ++i)
    if (name == names[i]) return p2v_util_c::convert_platform_type(i);
  return 5;
}

// "ScenarioID" as text (a number sent reads as its decimal); "" when absent.
std::string scenario_text(z_data_c& data) {
  std::string text;
  get_text(data, "ScenarioID", &text);
  return text;
}

// The scenario's number; none for anything but a decimal of 32 bits (the
// text names the controller's files, so it never carries a path).
std::optional<uint32_t> scenario_number(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(n);
}

// The scenario's controller for one call; null (traced) when its
// configuration cannot be loaded.
std::unique_ptr<::p2v_controller> open_controller(const std::string& scenario, uint64_t host_index,
                                                p2v_platform_info_s& platform) {
  ZKTR_ENTRY("rep_comm_exec_n::open_controller");
  const std::optional<uint32_t> number = scenario_number(scenario);
  if (!number) {
    ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (load configuration). \n");
    return nullptr;
  }
  vkf_value_c folder_value;
  const char* folder = p2v_util_c::get_vm_folder(*number, folder_value);
  auto c = std::make_unique<::p2v_controller>(scenario.c_str(), host_index, folder, &platform, false);
  if (c->is_initialized()) return c;
  ZKTR_PRINT(TR_ERROR, "Fail to initialize p2v_controller (load configuration). \n");
  return nullptr;
}

}  // namespace

void _read_platform_info(p2v_platform_info_s& info, z_command_c& request) {
  ZKTR_ENTRY("rep_comm_exec_n::_read_platform_info");
  std::string type;
  get_text(*request.data(), "virtual_platform", &type);
  read_platform_values(info, *request.data(), platform_by_name(type));
}

void read_platform_values(p2v_platform_info_s& info, z_data_c& data, int32_t platform_type) {
  ZKTR_ENTRY("rep_comm_exec_n::read_platform_values");
  info.server = text16(data, "virtual_server");
  info.platform_type = platform_type;
  info.appliance = text16(data, "appliance");
  info.storage = text16(data, "storage");
  info.storage_name = text16(data, "storage_name");
  info.resource_pool = text16(data, "resource_pool");
  info.data_center = text16(data, "datacenter");
  info.compute_resource = text16(data, "host");
  info.host_system = text16(data, "host_system");
  info.preferred_vm_name = text16(data, "prefer_name");
  unsigned int port = 0;
  if (data.get_generic_value("platform_port", port)) info.port = int32_t(port);
  data.get_generic_value("platform_use_ssl", info.use_ssl);
  if (info.platform_type == virtualization::platform_ec2) {
    info.cloud_account = text16(data, "platform_cloud_account");
    info.cloud_instance = text16(data, "platform_cloud_instance");
    info.cloud_region = text16(data, "platform_cloud_region");
    // The unified interface takes an instance's connection this way.
    info.server = info.cloud_instance;
    info.user_name = info.cloud_account;
    info.password = info.cloud_region;
    return;
  }
  if (info.platform_type == virtualization::platform_hyperv) return;
  std::string user, password;
  log_in_info_c store;
  // An entry without a port is stored again with this one.
  if (!store.find_entry_with_port(plat::utf16_to_utf8(info.server).c_str(), std::to_string(port).c_str(), user,
                                  password))
    return;
  info.user_name = plat::utf8_to_utf16(user);
  info.password = plat::utf8_to_utf16(password);
}

bool _check_p2v_sceanrio_state(z_command_c& request, z_command_c& answer) {
  ZKTR_ENTRY("rep_comm_exec_n::_check_p2v_sceanrio_state");
  const std::string scenario = scenario_text(*request.data());
  unsigned long long host_index = 0;
  request.data()->get_generic_value("HostIndex", host_index);
  p2v_platform_info_s platform;
  _read_platform_info(platform, request);
  std::unique_ptr<::p2v_controller> c = open_controller(scenario, host_index, platform);
  if (!c) return false;
  int32_t reason = 0;
  const bool running = c->is_vm_running(reason);
  if (running)
    ZKTR_PRINT(TR_DEBUG, "vm is started by reason %d. \n", int(reason));
  else
    reason = 0;
  answer.data()->add_generic_value("Result", true);
  answer.data()->add_generic_value("is_resource_in", running);
  answer.data()->add_generic_value("vm_starting_reason", static_cast<short>(reason));
  return true;
}

bool _p2v_clear_recovery_env(z_command_c& request, z_command_c&) {
  ZKTR_ENTRY("rep_comm_exec_n::_p2v_clear_recovery_env");
  p2v_platform_info_s platform;
  _read_platform_info(platform, request);
  const std::string scenario = scenario_text(*request.data());
  unsigned long long host_index = 0;
  request.data()->get_generic_value("HostIndex", host_index);
  std::unique_ptr<::p2v_controller> c = open_controller(scenario, host_index, platform);
  if (!c) return false;
  if (!c->disable_fs_access(true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to detach virtual disks. \n");
    return false;
  }
  return true;
}

}  // namespace rep_comm_exec_n

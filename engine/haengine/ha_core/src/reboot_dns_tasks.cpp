// The reboot after a switch-over and the DNS-scavenging task. The reboot
// never acts on the machine: its requests go to platform/reboot.h.
#include <cstdint>
#include <mutex>
#include <string>

#include "ha_core/ha_task.h"
#include "ha_core/host_maintenance.h"
#include "ha_core/zkha.h"
#include "resource_helpers.h"
#include "network_services/dns_utils.h"
#include "network_services/service_mng.h"
#include "platform/reboot.h"
#include "system_wrappers/privilege.h"
#include "tlog/zktr.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/stream.h"

namespace {

// Read at the process's first reboot and kept, as is the privilege's outcome.
struct reboot_process_state_s {
  std::mutex lock;
  bool read = false;
  int32_t reboot_timeout_s = 120;
  int32_t soft_reboot_timeout_s = 300;
  enum privilege_e { not_tried, enabled, failed } privilege = not_tried;
};

reboot_process_state_s& reboot_process_state() {
  static reboot_process_state_s* const state = new reboot_process_state_s;  // lives to the process's end
  return *state;
}

int32_t reboot_cfg_seconds(const char* key, int32_t fallback) {
  cfg_value_c* v = cfg_find_value(key, nullptr);
  if (!v) return fallback;
  const int32_t s = v->as_int();
  return s < 0 ? fallback : s;
}

constexpr int reboot_attempts = 100;

}  // namespace

task_reboot_c::task_reboot_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index, const char* host_name,
                             int32_t app_type, const char* file)
    : ha_task_c(core, scenario_id),
      _host_index(host_index),
      _text1(host_name ? host_name : ""),
      _text2(file ? file : ""),
      _app_type(app_type) {}
task_reboot_c::~task_reboot_c() = default;

void task_reboot_c::forget_process_state() {
  reboot_process_state_s& st = reboot_process_state();
  std::lock_guard<std::mutex> l(st.lock);
  st.read = false;
  st.reboot_timeout_s = 120;
  st.soft_reboot_timeout_s = 300;
  st.privilege = reboot_process_state_s::not_tried;
}

bool task_reboot_c::_work() {
  ZKTR_ENTRY("task_reboot_c::_call");
  if (_core._is_cluster_node()) return true;  // the cluster moves the node's groups itself
  if (_data) {
    bool sw_reboot = false;
    _data->get_generic_value("is_sw_reboot", sw_reboot);
    if (!sw_reboot) {
      ZKTR_PRINT(TR_DEBUG, "No need to reboot.\n");
      _data.reset();
      return true;
    }
    bool result = false;
    _data->get_generic_value("Result", result);
    _data.reset();
    ZKTR_PRINT(TR_DEBUG, "change net resource is successful?=%d\n", result ? 1 : 0);
    if (!result) return true;
  }
  reboot_process_state_s& st = reboot_process_state();
  int32_t reboot_timeout_s, soft_timeout_s;
  {
    std::lock_guard<std::mutex> l(st.lock);
    if (!st.read) {
      st.reboot_timeout_s = reboot_cfg_seconds("RebootTimeout", 120);
      st.soft_reboot_timeout_s = reboot_cfg_seconds("SoftRebootTimeout", 300);
      st.read = true;
    }
    reboot_timeout_s = st.reboot_timeout_s;
    soft_timeout_s = st.soft_reboot_timeout_s;
  }
  _core.notify(_scenario_id, _host_index, message_c("IG00286") << _text1.c_str());
  if (ha_resource_n::own_services(_core, _app_type)) {
    zkha_c::app_check_s app;
    app.scenario_id = _scenario_id;
    app.host_index = _host_index;
    app.app_type = _app_type;
    app.db_tree = _db_tree.get();
    _core.switch_to_manual(app, _text2.empty() ? nullptr : _text2.c_str());
  }
  // Every pause ends early when the engine stops: the task ends with it.
  if (!_core.pause(1000)) return false;
  bool first_try = false;
  {
    std::lock_guard<std::mutex> l(st.lock);
    if (st.privilege == reboot_process_state_s::not_tried) {
      first_try = true;
      // The manager's token stays the process's; the privilege stays enabled.
      win32::privilege::manager m;
      st.privilege = m.enable_privilege(win32::privilege::shutdown) ? reboot_process_state_s::enabled
                                                                    : reboot_process_state_s::failed;
    }
  }
  const bool privileged = st.privilege == reboot_process_state_s::enabled;
  if (first_try && privileged && !plat::set_process_shutdown_parameters(0x200, 0))
    ZKTR_PRINT(TR_ERROR, "Unable to set Shutdown priority\n");
  // Reported once a task, the first one's failure included.
  if (!privileged) {
    _core.notify(_scenario_id, _host_index, message_c("WS00287"));
    return false;
  }
  {
    service_mng_c scm;
    utl_stream_c why;
    if (!scm.stop_service("Dhcp", why, false, 1800000))
      ZKTR_PRINT(TR_ERROR, "Unable to stop Dhcp: %s\n", why.length() ? why.c_str() : "");
  }
  if (!_core.pause((static_cast<int64_t>(reboot_timeout_s) + 3) * 1000)) return false;
  host_maintenance_n::shutdown_tries_s tried;
  if (!host_maintenance_n::try_shutdown(_core, true, reboot_attempts, soft_timeout_s, tried)) return false;
  const bool started = tried.started, forced = tried.forced;
  if (started) {
    ZKTR_PRINT(TR_ERROR, "Unable to reboot computer %s.\n", forced ? "forcefully" : "gracefully");
    _core.notify(_scenario_id, _host_index, message_c(forced ? "ER00289" : "ER00288"));
  } else {
    ZKTR_PRINT(TR_DEBUG, "Shutdown has not started in %d seconds.\n", 300);
    _core.notify(_scenario_id, _host_index, message_c("ER00290") << 300);
  }
  return false;
}

// ===== DNS scavenging

task_dns_scavenging_c::task_dns_scavenging_c(zkha_c& core, uint32_t scenario_id, uint64_t host_index,
                                             const char* dns_server, const char* record_name)
    : ha_task_c(core, scenario_id),
      _host_index(host_index),
      _dns_server(dns_server ? dns_server : ""),
      _record_name(record_name ? record_name : "") {}
task_dns_scavenging_c::~task_dns_scavenging_c() = default;

bool task_dns_scavenging_c::_work() {
  ZKTR_ENTRY("task_dns_scavenging_c::_call");
  dns_utils_c dns(_work_dir.empty() ? nullptr : _work_dir.c_str());
  const size_t dot = _record_name.find('.');
  if (dot == std::string::npos) {
    _core.notify(_scenario_id, _host_index, message_c("ER00291") << _record_name.c_str());
    return false;
  }
  const std::string zone = _record_name.substr(dot + 1);
  // The utilities check every name before it reaches a script or a command.
  bool flags[2] = {false, false};
  if (!dns.get_dns_info(_dns_server.c_str(), zone.c_str(), flags, true)) {
    ZKTR_PRINT(TR_WARNING, "Unable to determine if scavenging is enabled on DNS server %s\n", _dns_server.c_str());
    return true;
  }
  if (!flags[1]) return true;
  if (dns.modify_A_record_no_timestamp(_dns_server.c_str(), zone.c_str(), _record_name.c_str())) return true;
  _core.notify(_scenario_id, _host_index, message_c("ER00292") << _record_name.c_str() << _dns_server.c_str());
  return false;
}

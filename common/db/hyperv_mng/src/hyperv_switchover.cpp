// A Hyper-V scenario's machine started on this host after a fail-over.
#include "hyperv_mng/hyperv_switchover.h"

#include "hyperv_mng/hyperv_guest.h"
#include "platform/clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/stream.h"

namespace hyperv_mng_n {

switchover_ops_s host_switchover_ops() {
  switchover_ops_s ops;
  ops.is_vm_defined = is_vm_defined;
  ops.start_vm = start_vm;
  ops.is_vm_suspended = is_vm_suspended;
  ops.delete_vm_save_state = [](const char* uuid) { return delete_vm_save_state(uuid); };
  ops.get_vm_host = [](const char* uuid, vm_host_s* out) { return get_vm_host(uuid, out); };
  ops.get_failover_vm_detail = [](scenario_conf_c& s, failover_vm_detail_s& d) {
    return hyperv_mng_util_c::get_failover_vm_detail(s, d, 0, false);
  };
  ops.inject = inject_ip_tool_and_run;
  ops.register_vm = [](scenario_conf_c& s, bool on_replica, uint64_t host) { return register_vm(s, on_replica, host); };
  return ops;
}

bool hyperv_do_switchover(const char* vm_guid, scenario_conf_c& scenario, const vm_start_params_s& adapter_settings,
                          utl_stream_c& vm_host_info, bool& result, std::vector<std::string>& message_ids,
                          const switchover_ops_s& ops) {
  ZKTR_ENTRY("hyperv_mng_n::hyperv_do_switchover");
  const char* vm = vm_guid ? vm_guid : "";
  if (!ops.is_vm_defined(vm)) {
    failover_vm_detail_s detail;
    if (!ops.get_failover_vm_detail(scenario, detail)) {
      ZKTR_PRINT(TR_ERROR, "Could not get root directories for failover\n");
      return false;
    }
    if (!win32::file_system::is_file(utf8_to_wstring(detail.definition_path))) {
      ZKTR_PRINT(TR_ERROR, "XML definition file for VM %s not found on replica\n", detail.definition_path.c_str());
      return false;
    }
    const bool backward = scenario.config_mode() == VKF_MODE_BACKWARD;
    if (!ops.inject(adapter_settings, detail, backward, scenario)) {
      message_ids.push_back("WR03119");
      ZKTR_PRINT(TR_ERROR, "inject ip tool and run failed!\n");
    }
  }
  if (!ops.is_vm_defined(vm)) {
    if (!ops.register_vm) ZKTR_PRINT(TR_ERROR, "The registration from files is not available on this host.\n");
    if (!ops.register_vm || !ops.register_vm(scenario, false, 0)) {
      result = false;
      return false;
    }
  }
  if (!ops.start_vm(vm)) {
    ZKTR_PRINT(TR_ERROR, "Unable to start Hyper-V VM %s\n", vm);
    result = false;
    if (ops.is_vm_suspended(vm)) {
      ZKTR_PRINT(TR_DEBUG, "VM %s is in saved state. Delete the state, and start again.\n", vm);
      if (!ops.delete_vm_save_state(vm)) ZKTR_PRINT(TR_ERROR, "Cannot remove vm saved status!.\n");
      result = ops.start_vm(vm);
    }
  }
  if (!result) return false;
  vm_host_s host;
  ops.get_vm_host(vm, &host);
  if (!host.host_name.empty()) {
    result = true;
    vm_host_info << host.host_name.c_str();
    ZKTR_PRINT(TR_DEBUG, "hyper-v integration service started. %s\n", host.host_name.c_str());
    return true;
  }
  const int minutes = cfg_get_int("WaitIntegrationServiceTimeout", 20);
  const int64_t tries = minutes > 0 ? int64_t(minutes) * 60 / 10 : 0;
  for (int64_t i = 0; i < tries && host.host_name.empty(); ++i) {
    plat::sleep_for_ms(integration_poll_ms);
    host = vm_host_s();
    ops.get_vm_host(vm, &host);
  }
  if (!host.host_name.empty()) {
    result = true;
    vm_host_info << host.host_name.c_str();
    ZKTR_PRINT(TR_DEBUG, "Hyper-v vm integration service successfully started %s\n", host.host_name.c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Wait hyper-v integration service time out!\n");
  result = false;
  return false;
}

}  // namespace hyperv_mng_n

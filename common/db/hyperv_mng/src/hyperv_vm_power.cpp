// A machine's power state read and changed by its identifier, each call on a
// connection of its own to the namespace of the host's generation.
#include <string>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv.h"
#include "hyperv_mng/hyperv_mng.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "platform/clock.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace {

int32_t power_os() { return int32_t(win32::get_os_version()); }

bool power_refused(const char* uuid) {
  ZKTR_ENTRY("hyperv_mng_n::power");
  if (uuid && *uuid) return false;
  ZKTR_PRINT(TR_ERROR, "Input parameter VM GUID is NULL or empty string\n");
  return true;
}

// The machine of that Name on the connection; empty when there is none.
win32::wmi::obj_handle power_machine(const hyperv_server& c, const char* uuid) {
  hyperv::wmi::computer_system q(c);
  q.where_equal(u"Name", utf8_to_wstring(uuid));
  q.execute();
  return q.next();
}

bool power_is(const char* uuid, int32_t wanted) {
  int32_t state = -1;
  return hyperv_mng_n::get_vm_state(uuid, state) && state == wanted;
}

}  // namespace

namespace hyperv_mng_n {

bool get_vm_state(const char* uuid, int32_t& state) {
  ZKTR_ENTRY("hyperv_mng_n::get_vm_state");
  if (power_refused(uuid)) return false;
  const int32_t os = power_os();
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  hyperv_server c;
  if (util._initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  const win32::wmi::obj_handle vm = power_machine(c, uuid);
  if (vm.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get VM object. End of query for %s\n", uuid);
    return false;
  }
  const int64_t value = hyperv::detail::int_of(vm, u"EnabledState");
  if (value < 0) {
    ZKTR_PRINT(TR_ERROR, "vmobj_query: Unable to get EnabledState property\n");
    return false;
  }
  state = int32_t(uint16_t(value));
  return true;
}

bool is_vm_starting(const char* uuid) { return power_is(uuid, vm_state_starting); }
bool is_vm_running(const char* uuid) { return power_is(uuid, vm_state_running); }
bool is_vm_disabled(const char* uuid) { return power_is(uuid, vm_state_off); }
bool is_vm_paused(const char* uuid) { return power_is(uuid, vm_state_paused); }
bool is_vm_suspended(const char* uuid) { return power_is(uuid, vm_state_saved); }

bool change_vm_state(const char* uuid, const int32_t& requested) {
  ZKTR_ENTRY("hyperv_mng_n::change_vm_state");
  if (power_refused(uuid)) return false;
  if (requested != vm_state_running && requested != vm_state_off) {
    ZKTR_PRINT(TR_ERROR, "Refused to change VM %s to state %d: only 2 and 3 are asked for\n", uuid, int(requested));
    return false;
  }
  const int32_t os = power_os();
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  hyperv_server c;
  if (util._initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  hyperv::wmi::computer_system q(c);
  q.where_equal(u"Name", utf8_to_wstring(uuid));
  q.execute();
  bool result = false;
  for (win32::wmi::obj_handle vm = q.next(); !vm.empty(); vm = q.next()) {
    win32::wmi::method_call call = q.prepare_method(u"RequestStateChange", vm);
    call.set_param_bstr(u"RequestedState", requested == vm_state_running ? u"2" : u"3");
    win32::wmi::method_result r = q.exec_method(call);
    const int32_t rv = int32_t(uint16_t(r.return_value()));
    if (rv != 0 && rv != win32::wmi::method_result::job_started) break;
    ZKTR_PRINT(TR_DEBUG, "Start method executed successfully. rc = %ld\n", long(rv));
    result = true;
  }
  return result;
}

bool shutdown_vm(const char* uuid) {
  ZKTR_ENTRY("hyperv_mng_n::shutdown_vm");
  const int32_t off = vm_state_off;
  if (!change_vm_state(uuid, off)) return false;
  for (int32_t check = 0; check < shutdown_checks; ++check) {
    if (is_vm_disabled(uuid)) return true;
    plat::sleep_for_ms(state_poll_ms);
  }
  return false;
}

bool stop_vm(const char* uuid) {
  ZKTR_ENTRY("hyperv_mng_n::stop_vm");
  if (power_refused(uuid)) return false;
  int32_t state = 0;
  if (!get_vm_state(uuid, state)) {
    // Not a machine of this host: nothing was stopped, and the caller hears it.
    ZKTR_PRINT(TR_ERROR, "No virtual machine %s to stop on this host\n", uuid);
    return false;
  }
  if (state != vm_state_running) return true;
  const int32_t os = power_os();
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  hyperv_server c;
  if (util._initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  hyperv::wmi::shutdown_component q(c);
  q.where_equal(u"SystemName", utf8_to_wstring(uuid));
  q.execute();
  bool result = false, turn_off = false;
  for (win32::wmi::obj_handle component = q.next(); !component.empty() && !turn_off; component = q.next()) {
    win32::wmi::method_call call = q.prepare_method(u"InitiateShutdown", component);
    call.set_param_int(u"Force", 1);
    call.set_param_bstr(u"Reason", u" ");
    win32::wmi::method_result r = q.exec_method(call);
    if (r.out_params.empty()) {
      ZKTR_PRINT(TR_ERROR, "Exec Method InitiateShutdown Error\n");
      continue;
    }
    if (uint16_t(r.return_value()) != 0) {
      turn_off = true;  // a job or a refusal: the machine is turned off instead
      break;
    }
    ZKTR_PRINT(TR_DEBUG, "Shut down method executed successfully. rc = %ld\n", 0L);
    result = true;
    for (int32_t check = 0; check < stop_checks; ++check) {
      plat::sleep_for_ms(state_poll_ms);
      if (!is_vm_running(uuid)) break;
    }
  }
  util._uninitWMI(c);
  return turn_off ? shutdown_vm(uuid) : result;
}

bool delete_vm_save_state(const char* uuid) {
  ZKTR_ENTRY("hyperv_mng_n::delete_vm_save_state");
  if (is_vm_suspended(uuid)) return shutdown_vm(uuid);
  ZKTR_PRINT(TR_ERROR, "VM is not in saved state!\n");
  return false;
}

bool is_vm_defined(const char* uuid) {
  const int32_t os = power_os();
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  return util.get_VM_object(uuid);
}

bool delete_vm(const char* uuid) {
  ZKTR_ENTRY("hyperv_mng_n::delete_vm");
  ZKTR_PRINT(TR_DEBUG, "Entering hyperv_mng_n::delete_vm : wait time is %d \n", int(delete_checks * state_poll_ms));
  if (power_refused(uuid)) return false;
  const int32_t os = power_os();
  if (hyperv::is_v2(os)) {
    hyperv_host host(win32::wmi::connect_local(hyperv::v2_namespace), os);
    const std::u16string id = utf8_to_wstring(uuid);
    virtual_machine vm(id.c_str(), &host);
    return !vm.empty() && host.destroy_vm(vm);
  }
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  hyperv_server c;
  if (util._initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  const win32::wmi::obj_handle vm = power_machine(c, uuid);
  if (vm.empty()) {
    ZKTR_PRINT(TR_ERROR, "VM object was not found. End of query for %s\n", uuid);
    return false;
  }
  hyperv::wmi::virtual_system_management_service svc(c);
  win32::wmi::method_call call = svc.prepare_method(u"DestroyVirtualSystem", win32::wmi::obj_handle());
  call.set_param_bstr(u"ComputerSystem", vm.path());
  win32::wmi::method_result r = svc.exec_method(call);
  const int32_t rv = int32_t(uint16_t(r.return_value()));
  ZKTR_PRINT(TR_DEBUG, "DestroyVirtualSystem method returned rc = %ld.\n", long(rv));
  if (rv != 0 && rv != win32::wmi::method_result::job_started) return false;
  for (int32_t check = 0; check < delete_checks; ++check) {
    if (!is_vm_defined(uuid)) return true;
    plat::sleep_for_ms(state_poll_ms);
  }
  ZKTR_PRINT(TR_ERROR, "DestroyVirtualSystem  for VM %s did not finish in the specified timeout\n", uuid);
  return false;
}

bool set_startup_action(const char* uuid, int32_t action) {
  ZKTR_ENTRY("hyperv_mng_n::set_startup_action");
  if (power_refused(uuid)) return false;
  const int32_t os = power_os();
  hyperv_mng_util_c util(win32::wmi::connect_local(hyperv::namespace_of(os)), os);
  hyperv_server c;
  if (util._initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  const win32::wmi::obj_handle vm = power_machine(c, uuid);
  if (vm.empty()) {
    ZKTR_PRINT(TR_ERROR, "vm object is not exist.\n");
    return false;
  }
  // The global settings live in the first generation's namespace only; a
  // host without it has no start-up action to change this way.
  win32::wmi::associators_of globals(win32::wmi::connect_local(hyperv::v1_namespace), vm.path());
  globals.set_result_class(u"Msvm_VirtualSystemGlobalSettingData");
  globals.assoc_class = u"Msvm_ElementSettingData";
  globals.execute();
  win32::wmi::obj_handle g = globals.next();
  if (g.empty()) return false;
  hyperv::detail::put_int(g, u"AutomaticStartupAction", action);
  hyperv::wmi::virtual_system_management_service svc(c);
  win32::wmi::method_call call = svc.prepare_method(u"ModifyVirtualSystem", win32::wmi::obj_handle());
  call.set_param_bstr(u"ComputerSystem", vm.path());
  call.set_param_bstr(u"SystemSettingData", win32::wmi::get_object_text(g, true, true, false));
  win32::wmi::method_result r = svc.exec_method(call);
  // An answered error is no change: 0, or a job that completes.
  if (hyperv::succeeded(r)) return true;
  ZKTR_PRINT(TR_ERROR, "update startup action failed.\n");
  return false;
}

}  // namespace hyperv_mng_n

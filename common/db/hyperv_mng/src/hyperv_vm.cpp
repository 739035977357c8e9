// A machine of the host: found by its Name or a display-name fragment, its
// settings, its state read and changed, its guest shut down and its
// heartbeat; the machines of the host and a new machine defined.
#include <string>
#include <vector>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv.h"
#include "platform/clock.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

using win32::wmi::method_call;
using win32::wmi::method_result;
using win32::wmi::obj_handle;
using win32::wmi::VARIANT;
using namespace hyperv::detail;

namespace {

constexpr int32_t state_running = 2, state_off = 3, state_saved = 32769, state_transitional = 32770;

// The method's outcome; a failure's return value (or its job's) traced.
bool method_ok(const hyperv_server& c, method_result& r, const char* what) {
  ZKTR_ENTRY("method_ok");
  if (hyperv::succeeded(r)) return true;
  if (r.is_job_started()) {
    // The job did not end within the bound: its state as it stands.
    const obj_handle job = r.job_path.str().empty() ? obj_handle() : win32::wmi::get_object(c, r.job_path.str());
    ZKTR_PRINT(TR_ERROR, "%s: job %s still in state %lld", what, narrow(r.job_path.str()).c_str(),
               static_cast<long long>(int_of(job, u"JobState")));
  }
  ZKTR_PRINT(TR_ERROR, "%s failed, return value %d, job error %d: %s", what, r.return_value(), r.error_code,
             narrow(r.error_text.str()).c_str());
  return false;
}

}  // namespace

// ---- identity and settings ----------------------------------------------------------------------

virtual_machine::virtual_machine(const char16_t* id, hyperv_host* host) : _host(host) {
  ZKTR_ENTRY("virtual_machine::virtual_machine");
  if (!id) {
    ZKTR_PRINT(TR_ERROR, "Invalid NULL VM GUID");
    return;
  }
  const std::u16string text(id);
  const bool by_name = text.compare(0, 2, u"-n") == 0;
  if (!by_name && !is_guid_text(text)) {
    ZKTR_PRINT(TR_ERROR, "Invalid VM GUID %s", narrow(text).c_str());
    return;
  }
  hyperv::wmi::computer_system q(*host);
  if (by_name)
    q.where_like(u"ElementName", text.substr(2));
  else
    q.where_equal(u"Name", text);
  q.execute();
  const obj_handle found = q.next();
  if (found.empty()) {
    ZKTR_PRINT(TR_ERROR, "Invalid VM GUID %s", narrow(text).c_str());
    return;
  }
  obj_handle::operator=(found);
  _load_settings();
}

virtual_machine::virtual_machine(const obj_handle& h, hyperv_host* host) : obj_handle(h), _host(host) {
  if (!empty() && host) _load_settings();
}

std::u16string virtual_machine::get_name() const { return get_wmi_object_name(*this); }
std::u16string virtual_machine::get_element_name() const { return text_of(*this, u"ElementName"); }

void virtual_machine::_load_settings() {
  if (_host->os_version() >= 8)
    load_virtual_system__setting();
  else
    load_global_setting();
}

void virtual_machine::load_global_setting() {
  ZKTR_ENTRY("virtual_machine::load_global_setting");
  hyperv::wmi::virtual_system_global_setting q(*_host);
  q.where_like(u"InstanceID", get_name());
  q.execute();
  global_setting = q.next();
  if (global_setting.empty()) ZKTR_PRINT(TR_ERROR, "Cannot load global setting");
}

void virtual_machine::load_virtual_system__setting() {
  ZKTR_ENTRY("virtual_machine::load_virtual_system__setting");
  hyperv::wmi::virtual_system_setting q(win32::wmi::connect_local(hyperv::v2_namespace));
  const std::u16string name = get_name();
  q.where_equal(u"ConfigurationID", name);
  q.execute();
  system_setting = q.next();
  // The host's own computer system has none and is no fault.
  if (system_setting.empty() && name != win32::get_computer_name_ex(4 /* physical NetBIOS */))
    ZKTR_PRINT(TR_ERROR, "Cannot load virtual system setting");
}

std::vector<virtual_machine> hyperv_host::get_virtual_machines() {
  std::vector<virtual_machine> out;
  hyperv::wmi::computer_system q(*this);
  q.execute();
  for (obj_handle o = q.next(); !o.empty(); o = q.next()) {
    const std::u16string name = get_wmi_object_name(o);
    if (!is_guid_text(name)) continue;
    const GUID g = wstring_to_guid(u"{" + name + u"}");
    if (g == GUID{}) continue;
    out.emplace_back(o, this);
  }
  return out;
}

// ---- state ----------------------------------------------------------------------------------------

int32_t virtual_machine::get_vm_enabled_state() {
  ZKTR_ENTRY("virtual_machine::get_vm_enabled_state");
  const std::u16string name = get_name();
  if (empty() || name.empty()) return 0;
  for (uint32_t read = 0; read < max_state_reads; ++read) {
    if (read) plat::sleep_for_ms(state_read_pause_ms);
    hyperv::wmi::computer_system q(*_host);
    q.where_equal(u"Name", name);
    q.execute();
    const obj_handle o = q.next();
    if (o.empty()) return 0;
    const int64_t state = int_of(o, u"EnabledState");
    if (state >= 0 && state < state_transitional) return int32_t(state);
  }
  ZKTR_PRINT(TR_ERROR, "vm %s still transitional after %u reads", narrow(name).c_str(), unsigned(max_state_reads));
  return 0;
}

bool virtual_machine::is_merging_disks() {
  hyperv::wmi::computer_system q(*_host);
  q.where_equal(u"Name", get_name());
  q.execute();
  const obj_handle o = q.next();
  VARIANT v;
  if (o.empty() || !o.get(u"OperationalStatus", v) || !(v.vt & win32::wmi::VT_ARRAY) || !v.parray) return false;
  const auto& e = v.parray->elems;
  auto is = [](const VARIANT& x, int64_t n) {
    return !(x.vt & win32::wmi::VT_ARRAY) && x.vt != win32::wmi::VT_BSTR && x.vt != win32::wmi::VT_NULL &&
           x.vt != win32::wmi::VT_EMPTY && x.vt != win32::wmi::VT_UNKNOWN && x.llVal == n;
  };
  return e.size() == 2 && is(e[0], 2) && is(e[1], 32772);
}

bool virtual_machine::merge_jobs_completed() {
  hyperv::wmi::concrete_job q(*_host);
  q.where_equal(u"Name", u"Merge in Progress");
  q.execute();
  for (obj_handle j = q.next(); !j.empty(); j = q.next()) {
    const int64_t state = int_of(j, u"JobState");
    if (state >= 0 && state != 7) return false;
  }
  return true;
}

bool virtual_machine::change_state(int32_t requested, std::u16string& error_text, uint32_t& error_code) {
  if (empty()) return false;
  hyperv::wmi::computer_system cs(*_host);
  method_call call = cs.prepare_method(u"RequestStateChange", *this);
  call.set_param_bstr(u"RequestedState", _bstr_t(decimal(uint64_t(uint32_t(requested)))));
  method_result r = cs.exec_method(call);
  if (method_ok(*_host, r, "RequestStateChange")) return true;
  error_text = hyperv::wmi::concrete_job::get_error_description(r);
  error_code = uint32_t(r.error_code);
  return false;
}

bool virtual_machine::turn_off() {
  std::u16string text;
  uint32_t code = 0;
  return change_state(state_off, text, code);
}

bool hyperv_mng_n::delete_vm_save_state(virtual_machine& vm) {
  ZKTR_ENTRY("hyperv_mng_n::delete_vm_save_state");
  if (vm.get_vm_enabled_state() == state_saved) return vm.turn_off();
  ZKTR_PRINT(TR_ERROR, "VM is not in saved state!\n");
  return false;
}

bool hyperv_mng_n::turnon(virtual_machine& vm) {
  ZKTR_ENTRY("hyperv_mng_n::turnon");
  if (vm.get_vm_enabled_state() == state_running) return true;
  std::u16string text;
  uint32_t code = 0;
  if (vm.change_state(state_running, text, code)) return true;
  ZKTR_PRINT(TR_DEBUG, "Failed to turn on vm, error messages: %s, error code: %lu.\n", narrow(text).c_str(),
             static_cast<unsigned long>(code));
  if (vm.get_vm_enabled_state() != state_saved) {
    ZKTR_PRINT(TR_ERROR, "turn on vm failed! \n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "VM is in saved state. Delete the state, and start again.\n");
  if (!delete_vm_save_state(vm)) {
    ZKTR_PRINT(TR_ERROR, "Cannot remove vm saved status! \n");
    return false;
  }
  text.clear();
  code = 0;
  if (vm.change_state(state_running, text, code)) return true;
  ZKTR_PRINT(TR_ERROR, "turn on vm failed after delete vm saved state, error messages: %s, error code: %lu! \n",
             narrow(text).c_str(), static_cast<unsigned long>(code));
  return false;
}

bool virtual_machine::initiate_shutdown() {
  hyperv::wmi::shutdown_component q(*_host);
  q.where_equal(u"SystemName", get_name());
  q.execute();
  const obj_handle component = q.next();
  if (component.empty()) return false;
  method_call call = q.prepare_method(u"InitiateShutdown", component);
  call.set_param_int(u"Force", 1);
  call.set_param_bstr(u"Reason", _bstr_t(u"User defined"));
  method_result r = q.exec_method(call);
  return method_ok(*_host, r, "InitiateShutdown");
}

bool virtual_machine::is_heartbeat_ok() {
  hyperv::wmi::virtual_system_management_service svc(*_host);
  method_call call = svc.prepare_method(u"GetSummaryInformation", obj_handle());
  const obj_handle setting = _host->load_virtual_system_setting(*this);
  if (setting.empty()) return false;
  call.set_param_bstr_array(u"SettingData", {get_wmi_object_path(setting)});
  call.set_param_bstr_array(u"RequestedInformation", {_bstr_t(u"104")});
  method_result r = svc.exec_method(call);
  if (!method_ok(*_host, r, "GetSummaryInformation")) return false;
  VARIANT info;
  if (!r.out_params.get(u"SummaryInformation", info) || !(info.vt & win32::wmi::VT_ARRAY) || !info.parray ||
      info.parray->elems.empty())
    return false;
  const VARIANT& first = info.parray->elems[0];
  if (first.vt != win32::wmi::VT_UNKNOWN || !first.punkVal) return false;
  const obj_handle summary(new cim::object(*first.punkVal));
  const int64_t heartbeat = int_of(summary, u"Heartbeat");
  return heartbeat == 2;
}

bool virtual_machine::destroy() { return !empty() && _host->impl->destroy_virtual_system(*this); }
bool virtual_machine::rename(const std::u16string& name) { return !empty() && _host->impl->rename_vm(*this, name); }

// ---- definition -----------------------------------------------------------------------------------

virtual_machine hyperv_host::construct_vm(const vm_definition_s& def) {
  ZKTR_ENTRY("hyperv_server::construct_vm");
  const bool v2 = os_version() >= 8;
  const hyperv_server c = v2 ? win32::wmi::connect_local(hyperv::v2_namespace) : hyperv_server(*this);
  hyperv::wmi::virtual_system_management_service svc(c);
  method_call call = svc.prepare_method(v2 ? u"DefineSystem" : u"DefineVirtualSystem", obj_handle());
  std::u16string error;
  if (v2) {
    hyperv::wmi::virtual_system_setting cls(c);
    obj_handle s = cls.get_object(u"Msvm_VirtualSystemSettingData").spawn_instance();
    put_text(s, u"ElementName", def.name);
    // The definition goes where the caller asked, not to the host's default folder.
    if (!def.data_root.empty()) put_text(s, u"ConfigurationDataRoot", def.data_root);
    if (def.generation2 == 1) {
      ZKTR_PRINT(TR_DEBUG, "set virtual machine's VirtualSystemSubtype property to be \"Microsoft:Hyper-V:SubType:2\"");
      put_text(s, u"VirtualSystemSubtype", u"Microsoft:Hyper-V:SubType:2");
    }
    call.set_param_bstr(u"SystemSettings", win32::wmi::get_object_text(s, true, true, false));
  } else {
    hyperv::wmi::virtual_system_global_setting cls(c);
    obj_handle s = cls.get_object(u"Msvm_VirtualSystemGlobalSettingData").spawn_instance();
    put_text(s, u"ElementName", def.name);
    put_text(s, u"ExternalDataRoot", def.data_root);
    call.set_param_bstr(u"SystemSettingData", win32::wmi::get_object_text(s, true, true, false));
  }
  method_result r = svc.exec_method(call);
  if (method_ok(c, r, v2 ? "DefineSystem" : "DefineVirtualSystem")) {
    VARIANT defined;
    if (r.out_params.get(v2 ? u"ResultingSystem" : u"DefinedSystem", defined) && defined.vt == win32::wmi::VT_BSTR &&
        !defined.bstrVal.empty()) {
      const obj_handle o = win32::wmi::get_object(c, defined.bstrVal);
      if (!o.empty()) return virtual_machine(o, this);
    }
  }
  error = hyperv::wmi::concrete_job::get_error_description(r);
  ZKTR_PRINT(TR_ERROR, "construct VM failed, error message:%s.", narrow(error).c_str());
  return {};
}

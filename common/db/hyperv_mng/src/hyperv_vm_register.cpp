// A machine registered again from its definition file through a planned
// system: imported, its data roots and image paths moved to this host's,
// validated with the errors the engine knows how to clear cleared, and
// realized; the planned system destroyed when a step fails.
#include <algorithm>
#include <string>
#include <vector>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "platform/clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace {

using hyperv::detail::int_of;
using hyperv::detail::text_of;
using win32::wmi::obj_handle;

std::string rg_n(const std::u16string& s) { return wstring_to_utf8(s); }

std::u16string rg_upper(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return s;
}

}  // namespace

bool hyperv_vm_reg_util::_validate_planned_vm(const std::u16string& id) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_validate_planned_vm");
  ZKTR_PRINT(TR_DEBUG, "Validating the planned virtual machine %s.\n", rg_n(id).c_str());
  const obj_handle planned = _get_planned_system(id);
  if (planned.empty()) {
    ZKTR_PRINT(TR_ERROR,
               "Failed to find the planned virtual machine %s while attempting to validate configurations for "
               "registration.\n",
               rg_n(id).c_str());
    return false;
  }
  hyperv::wmi::virtual_system_management_service svc(server);
  win32::wmi::method_call call = svc.prepare_method(u"ValidatePlannedSystem", obj_handle());
  call.set_param_bstr(u"PlannedSystem", planned.path());
  win32::wmi::method_result r = svc.exec_method(call);
  if (r.out_params.empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to validate the planned virtual machine %s.\n", rg_n(id).c_str());
    return false;
  }
  // Whether it found errors is the errors' to tell, not the job's end.
  r.set_max_polls(std::max<uint32_t>(1, hyperv::job_timeout_s()));
  if (r.is_job_started()) r.wait_for_job();
  return _disable_obj_by_error_messages(id, planned, r.job_path.str());
}

bool hyperv_vm_reg_util::_disable_obj_by_error_messages(const std::u16string& id, const obj_handle& planned,
                                                        const std::u16string& job_path) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_disable_obj_by_error_messages");
  const obj_handle job = job_path.empty() ? obj_handle() : win32::wmi::get_object(server, job_path);
  if (job.empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to find the job path %s in order to validate the planned virtual machine %s.\n",
               rg_n(job_path).c_str(), rg_n(id).c_str());
    return false;
  }
  hyperv::wmi::concrete_job jobs(server);
  win32::wmi::method_call call = jobs.prepare_method(u"GetErrorEx", job);
  win32::wmi::method_result r = jobs.exec_method(call);
  if (!hyperv::succeeded(r)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get the job %s error messages in order to validate the planned virtual machine %s.\n",
               rg_n(job_path).c_str(), rg_n(id).c_str());
    return false;
  }
  win32::wmi::VARIANT errors;
  if (!r.out_params.get(u"Errors", errors) || errors.vt == win32::wmi::VT_NULL || errors.vt == win32::wmi::VT_EMPTY) {
    ZKTR_PRINT(TR_DEBUG, "No Error found when validating the planned virtual machine %s.\n", rg_n(id).c_str());
    return true;
  }
  hyperv_host host(server, 11);
  virtual_machine vm(planned, &host);
  bool ok = true;
  for (const _bstr_t& e : win32::wmi::bstr_1D_safe_array::get_values(errors)) {
    std::string source;
    std::vector<std::string> messages;
    if (!read_validation_error(rg_n(e.str()), &source, &messages)) {
      ZKTR_PRINT(TR_ERROR, "Failed to load xml error message while validating the planned virtual machine %s.\n",
                 rg_n(id).c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "\t Error Source:%s.\n", source.c_str());
    for (const std::string& m : messages) ZKTR_PRINT(TR_DEBUG, "\t Error Message:%s.\n", m.c_str());
    const error_source_e kind = classify_error_source(source);
    if (kind == source_none) continue;
    obj_handle at_fault = win32::wmi::get_object(server, utf8_to_wstring(source));
    if (at_fault.empty()) {
      if (kind == source_ethernet) ZKTR_PRINT(TR_ERROR, "Failed to find the Error Source %s Instance\n", source.c_str());
      continue;
    }
    if (kind == source_ethernet) {
      const std::u16string sub = text_of(at_fault, u"ResourceSubType");
      if (rg_upper(sub) != rg_upper(host.impl->get_subtype(11))) continue;
      const bool off = hyperv::detail::put_int(at_fault, u"EnabledState", 3) && host.modify_resource_settings(vm, at_fault);
      ZKTR_PRINT(TR_DEBUG, "%s to disable %s\n", off ? "Succeeded" : "Failed", rg_n(sub).c_str());
      ok = off && ok;
    } else if (kind == source_system_setting) {
      const std::u16string type = text_of(at_fault, u"VirtualSystemType");
      if (type == u"Microsoft:Hyper-V:System:Planned") {
        const obj_handle again = _get_planned_system(id);
        if (again.empty()) {
          ZKTR_PRINT(TR_ERROR,
                     "Failed to find the planned virtual machine %s while attempting to validate configurations for "
                     "registration.\n",
                     rg_n(id).c_str());
          return false;
        }
        const int64_t state = int_of(again, u"EnabledState");
        if (state != 6 && state != 32779) continue;
        hyperv::wmi::planned_computer_system systems(server);
        win32::wmi::method_call change = systems.prepare_method(u"RequestStateChange", again);
        change.set_param_bstr(u"RequestedState", _bstr_t(u"3"));
        win32::wmi::method_result cr = systems.exec_method(change);
        if (!hyperv::succeeded(cr)) {
          ZKTR_PRINT(TR_ERROR, "Failed to change the planned virtual machine %s to disable state, with error %s.\n",
                     rg_n(id).c_str(), rg_n(cr.error_text.str()).c_str());
          ok = false;
        }
      } else if (type == u"Microsoft:Hyper-V:Snapshot:Planned") {
        hyperv::wmi::virtual_system_snapshot_service snaps(server);
        win32::wmi::method_call clear = snaps.prepare_method(u"ClearSnapshotState", obj_handle());
        clear.set_param_bstr(u"SnapshotSettingData", _bstr_t(utf8_to_wstring(source)));
        win32::wmi::method_result sr = snaps.exec_method(clear);
        if (!hyperv::succeeded(sr)) {
          ZKTR_PRINT(TR_ERROR, "Failed to clear the state of snapshot %s with error %s.\n", source.c_str(),
                     rg_n(sr.error_text.str()).c_str());
          ok = false;
        }
      }
    } else {
      for (const std::u16string& f : hyperv::detail::texts_of(at_fault, u"HostResource"))
        ZKTR_PRINT(TR_DEBUG, "Check file %s\n", rg_n(f).c_str());
    }
  }
  return ok;
}

bool hyperv_vm_reg_util::register_vm(const char16_t* id, const char16_t* definition, const char16_t* snapshot_root,
                                     const std::vector<root_dir_pair_s>& pairs) {
  ZKTR_ENTRY("hyperv_vm_reg_util::register_vm");
  if (!id || !definition || !snapshot_root) {
    ZKTR_PRINT(TR_DEBUG, "Failed to register vm due to invalid parameters.\n");
    return false;
  }
  const std::u16string def(definition), snaps(snapshot_root);
  if (def.size() >= max_path_units || snaps.size() >= max_path_units) {
    ZKTR_PRINT(TR_ERROR, "Failed to register vm due to invalid parameters.\n");
    return false;
  }
  vm_name = id;
  // A more specific root before one that holds it.
  root_pairs = pairs;
  std::stable_sort(root_pairs.begin(), root_pairs.end(),
                   [](const root_dir_pair_s& a, const root_dir_pair_s& b) { return a.old_root > b.old_root; });
  if (_import_vm(vm_name, def, snaps) && _adjust_configuration_data_root(vm_name, def, snaps) &&
      _adjust_storage_vhd_path(vm_name) && _validate_planned_vm(vm_name) && _realize_vm(vm_name))
    return true;
  _destroy_planned_vm(vm_name);
  return false;
}

bool hyperv_vm_reg_util::_import_vm(const std::u16string& id, const std::u16string& definition,
                                    const std::u16string& snapshot_root) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_import_vm");
  if (!_get_planned_system(id).empty()) {
    ZKTR_PRINT(TR_ERROR, "The planned system InstanceID %s has already existed.\n", rg_n(id).c_str());
    return true;
  }
  hyperv::wmi::virtual_system_management_service svc(server);
  win32::wmi::method_call call = svc.prepare_method(u"ImportSystemDefinition", obj_handle());
  call.set_param_bstr(u"SystemDefinitionFile", _bstr_t(definition));
  call.set_param_bstr(u"SnapshotFolder", _bstr_t(snapshot_folder(snapshot_root)));
  call.set_param_int(u"GenerateNewSystemIdentifier", 0);
  win32::wmi::method_result r = svc.exec_method(call);
  if (hyperv::succeeded(r)) {
    ZKTR_PRINT(TR_DEBUG, "Succeeded to import vm %s.\n", rg_n(id).c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Failed to import vm %s, error %s.\n", rg_n(id).c_str(), rg_n(r.error_text.str()).c_str());
  return false;
}

std::u16string hyperv_vm_reg_util::snapshot_folder(const std::u16string& snapshot_root) {
  return snapshot_root + (!snapshot_root.empty() && snapshot_root.back() == u'\\' ? u"" : u"\\") + u"Snapshots";
}

std::string hyperv_vm_reg_util::data_root_of(const std::u16string& path, const char16_t* cut) {
  const std::u16string upper = rg_upper(path);
  const size_t at = upper.find(cut);
  return rg_n(at == std::u16string::npos ? upper : upper.substr(0, at));
}

bool hyperv_vm_reg_util::_adjust_configuration_data_root(const std::u16string& id, const std::u16string& definition,
                                                         const std::u16string& snapshot_root) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_adjust_configuration_data_root");
  const std::string data = data_root_of(definition, u"VIRTUAL MACHINES");
  const std::string snaps = data_root_of(snapshot_root, u"SNAPSHOTS");
  hyperv::wmi::virtual_system_setting q(server);
  q.where_equal(u"ConfigurationID", id);
  q.execute();
  obj_handle s = q.next();
  if (s.empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to find the planned virtual machine %s, when updating configuration for registration.\n",
               rg_n(id).c_str());
    return false;
  }
  hyperv::detail::put_text(s, u"ConfigurationDataRoot", utf8_to_wstring(data));
  hyperv::detail::put_text(s, u"SnapshotDataRoot", utf8_to_wstring(snaps));
  hyperv::detail::put_text(s, u"SwapFileDataRoot", utf8_to_wstring(data));
  hyperv::wmi::virtual_system_management_service svc(server);
  win32::wmi::method_call call = svc.prepare_method(u"ModifySystemSettings", obj_handle());
  call.set_param_bstr(u"SystemSettings", win32::wmi::get_object_text(s, true, true, false));
  win32::wmi::method_result r = svc.exec_method(call);
  const bool ok = hyperv::succeeded(r);
  ZKTR_PRINT(TR_DEBUG,
             "%s to update vm %s:\n\r\tConfigurationDataRoot=%s, \n\r\tSnapshotDataRoot=%s, \n\r\tSwapFileDataRoot=%s.\n",
             ok ? "Succeeded" : "Failed", rg_n(id).c_str(), data.c_str(), snaps.c_str(), data.c_str());
  return ok;
}

bool hyperv_vm_reg_util::_realize_vm(const std::u16string& id) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_realize_vm");
  for (int32_t attempt = 1;; ++attempt) {
    const obj_handle planned = _get_planned_system(id);
    if (planned.empty()) {
      ZKTR_PRINT(TR_ERROR, "Failed to find the planned system InstanceID %s.\n", rg_n(id).c_str());
      return false;
    }
    hyperv::wmi::virtual_system_management_service svc(server);
    win32::wmi::method_call call = svc.prepare_method(u"RealizePlannedSystem", obj_handle());
    call.set_param_bstr(u"PlannedSystem", planned.path());
    win32::wmi::method_result r = svc.exec_method(call);
    if (hyperv::succeeded(r)) return true;
    ZKTR_PRINT(TR_ERROR, "Failed to realize vm %s.Error is %s(%u)\n", rg_n(id).c_str(), rg_n(r.error_text.str()).c_str(),
               unsigned(r.error_code));
    // No wait after the last attempt: nothing follows it.
    if (attempt == realize_attempts) return false;
    plat::sleep_for_ms(realize_pause_ms);
  }
}

bool hyperv_vm_reg_util::_destroy_planned_vm(const std::u16string& id) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_destroy_planned_vm");
  const obj_handle planned = _get_planned_system(id);
  if (planned.empty()) return true;
  hyperv::wmi::virtual_system_management_service svc(server);
  win32::wmi::method_call call = svc.prepare_method(u"DestroySystem", obj_handle());
  call.set_param_bstr(u"AffectedSystem", planned.path());
  win32::wmi::method_result r = svc.exec_method(call);
  return hyperv::succeeded(r);
}

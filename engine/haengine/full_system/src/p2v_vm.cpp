// The replica machine's life cycle on its platform (created, registered
// again from its files, made ready, powered off, stripped, unregistered,
// destroyed), the appliance this engine runs in, and the machine's state as
// the other subsystems ask it.
#include <cinttypes>
#include <cstdio>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "platform/clock.h"
#include "system_wrappers/os_info.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/message.h"

namespace {

constexpr int appliance_passes = 3;
constexpr int64_t appliance_pause_ms = 6000;

bool newest_hyperv_host(int32_t platform_type) {
  const uint32_t os = win32::get_os_version();
  return platform_type == virtualization::platform_hyperv && os >= 11 && os <= 13;
}

}  // namespace

uint32_t p2v_controller::_next_unique_number() { return utl_n::generate_unique_id32(); }

std::u16string p2v_controller::_vm_folder_name() const {
  const std::u16string suffix = u"_" + _key + u"_" + plat::utf8_to_utf16(std::to_string(_host_index));
  const std::u16string& preferred = _settings.preferred_vm_name;
  return preferred.find(suffix) == std::u16string::npos ? preferred + suffix : preferred;
}

std::u16string p2v_controller::_new_vm_name() const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", unsigned(const_cast<p2v_controller*>(this)->_next_unique_number()));
  return _vm_folder_name() + u"_" + plat::utf8_to_utf16(hex);
}

p2v_controller::vm_handle p2v_controller::_get_appliance(std::u16string* address) {
  ZKTR_ENTRY("p2v_controller::_get_appliance");
  vm_handle vm;
  for (int pass = 0; pass < appliance_passes; ++pass) {
    for (const std::u16string& a : _local_addresses) {
      vm = _platform.get_appliance_by_ip(a);
      if (vm.is_valid()) {
        if (address) *address = a;
        break;
      }
      ZKTR_PRINT(TR_DEBUG, "Unable to get vm by appliance IP %s.\n", p2v::narrow(a).c_str());
    }
    if (vm.is_valid()) {
      if (pass > 0) ZKTR_PRINT(TR_DEBUG, "get vm by appliance IP succeeded after %d retries.\n", pass);
      return vm;
    }
    plat::sleep_for_ms(appliance_pause_ms);
  }
  return vm;
}

bool p2v_controller::_vm_has_created_before(uint32_t purpose) {
  ZKTR_ENTRY("p2v_controller::_vm_has_created_before");
  const std::u16string& id = _disks_info._vm_record.instance_id;
  if (id == no_vm_id) {
    ZKTR_PRINT(TR_DEBUG, "Virtual machine %s isn't created.\n", p2v::narrow(id).c_str());
    return false;
  }
  if (_platform.is_file_existed(id, _settings.storage, purpose != 0)) return true;
  ZKTR_PRINT(TR_DEBUG, "Virtual machine %s isn't validate.\n", p2v::narrow(id).c_str());
  return false;
}

bool p2v_controller::_uni_create_vm(uint32_t purpose, std::u16string& id) {
  ZKTR_ENTRY("p2v_controller::_uni_create_vm");
  virtualization::vm_create_params_s params;
  params.name = _new_vm_name();
  params.data_center = _settings.data_center;
  params.compute_resource = _settings.compute_resource;
  params.host_system = _settings.host_system;
  params.resource_pool = _settings.resource_pool;
  params.storage = _settings.storage;
  params.folder = _vm_folder_name();
  params.os_type = uint32_t(_disks_info._vsys_info.os);
  params.is_x86 = _disks_info._vsys_info.is_x86;
  params.uefi = _disks_info._vsys_info.os_boot_type == 1 && _platform.get() &&
                        _platform.get()->is_uefi_supported(_settings.host_system)
                    ? 1
                    : 0;
  params.purpose = purpose;
  const std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  params.first_disk = files.empty() ? std::u16string() : files.front();
  ZKTR_PRINT(TR_DEBUG, "Create virtual machine... resource_pool=[%s], storage=[%s], name=[%s]\n",
             p2v::narrow(params.resource_pool).c_str(), p2v::narrow(params.storage).c_str(),
             p2v::narrow(params.name).c_str());
  vm_handle vm = _platform.create_vm(params);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to create virtual machine.\n");
    report_platform_error(_platform.get_last_error());
    return false;
  }
  report("IR03156", vm.get_name());
  ZKTR_PRINT(TR_DEBUG, "Successfully create virtual machine.\n");
  id = vm.get_id();
  _disks_info._vm_record.instance_id = id;
  _disks_info._vm_record.vm_registered = true;
  if (!_uni_post_vm_create()) {
    ZKTR_PRINT(TR_ERROR, "Failed to execute post vm create procedure.\n");
    return false;
  }
  save_disks_info(_key, _working_dir, _disks_info);
  return true;
}

p2v_controller::vm_handle p2v_controller::_uni_register_vm(const std::u16string& name) {
  ZKTR_ENTRY("p2v_controller::_uni_register_vm");
  const std::u16string& id = _disks_info._vm_record.instance_id;
  virtualization::vm_register_params_s params;
  params.name = name;
  params.data_center = _settings.data_center;
  params.compute_resource = _settings.compute_resource;
  params.resource_pool = _settings.resource_pool;
  vm_handle vm = _platform.register_vm(id, params);
  if (vm.is_valid()) {
    _uni_mark_vm_reg_state(vm, true);
    ZKTR_PRINT(TR_DEBUG, "Success to register virtual machine %s.\n", p2v::narrow(id).c_str());
    return vm;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to register virtual machine %s.\n", p2v::narrow(id).c_str());
  report("ER05025", name);
  return vm_handle();
}

p2v_controller::vm_handle p2v_controller::_uni_make_vm_ready(const std::u16string& name, int32_t purpose) {
  ZKTR_ENTRY("p2v_controller::_uni_make_vm_ready");
  std::u16string id = _disks_info._vm_record.instance_id;
  bool is_new = false;
  if (_vm_has_created_before(uint32_t(purpose))) {
    if (!_uni_is_vm_registered(id, true)) {
      vm_handle registered = _uni_register_vm(name);
      if (!registered.is_valid()) return registered;
      id = registered.get_id();
      is_new = true;
    }
  } else {
    if (!_uni_create_vm(uint32_t(purpose), id)) return vm_handle();
    is_new = true;
  }
  vm_handle vm = _platform.get_vm(id);
  if (!vm.is_valid()) return vm;
  _uni_vm_cleanup(vm);
  if (vm.get_name() != name && purpose != purpose_snapshot) {
    message_c m("IR03168");
    m << p2v::narrow(vm.get_name()).c_str() << p2v::narrow(name).c_str();
    notify(m);
    if (vm.is_valid()) vm.rename(name);
  }
  int32_t& mark = _disks_info._vsys_info.vm_starting_reason;
  if (purpose == purpose_switchover || purpose == purpose_assured_recovery)
    mark = purpose;
  else if (is_new)
    mark = purpose == purpose_assured_recovery_own_snapshot ? 1 : 0;
  return vm;
}

bool p2v_controller::_uni_vm_cleanup(const vm_handle& vm) {
  ZKTR_ENTRY("p2v_controller::_uni_vm_cleanup");
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "The virtual machine %s is not valid.\n", p2v::narrow(vm.get_id()).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Detach all the virtual disks from virtual machine.\n");
  if (!_uni_detach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Detach virtual disks failed.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Disconnect all the virtual networks from virtual machine.\n");
  if (!vm.disconnect_from_all_virtual_networks()) {
    ZKTR_PRINT(TR_ERROR, "Disconnect the virtual network failed.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Detach all the cdroms from virtual machine.\n");
  if (!vm.detach_all_cdroms()) {
    ZKTR_PRINT(TR_ERROR, "Detach all cdroms form vm failed.\n");
    return false;
  }
  return true;
}

bool p2v_controller::_power_off_vm(const vm_handle& vm, int32_t mode) {
  ZKTR_ENTRY("p2v_controller::_power_off_vm");
  if (!vm.is_valid() || !vm.is_running()) return true;
  ZKTR_PRINT(TR_DEBUG, "Power off virtual machine %s ...\n", p2v::narrow(vm.get_id()).c_str());
  report("IR03158", vm.get_name());
  if (vm.power_off(mode != 0, true)) return true;
  ZKTR_PRINT(TR_ERROR, "Failed to power off virtual machine %s ...\n", p2v::narrow(vm.get_id()).c_str());
  report_platform_error(vm.get_last_error());
  return false;
}

bool p2v_controller::_uni_unregister_vm(const vm_handle& vm, bool record_only) {
  ZKTR_ENTRY("p2v_controller::_uni_unregister_vm");
  const std::string id = p2v::narrow(vm.get_id());
  ZKTR_PRINT(TR_DEBUG, "Unregister vm %s.\n", id.c_str());
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "VM %s is not valid.\n", id.c_str());
    return false;
  }
  if (!_power_off_vm(vm, 1)) return false;
  if (!record_only && !_uni_vm_cleanup(vm)) return false;
  if (_platform.unregister_vm(vm) && _uni_mark_vm_reg_state(vm, false)) return true;
  ZKTR_PRINT(TR_ERROR, record_only ? "Fail to unregister vm only: %s\n" : "Fail to unregister vm: %s\n", id.c_str());
  return false;
}

bool p2v_controller::_destroy_vm() {
  ZKTR_ENTRY("p2v_controller::_destroy_vm");
  const std::u16string id = _disks_info._vm_record.instance_id;
  if (id.empty() || id == no_vm_id) return true;
  virtualization::p2v_object_impl_c described(id, virtualization::object_vm, _settings.storage);
  if (!_platform.is_existed(described)) return true;
  bool done = false;
  if (_platform.is_vm_registered(id)) {
    vm_handle vm = _platform.get_vm(id);
    done = vm.is_valid() && _power_off_vm(vm, 0) && vm.destroy();
  } else {
    vm_handle vm = _uni_register_vm(_settings.preferred_vm_name + u"_destroy");
    done = vm.is_valid() && vm.destroy();
  }
  if (done)
    ZKTR_PRINT(TR_DEBUG, "Success to destroy virtual machine %s.\n", p2v::narrow(id).c_str());
  else
    ZKTR_PRINT(TR_ERROR, "Fail to destroy virtual machine %s.\n", p2v::narrow(id).c_str());
  return done;
}

bool p2v_controller::_uni_is_vm_registered(const std::u16string& id, bool use_mark) {
  ZKTR_ENTRY("p2v_controller::_uni_is_vm_registered");
  if (use_mark && newest_hyperv_host(_platform.get_platform_type())) {
    const bool marked = _disks_info._vm_record.vm_registered;
    ZKTR_PRINT(TR_DEBUG, "Virtual Machine %s has been marked to be %s.\n", p2v::narrow(id).c_str(),
               marked ? "registered" : "unregistered");
    return marked && _platform.is_vm_registered(id);
  }
  return _platform.is_vm_registered(id);
}

bool p2v_controller::_uni_mark_vm_reg_state(const vm_handle& vm, bool registered) {
  ZKTR_ENTRY("p2v_controller::_uni_mark_vm_reg_state");
  if (!newest_hyperv_host(_platform.get_platform_type())) return true;
  const std::string id = p2v::narrow(vm.get_id());
  ZKTR_PRINT(TR_DEBUG, "Marking Virtual Machine %s to be %s.\n", id.c_str(), registered ? "registered" : "unregistered");
  if (registered && vm.is_valid() && !_power_off_vm(vm, 1)) {
    ZKTR_PRINT(TR_ERROR, "Failed to power off Virtual Machine %s, since it should not have been started inadvertently.\n",
               id.c_str());
    return false;
  }
  _disks_info._vm_record.vm_registered = registered;
  if (!save_disks_info(_key, _working_dir, _disks_info)) {
    ZKTR_PRINT(TR_ERROR, "failed to save Virtual machine %s registration flag.\n", id.c_str());
    return false;
  }
  return true;
}

// ----- the state as the other subsystems ask it

bool p2v_controller::is_vm_running() {
  ZKTR_ENTRY("p2v_controller::is_vm_running");
  const std::u16string& id = _disks_info._vm_record.instance_id;
  if (id.empty() || id == no_vm_id) return false;
  if (!_platform.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "target_platform is invalid, unable to check running status of %s!\n",
               p2v::narrow(id).c_str());
    return false;
  }
  if (!_platform.is_vm_registered(id)) return false;
  vm_handle vm = _platform.get_vm(id);
  if (!vm.is_valid()) return false;
  const bool running = vm.is_running();
  if (running) ZKTR_PRINT(TR_DEBUG, "vm %s is running.\n", p2v::narrow(vm.get_id()).c_str());
  return running;
}

bool p2v_controller::is_vm_running(int32_t& reason) {
  ZKTR_ENTRY("p2v_controller::is_vm_running");
  if (!is_vm_running()) return false;
  reason = _disks_info._vsys_info.vm_starting_reason;
  ZKTR_PRINT(TR_DEBUG, "vm is started by reason %d. \n", int(reason));
  return true;
}

bool p2v_controller::is_vm_registered(bool use_mark) {
  const std::u16string& id = _disks_info._vm_record.instance_id;
  if (id.empty() || id == no_vm_id) return false;
  return _uni_is_vm_registered(id, use_mark);
}

bool p2v_controller::is_vm_registered(int32_t& reason) {
  ZKTR_ENTRY("p2v_controller::is_vm_registered");
  if (!is_vm_registered(true)) return false;
  reason = _disks_info._vsys_info.vm_starting_reason;
  ZKTR_PRINT(TR_DEBUG, "vm is registered by reason %d. \n", int(reason));
  return true;
}

bool p2v_controller::unregister_vm(bool save_disk_list, bool record_only) {
  ZKTR_ENTRY("p2v_controller::unregister_vm");
  const std::u16string id = _disks_info._vm_record.instance_id;
  if (!_platform.is_vm_registered(id)) return true;
  vm_handle vm = _platform.get_vm(id);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "VM %s is registered but not ready, should not be here.\n", p2v::narrow(id).c_str());
    return false;
  }
  if (save_disk_list) {
    ZKTR_PRINT(TR_DEBUG, "Save virtual disks for VM %s before unregister it.\n", p2v::narrow(id).c_str());
    std::vector<std::u16string> images;
    vm.disk_images(images);
    if (images.size() == _disks_info._vm_record.vhd_files.size()) {
      _disks_info._vm_record.vhd_files = images;
      save_disks_info(_key, _working_dir, _disks_info);
    }
  }
  return _uni_unregister_vm(vm, record_only);
}

bool p2v_controller::power_off_vm(int32_t mode) {
  ZKTR_ENTRY("p2v_controller::power_off_vm");
  const std::u16string& id = _disks_info._vm_record.instance_id;
  if (!_platform.is_vm_registered(id)) return true;
  vm_handle vm = _platform.get_vm(id);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "vm is registered but not ready, should not be here.\n");
    return false;
  }
  return _power_off_vm(vm, mode);
}

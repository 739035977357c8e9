// The first generation's host-side changes for a machine that arrived as
// replicated files: the dynamic MAC range around its address, switch ports,
// the media this host lacks, and its account's access to its files.
#include <vector>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/host_facts.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/volumes.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "utl/file_prop_access.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One icacls run to its end; true when it answered 0.
bool run_icacls(const std::vector<std::string>& argv) {
  constexpr uint32_t wait_ms = 120'000;
  plat::process_c proc;
  uint32_t code = 1;
  bool ok = false;
  if (proc.start(argv, {}) && proc.wait(wait_ms)) ok = proc.exit_code(&code) && code == 0;
  if (proc.started() && !ok && !proc.exit_code(&code)) {
    proc.terminate(1);
    proc.wait(plat::process_c::infinite);
  }
  return ok;
}

}  // namespace

void hyperv_mng_util_c::_update_macaddr_range(const char* mac, size_t length) {
  ZKTR_ENTRY("hyperv_mng_util_c::_update_macaddr_range");
  using win32::registry::key;
  const key read(virtualization_key, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ | plat::KEY_WOW64_64KEY);
  if (read.status() != 0) return;
  std::vector<uint8_t> low, high;
  if (!read.query_binary_value(u"MinimumMacAddress", low) || low.empty()) {
    ZKTR_PRINT(TR_ERROR, "_update_macaddr_range: Unable to get value for MinimumMacAddress rc = %ld\n", 2L);
    return;
  }
  if (!read.query_binary_value(u"MaximumMacAddress", high) || high.empty()) {
    ZKTR_PRINT(TR_ERROR, "_update_macaddr_range: Unable to get value for MaximumMacAddress rc = %ld\n", 2L);
    return;
  }
  const size_t bytes = high.size();
  std::vector<uint8_t> address(bytes, 0);
  bool good = mac && length == bytes * 2;
  for (size_t i = 0; good && i < bytes; ++i) {
    const int a = hex_digit(mac[2 * i]), b = hex_digit(mac[2 * i + 1]);
    good = a >= 0 && b >= 0;
    if (good) address[i] = uint8_t(a * 16 + b);
  }
  if (!good) {
    ZKTR_PRINT(TR_ERROR, "_update_macaddr_range: Incorrect mac address string %s \n",
               mac ? std::string(mac, std::min(length, size_t(64))).c_str() : "");
    return;
  }
  std::vector<uint8_t> minimum = address, maximum = address;
  minimum.back() = 0x00;
  maximum.back() = 0xFF;
  key write(virtualization_key, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS | plat::KEY_WOW64_64KEY);
  if (write.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "_update_macaddr_range: Unable to open Virtualization key for update rc = %ld\n",
               long(write.status()));
    return;
  }
  if (!write.set_value(u"MinimumMacAddress", plat::REG_BINARY, minimum)) {
    ZKTR_PRINT(TR_ERROR, "_update_macaddr_range: Unable to set value for MinimumMacAddress rc = %ld\n", 0L);
    return;
  }
  if (!write.set_value(u"MaximumMacAddress", plat::REG_BINARY, maximum))
    ZKTR_PRINT(TR_ERROR, "_update_macaddr_range: Unable to set value for MaximumMacAddress rc = %ld\n", 0L);
}

bool hyperv_mng_util_c::add_service_sid_full_access(const char* vm_guid, const char* path, bool link) {
  ZKTR_ENTRY("hyperv_mng_util_c::add_service_sid_full_access");
  if (!vm_guid || !path || !*vm_guid || !*path) return false;
  ZKTR_PRINT(TR_TRACE, "add service SID full access 'NT VIRTUAL MACHINE\\%s' to %s\n", vm_guid, path);
  std::string sid;
  std::u16string account, domain;
  plat::sid_name_use_t use{};
  if (!plat::sid_from_text(plat::SID_VIRTUAL_MACHINES, &sid) || !plat::lookup_account_sid(sid, &account, &domain, &use))
    return false;
  std::string icacls;
  if (!plat::map_engine_path(plat::system_directory() + "\\icacls.exe", &icacls, false)) return false;
  std::vector<std::string> argv = {icacls, path, "/grant", wstring_to_utf8(domain) + "\\" + vm_guid + ":(F)"};
  if (link) {
    argv.insert(argv.end(), {"/L", "/C"});
    for (int32_t run = 0; run < grant_tries; ++run) {
      if (run_icacls(argv)) return true;
      ZKTR_PRINT(TR_DEBUG, "add service SID full access to %s failed, wait a moment and try again\n", path);
      plat::sleep_for_ms(grant_pause_ms);
    }
    return false;
  }
  argv.insert(argv.end(), {"/T", "/C"});
  run_icacls(argv);
  return true;
}

bool hyperv_mng_util_c::_create_switch_port(const _bstr_t& switch_path, _bstr_t& port) {
  ZKTR_ENTRY("hyperv_mng_util_c::_create_switch_port");
  hyperv::wmi::virtual_switch_management_service svc(server);
  win32::wmi::method_call call = svc.prepare_method(u"CreateSwitchPort", win32::wmi::obj_handle());
  const std::u16string name = guid_to_wstring(new_guid(), true);
  if (name.empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get new UUID String\n");
  } else {
    call.set_param_bstr(u"Name", name);
    call.set_param_bstr(u"FriendlyName", name);
  }
  call.set_param_bstr(u"VirtualSwitch", switch_path);
  call.set_param_bstr(u"ScopeOfResidence", u"");
  win32::wmi::method_result r = svc.exec_method(call);
  if (!hyperv::succeeded(r)) {
    ZKTR_PRINT(TR_ERROR, "Exec Method CreateSwitchPort Error\n");
    return false;
  }
  win32::wmi::VARIANT created;
  if (r.out_params.get(u"CreatedSwitchPort", created) && created.vt == win32::wmi::VT_BSTR && !created.bstrVal.empty()) {
    port = created.bstrVal;
  } else if (!name.empty()) {
    // A provider that does not answer the port: the one of the name given.
    hyperv::wmi::switch_port q(server);
    q.where_equal(u"Name", name);
    q.execute();
    const win32::wmi::obj_handle made = q.next();
    if (!made.empty()) port = made.path();
  }
  return true;
}

bool hyperv_mng_util_c::_find_nic_on_switch_port(win32::wmi::obj_handle& nic, const std::string& instance_id,
                                                 const std::string& old_port, const std::string& new_port,
                                                 std::string& new_connection) {
  ZKTR_ENTRY("hyperv_mng_util_c::_find_nic_on_switch_port");
  if (old_port.empty()) return false;
  auto search = [&](win32::wmi::server_proxy& q) {
    q.where_like(u"InstanceID", utf8_to_wstring(instance_id));
    q.execute();
    for (win32::wmi::obj_handle a = q.next(); !a.empty(); a = q.next()) {
      for (const std::u16string& entry : hyperv::detail::texts_of(a, u"Connection")) {
        std::string text = wstring_to_utf8(entry);
        const size_t at = text.find(old_port);
        if (at == std::string::npos) continue;
        nic = a;
        new_connection = text.replace(at, old_port.size(), new_port);
        return true;
      }
    }
    return false;
  };
  hyperv::wmi::synth_ethernet_port_setting synthetic(server);
  if (search(synthetic)) return true;
  hyperv::wmi::emulated_ethernet_port_setting emulated(server);
  return search(emulated);
}

bool hyperv_mng_util_c::remove_physical_cd_dvd_disk_v1(const char* vm_guid) {
  ZKTR_ENTRY("hyperv_mng_util_c::remove_physical_cd_dvd_disk_v1");
  if (!vm_guid || !*vm_guid) return false;
  ZKTR_PRINT(TR_DEBUG, "remove_physical_cd_dvd_disk for vm with guid %s\n", vm_guid);
  const std::u16string id = utf8_to_wstring(vm_guid);
  hyperv::wmi::computer_system machines(server);
  machines.execute();
  win32::wmi::obj_handle vm;
  for (win32::wmi::obj_handle m = machines.next(); !m.empty(); m = machines.next())
    if (hyperv::detail::text_of(m, u"Name") == id) {
      vm = m;
      break;
    }
  if (vm.empty()) {
    ZKTR_PRINT(TR_DEBUG, "Failed to find vm obj with GUID %s\n", vm_guid);
    return false;
  }
  hyperv::wmi::resource_allocation_setting media(server);
  media.where_equal(u"ResourceSubType", u"Microsoft Virtual CD/DVD Disk");
  media.where_like(u"InstanceID", id);
  media.execute();
  for (win32::wmi::obj_handle d = media.next(); !d.empty(); d = media.next()) {
    const std::vector<std::u16string> connection = hyperv::detail::texts_of(d, u"Connection");
    if (connection.empty()) {
      ZKTR_PRINT(TR_DEBUG, "get Connection array size 0\n");
      continue;
    }
    const std::string image = wstring_to_utf8(connection.front());
    ZKTR_PRINT(TR_DEBUG, "get dvd disk conn %s\n", image.c_str());
    if (!image.empty() && file_manipulation_n::if_exists(image.c_str())) continue;
    hyperv::wmi::virtual_system_management_service svc(server);
    win32::wmi::method_call call = svc.prepare_method(u"RemoveVirtualSystemResources", win32::wmi::obj_handle());
    call.set_param_bstr(u"TargetSystem", vm.path());
    call.set_param_bstr_array(u"ResourceSettingData", {d.path()});
    win32::wmi::method_result r = svc.exec_method(call);
    if (!hyperv::succeeded(r)) {
      ZKTR_PRINT(TR_DEBUG, "remove_physical_cd_dvd_disk failed, err %s, ret %d\n",
                 wstring_to_utf8(r.error_text.str()).c_str(), int(r.return_value()));
      return false;
    }
  }
  return true;
}

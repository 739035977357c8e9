// A first-generation machine's network adapters: the switches they reach,
// moved to a port of another switch, removed with their addresses kept.
#include <cstdlib>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_mng_util.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace {

std::string upper_text(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The switches of one adapter's connections, each record at the front.
void add_switches_of(const hyperv_server& c, const win32::wmi::obj_handle& adapter, const std::string& suffix,
                     std::vector<hyperv_vm_network_s>& out) {
  ZKTR_ENTRY("hyperv_mng_util_c::getNetworks");
  for (const std::u16string& port_path : hyperv::detail::texts_of(adapter, u"Connection")) {
    const win32::wmi::obj_handle port = win32::wmi::get_object(c, port_path);
    if (port.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to get Msvm_SwitchPort object with path %s\n", wstring_to_utf8(port_path).c_str());
      continue;
    }
    const std::u16string system = hyperv::detail::text_of(port, u"SystemName");
    if (system.empty()) continue;
    hyperv::wmi::virtual_switch switches(c, 7);
    switches.where_equal(u"Name", system);
    switches.execute();
    const win32::wmi::obj_handle sw = switches.next();
    if (sw.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unexpected End of query %s\n", wstring_to_utf8(switches.query_text()).c_str());
      continue;
    }
    win32::wmi::VARIANT element;
    if (!sw.get(u"ElementName", element) || element.vt != win32::wmi::VT_BSTR) continue;
    out.insert(out.begin(), {wstring_to_utf8(system) + suffix, wstring_to_utf8(element.bstrVal)});
  }
}

}  // namespace

void hyperv_mng_util_c::getNetworks_v1(const std::u16string& vm_name, const hyperv_server& c,
                                       std::vector<hyperv_vm_network_s>& out) {
  ZKTR_ENTRY("hyperv_mng_util_c::getNetworks");
  if (vm_name.empty()) return;  // an empty pattern would take every machine's adapters
  hyperv::wmi::synth_ethernet_port_setting synthetic(c);
  synthetic.where_like(u"InstanceID", vm_name);
  synthetic.execute();
  for (win32::wmi::obj_handle a = synthetic.next(); !a.empty(); a = synthetic.next()) {
    std::string suffix;
    win32::wmi::VARIANT id;
    if (a.get(u"InstanceID", id) && id.vt == win32::wmi::VT_BSTR) {
      suffix = "@@" + wstring_to_utf8(id.bstrVal);
      const std::string address = wstring_to_utf8(hyperv::detail::text_of(a, u"Address"));
      // An address that reads as the number 0 (all zeros, or a letter first) is none.
      if (!address.empty() && std::atoi(address.c_str()) != 0) suffix += "@@" + upper_text(address);
    }
    add_switches_of(c, a, suffix, out);
  }
  hyperv::wmi::emulated_ethernet_port_setting emulated(c);
  emulated.where_like(u"InstanceID", vm_name);
  emulated.execute();
  for (win32::wmi::obj_handle a = emulated.next(); !a.empty(); a = emulated.next()) add_switches_of(c, a, "", out);
}

std::string hyperv_mng_util_c::switch_of_mapping(const std::string& mapping) {
  size_t start = 0;
  while (start < mapping.size() && mapping[start] == '@') ++start;
  const size_t end = mapping.find('@', start);
  return mapping.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool hyperv_mng_util_c::_get_virtual_switch_path(const std::u16string& name, _bstr_t& path) {
  hyperv::wmi::virtual_switch q(server, os_version);
  q.where_equal(u"Name", name);
  q.execute();
  const win32::wmi::obj_handle sw = q.next();
  if (sw.empty()) return false;
  path = sw.path();
  return true;
}

bool hyperv_mng_util_c::modify_VM_NIC_v1(const char* vm_guid, const std::string& from, const std::string& to) {
  ZKTR_ENTRY("hyperv_mng_util_c::modify_VM_NIC");
  if (!vm_guid || !*vm_guid) {
    ZKTR_PRINT(TR_ERROR, "Input parameter VM GUID is NULL or empty string\n");
    return false;
  }
  const std::string old_switch = switch_of_mapping(from), new_switch = switch_of_mapping(to);
  hyperv::wmi::computer_system machines(server);
  machines.where_equal(u"Name", utf8_to_wstring(vm_guid));
  machines.execute();
  const win32::wmi::obj_handle vm = machines.next();
  if (vm.empty()) return false;
  _bstr_t switch_path, port;
  if (new_switch.empty() || !_get_virtual_switch_path(utf8_to_wstring(new_switch), switch_path)) {
    ZKTR_PRINT(TR_ERROR, "Error getting virtual switch path");
    return false;
  }
  if (!_create_switch_port(switch_path, port) || port.str().empty()) {
    ZKTR_PRINT(TR_ERROR, "CreateSwitchPort failed!\n");
    return false;
  }
  std::vector<std::string> settings;
  _get_vm_setting_instance_list(vm_guid, settings);
  std::string mac;
  for (const std::string& setting : settings) {
    win32::wmi::obj_handle nic;
    std::string unused;
    if (old_switch.empty() || !_find_nic_on_switch_port(nic, setting, old_switch, new_switch, unused)) {
      ZKTR_PRINT(TR_ERROR, "Cannot find old NIC in the virtual machine for instance %s\n", setting.c_str());
      continue;
    }
    if (mac.empty()) mac = wstring_to_utf8(hyperv::detail::text_of(nic, u"Address"));
    hyperv::detail::put_texts(nic, u"Connection", {port.str()});
    if (!_modify_vm_resource(vm.path(), nic))
      ZKTR_PRINT(TR_ERROR, "Update network port %s failed\n", wstring_to_utf8(port.str()).c_str());
  }
  if (!mac.empty()) _update_macaddr_range(mac.c_str(), mac.size());
  return true;
}

bool hyperv_mng_util_c::remove_VM_NIC_v1(const char* vm_guid, std::vector<std::string>& macs) {
  ZKTR_ENTRY("hyperv_mng_util_c::remove_VM_NIC");
  if (!vm_guid || !*vm_guid) {
    ZKTR_PRINT(TR_ERROR, "Input parameter VM GUID is NULL or empty string\n");
    return false;
  }
  hyperv_server c;
  if (_initWMI(c) < 0) {
    ZKTR_PRINT(TR_ERROR, "Unable to initialize WMI Connection\n");
    return false;
  }
  const std::u16string id = utf8_to_wstring(vm_guid);
  hyperv::wmi::computer_system machines(c);
  machines.where_equal(u"Name", id);
  machines.execute();
  const win32::wmi::obj_handle vm = machines.next();
  if (vm.empty()) {
    ZKTR_PRINT(TR_ERROR, "End of query %s\n", wstring_to_utf8(machines.query_text()).c_str());
    _uninitWMI(c);
    return false;
  }
  std::vector<_bstr_t> adapters;
  hyperv::wmi::synth_ethernet_port_setting synthetic(c);
  synthetic.where_like(u"InstanceID", id);
  synthetic.execute();
  for (win32::wmi::obj_handle a = synthetic.next(); !a.empty(); a = synthetic.next()) {
    adapters.push_back(a.path());
    macs.push_back(wstring_to_utf8(hyperv::detail::text_of(a, u"Address")));
  }
  bool all = true;
  hyperv::wmi::virtual_system_management_service svc(c);
  for (const _bstr_t& adapter : adapters) {
    win32::wmi::method_call call = svc.prepare_method(u"RemoveVirtualSystemResources", win32::wmi::obj_handle());
    call.set_param_bstr(u"TargetSystem", vm.path());
    call.set_param_bstr_array(u"ResourceSettingData", {adapter});
    win32::wmi::method_result r = svc.exec_method(call);
    if (hyperv::succeeded(r)) {
      ZKTR_PRINT(TR_DEBUG, " RemoveVirtualSystemResources method executed successfully rc = %ld.\n",
                 long(r.return_value()));
    } else {
      ZKTR_PRINT(TR_ERROR, "RemoveVirtualSystemResources of %s answered %ld\n", wstring_to_utf8(adapter.str()).c_str(),
                 long(r.return_value()));
      all = false;
    }
  }
  _uninitWMI(c);
  return all;
}

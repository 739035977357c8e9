// A second-generation machine's network adapters: the switches its port
// allocations reach, one adapter moved to another switch, every adapter
// removed with its address kept.
#include <cstdlib>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_util_impl.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

using hyperv::detail::text_of;
using hyperv::detail::texts_of;
using win32::wmi::obj_handle;

namespace {

// Port allocations a machine has at most.
constexpr size_t v2_most_ports = 256;

std::string v2_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::vector<obj_handle> v2_port_allocations(hyperv_host& host, virtual_machine& vm) {
  std::vector<obj_handle> out;
  const obj_handle setting = host.load_virtual_system_setting(vm);
  if (setting.empty()) return out;
  win32::wmi::associators_of ports(host, setting.path());
  ports.result_class = u"Msvm_EthernetPortAllocationSettingData";
  ports.assoc_class = u"Msvm_VirtualSystemSettingDataComponent";
  ports.execute();
  for (obj_handle p = ports.next(); !p.empty() && out.size() < v2_most_ports; p = ports.next()) out.push_back(p);
  return out;
}

// Every doubled backslash made one, until none is left.
std::string v2_single_backslashes(std::string s) {
  for (size_t at = s.find("\\\\"); at != std::string::npos; at = s.find("\\\\", at)) s.erase(at, 1);
  return s;
}

}  // namespace

std::vector<std::string> hyperv_util_v2_impl::network_parts(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('@', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

void hyperv_util_v2_impl::getNetworks(const std::u16string& vm_name, const hyperv_server&,
                                      std::vector<hyperv_vm_network_s>& out) {
  ZKTR_ENTRY("hyperv_util_v2_impl::getNetworks");
  hyperv_host host(server, os_version);
  virtual_machine vm(vm_name.c_str(), &host);
  if (vm_name.empty() || get_wmi_object_name(vm).empty()) {
    ZKTR_PRINT(TR_DEBUG, "Failed to find vm obj with GUID %s\n", wstring_to_utf8(vm_name).c_str());
    return;
  }
  for (const obj_handle& port : v2_port_allocations(host, vm)) {
    const obj_handle adapter = win32::wmi::get_object(host, text_of(port, u"Parent"));
    if (adapter.empty()) continue;
    const std::string element = wstring_to_utf8(text_of(adapter, u"ElementName"));
    const std::vector<std::u16string> hosts = texts_of(port, u"HostResource");
    if (hosts.empty() || hosts[0].empty()) {
      ZKTR_PRINT(TR_DEBUG, "Network %s hasn't connected to any switch(port)\n", element.c_str());
      continue;
    }
    const obj_handle sw = win32::wmi::get_object(host, hosts[0]);
    if (sw.empty()) {
      ZKTR_PRINT(TR_DEBUG, "Network %s hasn't connected to any switch(switch)\n", element.c_str());
      continue;
    }
    const std::string address = wstring_to_utf8(text_of(adapter, u"Address"));
    // An address that reads as the number 0 (all zeros, or a letter first) is none yet.
    const std::string mac = !address.empty() && std::atoi(address.c_str()) != 0 ? v2_upper(address) : "";
    hyperv_vm_network_s n;
    n.id = wstring_to_utf8(get_wmi_object_name(sw)) + "@@" + wstring_to_utf8(text_of(adapter, u"InstanceID")) + "@@" + mac;
    n.name = wstring_to_utf8(text_of(sw, u"ElementName"));
    out.insert(out.begin(), std::move(n));
  }
}

bool hyperv_util_v2_impl::remove_VM_NIC(const char* vm_guid, std::vector<std::string>& macs) {
  ZKTR_ENTRY("hyperv_util_v2_impl::remove_VM_NIC");
  const char* id = vm_guid ? vm_guid : "";
  hyperv_host host(server, os_version);
  const std::u16string wide = utf8_to_wstring(id);
  virtual_machine vm(wide.c_str(), &host);
  if (!*id || get_wmi_object_name(vm).empty()) {
    ZKTR_PRINT(TR_DEBUG, "Failed to find vm obj with GUID %s\n", id);
    return false;
  }
  bool all = true;
  for (const obj_handle& adapter : host.get_network_adapters(vm)) {
    const std::string address = wstring_to_utf8(text_of(adapter, u"Address"));
    macs.push_back(address);
    if (!host.remove_resource_settings(vm, adapter)) {
      ZKTR_PRINT(TR_ERROR, "Unable to remove network:%s, errror is %s\n", address.c_str(),
                 wstring_to_utf8(host.get_last_error()).c_str());
      all = false;
    }
  }
  return all;
}

bool hyperv_util_v2_impl::modify_VM_NIC(const char* vm_guid, const char* from, const char* to) {
  ZKTR_ENTRY("hyperv_util_v2_impl::modify_VM_NIC");
  const char* id = vm_guid ? vm_guid : "";
  hyperv_host host(server, os_version);
  const std::u16string wide = utf8_to_wstring(id);
  virtual_machine vm(wide.c_str(), &host);
  if (!*id || get_wmi_object_name(vm).empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to find vm obj with GUID %s\n", id);
    return false;
  }
  const std::string wanted = to ? to : "";
  std::vector<std::string> parts = network_parts(wanted);
  std::string target;
  if (parts.size() >= 2) {
    target = parts[0];
  } else {
    target = wanted;
    parts = network_parts(from ? from : "");
    if (parts.size() < 2) {
      ZKTR_PRINT(TR_ERROR, "Network setting is incorrect. Please reconfigure scenario and re-run.\n");
      return false;
    }
  }
  const std::string key = parts[1];
  const std::string mac = parts.size() == 3 ? parts[2] : "";
  const obj_handle sw = target.empty() ? obj_handle() : host.find_virtual_switch(utf8_to_wstring(target));
  if (sw.empty()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get new network, ret is %s\n", wstring_to_utf8(host.get_last_error()).c_str());
    return false;
  }
  obj_handle found;
  for (const obj_handle& port : v2_port_allocations(host, vm)) {
    if (v2_single_backslashes(wstring_to_utf8(text_of(port, u"Parent"))).find(key) == std::string::npos) continue;
    found = port;
    break;
  }
  if (found.empty()) return false;
  ZKTR_PRINT(TR_DEBUG, "Found the old connection for %s\n", key.c_str());
  hyperv::detail::put_texts(found, u"HostResource", {get_wmi_object_path(sw).str()});
  hyperv::detail::put_int(found, u"EnabledState", 2);
  const bool moved = host.modify_resource_settings(vm, found);
  if (!moved)
    ZKTR_PRINT(TR_ERROR, "Failed to adjust network,error is %s\n", wstring_to_utf8(host.get_last_error()).c_str());
  if (!mac.empty()) {
    obj_handle adapter = win32::wmi::get_object(host, text_of(found, u"Parent"));
    if (adapter.empty() || !hyperv::detail::put_text(adapter, u"Address", utf8_to_wstring(mac)) ||
        !host.modify_resource_settings(vm, adapter))
      ZKTR_PRINT(TR_ERROR, "Failed to set adpate address,error is %s\n", wstring_to_utf8(host.get_last_error()).c_str());
  }
  return moved;
}

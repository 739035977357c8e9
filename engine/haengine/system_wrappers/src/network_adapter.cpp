#include "system_wrappers/network_adapter.h"

#include <cstdio>
#include <set>

#include "cim/cim.h"
#include "platform/netcfg.h"
#include "platform/win_error.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wmi_query.h"
#include "tlog/zktr.h"

namespace win32 {
namespace {

using network_adapters_query = wmi::basic_query<152>;
using adapter_configurations_query = wmi::basic_query<153>;
constexpr const char16_t* adapter_configuration_class = u"Win32_NetworkAdapterConfiguration";
constexpr int32_t no_such_adapter = 12321;

// Each query gets a connection of its own: copies of one connection's plain
// sharing counter, inlined together, read to gcc as a use after free.
wmi::server_connection cimv2() { return wmi::connect_local(u"\\root\\cimv2"); }

std::string utf8(const _bstr_t& b) { return wstring_to_utf8(b.str()); }

bool is_ipv6(const _bstr_t& entry) { return entry.str().find(u':') != std::u16string::npos; }

bool text_of(const wmi::obj_handle& o, const char16_t* name, _bstr_t* out) {
  wmi::VARIANT v;
  if (!o.get(name, v) || v.vt != wmi::VT_BSTR) return false;
  *out = _bstr_t(v.bstrVal);
  return true;
}

bool strings_of(const wmi::obj_handle& o, const char16_t* name, std::vector<_bstr_t>* out) {
  wmi::VARIANT v;
  if (!o.get(name, v) || v.vt != (wmi::VT_ARRAY | wmi::VT_BSTR)) return false;
  *out = wmi::bstr_1D_safe_array::get_values(v);
  return true;
}

}  // namespace

adapter_name_map get_mac_adapter_name_map() {
  ZKTR_ENTRY("get_mac_adapter_name_map");
  adapter_name_map names;
  std::vector<plat::netcfg::IP_ADAPTER_INFO> buffer(1);
  uint32_t size = sizeof(plat::netcfg::IP_ADAPTER_INFO);
  uint32_t rc = plat::netcfg::GetAdaptersInfo(buffer.data(), &size);
  if (rc == plat::ERROR_BUFFER_OVERFLOW) {
    // A fresh buffer: nothing of the short one is kept (and GCC's -O3 bounds check
    // misreads a resize that copies its one entry).
    buffer = std::vector<plat::netcfg::IP_ADAPTER_INFO>(size / sizeof(plat::netcfg::IP_ADAPTER_INFO) + 1);
    size = static_cast<uint32_t>(buffer.size() * sizeof(plat::netcfg::IP_ADAPTER_INFO));
    rc = plat::netcfg::GetAdaptersInfo(buffer.data(), &size);
  }
  if (rc != 0) return names;
  const os_version_t v = get_os_version();
  const bool by_mac = v <= windows_2008 && (v != windows_2008 || is_server_core());
  for (const plat::netcfg::IP_ADAPTER_INFO* a = buffer.data(); a; a = a->Next) {
    _bstr_t key;
    if (by_mac) {
      std::string mac;
      for (uint32_t i = 0; i < a->AddressLength && i < plat::netcfg::MAX_ADAPTER_ADDRESS_LENGTH; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", a->Address[i]);
        mac += (i ? ":" : "") + std::string(hex);
      }
      key = _bstr_t(mac.c_str());
    } else {
      key = _bstr_t(a->AdapterName);
    }
    ZKTR_PRINT(TR_DEBUG, "Adapter Info, Key:%s, Name:%s", utf8(key).c_str(), a->Description);
    names[key] = _bstr_t(a->Description);
  }
  return names;
}

bool has_duplicate_adapter_names(const adapter_name_map& names) {
  std::set<std::u16string> seen;
  for (const auto& [key, description] : names)
    if (!seen.insert(description.str()).second) return true;
  return false;
}

void fill_from_configuration(const wmi::obj_handle& configuration, network_adapter_info& record) {
  if (configuration.empty()) return;
  wmi::VARIANT dhcp;
  if (configuration.get(u"DHCPEnabled", dhcp) && dhcp.vt == wmi::VT_BOOL)
    record.dhcp_enabled = record.dhcp_enabled_copy = dhcp.boolVal;
  std::vector<_bstr_t> list;
  if (strings_of(configuration, u"DefaultIPGateway", &list))
    for (const auto& g : list)
      if (!is_ipv6(g)) record.gateways.push_back(g);
  std::vector<_bstr_t> addresses, masks;
  strings_of(configuration, u"IPSubnet", &masks);
  if (strings_of(configuration, u"IPAddress", &addresses))
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (is_ipv6(addresses[i])) continue;
      record.ip_addresses.push_back(addresses[i]);
      // Parallel arrays by WMI's word; a short mask list gives empty masks.
      record.subnet_masks.push_back(i < masks.size() ? masks[i] : _bstr_t(u""));
    }
  if (strings_of(configuration, u"DNSServerSearchOrder", &list)) record.dns_servers = list;
  text_of(configuration, u"WINSPrimaryServer", &record.wins_primary);
  text_of(configuration, u"WINSSecondaryServer", &record.wins_secondary);
}

std::vector<network_adapter_info> physical_network_adapters() {
  ZKTR_ENTRY("physical_network_adapters");
  const adapter_name_map names = get_mac_adapter_name_map();
  if (has_duplicate_adapter_names(names))
    ZKTR_PRINT(TR_DEBUG, "There have duplicated names of adapters, use Win32_NetworkAdapter::NetConnectionID instead.");
  std::vector<network_adapter_info> result, without_ip;
  std::set<std::u16string> macs;
  network_adapters_query adapters(cimv2());
  adapters.execute();
  const os_version_t v = get_os_version();
  // Windows 2008 Server Core names adapters by MAC and lists them all.
  const bool core_2008 = v == windows_2008 && is_server_core();
  for (wmi::obj_handle a = adapters.next(); !a.empty(); a = adapters.next()) {
    network_adapter_info r;
    if (!core_2008) {
      wmi::VARIANT status;
      if (!a.get(u"NetConnectionStatus", status) || status.vt == wmi::VT_NULL || status.vt == wmi::VT_EMPTY ||
          status.vt == wmi::VT_BSTR || status.llVal != 2)
        continue;
    }
    _bstr_t guid;
    if (text_of(a, u"MACAddress", &r.mac_address)) {
      std::u16string upper = r.mac_address.str();
      for (char16_t& ch : upper)
        if (ch >= u'a' && ch <= u'z') ch = char16_t(ch - u'a' + u'A');
      r.mac_address = _bstr_t(upper);
    }
    text_of(a, u"GUID", &guid);
    text_of(a, u"DeviceID", &r.device_id);
    const _bstr_t& key = core_2008 || v < windows_2008 ? r.mac_address : guid;
    const auto found = names.find(key);
    const std::u16string description = found == names.end() ? u"" : found->second.str();
    _bstr_t connection_id;
    if (text_of(a, u"NetConnectionID", &connection_id))
      r.name = _bstr_t(connection_id.str() + u":" + description);
    else
      r.name = _bstr_t(description + r.device_id.str());
    if (!core_2008)
      ZKTR_PRINT(TR_DEBUG, "Adapter->MAC:%s, GUID:%s, Name:%s, DeviceID:%s.", utf8(r.mac_address).c_str(),
                 utf8(guid).c_str(), utf8(r.name).c_str(), utf8(r.device_id).c_str());
    if (r.name.empty()) {
      if (core_2008)
        ZKTR_PRINT(TR_DEBUG, "Fails to get adapter name, skip the entry");
      else
        ZKTR_PRINT(TR_DEBUG, "Fails to get adapter name, skip the entry. MAC:%s", utf8(r.mac_address).c_str());
      continue;
    }
    wmi::associators_of configurations(cimv2(), a.path());
    configurations.set_result_class(adapter_configuration_class);
    configurations.execute();
    fill_from_configuration(configurations.next(), r);
    if (r.ip_addresses.empty()) {
      ZKTR_PRINT(TR_DEBUG, "No IP addresses allocated.");
      without_ip.push_back(std::move(r));
      continue;
    }
    std::string ips;
    for (const auto& ip : r.ip_addresses) ips += "<" + utf8(ip) + "> ";
    ZKTR_PRINT(TR_DEBUG, "Ips: %s.", ips.c_str());
    if (macs.insert(r.mac_address.str()).second) {
      result.push_back(std::move(r));
    } else {
      ZKTR_PRINT(TR_DEBUG, "Duplicate Adapter:%s with same MAC:%s. Skip this entry.", utf8(r.name).c_str(),
                 utf8(r.mac_address).c_str());
    }
  }
  for (auto& r : without_ip) {
    if (macs.insert(r.mac_address.str()).second) {
      result.push_back(std::move(r));
    } else {
      ZKTR_PRINT(TR_DEBUG, "Duplicate Adapter:%s with same MAC:%s without IPs. Skip this entry.",
                 utf8(r.name).c_str(), utf8(r.mac_address).c_str());
    }
  }
  return result;
}

bool call_adapter_config_method(const _bstr_t& device_id, const std::u16string& method,
                                const adapter_method_args& args, bool& reboot, int32_t& error) {
  ZKTR_ENTRY("call_adapter_config_method");
  error = 0;
  reboot = false;
  network_adapters_query adapters(cimv2());
  const wmi::server_connection c = cimv2();
  if (!c.services) {
    ZKTR_PRINT(TR_ERROR, "Can't connect to the WMI namespace, error 0x%x", static_cast<uint32_t>(c.status));
    error = c.status;
    return false;
  }
  adapters.where_equal(u"DeviceID", device_id.str());
  adapters.execute();
  const wmi::obj_handle adapter = adapters.next();
  if (adapter.empty()) {
    error = no_such_adapter;
    return false;
  }
  wmi::associators_of configurations(cimv2(), adapter.path());
  configurations.set_result_class(adapter_configuration_class);
  configurations.execute();
  const wmi::obj_handle configuration = configurations.next();
  // The method never ran: no result to read as success.
  auto not_run = [&](const char* why, int32_t hr) {
    ZKTR_PRINT(TR_ERROR, "The method %s of the adapter did not run: %s (0x%x)", wstring_to_utf8(method).c_str(), why,
               static_cast<uint32_t>(hr));
    error = hr;
    return false;
  };
  if (configuration.empty()) {
    const int32_t status = configurations.cursor() ? configurations.cursor()->status : 0;
    return not_run("no configuration", status < 0 ? status : cim::WBEM_E_NOT_FOUND);
  }
  adapter_configurations_query target(cimv2());
  wmi::method_call call = target.prepare_method(method, configuration);
  if (call.object_path().empty()) return not_run("no such method", cim::WBEM_E_INVALID_METHOD);
  for (const auto& [name, values] : args) call.set_param_bstr_array(name, values);
  std::shared_ptr<cim::object> out;
  const int32_t hr = (*c.services.get())
                         ->exec_method(wstring_to_utf8(call.object_path().str()), wstring_to_utf8(method),
                                       call.in_params().object(), &out);
  if (hr < 0) return not_run("refused", hr);
  const wmi::method_result result(out ? wmi::obj_handle(new cim::object(*out)) : wmi::obj_handle(), &target);
  wmi::VARIANT rv;
  if (result.out_params.empty() || !result.out_params.get(u"ReturnValue", rv) || rv.vt == wmi::VT_NULL ||
      rv.vt == wmi::VT_EMPTY)
    return not_run("no output", cim::WBEM_E_FAILED);
  error = result.return_value();
  if (error == 0) return true;
  if (error == 1) {
    reboot = true;
    return true;
  }
  return false;
}

}  // namespace win32

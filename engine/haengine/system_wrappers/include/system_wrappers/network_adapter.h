// The host's network adapters: the connected ones with their IPv4 settings,
// named after IP Helper's descriptions, and the methods of an adapter's IP
// configuration (such as setting its DNS servers). Over WMI (platform/cim's
// adapter classes) and IP Helper (platform/netcfg). No shared state: each call
// makes its own WMI connection.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "system_wrappers/bstr.h"
#include "system_wrappers/wmi.h"

namespace win32 {

struct network_adapter_info {
  bool dhcp_enabled = false;
  bool dhcp_enabled_copy = false;
  _bstr_t device_id;
  _bstr_t name;
  _bstr_t mac_address;
  std::vector<_bstr_t> gateways;
  std::vector<_bstr_t> ip_addresses;
  std::vector<_bstr_t> subnet_masks;  // at the positions of the kept addresses
  std::vector<_bstr_t> dns_servers;
  _bstr_t wins_primary;
  _bstr_t wins_secondary;
};

// Key (MAC address or braced adapter GUID, by Windows version) -> description.
struct bstr_code_unit_less {
  bool operator()(const _bstr_t& a, const _bstr_t& b) const { return a.str() < b.str(); }
};
using adapter_name_map = std::map<_bstr_t, _bstr_t, bstr_code_unit_less>;
// Input parameter name -> the strings of its array.
using adapter_method_args = std::map<std::u16string, std::vector<_bstr_t>>;

adapter_name_map get_mac_adapter_name_map();
bool has_duplicate_adapter_names(const adapter_name_map& names);
std::vector<network_adapter_info> physical_network_adapters();
// An address without a mask at its position gets an empty mask.
void fill_from_configuration(const wmi::obj_handle& configuration, network_adapter_info& record);
// False with error 12321 for a device id no adapter has; false with the
// failing HRESULT when the method did not run; else the method's
// "ReturnValue": 0 true, 1 true with the reboot flag, others false.
bool call_adapter_config_method(const _bstr_t& device_id, const std::u16string& method,
                                const adapter_method_args& args, bool& reboot, int32_t& error);

}  // namespace win32

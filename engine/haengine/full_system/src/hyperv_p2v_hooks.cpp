// The Hyper-V helper injection's hooks over the controller's own auto-mount
// switch and network mapping file.
#include "full_system/hyperv_p2v_hooks.h"

#include "full_system/p2v_common_def.h"
#include "ha_core/vm_network_mapping.h"

namespace {

// Adapts the checker to the hold interface. The checker is held by value, so it is constructed and
// destroyed together with the hold.
class hold_c : public hyperv_mng_n::automount_hold_i {
 public:
  explicit hold_c(const std::u16string& dir) : _checker(dir) {}
  bool disabled() const override { return _checker.disabled(); }

 private:
  p2v::automount_checker_c _checker;
};

}  // namespace

// The caller owns the returned hold, and the checker inside it lives until that pointer is reset
// or goes out of scope.
std::unique_ptr<hyperv_mng_n::automount_hold_i> hyperv_p2v_hooks_c::hold_automount_off(
    const std::u16string& working_dir) {
  return std::make_unique<hold_c>(working_dir);
}

// Builds one mapping per adapter setting, in the order given and with duplicates kept. An empty
// list still reaches the file writer, whose result is returned unchanged.
bool hyperv_p2v_hooks_c::save_network_mapping(const std::u16string& path,
                                              const std::vector<hyperv_mng_n::guest_ip_settings_s>& settings,
                                              int16_t platform_type) {
  std::vector<vm_network_mapping_s> mappings;
  for (const hyperv_mng_n::guest_ip_settings_s& s : settings) {
    vm_network_mapping_s m;
    m.network = s.network;
    m.mac_address = s.mac_address;
    m.adapter_name = s.adapter_name;
    m.use_dhcp = s.use_dhcp;
    m.dns_use_dhcp = s.dns_use_dhcp;
    // The one flag that changes its name on the way: keep_master_settings arrives as
    // same_ip_as_master.
    m.same_ip_as_master = s.keep_master_settings;
    m.wins_primary = s.wins_primary;
    m.wins_secondary = s.wins_secondary;
    m.ip_addresses = s.ip_addresses;
    m.subnet_masks = s.subnet_masks;
    m.gateways = s.gateways;
    m.dns_servers = s.dns_servers;
    mappings.push_back(std::move(m));
  }
  return p2v::save_network_mapping_to_file(path, mappings, platform_type);
}

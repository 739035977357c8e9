// What the Hyper-V helper injection needs of the full-system controller, a
// library above this one: the host's automatic mounting of new volumes held
// off for a scope, and the full-system network mapping file written. The
// program installs an implementation at start (its environment derives from
// hyperv_p2v_env_s); without one both steps fail with "not available on this
// host" and nothing is changed.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utl/installed.h"

namespace hyperv_mng_n {

// One guest network adapter's settings, as the switch-over's caller built
// them from the scenario's network mapping list.
struct guest_ip_settings_s {
  // The adapter keeps the settings it has on the master.
  bool keep_master_settings = false;
  std::string network, mac_address, adapter_name;
  bool use_dhcp = false, dns_use_dhcp = false;
  std::string wins_primary, wins_secondary;
  std::vector<std::string> ip_addresses, subnet_masks, gateways, dns_servers;
};

// The start of a replica machine after a fail-over.
struct vm_start_params_s {
  std::vector<guest_ip_settings_s> ip_settings;
};

// Held while it lives; the previous state back when it goes.
class automount_hold_i {
 public:
  virtual ~automount_hold_i() = default;
  // Automatic mounting was switched off.
  virtual bool disabled() const = 0;
};

class p2v_hooks_i {
 public:
  virtual ~p2v_hooks_i() = default;
  // Other holders in the process wait until this one goes.
  virtual std::unique_ptr<automount_hold_i> hold_automount_off(const std::u16string& working_dir) = 0;
  // The mapping file at path (an old one removed first).
  virtual bool save_network_mapping(const std::u16string& path, const std::vector<guest_ip_settings_s>& settings,
                                    int16_t platform_type) = 0;
};

struct hyperv_p2v_env_s {
  std::atomic<p2v_hooks_i*> hyperv_p2v_hooks{nullptr};
};
inline hyperv_p2v_env_s& hyperv_p2v_env() { return installed_ct<hyperv_p2v_env_s>::get(); }
using hyperv_p2v_env_scope_c = installed_scope_ct<hyperv_p2v_env_s>;

}  // namespace hyperv_mng_n

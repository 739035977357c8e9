// The adapter settings of a full-system replica's machine read from a
// scenario file as a peer sends it: the switch-over mapping of replica 2 and
// the adapters of the database tree. Every setting is of an entry in use,
// and the machine's addresses after a switch-over are those of the
// adapters not on DHCP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ha_core/full_system.h"
#include "quiet_core.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/vm_network_mapping.h"
#include "scenario_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quiet_core_c core;
  std::unique_ptr<scenario_conf_c> conf = load_scenario_input(core, data, size);
  if (!conf) return 0;
  network_mapping_list_c mappings;
  conf->get_hyper_v_vm_network_mapping_list(mappings, true, 2);
  std::vector<ip_settings_s> settings;
  core.build_p2v_adapter_settings(*conf, mappings, settings);
  if (settings.size() > mappings.num()) std::abort();
  size_t static_addresses = 0;
  for (const ip_settings_s& s : settings) {
    if (s.use_dhcp != s.use_dhcp2) std::abort();
    if (!s.use_dhcp) static_addresses += s.addresses.size();
  }
  vkf_string_array_c ips;
  core.get_p2v_vm_switchover_ips(std::make_unique<scenario_conf_c>(*conf), 2, ips);
  if (ips.count() != static_addresses) std::abort();
  core.full_system_adapter_ips(*conf, 2);
  core.is_ec2_dns_redirection_delayed(*conf, 2);
  return 0;
}

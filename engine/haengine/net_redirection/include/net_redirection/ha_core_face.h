// What the network-resources manager asks of the HA core, declared here so
// that the core implements it without this library depending on the core.
// The program's core is the one implementation; tests give their own.
#pragma once
#include <cstdint>
#include <vector>

class scenario_conf_c;

// How the moved addresses' last holder let them go: it confirmed their
// release (a switch-over), it was lost (a failover), or nothing is known.
// An acquisition asks for them on the network accordingly, and after a lost
// holder points DNS at this host while the addresses are being taken.
enum class net_res_holder_e { unknown, released, lost };

class net_res_ha_core_i {
 public:
  virtual ~net_res_ha_core_i() = default;
  // A scavenging task for a DNS A record this host wrote on a server.
  virtual void schedule_dns_scavenging_task(uint32_t scenario_id, uint64_t host_index, uint32_t dns_server,
                                            const char* host_name) = 0;
  // The static IPv4 addresses of the replica's full-system adapters.
  virtual std::vector<uint32_t> full_system_adapter_ips(scenario_conf_c& conf, uint64_t host_index) = 0;
  // Whether DNS redirection waits for an EC2 recovery instance.
  virtual bool is_ec2_dns_redirection_delayed(scenario_conf_c& conf, uint64_t host_index) = 0;
};

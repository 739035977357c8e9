// One network adapter of a full-system replica machine as the HA code hands
// it to the switch-over and to the replica's network mapping file: which
// replica network it joins, its MAC address and name, and the IP settings it
// takes (or keeps from the master). Texts are narrow (UTF-8).
#pragma once
#include <string>
#include <vector>

struct vm_network_mapping_s {
  // The replica virtual network's name; the mapping file's adapter identifier.
  std::string network;
  std::string mac_address;  // "00:15:5d:01:02:03"; empty: the platform's choice
  std::string adapter_name;
  bool use_dhcp = false;
  bool dns_use_dhcp = false;
  bool same_ip_as_master = false;
  std::string wins_primary, wins_secondary;
  std::vector<std::string> ip_addresses, subnet_masks, gateways, dns_servers;
};

// The mapping of one network adapter of a protected Hyper-V virtual machine
// between the master's and the replica's virtual networks, and the list of
// such records that the scenario hands out.
//
//   network_mapping_list_c mappings;
//   conf.get_hyper_v_vm_network_mapping_list(mappings, false, 2);
#pragma once
#include <string>
#include <vector>

#include "utl/typed_list.h"

struct network_mapping_s {
  std::string vm_uuid;
  std::string master_network_name;
  std::string master_network_uuid;
  std::string replica_network_name;
  std::string replica_network_uuid;
  bool apply_source_adapter_setting = false;
  bool use_dhcp = false;
  std::string mac_address;
  std::string wins_primary;
  std::string wins_secondary;
  std::vector<std::string> ips;
  std::vector<std::string> subnets;
  std::vector<std::string> gateways;
  std::vector<std::string> dns;

  bool operator==(const network_mapping_s&) const = default;
};

// Owns its records: a copy copies every record, destruction deletes them.
class network_mapping_list_c : public ptr_list_ct<network_mapping_s> {
 public:
  network_mapping_list_c() = default;
  network_mapping_list_c(const network_mapping_list_c& other);
  network_mapping_list_c& operator=(const network_mapping_list_c&) = delete;
  ~network_mapping_list_c() override;
};

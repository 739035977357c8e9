// Records of the scenario's monitored lists: backup virtual machines whose
// backups are watched, and the owning list of the scenario's customised
// services (entries of the engine's service_entry_s).
#pragma once
#include <cstdint>
#include <string>

#include "utl/typed_list.h"

struct service_entry_s;

struct backup_vm_s {
  std::string destination_dir;
  std::string vm_instance_uuid;
  uint32_t root_dir_index = 0;
  std::string vm_name;
  std::string vm_node_name;
  // Only records with the flag set are written.
  bool write = false;
};

// Deletes its entries when destroyed.
class service_list_c : public ptr_list_ct<service_entry_s> {
 public:
  service_list_c();
  service_list_c(const service_list_c&) = delete;
  service_list_c& operator=(const service_list_c&) = delete;
  ~service_list_c() override;
};

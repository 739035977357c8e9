// One virtual machine on a vSphere endpoint, named by its managed-object id,
// read through the session each time (only the snapshot tree is kept).
//
//   virtual_machine_c vm(u"vm-10", &vim);
//   if (vm.get_power_state() == 0) { ... vm.get_name() ... }
//
// The data objects the readers return live in the session's records until its
// next property read; the object must not outlive its session.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vmware/esx_basic.h"

// One snapshot and its descendants, as the snapshot operations read them.
struct csnapshot_tree {
  std::u16string name, id, description, create_time;
  std::vector<std::u16string> disks;
  ns1__ManagedObjectReference* snapshot_ref = nullptr;  // in the session's records
  std::vector<csnapshot_tree> children;
};

struct vm_scsi_controller_s {
  int32_t key = 0, controller_key = 0, unit_number = 0;
};

struct vm_hardware_s {
  int32_t cpu_count = 0, memory_mb = 0;
  std::vector<vm_scsi_controller_s> controllers;  // LSI Logic only
};

class virtual_machine_c {
 public:
  virtual_machine_c();
  virtual_machine_c(const std::u16string& vm_id, vim_c* vim);
  virtual_machine_c(const virtual_machine_c& o);
  virtual_machine_c& operator=(const virtual_machine_c& o);

  void set_proxy_obj_ref(const std::u16string& vm_id, vim_c* vim);
  bool is_valid() const;
  const std::u16string& id() const { return _vm_id; }

  ns1__VirtualMachineConfigInfo* _get_vm_config_info();
  ns1__VirtualMachineFileLayout* _get_vm_file_layout();
  ns1__VirtualMachineSnapshotInfo* _get_vm_snapshot_info();
  ns1__VirtualMachineRuntimeInfo* _get_vm_runtime_info();
  ns1__GuestInfo* _get_vm_guest_info();

  // 0 powered on, 1 powered off, 2 suspended, 3 unknown.
  int32_t get_power_state();
  std::u16string get_name();
  bool get_hardware(vm_hardware_s& hardware);
  bool get_config_files(std::vector<std::u16string>& files);
  bool get_disk_files(std::vector<std::u16string>& files);

  std::u16string get_vm_path_name();
  std::u16string get_log_directory();
  std::u16string get_snapshot_directory();
  std::u16string get_uuid();
  std::u16string get_guest_full_name();
  std::u16string get_guest_host_name();
  std::u16string get_guest_ip_address();
  std::u16string get_host_id();

  // Placement.
  std::u16string get_storage();
  std::u16string get_pool();
  std::u16string get_computer_resource(const std::u16string& start_id, const std::u16string& start_type);
  std::u16string get_datacenter(const std::u16string& start_id, const std::u16string& start_type);
  bool get_accessible_hosts(std::vector<std::u16string>& hosts);
  bool get_accessible_storages(std::vector<std::u16string>& storages);

  // The snapshot tree as last read; the snapshot operations fill it.
  csnapshot_tree& snapshot_tree() { return _snapshot_tree; }

 private:
  void _build_ref();
  // The first object's first property value of one path, or null with the
  // reader's lines (name: the reader's; what: the step-4 text and its level).
  xsd__anyType* _read(zktr_entry_c& zktr, const char* name, const char* path, const char* what, unsigned what_level);
  // The first object found from the start along path, of the target type.
  std::u16string _first(const std::u16string& id, const std::u16string& type, const char* path, const char* target);

  vim_c* _vim = nullptr;
  ns1__ManagedObjectReference _vm_ref;
  std::u16string _vm_id;
  csnapshot_tree _snapshot_tree;
};

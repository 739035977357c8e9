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
#include <map>
#include <string>
#include <vector>

#include "virtual_platform/unified_virtual.h"
#include "vmware/esx_basic.h"

// One snapshot and its descendants, as the snapshot operations read them. A
// machine's tree is a top without data (no snapshot_ref) whose children are
// its root snapshots, every one of them kept.
struct csnapshot_tree {
  std::u16string name, id, description, create_time;
  std::vector<std::u16string> disks;
  std::string snapshot_ref;  // the VirtualMachineSnapshot's reference value; empty: none
  std::vector<csnapshot_tree> children;
};

// Bounds on a server's snapshot tree: deeper or larger trees are refused.
constexpr int max_snapshot_depth = 256;
constexpr size_t max_snapshot_nodes = 4096;
// The server's root snapshots as a tree under an empty top, without disks;
// false (and an empty top) with a trace for a tree past the bounds.
bool snapshot_tree_from(const std::vector<ns1__VirtualMachineSnapshotTree*>& roots, csnapshot_tree& top);
// The id of the snapshot with that reference value, depth first.
bool find_snapshot_id(const csnapshot_tree& tree, const std::string& ref, std::u16string& id);
// The reference value of the last snapshot with that id, depth first; empty when none.
std::string find_snapshot_reference(const csnapshot_tree& tree, const std::u16string& id);

struct vm_scsi_controller_s {
  int32_t key = 0, controller_key = 0, unit_number = 0;
};

struct vm_hardware_s {
  int32_t cpu_count = 0, memory_mb = 0;
  std::vector<vm_scsi_controller_s> controllers;  // LSI Logic only
};

// The free units of every SCSI controller among devices, appended (key ->
// unit, ascending), and how many controllers there are: a controller's own
// unit is never free, a disk's unit outside 0 to 15 takes none.
void scsi_free_ports(const std::vector<ns1__VirtualDevice*>& devices, std::multimap<int32_t, int32_t>& ports,
                     int32_t& controllers);

// The adapter kind an adapter-type text names, without regard to case:
// "E1000", "E1000E", "VMXNET 2", "VMXNET 3", "SRIOV"; any other text "E1000".
const char* network_adapter_kind(const std::u16string& adapter_type);
// A MAC address as the server takes a manual one: six pairs of hexadecimal
// digits separated by ":".
bool is_mac_address(const std::u16string& text);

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

  // Power, configuration and life cycle. A machine has at most four SCSI
  // controllers of 16 units each, one of them the controller's own.
  static constexpr int32_t max_scsi_controllers = 4;
  // Appends the free units of every SCSI controller (key -> unit, ascending).
  bool get_available_scsi_port(std::multimap<int32_t, int32_t>& ports, int32_t& controllers);
  // Disks that can still be attached, counting controllers still to be added; 0 on failure.
  int32_t get_free_disk_num();
  // The flat disk of that file name (case matters) and its SCSI controller;
  // copies whose pointers reach into the session's records of this read.
  bool get_disk_controller(const std::u16string& file_name, ns1__VirtualSCSIController& controller,
                           ns1__VirtualDisk& disk);
  // One more controller, of the kind the machine already has.
  bool add_scsi_controller();
  bool power_on();
  bool power_off();
  bool _shutdown();
  // _shutdown, then up to 60 checks 5 seconds apart for the machine to be off.
  bool shutdown();
  bool suspend();
  bool reset();
  bool rename(const std::u16string& name);
  bool set_cpu_core(int32_t count);
  bool set_memory_size(int64_t mb);
  bool config_vm(const virtualization::vm_settings_s& settings);
  bool destroy();
  bool unregister();

  // Network adapters on a standard port group or, on a vCenter Server, a
  // distributed one (found by name in the machine's datacenter).
  bool add_network_adapter(const virtual_network_s& network, const virtualization::vm_nic_setting_s& nic);
  bool remove_network_adapter(const virtual_network_s& network);
  bool _add_vs_remove_network_adapter(const virtual_network_s& network, bool add,
                                      const virtualization::vm_nic_setting_s& nic);
  // Every adapter with a standard or distributed backing.
  bool remove_all_network_adapters();
  // One record per adapter: its network name, or a distributed one's port-group key.
  bool get_network_adapters(std::vector<virtual_network_s>& networks);
  bool _get_nic_list(const std::u16string& network, std::vector<ns1__VirtualEthernetCard*>& nics, bool all);
  bool _get_dvportgroup_info(const std::u16string& network, std::u16string& portgroup_id, std::string& portgroup_key,
                             std::string& switch_uuid);

  // CD-ROM drives: an ISO image in datastore-path form on the first IDE
  // controller (key 200) or the second (201), unit 0 or 1; every drive removed
  // in one reconfiguration; the tools installer mounted; whether the guest's
  // tools run (exactly "guestToolsRunning").
  bool _get_cdrom_list(std::vector<ns1__VirtualCdrom*>& drives);
  bool detach_all_cdroms();
  bool add_dvd_disk(bool first_controller, bool first_unit, const std::u16string& iso_path);
  bool mount_vmware_tools();
  // The server reads the machine's files again (Reload).
  bool reload();
  bool is_alive();

  // Snapshots, by their id (the server's number as decimal text).
  bool create_snapshot(const std::u16string& name, std::u16string& id, const std::u16string& description,
                       bool memory, bool quiesce);
  void _update_snapshot_list();
  csnapshot_tree get_snapshot_tree();
  bool _get_snapshot_disks(const std::string& snapshot_ref, std::vector<std::u16string>& disks);
  bool remove_snapshot(const std::u16string& id);
  bool remove_all_snapshots();
  bool rename_snapshot(const std::u16string& id, const std::u16string& name, const std::u16string& description);
  bool revert_to_snapshot(const std::u16string& id);
  bool revert_to_current_snapshot();
  bool has_snapshot() const { return !_snapshot_tree.children.empty(); }

 private:
  void _build_ref();
  // One reconfiguration of these device changes, after the note line.
  bool _reconfig_devices(zktr_entry_c& zktr, const std::vector<ns1__VirtualDeviceConfigSpec*>& changes,
                         const char* wait_text);
  // One reconfiguration and its wait; wait_text names the operation.
  bool _reconfig(zktr_entry_c& zktr, ns1__VirtualMachineConfigSpec& reconfig, const char* wait_text);
  // One task operation on the machine with no fields of its own, and its wait.
  template <class Req, class Resp>
  bool _machine_task(zktr_entry_c& zktr, const char* name, const char* op,
                     int (VimBindingProxy::*call)(Req*, Resp&), const char* wait_text);
  // One CreateSnapshot_Task and its waits, at most waits_left of them.
  bool _create_snapshot(const std::u16string& name, std::string& snapshot_ref, const std::u16string& description,
                        bool memory, bool quiesce, int& waits_left);
  // A task's wait, waited again while it is still queued or running, at most
  // waits_left waits in all; op names it in the lines.
  bool _wait_again(zktr_entry_c& zktr, const std::string& task, const char* op, const char* wait_text,
                   int& waits_left, ns1__TaskInfo** info);
  // The reference of a snapshot id after a fresh read of the tree; empty with
  // the line when it is not there. name: the operation's, for its lines.
  std::string _snapshot_ref_of(zktr_entry_c& zktr, const char* name, const std::u16string& id);
  // The wait for task id; the wait text at error level when it fails.
  bool _wait(zktr_entry_c& zktr, const std::string& task, const char* wait_text, ns1__TaskInfo** info = nullptr);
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

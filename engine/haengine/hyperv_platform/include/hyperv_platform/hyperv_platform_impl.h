// The Hyper-V platform behind the unified interface: the local host's
// virtualization classes, its machines named by their identity (Name, or
// Name "@" configuration file) and the virtual hard disk files it makes.
//
//   virtual_platform_makers_c makers;
//   add_hyperv_platform(makers);   // type 0
//
// Every object it returns keeps a pointer to the platform's host: the
// platform outlives them.
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hyperv_mng/hyperv.h"
#include "hyperv_platform/hyperv_paths.h"
#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"

namespace virtualization::unified_virtual {

// A virtual hard disk file.
class hyperv_disk_object_impl_c : public virtual_object_impl_c {
 public:
  explicit hyperv_disk_object_impl_c(std::u16string path) : _path(std::move(path)) {}
  std::u16string get_id() override { return _path; }
  int32_t get_object_type() override { return object_disk; }

 private:
  std::u16string _path;
};

// A virtual switch of the host.
class hyperv_vn_object_impl_c : public virtual_object_impl_c {
 public:
  hyperv_vn_object_impl_c(win32::wmi::obj_handle sw, hyperv_host* host) : _switch(std::move(sw)), _host(host) {}
  std::u16string get_id() override;
  std::u16string get_name() override;
  int32_t get_object_type() override { return object_network; }

 private:
  win32::wmi::obj_handle _switch;
  hyperv_host* _host;
};

// A snapshot of a machine; the machine object outlives it.
class hyperv_snapshot_object_impl_c : public snapshot_object_impl_c {
 public:
  explicit hyperv_snapshot_object_impl_c(const vm_snapshot& snapshot) : _snapshot(snapshot) {}
  std::u16string get_id() override { return _snapshot.get_id(); }
  std::u16string get_name() override { return _snapshot.get_element_name(); }
  std::u16string get_creation_time() override { return _snapshot.get_creation_time(); }
  void disk_images(std::vector<std::u16string>& out) override;

 private:
  vm_snapshot _snapshot;
};

class hyperv_vm_impl_c : public virtual_machine_impl_c {
 public:
  // A guest's shut-down gets this many reads of the state, this far apart,
  // before the machine is turned off.
  static constexpr int32_t shutdown_reads = 60;
  static constexpr int64_t shutdown_pause_ms = 5000;
  static constexpr int64_t merge_pause_ms = 2000;

  hyperv_vm_impl_c(const virtual_machine& vm, hyperv_host* host, std::u16string config_path)
      : _host(host), _vm(vm), _config_path(std::move(config_path)) {}
  // Name, and "@" the configuration file when it is known.
  std::u16string get_id() override;
  std::u16string get_name() override { return _vm.get_element_name(); }
  bool destroy() override { return _host->destroy_vm(_vm); }
  bool rename(const std::u16string& name) override { return _host->rename_vm(_vm, name); }
  bool set_cpu_core(int32_t count) override { return _vm.set_processor_quantity(count); }
  int32_t get_cpu_core() override { return _vm.get_processor_quantity(); }
  bool set_memory_size(int64_t mb) override { return _vm.set_memory_quantity(mb); }
  int64_t get_memory_size() override { return int64_t(int32_t(_vm.get_memory_quantity())); }
  int32_t get_free_disk_num() override { return 65535; }
  bool config_vm(const vm_settings_s& settings) override {
    return _vm.set_memory_quantity(settings.memory_mb) && _vm.set_processor_quantity(settings.processors);
  }
  // Only this platform's networks; the address without its ":"s, none when empty.
  bool connect_to_virtual_network(virtual_object_impl_c* network, const vm_nic_setting_s& nic) override;
  bool disconnect_from_virtual_network(virtual_object_impl_c* network) override;
  bool disconnect_from_all_virtual_networks() override { return _vm.remove_all_network_adapters(); }
  // Sorted by code units.
  void disk_images(std::vector<std::u16string>& out) override;
  bool attach_cdrom(const std::u16string&) override { return false; }
  bool detach_all_cdroms() override { return _vm.remove_all_cdroms(false); }
  bool attach_integration_tools_cdrom() override;
  // Generation 1: the boot disk at IDE 0/0, others at 0/1, then 1/0, then
  // SCSI; generation 2: SCSI, the boot disk made the first boot source. A
  // machine without a SCSI controller gets one.
  bool attach_disk(virtual_object_impl_c* disk, bool boot) override;
  // In path order, stopping at the first failure.
  bool attach_multi_disks(const std::map<std::u16string, bool>& disks) override;
  // A file attached nowhere is detached already.
  bool detach_disk(virtual_object_impl_c* disk) override;
  bool detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) override;
  bool is_running() override { return _vm.get_vm_enabled_state() == 2; }
  bool power_on() override { return hyperv_mng_n::turnon(_vm); }
  // hard clear: the guest's shut-down first, turned off when it is not off
  // within its bound.
  bool power_off(bool hard, bool ec2_flag) override;
  // Made, then renamed; null when either fails. The object reads the
  // snapshot again, under its new name.
  snapshot_object_impl_c* create_snapshot(const snapshot_settings_s& settings) override;
  snapshot_object_impl_c* get_snapshot(const std::u16string& id) override;
  // Deleted, then the disk merge waited for ("HyperVJobTimeout" seconds at most).
  bool destroy_snapshot(snapshot_object_impl_c* snapshot, bool flag) override;
  bool rename_snapshot(snapshot_object_impl_c* snapshot, const std::u16string& name) override;
  bool revert_to_snapshot(snapshot_object_impl_c* snapshot, bool flag) override;
  bool is_alive(bool* abnormal) override;

 private:
  bool _attach_disk(const std::u16string& file, bool boot);
  bool _free_scsi_location(std::u16string& controller, int32_t& location);
  hyperv_host* _host;
  virtual_machine _vm;
  std::u16string _config_path;
};

// A MAC address as the host takes it: "00:15:5D:01:02:03" is "00155D010203".
std::u16string hyperv_mac_text(const std::u16string& mac);

class hyperv_platform_impl_c : public virtual_platform_impl_c {
 public:
  hyperv_platform_impl_c(int32_t os_code, hyperv_server connection)
      : _host(std::move(connection), os_code), _os_code(os_code) {}

  // The one name get_obj_list lists storage under.
  static constexpr const char16_t* prefer_saved_directory = u"[Prefer Saved Directory]";
  // The replica's files are never kept in Hyper-V's own store: a folder
  // there becomes this one below the public folder.
  static constexpr const char16_t* public_store_folder = u"Keldrane TDX\\";

  int32_t get_platform_type() override { return platform_hyperv; }
  bool is_uefi_supported(const std::u16string&) override { return is_v2_os(_os_code); }
  // The Hyper-V management service's product version; empty without the role.
  std::string get_version() override;
  // The controller's settings: only the storage folder is kept (the host
  // information's free space, and a storage deletions may reach).
  void set_platform_info(const ::p2v_platform_info_s& info);
  virtual_machine_impl_c* create_vm(const vm_create_params_s& params) override;
  // The registered machine whose Name is the identity's, compared exactly.
  virtual_machine_impl_c* get_vm(const std::u16string& identity) override;
  virtual_machine_impl_c* register_vm(const std::u16string& identity, const vm_register_params_s&) override;
  bool unregister_vm(virtual_machine_impl_c* vm) override;
  bool is_vm_registered(const std::u16string& identity) override;
  // The identity's configuration file exists and is not empty.
  bool is_file_existed(const std::u16string& identity, const std::u16string&, bool) override;
  virtual_object_impl_c* create_disk(const vdisk_create_params_s& params) override;
  virtual_object_impl_c* get_disk(const std::u16string& path) override;
  bool is_same_disk(virtual_object_impl_c* a, virtual_object_impl_c* b) override;
  // Deletes the disk's file, or any file or folder (delete_datastore_file,
  // true when it is not there), only beneath a storage folder this platform
  // handed out (get_obj_list, or the settings' storage moved as it would
  // move it); links are removed, never followed.
  bool destroy_disk(virtual_object_impl_c* disk, const vdisk_create_params_s&) override;
  bool delete_datastore_file(const std::u16string& path, const std::u16string&) override;
  // Kind 3 (storage): the one "[Prefer Saved Directory]" entry, its "Name"
  // and "Path"; every other kind false, the tree unchanged.
  bool get_obj_list(int32_t kind, const std::u16string& path, object_property_tree& tree);
  // The entries as p2v_object_impl_c objects (id the key, location the
  // path); -1 where the tree form is false.
  int32_t get_obj_list(int32_t kind, const std::u16string& path, std::vector<virtual_object_impl_c*>& out,
                       const std::u16string& name) override;
  // Processors, memory, switches as adapters, volumes, disks, versions, HAL,
  // the Hyper-V services and the largest disk; false when a disk cannot be
  // opened.
  // The settings' storage folder is kept as set_platform_info keeps it.
  bool host_ha_info(p2v::host_ha_info_s& info, const ::p2v_platform_info_s& settings) override;
  // A disk: its file is there and no folder; a machine: its configuration
  // file is there and not empty; any other kind: no.
  bool is_existed(p2v_object_impl_c* descriptor) override;
  // 0 when the host's connection was made.
  int32_t get_error_code() override { return _host.services ? 0 : 1; }
  bool reserved_check() override { return true; }
  bool copy_file_to_datastore(const std::u16string&, const std::u16string&) override { return true; }
  std::u16string get_host_system_id(const std::u16string&) override { return {}; }
  // The local host as the appliance, on a connection of its own.
  virtual_machine_impl_c* get_appliance_by_ip(const std::u16string&) override;
  void get_virtual_networks(const std::u16string& host, std::vector<virtual_object_impl_c*>& out) override;
  // The internal switch of that display name, made when missing.
  virtual_object_impl_c* create_internal_virtual_network(const std::u16string& name,
                                                         const std::u16string& description) override;

  // Reading a name never set stores it empty.
  std::u16string get_property(const std::u16string& name) { return _properties[name]; }
  void set_property(const std::u16string& name, const char16_t* value) { _properties[name] = value ? value : u""; }

 private:
  struct storage_s {
    std::u16string folder;
    uint64_t free_bytes = 0, capacity = 0;
  };
  // The folder the replica's files go to for a requested one (empty: the
  // host's default): moved out of Hyper-V's store; false without the
  // variables that takes.
  bool _prefer_folder(const std::u16string& path, std::u16string& folder);
  // A folder variable of the environment, with one trailing "\"; false when unset.
  static bool _env_folder(const char16_t* name, std::u16string& folder);
  bool _get_prefer_storage(const std::u16string& path, storage_s& out);
  bool _get_volume_info_from_path(const std::u16string& path, uint64_t& free_bytes, uint64_t& capacity);
  bool _get_storage(const std::u16string& path, object_property_tree& tree);
  // The handed-out storage folder holding path, and path's names below it on
  // the host; false (traced) for any other path.
  bool _beneath_storage(const std::u16string& path, std::string& root_dir, std::string& rel);

  std::map<std::u16string, std::u16string> _properties;
  hyperv_host _host;
  int32_t _os_code;
  // Written by get_obj_list and set_platform_info, read by the deletions.
  std::mutex _storage_latch;
  std::u16string _settings_storage;
  std::set<std::u16string> _handed_out;
};

// The platform of the local host: the V2 namespace on OS codes 11 to 13.
virtual_platform_impl_c* make_hyperv_platform(const virtual_platform_conn_s& conn);

}  // namespace virtualization::unified_virtual

void add_hyperv_platform(virtual_platform_makers_c& makers);

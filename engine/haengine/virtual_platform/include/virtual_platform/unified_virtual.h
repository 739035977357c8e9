// The one interface through which full-system code holds a virtualization
// platform (Hyper-V, ESX, vCenter, XenServer, EC2), its machines, disks,
// networks and snapshots: implementation classes that each platform library
// derives, and counted handles that share one implementation object between
// copies, delete it with the last copy and check validity before forwarding.
//
// Every slot has a default answer, the failure of its kind (no, no object, an
// empty text or list, 0), so that a platform overrides what it offers and a
// missing operation fails rather than pretends.
//
//   uni_virtual_platform_c platform(CreateVirtualPlatform(1, conn));
//   uni_virtual_machine_c vm = platform.get_vm(u"replica-7");
//   if (vm.is_valid() && !vm.is_running()) vm.power_on();
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "utl/value.h"
#include "utl/value_array.h"

namespace p2v {
struct host_ha_info_s;
}
struct p2v_platform_info_s;

namespace virtualization {

// get_object_type; 4 is not used.
enum object_type_t : int32_t {
  object_disk = 0,
  object_network = 1,
  object_snapshot = 2,
  object_vm = 3,
  object_platform = 5,
};

// get_platform_type and the maker table's keys; 5 names no platform.
enum platform_type_t : int32_t {
  platform_hyperv = 0,
  platform_esx = 1,
  platform_vcenter = 2,
  platform_xen = 3,
  platform_ec2 = 4,
  platform_none = 5,
};

// A new machine as create_vm takes it.
struct vm_create_params_s {
  std::u16string name, data_center, compute_resource, host_system, resource_pool, storage, folder;
  uint32_t os_type = 0;
  bool is_x86 = false;
  uint32_t uefi = 0;
  uint32_t purpose = 4;
  std::u16string first_disk;
};

// A machine registered again from its files.
struct vm_register_params_s {
  std::u16string name, data_center, unused, compute_resource, resource_pool;
};

// A disk as create_disk and destroy_disk take it.
struct vdisk_create_params_s {
  std::u16string vm_folder;
  bool thin = false;
  std::u16string disk_name, data_center, appliance, storage;
  uint64_t size_mb = 0, cylinders = 0;
  uint32_t tracks_per_cylinder = 0, bytes_per_sector = 0, sectors_per_track = 0;
  bool system_disk = false;
};

// What a new machine's own initial disks showed once mounted on this host,
// for the platform to take what it needs (its drivers) before they go.
struct vm_init_info_s {
  std::u16string init_dir;                   // "<working dir>DMPS\VM_INIT\"
  std::vector<std::u16string> mount_points;  // in mounting order
  int32_t os = 0;
  bool is_x86 = false;
};

// The replica's offline Windows as the platform may update it before its
// first start (EC2 injects its drivers from driver_folder).
struct vm_update_request_s {
  std::u16string driver_folder;  // "<VM folder>DMPS\VM_INIT\"
  std::u16string windows_dir;
  int32_t os = 0;
  int32_t is_x86 = 0;
  std::u16string engine_dir;  // the engine's folder behind the system drive
};

// config_vm: where, how many processors, how much memory, which firmware.
struct vm_settings_s {
  std::u16string host_id;
  int32_t processors = 0;
  int64_t memory_mb = 0;
  int32_t firmware = 0;  // 0 BIOS, 1 UEFI
};

// create_snapshot.
struct snapshot_settings_s {
  std::u16string name, description;
  bool memory = false, quiesce = false, exchange_disks = false;
};

// An adapter connect_to_virtual_network adds: its type and MAC address
// (empty: the platform's choice).
struct vm_nic_setting_s {
  std::u16string adapter_type;
  std::u16string mac_address;
};

// A named value: a value_c with a wide text beside it.
class property_value : public value_c {
 public:
  property_value() = default;
  explicit property_value(std::u16string text) : wide(std::move(text)) {}
  property_value(const property_value&) = default;
  property_value& operator=(const property_value&) = default;
  std::u16string wide;
};

// What a platform lists for the management side to browse: entries by key,
// each its properties by name.
using object_property_tree = std::map<std::u16string, std::map<std::u16string, property_value>>;

class virtual_object_impl_c {
 public:
  virtual ~virtual_object_impl_c() = default;
  virtual std::u16string get_id() = 0;
  virtual std::u16string get_name() { return get_id(); }
  virtual int32_t get_object_type() = 0;
};

// A disk of a platform: its image path or volume id.
class virtual_disk_impl_c : public virtual_object_impl_c {
 public:
  explicit virtual_disk_impl_c(std::u16string id) : _id(std::move(id)) {}
  std::u16string get_id() override { return _id; }
  int32_t get_object_type() override { return object_disk; }

 private:
  std::u16string _id;
};

// A network of a platform: its id and its display name.
class virtual_network_impl_c : public virtual_object_impl_c {
 public:
  virtual_network_impl_c(std::u16string id, std::u16string name) : _id(std::move(id)), _name(std::move(name)) {}
  std::u16string get_id() override { return _id; }
  std::u16string get_name() override { return _name; }
  int32_t get_object_type() override { return object_network; }

 private:
  std::u16string _id, _name;
};

// What a caller names to ask whether it exists: a name, its storage, a kind.
class p2v_object_impl_c : public virtual_object_impl_c {
 public:
  p2v_object_impl_c(std::u16string name, int32_t kind, std::u16string location)
      : _name(std::move(name)), _location(std::move(location)), _kind(kind) {}
  std::u16string get_id() override { return _name; }
  int32_t get_object_type() override { return _kind; }
  virtual std::u16string get_location() { return _location; }

 private:
  std::u16string _name, _location;
  int32_t _kind;
};

class snapshot_object_impl_c : public virtual_object_impl_c {
 public:
  int32_t get_object_type() override { return object_snapshot; }
  // CIM date-time: yyyymmddhhmmss.ffffff and the offset in minutes.
  virtual std::u16string get_creation_time() { return {}; }
  virtual void disk_images(std::vector<std::u16string>& out) { out.clear(); }
};

class virtual_machine_impl_c : public virtual_object_impl_c {
 public:
  int32_t get_object_type() override { return object_vm; }
  virtual std::map<std::u16string, property_value> get_properties() { return {}; }
  virtual bool destroy() { return false; }
  virtual bool rename(const std::u16string& name) { return false; }
  virtual bool set_cpu_core(int32_t count) { return false; }
  virtual int32_t get_cpu_core() { return 0; }
  virtual bool set_memory_size(int64_t mb) { return false; }
  virtual int64_t get_memory_size() { return 0; }
  virtual int32_t get_free_disk_num() { return 0; }
  virtual bool config_vm(const vm_settings_s& settings) { return false; }
  virtual bool connect_to_virtual_network(virtual_object_impl_c* network, const vm_nic_setting_s& nic) {
    return false;
  }
  virtual bool disconnect_from_virtual_network(virtual_object_impl_c* network) { return false; }
  virtual bool disconnect_from_all_virtual_networks() { return false; }
  virtual void disk_images(std::vector<std::u16string>& out) { out.clear(); }
  virtual bool attach_cdrom(const std::u16string& image) { return false; }
  virtual bool detach_all_cdroms() { return false; }
  virtual bool attach_integration_tools_cdrom() { return false; }
  // boot: the machine's boot disk (Hyper-V: IDE 0, location 0), else the next free place.
  virtual bool attach_disk(virtual_object_impl_c* disk, bool boot) { return false; }
  virtual bool attach_multi_disks(const std::map<std::u16string, bool>& disks) { return false; }
  virtual bool detach_disk(virtual_object_impl_c* disk) { return false; }
  virtual bool detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) { return false; }
  virtual bool is_running() { return false; }
  virtual bool is_stopped() { return !is_running(); }
  // hard: off at once rather than the guest's shutdown; the second flag is EC2's.
  virtual bool power_off(bool hard, bool ec2_flag) { return false; }
  virtual bool power_on() { return false; }
  virtual snapshot_object_impl_c* create_snapshot(const snapshot_settings_s& settings) { return nullptr; }
  virtual snapshot_object_impl_c* get_snapshot(const std::u16string& id_or_name) { return nullptr; }
  virtual bool destroy_snapshot(snapshot_object_impl_c* snapshot, bool flag) { return false; }
  virtual bool rename_snapshot(snapshot_object_impl_c* snapshot, const std::u16string& name) { return false; }
  virtual bool revert_to_snapshot(snapshot_object_impl_c* snapshot, bool flag) { return false; }
  // abnormal, when given, is cleared first.
  virtual bool is_alive(bool* abnormal) {
    if (abnormal) *abnormal = false;
    return false;
  }
  virtual const std::u16string& get_last_error() { return _last_error; }
  // Base: nothing to complete.
  virtual bool migrate_platforminfo(p2v_platform_info_s& info, bool& host_completed, bool& storage_completed) {
    host_completed = storage_completed = false;
    return true;
  }

 protected:
  std::u16string _last_error;
};

class virtual_platform_impl_c : public virtual_object_impl_c {
 public:
  ~virtual_platform_impl_c() override { _last_error.clear(); }
  std::u16string get_id() override { return u"N/A"; }
  std::u16string get_name() override { return u"N/A"; }
  int32_t get_object_type() override { return object_platform; }
  virtual int32_t get_platform_type() = 0;
  virtual bool is_uefi_supported(const std::u16string& host) { return false; }
  virtual std::string get_version() { return {}; }
  virtual void get_virtual_networks(const std::u16string& host, std::vector<virtual_object_impl_c*>& out) {
    out.clear();
  }
  virtual virtual_object_impl_c* create_internal_virtual_network(const std::u16string& name,
                                                                 const std::u16string& description) {
    return nullptr;
  }
  virtual bool delete_internal_virtual_network(virtual_object_impl_c* network) { return false; }
  virtual virtual_machine_impl_c* create_vm(const vm_create_params_s& params) { return nullptr; }
  virtual virtual_machine_impl_c* get_vm(const std::u16string& name) { return nullptr; }
  virtual virtual_machine_impl_c* register_vm(const std::u16string& id, const vm_register_params_s& params) {
    return nullptr;
  }
  virtual bool unregister_vm(virtual_machine_impl_c* vm) { return false; }
  virtual virtual_machine_impl_c* get_appliance_by_ip(const std::u16string& address) { return nullptr; }
  virtual bool is_vm_registered(const std::u16string& name) { return false; }
  virtual bool is_file_existed(const std::u16string& path, const std::u16string& storage, bool flag) {
    return false;
  }
  virtual bool check_vm_state(const std::u16string& name, std::u16string& state, bool flag) { return true; }
  virtual virtual_object_impl_c* create_disk(const vdisk_create_params_s& params) { return nullptr; }
  virtual virtual_object_impl_c* get_disk(const std::u16string& path_or_id) { return nullptr; }
  virtual bool is_same_disk(virtual_object_impl_c* a, virtual_object_impl_c* b) {
    return a && b && a->get_id() == b->get_id();
  }
  virtual bool destroy_disk(virtual_object_impl_c* disk, const vdisk_create_params_s& params) { return false; }
  virtual int32_t get_obj_list(int32_t kind, const std::u16string& filter, std::vector<virtual_object_impl_c*>& out,
                               const std::u16string& name) {
    out.clear();
    return 0;
  }
  // The inventory as the management side browses it, added to tree (a later
  // entry of a key replaces it): kind 1 datacenters, 2 resource pools and
  // hosts, 3 storages, below parent; filter: the appliance's address where
  // the platform narrows the answer to what it reaches. False when the kind
  // cannot be listed.
  virtual bool get_obj_list(int32_t kind, const std::u16string& parent, object_property_tree& tree,
                            const std::u16string& filter) {
    return false;
  }
  // 0: connected and logged in.
  virtual int32_t get_error_code() { return 0; }
  virtual bool is_existed(p2v_object_impl_c* descriptor) { return false; }
  // What the host offers the replica, for the controller's settings (the
  // hosts, pool and storage they name).
  virtual bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) { return false; }
  virtual bool reserved_check() { return true; }
  virtual bool delete_datastore_file(const std::u16string& path, const std::u16string& storage) { return false; }
  virtual bool copy_file_to_datastore(const std::u16string& local, const std::u16string& target) { return true; }
  virtual std::u16string get_host_system_id(const std::u16string& host) { return {}; }
  // The special disk update of a new machine's initial disks.
  virtual bool save_driver_info(const vm_init_info_s& info) { return true; }
  // The special update of the replica's offline system.
  virtual bool inject_drivers(const vm_update_request_s& request) { return true; }
  virtual bool validate_snapshot_on_vm(const std::u16string& snapshot, const std::u16string& vm, std::u16string& out) {
    return true;
  }
  virtual const std::u16string& get_last_error() { return _last_error; }

 protected:
  std::u16string _last_error;
};

namespace unified_virtual {

class uni_vm_snapshot_c : public virtual_object_c<snapshot_object_impl_c> {
 public:
  explicit uni_vm_snapshot_c(snapshot_object_impl_c* impl = nullptr) : virtual_object_c(impl) {}
  // An object whose id is not empty.
  bool is_valid() const { return get() && !get()->get_id().empty(); }
  std::u16string get_id() const { return is_valid() ? get()->get_id() : std::u16string(); }
  std::u16string get_name() const { return is_valid() ? get()->get_name() : std::u16string(); }
  void disk_images(std::vector<std::u16string>& out) const;
};

class uni_virtual_machine_c : public virtual_object_c<virtual_machine_impl_c> {
 public:
  using object_c = virtual_object_c<virtual_object_impl_c>;
  explicit uni_virtual_machine_c(virtual_machine_impl_c* impl = nullptr) : virtual_object_c(impl) {}
  bool is_valid() const { return get() && !get()->get_id().empty(); }

  std::u16string get_id() const;
  std::u16string get_name() const;
  bool destroy() const;
  bool rename(const std::u16string& name) const;
  int32_t get_free_disk_num() const;
  bool disconnect_from_all_virtual_networks() const;
  void disk_images(std::vector<std::u16string>& out) const;
  bool detach_all_cdroms() const;
  bool attach_disk(object_c disk, bool boot) const;
  bool attach_multi_disks(const std::map<std::u16string, bool>& disks) const;
  bool detach_disk(object_c disk) const;
  bool detach_multi_disks(const std::list<object_c>& disks) const;
  bool is_running() const;
  bool is_stopped() const;
  bool power_on() const;
  bool power_off(bool hard, bool ec2_flag) const;
  uni_vm_snapshot_c create_snapshot(const snapshot_settings_s& settings) const;
  uni_vm_snapshot_c get_snapshot(const std::u16string& id_or_name) const;
  bool destroy_snapshot(uni_vm_snapshot_c snapshot, bool flag) const;
  bool revert_to_snapshot(uni_vm_snapshot_c snapshot, bool flag) const;
  std::u16string get_last_error() const;
  bool migrate_platforminfo(p2v_platform_info_s& info, bool& host_completed, bool& storage_completed) const;
};

// Used once the controller connected the platform: it holds an object then,
// and a handle without one answers each member's failure.
class uni_virtual_platform_c : public virtual_object_c<virtual_platform_impl_c> {
 public:
  using object_c = virtual_object_c<virtual_object_impl_c>;
  static constexpr const char16_t* internal_network_description = u"Keldrane TDX internal for AR";

  explicit uni_virtual_platform_c(virtual_platform_impl_c* impl = nullptr) : virtual_object_c(impl) {}
  bool is_valid() const { return get() && !get()->get_id().empty(); }

  std::u16string get_id() const;
  int32_t get_platform_type() const;
  std::string get_version() const;
  std::vector<object_c> get_virtual_networks(const std::u16string& host) const;
  object_c create_internal_virtual_network(const std::u16string& name) const;
  uni_virtual_machine_c create_vm(const vm_create_params_s& params) const;
  // Only a registered machine is looked up.
  uni_virtual_machine_c get_vm(const std::u16string& name) const;
  uni_virtual_machine_c register_vm(const std::u16string& id, const vm_register_params_s& params) const;
  bool unregister_vm(const uni_virtual_machine_c& vm) const;
  uni_virtual_machine_c get_appliance_by_ip(std::u16string address) const;
  bool is_vm_registered(const std::u16string& name) const;
  bool is_file_existed(const std::u16string& path, const std::u16string& storage, bool flag = false) const;
  object_c create_disk(const vdisk_create_params_s& params) const;
  object_c get_disk(const std::u16string& path_or_id) const;
  bool is_same_disk(object_c a, object_c b) const;
  bool destroy_disk(object_c disk, const vdisk_create_params_s& params) const;
  bool is_existed(p2v_object_impl_c& descriptor) const;
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) const;
  bool delete_datastore_file(const std::u16string& path, const std::u16string& storage) const;
  bool save_driver_info(const vm_init_info_s& info) const;
  bool inject_drivers(const vm_update_request_s& request) const;
  bool validate_snapshot_on_vm(std::u16string snapshot, std::u16string vm, std::u16string& out) const;
  std::u16string get_last_error() const;
};

}  // namespace unified_virtual
}  // namespace virtualization

// Sizes in MiB as the platforms' storage lists show them: "1023MB", "1GB", "1.5TB".
std::u16string format_size_mb(int64_t mb);

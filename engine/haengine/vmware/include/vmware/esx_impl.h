// The VMware objects of the unified interface: the platform (an ESX host or
// a vCenter Server), and what it hands to the full-system controllers and
// takes back from them.
//
//   esx_platform_impl_c platform(u"vc.example", u"admin", password, 443, true);
//   if (platform.get_error_code() == 0) vm.reset(platform.get_vm(u"[ds1] rep/rep.vmx"));
//   esx_snapshot_object_impl_c snap(u"2", vm);   // reads the tree once
//   snap.get_name(); snap.disk_images(files);
#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"
#include "vmware/esx_basic.h"
#include "vmware/server_object.h"
#include "vmware/virtual_machine.h"

// One snapshot of a machine as it was when the object was built: the node of
// that id with its subtree, empty when the machine has none of that id.
class esx_snapshot_object_impl_c : public virtualization::snapshot_object_impl_c {
 public:
  esx_snapshot_object_impl_c(const std::u16string& snapshot_id, const virtual_machine_c& vm);
  std::u16string get_id() override { return _details.id; }
  std::u16string get_name() override { return _details.name; }
  std::u16string get_creation_time() override { return _details.create_time; }
  void disk_images(std::vector<std::u16string>& out) override;
  const csnapshot_tree& details() const { return _details; }

 private:
  csnapshot_tree _details;
  virtual_machine_c _vm;
};

// One virtual disk file, named by its datastore path.
class esx_disk_object_impl_c : public virtualization::virtual_object_impl_c {
 public:
  explicit esx_disk_object_impl_c(std::u16string path) : _path(std::move(path)) {}
  std::u16string get_id() override { return _path; }
  int32_t get_object_type() override { return virtualization::object_disk; }

 private:
  std::u16string _path;
};

// One network of a host; its id is its first port group, empty without one.
class esx_vn_object_impl_c : public virtualization::virtual_object_impl_c {
 public:
  explicit esx_vn_object_impl_c(virtual_network_s network) : _network(std::move(network)) {}
  std::u16string get_id() override { return _network.port_groups.empty() ? std::u16string() : _network.port_groups[0]; }
  int32_t get_object_type() override { return virtualization::object_network; }
  const virtual_network_s& network() const { return _network; }

 private:
  virtual_network_s _network;
};

// Disk file names in the order callers compare them: by UTF-16 code units, a
// prefix before what extends it.
void sort_disk_images(std::vector<std::u16string>& images);

// The platform's server object as the objects it hands out hold it: counted,
// emptied when the platform goes, so that an object used after its platform
// answers its failure instead of reaching a session that is gone.
struct esx_server_ref_s {
  std::unique_ptr<esx_n::server_c> server;
};
using esx_server_ref_t = std::shared_ptr<esx_server_ref_s>;

// One machine of the platform, named by its configuration path; its handle is
// found once, at construction.
//
// The unified signatures map onto the server's operations so: power_off's
// hard is "not soft" (a soft power-off asks the guest first); attach_cdrom
// takes the first free unit of the first IDE controller itself; disk_images
// fills the vector in the callers' order.
class esx_vm_impl_c : public virtualization::virtual_machine_impl_c {
 public:
  esx_vm_impl_c(std::u16string cfg_path, esx_server_ref_t server);
  std::u16string get_id() override;
  std::u16string get_name() override;
  std::map<std::u16string, virtualization::property_value> get_properties() override;
  bool destroy() override;
  bool rename(const std::u16string& name) override;
  bool set_cpu_core(int32_t count) override;
  int32_t get_cpu_core() override;
  bool set_memory_size(int64_t mb) override;
  int64_t get_memory_size() override;
  int32_t get_free_disk_num() override;
  bool config_vm(const virtualization::vm_settings_s& settings) override;
  bool connect_to_virtual_network(virtual_object_impl_c* network, const virtualization::vm_nic_setting_s& nic) override;
  bool disconnect_from_virtual_network(virtual_object_impl_c* network) override;
  bool disconnect_from_all_virtual_networks() override;
  void disk_images(std::vector<std::u16string>& out) override;
  bool attach_cdrom(const std::u16string& image) override;
  bool detach_all_cdroms() override;
  bool attach_integration_tools_cdrom() override;
  bool attach_disk(virtual_object_impl_c* disk, bool boot) override;
  bool attach_multi_disks(const std::map<std::u16string, bool>& disks) override;
  bool detach_disk(virtual_object_impl_c* disk) override;
  bool detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) override;
  bool is_running() override;
  bool power_on() override;
  bool power_off(bool hard, bool ec2_flag) override;
  virtualization::snapshot_object_impl_c* create_snapshot(const virtualization::snapshot_settings_s& settings) override;
  virtualization::snapshot_object_impl_c* get_snapshot(const std::u16string& id) override;
  bool destroy_snapshot(virtualization::snapshot_object_impl_c* snapshot, bool flag) override;
  bool rename_snapshot(virtualization::snapshot_object_impl_c* snapshot, const std::u16string& name) override;
  bool revert_to_snapshot(virtualization::snapshot_object_impl_c* snapshot, bool flag) override;
  bool is_alive(bool* abnormal) override;
  bool migrate_platforminfo(p2v_platform_info_s& info, bool& host_completed, bool& storage_completed) override;

  // The free unit attach_cdrom takes on the first IDE controller (key 200):
  // 0 or 1; -1 when both are taken or the devices cannot be read.
  int32_t free_cdrom_unit();
  // UnregisterVM of the handle; the platform's unregister_vm.
  bool unregister();

 private:
  // The server while the platform lives; null, traced under the caller's
  // entry, after it went.
  esx_n::server_c* _live(zktr_entry_c& zktr);
  // The datacenter and the server implementation the disk operations use;
  // false with the line when the machine or its platform is gone.
  bool _disk_target(zktr_entry_c& zktr, const char* what, std::u16string& dc, esx_n::server_impl_c*& impl);

  esx_server_ref_t _server;
  virtual_machine_c _vm;
};

// The guest-OS index of a protected system (its version code as the engine
// numbers Windows releases; 100, 101 Red Hat 5, 6) and word size; 93 (none)
// for a pair without a guest identifier.
int32_t esx_guest_index(uint32_t os_code, bool is_x86);
// The index a host of that version and build takes: identifiers older hosts
// do not know fall back to their predecessors.
int32_t esx_guest_index_for_host(int32_t index, int32_t major, int32_t minor, int64_t build);
// A disk's datastore path split into datastore name, folder and file name; a
// part not found is left as it was.
void parse_vmdk_file_path(const std::u16string& path, std::u16string& ds_name, std::u16string& folder,
                          std::u16string& file);

// The kind of a vCenter's pool parent by its id's first eight characters, in
// any case ("domain-s", "domain-c", "resgroup"); null for any other id.
const char16_t* esx_pool_parent_type(const std::u16string& parent);
// The datastore name of its stored display name: "[name]" without its
// brackets, any other text as it is.
std::u16string esx_datastore_name_of(const std::u16string& display);

// The unified platform over one ESX host or vCenter Server; which of the two
// the endpoint decides when it answers the log-in.
class esx_platform_impl_c : public virtualization::virtual_platform_impl_c {
 public:
  esx_platform_impl_c(const std::u16string& server, const std::u16string& user_name, const std::u16string& password,
                      int32_t port, bool secure);
  // Logs out; objects still held answer their failures from then on.
  ~esx_platform_impl_c() override;

  int32_t get_platform_type() override;
  bool is_uefi_supported(const std::u16string& host) override;
  // The version of the settings' host that set_platform_info or host_ha_info last gave.
  std::string get_version() override;
  void get_virtual_networks(const std::u16string& host, std::vector<virtual_object_impl_c*>& out) override;
  // name: the port group, on the settings' host.
  virtual_object_impl_c* create_internal_virtual_network(const std::u16string& name,
                                                         const std::u16string& description) override;
  bool delete_internal_virtual_network(virtual_object_impl_c* network) override;
  virtualization::virtual_machine_impl_c* create_vm(const virtualization::vm_create_params_s& params) override;
  virtualization::virtual_machine_impl_c* get_vm(const std::u16string& cfg_path) override;
  virtualization::virtual_machine_impl_c* register_vm(const std::u16string& cfg_path,
                                                      const virtualization::vm_register_params_s& params) override;
  bool unregister_vm(virtualization::virtual_machine_impl_c* vm) override;
  virtualization::virtual_machine_impl_c* get_appliance_by_ip(const std::u16string& address) override;
  bool is_vm_registered(const std::u16string& cfg_path) override;
  bool is_file_existed(const std::u16string& path, const std::u16string& storage, bool flag) override;
  virtual_object_impl_c* create_disk(const virtualization::vdisk_create_params_s& params) override;
  virtual_object_impl_c* get_disk(const std::u16string& path) override;
  bool destroy_disk(virtual_object_impl_c* disk, const virtualization::vdisk_create_params_s& params) override;
  bool get_obj_list(int32_t level, const std::u16string& parent, virtualization::object_property_tree& tree,
                    const std::u16string& appliance_ip) override;
  int32_t get_error_code() override;
  bool is_existed(virtualization::p2v_object_impl_c* descriptor) override;
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) override;
  bool delete_datastore_file(const std::u16string& path, const std::u16string& storage) override;
  bool copy_file_to_datastore(const std::u16string& source, const std::u16string& target) override;
  std::u16string get_host_system_id(const std::u16string& address) override;

  // The platform settings the host-bound operations read (the password not kept).
  void set_platform_info(const p2v_platform_info_s& info);
  std::u16string get_property(const std::u16string& name);
  void set_property(const std::u16string& name, const std::u16string& value);

  // The inventory levels and the appliance's placement they narrow to.
  bool _get_datacenter(const std::u16string& parent, virtualization::object_property_tree& tree,
                       const std::u16string& appliance_ip);
  bool _get_resource_pool(const std::u16string& parent, virtualization::object_property_tree& tree,
                          const std::u16string& appliance_ip);
  bool _get_storage(const std::u16string& compute_id, virtualization::object_property_tree& tree,
                    const std::u16string& appliance_ip);
  std::u16string _get_vm_storage(const std::u16string& appliance_ip);
  bool _get_vm_accessible_storages(const std::u16string& appliance_ip, std::vector<std::u16string>& storages);
  std::u16string _get_vm_computer_resource(const std::u16string& appliance_ip);
  std::u16string _get_vm_datacenter(const std::u16string& appliance_ip);

  esx_n::server_c& server() { return *_server->server; }

 private:
  virtual_machine_c _appliance(const std::u16string& appliance_ip);

  std::map<std::u16string, std::u16string> _properties;
  esx_server_ref_t _server;
  std::unique_ptr<p2v_platform_info_s> _info;
};

// The maker of types 1 and 2 and their entries in a maker table.
virtualization::virtual_platform_impl_c* make_esx_platform(const virtual_platform_conn_s& conn);
void add_vmware_platform(virtual_platform_makers_c& makers);

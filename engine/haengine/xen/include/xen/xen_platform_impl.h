// The Xen host or pool as a unified virtual platform: CreateVirtualPlatform's
// object for type 3, built on one xen_server_c that logs in when the platform
// is made; a failed log-in shows in get_error_code (1 unreachable, 2 refused).
// The machines, snapshots, disks and networks it hands out are the caller's.
//
//   virtual_platform_makers_c makers;
//   add_xen_platform(makers);
//   ...
//   uni_virtual_platform_c xen(CreateVirtualPlatform(virtualization::platform_xen, conn));
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "virtual_platform/unified_virtual.h"
#include "virtual_platform/virtual_platform_factory.h"
#include "xen/xen_vm_impl.h"

namespace virtualization::unified_virtual {

class xen_vd_object_impl_c : public virtual_object_impl_c {
 public:
  explicit xen_vd_object_impl_c(std::u16string uuid) : _id(std::move(uuid)) {}
  std::u16string get_id() override { return _id; }
  int32_t get_object_type() override { return object_disk; }

 private:
  std::u16string _id;
};

class xen_virt_network_impl_c : public virtual_object_impl_c {
 public:
  xen_virt_network_impl_c(std::u16string uuid, std::u16string name) : _id(std::move(uuid)), _name(std::move(name)) {}
  std::u16string get_id() override { return _id; }
  std::u16string get_name() override { return _name; }
  int32_t get_object_type() override { return object_network; }

 private:
  std::u16string _id, _name;
};

// One entry of get_obj_list's answer: its key and its properties.
class xen_list_entry_c : public virtual_object_impl_c {
 public:
  xen_list_entry_c(std::u16string key, std::map<std::u16string, property_value> properties, int32_t kind)
      : _key(std::move(key)), _properties(std::move(properties)), _kind(kind) {}
  // Its "id" property (" " for the pool).
  std::u16string get_id() override;
  std::u16string get_name() override { return _key; }
  int32_t get_object_type() override { return _kind; }
  const std::map<std::u16string, property_value>& properties() const { return _properties; }

 private:
  std::u16string _key;
  std::map<std::u16string, property_value> _properties;
  int32_t _kind;
};

class xen_platform_impl_c : public virtual_platform_impl_c {
 public:
  // The password serves the log-in alone.
  xen_platform_impl_c(const std::u16string& host, const std::u16string& user_name, std::u16string password,
                      int32_t port, bool tls);
  ~xen_platform_impl_c() override;

  // The host the version names (compute resource); without one it is empty.
  void set_platform_info(const p2v_platform_info_s& info);
  // kind 2: the pool (empty parent) or its hosts; kind 3: the storage
  // repositories; any other kind false. A later entry of a key replaces it.
  bool get_obj_list(int32_t kind, std::u16string parent, object_property_tree& tree);
  // The same; the filter is not read.
  bool get_obj_list(int32_t kind, const std::u16string& parent, object_property_tree& tree,
                    const std::u16string& filter) override {
    return get_obj_list(kind, std::u16string(parent), tree);
  }

  int32_t get_platform_type() override { return platform_xen; }
  bool is_uefi_supported(const std::u16string& host) override { return false; }
  std::string get_version() override;
  void get_virtual_networks(const std::u16string& host, std::vector<virtual_object_impl_c*>& out) override;
  virtual_object_impl_c* create_internal_virtual_network(const std::u16string& name,
                                                         const std::u16string& description) override;
  bool delete_internal_virtual_network(virtual_object_impl_c* network) override;
  virtual_machine_impl_c* create_vm(const vm_create_params_s& params) override;
  virtual_machine_impl_c* get_vm(const std::u16string& uuid) override;
  virtual_machine_impl_c* register_vm(const std::u16string& uuid, const vm_register_params_s& params) override;
  bool unregister_vm(virtual_machine_impl_c* vm) override;
  virtual_machine_impl_c* get_appliance_by_ip(const std::u16string& address) override;
  bool is_vm_registered(const std::u16string& uuid) override;
  // Whether a machine of that uuid exists.
  bool is_file_existed(const std::u16string& uuid, const std::u16string& storage, bool flag) override;
  virtual_object_impl_c* create_disk(const vdisk_create_params_s& params) override;
  // Any text, without a call.
  virtual_object_impl_c* get_disk(const std::u16string& uuid) override;
  bool destroy_disk(virtual_object_impl_c* disk, const vdisk_create_params_s& params) override;
  // The entries as xen_list_entry_c objects; -1 where the tree form is false.
  int32_t get_obj_list(int32_t kind, const std::u16string& parent, std::vector<virtual_object_impl_c*>& out,
                       const std::u16string& name) override;
  int32_t get_error_code() override;
  bool is_existed(p2v_object_impl_c* descriptor) override;
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s& settings) override;
  bool delete_datastore_file(const std::u16string& path, const std::u16string& storage) override { return true; }
  bool copy_file_to_datastore(const std::u16string& local, const std::u16string& target) override { return true; }
  std::u16string get_host_system_id(const std::u16string& host) override { return {}; }
  const std::u16string& get_last_error() override;

  xen_server_c& connection() { return *_conn; }

 private:
  bool _get_resource_pool(const std::u16string& parent, object_property_tree& tree);
  void _get_storage(object_property_tree& tree);

  xen_connection_t _conn;
  std::unique_ptr<p2v_platform_info_s> _info;
};

}  // namespace virtualization::unified_virtual

// The maker of type 3 and its entry in a maker table.
virtualization::virtual_platform_impl_c* make_xen_platform(const virtual_platform_conn_s& conn);
void add_xen_platform(virtual_platform_makers_c& makers);

// One connection to a vSphere endpoint: the session, and the implementation
// the endpoint's product name picks (a single ESX host or a vCenter Server).
// Without an implementation (the log-in failed, or the product is none of
// those) every operation but the session's three gives a neutral answer.
//
//   esx_n::server_c server(u"vc.example", u"admin", password, 443, true);
//   if (server.error_holder().get_error_code() == 0 && server.is_vc()) server.get_child_objects(dc, children);
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vmware/esx_basic.h"
#include "vmware/server.h"
#include "vmware/server_impl.h"
#include "vmware/virtual_machine.h"

namespace esx_n {

// Puts one set of calls in front of an ESX host or a vCenter Server. The constructor makes the
// session, and its outcome is read from error_holder, since a constructor has no result; is_esx
// and is_vc then tell the kind of endpoint, and both can be false. Host version and server facts
// go straight to the session in _vim, while the other operations depend on _impl. Both are owned
// here, so a pointer taken from session or implementation must not be used once this object is
// gone.
class server_c {
 public:
  static constexpr int32_t vm_lookup_attempts = 10;

  server_c(const std::u16string& server, const std::u16string& user_name, const std::u16string& password,
           int32_t port, bool secure);
  // The session ends (and logs out) before the implementation goes.
  virtual ~server_c();
  // One object owns one log-in, and a second owner would end the session twice. Deleting the copy
  // also leaves the class without a move, so pass it by reference or pointer.
  server_c(const server_c&) = delete;
  server_c& operator=(const server_c&) = delete;

  bool is_esx() const { return _esx; }
  bool is_vc() const { return _vc; }
  virtualization::p2v_error_codes_c& error_holder() { return _errors; }
  vim_c* session() { return _vim.get(); }
  // Null when no implementation was picked, so test it before use.
  server_impl_c* implementation() { return _impl.get(); }

  // The session's own.
  bool get_server_info(about_info_s& info) { return _vim->get_server_info(info); }
  // Asks the server again on each call. The four outputs are written only when the whole version
  // parses; on false they keep their old values.
  bool get_host_version(const std::u16string& host_id, int32_t& major, int32_t& minor, int32_t& update,
                        int64_t& build) {
    return _vim->get_host_version(host_id, major, minor, update, build);
  }
  bool is_uefi_supported(const std::u16string& host_id) { return _vim->is_uefi_supported(host_id); }

  // The machine reads through the session each time it is asked, so it must not outlive this
  // object.
  virtual_machine_c get_virtual_machine(const std::u16string& cfg_path);
  virtual_machine_c get_virtual_machine_by_id(const std::u16string& vm_id);
  std::u16string create_vm(const std::u16string& name, const std::u16string& dc_id, const std::u16string& compute_id,
                           const std::u16string& pool_id, const std::u16string& datastore_id,
                           const std::u16string& cfg_path, int32_t guest_os);
  bool register_vm(const std::u16string& name, const std::u16string& dc_id, const std::u16string& compute_id,
                   const std::u16string& cfg_path, const std::u16string& pool_id);
  bool is_vm_registered(const std::u16string& cfg_path);
  // Use the path returned, not the one passed in: a vSAN datastore gives a new disk a real path of
  // its own.
  std::u16string create_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                             const std::u16string& datastore_id, const std::u16string& path, uint64_t size_mb,
                             bool thin);
  // On a vCenter Server the appliance machine is the second way, taken when the virtual-disk
  // manager does not do it.
  bool remove_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip, const std::u16string& disk_path);
  bool add_vmdk_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path, const std::u16string& disk_path);
  bool remove_vmdk_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                           const std::u16string& disk_path);
  bool add_multi_vmdks_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                             const std::vector<std::u16string>& disk_paths);
  bool remove_multi_vmdks_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                  const std::vector<std::u16string>& disk_paths);
  bool add_dvd_disk(const std::u16string& cfg_path, bool first_controller, bool first_unit,
                    const std::u16string& iso_path);
  // An empty list can also mean that there is no implementation.
  std::vector<virtual_network_s> get_virtual_networks(const std::u16string& host_id);
  virtual_network_s create_internal_switch(const std::u16string& host_id, const std::u16string& port_group);
  bool delete_virtual_switch(const std::u16string& host_id, const std::u16string& switch_name);
  std::vector<resource_pool_s> get_resource_pool(const std::u16string& id, const std::u16string& type);
  std::vector<storage_s> get_storage(const managed_object_s& compute_resource);
  bool get_storage(const std::u16string& datastore_id, storage_s& storage);
  std::u16string get_appliance_by_ip(const std::u16string& ip, bool want_path);
  // Empty on a vCenter Server by design, so an empty name is no sign of failure there.
  std::u16string get_host_name();
  // On a vCenter Server parent.name is an inventory path such as "DC1/host", and the children are
  // appended to what result already holds.
  bool get_child_objects(const managed_object_s& parent, std::vector<managed_object_s>& result);
  // The UEFI entry is filled whether or not there is an implementation.
  bool host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s* platform, bool skip);
  std::string get_virtual_platform_version(const p2v_platform_info_s& platform);
  bool is_file_existed(const std::u16string& datastore_id, const std::u16string& path);
  bool create_datastore(const std::u16string& host_name, int32_t type, const nas_settings_s& nas);
  bool destroy_datastore(const std::u16string& host_name, const std::u16string& datastore_name);
  bool rename_datastore(const std::u16string& host_name, const std::u16string& datastore_name,
                        const std::u16string& new_name);
  bool refresh_datastore_storage_info(const std::u16string& host_name, const std::u16string& datastore_name);
  bool delete_datastore_file(const std::u16string& path, const std::u16string& datastore_id);
  bool copy_file_to_datastore(const std::u16string& source, const std::u16string& destination);

 private:
  void _init(const std::u16string& server, const std::u16string& user_name, const std::u16string& password,
             int32_t port, bool secure);

  // Members are destroyed in reverse order, which alone would take _impl before _vim; logging out
  // first needs an explicit step in the destructor.
  std::unique_ptr<vim_c> _vim;
  virtualization::p2v_error_codes_c _errors;
  bool _esx = false;
  bool _vc = false;
  std::unique_ptr<server_impl_c> _impl;
};

}  // namespace esx_n

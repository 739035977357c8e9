// The server object: the session, the implementation its endpoint calls for,
// and the neutral answers without one.
#include "vmware/server_object.h"

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "tlog/zktr.h"
#include "vmware/esx_server.h"
#include "vmware/vc_server.h"

namespace esx_n {

server_c::server_c(const std::u16string& server, const std::u16string& user_name, const std::u16string& password,
                   int32_t port, bool secure) {
  _init(server, user_name, password, port, secure);
}

server_c::~server_c() {
  // The implementations hold the session without owning it, and use none in
  // their destructors: the log-out comes first.
  _vim.reset();
  _impl.reset();
}

void server_c::_init(const std::u16string& server, const std::u16string& user_name, const std::u16string& password,
                     int32_t port, bool secure) {
  ZKTR_ENTRY("server_c::_init");
  _vim = std::make_unique<vim_c>(server, user_name, password, port, secure);
  if (const int32_t code = _vim->error_holder().get_error_code(); code != 0) {
    _errors.set_error_code(code);
    ZKTR_PRINT(TR_ERROR, "Init server failed: %d!\n", code);
    return;
  }
  about_info_s about;
  if (!_vim->get_server_info(about)) {
    _errors.set_error_code(2);
    ZKTR_PRINT(TR_ERROR, "get about info failed!\n");
    return;
  }
  switch (_vim->get_server_type()) {
    case 0:
      _esx = true;
      _impl = std::make_unique<esx_server_impl_c>(_vim.get());
      break;
    case 1:
      _vc = true;
      _impl = std::make_unique<vc_server_impl_c>(_vim.get());
      break;
    default:
      break;
  }
  if (_impl) _errors.set_error_code(_impl->error_holder().get_error_code());
}

virtual_machine_c server_c::get_virtual_machine(const std::u16string& cfg_path) {
  return _impl ? _impl->get_virtual_machine(cfg_path, vm_lookup_attempts) : virtual_machine_c();
}

virtual_machine_c server_c::get_virtual_machine_by_id(const std::u16string& vm_id) {
  return _impl ? _impl->get_virtual_machine_by_id(vm_id) : virtual_machine_c();
}

std::u16string server_c::create_vm(const std::u16string& name, const std::u16string& dc_id,
                                   const std::u16string& compute_id, const std::u16string& pool_id,
                                   const std::u16string& datastore_id, const std::u16string& cfg_path,
                                   int32_t guest_os) {
  return _impl ? _impl->create_vm(name, dc_id, compute_id, pool_id, datastore_id, cfg_path, guest_os)
               : std::u16string();
}

bool server_c::register_vm(const std::u16string& name, const std::u16string& dc_id, const std::u16string& compute_id,
                           const std::u16string& cfg_path, const std::u16string& pool_id) {
  return _impl && _impl->register_vm(name, dc_id, compute_id, cfg_path, pool_id);
}

bool server_c::is_vm_registered(const std::u16string& cfg_path) { return _impl && _impl->is_vm_registered(cfg_path); }

std::u16string server_c::create_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                                     const std::u16string& datastore_id, const std::u16string& path, uint64_t size_mb,
                                     bool thin) {
  return _impl ? _impl->create_vmdk(dc_id, appliance_ip, datastore_id, path, size_mb, thin) : std::u16string();
}

bool server_c::remove_vmdk(const std::u16string& dc_id, const std::u16string& appliance_ip,
                           const std::u16string& disk_path) {
  return _impl && _impl->remove_vmdk(dc_id, appliance_ip, disk_path);
}

bool server_c::add_vmdk_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                              const std::u16string& disk_path) {
  return _impl && _impl->add_vmdk_to_vm(dc_id, cfg_path, disk_path);
}

bool server_c::remove_vmdk_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                   const std::u16string& disk_path) {
  return _impl && _impl->remove_vmdk_from_vm(dc_id, cfg_path, disk_path);
}

bool server_c::add_multi_vmdks_to_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                     const std::vector<std::u16string>& disk_paths) {
  return _impl && _impl->add_multi_vmdks_to_vm(dc_id, cfg_path, disk_paths);
}

bool server_c::remove_multi_vmdks_from_vm(const std::u16string& dc_id, const std::u16string& cfg_path,
                                          const std::vector<std::u16string>& disk_paths) {
  return _impl && _impl->remove_multi_vmdks_from_vm(dc_id, cfg_path, disk_paths);
}

bool server_c::add_dvd_disk(const std::u16string& cfg_path, bool first_controller, bool first_unit,
                            const std::u16string& iso_path) {
  return _impl && _impl->add_dvd_disk(cfg_path, first_controller, first_unit, iso_path);
}

std::vector<virtual_network_s> server_c::get_virtual_networks(const std::u16string& host_id) {
  return _impl ? _impl->get_virtual_networks(host_id) : std::vector<virtual_network_s>();
}

virtual_network_s server_c::create_internal_switch(const std::u16string& host_id, const std::u16string& port_group) {
  return _impl ? _impl->create_internal_switch(host_id, port_group) : virtual_network_s(u"", u"");
}

bool server_c::delete_virtual_switch(const std::u16string& host_id, const std::u16string& switch_name) {
  return _impl && _impl->delete_virtual_switch(host_id, switch_name);
}

std::vector<resource_pool_s> server_c::get_resource_pool(const std::u16string& id, const std::u16string& type) {
  return _impl ? _impl->get_resource_pool(id, type) : std::vector<resource_pool_s>();
}

std::vector<storage_s> server_c::get_storage(const managed_object_s& compute_resource) {
  return _impl ? _impl->get_storage(compute_resource) : std::vector<storage_s>();
}

bool server_c::get_storage(const std::u16string& datastore_id, storage_s& storage) {
  return _impl && _impl->get_storage(datastore_id, storage);
}

std::u16string server_c::get_appliance_by_ip(const std::u16string& ip, bool want_path) {
  return _impl ? _impl->get_appliance_by_ip(ip, want_path) : std::u16string();
}

std::u16string server_c::get_host_name() { return _impl ? _impl->get_host_name() : std::u16string(); }

bool server_c::get_child_objects(const managed_object_s& parent, std::vector<managed_object_s>& result) {
  return _impl && _impl->get_child_objects(parent, result);
}

bool server_c::host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s* platform, bool skip) {
  // Without a platform record there is no host to ask.
  if (platform) info.is_uefi_supported = _vim->is_uefi_supported(platform->host_system);
  return _impl && _impl->host_ha_info(info, platform, skip);
}

std::string server_c::get_virtual_platform_version(const p2v_platform_info_s& platform) {
  return _impl ? _impl->get_virtual_platform_version(platform) : std::string();
}

bool server_c::is_file_existed(const std::u16string& datastore_id, const std::u16string& path) {
  return _impl && _impl->is_file_existed(datastore_id, path);
}

bool server_c::create_datastore(const std::u16string& host_name, int32_t type, const nas_settings_s& nas) {
  return _impl && _impl->create_datastore(host_name, type, nas);
}

bool server_c::destroy_datastore(const std::u16string& host_name, const std::u16string& datastore_name) {
  return _impl && _impl->destroy_datastore(host_name, datastore_name);
}

bool server_c::rename_datastore(const std::u16string& host_name, const std::u16string& datastore_name,
                                const std::u16string& new_name) {
  return _impl && _impl->rename_datastore(host_name, datastore_name, new_name);
}

bool server_c::refresh_datastore_storage_info(const std::u16string& host_name, const std::u16string& datastore_name) {
  return _impl && _impl->refresh_datastore_storage_info(host_name, datastore_name);
}

bool server_c::delete_datastore_file(const std::u16string& path, const std::u16string& datastore_id) {
  return _impl && _impl->delete_datastore_file(path, datastore_id);
}

bool server_c::copy_file_to_datastore(const std::u16string& source, const std::u16string& destination) {
  return _impl && _impl->copy_file_to_datastore(source, destination);
}

}  // namespace esx_n

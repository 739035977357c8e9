// The Xen machine and snapshot objects: each slot forwards to the
// connection with the object's uuid, once the connection is still live.
#include "xen/xen_vm_impl.h"

#include "tlog/zktr.h"

namespace virtualization::unified_virtual {

xen_server_c* xen_live_connection(const xen_connection_t& conn, const char* what) {
  ZKTR_ENTRY("xen_live_connection");
  if (conn && !conn->released()) return conn.get();
  ZKTR_PRINT(TR_ERROR, "%s: the Xen platform that made this object is gone\n", what);
  return nullptr;
}

std::u16string xen_snapshot_object_impl_c::get_creation_time() {
  xen_server_c* c = xen_live_connection(_conn, "get_creation_time");
  return c ? c->get_snapshot_time(_uuid) : std::u16string();
}

void xen_snapshot_object_impl_c::disk_images(std::vector<std::u16string>& out) {
  out.clear();
  if (xen_server_c* c = xen_live_connection(_conn, "disk_images")) out = c->disk_images(_uuid);
}

std::u16string xen_vm_impl_c::get_name() {
  xen_server_c* c = _live("get_name");
  return c ? c->get_vm_name(_uuid) : std::u16string();
}

std::map<std::u16string, property_value> xen_vm_impl_c::get_properties() {
  std::map<std::u16string, property_value> out;
  xen_server_c* c = _live("get_properties");
  out.emplace(u"VM_NAME", property_value(c ? c->get_vm_name(_uuid) : std::u16string()));
  return out;
}

bool xen_vm_impl_c::destroy() {
  xen_server_c* c = _live("destroy");
  return c && c->destroy_vm(_uuid, true);
}

bool xen_vm_impl_c::rename(const std::u16string& name) {
  xen_server_c* c = _live("rename");
  return c && c->rename_vm(_uuid, name);
}

bool xen_vm_impl_c::set_cpu_core(int32_t count) {
  xen_server_c* c = _live("set_cpu_core");
  return c && c->set_cpu_core(_uuid, count);
}

int32_t xen_vm_impl_c::get_cpu_core() {
  xen_server_c* c = _live("get_cpu_core");
  return c ? c->get_cpu_core(_uuid) : -1;
}

bool xen_vm_impl_c::set_memory_size(int64_t mb) {
  xen_server_c* c = _live("set_memory_size");
  return c && c->set_memory_size(_uuid, mb);
}

int64_t xen_vm_impl_c::get_memory_size() {
  xen_server_c* c = _live("get_memory_size");
  return c ? c->get_memory_size(_uuid) : -1;
}

int32_t xen_vm_impl_c::get_free_disk_num() {
  uint32_t count = 0;
  if (xen_server_c* c = _live("get_free_disk_num")) c->get_free_disk_num(_uuid, count);
  return static_cast<int32_t>(count);
}

bool xen_vm_impl_c::config_vm(const vm_settings_s& settings) {
  xen_server_c* c = _live("config_vm");
  return c && c->config_vm(_uuid, settings);
}

bool xen_vm_impl_c::connect_to_virtual_network(virtual_object_impl_c* network, const vm_nic_setting_s&) {
  xen_server_c* c = _live("connect_to_virtual_network");
  return c && network && c->connect_to_virtual_network(_uuid, network->get_id());
}

bool xen_vm_impl_c::disconnect_from_virtual_network(virtual_object_impl_c* network) {
  xen_server_c* c = _live("disconnect_from_virtual_network");
  return c && network && c->disconnect_from_virtual_network(_uuid, network->get_id());
}

bool xen_vm_impl_c::disconnect_from_all_virtual_networks() {
  xen_server_c* c = _live("disconnect_from_all_virtual_networks");
  return c && c->disconnect_from_all_virtual_networks(_uuid);
}

void xen_vm_impl_c::disk_images(std::vector<std::u16string>& out) {
  out.clear();
  if (xen_server_c* c = _live("disk_images")) out = c->disk_images(_uuid);
}

bool xen_vm_impl_c::detach_all_cdroms() {
  xen_server_c* c = _live("detach_all_cdroms");
  return c && c->detach_all_cdroms(_uuid);
}

bool xen_vm_impl_c::attach_integration_tools_cdrom() {
  xen_server_c* c = _live("attach_integration_tools_cdrom");
  return c && c->attach_integration_tools_cdrom(_uuid);
}

bool xen_vm_impl_c::attach_disk(virtual_object_impl_c* disk, bool) {
  xen_server_c* c = _live("attach_disk");
  return c && disk && c->attach_disk_to_vm(_uuid, disk->get_id());
}

bool xen_vm_impl_c::attach_multi_disks(const std::map<std::u16string, bool>& disks) {
  xen_server_c* c = _live("attach_multi_disks");
  if (!c) return false;
  for (const auto& [uuid, unused] : disks)
    if (!c->attach_disk_to_vm(_uuid, uuid)) return false;
  return true;
}

bool xen_vm_impl_c::detach_disk(virtual_object_impl_c* disk) {
  xen_server_c* c = _live("detach_disk");
  return c && disk && c->detach_disk_from_vm(_uuid, disk->get_id());
}

bool xen_vm_impl_c::detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) {
  for (virtual_object_impl_c* disk : disks)
    if (!detach_disk(disk)) return false;
  return true;
}

bool xen_vm_impl_c::is_running() {
  xen_server_c* c = _live("is_running");
  return c && c->is_running(_uuid);
}

bool xen_vm_impl_c::power_off(bool hard, bool) {
  xen_server_c* c = _live("power_off");
  return c && c->power_off(_uuid, !hard);
}

bool xen_vm_impl_c::power_on() {
  xen_server_c* c = _live("power_on");
  return c && c->power_on(_uuid);
}

snapshot_object_impl_c* xen_vm_impl_c::create_snapshot(const snapshot_settings_s& settings) {
  xen_server_c* c = _live("create_snapshot");
  if (!c) return nullptr;
  std::u16string uuid = c->create_snapshot(_uuid, settings);
  if (uuid.size() < 2) return nullptr;
  return new xen_snapshot_object_impl_c(std::move(uuid), _conn);
}

snapshot_object_impl_c* xen_vm_impl_c::get_snapshot(const std::u16string& id) {
  return new xen_snapshot_object_impl_c(id, _conn);
}

bool xen_vm_impl_c::destroy_snapshot(snapshot_object_impl_c* snapshot, bool) {
  xen_server_c* c = _live("destroy_snapshot");
  return c && snapshot && c->destroy_snapshot(snapshot->get_id());
}

bool xen_vm_impl_c::rename_snapshot(snapshot_object_impl_c* snapshot, const std::u16string& name) {
  xen_server_c* c = _live("rename_snapshot");
  return c && snapshot && c->rename_vm(snapshot->get_id(), name);
}

bool xen_vm_impl_c::revert_to_snapshot(snapshot_object_impl_c* snapshot, bool) {
  xen_server_c* c = _live("revert_to_snapshot");
  return c && snapshot && c->swap_vm_disks(_uuid, snapshot->get_id());
}

bool xen_vm_impl_c::is_alive(bool* abnormal) {
  if (abnormal) *abnormal = false;
  xen_server_c* c = _live("is_alive");
  return c && c->is_alive(_uuid);
}

const std::u16string& xen_vm_impl_c::get_last_error() {
  xen_server_c* c = _live("get_last_error");
  _last_error = c ? c->get_last_error_text() : std::u16string();
  return _last_error;
}

}  // namespace virtualization::unified_virtual

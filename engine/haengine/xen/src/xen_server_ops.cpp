// The Xen server connection's operations on one machine at a time: its
// destruction with disks and snapshots, snapshots, disks and CD drives,
// networks, the guest-tools image, the queries, and the host information.
#include <strings.h>

#include <algorithm>
#include <map>
#include <memory>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "tlog/zktr.h"
#include "xen/xen_host.h"
#include "xen/xen_network.h"
#include "xen/xen_server.h"
#include "xen/xen_sr.h"
#include "xen/xen_vdi.h"
#include "xen/xen_vif.h"
#include "xen/xen_vm.h"
#include "xen/xen_vm_guest_metrics.h"

namespace {

constexpr size_t uuid_room = 200;

std::u16string utf16_of(const utl_stream_c& text) { return xen_to_utf16(text.c_str()); }

// A second uuid as the fixed buffer takes it: empty when it does not fit, so
// that the look-up that follows fails.
std::string local_uuid(const std::u16string& uuid) {
  std::string out = xen_to_utf8(uuid);
  if (out.size() + 1 > uuid_room) out.clear();
  return out;
}

bool has_op(const std::vector<int32_t>& ops, int32_t op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

bool is_tools_image(const char* name, bool any_case) {
  for (const char* tools : {"xs-tools.iso", "guest-tools.iso"})
    if (any_case ? !::strcasecmp(name, tools) : !std::strcmp(name, tools)) return true;
  return false;
}

// The first allowed device: 0 when allowed, as attach_disk_to_vm prefers it.
std::string first_device(const std::vector<int32_t>& devices, bool prefer_zero) {
  if (devices.empty()) return {};
  if (prefer_zero && has_op(devices, 0)) return "0";
  return std::to_string(devices.front());
}

}  // namespace

bool xen_server_c::_vdi_shared(const char* vdi_ref, const char* vm_ref) {
  xen_record_map_ct<xen_vbd_record_s> vbds;
  if (!xen_vbd_c::get_all_records(_session, vbds)) return false;
  for (const auto& [ref, vbd] : vbds)
    if (!std::strcmp(vbd->VDI.c_str(), vdi_ref) && std::strcmp(vbd->VM.c_str(), vm_ref) != 0) return true;
  return false;
}

bool xen_server_c::destroy_vm(const std::u16string& vm_uuid, bool with_snapshots) {
  ZKTR_ENTRY("xen_server_c::destroy_vm");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  std::vector<int32_t> ops;
  xen_vm_c::get_allowed_operations(_session, ref.c_str(), ops);
  if (has_op(ops, xen_vm_op_clean_shutdown))
    xen_vm_c::clean_shutdown(_session, ref.c_str());
  else if (has_op(ops, xen_vm_op_hard_shutdown))
    xen_vm_c::hard_shutdown(_session, ref.c_str());
  string_array_c vbds;
  xen_vm_c::get_VBDs(_session, ref.c_str(), vbds);
  for (size_t i = 0; i < vbds.count(); ++i) {
    xen_vbd_c vbd;
    if (!xen_vbd_c::get_record(_session, vbds.at(i), vbd) || !std::strcmp(vbd.record.type.c_str(), "CD")) continue;
    xen_vbd_c::destroy(_session, vbds.at(i));
    const std::string vdi = vbd.record.VDI.c_str();
    // A disk another machine still uses stays: destroying it would take that machine's data.
    if (!is_null_ref(vdi.c_str()) && _vdi_shared(vdi.c_str(), ref.c_str())) {
      ZKTR_PRINT(TR_WARNING, "The disk %s is used by another machine and is kept\n", vdi.c_str());
      continue;
    }
    xen_vdi_c::destroy(_session, vdi.c_str());
  }
  if (with_snapshots) {
    string_array_c snapshots;
    xen_vm_c::get_snapshots(_session, ref.c_str(), snapshots);
    for (size_t i = 0; i < snapshots.count(); ++i) {
      xen_vm_c snapshot;
      if (xen_vm_c::get_record(_session, snapshots.at(i), snapshot)) destroy_vm(utf16_of(snapshot.record.uuid), false);
    }
  }
  return xen_vm_c::destroy(_session, ref.c_str());
}

std::u16string xen_server_c::create_snapshot(const std::u16string& vm_uuid,
                                             const virtualization::snapshot_settings_s& request) {
  ZKTR_ENTRY("xen_server_c::create_snapshot");
  utl_stream_c ref, snapshot_ref;
  if (!_vm_ref(vm_uuid, ref)) return {};
  const bool made = request.quiesce
                        ? xen_vm_c::snapshot_with_quiesce(_session, ref.c_str(), request.name.c_str(), snapshot_ref)
                        : xen_vm_c::snapshot(_session, ref.c_str(), request.name.c_str(), snapshot_ref);
  if (!made) return {};
  xen_vm_c snapshot;
  if (!xen_vm_c::get_record(_session, snapshot_ref.c_str(), snapshot)) return {};
  const std::u16string uuid = utf16_of(snapshot.record.uuid);
  if (request.exchange_disks) swap_vm_disks(vm_uuid, uuid);
  return uuid;
}

bool xen_server_c::swap_vm_disks(const std::u16string& first_uuid, const std::u16string& second_uuid) {
  ZKTR_ENTRY("xen_server_c::swap_vm_disks");
  utl_stream_c first, second;
  if (!_vm_ref(first_uuid, first) || !_vm_ref(second_uuid, second)) return false;
  std::vector<int32_t> ops;
  xen_vm_c::get_allowed_operations(_session, first.c_str(), ops);
  if (has_op(ops, xen_vm_op_clean_shutdown)) xen_vm_c::clean_shutdown(_session, first.c_str());
  ops.clear();
  xen_vm_c::get_allowed_operations(_session, second.c_str(), ops);
  if (has_op(ops, xen_vm_op_clean_shutdown))
    xen_vm_c::clean_shutdown(_session, second.c_str());
  else if (has_op(ops, xen_vm_op_hard_shutdown))
    xen_vm_c::hard_shutdown(_session, second.c_str());
  const std::vector<std::u16string> a = disk_images(first_uuid), b = disk_images(second_uuid);
  for (const auto& d : a) detach_disk_from_vm(first_uuid, d);
  for (const auto& d : b) detach_disk_from_vm(second_uuid, d);
  for (const auto& d : a) attach_disk_to_vm(second_uuid, d);
  for (const auto& d : b) attach_disk_to_vm(first_uuid, d);
  return true;
}

bool xen_server_c::attach_disk_to_vm(const std::u16string& vm_uuid, const std::u16string& vdi_uuid) {
  ZKTR_ENTRY("xen_server_c::attach_disk_to_vm");
  utl_stream_c ref, vdi_ref, vbd_ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  xen_vdi_c::get_by_uuid(_session, local_uuid(vdi_uuid).c_str(), vdi_ref);
  std::vector<int32_t> devices;
  xen_vm_c::get_allowed_VBD_devices(_session, ref.c_str(), devices);
  xen_vbd_record_s vbd;
  vbd.VM << ref;
  vbd.VDI << vdi_ref;
  vbd.mode << "RW";
  vbd.type << "Disk";
  vbd.userdevice << first_device(devices, true).c_str();
  vbd.unpluggable = 1;
  if (!xen_vbd_c::create(_session, vbd, vbd_ref)) return false;
  std::vector<int32_t> ops;
  if (xen_vbd_c::get_allowed_operations(_session, vbd_ref.c_str(), ops) && has_op(ops, xen_vbd_op_plug))
    return xen_vbd_c::plug(_session, vbd_ref.c_str());
  return true;
}

bool xen_server_c::detach_disk_from_vm(const std::u16string& vm_uuid, const std::u16string& vdi_uuid) {
  ZKTR_ENTRY("xen_server_c::detach_disk_from_vm");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  const std::string wanted = local_uuid(vdi_uuid);
  string_array_c vbds;
  xen_vm_c::get_VBDs(_session, ref.c_str(), vbds);
  for (size_t i = 0; i < vbds.count(); ++i) {
    utl_stream_c vdi_ref, uuid;
    if (!xen_vbd_c::get_VDI(_session, vbds.at(i), vdi_ref) || is_null_ref(vdi_ref.c_str())) continue;
    if (!xen_vdi_c::get_uuid(_session, vdi_ref.c_str(), uuid) || ::strcasecmp(uuid.c_str(), wanted.c_str()) != 0)
      continue;
    xen_vbd_c vbd;
    xen_vbd_c::get_record(_session, vbds.at(i), vbd);
    std::vector<int32_t> ops;
    xen_vbd_c::get_allowed_operations(_session, vbds.at(i), ops);
    if (has_op(ops, xen_vbd_op_unplug) && !xen_vbd_c::unplug(_session, vbds.at(i)))
      ZKTR_PRINT(128, "Can't unplug the vbd uuid=%s\n", vbd.record.uuid.c_str());
    const bool destroyed = xen_vbd_c::destroy(_session, vbds.at(i));
    if (!destroyed) ZKTR_PRINT(128, "Can't detach the vbd uuid=%s\n", vbd.record.uuid.c_str());
    return destroyed;
  }
  return false;
}

std::vector<std::u16string> xen_server_c::disk_images(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::disk_images");
  std::vector<std::u16string> out;
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return out;
  string_array_c vbds;
  xen_vm_c::get_VBDs(_session, ref.c_str(), vbds);
  std::map<int64_t, std::unique_ptr<xen_vbd_c>> by_device;
  for (size_t i = 0; i < vbds.count(); ++i) {
    auto vbd = std::make_unique<xen_vbd_c>();
    if (!xen_vbd_c::get_record(_session, vbds.at(i), *vbd) || get_vbd_device_type(*vbd) != xen_vbd_disk) continue;
    by_device[xen_decimal(vbd->record.userdevice.c_str())] = std::move(vbd);
  }
  for (const auto& [device, vbd] : by_device) {
    xen_vdi_c vdi;
    if (xen_vdi_c::get_record(_session, vbd->record.VDI.c_str(), vdi)) out.push_back(utf16_of(vdi.record.uuid));
  }
  return out;
}

bool xen_server_c::has_disk(const std::u16string& vm_uuid, const std::u16string& vdi_uuid) {
  const std::vector<std::u16string> disks = disk_images(vm_uuid);
  return std::find(disks.begin(), disks.end(), vdi_uuid) != disks.end();
}

bool xen_server_c::connect_to_virtual_network(const std::u16string& vm_uuid, const std::u16string& network_uuid) {
  ZKTR_ENTRY("xen_server_c::connect_to_virtual_network");
  utl_stream_c ref, network_ref, vif_ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  xen_network_c::get_by_uuid(_session, local_uuid(network_uuid).c_str(), network_ref);
  std::vector<int32_t> devices;
  xen_vm_c::get_allowed_VIF_devices(_session, ref.c_str(), devices);
  xen_vif_record_s vif;
  vif.VM << ref;
  vif.network << network_ref;
  vif.device << first_device(devices, false).c_str();
  if (!xen_vif_c::create(_session, vif, vif_ref)) return false;
  std::vector<int32_t> ops;
  if (xen_vif_c::get_allowed_operations(_session, vif_ref.c_str(), ops) && has_op(ops, xen_vif_op_plug))
    return xen_vif_c::plug(_session, vif_ref.c_str());
  return true;
}

bool xen_server_c::disconnect_from_virtual_network(const std::u16string& vm_uuid,
                                                   const std::u16string& network_uuid) {
  ZKTR_ENTRY("xen_server_c::disconnect_from_virtual_network");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  const std::string wanted = local_uuid(network_uuid);
  string_array_c vifs;
  xen_vm_c::get_VIFs(_session, ref.c_str(), vifs);
  for (size_t i = 0; i < vifs.count(); ++i) {
    utl_stream_c network_ref, uuid;
    if (!xen_vif_c::get_network(_session, vifs.at(i), network_ref)) continue;
    if (!xen_network_c::get_uuid(_session, network_ref.c_str(), uuid) || ::strcasecmp(uuid.c_str(), wanted.c_str()))
      continue;
    std::vector<int32_t> ops;
    xen_vif_c::get_allowed_operations(_session, vifs.at(i), ops);
    if (has_op(ops, xen_vif_op_unplug)) xen_vif_c::unplug(_session, vifs.at(i));
    return xen_vif_c::destroy(_session, vifs.at(i));
  }
  return false;
}

bool xen_server_c::disconnect_from_all_virtual_networks(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::disconnect_from_all_virtual_networks");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return true;
  string_array_c vifs;
  xen_vm_c::get_VIFs(_session, ref.c_str(), vifs);
  for (size_t i = 0; i < vifs.count(); ++i) {
    utl_stream_c network_ref;
    if (!xen_vif_c::get_network(_session, vifs.at(i), network_ref)) continue;
    std::vector<int32_t> ops;
    xen_vif_c::get_allowed_operations(_session, vifs.at(i), ops);
    if (has_op(ops, xen_vif_op_unplug)) xen_vif_c::unplug(_session, vifs.at(i));
    if (!xen_vif_c::destroy(_session, vifs.at(i))) return false;
  }
  return true;
}

bool xen_server_c::detach_all_cdroms(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::detach_all_cdroms");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  string_array_c vbds;
  if (!xen_vm_c::get_VBDs(_session, ref.c_str(), vbds)) return false;
  for (size_t i = 0; i < vbds.count(); ++i) {
    xen_vbd_c vbd;
    if (!xen_vbd_c::get_record(_session, vbds.at(i), vbd) || std::strcmp(vbd.record.type.c_str(), "CD") != 0) continue;
    std::vector<int32_t> ops;
    xen_vbd_c::get_allowed_operations(_session, vbds.at(i), ops);
    if (has_op(ops, xen_vbd_op_unplug)) xen_vbd_c::unplug(_session, vbds.at(i));
    if (!xen_vbd_c::destroy(_session, vbds.at(i))) return false;
  }
  return true;
}

bool xen_server_c::_check_tools_cdrom(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::_check_tools_cdrom");
  const std::string uuid = local_uuid(vm_uuid);
  utl_stream_c ref;
  if (!xen_vm_c::get_by_uuid(_session, uuid.c_str(), ref)) return false;
  xen_record_map_ct<xen_vbd_record_s> vbds;
  if (!xen_vbd_c::get_all_records(_session, vbds)) return false;
  for (const auto& [vbd_ref, vbd] : vbds) {
    if (std::strcmp(vbd->type.c_str(), "CD") != 0) continue;
    xen_vm_c owner;
    if (!xen_vm_c::get_record(_session, vbd->VM.c_str(), owner)) return false;
    if (::strcasecmp(owner.record.uuid.c_str(), uuid.c_str()) != 0) continue;
    xen_vdi_c image;
    if (!xen_vdi_c::get_record(_session, vbd->VDI.c_str(), image)) continue;
    if (is_tools_image(image.record.name_label.c_str(), false)) return true;
    xen_vbd_c::destroy(_session, vbd_ref.c_str());
  }
  return false;
}

bool xen_server_c::attach_integration_tools_cdrom(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::attach_integration_tools_cdrom");
  if (_check_tools_cdrom(vm_uuid)) return true;
  utl_stream_c ref, vbd_ref;
  if (!xen_vm_c::get_by_uuid(_session, local_uuid(vm_uuid).c_str(), ref)) return false;
  xen_record_map_ct<xen_vdi_record_s> vdis;
  xen_vdi_c::get_all_records(_session, vdis);
  const auto tools = std::find_if(vdis.begin(), vdis.end(),
                                  [](const auto& e) { return is_tools_image(e.second->name_label.c_str(), true); });
  if (tools == vdis.end()) return true;
  std::vector<int32_t> devices;
  xen_vm_c::get_allowed_VBD_devices(_session, ref.c_str(), devices);
  xen_vbd_record_s vbd;
  vbd.VM << ref;
  vbd.VDI << tools->first.c_str();
  vbd.mode << "RO";
  vbd.type << "CD";
  vbd.userdevice << first_device(devices, false).c_str();
  vbd.unpluggable = 1;
  if (!xen_vbd_c::create(_session, vbd, vbd_ref)) return false;
  std::vector<int32_t> ops;
  bool ok = xen_vbd_c::get_allowed_operations(_session, vbd_ref.c_str(), ops);
  if (ok && has_op(ops, xen_vbd_op_plug)) ok = xen_vbd_c::plug(_session, vbd_ref.c_str());
  return ok;
}

std::u16string xen_server_c::get_vm_name(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::get_vm_name");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return {};
  return xen_vm_c::get_name_label(_session, ref.c_str());
}

std::u16string xen_server_c::get_snapshot_time(const std::u16string& snapshot_uuid) {
  ZKTR_ENTRY("xen_server_c::get_snapshot_time");
  utl_stream_c ref;
  xen_vm_c snapshot;
  if (!_vm_ref(snapshot_uuid, ref) || !xen_vm_c::get_record(_session, ref.c_str(), snapshot)) return {};
  return utf16_of(snapshot.record.snapshot_time);
}

bool xen_server_c::is_alive(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::is_alive");
  if (!is_running(vm_uuid)) return false;
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return true;
  xen_vm_c vm;
  if (!xen_vm_c::get_record(_session, ref.c_str(), vm) || is_null_ref(vm.record.guest_metrics.c_str())) return false;
  xen_vm_guest_metrics_c metrics;
  return xen_vm_guest_metrics_c::get_record(_session, vm.record.guest_metrics.c_str(), metrics);
}

bool xen_server_c::get_free_disk_num(const std::u16string& vm_uuid, uint32_t& count) {
  ZKTR_ENTRY("xen_server_c::get_free_disk_num");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  std::vector<int32_t> devices;
  if (xen_vm_c::get_allowed_VBD_devices(_session, ref.c_str(), devices)) count = static_cast<uint32_t>(devices.size());
  return true;
}

bool xen_server_c::is_vm_registered(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::is_vm_registered");
  utl_stream_c ref;
  if (!_vm_ref(vm_uuid, ref)) return false;
  xmlrpc_string_map_t config;
  xen_vm_c::get_other_config(_session, ref.c_str(), config);
  for (const auto& [key, value] : config)
    if (!::strcasecmp(key.c_str(), "HideFromXenCenter")) return ::strcasecmp(value.c_str(), "true") != 0;
  return true;
}

bool xen_server_c::is_vm_existed(const std::u16string& vm_uuid) {
  ZKTR_ENTRY("xen_server_c::is_vm_existed");
  utl_stream_c ref;
  return _vm_ref(vm_uuid, ref);
}

bool xen_server_c::is_existed(virtualization::virtual_object_impl_c& object) {
  ZKTR_ENTRY("xen_server_c::is_existed");
  const std::string uuid = xen_to_utf8(object.get_id());
  utl_stream_c ref;
  switch (object.get_object_type()) {
    case virtualization::object_disk:
      return xen_vdi_c::get_by_uuid(_session, uuid.c_str(), ref);
    case virtualization::object_network:
      return xen_network_c::get_by_uuid(_session, uuid.c_str(), ref);
    case virtualization::object_snapshot:
    case virtualization::object_vm:
      return _vm_ref(object.get_id(), ref);
    default:
      return false;
  }
}

std::string xen_server_c::get_product_version(const p2v_platform_info_s& info) {
  ZKTR_ENTRY("xen_server_c::get_product_version");
  utl_stream_c host_ref;
  if (!xen_host_c::get_by_uuid(_session, xen_to_utf8(info.compute_resource).c_str(), host_ref)) return {};
  xmlrpc_string_map_t version;
  if (!xen_host_c::get_software_version(_session, host_ref.c_str(), version)) return {};
  for (const auto& [key, value] : version)
    if (!::strcasecmp(key.c_str(), "product_version")) return value;
  return {};
}

bool xen_server_c::_get_host_cpu_count(const std::u16string& host_uuid, int32_t& count) {
  utl_stream_c ref;
  xen_host_c host;
  if (!xen_host_c::get_by_uuid(_session, xen_to_utf8(host_uuid).c_str(), ref) ||
      !xen_host_c::get_host_CPUs(_session, ref.c_str(), host))
    return false;
  count = static_cast<int32_t>(host.record.value_list.count());
  return true;
}

bool xen_server_c::_get_host_free_memory(const std::u16string& host_uuid, int64_t& bytes) {
  utl_stream_c ref;
  xen_host_c host;
  if (!xen_host_c::get_by_uuid(_session, xen_to_utf8(host_uuid).c_str(), ref) ||
      !xen_host_c::get_free_memory(_session, ref.c_str(), host))
    return false;
  bytes = xen_decimal(host.record.value.c_str());
  return true;
}

bool xen_server_c::_get_host_total_memory(const std::u16string& host_uuid, int64_t& bytes) {
  utl_stream_c ref;
  xen_host_c host;
  if (!xen_host_c::get_by_uuid(_session, xen_to_utf8(host_uuid).c_str(), ref) ||
      !xen_host_c::get_memory_total(_session, ref.c_str(), host))
    return false;
  bytes = xen_decimal(host.record.value.c_str());
  return true;
}

bool xen_server_c::_get_sr_free_space(const std::u16string& sr_uuid, int64_t& bytes) {
  utl_stream_c ref;
  xen_sr_c sr;
  if (!xen_sr_c::get_by_uuid(_session, xen_to_utf8(sr_uuid).c_str(), ref) ||
      !xen_sr_c::get_record(_session, ref.c_str(), sr))
    return false;
  bytes = xen_decimal(sr.record.physical_size.c_str()) - xen_decimal(sr.record.physical_utilisation.c_str());
  return true;
}

bool xen_server_c::_get_network_list(p2v::host_ha_info_s& info) {
  xen_record_map_ct<xen_network_record_s> networks;
  if (!xen_network_c::get_all_records(_session, networks)) return false;
  for (const auto& [ref, network] : networks) {
    p2v::adapter_info adapter;
    adapter.adapter_id = utf16_of(network->uuid);
    adapter.adapter_name = utf16_of(network->name_label);
    info.adapters.push_back(std::move(adapter));
  }
  return true;
}

bool xen_server_c::host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s* platform, bool skip) {
  ZKTR_ENTRY("xen_server_c::host_ha_info");
  if (skip || !platform) return true;
  info.platform = virtualization::platform_xen;
  info.platform_version = get_product_version(*platform);
  _get_host_cpu_count(platform->resource_pool, info.cpu_number);
  _get_host_free_memory(platform->resource_pool, info.memory_size);
  _get_host_total_memory(platform->resource_pool, info.total_memory_size);
  info.memory_size = info.memory_size / 1024 / 1024;
  info.total_memory_size = info.total_memory_size / 1024 / 1024;
  _get_network_list(info);
  _get_sr_free_space(platform->storage, info.free_storage_size);
  return true;
}

// The host HA information the full-system controller reports: the target
// host's processors and memory, its networks as adapters, the datastore's free
// space and largest file, the platform version and an existing machine of the
// preferred name.
#include <cstdint>

#include "application_services/p2v_ha_info.h"
#include "application_services/p2v_util.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "vmware/server_impl.h"

namespace esx_n {

namespace {

struct ha_ref_s {
  std::string type;
  ns1__ManagedObjectReference ref;
  ha_ref_s(const char* t, const std::u16string& id) : type(t) {
    ref.__item = wstring_to_utf8(id);
    ref.type = &type;
  }
};

// The value of the object's first property, or null with the line naming
// which step failed.
const xsd__anyType* first_value(zktr_entry_c& zktr, vim_c* vim, const ha_ref_s& obj, const char* property,
                                const char* no_object, const char* no_property, const char* no_value) {
  std::vector<ns1__ObjectContent*> contents;
  if (!vim || !vim->get_object_content(obj.ref, {property}, contents) || contents.empty() || !contents[0]) {
    ZKTR_PRINT(TR_ERROR, no_object, obj.ref.__item.c_str());
    return nullptr;
  }
  if (contents[0]->propSet.empty() || !contents[0]->propSet[0]) {
    ZKTR_PRINT(TR_ERROR, no_property, obj.ref.__item.c_str());
    return nullptr;
  }
  if (!contents[0]->propSet[0]->val) ZKTR_PRINT(TR_ERROR, no_value, obj.ref.__item.c_str());
  return contents[0]->propSet[0]->val;
}

}  // namespace

bool server_impl_c::host_ha_info(p2v::host_ha_info_s& info, const p2v_platform_info_s* platform, bool skip) {
  ZKTR_ENTRY("server_impl_c::host_ha_info");
  if (skip || !platform) return true;
  info.platform = platform->platform_type;
  info.prefer_name_vm_identity = wstring_to_utf8(_get_vm_identity_by_name(platform->preferred_vm_name));
  info.platform_version = _get_virtual_platform_version(platform->host_system);
  resource_figures_s figures;
  if (!_get_computer_resource_info(platform->compute_resource, figures) ||
      !_get_host_system_info(platform->host_system, figures)) {
    ZKTR_PRINT(TR_ERROR, "Get host ha info failed!\n");
    return false;
  }
  info.cpu_number = figures.cores;
  info.x64os_support_available = figures.x64;
  if (platform->platform_type == 2) info.memory_size = figures.effective_memory;
  else if (platform->platform_type == 1) info.memory_size = figures.effective_memory / 1024 / 1024;
  info.total_memory_size = figures.total_memory_mb;
  for (const virtual_network_s& n : get_virtual_networks(platform->host_system)) {
    if (n.port_groups.empty()) continue;
    p2v::adapter_info adapter;
    adapter.adapter_id = adapter.adapter_name = n.port_groups.front();
    info.adapters.push_back(adapter);
  }
  if (!_get_storage_free_size(platform->storage, info.free_storage_size, info.max_file_size)) {
    ZKTR_PRINT(TR_ERROR, "Get storage free size failed!\n");
    return false;
  }
  return true;
}

std::string server_impl_c::get_virtual_platform_version(const p2v_platform_info_s& platform) {
  return _get_virtual_platform_version(platform.host_system);
}

std::string server_impl_c::_get_virtual_platform_version(const std::u16string& host_id) {
  ZKTR_ENTRY("server_impl_c::_get_virtual_platform_version");
  std::string version;
  if (!_vim || !_vim->get_host_version(host_id, version)) return std::string();
  return version;
}

std::u16string server_impl_c::_get_vm_identity_by_name(const std::u16string& name) {
  ZKTR_ENTRY("server_impl_c::_get_vm_identity_by_name");
  const std::string shown = wstring_to_utf8(name);
  ZKTR_PRINT(TR_NOTE, "Virtual machine name is %s.\n", shown.c_str());
  std::vector<managed_object_s> datacenters;
  if (!_vim || !_vim->get_datacenters(datacenters) || datacenters.empty()) {
    ZKTR_PRINT(TR_ERROR, "no datacenter found\n");
    return std::u16string();
  }
  for (const managed_object_s& dc : datacenters) {
    std::vector<managed_object_s> vms;
    _vim->get_dc_vms(dc.id, vms);
    for (const managed_object_s& m : vms) {
      virtual_machine_c vm(m.id, _vim);
      if (vm.get_name() == name) return vm.get_vm_path_name();
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Virtual machine %s does not exist.\n", shown.c_str());
  return std::u16string();
}

bool server_impl_c::_get_computer_resource_info(const std::u16string& id, resource_figures_s& figures) {
  ZKTR_ENTRY("server_impl_c::_get_computer_resource_info");
  if (id.empty()) {
    ZKTR_PRINT(TR_ERROR, "Computer resource ID is empty!\n");
    return false;
  }
  const ha_ref_s obj("ComputeResource", id);
  const xsd__anyType* v = first_value(zktr, _vim, obj, "summary",
                                      "Get the computer resource object content failed. Computer resource ID %s\n",
                                      "Get the computer resource information failed. Computer resource ID %s\n",
                                      "Unable to get summary info. Computer resource ID %s\n");
  auto* summary = dynamic_cast<const ns1__ComputeResourceSummary*>(v);
  if (!summary) {
    if (v) ZKTR_PRINT(TR_ERROR, "Unable to get summary info. Computer resource ID %s\n", obj.ref.__item.c_str());
    return false;
  }
  figures.cores = summary->numCpuCores;
  figures.total_memory_mb = summary->totalMemory / 1024 / 1024;
  figures.effective_memory = summary->effectiveMemory;
  return true;
}

bool server_impl_c::_get_host_system_info(const std::u16string& id, resource_figures_s& figures) {
  ZKTR_ENTRY("server_impl_c::_get_host_system_info");
  if (id.empty()) {
    ZKTR_PRINT(TR_ERROR, "Host ID is empty!\n");
    return false;
  }
  const ha_ref_s obj("HostSystem", id);
  const xsd__anyType* v = first_value(zktr, _vim, obj, "hardware",
                                      "Get the host system object content failed. Host System ID %s\n",
                                      "Get the host system information failed. Host System ID %s\n",
                                      "Unable to get hardware info. Host System ID %s\n");
  auto* hardware = dynamic_cast<const ns1__HostHardwareInfo*>(v);
  if (!hardware) {
    if (v) ZKTR_PRINT(TR_ERROR, "Unable to get hardware info. Host System ID %s\n", obj.ref.__item.c_str());
    return false;
  }
  figures.x64 = x64_from_cpu_features(hardware->cpuFeature, figures.x64);
  return true;
}

bool server_impl_c::_get_storage_free_size(const std::u16string& id, int64_t& free_bytes, int64_t& max_file_size) {
  ZKTR_ENTRY("server_impl_c::_get_storage_free_size");
  if (id.empty()) {
    ZKTR_PRINT(TR_ERROR, "Storage ID is empty!\n");
    return false;
  }
  const ha_ref_s obj("Datastore", id);
  storage_s storage;
  if (!_get_storage(obj.ref, storage)) {
    ZKTR_PRINT(TR_ERROR, "Get storage failed!\n");
    return false;
  }
  // Whole MB; a negative figure is no free space.
  free_bytes = storage.free_mb < 0 ? 0 : storage.free_mb * 1048576;
  std::u16string type = storage.type;
  for (char16_t& c : type)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  if (type == u"NFS") {
    ZKTR_PRINT(TR_DEBUG, "Find NFS storage %s.\n", wstring_to_utf8(storage.name).c_str());
    return true;
  }
  max_file_size = max_file_size_less_reserve(storage.max_file_size);
  return true;
}

}  // namespace esx_n

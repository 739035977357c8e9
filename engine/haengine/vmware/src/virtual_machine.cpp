// The virtual-machine handle: its property readers, hardware and file lists,
// and where the machine lives in the inventory.
#include "vmware/virtual_machine.h"

#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace {

// The reference type every handle points at, made once.
const std::string& vm_type() {
  static const std::string* type = new std::string("VirtualMachine");
  return *type;
}

std::u16string text_of(const std::string* s, const char* what) { return s ? reply_text(*s, what) : std::u16string(); }

}  // namespace

virtual_machine_c::virtual_machine_c() { _vm_ref.type = const_cast<std::string*>(&vm_type()); }

virtual_machine_c::virtual_machine_c(const std::u16string& vm_id, vim_c* vim) : _vim(vim), _vm_id(vm_id) {
  _build_ref();
}

virtual_machine_c::virtual_machine_c(const virtual_machine_c& o)
    : _vim(o._vim), _vm_id(o._vm_id), _snapshot_tree(o._snapshot_tree) {
  _build_ref();
}

virtual_machine_c& virtual_machine_c::operator=(const virtual_machine_c& o) {
  if (this == &o) return *this;
  _vim = o._vim;
  _vm_id = o._vm_id;
  _snapshot_tree = o._snapshot_tree;
  _build_ref();
  return *this;
}

void virtual_machine_c::_build_ref() {
  _vm_ref.__item = wstring_to_utf8(_vm_id);
  _vm_ref.type = const_cast<std::string*>(&vm_type());
}

void virtual_machine_c::set_proxy_obj_ref(const std::u16string& vm_id, vim_c* vim) {
  _vm_id = vm_id;
  _vim = vim;
  _build_ref();
}

bool virtual_machine_c::is_valid() const {
  ZKTR_ENTRY("virtual_machine_c::is_valid");
  if (_vim && !_vm_ref.__item.empty()) return true;
  ZKTR_PRINT(TR_NOTE, "The virtual machine is not initialized.\n");
  return false;
}

xsd__anyType* virtual_machine_c::_read(zktr_entry_c& zktr, const char* name, const char* path, const char* what,
                                       unsigned what_level) {
  if (!is_valid()) {
    ZKTR_PRINT(TR_DEBUG, "%s: vm reference is not valid!\n", name);
    return nullptr;
  }
  std::vector<ns1__ObjectContent*> contents;
  if (!_vim->get_object_content(_vm_ref, {path}, contents) || contents.empty() || !contents[0]) {
    ZKTR_PRINT(TR_DEBUG, "%s: unable to get object content.\n", name);
    return nullptr;
  }
  if (contents[0]->propSet.empty() || !contents[0]->propSet[0]) {
    ZKTR_PRINT(what_level, "%s: %s\n", name, what);
    return nullptr;
  }
  return contents[0]->propSet[0]->val;
}

ns1__VirtualMachineConfigInfo* virtual_machine_c::_get_vm_config_info() {
  ZKTR_ENTRY("virtual_machine_c::_get_vm_config_info");
  return dynamic_cast<ns1__VirtualMachineConfigInfo*>(
      _read(zktr, "_get_vm_config_info", "config", "unable to get vm config information", TR_NOTE));
}

ns1__VirtualMachineFileLayout* virtual_machine_c::_get_vm_file_layout() {
  ZKTR_ENTRY("virtual_machine_c::_get_vm_file_layout");
  return dynamic_cast<ns1__VirtualMachineFileLayout*>(
      _read(zktr, "_get_vm_file_layout", "layout", "unable to get vm file layout.", TR_DEBUG));
}

ns1__VirtualMachineSnapshotInfo* virtual_machine_c::_get_vm_snapshot_info() {
  ZKTR_ENTRY("virtual_machine_c::_get_vm_snapshot_info");
  return dynamic_cast<ns1__VirtualMachineSnapshotInfo*>(
      _read(zktr, "_get_vm_snapshot_info", "snapshot", "unable to get snapshot information", TR_DEBUG));
}

ns1__VirtualMachineRuntimeInfo* virtual_machine_c::_get_vm_runtime_info() {
  ZKTR_ENTRY("virtual_machine_c::_get_vm_runtime_info");
  return dynamic_cast<ns1__VirtualMachineRuntimeInfo*>(
      _read(zktr, "_get_vm_runtime_info", "runtime", "unable to get runtime information", TR_DEBUG));
}

ns1__GuestInfo* virtual_machine_c::_get_vm_guest_info() {
  ZKTR_ENTRY("virtual_machine_c::_get_vm_guest_info");
  return dynamic_cast<ns1__GuestInfo*>(
      _read(zktr, "_get_vm_guest_info", "guest", "unable to get guest information", TR_DEBUG));
}

int32_t virtual_machine_c::get_power_state() {
  ZKTR_ENTRY("virtual_machine_c::get_power_state");
  const ns1__VirtualMachineRuntimeInfo* r = _get_vm_runtime_info();
  if (!r) return 3;
  switch (r->powerState) {
    case ns1__VirtualMachinePowerState__poweredOn:
      return 0;
    case ns1__VirtualMachinePowerState__poweredOff:
      return 1;
    case ns1__VirtualMachinePowerState__suspended:
      return 2;
    default:
      return 3;
  }
}

std::u16string virtual_machine_c::get_name() {
  ZKTR_ENTRY("virtual_machine_c::get_name");
  auto* s = dynamic_cast<xsd__string_*>(_read(zktr, "get_name", "name", "unable to get vm name", TR_DEBUG));
  return s ? reply_text(s->__item, "machine name") : std::u16string();
}

bool virtual_machine_c::get_hardware(vm_hardware_s& hardware) {
  ZKTR_ENTRY("virtual_machine_c::get_hardware");
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c || !c->hardware) return false;
  hardware.cpu_count = c->hardware->numCPU;
  hardware.memory_mb = c->hardware->memoryMB;
  for (const ns1__VirtualDevice* d : c->hardware->device) {
    if (!d || d->soap_type() != SOAP_TYPE_ns1__VirtualLsiLogicController) continue;
    // A controller without its place on the bus cannot be used for one.
    if (!d->controllerKey || !d->unitNumber) {
      ZKTR_PRINT(TR_DEBUG, "The LSI Logic controller %d has no controller key or unit number; left out.\n", d->key);
      continue;
    }
    hardware.controllers.push_back({d->key, *d->controllerKey, *d->unitNumber});
  }
  return true;
}

bool virtual_machine_c::get_config_files(std::vector<std::u16string>& files) {
  ZKTR_ENTRY("virtual_machine_c::get_config_files");
  const ns1__VirtualMachineFileLayout* l = _get_vm_file_layout();
  if (!l) return false;
  for (const std::string& f : l->configFile) files.push_back(reply_text(f, "configuration file"));
  return true;
}

bool virtual_machine_c::get_disk_files(std::vector<std::u16string>& files) {
  ZKTR_ENTRY("virtual_machine_c::get_disk_files");
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c || !c->hardware) return false;
  for (const ns1__VirtualDevice* d : c->hardware->device) {
    if (!d || !dynamic_cast<const ns1__VirtualDisk*>(d) || !d->backing ||
        d->backing->soap_type() != SOAP_TYPE_ns1__VirtualDiskFlatVer2BackingInfo)
      continue;
    files.push_back(reply_text(static_cast<const ns1__VirtualDiskFlatVer2BackingInfo*>(d->backing)->fileName,
                               "disk file"));
  }
  return true;
}

std::u16string virtual_machine_c::get_vm_path_name() {
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  return c && c->files ? text_of(c->files->vmPathName, "path") : std::u16string();
}

std::u16string virtual_machine_c::get_log_directory() {
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  return c && c->files ? text_of(c->files->logDirectory, "path") : std::u16string();
}

std::u16string virtual_machine_c::get_snapshot_directory() {
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  return c && c->files ? text_of(c->files->snapshotDirectory, "path") : std::u16string();
}

std::u16string virtual_machine_c::get_uuid() {
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  return c ? reply_text(c->uuid, "uuid") : std::u16string();
}

std::u16string virtual_machine_c::get_guest_full_name() {
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  return c ? reply_text(c->guestFullName, "guest name") : std::u16string();
}

std::u16string virtual_machine_c::get_guest_host_name() {
  const ns1__GuestInfo* g = _get_vm_guest_info();
  return g ? text_of(g->hostName, "guest host name") : std::u16string();
}

std::u16string virtual_machine_c::get_guest_ip_address() {
  const ns1__GuestInfo* g = _get_vm_guest_info();
  return g ? text_of(g->ipAddress, "guest address") : std::u16string();
}

std::u16string virtual_machine_c::get_host_id() {
  const ns1__VirtualMachineRuntimeInfo* r = _get_vm_runtime_info();
  return r && r->host ? reply_text(r->host->__item, "host id") : std::u16string();
}

// Placement.

std::u16string virtual_machine_c::_first(const std::u16string& id, const std::u16string& type, const char* path,
                                         const char* target) {
  managed_object_s start;
  start.id = id;
  start.type = type;
  object_query_s q;
  q.traversal_path = utf8_to_wstring(path);
  q.target_type = utf8_to_wstring(target);
  std::vector<managed_object_s> found;
  // The query's own answer is not looked at: nothing found is an empty id.
  _vim->get_property_objects(start, q, found);
  return found.empty() ? std::u16string() : found.front().id;
}

std::u16string virtual_machine_c::get_storage() {
  ZKTR_ENTRY("virtual_machine_c::get_storage");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "get_storage: vm reference is not valid!\n");
    return std::u16string();
  }
  return _first(_vm_id, u"VirtualMachine", "datastore", "Datastore");
}

std::u16string virtual_machine_c::get_pool() {
  ZKTR_ENTRY("virtual_machine_c::get_pool");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "get_pool: vm reference is not valid!\n");
    return std::u16string();
  }
  return _first(_vm_id, u"VirtualMachine", "resourcePool", "ResourcePool");
}

// The climbs below are loops where the walk would recurse: a chain of
// parents from the server costs no stack, and one that loops back ends.
constexpr int max_climb = 256;

std::u16string virtual_machine_c::get_computer_resource(const std::u16string& start_id,
                                                        const std::u16string& start_type) {
  ZKTR_ENTRY("virtual_machine_c::get_computer_resource");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "get_computer_resource: vm reference is not valid!\n");
    return std::u16string();
  }
  std::u16string id = start_id, type = start_type;
  if (id.empty()) {
    id = get_pool();
    type = u"ResourcePool";
  }
  for (int i = 0; i < max_climb && !id.empty(); ++i) {
    const std::u16string pool = _first(id, type, "parent", "ResourcePool");
    if (pool.empty()) return _first(id, type, "parent", "ComputeResource");
    id = pool;
    type = u"ResourcePool";
  }
  return std::u16string();
}

std::u16string virtual_machine_c::get_datacenter(const std::u16string& start_id, const std::u16string& start_type) {
  ZKTR_ENTRY("virtual_machine_c::get_datacenter");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "get_datacenter: vm reference is not valid!\n");
    return std::u16string();
  }
  std::u16string id = start_id, type = start_type;
  if (id.empty()) {
    id = _vm_id;
    type = u"VirtualMachine";
  }
  for (int i = 0; i < max_climb; ++i) {
    const std::u16string folder = _first(id, type, "parent", "Folder");
    if (folder.empty()) return std::u16string();
    const std::u16string dc = _first(folder, u"Folder", "parent", "Datacenter");
    if (!dc.empty()) return dc;
    id = folder;
    type = u"Folder";
  }
  return std::u16string();
}

namespace {

ns1__ManagedObjectReference datastore_ref(const std::u16string& id) {
  static const std::string* type = new std::string("Datastore");
  ns1__ManagedObjectReference r;
  r.__item = wstring_to_utf8(id);
  r.type = const_cast<std::string*>(type);
  return r;
}

}  // namespace

bool virtual_machine_c::get_accessible_hosts(std::vector<std::u16string>& hosts) {
  ZKTR_ENTRY("virtual_machine_c::get_accessible_hosts");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "get_accessible_hosts: vm reference is not valid!\n");
    return false;
  }
  const std::u16string storage = get_storage();
  if (storage.empty()) return false;
  std::vector<ns1__ObjectContent*> contents;
  if (!_vim->get_object_content(datastore_ref(storage), {"host"}, contents) || contents.empty() || !contents[0])
    return false;
  if (contents[0]->propSet.empty() || !contents[0]->propSet[0]) {
    ZKTR_PRINT(TR_DEBUG, "get_accessible_hosts: No Storage Contents returned.\n");
    return false;
  }
  auto* mounts = dynamic_cast<ns1__ArrayOfDatastoreHostMount*>(contents[0]->propSet[0]->val);
  if (!mounts) {
    ZKTR_PRINT(TR_DEBUG, "get_accessible_hosts: DataStore host mount is NULL.\n");
    return false;
  }
  for (const ns1__DatastoreHostMount* m : mounts->DatastoreHostMount) {
    if (!m || !m->mountInfo || !m->key) continue;
    // An absent accessible flag counts as accessible here.
    if (m->mountInfo->accessMode == "readWrite" && (!m->mountInfo->accessible || *m->mountInfo->accessible))
      hosts.push_back(reply_text(m->key->__item, "host id"));
  }
  return true;
}

bool virtual_machine_c::get_accessible_storages(std::vector<std::u16string>& storages) {
  ZKTR_ENTRY("virtual_machine_c::get_accessible_storages");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "get_accessible_storages: vm reference is not valid!\n");
    return false;
  }
  const std::vector<std::u16string> hosts{get_host_id()};
  for (const std::u16string& host : hosts) {
    std::vector<managed_object_s> datastores;
    if (!_vim->get_host_storages(host, datastores)) return false;
    const std::string host_utf8 = wstring_to_utf8(host);
    for (const managed_object_s& ds : datastores) {
      std::vector<ns1__ObjectContent*> contents;
      if (!_vim->get_object_content(datastore_ref(ds.id), {"host"}, contents) || contents.empty() || !contents[0]) {
        ZKTR_PRINT(TR_DEBUG, "get_object_content failed for %s\n", wstring_to_utf8(ds.id).c_str());
        continue;
      }
      if (contents[0]->propSet.empty() || !contents[0]->propSet[0]) {
        ZKTR_PRINT(TR_DEBUG, "get_accessible_storages: No Storage Contents returned.\n");
        continue;
      }
      auto* mounts = dynamic_cast<ns1__ArrayOfDatastoreHostMount*>(contents[0]->propSet[0]->val);
      if (!mounts) {
        ZKTR_PRINT(TR_DEBUG, "get_accessible_storages: DataStore host mount is NULL.\n");
        continue;
      }
      for (const ns1__DatastoreHostMount* m : mounts->DatastoreHostMount) {
        if (!m || !m->mountInfo || !m->key || m->key->__item != host_utf8) continue;
        // Here the flag must be present and true.
        if (m->mountInfo->accessMode == "readWrite" && m->mountInfo->accessible && *m->mountInfo->accessible)
          storages.push_back(ds.id);
      }
    }
  }
  return true;
}

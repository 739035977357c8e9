// The server implementations' base: look-ups of machines, pools and
// datastores, the disks of a machine, and machine creation and registration.
#include "vmware/server_impl.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace {

constexpr const char* zero_guid = "{00000000-0000-0000-0000-000000000000}";
constexpr int64_t retry_pause_ms = 1000;

ns1__ManagedObjectReference make_ref(const std::string& type, const std::u16string& id, std::string* type_store) {
  ns1__ManagedObjectReference r;
  r.__item = wstring_to_utf8(id);
  *type_store = type;
  r.type = type_store;
  return r;
}

// A datastore path a caller gave, refused with its line when it could name
// something outside its datastore.
bool checked_path(zktr_entry_c& zktr, const std::u16string& path, const char* what) {
  std::u16string datastore, inside;
  if (parse_datastore_path(path, datastore, inside)) return true;
  ZKTR_PRINT(TR_ERROR, "The %s \"%s\" is not a datastore path \"[datastore] folder/file\"; refused.\n", what,
             wstring_to_utf8(path).c_str());
  return false;
}

}  // namespace

bool is_datastore_relative_path(const std::u16string& inside) {
  if (inside.empty() || inside.front() == u'/') return false;
  if (inside.find(u'\0') != std::u16string::npos || inside.find(u'\\') != std::u16string::npos) return false;
  for (size_t start = 0;;) {
    const size_t slash = inside.find(u'/', start);
    const std::u16string part = inside.substr(start, slash == std::u16string::npos ? slash : slash - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    if (slash == std::u16string::npos) return true;
    start = slash + 1;
  }
}

bool parse_datastore_path(const std::u16string& path, std::u16string& datastore, std::u16string& inside) {
  if (path.size() < 5 || path[0] != u'[') return false;
  const size_t close = path.find(u']');
  if (close == std::u16string::npos || close < 2 || close + 2 >= path.size() || path[close + 1] != u' ' ||
      path[close + 2] == u' ')
    return false;
  const std::u16string name = path.substr(1, close - 1);
  if (name.find_first_of(std::u16string(u"/\\\0", 3)) != std::u16string::npos) return false;
  const std::u16string rest = path.substr(close + 2);
  if (!is_datastore_relative_path(rest)) return false;
  datastore = name;
  inside = rest;
  return true;
}

namespace esx_n {

namespace {

const char* const guest_ids[guest_os_count] = {
    "asianux3_64Guest", "asianux3Guest", "asianux4_64Guest", "asianux4Guest", "darwin64Guest", "darwinGuest",
    "debian4_64Guest", "debian4Guest", "debian5_64Guest", "debian5Guest", "dosGuest", "freebsd64Guest",
    "freebsdGuest", "mandriva64Guest", "mandrivaGuest", "netware4Guest", "netware5Guest", "netware6Guest",
    "nld9Guest", "oesGuest", "openServer5Guest", "openServer6Guest", "os2Guest", "other24xLinux64Guest",
    "other24xLinuxGuest", "other26xLinux64Guest", "other26xLinuxGuest", "otherGuest", "otherGuest64",
    "otherLinux64Guest", "otherLinuxGuest", "redhatGuest", "rhel2Guest", "rhel3_64Guest", "rhel3Guest",
    "rhel4_64Guest", "rhel4Guest", "rhel5_64Guest", "rhel5Guest", "rhel6_64Guest", "rhel6Guest", "sjdsGuest",
    "sles10_64Guest", "sles10Guest", "sles11_64Guest", "sles11Guest", "sles64Guest", "slesGuest",
    "solaris10_64Guest", "solaris10Guest", "solaris6Guest", "solaris7Guest", "solaris8Guest", "solaris9Guest",
    "suse64Guest", "suseGuest", "turboLinux64Guest", "turboLinuxGuest", "ubuntu64Guest", "ubuntuGuest",
    "unixWare7Guest", "win2000AdvServGuest", "win2000ProGuest", "win2000ServGuest", "win31Guest", "win95Guest",
    "win98Guest", "windows7_64Guest", "windows7Guest", "windows7Server64Guest", "windows8_64Guest",
    "windows8Guest", "windows8Server64Guest", "windows9_64Guest", "windows9Guest", "windows9Server64Guest",
    "winLonghorn64Guest", "winLonghornGuest", "winMeGuest", "winNetBusinessGuest", "winNetDatacenter64Guest",
    "winNetDatacenterGuest", "winNetEnterprise64Guest", "winNetEnterpriseGuest", "winNetStandard64Guest",
    "winNetStandardGuest", "winNetWebGuest", "winNTGuest", "winVista64Guest", "winVistaGuest", "winXPHomeGuest",
    "winXPPro64Guest", "winXPProGuest"};

const std::string& task_type() {
  static const std::string* type = new std::string("Task");
  return *type;
}

}  // namespace

const char* guest_id_of(int32_t index) {
  return index >= 0 && index < guest_os_count ? guest_ids[index] : "winNetEnterpriseGuest";
}

bool is_newer_windows(int32_t index) { return index >= 67 && index <= 77; }

// Look-ups.

bool server_impl_c::_get_resource_pools(const std::u16string& pool_id, std::vector<resource_pool_s>& pools) {
  ZKTR_ENTRY("server_impl_c::_get_resource_pools");
  ZKTR_PRINT(TR_DEBUG, "Resource pool name is: %s!\n", wstring_to_utf8(pool_id).c_str());
  std::vector<managed_object_s> found;
  if (!_vim || !_vim->get_rs_pools(pool_id, found)) {
    ZKTR_PRINT(TR_ERROR, "get re pool failed!\n");
    return false;
  }
  for (const managed_object_s& m : found) pools.push_back({m.name, m.id, m.has_child});
  return true;
}

bool server_impl_c::_get_storage(const ns1__ManagedObjectReference& datastore, storage_s& storage) {
  ZKTR_ENTRY("server_impl_c::_get_storage");
  std::vector<ns1__ObjectContent*> contents;
  if (!_vim || !_vim->get_object_content(datastore, {"summary", "info"}, contents) || contents.empty()) {
    ZKTR_PRINT(TR_ERROR, "Get the storage object content failed. Storage ID %s\n", datastore.__item.c_str());
    return false;
  }
  if (!contents[0] || contents[0]->propSet.empty()) {
    ZKTR_PRINT(TR_ERROR, "Get the storage information failed. Storage ID %s\n", datastore.__item.c_str());
    return false;
  }
  storage.id = utf8_to_wstring(datastore.__item);
  for (const ns1__DynamicProperty* p : contents[0]->propSet) {
    if (!p) continue;
    if (auto* s = dynamic_cast<const ns1__DatastoreSummary*>(p->val)) {
      storage.capacity_mb = s->capacity / 1024 / 1024;
      storage.free_mb = s->freeSpace / 1024 / 1024;
      storage.type = reply_text(s->type, "datastore type");
      storage.name = reply_text(s->name, "datastore name");
    } else if (auto* i = dynamic_cast<const ns1__DatastoreInfo*>(p->val)) {
      storage.max_file_size = i->maxFileSize;
    }
  }
  return true;
}

bool server_impl_c::get_virtual_machine_object_id_core(const std::u16string& cfg_path, std::u16string& id) {
  ZKTR_ENTRY("server_impl_c::get_virtual_machine_object_id_core");
  const std::string path = wstring_to_utf8(cfg_path);
  ZKTR_PRINT(TR_NOTE, "Virtual machine configuration path is %s\n", path.c_str());
  id.clear();
  if (path == zero_guid) {
    ZKTR_PRINT(TR_DEBUG, "vm_cfg_path is %s. \n", zero_guid);
    return false;
  }
  if (!checked_path(zktr, cfg_path, "configuration path")) return false;
  ns1__ServiceContent* content = _vim ? _vim->service_content() : nullptr;
  if (!content || !content->searchIndex) {
    ZKTR_PRINT(TR_ERROR, "The session has no search index.\n");
    return false;
  }
  std::vector<managed_object_s> datacenters;
  if (!_vim->get_datacenters(datacenters) || datacenters.empty()) {
    ZKTR_PRINT(TR_ERROR, "no datacenter found\n");
    return false;
  }
  for (const managed_object_s& dc : datacenters) {
    std::string dc_type;
    ns1__ManagedObjectReference dc_ref = make_ref("Datacenter", dc.id, &dc_type);
    ns1__FindByDatastorePathRequestType req;
    req._USCOREthis = content->searchIndex;
    req.datacenter = &dc_ref;
    req.path = path;
    _ns1__FindByDatastorePathResponse resp;
    _vim->prepare_call();
    const int status = _vim->client().FindByDatastorePath(&req, resp);
    const std::u16string found =
        status == SOAP_OK && resp.returnval ? reply_text(resp.returnval->__item, "machine id") : std::u16string();
    // A datacenter whose search fails is passed over without a line.
    _vim->end_call();
    if (!found.empty()) {
      id = found;
      return true;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Virtual machine %s does not exist.\n", path.c_str());
  return false;
}

virtual_machine_c server_impl_c::get_virtual_machine(const std::u16string& cfg_path, int32_t attempts) {
  ZKTR_ENTRY("server_impl_c::get_virtual_machine");
  std::u16string id, datastore, inside;
  bool found = get_virtual_machine_object_id_core(cfg_path, id);
  // A path refused once is refused every time: no retries for it.
  const bool retry = cfg_path == utf8_to_wstring(zero_guid) || parse_datastore_path(cfg_path, datastore, inside);
  for (int32_t made = 1; retry && !found && made < attempts; ++made) {
    plat::sleep_for_ms(retry_pause_ms);
    ZKTR_PRINT(TR_ERROR, "Fail to get virtual machine object id, try again!\n");
    found = get_virtual_machine_object_id_core(cfg_path, id);
  }
  if (!found && attempts > 0)
    ZKTR_PRINT(TR_ERROR, "Fail to get virtual machine object id after %d times!\n", attempts);
  return virtual_machine_c(id, _vim);
}

virtual_machine_c server_impl_c::get_virtual_machine_by_id(const std::u16string& vm_id) {
  return virtual_machine_c(vm_id, _vim);
}

bool server_impl_c::is_vm_registered(const std::u16string& cfg_path) {
  ZKTR_ENTRY("server_impl_c::is_vm_registered");
  const std::string path = wstring_to_utf8(cfg_path);
  if (get_virtual_machine(cfg_path, 0).is_valid()) {
    ZKTR_PRINT(TR_NOTE, "Virtual machine %s is registered.\n", path.c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Virtual machine %s is not registered.\n", path.c_str());
  return false;
}

// Disks of a machine.

bool server_impl_c::_get_available_scsi_port(virtual_machine_c& vm, int32_t needed,
                                             std::multimap<int32_t, int32_t>& ports) {
  ZKTR_ENTRY("server_impl_c::_get_available_scsi_port");
  ports.clear();
  int32_t controllers = 0;
  if (!vm.get_available_scsi_port(ports, controllers)) {
    ZKTR_PRINT(TR_ERROR, "Cannot get available scsi port!\n");
    return false;
  }
  const auto enough = [&] { return int64_t(ports.size()) >= int64_t(needed); };
  if (enough()) return true;
  for (int32_t added = controllers; added < max_scsi_controllers; ++added) {
    if (!vm.add_scsi_controller()) {
      ZKTR_PRINT(TR_ERROR, "Add new SCSI controller failed!\n");
      return false;
    }
    ports.clear();
    int32_t now = 0;
    if (!vm.get_available_scsi_port(ports, now)) {
      ZKTR_PRINT(TR_ERROR, "Get available scsi port failed!\n");
      return false;
    }
    if (enough()) return true;
  }
  ZKTR_PRINT(TR_ERROR, "The disk port is not enough to add the protected disk(s) for this scenario.!\n");
  return false;
}

namespace {

// One disk's device change, the request's parts kept together.
struct disk_change_s {
  ns1__VirtualDiskFlatVer2BackingInfo backing;
  ns1__VirtualDisk disk;
  int32_t controller = 0, unit = 0;
  bool thin = false;
  ns1__VirtualDeviceConfigSpecOperation operation = ns1__VirtualDeviceConfigSpecOperation__add;
  ns1__VirtualDeviceConfigSpecFileOperation file_operation = ns1__VirtualDeviceConfigSpecFileOperation__create;
  ns1__VirtualDeviceConfigSpec change;

  explicit disk_change_s(const std::u16string& path) {
    backing.fileName = wstring_to_utf8(path);
    backing.diskMode = "persistent";
    disk.backing = &backing;
    change.device = &disk;
  }
  void place(int32_t controller_key, int32_t unit_number) {
    controller = controller_key;
    unit = unit_number;
    disk.controllerKey = &controller;
    disk.unitNumber = &unit;
  }
};

// One reconfiguration of vm with these changes and its wait.
bool reconfigure(zktr_entry_c& zktr, vim_c& vim, const virtual_machine_c& vm,
                 const std::vector<std::unique_ptr<disk_change_s>>& changes, const char* wait_text) {
  ns1__VirtualMachineConfigSpec config;
  for (const auto& c : changes) config.deviceChange.push_back(&c->change);
  std::string vm_type;
  ns1__ManagedObjectReference vm_ref = make_ref("VirtualMachine", vm.id(), &vm_type);
  ns1__ReconfigVM_USCORETaskRequestType req;
  req._USCOREthis = &vm_ref;
  req.settings = &config;
  _ns1__ReconfigVM_USCORETaskResponse resp;
  vim.note_invoke(zktr, "ReconfigVM_USCORETask");
  vim.prepare_call();
  const int status = vim.client().ReconfigVM_USCORETask(&req, resp);
  ns1__ManagedObjectReference task;
  task.__item = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  task.type = const_cast<std::string*>(&task_type());
  if (!vim.called(zktr, "ReconfigVM_USCORETask", status)) return false;
  ns1__TaskInfo* info = nullptr;
  if (vim.wait_task_finish(task, info)) return true;
  ZKTR_PRINT(TR_ERROR, "%s\n", wait_text);
  return false;
}

}  // namespace

bool server_impl_c::_add_vs_remove_vmdks_core(const std::u16string& cfg_path,
                                              const std::vector<std::u16string>& disk_paths, bool attach) {
  ZKTR_ENTRY("server_impl_c::_add_vs_remove_vmdks_core");
  if (disk_paths.empty()) return true;
  if (disk_paths.size() > max_disk_paths) {
    ZKTR_PRINT(TR_ERROR, "_add_vs_remove_vmdk_core: The number(%d) of disks is more than the number(%d) supported.\n",
               static_cast<int>(disk_paths.size()), static_cast<int>(max_disk_paths));
    return false;
  }
  for (const std::u16string& p : disk_paths)
    if (!checked_path(zktr, p, "disk path")) return false;
  virtual_machine_c vm = get_virtual_machine(cfg_path, change_attempts);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Virtual machine is not valid!\n");
    return false;
  }
  const std::string vm_path = wstring_to_utf8(cfg_path);
  std::vector<std::unique_ptr<disk_change_s>> changes;
  if (attach) {
    ZKTR_PRINT(TR_NOTE, "Get available SCSI port to add the new disk.\n");
    std::multimap<int32_t, int32_t> ports;
    if (!_get_available_scsi_port(vm, static_cast<int32_t>(disk_paths.size()), ports)) {
      ZKTR_PRINT(TR_ERROR, "_add_vs_remove_vmdk_core: no scsi controller found in this vm\n");
      return false;
    }
    if (ports.empty()) return false;
    auto port = ports.begin();
    for (const std::u16string& p : disk_paths) {
      if (port == ports.end()) return false;
      ZKTR_PRINT(TR_DEBUG, "Virtual machine configuration path %s, attach disk file %s.\n", vm_path.c_str(),
                 wstring_to_utf8(p).c_str());
      ZKTR_PRINT(TR_DEBUG, "SCSI controller key is %d, port number is %d.\n", port->first, port->second);
      auto c = std::make_unique<disk_change_s>(p);
      c->disk.key = -1;
      c->place(port->first, port->second);
      c->change.operation = &c->operation;
      changes.push_back(std::move(c));
      ++port;
    }
  } else {
    for (const std::u16string& p : disk_paths) {
      ZKTR_PRINT(TR_DEBUG, "Virtual machine configuration path %s, detach disk file %s.\n", vm_path.c_str(),
                 wstring_to_utf8(p).c_str());
      ns1__VirtualSCSIController controller;
      ns1__VirtualDisk found;
      if (!vm.get_disk_controller(p, controller, found) || !found.controllerKey || !found.unitNumber) {
        ZKTR_PRINT(TR_ERROR, "no disk controller found in this vm %s!\n", wstring_to_utf8(p).c_str());
        return false;
      }
      // The found disk's fields reach into this read's records: copied now.
      auto c = std::make_unique<disk_change_s>(p);
      c->disk.key = found.key;
      c->place(*found.controllerKey, *found.unitNumber);
      c->operation = ns1__VirtualDeviceConfigSpecOperation__remove;
      c->change.operation = &c->operation;
      changes.push_back(std::move(c));
    }
  }
  return reconfigure(zktr, *_vim, vm, changes, "wait ReconfigVM_USCORETask add or remove vmdk task failed!");
}

bool server_impl_c::_add_vs_remove_multi_vmdks(const std::u16string& cfg_path,
                                               const std::vector<std::u16string>& disk_paths, bool attach) {
  ZKTR_ENTRY("server_impl_c::_add_vs_remove_multi_vmdks");
  if (_add_vs_remove_vmdks_core(cfg_path, disk_paths, attach)) return true;
  // A list refused as it stands is refused every time: no checks, no retries.
  std::u16string datastore, inside;
  if (disk_paths.size() > max_disk_paths ||
      std::any_of(disk_paths.begin(), disk_paths.end(),
                  [&](const std::u16string& p) { return !parse_datastore_path(p, datastore, inside); }))
    return false;
  for (int32_t attempt = 1; attempt < change_attempts; ++attempt) {
    ZKTR_PRINT(TR_DEBUG, "Fail to execute _add_vs_remove_vmdk, check status ... !\n");
    plat::sleep_for_ms(retry_pause_ms);
    virtual_machine_c vm = get_virtual_machine(cfg_path, change_attempts);
    std::vector<std::u16string> have;
    if (!vm.is_valid() || !vm.get_disk_files(have)) {
      // A check that fails tells nothing: this try counts as failed.
      ZKTR_PRINT(TR_ERROR, "The disks of the virtual machine cannot be read; the try counts as failed.\n");
      continue;
    }
    std::vector<std::u16string> remaining;
    for (const std::u16string& p : disk_paths) {
      const bool there = std::find(have.begin(), have.end(), p) != have.end();
      if (attach && there) {
        ZKTR_PRINT(TR_DEBUG, "Check status done: The virtual disk has been attached. Return.\n");
      } else if (!attach && !there) {
        ZKTR_PRINT(TR_DEBUG, "Check status done: The virtual disk has been detached. Return.\n");
      } else {
        remaining.push_back(p);
      }
    }
    ZKTR_PRINT(TR_ERROR, "Fail to add or remove vmdk, try again!\n");
    if (_add_vs_remove_vmdks_core(cfg_path, remaining, attach)) return true;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to add or remove virtual disk after %d times!\n", change_attempts);
  return false;
}

bool server_impl_c::_add_vs_remove_vmdk(const std::u16string& cfg_path, const std::u16string& disk_path,
                                        bool attach) {
  ZKTR_ENTRY("server_impl_c::_add_vs_remove_vmdk");
  return _add_vs_remove_multi_vmdks(cfg_path, {disk_path}, attach);
}

std::u16string server_impl_c::_create_vs_delete_vmdk_for_vc(const std::u16string& cfg_path,
                                                            const std::u16string& disk_path, bool create,
                                                            uint64_t size_mb, bool thin) {
  ZKTR_ENTRY("server_impl_c::_create_vs_delete_vmdk_for_vc");
  ZKTR_PRINT(TR_DEBUG, "Virtual machine configuration path %s, disk file path %s, size %lld(MB), property %s.\n",
             wstring_to_utf8(cfg_path).c_str(), wstring_to_utf8(disk_path).c_str(),
             static_cast<long long>(size_mb), thin ? "Thin" : "Not thin");
  if (!checked_path(zktr, disk_path, "disk path")) return std::u16string();
  // A size whose kilobytes leave the request's range is no size.
  if (create && size_mb > uint64_t(INT64_MAX) / 1024) {
    ZKTR_PRINT(TR_ERROR, "The disk size %llu MB is out of range; refused.\n", static_cast<unsigned long long>(size_mb));
    return std::u16string();
  }
  virtual_machine_c vm = get_virtual_machine(cfg_path, change_attempts);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Virtual machine is not valid!\n");
    return std::u16string();
  }
  std::vector<std::unique_ptr<disk_change_s>> changes;
  changes.push_back(std::make_unique<disk_change_s>(disk_path));
  disk_change_s& c = *changes.front();
  c.thin = thin;
  c.backing.thinProvisioned = &c.thin;
  if (create) {
    std::multimap<int32_t, int32_t> ports;
    if (!_get_available_scsi_port(vm, 1, ports)) {
      ZKTR_PRINT(TR_ERROR, "_create_vs_delete_vmdk_for_vc: no scsi controller found in this vm\n");
      return std::u16string();
    }
    if (ports.empty()) {
      ZKTR_PRINT(TR_ERROR, "_create_vs_delete_vmdk_for_vc: no avaliable port found for attach disk\n");
      return std::u16string();
    }
    c.disk.key = -1;
    c.place(ports.begin()->first, ports.begin()->second);
    c.disk.capacityInKB = static_cast<int64_t>(size_mb * 1024);
  } else {
    c.file_operation = ns1__VirtualDeviceConfigSpecFileOperation__destroy;
  }
  ZKTR_PRINT(TR_DEBUG, "Virtual machine available SCSI controller key %d, Port %d.\n", c.controller, c.unit);
  // A file operation alone: the disk is made or removed, not left attached.
  c.change.fileOperation = &c.file_operation;
  if (!reconfigure(zktr, *_vim, vm, changes, "wait ReconfigVM_USCORETask create or delete vmdk task failed!"))
    return std::u16string();
  return disk_path;
}

// Creation and registration.

bool server_impl_c::_vm_folder(const std::u16string& dc_id, managed_object_s& folder) {
  return _vim && _vim->_get_dc_folder(dc_id, u"vmFolder", folder);
}

std::u16string server_impl_c::_choose_pool(zktr_entry_c& zktr, const std::u16string& pool_id,
                                           const std::u16string& dc_id, const std::u16string& compute_id,
                                           const char* failure) {
  bool exists = false;
  if (!pool_id.empty()) {
    std::string type;
    const ns1__ManagedObjectReference pool = make_ref("ResourcePool", pool_id, &type);
    // A query that fails counts as a pool that is not there.
    if (!_vim->is_object_exist(pool, exists)) exists = false;
  }
  if (exists) return pool_id;
  ZKTR_PRINT(TR_DEBUG, "Resource pool %s does not exist in datacenter %s.\n", wstring_to_utf8(pool_id).c_str(),
             wstring_to_utf8(dc_id).c_str());
  std::vector<managed_object_s> pools;
  if (!_vim->get_computer_rs_resource_pools(compute_id, false, pools) || pools.empty() || pools.front().id.empty()) {
    ZKTR_PRINT(TR_ERROR, "%s\n", failure);
    return std::u16string();
  }
  ZKTR_PRINT(TR_DEBUG, "Use default resource pool %s.\n", wstring_to_utf8(pools.front().id).c_str());
  return pools.front().id;
}

std::u16string server_impl_c::create_vm(const std::u16string& name, const std::u16string& dc_id,
                                        const std::u16string& compute_id, const std::u16string& pool_id,
                                        const std::u16string& datastore_id, const std::u16string& cfg_path,
                                        int32_t guest_os) {
  ZKTR_ENTRY("server_impl_c::create_vm");
  if (!is_datastore_relative_path(cfg_path)) {
    ZKTR_PRINT(TR_ERROR, "The configuration path \"%s\" is not a path inside a datastore; refused.\n",
               wstring_to_utf8(cfg_path).c_str());
    return std::u16string();
  }
  managed_object_s folder;
  if (!_vm_folder(dc_id, folder)) {
    ZKTR_PRINT(TR_ERROR, "Create VM: Get DC vm folder failed!\n");
    return std::u16string();
  }
  std::string folder_type;
  const ns1__ManagedObjectReference folder_ref = make_ref(wstring_to_utf8(folder.type), folder.id, &folder_type);
  const std::u16string pool =
      _choose_pool(zktr, pool_id, dc_id, compute_id, "Create VM: Get computer resource pool failed!");
  if (pool.empty()) return std::u16string();
  return _create_vm(name, pool, datastore_id, cfg_path, guest_os, folder_ref);
}

std::u16string server_impl_c::_create_vm(const std::u16string& name, const std::u16string& pool_id,
                                         const std::u16string& datastore_id, const std::u16string& cfg_path,
                                         int32_t guest_os, const ns1__ManagedObjectReference& folder) {
  ZKTR_ENTRY("server_impl_c::_create_vm");
  ZKTR_PRINT(TR_DEBUG, "Virtual machine name %s, Resource pool %s, Storage %s, vm config path %s.\n",
             wstring_to_utf8(name).c_str(), wstring_to_utf8(pool_id).c_str(), wstring_to_utf8(datastore_id).c_str(),
             wstring_to_utf8(cfg_path).c_str());
  if (!_vim) return std::u16string();
  std::string guest = guest_id_of(guest_os);
  std::string ds_type;
  const ns1__ManagedObjectReference ds = make_ref("Datastore", datastore_id, &ds_type);
  std::vector<ns1__ObjectContent*> contents;
  if (!_vim->get_object_content(ds, {"name"}, contents) || contents.empty() || !contents[0] ||
      contents[0]->propSet.empty() || !contents[0]->propSet[0])
    return std::u16string();
  auto* ds_name = dynamic_cast<const xsd__string_*>(contents[0]->propSet[0]->val);
  const std::u16string datastore = ds_name ? reply_text(ds_name->__item, "datastore name") : std::u16string();
  // The server's name goes into the path as well: one that could leave the
  // datastore's brackets is not used.
  std::u16string parsed_ds, inside;
  const std::u16string vm_path = u"[" + datastore + u"] " + cfg_path;
  if (!parse_datastore_path(vm_path, parsed_ds, inside) || parsed_ds != datastore) {
    ZKTR_PRINT(TR_ERROR, "The datastore name \"%s\" cannot name a path; refused.\n", wstring_to_utf8(datastore).c_str());
    return std::u16string();
  }
  std::string vm_name = wstring_to_utf8(name);
  ns1__VirtualMachineFileInfo files;
  std::string path_name = wstring_to_utf8(vm_path);
  files.vmPathName = &path_name;
  ns1__VirtualLsiLogicController lsi;
  ns1__VirtualLsiLogicSASController sas;
  const bool newer = is_newer_windows(guest_os);
  ns1__VirtualSCSIController& controller = newer ? static_cast<ns1__VirtualSCSIController&>(sas) : lsi;
  controller.key = -1;
  controller.busNumber = 0;
  controller.sharedBus = ns1__VirtualSCSISharing__noSharing;
  ns1__VirtualDeviceConfigSpecOperation add = ns1__VirtualDeviceConfigSpecOperation__add;
  ns1__VirtualDeviceConfigSpec controller_change;
  controller_change.operation = &add;
  controller_change.device = &controller;
  ns1__VirtualMachineVideoCard video;
  LONG64 video_kb = 65536;
  video.videoRamSizeInKB = &video_kb;
  ns1__VirtualDeviceConfigSpec video_change;
  video_change.operation = &add;
  video_change.device = &video;
  ns1__VirtualMachineConfigSpec config;
  config.name = &vm_name;
  config.guestId = &guest;
  config.files = &files;
  config.deviceChange.push_back(&controller_change);
  if (newer) config.deviceChange.push_back(&video_change);
  std::string pool_type;
  ns1__ManagedObjectReference pool = make_ref("ResourcePool", pool_id, &pool_type);
  ns1__ManagedObjectReference target = folder;
  ns1__CreateVM_USCORETaskRequestType req;
  req._USCOREthis = &target;
  req.config = &config;
  req.pool = &pool;
  _ns1__CreateVM_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "CreateVM_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().CreateVM_USCORETask(&req, resp);
  ns1__ManagedObjectReference task;
  task.__item = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  task.type = const_cast<std::string*>(&task_type());
  if (!_vim->called(zktr, "CreateVM_USCORETask", status)) return std::u16string();
  ns1__TaskInfo* info = nullptr;
  if (!_vim->wait_task_finish(task, info)) {
    ZKTR_PRINT(TR_ERROR, "wait CreateVM_USCORETask task failed!\n");
    return std::u16string();
  }
  if (!info) {
    ZKTR_PRINT(TR_ERROR, "Could not get the object task info of CreateVM_USCORETask.\n");
    return std::u16string();
  }
  auto* made = dynamic_cast<const ns1__ManagedObjectReference*>(info->result);
  const std::u16string vm_id = made ? reply_text(made->__item, "machine id") : std::u16string();
  if (vm_id.empty()) {
    ZKTR_PRINT(TR_ERROR, "Could not get the virtual machine object of CreateVM_USCORETask.\n");
    return std::u16string();
  }
  virtual_machine_c vm(vm_id, _vim);
  return vm.get_vm_path_name();
}

bool server_impl_c::register_vm(const std::u16string& name, const std::u16string& dc_id,
                                const std::u16string& compute_id, const std::u16string& cfg_path,
                                const std::u16string& pool_id) {
  ZKTR_ENTRY("server_impl_c::register_vm");
  if (!checked_path(zktr, cfg_path, "configuration path")) return false;
  if (_register_vm_core(name, dc_id, compute_id, cfg_path, pool_id)) return true;
  for (int32_t attempt = 1; attempt < change_attempts; ++attempt) {
    ZKTR_PRINT(TR_DEBUG, "Fail to execute _register_vm_core, check status ... !\n");
    plat::sleep_for_ms(retry_pause_ms);
    if (is_vm_registered(cfg_path)) {
      ZKTR_PRINT(TR_DEBUG, "Check status done: The vm has been registered. Return.\n");
      return true;
    }
    ZKTR_PRINT(TR_ERROR, "Fail to register vm, try again!\n");
    if (_register_vm_core(name, dc_id, compute_id, cfg_path, pool_id)) return true;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to register vm after %d times!\n", change_attempts);
  return false;
}

bool server_impl_c::_register_vm_core(const std::u16string& name, const std::u16string& dc_id,
                                      const std::u16string& compute_id, const std::u16string& cfg_path,
                                      const std::u16string& pool_id) {
  ZKTR_ENTRY("server_impl_c::_register_vm_core");
  const std::string vm_name = wstring_to_utf8(name);
  ZKTR_PRINT(TR_DEBUG,
             "Virtual machine name %s, datacenter %s, computer resources %s, vm config path %s, resource_pool %s.\n",
             vm_name.c_str(), wstring_to_utf8(dc_id).c_str(), wstring_to_utf8(compute_id).c_str(),
             wstring_to_utf8(cfg_path).c_str(), wstring_to_utf8(pool_id).c_str());
  if (!checked_path(zktr, cfg_path, "configuration path")) return false;
  managed_object_s folder;
  if (!_vm_folder(dc_id, folder)) {
    ZKTR_PRINT(TR_ERROR, "Register VM: Get DC vm folder failed!\n");
    return false;
  }
  std::string folder_type;
  ns1__ManagedObjectReference target = make_ref(wstring_to_utf8(folder.type), folder.id, &folder_type);
  const std::u16string pool_chosen =
      _choose_pool(zktr, pool_id, dc_id, compute_id, "Register VM: Get resource pool failed!");
  if (pool_chosen.empty()) return false;
  std::string pool_type;
  ns1__ManagedObjectReference pool = make_ref("ResourcePool", pool_chosen, &pool_type);
  std::string name_text = vm_name;
  ns1__RegisterVM_USCORETaskRequestType req;
  req._USCOREthis = &target;
  req.path = wstring_to_utf8(cfg_path);
  req.name = &name_text;
  req.asTemplate = false;
  req.pool = &pool;
  _ns1__RegisterVM_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "RegisterVM_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().RegisterVM_USCORETask(&req, resp);
  ns1__ManagedObjectReference task;
  task.__item = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  task.type = const_cast<std::string*>(&task_type());
  if (!_vim->called(zktr, "RegisterVM_USCORETask", status)) return false;
  ns1__TaskInfo* info = nullptr;
  if (_vim->wait_task_finish(task, info)) return true;
  if (info && info->state == ns1__TaskInfoState__error && info->error &&
      dynamic_cast<const ns1__AlreadyExists*>(info->error->fault)) {
    ZKTR_PRINT(TR_DEBUG, "the vm %s already exists!\n", vm_name.c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "wait RegisterVM_USCORETask task failed!\n");
  return false;
}

}  // namespace esx_n

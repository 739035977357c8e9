// The virtual-machine handle: its property readers, hardware and file lists,
// and where the machine lives in the inventory.
#include "vmware/virtual_machine.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "platform/clock.h"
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

// Power, configuration and life cycle.

namespace {

const std::string& task_type() {
  static const std::string* type = new std::string("Task");
  return *type;
}

// What a failed call was answered with.
struct fault_of_s {
  bool record = false;  // the server sent a fault
  bool invalid_power = false, in_progress = false;
  std::string text;
};

fault_of_s fault_of(vim_c& vim, int status) {
  fault_of_s f;
  struct soap* soap = vim.client().soap;
  if ((status == SOAP_FAULT || status == SOAP_CLI_FAULT || status == SOAP_SVR_FAULT) && soap->fault) {
    f.record = true;
    if (soap->fault->faultstring) f.text = soap->fault->faultstring;
    if (const SOAP_ENV__Detail* d = soap->fault->detail) {
      f.invalid_power = d->ns1__InvalidPowerStateFault != nullptr;
      f.in_progress = d->ns1__TaskInProgressFault != nullptr;
    }
  }
  return f;
}

// The unit numbers 0 to 15 of one SCSI controller.
constexpr int32_t scsi_units = 16;

bool is_scsi_kind(const ns1__VirtualDevice* d) {
  switch (d->soap_type()) {
    case SOAP_TYPE_ns1__ParaVirtualSCSIController:
    case SOAP_TYPE_ns1__VirtualBusLogicController:
    case SOAP_TYPE_ns1__VirtualLsiLogicController:
    case SOAP_TYPE_ns1__VirtualLsiLogicSASController:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool virtual_machine_c::_wait(zktr_entry_c& zktr, const std::string& task, const char* wait_text,
                              ns1__TaskInfo** info) {
  ns1__ManagedObjectReference ref;
  ref.__item = task;
  ref.type = const_cast<std::string*>(&task_type());
  ns1__TaskInfo* got = nullptr;
  const bool ok = _vim->wait_task_finish(ref, got);
  if (info) *info = got;
  if (!ok) ZKTR_PRINT(TR_ERROR, "%s\n", wait_text);
  return ok;
}

template <class Req, class Resp>
bool virtual_machine_c::_machine_task(zktr_entry_c& zktr, const char* name, const char* op,
                                      int (VimBindingProxy::*call)(Req*, Resp&), const char* wait_text) {
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "%s: vm reference is not valid!\n", name);
    return false;
  }
  Req req;
  req._USCOREthis = &_vm_ref;
  Resp resp;
  _vim->note_invoke(zktr, op);
  _vim->prepare_call();
  const int status = (_vim->client().*call)(&req, resp);
  const std::string task = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  if (!_vim->called(zktr, op, status)) return false;
  return _wait(zktr, task, wait_text);
}

bool virtual_machine_c::_reconfig(zktr_entry_c& zktr, ns1__VirtualMachineConfigSpec& reconfig, const char* wait_text) {
  ns1__ReconfigVM_USCORETaskRequestType req;
  req._USCOREthis = &_vm_ref;
  req.settings = &reconfig;
  _ns1__ReconfigVM_USCORETaskResponse resp;
  _vim->prepare_call();
  const int status = _vim->client().ReconfigVM_USCORETask(&req, resp);
  const std::string task = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  if (!_vim->called(zktr, "ReconfigVM_USCORETask", status)) return false;
  return _wait(zktr, task, wait_text);
}

void scsi_free_ports(const std::vector<ns1__VirtualDevice*>& devices, std::multimap<int32_t, int32_t>& ports,
                     int32_t& controllers) {
  controllers = 0;
  for (const ns1__VirtualDevice* d : devices) {
    auto* controller = d ? dynamic_cast<const ns1__VirtualSCSIController*>(d) : nullptr;
    if (!controller) continue;
    ++controllers;
    bool taken[scsi_units] = {};
    auto take = [&](const int32_t* unit) {
      if (unit && *unit >= 0 && *unit < scsi_units) taken[*unit] = true;
    };
    take(controller->scsiCtlrUnitNumber);
    for (const ns1__VirtualDevice* disk : devices)
      if (disk && dynamic_cast<const ns1__VirtualDisk*>(disk) && disk->controllerKey &&
          *disk->controllerKey == controller->key)
        take(disk->unitNumber);
    for (int32_t u = 0; u < scsi_units; ++u)
      if (!taken[u]) ports.emplace(controller->key, u);
  }
}

bool virtual_machine_c::get_available_scsi_port(std::multimap<int32_t, int32_t>& ports, int32_t& controllers) {
  ZKTR_ENTRY("virtual_machine_c::get_available_scsi_port");
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c || !c->hardware) return false;
  scsi_free_ports(c->hardware->device, ports, controllers);
  return true;
}

int32_t virtual_machine_c::get_free_disk_num() {
  ZKTR_ENTRY("virtual_machine_c::get_free_disk_num");
  std::multimap<int32_t, int32_t> ports;
  int32_t controllers = 0;
  if (!get_available_scsi_port(ports, controllers)) {
    ZKTR_PRINT(TR_ERROR, "Cannot get available scsi port!\n");
    return 0;
  }
  // A server that lists more controllers than a machine can have leaves none to add.
  const int64_t addable = std::max<int64_t>(0, max_scsi_controllers - int64_t(controllers));
  return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t(ports.size()) + (scsi_units - 1) * addable));
}

bool virtual_machine_c::get_disk_controller(const std::u16string& file_name, ns1__VirtualSCSIController& controller,
                                            ns1__VirtualDisk& disk) {
  ZKTR_ENTRY("virtual_machine_c::get_disk_controller");
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c || !c->hardware) return false;
  const ns1__VirtualDisk* found = nullptr;
  for (const ns1__VirtualDevice* d : c->hardware->device) {
    auto* k = d ? dynamic_cast<const ns1__VirtualDisk*>(d) : nullptr;
    if (!k || !k->backing || k->backing->soap_type() != SOAP_TYPE_ns1__VirtualDiskFlatVer2BackingInfo) continue;
    if (utf8_to_wstring(static_cast<const ns1__VirtualDiskFlatVer2BackingInfo*>(k->backing)->fileName) == file_name) {
      found = k;
      break;
    }
  }
  if (found && found->controllerKey) {
    for (const ns1__VirtualDevice* d : c->hardware->device) {
      auto* s = d ? dynamic_cast<const ns1__VirtualSCSIController*>(d) : nullptr;
      if (s && s->key == *found->controllerKey) {
        disk = *found;
        controller = *s;
        return true;
      }
    }
  }
  ZKTR_PRINT(TR_ERROR, "Disk controller is not found!\n");
  return false;
}

bool virtual_machine_c::add_scsi_controller() {
  ZKTR_ENTRY("virtual_machine_c::add_scsi_controller");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "add_scsi_controller: vm reference is not valid!\n");
    return false;
  }
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c || !c->hardware) return false;
  int32_t count = 0;
  bool lsi = false, bus_logic = false, sas = false, para = false;
  for (const ns1__VirtualDevice* d : c->hardware->device) {
    if (!d || !is_scsi_kind(d)) continue;
    ++count;
    lsi |= d->soap_type() == SOAP_TYPE_ns1__VirtualLsiLogicController;
    bus_logic |= d->soap_type() == SOAP_TYPE_ns1__VirtualBusLogicController;
    sas |= d->soap_type() == SOAP_TYPE_ns1__VirtualLsiLogicSASController;
    para |= d->soap_type() == SOAP_TYPE_ns1__ParaVirtualSCSIController;
  }
  if (count >= max_scsi_controllers) {
    ZKTR_PRINT(TR_ERROR, "SCSI controller already reach the max number, cannot add new controller.\n");
    return false;
  }
  ns1__VirtualLsiLogicController lsi_c;
  ns1__VirtualBusLogicController bus_c;
  ns1__VirtualLsiLogicSASController sas_c;
  ns1__ParaVirtualSCSIController para_c;
  ns1__VirtualSCSIController* added = lsi         ? static_cast<ns1__VirtualSCSIController*>(&lsi_c)
                                      : bus_logic ? static_cast<ns1__VirtualSCSIController*>(&bus_c)
                                      : sas       ? static_cast<ns1__VirtualSCSIController*>(&sas_c)
                                      : para      ? static_cast<ns1__VirtualSCSIController*>(&para_c)
                                                  : static_cast<ns1__VirtualSCSIController*>(&lsi_c);
  added->key = -1;
  added->busNumber = count;
  added->sharedBus = ns1__VirtualSCSISharing__noSharing;
  ns1__VirtualDeviceConfigSpecOperation op = ns1__VirtualDeviceConfigSpecOperation__add;
  ns1__VirtualDeviceConfigSpec change;
  change.operation = &op;
  change.device = added;
  ns1__VirtualMachineConfigSpec reconfig;
  reconfig.deviceChange.push_back(&change);
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask add SCSI controller failed!");
}

bool virtual_machine_c::power_on() {
  ZKTR_ENTRY("virtual_machine_c::power_on");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "power_on: vm reference is not valid!\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "virtual_machine_c::power_on, try to get old uuid in config\n");
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "failed to get oriConfig\n");
    return false;
  }
  const std::string location = c->locationId ? *c->locationId : std::string();
  ZKTR_PRINT(TR_DEBUG, "uuid %s, instanceUuid %s, locationId %s\n", c->uuid.c_str(),
             c->instanceUuid ? c->instanceUuid->c_str() : "", location.c_str());
  if (!location.empty()) {
    ZKTR_PRINT(TR_DEBUG, "locationId not empty, need set it to empty\n");
    std::string empty;
    ns1__VirtualMachineConfigSpec reconfig;
    reconfig.locationId = &empty;
    ZKTR_PRINT(TR_DEBUG, "Invoke ReconfigVM_USCORETask API!\n");
    if (!_reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask clear locationId failed!")) return false;
  }
  return _machine_task(zktr, "power_on", "PowerOnVM_USCORETask", &VimBindingProxy::PowerOnVM_USCORETask,
                       "wait PowerOnVM_USCORETask task failed!");
}

bool virtual_machine_c::power_off() {
  ZKTR_ENTRY("virtual_machine_c::power_off");
  if (get_power_state() == 1) return true;
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "power_off: vm reference is not valid!\n");
    return false;
  }
  ns1__PowerOffVM_USCORETaskRequestType req;
  req._USCOREthis = &_vm_ref;
  _ns1__PowerOffVM_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "PowerOffVM_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().PowerOffVM_USCORETask(&req, resp);
  if (status != SOAP_OK) {
    const fault_of_s f = fault_of(*_vim, status);
    if (f.record && f.invalid_power) {
      ZKTR_PRINT(TR_DEBUG, "%s\n", f.text.c_str());
      _vim->end_call();
      return true;
    }
    if (!f.record) {
      ZKTR_PRINT(TR_ERROR, "PowerOffVM failed. Unknown error %d!\n", status);
      _vim->end_call();
      return false;
    }
    return _vim->called(zktr, "PowerOffVM_USCORETask", status);
  }
  const std::string task = resp.returnval ? resp.returnval->__item : std::string();
  _vim->end_call();
  return _wait(zktr, task, "wait PowerOffVM_USCORETask task failed!");
}

bool virtual_machine_c::_shutdown() {
  ZKTR_ENTRY("virtual_machine_c::_shutdown");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "_shutdown: vm reference is not valid!\n");
    return false;
  }
  ns1__ShutdownGuestRequestType req;
  req._USCOREthis = &_vm_ref;
  _ns1__ShutdownGuestResponse resp;
  _vim->note_invoke(zktr, "ShutdownGuest");
  _vim->prepare_call();
  const int status = _vim->client().ShutdownGuest(&req, resp);
  if (status == SOAP_OK) {
    _vim->end_call();
    return true;
  }
  const fault_of_s f = fault_of(*_vim, status);
  if (f.record && (f.invalid_power || f.in_progress)) {
    ZKTR_PRINT(TR_DEBUG, "%s\n", f.text.c_str());
    _vim->end_call();
    return true;
  }
  if (!f.record) {
    ZKTR_PRINT(TR_ERROR, "ShutdownGuest failed. Unknown error %d!\n", status);
    _vim->end_call();
    return false;
  }
  return _vim->called(zktr, "ShutdownGuest", status);
}

bool virtual_machine_c::shutdown() {
  ZKTR_ENTRY("virtual_machine_c::shutdown");
  if (!_shutdown()) return false;
  for (int remaining = 300; remaining > 0; remaining -= 5) {
    if (get_power_state() == 1) break;
    ZKTR_PRINT(TR_DEBUG, "Waiting for the virtual machine shutdown. Remaining checking times %d every 5 seconds.\n",
               remaining);
    plat::sleep_for_ms(5000);
  }
  if (get_power_state() != 1) return false;
  ZKTR_PRINT(TR_DEBUG, "Shutdown virtual machine successfully.\n");
  return true;
}

bool virtual_machine_c::suspend() {
  ZKTR_ENTRY("virtual_machine_c::suspend");
  return _machine_task(zktr, "suspend", "SuspendVM_USCORETask", &VimBindingProxy::SuspendVM_USCORETask,
                       "wait SuspendVM_USCORETask task failed!");
}

bool virtual_machine_c::reset() {
  ZKTR_ENTRY("virtual_machine_c::reset");
  return _machine_task(zktr, "reset", "ResetVM_USCORETask", &VimBindingProxy::ResetVM_USCORETask,
                       "wait ResetVM_USCORETask task failed!");
}

bool virtual_machine_c::destroy() {
  ZKTR_ENTRY("virtual_machine_c::destroy");
  return _machine_task(zktr, "destroy", "Destroy_USCORETask", &VimBindingProxy::Destroy_USCORETask,
                       "wait Destroy_USCORETask failed!");
}

bool virtual_machine_c::rename(const std::u16string& name) {
  ZKTR_ENTRY("virtual_machine_c::rename");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "rename: vm reference is not valid!\n");
    return false;
  }
  std::string utf8 = wstring_to_utf8(name);
  ns1__VirtualMachineConfigSpec reconfig;
  reconfig.name = &utf8;
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask rename task failed!");
}

bool virtual_machine_c::set_cpu_core(int32_t count) {
  ZKTR_ENTRY("virtual_machine_c::set_cpu_core");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "set_cpu_core: vm reference is not valid!\n");
    return false;
  }
  int cpus = count;
  ns1__VirtualMachineConfigSpec reconfig;
  reconfig.numCPUs = &cpus;
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask set cpu core task failed!");
}

bool virtual_machine_c::set_memory_size(int64_t mb) {
  ZKTR_ENTRY("virtual_machine_c::set_memory_size");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "set_memory_size: vm reference is not valid!\n");
    return false;
  }
  LONG64 memory = mb;
  ns1__VirtualMachineConfigSpec reconfig;
  reconfig.memoryMB = &memory;
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask set memory size task failed!");
}

bool virtual_machine_c::config_vm(const virtualization::vm_settings_s& settings) {
  ZKTR_ENTRY("virtual_machine_c::config_vm");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "config_vm: vm reference is not valid!\n");
    return false;
  }
  int cpus = settings.processors;
  LONG64 memory = settings.memory_mb;
  std::string efi = "efi";
  ns1__VirtualMachineConfigSpec reconfig;
  reconfig.numCPUs = &cpus;
  reconfig.memoryMB = &memory;
  if (settings.firmware == 1) {
    ZKTR_PRINT(TR_DEBUG, "Need config the BIOS as UEFI.\n");
    if (_vim->is_uefi_supported(settings.host_id)) reconfig.firmware = &efi;
  }
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask set VM configuration task failed!");
}

bool virtual_machine_c::unregister() {
  ZKTR_ENTRY("virtual_machine_c::unregister");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "unregister: vm reference is not valid!\n");
    return false;
  }
  ns1__UnregisterVMRequestType req;
  req._USCOREthis = &_vm_ref;
  _ns1__UnregisterVMResponse resp;
  _vim->note_invoke(zktr, "UnregisterVM");
  _vim->prepare_call();
  return _vim->called(zktr, "UnregisterVM", _vim->client().UnregisterVM(&req, resp));
}

// Snapshots.

namespace {

const std::string& snapshot_type() {
  static const std::string* type = new std::string("VirtualMachineSnapshot");
  return *type;
}

ns1__ManagedObjectReference snapshot_ref_from(const std::string& value) {
  ns1__ManagedObjectReference r;
  r.__item = value;
  r.type = const_cast<std::string*>(&snapshot_type());
  return r;
}

// ctime's form, local time with its newline; empty for a time it cannot write.
std::u16string create_time_text(time_t t) {
  char buf[64];
  return ctime_r(&t, buf) ? utf8_to_wstring(buf) : std::u16string();
}

}  // namespace

bool snapshot_tree_from(const std::vector<ns1__VirtualMachineSnapshotTree*>& roots, csnapshot_tree& top) {
  ZKTR_ENTRY("snapshot_tree_from");
  top = csnapshot_tree();
  // Depth first with a stack of its own: the server's nesting costs no call depth.
  struct frame_s {
    const ns1__VirtualMachineSnapshotTree* node;
    csnapshot_tree* parent;
    int depth;
  };
  std::vector<frame_s> stack;
  for (auto r = roots.rbegin(); r != roots.rend(); ++r) stack.push_back({*r, &top, 1});
  size_t nodes = 0;
  while (!stack.empty()) {
    const frame_s f = stack.back();
    stack.pop_back();
    if (!f.node) continue;
    if (f.depth > max_snapshot_depth || ++nodes > max_snapshot_nodes) {
      ZKTR_PRINT(TR_ERROR, "The server's snapshot tree is deeper than %d levels or has more than %zu snapshots; "
                           "refused.\n", max_snapshot_depth, max_snapshot_nodes);
      top = csnapshot_tree();
      return false;
    }
    csnapshot_tree rec;
    rec.id = f.node->id ? utf8_to_wstring(std::to_string(*f.node->id)) : std::u16string();
    rec.name = reply_text(f.node->name, "snapshot name");
    rec.description = reply_text(f.node->description, "snapshot description");
    rec.create_time = create_time_text(f.node->createTime);
    if (f.node->snapshot) rec.snapshot_ref = f.node->snapshot->__item.substr(0, max_reply_text);
    f.parent->children.push_back(std::move(rec));
    csnapshot_tree* self = &f.parent->children.back();
    // Room for every child at once: the frames below point into this vector.
    self->children.reserve(std::min(f.node->childSnapshotList.size(), max_snapshot_nodes));
    for (auto c = f.node->childSnapshotList.rbegin(); c != f.node->childSnapshotList.rend(); ++c)
      stack.push_back({*c, self, f.depth + 1});
  }
  return true;
}

bool find_snapshot_id(const csnapshot_tree& tree, const std::string& ref, std::u16string& id) {
  std::vector<const csnapshot_tree*> stack{&tree};
  while (!stack.empty()) {
    const csnapshot_tree* t = stack.back();
    stack.pop_back();
    if (!t->snapshot_ref.empty() && t->snapshot_ref == ref) {
      id = t->id;
      return true;
    }
    for (auto c = t->children.rbegin(); c != t->children.rend(); ++c) stack.push_back(&*c);
  }
  return false;
}

std::string find_snapshot_reference(const csnapshot_tree& tree, const std::u16string& id) {
  std::string found;
  std::vector<const csnapshot_tree*> stack{&tree};
  while (!stack.empty()) {
    const csnapshot_tree* t = stack.back();
    stack.pop_back();
    if (!t->snapshot_ref.empty() && t->id == id) found = t->snapshot_ref;
    for (auto c = t->children.rbegin(); c != t->children.rend(); ++c) stack.push_back(&*c);
  }
  return found;
}

bool virtual_machine_c::_get_snapshot_disks(const std::string& snapshot_ref, std::vector<std::u16string>& disks) {
  ZKTR_ENTRY("virtual_machine_c::_get_snapshot_disks");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "_get_snapshot_disks: vm reference is not valid!\n");
    return false;
  }
  std::vector<ns1__ObjectContent*> contents;
  if (!_vim->get_object_content(snapshot_ref_from(snapshot_ref), {"config"}, contents) || contents.empty() ||
      !contents[0] || contents[0]->propSet.empty() || !contents[0]->propSet[0])
    return false;
  auto* c = dynamic_cast<const ns1__VirtualMachineConfigInfo*>(contents[0]->propSet[0]->val);
  if (!c || !c->hardware) return false;
  for (const ns1__VirtualDevice* d : c->hardware->device)
    if (d && dynamic_cast<const ns1__VirtualDisk*>(d) && d->backing &&
        d->backing->soap_type() == SOAP_TYPE_ns1__VirtualDiskFlatVer2BackingInfo)
      disks.push_back(
          reply_text(static_cast<const ns1__VirtualDiskFlatVer2BackingInfo*>(d->backing)->fileName, "disk file"));
  return true;
}

void virtual_machine_c::_update_snapshot_list() {
  ZKTR_ENTRY("virtual_machine_c::_update_snapshot_list");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "_update_snapshot_list: vm reference is not valid!\n");
    return;
  }
  _snapshot_tree = csnapshot_tree();
  std::vector<ns1__ObjectContent*> contents;
  if (!_vim->get_object_content(_vm_ref, {"snapshot.rootSnapshotList"}, contents) || contents.empty() ||
      !contents[0] || contents[0]->propSet.empty() || !contents[0]->propSet[0])
    return;
  auto* roots = dynamic_cast<const ns1__ArrayOfVirtualMachineSnapshotTree*>(contents[0]->propSet[0]->val);
  if (!roots) return;
  csnapshot_tree top;
  if (!snapshot_tree_from(roots->VirtualMachineSnapshotTree, top)) return;
  // The disks after the whole tree is copied: each read replaces the records the tree came from.
  std::vector<csnapshot_tree*> stack;
  for (csnapshot_tree& c : top.children) stack.push_back(&c);
  while (!stack.empty()) {
    csnapshot_tree* t = stack.back();
    stack.pop_back();
    if (!t->snapshot_ref.empty()) _get_snapshot_disks(t->snapshot_ref, t->disks);
    for (csnapshot_tree& c : t->children) stack.push_back(&c);
  }
  _snapshot_tree = std::move(top);
}

csnapshot_tree virtual_machine_c::get_snapshot_tree() {
  _update_snapshot_list();
  return _snapshot_tree;
}

bool virtual_machine_c::_wait_again(zktr_entry_c& zktr, const std::string& task, const char* op,
                                    const char* wait_text, int& waits_left, ns1__TaskInfo** info) {
  ns1__ManagedObjectReference ref;
  ref.__item = task;
  ref.type = const_cast<std::string*>(&task_type());
  ns1__TaskInfo* got = nullptr;
  while (waits_left > 0) {
    --waits_left;
    if (_vim->wait_task_finish(ref, got)) {
      *info = got;
      return true;
    }
    if (!got || (got->state != ns1__TaskInfoState__queued && got->state != ns1__TaskInfoState__running)) break;
    if (waits_left == 0) {
      ZKTR_PRINT(TR_ERROR, "%s is still in %s state after the waits allowed; given up.\n", op,
                 got->state == ns1__TaskInfoState__queued ? "queue" : "running");
      break;
    }
    ZKTR_PRINT(TR_DEBUG, "%s is still in %s state, waiting again.\n", op,
               got->state == ns1__TaskInfoState__queued ? "queue" : "running");
  }
  *info = got;
  ZKTR_PRINT(TR_ERROR, "%s\n", wait_text);
  return false;
}

bool virtual_machine_c::_create_snapshot(const std::u16string& name, std::string& snapshot_ref,
                                         const std::u16string& description, bool memory, bool quiesce,
                                         int& waits_left) {
  ZKTR_ENTRY("virtual_machine_c::_create_snapshot");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "_create_snapshot: vm reference is not valid!\n");
    return false;
  }
  std::string name_utf8 = wstring_to_utf8(name), description_utf8 = wstring_to_utf8(description);
  ns1__CreateSnapshot_USCORETaskRequestType req;
  req._USCOREthis = &_vm_ref;
  req.name = name_utf8;
  req.description = &description_utf8;
  req.memory = memory;
  req.quiesce = quiesce;
  _ns1__CreateSnapshot_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "CreateSnapshot_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().CreateSnapshot_USCORETask(&req, resp);
  const std::string task = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  if (!_vim->called(zktr, "CreateSnapshot_USCORETask", status)) return false;
  ns1__TaskInfo* info = nullptr;
  if (!_wait_again(zktr, task, "CreateSnapshot_USCORETask", "wait CreateSnapshot_USCORETask task failed!",
                   waits_left, &info))
    return false;
  if (!info) {
    ZKTR_PRINT(TR_ERROR, "get task information for CreateSnapshot failed.\n");
    return false;
  }
  if (info->state == ns1__TaskInfoState__error) {
    ZKTR_PRINT(TR_ERROR, "task info state error! %s\n",
               info->error && info->error->localizedMessage ? info->error->localizedMessage->c_str() : "");
    return false;
  }
  auto* made = dynamic_cast<const ns1__ManagedObjectReference*>(info->result);
  if (!made || made->__item.empty() || made->__item.size() > max_reply_text) {
    ZKTR_PRINT(TR_ERROR, "get task information for CreateSnapshot failed.\n");
    return false;
  }
  snapshot_ref = made->__item;
  return true;
}

bool virtual_machine_c::create_snapshot(const std::u16string& name, std::u16string& id,
                                        const std::u16string& description, bool memory, bool quiesce) {
  ZKTR_ENTRY("virtual_machine_c::create_snapshot");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "create_snapshot: vm reference is not valid!\n");
    return false;
  }
  // Two attempts 10 seconds apart, and two task waits among them in all.
  constexpr int attempts = 2;
  int waits_left = 2;
  std::string ref;
  int failed = 0;
  while (!_create_snapshot(name, ref, description, memory, quiesce, waits_left)) {
    ++failed;
    ZKTR_PRINT(TR_DEBUG, "Create snapshot failed. Retried %d.\n", failed);
    plat::sleep_for_ms(10'000);
    if (failed >= attempts || waits_left == 0) return false;
  }
  _update_snapshot_list();
  if (!find_snapshot_id(_snapshot_tree, ref, id)) {
    ZKTR_PRINT(TR_ERROR, "could not find id of the created snapshot %s.\n", ref.c_str());
    return false;
  }
  return true;
}

std::string virtual_machine_c::_snapshot_ref_of(zktr_entry_c& zktr, const char* name, const std::u16string& id) {
  _update_snapshot_list();
  std::string ref = find_snapshot_reference(_snapshot_tree, id);
  if (ref.empty()) ZKTR_PRINT(TR_ERROR, "could not find the snapshot object ref.\n");
  return ref;
}

bool virtual_machine_c::remove_snapshot(const std::u16string& id) {
  ZKTR_ENTRY("virtual_machine_c::remove_snapshot");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "remove_snapshot: vm reference is not valid!\n");
    return false;
  }
  const std::string value = _snapshot_ref_of(zktr, "remove_snapshot", id);
  if (value.empty()) return false;
  ns1__ManagedObjectReference self = snapshot_ref_from(value);
  ns1__RemoveSnapshot_USCORETaskRequestType req;
  req._USCOREthis = &self;
  req.removeChildren = false;
  _ns1__RemoveSnapshot_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "RemoveSnapshot_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().RemoveSnapshot_USCORETask(&req, resp);
  const std::string task = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  if (!_vim->called(zktr, "RemoveSnapshot_USCORETask", status)) return false;
  // The wait and one more while the merge still runs, then given up.
  int waits_left = 2;
  ns1__TaskInfo* info = nullptr;
  return _wait_again(zktr, task, "RemoveSnapshot_USCORETask", "wait RemoveSnapshot_USCORETask task failed!",
                     waits_left, &info);
}

bool virtual_machine_c::remove_all_snapshots() {
  ZKTR_ENTRY("virtual_machine_c::remove_all_snapshots");
  return _machine_task(zktr, "remove_all_snapshots", "RemoveAllSnapshots_USCORETask",
                       &VimBindingProxy::RemoveAllSnapshots_USCORETask,
                       "wait RemoveAllSnapshots_USCORETask task failed!");
}

bool virtual_machine_c::revert_to_current_snapshot() {
  ZKTR_ENTRY("virtual_machine_c::revert_to_current_snapshot");
  return _machine_task(zktr, "revert_to_current_snapshot", "RevertToCurrentSnapshot_USCORETask",
                       &VimBindingProxy::RevertToCurrentSnapshot_USCORETask,
                       "wait RevertToCurrentSnapshot_USCORETask task failed!");
}

bool virtual_machine_c::rename_snapshot(const std::u16string& id, const std::u16string& name,
                                        const std::u16string& description) {
  ZKTR_ENTRY("virtual_machine_c::rename_snapshot");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "rename_snapshot: vm reference is not valid!\n");
    return false;
  }
  const std::string value = _snapshot_ref_of(zktr, "rename_snapshot", id);
  if (value.empty()) return false;
  ns1__ManagedObjectReference self = snapshot_ref_from(value);
  std::string name_utf8 = wstring_to_utf8(name), description_utf8 = wstring_to_utf8(description);
  ns1__RenameSnapshotRequestType req;
  req._USCOREthis = &self;
  req.name = &name_utf8;
  req.description = &description_utf8;
  _ns1__RenameSnapshotResponse resp;
  _vim->note_invoke(zktr, "RenameSnapshot");
  _vim->prepare_call();
  return _vim->called(zktr, "RenameSnapshot", _vim->client().RenameSnapshot(&req, resp));
}

bool virtual_machine_c::revert_to_snapshot(const std::u16string& id) {
  ZKTR_ENTRY("virtual_machine_c::revert_to_snapshot");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "revert_to_snapshot: vm reference is not valid!\n");
    return false;
  }
  const std::string value = _snapshot_ref_of(zktr, "revert_to_snapshot", id);
  if (value.empty()) return false;
  ns1__ManagedObjectReference self = snapshot_ref_from(value);
  ns1__RevertToSnapshot_USCORETaskRequestType req;
  req._USCOREthis = &self;
  _ns1__RevertToSnapshot_USCORETaskResponse resp;
  _vim->note_invoke(zktr, "RevertToSnapshot_USCORETask");
  _vim->prepare_call();
  const int status = _vim->client().RevertToSnapshot_USCORETask(&req, resp);
  const std::string task = status == SOAP_OK && resp.returnval ? resp.returnval->__item : std::string();
  if (!_vim->called(zktr, "RevertToSnapshot_USCORETask", status)) return false;
  return _wait(zktr, task, "wait RevertToSnapshot_USCORETask task failed!");
}

// CD-ROM drives, the tools installer and the guest check.

bool virtual_machine_c::_get_cdrom_list(std::vector<ns1__VirtualCdrom*>& drives) {
  ZKTR_ENTRY("virtual_machine_c::_get_cdrom_list");
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c || !c->hardware) return false;
  drives.clear();
  for (ns1__VirtualDevice* d : c->hardware->device)
    if (auto* drive = d ? dynamic_cast<ns1__VirtualCdrom*>(d) : nullptr) drives.push_back(drive);
  return true;
}

bool virtual_machine_c::detach_all_cdroms() {
  ZKTR_ENTRY("virtual_machine_c::detach_all_cdroms");
  std::vector<ns1__VirtualCdrom*> drives;
  if (!_get_cdrom_list(drives)) return false;
  // One change per drive, however many the machine has.
  ns1__VirtualDeviceConfigSpecOperation remove = ns1__VirtualDeviceConfigSpecOperation__remove;
  std::vector<ns1__VirtualDeviceConfigSpec> changes(drives.size());
  ns1__VirtualMachineConfigSpec reconfig;
  for (size_t i = 0; i < drives.size(); ++i) {
    changes[i].operation = &remove;
    changes[i].device = drives[i];
    reconfig.deviceChange.push_back(&changes[i]);
  }
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask detach_all_cdroms task failed!");
}

bool virtual_machine_c::add_dvd_disk(bool first_controller, bool first_unit, const std::u16string& iso_path) {
  ZKTR_ENTRY("virtual_machine_c::add_dvd_disk");
  const std::u16string dc = get_datacenter(std::u16string(), std::u16string());
  if (dc.empty()) return false;
  std::string dc_type = "Datacenter";
  ns1__ManagedObjectReference dc_ref;
  dc_ref.__item = wstring_to_utf8(dc);
  dc_ref.type = &dc_type;
  ns1__VirtualCdromIsoBackingInfo backing;
  backing.fileName = wstring_to_utf8(iso_path);
  backing.datastore = &dc_ref;
  ns1__VirtualDeviceConnectInfo connect;
  connect.startConnected = true;
  connect.allowGuestControl = true;
  connect.connected = true;
  int controller = first_controller ? 200 : 201, unit = first_unit ? 0 : 1;
  ns1__VirtualCdrom drive;
  drive.key = -1;
  drive.backing = &backing;
  drive.connectable = &connect;
  drive.controllerKey = &controller;
  drive.unitNumber = &unit;
  ns1__VirtualDeviceConfigSpecOperation add = ns1__VirtualDeviceConfigSpecOperation__add;
  ns1__VirtualDeviceConfigSpec change;
  change.operation = &add;
  change.device = &drive;
  ns1__VirtualMachineConfigSpec reconfig;
  reconfig.deviceChange.push_back(&change);
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, "wait ReconfigVM_USCORETask add DVD task failed!");
}

bool virtual_machine_c::reload() {
  ZKTR_ENTRY("virtual_machine_c::reload");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "reload: vm reference is not valid!\n");
    return false;
  }
  ns1__ReloadRequestType req;
  req._USCOREthis = &_vm_ref;
  _ns1__ReloadResponse resp;
  _vim->note_invoke(zktr, "Reload");
  _vim->prepare_call();
  return _vim->called(zktr, "Reload", _vim->client().Reload(&req, resp));
}

bool virtual_machine_c::mount_vmware_tools() {
  ZKTR_ENTRY("virtual_machine_c::mount_vmware_tools");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "mount_vmware_tools: vm reference is not valid!\n");
    return false;
  }
  ns1__MountToolsInstallerRequestType req;
  req._USCOREthis = &_vm_ref;
  _ns1__MountToolsInstallerResponse resp;
  _vim->note_invoke(zktr, "MountToolsInstaller");
  _vim->prepare_call();
  return _vim->called(zktr, "MountToolsInstaller", _vim->client().MountToolsInstaller(&req, resp));
}

bool virtual_machine_c::is_alive() {
  ZKTR_ENTRY("virtual_machine_c::is_alive");
  const ns1__GuestInfo* g = _get_vm_guest_info();
  return g && g->toolsRunningStatus && *g->toolsRunningStatus == "guestToolsRunning";
}

// Network adapters.

const char* network_adapter_kind(const std::u16string& adapter_type) {
  std::string t = wstring_to_utf8(adapter_type);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t == "E1000") return "VirtualE1000";
  if (t == "E1000E") return "VirtualE1000e";
  if (t == "VMXNET 2") return "VirtualVmxnet2";
  if (t == "VMXNET 3") return "VirtualVmxnet3";
  if (t == "SRIOV") return "VirtualSriovEthernetCard";
  return "VirtualE1000";
}

bool is_mac_address(const std::u16string& text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (i % 3 == 2) {
      if (c != u':') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

bool virtual_machine_c::_reconfig_devices(zktr_entry_c& zktr, const std::vector<ns1__VirtualDeviceConfigSpec*>& changes,
                                          const char* wait_text) {
  ns1__VirtualMachineConfigSpec reconfig;
  reconfig.deviceChange = changes;
  _vim->note_invoke(zktr, "ReconfigVM_USCORETask");
  return _reconfig(zktr, reconfig, wait_text);
}

bool virtual_machine_c::_get_nic_list(const std::u16string& network, std::vector<ns1__VirtualEthernetCard*>& nics,
                                      bool all) {
  ZKTR_ENTRY("virtual_machine_c::_get_nic_list");
  const ns1__VirtualMachineConfigInfo* c = _get_vm_config_info();
  if (!c || !c->hardware) return false;
  nics.clear();
  const std::string name = wstring_to_utf8(network);
  for (ns1__VirtualDevice* d : c->hardware->device) {
    auto* nic = d ? dynamic_cast<ns1__VirtualEthernetCard*>(d) : nullptr;
    if (!nic || !nic->backing) continue;
    if (auto* std_backing = dynamic_cast<const ns1__VirtualEthernetCardNetworkBackingInfo*>(nic->backing)) {
      if (all || std_backing->deviceName == name) nics.push_back(nic);
    } else if (auto* dv = dynamic_cast<const ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo*>(nic->backing)) {
      if (all || (dv->port && dv->port->portgroupKey && *dv->port->portgroupKey == name)) nics.push_back(nic);
    }
  }
  return true;
}

bool virtual_machine_c::_get_dvportgroup_info(const std::u16string& network, std::u16string& portgroup_id,
                                              std::string& portgroup_key, std::string& switch_uuid) {
  ZKTR_ENTRY("virtual_machine_c::_get_dvportgroup_info");
  const std::string name = wstring_to_utf8(network);
  const std::u16string dc = get_datacenter(std::u16string(), std::u16string());
  std::vector<managed_object_s> networks;
  if (dc.empty() || !_vim->get_dc_networks(dc, networks)) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get the networks for datacenter %s.\n", wstring_to_utf8(dc).c_str());
    return false;
  }
  auto found = std::find_if(networks.begin(), networks.end(), [&](const managed_object_s& m) { return m.name == network; });
  if (found == networks.end()) {
    ZKTR_PRINT(TR_DEBUG, "Unable to find network %s.\n", name.c_str());
    return false;
  }
  if (wstring_to_utf8(found->type) != "DistributedVirtualPortgroup") {
    ZKTR_PRINT(TR_DEBUG, "Network %s is not distributed virtual port group.\n", name.c_str());
    return false;
  }
  portgroup_id = found->id;
  std::string pg_type = "DistributedVirtualPortgroup";
  ns1__ManagedObjectReference pg;
  pg.__item = wstring_to_utf8(found->id);
  pg.type = &pg_type;
  std::vector<ns1__ObjectContent*> contents;
  if (!_vim->get_object_content(pg, {"config"}, contents) || contents.empty() || !contents[0]) {
    ZKTR_PRINT(TR_DEBUG, "Failed get the config content for distributed virtual port group %s.\n", name.c_str());
    return false;
  }
  if (contents[0]->propSet.empty() || !contents[0]->propSet[0]) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get the config content for distributed virtual port group %s.\n", name.c_str());
    return false;
  }
  auto* config = dynamic_cast<const ns1__DVPortgroupConfigInfo*>(contents[0]->propSet[0]->val);
  if (!config) {
    ZKTR_PRINT(TR_DEBUG, "The config content for distributed virtual port group %s is NULL.\n", name.c_str());
    return false;
  }
  portgroup_key = config->key.size() > max_reply_text ? std::string() : config->key;
  if (!config->distributedVirtualSwitch) {
    ZKTR_PRINT(TR_DEBUG, "The distributed virtual switch object of virtual port group %s is NULL.\n", name.c_str());
    return false;
  }
  // The switch's reference outlives the next read only as a copy.
  std::string dvs_type = config->distributedVirtualSwitch->type ? *config->distributedVirtualSwitch->type
                                                                : std::string("DistributedVirtualSwitch");
  ns1__ManagedObjectReference dvs;
  dvs.__item = config->distributedVirtualSwitch->__item;
  dvs.type = &dvs_type;
  if (!_vim->get_object_content(dvs, {"uuid"}, contents) || contents.empty() || !contents[0]) {
    ZKTR_PRINT(TR_DEBUG, "Failed get the config content for distributed virtual switch %s.\n", dvs.__item.c_str());
    return false;
  }
  if (contents[0]->propSet.empty() || !contents[0]->propSet[0]) {
    ZKTR_PRINT(TR_DEBUG, "Unable to get the config content for distributed virtual switch %s.\n", dvs.__item.c_str());
    return false;
  }
  auto* uuid = dynamic_cast<const xsd__string_*>(contents[0]->propSet[0]->val);
  if (!uuid || uuid->__item.size() > max_reply_text) return false;
  switch_uuid = uuid->__item;
  return !portgroup_key.empty();
}

bool virtual_machine_c::add_network_adapter(const virtual_network_s& network,
                                            const virtualization::vm_nic_setting_s& nic) {
  return _add_vs_remove_network_adapter(network, true, nic);
}

bool virtual_machine_c::remove_network_adapter(const virtual_network_s& network) {
  return _add_vs_remove_network_adapter(network, false, virtualization::vm_nic_setting_s());
}

bool virtual_machine_c::_add_vs_remove_network_adapter(const virtual_network_s& network, bool add,
                                                       const virtualization::vm_nic_setting_s& nic) {
  ZKTR_ENTRY("virtual_machine_c::_add_vs_remove_network_adapter");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "_add_vs_remove_network_adapter: Virtual machine is not valid!\n");
    return false;
  }
  if (network.port_groups.empty()) {
    ZKTR_PRINT(TR_ERROR, "_add_vs_remove_network_adapter: Input port group is NULL.\n");
    return false;
  }
  // A manual address goes as the server takes it, or not at all.
  if (add && !nic.mac_address.empty() && !is_mac_address(nic.mac_address)) {
    ZKTR_PRINT(TR_ERROR, "The MAC address \"%s\" is not six hexadecimal pairs separated by \":\"; refused.\n",
               wstring_to_utf8(nic.mac_address).c_str());
    return false;
  }
  const std::u16string& name = network.port_groups.front();
  const std::string name_utf8 = wstring_to_utf8(name);
  std::u16string pg_id;
  std::string pg_key, uuid;
  const bool distributed = _get_dvportgroup_info(name, pg_id, pg_key, uuid);
  ns1__DistributedVirtualSwitchPortConnection port;
  ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo dv_backing;
  ns1__VirtualEthernetCardNetworkBackingInfo std_backing;
  ns1__VirtualDeviceBackingInfo* backing = &std_backing;
  if (distributed) {
    ZKTR_PRINT(TR_DEBUG, "%s is a distributed virtual network, Port Group ID:%s, Port Group Key:%s, Switch UUID:%s.\n",
               name_utf8.c_str(), wstring_to_utf8(pg_id).c_str(), pg_key.c_str(), uuid.c_str());
    port.switchUuid = uuid;
    port.portgroupKey = &pg_key;
    dv_backing.port = &port;
    backing = &dv_backing;
  } else {
    std_backing.deviceName = name_utf8;
  }
  ns1__VirtualE1000 e1000;
  ns1__VirtualE1000e e1000e;
  ns1__VirtualVmxnet2 vmxnet2;
  ns1__VirtualVmxnet3 vmxnet3;
  ns1__VirtualSriovEthernetCard sriov;
  std::string manual = "Manual", mac = wstring_to_utf8(nic.mac_address);
  ns1__VirtualDeviceConfigSpecOperation op =
      add ? ns1__VirtualDeviceConfigSpecOperation__add : ns1__VirtualDeviceConfigSpecOperation__remove;
  std::vector<ns1__VirtualDeviceConfigSpec> specs;
  if (add) {
    const std::string kind = network_adapter_kind(nic.adapter_type);
    ns1__VirtualEthernetCard* card = &e1000;
    if (kind == "VirtualE1000e") card = &e1000e;
    else if (kind == "VirtualVmxnet2") card = &vmxnet2;
    else if (kind == "VirtualVmxnet3") card = &vmxnet3;
    else if (kind == "VirtualSriovEthernetCard") card = &sriov;
    ZKTR_PRINT(TR_DEBUG, "Add network %s.\n", name_utf8.c_str());
    card->key = 50;
    card->backing = backing;
    if (!mac.empty()) {
      card->addressType = &manual;
      card->macAddress = &mac;
    }
    specs.resize(1);
    specs[0].operation = &op;
    specs[0].device = card;
  } else {
    std::vector<ns1__VirtualEthernetCard*> nics;
    if (!_get_nic_list(distributed ? utf8_to_wstring(pg_key) : name, nics, false)) return false;
    ZKTR_PRINT(TR_DEBUG, "Remove network %s.\n", name_utf8.c_str());
    specs.resize(nics.size());
    for (size_t i = 0; i < nics.size(); ++i) {
      specs[i].operation = &op;
      specs[i].device = nics[i];
    }
  }
  std::vector<ns1__VirtualDeviceConfigSpec*> changes;
  for (ns1__VirtualDeviceConfigSpec& s : specs) changes.push_back(&s);
  return _reconfig_devices(zktr, changes,
                           add ? "wait ReconfigVM_USCORETask add network adapter failed!"
                               : "wait ReconfigVM_USCORETask remove network adapter failed!");
}

bool virtual_machine_c::remove_all_network_adapters() {
  ZKTR_ENTRY("virtual_machine_c::remove_all_network_adapters");
  ZKTR_PRINT(TR_DEBUG, "Remove all network adapters.\n");
  if (!is_valid()) {
    ZKTR_PRINT(TR_ERROR, "remove_all_network_adapters: Virtual machine is not valid!\n");
    return false;
  }
  std::vector<ns1__VirtualEthernetCard*> nics;
  if (!_get_nic_list(std::u16string(), nics, true)) return false;
  ns1__VirtualDeviceConfigSpecOperation op = ns1__VirtualDeviceConfigSpecOperation__remove;
  std::vector<ns1__VirtualDeviceConfigSpec> specs(nics.size());
  std::vector<ns1__VirtualDeviceConfigSpec*> changes;
  for (size_t i = 0; i < nics.size(); ++i) {
    specs[i].operation = &op;
    specs[i].device = nics[i];
    changes.push_back(&specs[i]);
  }
  return _reconfig_devices(zktr, changes, "wait ReconfigVM_USCORETask remove all network adapters failed!");
}

bool virtual_machine_c::get_network_adapters(std::vector<virtual_network_s>& networks) {
  ZKTR_ENTRY("virtual_machine_c::get_network_adapters");
  std::vector<ns1__VirtualEthernetCard*> nics;
  if (!_get_nic_list(std::u16string(), nics, true)) return false;
  for (const ns1__VirtualEthernetCard* nic : nics) {
    if (auto* s = dynamic_cast<const ns1__VirtualEthernetCardNetworkBackingInfo*>(nic->backing)) {
      networks.emplace_back(std::u16string(), reply_text(s->deviceName, "network name"));
    } else if (auto* dv = dynamic_cast<const ns1__VirtualEthernetCardDistributedVirtualPortBackingInfo*>(nic->backing)) {
      if (dv->port && dv->port->portgroupKey)
        networks.emplace_back(std::u16string(), reply_text(*dv->port->portgroupKey, "port-group key"));
    }
  }
  return true;
}

// The machine object of the unified interface: the unified signatures over
// the machine's handle and the server implementation.
#include <algorithm>

#include "application_services/p2v_util.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"
#include "vmware/esx_impl.h"

namespace {

constexpr int32_t first_ide_controller = 200;

}  // namespace

// Gives the bare name of a datastore shown in brackets: "[ds1]" has 5 characters, so 3 are taken
// from position 1, giving "ds1". A text without the opening bracket comes back whole. The last
// character is dropped without a check that it is the closing bracket.
std::u16string esx_datastore_name_of(const std::u16string& display) {
  // "[" alone has no last character to drop beside it.
  if (display.empty() || display.front() != u'[') return display;
  return display.size() >= 2 ? display.substr(1, display.size() - 2) : std::u16string();
}

// Looks the machine up once and keeps the handle. With no server, or a path that isn't found, the
// object is still made, so the caller has to check beforehand, as get_vm does.
esx_vm_impl_c::esx_vm_impl_c(std::u16string cfg_path, esx_server_ref_t server) : _server(std::move(server)) {
  if (_server && _server->server) _vm = _server->server->get_virtual_machine(cfg_path);
}

// The gate that the operations pass before they use _vm. The holder outlives the platform but its
// server doesn't, so a null here means that the session is over. The pointer is good for the
// current call only and mustn't be kept.
esx_n::server_c* esx_vm_impl_c::_live(zktr_entry_c& zktr) {
  esx_n::server_c* s = _server ? _server->server.get() : nullptr;
  if (!s) ZKTR_PRINT(TR_ERROR, "The platform of this virtual machine is gone.\n");
  return s;
}

std::u16string esx_vm_impl_c::get_id() {
  ZKTR_ENTRY("esx_vm_impl_c::get_id");
  return _live(zktr) && _vm.is_valid() ? _vm.get_vm_path_name() : std::u16string();
}

std::u16string esx_vm_impl_c::get_name() {
  ZKTR_ENTRY("esx_vm_impl_c::get_name");
  return _live(zktr) ? _vm.get_name() : std::u16string();
}

std::map<std::u16string, virtualization::property_value> esx_vm_impl_c::get_properties() {
  ZKTR_ENTRY("esx_vm_impl_c::get_properties");
  return {};
}

bool esx_vm_impl_c::destroy() {
  ZKTR_ENTRY("esx_vm_impl_c::destroy");
  return _live(zktr) && _vm.destroy();
}

bool esx_vm_impl_c::rename(const std::u16string& name) {
  ZKTR_ENTRY("esx_vm_impl_c::rename");
  return _live(zktr) && _vm.rename(name);
}

bool esx_vm_impl_c::set_cpu_core(int32_t count) {
  ZKTR_ENTRY("esx_vm_impl_c::set_cpu_core");
  return _live(zktr) && _vm.set_cpu_core(count);
}

int32_t esx_vm_impl_c::get_cpu_core() {
  ZKTR_ENTRY("esx_vm_impl_c::get_cpu_core");
  return 0;
}

bool esx_vm_impl_c::set_memory_size(int64_t mb) {
  ZKTR_ENTRY("esx_vm_impl_c::set_memory_size");
  return _live(zktr) && _vm.set_memory_size(mb);
}

int64_t esx_vm_impl_c::get_memory_size() { return 0; }

int32_t esx_vm_impl_c::get_free_disk_num() {
  ZKTR_ENTRY("esx_vm_impl_c::get_free_disk_num");
  return _live(zktr) ? _vm.get_free_disk_num() : 0;
}

bool esx_vm_impl_c::config_vm(const virtualization::vm_settings_s& settings) {
  ZKTR_ENTRY("esx_vm_impl_c::config_vm");
  return _live(zktr) && _vm.config_vm(settings);
}

bool esx_vm_impl_c::connect_to_virtual_network(virtual_object_impl_c* network,
                                               const virtualization::vm_nic_setting_s& nic) {
  ZKTR_ENTRY("esx_vm_impl_c::connect_to_virtual_network");
  // The cast is needed to reach the network's description, and it refuses null and networks of
  // other platforms with the same message.
  auto* vn = dynamic_cast<esx_vn_object_impl_c*>(network);
  if (!vn) {
    ZKTR_PRINT(TR_ERROR, "the input virtual network object for ESX platform is NULL.\n");
    return false;
  }
  return _live(zktr) && _vm._add_vs_remove_network_adapter(vn->network(), true, nic);
}

bool esx_vm_impl_c::disconnect_from_virtual_network(virtual_object_impl_c* network) {
  ZKTR_ENTRY("esx_vm_impl_c::disconnect_from_virtual_network");
  if (!network || !_live(zktr)) return false;
  const std::u16string id = network->get_id();
  // The id stands in for both values of the description, so any network object will do here, while
  // connecting needs an ESX one.
  return _vm.remove_network_adapter(virtual_network_s(id, id));
}

bool esx_vm_impl_c::disconnect_from_all_virtual_networks() {
  ZKTR_ENTRY("esx_vm_impl_c::disconnect_from_all_virtual_networks");
  if (!_live(zktr)) return false;
  if (!_vm.remove_all_network_adapters()) {
    ZKTR_PRINT(TR_ERROR, "Remove network adapter failed!\n");
    return false;
  }
  return true;
}

void esx_vm_impl_c::disk_images(std::vector<std::u16string>& out) {
  ZKTR_ENTRY("esx_vm_impl_c::disk_images");
  out.clear();
  // A failed read may have left some names behind, so the list is emptied again: the caller gets
  // all the disks or none. The sort then gives a fixed order, the same one snapshots use for
  // theirs.
  if (!_live(zktr) || !_vm.get_disk_files(out)) out.clear();
  sort_disk_images(out);
}

// Finds the first free place on the first IDE controller, which has units 0 and 1. With a device
// on unit 0 it gives 1, with both taken -1. Any device there counts, not just CD-ROM drives. A
// missing server or configuration also gives -1.
int32_t esx_vm_impl_c::free_cdrom_unit() {
  ZKTR_ENTRY("esx_vm_impl_c::free_cdrom_unit");
  if (!_live(zktr)) return -1;
  const ns1__VirtualMachineConfigInfo* c = _vm._get_vm_config_info();
  if (!c || !c->hardware) return -1;
  bool taken[2] = {false, false};
  // Controller key and unit number are optional fields, so each pointer is tested before it is
  // read. The test for 0 or 1 also keeps the index inside taken.
  for (const ns1__VirtualDevice* d : c->hardware->device)
    if (d && d->controllerKey && *d->controllerKey == first_ide_controller && d->unitNumber &&
        (*d->unitNumber == 0 || *d->unitNumber == 1))
      taken[*d->unitNumber] = true;
  return !taken[0] ? 0 : !taken[1] ? 1 : -1;
}

bool esx_vm_impl_c::attach_cdrom(const std::u16string& image) {
  ZKTR_ENTRY("esx_vm_impl_c::attach_cdrom");
  const int32_t unit = free_cdrom_unit();
  // No separate test of the server is needed: free_cdrom_unit gives -1 when it is gone, so that
  // case ends here too, under the same message.
  if (unit < 0) {
    ZKTR_PRINT(TR_ERROR, "Attach CD-ROM: no free unit on IDE controller %d!\n", int(first_ide_controller));
    return false;
  }
  return _vm.add_dvd_disk(true, unit == 0, image);
}

bool esx_vm_impl_c::detach_all_cdroms() {
  ZKTR_ENTRY("esx_vm_impl_c::detach_all_cdroms");
  return _live(zktr) && _vm.detach_all_cdroms();
}

bool esx_vm_impl_c::attach_integration_tools_cdrom() {
  ZKTR_ENTRY("esx_vm_impl_c::attach_integration_tools_cdrom");
  // The empty brackets name no datastore: the image is one that the host itself keeps under
  // /vmimages, so nothing has to be uploaded first.
  return _live(zktr) && _vm.add_dvd_disk(false, true, u"[] /vmimages/tools-isoimages/windows.iso");
}

// The checks shared by attaching and detaching: a living server, a valid machine, and an
// implementation to carry out the work. dc and impl may be used only after true; the text in what
// serves the log alone.
bool esx_vm_impl_c::_disk_target(zktr_entry_c& zktr, const char* what, std::u16string& dc,
                                 esx_n::server_impl_c*& impl) {
  esx_n::server_c* s = _live(zktr);
  if (!s) return false;
  if (!_vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "%s disk: VM is not valid!\n", what);
    return false;
  }
  dc = _vm.get_datacenter(std::u16string(), std::u16string());
  impl = s->implementation();
  return impl != nullptr;
}

bool esx_vm_impl_c::attach_disk(virtual_object_impl_c* disk, bool) {
  ZKTR_ENTRY("esx_vm_impl_c::attach_disk");
  std::u16string dc;
  esx_n::server_impl_c* impl = nullptr;
  if (!_disk_target(zktr, "Attach", dc, impl)) return false;
  return disk && impl->add_vmdk_to_vm(dc, get_id(), disk->get_id());
}

bool esx_vm_impl_c::attach_multi_disks(const std::map<std::u16string, bool>& disks) {
  ZKTR_ENTRY("esx_vm_impl_c::attach_multi_disks");
  std::u16string dc;
  esx_n::server_impl_c* impl = nullptr;
  if (!_disk_target(zktr, "Attach", dc, impl)) return false;
  std::vector<std::u16string> paths;
  // Only the paths count, the flag beside each is ignored. A map hands out its keys in order, so
  // the disks are attached sorted by path, not in the order the caller added them.
  for (const auto& [path, unused] : disks) paths.push_back(path);
  return impl->add_multi_vmdks_to_vm(dc, get_id(), paths);
}

bool esx_vm_impl_c::detach_disk(virtual_object_impl_c* disk) {
  ZKTR_ENTRY("esx_vm_impl_c::detach_disk");
  std::u16string dc;
  esx_n::server_impl_c* impl = nullptr;
  if (!_disk_target(zktr, "Detach", dc, impl)) return false;
  std::vector<std::u16string> paths;
  // A null disk isn't refused here but leads to an empty list, and the implementation decides what
  // that means.
  if (disk) paths.push_back(disk->get_id());
  return impl->remove_multi_vmdks_from_vm(dc, get_id(), paths);
}

bool esx_vm_impl_c::detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) {
  ZKTR_ENTRY("esx_vm_impl_c::detach_multi_disks");
  std::u16string dc;
  esx_n::server_impl_c* impl = nullptr;
  if (!_disk_target(zktr, "Detach", dc, impl)) return false;
  // The server's view of the devices first; a refused reload does not stop the detach.
  if (!_vm.reload())
    ZKTR_PRINT(TR_WARNING, "reload VM [%s] failed!\n", wstring_to_utf8(get_id()).c_str());
  std::vector<std::u16string> paths;
  // Null entries are skipped, so one missing object doesn't keep the others from being detached.
  // All paths go out in a single request.
  for (virtual_object_impl_c* d : disks)
    if (d) paths.push_back(d->get_id());
  return impl->remove_multi_vmdks_from_vm(dc, get_id(), paths);
}

bool esx_vm_impl_c::unregister() {
  ZKTR_ENTRY("esx_vm_impl_c::unregister");
  return _live(zktr) && _vm.unregister();
}

bool esx_vm_impl_c::is_running() {
  ZKTR_ENTRY("esx_vm_impl_c::is_running");
  // 0 is the state that counts as running; power_off takes 1 as off.
  return _live(zktr) && _vm.get_power_state() == 0;
}

bool esx_vm_impl_c::power_on() {
  ZKTR_ENTRY("esx_vm_impl_c::power_on");
  return _live(zktr) && _vm.power_on();
}

// A soft request returns as soon as the guest has accepted the shutdown, which doesn't mean that
// the machine is off yet. If the guest can't be asked, the power is cut just as for a hard one.
bool esx_vm_impl_c::power_off(bool hard, bool) {
  ZKTR_ENTRY("esx_vm_impl_c::power_off");
  if (!_live(zktr)) return false;
  // Soft: the guest is asked to shut down first.
  if (!hard && _vm.shutdown()) return true;
  if (_vm.power_off()) return true;
  // Cutting the power also fails when the machine is off already. That is what the caller wanted,
  // so the state decides.
  return _vm.get_power_state() == 1;
}

// The server gives the new snapshot's id, and the object finds its details by reading the snapshot
// tree again. The caller gets the only pointer to it.
virtualization::snapshot_object_impl_c* esx_vm_impl_c::create_snapshot(
    const virtualization::snapshot_settings_s& settings) {
  ZKTR_ENTRY("esx_vm_impl_c::create_snapshot");
  std::u16string id;
  if (!_live(zktr) ||
      !_vm.create_snapshot(settings.name, id, settings.description, settings.memory, settings.quiesce)) {
    ZKTR_PRINT(TR_ERROR, "fail to create snapshot\n");
    return nullptr;
  }
  return new esx_snapshot_object_impl_c(id, _vm);
}

virtualization::snapshot_object_impl_c* esx_vm_impl_c::get_snapshot(const std::u16string& id) {
  ZKTR_ENTRY("esx_vm_impl_c::get_snapshot");
  if (!_live(zktr)) return nullptr;
  // An id that isn't in the tree still gives an object, with its details left at their defaults. A
  // non-null answer is therefore no proof that the snapshot exists.
  return new esx_snapshot_object_impl_c(id, _vm);
}

bool esx_vm_impl_c::destroy_snapshot(virtualization::snapshot_object_impl_c* snapshot, bool) {
  ZKTR_ENTRY("esx_vm_impl_c::destroy_snapshot");
  return snapshot && _live(zktr) && _vm.remove_snapshot(snapshot->get_id());
}

bool esx_vm_impl_c::rename_snapshot(virtualization::snapshot_object_impl_c* snapshot, const std::u16string& name) {
  ZKTR_ENTRY("esx_vm_impl_c::rename_snapshot");
  return snapshot && _live(zktr) && _vm.rename_snapshot(snapshot->get_id(), name, std::u16string());
}

bool esx_vm_impl_c::revert_to_snapshot(virtualization::snapshot_object_impl_c* snapshot, bool) {
  ZKTR_ENTRY("esx_vm_impl_c::revert_to_snapshot");
  return snapshot && _live(zktr) && _vm.revert_to_snapshot(snapshot->get_id());
}

bool esx_vm_impl_c::is_alive(bool* abnormal) {
  ZKTR_ENTRY("esx_vm_impl_c::is_alive");
  if (abnormal) *abnormal = false;
  return _live(zktr) && _vm.is_alive();
}

// Brings the stored settings in line with where the machine is now. host_completed and
// storage_completed tell which part of info was changed. False means no usable storage was found,
// yet the host part may have been rewritten by then, so look at the flags as well.
bool esx_vm_impl_c::migrate_platforminfo(p2v_platform_info_s& info, bool& host_completed, bool& storage_completed) {
  ZKTR_ENTRY("esx_vm_impl_c::migrate_platforminfo");
  host_completed = storage_completed = false;
  esx_n::server_c* s = _live(zktr);
  if (!s) return false;
  const std::u16string host = _vm.get_host_id();
  if (!host.empty()) {
    const std::u16string compute = _vm.get_computer_resource(std::u16string(), std::u16string());
    const std::u16string dc = _vm.get_datacenter(std::u16string(), std::u16string());
    // The three fields are compared and replaced together, so they describe one place even if just
    // one of them differed. An unknown host skips the block and keeps the old values.
    if (info.compute_resource != compute || info.host_system != host || info.data_center != dc) {
      host_completed = true;
      info.compute_resource = compute;
      info.host_system = host;
      info.data_center = dc;
    }
  }
  std::vector<std::u16string> storages;
  _vm.get_accessible_storages(storages);
  // The stored storage is still reachable: nothing to change, so true with storage_completed left
  // false.
  if (std::find(storages.begin(), storages.end(), info.storage) != storages.end()) return true;
  if (info.storage_name.empty() || !s->implementation()) return false;
  const std::u16string name = esx_datastore_name_of(info.storage_name);
  // The id has changed but the name may not have, so the reachable storages are read one by one
  // until a name matches. With "[ds1]" stored, the first storage named "ds1" gives its id. One
  // that can't be read is passed over.
  for (const std::u16string& id : storages) {
    esx_n::storage_s storage;
    if (s->get_storage(id, storage) && storage.name == name) {
      info.storage = id;
      storage_completed = true;
      return true;
    }
  }
  return false;
}

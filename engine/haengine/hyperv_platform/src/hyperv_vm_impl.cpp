/*
 * Carries out the operations on a virtual machine, its networks and its snapshots by calling the
 * management objects held in _vm and _host. Attaching a disk first picks a place by machine
 * generation and boot role, adding a SCSI controller when no free location is left; detaching
 * searches the same two buses. Networks and snapshots are looked up again by id on each call, so
 * the object passed in serves only as a carrier of that id. Snapshot objects returned from here
 * are made with new and not kept. Failures come back as false or null, and steps completed before
 * the failure are not undone.
 */
#include <algorithm>

#include "hyperv_platform/hyperv_platform_impl.h"
#include "platform/clock.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace virtualization::unified_virtual {

namespace {

// An empty handle, an absent property and a value that is not a string all give empty text, so
// callers cannot tell these cases apart.
std::u16string text_property(const win32::wmi::obj_handle& h, const char16_t* name) {
  win32::wmi::VARIANT v;
  if (h.empty() || !h.get(name, v) || v.vt != win32::wmi::VT_BSTR) return {};
  return std::u16string(v.bstrVal);
}

// Takes its own copy to sort and replaces whatever out held. The order is by character code, so
// upper case comes before lower case, and it says nothing about where the disks are attached.
void sorted(std::vector<std::u16string> in, std::vector<std::u16string>& out) {
  std::stable_sort(in.begin(), in.end());
  out = std::move(in);
}

}  // namespace

// Removes colons only: "00:15:5D:01:02:03" becomes "00155D010203". Other characters, "-" included,
// pass through, and no length is checked.
std::u16string hyperv_mac_text(const std::u16string& mac) {
  std::u16string out;
  for (char16_t c : mac)
    if (c != u':') out.push_back(c);
  return out;
}

// Name is the key that find_virtual_switch is given when connecting; ElementName is the text a
// user sees and is not used for lookups here.
std::u16string hyperv_vn_object_impl_c::get_id() { return text_property(_switch, u"Name"); }
std::u16string hyperv_vn_object_impl_c::get_name() { return text_property(_switch, u"ElementName"); }

void hyperv_snapshot_object_impl_c::disk_images(std::vector<std::u16string>& out) {
  sorted(_snapshot.get_disk_images(), out);
}

// Gives the name alone, or "name@config path" when a path is known. Code that needs the bare name
// has to cut at the first "@".
std::u16string hyperv_vm_impl_c::get_id() {
  std::u16string id = _vm.get_name();
  if (!_config_path.empty()) id += u"@" + _config_path;
  return id;
}

void hyperv_vm_impl_c::disk_images(std::vector<std::u16string>& out) { sorted(_vm.get_disk_images(), out); }

bool hyperv_vm_impl_c::connect_to_virtual_network(virtual_object_impl_c* network, const vm_nic_setting_s& nic) {
  ZKTR_ENTRY("hyperv_vm_impl_c::connect_to_virtual_network");
  // The cast also yields null for a null network, so this one test covers both a missing object
  // and one of another platform.
  auto* vn = dynamic_cast<hyperv_vn_object_impl_c*>(network);
  if (!vn) {
    ZKTR_PRINT(TR_ERROR, "Not a network of the Hyper-V host: not connected.\n");
    return false;
  }
  win32::wmi::obj_handle sw = _host->find_virtual_switch(vn->get_id());
  if (sw.empty()) return false;
  const std::u16string mac = hyperv_mac_text(nic.mac_address);
  // When no address was given, null is passed instead of an empty string.
  return _vm.add_network_adapter(sw, mac.empty() ? nullptr : mac.c_str());
}

bool hyperv_vm_impl_c::disconnect_from_virtual_network(virtual_object_impl_c* network) {
  ZKTR_ENTRY("hyperv_vm_impl_c::disconnect_from_virtual_network");
  auto* vn = dynamic_cast<hyperv_vn_object_impl_c*>(network);
  if (!vn) {
    ZKTR_PRINT(TR_ERROR, "Not a network of the Hyper-V host: not disconnected.\n");
    return false;
  }
  win32::wmi::obj_handle sw = _host->find_virtual_switch(vn->get_id());
  return !sw.empty() && _vm.remove_network_adapter(sw);
}

// Looks for a free place first and adds a controller only when there is none, then searches again
// to learn the new controller's id and location. The added controller stays even if the caller's
// next step fails.
bool hyperv_vm_impl_c::_free_scsi_location(std::u16string& controller, int32_t& location) {
  if (_vm.find_free_scsi_location(controller, location)) return true;
  return _vm.add_scsi_controller(scsi_controller_name) && _vm.find_free_scsi_location(controller, location);
}

// Generation 2 machines have no IDE controllers, so there the disc needs a SCSI location, which
// may first require a controller.
bool hyperv_vm_impl_c::attach_integration_tools_cdrom() {
  if (!_vm.is_generation2()) return _vm.insert_guest_tools_on_ide();
  std::u16string controller;
  int32_t location = 0;
  return _free_scsi_location(controller, location) && _vm.insert_guest_tools_on_scsi(controller, location);
}

// On generation 1 the boot disk goes to IDE 0/0 or nowhere, since such machines do not boot from
// SCSI. Other disks try IDE 0/1, then 1/0, then SCSI, and leave 0/0 alone for the boot disk. With
// three data disks on an empty machine, the third lands on SCSI. Generation 2 uses SCSI for all of
// them.
bool hyperv_vm_impl_c::_attach_disk(const std::u16string& file, bool boot) {
  ZKTR_ENTRY("hyperv_vm_impl_c::_attach_disk");
  const bool gen2 = _vm.is_generation2();
  if (!gen2) {
    if (boot) {
      // One disk a drive: a taken IDE 0/0 is not given a second.
      if (!_vm.is_ide_location_free(0, 0)) {
        ZKTR_PRINT(TR_ERROR, "IDE 0/0 of VM %s holds a disk already: boot disk %s not attached.\n",
                   wstring_to_utf8(_vm.get_name()).c_str(), wstring_to_utf8(file).c_str());
        return false;
      }
      return _vm.attach_disk_to_ide(0, 0, file);
    }
    if (_vm.is_ide_location_free(0, 1)) return _vm.attach_disk_to_ide(0, 1, file);
    if (_vm.is_ide_location_free(1, 0)) return _vm.attach_disk_to_ide(1, 0, file);
  }
  std::u16string controller;
  int32_t location = 0;
  if (!_free_scsi_location(controller, location)) return false;
  if (!_vm.attach_disk_to_scsi(controller, location, file)) return false;
  // The boot order can name the drive only once it is attached, hence this comes last. If it fails
  // the result is false, yet the disk remains attached.
  if (gen2 && boot) return hyperv_mng_n::adjust_boot_source(_vm, controller, location);
  return true;
}

bool hyperv_vm_impl_c::attach_disk(virtual_object_impl_c* disk, bool boot) {
  ZKTR_ENTRY("hyperv_vm_impl_c::attach_disk");
  return disk && _attach_disk(disk->get_id(), boot);
}

// The map is walked in order of file name, whatever the boot flags. On generation 1 this does no
// harm to the boot disk, as 0/0 is never given to a data disk. The first failure ends the loop,
// and disks attached before it stay.
bool hyperv_vm_impl_c::attach_multi_disks(const std::map<std::u16string, bool>& disks) {
  ZKTR_ENTRY("hyperv_vm_impl_c::attach_multi_disks");
  for (const auto& [file, boot] : disks)
    if (!_attach_disk(file, boot)) return false;
  return true;
}

// A disk found on neither bus counts as detached, so the call can be repeated. A generation 1
// machine is searched on IDE first and then on SCSI, because _attach_disk may have used either.
bool hyperv_vm_impl_c::detach_disk(virtual_object_impl_c* disk) {
  ZKTR_ENTRY("hyperv_vm_impl_c::detach_disk");
  if (!disk) return false;
  const std::u16string file = disk->get_id();
  int32_t index = 0, location = 0;
  if (!_vm.is_generation2() && _vm.find_disk_on_ide(file, index, location))
    return _vm.detach_disk_from_ide(index, location, file);
  win32::wmi::obj_handle drive;
  std::u16string controller;
  if (!_vm.find_disk_on_scsi(drive, file, controller, location).empty())
    return _vm.detach_disk_from_scsi(controller, location, file);
  return true;
}

bool hyperv_vm_impl_c::detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) {
  ZKTR_ENTRY("hyperv_vm_impl_c::detach_multi_disks");
  for (virtual_object_impl_c* d : disks)
    if (!detach_disk(d)) return false;
  return true;
}

// Tries an orderly shutdown unless hard is set, and polls for state 3, which is taken here as
// stopped. The wait is at most shutdown_reads pauses of shutdown_pause_ms each. A refused request
// or an expired wait falls through to turn_off, so a soft request can still end in a hard stop.
bool hyperv_vm_impl_c::power_off(bool hard, bool) {
  if (!hard && _vm.initiate_shutdown()) {
    if (_vm.get_vm_enabled_state() == 3) return true;
    for (int32_t i = 0; i < shutdown_reads; ++i) {
      plat::sleep_for_ms(shutdown_pause_ms);
      if (_vm.get_vm_enabled_state() == 3) return true;
    }
  }
  return _vm.turn_off();
}

snapshot_object_impl_c* hyperv_vm_impl_c::create_snapshot(const snapshot_settings_s& settings) {
  ZKTR_ENTRY("hyperv_vm_impl_c::create_snapshot");
  win32::wmi::obj_handle made;
  if (!_vm.make_snapshot(made) || made.empty()) return nullptr;
  vm_snapshot snapshot(made, &_vm);
  // Null is returned when the rename fails, though the snapshot has been made and stays on the
  // host; the log carries its id.
  if (!_vm.rename_snapshot(snapshot.get_wmi_instance_id(), wstring_to_utf8(settings.name))) {
    ZKTR_PRINT(TR_ERROR, "Snapshot %s made but not named %s.\n", wstring_to_utf8(snapshot.get_id()).c_str(),
               wstring_to_utf8(settings.name).c_str());
    return nullptr;
  }
  // The settings read before the rename carry the host's own name: the
  // object shows the snapshot as it now is.
  const std::u16string id = snapshot.get_id();
  for (const vm_snapshot& s : _vm.get_snapshots())
    if (s.get_id() == id) return new hyperv_snapshot_object_impl_c(s);
  // Reached when the list does not show the new id. The object is then built from the settings
  // read earlier, so the caller still gets a handle to the snapshot.
  return new hyperv_snapshot_object_impl_c(snapshot);
}

snapshot_object_impl_c* hyperv_vm_impl_c::get_snapshot(const std::u16string& id) {
  for (const vm_snapshot& s : _vm.get_snapshots())
    if (s.get_id() == id) return new hyperv_snapshot_object_impl_c(s);
  return nullptr;
}

bool hyperv_vm_impl_c::destroy_snapshot(snapshot_object_impl_c* snapshot, bool) {
  ZKTR_ENTRY("hyperv_vm_impl_c::destroy_snapshot");
  if (!snapshot) return false;
  const std::u16string id = snapshot->get_id();
  for (const vm_snapshot& s : _vm.get_snapshots()) {
    // A failed delete moves on to the next entry and normally ends in false below. The wait for
    // merging starts only after a successful delete.
    if (s.get_id() != id || !_vm.delete_snapshot(s.get_id())) continue;
    // The merge of its disks into the machine's, within the jobs' bound.
    const int64_t end = plat::clock().mono_ms() + int64_t(hyperv::job_timeout_s()) * 1000;
    while (_vm.is_merging_disks()) {
      // Running out of time is only a warning: the snapshot itself is deleted, and the function
      // still returns true. Callers must therefore not take true to mean that the merge has
      // finished.
      if (plat::clock().mono_ms() >= end) {
        ZKTR_PRINT(TR_WARNING, "The disks of snapshot %s are still merging after %u s.\n",
                   wstring_to_utf8(id).c_str(), unsigned(hyperv::job_timeout_s()));
        break;
      }
      plat::sleep_for_ms(merge_pause_ms);
    }
    return true;
  }
  return false;
}

// True needs both a matching id in the machine's current list and a successful rename; an unknown
// id and a refused rename both give false.
bool hyperv_vm_impl_c::rename_snapshot(snapshot_object_impl_c* snapshot, const std::u16string& name) {
  if (!snapshot) return false;
  const std::u16string id = snapshot->get_id();
  for (const vm_snapshot& s : _vm.get_snapshots())
    if (s.get_id() == id && _vm.rename_snapshot(s.get_id(), wstring_to_utf8(name))) return true;
  return false;
}

bool hyperv_vm_impl_c::revert_to_snapshot(snapshot_object_impl_c* snapshot, bool) {
  if (!snapshot) return false;
  const std::u16string id = snapshot->get_id();
  for (const vm_snapshot& s : _vm.get_snapshots())
    if (s.get_id() == id && _vm.revert_to_snapshot(s.get_id())) return true;
  return false;
}

bool hyperv_vm_impl_c::is_alive(bool* abnormal) {
  // The flag is cleared whenever the caller supplies one, and nothing here sets it to true.
  if (abnormal) *abnormal = false;
  return _vm.is_running_with_heartbeat();
}

}  // namespace virtualization::unified_virtual

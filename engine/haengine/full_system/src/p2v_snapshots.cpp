// Snapshots of the replica machine: the three platform calls, the last-state
// snapshot taken before the disks go back to an older restore point and the
// assured-recovery snapshot, both reverted and removed to return, and the
// safe switch of the disks to a restore point.
//
// The records change only after the platform's answer, and are saved at
// once: a revert that fails half-way leaves the record of what the disks
// hold as it was.
#include <algorithm>
#include <ctime>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace {

// Formats the current time in the host's local zone, so the same moment reads differently on hosts
// in different zones. The pattern gives 19 characters for a four-digit year, well inside the
// 32-byte buffer, and localtime_r fills the caller's own struct instead of a shared static one.
std::u16string now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return plat::utf8_to_utf16(text);
}

}  // namespace

// Success is judged by whether the returned handle is valid, not by a status code. Nothing is
// written to _disks_info here: the caller records the new id, so a false return leaves the records
// as they were.
bool p2v_controller::_create_snapshot(const vm_handle& vm, snapshot_handle& out, const std::u16string& name) {
  ZKTR_ENTRY("p2v_controller::_create_snapshot");
  ZKTR_PRINT(TR_DEBUG, "Create snapshot %s for VM %s.\n", p2v::narrow(name).c_str(),
             p2v::narrow(vm.get_name()).c_str());
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Virtual machine object is invalid.\n");
    return false;
  }
  message_c m("IR03150");
  m << p2v::narrow(name).c_str() << p2v::narrow(vm.get_name()).c_str();
  notify(m);
  virtualization::snapshot_settings_s settings;
  settings.name = name;
  out = vm.create_snapshot(settings);
  if (out.is_valid()) {
    ZKTR_PRINT(TR_DEBUG, "Snapshot %s is created on VM %s.\n", p2v::narrow(out.get_id()).c_str(),
               p2v::narrow(vm.get_id()).c_str());
    return true;
  }
  // The platform's own error goes out first, then the engine's message with the snapshot name.
  report_platform_error(vm.get_last_error());
  report("ER06020", name);
  ZKTR_PRINT(TR_ERROR, "Fail to create snapshot %s.\n", p2v::narrow(name).c_str());
  return false;
}

// The flag is handed by reference straight to destroy_snapshot, so a caller must pass a variable
// and must not count on it keeping its value. As with the other two platform calls, the records
// are left to the caller.
bool p2v_controller::_delete_snapshot(const vm_handle& vm, const snapshot_handle& snapshot, bool& flag) {
  ZKTR_ENTRY("p2v_controller::_delete_snapshot");
  ZKTR_PRINT(TR_DEBUG, "Delete snapshot %s.\n", p2v::narrow(snapshot.get_id()).c_str());
  if (!snapshot.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "snapshot object is invalid.\n");
    return false;
  }
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Virtual machine object is invalid.\n");
    return false;
  }
  message_c m("IR03152");
  m << p2v::narrow(snapshot.get_name()).c_str() << p2v::narrow(vm.get_name()).c_str();
  notify(m);
  if (vm.destroy_snapshot(snapshot, flag)) {
    ZKTR_PRINT(TR_DEBUG, "Snapshot %s is deleted on VM %s.\n", p2v::narrow(snapshot.get_id()).c_str(),
               p2v::narrow(vm.get_id()).c_str());
    return true;
  }
  report_platform_error(vm.get_last_error());
  report("ER06021", snapshot.get_name());
  ZKTR_PRINT(TR_ERROR, "Fail to delete snapshot %s.\n", p2v::narrow(snapshot.get_id()).c_str());
  return false;
}

// Puts the machine's disks back to the snapshot's contents. A failure reports the platform's error
// alone, without an engine message of its own, and the caller must not touch the disk records
// unless this returns true.
bool p2v_controller::_revert_snapshot(const vm_handle& vm, const snapshot_handle& snapshot, bool flag) {
  ZKTR_ENTRY("p2v_controller::_revert_snapshot");
  if (!snapshot.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "snapshot object is invalid.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Revert snapshot %s.\n", p2v::narrow(snapshot.get_id()).c_str());
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Virtual machine object is invalid.\n");
    return false;
  }
  message_c m("IR03151");
  m << p2v::narrow(snapshot.get_name()).c_str() << p2v::narrow(vm.get_name()).c_str();
  notify(m);
  if (vm.revert_to_snapshot(snapshot, flag)) {
    ZKTR_PRINT(TR_DEBUG, "Snapshot %s is reverted on VM %s.\n", p2v::narrow(snapshot.get_id()).c_str(),
               p2v::narrow(vm.get_id()).c_str());
    return true;
  }
  report_platform_error(vm.get_last_error());
  ZKTR_PRINT(TR_ERROR, "Fail to revert to snapshot %s.\n", p2v::narrow(snapshot.get_id()).c_str());
  return false;
}

// Closes a snapshot job by undoing its preparation. The machine is unregistered only if the caller
// found it unregistered at the start, whereas the disks are detached in both cases. Callers save
// the records before calling this, so a false result here does not mean that the snapshot step
// itself was lost.
bool p2v_controller::_end_snapshot_work(const vm_handle& vm, bool was_registered) {
  ZKTR_ENTRY("p2v_controller::_end_snapshot_work");
  if (!was_registered && !_uni_unregister_vm(vm, false)) {
    ZKTR_PRINT(TR_ERROR, "Fail to unregister vm %s.\n", p2v::narrow(vm.get_id()).c_str());
    return false;
  }
  if (!_uni_detach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to detach all disks to virtual machine.\n");
    return false;
  }
  return true;
}

bool p2v_controller::_create_snapshot_for_last_state() {
  ZKTR_ENTRY("p2v_controller::_create_snapshot_for_last_state");
  // One last-state snapshot is kept at a time. If the disks go back to point A and then to point
  // B, the second call stops here, and the snapshot still holds the state from before A.
  if (!_disks_info._last_snapshot_id.empty()) return true;
  ZKTR_PRINT(TR_DEBUG, "Create snapshot for the last state.\n");
  // Has to be read before _uni_make_vm_ready, because _end_snapshot_work uses it to leave the
  // registration as it was found.
  const bool was_registered = _uni_is_vm_registered(_disks_info._vm_record.instance_id, true);
  vm_handle vm = _uni_make_vm_ready(_settings.preferred_vm_name, purpose_snapshot);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to make vm ready to create snapshot.\n");
    return false;
  }
  if (!_uni_attach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to attach all disks to virtual machine.\n");
    return false;
  }
  snapshot_handle snapshot;
  if (!_create_snapshot(vm, snapshot, last_state_snapshot_name)) {
    ZKTR_PRINT(TR_ERROR, "Fail to create snapshot for Last state.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Last snapshot %s is created on %s.\n", p2v::narrow(snapshot.get_id()).c_str(),
             p2v::narrow(vm.get_id()).c_str());
  // A non-empty id is what marks the last-state snapshot as present, for the check at the top of
  // this method as well as for the look-ups in the store.
  _disks_info._last_snapshot_id = snapshot.get_id();
  p2v::snapshot_s& last = _disks_info._last_vm_record;
  last = p2v::snapshot_s();
  // The record carries the snapshot's id as its instance id, so it can be found by id like any
  // restore point.
  last.instance_id = snapshot.get_id();
  last.name = last_state_snapshot_name;
  last.creation_time = now_text();
  snapshot.disk_images(last.vhd_files);
  // Keeps the disk layout that goes with this state. _return_to_snapshot copies it back after the
  // revert, since by then _vsys_info describes the older restore point.
  last._vdisks = _disks_info._vsys_info.disks;
  // Taking a snapshot can change the files the machine writes to, so its list is read again rather
  // than kept from before.
  vm.disk_images(_disks_info._vm_record.vhd_files);
  save_disks_info(_key, _working_dir, _disks_info);
  return _end_snapshot_work(vm, was_registered);
}

// Shared path for both ways back: revert to the snapshot, save, delete the snapshot, save again.
// The argument selects which id is used and how much of the record is restored. With no such
// snapshot there is nothing to return from, and that counts as success.
bool p2v_controller::_return_to_snapshot(bool last_state) {
  ZKTR_ENTRY(last_state ? "p2v_controller::_delete_snapshot_for_last_state"
                        : "p2v_controller::_delete_snapshot_for_ar");
  const std::u16string id = last_state ? _disks_info._last_snapshot_id : _disks_info._ar_snapshot_id;
  if (id.empty()) return true;
  ZKTR_PRINT(TR_DEBUG, last_state ? "Delete last state snapshot %s.\n" : "Delete AR snapshot %s.\n",
             p2v::narrow(id).c_str());
  const bool was_registered = _uni_is_vm_registered(_disks_info._vm_record.instance_id, true);
  vm_handle vm = _uni_make_vm_ready(_settings.preferred_vm_name, purpose_snapshot);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to make vm ready to delete snapshot.\n");
    return false;
  }
  const size_t files = _disks_info._vm_record.vhd_files.size(), records = _disks_info._vsys_info.disks.size();
  if (files != records) {
    ZKTR_PRINT(TR_ERROR, "The saved vhd files number %d is not same as vdisks number %d.\n", int(files), int(records));
  } else if (!_uni_attach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to attach all disks to virtual machine.\n");
    return false;
  }
  const snapshot_handle snapshot = vm.get_snapshot(id);
  if (!_revert_snapshot(vm, snapshot, false)) return false;
  vm.disk_images(_disks_info._vm_record.vhd_files);
  // Only the last state has a saved layout to put back. The assured-recovery snapshot keeps the
  // layout already in the record.
  if (last_state) {
    _disks_info._vm_record._vdisks = _disks_info._last_vm_record._vdisks;
    _disks_info._vsys_info.disks = _disks_info._last_vm_record._vdisks;
  }
  // Saved between revert and delete, so that the file already matches the disks if the delete
  // fails. The snapshot id is still in the record at that point, and a later call repeats both
  // steps.
  save_disks_info(_key, _working_dir, _disks_info);
  // A variable is needed because _delete_snapshot takes the flag by reference. It starts as true
  // for the last state and false for assured recovery, and what comes back in it is not read.
  bool flag = last_state;
  if (!_delete_snapshot(vm, snapshot, flag)) return false;
  // Removing a snapshot can change the machine's files once more, hence the second reading.
  vm.disk_images(_disks_info._vm_record.vhd_files);
  if (last_state) {
    _disks_info._last_snapshot_id.clear();
    // With this id empty, get_snapshot_list marks the machine itself as the last synchronised
    // state again. The assured-recovery branch leaves it alone, so a restore point chosen earlier
    // stays recorded.
    _disks_info._last_reverted_id.clear();
    _disks_info._last_vm_record = p2v::snapshot_s();
  } else {
    _disks_info._ar_snapshot_id.clear();
  }
  save_disks_info(_key, _working_dir, _disks_info);
  return _end_snapshot_work(vm, was_registered);
}

bool p2v_controller::_delete_snapshot_for_last_state() { return _return_to_snapshot(true); }

bool p2v_controller::_delete_snapshot_for_ar() { return _return_to_snapshot(false); }

// The return value tells whether the request went through, and reverted whether the disks moved.
// True with reverted false means that there was nothing to do: the id is empty, is no_vm_id or is
// the machine's own.
bool p2v_controller::_revert_to_snapshot_safely(const std::u16string& id, bool& reverted) {
  ZKTR_ENTRY("p2v_controller::_revert_to_snapshot_safely");
  reverted = false;
  const std::u16string current = _disks_info._vm_record.instance_id;
  if (id == current || id.empty() || id == no_vm_id) return true;
  ZKTR_PRINT(TR_DEBUG, "Revert to snapshot %s.\n", p2v::narrow(id).c_str());
  // A point this record does not hold changes nothing: the steps below move
  // the current disks aside before the revert could fail.
  const bool known =
      std::any_of(_disks_info._sn_records.begin(), _disks_info._sn_records.end(),
                  [&](const p2v::snapshot_s& s) { return s.instance_id == id; }) ||
      (!_disks_info._last_snapshot_id.empty() && _disks_info._last_vm_record.instance_id == id);
  if (!known) {
    report("ER09405", _settings.preferred_vm_name);
    ZKTR_PRINT(TR_ERROR, "Fail to find the snapshot %s.\n", p2v::narrow(id).c_str());
    return false;
  }
  if (!_conceal_virtual_disks(current, true)) return false;
  const bool was_registered = _uni_is_vm_registered(current, true);
  vm_handle vm = _uni_make_vm_ready(_settings.preferred_vm_name, purpose_snapshot);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to make vm ready to revert snapshot.\n");
    return false;
  }
  // Must come before the revert, which discards whatever the disks hold beyond the chosen point.
  // Without this snapshot the replica's newest state could not be brought back.
  if (!_create_snapshot_for_last_state()) {
    ZKTR_PRINT(TR_ERROR, "Fail to create snapshot for the last state.\n");
    return false;
  }
  // The disks are attached here whichever way the call above went: it detaches them after taking a
  // new snapshot, and attaches nothing when one already exists.
  if (!_uni_attach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to attach disks for reverting snapshot.\n");
    return false;
  }
  // The first check covered only the engine's record. The platform may no longer have the
  // snapshot, so it is asked as well before anything is reverted.
  const snapshot_handle snapshot = vm.get_snapshot(id);
  if (!snapshot.is_valid()) {
    report("ER09405", vm.get_name());
    ZKTR_PRINT(TR_ERROR, "Failed to get the snapshot with GUID %s on the virtual machine virtual machine %s.\n",
               p2v::narrow(id).c_str(), p2v::narrow(vm.get_id()).c_str());
    return false;
  }
  if (!_revert_snapshot(vm, snapshot, false)) return false;
  // Looked up afresh, because _create_snapshot_for_last_state may have rewritten _last_vm_record
  // since the first check. Restore points are searched before the last state.
  const p2v::snapshot_s* found = nullptr;
  for (const p2v::snapshot_s& s : _disks_info._sn_records)
    if (s.instance_id == id) {
      found = &s;
      break;
    }
  if (!found && !_disks_info._last_snapshot_id.empty() && _disks_info._last_vm_record.instance_id == id)
    found = &_disks_info._last_vm_record;
  if (!found) {
    ZKTR_PRINT(TR_ERROR, "Fail to find the snapshot %s.\n", p2v::narrow(id).c_str());
    return false;
  }
  const std::vector<p2v::vdisk_info> disks = found->_vdisks;
  // Remembers the point the disks came from; get_current_state_name builds the machine's displayed
  // name from it.
  _disks_info._last_reverted_id = id;
  vm.disk_images(_disks_info._vm_record.vhd_files);
  _disks_info._vm_record._vdisks = disks;
  _disks_info._vsys_info.disks = disks;
  save_disks_info(_key, _working_dir, _disks_info);
  if (!_end_snapshot_work(vm, was_registered)) return false;
  // Set after the last step that can fail, so a false return comes with reverted false.
  reverted = true;
  return true;
}

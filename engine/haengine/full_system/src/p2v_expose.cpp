// The disks of one record (the current machine, the last state or a restore
// point) exposed on this host for replication: attached to the appliance,
// found among the host's disks, their volumes checked and mounted in folders
// beneath the working directory; and concealed again.
//
// Concealing takes a disk away only once each of its protected volumes is
// locked (no file of any process open on it), flushed by that lock and
// dismounted; a volume still in use keeps its disk attached and the conceal
// fails, so no disk leaves with writes in flight. A disk is reported
// concealed only when the platform no longer lists it here.
#include <cinttypes>
#include <deque>
#include <mutex>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "storage_utilities/vds_disk.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/volume.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

namespace {

const char* true_or_false(bool b) { return b ? "True" : "False"; }

bool has_system(const p2v::vdisk_info& d) {
  for (const p2v::vvolume_info& v : d.volume_info)
    if (v.is_system) return true;
  return false;
}

std::u16string signature_text(int64_t disk_number) {
  win32::disk d(disk_number, 0);
  return d.open_failed() ? std::u16string() : d.get_disk_signature();
}

}  // namespace

bool p2v_controller::_expose_one_disk(const vm_handle& appliance, size_t i, bool need_format, bool check_volumes) {
  ZKTR_ENTRY("p2v_controller::_expose_virtual_disks");
  std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  std::vector<p2v::vdisk_info>& records = _disks_info._vsys_info.disks;
  int64_t local = -1;
  // A disk showing another record's signature: the two files swap and this
  // index goes again; each swap puts one file in its place.
  for (size_t swaps = 0;; ++swaps) {
    const std::u16string path = files[i];
    p2v::vdisk_info& record = records[i];
    if (_uni_is_vdisk_attached(appliance, path)) {
      ZKTR_PRINT(TR_DEBUG, "Virtual Disk %s has been attached. Skip reattach it.\n", p2v::narrow(path).c_str());
      local = win32::find_disk_by_signature(record.new_signature);
    } else {
      vds_disk_c located;
      if (!_uni_mount_vdisk(path, record.new_signature, uint64_t(record.new_disk_size), 1, has_system(record),
                            located)) {
        ZKTR_PRINT(TR_ERROR, "Attach virtual disk %s failed.\n", p2v::narrow(path).c_str());
        return false;
      }
      local = located.get_disk_number();
    }
    ZKTR_PRINT(TR_DEBUG, "Virtual Disk index %d shown in disk manager.\n", int(local));
    const std::u16string shown = local < 0 ? std::u16string() : signature_text(local);
    if (p2v::lower(shown) == p2v::lower(record.new_signature)) break;
    ZKTR_PRINT(TR_DEBUG, "The expected signature %s is not same as the located disk's %s.\n",
               p2v::narrow(record.new_signature).c_str(), p2v::narrow(shown).c_str());
    const size_t k = shown.empty() ? p2v::p2v_disks_info::no_disk : _disks_info.get_vdisk_info(shown);
    if (k == p2v::p2v_disks_info::no_disk || k >= files.size() || k == i || swaps >= files.size()) return false;
    std::swap(files[i], files[k]);
  }
  p2v::vdisk_info& record = records[i];
  const std::u16string path = files[i];
  if (_disks_info._vsys_info.os_boot_type == 1) {
    bool efi_found = false, changed = false;
    if (has_system(record)) {
      std::u16string efi_path, efi_id;
      const int32_t system_disk = _get_sys_disk_index();
      efi_found =
          system_disk >= 0 && win32::file_system::find_uefi_partition_on_disk(uint32_t(system_disk), efi_path, efi_id);
      if (!_convert_uefi_parition(false)) return false;
    }
    _check_convert_winre_partition(record, int32_t(local), true, changed);
    if ((efi_found || changed) && win32::get_os_version() < 5) {
      ZKTR_PRINT(TR_DEBUG, "Reattach virtual disk %s for letting the windows 2003 recognize it again.\n",
                 p2v::narrow(path).c_str());
      {
        ZKTR_PRINT(TR_DEBUG, "Waiting \"Attach Disk Protector\" Locker during offline disks.\n");
        std::lock_guard<std::recursive_mutex> held(attach_disk_protector());
        vds_disk_c::offline_disk_by_number(local);
        if (!_uni_umount_vdisk(appliance, path)) {
          ZKTR_PRINT(TR_ERROR, "Detach virtual disk %s failed.\n", p2v::narrow(path).c_str());
          return false;
        }
      }
      vds_disk_c located;
      if (!_uni_mount_vdisk(path, record.new_signature, uint64_t(record.new_disk_size), 1, has_system(record),
                            located)) {
        ZKTR_PRINT(TR_ERROR, "Attach virtual disk %s failed.\n", p2v::narrow(path).c_str());
        return false;
      }
      local = located.get_disk_number();
    }
  }
  if (local < 0) return false;
  if (check_volumes && !_check_disk_volumes(record, i, uint64_t(local))) return false;
  return _mount_disk_volumes(record, uint64_t(local), need_format);
}

bool p2v_controller::_expose_virtual_disks(const std::u16string& id, bool use_last_state, bool need_format,
                                           bool check_volumes) {
  ZKTR_ENTRY("p2v_controller::_expose_virtual_disks");
  ZKTR_PRINT(TR_DEBUG, "Exposing virtual disks on guid %s, UseLastState=%s NeedFormat=%s NeedCheckVolumes=%s.\n",
             p2v::narrow(id).c_str(), true_or_false(use_last_state), true_or_false(need_format),
             true_or_false(check_volumes));
  const std::u16string current = _disks_info._vm_record.instance_id;
  if (use_last_state) {
    if (id == current && !_delete_snapshot_for_last_state()) {
      ZKTR_PRINT(TR_ERROR, "Unable to delete the last state snapshot.\n");
      return false;
    }
    if (!_delete_snapshot_for_ar()) {
      ZKTR_PRINT(TR_ERROR, "Unable to delete the AR snapshot.\n");
      return false;
    }
  }
  std::u16string mounted;
  const bool holds_it = _disks_info.get_current_snapshot_name(mounted) && mounted == id && id != current &&
                        !_disks_info._last_snapshot_id.empty();
  bool reverted = false;
  if (!holds_it && !_revert_to_snapshot_safely(id, reverted)) {
    ZKTR_PRINT(TR_ERROR, "Fail to revert to snapshot: %s. \n", p2v::narrow(id).c_str());
    return false;
  }
  const size_t files = _disks_info._vm_record.vhd_files.size(), records = _disks_info._vsys_info.disks.size();
  if (files != records) {
    ZKTR_PRINT(TR_ERROR, "The virtual disks number[%d] is not same as the disk information[%d].\n", int(files),
               int(records));
    return false;
  }
  vm_handle appliance = _get_appliance();
  if (!appliance.is_valid()) return false;
  ZKTR_PRINT(TR_DEBUG, "Disable auto mount option.\n");
  p2v::automount_checker_c automount(_working_dir);
  if (!automount.disabled()) ZKTR_PRINT(TR_ERROR, "Disable auto mount failed.\n");
  bool exposed = false;
  for (size_t i = 0; i < _disks_info._vm_record.vhd_files.size(); ++i) {
    if (!_expose_one_disk(appliance, i, need_format, check_volumes)) return false;
    exposed = true;
  }
  if (exposed) {
    const std::u16string name = id.empty() || id == no_vm_id ? current : id;
    _disks_info.set_snapshot_mounted(name, true);
    ZKTR_PRINT(TR_DEBUG, "Save disks information for virtual machine %s.\n", p2v::narrow(name).c_str());
    if (!save_disks_info(_key, _working_dir, _disks_info)) return false;
  }
  return need_format ? _check_and_restore_reserve_partition(false) : true;
}

bool p2v_controller::_conceal_virtual_disks(const std::u16string& id, bool save) {
  ZKTR_ENTRY("p2v_controller::_conceal_virtual_disks");
  ZKTR_PRINT(TR_DEBUG, "Conceal virtual disks on guid %s, Save disks information %s.\n", p2v::narrow(id).c_str(),
             true_or_false(save));
  vm_handle appliance = _get_appliance();
  if (!appliance.is_valid()) return false;
  const std::vector<std::u16string> files = _disks_info._vm_record.vhd_files;
  std::vector<p2v::vdisk_info>& records = _disks_info._vsys_info.disks;
  const bool uefi = _disks_info._vsys_info.os_boot_type == 1;
  std::vector<int64_t> offline;
  std::vector<std::u16string> detach;
  std::deque<win32::file_system::volume> held;
  bool all_free = true;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::u16string& path = files[i];
    if (!_uni_is_vdisk_attached(appliance, path)) {
      if (_settings.platform_type == virtualization::platform_ec2) {
        ZKTR_PRINT(TR_DEBUG, "Virtual disk %s isn't attached. Recheck it for EC2.\n", p2v::narrow(path).c_str());
        detach.push_back(path);
      } else {
        ZKTR_PRINT(TR_DEBUG, "Virtual disk %s isn't attached. Skip it.\n", p2v::narrow(path).c_str());
      }
      continue;
    }
    if (records.size() != files.size()) {
      ZKTR_PRINT(TR_DEBUG, "The virtual disks number[%d] is not same as the disk information[%d].\n", int(files.size()),
                 int(records.size()));
      detach.push_back(path);
      continue;
    }
    const int64_t local = win32::find_disk_by_signature(records[i].new_signature);
    // Every protected volume locked first: one in use leaves the whole disk
    // as it is. The locks are held until the disk is offline.
    struct opened_s {
      p2v::vvolume_info* record;
      std::u16string name;
    };
    std::vector<opened_s> volumes;
    const size_t held_before = held.size();
    bool in_use = false;
    for (p2v::vvolume_info& v : records[i].volume_info) {
      if (local == -1 || !v.is_protected || in_use) continue;
      std::u16string name = v.new_name;
      std::u16string efi_path, efi_id;
      if (uefi && v.is_system && win32::file_system::find_uefi_partition_on_disk(uint32_t(local), efi_path, efi_id)) {
        ZKTR_PRINT(TR_DEBUG, "Disk %d has EFI System Partition. Volume name %s, Global root name %s.\n", int(local),
                   p2v::narrow(v.new_name).c_str(), p2v::narrow(efi_path).c_str());
        name = efi_path;
      }
      win32::file_system::volume& volume = held.emplace_back(name, 1);
      volume.open_volume();
      volume.query_information();
      if (!volume.handle().valid() || !volume.information_available()) {
        ZKTR_PRINT(TR_ERROR, "Failed to get Volume %s, Old volume name %s.\n", p2v::narrow(name).c_str(),
                   p2v::narrow(v.name).c_str());
        held.pop_back();
        continue;
      }
      if (!volume.lock_volume()) {
        ZKTR_PRINT(TR_ERROR, "Volume %s is in use: its disk %s stays attached.\n", p2v::narrow(name).c_str(),
                   p2v::narrow(path).c_str());
        in_use = true;
        continue;
      }
      volumes.push_back({&v, name});
    }
    while (in_use && held.size() > held_before) held.pop_back();
    for (size_t k = 0; !in_use && k < volumes.size(); ++k) {
      win32::file_system::volume& volume = held[held_before + k];
      p2v::vvolume_info& v = *volumes[k].record;
      uint64_t free = volume.total_free_size();
      if (free == 0) {
        volume.get_volume_size();
        free = volume.total_free_size();
      }
      v.cur_free_size = int64_t(free);
      const std::u16string folder = _mount_folder(v);
      if (win32::file_system::is_directory(folder)) {
        if (!win32::file_system::volume::delete_mount_point(folder.c_str()))
          ZKTR_PRINT(TR_DEBUG, "Remove mount point %s failed for volume %s.\n", p2v::narrow(folder).c_str(),
                     p2v::narrow(volumes[k].name).c_str());
        ZKTR_PRINT(TR_DEBUG, "Remove folder %s.\n", p2v::narrow(folder).c_str());
        if (!file_manipulation_n::remove_path(p2v::narrow(folder).c_str())) report("ER06010", folder);
      }
      volume.dismount();
    }
    if (in_use) {
      all_free = false;
      continue;
    }
    if (local != -1) offline.push_back(local);
    detach.push_back(path);
  }
  {
    ZKTR_PRINT(TR_DEBUG, "Waiting \"Attach Disk Protector\" Locker during offline disks.\n");
    std::lock_guard<std::recursive_mutex> held(attach_disk_protector());
    for (int64_t n : offline) vds_disk_c::offline_disk_by_number(n);
  }
  if (!detach.empty() && !_uni_umount_multi_vdisks(appliance, detach)) return false;
  for (const std::u16string& path : detach)
    if (_uni_is_vdisk_attached(appliance, path)) {
      ZKTR_PRINT(TR_ERROR, "Virtual disk %s is still attached after its detach.\n", p2v::narrow(path).c_str());
      return false;
    }
  if (!all_free) return false;
  _disks_info.set_snapshot_mounted(id, false);
  ZKTR_PRINT(TR_DEBUG, "Unmount disks and save disk info for vm %s.\n", p2v::narrow(id).c_str());
  return save ? save_disks_info(_key, _working_dir, _disks_info) : true;
}

// A UEFI replica's system disk while this host works on it: its EFI system
// partition shows as a basic-data partition (so that it is mounted here like
// the other volumes) and goes back to its own type, with the fallback boot
// loader in place, before the replica starts. Then the ordered sequence that
// makes the replica's offline system boot from its new disks.
#include "full_system/p2v_controller.h"
#include "p2v_layout.h"
#include "p2v_text.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/volume.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"

bool p2v_controller::_convert_uefi_parition(bool to_efi_system) {
  ZKTR_ENTRY("p2v_controller::_convert_uefi_parition");
  if (_disks_info._vsys_info.os_boot_type != 1) return true;
  const int32_t index = _get_sys_disk_index();
  win32::disk disk(index, 0);
  p2v::vdisk_info info;
  if (index < 0 || disk.open_failed() || !get_disk_info(disk, info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get system disk info \n");
    return false;
  }
  if (to_efi_system) {
    if (info.is_dynamic) {
      ZKTR_PRINT(TR_DEBUG, "Never do UEFI partition converting on dynamic disk. skip it\n");
      return true;
    }
    std::u16string name, guid;
    for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
      for (const p2v::vvolume_info& v : d.volume_info)
        if (name.empty() && guid.empty() && v.is_protected && v.is_system) {
          name = v.new_name;
          guid = v.new_guid;
        }
    if (guid.empty()) {
      // The volume's device under GLOBALROOT names it; its GUID name gives the id.
      win32::file_system::volume v(name, 0);
      guid = v.volume_guid_from_name();
      const std::u16string device = v.nt_device_name();
      if (!device.empty()) name = u"\\\\?\\GLOBALROOT" + device + u"\\";
    }
    if (!win32::file_system::convert_gpt_partition(uint32_t(index), name, guid,
                                                   wstring_to_guid(p2v::layout::gpt_efi_system), nullptr)) {
      ZKTR_PRINT(TR_ERROR, "Unable to convert Data Partition to UEFI system partition for volume %s.\n",
                 p2v::narrow(name).c_str());
      return false;
    }
    return true;
  }
  if (info.is_dynamic) {
    ZKTR_PRINT(TR_DEBUG, "Skip converting dynamic UEFI partition to normal data volume.\n");
    return true;
  }
  std::u16string path, id;
  if (!win32::file_system::find_uefi_partition_on_disk(uint32_t(index), path, id)) {
    ZKTR_PRINT(TR_DEBUG, "No need to convert since no UEFI system partition found on disk %d.\n", int(index));
    return true;
  }
  if (!win32::file_system::convert_gpt_partition(uint32_t(index), path, id,
                                                 wstring_to_guid(p2v::layout::gpt_basic_data), nullptr)) {
    ZKTR_PRINT(TR_ERROR, "Unable to convert UEFI system partition to Data Partition for volume %s.\n",
               p2v::narrow(path).c_str());
    return false;
  }
  return true;
}

bool p2v_controller::_special_update_for_uefi() {
  ZKTR_ENTRY("p2v_controller::_special_update_for_uefi");
  if (_disks_info._vsys_info.os_boot_type != 1) return true;
  std::u16string root;
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info)
      if (root.empty() && v.is_protected && v.is_system) root = v.new_name;
  if (!root.empty() && root.back() != u'\\') root += u'\\';
  const std::u16string folder = root + u"EFI\\Boot\\";
  const std::u16string target = folder + u"bootx64.efi";
  // Tried once: a replica without the fallback loader still boots by its entry.
  if (!win32::file_system::is_file(target)) {
    ZKTR_PRINT(TR_DEBUG, "File %s does not exist.\n", p2v::narrow(target).c_str());
    if (!win32::file_system::is_directory(folder) &&
        !file_manipulation_n::create_directory(p2v::narrow(folder).c_str(), false, false))
      ZKTR_PRINT(TR_ERROR, "Failed to create folder %s.\n", p2v::narrow(folder).c_str());
    const std::u16string loader = root + u"EFI\\Microsoft\\Boot\\bootmgfw.efi";
    if (!file_manipulation_n::copy_file(p2v::narrow(loader).c_str(), p2v::narrow(target).c_str()))
      ZKTR_PRINT(TR_DEBUG, "Failed to copy file %s to %s.\n", p2v::narrow(loader).c_str(), p2v::narrow(target).c_str());
  }
  if (!_convert_uefi_parition(true)) return false;
  ZKTR_PRINT(TR_DEBUG, "fixing RE partition\n");
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks) {
    bool changed = false;
    _check_convert_winre_partition(d, -1, false, changed);
  }
  return true;
}

bool p2v_controller::update_boot_information(const std::u16string& windows_dir, bool dynamic_volumes) {
  ZKTR_ENTRY("p2v_controller::update_boot_information");
  ZKTR_PRINT(TR_DEBUG, "Updating boot information.\n");
  _convert_uefi_parition(false);
  notify(message_c("IR03200"));
  _reg_clean_old_nic_info(windows_dir);
  if (!_update_volumes_drive_letter(windows_dir, dynamic_volumes)) {
    ZKTR_PRINT(TR_ERROR, "Failed to update volumes drive letter.\n");
    return false;
  }
  if (!update_mount_points_on_volumes(false)) ZKTR_PRINT(TR_ERROR, "Failed to update mount points.\n");
  // The caller's text names the volume of boot.ini and the store; empty: the
  // replica's system volume.
  if (!_update_bootini_file(windows_dir, _get_windows_dir_path())) {
    ZKTR_PRINT(TR_ERROR, "Failed to update boot entry in boot INI file.\n");
    return false;
  }
  if (!_update_bcd_file(windows_dir)) {
    ZKTR_PRINT(TR_ERROR, "Failed to update boot entry in BCD file.\n");
    return false;
  }
  if (!_check_and_update_chs()) return false;
  if (!_special_update_for_uefi()) {
    ZKTR_PRINT(TR_ERROR, "Failed to update special files for EFI system.\n");
    return false;
  }
  return true;
}

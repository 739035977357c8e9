// Status data of an older version brought up to date from the replica's own
// disks: each disk file is attached to this host, its volumes shown once at
// a folder of the working directory and read back (the names, GUID, device,
// MBR place and sizes the replica has now), and the disk detached again;
// the restore points then keep a copy of the upgraded disk records.
#include <mutex>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"

namespace fs = win32::file_system;

namespace {

constexpr uint32_t disks_info_version = p2v::rv_16005;

bool holds_system(const p2v::vdisk_info& d) {
  for (const p2v::vvolume_info& v : d.volume_info)
    if (v.is_system) return true;
  return false;
}

}  // namespace

bool p2v_controller::_upgrade_status_data_from_des(const p2v::p2v_disks_info& source) {
  ZKTR_ENTRY("p2v_controller::_upgrade_status_data_from_des");
  if (!_clean_up_mounted_disks(true)) return false;
  if (source.version() < disks_info_version || _disks_info.version() >= disks_info_version) return true;
  ZKTR_PRINT(TR_DEBUG, "Upgrade the information from destination for version 16005.\n");
  const std::vector<std::u16string> files = _disks_info._vm_record.vhd_files;
  std::vector<p2v::vdisk_info>& disks = _disks_info._vsys_info.disks;
  // A file list longer than the disk records has no record for some file.
  bool fits = files.size() <= disks.size();
  for (const p2v::snapshot_s& s : _disks_info._sn_records) fits = fits && s.vhd_files.size() <= disks.size();
  if (!fits) {
    ZKTR_PRINT(TR_ERROR, "The status data lists more virtual disk files than disks (%d); it is not upgraded.\n",
               int(disks.size()));
    return false;
  }
  for (size_t i = 0; i < files.size(); ++i)
    if (!_upgrade_status_data_for_disk(files[i], disks[i])) {
      ZKTR_PRINT(TR_DEBUG, "Failed to upgrade status data for disk %s.\n", p2v::narrow(files[i]).c_str());
      return false;
    }
  for (p2v::snapshot_s& s : _disks_info._sn_records)
    for (size_t j = 0; j < s.vhd_files.size(); ++j) s._vdisks.push_back(disks[j]);
  return true;
}

bool p2v_controller::_upgrade_status_data_for_disk(const std::u16string& file, p2v::vdisk_info& record) {
  ZKTR_ENTRY("p2v_controller::_upgrade_status_data_for_disk");
  ZKTR_PRINT(TR_DEBUG, "Upgrade status data for disk %s.\n", p2v::narrow(file).c_str());
  ZKTR_PRINT(TR_DEBUG, "Disable auto mount option.\n");
  const p2v::automount_checker_c automount(_working_dir);
  if (!automount.disabled()) ZKTR_PRINT(TR_ERROR, "Disable auto mount failed.\n");
  const vm_handle appliance = _get_appliance();
  if (!appliance.is_valid()) return false;
  int64_t number = -1;
  if (_uni_is_vdisk_attached(appliance, file)) {
    number = win32::find_disk_by_signature(record.new_signature);
  } else {
    vds_disk_c located;
    if (!_uni_mount_vdisk(file, record.new_signature, uint64_t(record.disk_size), 1, holds_system(record), located)) {
      ZKTR_PRINT(TR_ERROR, "Attach virtual disk %s failed.\n", p2v::narrow(file).c_str());
      return false;
    }
    number = located.get_disk_number();
  }
  ZKTR_PRINT(TR_DEBUG, "Virtual Disk index %d shown in disk manager.\n", int(number));
  if (number != -1) {
    win32::disk d(number, 0);
    if (!d.open_failed()) {
      record.new_disk_size = int64_t(d.size());
      record.new_signature = d.get_disk_signature();
    }
  }
  bool ok = number >= 0;
  ZKTR_PRINT(TR_DEBUG, "Get all the volumes belong to disk %d.\n", int(number));
  std::vector<vds_volume_c> shown;
  if (ok && !_get_disk_volumes(uint64_t(number), record.volume_info.size(), shown, _volume_retries)) {
    ZKTR_PRINT(TR_ERROR,
               "The number of volumes of disk %d do not match the input disk's. need volume number %d, actual "
               "number %d.\n",
               int(number), int(record.volume_info.size()), int(shown.size()));
    ok = false;
  }
  for (size_t i = 0; ok && i < record.volume_info.size() && i < shown.size(); ++i) {
    p2v::vvolume_info& v = record.volume_info[i];
    if (!v.is_protected) {
      ZKTR_PRINT(TR_DEBUG, "Volume %s isn't protected, skip it.\n", p2v::narrow(v.name).c_str());
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "Upgrade status data for volume. Old volume name %s.\n", p2v::narrow(v.name).c_str());
    vds_volume_c& volume = shown[i];
    if (!volume.is_valid()) {
      ZKTR_PRINT(TR_ERROR, "Failed to get vds volume. Old volume name %s.\n", p2v::narrow(v.name).c_str());
      ok = false;
      break;
    }
    // Shown once at a folder of its own, so that the system names it.
    const std::u16string folder = _working_dir + _get_volume_display_name(v) + u"\\";
    volume.del_access_path(folder);
    if (fs::is_directory(folder) && !fs::folder::remove(folder)) {
      ZKTR_PRINT(TR_ERROR, "Failed to remove folder.\n");
      ok = false;
      break;
    }
    if (!fs::folder::create(folder)) {
      ZKTR_PRINT(TR_ERROR, "Failed to create folder %s.\n", p2v::narrow(folder).c_str());
      ok = false;
      break;
    }
    if (!volume.add_access_path(folder)) {
      ZKTR_PRINT(TR_ERROR, "Failed to add the mount point\n");
      fs::folder::remove(folder);
      ok = false;
      break;
    }
    volume.del_access_path(folder);
    fs::folder::remove(folder);
    vds_volume_prop_s prop;
    if (!volume.refresh_property(prop)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get property of vds volume %s.\n", p2v::narrow(v.name).c_str());
      ok = false;
      break;
    }
    mbr_volume_path_s at;
    if (!volume.get_mbr_basic_volume_path(at, u"")) {
      ZKTR_PRINT(TR_ERROR, "Failed to get MBR Basic volume path. Volume %s.\n", p2v::narrow(v.name).c_str());
      ok = false;
      break;
    }
    fs::volume windows = fs::volume_from_path(prop.name);
    const std::u16string path = windows.name();
    if (v.new_name != path)
      ZKTR_PRINT(TR_DEBUG, "The volume name was changed this time, previous new name %s, current new name %s.\n",
                 p2v::narrow(v.new_name).c_str(), p2v::narrow(path).c_str());
    v.new_guid = windows.volume_guid_from_name();
    v.new_name = path;
    v._new_dos_device_name = windows.nt_device_name();
    v.new_disk_signature = int32_t(at.signature);
    v.new_offset = int64_t(at.offset);
    v.new_volume_size = int64_t(prop.prop.ullSize);
    uint64_t free = windows.total_free_size();
    if (free == 0) {
      windows.get_volume_size();
      free = windows.total_free_size();
    }
    v.cur_free_size = int64_t(free);
    ZKTR_PRINT(TR_DEBUG,
               "Update the volume old name %s, new name %s, new dos name %s, current size %lld, current free size "
               "%lld, signature %u, offset %lld.\n",
               p2v::narrow(v.name).c_str(), p2v::narrow(v.new_name).c_str(),
               p2v::narrow(v._new_dos_device_name).c_str(), (long long)v.new_volume_size, (long long)v.cur_free_size,
               unsigned(v.disk_signature), (long long)v.offset);
    volume.dismount();
  }
  ZKTR_PRINT(TR_DEBUG, "Waiting \"Attach Disk Protector\" Locker during offline disks.\n");
  std::lock_guard<std::recursive_mutex> held(attach_disk_protector());
  if (number >= 0) vds_disk_c::offline_disk_by_number(number);
  const bool detached = _uni_umount_vdisk(appliance, file);
  if (!detached) ZKTR_PRINT(TR_ERROR, "Detach virtual disk %s failed.\n", p2v::narrow(file).c_str());
  return ok && detached;
}

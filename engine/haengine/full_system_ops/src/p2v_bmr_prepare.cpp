// The restore scenario's start on the machine being rebuilt: each protected
// source volume matched to the new volume that restores it, the new volumes
// formatted where their file system differs and given drive letters, and
// the root directories and the spool moved onto them.
#include <cctype>
#include <cinttypes>
#include <set>

#include "fixup_text.h"
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/utf.h"
#include "storage_utilities/vds_disk.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"
#include "utl/message.h"

using fixup::u8;

namespace {

// Ignores case for ASCII only; other characters must be identical. They are handed to tolower as
// 0, because that function is not defined for values beyond the unsigned char range.
bool same_text(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(int(a[i] < 128 ? a[i] : 0)) != std::tolower(int(b[i] < 128 ? b[i] : 0)) ||
        (a[i] >= 128 && a[i] != b[i]))
      return false;
  return true;
}

// The GUID with its braces of "\\?\Volume{...}"; "" for another text.
std::u16string volume_guid_of(const std::u16string& path) {
  const std::u16string head = u"\\\\?\\Volume{";
  // The head has 11 characters and the GUID with its closing brace adds 37, so 48 is the least
  // that substr needs for a whole GUID. Text after the brace is allowed, so a directory below the
  // volume gives the same GUID.
  if (path.size() < head.size() + 37 || path.compare(0, head.size(), head) != 0) return {};
  const std::u16string guid = path.substr(head.size() - 1, 38);
  return guid.back() == u'}' ? guid : std::u16string();
}

// The size test leaves "{}" as it is, so braces with nothing between them do not become an empty
// GUID.
std::u16string strip_braces(const std::u16string& g) {
  return g.size() > 2 && g.front() == u'{' && g.back() == u'}' ? g.substr(1, g.size() - 2) : g;
}

}  // namespace

// Sets code and text together for both callers of _load_volumes_mapping in this file, so they
// report the same failure.
void p2v_bmr_restore_controller::_fail_volume_map() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_fail_volume_map");
  ZKTR_PRINT(TR_ERROR, "Failed to load volumes mapping.\n");
  _error_code = 3;
  _last_error_text = u"Failed to load volumes mapping.";
}

// Loads the volume map and the record, notes for each protected source volume where it now lives,
// saves that, and only then formats. The last step restores the reserved partition and gives the
// result. id selects the recorded disks.
bool p2v_bmr_restore_controller::prepare_bmr_environment(const std::u16string& id) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::prepare_bmr_environment");
  ZKTR_PRINT(TR_DEBUG, "Start to prepare the BMR environment.\n");
  if (!_load_volumes_mapping()) {
    _fail_volume_map();
    return false;
  }
  _load_data_file();
  std::vector<p2v::vdisk_info>* recorded = _disks_info.get_vdisks_info(id);
  if (!recorded || recorded->empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get disks information for GUID %s.\n", u8(id).c_str());
    return false;
  }
  // The work is done on a copy. If a volume can't be tied to a disk, the method leaves and the
  // record in memory stays as it was.
  std::vector<p2v::vdisk_info> disks = *recorded;
  const bool uefi = _disks_info._vsys_info.os_boot_type == 1;
  for (p2v::vdisk_info& disk : disks) {
    for (p2v::vvolume_info& q : disk.volume_info) {
      if (!q.is_protected) continue;
      const std::u16string* found = nullptr;
      for (const auto& [n, r] : _volume_map.source_volumes) {
        // The name is the usual match. The system partition of a UEFI machine is also accepted by
        // its vds_guid. n, the key of the map, is what names the new volume.
        if (same_text(q.name, r.name) || (!r.new_guid.empty() && q.guid == r.new_guid) ||
            (uefi && q.is_system && q.vds_guid == r.vds_guid)) {
          found = &n;
          break;
        }
      }
      if (!found) {
        const std::u16string shown = q.driver_letter != u' ' && q.driver_letter != u'0'
                                         ? std::u16string(1, q.driver_letter)
                                         : q.guid;
        ZKTR_PRINT(TR_WARNING,
                   "Could not find New Volume for source Volume %s, (%s), It might be unchecked during recovery. Mark "
                   "it as unprotected.\n",
                   u8(q.name).c_str(), u8(shown).c_str());
        // Not an error. The mark is saved with the record, so get_new_spool_path passes over this
        // volume too.
        q.is_protected = false;
        continue;
      }
      const std::u16string& n = *found;
      std::u16string path;
      if (uefi && q.is_system)
        path = n.rfind(u"\\\\?\\GLOBALROOT", 0) == 0 ? n + u"\\" : u"\\\\?\\GLOBALROOT" + n + u"\\";
      else
        path = win32::file_system::volume_from_path(n).name();
      win32::file_system::volume v(path, 0);
      q.new_name = v.name();
      std::u16string guid = volume_guid_of(v.name());
      // A volume reached by its device (the EFI system partition) has its
      // GUID in its volume GUID name: the partition's id its type goes back by.
      if (guid.empty()) guid = volume_guid_of(win32::file_system::volume_from_path(v.nt_device_name()).name());
      q.new_guid = strip_braces(guid);
      q._new_dos_device_name = v.nt_device_name();
      // Only the first disk is used when the volume lies on several. A volume without any ends the
      // preparation, as no signature could be recorded for it.
      const std::vector<uint64_t> numbers = v.disk_numbers();
      if (numbers.empty()) {
        ZKTR_PRINT(TR_ERROR, "Unable to find disk index for volume %s.\n", u8(q.new_name).c_str());
        return false;
      }
      win32::disk d(int64_t(numbers.front()), 0);
      // Signature and size are kept per source disk, so each protected volume writes them again
      // and the last one stands. new_disk_signature is kept per volume.
      disk.new_signature = d.get_disk_signature();
      if (d.get_geometry()) disk.new_disk_size = int64_t(d.size());
      q.new_disk_signature = int32_t(d.get_signature_value());
    }
  }
  *recorded = disks;
  if (!save_disks_info(_key, _working_dir, _disks_info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to save the updated the disk information.\n");
    return false;
  }
  if (!_format_volumes(_volume_map.disks_initialized)) {
    message_c m("ER06103");
    notify(m);
    ZKTR_PRINT(TR_ERROR, "%s\n", m.text());
    return false;
  }
  return _check_and_restore_reserve_partition(true);
}

// Formats the protected volumes of the map and stops at the first failure, leaving those already
// done formatted. With initialized true the needs_format flags are not asked; otherwise a volume
// without a flag counts as one that needs nothing.
bool p2v_bmr_restore_controller::_format_volumes(bool initialized) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_format_volumes");
  ZKTR_PRINT(TR_DEBUG, "Format each volume on destination disks.\n");
  for (auto& [n, r] : _volume_map.source_volumes) {
    if (!r.is_protected) {
      ZKTR_PRINT(TR_DEBUG, "Volume %s was not protected.\n", u8(n).c_str());
      continue;
    }
    const auto flag = _volume_map.needs_format.find(n);
    if (!initialized && (flag == _volume_map.needs_format.end() || !flag->second)) continue;
    // A partition with a known disk and offset is formatted there directly, without looking for a
    // volume by name. This path does not compare the present file system first.
    if (const auto at = _volume_map.partition_locations.find(n); at != _volume_map.partition_locations.end()) {
      if (!vds_disk_c::format_partition(at->second.first, uint64_t(at->second.second), uint32_t(r.fs_type),
                                        uint32_t(r.cluster_size))) {
        ZKTR_PRINT(TR_ERROR, "Fail to format volume %s. \n", u8(n).c_str());
        return false;
      }
      continue;
    }
    vds_volume_c volume = vds_volume_c::attach_by_name(n);
    if (!volume.is_valid()) {
      ZKTR_PRINT(TR_ERROR, "Failed to find volume %s.\n", u8(n).c_str());
      return false;
    }
    // A volume without a letter and without a recorded cluster size gets defaults: FAT32 with 1024
    // bytes for UEFI, else NTFS with 4096. r is a reference, so the values stay in the map after
    // this call.
    if (r.driver_letter == u'0' && r.cluster_size == 0) {
      const bool uefi = _disks_info._vsys_info.os_boot_type == 1;
      r.cluster_size = r.allocation_unit_size = uefi ? 1024 : 4096;
      r.fs_type = int16_t(uefi ? plat::vds::VDS_FST_FAT32 : plat::vds::VDS_FST_NTFS);
    }
    vds_file_system_prop_s fs;
    // Skipped only if both type and unit size agree, so NTFS with 4096 is formatted again when
    // 8192 is wanted. If the properties can't be read, the volume is formatted.
    if (volume.get_file_system_property(fs) && fs.prop.type == uint32_t(r.fs_type) &&
        fs.prop.ulAllocationUnitSize == uint32_t(r.allocation_unit_size)) {
      ZKTR_PRINT(TR_DEBUG,
                 "Volume %s file system type is same as the old one. No need format again. File system type %d, Unit "
                 "Size %d.\n",
                 u8(n).c_str(), int(r.fs_type), int(r.allocation_unit_size));
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "Formatting volume: %s, Label: %s, File system type: %d, Unit Size: %d.\n", u8(n).c_str(),
               u8(r.label).c_str(), int(r.fs_type), int(r.allocation_unit_size));
    vds_format_params_s params;
    params.type = uint32_t(r.fs_type);
    params.label = r.label;
    params.unit_size = uint32_t(r.allocation_unit_size);
    if (!volume.format_vol(params)) {
      ZKTR_PRINT(TR_ERROR, "Failed to format volume %s.\n", u8(n).c_str());
      return false;
    }
  }
  return true;
}

// Takes all access paths away and then gives the protected volumes their letters. The former
// letters come first, new ones after that. It stops at the first failure, and the letters given so
// far remain.
bool p2v_bmr_restore_controller::mount_all_volumes() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::mount_all_volumes");
  ZKTR_PRINT(TR_DEBUG, "Remove all the access paths for all fixed type volume.\n");
  // Must come first: a letter held by some other volume would otherwise count as taken when its
  // former owner asks for it.
  for (vds_volume_c& v : vds_volume_c::get_all_volumes()) v.dele_all_access_path();
  ZKTR_PRINT(TR_DEBUG, "Add mount points to all volumes.\n");
  std::set<std::u16string> keep, fresh;
  for (const auto& [n, r] : _volume_map.source_volumes) {
    if (!r.is_protected) {
      ZKTR_PRINT(TR_DEBUG, "Volume %s was not protected.\n", u8(n).c_str());
      continue;
    }
    // A blank or X means that a new letter is needed; X is the drive Windows PE itself runs from.
    // '0' means no letter at all, and such a volume goes into neither set.
    const char16_t l = r.driver_letter;
    if (l == u' ' || l == u'X' || l == u'x')
      fresh.insert(n);
    else if (l != u'0')
      keep.insert(n);
  }
  // This loop has to finish before free letters are handed out, or a new volume could get a letter
  // that another one is to keep.
  for (const std::u16string& n : keep) {
    vds_volume_c volume = vds_volume_c::attach_by_name(n);
    if (!volume.is_valid()) {
      ZKTR_PRINT(TR_ERROR, "Failed to find volume %s.\n", u8(n).c_str());
      return false;
    }
    const std::u16string path = std::u16string(1, _volume_map.source_volumes[n].driver_letter) + u":\\";
    // The letter is still in use by something the removal above did not release. The volume then
    // joins those that get a new letter.
    if (!win32::file_system::volume::get_volume_name_for_mount_point(path).empty()) {
      fresh.insert(n);
      continue;
    }
    if (!volume.add_access_path(path)) {
      ZKTR_PRINT(TR_ERROR, "Failed to add mount point %s.\n", u8(path).c_str());
      return false;
    }
    message_c m("SR04005");
    m << u8(path).c_str() << u8(path).c_str();
    notify(m);
    ZKTR_PRINT(TR_DEBUG, "%s\n", m.text());
  }
  for (const std::u16string& n : fresh) {
    vds_volume_c volume = vds_volume_c::attach_by_name(n);
    if (!volume.is_valid()) {
      ZKTR_PRINT(TR_ERROR, "Failed to find volume %s.\n", u8(n).c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Need new mount point for volume %s.\n", u8(n).c_str());
    // Asked for again in each round, after the previous letter was added, so two volumes don't get
    // the same one.
    const std::u16string path = vds_volume_c::get_free_drive_letter();
    if (path.empty()) {
      ZKTR_PRINT(TR_ERROR, "Failed to get free drive letter %s.\n", u8(path).c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Get free drive letter %s.\n", u8(path).c_str());
    if (!volume.add_access_path(path)) {
      ZKTR_PRINT(TR_ERROR, "Failed to add mount point %s.\n", u8(path).c_str());
      return false;
    }
    const p2v::vvolume_info& r = _volume_map.source_volumes[n];
    // The message names the old place and the new one. A volume that had no letter is shown by its
    // name.
    const std::u16string former =
        r.driver_letter == u' ' || r.driver_letter == u'0' ? r.name : std::u16string(1, r.driver_letter) + u":\\";
    message_c m("SR04005");
    m << u8(former).c_str() << u8(path).c_str();
    notify(m);
    ZKTR_PRINT(TR_DEBUG, "%s\n", m.text());
  }
  return true;
}

// Finds the new volume for an old root directory, first in the saved record and then in the volume
// map. The key is the GUID with its braces, or else the first character, the drive letter. An
// empty result means that nothing was found.
std::u16string p2v_bmr_restore_controller::get_volume_path_name_from_root_dir(const std::u16string& dir) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::get_volume_path_name_from_root_dir");
  _load_data_file();
  const std::u16string guid = volume_guid_of(dir);
  const std::u16string key = !guid.empty() ? guid : dir.substr(0, dir.empty() ? 0 : 1);
  // A drive letter is a volume's display name; a GUID is found through the map.
  std::u16string found = _get_volume_path_name(key, guid.empty() ? 1 : 0);
  if (!found.empty()) return found;
  if (!_load_volumes_mapping()) {
    _fail_volume_map();
    return {};
  }
  for (const auto& [n, r] : _volume_map.source_volumes) {
    // Entries whose new_guid is empty are left out, and the key is compared with the source GUID
    // only. A drive letter that the record did not know therefore ends in the error below.
    if (r.new_guid.empty() || !same_text(r.guid, key)) continue;
    return win32::file_system::volume_from_path(n).name();
  }
  ZKTR_PRINT(TR_ERROR, "Could not find New Volume for source dir %s.\n", u8(dir).c_str());
  return {};
}

// Picks the protected volume with the most free space and returns its name without the closing
// backslash. It relies on new_name, which prepare_bmr_environment fills in, and returns an empty
// text if no volume qualifies.
std::u16string p2v_bmr_restore_controller::get_new_spool_path() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::get_new_spool_path");
  _load_data_file();
  std::u16string best;
  uint64_t most = 0;
  bool any = false;
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_protected || v.new_name.empty()) continue;
      // Never the EFI system partition: reached by its device name only, no
      // spool path can name it.
      if (_disks_info._vsys_info.os_boot_type == 1 && v.is_system) continue;
      const uint64_t free = _volume_free_bytes(v.new_name);
      // any lets a volume with 0 bytes free win when it is the first. On a tie the earlier one
      // stays: with 40, 70 and 70 GiB free the second is chosen.
      if (!any || free > most) {
        best = v.new_name;
        most = free;
        any = true;
      }
    }
  if (best.size() > 1 && best.back() == u'\\') best.pop_back();
  if (any) ZKTR_PRINT(TR_DEBUG, "Get new spool director %s.\n", u8(best).c_str());
  return best;
}

uint64_t p2v_bmr_restore_controller::_volume_free_bytes(const std::u16string& name) {
  win32::file_system::volume v(name, 0);
  uint64_t free = v.total_free_size();
  // A 0 is not taken at its word: get_volume_size is called and the value read once more. A second
  // 0 stands.
  if (free == 0) {
    v.get_volume_size();
    free = v.total_free_size();
  }
  return free;
}

// Without a platform the constructor does not read the data file, so it is loaded here before the
// base class method runs. The result of the load is not checked.
bool p2v_bmr_restore_controller::update_mount_points_on_volumes(bool flag) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::update_mount_points_on_volumes");
  _load_data_file();
  return p2v_controller::update_mount_points_on_volumes(flag);
}

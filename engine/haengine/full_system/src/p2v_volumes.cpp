// The replica's volumes while its disks are on this host: mounted in folders
// beneath the working directory, re-formatted when they no longer fit the
// master's record (or their last synchronisation did not end), and checked
// against the master's layout, the disk laid out again when they differ.
// Then the other half: the disks attached to and detached from the replica
// machine, and whether a record's disk files still exist.
#include <cinttypes>
#include <map>
#include <set>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "platform/last_error.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/file_manipulation.h"
#include "utl/message.h"

namespace {

constexpr int32_t sync_finished = 3, sync_full = 2;

const char* true_false(bool b) { return b ? "True" : "False"; }

// The disk's MBR signature as a number; 0 when it cannot be read.
uint32_t signature_of(uint64_t disk_number) {
  win32::disk d(int64_t(disk_number), 0);
  return d.open_failed() ? 0 : d.get_signature_value();
}

// Takes the caller's trace object instead of opening an entry of its own, so both sides of a
// comparison appear under the caller.
void trace_volume(zktr_entry_c& zktr, const char* side, const p2v::vvolume_info& v) {
  ZKTR_PRINT(TR_DEBUG,
             "%s volume information. Drive letter:%s, Volume Guid:%s, Is Boot:%s, Is System:%s, Is Protected:%s, FS "
             "Type:%d, Cluster Size:%d, Offset:%" PRId64 "(byte).\n",
             side, p2v::narrow(std::u16string(1, v.driver_letter)).c_str(), p2v::narrow(v.guid).c_str(),
             true_false(v.is_boot), true_false(v.is_system), true_false(v.is_protected), int(v.fs_type),
             int(v.cluster_size), v.offset);
}

// The format comes from the record, so after a format the volume has the file system type that
// _does_volume_match compares. It is a forced quick format without compression.
vds_format_params_s format_of(const p2v::vvolume_info& v) {
  vds_format_params_s f;
  f.type = uint32_t(v.fs_type);
  f.label = v.label;
  f.unit_size = uint32_t(v.cluster_size);
  f.force = 1;
  f.quick_format = 1;
  f.enable_compression = 0;
  return f;
}

}  // namespace

std::u16string p2v_controller::_mount_folder(const p2v::vvolume_info& v) const {
  return _working_dir + _get_volume_display_name(v) + u"\\";
}

// Only the file system type counts. A volume that differs in label or cluster size still matches
// here; _check_disk_volumes compares the cluster size of the two records itself.
bool p2v_controller::_does_volume_match(vds_volume_c& volume, const p2v::vvolume_info& v) {
  ZKTR_ENTRY("p2v_controller::_does_volume_match");
  vds_file_system_prop_s fs;
  volume.get_file_system_property(fs);
  if (int32_t(fs.prop.type) == int32_t(v.fs_type)) return true;
  ZKTR_PRINT(TR_DEBUG, "Current volume FSP %d is different with master's. Master volume %s FSP %d.\n",
             int(fs.prop.type), p2v::narrow(v.name).c_str(), int(v.fs_type));
  return false;
}

// Answers true only for a full synchronisation that has not finished, and then only if the marker
// file on the volume is not consistent. A marker that cannot be opened counts as an unfinished
// synchronisation, and the caller then formats the volume.
bool p2v_controller::_volume_need_full_sync(const p2v::vvolume_info& v) {
  ZKTR_ENTRY("p2v_controller::_volume_need_full_sync");
  if (_disks_info._sync_status == sync_finished || _disks_info._sync_type != sync_full) return false;
  // The marker lies in the root of the volume and is reached through new_name as last recorded,
  // because _mount_disk_volumes renews that name only after this check.
  const std::string path = p2v::narrow(v.new_name) + "$$zk-volume";
  FILE_c f;
  if (f.open(path.c_str(), "r")) {
    if (f.is_consistent()) return false;
  } else {
    ZKTR_PRINT(TR_ERROR, "Failed to open volume %s, (%d)\n", path.c_str(), int(plat::last_error()));
  }
  ZKTR_PRINT(TR_DEBUG,
             "Last volume synchronization was not completed on volume %s. A full synchronization will be done.\n",
             p2v::narrow(v.name).c_str());
  return true;
}

bool p2v_controller::_mount_at_folder(vds_volume_c& volume, const p2v::vvolume_info& v) {
  ZKTR_ENTRY("p2v_controller::_mount_at_folder");
  const std::u16string folder = _mount_folder(v);
  const std::string shown = p2v::narrow(folder);
  // The mount is taken off before the folder is deleted, so that the removal works on a plain
  // folder and does not reach into the volume's files.
  volume.del_access_path(folder);
  if (win32::file_system::is_directory(folder)) {
    ZKTR_PRINT(TR_DEBUG, "Remove folder %s.\n", shown.c_str());
    if (!file_manipulation_n::remove_path(shown.c_str())) {
      ZKTR_PRINT(TR_ERROR, "Failed to remove folder.\n");
      report("ER06010", folder);
      return false;
    }
  }
  // Windows mounts a volume only at an empty folder, which is why an old folder is removed and
  // made anew instead of being used again.
  if (!file_manipulation_n::create_directory(shown.c_str(), false, false)) {
    ZKTR_PRINT(TR_ERROR, "Failed to create folder %s.\n", shown.c_str());
    report("ER06009", folder);
    return false;
  }
  if (!volume.add_access_path(folder)) {
    ZKTR_PRINT(TR_ERROR, "Failed to add the mount point %s.\n", shown.c_str());
    return false;
  }
  return true;
}

// Waits until the disk shows enough volumes, then finds each protected one by signature and
// offset, mounts it, formats it if asked and needed, and writes its current names into the record.
// The first failure ends the work; volumes handled before it keep their mounts and their new
// names.
bool p2v_controller::_mount_disk_volumes(p2v::vdisk_info& record, uint64_t disk_number, bool need_format) {
  ZKTR_ENTRY("p2v_controller::_mount_disk_volumes");
  ZKTR_PRINT(TR_DEBUG, "Mount volumes on new attached disk ...\n");
  // A disk laid out like the master's must show all its volumes, any other only the protected
  // ones. With three volumes of which two are protected, that is 3 or 2.
  const size_t needed = record.same_as_master ? record.volume_info.size() : size_t(record.protected_volume_num);
  {
    // Only the count matters here. The inner scope drops these volume objects before the same
    // volumes are attached again one by one below.
    std::vector<vds_volume_c> shown;
    if (!_get_disk_volumes(disk_number, needed, shown, _volume_retries)) {
      ZKTR_PRINT(TR_ERROR,
                 "The number of volumes of disk %d do not match the input disk's. need volume number %d, actual "
                 "number %d.\n",
                 int(disk_number), int(record.volume_info.size()), int(shown.size()));
      return false;
    }
  }
  const uint32_t signature = signature_of(disk_number);
  for (p2v::vvolume_info& v : record.volume_info) {
    // Set before the protection test, so unprotected volumes get it too: _get_sys_disk_index reads
    // the signature of a system volume without asking whether it is protected.
    v.new_disk_signature = int32_t(signature);
    if (!v.is_protected) {
      ZKTR_PRINT(TR_DEBUG, "Volume %s isn't protected, skip it.\n", p2v::narrow(v.name).c_str());
      continue;
    }
    // Disk signature and byte offset together name the volume, so it is found without a drive
    // letter or a name from an earlier mount.
    mbr_volume_path_s at;
    at.signature = signature;
    at.offset = uint64_t(v.new_offset);
    vds_volume_c volume = vds_volume_c::attach_by_mbr_path(at);
    if (!volume.is_valid()) {
      ZKTR_PRINT(TR_ERROR,
                 "Failed to get vds volume from path Signature %u, offset %" PRId64 "(byte), Old volume name %s.\n",
                 unsigned(signature), v.new_offset, p2v::narrow(v.name).c_str());
      return false;
    }
    // A volume at its folder already keeps it; its names are still read anew.
    if (!volume.is_path_mounted(_mount_folder(v)) && !_mount_at_folder(volume, v)) return false;
    // The synchronisation marker is looked at only when the file system type already fits, since a
    // wrong type leads to a format anyway. Without need_format neither test runs and the data
    // stays as it is.
    if (need_format && (!_does_volume_match(volume, v) || _volume_need_full_sync(v))) {
      ZKTR_PRINT(TR_DEBUG, "Re-formatting volume %s...\n", p2v::narrow(v.name).c_str());
      // Counts formats as they are started; _check_disk_volumes adds to the same counter.
      ++_volumes_formatted;
      volume.format_vol(format_of(v));
    }
    vds_volume_prop_s prop;
    // Read after the possible format, so that the names recorded below belong to the volume as it
    // now stands.
    if (!volume.refresh_property(prop)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get property of vds volume %s.\n", p2v::narrow(v.name).c_str());
      return false;
    }
    win32::file_system::volume windows = win32::file_system::volume_from_path(prop.name);
    const std::u16string path = windows.name();
    // The comparison has to come before the assignments below, which overwrite the previous name.
    if (v.new_name != path)
      ZKTR_PRINT(TR_DEBUG, "The volume name was changed this time, previous new name %s, current new name %s.\n",
                 p2v::narrow(v.new_name).c_str(), p2v::narrow(path).c_str());
    // These names are what the path lookups hand out later: _get_system_volume_guid returns
    // new_guid, and _get_volume_path_name returns new_name.
    v.new_guid = windows.volume_guid_from_name();
    v.new_name = path;
    v._new_dos_device_name = windows.nt_device_name();
    ZKTR_PRINT(TR_DEBUG, "Update the volume old name %s, new name %s, new dos name %s.\n", p2v::narrow(v.name).c_str(),
               p2v::narrow(v.new_name).c_str(), p2v::narrow(v._new_dos_device_name).c_str());
  }
  return true;
}

// Compares the record with the master's in two passes, first the records alone and then the real
// volumes. A mismatch in either pass leads to a new layout of the disk, and the result is then
// that of the layout. A different number of disks or a failed mount returns false without touching
// the partitions.
bool p2v_controller::_check_disk_volumes(p2v::vdisk_info& record, uint64_t index, uint64_t disk_number) {
  ZKTR_ENTRY("p2v_controller::_check_disk_volumes");
  ZKTR_PRINT(TR_DEBUG, "Checking volumes...\n");
  const std::vector<p2v::vdisk_info>& master = _second_disks_info._vsys_info.disks;
  const size_t current = _disks_info._vsys_info.disks.size();
  // The index pairs a current disk with the master's disk at the same position, which has meaning
  // only while both lists are equally long.
  if (master.size() != current || index >= master.size()) {
    ZKTR_PRINT(TR_ERROR,
               "Could not check disk volume since the original disk number %d is not same as current disk number "
               "%d.\n",
               int(master.size()), int(current));
    return false;
  }
  const p2v::vdisk_info& reference = master[index];
  bool mismatch = false;
  if (reference.volume_info.size() != record.volume_info.size()) {
    ZKTR_PRINT(TR_ERROR, "Current volume number %d not same as the new one %d for disk %d.\n",
               int(reference.volume_info.size()), int(record.volume_info.size()), int(disk_number));
    mismatch = true;
  } else {
    // The same count as in _mount_disk_volumes: all volumes for a disk laid out like the master's,
    // otherwise the protected ones.
    const size_t needed = record.same_as_master ? record.volume_info.size() : size_t(record.protected_volume_num);
    std::vector<vds_volume_c> shown;
    if (!_get_disk_volumes(disk_number, needed, shown, _volume_retries)) {
      ZKTR_PRINT(TR_ERROR,
                 "The number of volumes of disk %d do not match the input disk's. need volume number %d, actual "
                 "number %d.\n",
                 int(disk_number), int(record.volume_info.size()), int(shown.size()));
      mismatch = true;
    }
    // One mismatch is enough to stop, because the whole record is then replaced by the reference
    // and the volumes merged so far no longer matter.
    for (size_t i = 0; !mismatch && i < record.volume_info.size(); ++i) {
      const p2v::vvolume_info& was = reference.volume_info[i];
      p2v::vvolume_info& now = record.volume_info[i];
      // These are the facts that cannot be mended in place. A changed file system type is absent
      // on purpose of the second pass, which cures it with a format, and a changed size is tested
      // there against the real volume.
      if (was.is_boot != now.is_boot || was.is_system != now.is_system || was.cluster_size != now.cluster_size ||
          was.offset != now.offset || was.guid != now.guid) {
        trace_volume(zktr, "Src", was);
        trace_volume(zktr, "Des", now);
        ZKTR_PRINT(TR_ERROR, "Volume has been changed for disk %d volume %d.\n", int(disk_number), int(i));
        mismatch = true;
        break;
      }
      // The master's facts, the replica's own names and place.
      p2v::vvolume_info kept = was;
      kept.new_guid = now.new_guid;
      kept.new_name = now.new_name;
      kept._new_dos_device_name = now._new_dos_device_name;
      kept.new_disk_signature = now.new_disk_signature;
      kept.new_offset = now.new_offset;
      kept.new_volume_size = now.new_volume_size;
      // From here on the record carries the master's file system type, label, protection flag and
      // expected size. The second pass compares and formats by them, so the merge has to be
      // complete before it starts.
      now = kept;
    }
  }
  const uint32_t signature = signature_of(disk_number);
  // Runs only when the whole first pass agreed; otherwise the disk is laid out again and testing
  // its present volumes would be wasted.
  for (size_t i = 0; !mismatch && i < record.volume_info.size(); ++i) {
    p2v::vvolume_info& v = record.volume_info[i];
    v.new_disk_signature = int32_t(signature);
    if (!v.is_protected) {
      ZKTR_PRINT(TR_DEBUG, "Volume %s isn't protected, skip it.\n", p2v::narrow(v.name).c_str());
      continue;
    }
    mbr_volume_path_s at;
    at.signature = signature;
    at.offset = uint64_t(v.new_offset);
    vds_volume_c volume = vds_volume_c::attach_by_mbr_path(at);
    if (!volume.is_valid()) {
      ZKTR_PRINT(TR_DEBUG,
                 "Failed to get vds volume from path Signature %u, offset %" PRId64 "(byte), Old volume name %s.\n",
                 unsigned(signature), v.new_offset, p2v::narrow(v.name).c_str());
      // A volume that cannot be found at its signature and offset means the partitions are not
      // where the record says, so the disk is laid out again instead of giving up.
      mismatch = true;
      break;
    }
    // Mounts even if the volume already sits at its folder, since _mount_at_folder first takes the
    // old mount away. A failure here concerns the host's folder and not the layout, so it ends the
    // check without a new layout.
    if (!_mount_at_folder(volume, v)) return false;
    // Unlike _mount_disk_volumes, this looks at the type alone and leaves the synchronisation
    // marker out.
    if (!_does_volume_match(volume, v)) {
      ZKTR_PRINT(TR_DEBUG, "Re-formatting volume %s...\n", p2v::narrow(v.name).c_str());
      ++_volumes_formatted;
      volume.format_vol(format_of(v));
    }
    vds_file_system_prop_s fs;
    vds_volume_prop_s prop;
    volume.get_file_system_property(fs);
    volume.refresh_property(prop);
    // Only a volume that is too small counts as a mismatch. With 1000 bytes expected, 1000 or 1024
    // pass and 999 leads to a new layout.
    if (prop.prop.ullSize < uint64_t(v.expected_volume_size)) {
      ZKTR_PRINT(TR_DEBUG,
                 "Volume does not match the input volume information. Volume path Signature %u, offset "
                 "%" PRId64 "(byte), Old volume name %s.\n",
                 unsigned(signature), v.new_offset, p2v::narrow(v.name).c_str());
      ZKTR_PRINT(TR_DEBUG,
                 "Expect Volume size: %" PRId64 ", FS type: %d. Actual Volume size: %" PRIu64 ", FS type: %d.\n",
                 v.volume_size, int(v.fs_type), prop.prop.ullSize, int(fs.prop.type));
      mismatch = true;
    }
    // The test mount goes again whatever it showed.
    const std::u16string folder = _mount_folder(v);
    // The mount goes before the folder, as in _mount_at_folder, so that the removal stays out of
    // the volume.
    volume.del_access_path(folder);
    file_manipulation_n::remove_path(p2v::narrow(folder).c_str());
  }
  if (!mismatch) return true;
  ZKTR_PRINT(TR_DEBUG, "Recreate the partitions for disk %d, signature %s.\n", int(disk_number),
             p2v::narrow(record.new_signature).c_str());
  report("SR04504", plat::utf8_to_utf16(std::to_string(disk_number)));
  // The assignment of reference replaces the whole record, so the two values that belong to this
  // replica disk are saved first and put back after it. The volume names merged above are lost
  // with it; _mount_disk_volumes is the method that reads names anew.
  const std::u16string own_signature = record.new_signature;
  const int64_t own_size = record.new_disk_size;
  record = reference;
  record.new_signature = own_signature;
  record.new_disk_size = own_size;
  return _uni_create_default_partitions(record, disk_number, own_signature);
}

// A disk object with an empty id is treated as not found and is only traced. A refused attach is
// also reported, with the platform's error and a message naming the disk and the machine. The flag
// is passed by reference to attach_disk.
bool p2v_controller::_uni_attach_disk(const vm_handle& vm, const std::u16string& path, bool& boot) {
  ZKTR_ENTRY("p2v_controller::_uni_attach_disk");
  const std::string shown = p2v::narrow(path);
  ZKTR_PRINT(TR_DEBUG, "Attach virtual disk %s ...\n", shown.c_str());
  const auto disk = _platform.get_disk(path);
  if (!disk.get() || disk.get()->get_id().empty()) {
    ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", shown.c_str());
    return false;
  }
  if (vm.attach_disk(disk, boot)) {
    ZKTR_PRINT(TR_DEBUG, "Successfully attach virtual disk %s.\n", shown.c_str());
    return true;
  }
  ZKTR_PRINT(TR_ERROR, "Fail to attach virtual disk %s.\n", shown.c_str());
  report_platform_error(vm.get_last_error());
  message_c m("ER06018");
  m << p2v::narrow(disk.get()->get_name()).c_str() << p2v::narrow(vm.get_name()).c_str();
  notify(m);
  return false;
}

// Attaches the boot disk first and on its own, then the remaining protected disks in a single
// call. Disks the machine already has are skipped, so a repeated call adds only what is absent.
bool p2v_controller::_uni_attach_disks(const vm_handle& vm) {
  ZKTR_ENTRY("p2v_controller::_uni_attach_disks");
  const std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  const std::vector<p2v::vdisk_info>& records = _disks_info._vsys_info.disks;
  // files[i] is the image of records[i]; with different lengths a file could be taken for the
  // wrong disk.
  if (files.size() != records.size()) {
    ZKTR_PRINT(TR_ERROR, "The saved vhd files number %d is not same as vdisks number %d.\n", int(files.size()),
               int(records.size()));
    return false;
  }
  if (records.empty()) return true;
  std::vector<std::u16string> images;
  vm.disk_images(images);
  // The lookup is by exact text, so a disk counts as attached only when the machine reports the
  // very path that the record holds.
  const std::set<std::u16string> attached(images.begin(), images.end());
  // The two flags are gathered over the whole disk and need not come from the same volume: an
  // unprotected system volume beside a protected data volume still makes a boot disk. A disk
  // without any protected volume fits neither call and is not attached.
  const auto has = [](const p2v::vdisk_info& d, bool system) {
    bool is_protected = false, is_system = false;
    for (const p2v::vvolume_info& v : d.volume_info) {
      is_protected = is_protected || v.is_protected;
      is_system = is_system || v.is_system;
    }
    return is_protected && is_system == system;
  };
  // The boot disk: the first with protected and system volumes; the others
  // with system volumes are attached by neither step.
  for (size_t i = 0; i < records.size(); ++i) {
    if (!has(records[i], true)) continue;
    ZKTR_PRINT(TR_DEBUG, "Find boot disk %s ...\n", p2v::narrow(files[i]).c_str());
    if (attached.count(files[i])) {
      ZKTR_PRINT(TR_DEBUG, "boot disk %s already attached\n", p2v::narrow(files[i]).c_str());
    } else {
      // A named variable is needed because _uni_attach_disk takes the flag by reference.
      bool boot = true;
      if (!_uni_attach_disk(vm, files[i], boot)) return false;
    }
    break;
  }
  // Keyed by path, so a path that occurs twice is attached once; the value false marks a disk that
  // is not the boot disk.
  std::map<std::u16string, bool> others;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!has(records[i], false)) continue;
    if (attached.count(files[i])) {
      ZKTR_PRINT(TR_DEBUG, "disk %s already attached\n", p2v::narrow(files[i]).c_str());
      continue;
    }
    const auto disk = _platform.get_disk(files[i]);
    // One disk that cannot be found ends the method before any of this group is attached, though
    // the boot disk may already be in place.
    if (!disk.get() || disk.get()->get_id().empty()) {
      ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", p2v::narrow(files[i]).c_str());
      return false;
    }
    others[files[i]] = false;
  }
  // With nothing left to attach the machine is complete, and attach_multi_disks is not called with
  // an empty map.
  if (others.empty()) return true;
  if (vm.is_valid() && vm.attach_multi_disks(others)) return true;
  ZKTR_PRINT(TR_ERROR, "Fail to attach multi disks\n");
  report_platform_error(vm.get_last_error());
  return false;
}

// On ESX and vCenter it detaches only the disks whose files no longer exist; elsewhere it detaches
// every disk the machine reports. With three images of which one file is gone, that is one disk on
// ESX and three on other platforms.
bool p2v_controller::_uni_detach_disks(const vm_handle& vm) {
  ZKTR_ENTRY("p2v_controller::_uni_detach_disks");
  const bool check_existence = _settings.platform_type == virtualization::platform_esx ||
                               _settings.platform_type == virtualization::platform_vcenter;
  std::vector<std::u16string> images;
  vm.disk_images(images);
  std::list<vm_handle::object_c> taken;
  for (const std::u16string& image : images) {
    auto disk = _platform.get_disk(image);
    // The detach follows the loop, so a disk that cannot be looked up returns false while all
    // disks are still attached.
    if (!disk.get() || disk.get()->get_id().empty()) {
      ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", p2v::narrow(image).c_str());
      return false;
    }
    if (check_existence) {
      virtualization::p2v_object_impl_c described(image, virtualization::object_disk, _settings.storage);
      if (_platform.is_existed(described)) continue;
      ZKTR_PRINT(TR_DEBUG, "virtual disk %s is not existed, will be detached from VM %s\n", p2v::narrow(image).c_str(),
                 p2v::narrow(vm.get_id()).c_str());
    }
    taken.push_back(disk);
  }
  // An empty list is a success: the machine has no disks, or on ESX and vCenter all their files
  // are still there.
  if (taken.empty()) return true;
  if (vm.detach_multi_disks(taken)) return true;
  ZKTR_PRINT(TR_ERROR, "Fail to detach virtual disk %s.\n", "");
  report_platform_error(vm.get_last_error());
  message_c m("ER06019");
  m << "" << p2v::narrow(vm.get_name()).c_str();
  notify(m);
  return false;
}

// Goes through the whole list even after a missing disk, so that each missing file gets its own
// message. A record without disk files counts as available.
bool p2v_controller::is_disk_available(const p2v::snapshot_s& record) {
  ZKTR_ENTRY("p2v_controller::is_disk_available");
  bool all = true;
  for (const std::u16string& path : record.vhd_files) {
    virtualization::p2v_object_impl_c described(path, virtualization::object_disk, _settings.storage);
    if (_platform.is_existed(described)) continue;
    ZKTR_PRINT(TR_ERROR, "Disk %s is not available.\n", p2v::narrow(path).c_str());
    message_c m("SR04506");
    m << p2v::narrow(path).c_str();
    notify(m);
    ZKTR_PRINT(TR_DEBUG, "%s\n", m.text());
    all = false;
  }
  return all;
}

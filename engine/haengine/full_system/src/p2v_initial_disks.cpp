// A new machine's own initial disks: taken from the machine, attached to
// this host, their volumes mounted in folders of the working directory so
// that the platform takes what it needs from them, then given up and
// destroyed. The replicated disks are attached to the machine later.
#include <mutex>
#include <string>
#include <vector>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/vds.h"
#include "system_wrappers/vds_ops.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace fs = win32::file_system;

namespace {

// The size an initial disk is looked for with; its waits for volumes.
constexpr uint64_t initial_disk_size = 32212254720ull;
constexpr int32_t first_wait = 30, second_wait = 60, teardown_wait = 30;

// How many volumes the disk shows now.
size_t volume_count(int64_t number) {
  // A missing disk counts as no volumes, so the caller gets 0 for it and needs no separate error
  // path. The disk and the volume pointers are references this function owns, and both are
  // released before it returns.
  IVdsDisk* d = wait_for_vds_disk(number, 1);
  if (!d) return 0;
  std::vector<IVdsVolume*> volumes = get_volumes(d, 1);
  d->Release();
  const size_t n = volumes.size();
  release_all(volumes);
  return n;
}

// Digits for the folder names below, without padding: 0 gives "0" and 12 gives "12".
std::u16string decimal(size_t n) { return plat::utf8_to_utf16(std::to_string(n)); }

// The folder and its missing parents.
bool make_folder(const std::u16string& folder) {
  // An existing folder is success, so a repeated run can use the folders of an earlier one.
  if (fs::is_directory(folder)) return true;
  // Trailing backslashes are cut from a copy because the last path part must be a name for the
  // parent to be found. The cut stops at three characters, so "C:\" keeps its backslash. The
  // folder is tested again after the parents are made, and created just when it is still absent.
  std::u16string path = folder;
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  return fs::file(path).create_parent_folders() && (fs::is_directory(path) || fs::folder::create(path));
}

bool starts_with_nocase(const std::u16string& s, const std::u16string& prefix) {
  // The size test comes first, so a string shorter than the prefix is refused without a
  // comparison. Both sides are lowered, so "C:\Work\DMPS\x" matches the prefix "c:\work\dmps\".
  return s.size() >= prefix.size() && p2v::lower(s.substr(0, prefix.size())) == p2v::lower(prefix);
}

}  // namespace

// Runs in two passes over the same disk list: the first attaches and mounts, the second unmounts,
// detaches and destroys. Between them the platform reads the mounted volumes, so it sees those of
// all the disks at once. A false return during the first pass leaves the disks mounted so far as
// they are.
bool p2v_controller::_uni_post_vm_create() {
  ZKTR_ENTRY("p2v_controller::_uni_post_vm_create");
  ZKTR_PRINT(TR_DEBUG, "Disable auto mount option.\n");
  // Named, so that it lives until the function returns; an unnamed temporary would be gone at the
  // end of this statement.
  const p2v::automount_checker_c automount(_working_dir);
  if (!automount.disabled()) ZKTR_PRINT(TR_ERROR, "Disable auto mount failed.\n");
  const std::u16string id = _disks_info._vm_record.instance_id;
  if (id == no_vm_id || !_platform.is_vm_registered(id)) {
    ZKTR_PRINT(TR_DEBUG, "Can't find vm %s.\n", p2v::narrow(id).c_str());
    return false;
  }
  const vm_handle vm = _platform.get_vm(id);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_DEBUG, "Failed to get vm %s.\n", p2v::narrow(id).c_str());
    return false;
  }
  // The paths are read before the detach below, because both passes work from this list once the
  // machine has given its disks up.
  std::vector<std::u16string> disks;
  vm.disk_images(disks);
  if (disks.empty()) {
    ZKTR_PRINT(TR_DEBUG, "No disks on vm are found after vm creation. No need do anything.\n");
    return true;
  }
  if (!_uni_detach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to detach all disks from vm %s.\n", p2v::narrow(id).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Detach all disks from vm %s successfully.\n", p2v::narrow(id).c_str());
  const vm_handle appliance = _get_appliance();
  if (!appliance.is_valid()) return false;
  const std::u16string root = _working_dir + u"DMPS\\";
  const auto disk_folder = [&](size_t i) { return root + u"inidisks" + decimal(i) + u"\\"; };
  const int32_t os = _disks_info._vsys_info.os;
  virtualization::vm_init_info_s info;
  for (size_t i = 0; i < disks.size(); ++i) {
    const std::u16string& disk = disks[i];
    if (_uni_is_vdisk_attached(appliance, disk)) {
      ZKTR_PRINT(TR_DEBUG, "Virtual Disk %s has been attached. Skip it.\n", p2v::narrow(disk).c_str());
      continue;
    }
    vds_disk_c located;
    if (!_uni_mount_vdisk(disk, u"00000000", initial_disk_size, 2, true, located)) {
      ZKTR_PRINT(TR_ERROR, "Attach virtual disk %s failed.\n", p2v::narrow(disk).c_str());
      return false;
    }
    ZKTR_PRINT(TR_DEBUG, "Waiting for volumes realized by OS...\n");
    const int64_t number = located.get_disk_number();
    // 2008 R2 to 2016 keep a reserved partition before the system's.
    const uint64_t expected = os >= 6 && os <= 13 ? 2 : 1;
    std::vector<vds_volume_c> shown;
    // The sign is tested first, since a negative number cast to unsigned would ask for a huge disk
    // number.
    if (number < 0 || !_get_disk_volumes(uint64_t(number), expected, shown, first_wait)) {
      const uint64_t found = number < 0 ? 0 : volume_count(number);
      ZKTR_PRINT(TR_DEBUG,
                 "The number of volumes of disk %d do not match the input disk's. need volume number %d, actual number "
                 "%d.\n",
                 int(number), int(expected), int(found));
      // The second wait asks for the count the disk really shows. With 2 volumes expected and 1
      // found, it waits for 1, and a disk without the reserved partition is accepted.
      if (number < 0 || !_get_disk_volumes(uint64_t(number), found, shown, second_wait)) {
        ZKTR_PRINT(TR_ERROR,
                   "The number of volumes of disk %d do not match the input disk's. need volume number %d, actual "
                   "number %d.\n",
                   int(number), int(expected), int(found));
        notify(message_c("ER06014"));
        return false;
      }
    }
    ZKTR_PRINT(TR_DEBUG, "Mount volumes on new attached disk.\n");
    // The wait above only settled that the volumes are there; the mounting needs the raw
    // interfaces, so they are fetched anew. The disk reference can go as soon as the list is
    // taken.
    IVdsDisk* d = wait_for_vds_disk(number, 1);
    std::vector<IVdsVolume*> volumes = d ? get_volumes(d, 1) : std::vector<IVdsVolume*>();
    if (d) d->Release();
    for (size_t j = 0; j < volumes.size(); ++j) {
      IVdsVolumeMF* mf = get_volume_formatter(volumes[j]);
      // A volume without a formatter interface is passed over, but j still advances, so folder
      // numbers follow the positions in the list and may have gaps.
      if (!mf) continue;
      mount_volume(mf);
      const std::u16string folder = disk_folder(i) + decimal(j) + u"\\";
      if (!make_folder(folder)) {
        report("ER06009", folder);
        mf->Release();
        release_all(volumes);
        return false;
      }
      // The removal has to come before the add; in the other order it could take away the folder
      // just set.
      remove_mount_point(mf);
      add_mount_point(mf, folder);
      mf->Release();
      info.mount_points.push_back(folder);
      ZKTR_PRINT(TR_DEBUG, "Set mount point %s.\n", p2v::narrow(folder).c_str());
    }
    release_all(volumes);
  }
  // With nothing mounted there is nothing for the platform to read, and the step is left out
  // without an error.
  if (!info.mount_points.empty()) {
    info.init_dir = root + u"VM_INIT\\";
    info.os = os;
    info.is_x86 = _disks_info._vsys_info.is_x86;
    if (!make_folder(info.init_dir)) {
      ZKTR_PRINT(TR_ERROR, "Fail to create %s.\n", p2v::narrow(info.init_dir).c_str());
      report("ER06009", info.init_dir);
    }
    if (!_platform.save_driver_info(info)) {
      ZKTR_PRINT(TR_ERROR, "Fail to do special disk update.\n");
      notify(message_c("ER06014"));
      return false;
    }
  }
  for (size_t i = 0; i < disks.size(); ++i) {
    const std::u16string probe = disk_folder(i) + u"0\\";
    if (!fs::is_directory(probe)) break;
    ZKTR_PRINT(TR_DEBUG, "Get attached virtual disk according to first mount point %s in OS ...\n",
               p2v::narrow(probe).c_str());
    // The disk is found through its mounted folder, so this pass needs no disk number kept from
    // the first.
    IVdsDisk* d = get_mounted_disk(probe);
    if (!d) {
      ZKTR_PRINT(TR_DEBUG, "Fail to get mounted disk according to first mount point %s.\n", p2v::narrow(probe).c_str());
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "Successfully get mounted disk according to first mount point %s.\n",
               p2v::narrow(probe).c_str());
    std::vector<IVdsVolume*> volumes = get_volumes(d, teardown_wait);
    bool stuck = false;
    for (IVdsVolume* v : volumes) {
      // The break in the inner loop leaves just the mount points of one volume; this flag ends the
      // volume loop too, after the formatter has been released.
      if (stuck) break;
      IVdsVolumeMF* mf = get_volume_formatter(v);
      if (!mf) continue;
      for (const std::u16string& point : get_mount_point(mf)) {
        ZKTR_PRINT(TR_DEBUG, "Remove mount point %s.\n", p2v::narrow(point).c_str());
        // The mount point goes before its folder, so that the removal below meets an ordinary
        // folder and not the root of a volume.
        remove_mount_point(mf, point);
        // Only this procedure's own folders are removed, never a drive or another folder.
        if (!starts_with_nocase(point, root)) continue;
        // The system may answer the path in another case; the folder is ours.
        std::u16string folder = root + point.substr(root.size());
        if (!fs::is_directory(folder)) continue;
        while (folder.size() > 3 && folder.back() == u'\\') folder.pop_back();
        if (!fs::folder::remove(folder)) {
          report("ER06010", point);
          stuck = true;
          break;
        }
      }
      mf->Release();
    }
    release_all(volumes);
    if (!offline_disk_ex(d)) ZKTR_PRINT(TR_ERROR, "Failed to offline disk %s.\n", p2v::narrow(disks[i]).c_str());
    d->Release();
    ZKTR_PRINT(TR_DEBUG, "Waiting \"Attach Disk Protector\" Locker during destroying virtual disk.\n");
    // Held to the end of this round of the loop, so looking the disk up, detaching it and
    // destroying it happen under one lock. It is taken after the waits for volumes, which
    // therefore do not hold up other users of the lock.
    std::lock_guard<std::recursive_mutex> held(attach_disk_protector());
    const auto object = _platform.get_disk(disks[i]);
    if (!object.get() || object.get()->get_id().empty()) {
      ZKTR_PRINT(TR_ERROR, "Fail to get disk %s.\n", p2v::narrow(disks[i]).c_str());
      return false;
    }
    if (!appliance.detach_disk(object)) {
      ZKTR_PRINT(TR_ERROR, "Detach virtual disk %s failed.\n", p2v::narrow(disks[i]).c_str());
      report_platform_error(appliance.get_last_error());
      report("ER06008", disks[i]);
    }
    ZKTR_PRINT(TR_DEBUG, "Detach virtual disk %s from scsi controller.\n", p2v::narrow(disks[i]).c_str());
    // A failed destroy is logged and does not change the result, since the machine has already
    // given the disk up.
    if (!_platform.destroy_disk(object, virtualization::vdisk_create_params_s()))
      ZKTR_PRINT(TR_ERROR, "Fail to destroy virtual disk %s.\n", p2v::narrow(disks[i]).c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Do special disk update successfully.\n");
  return true;
}

// The replica-side paths of the source system's volumes, drive letters and
// directories, and the host disk that holds the replica's system.
#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/file_version.h"
#include "tlog/zktr.h"

namespace {

// A record whose signed new_disk_signature is -1 turns into this value through the uint32_t cast,
// so it stands for "no signature recorded" in the test below.
constexpr uint32_t no_signature = 0xFFFFFFFFu;

}  // namespace

// A volume without a letter carries a space in driver_letter and is shown by its guid; a volume
// with letter E gives the one-character text "E".
std::u16string p2v_controller::_get_volume_display_name(const p2v::vvolume_info& v) {
  return v.driver_letter == u' ' ? v.guid : std::u16string(1, v.driver_letter);
}

// Mode 0 looks the key up among the source volume names, mode 1 among the display names. Any other
// mode compares against an empty text, so only an empty key can match. Case is ignored, the first
// protected match wins and an empty path means none was found.
std::u16string p2v_controller::_get_volume_path_name(const std::u16string& key, int32_t mode) const {
  const std::u16string wanted = p2v::lower(key);
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info) {
      // An unprotected volume yields no path here, even when its name or letter equals the key.
      if (!v.is_protected) continue;
      const std::u16string k = mode == 0 ? v.name : mode == 1 ? _get_volume_display_name(v) : std::u16string();
      if (p2v::lower(k) == wanted) return v.new_name;
    }
  return {};
}

std::u16string p2v_controller::_get_system_volume_path() const {
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info)
      if (v.is_protected && v.is_system) return v.new_name;
  return {};
}

std::u16string p2v_controller::_get_system_volume_guid() const {
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info)
      if (v.is_protected && v.is_system) return v.new_guid;
  return {};
}

// The source's Windows directory is sys_vol_path; install_dir is the engine's
// folder there, which need not lie on the system drive.
std::u16string p2v_controller::_get_system_drive_path() const {
  // For C:\Windows the key is "C". A path without a letter is looked up under an empty key, which
  // fits only a volume that has neither letter nor guid.
  const std::u16string& dir = _disks_info._vsys_info.sys_vol_path;
  return dir.size() >= 2 && dir[1] == u':' ? _get_volume_path_name(dir.substr(0, 1), 1)
                                            : _get_volume_path_name(u"", 1);
}

std::u16string p2v_controller::_get_windows_dir_path() const {
  const std::u16string& dir = _disks_info._vsys_info.sys_vol_path;
  const bool lettered = dir.size() >= 2 && dir[1] == u':';
  std::u16string root = _get_volume_path_name(lettered ? dir.substr(0, 1) : std::u16string(), 1);
  if (root.size() > 1 && root.back() == u'\\') root.pop_back();
  return root + (lettered ? dir.substr(2) : dir);
}

std::u16string p2v_controller::_product_version(const std::u16string& path) {
  win32::file_version v(path.c_str());
  return v.load_verinfo() ? v.product_version_ex() : std::u16string();
}

// The first record with a system volume decides the answer: its lookup result is returned even
// when it is -1, and later records are not tried. Protection of the volume plays no part.
int32_t p2v_controller::_get_sys_disk_index() const {
  ZKTR_ENTRY("p2v_controller::_get_sys_disk_index");
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks) {
    const p2v::vvolume_info* system = nullptr;
    bool has_system = false;
    for (const p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_system) continue;
      has_system = true;
      // A system volume without a recorded signature still marks the disk as the system disk, but
      // the search goes on for one that has a signature.
      if (uint32_t(v.new_disk_signature) != no_signature) {
        system = &v;
        break;
      }
    }
    if (!has_system) continue;
    int64_t n = system ? win32::find_disk_by_signature(uint32_t(system->new_disk_signature)) : -1;
    // The signature text kept with the disk is the second way to find it, used when no volume had
    // a signature or no host disk answered to it.
    if (n == -1) n = win32::find_disk_by_signature(d.new_signature);
    ZKTR_PRINT(TR_DEBUG, "Found system disk index is %d.\n", int(n));
    return int32_t(n);
  }
  ZKTR_PRINT(TR_ERROR, "Unable to find system disk index.\n");
  return -1;
}

// Fills id only for a dynamic GPT disk with a partition that starts exactly at offset. In all
// other cases it returns false and leaves id as it was, so false can also mean that no id is
// needed.
bool p2v_controller::_get_target_dynamic_boot_part_id(win32::disk& disk, uint64_t offset, std::u16string& id) {
  ZKTR_ENTRY("p2v_controller::_get_target_dynamic_boot_part_id");
  p2v::vdisk_info info;
  if (!get_disk_info(disk, info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get boot disk info on target machine\n");
    return false;
  }
  if (info.is_dynamic && info.disk_part_type == 1) {
    for (const p2v::disk_partition_info& p : info.partition_info)
      if (uint64_t(p.partition_offset) == offset) {
        id = p.gpt_partition_id;
        return true;
      }
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Not a dynamic gpt disk. Boot partition ID is ignored.\n");
  return false;
}

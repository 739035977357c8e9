// The master's folder mount points made again on every protected volume of
// the replica, and the reserve partition (Windows 2008's system volume
// without a drive letter) restored from the image the packed disks carry.
#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/volume.h"
#include "tlog/zktr.h"
#include "utl/file_manipulation.h"

bool p2v_controller::update_mount_points_on_volumes(bool flag) {
  ZKTR_ENTRY("p2v_controller::update_mount_points_on_volumes");
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_protected) continue;
      const std::vector<std::u16string>& folders = v.mount_points_located_on;
      const std::vector<std::u16string>& mounted = v.mount_points_target_volume_name;
      for (size_t i = 0; i < folders.size(); ++i) {
        // A list shorter than the folders' names no volume for the rest.
        const std::u16string volume = i < mounted.size() ? mounted[i] : std::u16string();
        if (!_update_mount_point(v.new_name + folders[i], volume, flag))
          report("ER06049", _get_volume_display_name(v) + u"\\" + folders[i]);
      }
    }
  return true;
}

bool p2v_controller::_check_and_restore_reserve_partition(bool remove_image) {
  ZKTR_ENTRY("p2v_controller::_check_and_restore_reserve_partition");
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (const p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_protected || !v.is_system || _get_volume_display_name(v) != u"0") continue;
      ZKTR_PRINT(TR_DEBUG, "Found system volume without driver letter. Assume it is windows2008 reserve partition.\n");
      const std::u16string target = _get_volume_path_name(v.name, 0);
      const std::u16string image = _working_dir + u"metadata\\reserve_partition.rsp";
      bool loaded = win32::file_system::volume::load_volume_from_file(target, image);
      if (!loaded) {
        mbr_volume_path_s path;
        path.signature = uint32_t(v.new_disk_signature);
        path.offset = uint64_t(v.new_offset);
        vds_volume_c counterpart = vds_volume_c::attach_by_mbr_path(path);
        vds_format_params_s params;
        params.type = uint32_t(v.fs_type);
        params.label = v.label;
        params.unit_size = uint32_t(v.cluster_size);
        if (counterpart.is_valid() && counterpart.format_vol(params))
          loaded = win32::file_system::volume::load_volume_from_file(target, image);
        else
          ZKTR_PRINT(TR_ERROR, "Failed to format volume %s. \n", p2v::narrow(target).c_str());
      }
      if (!loaded) {
        ZKTR_PRINT(TR_DEBUG, "Fail to restore reserve partition.\n");
        notify(message_c("ER06011"));
        return false;
      }
      if (remove_image) file_manipulation_n::remove_path(p2v::narrow(image).c_str());
      ZKTR_PRINT(TR_DEBUG, "Successfully restore reserve partition.\n");
      return true;
    }
  return true;
}

// The protected machine's disks as a restore sees them: inside Windows PE
// this machine's own disks read directly; on a restored or switched-over
// machine the recorded source volumes matched to the volumes that now hold
// them; or the scenario's data file as it is.
#include "full_system_ops/p2v_bmr_restore_controller.h"
#include "platform/host_facts.h"
#include "platform/utf.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"

namespace {

std::string r8(const std::u16string& s) { return plat::utf16_to_utf8(s); }

std::u16string fold(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
  return s;
}

using bmr::local_volume_s;

}  // namespace

bool p2v_bmr_restore_controller::_in_windows_pe() { return plat::winpe_marker_present(); }

bool p2v_bmr_restore_controller::_read_host_system(p2v::vsystem_info& out) { return get_host_system_info(out); }

void p2v_bmr_restore_controller::_mark_volume_protected(p2v::p2v_disks_info& info) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_mark_volume_protected");
  const bool uefi = _disks_info._vsys_info.os_boot_type == 1;
  for (p2v::vdisk_info& d : info._vsys_info.disks)
    for (p2v::vvolume_info& v : d.volume_info) {
      if (v.is_fs_valid) {
        if ((v.fs_type == 3 && v.is_system) || v.fs_type == 4 || v.fs_type == 9) v.is_protected = true;
        continue;
      }
      if (!v.is_system || v.driver_letter != u' ') continue;
      ZKTR_PRINT(TR_DEBUG, "System volume %s doesn't has drive letter.\n", r8(v.name).c_str());
      v.is_protected = true;
      v.driver_letter = u'0';
      v.cluster_size = uefi ? 1024 : 4096;
      v.fs_type = uefi ? 3 : 4;
      v.allocation_unit_size = uefi ? 1024 : 4096;
    }
}

std::vector<bmr::local_volume_s> p2v_bmr_restore_controller::_local_volumes() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_local_volumes");
  std::vector<local_volume_s> locals;
  for (win32::file_system::volume& v : win32::file_system::enum_volumes()) {
    // An unmounted volume is made reachable first; one that stays so is still matched by its names.
    if (!v.is_mounted()) v.ensure_mounted();
    local_volume_s l;
    l.name = v.name();
    l.guid = v.volume_guid_from_name();
    l.device = v.nt_device_name();
    if (v.find_drive_path()) l.drive = v.drive_path();
    l.mounts = v.mount_points();
    l.system = v.is_system_volume();
    l.free = v.total_free_size();
    if (l.free == 0) {
      v.get_volume_size();
      l.free = v.total_free_size();
    }
    locals.push_back(std::move(l));
  }
  return locals;
}

bool p2v_bmr_restore_controller::_update_volume_info_in_vm() {
  ZKTR_ENTRY("p2v_bmr_restore_controller::_update_volume_info_in_vm");
  ZKTR_PRINT(TR_DEBUG, "Update the volume information in switch overred machine.\n");
  if (!_working_dir.empty() && _working_dir.back() != u'\\') _working_dir += u'\\';
  ZKTR_PRINT(TR_DEBUG, "Loading disk information...\n");
  _data_loaded = false;
  if (!_load_data_file()) return false;
  const std::vector<local_volume_s> locals = _local_volumes();
  for (p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (p2v::vvolume_info& s : d.volume_info) {
      if (!s.is_protected) continue;
      const local_volume_s* hit = nullptr;
      auto first = [&](auto&& test) {
        for (const local_volume_s& l : locals)
          if (test(l)) return &l;
        return static_cast<const local_volume_s*>(nullptr);
      };
      hit = first([&](const local_volume_s& l) { return !s.name.empty() && fold(l.name) == fold(s.name); });
      if (!hit)
        hit = first([&](const local_volume_s& l) { return !s.new_name.empty() && fold(l.name) == fold(s.new_name); });
      if (!hit && s.driver_letter != u' ')
        hit = first([&](const local_volume_s& l) {
          return !l.drive.empty() && fold(l.drive.substr(0, 1)) == fold(std::u16string(1, s.driver_letter));
        });
      if (!hit && s.is_system) hit = first([](const local_volume_s& l) { return l.system; });
      if (!hit)
        hit = first([&](const local_volume_s& l) {
          for (const std::u16string& m : l.mounts)
            for (const std::u16string& sm : s.mount_points)
              if (!m.empty() && fold(m) == fold(sm)) return true;
          return false;
        });
      if (!hit) {
        ZKTR_PRINT(TR_ERROR, "Not found new volume for old volume %s.\n", r8(s.name).c_str());
        return false;
      }
      s.new_name = hit->name;
      s.new_guid = hit->guid;
      s._new_dos_device_name = hit->device;
      s.cur_free_size = int64_t(hit->free);
      ZKTR_PRINT(TR_DEBUG, "Found new volume %s for old volume %s.\n", r8(hit->name).c_str(), r8(s.name).c_str());
    }
  if (!save_disks_info(_key, _working_dir, _disks_info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to save the updated the volume information.\n");
    return false;
  }
  return true;
}

bool p2v_bmr_restore_controller::get_disks_layout(p2v::p2v_disks_info& out, bool from_data_file) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::get_disks_layout");
  if (from_data_file) {
    if (!_load_data_file()) ZKTR_PRINT(TR_DEBUG, "No disk information to load.\n");
    out.copy_from(_disks_info);
    out._vsys_info.is_vm_running = is_vm_running();
    return true;
  }
  if (_in_windows_pe()) {
    if (!_read_host_system(out._vsys_info)) {
      ZKTR_PRINT(TR_ERROR, "Get host system information failed.\n");
      return false;
    }
    return true;
  }
  if (_update_volume_info_in_vm()) {
    out.copy_from(_disks_info);
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Unable to get host system information from data file.\n");
  ZKTR_PRINT(TR_DEBUG, "Get host system information directly from the machine.\n");
  if (!_read_host_system(out._vsys_info)) {
    ZKTR_PRINT(TR_ERROR, "Get host system information failed.\n");
    return false;
  }
  _mark_volume_protected(out);
  return true;
}

bool p2v_bmr_restore_controller::switch_disk_info_with_snapshot(p2v::p2v_disks_info& info,
                                                                const std::u16string& snapshot) {
  ZKTR_ENTRY("p2v_bmr_restore_controller::switch_disk_info_with_snapshot");
  ZKTR_PRINT(TR_DEBUG, "switch disk information for snapshot[%s]\n", r8(snapshot).c_str());
  p2v::snapshot_s found;
  if (!info.find_snapshot(snapshot, found, false)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find disk information for snapshot[%s]\n", r8(snapshot).c_str());
    return false;
  }
  info._vsys_info.disks = found._vdisks;
  return true;
}

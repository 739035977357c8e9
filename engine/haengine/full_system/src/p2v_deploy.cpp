// The replica's virtual disks brought in line with the master's layout: all
// made at a first run, later matched disk by disk (equal disks kept, a disk
// of the same size reused, the rest destroyed and made again), their volumes
// mounted on the appliance, within the disks the appliance can still take.
#include <algorithm>
#include <cinttypes>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/file_system.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/message.h"

namespace {

bool master_has_dynamic(const p2v::p2v_disks_info& info) {
  for (const p2v::vdisk_info& d : info._vsys_info.disks)
    if (d.is_dynamic) return true;
  return info._master_disks_info && master_has_dynamic(*info._master_disks_info);
}

}  // namespace

bool p2v_controller::is_scenario_first_time_run() {
  ZKTR_ENTRY("p2v_controller::is_scenario_first_time_run");
  const std::u16string path = _working_dir + _key + u".dat";
  if (!win32::file_system::path_exists(path) || win32::file_system::is_directory(path)) {
    ZKTR_PRINT(TR_DEBUG, "The file %s does not exist. Assume it is the first time run the scenario.\n",
               p2v::narrow(path).c_str());
    return true;
  }
  if (_disks_info._vsys_info.disks.empty()) {
    ZKTR_PRINT(TR_DEBUG, "There is no disks information saved. Assume it is the first time run the scenario.\n");
    return true;
  }
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    if (d.new_signature.empty()) {
      ZKTR_PRINT(TR_ERROR,
                 "Replica did not assign new signature to current disk. master disk index %d, master signature %s.\n",
                 int(d.disk_no), p2v::narrow(d.signature).c_str());
      ZKTR_PRINT(TR_ERROR, "The necessary disks do not initialized. Assume it is the first time run the scenario.\n");
      return true;
    }
  return false;
}

bool p2v_controller::deploy_packed_disks(const p2v::p2v_disks_info& master) {
  ZKTR_ENTRY("p2v_controller::deploy_packed_disks");
  ZKTR_PRINT(TR_DEBUG, "Deploy the virtual disks based on protected disks/volumes.\n");
  const std::u16string vm = _disks_info._vm_record.instance_id;
  if (!vm.empty() && vm != no_vm_id && !unregister_vm(false, true)) {
    ZKTR_PRINT(TR_ERROR, "Failed to unregister the VM %s.\n", p2v::narrow(vm).c_str());
    return false;
  }
  // The disks an earlier, partial deployment recorded go with the rest.
  ZKTR_PRINT(TR_DEBUG, "clean up all virtual disks and vm...\n");
  clean_up();
  if (master_has_dynamic(master)) {
    p2v::p2v_disks_info converted;
    if (!p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(master, converted)) return false;
    _disks_info.copy_from(converted);
    if (!is_disk_num_enough(_disks_info)) return false;
  } else {
    _disks_info.copy_from(master);
  }
  return _uni_create_virtual_disks();
}

bool p2v_controller::recovery_to_last_state() {
  ZKTR_ENTRY("p2v_controller::recovery_to_last_state");
  if (!_disks_info._last_snapshot_id.empty() || !_disks_info._ar_snapshot_id.empty()) {
    const std::u16string vm = _disks_info._vm_record.instance_id;
    if (!vm.empty() && vm != no_vm_id && !unregister_vm(false, false)) {
      ZKTR_PRINT(TR_ERROR, "Failed to unregister the vm %s.\n", p2v::narrow(vm).c_str());
      return false;
    }
    if (!_clean_up_mounted_disks(true)) {
      ZKTR_PRINT(TR_ERROR, "Failed to clean up mounted disks from appliance when recovery to last state.\n");
      return false;
    }
  }
  return _delete_snapshot_for_last_state() && _delete_snapshot_for_ar();
}

bool p2v_controller::find_match_disk(uint64_t saved, const p2v::p2v_disks_info& for_matching, uint64_t& master_index) {
  ZKTR_ENTRY("p2v_controller::find_match_disk");
  const std::vector<p2v::vdisk_info>& mine = _disks_info._vsys_info.disks;
  const std::vector<p2v::vdisk_info>& theirs = for_matching._vsys_info.disks;
  if (saved >= mine.size()) return false;
  for (size_t j = 0; j < theirs.size(); ++j)
    if (mine[saved] == theirs[j]) {
      ZKTR_PRINT(TR_DEBUG, "Match successfully between appliance disk [%d] and master disk[%d]. \n", int(saved), int(j));
      master_index = j;
      return true;
    }
  return false;
}

bool p2v_controller::match_disks(const p2v::p2v_disks_info& master, std::vector<uint64_t>& unmatched_saved,
                                 std::vector<uint64_t>& unmatched_master, std::map<uint64_t, uint64_t>& reuse,
                                 p2v::p2v_disks_info& for_matching) {
  ZKTR_ENTRY("p2v_controller::match_disks");
  if (master_has_dynamic(master)) {
    if (!p2v::p2v_disks_info::convert_dynamic_disks_info_to_basic(master, for_matching)) return false;
    if (!is_disk_num_enough(for_matching)) return false;
  } else {
    for_matching.copy_from(master);
  }
  std::set<uint64_t> matched;
  const std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  const size_t saved_count = _disks_info._vsys_info.disks.size();
  for (uint64_t i = 0; i < saved_count; ++i) {
    uint64_t j = 0;
    if (!find_match_disk(i, for_matching, j)) {
      unmatched_saved.push_back(i);
      continue;
    }
    if (matched.count(j)) {
      ZKTR_PRINT(TR_FATAL, "The master disk %d was matched more than 1 times. \n", int(j));
      return false;
    }
    if (i >= files.size()) {
      ZKTR_PRINT(TR_WARNING, "Disk information size %d is larger than vhd files size %d. New disks will be recreated\n",
                 int(saved_count), int(files.size()));
      continue;
    }
    virtualization::p2v_object_impl_c described(files[i], virtualization::object_disk, _settings.storage);
    if (!_platform.is_existed(described)) {
      ZKTR_PRINT(TR_WARNING, "Disk %s is not available. It will be recreated. \n", p2v::narrow(files[i]).c_str());
      continue;
    }
    matched.insert(j);
    reuse[j] = i;
  }
  for (uint64_t j = 0; j < for_matching._vsys_info.disks.size(); ++j)
    if (!matched.count(j)) unmatched_master.push_back(j);
  for (auto m = unmatched_master.begin(); m != unmatched_master.end();) {
    const int64_t size = for_matching._vsys_info.disks[*m].disk_size;
    const auto s = std::find_if(unmatched_saved.begin(), unmatched_saved.end(), [&](uint64_t i) {
      return _disks_info._vsys_info.disks[i].disk_size == size;
    });
    if (s == unmatched_saved.end()) {
      ++m;
      continue;
    }
    ZKTR_PRINT(TR_DEBUG, "Reuse existing disk %d as new disk %d. \n", int(*s), int(*m));
    reuse[*m] = *s;
    unmatched_saved.erase(s);
    m = unmatched_master.erase(m);
  }
  return true;
}

bool p2v_controller::rebuild_disks(const p2v::p2v_disks_info& for_matching, const std::vector<uint64_t>& unmatched_saved,
                                   const std::vector<uint64_t>& unmatched_master,
                                   const std::map<uint64_t, uint64_t>& reuse) {
  ZKTR_ENTRY("p2v_controller::rebuild_disks");
  const std::u16string vm = _disks_info._vm_record.instance_id;
  if (!vm.empty() && vm != no_vm_id && !unregister_vm(false, false)) {
    ZKTR_PRINT(TR_ERROR, "Failed to unregister the vm %s.\n", p2v::narrow(vm).c_str());
    return false;
  }
  if (!_clean_up_mounted_disks(true)) {
    ZKTR_PRINT(TR_ERROR, "Failed to clean up mounted disks from appliance.\n");
    return false;
  }
  _second_disks_info.copy_from(for_matching);
  const p2v::p2v_disks_info old(_disks_info);
  const std::vector<std::u16string> old_files = old._vm_record.vhd_files;
  const std::vector<p2v::vdisk_info> old_records = old._vsys_info.disks;
  p2v::p2v_disks_info fresh(for_matching);
  fresh._sn_records = old._sn_records;
  fresh._vm_record.instance_id = old._vm_record.instance_id;
  fresh._orphaned_records = old._orphaned_records;
  fresh._vm_record.vhd_files.clear();
  if (fresh._master_disks_info && old._master_disks_info) {
    fresh._master_disks_info->_sn_records = old._master_disks_info->_sn_records;
    fresh._master_disks_info->_orphaned_records = old._master_disks_info->_orphaned_records;
  }
  _disks_info.copy_from(fresh);
  for (uint64_t i : unmatched_saved)
    if (i < old_files.size() && !_destroy_disk(old_files[i]))
      ZKTR_PRINT(TR_ERROR, "Failed to destroy virtual disk %s.\n", p2v::narrow(old_files[i]).c_str());
  {
    p2v::automount_checker_c automount(_working_dir);
    for (uint64_t j : unmatched_master)
      if (j >= _disks_info._vsys_info.disks.size() || !_uni_create_virtual_disk(_disks_info._vsys_info.disks[j], j)) {
        ZKTR_PRINT(TR_ERROR, "Failed to create virtual disk %d.\n", int(j));
        save_disks_info(_key, _working_dir, _disks_info);
        return false;
      }
  }
  std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  std::vector<p2v::vdisk_info>& records = _disks_info._vsys_info.disks;
  for (uint64_t i = 0; i < records.size(); ++i) {
    const auto r = reuse.find(i);
    if (r != reuse.end() && r->second < old_records.size()) {
      if (files.size() < i + 1) files.resize(i + 1);
      files[i] = r->second < old_files.size() ? old_files[r->second] : std::u16string();
      records[i] = old_records[r->second];
    }
    _disks_info._vdisk_map[records[i].disk_no] = i < files.size() ? files[i] : std::u16string();
  }
  _disks_info._sync_type = old._sync_type;
  _disks_info._sync_status = old._sync_status;
  _disks_info._vm_record._vdisks = records;
  // Recorded before the disks are exposed: a failure there leaves the new
  // disks known to the next run.
  save_disks_info(_key, _working_dir, _disks_info);
  ZKTR_PRINT(TR_DEBUG, "Exposing virtual disks...\n");
  if (!_expose_virtual_disks(_disks_info._vm_record.instance_id, true, true, true)) {
    ZKTR_PRINT(TR_ERROR, "Fail to expose virtual disks.\n");
    return false;
  }
  if (!_save_vps_info()) {
    ZKTR_PRINT(TR_ERROR, "Fail to save vps information.\n");
    return false;
  }
  return true;
}

bool p2v_controller::mount_all_volumes() {
  ZKTR_ENTRY("p2v_controller::mount_all_volumes");
  const std::u16string id = _disks_info._vm_record.instance_id;
  const std::string shown = p2v::narrow(id);
  ZKTR_PRINT(TR_DEBUG, "Add mount points to all volumes for GUID %s.\n", shown.c_str());
  const std::vector<std::u16string> files = _disks_info.get_vdisks(id);
  std::vector<p2v::vdisk_info>* records = _disks_info.get_vdisks_info(id);
  if (!records || records->empty()) {
    ZKTR_PRINT(TR_ERROR, "Unable to get disks information for GUID %s.\n", shown.c_str());
    return false;
  }
  if (files.size() != records->size()) {
    ZKTR_PRINT(TR_ERROR, "The virtual disks number[%d] is not same as the disk information[%d].\n", int(files.size()),
               int(records->size()));
    return false;
  }
  vm_handle appliance = _get_appliance();
  if (!appliance.is_valid()) return false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!_uni_is_vdisk_attached(appliance, files[i])) {
      ZKTR_PRINT(TR_ERROR, "Virtual disk %s was not attached.\n", p2v::narrow(files[i]).c_str());
      return false;
    }
    const int64_t local = win32::find_disk_by_signature((*records)[i].new_signature);
    if (local < 0) {
      ZKTR_PRINT(TR_WARNING, "Virtual disk %s was not found.\n", p2v::narrow(files[i]).c_str());
      continue;
    }
    if (!_mount_disk_volumes((*records)[i], uint64_t(local), false)) return false;
  }
  return true;
}

uint32_t p2v_controller::_attached_disk_count() {
  return uint32_t(win32::get_physical_disk_numbers().size());
}

bool p2v_controller::get_max_disk_num(uint32_t& allowed) {
  ZKTR_ENTRY("p2v_controller::get_max_disk_num");
  vm_handle appliance = _get_appliance();
  if (!appliance.is_valid()) return false;
  const uint32_t configured = cfg_get_uint("MaxDiskNumOnAppliance", 65535);
  const uint32_t attached = _attached_disk_count();
  const uint32_t free_slots = uint32_t(std::max<int32_t>(0, appliance.get_free_disk_num()));
  const uint32_t left = configured > attached ? configured - attached : 0;
  allowed = std::min(free_slots, left);
  ZKTR_PRINT(TR_DEBUG,
             "Appliance ConfigMaxDiskNum: %d, AttachedDiskNum: %d, MaxFreeDiskNum: %d, ActualAllowFreeDisNum: %d.\n",
             int(configured), int(attached), int(free_slots), int(allowed));
  return true;
}

bool p2v_controller::is_disk_num_enough(const p2v::p2v_disks_info& info) {
  ZKTR_ENTRY("p2v_controller::is_disk_num_enough");
  const uint32_t wanted = uint32_t(info._vsys_info.disks.size());
  uint32_t allowed = 0;
  if (!get_max_disk_num(allowed)) return true;
  if (wanted <= allowed) return true;
  message_c m("ER05011");
  m << wanted << allowed << _host_name.c_str();
  notify(m);
  return false;
}

bool p2v_controller::is_disks_matched(const p2v::p2v_disks_info& info) {
  ZKTR_ENTRY("p2v_controller::is_disks_matched");
  const std::vector<p2v::vdisk_info>& mine = _disks_info._vsys_info.disks;
  const std::vector<p2v::vdisk_info>& theirs = info._vsys_info.disks;
  if (mine.size() != theirs.size()) {
    ZKTR_PRINT(TR_ERROR, "Current protected disk number %d is not same as the new one %d.\n", int(mine.size()),
               int(theirs.size()));
    return false;
  }
  for (size_t i = 0; i < mine.size(); ++i) {
    if (mine[i].disk_size != theirs[i].disk_size) {
      ZKTR_PRINT(TR_ERROR, "The disk size master disk %" PRId64 " is not match with the replica's disk %" PRId64 ".\n",
                 theirs[i].disk_size, mine[i].disk_size);
      return false;
    }
    if (mine[i].disk_part_type != theirs[i].disk_part_type) {
      ZKTR_PRINT(TR_ERROR,
                 "The partition type of master disk %d is not match with the replica's disk %d. Partition style, "
                 "Master: %d, Replica: %d\n",
                 int(theirs[i].disk_no), int(mine[i].disk_no), int(theirs[i].disk_part_type),
                 int(mine[i].disk_part_type));
      return false;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Protected disks is same.\n");
  return true;
}

bool p2v_controller::is_disk_available() { return is_disk_available(_disks_info._vm_record); }

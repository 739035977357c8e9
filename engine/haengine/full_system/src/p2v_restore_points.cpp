// Restore points of the replica machine. The disks leave this host for the
// machine while its snapshot is taken, and every road after that first step
// brings them back. Room is made before the snapshot: a record goes only
// after its platform snapshot is gone, so nothing is forgotten that still
// takes space on the platform.
#include <ctime>

#include "full_system/p2v_dr_controller.h"
#include "p2v_text.h"
#include "tlog/zktr.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

std::u16string local_time_text() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return plat::utf8_to_utf16(text);
}

bool has_dynamic_disk(const p2v::p2v_disks_info& info) {
  for (const p2v::vdisk_info& d : info._vsys_info.disks)
    if (d.is_dynamic) return true;
  return false;
}

}  // namespace

bool p2v_dr_controller::uni_create_restore_point(uint64_t max_count, const std::string& name) {
  ZKTR_ENTRY("p2v_dr_controller::uni_create_restore_point");
  if (max_count < 1) max_count = 1;
  ZKTR_PRINT(TR_DEBUG, "Detach all virtual disks for creating restore point.\n");
  if (!disable_fs_access(false)) {
    ZKTR_PRINT(TR_ERROR, "Fail to detach all virtual disks for creating restore point.\n");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Make vm ready for creating restore point.\n");
  vm_handle vm = _uni_make_vm_ready(_settings.preferred_vm_name, purpose_restore_point);
  if (!vm.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to make vm ready for creating restore point.\n");
    enable_fs_access(nullptr);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Attach all virtual disks for creating restore point.\n");
  if (!_uni_attach_disks(vm)) {
    ZKTR_PRINT(TR_ERROR, "Fail to attach all virtual disks for creating restore point.\n");
    enable_fs_access(nullptr);
    return false;
  }
  if (!_make_room(vm, max_count)) {
    enable_fs_access(nullptr);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Create snapshot for creating restore point...\n");
  snapshot_handle snapshot;
  const std::u16string wide_name = plat::utf8_to_utf16(name);
  if (!_create_snapshot(vm, snapshot, wide_name)) {
    enable_fs_access(nullptr);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Bookmark snapshot %s is created on %s.\n", p2v::narrow(snapshot.get_id()).c_str(),
             p2v::narrow(vm.get_id()).c_str());
  _record_restore_point(snapshot, wide_name);
  vm.disk_images(_disks_info._vm_record.vhd_files);
  if (!save_disks_info(_key, _working_dir, _disks_info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to save virtual disk info for new created snapshot.\n");
    _uni_unregister_vm(vm, false);
    enable_fs_access(nullptr);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Virtual disk info for new created snapshot is saved.\n");
  if (!_uni_unregister_vm(vm, false)) {
    ZKTR_PRINT(TR_ERROR, "Fail to unregister vm %s.\n", p2v::narrow(vm.get_id()).c_str());
    enable_fs_access(nullptr);
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Attach virtual disks after creating restore point ...\n");
  return enable_fs_access(nullptr);
}

bool p2v_dr_controller::_make_room(const vm_handle& vm, uint64_t max_count) {
  ZKTR_ENTRY("p2v_dr_controller::_make_room");
  const bool vmware = _settings.platform_type == virtualization::platform_esx ||
                      _settings.platform_type == virtualization::platform_vcenter;
  while (!_disks_info._sn_records.empty() && _disks_info._sn_records.size() >= max_count) {
    const p2v::snapshot_s oldest = _disks_info._sn_records.front();
    const snapshot_handle on_platform = vm.get_snapshot(oldest.instance_id);
    if (!on_platform.is_valid()) {
      ZKTR_PRINT(TR_WARNING, "Oldest snapshot %s is invalid.\n", p2v::narrow(oldest.instance_id).c_str());
    } else {
      bool flag = false;
      if (!_delete_snapshot(vm, on_platform, flag)) {
        ZKTR_PRINT(TR_ERROR, "delete snapshot failed\n");
        return false;
      }
    }
    ZKTR_PRINT(TR_DEBUG, "Remove oldest snapshot %s from the records.\n", p2v::narrow(oldest.instance_id).c_str());
    _disks_info.remove_oldest_snapshot();
    if (_disks_info._sn_records.empty()) break;
    p2v::snapshot_s& next = _disks_info._sn_records.front();
    if (vmware) {
      // The deleted snapshot's changes were folded into the files it named.
      next.vhd_files = oldest.vhd_files;
    } else {
      const snapshot_handle refreshed = vm.get_snapshot(next.instance_id);
      if (refreshed.is_valid()) refreshed.disk_images(next.vhd_files);
    }
    for (const std::u16string& file : next.vhd_files)
      ZKTR_PRINT(TR_DEBUG, "new oldest snapshot file: %s ...\n", p2v::narrow(file).c_str());
  }
  return true;
}

void p2v_dr_controller::_record_restore_point(const snapshot_handle& snapshot, const std::u16string& name) {
  p2v::snapshot_s record;
  record.name = name;
  record.instance_id = snapshot.get_id();
  record.creation_time = local_time_text();
  record.mounted = false;
  snapshot.disk_images(record.vhd_files);
  record._vdisks = _disks_info._vsys_info.disks;
  record.vm_registered = true;
  p2v::p2v_disks_info* chained = _disks_info._master_disks_info.get();
  if (chained && (has_dynamic_disk(_disks_info) || has_dynamic_disk(*chained))) {
    p2v::snapshot_s copy = record;
    copy._vdisks = chained->_vsys_info.disks;
    chained->_sn_records.push_back(std::move(copy));
  }
  _disks_info._sn_records.push_back(std::move(record));
}

bool p2v_dr_controller::get_restore_point_list(std::vector<p2v::snapshot_s>& out) {
  ZKTR_ENTRY("p2v_dr_controller::get_restore_point_list");
  out = _disks_info.get_snapshot_list();
  ZKTR_PRINT(TR_DEBUG, "Total %d snapshot are collected.\n", static_cast<int>(out.size()));
  return true;
}

xml_item_c* p2v_dr_controller::write_restore_point_list(const std::vector<p2v::snapshot_s>& list, xml_item_c* parent) {
  auto* root = new xml_item_c("app_snapshot_list");
  root->set_attribute("type", "virtual_machine_snapshot_list");
  for (const p2v::snapshot_s& s : list) {
    auto* entry = new xml_item_c("entry");
    entry->set_attribute("name", p2v::narrow(s.name).c_str());
    entry->set_attribute("timestamp", p2v::narrow(s.creation_time).c_str());
    entry->set_attribute("guid", p2v::narrow(s.instance_id).c_str());
    if (!xml_tree_attach(entry, root)) delete entry;
  }
  if (parent && !xml_tree_attach(root, parent)) {
    delete root;
    return nullptr;
  }
  return root;
}

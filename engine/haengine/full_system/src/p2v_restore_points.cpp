// Restore points of the replica machine. The disks leave this host for the
// machine while its snapshot is taken, and every road after that first step
// brings them back. Room is made before the snapshot: a record goes only
// after its platform snapshot is gone, so nothing is forgotten that still
// takes space on the platform.
#include <ctime>

#include "application_services/p2v_ha_info.h"
#include "full_system/p2v_dr_controller.h"
#include "p2v_text.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/system_info.h"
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

bool p2v_dr_controller::uni_host_restore_info(const std::string& snapshot, p2v::host_ha_info_s& out,
                                              bool volumes_only) {
  ZKTR_ENTRY("p2v_dr_controller::uni_host_restore_info");
  ZKTR_PRINT(TR_DEBUG, "Getting host restore info for snapshot %s.\n", snapshot.c_str());
  if (!_disks_info._vm_record.vhd_files.empty()) out.is_first_run = false;
  out.is_vm_os_uefi_boot = _disks_info._vsys_info.os_boot_type == 1;
  ZKTR_PRINT(TR_DEBUG, "Getting volumes from disk information object.\n");
  for (const p2v::vdisk_info& disk : _disks_info._vsys_info.disks) {
    for (const p2v::vvolume_info& v : disk.volume_info) {
      if (!v.is_protected) continue;
      p2v::volume_info e;
      e.name = v.name;
      if (v.driver_letter != u' ' && v.driver_letter != 0) e.drive_letter = std::u16string(1, v.driver_letter);
      e.mount_paths = v.mount_points;
      e.mount_points_on = v.mount_points_located_on;
      e.guid = v.guid;
      e.device_name = v.dos_device_name;
      e.label = v.label;
      e.total_size = uint64_t(v.volume_size);
      e.cluster_size = uint64_t(v.cluster_size);
      e.fs_type = v.fs_type;
      e.is_boot = v.is_boot;
      e.is_system = v.is_system;
      e.is_pagefile = v.is_pagefile;
      e.is_lvm = v.is_dynamic;
      e.is_fs_supported = v.fs_type == 2 || v.fs_type == 3 || v.fs_type == 4 || v.fs_type == 9;
      e.disk_indexes = v.disk_indexes;
      out.volumes.push_back(std::move(e));
    }
  }
  if (volumes_only) return true;
  std::u16string windows = _get_windows_dir_path();
  if (!windows.empty() && windows.back() != u'\\') windows += u'\\';
  ZKTR_PRINT(TR_DEBUG, "Getting OS version from ntdll.dll.\n");
  const std::u16string ntdll = windows + u"system32\\ntdll.dll";
  if (win32::file_system::is_file(ntdll))
    out.os_version = p2v::narrow(_product_version(ntdll));
  else
    ZKTR_PRINT(TR_ERROR, "ntdll.dll(%s) does not exist, can not detect os version.\n", p2v::narrow(ntdll).c_str());
  ZKTR_PRINT(TR_DEBUG, "Getting SMSS version from smss.exe.\n");
  const std::u16string smss = windows + u"system32\\smss.exe";
  if (win32::file_system::is_file(smss))
    out.smss_version = p2v::narrow(_product_version(smss));
  else
    ZKTR_PRINT(TR_ERROR, "smss.exe(%s) does not exist, can not detect smss version.\n", p2v::narrow(smss).c_str());
  ZKTR_PRINT(TR_DEBUG, "Getting is 64bit os.\n");
  const std::u16string software = windows + u"system32\\config\\software";
  if (!win32::file_system::is_file(software)) {
    out.is_64bit_os = false;
  } else {
    ZKTR_PRINT(TR_DEBUG, "Loading hive from %s.\n", p2v::narrow(software).c_str());
    namespace pv = win32::privilege;
    pv::scoped_privilege backup(pv::backup), restore(pv::restore);
    const std::u16string hive_key = guid_to_wstring(new_guid());
    win32::hive_loader hive(hive_key, software);
    if (hive.status() != 0) {
      ZKTR_PRINT(TR_ERROR, "Fail to load hive from %s.\n", p2v::narrow(software).c_str());
      return false;
    }
    const std::u16string node = hive_key + u"\\Wow6432Node";
    {
      const win32::registry::key wow(node, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
      out.is_64bit_os = wow.status() == 0;
    }
    ZKTR_PRINT(TR_DEBUG, "Get is 64bit os according to existing node %s.\n", p2v::narrow(node).c_str());
  }
  ZKTR_PRINT(TR_DEBUG, "Getting HAL description from hal.dll.\n");
  const std::u16string hal = windows + u"system32\\hal.dll";
  if (win32::file_system::is_file(hal)) {
    const win32::hal_type_t type = win32::get_hal_type(windows);
    out.hal = int32_t(type);
    out.hal_desc = p2v::narrow(win32::hal_type_name(type));
  } else {
    ZKTR_PRINT(TR_ERROR, "No hal.dll(%s) found, can not get hal info.\n", p2v::narrow(hal).c_str());
  }
  return true;
}

// A scenario's replica machine and virtual disks removed from the platform
// (and, for good, its files here and its folder on the storage), and the
// replica's volumes lent to this host and taken back around a shadow copy.
#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "storage_utilities/snapshot_maker.h"
#include "system_wrappers/file_system.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/file_manipulation.h"

namespace fs = win32::file_system;

namespace {

// A folder whose recursive removal could take more than a scenario's files:
// none, a root or a drive's root.
bool is_root_like(std::u16string dir) {
  for (char16_t& ch : dir)
    if (ch == u'/') ch = u'\\';
  while (!dir.empty() && dir.back() == u'\\') dir.pop_back();
  if (dir.empty()) return true;
  return dir.size() == 2 && dir[1] == u':';
}

}  // namespace

bool p2v_controller::clean_up() {
  ZKTR_ENTRY("p2v_controller::clean_up");
  if (!_clean_up_mounted_disks(true)) {
    ZKTR_PRINT(TR_ERROR, "fail to clean up mounted disks from appliance.\n");
    return false;
  }
  if (!_destroy_vm()) {
    ZKTR_PRINT(TR_ERROR, "fail to clean up the virtual machine.\n");
    return false;
  }
  if (!_destroy_disks()) {
    ZKTR_PRINT(TR_ERROR, "fail to clean up the virtual disks.\n");
    return false;
  }
  return true;
}

bool p2v_controller::clean_up_all_resources(bool& platform_failed) {
  ZKTR_ENTRY("p2v_controller::clean_up_all_resources");
  if (!is_metadata_version_support()) {
    ZKTR_PRINT(TR_ERROR, "Current operation could not be supported based on current metadata information.\n");
    return false;
  }
  if (!clean_up()) {
    ZKTR_PRINT(TR_ERROR, "Fail to clean up. \n");
    platform_failed = true;
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Virtual disks and machine files are cleaned up.\n");
  std::u16string dir = _working_dir;
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  for (const std::u16string& f : {dir + _notification_id + u".dat", dir + _notification_id + u"_vps.dat"})
    if (fs::path_exists(f) && !fs::delete_file(f)) {
      ZKTR_PRINT(TR_ERROR, "Failed to clean .dat && _vps.dat files.\n");
      platform_failed = false;
      return false;
    }
  // Only a scenario's own folder goes with its content.
  bool removed = false;
  if (is_root_like(dir))
    ZKTR_PRINT(TR_ERROR, "The working directory %s is not a scenario's folder: not removed.\n", p2v::narrow(dir).c_str());
  else
    removed = file_manipulation_n::remove_path(p2v::narrow(dir).c_str());
  ZKTR_PRINT(TR_DEBUG, "Removing VM dir (%s) result:%s\n", p2v::narrow(dir).c_str(), removed ? "YES" : "NO");
  const std::vector<std::u16string>& files = _disks_info._vm_record.vhd_files;
  if (!files.empty()) {
    // The storage folder is the first disk's path up to the scenario's
    // marker; without the marker no path is handed to the platform.
    const std::u16string marker = u"_" + _key + u"_" + plat::utf8_to_utf16(std::to_string(_host_index));
    const std::u16string& first = files.front();
    const size_t at = first.find(marker);
    // The marker ends a folder's name: "_1_7" is not the folder of "_1_77".
    const size_t end = at == std::u16string::npos ? at : at + marker.size();
    if (at == std::u16string::npos || end >= first.size() || (first[end] != u'/' && first[end] != u'\\') ||
        first.find(u"..") != std::u16string::npos) {
      ZKTR_PRINT(TR_ERROR, "The disk %s is not in a folder of this scenario: no folder removed on datastore.\n",
                 p2v::narrow(first).c_str());
    } else {
      const std::u16string folder = first.substr(0, end);
      const bool gone = _platform.delete_datastore_file(folder, _settings.storage);
      ZKTR_PRINT(TR_DEBUG, "Remove path:\"%s\" on datastore. Result:%s\n", p2v::narrow(folder).c_str(),
                 gone ? "YES" : "NO");
    }
  }
  return true;
}

bool p2v_controller::enable_fs_access(const char* id) {
  ZKTR_ENTRY("p2v_controller::enable_fs_access");
  std::lock_guard<std::recursive_mutex> held(_lock);
  const std::u16string target = id ? plat::utf8_to_utf16(id) : _disks_info._vm_record.instance_id;
  std::u16string mounted;
  if (_disks_info.get_current_snapshot_name(mounted)) {
    if (mounted != target) {
      ZKTR_PRINT(TR_DEBUG, "Detach virtual disks for vm %s.\n", p2v::narrow(mounted).c_str());
      if (!_conceal_virtual_disks(mounted, true)) return false;
    }
  } else if (_disks_info._vm_record.instance_id != no_vm_id) {
    vm_handle vm = _platform.get_vm(_disks_info._vm_record.instance_id);
    if (vm.is_valid()) {
      if (!_power_off_vm(vm, 1)) return false;
      if (!_uni_vm_cleanup(vm)) {
        ZKTR_PRINT(TR_ERROR, "Failed to clean up virtual machine %s.\n",
                   p2v::narrow(_disks_info._vm_record.instance_id).c_str());
        return false;
      }
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Attach virtual disks for vm %s.\n", p2v::narrow(target).c_str());
  return _expose_virtual_disks(target, false, false, false);
}

bool p2v_controller::disable_fs_access(bool any_record) {
  ZKTR_ENTRY("p2v_controller::disable_fs_access");
  std::lock_guard<std::recursive_mutex> held(_lock);
  std::u16string mounted;
  const bool is_mounted = _disks_info.get_current_snapshot_name(mounted);
  if (any_record && !is_mounted) return true;
  _create_vss_snapshot();
  std::u16string target;
  if (any_record) {
    ZKTR_PRINT(TR_DEBUG, "Detach virtual disks for vm or snapshot %s.\n", p2v::narrow(mounted).c_str());
    target = mounted;
  } else {
    target = _disks_info._vm_record.instance_id;
    ZKTR_PRINT(TR_DEBUG, "Detach virtual disks for only vm record %s.\n", p2v::narrow(target).c_str());
  }
  return _conceal_virtual_disks(target, true);
}


/*
 * Lists the disk images the host has mounted, and attaches or detaches virtual disk files through
 * the appliance's own WMI connection. The single-disk calls do the work and keep the error text of
 * a failure in _last_error. The calls for several disks repeat them and stop at the first failure.
 */
#include "hyperv_platform/hyperv_appliance_impl.h"

#include <algorithm>

#include "platform/clock.h"
#include "system_wrappers/utf8.h"
#include "tlog/zktr.h"

namespace virtualization::unified_virtual {

void hyperv_appliance_impl_c::disk_images(std::vector<std::u16string>& out) {
  out.clear();
  hyperv::wmi::mounted_storage_image q(_connection);
  q.execute();
  // An empty handle marks the end of the results.
  for (win32::wmi::obj_handle h = q.next(); !h.empty(); h = q.next()) out.push_back(get_wmi_object_name(h));
  std::stable_sort(out.begin(), out.end());
}

bool hyperv_appliance_impl_c::_attach_disk(const std::u16string& file) {
  ZKTR_ENTRY("hyperv_appliance_impl_c::_attach_disk");
  virtual_hard_disk disk(file, _connection, _os_code);
  // A disk that is already mounted counts as attached, so repeating the call does no harm.
  if (disk.is_mounted()) return true;
  const std::string name = wstring_to_utf8(file);
  for (int32_t i = 0; i < mount_tries; ++i) {
    if (i > 0) ZKTR_PRINT(TR_DEBUG, "Fail to attach vdisk %s. Try again\n", name.c_str());
    // A refused attach is only logged; the mounted state decides, so a disk that appears during
    // the pause still succeeds.
    if (!disk.attach()) ZKTR_PRINT(TR_ERROR, "Fail to attach vdisk %s.\n", name.c_str());
    plat::sleep_for_ms(mount_pause_ms);
    // Only the state read after the wait decides.
    if (disk.is_mounted()) return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Fail to attach vdisk %s after trying %d times. Abort.\n", name.c_str(), int(mount_tries));
  _last_error = disk.get_last_error();
  return false;
}

bool hyperv_appliance_impl_c::attach_disk(virtual_object_impl_c* disk, bool) {
  ZKTR_ENTRY("hyperv_appliance_impl_c::attach_disk");
  return disk && _attach_disk(disk->get_id());
}

bool hyperv_appliance_impl_c::attach_multi_disks(const std::map<std::u16string, bool>& disks) {
  // Disks attached before a failure stay attached. The map's bool values are not used.
  for (const auto& entry : disks)
    if (!_attach_disk(entry.first)) return false;
  return true;
}

bool hyperv_appliance_impl_c::detach_disk(virtual_object_impl_c* object) {
  ZKTR_ENTRY("hyperv_appliance_impl_c::detach_disk");
  if (!object) return false;
  virtual_hard_disk disk(object->get_id(), _connection, _os_code);
  const std::string name = wstring_to_utf8(object->get_id());
  if (disk.detach()) {
    ZKTR_PRINT(TR_DEBUG, "Detach vdisk %s successfully. \n", name.c_str());
    return true;
  }
  ZKTR_PRINT(TR_DEBUG, "Fail to detach vdisk %s . Abort.\n", name.c_str());
  _last_error = disk.get_last_error();
  return false;
}

bool hyperv_appliance_impl_c::detach_multi_disks(const std::list<virtual_object_impl_c*>& disks) {
  // A null entry fails like a refused detach, and the disks after it are left as they are.
  for (virtual_object_impl_c* d : disks)
    if (!detach_disk(d)) return false;
  return true;
}

}  // namespace virtualization::unified_virtual

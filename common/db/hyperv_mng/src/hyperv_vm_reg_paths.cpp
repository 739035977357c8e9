// The image paths of a machine's virtual hard disks: a differencing disk
// pointed at the root image of its device before the machine is taken off,
// and a registered machine's images moved from the source host's roots.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "hyperv_internal.h"
#include "hyperv_mng/hyperv_vm_reg_util.h"
#include "system_wrappers/utf8.h"
#include "system_wrappers/wmi_query.h"
#include "tlog/zktr.h"

namespace {

using hyperv::detail::text_of;
using hyperv::detail::texts_of;
using win32::wmi::obj_handle;

// What precedes a disk's device part: the owning settings' InstanceID and a backslash.
constexpr size_t rp_owner_units = 47;

std::string rp_n(const std::u16string& s) { return wstring_to_utf8(s); }

std::u16string rp_upper(std::u16string s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c == u'/') c = u'\\';
  }
  return s;
}

std::u16string rp_trimmed(std::u16string s) {
  s = rp_upper(std::move(s));
  while (s.size() > 1 && s.back() == u'\\') s.pop_back();
  return s;
}

// No part of the path is "..", "." or empty.
bool rp_plain_parts(const std::u16string& rest) {
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find(u'\\', start);
    const std::u16string part = rest.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
    if (end == std::u16string::npos) return true;
    start = end + 1;
  }
}

// The virtual hard disks whose conditions the caller adds.
class rp_disks : public hyperv::wmi::storage_allocation_setting {
 public:
  explicit rp_disks(hyperv_host& host) : hyperv::wmi::storage_allocation_setting(host) {
    where_equal(u"ResourceType", u"31");
    where_equal(u"ResourceSubType", host.impl->get_subtype(4));
  }
};

bool rp_query_failed(const win32::wmi::server_proxy& q) { return q.cursor() && q.cursor()->status < 0; }

bool rp_point_at(hyperv_host& host, virtual_machine& vm, obj_handle disk, const std::u16string& image) {
  return hyperv::detail::put_texts(disk, u"HostResource", {image}) && host.modify_resource_settings(vm, disk);
}

}  // namespace

obj_handle hyperv_vm_reg_util::_get_planned_system(const std::u16string& id) const {
  hyperv::wmi::planned_computer_system q(server);
  q.where_equal(u"Name", id);
  q.execute();
  return q.next();
}

int hyperv_vm_reg_util::_is_root_disk_image(const virtual_machine& vm, const obj_handle& disk, std::u16string& path) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_is_root_disk_image");
  win32::wmi::VARIANT v;
  if (disk.empty() || !disk.get(u"HostResource", v) || v.vt == win32::wmi::VT_NULL || v.vt == win32::wmi::VT_EMPTY) {
    ZKTR_PRINT(TR_ERROR, "failed to get the property HostResource.\n");
    return -2;
  }
  const std::vector<std::u16string> images = texts_of(disk, u"HostResource");
  if (images.empty()) return -1;
  path = images.front();
  const size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos) {
    ZKTR_PRINT(TR_DEBUG, "the virtual disk file %s format is wrong. \n", rp_n(path).c_str());
    return -2;
  }
  const std::u16string ext = rp_upper(path.substr(dot));
  if (ext == u".VHD" || ext == u".VHDX") {
    ZKTR_PRINT(TR_DEBUG, "virtual machine %s 's current virtual disk's file name %s. \n", rp_n(vm.get_name()).c_str(),
               rp_n(path).c_str());
    return 0;
  }
  return -1;
}

std::u16string hyperv_vm_reg_util::_get_instance_suffix(const obj_handle& disk) {
  const std::u16string id = text_of(disk, u"InstanceID");
  return id.size() > rp_owner_units ? id.substr(rp_owner_units) : std::u16string();
}

bool hyperv_vm_reg_util::_get_root_disk_image(const virtual_machine& vm, obj_handle setting,
                                              const std::u16string& device, std::u16string& root) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_get_root_disk_image");
  hyperv_host host(server, 11);
  std::set<std::u16string> seen;
  for (size_t level = 0; level < max_parent_levels; ++level) {
    if (setting.empty()) return false;
    const std::u16string owner = text_of(setting, u"InstanceID");
    if (owner.empty() || !seen.insert(rp_upper(owner)).second) {
      if (!owner.empty()) ZKTR_PRINT(TR_ERROR, "The snapshot settings %s are met twice\n", rp_n(owner).c_str());
      return false;
    }
    rp_disks q(host);
    q.where_equal(u"InstanceID", owner + u"\\" + device);
    q.execute();
    const obj_handle disk = q.next();
    if (disk.empty()) {
      ZKTR_PRINT(TR_ERROR, "No disk setting of subtype %s found for %s\n", rp_n(host.impl->get_subtype(4)).c_str(),
                 rp_n(owner + u"\\" + device).c_str());
      return false;
    }
    switch (_is_root_disk_image(vm, disk, root)) {
      case 0:
        return !root.empty();
      case -1: {
        const std::u16string parent = text_of(setting, u"Parent");
        if (parent.empty()) return false;
        setting = win32::wmi::get_object(server, parent);
        break;
      }
      default:
        return false;
    }
  }
  ZKTR_PRINT(TR_ERROR, "No root image within %u snapshot levels\n", unsigned(max_parent_levels));
  return false;
}

bool hyperv_vm_reg_util::_change_storage_to_root_disk(virtual_machine& vm, const obj_handle& setting) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_change_storage_to_root_disk");
  hyperv_host host(server, 11);
  const std::u16string name = vm.get_name();
  if (name.empty()) return false;
  rp_disks q(host);
  q.where_like(u"InstanceID", name);
  q.execute();
  std::vector<obj_handle> disks;
  for (obj_handle d = q.next(); !d.empty(); d = q.next()) disks.push_back(d);
  if (disks.empty()) {
    if (rp_query_failed(q)) return false;
    ZKTR_PRINT(TR_DEBUG, "there is no any virtual disk for vm %s.\n", rp_n(name).c_str());
    return true;
  }
  bool ok = false;
  for (obj_handle& disk : disks) {
    std::u16string image;
    const int kind = _is_root_disk_image(vm, disk, image);
    if (kind == 0) {
      ok = true;
      continue;
    }
    if (kind == -1) {
      ZKTR_PRINT(TR_DEBUG, "virtual machine %s 's current virtual disk's file name %s. \n", rp_n(name).c_str(),
                 rp_n(image).c_str());
      const obj_handle start = setting.empty() ? host.get_last_snapshot_setting(vm.path().str()) : setting;
      std::u16string root;
      if (_get_root_disk_image(vm, start, _get_instance_suffix(disk), root)) ok = rp_point_at(host, vm, disk, root);
    }
    if (!ok) return false;
  }
  return true;
}

int hyperv_vm_reg_util::map_image_path(const std::u16string& image, const std::u16string& old_root,
                                       const std::u16string& new_root, std::u16string& out) {
  const std::u16string from = rp_trimmed(old_root), onto = rp_trimmed(new_root), path = rp_upper(image);
  if (from.empty() || onto.empty() || from == onto) return 0;
  if (path.size() >= max_path_units || onto.size() >= max_path_units) return -1;
  if (path.size() <= from.size() + 1 || path.compare(0, from.size(), from) != 0 || path[from.size()] != u'\\')
    return 0;
  const std::u16string rest = path.substr(from.size() + 1);
  if (!rp_plain_parts(rest)) return -1;
  out = onto + u"\\" + rest;
  if (out.size() >= max_path_units) return -1;
  return out == path ? 0 : 1;
}

bool hyperv_vm_reg_util::_fix_vhd_path(const obj_handle& planned, std::vector<storage_image_s>& images) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_fix_vhd_path");
  hyperv_host host(server, 11);
  virtual_machine vm(planned, &host);
  // An inner root before the one that holds it, so its disks go where it says.
  std::vector<root_dir_pair_s> pairs = root_pairs;
  std::stable_sort(pairs.begin(), pairs.end(), [](const root_dir_pair_s& a, const root_dir_pair_s& b) {
    return rp_trimmed(utf8_to_wstring(a.old_root)).size() > rp_trimmed(utf8_to_wstring(b.old_root)).size();
  });
  for (const root_dir_pair_s& pair : pairs) {
    const std::u16string from = utf8_to_wstring(pair.old_root), onto = utf8_to_wstring(pair.new_root);
    for (auto it = images.begin(); it != images.end();) {
      std::u16string moved;
      const int m = map_image_path(it->image_path, from, onto, moved);
      if (m < 0) {
        ZKTR_PRINT(TR_ERROR, "The image path %s is not moved: refused\n", rp_n(it->image_path).c_str());
        return false;
      }
      if (m == 0) {
        ++it;
        continue;
      }
      obj_handle disk = win32::wmi::get_object(server, it->setting_path);
      if (disk.empty() || !rp_point_at(host, vm, disk, moved)) {
        ZKTR_PRINT(TR_DEBUG, "Failed to adjust image path %s ==> %s .\n", rp_n(it->image_path).c_str(),
                   rp_n(moved).c_str());
        return false;
      }
      ZKTR_PRINT(TR_DEBUG, "Succeed to adjust image path %s ==> %s .\n", rp_n(it->image_path).c_str(),
                 rp_n(moved).c_str());
      it = images.erase(it);
    }
  }
  return true;
}

bool hyperv_vm_reg_util::_get_storage_image_path(const std::u16string& planned_id, std::vector<storage_image_s>& out) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_get_storage_image_path");
  const obj_handle planned = _get_planned_system(planned_id);
  if (planned.empty()) return false;
  hyperv_host host(server, 11);
  rp_disks q(host);
  q.where_like(u"InstanceID", planned_id);
  q.execute();
  bool any = false;
  for (obj_handle d = q.next(); !d.empty(); d = q.next()) {
    any = true;
    const std::vector<std::u16string> images = texts_of(d, u"HostResource");
    if (!images.empty()) out.push_back({d.path().str(), images.front()});
  }
  if (!any && rp_query_failed(q)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get the disk image paths in the vm %s.\n", rp_n(planned_id).c_str());
    return false;
  }
  win32::wmi::associators_of snaps(server, planned.path());
  snaps.assoc_class = u"Msvm_SnapshotOfVirtualSystem";
  snaps.result_class = u"Msvm_VirtualSystemSettingData";
  snaps.execute();
  std::vector<obj_handle> settings;
  for (obj_handle s = snaps.next(); !s.empty(); s = snaps.next()) settings.push_back(s);
  const bool snaps_failed = settings.empty() && rp_query_failed(snaps);
  if (snaps_failed) {
    ZKTR_PRINT(TR_ERROR, "Failed to get the snapshot in the vm %s.\n", rp_n(planned_id).c_str());
    return false;
  }
  const std::u16string vhd = host.impl->get_subtype(4);
  for (const obj_handle& s : settings) {
    win32::wmi::associators_of parts(server, s.path());
    parts.assoc_class = u"Msvm_VirtualSystemSettingDataComponent";
    parts.result_class = u"Msvm_StorageAllocationSettingData";
    parts.execute();
    for (obj_handle d = parts.next(); !d.empty(); d = parts.next()) {
      const std::vector<std::u16string> images = texts_of(d, u"HostResource");
      if (text_of(d, u"ResourceSubType") == vhd && !images.empty()) out.push_back({d.path().str(), images.front()});
    }
  }
  return true;
}

bool hyperv_vm_reg_util::_adjust_storage_vhd_path(const std::u16string& planned_id) {
  ZKTR_ENTRY("hyperv_vm_reg_util::_adjust_storage_vhd_path");
  if (root_pairs.empty()) return true;
  const obj_handle planned = _get_planned_system(planned_id);
  if (planned.empty()) return false;
  std::vector<storage_image_s> images;
  if (!_get_storage_image_path(planned_id, images)) return false;
  return _fix_vhd_path(planned, images);
}

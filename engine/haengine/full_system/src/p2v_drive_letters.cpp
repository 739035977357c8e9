// The replica's drive letters and volume names as the master had them, in
// the MountedDevices key of its offline SYSTEM hive, and the master's folder
// mount points on the replica's volumes.
//
// The hive is mounted, the key opened to this process's user and the
// privileges turned on by scoped holders: every road out unloads the hive,
// gives the key its own access list back and turns the privileges off again.
#include <cinttypes>
#include <optional>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "platform/file_security.h"
#include "platform/named_security.h"
#include "platform/wintoken.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/wide_text.h"
#include "tlog/zktr.h"
#include "sync/reparse_points.h"
#include "utl/file_manipulation.h"

namespace {

// Indexes of the privilege table: restore, take ownership, manage volume.
constexpr int restore_privilege = 9, take_ownership_privilege = 1, manage_volume_privilege = 13;
constexpr size_t mbr_form_bytes = 12, dmio_form_bytes = 24;

// Full access for this process's user to a registry object while it lives;
// the object's own access list put back at its end.
class registry_grant_c {
 public:
  explicit registry_grant_c(std::u16string object) : _object(std::move(object)) {
    plat::token_t t = nullptr;
    if (!plat::open_process_token(plat::TOKEN_QUERY, &t)) return;
    plat::sid_and_attributes_s user;
    const bool got = plat::get_token_user(t, &user);
    plat::close_token(t);
    const std::string name = p2v::narrow(_object);
    if (!got || plat::get_named_security_info(name, plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION, &_saved) != 0)
      return;
    _held = true;
    _granted = win32::privilege::manager::add_acl_to_registry_key(_object, user.sid);
  }
  ~registry_grant_c() {
    if (!_held) return;
    plat::sd_parts_s parts;
    plat::parse_self_relative_sd(_saved.data(), _saved.size(), &parts);
    plat::set_named_security_info(p2v::narrow(_object), plat::SE_REGISTRY_KEY, plat::DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, parts.dacl.empty() ? nullptr : parts.dacl.data(), nullptr);
  }
  registry_grant_c(const registry_grant_c&) = delete;
  registry_grant_c& operator=(const registry_grant_c&) = delete;
  bool granted() const { return _granted; }

 private:
  std::u16string _object;
  std::vector<uint8_t> _saved;
  bool _held = false, _granted = false;
};

// "DMIO:ID:" and the 16 bytes of the GUID inside a volume GUID name.
std::vector<uint8_t> dmio_form(const std::u16string& volume_name) {
  std::vector<uint8_t> out = {'D', 'M', 'I', 'O', ':', 'I', 'D', ':'};
  const size_t open = volume_name.find(u'{'), close = volume_name.find(u'}');
  uint8_t guid[16] = {};
  if (open != std::u16string::npos && close != std::u16string::npos && close > open)
    wstring_to_guid_bytes(volume_name.substr(open, close - open + 1), guid);
  out.insert(out.end(), guid, guid + 16);
  return out;
}

// The disk's signature bytes as sector 0 holds them, then the volume's
// starting offset, little-endian.
bool mbr_form(win32::file_system::volume& v, std::vector<uint8_t>& out) {
  const std::vector<win32::file_system::disk_extent_s> extents = v.disk_extent();
  if (extents.empty()) return false;
  win32::disk disk(extents[0].disk_number, 0);
  uint8_t signature[4];
  if (disk.open_failed() || disk.get_disk_signature(signature).empty()) return false;
  out.assign(signature, signature + 4);
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(extents[0].starting_offset >> (8 * i)));
  return true;
}

bool has_folder_mount_points(const p2v::vvolume_info& v) {
  const bool lettered = v.driver_letter != u' ' && v.driver_letter != u'0';
  return (!lettered && !v.mount_points.empty()) || (lettered && v.mount_points.size() >= 2);
}

}  // namespace

bool p2v_controller::_update_single_volume_drive_letter(const std::u16string& new_name, p2v::vvolume_info& volume,
                                                        win32::registry::key& devices, bool dmio_for_dynamic) {
  ZKTR_ENTRY("p2v_controller::_update_single_volume_drive_letter");
  const std::string shown = p2v::narrow(new_name);
  ZKTR_PRINT(TR_DEBUG, "Update drive letter for volume %s.\n", shown.c_str());
  win32::file_system::volume v(new_name, 0);
  v.open_volume();
  if (!v.handle().valid()) {
    ZKTR_PRINT(TR_WARNING, "Failed to open volume %s.\n", shown.c_str());
    return false;
  }
  const int style = v.partition_style();
  std::vector<uint8_t> mbr;
  if (style == 0) {
    ZKTR_PRINT(TR_ERROR, "Unknown volume's disk partition style. Volume %s.\n", shown.c_str());
    return false;
  }
  if (style == 1 && !mbr_form(v, mbr)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get MBR Basic volume path. Volume %s.\n", shown.c_str());
    return false;
  }
  const std::u16string by_guid = u"\\??\\Volume" + volume.guid;
  const std::u16string by_letter = u"\\DosDevices\\" + std::u16string(1, volume.driver_letter) + u":";
  struct match_s {
    std::u16string name;
    uint32_t type;
  };
  std::vector<match_s> matches;
  for (win32::registry::key::value_enumerator e(devices.handle()); !e.end(); e.next()) {
    const std::u16string name = e.name();
    // A space is no letter: "\DosDevices\ :" names nothing of ours.
    if (name == by_guid || (volume.driver_letter != u' ' && name == by_letter)) matches.push_back({name, e.type()});
  }
  for (const match_s& m : matches) {
    ZKTR_PRINT(TR_DEBUG, "Update the new volume %s. Old volume ID %s, mount device %s.\n", shown.c_str(),
               p2v::narrow(volume.guid).c_str(), p2v::narrow(m.name).c_str());
    if (style == 1 && !dmio_for_dynamic) {
      if (!devices.set_value(m.name, m.type, mbr)) {
        ZKTR_PRINT(TR_ERROR, "Failed to update MBR volume path in registry.\n");
        return false;
      }
      volume.mounted_device_data.assign(mbr.begin(), mbr.end());
    } else if (style == 2 || dmio_for_dynamic) {
      const std::vector<uint8_t> dmio = dmio_form(new_name);
      if (!devices.set_value(m.name, m.type, dmio)) {
        ZKTR_PRINT(TR_ERROR, "Failed to update GPT partition Guid in registry.\n");
        return false;
      }
      volume.mounted_device_data.assign(dmio.begin(), dmio.end());
    }
  }
  return true;
}

bool p2v_controller::_update_volumes_drive_letter(const std::u16string& windows_dir, bool dynamic_volumes) {
  ZKTR_ENTRY("p2v_controller::_update_volumes_drive_letter");
  ZKTR_PRINT(TR_DEBUG, "Update drive letter for each volume in registry table.\n");
  win32::privilege::scoped_privilege restore(restore_privilege), take(take_ownership_privilege),
      manage(manage_volume_privilege);
  std::u16string dir = windows_dir.empty() ? _get_windows_dir_path() : windows_dir;
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  const std::u16string hive_file = dir + u"system32\\config\\system";
  if (!win32::file_system::is_file(hive_file)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", p2v::narrow(hive_file).c_str());
    return false;
  }
  const std::u16string hive_key = guid_to_wstring(new_guid());
  win32::hive_loader hive(hive_key, hive_file);
  if (hive.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to load hive.\n");
    return false;
  }
  const std::u16string devices_path = hive_key + u"\\MountedDevices";
  {
    win32::registry::key probe(devices_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
    if (probe.status() != 0) {
      ZKTR_PRINT(TR_ERROR, "Registry error. no MountedDevices nodes found.\n");
      return false;
    }
  }
  registry_grant_c grant(u"MACHINE\\" + hive_key);
  if (!grant.granted()) {
    ZKTR_PRINT(TR_ERROR, "Failed to promote user privilege.\n");
    return false;
  }
  for (p2v::vdisk_info& d : _disks_info._vsys_info.disks)
    for (p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_protected) continue;
      if (v.is_system && _disks_info._vsys_info.os_boot_type == 1) {
        ZKTR_PRINT(TR_DEBUG, "Skip to update the drive information for UEFI system partition.\n");
        continue;
      }
      win32::file_system::volume opened(v.new_name, 0);
      opened.open_volume();
      if (!opened.handle().valid()) {
        ZKTR_PRINT(TR_WARNING, "Failed to open volume %s, The original volume is %s.\n", p2v::narrow(v.new_name).c_str(),
                   p2v::narrow(v.name).c_str());
        return false;
      }
      const bool mbr = opened.partition_style() == 1;
      const bool on_dynamic = opened.is_dynamic();
      if (mbr && has_folder_mount_points(v)) {
        win32::registry::key devices(devices_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
        const std::u16string name = u"\\??\\Volume" + v.guid;
        std::vector<uint8_t> existing;
        if (devices.query_binary_value(name, existing) != 0 &&
            !devices.set_value(name, plat::REG_BINARY, std::vector<uint8_t>(mbr_form_bytes, 0)))
          ZKTR_PRINT(TR_DEBUG, "Failed to add MountedDevices entry %s.\n", p2v::narrow(name).c_str());
      }
      win32::registry::key devices(devices_path, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
      if (!_update_single_volume_drive_letter(v.new_name, v, devices, dynamic_volumes && on_dynamic)) return false;
    }
  ZKTR_PRINT(TR_DEBUG, "Update drive letter for all volumes successfully.\n");
  win32::registry::key root(hive_key, plat::HKEY_LOCAL_MACHINE, plat::KEY_READ);
  std::vector<std::u16string> control_sets;
  // The enumerator holds its first name once made; next() reads the one after.
  for (win32::registry::key::sub_key_enumerator e(root.handle()); !e.end(); e.next())
    if (p2v::lower(e.name()).rfind(u"controlset", 0) == 0) control_sets.push_back(e.name());
  for (const std::u16string& cs : control_sets) {
    win32::registry::key boot_info(hive_key + u"\\" + cs + u"\\Services\\dmio\\Boot Info", plat::HKEY_LOCAL_MACHINE,
                         plat::KEY_ALL_ACCESS);
    if (boot_info.status() == 0) boot_info.del_sub_key(u"Primary Disk Group");
  }
  return true;
}

bool p2v_controller::_update_mount_point(const std::u16string& folder, const std::u16string& volume_name, bool flag) {
  ZKTR_ENTRY("p2v_controller::_update_mount_point");
  ZKTR_PRINT(TR_DEBUG, "Update mount point on old volume %s, File %s.\n", p2v::narrow(volume_name).c_str(),
             p2v::narrow(folder).c_str());
  p2v::vvolume_info rec;
  if (!_disks_info.find_volume_info(_disks_info._vm_record.instance_id, volume_name, rec)) {
    ZKTR_PRINT(TR_DEBUG,
               "Could not find the new target volume path name. The mount point on original volume is not valid or "
               "the target volume is not protected.\n");
    return true;
  }
  const std::string shown = p2v::narrow(folder);
  file_manipulation_n::remove_path(shown.c_str());
  if (!file_manipulation_n::create_directory(shown.c_str(), false, false)) {
    ZKTR_PRINT(TR_ERROR, "Can't create directory %s.\n", shown.c_str());
    return false;
  }
  std::u16string target = flag ? rec.new_name : rec.name;
  if (!flag) {
    vds_volume_c vds = vds_volume_c::attach_by_name(rec._new_dos_device_name);
    if (!vds.is_valid()) {
      ZKTR_PRINT(TR_ERROR, "Failed to get vds volume %s.\n", p2v::narrow(rec.name).c_str());
      return false;
    }
    if (vds.basic_volume_partition_style() == 2) {
      ZKTR_PRINT(TR_DEBUG, "Replace name with volume %s for GPT partition.\n", p2v::narrow(rec.new_name).c_str());
      target = rec.new_name;
    }
  }
  ZKTR_PRINT(TR_DEBUG, "Set mount point with volume %s, File %s.\n", p2v::narrow(target).c_str(), shown.c_str());
  if (!file_manipulation_n::set_mount_point(p2v::narrow(target).c_str(), shown.c_str(), !flag)) {
    ZKTR_PRINT(TR_ERROR, "Set mount point failure for target volume %s, File %s.\n", p2v::narrow(target).c_str(),
               shown.c_str());
    return false;
  }
  return true;
}

// The replica's boot configuration: boot.ini or the BCD store names the
// replica's disks and partitions instead of the master's, and the system
// volume's boot sector and the active MBR entry carry the new disk's geometry.
// The store edits themselves are the storage utilities'; here is which volume
// and which identities they receive.
#include <cinttypes>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "storage_utilities/bcd_file.h"
#include "storage_utilities/boot_ini.h"
#include "storage_utilities/vds_disk.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/vds.h"
#include "system_wrappers/volume.h"
#include "tlog/zktr.h"
#include "utl/sys_info.h"

namespace {

// OS type codes 0 to 3 are Windows 2000 to 2003 R2: boot.ini; 4 and above the BCD store.
constexpr int32_t first_bcd_os = 4;

bool is_plain_file(const std::u16string& path) {
  return win32::file_system::is_file(path);
}

// A source disk's identity: its GUID text on GPT, else its signature text.
std::u16string source_disk_identity(const p2v::vdisk_info& d) {
  return d.partition_style == int32_t(plat::vds::VDS_PST_GPT) ? d.gpt_guid : d.signature;
}

// The VDS volume of a replica volume, its MBR form and its VDS disk's
// properties; traced under the caller's entry and false when one cannot be had.
struct replica_volume_s {
  vds_volume_c volume;
  mbr_volume_path_s path;
  vds_disk_c disk;
  vds_disk_prop_s disk_prop;
};

bool read_replica_volume(zktr_entry_c& zktr, const p2v::vvolume_info& v, replica_volume_s& out) {
  out.volume = vds_volume_c::attach_by_name(v._new_dos_device_name);
  if (!out.volume.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get vds volume %s.\n", p2v::narrow(v._new_dos_device_name).c_str());
    return false;
  }
  if (!out.volume.get_mbr_basic_volume_path(out.path, u"")) {
    ZKTR_PRINT(TR_ERROR, "Failed to get MBR Basic volume path. Volume %s.\n", p2v::narrow(v.new_name).c_str());
    return false;
  }
  out.volume.get_basic_vds_disk(out.disk, u"");
  if (!out.disk.is_valid() || !out.disk.refresh_property(out.disk_prop)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get vds disk of volume %s.\n", p2v::narrow(v.new_name).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool p2v_controller::_update_bootini_file(const std::u16string& volume_path, const std::u16string& windows_dir) {
  ZKTR_ENTRY("p2v_controller::_update_bootini_file");
  if (_disks_info._vsys_info.os >= first_bcd_os) return true;
  ZKTR_PRINT(TR_DEBUG, "Update the boot INI file.\n");
  std::u16string volume = volume_path.empty() ? _get_system_volume_path() : volume_path;
  if (!volume.empty() && volume.back() != u'\\') volume += u'\\';
  const std::u16string boot_ini = volume + u"boot.ini";
  if (!is_plain_file(boot_ini)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find file %s.\n", p2v::narrow(boot_ini).c_str());
    return false;
  }
  std::u16string dir = windows_dir.empty() ? _get_windows_dir_path() : windows_dir;
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  const std::u16string hive = dir + u"system32\\config\\system";
  if (!is_plain_file(hive)) {
    ZKTR_PRINT(TR_ERROR, "Unable to find file %s.\n", p2v::narrow(hive).c_str());
    return false;
  }
  const bool in_winpe = sys_info_n::is_winpe();
  bool boot_seen = false, system_seen = false;
  uint32_t boot_signature = 0, boot_index = 0, boot_partition = 0, system_index = 0;
  uint32_t position = 0;
  for (const p2v::vdisk_info& d : _disks_info._vsys_info.disks) {
    for (const p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_protected || (!v.is_boot && !v.is_system)) continue;
      replica_volume_s r;
      if (!read_replica_volume(zktr, v, r)) return false;
      const uint32_t index = in_winpe ? uint32_t(r.disk.get_disk_number()) : position;
      if (v.is_boot) {
        VDS_PARTITION_PROP part{};
        if (!r.disk.get_partition_properties(r.path.offset, part)) {
          ZKTR_PRINT(TR_ERROR, "Failed to get partition number. Volume %s, Offset %" PRIu64 ".\n",
                     p2v::narrow(v.new_name).c_str(), uint64_t(r.path.offset));
          return false;
        }
        boot_signature = r.disk_prop.prop.dwSignature;
        boot_partition = part.ulPartitionNumber;
        boot_index = index;
        boot_seen = true;
      }
      if (v.is_system) {
        system_index = index;
        system_seen = true;
      }
    }
    ++position;
    if (boot_seen && system_seen) break;
  }
  if (!boot_seen) {
    ZKTR_PRINT(TR_ERROR, "No boot volume protected.\n");
    return true;
  }
  return boot_ini_c::update_entry_in_registry(hive, boot_ini, dir, boot_signature, boot_index, boot_partition,
                                              system_seen && boot_index == system_index);
}

bool p2v_controller::_update_bcd_file(const std::u16string& volume_path) {
  ZKTR_ENTRY("p2v_controller::_update_bcd_file");
  if (_disks_info._vsys_info.os < first_bcd_os) return true;
  ZKTR_PRINT(TR_DEBUG, "Update the BCD file.\n");
  win32::disk target(_get_sys_disk_index(), 0);
  p2v::vdisk_info target_info;
  if (target.open_failed() || !get_disk_info(target, target_info)) {
    ZKTR_PRINT(TR_ERROR, "Fail to get system disk info \n");
    return false;
  }
  std::u16string uefi_id, uefi_path, target_guid;
  int64_t uefi_offset = 0;
  const bool dynamic_uefi = target_info.is_dynamic && target_info.get_uefi_partition_info(uefi_id, uefi_offset, uefi_path);
  if (dynamic_uefi) {
    target_guid = target.gpt_disk_id();
    ZKTR_PRINT(TR_DEBUG, "Dynamic uefi partition is found on target machine.\n");
  }
  const bool uefi_source = _disks_info._vsys_info.os_boot_type == 1;
  struct request_s {
    std::u16string disk, partition, old_disk, old_guid;
    uint64_t offset = 0;
    bool seen = false;
  } system, boot;
  for (p2v::vdisk_info& d : _disks_info._vsys_info.disks) {
    for (p2v::vvolume_info& v : d.volume_info) {
      if (!v.is_protected || (!v.is_boot && !v.is_system)) continue;
      if (v.is_system && dynamic_uefi) {
        system = {target_guid, uefi_id, d.gpt_guid, v.guid, uint64_t(uefi_offset), true};
        v.new_name = uefi_path;
        continue;
      }
      replica_volume_s r;
      if (!read_replica_volume(zktr, v, r)) return false;
      win32::disk host(r.disk.get_disk_number(), 0);
      const bool gpt_target = r.disk_prop.prop.PartitionStyle == plat::vds::VDS_PST_GPT;
      const std::u16string new_disk = gpt_target ? host.gpt_disk_id() : host.get_disk_signature();
      if (v.is_system) {
        system = {new_disk, v.new_guid, source_disk_identity(d), v.guid, r.path.offset, true};
        // A GPT target of a UEFI source without the new GUID: the partition
        // at that offset on the target system disk names it.
        if (gpt_target && v.new_guid.empty() && uefi_source)
          target_info.get_partition_info(system.partition, int64_t(r.path.offset));
      }
      if (v.is_boot) {
        std::u16string id;
        if (!_get_target_dynamic_boot_part_id(host, r.path.offset, id)) id = v.new_guid;
        boot = {new_disk, id, source_disk_identity(d), v.guid, r.path.offset, true};
      }
    }
    if (system.seen && boot.seen) break;
  }
  if (!system.seen || !boot.seen) {
    ZKTR_PRINT(TR_ERROR, "No %s volume protected.\n", system.seen ? "boot" : "system");
    return true;
  }
  std::u16string volume = volume_path.empty() ? _get_system_volume_path() : volume_path;
  if (!volume.empty() && volume.back() != u'\\') volume += u'\\';
  const std::u16string store = volume + (uefi_source ? u"EFI\\Microsoft\\Boot\\BCD" : u"Boot\\BCD");
  return bcd_file_c::update_boot_information(store, system.disk, system.offset, system.partition, boot.disk, boot.offset,
                                             boot.partition, system.old_disk, system.old_guid, boot.old_disk,
                                             boot.old_guid);
}

bool p2v_controller::_check_and_update_chs() {
  ZKTR_ENTRY("p2v_controller::_check_and_update_chs");
  ZKTR_PRINT(TR_DEBUG, "Check and update CHS information.\n");
  ZKTR_PRINT(TR_DEBUG, "Checking system volume boot sector CHS.\n");
  const std::u16string system_volume = _get_system_volume_path();
  win32::file_system::volume v(system_volume, 1);
  v.open_volume();
  if (!v.handle().valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to open volume %s.\n", p2v::narrow(system_volume).c_str());
    return false;
  }
  if (!win32::file_system::volume::update_boot_sector_chs(v)) {
    ZKTR_PRINT(TR_ERROR, "Failed to update CHS information for volume %s.\n", p2v::narrow(system_volume).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Checking MBR boot sector CHS.\n");
  const int32_t index = _get_sys_disk_index();
  win32::disk disk(index, 1);
  if (disk.open_failed() || !disk.update_active_partition_table_chs()) {
    ZKTR_PRINT(TR_ERROR, "Failed to update CHS information for disk %d.\n", int(index));
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Update CHS information successfully.\n");
  return true;
}

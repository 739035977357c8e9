// This host described in the full-system records: its system, its disks with
// their extents, partitions and volumes, and the fixed volumes a user may
// protect. Every fact comes from the system wrappers (volumes, raw disks,
// the Virtual Disk Service).
#include <algorithm>
#include <cinttypes>
#include <set>

#include "full_system/p2v_controller.h"
#include "p2v_text.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "storage_utilities/vds_disk.h"
#include "storage_utilities/vds_volume.h"
#include "system_wrappers/disk.h"
#include "system_wrappers/disk_enum.h"
#include "system_wrappers/os_info.h"
#include "system_wrappers/system_info.h"
#include "system_wrappers/vds.h"
#include "system_wrappers/vds_ops.h"
#include "system_wrappers/volume.h"
#include "system_wrappers/volume_enum.h"
#include "tlog/zktr.h"
#include "utl/cmd_line.h"
#include "utl/config.h"
#include "utl/sys_info.h"

namespace {

using win32::file_system::volume;

constexpr int32_t default_engine_port = 25000;
constexpr uint32_t extent_unknown = 0, extent_free = 32767;

std::u16string vds_guid_text(const plat::com::guid_s& g) { return vds_id_text(g); }

bool supported_fs(int type) { return type == 2 || type == 3 || type == 4 || type == 9; }

bool not_simple(int layout) { return layout != 0 && layout != 1; }

void fill_partition(p2v::disk_partition_info& p, const VDS_PARTITION_PROP& prop, const std::u16string& disk) {
  p.disk_id = disk;
  // The service's style (1 MBR, 2 GPT) as the record's (0 MBR, 1 GPT).
  p.partition_style = prop.PartitionStyle == 2 ? 1 : 0;
  p.partition_flags = int32_t(prop.ulFlags);
  p.partition_number = int32_t(prop.ulPartitionNumber);
  p.partition_offset = int64_t(prop.ullOffset);
  p.partition_size = int64_t(prop.ullSize);
  if (prop.PartitionStyle != 2) {
    p.mbr_partition_type = prop.Mbr.partitionType;
    p.mbr_boot_indicator = prop.Mbr.bootIndicator != 0;
    p.mbr_recognized_partition = prop.Mbr.recognizedPartition != 0;
    p.mbr_hidden_sectors = int32_t(prop.Mbr.hiddenSectors);
  } else {
    p.gpt_partition_type = vds_guid_text(prop.Gpt.partitionType);
    p.gpt_partition_id = vds_guid_text(prop.Gpt.partitionId);
    p.gpt_attributes = int64_t(prop.Gpt.attributes);
    p.gpt_partition_name = std::u16string(prop.Gpt.name, std::find(prop.Gpt.name, prop.Gpt.name + 36, u'\0'));
  }
}

// The disk of that number in the Virtual Disk Service, with one try.
vds_disk_c vds_disk_of(int32_t number) {
  IVdsDisk* found = wait_for_vds_disk(number, 1);
  vds_disk_c disk(found);
  if (found) found->Release();
  return disk;
}

}  // namespace

bool p2v_controller::get_volume_info(const std::u16string& volume_name, p2v::vvolume_info& out,
                                     const std::u16string& vds_disk, int32_t disk_number) {
  ZKTR_ENTRY("p2v_controller::get_volume_info");
  out.name = volume_name;
  const std::string shown = p2v::narrow(volume_name);
  volume v(volume_name, 0);
  v.open_volume();
  if (!v.handle().valid()) {
    ZKTR_PRINT(TR_DEBUG, "Volume is not accessible volume %s.\n", shown.c_str());
    out.is_accessible = false;
    return true;
  }
  v.query_information();
  if (!v.information_available() && !v.is_mounted()) {
    ZKTR_PRINT(TR_DEBUG, "Mount volume %s.\n", shown.c_str());
    v.ensure_mounted();
  }
  volume opened(volume_name, 0);
  opened.open_volume();
  out.is_accessible = true;
  out.driver_letter = opened.find_drive_path() && !opened.drive_path().empty() ? opened.drive_path()[0] : u' ';
  out.is_boot = opened.is_boot_volume();
  out.is_system = opened.is_system_volume();
  out.cluster_size = int32_t(opened.cluster_size());
  opened.get_volume_size();
  out.volume_size = int64_t(opened.capacity());
  out.guid = opened.volume_guid_from_name();
  out.dos_device_name = opened.nt_device_name();
  out.mount_points = opened.mount_points();
  out.mount_points_located_on.clear();
  out.mount_points_target_volume_name.clear();
  for (const std::u16string& folder : opened.nested_mount_point_paths()) {
    std::u16string at = volume_name;
    if (!at.empty() && at.back() != u'\\') at += u'\\';
    const std::u16string target = volume::get_volume_name_for_mount_point(at + folder);
    if (target.empty()) {
      ZKTR_PRINT(TR_ERROR, "Unable to get target volume name for mount point %s on volume %s.\n",
                 p2v::narrow(folder).c_str(), shown.c_str());
      return false;
    }
    out.mount_points_located_on.push_back(folder);
    out.mount_points_target_volume_name.push_back(target);
  }
  out.is_pagefile = opened.has_paging_file();
  out.is_dynamic = not_simple(opened.layout_kind());
  out.disk_indexes.clear();
  for (uint64_t n : opened.disk_numbers()) out.disk_indexes.push_back(n);
  out.ori_free_size = out.cur_free_size = int64_t(opened.total_free_size());

  std::u16string part_id;
  const bool efi = opened.is_uefi_partiton(part_id);
  if (efi || opened.is_winre_partiton(part_id)) {
    ZKTR_PRINT(TR_DEBUG, "Find %s volume %s.\n", efi && out.is_system ? "EFI system" : "Windows Recovery Environment",
               shown.c_str());
    out.is_fs_valid = true;
    out.label = opened.file_system_name();
    out.fs_type = int16_t(opened.file_system_type());
    out.allocation_unit_size = out.cluster_size;
    if (!out.disk_indexes.empty()) out.offset = int64_t(opened.fist_disk_offset(int(out.disk_indexes[0])));
    out.vds_guid = efi ? efi_vds_id : winre_vds_id;
    return true;
  }

  vds_volume_c vds = vds_volume_c::attach_by_name(out.dos_device_name);
  if (!vds.is_valid()) vds = vds_volume_c::attach_by_name(volume_name);
  if (!vds.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get vds volume %s.\n", p2v::narrow(out.dos_device_name).c_str());
    return false;
  }
  vds_volume_prop_s prop;
  if (!vds.refresh_property(prop)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get property of vds volume %s.\n", p2v::narrow(out.dos_device_name).c_str());
    return false;
  }
  out.vds_guid = prop.id_text;
  out.volume_type = int32_t(prop.prop.type);
  out.status = int32_t(prop.prop.status);
  out.health = int32_t(prop.prop.health);
  out.vol_flags = int32_t(prop.prop.ulFlags);
  if (!out.is_dynamic) {
    if (vds.basic_volume_partition_style() == 1) {
      mbr_volume_path_s path;
      if (!vds.get_mbr_basic_volume_path(path, vds_disk)) {
        ZKTR_PRINT(TR_ERROR, "Failed to get MBR Basic volume path. Volume %s.\n", shown.c_str());
        return false;
      }
      out.disk_signature = int32_t(path.signature);
      out.offset = int64_t(path.offset);
    } else if (!out.disk_indexes.empty()) {
      out.offset = int64_t(opened.fist_disk_offset(int(out.disk_indexes[0])));
    }
  }
  vds_file_system_prop_s fs;
  if (vds.get_file_system_property(fs)) {
    out.is_fs_valid = true;
    out.label = fs.label.empty() ? opened.label() : fs.label;
    out.fs_type = int16_t(opened.file_system_type());
    out.fs_flags = int32_t(fs.prop.ulFlags);
    out.total_allocation_units = int64_t(fs.prop.ullTotalAllocationUnits);
    out.available_allocation_units = int64_t(fs.prop.ullAvailableAllocationUnits);
    out.allocation_unit_size = int32_t(fs.prop.ulAllocationUnitSize);
  } else {
    ZKTR_PRINT(TR_DEBUG, "Failed to get file system property of vds volume %s.\n", shown.c_str());
    out.is_fs_valid = false;
  }
  (void)disk_number;
  return true;
}

bool p2v_controller::get_disk_info(win32::disk& disk, p2v::vdisk_info& out) {
  ZKTR_ENTRY("p2v_controller::get_disk_info");
  const int32_t n = int32_t(disk.number());
  out.disk_no = n;
  if (disk.open_failed()) return false;
  out.is_dynamic = disk.is_dynamic();
  const uint32_t style = disk.partition_style();
  out.disk_part_type = style <= 2 ? int32_t(style) : 3;
  out.signature = disk.get_disk_signature();
  disk.get_geometry();
  out.disk_size = out.new_disk_size = int64_t(disk.size());
  out.cylinders = disk.cylinders();
  out.tracks_per_cylinder = int32_t(disk.tracks_per_cylinder());
  out.sectors_per_track = int32_t(disk.sectors_per_track());
  out.bytes_per_sector = int32_t(disk.bytes_per_sector());
  const std::vector<uint8_t> sector = disk.read_mbr();
  out.mbr.assign(sector.begin(), sector.end());
  const std::vector<uint8_t> layout = disk.get_layout_bytes();
  out.partition.assign(layout.begin(), layout.end());

  vds_disk_c vds = vds_disk_of(n);
  if (!vds.is_valid()) {
    ZKTR_PRINT(TR_ERROR, "Failed to get vds disk %d.\n", int(n));
    return false;
  }
  vds_disk_prop_s prop;
  if (!vds.refresh_property(prop)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get property of disk %d.\n", int(n));
    return false;
  }
  out.disk_id = prop.id_text;
  out.adapter_name = prop.adaptor_name;
  out.device_path = prop.device_path;
  out.friend_name = prop.friendly_name;
  out.name = prop.name;
  out.address = prop.disk_address;
  out.partition_style = int32_t(prop.prop.PartitionStyle);
  if (prop.prop.PartitionStyle == 2) out.gpt_guid = vds_guid_text(prop.prop.DiskGuid);
  out.signature_in_number = prop.prop.PartitionStyle == 1 ? int32_t(prop.prop.dwSignature) : 0;
  out.flag = int32_t(prop.prop.ulFlags);
  out.media_type = int32_t(prop.prop.dwMediaType);
  out.device_type = int32_t(prop.prop.dwDeviceType);
  out.bus_type = int32_t(prop.prop.BusType);
  out.health = int32_t(prop.prop.health);
  out.status = int32_t(prop.prop.status);

  std::vector<vds_extent_s> extents;
  if (!vds.get_extents(extents)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get extents of disk %d.\n", int(n));
    return false;
  }
  out.extent_info.clear();
  for (const vds_extent_s& e : extents) {
    p2v::disk_extent_info x;
    x.disk_id = e.disk_id_text;
    x.volume_id = e.volume_id_text;
    x.plex_id = e.plex_id_text;
    x.type = int32_t(e.extent.type);
    x.offset = int64_t(e.extent.ullOffset);
    x.size = int64_t(e.extent.ullSize);
    x.member_idx = int32_t(e.extent.memberIdx);
    VDS_PARTITION_PROP part;
    if (e.extent.type != extent_unknown && e.extent.type != extent_free &&
        vds.get_partition_properties(e.extent.ullOffset, part)) {
      p2v::disk_partition_info p;
      fill_partition(p, part, prop.name);
      x.valid_parition = true;
      x.partition_style = p.partition_style;
      x.partition_flags = p.partition_flags;
      x.partition_number = p.partition_number;
      x.partition_offset = p.partition_offset;
      x.partition_size = p.partition_size;
      x.mbr_partition_type = p.mbr_partition_type;
      x.mbr_boot_indicator = p.mbr_boot_indicator;
      x.mbr_recognized_partition = p.mbr_recognized_partition;
      x.mbr_hidden_sectors = p.mbr_hidden_sectors;
      x.gpt_partition_type = p.gpt_partition_type;
      x.gpt_partition_guid = p.gpt_partition_id;
      x.gpt_attributes = p.gpt_attributes;
      x.gpt_name = p.gpt_partition_name;
    } else {
      ZKTR_PRINT(TR_DEBUG, "Not valid partition of disk %d, extent type %d, offset %" PRId64 "(byte).\n", int(n),
                 int(e.extent.type), int64_t(e.extent.ullOffset));
    }
    out.extent_info.push_back(std::move(x));
  }

  std::vector<VDS_PARTITION_PROP> partitions;
  if (!vds.get_partitions(partitions)) {
    ZKTR_PRINT(TR_ERROR, "Failed to get partitions of disk %d.\n", int(n));
    return false;
  }
  out.partition_info.clear();
  for (const VDS_PARTITION_PROP& part : partitions) {
    p2v::disk_partition_info p;
    fill_partition(p, part, prop.name);
    if (part.PartitionStyle != 2)
      ZKTR_PRINT(TR_DEBUG, "Find a partition: Style: MBR, Offset:%" PRId64 ", Size:%" PRId64 ", Partition type:%d\n",
                 p.partition_offset, p.partition_size, p.mbr_partition_type);
    else
      ZKTR_PRINT(TR_DEBUG, "Find a partition: Style: GPT, Offset:%" PRId64 ", Size:%" PRId64 ", Partition type:%s\n",
                 p.partition_offset, p.partition_size, p2v::narrow(p.gpt_partition_type).c_str());
    out.partition_info.push_back(std::move(p));
  }

  out.volume_info.clear();
  for (volume& v : win32::file_system::enum_all_volumes()) {
    const std::vector<uint64_t> on = v.disk_numbers();
    if (std::find(on.begin(), on.end(), uint64_t(n)) == on.end()) continue;
    p2v::vvolume_info rec;
    if (!get_volume_info(v.name(), rec, prop.id_text, n)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get volume information of disk %d, volume %s.\n", int(n),
                 p2v::narrow(v.name()).c_str());
      return false;
    }
    out.volume_info.push_back(std::move(rec));
  }
  return true;
}

namespace {

// The engine's folder as this host's drives name it ("C:\Program Files\..."), which the
// restored system's clean-up looks for; the program's own folder when no drive holds it.
std::u16string install_folder() {
  const std::string dir = plat::program_file_dir();
  std::string engine;
  if (!plat::host_to_engine_path(dir, &engine)) return plat::utf8_to_utf16(dir);
  std::replace(engine.begin(), engine.end(), '/', '\\');
  while (engine.size() > 3 && engine.back() == '\\') engine.pop_back();
  return plat::utf8_to_utf16(engine);
}

void fill_system_part(p2v::vsystem_info& out) {
  out.full_sync = true;
  out.host_name = win32::get_computer_name_ex(4);  // the physical NetBIOS name
  out.sys_vol_path = win32::get_windows_directory();
  out.install_dir = install_folder();
  out.os = int32_t(win32::get_os_version());
  out.hal = int32_t(win32::get_hal_type(out.sys_vol_path));
  out.is_x86 = win32::is_x86_os();
  out.os_boot_type = sys_info_c::is_uefi_boot() ? 1 : 0;
  out.is_vm_running = false;
  // The port this engine listens on names its configuration folder: the command line's, the
  // configured one, else the default, as the engine chooses it.
  const int configured = cfg_get_int("Port", 0);
  out.engine_port = cmdl_port() ? int32_t(cmdl_port()) : configured > 0 ? configured : default_engine_port;
}

}  // namespace

bool p2v_controller::get_host_system_info(p2v::vsystem_info& out) {
  ZKTR_ENTRY("p2v_controller::get_host_system_info");
  fill_system_part(out);
  out.disks.clear();
  for (int64_t n : win32::get_physical_disk_numbers()) {
    win32::disk d(n, 0);
    p2v::vdisk_info rec;
    if (!get_disk_info(d, rec)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get disk information of disk %d.\n", int(n));
      return false;
    }
    out.disks.push_back(std::move(rec));
  }
  return true;
}

bool p2v_controller::get_sys_info_by_source(const std::vector<int32_t>& disks, const std::vector<std::u16string>& protect,
                                            bool keep_system_volume_out, p2v::vsystem_info& out) {
  ZKTR_ENTRY("p2v_controller::get_sys_info_by_source");
  out.disks.clear();
  for (int32_t n : disks) {
    win32::disk d(n, 0);
    p2v::vdisk_info rec;
    if (!get_disk_info(d, rec)) {
      ZKTR_PRINT(TR_ERROR, "Failed to get disk information of disk %d.\n", int(n));
      return false;
    }
    for (p2v::vvolume_info& v : rec.volume_info) {
      v.is_protected = std::find(protect.begin(), protect.end(), v.name) != protect.end();
      if (v.is_system && !v.is_protected && !keep_system_volume_out) {
        ZKTR_PRINT(TR_DEBUG, "Found system volume in disk %d isn't in protect volume list.\n", int(n));
        ZKTR_PRINT(TR_DEBUG, "Assume it is reserve partition such as that on w2008.\n");
        v.is_protected = true;
        v.driver_letter = u'0';
        if (v.cluster_size == 0) {
          v.cluster_size = 4096;
          v.fs_type = 4;
          v.allocation_unit_size = 4096;
        }
      }
      if (v.is_protected) v.expected_volume_size = v.volume_size;
    }
    out.disks.push_back(std::move(rec));
  }
  fill_system_part(out);
  return true;
}

bool p2v_controller::host_fixed_volume_info(std::vector<p2v::volume_info>& out, uint32_t& non_simple) {
  ZKTR_ENTRY("p2v_controller::host_fixed_volume_info");
  non_simple = 0;
  std::vector<p2v::volume_info> found;
  for (volume& v : win32::file_system::enum_all_volumes()) {
    const std::string shown = p2v::narrow(v.nt_device_name());
    v.open_volume();
    v.query_information();
    const char* skip = !v.information_available()          ? "is unformatted"
                       : !v.handle().valid()               ? "is inaccessible"
                       : v.drive_type() != int(win32::disk_fixed) ? "is an unfixed type volume"
                                                            : nullptr;
    if (skip) {
      ZKTR_PRINT(TR_DEBUG, "volume [%s] %s, skip it.\n", shown.c_str(), skip);
      continue;
    }
    if (not_simple(v.layout_kind())) ++non_simple;
    p2v::volume_info e;
    e.name = v.name();
    e.drive_letter = v.find_drive_path() ? v.drive_path() : std::u16string();
    e.label = v.label();
    v.get_volume_size();
    e.total_size = v.capacity();
    e.used_size = v.capacity() - std::min(v.capacity(), v.total_free_size());
    e.cluster_size = v.cluster_size();
    e.fs_type = v.file_system_type();
    e.is_boot = v.is_boot_volume();
    e.is_system = v.is_system_volume();
    e.is_lvm = not_simple(v.layout_kind());
    e.disk_indexes = v.disk_numbers();
    e.device_name = v.nt_device_name();
    e.mount_paths = v.mount_points();
    e.guid = v.volume_guid_from_name();
    e.fs_name = v.file_system_name();
    e.is_pagefile = v.has_paging_file();
    e.mount_points_on = v.nested_mount_point_paths();
    e.is_fs_supported = supported_fs(e.fs_type);
    ZKTR_PRINT(TR_DEBUG, "volume [%s] could be protected.\n", shown.c_str());
    found.push_back(std::move(e));
  }
  out = std::move(found);
  return true;
}

// Status data of an older version brought up to the master's: the fields the
// master's newer record holds are taken over, field by field as the version
// that added them says; the replica's own fields are left to the replica.
#include "full_system/p2v_controller.h"
#include "tlog/zktr.h"

namespace {

constexpr uint32_t disks_info_versions = p2v::rv_16005, volume_names_version = p2v::rv_16000,
                   boot_type_version = p2v::rv_16120;

void copy_disk(const p2v::vdisk_info& src, p2v::vdisk_info& own, bool before_16000) {
  if (before_16000) {
    own.disk_size = src.disk_size;
    own.cylinders = src.cylinders;
    own.tracks_per_cylinder = src.tracks_per_cylinder;
    own.sectors_per_track = src.sectors_per_track;
    own.bytes_per_sector = src.bytes_per_sector;
    own.mbr = src.mbr;
    own.partition = src.partition;
    own.is_dynamic = src.is_dynamic;
    own.disk_part_type = src.disk_part_type;
  }
  own.same_as_master = src.same_as_master;
  own.protected_volume_num = src.protected_volume_num;
  own.disk_id = src.disk_id;
  own.adapter_name = src.adapter_name;
  own.device_path = src.device_path;
  own.friend_name = src.friend_name;
  own.name = src.name;
  own.address = src.address;
  own.gpt_guid = src.gpt_guid;
  own.signature_in_number = src.signature_in_number;
  own.flag = src.flag;
  own.media_type = src.media_type;
  own.device_type = src.device_type;
  own.partition_style = src.partition_style;
  own.bus_type = src.bus_type;
  own.health = src.health;
  own.status = src.status;
  own.extent_info = src.extent_info;
  own.partition_info = src.partition_info;
}

void copy_volume(const p2v::vvolume_info& src, p2v::vvolume_info& own, bool before_16000) {
  if (before_16000) {
    own.volume_size = src.volume_size;
    own.name = src.name;
    own.guid = src.guid;
    own.dos_device_name = src.dos_device_name;
    own.is_pagefile = src.is_pagefile;
    own.is_dynamic = src.is_dynamic;
    own.disk_indexes = src.disk_indexes;
  }
  own.mount_points = src.mount_points;
  own.mount_points_located_on = src.mount_points_located_on;
  own.mount_points_target_volume_name = src.mount_points_target_volume_name;
  own.disk_signature = src.disk_signature;
  own.offset = src.offset;
  own.is_accessible = src.is_accessible;
  own.vds_guid = src.vds_guid;
  own.expected_volume_size = src.expected_volume_size;
  own.ori_free_size = src.ori_free_size;
  own.vol_flags = src.vol_flags;
  own.health = src.health;
  own.status = src.status;
  own.volume_type = src.volume_type;
  own.is_fs_valid = src.is_fs_valid;
  own.fs_flags = src.fs_flags;
  own.total_allocation_units = src.total_allocation_units;
  own.available_allocation_units = src.available_allocation_units;
  own.allocation_unit_size = src.allocation_unit_size;
}

}  // namespace

bool p2v_controller::_upgrade_status_data_from_src(const p2v::p2v_disks_info& source) {
  ZKTR_ENTRY("p2v_controller::_upgrade_status_data_from_src");
  p2v::p2v_disks_info& own = _disks_info;
  const uint32_t src_version = source.version(), own_version = own.version();
  if (src_version >= disks_info_versions && own_version < disks_info_versions) {
    ZKTR_PRINT(TR_DEBUG, "Upgrade the information from source for version 16005.\n");
    const bool before_16000 = own_version < volume_names_version;
    own._vsys_info.host_name = source._vsys_info.host_name;
    own._vsys_info.is_vm_running = source._vsys_info.is_vm_running;
    if (before_16000) {
      own._root_directories_in_sceanrio = source._root_directories_in_sceanrio;
      own._vsys_info.engine_port = source._vsys_info.engine_port;
    }
    std::vector<p2v::vdisk_info>& disks = own._vsys_info.disks;
    const std::vector<p2v::vdisk_info>& src_disks = source._vsys_info.disks;
    if (disks.size() < src_disks.size()) disks.resize(src_disks.size());
    for (size_t i = 0; i < src_disks.size(); ++i) {
      copy_disk(src_disks[i], disks[i], before_16000);
      for (p2v::vvolume_info& v : disks[i].volume_info) {
        const bool volume_before_16000 = v.version() < volume_names_version;
        if (volume_before_16000) v.name = std::u16string(1, v.driver_letter);
        p2v::vvolume_info found;
        if (source._vsys_info.find_volume_info(v.name, found)) copy_volume(found, v, volume_before_16000);
      }
    }
  }
  if (src_version >= boot_type_version && own_version < boot_type_version)
    own._vsys_info.os_boot_type = source._vsys_info.os_boot_type;
  return true;
}

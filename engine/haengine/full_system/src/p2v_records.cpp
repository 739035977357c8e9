#include <cstring>

#include "full_system/p2v_common_def.h"
#include "p2v_codec.h"
#include "tlog/zktr.h"

namespace p2v {

namespace {

// disk_indexes: machine words written as their low 32 bits, read sign-extended.
void write_indexes(record_writer_c& w, const std::vector<uint64_t>& list) {
  w.i32(int32_t(list.size()));
  for (uint64_t v : list) w.i32(int32_t(uint32_t(v)));
}

std::vector<uint64_t> read_indexes(record_reader_c& r) {
  std::vector<uint64_t> list;
  for (size_t i = 0, n = r.count(4); r.ok() && i < n; ++i) list.push_back(uint64_t(int64_t(r.i32())));
  return list;
}

// The partition's fields, which an extent and a partition record carry
// alike but for the names of the GPT identifier and name.
template <class R>
void write_partition(record_writer_c& w, const R& p, const std::u16string R::*id, const std::u16string R::*name) {
  w.i32(p.partition_style);
  w.i32(p.partition_flags);
  w.i32(p.partition_number);
  w.i64(p.partition_offset);
  w.i64(p.partition_size);
  w.i32(p.mbr_partition_type);
  w.boolean(p.mbr_boot_indicator);
  w.boolean(p.mbr_recognized_partition);
  w.i32(p.mbr_hidden_sectors);
  w.text(p.gpt_partition_type);
  w.text(p.*id);
  w.i64(p.gpt_attributes);
  w.text(p.*name);
}

template <class R>
void read_partition(record_reader_c& r, R& p, std::u16string R::*id, std::u16string R::*name) {
  p.partition_style = r.i32();
  p.partition_flags = r.i32();
  p.partition_number = r.i32();
  p.partition_offset = r.i64();
  p.partition_size = r.i64();
  p.mbr_partition_type = r.i32();
  p.mbr_boot_indicator = r.boolean();
  p.mbr_recognized_partition = r.boolean();
  p.mbr_hidden_sectors = r.i32();
  p.gpt_partition_type = r.text();
  p.*id = r.text();
  p.gpt_attributes = r.i64();
  p.*name = r.text();
}

}  // namespace

bool vvolume_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.i16(int16_t(driver_letter));
  w.boolean(is_boot);
  w.boolean(is_system);
  w.text(label);
  w.i16(fs_type);
  w.i32(cluster_size);
  w.boolean(is_protected);
  w.i64(volume_size);
  w.text(name);
  w.text(guid);
  w.text(dos_device_name);
  w.texts(mount_points);
  w.texts(mount_points_located_on);
  w.boolean(is_pagefile);
  w.boolean(is_dynamic);
  write_indexes(w, disk_indexes);
  w.text(new_guid);
  w.texts(mount_points_target_volume_name);
  w.text(new_name);
  w.text(_new_dos_device_name);
  w.i32(disk_signature);
  w.i64(offset);
  w.i32(new_disk_signature);
  w.i64(new_offset);
  w.boolean(is_accessible);
  w.text(vds_guid);
  for (int64_t v : {expected_volume_size, new_volume_size, ori_free_size, cur_free_size}) w.i64(v);
  for (int32_t v : {vol_flags, health, status, volume_type}) w.i32(v);
  w.boolean(is_fs_valid);
  w.i32(fs_flags);
  w.i64(total_allocation_units);
  w.i64(available_allocation_units);
  w.i32(allocation_unit_size);
  w.bytes(mounted_device_data);
  return true;
}

bool vvolume_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](vvolume_info& v, record_reader_c& r) {
    const uint32_t version = v.version();
    v.driver_letter = char16_t(uint16_t(r.i16()));
    v.is_boot = r.boolean();
    v.is_system = r.boolean();
    v.label = r.text();
    v.fs_type = r.i16();
    v.cluster_size = r.i32();
    v.is_protected = r.boolean();
    if (version >= rv_16000) {
      v.volume_size = r.i64();
      v.name = r.text();
      v.guid = r.text();
      v.dos_device_name = r.text();
      v.mount_points = r.texts();
      v.mount_points_located_on = r.texts();
      v.is_pagefile = r.boolean();
      v.is_dynamic = r.boolean();
      v.disk_indexes = read_indexes(r);
    }
    if (version >= rv_16001) v.new_guid = r.text();
    if (version < rv_16005) {
      v.is_fs_valid = true;
      v.is_accessible = true;
      v.allocation_unit_size = v.cluster_size;
      return;
    }
    v.mount_points_target_volume_name = r.texts();
    v.new_name = r.text();
    v._new_dos_device_name = r.text();
    v.disk_signature = r.i32();
    v.offset = r.i64();
    v.new_disk_signature = r.i32();
    v.new_offset = r.i64();
    v.is_accessible = r.boolean();
    v.vds_guid = r.text();
    for (int64_t* f : {&v.expected_volume_size, &v.new_volume_size, &v.ori_free_size, &v.cur_free_size}) *f = r.i64();
    for (int32_t* f : {&v.vol_flags, &v.health, &v.status, &v.volume_type}) *f = r.i32();
    v.is_fs_valid = r.boolean();
    v.fs_flags = r.i32();
    v.total_allocation_units = r.i64();
    v.available_allocation_units = r.i64();
    v.allocation_unit_size = r.i32();
    if (version >= rv_16501) v.mounted_device_data = r.bytes();
  });
}

bool disk_extent_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.text(disk_id);
  w.text(volume_id);
  w.text(plex_id);
  w.i32(type);
  w.i64(offset);
  w.i64(size);
  w.i32(member_idx);
  w.boolean(valid_parition);
  write_partition(w, *this, &disk_extent_info::gpt_partition_guid, &disk_extent_info::gpt_name);
  return true;
}

bool disk_extent_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](disk_extent_info& e, record_reader_c& r) {
    e.disk_id = r.text();
    e.volume_id = r.text();
    e.plex_id = r.text();
    e.type = r.i32();
    e.offset = r.i64();
    e.size = r.i64();
    e.member_idx = r.i32();
    e.valid_parition = r.boolean();
    read_partition(r, e, &disk_extent_info::gpt_partition_guid, &disk_extent_info::gpt_name);
  });
}

bool disk_partition_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.text(disk_id);
  write_partition(w, *this, &disk_partition_info::gpt_partition_id, &disk_partition_info::gpt_partition_name);
  return true;
}

bool disk_partition_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](disk_partition_info& p, record_reader_c& r) {
    p.disk_id = r.text();
    read_partition(r, p, &disk_partition_info::gpt_partition_id, &disk_partition_info::gpt_partition_name);
  });
}

bool vdisk_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.i32(disk_no);
  w.text(signature);
  w.records(volume_info);
  w.i64(disk_size);
  w.i64(cylinders);
  for (int32_t v : {tracks_per_cylinder, sectors_per_track, bytes_per_sector}) w.i32(v);
  w.bytes(mbr);
  w.bytes(partition);
  w.text(new_signature);
  w.boolean(is_dynamic);
  w.i32(disk_part_type);
  w.i64(new_disk_size);
  w.boolean(same_as_master);
  w.i32(protected_volume_num);
  for (const std::u16string* t : {&disk_id, &adapter_name, &device_path, &friend_name, &name, &address, &gpt_guid})
    w.text(*t);
  for (int32_t v : {signature_in_number, flag, media_type, device_type, partition_style, bus_type, health, status})
    w.i32(v);
  w.records(extent_info);
  w.records(partition_info);
  return true;
}

bool vdisk_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](vdisk_info& d, record_reader_c& r) {
    const uint32_t version = d.version();
    d.is_dynamic = false;
    d.disk_part_type = 3;
    d.disk_no = r.i32();
    d.signature = r.text();
    d.volume_info = r.records<vvolume_info>(version, min_volume_bytes);
    if (version >= rv_16000) {
      d.disk_size = r.i64();
      d.cylinders = r.i64();
      for (int32_t* f : {&d.tracks_per_cylinder, &d.sectors_per_track, &d.bytes_per_sector}) *f = r.i32();
      d.mbr = r.bytes();
      d.partition = r.bytes();
    }
    if (version >= rv_16001) {
      d.new_signature = r.text();
      d.is_dynamic = r.boolean();
      d.disk_part_type = r.i32();
    }
    if (version < rv_16005) {
      d.partition_style = d.disk_part_type == 0 ? 1 : d.disk_part_type == 1 ? 2 : 0;
      return;
    }
    d.new_disk_size = r.i64();
    d.same_as_master = r.boolean();
    d.protected_volume_num = r.i32();
    for (std::u16string* t : {&d.disk_id, &d.adapter_name, &d.device_path, &d.friend_name, &d.name, &d.address,
                              &d.gpt_guid})
      *t = r.text();
    for (int32_t* f : {&d.signature_in_number, &d.flag, &d.media_type, &d.device_type, &d.partition_style,
                       &d.bus_type, &d.health, &d.status})
      *f = r.i32();
    d.extent_info = r.records<disk_extent_info>(version, min_extent_bytes);
    d.partition_info = r.records<disk_partition_info>(version, min_partition_bytes);
  });
}

bool vsystem_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.boolean(full_sync);
  w.text(sys_vol_path);
  w.text(install_dir);
  w.i32(os);
  w.i32(hal);
  w.boolean(is_x86);
  w.records(disks);
  w.i32(engine_port);
  w.text(host_name);
  w.boolean(is_vm_running);
  w.i16(int16_t(vm_starting_reason));
  w.i32(os_boot_type);
  return true;
}

bool vsystem_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](vsystem_info& s, record_reader_c& r) {
    const uint32_t version = s.version();
    s.full_sync = r.boolean();
    s.sys_vol_path = r.text();
    s.install_dir = r.text();
    s.os = r.i32();
    s.hal = r.i32();
    s.is_x86 = r.boolean();
    s.disks = r.records<vdisk_info>(version, min_disk_bytes);
    if (version >= rv_16000) s.engine_port = r.i32();
    if (version >= rv_16005) {
      s.host_name = r.text();
      s.is_vm_running = r.boolean();
    }
    if (version >= rv_16006) s.vm_starting_reason = r.i16();
    if (version >= rv_16120) s.os_boot_type = r.i32();
  });
}

bool snapshot_s::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.text(name);
  w.text(instance_id);
  w.text(creation_time);
  w.boolean(mounted);
  w.texts(vhd_files);
  w.records(_vdisks);
  w.boolean(vm_registered);
  w.texts(saved_vhd_files);
  return true;
}

bool snapshot_s::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  const bool kept_reverted = last_reverted, kept_synced = last_synced;
  const bool ok = read_whole(*this, in, pos, [](snapshot_s& s, record_reader_c& r) {
    const uint32_t version = s.version();
    s.name = r.text();
    s.instance_id = r.text();
    s.creation_time = r.text();
    s.mounted = r.boolean();
    s.vhd_files = r.texts();
    if (version >= rv_16005) s._vdisks = r.records<vdisk_info>(version, min_disk_bytes);
    if (version >= rv_16500) s.vm_registered = r.boolean();
    if (version >= rv_16504) s.saved_vhd_files = r.texts();
  });
  // Not in the stream: a read leaves them as they were.
  last_reverted = kept_reverted;
  last_synced = kept_synced;
  return ok;
}

bool p2v_disks_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.u32(current_record_version);
  w.i32(int32_t(_vdisk_map.size()));
  for (const auto& [index, file] : _vdisk_map) {
    w.i32(index);
    w.text(file);
  }
  _vsys_info.serialize(out);
  w.texts(_root_directories_in_sceanrio);
  _vm_record.serialize(out);
  w.records(_sn_records);
  w.i32(_sync_type);
  w.i32(_sync_status);
  w.records(_orphaned_records);
  w.text(_last_snapshot_id);
  w.text(_last_reverted_id);
  _last_vm_record.serialize(out);
  w.text(_ar_snapshot_id);
  if (_master_disks_info) {
    // Only its being non-zero means anything to a reader.
    w.i64(int64_t(0x4E49414843563250ll));  // "P2VCHAIN"
    _master_disks_info->serialize(out);
  }
  return true;
}

bool p2v_disks_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return _read(in, pos, 0);
}

bool p2v_disks_info::_read(const std::string& in, size_t& pos, int depth) {
  ZKTR_ENTRY("p2v_disks_info::deserialize");
  record_reader_c head(in, pos);
  const uint32_t version = head.u32();
  if (!head.ok()) return false;
  if (version > current_record_version) {
    ZKTR_PRINT(TR_ERROR, "The Engine could not support current meta data file version(%u), Supported version(%u).\n",
               version, current_record_version);
    return false;
  }
  p2v_disks_info fresh;
  fresh.serial_version = int32_t(version);
  record_reader_c r(in, head.pos());
  for (size_t i = 0, n = r.count(8); r.ok() && i < n; ++i) {
    const int32_t index = r.i32();
    fresh._vdisk_map[index] = r.text();
  }
  r.record(fresh._vsys_info, version);
  if (version >= rv_16000) fresh._root_directories_in_sceanrio = r.texts();
  r.record(fresh._vm_record, version);
  fresh._sn_records = r.records<snapshot_s>(version, min_snapshot_bytes);
  if (version >= rv_16002) {
    fresh._sync_type = r.i32();
    fresh._sync_status = r.i32();
  }
  if (version >= rv_16120) fresh._orphaned_records = r.records<snapshot_s>(version, min_snapshot_bytes);
  if (version >= rv_16121) {
    fresh._last_snapshot_id = r.text();
    fresh._last_reverted_id = r.text();
    r.record(fresh._last_vm_record, version);
    fresh._ar_snapshot_id = r.text();
  }
  if (!r.ok()) return false;
  size_t at = r.pos();
  // The chain marker: nothing left is no chain; a zero marker too.
  if (in.size() - at >= 8) {
    record_reader_c marker(in, at);
    const int64_t chained = marker.i64();
    at = marker.pos();
    if (chained != 0) {
      // One older record at most: the file comes from another host.
      if (depth > 0) return false;
      auto older = std::make_unique<p2v_disks_info>();
      if (!older->_read(in, at, depth + 1)) return false;
      fresh._master_disks_info = std::move(older);
    }
  } else if (in.size() != at) {
    return false;
  }
  fresh.serial_version = int32_t(version);
  *this = fresh;
  serial_version = int32_t(version);
  pos = at;
  return true;
}

bool volume_map_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.u32(version());
  w.i32(int32_t(source_volumes.size()));
  for (const auto& [name, volume] : source_volumes) {
    w.text(name);
    volume.serialize(out);
  }
  w.i32(int32_t(needs_format.size()));
  for (const auto& [name, flag] : needs_format) {
    w.text(name);
    w.boolean(flag);
  }
  w.i32(int32_t(partition_locations.size()));
  for (const auto& [name, place] : partition_locations) {
    w.text(name);
    w.i32(place.first);
    w.i64(place.second);
  }
  w.boolean(disks_initialized);
  return true;
}

bool volume_map_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](volume_map_info& m, record_reader_c& r) {
    const uint32_t version = r.u32();
    m.serial_version = int32_t(version);
    for (size_t i = 0, n = r.count(4 + min_volume_bytes); r.ok() && i < n; ++i) {
      std::u16string name = r.text();
      vvolume_info v;
      r.record(v, version);
      m.source_volumes[name] = std::move(v);
    }
    for (size_t i = 0, n = r.count(8); r.ok() && i < n; ++i) {
      std::u16string name = r.text();
      m.needs_format[name] = r.boolean();
    }
    for (size_t i = 0, n = r.count(16); r.ok() && i < n; ++i) {
      std::u16string name = r.text();
      const int32_t disk = r.i32();
      m.partition_locations[name] = {disk, r.i64()};
    }
    m.disks_initialized = r.boolean();
  });
}

namespace {

void write_adapter(record_writer_c& w, const adapter_info& a) {
  w.boolean(a.use_dhcp);
  w.boolean(a.dns_use_dhcp);
  w.text(a.adapter_id);
  w.text(a.adapter_name);
  w.text(a.mac_address);
  w.texts(a.gateways);
  w.texts(a.ip_addresses);
  w.texts(a.subnet_masks);
  w.texts(a.dns_servers);
  w.text(a.wins_primary);
  w.text(a.wins_secondary);
  w.boolean(a.same_ip_as_master);
}

adapter_info read_adapter(record_reader_c& r) {
  adapter_info a;
  a.use_dhcp = r.boolean();
  a.dns_use_dhcp = r.boolean();
  a.adapter_id = r.text();
  a.adapter_name = r.text();
  a.mac_address = r.text();
  a.gateways = r.texts();
  a.ip_addresses = r.texts();
  a.subnet_masks = r.texts();
  a.dns_servers = r.texts();
  a.wins_primary = r.text();
  a.wins_secondary = r.text();
  a.same_ip_as_master = r.boolean();
  return a;
}

}  // namespace

bool network_adapters::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.i32(int32_t(adapters.size()));
  for (const adapter_info& a : adapters) write_adapter(w, a);
  return true;
}

bool network_adapters::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](network_adapters& list, record_reader_c& r) {
    for (size_t i = 0, n = r.count(min_adapter_bytes); r.ok() && i < n; ++i) list.adapters.push_back(read_adapter(r));
  });
}

bool p2v_config_info::serialize(std::string& out, const unsigned char*) const {
  record_writer_c w(out);
  w.i16(platform_type);
  return adapters.serialize(out);
}

bool p2v_config_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  return read_whole(*this, in, pos, [](p2v_config_info& c, record_reader_c& r) {
    c.platform_type = r.i16();
    r.record(c.adapters, c.version());
  });
}

}  // namespace p2v

#include "service/engine_records.h"

#include "utl/byte_order.h"

namespace {

// Record writer and reader over be_n: numbers big-endian, texts and byte
// strings with a 32-bit length in front.
struct writer_s {
  std::string& out;
  void u8(bool v) { out.push_back(v ? 1 : 0); }
  void u32(uint32_t v) {
    unsigned char b[4];
    be_n::put32(b, v);
    out.append(reinterpret_cast<char*>(b), 4);
  }
  void u64(uint64_t v) {
    unsigned char b[8];
    be_n::put64(b, v);
    out.append(reinterpret_cast<char*>(b), 8);
  }
  void bytes(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    out += s;
  }
  void text(const std::u16string& s) {
    u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) {
      unsigned char b[2];
      be_n::put16(b, c);
      out.append(reinterpret_cast<char*>(b), 2);
    }
  }
  void version(int32_t v) {
    u32(static_cast<uint32_t>(v));
    u32(0);
  }
};

struct reader_s {
  const std::string& in;
  size_t& pos;
  bool ok = true;
  const unsigned char* take(size_t n) {
    if (!ok || in.size() - pos < n || pos > in.size()) {
      ok = false;
      return nullptr;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data()) + pos;
    pos += n;
    return p;
  }
  bool u8() {
    const unsigned char* p = take(1);
    return p && *p;
  }
  uint32_t u32() {
    const unsigned char* p = take(4);
    return p ? be_n::get32(p) : 0;
  }
  uint64_t u64() {
    const unsigned char* p = take(8);
    return p ? be_n::get64(p) : 0;
  }
  std::string bytes() {
    const uint32_t n = u32();
    const unsigned char* p = take(n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  std::u16string text() {
    const uint32_t n = u32();
    if (n > (in.size() - pos) / 2) {
      ok = false;
      return {};
    }
    std::u16string s;
    for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(be_n::get16(take(2))));
    return s;
  }
  // The version this reader understands; another one refuses the record.
  bool version(int32_t& v) {
    v = static_cast<int32_t>(u32());
    u32();
    return ok && v == full_system_serial_version;
  }
  // A count of items of at least min_size bytes each.
  uint32_t count(size_t min_size) {
    const uint32_t n = u32();
    if (ok && n > (in.size() - pos) / min_size) ok = false;
    return ok ? n : 0;
  }
};

}  // namespace

namespace p2v {

bool vvolume_info::serialize(std::string& out, const unsigned char*) const {
  writer_s w{out};
  w.version(serial_version);
  w.text(driver_letter);
  for (bool b : {is_protected, is_boot, is_system, is_pagefile, is_dynamic, is_fs_valid, is_accessible}) w.u8(b);
  w.u32(cluster_size);
  w.u64(volume_size);
  w.u64(offset);
  w.u32(static_cast<uint32_t>(disk_number));
  w.u64(free_size);
  w.u64(total_allocation_units);
  w.u64(available_allocation_units);
  for (uint32_t v : {allocation_unit_size, vol_flags, fs_flags, fs_type, health, status, volume_type}) w.u32(v);
  for (const auto* t : {&name, &guid, &dos_device_name, &new_guid, &label, &vds_guid}) w.text(*t);
  w.u32(static_cast<uint32_t>(mount_points.size()));
  for (const auto& m : mount_points) w.text(m);
  w.u32(static_cast<uint32_t>(mount_point_volumes.size()));
  for (const auto& m : mount_point_volumes) w.text(m);
  w.u32(static_cast<uint32_t>(disk_indexes.size()));
  for (uint32_t d : disk_indexes) w.u32(d);
  w.bytes(bytes);
  return true;
}

bool vvolume_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  reader_s r{in, pos};
  if (!r.version(serial_version)) return false;
  driver_letter = r.text();
  for (bool* b : {&is_protected, &is_boot, &is_system, &is_pagefile, &is_dynamic, &is_fs_valid, &is_accessible})
    *b = r.u8();
  cluster_size = r.u32();
  volume_size = r.u64();
  offset = r.u64();
  disk_number = static_cast<int32_t>(r.u32());
  free_size = r.u64();
  total_allocation_units = r.u64();
  available_allocation_units = r.u64();
  for (uint32_t* v : {&allocation_unit_size, &vol_flags, &fs_flags, &fs_type, &health, &status, &volume_type})
    *v = r.u32();
  for (auto* t : {&name, &guid, &dos_device_name, &new_guid, &label, &vds_guid}) *t = r.text();
  mount_points.resize(r.count(4));
  for (auto& m : mount_points) m = r.text();
  mount_point_volumes.resize(r.count(4));
  for (auto& m : mount_point_volumes) m = r.text();
  disk_indexes.resize(r.count(4));
  for (auto& d : disk_indexes) d = r.u32();
  bytes = r.bytes();
  return r.ok;
}

bool vdisk_info::serialize(std::string& out, const unsigned char* key) const {
  writer_s w{out};
  w.version(serial_version);
  w.u8(is_dynamic);
  w.u32(disk_part_type);
  w.u64(disk_size);
  w.u32(disk_count);
  w.u64(cylinders);
  for (uint32_t v : {tracks_per_cylinder, sectors_per_track, bytes_per_sector}) w.u32(v);
  w.bytes(mbr);
  w.bytes(partition_table);
  w.text(signature);
  w.text(new_signature);
  w.u32(static_cast<uint32_t>(volumes.size()));
  for (const auto& v : volumes) v.serialize(out, key);
  for (const auto* t : {&disk_id, &adapter_name, &device_path, &friend_name, &name, &address, &gpt_guid}) w.text(*t);
  for (uint32_t v :
       {signature_in_number, flag, media_type, device_type, partition_style, bus_type, health, status})
    w.u32(v);
  return true;
}

bool vdisk_info::deserialize(const std::string& in, size_t& pos, const unsigned char* key) {
  reader_s r{in, pos};
  if (!r.version(serial_version)) return false;
  is_dynamic = r.u8();
  disk_part_type = r.u32();
  disk_size = r.u64();
  disk_count = r.u32();
  cylinders = r.u64();
  for (uint32_t* v : {&tracks_per_cylinder, &sectors_per_track, &bytes_per_sector}) *v = r.u32();
  mbr = r.bytes();
  partition_table = r.bytes();
  signature = r.text();
  new_signature = r.text();
  volumes.clear();
  const uint32_t n = r.count(8);
  for (uint32_t i = 0; r.ok && i < n; ++i) {
    volumes.emplace_back();
    if (!volumes.back().deserialize(in, pos, key)) return false;
  }
  for (auto* t : {&disk_id, &adapter_name, &device_path, &friend_name, &name, &address, &gpt_guid}) *t = r.text();
  for (uint32_t* v :
       {&signature_in_number, &flag, &media_type, &device_type, &partition_style, &bus_type, &health, &status})
    *v = r.u32();
  return r.ok;
}

bool vsystem_info::serialize(std::string& out, const unsigned char* key) const {
  writer_s w{out};
  w.version(serial_version);
  w.u8(full_sync);
  for (const auto* t : {&sys_vol_path, &install_dir, &host_name}) w.text(*t);
  w.u8(is_x86);
  w.u32(os_boot_type);
  w.u8(is_vm_running);
  w.u32(static_cast<uint32_t>(disks.size()));
  for (const auto& d : disks) d.serialize(out, key);
  for (uint32_t v : {os, hal, engine_port}) w.u32(v);
  return true;
}

bool vsystem_info::deserialize(const std::string& in, size_t& pos, const unsigned char* key) {
  reader_s r{in, pos};
  if (!r.version(serial_version)) return false;
  full_sync = r.u8();
  for (auto* t : {&sys_vol_path, &install_dir, &host_name}) *t = r.text();
  is_x86 = r.u8();
  os_boot_type = r.u32();
  is_vm_running = r.u8();
  disks.clear();
  const uint32_t n = r.count(8);
  for (uint32_t i = 0; r.ok && i < n; ++i) {
    disks.emplace_back();
    if (!disks.back().deserialize(in, pos, key)) return false;
  }
  for (uint32_t* v : {&os, &hal, &engine_port}) *v = r.u32();
  return r.ok;
}

bool snapshot_s::serialize(std::string& out, const unsigned char*) const {
  writer_s w{out};
  w.version(serial_version);
  w.text(name);
  w.text(guid);
  w.u64(time);
  w.u32(static_cast<uint32_t>(volumes.size()));
  for (const auto& v : volumes) w.text(v);
  w.u32(static_cast<uint32_t>(files.size()));
  for (const auto& f : files) w.text(f);
  w.u32(last);
  return true;
}

bool snapshot_s::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  reader_s r{in, pos};
  if (!r.version(serial_version)) return false;
  name = r.text();
  guid = r.text();
  time = r.u64();
  volumes.resize(r.count(4));
  for (auto& v : volumes) v = r.text();
  files.resize(r.count(4));
  for (auto& f : files) f = r.text();
  last = r.u32();
  return r.ok;
}

bool disk_partition_info::serialize(std::string& out, const unsigned char*) const {
  writer_s w{out};
  w.version(serial_version);
  w.u64(offset);
  w.u64(length);
  for (uint32_t v : {number, type, style}) w.u32(v);
  w.u8(bootable);
  w.text(name);
  for (const auto& t : gpt_texts) w.text(t);
  return true;
}

bool disk_partition_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  reader_s r{in, pos};
  if (!r.version(serial_version)) return false;
  offset = r.u64();
  length = r.u64();
  for (uint32_t* v : {&number, &type, &style}) *v = r.u32();
  bootable = r.u8();
  name = r.text();
  for (auto& t : gpt_texts) t = r.text();
  return r.ok;
}

bool disk_extent_info::serialize(std::string& out, const unsigned char*) const {
  writer_s w{out};
  w.version(serial_version);
  w.u32(disk_number);
  w.u64(offset);
  w.u64(length);
  for (const auto& t : texts) w.text(t);
  return true;
}

bool disk_extent_info::deserialize(const std::string& in, size_t& pos, const unsigned char*) {
  reader_s r{in, pos};
  if (!r.version(serial_version)) return false;
  disk_number = r.u32();
  offset = r.u64();
  length = r.u64();
  for (auto& t : texts) t = r.text();
  return r.ok;
}

p2v_disks_info::p2v_disks_info(const p2v_disks_info& other)
    : serializable(other.serial_version),
      sync_type(other.sync_type),
      sync_status(other.sync_status),
      disk_map(other.disk_map),
      system(other.system),
      snapshots{other.snapshots[0], other.snapshots[1]},
      texts{other.texts[0], other.texts[1], other.texts[2]},
      older(other.older ? std::make_unique<p2v_disks_info>(*other.older) : nullptr) {}

bool p2v_disks_info::serialize(std::string& out, const unsigned char* key) const {
  writer_s w{out};
  w.version(serial_version);
  w.u32(sync_type);
  w.u32(sync_status);
  w.u32(static_cast<uint32_t>(disk_map.size()));
  for (const auto& [index, entry] : disk_map) {
    w.u32(index);
    w.text(entry.disk_name);
    w.text(entry.root_dir);
  }
  system.serialize(out, key);
  for (const auto& s : snapshots) s.serialize(out, key);
  for (const auto& t : texts) w.text(t);
  return true;
}

bool p2v_disks_info::deserialize(const std::string& in, size_t& pos, const unsigned char* key) {
  reader_s r{in, pos};
  if (!r.version(serial_version)) return false;
  sync_type = r.u32();
  sync_status = r.u32();
  disk_map.clear();
  const uint32_t n = r.count(12);
  for (uint32_t i = 0; r.ok && i < n; ++i) {
    const uint32_t index = r.u32();
    disk_entry_s e;
    e.disk_name = r.text();
    e.root_dir = r.text();
    disk_map[index] = e;
  }
  if (!r.ok || !system.deserialize(in, pos, key)) return false;
  for (auto& s : snapshots)
    if (!s.deserialize(in, pos, key)) return false;
  for (auto& t : texts) t = r.text();
  return r.ok;
}

}  // namespace p2v

db_app_info_s::db_app_info_s(uint32_t sid, uint64_t host, int32_t type, int32_t v, void* conf, const char* n,
                             const std::vector<service_entry_s>& entries)
    : scenario_id(sid), host_index(host), app_type(type), value(v), db_conf(conf), name(n ? n : "") {
  constexpr int32_t custom_application = 12;
  if ((app_type >= 1 && app_type <= 10) || app_type == custom_application)
    for (const auto& e : entries) services.append(new service_entry_s(e));
}

db_app_info_s::~db_app_info_s() { services.remove_all(); }

namespace engine_records_n {

bool is_first_type_number(uint32_t n) { return (n >= 3 && n <= 16) || (n >= 1000 && n <= 1099); }

bool is_second_type_number(uint32_t n) { return n == 8 || n == 9 || (n >= 13 && n <= 16) || n == 1000 || n == 1001; }

}  // namespace engine_records_n

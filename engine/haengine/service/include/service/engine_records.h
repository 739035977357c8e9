// Shared records of the engine: the full-system records
// with their start values, the application-services descriptor of the HA
// tasks, and small list records. The full-system records serialise through
// util::persistent::serializable, numbers big-endian.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scenario_conf/service_entry.h"
#include "transport/ssl_cert_mng.h"
#include "utl/typed_list.h"
#include "utl/value_array.h"
#include "utl/value_list.h"

inline constexpr int32_t full_system_serial_version = 16504;

namespace p2v {

struct vvolume_info : util::persistent::serializable {
  vvolume_info() : serializable(full_system_serial_version) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  std::u16string driver_letter = u" ";  // a space: no letter
  bool is_protected = false, is_boot = false, is_system = false, is_pagefile = false, is_dynamic = false,
       is_fs_valid = false, is_accessible = false;
  uint32_t cluster_size = 0;
  uint64_t volume_size = 0;
  uint64_t offset = 0;
  int32_t disk_number = -1;  // the signed field after offset
  uint64_t free_size = 0, total_allocation_units = 0, available_allocation_units = 0;
  uint32_t allocation_unit_size = 0, vol_flags = 0, fs_flags = 0, fs_type = 0, health = 0, status = 0,
           volume_type = 0;
  std::u16string name, guid, dos_device_name, new_guid, label, vds_guid;
  std::vector<std::u16string> mount_points, mount_point_volumes;
  std::vector<uint32_t> disk_indexes;
  std::string bytes;
};

struct vdisk_info : util::persistent::serializable {
  vdisk_info() : serializable(full_system_serial_version) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  bool is_dynamic = false;
  uint32_t disk_part_type = 3;
  uint64_t disk_size = 0;
  uint32_t disk_count = 1;  // the field after disk_size
  uint64_t cylinders = 0;
  uint32_t tracks_per_cylinder = 0, sectors_per_track = 0, bytes_per_sector = 0;
  std::string mbr, partition_table;
  std::u16string signature, new_signature;
  std::vector<vvolume_info> volumes;
  std::u16string disk_id, adapter_name, device_path, friend_name, name, address, gpt_guid;
  uint32_t signature_in_number = 0, flag = 0, media_type = 0, device_type = 0, partition_style = 0, bus_type = 0,
           health = 0, status = 0;
};

struct vsystem_info : util::persistent::serializable {
  vsystem_info() : serializable(full_system_serial_version) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  bool full_sync = false;
  std::u16string sys_vol_path, install_dir, host_name;
  bool is_x86 = true;
  uint32_t os_boot_type = 0;
  bool is_vm_running = false;
  std::vector<vdisk_info> disks;
  uint32_t os = 0, hal = 0, engine_port = 0;
};

struct snapshot_s : util::persistent::serializable {
  snapshot_s() : serializable(full_system_serial_version) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  std::u16string name, guid;
  uint64_t time = 0;
  std::vector<std::u16string> volumes, files;
  uint32_t last = 1;
};

struct disk_partition_info : util::persistent::serializable {
  disk_partition_info() : serializable(full_system_serial_version) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  uint64_t offset = 0, length = 0;
  uint32_t number = 0, type = 0, style = 0;
  bool bootable = false;
  std::u16string name;
  std::u16string gpt_texts[3];
};

struct disk_extent_info : util::persistent::serializable {
  disk_extent_info() : serializable(full_system_serial_version) {}
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  uint32_t disk_number = 0;
  uint64_t offset = 0, length = 0;
  std::u16string texts[6];
};

struct p2v_disks_info : util::persistent::serializable {
  p2v_disks_info() : serializable(full_system_serial_version) {}
  p2v_disks_info(const p2v_disks_info& other);
  p2v_disks_info& operator=(const p2v_disks_info&) = delete;
  bool serialize(std::string& out, const unsigned char* key) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key) override;

  uint32_t sync_type = 4, sync_status = 4;
  struct disk_entry_s {
    std::u16string disk_name, root_dir;
  };
  std::map<uint32_t, disk_entry_s> disk_map;
  vsystem_info system;
  snapshot_s snapshots[2];
  std::u16string texts[3];
  std::unique_ptr<p2v_disks_info> older;  // the next older record
};

}  // namespace p2v

struct vm_snapshot_ex_s : p2v::snapshot_s {
  std::u16string texts[4];
};

// The virtual-platform record is p2v_platform_info_s (application_services/p2v_util.h).

// Host records of a 32-bit and a 16-bit field, compared on both.
struct host_ip_s {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const host_ip_s&) const = default;
};

struct scenario_node_s {
  uint32_t id = 0;
  uint64_t host = 0;
  bool operator==(const scenario_node_s&) const = default;
};

struct notify_agent_s : value_list_ct<host_ip_s> {
  uint32_t first_id = 0, second_id = 1;
  std::string name;
};

namespace virtualization {
// The platform implementation (the full-system controller's).
class virtual_platform_impl_c {
 public:
  virtual ~virtual_platform_impl_c() = default;
};
namespace unified_virtual {
class uni_virtual_platform_c : public virtual_object_c<virtual_platform_impl_c> {
 public:
  explicit uni_virtual_platform_c(virtual_platform_impl_c* impl = nullptr) : virtual_object_c(impl) {}
};
}  // namespace unified_virtual
}  // namespace virtualization


// The application services of a scenario as the HA tasks see them.
struct db_app_info_s {
  // Keeps copies of the entries only for application types 1 to 10 and the
  // custom application (12).
  db_app_info_s(uint32_t scenario_id, uint64_t host_index, int32_t app_type, int32_t value, void* db_conf,
                const char* name, const std::vector<service_entry_s>& entries);
  ~db_app_info_s();
  db_app_info_s(const db_app_info_s&) = delete;
  db_app_info_s& operator=(const db_app_info_s&) = delete;

  uint32_t scenario_id;
  uint64_t host_index;
  int32_t app_type;
  int32_t value;
  void* db_conf;  // not owned
  std::string name;
  ptr_list_ct<service_entry_s> services;
};

namespace engine_records_n {
// 3 to 16 or 1000 to 1099.
bool is_first_type_number(uint32_t n);
// 8, 9, 13 to 16, 1000 and 1001.
bool is_second_type_number(uint32_t n);
}  // namespace engine_records_n

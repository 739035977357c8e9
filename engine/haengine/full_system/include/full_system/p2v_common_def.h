// The full-system records of one scenario: the protected system, its disks
// with their volumes, extents and partitions, the replica machine and its
// restore points (the head record p2v_disks_info, the content of "<key>.dat"
// and of the layout package), the bare-metal restore's volume map and the
// replica's network mapping file "p2v_config.dat".
//
// One binary form: little-endian numbers, booleans 0xF00DF00D / 0xBAD0BAD0,
// UTF-16 texts behind their byte length, lists behind their count. The
// version a record reads by is its serial_version: a containing record sets
// it on each nested record before reading it. Only the head record (always
// 16504) and the volume map write a version.
//
// These files come from another host (the layout package from the master):
// a reader refuses a negative or oversized length or count, a cut record and
// a second chained head record, and leaves the record as it was then.
//
//   p2v::p2v_disks_info info;
//   if (info.load_disks_info(u"/srv/fs/7.dat")) info.get_snapshot_list();
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "application_services/p2v_ha_info.h"
#include "transport/ssl_cert_mng.h"

struct vm_network_mapping_s;

namespace p2v {

inline constexpr uint32_t current_record_version = 16504;
inline constexpr uint32_t serialized_true = 0xF00DF00Du;
inline constexpr uint32_t serialized_false = 0xBAD0BAD0u;

// The serial versions at which fields entered the layout.
enum record_version_t : uint32_t {
  rv_16000 = 16000,
  rv_16001 = 16001,
  rv_16002 = 16002,
  rv_16005 = 16005,
  rv_16006 = 16006,
  rv_16120 = 16120,
  rv_16121 = 16121,
  rv_16500 = 16500,
  rv_16501 = 16501,
  rv_16504 = 16504,
};

// A record of this family: serialize appends, deserialize reads at pos and
// on failure leaves both the record and pos as they were. The key is unused.
struct record_s : util::persistent::serializable {
  record_s() : serializable(int32_t(current_record_version)) {}
  uint32_t version() const { return uint32_t(serial_version); }
};

struct vvolume_info : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;

  char16_t driver_letter = u' ';
  bool is_boot = false;
  bool is_system = false;
  std::u16string label;
  int16_t fs_type = 0;
  int32_t cluster_size = 0;
  bool is_protected = false;
  int64_t volume_size = 0;
  std::u16string name;  // the volume GUID path
  std::u16string guid;
  std::u16string dos_device_name;
  std::vector<std::u16string> mount_points;
  std::vector<std::u16string> mount_points_located_on;
  bool is_pagefile = false;
  bool is_dynamic = false;
  std::vector<uint64_t> disk_indexes;  // written as their low 32 bits, read back sign-extended
  std::u16string new_guid;
  std::vector<std::u16string> mount_points_target_volume_name;
  std::u16string new_name;
  std::u16string _new_dos_device_name;
  int32_t disk_signature = 0;
  int64_t offset = 0;
  int32_t new_disk_signature = 0;
  int64_t new_offset = 0;
  bool is_accessible = true;
  std::u16string vds_guid;
  int64_t expected_volume_size = 0, new_volume_size = 0, ori_free_size = 0, cur_free_size = 0;
  int32_t vol_flags = 0, health = 0, status = 0, volume_type = 0;
  bool is_fs_valid = true;
  int32_t fs_flags = 0;
  int64_t total_allocation_units = 0;
  int64_t available_allocation_units = 0;
  int32_t allocation_unit_size = 0;
  std::string mounted_device_data;
};

struct disk_extent_info : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;

  std::u16string disk_id;
  std::u16string volume_id;  // the vds_guid of its volume
  std::u16string plex_id;
  int32_t type = 0;
  int64_t offset = 0;
  int64_t size = 0;
  int32_t member_idx = 0;
  bool valid_parition = false;
  int32_t partition_style = 0;  // 0 MBR, 1 GPT
  int32_t partition_flags = 0;
  int32_t partition_number = 0;
  int64_t partition_offset = 0;
  int64_t partition_size = 0;
  int32_t mbr_partition_type = 0;
  bool mbr_boot_indicator = false;
  bool mbr_recognized_partition = false;
  int32_t mbr_hidden_sectors = 0;
  std::u16string gpt_partition_type;
  std::u16string gpt_partition_guid;
  int64_t gpt_attributes = 0;
  std::u16string gpt_name;
};

struct disk_partition_info : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;

  std::u16string disk_id;
  int32_t partition_style = 0;  // 0 MBR, 1 GPT
  int32_t partition_flags = 0;
  int32_t partition_number = 0;
  int64_t partition_offset = 0;
  int64_t partition_size = 0;
  int32_t mbr_partition_type = 0;
  bool mbr_boot_indicator = false;
  bool mbr_recognized_partition = false;
  int32_t mbr_hidden_sectors = 0;
  std::u16string gpt_partition_type;  // braced, upper-case
  std::u16string gpt_partition_id;
  int64_t gpt_attributes = 0;
  std::u16string gpt_partition_name;
};

struct vdisk_info : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;
  // The same disk: geometry, first sector and partition layout (two empty
  // layouts are never the same).
  virtual bool operator==(const vdisk_info& other) const;

  // The volume in the extent at that index; none past the extents.
  vvolume_info* get_volume_info(size_t extent_index);
  bool get_volume_info_copy(size_t extent_index, vvolume_info& out) const;
  bool has_system_volume() const;
  // Boot code (at least 440 bytes, as the record's mbr) into the disk's
  // first sector, then the partition at volume.offset made active on MBR.
  bool add_mbc_and_activate_sys_part(const std::string& boot_code, const vvolume_info& volume) const;
  bool get_uefi_partition_info(std::u16string& partition_guid, int64_t& offset, std::u16string& volume_name) const;
  bool get_partition_info(std::u16string& partition_guid, int64_t offset) const;

  int32_t disk_no = 0;
  std::u16string signature;
  std::vector<vvolume_info> volume_info;
  int64_t disk_size = 0;
  int64_t cylinders = 0;
  int32_t tracks_per_cylinder = 0, sectors_per_track = 0, bytes_per_sector = 0;
  std::string mbr;
  std::string partition;  // DRIVE_LAYOUT_INFORMATION_EX: 48-byte head, 144-byte entries
  std::u16string new_signature;
  bool is_dynamic = false;
  int32_t disk_part_type = 3;  // 0 MBR, 1 GPT, 2 raw
  int64_t new_disk_size = 0;
  bool same_as_master = true;
  int32_t protected_volume_num = 0;
  std::u16string disk_id, adapter_name, device_path, friend_name, name, address, gpt_guid;
  int32_t signature_in_number = 0, flag = 0, media_type = 0, device_type = 0;
  int32_t partition_style = 0;  // the VDS style: 0 unknown, 1 MBR, 2 GPT
  int32_t bus_type = 0, health = 0, status = 0;
  std::vector<disk_extent_info> extent_info;
  std::vector<disk_partition_info> partition_info;
};

struct vsystem_info : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;
  // A drive letter alone ("c") or a volume GUID path; "c:" finds nothing.
  bool find_volume_info(const std::u16string& key, vvolume_info& out) const;

  bool full_sync = false;
  std::u16string sys_vol_path;
  std::u16string install_dir;
  int32_t os = 0;   // get_os_version's code
  int32_t hal = 0;  // 0 Standard ... 5 ACPI/APIC multiprocessor
  bool is_x86 = true;
  std::vector<vdisk_info> disks;
  int32_t engine_port = 0;
  std::u16string host_name;
  bool is_vm_running = false;
  int32_t vm_starting_reason = 0;  // stored as 16 bits
  int32_t os_boot_type = 0;        // 1: UEFI
};

struct snapshot_s : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;

  std::u16string name;
  std::u16string instance_id;
  std::u16string creation_time;
  bool mounted = false;
  std::vector<std::u16string> vhd_files;
  std::vector<vdisk_info> _vdisks;
  bool vm_registered = true;
  std::vector<std::u16string> saved_vhd_files;
  // Set only in the copies get_snapshot_list makes; not stored.
  bool last_reverted = false;
  bool last_synced = false;
};

// A dynamic volume (by guid) with the (disk index, extent index) pairs of
// the extents that start at its offset.
struct dynamic_volume_s {
  const vvolume_info* volume = nullptr;
  std::set<std::pair<size_t, size_t>> extents;
};
using dynamic_volume_map = std::map<std::u16string, dynamic_volume_s>;

int64_t get_protected_volumes_size(const std::vector<vdisk_info>& disks);
bool collect_dynamic_volumes(const std::vector<vdisk_info>& disks, dynamic_volume_map& out, bool protected_only);
bool match_basic_disks(const std::vector<vdisk_info>& source, const std::vector<vdisk_info>& other,
                       std::set<std::pair<size_t, size_t>>& out);

class p2v_disks_info : public record_s {
 public:
  static constexpr size_t no_disk = size_t(-1);

  p2v_disks_info() = default;
  p2v_disks_info(const p2v_disks_info& other) : record_s() { copy_from(other); }
  p2v_disks_info& operator=(const p2v_disks_info& other) { return copy_from(other); }

  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  // A version above the current one is refused with the engine's trace.
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;

  p2v_disks_info& copy_from(const p2v_disks_info& other);
  // The whole record through a temporary file and a rename.
  bool save_disks_info(const std::u16string& path) const;
  bool load_disks_info(const std::u16string& path);

  bool get_current_snapshot_name(std::u16string& id) const;
  void set_snapshot_mounted(const std::u16string& id, bool mounted);
  std::vector<snapshot_s> get_snapshot_list() const;
  std::u16string get_current_state_name() const;
  bool find_snapshot(const std::u16string& id, snapshot_s& out, bool last_state_first) const;
  std::vector<std::u16string> get_vdisks(const std::u16string& id) const;
  std::vector<vdisk_info>* get_vdisks_info(const std::u16string& id);
  void get_master_vdisks(const std::u16string& id, std::vector<vdisk_info>& out) const;
  size_t get_vdisk_info(const std::u16string& new_signature) const;
  void remove_oldest_snapshot();
  void reset_snapshot_records();
  bool has_disks_info() const;
  bool find_volume_info(const std::u16string& id, const std::u16string& key, vvolume_info& out);
  std::vector<std::u16string> get_volume_mount_points(const std::u16string& key) const;
  void adjust_dymanic_volume_guid(const std::vector<vdisk_info>& disks);

  // One basic disk per protected dynamic volume; target's chain keeps source.
  static bool convert_dynamic_disks_info_to_basic(const p2v_disks_info& source, p2v_disks_info& target);

  std::map<int32_t, std::u16string> _vdisk_map;
  vsystem_info _vsys_info;
  std::vector<std::u16string> _root_directories_in_sceanrio;
  snapshot_s _vm_record;
  std::vector<snapshot_s> _sn_records;
  int32_t _sync_type = 4;
  int32_t _sync_status = 4;
  std::vector<snapshot_s> _orphaned_records;
  std::u16string _last_snapshot_id;
  std::u16string _last_reverted_id;
  snapshot_s _last_vm_record;
  std::u16string _ar_snapshot_id;
  std::unique_ptr<p2v_disks_info> _master_disks_info;

 private:
  bool _read(const std::string& in, size_t& pos, int depth);
  bool _has_dynamic_disk() const;
  static bool _create_sys_boot_disk_layout(vdisk_info& disk, vvolume_info system, vvolume_info boot);
  static bool _create_disk_layout_for_single_volume(vdisk_info& disk, vvolume_info volume, bool recovery);
};

// The bare-metal restore's volume map (writes its own version).
struct volume_map_info : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;

  std::map<std::u16string, vvolume_info> source_volumes;
  std::map<std::u16string, bool> needs_format;
  std::map<std::u16string, std::pair<int32_t, int64_t>> partition_locations;
  bool disks_initialized = false;
};

// The replica's adapters; adapter_info is the host record's (p2v_ha_info.h).
struct network_adapters : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;
  std::vector<adapter_info> adapters;
};

struct p2v_config_info : record_s {
  bool serialize(std::string& out, const unsigned char* key = nullptr) const override;
  bool deserialize(const std::string& in, size_t& pos, const unsigned char* key = nullptr) override;
  int16_t platform_type = 0;
  network_adapters adapters;
};

// Keeps the host from mounting new volumes while it lives (virtual disks
// being attached): auto-mount off through diskpart and the mount manager's
// setting, the previous state back on every road. One at a time in the
// process; a second waits for the first to end.
class automount_checker_c {
 public:
  explicit automount_checker_c(std::u16string working_dir);
  ~automount_checker_c();
  automount_checker_c(const automount_checker_c&) = delete;
  automount_checker_c& operator=(const automount_checker_c&) = delete;
  // Both the tool and the setting switched auto-mount off.
  bool disabled() const { return _disabled; }

 private:
  std::u16string _working_dir;
  bool _was_enabled = false;
  bool _disabled = false;
};

// The script "<working_dir>NoAutoMount" run by diskpart /s, at most 20 s;
// the script removed when diskpart exits 0, kept otherwise. Nothing to do
// before Windows Server 2008.
bool disable_volume_auto_mount_on_win2k8(const std::u16string& working_dir, bool disable);

// "p2v_config.dat": the platform type, then one adapter per mapping (the
// controller's save_network_mapping_to_file).
bool save_network_mapping_to_file(const std::u16string& path, const std::vector<vm_network_mapping_s>& mappings,
                                  int16_t platform_type);

}  // namespace p2v

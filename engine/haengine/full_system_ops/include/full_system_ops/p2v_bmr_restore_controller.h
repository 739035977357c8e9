// The full-system controller of a bare-metal restore, run on the machine
// being rebuilt (inside Windows PE): it reads the protected machine's disks
// from the scenario's data file or this machine's own, proposes where each
// protected partition goes on the local disks, and lays the local disks out
// as agreed, keeping a map from each new volume to the source volume it
// restores ("<working dir><key>_volume_map.dat"). Each command builds one on
// its own stack; instances share only what is on disk.
//
//   p2v_bmr_restore_controller c("7", "7", "1", "X:/fs/7/");
//   p2v::p2v_disks_info local;
//   if (c.get_disks_layout(local, false) && !c.map_disks_layout(source, local._vsys_info)) warn(c.last_error_text());
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "full_system/p2v_controller.h"

namespace bmr {

enum partition_type_t : int32_t {
  pt_unknown = 0,
  pt_primary = 1,
  pt_logical = 2,
  pt_extended = 3,
  pt_gpt = 4,
  pt_efi = 5,
  pt_reserved = 6,
  pt_free = 7,
};
const char* partition_type_name(int32_t type);
// Case aside; any other name is unknown.
int32_t partition_type_code(const std::string& name);

struct layout_partition_s {
  int64_t disk_no = 0;       // source disk index
  int64_t extent_index = 0;  // extent on that disk
  uint64_t partition_size = 0;
  int64_t reserved = -1;
  int32_t partition_type = pt_unknown;
  bool operator==(const layout_partition_s& o) const {
    return disk_no == o.disk_no && extent_index == o.extent_index && partition_size == o.partition_size &&
           reserved == o.reserved && partition_type == o.partition_type;
  }
};

struct dest_disk_layout_s {
  uint64_t free_space = 0;
  std::vector<layout_partition_s> partitions;
  bool is_mbr = true;
  bool has_boot_volume = false;
  int64_t boot_disk_no = 0, boot_extent_index = 0;
  bool has_system_volume = false;
  int64_t system_disk_no = 0, system_extent_index = 0;
};

struct exact_extent_match_s {
  int64_t local_extent = 0, source_disk = 0, source_extent = 0;
  bool operator<(const exact_extent_match_s& o) const {
    return std::tie(local_extent, source_disk, source_extent) < std::tie(o.local_extent, o.source_disk, o.source_extent);
  }
};

// One partition of a source disk as the edited mapping names it.
struct master_partition_s {
  std::u16string volume_id, label, driver_letter, file_system, mount_points;
  uint64_t allocate_unit_size = 0, volume_free_size = 0, partition_size = 0, partition_offset = 0;
  int32_t partition_type = pt_unknown;
};
struct master_disk_s {
  int64_t disk_no = 0;
  std::u16string name, disk_id;
  bool is_mbr = true;
  uint64_t disk_size = 0;
  std::map<int64_t, master_partition_s> partitions;  // by "index"
};

// A volume of this machine as the matching of recorded volumes sees it.
struct local_volume_s {
  std::u16string name, guid, device, drive;
  std::vector<std::u16string> mounts;
  bool system = false;
  uint64_t free = 0;
};

struct layout_volume_entry_s {
  std::u16string new_name;
  uint32_t signature = 0;
  uint64_t offset = 0;
};

inline constexpr const char16_t* msr_type = u"E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
inline constexpr const char16_t* efi_type = u"C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr const char16_t* basic_data_type = u"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// A GPT type text braced or bare, either case, is that GUID.
bool same_type_guid(const std::u16string& text, const char16_t* bare);

// The room a protected extent takes on a local disk: its volume's size and
// a reserve of 8 sectors (8192 for a GPT source's system volume), or the
// extent's own size without a volume. The reserve is figured in 64 bits: a
// 32-bit product wraps for sectors of 512 KiB and more.
uint64_t needed_size(const p2v::vdisk_info& disk, size_t extent_index);
// The reserve as a 32-bit product gives it, for the small sector sizes the
// two agree on.
uint32_t reserve_32(uint32_t bytes_per_sector, bool gpt_system);

}  // namespace bmr

class p2v_bmr_restore_controller : public p2v_controller {
 public:
  // display: the name the notices carry; host_index decimal text.
  p2v_bmr_restore_controller(const char* key, const char* display, const char* host_index, const char* working_dir,
                             p2v_platform_info_s* settings = nullptr);

  const std::u16string& last_error_text() const { return _last_error_text; }

  // ----- reading the disks
  bool get_disks_layout(p2v::p2v_disks_info& out, bool from_data_file);
  bool switch_disk_info_with_snapshot(p2v::p2v_disks_info& info, const std::u16string& snapshot);
  bool _update_volume_info_in_vm();
  void _mark_volume_protected(p2v::p2v_disks_info& info);

  // ----- the mapping
  bool map_disks_layout(const p2v::vsystem_info& source, const p2v::vsystem_info& local);
  bool map_disks_layout_without_init(const p2v::vsystem_info& source, const p2v::vsystem_info& local);
  bool get_partitions_mapping(const p2v::vsystem_info& source, const std::vector<int64_t>& local_disks);
  static bool check_partitions_before_mapping(const p2v::vdisk_info& disk, size_t extent_index, bool& take);
  static bool _has_protected_volume(const p2v::vdisk_info& disk);
  // The name a reply gives a source extent; efi set for an EFI partition.
  static const char* extent_type_name(const p2v::vdisk_info& disk, size_t extent_index, bool& efi);
  static const char* volume_type_name(const p2v::vdisk_info& disk, const p2v::vvolume_info& volume);

  // ----- applying it
  bool set_disk_layout(const p2v::vsystem_info& source);
  bool set_disk_layout_with_init(const p2v::vsystem_info& source);
  bool set_disk_layout_without_init(const p2v::vsystem_info& source);
  // Before anything is written: every plan fits its disk (no entry past its
  // end, at most 128 entries, a known type), false with the reason traced.
  bool check_plan() const;
  bool _save_volumes_mapping();
  bool _load_volumes_mapping();
  std::u16string volume_map_path() const;
  // The disks a failed application left changed.
  const std::vector<int64_t>& changed_disks() const { return _changed_disks; }

  // ----- the restore scenario's start: the new volumes matched to the
  // source volumes, formatted where their file system differs, lettered
  bool prepare_bmr_environment(const std::u16string& id);
  bool mount_all_volumes();
  // The new volume of a source root directory (a letter or a volume GUID
  // path); "" when none.
  std::u16string get_volume_path_name_from_root_dir(const std::u16string& dir);
  // The protected new volume with the most free bytes, the first on a tie.
  std::u16string get_new_spool_path();
  // The source's folder mount points made again on the restored volumes.
  bool update_mount_points_on_volumes(bool flag);
  bool _format_volumes(bool initialized);

  // ----- once the data is back: boot, drivers, logs (an empty Windows
  // directory is the restored system's own). These steps, the spool's and the
  // mount points' read the restored record from the working directory first.
  bool make_machine_bootable(const std::u16string& windows_dir);
  // 241: no system32; 254: devices without a driver, the user must supply them.
  bool inject_drivers(const std::vector<std::u16string>& folders, const std::u16string& windows_dir);
  // Only log files and log folders, into "<win>temp\\tdx_logs_<local time>\\"
  // when target is empty.
  bool backup_logs(const std::u16string& target);
  bool reverse_replication_switchover_prepare(const std::vector<vm_network_mapping_s>& mappings);
  bool enable_vq_p2v_service(const std::u16string& windows_dir);
  uint32_t last_error_code() const { return _error_code; }

  p2v::volume_map_info _volume_map;
  std::vector<int64_t> _local_disks;
  std::map<int64_t, bmr::dest_disk_layout_s> _layout_mapping;
  std::map<int64_t, std::set<bmr::exact_extent_match_s>> _exact_mapping;
  bool _has_exact_match = false;
  std::map<int64_t, std::vector<int64_t>> _unmapped_partitions;
  std::map<int64_t, bmr::master_disk_s> _master_disks;
  std::map<std::u16string, bmr::layout_volume_entry_s> _layout_volume_entries;
  std::vector<int64_t> _locked_disks;
  std::set<std::u16string> _mapped_volumes;
  // The local disks' sizes as _init_local_disk_with_indexes read them.
  std::map<int64_t, uint64_t> _local_sizes;

 protected:
  // Inside Windows PE (the host's marker).
  virtual bool _in_windows_pe();
  // This machine's disks, volumes and extents.
  virtual bool _read_host_system(p2v::vsystem_info& out);
  // The size of local disk n; false when it cannot be opened.
  virtual bool _local_disk_size(int64_t n, uint64_t& size);
  // The physical disk numbers in the disk layer's order.
  virtual std::vector<int64_t> _physical_disks();
  // Every volume of this machine, an unmounted one made reachable first.
  virtual std::vector<bmr::local_volume_s> _local_volumes();
  // The device-and-driver library: beside the program, by absolute path.
  virtual std::string _devinject_path() const;
  // A volume's free bytes.
  virtual uint64_t _volume_free_bytes(const std::u16string& name);
  // Error state 3 with the volume map's failure text.
  void _fail_volume_map();
  // The local disk that holds the restored system volume; -1 when none.
  virtual int32_t _system_disk_index() const;
  // The engine's program folder (host path).
  virtual std::string _program_folder() const;
  // This machine's platform for its services: VMware 2, Hyper-V 0, Xen 3, else 5.
  virtual int32_t _this_machine_platform();
  virtual bool _update_boot(const std::u16string& windows_dir);
  bool _disable_pvscsi_disk_driver(const std::u16string& windows_dir);
  bool _clean_uefi_nvram(const std::u16string& path);
  bool _is_hyperv_vm();
  void _active_hyperv_bcd(bool& succeeded);
  bool _driver_injection(const std::vector<std::u16string>& folders, const std::u16string& windows_dir);
  std::u16string _restored_windows_dir(const std::u16string& given) const;
  // The SYSTEM hive's edit: the helper service enabled, or (pvscsi) the
  // "rhelscsi" driver's devices not enumerated.
  bool _offline_system_edit(const std::u16string& windows_dir, bool pvscsi);

 private:
  struct pool_entry_s {
    int64_t disk = 0, extent = 0;
    uint64_t needed = 0;
  };
  bool _init_local_disk_with_indexes(const std::vector<int64_t>& disks);
  std::vector<size_t> _retrieve_source_disk_infomation(const p2v::vsystem_info& source);
  bool _map_only_sys_boot_volume_under_space_limit(const p2v::vsystem_info& source, bool system);
  void _place(int64_t local, const p2v::vsystem_info& source, size_t disk, size_t extent, uint64_t needed);
  bool _reset_mapping();
  void _map_pair(const p2v::vsystem_info& source, size_t disk, const int64_t* local,
                 std::map<std::u16string, pool_entry_s>& pool);
  void map_partitions_with_disk_priority(const p2v::vsystem_info& source, const std::vector<size_t>& disks,
                                         std::map<std::u16string, pool_entry_s>& pool);
  void map_partitions_with_partition_priority(const p2v::vsystem_info& source,
                                              std::map<std::u16string, pool_entry_s>& pool);
  void _updating_format_style_on_mapping(const p2v::vsystem_info& source);
  bool _mark_system_boot_partitions(const p2v::vsystem_info& source, int64_t found[4]);
  void _trace_layouts(const p2v::vsystem_info& source, const p2v::vsystem_info& local) const;
  bool _clean_disk(int64_t disk);
  bool _initialize_disk(int64_t disk, uint32_t style);
  bool _apply_disk(int64_t number, const bmr::dest_disk_layout_s& plan, const p2v::vsystem_info& source,
                   const std::string& boot_code);
  void _add_layout_volume_entry(const std::u16string& id, const std::u16string& vds_guid);
  void _set_error(const char* id, int64_t disk = -1);

  // The scenario's data file ("<working dir><key>.dat") into the disks
  // information, once.
  bool _load_data_file();

  std::u16string _last_error_text;
  std::vector<int64_t> _changed_disks;
  bool _data_loaded = false;
};

// One Windows volume of the host, opened from its name: a volume GUID path
// ("\\?\Volume{...}\"), a drive root ("C:\") or a device path
// ("\\?\GLOBALROOT\Device\HarddiskVolume<k>\"). It answers what the full-system
// work asks of a volume (names, mount points, file system, sizes, extents on
// disks, layout kind, system, boot and paging-file roles) and does the few
// raw changes it needs (lock, dismount, forced mount, whole-sector I/O).
// Facts are computed on first request and kept; nothing throws. Copies share
// the device handle and are for one thread at a time.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storage/volume_device.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/shared_handle.h"

namespace win32::file_system {

struct disk_extent_s {
  uint32_t disk_number = 0;
  uint64_t starting_offset = 0;
  uint64_t length = 0;
};

// A folder of one volume at which another is mounted.
struct nested_mount_point_s {
  std::u16string volume_name;    // the volume holding the folder
  std::u16string relative_path;  // "mnt\data\"
};

enum volume_layout_t : int {
  layout_basic = 0,
  layout_basic_other = 1,
  layout_simple = 2,
  layout_mirrored = 3,
  layout_spanned = 4,
  layout_striped = 5,
  layout_raid5 = 6,
  layout_unknown = 7,
};

// File-system type codes of file_system_type.
enum volume_fs_type_t : int {
  fs_unknown = 0,
  fs_raw = 1,
  fs_fat = 2,
  fs_fat32 = 3,
  fs_ntfs = 4,
  fs_cdfs = 5,
  fs_udf = 6,
  fs_refs = 9,
};

class volume {
 public:
  // open_flags 1 opens for reading and writing (unbuffered, write-through).
  volume(const std::u16string& name, uint32_t open_flags);
  volume(const volume& other);
  volume& operator=(const volume&) = delete;
  ~volume();

  void open_volume();
  const shared_handle& handle() const { return _handle; }
  bool lock_volume();
  bool unlock_volume();
  bool locked() const { return _locked; }
  bool dismount();
  bool is_mounted();
  bool read_at(uint64_t offset, std::vector<uint8_t>& buffer, uint32_t count);
  bool read_from_start(std::vector<uint8_t>& buffer);
  bool read_boot_sector(std::vector<uint8_t>& buffer);
  bool write_at(uint64_t offset, uint32_t count, const uint8_t* data);
  bool write_buffer_at(uint64_t offset, const std::vector<uint8_t>& buffer);
  bool write_boot_sector(const std::vector<uint8_t>& buffer);

  const std::u16string& name() const { return _name; }
  std::u16string volume_guid_from_name() const;
  std::u16string nt_device_name();
  bool find_drive_path();
  std::u16string drive_path();
  std::vector<std::u16string> mount_points();
  std::vector<nested_mount_point_s> nested_mount_points() const;
  std::vector<std::u16string> nested_mount_point_paths() const;
  static volume volume_at_nested_mount_point(const nested_mount_point_s& point);
  static bool remove_nested_mount_point(const nested_mount_point_s& point);
  bool mount_at(const std::u16string& folder) const;
  static bool delete_mount_point(const char16_t* folder);
  static std::u16string get_volume_name_for_mount_point(const std::u16string& mount_point);

  void query_information();
  bool information_available();
  std::u16string file_system_name();
  std::u16string label();
  bool set_label(const std::u16string& label);
  bool clear_label();
  int file_system_type();
  bool has_file_system_flags(uint32_t flags);
  uint64_t sector_size();
  uint64_t cluster_size();
  void get_volume_size();
  uint64_t capacity();
  uint64_t total_free_size();
  uint64_t free_size_for_caller();

  int drive_type();
  std::u16string drive_type_name();
  std::vector<disk_extent_s> disk_extent();
  std::vector<uint64_t> disk_numbers();
  uint64_t fist_disk_offset(int disk_number);
  int layout_kind();
  int cached_layout_kind();
  bool is_basic();
  // The volume offset of a disk offset; 0 when the call fails.
  uint64_t physical_to_logical(uint32_t disk_number, uint64_t disk_offset);
  // The (disk number, disk offset) of a volume offset; none when the call fails.
  std::vector<std::pair<uint32_t, uint64_t>> logical_to_physical(uint64_t volume_offset);

  bool is_system_volume();
  bool is_boot_volume();
  bool has_paging_file();
  const std::u16string& paging_file_path() const { return _paging_file_path; }
  bool query_vds_flags(uint32_t* flags);
  bool ensure_mounted();

  // Partition facts, from the first extent's disk: 0 unknown, 1 MBR, 2 GPT.
  int partition_style();
  // The volume starts a GPT partition of the EFI system (recovery) type; its
  // partition id in braces into id.
  bool is_uefi_partiton(std::u16string& id);
  bool is_winre_partiton(std::u16string& id);
  bool is_dynamic();
  // IOCTL_DISK_SET_PARTITION_INFO_EX on a volume opened read-write.
  bool set_partition_type(const plat::storage::SET_PARTITION_INFORMATION_EX& info);

  // Cluster bitmaps, volume images and boot-sector repair
  // (system_wrappers/volume_image.h).
  class bitmap;
  class filtered_bitmap;
  // The byte offset of a FAT volume's first data cluster; 0 for NTFS and
  // unknown file systems. data_area_offset keeps a result other than 0.
  uint64_t compute_data_area_offset();
  uint64_t data_area_offset();
  static bool save_volume_to_file(const std::u16string& volume_name, const std::u16string& file_path);
  static bool load_volume_from_file(const std::u16string& volume_name, const std::u16string& file_path);
  static bool get_hidden_and_total_sectors(volume& v, uint32_t* hidden_sectors, uint64_t* total_sectors);
  static bool update_boot_sector_chs(volume& v);
  static bool extend_volume(volume& v, uint64_t new_total_sectors);

 private:
  void image_file_system();

  std::u16string _name;
  uint32_t _open_flags = 0;
  shared_handle _handle;
  std::u16string _drive_path;
  std::vector<std::u16string> _mount_paths;
  std::u16string _nt_device_name;
  int _drive_type = 6;
  uint64_t _fat_data_offset = 0;
  uint64_t _sector_size = 0, _cluster_size = 0;
  uint64_t _total_size = 0, _total_free = 0, _free_for_caller = 0;
  bool _info_valid = false;
  std::u16string _fs_name, _label;
  uint32_t _fs_flags = 0, _serial = 0, _max_component = 0;
  int _layout = layout_unknown;
  bool _boot_known = false, _system_known = false, _paging_known = false;
  uint32_t _vds_flags = 0;
  bool _is_boot = false, _is_system = false, _has_paging = false;
  std::u16string _paging_file_path;
  bool _locked = false;
};

// The identity of an MBR volume the system keeps in "MountedDevices": the
// disk signature (4 bytes at 440 of sector 0) and the first extent's offset.
inline constexpr size_t mbr_identity_size = 12;
bool mbr_signature_and_offset(volume& v, uint8_t identity[mbr_identity_size]);
// Gives the GPT partition of that id on the disk the new type, retrying while
// its volume cannot be opened; old_type (when given) receives the type it had.
bool convert_gpt_partition(uint32_t disk, const std::u16string& volume_name, const std::u16string& partition_id,
                           const GUID& new_type, GUID* old_type);
inline constexpr int convert_tries = 120;
inline constexpr uint32_t convert_pause_ms = 500;
// Device names ("\Device\HarddiskVolume<n>", n below 3000) of the volumes on a disk.
bool harddisk_volumes_on_disk(uint32_t disk, std::vector<std::u16string>& devices);
// The EFI system partition of a disk: its device path appended to path, its id into id.
bool find_uefi_partition_on_disk(uint32_t disk, std::u16string& path, std::u16string& id);
// The fixed volumes of a disk, its EFI system partition once, in on-disk order.
bool volumes_on_disk(uint32_t disk, std::vector<std::u16string>& names);

// One run of a file's clusters: lcn -1 for a run without clusters on disk.
struct retrieval_run_s {
  uint64_t vcn = 0;
  uint64_t count = 0;
  int64_t lcn = -1;
};
// FSCTL_GET_RETRIEVAL_POINTERS on an open file (a descriptor): the file's
// cluster runs on its volume; empty when they cannot be read.
std::vector<retrieval_run_s> get_retrieval_pointers(int file);
// The clusters a file holds on disk; 0 for a null path or a file that cannot be opened.
uint64_t allocated_clusters_of_file(const char16_t* path);

// The configured paging files ("PagingFiles", or "ExistingPageFiles" when
// Windows manages them), each a path possibly followed by sizes.
std::vector<std::u16string> get_paging_files();
// The elements of a multi-string: cut at each NUL, ended by an empty element
// or by the last NUL (what follows it is dropped).
std::vector<std::u16string> split_multi_string(const std::u16string& text);

}  // namespace win32::file_system

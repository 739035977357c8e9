// One physical disk of the host, opened as the raw device
// "\\?\PhysicalDrive<n>": its geometry, partition layout and sector 0 (boot
// code, signature, partition table), a new layout, the active partition's CHS
// addresses and the offline attribute. Nothing throws: failures trace and give
// false or an empty result. One thread uses a disk at a time; copies share the
// device handle and copy the buffers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage/disk_ioctl.h"
#include "system_wrappers/shared_handle.h"

namespace win32 {

using plat::storage::DISK_GEOMETRY_EX;
using plat::storage::DRIVE_LAYOUT_INFORMATION_EX;
using plat::storage::PARTITION_INFORMATION_EX;

enum disk_drive_type_t : uint32_t {
  disk_fixed = 0,
  disk_cdrom = 1,
  disk_remote = 2,
  disk_removable = 3,
  disk_ramdisk = 4,
  disk_unknown = 5,
  disk_invalid = 6,
};

enum disk_partition_style_t : uint32_t {
  disk_style_mbr = 0,
  disk_style_gpt = 1,
  disk_style_raw = 2,
  disk_style_other = 3,
};

// Sector 0 as the class reads it.
inline constexpr size_t mbr_boot_code_size = 440;
inline constexpr size_t mbr_signature_offset = 440;
inline constexpr size_t mbr_partition_table_offset = 446;
inline constexpr size_t mbr_size = 512;

class disk {
 public:
  // mode 1 opens for reading and writing, 0 for reading only.
  disk(int64_t number, uint32_t mode);

  bool open_failed() const { return _open_failed != 0; }
  int64_t number() const { return _number; }
  const std::u16string& path() const { return _path; }

  disk_drive_type_t drive_type();
  const char16_t* drive_type_name();

  bool get_geometry();
  uint64_t size();
  int64_t cylinders();
  uint32_t tracks_per_cylinder();
  uint32_t sectors_per_track();
  uint32_t bytes_per_sector();

  uint32_t partition_style();
  bool is_mbr();
  bool is_gpt();
  std::vector<PARTITION_INFORMATION_EX> get_partitions();
  bool is_dynamic();
  std::u16string gpt_disk_id();
  std::vector<uint8_t> get_layout_bytes();
  // Both forms copy the layout into the disk's buffer before writing it.
  bool set_layout(const std::vector<uint8_t>& layout);
  bool set_layout(const DRIVE_LAYOUT_INFORMATION_EX* layout, uint32_t size);
  bool delete_layout();
  bool is_writable();

  bool read(uint64_t offset, void* buffer, uint32_t count);
  bool write(uint64_t offset, const void* buffer, uint32_t count);

  std::vector<uint8_t> read_mbr();
  // Eight lower-case hexadecimal digits of the bytes at 440 in disk order;
  // the four bytes into `bytes` when given. Empty when sector 0 is unread.
  std::u16string get_disk_signature(uint8_t* bytes = nullptr);
  uint32_t get_signature_value();
  // A text of exactly eight hexadecimal digits, else false and nothing written.
  bool set_disk_signature(const std::u16string& signature);
  // At least one sector of bytes, else false.
  bool set_mbr(const std::vector<uint8_t>& sector);
  bool set_boot_code(const std::vector<uint8_t>& code);
  bool set_boot_code_and_signature(const std::vector<uint8_t>& code, const std::u16string& signature);
  bool has_boot_signature();
  bool update_active_partition_table_chs();
  bool update_disk_properties();
  bool is_online();
  bool online();

 private:
  void _open();
  bool _get_geometry();
  void _get_layout();
  bool _set_layout(uint32_t size);
  bool _control(uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size);
  bool _sector0();
  bool _write_sector0(const char* who);
  const DRIVE_LAYOUT_INFORMATION_EX* _layout_head() const;

  uint32_t _open_failed = 0;
  uint32_t _mode = 0;
  disk_drive_type_t _drive_type = disk_invalid;
  shared_handle _handle;
  int64_t _number = -1;
  std::u16string _path;
  bool _layout_loaded = false;
  bool _geometry_loaded = false;
  DISK_GEOMETRY_EX _geometry{};
  std::vector<uint8_t> _layout;  // DRIVE_LAYOUT_INFORMATION_EX, empty until read
  std::vector<uint8_t> _mbr;
  bool _refresh = false;
};

// The text of an MBR partition's type byte.
const char16_t* partition_type_name(const PARTITION_INFORMATION_EX& partition);
// A CHS address in its three bytes (head; sector in bits 0-5 with cylinder
// bits 8-9 on top; cylinder bits 0-7) and back.
void pack_chs(uint32_t head, uint32_t sector, uint32_t cylinder, uint8_t chs[3]);
void unpack_chs(const uint8_t chs[3], uint32_t* head, uint32_t* sector, uint32_t* cylinder);

}  // namespace win32

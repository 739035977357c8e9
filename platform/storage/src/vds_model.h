// The disks, partitions and volumes the Virtual Disk Service stand-in shows:
// read anew on every call from the disk images, the drive table and the storage
// state under the host root (vds.cfg, vol/<id>.state, the partition tables).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "disk_model.h"
#include "platform/com.h"
#include "storage/disk_ioctl.h"
#include "storage/vds.h"

namespace plat::vds::detail {

using com::guid_s;

inline constexpr guid_s basic_provider_id = {0x4a3e2b10, 0x1d2c, 0x4b5a, {0x9e, 0x01, 0, 0, 0, 0, 0, 1}};
inline constexpr guid_s dynamic_provider_id = {0x4a3e2b10, 0x1d2c, 0x4b5a, {0x9e, 0x01, 0, 0, 0, 0, 0, 2}};
inline constexpr guid_s provider_version_id = {0x4a3e2b11, 0x1d2c, 0x4b5a, {0x9e, 0x01, 0, 0, 0, 0, 0, 1}};
inline constexpr guid_s basic_data_type = {
    0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
inline constexpr guid_s efi_system_type = {
    0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
inline constexpr guid_s recovery_type = {0xde94bba4, 0x06d1, 0x4d40, {0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac}};
inline constexpr uint32_t dynamic_pack_number = 0xffffffffu;
inline constexpr uint32_t foreign_pack_number = 0xfffffffeu;  // the disks of "pack = foreign"
inline constexpr guid_s second_dynamic_provider_id = {0x4a3e2b10, 0x1d2c, 0x4b5a, {0x9e, 0x01, 0, 0, 0, 0, 0, 3}};
struct partition_s {
  uint32_t number = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t mbr_type = 0;
  bool boot = false;
  guid_s gpt_type;
  guid_s gpt_id;
  uint64_t gpt_attributes = 0;
  char16_t gpt_name[36] = {};
  bool data = false;  // a volume of its own
};

// Everything the service tells of a disk, read anew through the device calls.
struct disk_s {
  uint64_t number = 0;
  bool present = false;
  uint64_t size = 0;
  uint32_t bytes_per_sector = 512, sectors_per_track = 63, heads = 255;
  uint32_t style = VDS_PST_UNKNOWN;
  uint32_t signature = 0;
  guid_s disk_guid;
  std::vector<partition_s> partitions;
  uint64_t usable_first = 0, usable_end = 0;  // where partitions may lie
  bool offline = false, read_only_flag = false, current_read_only = false, clustered = false, dynamic = false;
  bool foreign = false;  // in the dynamic pack of another machine
  uint32_t device_type = FILE_DEVICE_DISK, media_type = storage::FixedMedia, bus_type = 0;
  std::string friendly_name;
  std::string image;
  bool raw = false;  // a raw-volume image: its volume keeps the drive's GUID name
  guid_s raw_guid;
  uint32_t pack() const { return foreign ? foreign_pack_number : dynamic ? dynamic_pack_number : uint32_t(number); }
  bool allocated() const { return dynamic || foreign || style != VDS_PST_UNKNOWN; }
  bool in_dynamic_provider() const { return dynamic || foreign; }
};

struct range_s {
  uint64_t offset = 0, length = 0;
  bool inside = false;  // within an extended partition
};

struct layout_s {
  storage::DRIVE_LAYOUT_INFORMATION_EX head{};
  std::vector<storage::PARTITION_INFORMATION_EX> entries;
};

// An object id of the stand-in's own: a tag and a number.
guid_s tagged_id(uint32_t tag, uint64_t n);
std::string id_text(const guid_s& g);
guid_s from_win(const storage::win_guid_s& w);
std::u16string widen(std::string_view s);
std::string narrow(const char16_t* s);
std::string vds_file();
std::map<std::string, std::string> vds_settings();
long number_of(const std::map<std::string, std::string>& s, const char* key, long fallback = 0);
// The HRESULT faults.cfg scripts for a method ("vds.<method>"), 0 for none.
HRESULT fault(const char* method);
// One of the failures "<key> = <hr> <count>" scripts (load_fail, loader_fail),
// counted down in the file.
HRESULT take_counted_failure(const char* key);
std::u16string drive_path(uint64_t n);
disk_s read_disk(uint64_t n);
std::vector<disk_s> all_disks();
// The stable id of a partition's volume.
guid_s volume_id(const disk_s& d, const partition_s& p);
// The number k of "\\?\GLOBALROOT\Device\HarddiskVolume<k>", given on first sight and kept.
uint32_t volume_number(const guid_s& id);
std::string volume_state_path(const guid_s& id);
std::string volume_backing_dir(const guid_s& id);
bool mount_attached_volume(const guid_s& id);
std::string volume_guid_name(const guid_s& id);
bool volume_flag(const guid_s& id, const char* key);
bool set_volume_setting(const guid_s& id, const char* key, const std::string& value);
bool set_volume_flag(const guid_s& id, const char* key, bool on);
// The volume in the host's drive table on its backing folder, as a mount point needs it;
// a host disk's FAT volume made known for the first time starts with its file system's files.
bool make_volume_known(const guid_s& id);
// The facts of the file system whose boot sector lies at the offset of a disk's
// image: 1, 0 for none recognised there, -1 for an image that does not open.
int boot_sector_facts(const std::string& image, uint64_t offset, file_system_facts_s* f);
// A FAT volume of one of the host's own disk files (mount_host_ntfs): its partition.
bool host_fat_volume(const guid_s& id, storage::model_volume_s* out);
// Writes such a volume's backing folder into its file system (storage/vds.h):
// 0, or a Windows error; 0 at once for any other volume or one never made known.
uint32_t write_back_fat_volume(const guid_s& id);
// Empties such a volume's backing folder, as a format empties its file system
// (true at once for a volume never made known).
bool empty_fat_volume_folder(const guid_s& id);
// The partition of a volume, found anew: false once it is gone.
bool find_volume(const guid_s& id, disk_s* disk, partition_s* part);
// A volume storage/dynamic.cfg puts on the dynamic pack (disk_model.h).
bool find_dynamic_volume(const guid_s& id, storage::model_volume_s* out);
bool is_container(uint8_t mbr_type);
// Rewrites the "pack" line of disk<n>.cfg (a migrated disk's new pack).
bool set_disk_pack(uint64_t n, const std::string& pack);

// A line of the call journal, when vds.cfg asks for one.
void journal(const std::string& line);
std::string disk_tag(uint64_t n);
// The gaps of [from, to) between the taken ranges, each begun `lead` bytes after what precedes it.
void gaps(uint64_t from, uint64_t to, std::vector<range_s> taken, uint64_t lead, bool inside,
          std::vector<range_s>* out);
// Where a new partition may go, in disk order.
std::vector<range_s> free_ranges(const disk_s& d);
HRESULT last_hresult();
HRESULT read_layout(uint64_t n, layout_s* out);
HRESULT write_layout(uint64_t n, layout_s l);
bool used_entry(const layout_s& l, const storage::PARTITION_INFORMATION_EX& e);
// The table's entry at an offset, null when none starts there.
storage::PARTITION_INFORMATION_EX* entry_at(layout_s& l, uint64_t offset);
// The MBR type byte a new file system gives its partition, as a format on
// Windows sets it (NTFS 0x07, FAT32 0x0B, FAT 0x06); GPT and containers keep theirs.
HRESULT set_partition_type_for(uint64_t n, uint64_t offset, uint32_t file_system);
// A volume that goes takes its access paths and its state along: no drive
// letter or folder keeps leading into its backing folder, and a partition made
// later at the same place starts as a new volume.
void drop_access_paths(const guid_s& id);
HRESULT delete_partition_at(uint64_t n, uint64_t offset);
// The first and last MiB zeroed: the tables go and the disk is raw.
HRESULT clean_disk_bytes(const disk_s& d);
uint64_t random_bits();
VDS_PARTITION_PROP partition_prop(const disk_s& d, const partition_s& p);

}  // namespace plat::vds::detail

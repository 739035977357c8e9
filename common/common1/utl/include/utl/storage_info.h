// The host's physical disks ("\\.\PhysicalDrive<n>") as records: layout,
// SCSI address, adapter, attributes, cluster state and the directories that
// led to each; disks set online or offline, and handed to or taken from the
// failover cluster's disk driver.
//
//   storage_info_n::disk_list_c disks;
//   storage_info_n::get_disks_of_path("F:/data", disks);
//   for (auto* d = disks.first(); d; d = disks.next()) d->to_xml(item);
//
// A disk that cannot be described (a RAW disk among them) is left out of
// every list. Nothing here writes a message: results tell.
#pragma once
#include <cstddef>
#include <cstdint>

#include "utl/stream.h"
#include "utl/typed_list.h"

class string_list_c;
class xml_item_c;

namespace storage_info_n {

inline constexpr uint32_t style_mbr = 0;
inline constexpr uint32_t style_gpt = 1;

struct dir_info_s {
  utl_stream_c dir_path;
  utl_stream_c mount_path;  // the mount point holding the directory ("F:\", "C:\mnt\data\")
  bool is_full_match = false;  // the directory itself exists, rather than its parent
};

// Owning lists: clearing deletes the records, the last first.
template <class T>
class owning_list_ct : public ptr_list_ct<T> {
 public:
  ~owning_list_ct() override { this->remove_all(); }
  void clear() override { this->remove_all(); }
};
using dir_list_c = owning_list_ct<dir_info_s>;

struct scsi_address_s {
  uint32_t length = 0;
  uint8_t port = 0, path = 0, target = 0, lun = 0;
  // port, path << 8, target << 16, lun << 24
  uint32_t packed() const;
};

struct disk_s {
  virtual ~disk_s() = default;

  uint32_t disk_num = 0;
  scsi_address_s scsi_addr;
  uint32_t partition_style = style_mbr;
  uint32_t bus_type = 0;
  bool include_windows_dir = false;
  bool cluster_capable = false;
  bool already_clustered = false;
  bool is_online = false;
  uint64_t attributes = 0;
  uint64_t length = 0;
  dir_list_c dir_infos;
  // MBR: the 32-bit signature in the first 4 bytes; GPT: the disk GUID.
  uint8_t sig[16] = {};

  bool attributes_clear() const { return attributes == 0; }
  // Fills item with the record's values and a "dir_infomations" child; true.
  bool to_xml(xml_item_c* item) const;
  // Reads them back (values that do not read stay 0); true.
  bool from_xml(const xml_item_c* item);
};
using disk_list_c = owning_list_ct<disk_s>;

// The owner the engine sets on disks and names to the cluster disk driver.
extern const uint8_t owner_guid[16];

bool get_disk_info(uint32_t disk_number, disk_s& disk);
bool enum_disks(disk_list_c& list, bool offline_only);
// The disks whose attributes are not 0, marked not online.
bool enum_offline_disks(disk_list_c& list);
// The disks holding the volume of path's nearest existing directory, marked
// online and carrying path; false when no directory or volume is found.
bool get_disks_of_path(const char* path, disk_list_c& list);
// The signature texts of the disks under the volumes mounted on path's
// ancestors (not path itself), each once.
void get_depended_disk_sigids(const char* path, string_list_c& list);
// GPT: the GUID with braces ("{...}", upper case); MBR: the signature in decimal.
bool get_disk_sig_text(const disk_s& disk, utl_stream_c& text);
// The disk number of a signature text (case does not matter), -1 when none.
int find_disk_by_sig(const char* sig_text);

// 0 when the attributes read back as set, -1 when they differ, else the
// Windows error of the failed call.
int set_disk_attributes(uint32_t disk_number, uint64_t attributes, bool relinquish);
int online_disk(uint32_t disk_number);
int offline_disk(uint32_t disk_number);
int online_disk_by_sig(const char* sig_text);
int offline_disk_by_sig(const char* sig_text);
// Through the cluster disk driver; -1 without the driver or the disk, else as
// set_disk_attributes (a detach gives up the engine's ownership).
int clusdisk_attach(const char* sig_text);
int clusdisk_detach(const char* sig_text);

// The STORAGE_DEVICE_NUMBER (12 bytes) of the volume holding path, and the
// volume's GUID (16 bytes, zero when its name holds none).
bool get_volume_device_number(const char* path, uint8_t device_number[12], uint8_t guid[16]);

// The disk list of the topology survey: the offline or read-only disks appended.
inline bool add_offline_disks(disk_list_c& list) { return enum_offline_disks(list); }

}  // namespace storage_info_n

// The names the management commands use for the same operations.
namespace file_system_info_n {
inline bool get_path_disks(const char* path, storage_info_n::disk_list_c& list) {
  return storage_info_n::get_disks_of_path(path, list);
}
inline void get_depended_disk_signatures(const char* path, string_list_c& list) {
  storage_info_n::get_depended_disk_sigids(path, list);
}
// 0 on success.
inline int attach_cluster_disk(const char* sig_text, bool attach) {
  return attach ? storage_info_n::clusdisk_attach(sig_text) : storage_info_n::clusdisk_detach(sig_text);
}
inline int offline_disk(const char* sig_text) { return storage_info_n::offline_disk_by_sig(sig_text); }
}  // namespace file_system_info_n

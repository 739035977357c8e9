// What the device calls and the controls share: a descriptor's disk and its
// settings. Nothing is kept between calls: every call reads the files anew.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

namespace plat::storage {

struct disk_model_s {
  uint64_t number = 0;
  std::string image;  // host path of disk<n>.img
  std::string dir;    // the storage folder holding it
  std::map<std::string, std::string> settings;
  uint64_t size = 0;
  uint32_t bytes_per_sector = 512;
  uint32_t heads = 255;
  uint32_t sectors_per_track = 63;
  bool writable_descriptor = false;
  // A raw-volume image (raw_disks below): its one partition is the whole image.
  bool raw = false;
  com::guid_s raw_guid;
};

// The raw-volume images of the host's drive table (platform/volumes.h,
// <host root>/rawvol/<C or volume{...}>.img) as disks of the model: one
// partition, the whole image, no table written into it; its volume keeps the
// drive's or volume's GUID name. Disk numbers are given on first sight, past
// every disk image and number given before, and kept in storage/raw_disks.cfg
// ("<image file> = <n>"); a number a disk image takes later is given anew.
struct raw_disk_s {
  uint64_t number = 0;
  std::string image;  // host path
  com::guid_s guid;
  uint32_t bytes_per_sector = 512;
  uint64_t device = 0, inode = 0;  // the image file's identity
};
std::vector<raw_disk_s> raw_disks();
bool raw_disk_of_number(uint64_t number, raw_disk_s* out);
// The raw disk of an open file (the same file whatever path reached it).
bool raw_disk_of_file(uint64_t device, uint64_t inode, raw_disk_s* out);

// A volume of the model: a data partition of a basic disk (also a GPT EFI
// system or recovery partition), named as the Virtual Disk Service names it
// (storage/vds.h).
struct model_volume_s {
  com::guid_s guid;
  std::string id;       // "{...}", upper case
  uint32_t number = 0;  // k of \Device\HarddiskVolume<k>
  uint64_t disk = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t bytes_per_sector = 512;
  std::string image;
  bool raw = false;  // a raw-volume image (raw_disks below)
  // A volume of a dynamic pack: its length and the extents after the first
  // (disk, offset, length above); its bytes are not reached through it.
  uint64_t size = 0;
  struct extent_s {
    uint64_t disk, offset, length;
  };
  std::vector<extent_s> more;
};
// Every volume of the online disks, in disk and partition order, then the
// volumes storage/dynamic.cfg describes on dynamic packs:
//   {id} = <length> <disk>:<offset>:<length> [<disk>:<offset>:<length> ...]
// (numbers decimal, at most 32 extents; a line that does not read so is left out).
std::vector<model_volume_s> model_volumes();
// The volume in the host's drive table (platform/volumes.h) on its backing folder.
bool make_model_volume_known(const model_volume_s& v);
// A flag of the volume's state file (vol/<id>.state), shared with the service.
bool model_volume_flag(const model_volume_s& v, const char* key);
bool set_model_volume_flag(const model_volume_s& v, const char* key, bool on);
std::string model_volume_setting(const model_volume_s& v, const char* key);
bool set_model_volume_setting(const model_volume_s& v, const char* key, const std::string& value);
// A count of the state file: its value, written back one less while above 0.
long take_model_volume_count(const model_volume_s& v, const char* key);
// A host disk's FAT volume's backing folder written into its file system
// (storage/vds.h, mount_host_ntfs): 0, or a Windows error.
uint32_t write_back_model_volume(const model_volume_s& v);

// A call of disk_device.h or disk_ioctl.h on a descriptor of open_volume.
struct volume_call_s {
  enum kind_e { seek, read, write, control } kind = control;
  int64_t distance = 0;
  uint32_t method = 0;
  int64_t position = 0;  // seek: the new position in the volume
  uint32_t count = 0;    // read, write: bounded to the volume's end
  uint32_t code = 0;
  const void* in = nullptr;
  uint32_t in_size = 0;
  void* out = nullptr;
  uint32_t out_size = 0;
  uint32_t* returned = nullptr;
  // write: the handle writes through, so the transfer is synced before it returns.
  bool write_through = false;
};
// -1 for a descriptor that is not a volume's, 0 failed (last error set),
// 1 done, 2 the disk's own transfer of call->count bytes is to follow.
int volume_call(int fd, volume_call_s* call);
void forget_volume_handle(int fd);
// FSCTL_GET_VOLUME_BITMAP and FSCTL_EXTEND_VOLUME on a volume's descriptor
// (storage/volume_bitmap.h); false with the last error set.
bool volume_bitmap_control(int fd, const model_volume_s& v, volume_call_s* call);
bool extend_volume_control(int fd, const model_volume_s& v, volume_call_s* call);

// The disk behind a descriptor of create_file; false (ERROR_INVALID_HANDLE)
// for any other descriptor.
bool model_of(int fd, disk_model_s* out);
// "key = value" lines of a file; empty when it cannot be read.
std::map<std::string, std::string> read_settings(const std::string& path);
bool setting_is_yes(const std::map<std::string, std::string>& settings, const char* key);
std::string config_path(const std::string& dir, uint64_t disk);
std::string runtime_path(const std::string& dir, uint64_t disk);
// Rewrites disk<n>.cfg with one key changed (atomically).
bool write_setting(const disk_model_s& m, const std::string& key, const std::string& value);
// The error faults.cfg names for this disk's call, 0 when none.
uint32_t injected_fault(const std::string& dir, uint64_t disk, std::string_view call);
// An attribute: set without "persist" it holds until restart(), else the .cfg's.
bool attribute_set(const disk_model_s& m, const char* key);
// The device refuses writes (its state, or the read-only attribute).
bool read_only_disk(const disk_model_s& m);
// Sets the last error and answers false.
bool fail(uint32_t error);
// IOCTL_SCSI_GET_ADDRESS of the disk (storage/disk_drivers.h).
struct SCSI_ADDRESS;
bool scsi_address(const disk_model_s& m, SCSI_ADDRESS* out);
// Writes size zero bytes at an offset of a descriptor; false on a short write.
bool zero_range(int fd, uint64_t at, uint64_t size);

}  // namespace plat::storage

// The volumes of the disk images (storage/disk_device.h) as devices. Each data
// partition of a basic disk, and each GPT EFI system or recovery partition,
// is a volume, named as the Virtual Disk Service
// names it (storage/vds.h): "\\?\Volume{id}", and
// "\\?\GLOBALROOT\Device\HarddiskVolume<k>" with k from
// <host root>/storage/volumes.cfg. A drive of the host's table is bound to a
// volume by its GUID name in volume_facts.cfg ("C: guid=Volume{id}").
// A raw-volume image of the drive table (platform/volumes.h, rawvol/*.img) is
// a volume too, on a disk of its own whose one partition is the whole image:
// its GUID name is the drive's or the table volume's (storage/raw_disks.cfg
// numbers those disks).
//
// A device name of a number the numbers file lacks is looked for only when a
// disk image or that file changed after the last walk over the disks
// (storage/volumes.scanned).
//
// CreateFileW of a volume device opens the partition's byte range of its
// image; the handle then goes to the calls of disk_device.h (positions are
// from the volume's start, a transfer never passes its end) and to
// device_io_control (disk_ioctl.h) for the volume controls below. The lock is
// one holder per host (<host root>/storage/vol/<id>.lock), refused while a
// file of any process is open beneath the volume's backing folder; a volume is
// mounted while its state file (vol/<id>.state, shared with the service)
// says "mounted = yes".
//
// faults.cfg makes a volume's call fail: "volume<k>.<call> = <error>" with
// <call> open, read, write, lock, unlock, dismount, mounted, extents, length,
// set_partition, mount (SetVolumeMountPointW), mount.<letter> (the drive
// letter only, "volume2.mount.y"). "hidden_opens = <n>" in the state file makes the next n
// opens fail with ERROR_FILE_NOT_FOUND (a volume the system is still
// bringing back), counted down in the file.
//
// Names resolve only to the images below the storage folder: no real block
// device or volume is ever opened.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/disk_ioctl.h"

namespace plat::storage {

inline constexpr uint32_t FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000u;

inline constexpr uint32_t FSCTL_LOCK_VOLUME = 0x00090018;
inline constexpr uint32_t FSCTL_UNLOCK_VOLUME = 0x0009001C;
inline constexpr uint32_t FSCTL_DISMOUNT_VOLUME = 0x00090020;
inline constexpr uint32_t FSCTL_IS_VOLUME_MOUNTED = 0x00090028;
inline constexpr uint32_t IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
inline constexpr uint32_t IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
inline constexpr uint32_t IOCTL_DISK_SET_PARTITION_INFO_EX = 0x0007C04C;
inline constexpr uint32_t IOCTL_VOLUME_PHYSICAL_TO_LOGICAL = 0x00560020;
inline constexpr uint32_t IOCTL_VOLUME_LOGICAL_TO_PHYSICAL = 0x00560024;

struct DISK_EXTENT {
  uint32_t DiskNumber;
  int64_t StartingOffset;
  int64_t ExtentLength;
};

struct VOLUME_DISK_EXTENTS {
  uint32_t NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};

struct GET_LENGTH_INFORMATION {
  int64_t Length;
};

// IOCTL_VOLUME_PHYSICAL_TO_LOGICAL: a disk offset inside one of the volume's
// extents to the volume offset (ERROR_INVALID_PARAMETER elsewhere).
struct VOLUME_PHYSICAL_OFFSET {
  uint32_t DiskNumber;
  int64_t Offset;
};
struct VOLUME_LOGICAL_OFFSET {
  int64_t LogicalOffset;
};
// IOCTL_VOLUME_LOGICAL_TO_PHYSICAL answers the disk offsets of a volume offset.
struct VOLUME_PHYSICAL_OFFSETS {
  uint32_t NumberOfPhysicalOffsets;
  VOLUME_PHYSICAL_OFFSET PhysicalOffset[1];
};
static_assert(sizeof(VOLUME_PHYSICAL_OFFSET) == 16);
static_assert(sizeof(VOLUME_PHYSICAL_OFFSETS) == 24);

// The partition under a volume given a new GPT entry (type, id, attributes,
// name), written through the disk's layout: the table and its checksums are
// rewritten. Only GPT partitions (ERROR_INVALID_PARAMETER otherwise).
struct SET_PARTITION_INFORMATION_EX {
  uint32_t PartitionStyle;
  PARTITION_INFORMATION_GPT Gpt;
};

static_assert(sizeof(DISK_EXTENT) == 24);
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);
static_assert(sizeof(SET_PARTITION_INFORMATION_EX) == 120);

// CreateFileW of a volume device ("\\?\Volume{id}", "\\.\C:", "\\?\C:",
// "\\?\GLOBALROOT\Device\HarddiskVolume<k>", no trailing backslash): a
// descriptor, or -1 with ERROR_FILE_NOT_FOUND when no volume of the model has
// the name. With FILE_FLAG_NO_BUFFERING a transfer must start and end on
// sector boundaries (ERROR_INVALID_PARAMETER otherwise); with
// FILE_FLAG_WRITE_THROUGH a write is synced to the disk before it returns.
int open_volume(std::u16string_view name, uint32_t access, uint32_t flags);
// A descriptor of open_volume (until close_handle).
bool is_volume_handle(int fd);

// A volume of the model as the system names it.
struct model_volume_name_s {
  std::string guid_name;  // "\\?\Volume{id}\"
  std::string device;     // "\Device\HarddiskVolume<k>"
  uint64_t disk = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t bytes_per_sector = 512;
};
// The model's volume of a name of the forms open_volume takes, also with a
// trailing backslash ("\\?\Volume{id}\", "C:\", "C:"); false for any other.
bool find_model_volume(std::u16string_view name, model_volume_name_s* out);
// SetVolumeLabelW of a model volume (any name form, a bound drive root too):
// kept in its state file; null clears it. ERROR_INVALID_NAME for a label of
// more than 32 characters or with a control character, '#' or '=';
// ERROR_NOT_SUPPORTED for a volume outside the model.
bool set_volume_label(std::u16string_view root, const char16_t* label);
// The label set so; empty when none.
std::string volume_label(std::u16string_view root);
// The GUID names ("\\?\Volume{id}\") of the model's volumes in disk and partition order.
std::vector<std::string> model_volume_guid_names();
// SetVolumeMountPointW (platform/volumes.h): a volume of the model enters the
// host's drive table on its backing folder first, as the service's
// AddAccessPath puts it there.
bool set_volume_mount_point(std::u16string_view mount_point, std::u16string_view volume_name);

}  // namespace plat::storage

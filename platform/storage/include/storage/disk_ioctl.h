// The disk I/O controls of DeviceIoControl on a "\\?\PhysicalDrive<n>"
// descriptor (storage/disk_device.h), with the Windows structures laid out as
// on x64 (sizes checked below). Partition tables are real MBR (with extended
// and logical partitions) and GPT tables, read and written with libfdisk.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::storage {

inline constexpr uint32_t IOCTL_DISK_IS_WRITABLE = 0x00070024;
inline constexpr uint32_t IOCTL_DISK_SET_DRIVE_LAYOUT = 0x0007C010;  // the old, MBR-only form
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_LAYOUT_EX = 0x00070050;
inline constexpr uint32_t IOCTL_DISK_SET_DRIVE_LAYOUT_EX = 0x0007C054;
inline constexpr uint32_t IOCTL_DISK_CREATE_DISK = 0x0007C058;
inline constexpr uint32_t IOCTL_DISK_GET_DRIVE_GEOMETRY_EX = 0x000700A0;
inline constexpr uint32_t IOCTL_DISK_GET_DISK_ATTRIBUTES = 0x000700F0;
inline constexpr uint32_t IOCTL_DISK_SET_DISK_ATTRIBUTES = 0x0007C0F4;
inline constexpr uint32_t IOCTL_DISK_DELETE_DRIVE_LAYOUT = 0x0007C100;
inline constexpr uint32_t IOCTL_DISK_UPDATE_PROPERTIES = 0x00070140;

inline constexpr uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr uint32_t PARTITION_STYLE_GPT = 1;
inline constexpr uint32_t PARTITION_STYLE_RAW = 2;

inline constexpr uint32_t FixedMedia = 12;
inline constexpr uint32_t RemovableMedia = 11;

inline constexpr uint64_t DISK_ATTRIBUTE_OFFLINE = 0x1;
inline constexpr uint64_t DISK_ATTRIBUTE_READ_ONLY = 0x2;

// A GUID in its Windows memory layout.
struct win_guid_s {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

struct DISK_GEOMETRY {
  int64_t Cylinders;
  uint32_t MediaType;
  uint32_t TracksPerCylinder;
  uint32_t SectorsPerTrack;
  uint32_t BytesPerSector;
};

struct DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  int64_t DiskSize;
  uint8_t Data[1];
};

struct PARTITION_INFORMATION_MBR {
  uint8_t PartitionType;
  uint8_t BootIndicator;
  uint8_t RecognizedPartition;
  uint32_t HiddenSectors;
  win_guid_s PartitionId;
};

struct PARTITION_INFORMATION_GPT {
  win_guid_s PartitionType;
  win_guid_s PartitionId;
  uint64_t Attributes;
  char16_t Name[36];
};

struct PARTITION_INFORMATION_EX {
  uint32_t PartitionStyle;
  int64_t StartingOffset;
  int64_t PartitionLength;
  uint32_t PartitionNumber;
  uint8_t RewritePartition;
  uint8_t IsServicePartition;
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};

struct DRIVE_LAYOUT_INFORMATION_MBR {
  uint32_t Signature;
  uint32_t CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
  win_guid_s DiskId;
  int64_t StartingUsableOffset;
  int64_t UsableLength;
  uint32_t MaxPartitionCount;
};

struct DRIVE_LAYOUT_INFORMATION_EX {
  uint32_t PartitionStyle;
  uint32_t PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  PARTITION_INFORMATION_EX PartitionEntry[1];
};

// The old layout form: MBR entries only, the table's unused entries of type 0.
struct PARTITION_INFORMATION {
  int64_t StartingOffset;
  int64_t PartitionLength;
  uint32_t HiddenSectors;
  uint32_t PartitionNumber;
  uint8_t PartitionType;
  uint8_t BootIndicator;
  uint8_t RecognizedPartition;
  uint8_t RewritePartition;
};

struct DRIVE_LAYOUT_INFORMATION {
  uint32_t PartitionCount;
  uint32_t Signature;
  PARTITION_INFORMATION PartitionEntry[1];
};

struct CREATE_DISK_MBR {
  uint32_t Signature;
};

struct CREATE_DISK_GPT {
  win_guid_s DiskId;
  uint32_t MaxPartitionCount;
};

struct CREATE_DISK {
  uint32_t PartitionStyle;
  union {
    CREATE_DISK_MBR Mbr;
    CREATE_DISK_GPT Gpt;
  };
};

struct GET_DISK_ATTRIBUTES {
  uint32_t Version;
  uint32_t Reserved1;
  uint64_t Attributes;
};

struct SET_DISK_ATTRIBUTES {
  uint32_t Version;
  uint8_t Persist;
  uint8_t Reserved1[3];
  uint64_t Attributes;
  uint64_t AttributesMask;
  uint32_t Reserved2[4];
};

static_assert(sizeof(win_guid_s) == 16);
static_assert(sizeof(DISK_GEOMETRY_EX) == 40);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192);
static_assert(sizeof(CREATE_DISK) == 24);
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16);
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);

// Bytes of a layout with n entries.
inline constexpr size_t drive_layout_size(uint32_t n) {
  return offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + size_t(n) * sizeof(PARTITION_INFORMATION_EX);
}

// DeviceIoControl: false with the last error (ERROR_INSUFFICIENT_BUFFER 122
// while an output is short, ERROR_INVALID_FUNCTION for an unknown control).
bool device_io_control(int fd, uint32_t code, const void* in, uint32_t in_size, void* out, uint32_t out_size,
                       uint32_t* returned);

// The layout the control would answer for an image's bytes (the fuzz target's
// entry): false when the table cannot be read.
bool read_layout_of_file(const char* image_path, uint32_t bytes_per_sector, void* out, uint32_t out_size,
                         uint32_t* returned);

}  // namespace plat::storage

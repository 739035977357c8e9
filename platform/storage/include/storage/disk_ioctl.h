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
inline constexpr uint32_t IOCTL_SCSI_GET_ADDRESS = 0x00041018;
inline constexpr uint32_t IOCTL_SCSI_MINIPORT = 0x0004D008;
inline constexpr uint32_t IOCTL_STORAGE_QUERY_PROPERTY = 0x002D1400;
inline constexpr uint32_t IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
// Succeeds on a disk (or a volume of one) that the failover cluster holds.
inline constexpr uint32_t IOCTL_VOLUME_IS_CLUSTERED = 0x00560030;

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

// Owner: who holds the disk (kept in disk<n>.cfg "owner" when not zero);
// RelinquishOwnership gives it up.
struct SET_DISK_ATTRIBUTES {
  uint32_t Version;
  uint8_t Persist;
  uint8_t RelinquishOwnership;
  uint8_t Reserved1[2];
  uint64_t Attributes;
  uint64_t AttributesMask;
  win_guid_s Owner;
};

struct SCSI_ADDRESS {
  uint32_t Length;
  uint8_t PortNumber;
  uint8_t PathId;
  uint8_t TargetId;
  uint8_t Lun;
};

inline constexpr uint32_t StorageDeviceProperty = 0;
inline constexpr uint32_t StorageAdapterProperty = 1;
inline constexpr uint32_t PropertyStandardQuery = 0;

struct STORAGE_PROPERTY_QUERY {
  uint32_t PropertyId;
  uint32_t QueryType;
  uint8_t AdditionalParameters[4];
};

struct STORAGE_ADAPTER_DESCRIPTOR {
  uint32_t Version;
  uint32_t Size;
  uint32_t MaximumTransferLength;
  uint32_t MaximumPhysicalPages;
  uint32_t AlignmentMask;
  uint8_t AdapterUsesPio;
  uint8_t AdapterScansDown;
  uint8_t CommandQueueing;
  uint8_t AcceleratedTransfer;
  uint8_t BusType;
  uint8_t Reserved[3];
  uint16_t BusMajorVersion;
  uint16_t BusMinorVersion;
};

inline constexpr uint32_t FILE_DEVICE_CD_ROM = 2;
inline constexpr uint32_t FILE_DEVICE_DISK = 7;
struct STORAGE_DEVICE_NUMBER {
  uint32_t DeviceType;
  uint32_t DeviceNumber;
  uint32_t PartitionNumber;
};

// The header of an IOCTL_SCSI_MINIPORT request.
struct SRB_IO_CONTROL {
  uint32_t HeaderLength;
  uint8_t Signature[8];
  uint32_t Timeout;
  uint32_t ControlCode;
  uint32_t ReturnCode;
  uint32_t Length;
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
static_assert(sizeof(SCSI_ADDRESS) == 8);
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == 24 && sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
static_assert(sizeof(SRB_IO_CONTROL) == 28);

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

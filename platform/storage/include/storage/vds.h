// The host's Virtual Disk Service over the disks of storage/disk_device.h:
// the SDK's interfaces, structures and constants that the engine calls.
//
//   plat::vds::IVdsServiceLoader* loader;
//   plat::vds::create_vds_loader(&loader);       // CoCreateInstance(CLSID_VdsLoader)
//   loader->LoadService(nullptr, &service); service->WaitForServiceReady();
//
// Objects: a basic software provider and a dynamic one (VDS_PF_DYNAMIC); each
// basic disk with a partition table is a pack of its own, the disks with
// "pack = dynamic" one pack of the dynamic provider, those with "pack =
// foreign" one foreign pack of it (VDS_PKF_FOREIGN, off line until its disks
// are migrated into the local pack, which rewrites their .cfg), disks without a table are
// unallocated. vds.cfg "dynamic_providers = 2" lists a second dynamic provider
// after the first, with no packs of its own. The dynamic pack's volumes are those storage/dynamic.cfg
// describes (disk_model.h) whose first extent lies on one of its disks: their
// plex lists every extent, their bytes are not reached. Each data partition of a basic disk is a simple volume, id the
// GPT partition GUID (on MBR {signature-0000-0000-offset}), name
// "\\?\GLOBALROOT\Device\HarddiskVolume<k>" with k kept in
// <host root>/storage/volumes.cfg ("{id} = k"). A volume's state (mounted,
// offline, and the system and boot roles as "system = yes", "boot = yes") is
// <host root>/storage/vol/<id>.state; its access paths are mount
// points of the host's drive table (platform/volumes.h) onto the volume's
// backing directory <host root>/storage/vol/<id>/, where an NTFS volume of
// an attached image file has its file system mounted (storage/disk_attach.h;
// a format or a deletion unmounts it first). File-system properties
// are read from the partition's boot sector; Format runs mkfs.fat or mkntfs
// over the partition's bytes on a worker thread.
//
// <host root>/storage/vds.cfg scripts the service ("key = value"):
//   load_fail = <hresult> <count>   the next count loads fail (counted down in the file)
//   loader_fail = <hresult> <count> the next count creations of the loader fail (likewise)
//   not_ready_for = <n>             a new service is not ready for its first n IsServiceReady calls
//   ready_calls = <n>               IsServiceReady fails after n successful answers
//   wait_result = <hresult>         what WaitForServiceReady answers once ready
//   volumes_after = <k>             a pack lists its volumes only from its k+1st QueryVolumes
//   stray_object = <kind> <i>       the i-th object (from 1) of an enumeration of providers,
//                                   packs, disks, volumes or unallocated offers no interface
//                                   but IUnknown
//   format_hold = yes               a format stays pending until its operation is cancelled
//   job_polls = <n>                 an operation's QueryStatus reports it running n times
//                                   before its end (Wait always waits for the end)
//   refuse_alignment = <bytes>      CreatePartitionEx with that alignment answers
//                                   VDS_E_BAD_ALIGNMENT (as it does for an alignment that
//                                   is not a whole number of sectors)
//   mount_host_ntfs = yes           an NTFS volume of one of the host's own disk files is
//                                   mounted at its backing directory too, as one of an
//                                   attached image is, and each volume of those disks
//                                   has its partition's bytes as its raw volume
//                                   (rawvol/volume{id}.img, platform/volumes.h).
//                                   It covers their FAT volumes (EFI system ones too) as
//                                   well: with no FAT driver to mount, such a volume's
//                                   files live in its backing directory and are written
//                                   into its partition as a FAT file system's lazy writer
//                                   would at the points where Windows has them on disk:
//                                   FSCTL_LOCK_VOLUME and FSCTL_DISMOUNT_VOLUME on the
//                                   volume's handle (storage/volume_device.h), the
//                                   service's Dismount and DeleteAccessPath, and
//                                   write_back_fat_volumes below (the engine's orderly
//                                   stop and its restart request). The file system's
//                                   content becomes the directory's (what it lacks is
//                                   deleted; label and serial stay; links are passed
//                                   over); a tree that does not fit, or a failed tool,
//                                   fails the call with its Windows error. Made known
//                                   for the first time, such a volume's directory
//                                   starts with the files its file system holds.
//   journal = yes                   each disk-changing call and each file-system query is
//                                   appended to <host root>/storage/vds.journal, one line:
//                                   "<Method> <disk or volume id> <arguments>"
// and faults.cfg (storage/disk_device.h) makes any method answer a chosen
// HRESULT: "vds.<method> = <hresult>" with the method's SDK name in lower case,
// GetProperties and GetPack after their object ("vds.disk.getproperties",
// "vds.pack.getproperties", "vds.volumeplex.getproperties", "vds.disk.getpack");
// "vds.volumeonline" is the volume's Online, "vds.format.result" the outcome a
// format's operation ends with, "vds.cocreateinstance" the loader's creation;
// "vds.clean.result", "vds.createpartitionex.result" and
// "vds.formatpartition.result" the outcomes of those operations, "vds.wait"
// what every operation's Wait answers.
//
// Partitions change on the images' bytes: QueryPartitions, CreatePartitionEx,
// DeletePartition, ChangeAttributes and Volume Delete rewrite the table
// through IOCTL_DISK_SET_DRIVE_LAYOUT_EX; ConvertStyle writes an empty MBR or
// GPT table (refused, VDS_E_NOT_SUPPORTED, while the disk holds a volume);
// Clean zeroes the tables and the first and last MiB, leaving the disk raw.
// Free extents are the gaps of the table from 1 MiB (MBR) or the first usable
// sector (GPT) to the end, and the gaps inside an extended partition 1 MiB
// after its start or a logical drive's end (room for the drive's EBR).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"
#include "storage/disk_ioctl.h"

namespace plat::vds {

using com::HRESULT;
using com::IID;
using com::IUnknown;
using VDS_OBJECT_ID = com::guid_s;

inline constexpr HRESULT VDS_E_INITIALIZED_FAILED = int32_t(0x80042401);
inline constexpr HRESULT VDS_E_OBJECT_NOT_FOUND = int32_t(0x80042405);
inline constexpr HRESULT VDS_E_ACCESS_PATH_NOT_FOUND = int32_t(0x80042416);  // deleting a path it lacks
inline constexpr HRESULT VDS_E_VOLUME_NOT_ONLINE = int32_t(0x8004243D);
inline constexpr HRESULT VDS_E_DISK_NOT_ONLINE_OFFLINE_ALREADY = int32_t(0x8004244B);  // Offline of an offline disk
inline constexpr HRESULT VDS_E_VOLUME_NOT_MOUNTED = int32_t(0x8004244F);
inline constexpr HRESULT VDS_E_DISK_ONLINE_ALREADY = int32_t(0x80042595);  // Online of an online disk
inline constexpr HRESULT VDS_E_NOT_SUPPORTED = int32_t(0x80042400);
inline constexpr HRESULT VDS_E_DISK_NOT_INITIALIZED = int32_t(0x80042417);  // no partition table
inline constexpr HRESULT VDS_E_BAD_ALIGNMENT = int32_t(0x80042554);         // CreatePartitionEx's alignment
inline constexpr HRESULT VDS_E_VOLUME_TEMPORARILY_DISMOUNTED = int32_t(0x8004245C);
inline constexpr HRESULT VDS_E_VOLUME_PERMANENTLY_DISMOUNTED = int32_t(0x8004245D);

// Query masks of QueryProviders.
inline constexpr uint32_t VDS_QUERY_SOFTWARE_PROVIDERS = 0x1;
inline constexpr uint32_t VDS_QUERY_HARDWARE_PROVIDERS = 0x2;

inline constexpr uint32_t VDS_PF_DYNAMIC = 0x1;
inline constexpr uint32_t VDS_PF_SUPPORT_DYNAMIC = 0x80000000;
inline constexpr uint32_t VDS_PT_SOFTWARE = 1;
inline constexpr uint32_t VDS_PKF_FOREIGN = 0x1;
inline constexpr uint32_t VDS_PS_ONLINE = 1;
inline constexpr uint32_t VDS_PS_OFFLINE = 4;
inline constexpr uint32_t VDS_DS_ONLINE = 1;
inline constexpr uint32_t VDS_DS_OFFLINE = 4;
inline constexpr uint32_t VDS_H_HEALTHY = 1;
inline constexpr uint32_t VDS_DF_READ_ONLY = 0x40;
inline constexpr uint32_t VDS_DF_CLUSTERED = 0x20;
inline constexpr uint32_t VDS_DF_CURRENT_READ_ONLY = 0x8000;
inline constexpr uint32_t VDS_PST_UNKNOWN = 0;
inline constexpr uint32_t VDS_PST_MBR = 1;
inline constexpr uint32_t VDS_PST_GPT = 2;
inline constexpr uint32_t VDS_DET_DATA = 2;
inline constexpr uint32_t VDS_DET_FREE = 1;
inline constexpr uint32_t VDS_VT_SIMPLE = 10;
inline constexpr uint32_t VDS_VT_SPAN = 11;
inline constexpr uint32_t VDS_VS_ONLINE = 1;
inline constexpr uint32_t VDS_VS_OFFLINE = 4;
inline constexpr uint32_t VDS_TS_STABLE = 1;
inline constexpr uint32_t VDS_VF_SYSTEM_VOLUME = 0x1;
inline constexpr uint32_t VDS_VF_BOOT_VOLUME = 0x2;
inline constexpr uint32_t VDS_VF_FORMATTING = 0x1000;
inline constexpr uint32_t VDS_VPT_SIMPLE = 10;
inline constexpr uint32_t VDS_VPS_ONLINE = 1;
inline constexpr uint32_t VDS_ASYNCOUT_CREATEPARTITION = 10;
inline constexpr uint32_t VDS_ASYNCOUT_FORMAT = 101;

// VDS_FILE_SYSTEM_TYPE
inline constexpr uint32_t VDS_FST_UNKNOWN = 0;
inline constexpr uint32_t VDS_FST_RAW = 1;
inline constexpr uint32_t VDS_FST_FAT = 2;
inline constexpr uint32_t VDS_FST_FAT32 = 3;
inline constexpr uint32_t VDS_FST_NTFS = 4;
inline constexpr uint32_t VDS_FST_EXFAT = 7;

inline constexpr uint32_t VDS_OT_VOLUME = 11;
inline constexpr uint32_t VDS_OT_DISK = 13;

using plat::storage::FILE_DEVICE_CD_ROM;
using plat::storage::FILE_DEVICE_DISK;

struct VDS_PROVIDER_PROP {
  VDS_OBJECT_ID id;
  char16_t* pwszName = nullptr;
  com::guid_s guidVersionId;
  char16_t* pwszVersion = nullptr;
  uint32_t type = 0;
  uint32_t ulFlags = 0;
  uint32_t ulStripeSizeFlags = 0;
  int16_t sRebuildPriority = 0;
};

struct VDS_PACK_PROP {
  VDS_OBJECT_ID id;
  char16_t* pwszName = nullptr;
  uint32_t status = 0;
  uint32_t ulFlags = 0;
};

struct VDS_DISK_PROP {
  VDS_OBJECT_ID id;
  uint32_t status = 0;
  uint32_t ReserveMode = 0;
  uint32_t health = 0;
  uint32_t dwDeviceType = 0;
  uint32_t dwMediaType = 0;
  uint64_t ullSize = 0;
  uint32_t ulBytesPerSector = 0;
  uint32_t ulSectorsPerTrack = 0;
  uint32_t ulTracksPerCylinder = 0;
  uint32_t ulFlags = 0;
  uint32_t BusType = 0;
  uint32_t PartitionStyle = 0;
  union {
    uint32_t dwSignature;
    com::guid_s DiskGuid;
  };
  char16_t* pwszDiskAddress = nullptr;
  char16_t* pwszName = nullptr;
  char16_t* pwszFriendlyName = nullptr;
  char16_t* pwszAdaptorName = nullptr;
  char16_t* pwszDevicePath = nullptr;
  VDS_DISK_PROP() : DiskGuid() {}
};

struct VDS_DISK_EXTENT {
  VDS_OBJECT_ID diskId;
  uint32_t type = 0;
  uint64_t ullOffset = 0;
  uint64_t ullSize = 0;
  VDS_OBJECT_ID volumeId;
  VDS_OBJECT_ID plexId;
  uint32_t memberIdx = 0;
};

struct VDS_PARTITION_INFO_MBR {
  uint8_t partitionType;
  uint8_t bootIndicator;
  uint8_t recognizedPartition;
  uint32_t hiddenSectors;
};

struct VDS_PARTITION_INFO_GPT {
  com::guid_s partitionType;
  com::guid_s partitionId;
  uint64_t attributes;
  char16_t name[36];
};

struct VDS_PARTITION_PROP {
  uint32_t PartitionStyle = 0;
  uint32_t ulFlags = 0;
  uint32_t ulPartitionNumber = 0;
  uint64_t ullOffset = 0;
  uint64_t ullSize = 0;
  union {
    VDS_PARTITION_INFO_MBR Mbr;
    VDS_PARTITION_INFO_GPT Gpt;
  };
  VDS_PARTITION_PROP() : Gpt() {}
};

struct VDS_VOLUME_PROP {
  VDS_OBJECT_ID id;
  uint32_t type = 0;
  uint32_t status = 0;
  uint32_t health = 0;
  uint32_t TransitionState = 0;
  uint64_t ullSize = 0;
  uint32_t ulFlags = 0;
  uint32_t RecommendedFileSystemType = 0;
  char16_t* pwszName = nullptr;
};

struct VDS_FILE_SYSTEM_PROP {
  uint32_t type = 0;
  VDS_OBJECT_ID volumeId;
  uint32_t ulFlags = 0;
  uint64_t ullTotalAllocationUnits = 0;
  uint64_t ullAvailableAllocationUnits = 0;
  uint32_t ulAllocationUnitSize = 0;
  char16_t* pwszLabel = nullptr;
};

struct VDS_VOLUME_PLEX_PROP {
  VDS_OBJECT_ID id;
  uint32_t type = 0;
  uint32_t status = 0;
  uint32_t health = 0;
  uint32_t TransitionState = 0;
  uint64_t ullSize = 0;
  uint32_t ulStripeSize = 0;
  uint32_t ulNumberOfMembers = 0;
};

struct VDS_ASYNC_OUTPUT {
  uint32_t type = 0;
  struct {
    uint64_t ullOffset = 0;
    VDS_OBJECT_ID volumeId;
  } cp;  // VDS_ASYNCOUT_CREATEPARTITION: the new partition and its volume
};

struct CREATE_PARTITION_PARAMETERS {
  uint32_t style = 0;  // VDS_PST_MBR or VDS_PST_GPT
  struct {
    uint8_t partitionType = 0;
    uint8_t bootIndicator = 0;
  } MbrPartInfo;
  struct {
    com::guid_s partitionType;
    com::guid_s partitionId;  // all zero: the service gives one
    uint64_t attributes = 0;
    char16_t name[24] = {};
  } GptPartInfo;
};

struct CHANGE_ATTRIBUTES_PARAMETERS {
  uint32_t style = 0;
  struct {
    uint8_t bootIndicator = 0;
  } MbrPartInfo;
  struct {
    uint64_t attributes = 0;
  } GptPartInfo;
};

class IEnumVdsObject : public IUnknown {
 public:
  // One object at a time is all the engine asks for: S_FALSE at the end.
  virtual HRESULT Next(uint32_t count, IUnknown** objects, uint32_t* fetched) = 0;
};

class IVdsAsync : public IUnknown {
 public:
  virtual HRESULT Cancel() = 0;
  // Blocks until the operation has ended; *hr is the operation's own outcome.
  virtual HRESULT Wait(HRESULT* hr, VDS_ASYNC_OUTPUT* output) = 0;
  // *percent is 100 once the operation has ended, *hr then its outcome.
  virtual HRESULT QueryStatus(HRESULT* hr, uint32_t* percent) = 0;
};

class IVdsProvider : public IUnknown {
 public:
  virtual HRESULT GetProperties(VDS_PROVIDER_PROP* prop) = 0;
};

class IVdsPack;

class IVdsSwProvider : public IUnknown {
 public:
  virtual HRESULT QueryPacks(IEnumVdsObject** packs) = 0;
  // A dynamic provider's new pack: this host keeps one local dynamic pack,
  // which is what every creation answers; a basic provider refuses.
  virtual HRESULT CreatePack(IVdsPack** pack) = 0;
};

class IVdsHwProvider : public IUnknown {
 public:
  virtual HRESULT QuerySubSystems(IEnumVdsObject** subsystems) = 0;
};

class IVdsPack : public IUnknown {
 public:
  virtual HRESULT GetProperties(VDS_PACK_PROP* prop) = 0;
  virtual HRESULT GetProvider(IVdsProvider** provider) = 0;
  virtual HRESULT QueryVolumes(IEnumVdsObject** volumes) = 0;
  virtual HRESULT QueryDisks(IEnumVdsObject** disks) = 0;
  // Moves count disks of this pack into the local dynamic pack target;
  // results[i] is each disk's outcome, *reboot whether a restart is needed.
  virtual HRESULT MigrateDisks(const VDS_OBJECT_ID* disks, int32_t count, const VDS_OBJECT_ID& target, bool force,
                               bool query_only, HRESULT* results, bool* reboot) = 0;
};

class IVdsDisk : public IUnknown {
 public:
  virtual HRESULT GetProperties(VDS_DISK_PROP* prop) = 0;
  virtual HRESULT GetPack(IVdsPack** pack) = 0;
  // *extents is task-allocated (null when there are none).
  virtual HRESULT QueryExtents(VDS_DISK_EXTENT** extents, int32_t* count) = 0;
  virtual HRESULT SetFlags(uint32_t flags) = 0;
  virtual HRESULT ClearFlags(uint32_t flags) = 0;
  virtual HRESULT ConvertStyle(uint32_t style) = 0;
};

class IVdsAdvancedDisk : public IUnknown {
 public:
  virtual HRESULT GetPartitionProperties(uint64_t offset, VDS_PARTITION_PROP* prop) = 0;
  // *props is task-allocated (null when there are none).
  virtual HRESULT QueryPartitions(VDS_PARTITION_PROP** props, int32_t* count) = 0;
  virtual HRESULT DeletePartition(uint64_t offset, bool force, bool force_protected) = 0;
  virtual HRESULT ChangeAttributes(uint64_t offset, const CHANGE_ATTRIBUTES_PARAMETERS* params) = 0;
  virtual HRESULT FormatPartition(uint64_t offset, uint32_t type, const char16_t* label, uint32_t unit_size,
                                  bool force, bool quick, bool compression, IVdsAsync** async) = 0;
  virtual HRESULT Clean(bool force, bool force_oem, bool full_clean, IVdsAsync** async) = 0;
};

class IVdsCreatePartitionEx : public IUnknown {
 public:
  virtual HRESULT CreatePartitionEx(uint64_t offset, uint64_t size, uint32_t alignment,
                                    const CREATE_PARTITION_PARAMETERS* params, IVdsAsync** async) = 0;
};

class IVdsDiskOnline : public IUnknown {
 public:
  virtual HRESULT Online() = 0;
  virtual HRESULT Offline() = 0;
};

class IVdsVolume : public IUnknown {
 public:
  virtual HRESULT GetProperties(VDS_VOLUME_PROP* prop) = 0;
  virtual HRESULT GetPack(IVdsPack** pack) = 0;
  virtual HRESULT QueryPlexes(IEnumVdsObject** plexes) = 0;
  virtual HRESULT Delete(bool force) = 0;
};

class IVdsVolumeMF : public IUnknown {
 public:
  virtual HRESULT GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* prop) = 0;
  virtual HRESULT Format(uint32_t type, const char16_t* label, uint32_t unit_size, bool force, bool quick,
                         bool compression, IVdsAsync** async) = 0;
  virtual HRESULT AddAccessPath(const char16_t* path) = 0;
  // *paths is a task-allocated array of task-allocated strings.
  virtual HRESULT QueryAccessPaths(char16_t*** paths, int32_t* count) = 0;
  virtual HRESULT DeleteAccessPath(const char16_t* path, bool force) = 0;
  virtual HRESULT Mount() = 0;
  virtual HRESULT Dismount(bool force, bool permanent) = 0;
};

class IVdsVolumeOnline : public IUnknown {
 public:
  virtual HRESULT Online() = 0;
};

class IVdsVolumePlex : public IUnknown {
 public:
  virtual HRESULT GetProperties(VDS_VOLUME_PLEX_PROP* prop) = 0;
  // *extents is task-allocated (null when there are none).
  virtual HRESULT QueryExtents(VDS_DISK_EXTENT** extents, int32_t* count) = 0;
};

class IVdsService : public IUnknown {
 public:
  virtual HRESULT IsServiceReady() = 0;
  virtual HRESULT WaitForServiceReady() = 0;
  // Looks for new disks and volumes; every query reads the images afresh, so
  // nothing waits for it.
  virtual HRESULT Reenumerate() = 0;
  virtual HRESULT QueryProviders(uint32_t mask, IEnumVdsObject** providers) = 0;
  virtual HRESULT QueryUnallocatedDisks(IEnumVdsObject** disks) = 0;
  // A volume (VDS_OT_VOLUME) or disk (VDS_OT_DISK) by its id.
  virtual HRESULT GetObject(const VDS_OBJECT_ID& id, uint32_t type, IUnknown** object) = 0;
};

class IVdsServiceLoader : public IUnknown {
 public:
  virtual HRESULT LoadService(const char16_t* machine, IVdsService** service) = 0;
};

// The SDK's interface and class ids.
extern const IID IID_IVdsServiceLoader, IID_IVdsService, IID_IVdsProvider, IID_IVdsSwProvider,
    IID_IVdsHwProvider, IID_IVdsPack, IID_IVdsDisk, IID_IVdsAdvancedDisk, IID_IVdsCreatePartitionEx, IID_IVdsDiskOnline, IID_IVdsVolume,
    IID_IVdsVolumeMF, IID_IVdsVolumeOnline, IID_IVdsVolumePlex, IID_IVdsAsync, IID_IEnumVdsObject;
extern const com::CLSID CLSID_VdsLoader;

// CoCreateInstance of CLSID_VdsLoader in a local server; faults.cfg's
// "vds.cocreateinstance" makes it fail.
HRESULT create_vds_loader(IVdsServiceLoader** loader);

// What a partition's first sector tells of its file system (FAT12/16/32,
// exFAT, NTFS); false when it holds none of them. With the whole FAT of a
// FAT12/16 volume at hand (fat, fat_size) its free clusters are counted; a
// FAT32 volume's come from its FSInfo sector (fsinfo, 512 bytes, may be null).
struct file_system_facts_s {
  uint32_t type = VDS_FST_UNKNOWN;
  std::string label;  // trailing blanks removed
  uint64_t total_units = 0;
  uint64_t available_units = 0;
  uint32_t unit_size = 0;
  uint32_t fat_sectors_start = 0;  // FAT12/16: where the first FAT begins (sectors) and its length
  uint32_t fat_sectors = 0;
  uint32_t fsinfo_sector = 0;      // FAT32
};
bool read_boot_sector(const uint8_t* sector, size_t size, file_system_facts_s* out);

// Writes every FAT volume of the host's own disk files (mount_host_ntfs above)
// into its partition: 0, or the first volume's Windows error (the others are
// written all the same).
uint32_t write_back_fat_volumes();
// Counts the free entries of a FAT12/16 table for the facts' cluster count.
uint64_t count_free_clusters(const file_system_facts_s& facts, const uint8_t* fat, size_t size);

}  // namespace plat::vds

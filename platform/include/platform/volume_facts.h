// The drive and volume queries of the system, answered from the host's drive
// table (platform/volumes.h) and the real file systems below it.
//
// What Linux cannot tell about a drive is kept in <host root>/volume_facts.cfg,
// one drive or volume a line, settings as key=value words ('#' comments):
//   D:  type=remote
//   E:  type=cdrom                  # no medium in: not ready
//   R:  type=removable media=yes    # a removable drive with its medium
//   F:  fs=FAT32 sector=4096
//   S:  device=\??\C:\data          # a drive substituted for a directory
//   C:  guid=Volume{01234567-89ab-cdef-0123-456789abcdef} flags=0x700ff readonly=yes
//   G:  free=1048576                 # free bytes (rounded down to clusters)
//   I:  size=20971520                # the volume's bytes (a volume of a disk image)
//   H:  fs=FAT32 cluster=4096        # cluster bytes (a volume of a disk image)
// Defaults: a fixed NTFS drive with 512-byte sectors, its volume GUID name the
// table's volume sharing its directory (else one derived from the drive's
// letter and directory), its device "\Device\HarddiskVolume<n>". Cluster size,
// free space (unless stated) and read-only mounts are the real figures of the
// directory.
// A volume GUID entry whose directory lies inside a drive's directory is a
// volume mounted at that folder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr const char* volume_facts_file_name = "volume_facts.cfg";

inline constexpr uint32_t DRIVE_UNKNOWN = 0;
inline constexpr uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr uint32_t DRIVE_REMOVABLE = 2;
inline constexpr uint32_t DRIVE_FIXED = 3;
inline constexpr uint32_t DRIVE_REMOTE = 4;
inline constexpr uint32_t DRIVE_CDROM = 5;
inline constexpr uint32_t DRIVE_RAMDISK = 6;

inline constexpr uint32_t FILE_CASE_SENSITIVE_SEARCH = 0x1;
inline constexpr uint32_t FILE_CASE_PRESERVED_NAMES = 0x2;
inline constexpr uint32_t FILE_UNICODE_ON_DISK = 0x4;
inline constexpr uint32_t FILE_PERSISTENT_ACLS = 0x8;
inline constexpr uint32_t FILE_FILE_COMPRESSION = 0x10;
inline constexpr uint32_t FILE_VOLUME_QUOTAS = 0x20;
inline constexpr uint32_t FILE_SUPPORTS_SPARSE_FILES = 0x40;
inline constexpr uint32_t FILE_SUPPORTS_REPARSE_POINTS = 0x80;
inline constexpr uint32_t FILE_VOLUME_IS_COMPRESSED = 0x8000;
inline constexpr uint32_t FILE_SUPPORTS_OBJECT_IDS = 0x10000;
inline constexpr uint32_t FILE_SUPPORTS_ENCRYPTION = 0x20000;
inline constexpr uint32_t FILE_NAMED_STREAMS = 0x40000;
inline constexpr uint32_t FILE_READ_ONLY_VOLUME = 0x80000;

// Roots ("C:\") of every drive in the table.
bool get_logical_drive_strings(std::vector<std::string>* roots);
// The type of a drive root ("C:\", "C:", "c"); DRIVE_NO_ROOT_DIR when the
// table does not hold it.
uint32_t get_drive_type(std::string_view root);
// File-system name and flags of a drive root or volume GUID root.
bool get_volume_information(std::string_view root, std::string* fs_name, uint32_t* flags);
bool get_disk_free_space(std::string_view root, uint32_t* sectors_per_cluster, uint32_t* bytes_per_sector,
                         uint64_t* free_clusters, uint64_t* total_clusters);
// The volume GUID name ("\\?\Volume{...}\") of the volume at a drive root, at
// a mount-point folder ("C:\mnt\data\") or of a volume GUID root.
bool get_volume_name_for_volume_mount_point(std::string_view mount_point, std::string* volume_name);
// The device a drive ("C:") or volume GUID name stands for.
bool query_dos_device(std::string_view drive, std::string* target);
// The mount point holding an engine path: the drive root or the folder a
// volume is mounted at ("C:\mnt\data\").
bool get_volume_path_name(std::string_view path, std::string* volume_path);
// The folders (relative to the root, ending in '\') at which volumes are
// mounted inside the volume of root; false with ERROR_NO_MORE_FILES when none.
bool find_volume_mount_points(std::string_view root, std::vector<std::string>* mount_points);
// One setting of volume_facts.cfg for a drive root or volume GUID root (key in
// lower case); empty when the file does not state it.
std::string volume_fact(std::string_view root, const char* key);
// QueryDosDeviceW without a name: every DOS device name ("C:" for each drive
// of the table, then "HarddiskVolume<n>" for each of the table's volumes, then
// "PhysicalDrive<n>" for each disk image of platform/disk_images.h), one
// after another each with its null, ended by an empty name. The characters
// written, or 0 with ERROR_INSUFFICIENT_BUFFER when size (in characters) is short.
uint32_t query_dos_device_names(char16_t* buffer, uint32_t size);

}  // namespace plat

// The raw disk devices "\\?\PhysicalDrive<n>" of this host: each is the image
// file <host root>/storage/disk<n>.img (platform/disk_images.h), a sparse file
// whose length is the disk's size. Beside it an optional disk<n>.cfg holds what
// a file cannot tell, "key = value" lines ('#' starts a comment):
//   device_type = 7         # 7 disk, 2 CD-ROM
//   media_type = 12         # 12 fixed, 11 removable
//   drive_type = fixed      # fixed, removable, cdrom, remote, ramdisk
//   bus_type = 11           # STORAGE_BUS_TYPE
//   bytes_per_sector = 512  # 512 or 4096
//   heads = 255             # cylinders follow from the size
//   sectors_per_track = 63
//   offline = no            # the persistent offline attribute
//   read_only = no          # the device refuses writes (and shows the read-only attribute)
//   read_only_flag = no     # the read-only attribute that clearing removes
//   clustered = no          # held by the failover cluster (ClusDisk, storage/disk_drivers.h)
//   owner = {GUID}          # who set the attributes last, until it gives the disk up
//   scsi_address = 0:0:<n>:0
//   cluster_capable = yes   # no: the port's miniport knows the CLUSDISK query
//   pack = basic            # basic or dynamic
//   friendly_name = Virtual Disk
// Without it a disk is fixed, online, writable and basic, with 512-byte
// sectors, 255 heads and 63 sectors per track. The file is rewritten whole
// (platform/atomic_file.h).
//
// <host root>/storage/faults.cfg makes one disk's call fail with a chosen
// Windows error, "disk<n>.<call> = <error>" lines; <call> is open, read, write
// or a control's name (geometry, layout, set_layout, set_old_layout, delete_layout,
// create_disk, update_properties, is_writable, get_attributes, set_attributes,
// scsi_address, query_property, device_number, is_clustered, length);
// "disk<n>.write_from.<byte> = <error>" fails only the writes at or past that
// byte of the disk.
//
// Only regular files below the storage folder are ever opened: no path of a
// real block device can be named.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wintoken.h"

namespace plat::storage {

using plat::FILE_WRITE_DATA;
using plat::GENERIC_ALL;
using plat::GENERIC_READ;
using plat::GENERIC_WRITE;
inline constexpr uint32_t FILE_BEGIN = 0;
inline constexpr uint32_t FILE_CURRENT = 1;
inline constexpr uint32_t FILE_END = 2;

// CreateFileW of "\\?\PhysicalDrive<n>" (open existing): a descriptor, or -1
// with the last error (ERROR_FILE_NOT_FOUND without the disk). Generic read
// alone opens it for reading only.
int create_file(std::u16string_view path, uint32_t access);
// SetFilePointerEx, ReadFile and WriteFile on a disk's descriptor: reads and
// writes at the position, whole sectors only (ERROR_INVALID_PARAMETER for a
// position or count that is not), ERROR_ACCESS_DENIED for a write through a
// read-only descriptor, ERROR_WRITE_PROTECT on a read-only disk.
bool set_file_pointer_ex(int fd, int64_t distance, int64_t* new_position, uint32_t method);
bool read_file(int fd, void* buffer, uint32_t count, uint32_t* done);
bool write_file(int fd, const void* buffer, uint32_t count, uint32_t* done);
void close_handle(int fd);

// GetDriveTypeW of "\\?\PhysicalDrive<n>\": the disk's drive_type
// (volume_facts.h codes), DRIVE_NO_ROOT_DIR without the disk.
uint32_t get_drive_type(std::u16string_view root);

// The stand-in's restart: attributes set without "persist" (kept in
// disk<n>.attributes beside the image) are dropped.
void restart();

// One setting of disk<n>.cfg as written (lower-case key), empty when unset.
std::string disk_setting(uint64_t disk, std::string_view key);

}  // namespace plat::storage

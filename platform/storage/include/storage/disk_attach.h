// Disk image files (VHD, VHDX, VMDK, raw) attached to this host as disks:
// qemu-storage-daemon reads the image and exports its contents through FUSE
// as a raw file at <host root>/storage/disk<n>.img, n the lowest number no
// disk holds, which storage/disk_device.h and the Virtual Disk Service then
// serve as "\\?\PhysicalDrive<n>". A raw image is linked there (a hard link:
// the image and the host root on one file system, else the attach fails), so
// the host's writes reach the image's file.
//
//   uint64_t disk = 0;
//   if (plat::storage::attach_image("/srv/vm/a.vhdx", plat::storage::image_format_e::vhdx, false, &disk)) ...
//   plat::storage::detach_image(disk);
//
// State: <host root>/storage/attached/disk<n>.cfg, "key = value" lines
// (image, format, read_only, pid, start), one per attached image. Every
// export started is stopped by detach_image, and by detach_all_images, which
// a test calls at its end.
//
// A volume of an attached disk, or of a disk file of the host's own, is
// mounted for real (mount_volume): a second
// qemu-storage-daemon exports the partition's bytes of disk<n>.img (raw
// driver, offset and size: no loop device) as storage/attached/disk<n>@<offset>.part,
// and ntfs-3g mounts that file at the volume's folder. NTFS only: Debian's one
// FUSE driver for FAT (fusefat) writes tables mtools refuses, so a FAT volume
// keeps its backing folder. State: storage/attached/disk<n>@<offset>.mnt
// (folder, the daemons' pid
// and start). detach_image unmounts the disk's volumes first; a state left by
// a killed process is found again (mount_volume answers true for the same
// folder while both daemons live) or cleaned by unmount_volume and
// detach_all_images.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat::storage {

enum class image_format_e { vhd, vhdx, vmdk, raw };

struct attached_image_s {
  uint64_t disk = 0;
  std::string image;  // the image's host path, as attached
  image_format_e format = image_format_e::vhd;
  bool read_only = false;
};

// The format named by a file's extension (".vhd", ".vhdx", ".vmdk", any case);
// false for another (a raw image is attached as raw by the caller's word).
bool image_format_of(const std::string& path, image_format_e* out);

// Attaches an image (an absolute host path of a regular file, not a link);
// false with the last error (ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION when
// it is attached already, ERROR_GEN_FAILURE when the export does not start).
bool attach_image(const std::string& image, image_format_e format, bool read_only, uint64_t* disk);
// Stops the disk's export and removes the disk; false (ERROR_FILE_NOT_FOUND)
// for a disk no image was attached as.
bool detach_image(uint64_t disk);
// The images attached under this host root, by disk number.
std::vector<attached_image_s> attached_images();
// Unmounts every volume mounted from them and detaches them; how many there were.
size_t detach_all_images();

struct mounted_volume_s {
  uint64_t disk = 0, offset = 0, length = 0;
  std::string folder;
};
// Mounts the NTFS file system on bytes [offset, offset + length) of an attached
// disk, or of one of the host's own disk files (storage/disk<n>.img), at folder (an absolute host path of a directory, made when missing);
// true at once when that range is mounted there already. False with the last
// error: ERROR_FILE_NOT_FOUND (no such disk), ERROR_ALREADY_EXISTS (the range is mounted at another folder),
// ERROR_GEN_FAILURE (an export or the mount did not come up; nothing is left).
bool mount_volume(uint64_t disk, uint64_t offset, uint64_t length, const std::string& folder);
// Exports those bytes only, with no file system mounted (a volume's raw bytes
// for a reader of the volume device); errors as mount_volume's, unmount_volume
// ends it.
bool export_volume(uint64_t disk, uint64_t offset, uint64_t length);
// The file that holds a mounted or exported range's bytes while its export
// lives (storage/attached/disk<n>@<offset>.part); empty otherwise.
std::string volume_bytes_file(uint64_t disk, uint64_t offset);
// Unmounts (the file system's daemon has written everything and ended before
// the export stops); false (ERROR_FILE_NOT_FOUND) for a range not mounted.
bool unmount_volume(uint64_t disk, uint64_t offset);
std::vector<mounted_volume_s> mounted_volumes();

}  // namespace plat::storage

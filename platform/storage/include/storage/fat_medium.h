// Removable drives whose medium is a FAT file system in an image file, as a
// USB stick is: the drive's line of volume_facts.cfg (platform/volume_facts.h)
// names the image below <host root>/storage,
//   R:  type=removable media=yes image=stick0.img
// and files reach it through mtools (mmd, mcopy), with no loop mount. A FAT
// volume of a host disk's partition is written and read the same way
// (storage/vds.h, mount_host_ntfs).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace plat::storage {

// The host path of the drive's medium image; empty when its facts name none,
// or name one that is not a plain file name of a regular file (no link) in the
// storage folder.
std::string fat_medium_image(std::string_view drive_root);

// Copies the host folder's tree (folders and regular files; links and other
// kinds are passed over, never followed) into the image's root, overwriting
// files of the same names. 0, or a Windows error: 3 for a source that is not
// a folder, 29 when mtools fails a write.
uint32_t copy_tree_to_fat_medium(const std::string& host_folder, const std::string& image);

// A FAT file system at a byte offset of an image (a disk's partition), as
// mtools reaches it ("<image>@@<offset>").
// The file system's whole content becomes the host folder's tree (walked as
// copy_tree_to_fat_medium walks it): what the folder lacks is gone, the label
// and the serial stay. 0, or a Windows error: 1005 for no FAT file system
// there, 3 for a source that is not a folder, 112 for a tree that does not
// fit (found before anything changes), 29 when mtools fails.
uint32_t replace_fat_tree(const std::string& host_folder, const std::string& image, uint64_t offset);
// Copies every file and folder of that file system into the host folder
// (made already). 0, 1005 or 29.
uint32_t copy_fat_tree_out(const std::string& image, uint64_t offset, const std::string& host_folder);

}  // namespace plat::storage

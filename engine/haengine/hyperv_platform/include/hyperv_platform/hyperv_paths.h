// The texts the Hyper-V platform reads from the full-system controller and
// from its own machine identities, before anything reaches the host:
//
//   hyperv_identity_s id = split_identity(u"4F1C...@D:\\VMs\\rep\\x.xml");
//   std::u16string path;
//   if (disk_file_path(u"D:\\R\\", u"v", u"d", 8, path)) ...   // "D:\R\v\d.vhdx"
//
// A machine's identity is its Name, or Name "@" its configuration file. The
// storage is a folder the platform handed out; the folder and file names come
// from the scenario and must stay plain names beneath it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace virtualization::unified_virtual {

struct hyperv_identity_s {
  std::u16string name;         // before the first "@", else the whole text
  std::u16string config_path;  // after the first "@", else empty
};
hyperv_identity_s split_identity(std::u16string_view identity);

// The second-generation namespace's OS codes (Windows Server 2012 R2 on).
inline bool is_v2_os(int32_t os_code) { return os_code >= 11 && os_code <= 13; }
// The host makes ".vhdx" images from Windows Server 2012 (code 8) on.
inline bool makes_vhdx(int32_t os_code) { return os_code >= 8 && os_code <= 13; }

// One component the scenario names: not empty, not "." or "..", no
// separator, drive colon or NUL.
bool is_plain_name(std::u16string_view name);
// A folder below the storage: plain names separated by "\" or "/" (one
// trailing separator allowed); empty means the storage itself.
bool is_relative_folder(std::u16string_view folder);

// storage + folder + "\" + name + ".vhd"/".vhdx", "/" written as "\"; false
// when the folder or name is not of the forms above or the storage is empty.
bool disk_file_path(std::u16string_view storage, std::u16string_view folder, std::u16string_view name,
                    int32_t os_code, std::u16string& out);
// A new machine's data root: storage "\" folder, one doubled backslash at the
// join made single; false as above.
bool vm_data_root(std::u16string_view storage, std::u16string_view folder, std::u16string& out);

// A disk of size_mb MiB (an odd count rounded up to even) in bytes, rounded
// down to whole sectors; false for a sector size of 0 or a size that does not
// fit 64 bits.
bool disk_size_bytes(uint64_t size_mb, uint32_t bytes_per_sector, uint64_t& bytes);
// A sector size disks are made with: a power of two from 512 to 4096 (the
// caller traces any other).
bool is_usual_sector_size(uint32_t bytes_per_sector);

}  // namespace virtualization::unified_virtual

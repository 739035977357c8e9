// The system's volume calls the volume object and the enumerations share,
// answered from the disk images' volumes (storage/volume_device.h) and the
// host's drive table (platform/volumes.h, platform/volume_facts.h).
#pragma once
#include <cstdint>
#include <string>

#include "storage/disk_ioctl.h"

namespace win32::file_system {

// "C:" or "C:\\".
inline bool is_drive_root(const std::u16string& p) {
  return (p.size() == 2 || (p.size() == 3 && p[2] == u'\\')) && p[1] == u':';
}

// PARTITION_SYSTEM_GUID: the EFI system partition's GPT type.
inline constexpr plat::storage::win_guid_s efi_system_type{
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};

// GetDriveTypeW (platform/volume_facts.h codes).
uint32_t get_drive_type_w(const std::u16string& root);
// QueryDosDeviceW of "Volume{...}" or "C:": the first name it gives, empty
// when there is none.
std::u16string query_dos_device_w(const std::u16string& name);

}  // namespace win32::file_system

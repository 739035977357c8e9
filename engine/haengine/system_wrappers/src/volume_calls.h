// The system's volume calls the volume object and the enumerations share,
// answered from the disk images' volumes (storage/volume_device.h) and the
// host's drive table (platform/volumes.h, platform/volume_facts.h).
#pragma once
#include <cstdint>
#include <string>

namespace win32::file_system {

// GetDriveTypeW (platform/volume_facts.h codes).
uint32_t get_drive_type_w(const std::u16string& root);
// QueryDosDeviceW of "Volume{...}" or "C:": the first name it gives, empty
// when there is none.
std::u16string query_dos_device_w(const std::u16string& name);

}  // namespace win32::file_system

// GUIDs between the disk controls' structures (storage/disk_ioctl.h) and the
// library's GUID type.
#pragma once
#include <bit>

#include "storage/disk_ioctl.h"
#include "system_wrappers/guid_text.h"

namespace win32 {

inline GUID to_guid(const plat::storage::win_guid_s& g) { return std::bit_cast<GUID>(g); }
inline plat::storage::win_guid_s from_guid(const GUID& g) { return std::bit_cast<plat::storage::win_guid_s>(g); }

}  // namespace win32

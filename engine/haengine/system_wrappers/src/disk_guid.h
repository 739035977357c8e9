// GUIDs between the disk controls' structures (storage/disk_ioctl.h) and the
// library's GUID type.
#pragma once
#include <cstring>

#include "storage/disk_ioctl.h"
#include "system_wrappers/guid_text.h"

namespace win32 {

inline GUID to_guid(const plat::storage::win_guid_s& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  std::memcpy(out.Data4, g.data4, sizeof out.Data4);
  return out;
}

inline plat::storage::win_guid_s from_guid(const GUID& g) {
  plat::storage::win_guid_s out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::memcpy(out.data4, g.Data4, sizeof out.data4);
  return out;
}

}  // namespace win32

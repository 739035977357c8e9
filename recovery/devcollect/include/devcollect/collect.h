// The collection of the critical devices: the network adapters, disk
// controllers, SCSI and RAID adapters, USB controllers and disks whose drivers
// are not Windows's own, each with its driver files' paths on this machine and
// (for the first two kinds) the chain of its parents.
#pragma once
#include <vector>

#include "devcollect/critical_device.h"
#include "devinject/device_info.h"
#include "devinject/dr_log.h"

namespace devcollect {

using devinject::CDRLog;
using devinject::DWORD;
using devinject::GUID;

enum DeviceType { DEV_NIC = 1, DEV_SCSI = 2, DEV_USB = 3, DEV_HDC = 4, DEV_DISK = 5 };

GUID device_type_class(int type);

class CollectInfo {
 public:
  explicit CollectInfo(CDRLog* log) : m_pLog(log) {}
  virtual ~CollectInfo() = default;
  // 0, or -1 after an exception (code then 1).
  int CollectDeviceInfo(DWORD& code, std::vector<CriticalDevice>& devices);
  // 2 when the list stays empty, else 0; code: the last failing step's.
  int CollectDRInfo(std::vector<CriticalDevice>& devices, DWORD& code);

 private:
  CDRLog* m_pLog;
};

class CCollectDeviceInfo {
 public:
  static DWORD CollectDeviceInfo(CDRLog* log, int type, std::vector<CriticalDevice>& devices, bool parents);
  static void AddDevice(CDRLog* log, std::vector<CriticalDevice>& devices, CriticalDevice& record);
  static DWORD GetDeviceDriverInfo(CDRLog* log, std::vector<devinject::_DEVICEINFO>& entries, const GUID& cls);
  static void MakeRecord(const devinject::_DEVICEINFO& entry, CriticalDevice& record);
  static DWORD CollectParentDriverInfo(CDRLog* log, const devinject::_DEVICEINFO& entry, CriticalDevice*& parent,
                                       int depth = 0);
  static void SetDrvPath(CDRLog* log, std::vector<devinject::_DRIVERFILE*>& files);
  static DWORD GetWinCatalogFilePath(CDRLog* log, std::u16string& path);
  static DWORD GetWinDriverFilePath(CDRLog* log, std::u16string& path);

  // A parent chain longer than this is a loop in the device tree.
  static constexpr int max_parent_depth = 16;
};

}  // namespace devcollect

// The first-boot driver installer: after a restored system's first start it
// reads the drivers the restore left in {Windows}\temp\BMR\PostInstallDriver
// (DevicePostInstall.xml, one subfolder a driver) and installs each device's
// driver for its first hardware id, forced.
#pragma once
#include <string>
#include <vector>

#include "devinject/dr_log.h"

namespace firstbootfix {

using devinject::CDRLog;
using devinject::DWORD;

struct DriverPair {
  std::vector<std::u16string> HardwareIds;
  std::u16string InfPath;
};

class CInstallDriver {
 public:
  // 0 when the folder is there (a real folder, no link), else the error.
  static DWORD GetPostInstallFolder(std::u16string& folder);
  // 0, or the error of the folder or of the list file.
  static DWORD GetDriverPairs(CDRLog* log, std::vector<DriverPair>& pairs);
  // Always 0; each failure is logged and the next driver follows.
  static DWORD InstallDriver(CDRLog* log);

  static constexpr const char16_t* list_file = u"DevicePostInstall.xml";
};

}  // namespace firstbootfix

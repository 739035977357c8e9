// The devices of one setup class with their driver candidates, as the
// records _DEVICEINFO and _DRIVERINFO (CDeviceInfo), and the device classes
// the recovery tools collect drivers for (CDevice::GetDevClassGuid).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devinject/device_tree.h"
#include "devinject/dr_log.h"

namespace devinject {

enum DEVCLASS { DEVCLASS_NIC = 1, DEVCLASS_SCSI = 2, DEVCLASS_USB = 3, DEVCLASS_HDC = 4, DEVCLASS_DISK = 5 };

// One file of a driver: its path in the INF's folder, the name it has when
// set, a third text.
struct DEVINJECT_API _DRIVERFILE {
  std::u16string FilePath, PackageFile, Extra;
};

inline constexpr size_t desc_max = 255, manufacture_max = 1023, section_max = 255, id_max = 259;

struct DEVINJECT_API _DRIVERINFO {
  std::vector<std::u16string> HardwareIds;  // upper case
  std::vector<std::u16string> CompatibleIds;
  std::u16string Desc;         // at most 255 characters
  std::u16string Manufacture;  // at most 1023
  std::u16string Section;      // at most 255
  std::vector<_DRIVERFILE*> Files;  // owned by one copy: ClearDriverInfo frees them
  std::u16string InstanceId;
  GUID ClassGuid;
};

struct DEVINJECT_API _DEVICEINFO {
  DWORD DevInst = 0;
  GUID ClassGuid;
  std::vector<_DRIVERINFO> Drivers;
  std::u16string InstanceId;
};

class DEVINJECT_API CDevice {
 public:
  virtual ~CDevice() = default;
  virtual DWORD GetDeviceInfo(std::vector<_DRIVERINFO>& drivers, const GUID* classGuid, const char16_t* enumerator,
                              DWORD flags, BOOL skipInBox, BOOL fromRegistry) = 0;
  virtual void ClearDriverInfo(std::vector<_DRIVERINFO>& drivers) = 0;
  GUID GetDevClassGuid(int cls) const;
  static void ClearDriverFileList(std::vector<_DRIVERFILE*>& files);
};

class DEVINJECT_API CDeviceInfo : public CDevice {
 public:
  CDeviceInfo();
  explicit CDeviceInfo(CDRLog* log);
  CDeviceInfo(const char16_t* moduleName, const char16_t* logFile);
  CDeviceInfo(const CDeviceInfo&) = default;
  CDeviceInfo& operator=(const CDeviceInfo&) = default;
  ~CDeviceInfo() override = default;

  DWORD GetDeviceInfo(std::vector<_DRIVERINFO>& drivers, const GUID* classGuid, const char16_t* enumerator,
                      DWORD flags, BOOL skipInBox, BOOL fromRegistry) override;
  void ClearDriverInfo(std::vector<_DRIVERINFO>& drivers) override;
  virtual DWORD GetDeviceInfoEx(std::vector<_DEVICEINFO>& devices, const GUID* classGuid, const char16_t* enumerator,
                                DWORD flags, BOOL skipInBox, BOOL fromRegistry);
  virtual void ClearDeviceInfo(std::vector<_DEVICEINFO>& devices);

 private:
  DWORD GetDevDriverList(const std::vector<SP_DEVINFO_DATA>& list, std::vector<_DEVICEINFO>& devices,
                         BOOL skipInBox, BOOL fromRegistry);
  BOOL IsInBoxDriver(std::vector<SP_DRVINFO_DETAIL_DATA_W*>& candidates);
  void SetDevInfo(_DRIVERINFO* record, SP_DRVINFO_DETAIL_DATA_W* detail);
  void SetDevIds(_DRIVERINFO* record, SP_DRVINFO_DETAIL_DATA_W* detail);
  template <class... A>
  void Log(int level, DWORD code, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }

  CDeviceEnumerator m_enum;
  CDRLog* m_pLog = nullptr;
  std::shared_ptr<CDRLog> m_ownLog;  // set when the object made its log (copies share it)
  bool m_bOwnLog = false;
};

}  // namespace devinject

// The restored Windows installation as the injection sees it before its first
// start: its SYSTEM and SOFTWARE hives loaded under two keys of this host's
// HKEY_LOCAL_MACHINE, its devices, version and processor read from them, and
// the services of vanished devices disabled. Release unloads the hives, which
// writes them back (whole, through a temporary file).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "devinject/dev_xml.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

// Major, minor, product type (1 WinNT, 2 LanmanNT, 3 ServerNT), processor (9 x64, else 0).
struct DEVINJECT_API _TARGET_SYSTEM_INFO {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD product_type = 0;
  DWORD processor = 0;
};

class DEVINJECT_API ITargetSys {
 public:
  virtual DWORD Init(const std::u16string& folder) = 0;
  virtual void Release() = 0;
  virtual void DoBackup(const std::u16string& folder) = 0;
  virtual DWORD GetDevices(std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual void ReleaseDevices(std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual DWORD DisableDriver(std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual DWORD GetTargetSystemInfo(_TARGET_SYSTEM_INFO& info) = 0;
  virtual DWORD InjectDriver(std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual DWORD DisableIntelPPMDriver() = 0;
  virtual DWORD AdjustHal(const std::vector<std::pair<std::u16string, std::u16string>>& files) = 0;
  virtual DWORD EnablePostInstallDriver(const std::u16string& folder) = 0;

 protected:
  virtual ~ITargetSys() = default;
};

class DEVINJECT_API CTargetSysCtrl : public ITargetSys {
 public:
  explicit CTargetSysCtrl(CDRLog* log);
  DWORD Init(const std::u16string& folder) override;
  void Release() override;
  void DoBackup(const std::u16string& folder) override;
  DWORD GetDevices(std::vector<_DR_DEVICE_INFO*>& devices) override;
  void ReleaseDevices(std::vector<_DR_DEVICE_INFO*>& devices) override;
  DWORD DisableDriver(std::vector<_DR_DEVICE_INFO*>& devices) override;
  DWORD GetTargetSystemInfo(_TARGET_SYSTEM_INFO& info) override;
  // The running system's keys of each device (Flag 1), and its chosen
  // driver's files (Flag 2), into the restored system; the records stay the caller's.
  DWORD InjectDriver(std::vector<_DR_DEVICE_INFO*>& devices) override;
  DWORD DisableIntelPPMDriver() override;
  // Each (source path, file name) into the target folder through SafeCopy; always 0.
  DWORD AdjustHal(const std::vector<std::pair<std::u16string, std::u16string>>& files) override;
  // The Run value "QVPostBMR" that starts the first-boot installer of that folder.
  DWORD EnablePostInstallDriver(const std::u16string& folder) override;
  // Renames folder\name to a dated backup, then copies source there; the
  // backup is put back when the copy fails.
  DWORD SafeCopy(const std::u16string& source, const std::u16string& folder, const std::u16string& name);

  DWORD GetCtrlSetName(std::u16string& name);
  DWORD GetSubRegStr(const std::u16string& root, std::vector<std::u16string>& keys);
  DWORD GetDevInfoFromReg(const std::u16string& key, _DR_DEVICE_INFO& device);

  // The tree below source copied breadth first to target (keys of HKLM).
  DWORD CopyKeyValues(const std::u16string& source, const std::u16string& target);
  // The running system's CriticalDeviceDatabase entry into the restored system.
  DWORD SetIDEChannelDB(const std::u16string& name);
  // The restored system's service set to start at boot.
  DWORD SetServiceStartType(const std::u16string& service);
  // Device, class, service and critical device keys of one device.
  DWORD CopyDeviceKeys(const _DR_DEVICE_INFO& device);
  // The chosen driver's INF file and driver files; a name that would leave
  // the restored Windows folder is skipped.
  DWORD CopyDriverFiles(const _DR_DEVICE_INFO& device);

  const std::u16string& system_mount() const { return m_systemMount; }
  const std::u16string& software_mount() const { return m_softwareMount; }

 protected:
  // Unloads both hives, as Release does.
  ~CTargetSysCtrl() override;

 private:
  DWORD LoadSystemHiveFile();
  DWORD LoadSoftwareHiveFile();
  DWORD LoadHiveFile(const std::u16string& mount, const std::u16string& file);
  void unload_hives();
  std::u16string stripped_folder() const;

  CDRLog* m_pLog;
  std::u16string m_targetFolder;
  std::u16string m_systemMount = u"tempQVHive";
  std::u16string m_softwareMount = u"tempQVHiveSoftware";
  std::u16string m_ctrlSet;
};

}  // namespace devinject

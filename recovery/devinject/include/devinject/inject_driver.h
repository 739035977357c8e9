// DRInjectDriver: the offline driver injection run inside Windows PE. It
// compares the storage devices of the machine it runs on with those recorded
// in the restored system, finds drivers for the new ones, writes them into
// the restored system (ITargetSys), disables the drivers of vanished devices,
// adjusts the HAL of 5.x systems and stages the drivers that the first boot
// installs (PreparePostInstallDriver).
//
//   IDRInjectDriver* d = nullptr;
//   CreateIDRInjectDriver(&d);
//   d->Init(u"C:\\Windows\\System32");  d->GetDevices(devices);  d->InjectDriver(devices);
//   d->UninitInjectDriver();  d->Release();   // Release copies the recovery logs in
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devinject/bmr_dev_enum.h"
#include "devinject/dev_xml.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"
#include "devinject/driver_search.h"
#include "devinject/target_sys.h"

namespace devinject {

class DEVINJECT_API IDRInjectDriver {
 public:
  virtual void Release() = 0;
  virtual DWORD Init(const std::u16string& systemDir) = 0;
  virtual void UninitInjectDriver() = 0;
  virtual DWORD AddDriverDir(const std::u16string& folder) = 0;
  // The devices of this machine that the restored system lacks, with the
  // drivers found for them; the records become the caller's.
  virtual DWORD GetDevices(std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual DWORD SearchDriverDir(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  // Writes the devices' drivers into the restored system; frees the records.
  virtual DWORD InjectDriver(std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual ~IDRInjectDriver() = default;
  // The drivers of folder-found devices, their XML, the installer and its Run value below folder.
  virtual DWORD PreparePostInstallDriver(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) = 0;
};

class DEVINJECT_API DRInjectDriver final : public IDRInjectDriver {
 public:
  DRInjectDriver();
  // Lines to output (taken over) instead of the library's log file.
  explicit DRInjectDriver(ILogOutput* output);
  ~DRInjectDriver() override;
  void Release() override;
  DWORD Init(const std::u16string& systemDir) override;
  void UninitInjectDriver() override;
  DWORD AddDriverDir(const std::u16string& folder) override;
  DWORD GetDevices(std::vector<_DR_DEVICE_INFO*>& devices) override;
  DWORD SearchDriverDir(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) override;
  DWORD InjectDriver(std::vector<_DR_DEVICE_INFO*>& devices) override;
  DWORD PreparePostInstallDriver(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) override;

  const _TARGET_SYSTEM_INFO& target_info() const { return m_info; }
  const BMRDevEnum* device_enum() const { return m_devEnum.get(); }
  // Where the recovery tools live in Windows PE ("x:\windows\system32\dr\").
  static constexpr const char16_t* tools_folder = u"x:\\windows\\system32\\dr\\";

 private:
  void DumpDevice(const std::vector<_DR_DEVICE_INFO*>& devices);
  // The restored installation's Windows folder with its backslash; empty before Init.
  std::u16string windows_folder() const;
  void release_handlers();
  void copy_logs();

  CDRLog m_log;
  std::u16string m_targetDir;
  bool m_mounted = false;
  bool m_initialized = false;
  ITargetSys* m_target = nullptr;
  std::unique_ptr<BMRDevEnum> m_devEnum;
  BMRDriverFind* m_finder = nullptr;
  std::vector<GUID> m_classes;
  _TARGET_SYSTEM_INFO m_info;
  std::vector<_DR_DEVICE_INFO*> m_work;
  std::vector<std::u16string> m_driverDirs;
};

// The installer that fits a restored system of that architecture (0 x86, 9
// x64) prepared from a Windows PE of that one: below tools_folder, in "x86\"
// or "x64\" when the two differ; the folder itself (no file) for other pairs.
std::u16string installer_source(uint32_t restored, uint32_t running);

}  // namespace devinject

extern "C" DEVINJECT_API devinject::DWORD CreateIDRInjectDriver(devinject::IDRInjectDriver** out);

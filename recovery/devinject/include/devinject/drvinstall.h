// CDrvInstall: drivers for the running system's devices that have none,
// inside Windows PE. The devices lacking a driver (no class, the class of
// devices without one, or neither service nor INF) are listed, INFs for them
// found under folders of driver packages, and each loaded with drvload:
// InstallDrv asks the driver finder for the best INF of each device under
// one folder, InstallDrvEx reads every INF under a list of folders and loads
// those that fit a device and share no id with another.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "devinject/dev_enum.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

struct DEVINJECT_API _FIND_DRV_INFO {
  std::u16string InfFile;  // the folder without a trailing separator, '\', the name
  std::u16string Folder;   // as it was searched
  std::set<std::u16string> HardwareIds;  // every model's ids, upper case
};

class DEVINJECT_API CDrvInstall {
 public:
  using callback_t = void (*)(const std::u16string& infFile, int installed);
  // drvload's time, after which it is killed and its INF counted failed.
  static constexpr uint32_t drvload_timeout_ms = 120000;

  explicit CDrvInstall(CDRLog* log) : m_pLog(log) {}
  ~CDrvInstall() = default;
  CDrvInstall(const CDrvInstall&) = default;
  CDrvInstall& operator=(const CDrvInstall&) = default;

  void SetCallBack(callback_t callback) { m_callback = callback; }
  DWORD InstallDrv(const std::u16string& folder);
  DWORD InstallDrvEx(const std::vector<std::u16string>& folders);

 protected:
  // drvload's exit code, or the error of its start.
  DWORD install_driver(std::u16string inf);
  // argv[0] the program's Windows path; no command interpreter. The exit code
  // when waiting, else 0; the start's error on failure.
  DWORD RunCommand(const std::vector<std::u16string>& argv, int wait);
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->Write(level, code, format, a...);
  }
  DWORD GetDrvFilesFromDir(const std::u16string& folder, std::vector<_FIND_DRV_INFO>& files);
  DWORD GetSubDir(const std::u16string& folder, std::vector<std::u16string>& subfolders);
  DWORD GetDrvFiles(const std::vector<std::u16string>& folders, std::vector<_FIND_DRV_INFO>& files);
  void DumpDevInfo(const CDev* dev);

 private:
  DWORD select_devices(const char16_t* op, bool log_removed, std::vector<CDev*>& kept);
  void report(const std::u16string& inf, DWORD result);

  CDRLog* m_pLog = nullptr;
  callback_t m_callback = nullptr;
};

}  // namespace devinject

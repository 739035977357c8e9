// BMRDriverFind: the INF drivers that can serve a list of devices in a
// target Windows installation that is not running. The INF files under a
// folder are collected breadth-first, scanned on one worker per usable
// processor (OpenMP) for those that name a device's IDs, suit the target and
// belong to a registered class, and each new candidate is completed with its
// files, service and supported systems, or dropped.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devinject/bmr_dev_enum.h"
#include "devinject/dev_xml.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

// The target system of the search: major, minor, product type, processor architecture.
struct DEVINJECT_API _TARGET_OS_INFO {
  uint32_t MajorVersion = 0, MinorVersion = 0, ProductType = 0, ProcessorArchitecture = 0;
};

class DEVINJECT_API IDriverFind {
 public:
  virtual void Release() = 0;
  virtual void SetTargetOs(const _TARGET_OS_INFO& os, const std::u16string& systemFolder) = 0;
  virtual void AddDeviceClass(const GUID& cls) = 0;
  virtual DWORD FindDeviceDriverOnTargetOs(std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual DWORD FindDeviceDriver(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual ~IDriverFind() = default;
};

class DEVINJECT_API BMRDriverFind final : public IDriverFind {
 public:
  explicit BMRDriverFind(CDRLog* log) : m_pLog(log) {}
  void Release() override;
  void SetTargetOs(const _TARGET_OS_INFO& os, const std::u16string& systemFolder) override;
  void AddDeviceClass(const GUID& cls) override;
  DWORD FindDeviceDriverOnTargetOs(std::vector<_DR_DEVICE_INFO*>& devices) override;
  DWORD FindDeviceDriver(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) override;

  DWORD GetInfFiles(const std::u16string& folder, std::vector<std::u16string>& infs);
  DWORD FindInfFileEx(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices);
  void TrytoFindDriverFromDir(std::vector<_DR_DEVICE_INFO*>& devices);
  // Windows 2003 and XP targets: driver files out of the target's cab files,
  // and the HAL and kernel files that fit the machine.
  DWORD GetDriverCabs(const std::u16string& systemFolder, uint32_t arch, std::vector<std::u16string>& cabs);
  DWORD RetrieveFileFromCab(const std::u16string& cab, const std::u16string& file, const std::u16string& dest);
  DWORD TrytoFindDriverOnW2k3(std::vector<_DR_DEVICE_INFO*>& devices);
  DWORD FindDriverFromCab(_DR_DEVICE_INFO* device, const std::vector<std::u16string>& cabs,
                          const std::u16string& driversFolder);
  DWORD GetFitableHalFiles(const std::vector<std::u16string>& halNames,
                           std::vector<std::pair<std::u16string, std::u16string>>& halFiles);
  // How long one expand.exe may run before it is ended (30 s by default).
  void set_expand_wait_ms(uint32_t ms) { m_expandWaitMs = ms; }
  // Workers of the scan; 0 (the default) is one per usable processor.
  void set_workers(unsigned n) { m_workers = n; }

 private:
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (m_pLog) m_pLog->WriteCoded(code, level, format, a...);
  }

  CDRLog* m_pLog = nullptr;
  uint32_t m_major = 0, m_minor = 0, m_productType = 0, m_arch = 0;
  std::u16string m_systemFolder;
  std::set<GUID, guid_less_s> m_classes;
  unsigned m_workers = 0;
  uint32_t m_expandWaitMs = 30000;
};

// An INF over this size is skipped with a line (the scan reads outside media).
inline constexpr uint64_t driver_search_inf_max = 4u << 20;

}  // namespace devinject

extern "C" DEVINJECT_API devinject::DWORD CreateIDriverFind(devinject::IDriverFind** out, devinject::CDRLog* log);

// BMRDevEnum: what the offline injection asks of the machine the restore
// runs on: its boot-critical devices (the classes its owner names) with the
// service each has in the running system, the HAL files its firmware tables
// and processor count fit, whether a device is of a critical class, and
// whether the processor is an Intel one.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "devinject/dev_xml.h"
#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

// Ascending by the GUID's first field, then its further ones.
struct guid_less_s {
  bool operator()(const GUID& a, const GUID& b) const;
};

inline constexpr uint32_t firmware_acpi = 0x1, firmware_apic = 0x10, firmware_boot = 0x100;

// The fields of an ACPI description header; false for fewer than 36 bytes
// or a length field that passes the bytes (a table cut short).
struct acpi_header_s {
  std::string signature, oem_id, oem_table_id;  // 8-bit text, ended at a zero byte
  uint32_t length = 0, oem_revision = 0, creator_revision = 0;
};
bool read_acpi_header(const uint8_t* data, size_t size, acpi_header_s* out);

class DEVINJECT_API BMRDevEnum {
 public:
  BMRDevEnum() = default;
  CDRLog* log = nullptr;  // not owned
  std::set<GUID, guid_less_s> critical_classes;

  DWORD GetCurrentDevs(std::vector<_DR_DEVICE_INFO*>& devices);
  std::u16string GetDeviceServiceFromReg(const std::u16string& instanceId);
  DWORD GetFirmwareEnvironment(uint32_t& flags, uint32_t& processors);
  DWORD GetFitableHalList(std::vector<std::u16string>& list);
  bool IsCriticalDevice(const _DR_DEVICE_INFO& device) const;
  bool IsIntelCpu();

 private:
  template <class... A>
  void Log(DWORD code, int level, const char16_t* format, const A&... a) {
    if (log) log->WriteCoded(code, level, format, a...);
  }
};

}  // namespace devinject

#include "devinject/bmr_dev_enum.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "devinject/dev_enum.h"
#include "devinject/device_info.h"
#include "devinject/sys_utils.h"
#include "platform/firmware.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace devinject {

namespace {

constexpr DWORD bmr_no_devices = 259;
constexpr uint32_t bmr_digcf_present = 0x2;

std::string bmr_text(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

uint32_t bmr_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The instance id up to its last backslash (the whole id without one).
std::u16string bmr_device_part(const std::u16string& id) {
  const size_t at = id.rfind(u'\\');
  return at == std::u16string::npos ? id : id.substr(0, at);
}

}  // namespace

bool guid_less_s::operator()(const GUID& a, const GUID& b) const {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  return std::memcmp(a.Data4, b.Data4, 8) < 0;
}

bool read_acpi_header(const uint8_t* data, size_t size, acpi_header_s* out) {
  if (!data || size < 36) return false;
  const uint32_t length = bmr_u32(data + 4);
  if (length < 36 || length > size) return false;
  out->signature = std::string(reinterpret_cast<const char*>(data), 4);
  out->length = length;
  out->oem_id = bmr_text(data + 10, 6);
  out->oem_table_id = bmr_text(data + 16, 8);
  out->oem_revision = bmr_u32(data + 24);
  out->creator_revision = bmr_u32(data + 32);
  return true;
}

DWORD BMRDevEnum::GetCurrentDevs(std::vector<_DR_DEVICE_INFO*>& devices) {
  const std::vector<IMonitor*> monitors = attached_monitors();
  for (IMonitor* m : monitors) m->OnStage(1);
  CDeviceInfo info(log);
  std::vector<_DRIVERINFO> entries;
  for (const GUID& cls : critical_classes)
    if (const DWORD e = info.GetDeviceInfo(entries, &cls, nullptr, bmr_digcf_present, FALSE, TRUE))
      Log(e, 1, u"%s: GetDeviceInfo for adapter[%s] failed", u"BMRDevEnum::GetCurrentDevs", guid36(cls));
  if (entries.empty()) {
    Log(bmr_no_devices, 0, u"%s: Cannot get critical devices in current system", u"BMRDevEnum::GetCurrentDevs");
    return bmr_no_devices;
  }
  // Of entries that share a device part only the last remains.
  for (size_t i = 0; i < entries.size();) {
    Log(0, 3, u"%s: Get critical device[%s], desc[%s]", u"BMRDevEnum::GetCurrentDevs", entries[i].InstanceId,
        entries[i].Desc);
    const std::u16string part = bmr_device_part(entries[i].InstanceId);
    bool later = false;
    for (size_t j = 0; j < entries.size() && !later; ++j)
      later = j != i && bmr_device_part(entries[j].InstanceId) == part;
    if (later) {
      std::vector<_DRIVERINFO> one{entries[i]};
      entries.erase(entries.begin() + long(i));
      info.ClearDriverInfo(one);
    } else {
      ++i;
    }
  }
  DWORD result = 0;
  for (const _DRIVERINFO& e : entries) {
    for (IMonitor* m : monitors) m->OnProgress(e.InstanceId);
    auto* d = new (std::nothrow) _DR_DEVICE_INFO();
    if (!d) {
      Log(ERR_NOT_ENOUGH_MEMORY, 0, u"%s: There is no memory for device[%s, %s]", u"BMRDevEnum::GetCurrentDevs",
          e.InstanceId, e.Desc);
      result = ERR_NOT_ENOUGH_MEMORY;
      break;
    }
    d->ClassGuid = e.ClassGuid;
    d->Flag = 0;
    d->Manufacture = e.Manufacture;
    d->Desc = e.Desc;
    d->InstanceId = e.InstanceId;
    d->Service = GetDeviceServiceFromReg(e.InstanceId);
    Log(0, 3, u"Current critical device[%s]", e.InstanceId);
    Log(0, 3, u"Hardware IDs:");
    for (const auto& id : e.HardwareIds) {
      Log(0, 3, u"\t\t%s", id);
      d->HardwareIds.insert(ascii_upper(id));
    }
    Log(0, 3, u"Compatible IDs:");
    for (const auto& id : e.CompatibleIds) {
      Log(0, 3, u"\t\t%s", id);
      d->CompatibleIds.insert(ascii_upper(id));
    }
    devices.push_back(d);
  }
  info.ClearDriverInfo(entries);
  return result;
}

std::u16string BMRDevEnum::GetDeviceServiceFromReg(const std::u16string& instanceId) {
  const std::u16string key_name = u"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId;
  CRegistry key;
  if (const DWORD e = key.Open(plat::HKEY_LOCAL_MACHINE, key_name.c_str(), plat::KEY_READ)) {
    Log(e, 1, u"%s: Cannot open reg[%s]", u"BMRDevEnum::GetDeviceServiceFromReg", key_name);
    return {};
  }
  std::u16string service;
  if (const DWORD e = key.QueryString(u"Service", service)) {
    Log(e, 1, u"%s: Cannot get service from[%s]", u"BMRDevEnum::GetDeviceServiceFromReg", key_name);
    return {};
  }
  return service;
}

DWORD BMRDevEnum::GetFirmwareEnvironment(uint32_t& flags, uint32_t& processors) {
  const char16_t* op = u"BMRDevEnum::GetFirmwareEnvironment";
  processors = 1;
  flags = 0;
  plat::set_last_error(0);
  const uint32_t bytes = plat::EnumSystemFirmwareTables(plat::FIRMWARE_PROVIDER_ACPI, nullptr, 0);
  std::vector<uint32_t> ids(bytes / 4);
  if (bytes && plat::EnumSystemFirmwareTables(plat::FIRMWARE_PROVIDER_ACPI, ids.data(), bytes) != bytes) ids.clear();
  if (ids.empty()) {
    Log(0, 1, u"%s:Can not enum any ACPI firmware.", op);
    return 0;
  }
  DWORD result = 0;
  for (uint32_t id : ids) {
    const std::string name(reinterpret_cast<const char*>(&id), 4);
    plat::set_last_error(0);
    const uint32_t size = plat::GetSystemFirmwareTable(plat::FIRMWARE_PROVIDER_ACPI, id, nullptr, 0);
    if (!size || size > plat::firmware_table_max) {
      result = plat::last_error() ? plat::last_error() : ERR_GEN_FAILURE;
      Log(result, 1, u"%s:GetSystemFirmwareTable(%S) failed for get size", op, name);
      continue;
    }
    std::vector<uint8_t> table(size);
    acpi_header_s h;
    if (plat::GetSystemFirmwareTable(plat::FIRMWARE_PROVIDER_ACPI, id, table.data(), size) != size ||
        !read_acpi_header(table.data(), table.size(), &h)) {
      result = plat::last_error() ? plat::last_error() : ERR_INVALID_DATA;
      Log(result, 1, u"%s:GetSystemFirmwareTable(%S) failed", op, name);
      continue;
    }
    result = 0;
    const bool known = name == "APIC" || name == "FACP" || name == "BOOT";
    const int level = known ? 2 : 4;
    if (name == "APIC") flags |= firmware_apic;
    if (name == "BOOT") flags |= firmware_boot;
    if (name == "FACP" && !h.oem_id.empty() && !h.oem_table_id.empty()) flags |= firmware_acpi;
    Log(0, level, u"FirmWare Table Name:%S", name);
    Log(0, level, u" Oem TableId       :%S", h.oem_table_id);
    Log(0, level, u" Oem Revision      :%d", h.oem_revision);
    Log(0, level, u" Creator Revision  :%d", h.creator_revision);
    Log(0, level, u"\n");
  }
  plat::system_info_s s;
  plat::get_system_info(&s);
  if (s.processors) processors = s.processors;
  Log(0, 2, u"CPU number:%d", processors);
  return result;
}

DWORD BMRDevEnum::GetFitableHalList(std::vector<std::u16string>& list) {
  list.clear();
  uint32_t flags = 0, processors = 1;
  if (const DWORD e = GetFirmwareEnvironment(flags, processors)) {
    Log(e, 0, u"GetFirmwareEnvironment failed, don't adjust the hal.dll");
    return e;
  }
  const bool acpi = flags & firmware_acpi, apic = flags & firmware_apic, many = processors > 1;
  if (acpi && apic)
    list = many ? std::vector<std::u16string>{u"halmacpi.dll", u"halaacpi.dll"} : std::vector<std::u16string>{u"halaacpi.dll"};
  else if (acpi)
    list = {u"halacpi.dll"};
  else if (apic)
    list = many ? std::vector<std::u16string>{u"halmps.dll", u"halacpi.dll"} : std::vector<std::u16string>{u"halacpi.dll"};
  else
    list = {u"hal.dll"};
  Log(0, 4, u"Fitable hal files:");
  for (const auto& n : list) Log(0, 4, u" %s", n);
  return 0;
}

bool BMRDevEnum::IsCriticalDevice(const _DR_DEVICE_INFO& device) const {
  return critical_classes.count(device.ClassGuid) != 0;
}

bool BMRDevEnum::IsIntelCpu() {
  const std::string brand = plat::processor_brand_string();
  Log(0, 2, u"CPU Brand String:%S\n", brand);
  std::string lower = brand;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("intel") != std::string::npos;
}

}  // namespace devinject

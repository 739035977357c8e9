#include "devinject/device_info.h"

#include <cstdlib>

#include "devinject/dev_enum.h"
#include "platform/devices.h"

namespace devinject {
namespace dev = plat::devices;

namespace {

GUID guid_of(uint32_t a, uint16_t b, uint16_t c, std::initializer_list<uint8_t> d) {
  GUID g;
  g.Data1 = a;
  g.Data2 = b;
  g.Data3 = c;
  std::copy(d.begin(), d.end(), g.Data4);
  return g;
}

std::u16string cut(std::u16string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

const char16_t* ids_area(const SP_DRVINFO_DETAIL_DATA_W* d) {
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(d) + dev::drvinfo_detail_ids_offset);
}

std::u16string field(const char16_t* f, size_t n) {
  size_t len = 0;
  while (len < n && f[len]) ++len;
  return std::u16string(f, len);
}

}  // namespace

GUID CDevice::GetDevClassGuid(int cls) const {
  const std::initializer_list<uint8_t> tail{0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18};
  switch (cls) {
    case DEVCLASS_NIC: return guid_of(0x4D36E972, 0xE325, 0x11CE, tail);
    case DEVCLASS_SCSI: return guid_of(0x4D36E97B, 0xE325, 0x11CE, tail);
    case DEVCLASS_USB: return guid_of(0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00});
    case DEVCLASS_HDC: return guid_of(0x4D36E96A, 0xE325, 0x11CE, tail);
    case DEVCLASS_DISK: return guid_of(0x4D36E967, 0xE325, 0x11CE, tail);
    default: return guid_of(0x4D36E97E, 0xE325, 0x11CE, tail);
  }
}

void CDevice::ClearDriverFileList(std::vector<_DRIVERFILE*>& files) {
  for (_DRIVERFILE* f : files) delete f;
  files.clear();
}

CDeviceInfo::CDeviceInfo() : m_ownLog(std::make_shared<CDRLog>()), m_bOwnLog(true) { m_pLog = m_ownLog.get(); }
CDeviceInfo::CDeviceInfo(CDRLog* log) : m_pLog(log) {}
CDeviceInfo::CDeviceInfo(const char16_t* moduleName, const char16_t* logFile)
    : m_ownLog(std::make_shared<CDRLog>(moduleName, logFile)), m_bOwnLog(true) {
  m_pLog = m_ownLog.get();
}

void CDeviceInfo::ClearDriverInfo(std::vector<_DRIVERINFO>& drivers) {
  for (auto& d : drivers) ClearDriverFileList(d.Files);
  drivers.clear();
}

void CDeviceInfo::ClearDeviceInfo(std::vector<_DEVICEINFO>& devices) {
  for (auto& d : devices) ClearDriverInfo(d.Drivers);
  devices.clear();
}

DWORD CDeviceInfo::GetDeviceInfo(std::vector<_DRIVERINFO>& drivers, const GUID* classGuid, const char16_t* enumerator,
                                 DWORD flags, BOOL skipInBox, BOOL fromRegistry) {
  Log(3, 0, u"Entry CDeviceInfo::GetDeviceInfo");
  std::vector<_DEVICEINFO> devices;
  const DWORD r = GetDeviceInfoEx(devices, classGuid, enumerator, flags, skipInBox, fromRegistry);
  if (r) {
    Log(0, r, u"GetDeviceInfoEx failed.");
    ClearDeviceInfo(devices);
    return r;
  }
  // The file records change hands to the copies appended.
  for (auto& d : devices)
    for (auto& x : d.Drivers) drivers.push_back(std::move(x));
  Log(3, 0, u"Exit CDeviceInfo::GetDeviceInfo");
  return 0;
}

DWORD CDeviceInfo::GetDeviceInfoEx(std::vector<_DEVICEINFO>& devices, const GUID* classGuid,
                                   const char16_t* enumerator, DWORD flags, BOOL skipInBox, BOOL fromRegistry) {
  Log(3, 0, u"Entry CDeviceInfo::GetDeviceInfoEx");
  if (!classGuid) {
    Log(0, ERR_INVALID_PARAMETER, u"Parameter pGuid is NULL");
    return ERR_INVALID_PARAMETER;
  }
  DWORD r = m_enum.is_open() ? 0 : m_enum.OpenDevHandle(classGuid, enumerator, flags);
  if (r) {
    Log(0, r, u"OpenDevHandle failed.");
    return r;
  }
  std::vector<SP_DEVINFO_DATA> list;
  r = m_enum.GetDevList(list, FALSE);
  if (r) {
    Log(0, r, u"GetDevList failed.");
  } else {
    Log(2, 0, u"Get total %d devices", list.size());
    r = GetDevDriverList(list, devices, skipInBox, fromRegistry);
    if (r) Log(0, r, u"GetDevDriverList failed.");
  }
  Log(3, r, u"Exit CDeviceInfo::GetDeviceInfoEx");
  m_enum.CloseDevHandle();
  return r;
}

DWORD CDeviceInfo::GetDevDriverList(const std::vector<SP_DEVINFO_DATA>& list, std::vector<_DEVICEINFO>& devices,
                                    BOOL skipInBox, BOOL fromRegistry) {
  Log(3, 0, u"Entry CDeviceInfo::GetDevDriverList");
  // Each device's failure is logged and the walk goes on: one unreadable
  // device does not cost the class its records.
  for (SP_DEVINFO_DATA device : list) {
    const GUID cls = from_bytes(device.ClassGuid);
    std::u16string class_name;
    CDeviceEnumerator::GetClassNameFromGuid(&cls, class_name);
    Log(2, 0, u"Get device attribute list for dev inst %d", device.DevInst);
    std::vector<SP_DRVINFO_DETAIL_DATA_W*> candidates;
    if (DWORD e = m_enum.GetDevAttrList(&device, candidates, fromRegistry)) {
      Log(2, 0, u"The device class is %s", class_name);
      Log(1, e, u"GetDevAttrList failed.");
      CDeviceEnumerator::ReleaseDevAttrList(candidates);
      continue;
    }
    if (skipInBox && IsInBoxDriver(candidates)) {
      Log(3, 0, u"class %s driver is in box.", class_name);
      CDeviceEnumerator::ReleaseDevAttrList(candidates);
      continue;
    }
    std::u16string instance;
    if (DWORD e = m_enum.GetDevInstanceId(&device, instance)) {
      Log(1, e, u"GetDevInstanceId for %s failed.", class_name);
      instance.clear();
    }
    if (instance.find(u"ROOT\\SPACEPORT") != std::u16string::npos) {
      Log(2, 0, u"Ignore Microsoft Storage Spaces Controller: %s", instance);
      CDeviceEnumerator::ReleaseDevAttrList(candidates);
      continue;
    }
    if (instance.find(u"ROOT\\ISCSIPRT") != std::u16string::npos) {
      Log(2, 0, u"Ignore Microsoft iSCSI Controller: %s", instance);
      CDeviceEnumerator::ReleaseDevAttrList(candidates);
      continue;
    }
    std::u16string desc, mfg;
    if (m_enum.GetDevDesc(&device, desc)) desc.clear();
    if (m_enum.GetDevManufacture(&device, mfg)) mfg.clear();
    _DEVICEINFO info;
    info.DevInst = device.DevInst;
    info.ClassGuid = cls;
    info.InstanceId = instance;
    for (SP_DRVINFO_DETAIL_DATA_W* c : candidates) {
      _DRIVERINFO r;
      SetDevInfo(&r, c);
      r.InstanceId = instance;
      r.ClassGuid = cls;
      r.Desc = cut(desc, desc_max);
      r.Manufacture = cut(mfg, manufacture_max);
      info.Drivers.push_back(std::move(r));
    }
    devices.push_back(std::move(info));
    CDeviceEnumerator::ReleaseDevAttrList(candidates);
  }
  Log(3, 0, u"Exit CDeviceInfo::GetDevDriverList");
  return 0;
}

BOOL CDeviceInfo::IsInBoxDriver(std::vector<SP_DRVINFO_DETAIL_DATA_W*>& candidates) {
  for (size_t i = 0; i < candidates.size();) {
    const std::u16string inf = field(candidates[i]->InfFileName, 260);
    Log(3, 0, u"Driver file:%s", inf);
    if (CDeviceEnumerator::IsSystemInf(inf.c_str())) {
      std::free(candidates[i]);
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return candidates.empty() ? TRUE : FALSE;
}

void CDeviceInfo::SetDevInfo(_DRIVERINFO* record, SP_DRVINFO_DETAIL_DATA_W* detail) {
  if (!record || !detail) return;
  SetDevIds(record, detail);
  record->Desc = cut(field(detail->DrvDescription, 256), desc_max);
  record->Section = cut(field(detail->SectionName, 256), section_max);
  auto* f = new _DRIVERFILE;
  f->FilePath = field(detail->InfFileName, 260);
  record->Files.push_back(f);
}

void CDeviceInfo::SetDevIds(_DRIVERINFO* record, SP_DRVINFO_DETAIL_DATA_W* detail) {
  if (!record || !detail) return;
  // The records this library holds end their id area with two NULs.
  const char16_t* area = ids_area(detail);
  for (const char16_t* p = area; *p;) {
    std::u16string id(p);
    p += id.size() + 1;
    std::u16string upper = cut(id, id_max);
    for (char16_t& c : upper)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    record->HardwareIds.push_back(upper);
  }
  if (detail->CompatIDsLength == 0) return;
  // The offset must fall inside the area, which ends at its first empty string.
  size_t area_len = 0;
  while (area[area_len] || area[area_len + 1]) ++area_len;
  if (detail->CompatIDsOffset > area_len + 2) return;
  const char16_t* p = area + detail->CompatIDsOffset;
  size_t consumed = 0;
  while (*p) {
    std::u16string id(p);
    record->CompatibleIds.push_back(cut(id, id_max));
    consumed += id.size() + 1;
    p += id.size() + 1;
    if (consumed >= detail->CompatIDsLength) break;
  }
}

}  // namespace devinject

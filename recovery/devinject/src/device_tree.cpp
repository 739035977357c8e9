#include "devinject/device_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "devinject/dev_enum.h"
#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace devinject {
namespace dev = plat::devices;

namespace {

std::string class_text(const GUID* g) {
  if (!g) return {};
  uint8_t b[16];
  to_bytes(*g, b);
  return dev::guid_text(b);
}

std::shared_ptr<void> owned_set(HDEVINFO h) {
  return std::shared_ptr<void>(h, [](void* p) { dev::SetupDiDestroyDeviceInfoList(p); });
}

bool hidden_or_unreadable(const SP_DEVINFO_DATA& d, BOOL includeHidden) {
  uint32_t status = 0, problem = 0;
  if (dev::CM_Get_DevNode_Status(&status, &problem, d.DevInst, 0) != dev::CR_SUCCESS) return true;
  return !includeHidden && (status & dev::DN_NO_SHOW_IN_DM);
}

// A proper multi-string of ids: each with its NUL, then the list's NUL.
std::u16string multi_of(const std::vector<std::u16string>& ids) {
  std::u16string s;
  for (const auto& i : ids) s += i + u'\0';
  s += u'\0';
  return s;
}

}  // namespace

void to_bytes(const GUID& g, uint8_t out[16]) {
  std::memcpy(out, &g.Data1, 4);
  std::memcpy(out + 4, &g.Data2, 2);
  std::memcpy(out + 6, &g.Data3, 2);
  std::memcpy(out + 8, g.Data4, 8);
}

GUID from_bytes(const uint8_t in[16]) {
  GUID g;
  std::memcpy(&g.Data1, in, 4);
  std::memcpy(&g.Data2, in + 4, 2);
  std::memcpy(&g.Data3, in + 6, 2);
  std::memcpy(g.Data4, in + 8, 8);
  return g;
}

DWORD read_device_property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::string* bytes) {
  if (!device) return ERR_INVALID_PARAMETER;
  uint32_t type = 0, need = 0;
  if (dev::SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, nullptr, 0, &need)) {
    bytes->clear();
    return 0;
  }
  DWORD e = plat::last_error();
  if (e != ERR_INSUFFICIENT_BUFFER) return e;
  // Twice the bytes asked for, zeroed: the value is always followed by zeros.
  std::string buf(static_cast<size_t>(need) * 2, '\0');
  if (!dev::SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<uint8_t*>(buf.data()),
                                              static_cast<uint32_t>(buf.size()), &need))
    return plat::last_error();
  buf.resize(need);
  *bytes = std::move(buf);
  return 0;
}

SP_DRVINFO_DETAIL_DATA_W* new_detail_record(size_t id_chars) {
  const size_t bytes = plat::devices::drvinfo_detail_ids_offset + (id_chars + 2) * sizeof(char16_t);
  void* p = std::calloc(1, std::max(bytes, sizeof(SP_DRVINFO_DETAIL_DATA_W)));
  if (!p) return nullptr;
  auto* d = static_cast<SP_DRVINFO_DETAIL_DATA_W*>(p);
  d->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
  return d;
}

CDeviceEnumerator::CDeviceEnumerator() = default;
CDeviceEnumerator::~CDeviceEnumerator() = default;

HDEVINFO CDeviceEnumerator::handle() const { return m_set ? m_set.get() : dev::INVALID_HANDLE_VALUE; }

DWORD CDeviceEnumerator::OpenDevHandle(const GUID* classGuid, const char16_t* enumerator, DWORD flags,
                                       void* parent) {
  if (m_set) return 0;
  HDEVINFO h = dev::INVALID_HANDLE_VALUE;
  const DWORD e = OpenDevHandle(h, classGuid, enumerator, flags, parent);
  if (!e) m_set = owned_set(h);
  return e;
}

DWORD CDeviceEnumerator::OpenDevHandle(HDEVINFO& set, const GUID* classGuid, const char16_t* enumerator, DWORD flags,
                                       void* parent) {
  (void)parent;
  const std::string cls = class_text(classGuid);
  set = dev::SetupDiGetClassDevsExW(classGuid ? cls.c_str() : nullptr, enumerator, flags);
  if (classGuid) m_classGuid = *classGuid;
  return set == dev::INVALID_HANDLE_VALUE ? plat::last_error() : 0;
}

DWORD CDeviceEnumerator::CloseDevHandle() {
  m_set.reset();  // the last copy destroys it
  return 0;
}

DWORD CDeviceEnumerator::CloseDevHandle(HDEVINFO& set) {
  if (set == dev::INVALID_HANDLE_VALUE || !set) return 0;
  if (!dev::SetupDiDestroyDeviceInfoList(set)) return plat::last_error();
  set = dev::INVALID_HANDLE_VALUE;
  return 0;
}

DWORD CDeviceEnumerator::EnumDevInfo(HDEVINFO set, DWORD& index, SP_DEVINFO_DATA* device, BOOL includeHidden) {
  if (set == dev::INVALID_HANDLE_VALUE || !set) return ERR_INVALID_HANDLE;
  if (!device) return ERR_INVALID_PARAMETER;
  for (;; ++index) {
    if (!dev::SetupDiEnumDeviceInfo(set, index, device)) return plat::last_error();
    if (!hidden_or_unreadable(*device, includeHidden)) return 0;
  }
}

DWORD CDeviceEnumerator::GetDevList(std::vector<SP_DEVINFO_DATA>& list, BOOL includeHidden) {
  if (!m_set) return ERR_INVALID_HANDLE;
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA d;
    const DWORD e = EnumDevInfo(m_set.get(), i, &d, includeHidden);
    if (e == ERR_NO_MORE_ITEMS) return 0;
    if (e) return e;
    list.push_back(d);
  }
}

DWORD CDeviceEnumerator::GetHardwareIdsFromRegistry(SP_DEVINFO_DATA* device,
                                                    std::vector<SP_DRVINFO_DETAIL_DATA_W*>& details) {
  std::string hw, compat;
  if (DWORD e = read_device_property(m_set.get(), device, dev::SPDRP_HARDWAREID, &hw)) return e;
  const bool has_compat = read_device_property(m_set.get(), device, dev::SPDRP_COMPATIBLEIDS, &compat) == 0;
  // Read within the sizes given; a list without its final NULs keeps its ids.
  const std::u16string hw_list = multi_of(multi_string_items(hw));
  const std::u16string compat_list = has_compat ? multi_of(multi_string_items(compat)) : std::u16string();
  SP_DRVINFO_DETAIL_DATA_W* r = new_detail_record(hw_list.size() + compat_list.size());
  if (!r) return 0xFFFFFFFF;
  char16_t* area = reinterpret_cast<char16_t*>(reinterpret_cast<char*>(r) + dev::drvinfo_detail_ids_offset);
  std::copy(hw_list.begin(), hw_list.end(), area);
  if (has_compat) {
    std::copy(compat_list.begin(), compat_list.end(), area + hw_list.size());
    r->CompatIDsOffset = static_cast<uint32_t>(hw_list.size());
    r->CompatIDsLength = static_cast<uint32_t>(compat_list.size());
  }
  details.push_back(r);
  return 0;
}

DWORD CDeviceEnumerator::GetDevAttrList(SP_DEVINFO_DATA* device, std::vector<SP_DRVINFO_DETAIL_DATA_W*>& details,
                                        BOOL fromRegistry) {
  if (!device || !m_set) return ERR_INVALID_PARAMETER;
  HDEVINFO set = m_set.get();
  if (fromRegistry || !dev::SetupDiBuildDriverInfoList(set, device, dev::SPDIT_COMPATDRIVER))
    return GetHardwareIdsFromRegistry(device, details);
  DWORD result = 0;
  for (uint32_t i = 0;; ++i) {
    dev::SP_DRVINFO_DATA_W info;
    if (!dev::SetupDiEnumDriverInfoW(set, device, dev::SPDIT_COMPATDRIVER, i, &info)) {
      const DWORD e = plat::last_error();
      result = e == ERR_NO_MORE_ITEMS ? 0 : e;
      break;
    }
    uint32_t need = 0;
    if (!dev::SetupDiGetDriverInfoDetailW(set, device, &info, nullptr, 0, &need) &&
        plat::last_error() != ERR_INSUFFICIENT_BUFFER) {
      result = plat::last_error();
      break;
    }
    const size_t id_chars = need > dev::drvinfo_detail_ids_offset ? (need - dev::drvinfo_detail_ids_offset) / 2 : 0;
    SP_DRVINFO_DETAIL_DATA_W* r = new_detail_record(id_chars);
    if (!r) {
      result = ERR_NOT_ENOUGH_MEMORY;
      break;
    }
    if (!dev::SetupDiGetDriverInfoDetailW(set, device, &info, r, need, &need)) {
      result = plat::last_error();
      std::free(r);
      break;
    }
    details.push_back(r);
  }
  if (!dev::SetupDiDestroyDriverInfoList(set, device, dev::SPDIT_COMPATDRIVER)) return plat::last_error();
  return result;
}

void CDeviceEnumerator::ReleaseDevAttrList(std::vector<SP_DRVINFO_DETAIL_DATA_W*>& details) {
  for (auto* d : details) std::free(d);
  details.clear();
}

DWORD CDeviceEnumerator::GetDevPropertyEx(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property,
                                          std::u16string& value) {
  if (!set || set == dev::INVALID_HANDLE_VALUE) return ERR_INVALID_PARAMETER;
  std::string bytes;
  if (DWORD e = read_device_property(set, device, property, &bytes)) return e;
  value = property_text(bytes);
  return 0;
}

DWORD CDeviceEnumerator::GetDevProperty(SP_DEVINFO_DATA* device, DWORD property, std::u16string& value) {
  if (!m_set) return ERR_INVALID_PARAMETER;
  return GetDevPropertyEx(m_set.get(), device, property, value);
}
DWORD CDeviceEnumerator::GetDevService(SP_DEVINFO_DATA* device, std::u16string& service) {
  return GetDevProperty(device, dev::SPDRP_SERVICE, service);
}
DWORD CDeviceEnumerator::GetDevDesc(SP_DEVINFO_DATA* device, std::u16string& desc) {
  return GetDevProperty(device, dev::SPDRP_DEVICEDESC, desc);
}
DWORD CDeviceEnumerator::GetDevManufacture(SP_DEVINFO_DATA* device, std::u16string& mfg) {
  return GetDevProperty(device, dev::SPDRP_MFG, mfg);
}

DWORD CDeviceEnumerator::GetHardwareIdsEx(HDEVINFO set, SP_DEVINFO_DATA* device, std::vector<std::u16string>& ids) {
  if (!set || set == dev::INVALID_HANDLE_VALUE) return ERR_INVALID_PARAMETER;
  std::string bytes;
  if (DWORD e = read_device_property(set, device, dev::SPDRP_HARDWAREID, &bytes)) return e;
  for (auto& i : multi_string_items(bytes)) ids.push_back(std::move(i));
  return 0;
}

DWORD CDeviceEnumerator::GetHardwareIds(SP_DEVINFO_DATA* device, std::vector<std::u16string>& ids) {
  if (!m_set) return ERR_INVALID_PARAMETER;
  return GetHardwareIdsEx(m_set.get(), device, ids);
}

DWORD CDeviceEnumerator::GetDevInstanceIdEx(HDEVINFO set, SP_DEVINFO_DATA* device, std::u16string& id) {
  if (!device || reinterpret_cast<HDEVINFO>(device) == dev::INVALID_HANDLE_VALUE) return ERR_INVALID_PARAMETER;
  char16_t buf[1024];
  uint32_t need = 0;
  if (!dev::SetupDiGetDeviceInstanceIdW(set, device, buf, 1024, &need)) return plat::last_error();
  id = buf;
  return 0;
}

DWORD CDeviceEnumerator::GetDevInstanceId(SP_DEVINFO_DATA* device, std::u16string& id) {
  if (!m_set) return ERR_INVALID_PARAMETER;
  return GetDevInstanceIdEx(m_set.get(), device, id);
}

DWORD CDeviceEnumerator::GetInterFaceNameEx(std::u16string& path, HDEVINFO set, const std::u16string& instanceId,
                                            DWORD index) {
  if (!set || set == dev::INVALID_HANDLE_VALUE) return ERR_INVALID_PARAMETER;
  SP_DEVINFO_DATA device;
  if (!dev::SetupDiOpenDeviceInfoW(set, instanceId.c_str(), dev::DIOD_INHERIT_CLASSDRVS, &device))
    return plat::last_error();
  uint8_t cls[16];
  to_bytes(m_classGuid, cls);
  dev::SP_DEVICE_INTERFACE_DATA iface;
  if (!dev::SetupDiEnumDeviceInterfaces(set, &device, cls, index, &iface)) return plat::last_error();
  uint32_t need = 0;
  dev::SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr);
  if (need < 6) return plat::last_error();
  std::vector<char> buf(need, '\0');
  const uint32_t cb = 8;
  std::memcpy(buf.data(), &cb, 4);
  if (!dev::SetupDiGetDeviceInterfaceDetailW(set, &iface, buf.data(), need, &need, nullptr)) return plat::last_error();
  path = plat::utf16le_units(buf.data() + 4, need - 4);
  const size_t nul = path.find(u'\0');
  if (nul != std::u16string::npos) path.resize(nul);
  return 0;
}

DWORD CDeviceEnumerator::GetInterFaceName(std::u16string& path, const std::u16string& instanceId, DWORD index) {
  return GetInterFaceNameEx(path, m_set ? m_set.get() : nullptr, instanceId, index);
}

DWORD CDeviceEnumerator::GetDeviceId(DEVINST devInst, std::u16string& id) {
  uint32_t length = 0;
  if (DWORD cr = dev::CM_Get_Device_ID_Size(&length, devInst, 0)) return cr;
  std::u16string buf(length + 1, u'\0');
  if (DWORD cr = dev::CM_Get_Device_IDW(devInst, buf.data(), length + 1, 0)) return cr;
  buf.resize(length);
  id = buf;
  return 0;
}

std::u16string CDeviceEnumerator::GetEnumorFromDevId(const std::u16string& id) {
  const size_t sep = id.find(u'\\');
  return sep == std::u16string::npos ? std::u16string() : id.substr(0, sep);
}

DWORD CDeviceEnumerator::GetDevByDevInstEx(DEVINST devInst, SP_DEVINFO_DATA& device, HDEVINFO& set) {
  std::u16string id;
  if (DWORD cr = GetDeviceId(devInst, id)) return cr;
  const std::u16string enumerator = GetEnumorFromDevId(id);
  HDEVINFO h = dev::SetupDiGetClassDevsExW(nullptr, enumerator.empty() ? nullptr : enumerator.c_str(),
                                           dev::DIGCF_ALLCLASSES);
  if (h == dev::INVALID_HANDLE_VALUE) {
    const DWORD e = plat::last_error();
    if (e) return e;
  }
  DWORD result = 0;
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA d;
    result = EnumDevInfo(h, i, &d, FALSE);
    if (result) break;
    std::u16string other;
    if (GetDevInstanceIdEx(h, &d, other) == 0 && other == id) {
      device = d;
      break;
    }
  }
  set = h;
  return result;
}

DWORD CDeviceEnumerator::GetDevByDevInst(DEVINST devInst, SP_DEVINFO_DATA& device) {
  HDEVINFO set = dev::INVALID_HANDLE_VALUE;
  const DWORD e = GetDevByDevInstEx(devInst, device, set);
  CloseDevHandle(set);
  return e;
}

DWORD CDeviceEnumerator::GetDevParentEx(DEVINST devInst, SP_DEVINFO_DATA& parent, HDEVINFO& set) {
  uint32_t p = 0;
  if (DWORD cr = dev::CM_Get_Parent(&p, devInst, 0)) return cr;
  return GetDevByDevInstEx(p, parent, set);
}

DWORD CDeviceEnumerator::GetDevParent(DEVINST devInst, SP_DEVINFO_DATA& parent) {
  uint32_t p = 0;
  if (DWORD cr = dev::CM_Get_Parent(&p, devInst, 0)) return cr;
  return GetDevByDevInst(p, parent);
}

DWORD CDeviceEnumerator::GetDevChild(DEVINST devInst, SP_DEVINFO_DATA& child) {
  uint32_t c = 0;
  if (DWORD cr = dev::CM_Get_Child(&c, devInst, 0)) return cr;
  return GetDevByDevInst(c, child);
}

DWORD CDeviceEnumerator::GetDevSibling(DEVINST devInst, SP_DEVINFO_DATA& sibling) {
  uint32_t s = 0;
  if (DWORD cr = dev::CM_Get_Sibling(&s, devInst, 0)) return cr;
  sibling.DevInst = s;
  return 0;
}

BOOL CDeviceEnumerator::GetClassNameFromGuid(const GUID* guid, std::u16string& name) {
  if (!guid) return FALSE;
  uint8_t b[16];
  to_bytes(*guid, b);
  char16_t buf[100];
  uint32_t need = 0;
  if (!dev::SetupDiClassNameFromGuidW(b, buf, 100, &need)) return FALSE;
  name = buf;
  return TRUE;
}

BOOL CDeviceEnumerator::IsSystemClass(const GUID& guid) { return guid == system_class_guid ? TRUE : FALSE; }

BOOL CDeviceEnumerator::IsSystemInf(const char16_t* file) {
  if (!file) return FALSE;
  const std::u16string path = file;
  if (path.empty() || path.size() >= max_path) return FALSE;
  const size_t sep = path.find_last_of(u"\\/");
  const std::u16string name = ascii_upper(sep == std::u16string::npos ? path : path.substr(sep + 1));
  if (name.empty()) return FALSE;
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string::npos) return FALSE;
  const bool inf_ext = name.substr(dot + 1).find(u"INF") != std::u16string::npos;
  const bool oem = name.find(u"OEM") != std::u16string::npos;
  return !inf_ext || !oem ? TRUE : FALSE;
}

BOOL CDeviceEnumerator::IsSystemSupported(const std::u16string& enumerator) {
  for (const char16_t* e : {u"PCI", u"SCSI", u"ACPI", u"IDE", u"ISAPNP", u"PCIIDE"})
    if (enumerator == e) return TRUE;
  return FALSE;
}

}  // namespace devinject

#include "devinject/dev_enum.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "devinject/device_tree.h"
#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace devinject {
namespace dev = plat::devices;

namespace {

struct monitors_s {
  std::mutex lock;
  std::vector<IMonitor*> list;
};
monitors_s& monitors() {
  static monitors_s m;
  return m;
}

constexpr size_t key_max = 127, value_max = 260, result_max = 258;

std::u16string upper_all(std::u16string s) { return ascii_upper(std::move(s)); }

}  // namespace

std::vector<IMonitor*> attached_monitors() {
  std::lock_guard<std::mutex> g(monitors().lock);
  return monitors().list;
}

GUID GuidFromText(const std::u16string& text) { return StringToGuid(text); }
void RemoveTrailingSeparator(std::u16string& text) { RemoveTrailingSlash(text); }

std::vector<std::u16string> multi_string_items(const std::string& bytes) {
  const std::u16string all = plat::utf16le_units(bytes.data(), bytes.size());
  std::vector<std::u16string> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(u'\0', at);
    if (end == std::u16string::npos) end = all.size();  // a last string without its NUL
    if (end == at) break;
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::u16string property_text(const std::string& bytes) {
  const auto items = multi_string_items(bytes);
  return items.empty() ? std::u16string() : items[0];
}

// ---- CDev ---------------------------------------------------------------------------

void CDev::Release() { delete this; }

BOOL CDev::copy_ids(const id_buffer_s& ids, char16_t* buffer, DWORD* size) {
  if (ids.size == 0 || !size) return FALSE;
  if (!buffer || *size < ids.size) {
    *size = ids.size;
    return FALSE;
  }
  std::memcpy(buffer, ids.chars.data(), ids.size);
  return TRUE;
}

void CDev::append_ids(const id_buffer_s& ids, std::vector<std::u16string>& out) {
  if (ids.size == 0) return;
  // Within the buffer whatever the property held: it ends in zeros.
  size_t at = 0;
  const size_t n = ids.chars.size();
  while (at < n && ids.chars[at]) {
    size_t end = at;
    while (end < n && ids.chars[end]) ++end;
    out.push_back(upper_all(std::u16string(ids.chars.data() + at, end - at)));
    at = end + 1;
  }
}

void CDev::GetHardwareIdList(std::vector<std::u16string>& ids) const { append_ids(m_hardwareIds, ids); }
void CDev::GetCompatibleIdList(std::vector<std::u16string>& ids) const { append_ids(m_compatibleIds, ids); }
BOOL CDev::GetHardwareIDs(char16_t* buffer, DWORD* size) const { return copy_ids(m_hardwareIds, buffer, size); }
BOOL CDev::GetCompatibleHardwareIDs(char16_t* buffer, DWORD* size) const {
  return copy_ids(m_compatibleIds, buffer, size);
}

// ---- CDevEnumerator -------------------------------------------------------------------

CDevEnumerator::CDevEnumerator() : m_hDevInfo(dev::INVALID_HANDLE_VALUE), m_pLog(std::make_unique<CDRLog>()) {}

CDevEnumerator::~CDevEnumerator() { CloseDevHanle(); }

DWORD CDevEnumerator::OpenDevHanle(const GUID* classGuid, const char16_t* enumerator, DWORD flags) {
  CloseDevHanle();
  std::string cls;
  if (classGuid) {
    uint8_t b[16];
    to_bytes(*classGuid, b);
    cls = dev::guid_text(b);
  }
  m_hDevInfo = dev::SetupDiGetClassDevsExW(classGuid ? cls.c_str() : nullptr, enumerator, flags);
  return m_hDevInfo == dev::INVALID_HANDLE_VALUE ? plat::last_error() : 0;
}

void CDevEnumerator::CloseDevHanle() {
  if (m_hDevInfo != dev::INVALID_HANDLE_VALUE) dev::SetupDiDestroyDeviceInfoList(m_hDevInfo);
  m_hDevInfo = dev::INVALID_HANDLE_VALUE;
}

bool CDevEnumerator::skipped(const SP_DEVINFO_DATA& data) const {
  uint32_t status = 0, problem = 0;
  return dev::CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0) != dev::CR_SUCCESS ||
         (status & dev::DN_NO_SHOW_IN_DM);
}

DWORD CDevEnumerator::EnumDevInfo(DWORD& index, SP_DEVINFO_DATA* data) {
  if (m_hDevInfo == dev::INVALID_HANDLE_VALUE || !data) return ERR_INVALID_HANDLE;
  for (;; ++index) {
    if (!dev::SetupDiEnumDeviceInfo(m_hDevInfo, index, data)) return plat::last_error();
    if (!skipped(*data)) return 0;
  }
}

DWORD CDevEnumerator::EnumDevices(std::vector<CDev*>& devices) {
  CloseDevHanle();
  m_hDevInfo = dev::SetupDiGetClassDevsExW(nullptr, nullptr, dev::DIGCF_ALLCLASSES | dev::DIGCF_PRESENT);
  if (m_hDevInfo == dev::INVALID_HANDLE_VALUE) {
    const DWORD e = plat::last_error();
    if (e) {
      m_pLog->Write(0, e, u"CDevEnumerator::EnumDeviecs OpenDevHandle failed");
      return e;
    }
  }
  DWORD result = 0;
  for (uint32_t i = 0;; ++i) {
    SP_DEVINFO_DATA data;
    if (!dev::SetupDiEnumDeviceInfo(m_hDevInfo, i, &data)) {
      const DWORD e = plat::last_error();
      if (e == ERR_NO_MORE_ITEMS) {
        m_pLog->Write(4, 0, u"CDevEnumerator::EnumDeviecs: SetupDiEnumDeviceInfo exhausted.");
      } else {
        m_pLog->Write(0, e, u"CDevEnumerator::EnumDeviecs: SetupDiEnumDeviceInfo failed.");
        result = e;
      }
      break;
    }
    if (skipped(data)) continue;
    auto* d = new CDev;
    if (FillDeviceInfo(d, data) == 0) devices.push_back(d);
    else delete d;
  }
  CloseDevHanle();
  return result;
}

DWORD CDevEnumerator::GetDevicePropertyFromRegistry(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property,
                                                     std::string* bytes) {
  return read_device_property(set, data, property, bytes);
}

DWORD CDevEnumerator::QueryRegValue(const std::u16string& subKey, const char16_t* valueName, DWORD* type,
                                    std::string* data) {
  plat::hkey_t key = nullptr;
  if (DWORD e = plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, subKey.c_str(), plat::KEY_READ, &key)) return e;
  uint32_t t = 0, size = 0;
  DWORD e = plat::reg_query_value(key, valueName, &t, nullptr, &size);
  if (!e) {
    data->assign(size, '\0');
    e = plat::reg_query_value(key, valueName, &t, data->data(), &size);
    data->resize(size);
    if (type) *type = t;
  }
  plat::reg_close_key(key);
  return e;
}

namespace {

// A string value of at most 260 characters.
DWORD string_value(const std::string& data, std::u16string* out) {
  std::u16string v = plat::utf16le_units(data.data(), data.size());
  const size_t nul = v.find(u'\0');
  if (nul != std::u16string::npos) v.resize(nul);
  if (v.size() >= value_max) return ERR_INSUFFICIENT_BUFFER;
  *out = v;
  return 0;
}

std::u16string windows_folder() { return plat::utf8_to_utf16(plat::system_root()); }

}  // namespace

DWORD CDevEnumerator::GetDriverInf(const std::u16string& driverKey, std::u16string& path) {
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey;
  if (driverKey.empty()) return ERR_INVALID_PARAMETER;
  if (key.size() > key_max) return ERR_FILENAME_EXCED_RANGE;
  std::string data;
  if (DWORD e = QueryRegValue(key, u"InfPath", nullptr, &data)) return e;
  std::u16string v;
  if (DWORD e = string_value(data, &v)) return e;
  const std::u16string p = windows_folder() + u"\\Inf\\" + v;
  if (p.size() > result_max) return ERR_FILENAME_EXCED_RANGE;
  path = p;
  return 0;
}

DWORD CDevEnumerator::GetDriverImagePath(const std::u16string& service, std::u16string& path) {
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + service;
  if (service.empty()) return ERR_INVALID_PARAMETER;
  if (key.size() > key_max) return ERR_FILENAME_EXCED_RANGE;
  std::string data;
  if (DWORD e = QueryRegValue(key, u"ImagePath", nullptr, &data)) return e;
  std::u16string v;
  if (DWORD e = string_value(data, &v)) return e;
  const std::u16string p = windows_folder() + u"\\" + v;
  if (p.size() > result_max) return ERR_FILENAME_EXCED_RANGE;
  path = p;
  return 0;
}

DWORD CDevEnumerator::GetDeviceCharacters(const std::u16string& driverKey, DWORD& value) {
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey;
  if (driverKey.empty()) return ERR_INVALID_PARAMETER;
  if (key.size() > key_max) return ERR_FILENAME_EXCED_RANGE;
  std::string data;
  DWORD type = 0;
  if (DWORD e = QueryRegValue(key, u"Characteristics", &type, &data)) return e;
  if (type != plat::REG_DWORD || data.size() != 4) return ERR_INVALID_DATA;
  std::memcpy(&value, data.data(), 4);
  return 0;
}

DWORD CDevEnumerator::FillDeviceInfo(CDev* dev, SP_DEVINFO_DATA& data) {
  if (!dev) return ERR_INVALID_PARAMETER;
  auto text = [&](DWORD property, std::u16string* field, const char16_t* what) {
    std::string bytes;
    const DWORD e = GetDevicePropertyFromRegistry(m_hDevInfo, &data, property, &bytes);
    if (e) {
      m_pLog->Write(4, e, u"CDevEnumerator::FillDeviceInfo: GetDevicePropertyFromRegistry( %s ) failed.", what);
      return;
    }
    *field = property_text(bytes);
  };
  auto ids = [&](DWORD property, CDev::id_buffer_s* field, const char16_t* what) {
    std::string bytes;
    DWORD e = GetDevicePropertyFromRegistry(m_hDevInfo, &data, property, &bytes);
    if (!e && bytes.size() < 2) e = 0xFFFFFFFF;
    if (e) {
      m_pLog->Write(4, e == 0xFFFFFFFF ? 0 : e,
                    u"CDevEnumerator::FillDeviceInfo: GetDevicePropertyFromRegistry( %s ) failed.", what);
      return;
    }
    // The property as given, then zeros: a list without its final NULs still ends.
    field->chars.assign(bytes.size() / 2 + 1 + 1, u'\0');
    std::memcpy(field->chars.data(), bytes.data(), bytes.size());
    field->size = static_cast<DWORD>(bytes.size() + 1);
  };
  text(dev::SPDRP_DRIVER, &dev->m_driverKey, u"SPDRP_DRIVER");
  if (GetDeviceCharacters(dev->m_driverKey, dev->m_characteristics) != 0) {
    dev->m_characteristics = 0;
    m_pLog->Write(4, 0, u"CDevEnumerator::FillDeviceInfo: GetDevicePropertyFromRegistry( SPDRP_CHARACTERISTICS ) failed.");
  }
  text(dev::SPDRP_ENUMERATOR_NAME, &dev->m_enumerator, u"SPDRP_ENUMERATOR_NAME");
  text(dev::SPDRP_DEVICEDESC, &dev->m_description, u"SPDRP_DEVICEDESC");
  text(dev::SPDRP_FRIENDLYNAME, &dev->m_friendlyName, u"SPDRP_FRIENDLYNAME");
  text(dev::SPDRP_MFG, &dev->m_manufacturer, u"SPDRP_MFG");
  ids(dev::SPDRP_HARDWAREID, &dev->m_hardwareIds, u"SPDRP_HARDWAREID");
  ids(dev::SPDRP_COMPATIBLEIDS, &dev->m_compatibleIds, u"SPDRP_COMPATIBLEIDS");
  text(dev::SPDRP_SERVICE, &dev->m_service, u"SPDRP_SERVICE");
  dev->m_classGuid = from_bytes(data.ClassGuid);
  char16_t name[1024];
  uint32_t need = 0;
  if (dev::SetupDiClassNameFromGuidW(data.ClassGuid, name, 1024, &need)) dev->m_className = name;
  if (dev::SetupDiGetClassDescriptionW(data.ClassGuid, name, 1024, &need)) dev->m_classDescription = name;
  if (GetDriverInf(dev->m_driverKey, dev->m_infFile) != 0) {
    dev->m_infFile.clear();
    m_pLog->Write(4, 0, u"CDevEnumerator::FillDeviceInfo: GetInfFile failed.");
  }
  if (GetDriverImagePath(dev->m_service, dev->m_driverFile) != 0) {
    dev->m_driverFile.clear();
    m_pLog->Write(4, 0, u"CDevEnumerator::FillDeviceInfo: GetDriverImagePath failed.");
  }
  m_pLog->Write(4, 0, u"============ DEVICE =============");
  m_pLog->Write(4, 0, u"Friendly Name\t  :            %s", dev->m_description);
  m_pLog->Write(4, 0, u"Device Class     :            %s", dev->m_className);
  m_pLog->Write(4, 0, u"Device Characters:            %ld", dev->m_characteristics);
  m_pLog->Write(4, 0, u"Enumerator Name  :            %s", dev->m_enumerator);
  m_pLog->Write(4, 0, u"Device Driver    :            %s", dev->m_driverKey);
  m_pLog->Write(4, 0, u"Driver File      :            %s", dev->m_driverFile);
  m_pLog->Write(4, 0, u"INF File         :            %s", dev->m_infFile);
  m_pLog->Write(4, 0, u"Driver MFG       :            %s", dev->m_manufacturer);
  m_pLog->Write(4, 0, u"Device Service   :            %s", dev->m_service);
  std::vector<std::u16string> hw, compat;
  dev->GetHardwareIdList(hw);
  dev->GetCompatibleIdList(compat);
  if (!hw.empty()) {
    m_pLog->Write(4, 0, u"Driver HW IDs:");
    for (const auto& i : hw) m_pLog->Write(4, 0, u"                %s", i);
  }
  if (!compat.empty()) {
    m_pLog->Write(4, 0, u"Compatible Driver HW IDs:");
    for (const auto& i : compat) m_pLog->Write(4, 0, u"                %s", i);
  }
  m_pLog->Write(4, 0, u"============ END DEVICE =============");
  return 0;
}

}  // namespace devinject

extern "C" void AttachMonitor(devinject::IMonitor* monitor) {
  if (!monitor) return;
  auto& m = devinject::monitors();
  std::lock_guard<std::mutex> g(m.lock);
  const int id = monitor->GetId();
  for (devinject::IMonitor* x : m.list)
    if (x->GetId() == id) return;
  m.list.push_back(monitor);
}

extern "C" void DetachMonitor(devinject::IMonitor* monitor) {
  auto& m = devinject::monitors();
  std::lock_guard<std::mutex> g(m.lock);
  const auto it = std::find(m.list.begin(), m.list.end(), monitor);
  if (it != m.list.end()) m.list.erase(it);
}

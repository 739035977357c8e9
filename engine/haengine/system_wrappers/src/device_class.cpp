#include "system_wrappers/device_class.h"

#include <vector>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "tlog/zktr.h"

namespace devs = plat::devices;

namespace {

void destroy_device_set(shared_handle::handle_t h) {
  devs::SetupDiDestroyDeviceInfoList(reinterpret_cast<devs::HDEVINFO>(h));
}

constexpr uint32_t device_insufficient_buffer = 122;

}  // namespace

devinfo::devinfo(const GUID* cls, uint32_t flags) {
  ZKTR_ENTRY("devinfo::devinfo");
  const devs::HDEVINFO h =
      cls ? devs::SetupDiGetClassDevsW(plat::utf16_to_utf8(guid_to_wstring(*cls)), flags) : devs::INVALID_HANDLE_VALUE;
  if (h == devs::INVALID_HANDLE_VALUE) {
    ZKTR_PRINT(TR_ERROR, "SetupDiGetClassDevsW failed!");
    _status = 1;
    return;
  }
  _set = shared_handle(reinterpret_cast<shared_handle::handle_t>(h), destroy_device_set);
}

GUID network_adapter_class() { return wstring_to_guid(plat::utf8_to_utf16(devs::network_class)); }

device_class::device_class(const GUID& cls) : _guid(cls), _info(&cls, devs::DIGCF_PRESENT) {}

device_class::device_class(const device_class& other) : _guid(other._guid), _info(&_guid, devs::DIGCF_PRESENT) {}

bool device_class::find_device(const std::u16string& name, devs::SP_DEVINFO_DATA* out) {
  if (status() != 0) return false;
  for (uint32_t i = 0;; ++i) {
    devs::SP_DEVINFO_DATA d;
    if (!devs::SetupDiEnumDeviceInfo(_info.set(), i, &d)) return false;
    uint32_t st = 0, problem = 0;
    if (devs::CM_Get_DevNode_Status(&st, &problem, d.DevInst, 0) != devs::CR_SUCCESS) continue;
    if (display_name(&d) == name) {
      if (out) *out = d;
      return true;
    }
  }
}

std::u16string device_class::display_name(devs::SP_DEVINFO_DATA* data) {
  std::u16string name;
  if (get_property(data, devs::SPDRP_FRIENDLYNAME, &name)) return name;
  if (get_property(data, devs::SPDRP_DEVICEDESC, &name)) return name;
  return u"<Unknown Device>";
}

bool device_class::get_property(devs::SP_DEVINFO_DATA* data, uint32_t property, std::u16string* out) {
  if (status() != 0) return false;
  uint32_t type = 0, size = 0;
  if (devs::SetupDiGetDeviceRegistryPropertyW(_info.set(), data, property, &type, nullptr, 0, &size) ||
      plat::last_error() != device_insufficient_buffer || size == 0)
    return false;
  std::vector<uint8_t> buf(size + sizeof(char16_t), 0);
  if (!devs::SetupDiGetDeviceRegistryPropertyW(_info.set(), data, property, &type, buf.data(), size, &size))
    return false;
  const auto* text = reinterpret_cast<const char16_t*>(buf.data());
  std::u16string value;
  for (size_t i = 0; i < size / sizeof(char16_t) && text[i]; ++i) value.push_back(text[i]);
  *out = value;
  return true;
}

bool device_class::_property_change(devs::SP_DEVINFO_DATA* data, bool enable) {
  devs::SP_PROPCHANGE_PARAMS p;
  p.ClassInstallHeader.cbSize = sizeof(devs::SP_CLASSINSTALL_HEADER);
  p.ClassInstallHeader.InstallFunction = devs::DIF_PROPERTYCHANGE;
  p.StateChange = enable ? devs::DICS_ENABLE : devs::DICS_DISABLE;
  p.Scope = devs::DICS_FLAG_GLOBAL;
  p.HwProfile = 0;
  return devs::SetupDiSetClassInstallParamsW(_info.set(), data, &p.ClassInstallHeader, sizeof p) &&
         devs::SetupDiCallClassInstaller(devs::DIF_PROPERTYCHANGE, _info.set(), data);
}

bool device_class::enable_device(devs::SP_DEVINFO_DATA* data, bool enable) {
  if (status() != 0) return false;
  return _property_change(data, enable);
}

bool device_class::enable_device_by_name(const std::u16string& name, bool enable) {
  devs::SP_DEVINFO_DATA d;
  return find_device(name, &d) && enable_device(&d, enable);
}

bool device_class::enable_all(bool enable) {
  if (status() != 0) return false;
  for (uint32_t i = 0;; ++i) {
    devs::SP_DEVINFO_DATA d;
    if (!devs::SetupDiEnumDeviceInfo(_info.set(), i, &d)) return true;
    (void)_property_change(&d, enable);  // one device's failure does not stop the others
  }
}

bool device_class::remove_device_by_name(const std::u16string& name) {
  devs::SP_DEVINFO_DATA d;
  return find_device(name, &d) && devs::SetupDiCallClassInstaller(devs::DIF_REMOVE, _info.set(), &d);
}

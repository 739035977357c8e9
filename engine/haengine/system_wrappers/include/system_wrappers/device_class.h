// Device information sets: `devinfo` holds one (copies share it, the last
// destroys it); `device_class` pairs one with the setup class it lists, finds a
// present device by its display name (exact, case-sensitive) and enables,
// disables or removes devices through the class installer. The switch-over
// takes a network adapter out of service with it:
//
//   device_class adapters(network_adapter_class());
//   adapters.enable_device_by_name(u"Virtual Ethernet Adapter", false);
#pragma once
#include <cstdint>
#include <string>

#include "platform/devices.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/shared_handle.h"

class devinfo {
 public:
  // cls null: no class (the stand-in lists none: status 1).
  devinfo(const GUID* cls, uint32_t flags);
  // 0 when the set was made, 1 when SetupDiGetClassDevsW failed.
  int32_t status() const { return _status; }
  plat::devices::HDEVINFO set() const { return reinterpret_cast<plat::devices::HDEVINFO>(_set.get()); }

 private:
  int32_t _status = 0;
  shared_handle _set;
};

class device_class {
 public:
  explicit device_class(const GUID& cls);
  // Copies the GUID and builds a new set for it.
  device_class(const device_class& other);
  device_class& operator=(const device_class&) = delete;

  int32_t status() const { return _info.status(); }
  bool find_device(const std::u16string& name, plat::devices::SP_DEVINFO_DATA* out);
  // The friendly name, else the description, else "<Unknown Device>".
  std::u16string display_name(plat::devices::SP_DEVINFO_DATA* data);
  bool get_property(plat::devices::SP_DEVINFO_DATA* data, uint32_t property, std::u16string* out);
  bool enable_device(plat::devices::SP_DEVINFO_DATA* data, bool enable);
  bool enable_device_by_name(const std::u16string& name, bool enable);
  bool enable_all(bool enable);
  bool remove_device_by_name(const std::u16string& name);

 private:
  bool _property_change(plat::devices::SP_DEVINFO_DATA* data, bool enable);
  GUID _guid;
  devinfo _info;
};

// {4D36E972-E325-11CE-BFC1-08002BE10318}
GUID network_adapter_class();

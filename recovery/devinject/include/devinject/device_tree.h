// The library's wrapper of device information sets and the configuration
// manager's tree: a set for a class or an enumerator, its devices, their
// properties, instance ids and interface paths, the walks to parent, child
// and sibling, and a device's driver candidates as driver-detail records.
// Every operation gives a Windows error code (configuration-manager failures
// their CR_ code); none writes to the log.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devinject/dr_types.h"
#include "platform/devices.h"

namespace devinject {

using plat::devices::HDEVINFO;
using plat::devices::SP_DEVINFO_DATA;
using plat::devices::SP_DRVINFO_DETAIL_DATA_W;
using DEVINST = uint32_t;

inline const GUID system_class_guid{0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

class DEVINJECT_API CDeviceEnumerator {
 public:
  CDeviceEnumerator();
  virtual ~CDeviceEnumerator();
  // Copies share the set; the last of them destroys it.
  CDeviceEnumerator(const CDeviceEnumerator&) = default;
  CDeviceEnumerator& operator=(const CDeviceEnumerator&) = default;

  // With a set open already: 0, nothing changes.
  DWORD OpenDevHandle(const GUID* classGuid, const char16_t* enumerator, DWORD flags, void* parent = nullptr);
  DWORD OpenDevHandle(HDEVINFO& set, const GUID* classGuid, const char16_t* enumerator, DWORD flags,
                      void* parent = nullptr);
  DWORD CloseDevHandle();
  static DWORD CloseDevHandle(HDEVINFO& set);
  bool is_open() const { return m_set != nullptr; }
  HDEVINFO handle() const;
  GUID class_guid() const { return m_classGuid; }

  // 6 without a set; appends the devices whose node status reads (and that
  // Device Manager shows, unless includeHidden).
  DWORD GetDevList(std::vector<SP_DEVINFO_DATA>& list, BOOL includeHidden);
  // Appends the device's candidates (fromRegistry: one record of its own ids).
  DWORD GetDevAttrList(SP_DEVINFO_DATA* device, std::vector<SP_DRVINFO_DETAIL_DATA_W*>& details, BOOL fromRegistry);
  static void ReleaseDevAttrList(std::vector<SP_DRVINFO_DETAIL_DATA_W*>& details);
  DWORD GetDevService(SP_DEVINFO_DATA* device, std::u16string& service);
  DWORD GetDevDesc(SP_DEVINFO_DATA* device, std::u16string& desc);
  DWORD GetDevManufacture(SP_DEVINFO_DATA* device, std::u16string& mfg);
  DWORD GetDevProperty(SP_DEVINFO_DATA* device, DWORD property, std::u16string& value);
  static DWORD GetDevPropertyEx(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::u16string& value);
  DWORD GetHardwareIds(SP_DEVINFO_DATA* device, std::vector<std::u16string>& ids);
  static DWORD GetHardwareIdsEx(HDEVINFO set, SP_DEVINFO_DATA* device, std::vector<std::u16string>& ids);
  DWORD GetDevInstanceId(SP_DEVINFO_DATA* device, std::u16string& id);
  static DWORD GetDevInstanceIdEx(HDEVINFO set, SP_DEVINFO_DATA* device, std::u16string& id);
  DWORD GetInterFaceName(std::u16string& path, const std::u16string& instanceId, DWORD index);
  DWORD GetInterFaceNameEx(std::u16string& path, HDEVINFO set, const std::u16string& instanceId, DWORD index);

  DWORD GetDevParent(DEVINST devInst, SP_DEVINFO_DATA& parent);
  DWORD GetDevParentEx(DEVINST devInst, SP_DEVINFO_DATA& parent, HDEVINFO& set);
  DWORD GetDevChild(DEVINST devInst, SP_DEVINFO_DATA& child);
  DWORD GetDevSibling(DEVINST devInst, SP_DEVINFO_DATA& sibling);

  static BOOL GetClassNameFromGuid(const GUID* guid, std::u16string& name);
  static BOOL IsSystemClass(const GUID& guid);
  static BOOL IsSystemInf(const char16_t* file);
  static DWORD GetDeviceId(DEVINST devInst, std::u16string& id);
  static BOOL IsSystemSupported(const std::u16string& enumerator);
  static std::u16string GetEnumorFromDevId(const std::u16string& id);

 private:
  static DWORD EnumDevInfo(HDEVINFO set, DWORD& index, SP_DEVINFO_DATA* device, BOOL includeHidden);
  DWORD GetDevByDevInst(DEVINST devInst, SP_DEVINFO_DATA& device);
  DWORD GetDevByDevInstEx(DEVINST devInst, SP_DEVINFO_DATA& device, HDEVINFO& set);
  DWORD GetHardwareIdsFromRegistry(SP_DEVINFO_DATA* device, std::vector<SP_DRVINFO_DETAIL_DATA_W*>& details);

  std::shared_ptr<void> m_set;  // the open set (its deleter destroys it)
  GUID m_classGuid;
};

// A property's bytes (a property the device lacks: its error).
DWORD read_device_property(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::string* bytes);
// A zeroed driver-detail record with room for ids chars (ended by two NULs), freed with std::free.
SP_DRVINFO_DETAIL_DATA_W* new_detail_record(size_t id_chars);
void to_bytes(const GUID& g, uint8_t out[16]);
GUID from_bytes(const uint8_t in[16]);

}  // namespace devinject

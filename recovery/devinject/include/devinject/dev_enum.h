// The present devices of the running system as the recovery tools list them
// (CDevEnumerator::EnumDevices: every device Device Manager shows, with its
// ids, service, driver key, INF and driver file), the progress monitors the
// host attaches, and the two small text helpers of the library.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"
#include "platform/devices.h"

namespace devinject {

using plat::devices::HDEVINFO;
using plat::devices::SP_DEVINFO_DATA;

// The host's progress receiver; slot order binds.
class DEVINJECT_API IMonitor {
 public:
  virtual void Release() = 0;
  virtual int GetId() = 0;
  virtual void OnStage(int stage) = 0;
  virtual void OnProgress(const std::u16string& text) = 0;
  virtual ~IMonitor() = default;
};

// The attached monitors, in order (a copy taken under the library's lock).
std::vector<IMonitor*> attached_monitors();

// The GUID between the first '{' and the last '}' (the whole text without
// them); the zero GUID for one that does not convert.
GUID GuidFromText(const std::u16string& text);
// One trailing '\' (or '/' where the text has no '\') off a text longer than one character.
void RemoveTrailingSeparator(std::u16string& text);

class DEVINJECT_API CDev {
 public:
  CDev() = default;
  virtual void Release();
  virtual std::u16string GetDeviceClass() const { return m_className; }
  virtual std::u16string GetClassDescription() const { return m_classDescription; }
  virtual DWORD GetDeviceCharacters() const { return m_characteristics; }
  virtual std::u16string GetEnumeratorName() const { return m_enumerator; }
  virtual std::u16string GetDeviceDesc() const { return m_description; }
  virtual std::u16string GetFriendlyName() const { return m_friendlyName; }
  virtual std::u16string GetDriverMfg() const { return m_manufacturer; }
  virtual std::u16string GetDeviceService() const { return m_service; }
  virtual GUID GetClassGuid() const { return m_classGuid; }
  // Appends the ids, upper case, to the list.
  virtual void GetHardwareIdList(std::vector<std::u16string>& ids) const;
  // The raw multi-string: with a null buffer or one smaller than the stored
  // size, *size becomes it and FALSE; no ids: FALSE, *size untouched.
  virtual BOOL GetHardwareIDs(char16_t* buffer, DWORD* size) const;
  virtual BOOL GetCompatibleHardwareIDs(char16_t* buffer, DWORD* size) const;
  virtual void GetCompatibleIdList(std::vector<std::u16string>& ids) const;
  virtual std::u16string GetInfFile() const { return m_infFile; }
  virtual std::u16string GetDriverFile() const { return m_driverFile; }
  virtual std::u16string GetDeviceDriver() const { return m_driverKey; }
  virtual ~CDev() = default;

 private:
  friend class CDevEnumerator;
  struct id_buffer_s {
    std::vector<char16_t> chars;  // the property, then zeros
    DWORD size = 0;               // its byte length plus one; 0 when absent
  };
  static BOOL copy_ids(const id_buffer_s& ids, char16_t* buffer, DWORD* size);
  static void append_ids(const id_buffer_s& ids, std::vector<std::u16string>& out);

  std::u16string m_description, m_manufacturer, m_service, m_infFile, m_driverFile, m_driverKey, m_enumerator,
      m_className, m_friendlyName, m_classDescription;
  GUID m_classGuid;
  DWORD m_characteristics = 0;
  id_buffer_s m_hardwareIds, m_compatibleIds;
};

class DEVINJECT_API CDevEnumerator {
 public:
  CDevEnumerator();
  virtual ~CDevEnumerator();
  CDevEnumerator(const CDevEnumerator&) = delete;
  CDevEnumerator& operator=(const CDevEnumerator&) = delete;

  // Appends one CDev per present device (the caller releases them); 0 or the error.
  DWORD EnumDevices(std::vector<CDev*>& devices);

 protected:
  DWORD OpenDevHanle(const GUID* classGuid, const char16_t* enumerator, DWORD flags);
  void CloseDevHanle();
  DWORD EnumDevInfo(DWORD& index, SP_DEVINFO_DATA* data);
  DWORD FillDeviceInfo(CDev* dev, SP_DEVINFO_DATA& data);
  DWORD GetDevicePropertyFromRegistry(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, std::string* bytes);
  DWORD QueryRegValue(const std::u16string& subKey, const char16_t* valueName, DWORD* type, std::string* data);
  DWORD GetDriverInf(const std::u16string& driverKey, std::u16string& path);
  DWORD GetDriverImagePath(const std::u16string& service, std::u16string& path);
  DWORD GetDeviceCharacters(const std::u16string& driverKey, DWORD& value);

 private:
  bool skipped(const SP_DEVINFO_DATA& data) const;
  HDEVINFO m_hDevInfo;
  std::unique_ptr<CDRLog> m_pLog;
};

// The text of a property that is a (multi-)string: its first string.
std::u16string property_text(const std::string& bytes);
// The strings of a multi-string's bytes up to the first empty one, never past the bytes.
std::vector<std::u16string> multi_string_items(const std::string& bytes);

}  // namespace devinject

extern "C" {
DEVINJECT_API void AttachMonitor(devinject::IMonitor* monitor);
DEVINJECT_API void DetachMonitor(devinject::IMonitor* monitor);
}

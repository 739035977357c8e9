// The device and driver records of the injection and their XML, the
// "BMRInjectDriver" documents "Device.xml" and "DevicePostInstall.xml" that
// the engine, the wizard and the first-boot installer exchange:
//
//   <BMRInjectDriver Version="1">
//   	<Device ClassGuid=".." CompatibleId="" Desc=".." Flag="2" HardwareId="A;B;" InstanceId=".." Manufacture="..">
//   		<Driver Dir=".." Flag="1" InfOri=".." InfTar=".." Service=".." SupportOs="6-1-1;6-1-3;" Sys="..">
//   			<File Ori=".." Tar=".."/>
#pragma once
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devinject/dr_log.h"
#include "devinject/dr_types.h"

namespace devinject {

// A system an INF supports: major, minor version and product type
// (1 workstation, 2 domain controller, 3 server).
struct DR_OS_VERSION {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD product_type = 0;
};

using file_pair_t = std::pair<std::u16string, std::u16string>;  // Ori, Tar

struct DEVINJECT_API _DR_DRIVER_INFO {
  int32_t Flag = 0;  // 1: the chosen driver
  DWORD Cpu = 0;     // architecture it was found for; not carried in the XML
  std::vector<DR_OS_VERSION> SupportOs;
  std::u16string Service, Sys, Dir, InfOri, InfTar;
  std::vector<file_pair_t> Files;
  std::u16string Version;  // not carried in the XML
};

struct DEVINJECT_API _DR_DEVICE_INFO {
  DWORD Flag = 0;  // 0 none found, 1 in the restored system's cab files, 2 from a folder
  GUID ClassGuid;
  std::u16string Manufacture, Desc, InstanceId;
  std::u16string Service;  // not carried in the XML
  std::set<std::u16string> HardwareIds, CompatibleIds;
  std::list<_DR_DRIVER_INFO> Drivers;
};

struct DEVINJECT_API _DEVXML_DRIVER {
  DWORD Flag = 0;
  std::u16string Sys, Service, InfOri, InfTar, Dir;
  std::vector<std::u16string> SupportOs;  // "major-minor-product"
  std::vector<file_pair_t> Files;
};

struct DEVINJECT_API _DEVXML_DEVICE {
  DWORD Flag = 0;
  GUID ClassGuid;
  std::u16string InstanceId, Desc, Manufacture;
  std::vector<std::u16string> HardwareIds, CompatibleIds;
  std::vector<_DEVXML_DRIVER> Drivers;
};

class DEVINJECT_API IDevXml {
 public:
  virtual void Release() = 0;
  // Appends the file's devices; 0, or 10 when it gives no tree.
  virtual DWORD ReadXml(const std::u16string& path, std::vector<_DEVXML_DEVICE>& devices) = 0;
  virtual DWORD WriteXml(const std::u16string& path, const std::vector<_DEVXML_DEVICE>& devices) = 0;
  virtual DWORD WriteDeviceInfoXml(const std::u16string& path, const std::vector<_DR_DEVICE_INFO*>& devices) = 0;
  virtual ~IDevXml() = default;
};

class DevXml final : public IDevXml {
 public:
  explicit DevXml(CDRLog* log) : m_pLog(log) {}
  void Release() override;
  DWORD ReadXml(const std::u16string& path, std::vector<_DEVXML_DEVICE>& devices) override;
  DWORD WriteXml(const std::u16string& path, const std::vector<_DEVXML_DEVICE>& devices) override;
  DWORD WriteDeviceInfoXml(const std::u16string& path, const std::vector<_DR_DEVICE_INFO*>& devices) override;

 private:
  CDRLog* m_pLog;
};

// A list text: items each ended by ';' ("A;;B" holds an empty one).
std::vector<std::u16string> split_xml_list(std::u16string_view text);
// "10-0-1" as major 10, minor 0, product type 1 (each as _wtoi reads it).
DR_OS_VERSION parse_support_os(std::u16string_view text);

}  // namespace devinject

extern "C" {
DEVINJECT_API devinject::DWORD CreateIDevXml(devinject::CDRLog* log, devinject::IDevXml** out);
DEVINJECT_API void XmlNode2DeviceInfo(const devinject::_DEVXML_DEVICE& in, devinject::_DR_DEVICE_INFO& out);
DEVINJECT_API void DeviceInfo2XmlNode(const devinject::_DR_DEVICE_INFO& in, devinject::_DEVXML_DEVICE& out);
}

// A machine's device tree for the device tests: a PCI root with a network
// adapter that has its driver, a disk controller without one, a USB hub with
// two children, a hidden device, one whose node cannot be read, storage
// controllers (Storage Spaces, iSCSI, two RAID cards: one with an in-box
// driver only, one with an outside INF as well), with the driver keys,
// services and INF files the host keeps for them.
#pragma once
#include <fstream>
#include <string>

#include "devinject_fixture.h"

namespace devinject_test {

inline constexpr const char* system_class = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* net_class = "{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* hdc_class = "{4D36E96A-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* usb_class = "{36FC9E60-C465-11CF-8056-444553540000}";
inline constexpr const char* scsi_class = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* unknown_class = "{4D36E97E-E325-11CE-BFC1-08002BE10318}";

inline void class_file(const char* cls, const std::string& text) {
  plat::make_dirs(root() + "/devices");
  std::ofstream(root() + "/devices/" + cls + ".cfg") << text;
}

inline void device_tree() {
  normal_host();
  class_file(system_class,
             "[root]\nDeviceDesc = PCI bus\nInstanceId = ACPI\\PNP0A03\\0\nHardwareIds = ACPI\\PNP0A03\n"
             "Service = pci\nDriver = {4D36E97D-E325-11CE-BFC1-08002BE10318}\\0010\n");
  class_file(net_class,
             "[nic]\nDeviceDesc = Intel(R) PRO/1000 MT Network Connection\n"
             "InstanceId = PCI\\VEN_8086&DEV_100E&SUBSYS_001E8086&REV_02\\3&267A616A&0&18\n"
             "Parent = ACPI\\PNP0A03\\0\n"
             "HardwareIds = pci\\ven_8086&dev_100e&subsys_001e8086&rev_02; PCI\\VEN_8086&DEV_100E\n"
             "CompatibleIds = PCI\\ven_8086&cc_020000; PCI\\CC_0200\n"
             "Service = E1G60\nDriver = {4D36E972-E325-11CE-BFC1-08002BE10318}\\0001\nMfg = Intel\n"
             "Interfaces = {CAC88484-7515-4C03-82E6-71A87ABAC361}\n");
  class_file(hdc_class,
             "[ide]\nDeviceDesc = Standard IDE controller\nInstanceId = PCI\\VEN_8086&DEV_7111\\3&1\n"
             "Parent = ACPI\\PNP0A03\\0\nHardwareIds = PCI\\VEN_8086&DEV_7111\n");
  class_file(usb_class,
             "[hub]\nDeviceDesc = USB Root Hub\nInstanceId = USB\\ROOT_HUB20\\4&2\nParent = ACPI\\PNP0A03\\0\n"
             "HardwareIds = USB\\ROOT_HUB20\n"
             "[port1]\nDeviceDesc = USB Mass Storage\nInstanceId = USB\\VID_0781&PID_5567\\1\nParent = USB\\ROOT_HUB20\\4&2\n"
             "HardwareIds = USB\\VID_0781&PID_5567\n"
             "[port2]\nDeviceDesc = USB Input Device\nInstanceId = USB\\VID_046D&PID_C077\\2\nParent = USB\\ROOT_HUB20\\4&2\n"
             "HardwareIds = USB\\VID_046D&PID_C077\n");
  class_file(unknown_class,
             "[hidden]\nDeviceDesc = Hidden legacy\nInstanceId = ROOT\\LEGACY_BEEP\\0000\nStatus = 0x40000008\n"
             "HardwareIds = ROOT\\LEGACY_BEEP\n"
             "[gone]\nDeviceDesc = Gone\nInstanceId = ROOT\\GONE\\0000\nNode = missing\n"
             "[bare]\nDeviceDesc = Bare\nInstanceId = ROOT\\BARE\\0000\n"
             "[broken]\nDeviceDesc = Broken\nStatus = lots\n");
  class_file(scsi_class,
             "[spaces]\nDeviceDesc = Microsoft Storage Spaces Controller\nInstanceId = ROOT\\SPACEPORT\\0000\n"
             "HardwareIds = ROOT\\SPACEPORT\n"
             "[iscsi]\nDeviceDesc = Microsoft iSCSI Initiator\nInstanceId = ROOT\\ISCSIPRT\\0000\n"
             "HardwareIds = ROOT\\ISCSIPRT\n"
             "[raid1]\nDeviceDesc = LSI RAID\nMfg = LSI\nInstanceId = PCI\\VEN_1000&DEV_0054\\4&1\n"
             "HardwareIds = PCI\\VEN_1000&DEV_0054\n"
             "[raid2]\nDeviceDesc = LSI RAID 2\nMfg = LSI\nInstanceId = PCI\\VEN_1000&DEV_0060\\4&2\n"
             "HardwareIds = PCI\\VEN_1000&DEV_0060\nCompatibleIds = PCI\\CC_0104\n");
  set_text(u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0001", u"InfPath",
           u"oem3.inf");
  set_dword(u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\0001",
            u"Characteristics", 0x84);
  set_text(u"SYSTEM\\CurrentControlSet\\Services\\E1G60", u"ImagePath", u"system32\\DRIVERS\\E1G6032E.sys");
  plat::make_dirs(host_c("Windows/INF"));
  std::ofstream(host_c("Windows/INF/machine.inf"))
      << "[Version]\nSignature=\"$Windows NT$\"\nClass=SCSIAdapter\n"
         "ClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\nProvider=%MS%\n"
         "[Manufacturer]\n%MS%=MS,NTamd64\n[MS.NTamd64]\n%raid% = raid_inst, PCI\\VEN_1000&DEV_0054, PCI\\CC_0104\n"
         "[Strings]\nMS=\"Microsoft\"\nraid=\"LSI RAID (in box)\"\n";
  const std::string store = "Windows/System32/DriverStore/FileRepository/lsi.inf_amd64_1";
  plat::make_dirs(host_c(store));
  std::ofstream(host_c(store + "/lsi.inf"))
      << "[Version]\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\nProvider=LSI\n"
         "[Manufacturer]\nLSI=LSI,NTamd64.6.1\n[LSI.NTamd64.6.1]\n\"LSI SAS 2\" = lsi_inst, PCI\\VEN_1000&DEV_0060 ; the card\n";
  std::ofstream(host_c("Windows/INF/oem7.inf"))
      << "[Version]\nClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\nProvider=LSI\n"
         "[Manufacturer]\nLSI=LSI\n[LSI]\n\"LSI SAS 2 (OEM)\" = lsi_oem, PCI\\VEN_1000&DEV_0060\n";
}

}  // namespace devinject_test

// The replica's offline SYSTEM hive made to boot on virtual hardware: the
// critical-device rows and services of the IDE controllers, the SCSI
// controller of the VMware platforms with its device instance, EC2's
// paravirtual driver switched off, the CD drive's autorun off. The hive and
// the privileges are held by scoped holders, so every road out unloads it.
#include <cstdio>
#include <string>
#include <vector>

#include "fixup_text.h"
#include "full_system_ops/p2v_ha_controller.h"
#include "platform/utf.h"
#include "system_wrappers/file_system.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/hive_loader.h"
#include "system_wrappers/privilege.h"
#include "system_wrappers/reg_key.h"
#include "tlog/zktr.h"
#include "utl/message.h"

namespace {

using fixup::u8;
using fixup::with_separator;

using win32::registry::key;

constexpr const char16_t* ide_class = u"{4D36E96A-E325-11CE-BFC1-08002BE10318}";
constexpr const char16_t* disk_class = u"{4D36E967-E325-11CE-BFC1-08002BE10318}";
constexpr const char16_t* system_class = u"{4D36E97D-E325-11CE-BFC1-08002BE10318}";
constexpr const char16_t* scsi_class = u"{4D36E97B-E325-11CE-BFC1-08002BE10318}";

struct device_row_s {
  const char16_t* key;
  const char16_t* service;  // null: the row has none
  const char16_t* class_guid;
};

constexpr device_row_s critical_devices[] = {
    {u"primary_ide_channel", u"atapi", ide_class},
    {u"secondary_ide_channel", u"atapi", ide_class},
    {u"*pnp0600", u"atapi", ide_class},
    {u"*azt0502", u"atapi", ide_class},
    {u"gendisk", u"disk", disk_class},
    {u"pci#cc_0101", u"pciide", ide_class},
    {u"pci#ven_0e11&dev_ae33", u"pciide", ide_class},
    {u"pci#ven_1039&dev_0601", u"pciide", ide_class},
    {u"pci#ven_1039&dev_5513", u"pciide", ide_class},
    {u"pci#ven_1042&dev_1000", u"pciide", ide_class},
    {u"pci#ven_105a&dev_4d33", u"pciide", ide_class},
    {u"pci#ven_1095&dev_0640", u"pciide", ide_class},
    {u"pci#ven_1095&dev_0646", u"pciide", ide_class},
    {u"pci#ven_1095&dev_0646&REV_05", u"pciide", ide_class},
    {u"pci#ven_1095&dev_0646&REV_07", u"pciide", ide_class},
    {u"pci#ven_1095&dev_0648", u"pciide", ide_class},
    {u"pci#ven_1095&dev_0649", u"pciide", ide_class},
    {u"pci#ven_1097&dev_0038", u"pciide", ide_class},
    {u"pci#ven_10ad&dev_0001", u"pciide", ide_class},
    {u"pci#ven_10ad&dev_0150", u"pciide", ide_class},
    {u"pci#ven_10b9&dev_5215", u"pciide", ide_class},
    {u"pci#ven_10b9&dev_5219", u"pciide", ide_class},
    {u"pci#ven_10b9&dev_5229", u"pciide", ide_class},
    {u"pci#ven_1106&dev_0571", u"pciide", ide_class},
    {u"pci#ven_8086&dev_1222", u"intelide", ide_class},
    {u"pci#ven_8086&dev_1230", u"intelide", ide_class},
    {u"pci#ven_8086&dev_2411", u"intelide", ide_class},
    {u"pci#ven_8086&dev_2421", u"intelide", ide_class},
    {u"pci#ven_8086&dev_7010", u"intelide", ide_class},
    {u"pci#ven_8086&dev_7111", u"intelide", ide_class},
    {u"pci#ven_8086&dev_7199", u"intelide", ide_class},
    {u"*pnp0000", nullptr, system_class},
    {u"*pnp0c01", nullptr, system_class},
    {u"*pnp0c04", nullptr, system_class},
    {u"*pnp0c0c", nullptr, system_class},
    {u"pci#ven_8086&dev_244e", u"pci", system_class},
    {u"pci#ven_8086&dev_24c3", nullptr, system_class},
    {u"pci#ven_8086&dev_24cb", u"intelide", ide_class},
    {u"pci#ven_8086&dev_2560", nullptr, system_class},
    {u"pci#ven_8086&dev_24c0", u"isapnp", system_class},
};

constexpr device_row_s lsi_sas_devices[] = {
    {u"PCI#VEN_1000&DEV_0030", u"LSI_SAS", scsi_class},
    {u"PCI#VEN_1000&DEV_0030&SUBSYS_01241028", u"LSI_SAS", scsi_class},
    {u"PCI#VEN_1000&DEV_0030&SUBSYS_018A1028", u"LSI_SAS", scsi_class},
    {u"PCI#VEN_1000&DEV_0032", u"LSI_SAS", scsi_class},
};
constexpr device_row_s symmpi_device = {u"pci#ven_1000&dev_0030", u"symmpi", scsi_class};

struct boot_service_s {
  const char16_t* name;
  const char16_t* group;
  uint32_t tag;
  const char16_t* image;
};

constexpr boot_service_s ide_services[] = {
    {u"atapi", u"SCSI miniport", 25, u"System32\\DRIVERS\\atapi.sys"},
    {u"IntelIde", u"System Bus Extender", 4, u"System32\\DRIVERS\\intelide.sys"},
    {u"PCIIde", u"System Bus Extender", 3, u"System32\\DRIVERS\\pciide.sys"},
};
constexpr boot_service_s lsi_sas_service = {u"LSI_SAS", u"SCSI miniport", 34, u"system32\\drivers\\lsi_sas.sys"};
constexpr boot_service_s symmpi_service = {u"symmpi", u"SCSI miniport", 33, u"system32\\DRIVERS\\symmpi.sys"};

constexpr const char16_t* lsi_device_key = u"VEN_1000&DEV_0030&SUBSYS_197615AD&REV_01";
constexpr const char16_t* lsi_sas_instance = u"3&18d45aa6&0&80";
constexpr const char16_t* symmpi_instance = u"3&61aaa01&0&80";

std::u16string control_set_key(uint32_t n) {
  char name[24];
  std::snprintf(name, sizeof(name), "ControlSet%03u", n);
  return plat::utf8_to_utf16(name);
}

key hklm_key(const std::u16string& path) { return key(path, plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS); }

bool write_row(const key& parent, const device_row_s& row) {
  key k = parent.create_item(row.key);
  return k.status() == 0 && k.set_value(u"ClassGUID", row.class_guid, false) &&
         (!row.service || k.set_value(u"Service", row.service, false));
}

bool write_service(const key& services, const boot_service_s& s) {
  key k = services.create_item(s.name);
  return k.status() == 0 && k.set_value(u"ErrorControl", uint32_t{1}) && k.set_value(u"Group", s.group, false) &&
         k.set_value(u"Start", uint32_t{0}) && k.set_value(u"Tag", s.tag) && k.set_value(u"Type", uint32_t{1}) &&
         k.set_value(u"ImagePath", s.image, true);
}

// The LSI Logic controller of the VMware platforms' machines, as the SAS
// driver (os above 2003 R2) or symmpi sees it.
bool write_device_instance(const key& instance, bool sas) {
  const std::vector<std::u16string> hardware{
      u"PCI\\VEN_1000&DEV_0030&SUBSYS_197615AD&REV_01", u"PCI\\VEN_1000&DEV_0030&SUBSYS_197615AD",
      u"PCI\\VEN_1000&DEV_0030&CC_010000", u"PCI\\VEN_1000&DEV_0030&CC_0100"};
  const std::vector<std::u16string> compatible{u"PCI\\VEN_1000&DEV_0030&REV_01", u"PCI\\VEN_1000&DEV_0030",
                                               u"PCI\\VEN_1000&CC_010000",       u"PCI\\VEN_1000&CC_0100",
                                               u"PCI\\VEN_1000",                 u"PCI\\CC_010000",
                                               u"PCI\\CC_0100"};
  key k = instance;
  bool ok = k.set_value(u"ClassGUID", scsi_class, false) &&
            k.set_value(u"Driver", sas ? u"{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0001"
                                       : u"{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0000",
                        false) &&
            k.set_value(u"HardwareID", hardware) && k.set_value(u"CompatibleIDs", compatible);
  if (ok && !sas) ok = k.set_value(u"LocationInformation", u"PCI bus 0, device 16, function 0", false);
  ok = ok && k.set_value(u"Service", sas ? u"LSI_SAS" : u"symmpi", false) &&
       k.set_value(u"Class", u"SCSIAdapter", false);
  if (ok && !sas)
    ok = k.set_value(u"DeviceDesc", u"LSI Logic PCI-X Ultra320 SCSI Host Adapter", false) &&
         k.set_value(u"Mfg", u"LSI Logic Inc.", false) && k.set_value(u"ParentIdPrefix", u"4&1588251b&0", false) &&
         k.set_value(u"Capabilities", uint32_t{0}) && k.set_value(u"UINumber", uint32_t{2}) &&
         k.set_value(u"ConfigFlags", uint32_t{0});
  return ok;
}

}  // namespace

bool p2v_ha_controller::_uni_do_operation_prepare(bool ar_test, uint16_t processors) {
  ZKTR_ENTRY("p2v_ha_controller::_uni_do_operation_prepare");
  if (!update_boot_information(u"", false)) {
    notify(message_c("ER06050"));
    ZKTR_PRINT(TR_ERROR, "Update boot information failure\n");
    return false;
  }
  if (!_apply_registry_patch(ar_test)) {
    ZKTR_PRINT(TR_ERROR, "Patch IDE driver failure\n");
    return false;
  }
  if (!_disable_services_except_platform(_platform_type())) {
    ZKTR_PRINT(TR_ERROR, "Disable vm tools failed!\n");
    return false;
  }
  if (!_check_and_install_ide_drive()) {
    ZKTR_PRINT(TR_ERROR, "Check and extract ide drive failure\n");
    return false;
  }
  if (!_update_hal(processors)) {
    ZKTR_PRINT(TR_ERROR, "Update HAL failure\n");
    return false;
  }
  if (!_special_vm_update()) {
    ZKTR_PRINT(TR_ERROR, "special update failed\n");
    return false;
  }
  if (!ar_test && !_copy_disk_config_file()) {
    ZKTR_PRINT(TR_ERROR, "copy disk config file failed\n");
    return false;
  }
  if (!_remove_useless_file())
    ZKTR_PRINT(TR_ERROR, "remove useless file failed, this may impact the IP setting after machine start up.\n");
  return true;
}

bool p2v_ha_controller::_apply_registry_patch(bool ar_test) {
  ZKTR_ENTRY("p2v_ha_controller::_apply_registry_patch");
  namespace pv = win32::privilege;
  pv::scoped_privilege backup(pv::backup), restore(pv::restore), environment(pv::system_environment);
  std::u16string dir = _get_windows_dir_path();
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  const std::u16string hive_file = dir + u"system32\\config\\system";
  if (!win32::file_system::is_file(hive_file)) {
    ZKTR_PRINT(TR_ERROR, "Can't find file %s.\n", u8(hive_file).c_str());
    return false;
  }
  const std::u16string hive_key = guid_to_wstring(new_guid());
  win32::hive_loader hive(hive_key, hive_file);
  if (hive.status() != 0) {
    ZKTR_PRINT(TR_ERROR, "Failed to load hive %s, error %d.\n", u8(hive_file).c_str(), hive.status());
    return false;
  }
  uint32_t current = 0;
  {
    const key select = hklm_key(hive_key + u"\\Select");
    if (select.status() == 0) current = select.get_value(u"Current");
  }
  const std::u16string control_set = control_set_key(current);
  // A control set that "Select" names but the hive lacks is never made up.
  if (hklm_key(hive_key + u"\\" + control_set).status() != 0) {
    ZKTR_PRINT(TR_ERROR, "The hive %s has no control set %s.\n", u8(hive_file).c_str(), u8(control_set).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Update IDE drivers.\n");
  if (!_update_driver(hive_key, control_set, _platform_type(), _disks_info._vsys_info.os)) return false;
  ZKTR_PRINT(TR_DEBUG, "Disable CDROM autorun.\n");
  {
    key cdrom = hklm_key(hive_key + u"\\" + control_set + u"\\Services\\cdrom");
    if (cdrom.status() == 0 && !cdrom.set_value(u"Autorun", uint32_t{0})) return false;
  }
  if (ar_test) {
    // The engine must not start inside the test machine and replicate from it.
    key engine = hklm_key(hive_key + u"\\" + control_set + u"\\Services\\" + engine_service);
    if (engine.status() == 0) engine.set_value(u"Start", uint32_t{4});
  }
  ZKTR_PRINT(TR_DEBUG, "Enable Full System Helper service.\n");
  _set_fullsystem_helper_start_state(hive_key, control_set);
  _remove_config_folder();
  return true;
}

bool p2v_ha_controller::_check_and_make_registry_key_operable(const std::u16string& path) {
  ZKTR_ENTRY("p2v_ha_controller::_check_and_make_registry_key_operable");
  if (hklm_key(path).status() != 5) return true;
  ZKTR_PRINT(TR_DEBUG, "Access denied when opening registry %s.\n", u8(path).c_str());
  win32::privilege::manager m;
  if (!win32::privilege::make_registry_key_accessible(m, path)) {
    ZKTR_PRINT(TR_ERROR, "Failed to make registry key %s operable.\n", u8(path).c_str());
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "Make registry key %s operable successfully.\n", u8(path).c_str());
  return true;
}

bool p2v_ha_controller::_update_driver(const std::u16string& hive_key, const std::u16string& control_set,
                                       int32_t platform, int32_t os) {
  ZKTR_ENTRY("p2v_ha_controller::_update_driver");
  if (os >= 8 && os <= 13) {
    ZKTR_PRINT(TR_DEBUG, "Windows 2012, Windows 2012 R2, no need driver injection.\n");
    return true;
  }
  const std::u16string set = hive_key + u"\\" + control_set;
  const key root(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS);
  const key devices = root.create_item(set + u"\\Control\\CriticalDeviceDatabase");
  if (devices.status() != 0) return false;
  for (const device_row_s& row : critical_devices)
    if (!write_row(devices, row)) return false;
  const key services = hklm_key(set + u"\\Services");
  if (services.status() != 0) return false;
  for (const boot_service_s& s : ide_services)
    if (!write_service(services, s)) return false;
  if (platform == 1 || platform == 2) {
    const std::u16string pci = set + u"\\Enum\\PCI";
    if (!_check_and_make_registry_key_operable(pci)) return false;
    const key enum_pci = root.create_item(pci);
    if (enum_pci.status() != 0) return false;
    const bool sas = os > 3;
    const std::u16string device = pci + u"\\" + lsi_device_key;
    const std::u16string instance = device + u"\\" + (sas ? lsi_sas_instance : symmpi_instance);
    if (sas) {
      for (const device_row_s& row : lsi_sas_devices)
        if (!write_row(devices, row)) return false;
    } else if (!write_row(devices, symmpi_device) || !write_service(services, symmpi_service)) {
      return false;
    }
    if (!_check_and_make_registry_key_operable(device) || !_check_and_make_registry_key_operable(instance))
      return false;
    const key k = root.create_item(instance);
    if (k.status() != 0 || !write_device_instance(k, sas)) return false;
    if (sas && !write_service(services, lsi_sas_service)) return false;
  } else if (platform == 4) {
    key rhel = services.open_sub_key(u"rhelscsi", plat::KEY_ALL_ACCESS);
    if (rhel.status() == 0) {
      if (rhel.set_value(u"EnumerateDevices", uint32_t{0}))
        ZKTR_PRINT(TR_DEBUG, "Disable Redhat Xen PV drivers before OS boot up for EC2.\n");
      else
        ZKTR_PRINT(TR_ERROR, "Fail to disable Redhat Xen PV drivers before OS boot up for EC2.\n");
    }
    if (os == 5) {
      if (root.create_item(set + u"\\Control\\Network\\NewNetworkWindowOff").status() == 0)
        ZKTR_PRINT(TR_DEBUG, "Disable \"Set Network Location\" dialog.\n");
      else
        ZKTR_PRINT(TR_ERROR, "Fail to disable \"Set Network Location\" dialog.\n");
    }
  }
  return true;
}

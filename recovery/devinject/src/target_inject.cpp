// The running system's device, class, service and critical device keys of the
// devices that need a driver, written into the restored SYSTEM hive, and the
// chosen drivers' files into the restored installation.
#include <unistd.h>

#include <set>

#include "devinject/dev_enum.h"
#include "devinject/restored_files.h"
#include "devinject/sys_utils.h"
#include "devinject/target_sys.h"

namespace devinject {
namespace {

const _DR_DRIVER_INFO* chosen_driver(const _DR_DEVICE_INFO& device) {
  for (const auto& d : device.Drivers)
    if (d.Flag == 1) return &d;
  return nullptr;
}

std::u16string without_trailing_backslash(std::u16string s) {
  if (!s.empty() && s.back() == u'\\') s.pop_back();
  return s;
}

}  // namespace

DWORD CTargetSysCtrl::InjectDriver(std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"CTargetSysCtrl::InjectDriver";
  for (IMonitor* m : attached_monitors()) m->OnStage(4);
  SetIDEChannelDB(u"primary_ide_channel");
  SetIDEChannelDB(u"Secondary_IDE_Channel");
  std::set<std::u16string> files;
  for (const _DR_DEVICE_INFO* device : devices) {
    if (const _DR_DRIVER_INFO* drv = chosen_driver(*device))
      for (const auto& f : drv->Files) files.insert(f.first);
    if (device->Flag == 1) {
      if (DWORD e = CopyDeviceKeys(*device)) {
        m_pLog->WriteCoded(e, 0, u"%s: Fail to Inject driver for[%s]", op, device->InstanceId);
        return e;
      }
    } else if (device->Flag == 2) {
      if (DWORD e = CopyDeviceKeys(*device)) {
        m_pLog->WriteCoded(e, 0, u"%s: Fail to Copy device keys for [%s]", op, device->InstanceId);
        return e;
      }
      if (DWORD e = CopyDriverFiles(*device)) {
        m_pLog->WriteCoded(e, 0, u"%s: Fail to copy driver files for [%s]", op, device->InstanceId);
        return e;
      }
    }
    m_pLog->WriteCoded(0, 2, u"%s: Succeed to inject driver for [%s]", op, device->InstanceId);
  }
  if (files.count(u"atapi.sys")) {
    if (DWORD e = SetServiceStartType(u"atapi"))
      m_pLog->WriteCoded(e, 0, u"%s: Fail to set start for service[atapi]", op);
    else
      m_pLog->WriteCoded(0, 2, u"%s: Succeed to enable service[atapi]", op);
  }
  return 0;
}

DWORD CTargetSysCtrl::CopyDeviceKeys(const _DR_DEVICE_INFO& device) {
  const char16_t* op = u"CTargetSysCtrl::CopyDeviceKeys";
  const _DR_DRIVER_INFO* drv = chosen_driver(device);
  if (!drv) {
    m_pLog->WriteCoded(ERR_NOT_FOUND, 2, u"%s: Cannot find available driver to inject for device[%s]", op,
                       device.InstanceId);
    return ERR_NOT_FOUND;
  }
  m_pLog->WriteCoded(0, 2, u"%s: The driver[%s,%s] will be injected", op, drv->InfOri, drv->Service);
  std::u16string set;
  GetCtrlSetName(set);
  std::u16string mount = m_systemMount;
  RemoveTrailingSlash(mount);
  const std::u16string here = u"System\\CurrentControlSet\\";
  const std::u16string there = mount + u"\\" + m_ctrlSet + u"\\";
  const std::u16string dev_from = without_trailing_backslash(here + u"Enum\\" + device.InstanceId);
  const std::u16string dev_to = without_trailing_backslash(there + u"Enum\\" + device.InstanceId);
  if (DWORD e = CopyKeyValues(dev_from, dev_to)) {
    m_pLog->WriteCoded(e, 0, u"%s: Fail to copy device enum key from[%s] to [%s]", op, dev_from, dev_to);
    return e;
  }
  {
    CRegistry reg;
    if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, dev_to.c_str(), plat::KEY_ALL_ACCESS)) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to reopen[%s], copy key failed", op, dev_to);
      return e;
    }
    if (DWORD e = reg.SetString(u"Service", drv->Service)) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to set service[%s] to [%s]", op, drv->Service, dev_to);
      return e;
    }
  }
  {
    CRegistry reg;
    if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, dev_from.c_str(), plat::KEY_READ)) {
      m_pLog->WriteCoded(e, 0, u"%s: Cannot open reg [%s]", op, dev_from);
      return e;
    }
    std::u16string klass;
    if (DWORD e = reg.QueryString(u"Driver", klass)) {
      m_pLog->WriteCoded(e, 3, u"%s: Cannot find driver key under[%s]", op, dev_from);
    } else {
      const std::u16string from = here + u"Control\\Class\\" + klass, to = there + u"Control\\Class\\" + klass;
      if (DWORD c = CopyKeyValues(from, to)) {
        m_pLog->WriteCoded(c, 0, u"%s: Fail to copy class key from[%s] to [%s]", op, from, to);
        return c;
      }
    }
  }
  // A device without a service of its own here: the whole Services key is
  // never the source; the restored device key names the chosen service already.
  if (device.Service.empty()) {
    m_pLog->WriteCoded(0, 0, u"%s: The device[%s] has no service in this system, no service key copied", op,
                       device.InstanceId);
  } else {
    const std::u16string from = here + u"Services\\" + device.Service, to = there + u"Services\\" + drv->Service;
    if (DWORD e = CopyKeyValues(from, to)) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to copy service key from[%s] to [%s]", op, from, to);
      return e;
    }
    CRegistry reg;
    std::u16string image;
    if (DWORD o = reg.Open(plat::HKEY_LOCAL_MACHINE, to.c_str(), plat::KEY_ALL_ACCESS)) {
      m_pLog->WriteCoded(o, 0, u"%s: Fail to open reg[%s]", op, to);
    } else if (DWORD q = reg.QueryString(u"ImagePath", image)) {
      m_pLog->WriteCoded(q, 0, u"%s: Fail to query image path under[%s]", op, to);
    } else {
      const size_t cut = image.rfind(u'\\');
      const std::u16string old = cut == std::u16string::npos ? image : image.substr(cut + 1);
      if (!iequals(old, drv->Sys)) {
        const std::u16string path = (cut == std::u16string::npos ? u"" : image.substr(0, cut + 1)) + drv->Sys;
        if (DWORD w = reg.SetString(u"ImagePath", path)) {
          m_pLog->WriteCoded(w, 0, u"%s: Fail to set ImagePath[%s] for device[%s]", op, path, device.InstanceId);
          return w;
        }
        m_pLog->WriteCoded(0, 2, u"%s: Succeed to set ImagePath[%s] for device[%s], old image[%s]", op, drv->Sys,
                           device.InstanceId, old);
      }
    }
  }
  for (std::u16string id : device.HardwareIds) {
    for (char16_t& c : id)
      if (c == u'\\') c = u'#';
    const std::u16string from = here + u"Control\\CriticalDeviceDatabase\\" + id;
    const std::u16string to = there + u"Control\\CriticalDeviceDatabase\\" + id;
    bool present = false;
    {
      CRegistry probe;
      const DWORD o = probe.Open(plat::HKEY_LOCAL_MACHINE, from.c_str(), plat::KEY_READ);
      present = o == 0;
      if (!present) m_pLog->WriteCoded(o, 3, u"%s: Fail to open reg[%s]", op, from);
    }
    if (present) {
      if (DWORD e = CopyKeyValues(from, to)) {
        m_pLog->WriteCoded(e, 0, u"%s: Fail to copy CriticalDeviceDatabase key from[%s] to [%s]", op, from, to);
        return e;
      }
      CRegistry reg;
      if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, to.c_str(), plat::KEY_ALL_ACCESS))
        m_pLog->WriteCoded(e, 0, u"%s: Fail to open reg[%s]", op, to);
      else if (DWORD s = reg.SetString(u"Service", drv->Service))
        m_pLog->WriteCoded(s, 0, u"%s: Fail to set service[%s] under[%s]", op, drv->Service, to);
      continue;
    }
    std::u16string service;
    {
      CRegistry reg;
      if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, to.c_str(), plat::KEY_ALL_ACCESS)) {
        m_pLog->WriteCoded(e, 3, u"%s: Fail to open reg[%s]", op, to);
        continue;
      }
      reg.QueryString(u"Service", service);
    }
    if (iequals(service, drv->Service)) continue;
    if (DWORD e = plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, to.c_str(), 0))
      m_pLog->WriteCoded(e, 0, u"%s: Fail to delete reg[%s]", op, to);
    else
      m_pLog->WriteCoded(0, 2, u"%s: Succeed to delete reg[%s]", op, to);
  }
  return 0;
}

DWORD CTargetSysCtrl::CopyDriverFiles(const _DR_DEVICE_INFO& device) {
  const char16_t* op = u"CTargetSysCtrl::CopyDriverFiles";
  const _DR_DRIVER_INFO* drv = chosen_driver(device);
  if (!drv) return ERR_NOT_FOUND;
  // Names out of INF and XML texts: the INF's target lies below the restored
  // Windows folder, each driver file is one name in the drivers folder.
  const std::u16string system32 = stripped_folder();
  const size_t cut = system32.rfind(u'\\');
  const std::u16string windows = cut == std::u16string::npos ? std::u16string() : system32.substr(0, cut);
  std::u16string inf_folder, inf_name;
  if (!split_beneath(drv->InfTar, windows, &inf_folder, &inf_name)) {
    m_pLog->WriteCoded(0, 0, u"%s: Skip the INF target[%s] outside [%s]", op, drv->InfTar, windows);
  } else {
    DWORD e = 0;
    const int dir = open_restored_dir(inf_folder, &e);
    if (dir >= 0) {
      e = copy_into_dir(drv->InfOri, dir, restored_name(inf_name), true);
      ::close(dir);
    }
    if (e) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to copy[%s] to [%s]", op, drv->InfOri, drv->InfTar);
      return e;
    }
  }
  const std::u16string drivers = system32 + u"\\drivers";
  std::u16string dir_path = drv->Dir;
  RemoveTrailingSlash(dir_path);
  DWORD open_error = 0, e = 0;
  const int dir = open_restored_dir(drivers, &open_error);
  for (const auto& [ori, tar] : drv->Files) {
    const std::u16string source = dir_path + u"\\" + ori, target = drivers + u"\\" + tar;
    if (!one_component(ori) || !one_component(tar)) {
      m_pLog->WriteCoded(0, 0, u"%s: Skip the driver file[%s] to [%s]: not one name", op, source, target);
      continue;
    }
    e = dir >= 0 ? copy_into_dir(source, dir, restored_name(tar), true) : open_error;
    if (e) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to copy[%s] to [%s]", op, source, target);
      break;
    }
  }
  if (dir >= 0) ::close(dir);
  return e;
}

}  // namespace devinject

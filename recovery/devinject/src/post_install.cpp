// The drivers that the restored system installs at its first start: one
// folder per folder-found device, "DevicePostInstall.xml" listing them, the
// installer beside them and the Run value that starts it.
#include <unistd.h>

#include <cstdio>

#include "devinject/inject_driver.h"
#include "devinject/restored_files.h"
#include "devinject/sys_utils.h"
#include "platform/utf.h"

namespace devinject {
namespace {

// Copies source to name in folder (a folder of the restored volume, no link
// followed), overwriting.
DWORD copy_to(const std::u16string& source, const std::u16string& folder, const std::u16string& name) {
  DWORD e = 0;
  const int dir = open_restored_dir(folder, &e);
  if (dir < 0) return e;
  e = copy_into_dir(source, dir, restored_name(name), true);
  ::close(dir);
  return e;
}

std::u16string last_component(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::u16string installer_source(uint32_t restored, uint32_t running) {
  std::u16string source = DRInjectDriver::tools_folder;
  if (restored == running && (restored == 0 || restored == 9)) source += u"firstbootfix.exe";
  else if (restored == 0 && running == 9) source += u"x86\\firstbootfix.exe";
  else if (restored == 9 && running == 0) source += u"x64\\firstbootfix.exe";
  return source;
}

DWORD DRInjectDriver::PreparePostInstallDriver(const std::u16string& input, std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"DRInjectDriver::PreparePostInstallDriver";
  if (input.empty()) {
    m_log.Write(0, ERR_INVALID_PARAMETER, u"%s: Input folder is empty", op);
    return ERR_INVALID_PARAMETER;
  }
  std::u16string folder = input;
  RemoveTrailingSlash(folder);
  CSysInfo pe;
  pe.Load();
  std::vector<_DEVXML_DEVICE> listed;
  int count = 0;
  for (const _DR_DEVICE_INFO* d : devices) {
    if (d->Flag != 2) {
      m_log.Write(2, 0, u"%s: Device[%s, %s] is not oem, need not install driver after reboot", op, d->Desc,
                  d->InstanceId);
      continue;
    }
    char name8[24];
    std::snprintf(name8, sizeof name8, "Driver%03d", count++);
    const std::u16string name = plat::utf8_to_utf16(name8), sub = folder + u"\\" + name + u"\\";
    CreateFolderTree(sub);
    _DEVXML_DEVICE xml;
    xml.Desc = d->Desc;
    xml.InstanceId = d->InstanceId;
    xml.HardwareIds.assign(d->HardwareIds.begin(), d->HardwareIds.end());
    const _DR_DRIVER_INFO* drv = nullptr;
    for (const auto& x : d->Drivers)
      if (x.Flag == 1) {
        drv = &x;
        break;
      }
    if (!drv) {
      listed.push_back(std::move(xml));
      continue;
    }
    // Names out of INF and XML texts stay one name inside the new folder.
    const std::u16string inf = last_component(drv->InfTar);
    const DWORD inf_copy = one_component(inf) ? copy_to(drv->InfOri, sub, inf) : ERR_INVALID_PARAMETER;
    if (inf_copy) {
      m_log.Write(0, inf_copy, u"%s: Fail to copy[%s] to [%s]", op, drv->InfOri, sub + inf);
      listed.push_back(std::move(xml));
      continue;
    }
    m_log.Write(2, 0, u"%s: Succeed to copy[%s] to [%s]", op, drv->InfOri, sub + inf);
    _DEVXML_DRIVER out;
    out.Dir = name;
    out.InfOri = inf;
    // One trailing separator of either kind: X:\a/ and X:\a\ name one folder.
    std::u16string dir = drv->Dir;
    if (dir.size() > 1 && (dir.back() == u'\\' || dir.back() == u'/')) dir.pop_back();
    for (const auto& [ori, tar] : drv->Files) {
      const std::u16string source = dir + u"\\" + ori;
      if (!one_component(ori) || !one_component(tar)) {
        m_log.Write(0, 0, u"%s: Skip the driver file[%s] to [%s]: not one name", op, source, sub + tar);
        continue;
      }
      if (DWORD e = copy_to(source, sub, tar)) {
        m_log.Write(0, e, u"%s: Fail to copy[%s] to [%s]", op, source, sub + tar);
        continue;
      }
      m_log.Write(2, 0, u"%s: Succeed to copy[%s] to [%s]", op, source, sub + tar);
      out.Files.emplace_back(tar, u"");
    }
    xml.Drivers.push_back(std::move(out));
    listed.push_back(std::move(xml));
  }
  if (count == 0) {
    m_log.Write(2, 0, u"%s: Doesn't need to install driver again after reboot", op);
    return 0;
  }
  const std::u16string xml_path = folder + u"\\DevicePostInstall.xml";
  if (DWORD e = DevXml(&m_log).WriteXml(xml_path, listed))
    m_log.Write(0, e, u"%s: Fail to save[%s]", op, xml_path);
  else
    m_log.Write(2, 0, u"%s: Succeed to save[%s]", op, xml_path);
  const std::u16string source = installer_source(m_info.processor, pe.wProcessorArchitecture);
  if (DWORD e = copy_to(source, folder, u"firstbootfix.exe")) {
    m_log.Write(0, e, u"%s: Fail to copy[%s] to [%s]", op, source, folder + u"\\firstbootfix.exe");
    return e;
  }
  if (m_target) {
    // Named below the restored Windows folder: EnablePostInstallDriver gives
    // it as the restored system sees its own folder (C:\Windows\temp\bmr\...).
    const std::u16string run_folder =
        windows_folder().empty() ? u"C:\\windows\\temp\\bmr\\PostInstallDriver" : windows_folder() + u"temp\\bmr\\PostInstallDriver";
    if (DWORD e = m_target->EnablePostInstallDriver(run_folder)) {
      m_log.Write(0, e, u"%s: fail to enable post install Driver", op);
      return e;
    }
  }
  return 0;
}

}  // namespace devinject

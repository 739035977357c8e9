// The restored system through its loaded hives. Every key lies below this
// host's HKEY_LOCAL_MACHINE: the restored SYSTEM hive's keys below the SYSTEM
// mount name and its current control set, the SOFTWARE hive's below the other.
#include "devinject/target_sys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string_view>

#include "devinject/dev_enum.h"
#include "devinject/restored_files.h"
#include "devinject/sys_utils.h"
#include "platform/fs.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace devinject {
namespace {

std::u16string stripped(std::u16string s) {
  RemoveTrailingSlash(s);
  return s;
}

// Copies over an existing copy through a temporary file, so the old backup
// stays whole when the copy fails.
DWORD copy_over(const std::u16string& source, const std::u16string& target) {
  std::string from, to;
  if (!host_path_of(source, &from) || !host_path_of(target, &to)) return ERR_PATH_NOT_FOUND;
  std::ifstream in(from, std::ios::binary);
  if (!in) return ERR_FILE_NOT_FOUND;
  const std::string tmp = to + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return ERR_PATH_NOT_FOUND;
    out << in.rdbuf();
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return ERR_GEN_FAILURE;
    }
  }
  if (std::rename(tmp.c_str(), to.c_str()) != 0) {
    std::remove(tmp.c_str());
    return ERR_ACCESS_DENIED;
  }
  return 0;
}

// The leading decimal digits of a version part, as _wtoi reads them.
constexpr DWORD already_exists = 183;  // ERROR_ALREADY_EXISTS, as MoveFile gives it

DWORD decimal(std::u16string_view text) {
  DWORD v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    v = v * 10 + static_cast<DWORD>(c - u'0');
  }
  return v;
}

}  // namespace

CTargetSysCtrl::CTargetSysCtrl(CDRLog* log) : m_pLog(log) {}

std::u16string CTargetSysCtrl::stripped_folder() const { return stripped(m_targetFolder); }

DWORD CTargetSysCtrl::Init(const std::u16string& folder) {
  m_targetFolder = folder;
  m_pLog->WriteCoded(0, 2, u"%s: the target system folder is %s", u"CTargetSysCtrl::Init", folder);
  if (folder.empty()) return ERR_INVALID_PARAMETER;
  DoBackup(u"");
  unload_hives();
  if (DWORD e = LoadSystemHiveFile()) {
    m_pLog->WriteCoded(e, 0, u"%s: Fail to load target system hive file", u"CTargetSysCtrl::Init");
    return e;
  }
  if (DWORD e = LoadSoftwareHiveFile()) {
    m_pLog->WriteCoded(e, 0, u"%s: Fail to load software hive file", u"CTargetSysCtrl::Init");
    return e;
  }
  return 0;
}

void CTargetSysCtrl::unload_hives() {
  for (const auto* mount : {&m_systemMount, &m_softwareMount}) {
    EnablePrivilege(u"SeRestorePrivilege");
    EnablePrivilege(u"SeBackupPrivilege");
    UnloadRegistryHive(mount->c_str());
  }
}

CTargetSysCtrl::~CTargetSysCtrl() { unload_hives(); }

void CTargetSysCtrl::Release() { delete this; }

DWORD CTargetSysCtrl::LoadSystemHiveFile() {
  if (m_targetFolder.empty()) {
    m_pLog->WriteCoded(ERR_INVALID_PARAMETER, 0, u"%s: The target system folder is null",
                       u"CTargetSysCtrl::LoadSystemHiveFile");
    return ERR_INVALID_PARAMETER;
  }
  return LoadHiveFile(m_systemMount, stripped_folder() + u"\\config\\system");
}

DWORD CTargetSysCtrl::LoadSoftwareHiveFile() {
  if (m_targetFolder.empty()) {
    m_pLog->WriteCoded(ERR_INVALID_PARAMETER, 0, u"%s: The target system folder is null",
                       u"CTargetSysCtrl::LoadSoftwareHiveFile");
    return ERR_INVALID_PARAMETER;
  }
  return LoadHiveFile(m_softwareMount, stripped_folder() + u"\\config\\software");
}

DWORD CTargetSysCtrl::LoadHiveFile(const std::u16string& mount, const std::u16string& file) {
  const DWORD e = LoadRegistryHive(mount.c_str(), file.c_str());
  if (e) m_pLog->WriteCoded(e, 0, u"%s: Fail to load[%s]", u"CTargetSysCtrl::LoadHiveFile", file);
  return e;
}

void CTargetSysCtrl::DoBackup(const std::u16string& folder) {
  if (m_targetFolder.empty()) return;
  const std::u16string source = stripped_folder() + u"\\config\\system";
  std::u16string dest = folder.empty() ? plat::utf8_to_utf16(plat::system_directory()) + u"\\DR\\DRIF" : folder;
  dest = stripped(dest) + u"\\system_bak";
  if (DWORD e = copy_over(source, dest))
    m_pLog->WriteCoded(e, 0, u"%s: Fail to copy [%s] to [%s]", u"CTargetSysCtrl::DoBackup", source, dest);
  else
    m_pLog->WriteCoded(0, 3, u"%s: Succeed to copy[%s] to [%s]", u"CTargetSysCtrl::DoBackup", source, dest);
}

DWORD CTargetSysCtrl::GetCtrlSetName(std::u16string& name) {
  if (!m_ctrlSet.empty()) {
    name = m_ctrlSet;
    return 0;
  }
  const std::u16string key = stripped(m_systemMount) + u"\\Select";
  CRegistry reg;
  if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ)) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot open reg[%s]", u"CTargetSysCtrl::GetCtrlSetName", key);
    return e;
  }
  DWORD current = 0, type = 0;
  if (DWORD e = reg.QueryDword(u"Current", &current, &type)) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot get current value from[%s]", u"CTargetSysCtrl::GetCtrlSetName", key);
    return e;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "ControlSet%03u", current);
  m_ctrlSet = plat::utf8_to_utf16(buf);
  name = m_ctrlSet;
  return 0;
}

DWORD CTargetSysCtrl::GetSubRegStr(const std::u16string& root, std::vector<std::u16string>& keys) {
  std::vector<std::u16string> queue{root};
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::u16string> next;
    for (const auto& key : queue) {
      CRegistry reg;
      if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ)) {
        m_pLog->WriteCoded(e, 0, u"%s: Fail to open[%s]", u"CTargetSysCtrl::GetSubRegStr", key);
        return e;
      }
      std::vector<std::u16string> names;
      if (DWORD e = reg.EnumKeyNames(names))
        m_pLog->WriteCoded(e, 0, u"%s: Cannot enum key names for[%s]", u"CTargetSysCtrl::GetSubRegStr", key);
      for (const auto& n : names) next.push_back(key + u"\\" + n);
    }
    queue = std::move(next);
  }
  keys = std::move(queue);
  return 0;
}

DWORD CTargetSysCtrl::GetDevInfoFromReg(const std::u16string& key, _DR_DEVICE_INFO& device) {
  const char16_t* op = u"CTargetSysCtrl::GetDevInfoFromReg";
  CRegistry reg;
  if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ)) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot open reg[%s]", op, key);
    return e;
  }
  std::u16string text;
  if (DWORD e = reg.QueryString(u"ClassGUID", text)) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot get class guid for[%s]", op, key);
    return e;
  }
  device.ClassGuid = StringToGuid(text);
  _DR_DRIVER_INFO driver;
  driver.Flag = 0;
  if (DWORD e = reg.QueryString(u"Service", driver.Service)) {
    driver.Service.clear();
    m_pLog->WriteCoded(e, 3, u"%s: Cannot get service name for[%s]", op, key);
  }
  if (DWORD e = reg.QueryString(u"Mfg", device.Manufacture)) {
    device.Manufacture.clear();
    m_pLog->WriteCoded(e, 0, u"%s: Cannot get mfg for[%s]", op, key);
  }
  if (DWORD e = reg.QueryString(u"DeviceDesc", device.Desc)) {
    device.Desc.clear();
    m_pLog->WriteCoded(e, 0, u"%s: Cannot get desc for[%s]", op, key);
  }
  std::vector<std::u16string> ids;
  if (DWORD e = reg.QueryMultiString(u"HardwareID", ids)) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot get hardware ids for[%s]", op, key);
    return e;
  }
  for (const auto& id : ids) device.HardwareIds.insert(ascii_upper(id));
  ids.clear();
  if (DWORD e = reg.QueryMultiString(u"CompatibleIDs", ids)) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot get compatible ids for[%s]", op, key);
    return e;
  }
  for (const auto& id : ids) device.CompatibleIds.insert(ascii_upper(id));
  device.InstanceId += key;
  device.Drivers.push_back(std::move(driver));
  return 0;
}

DWORD CTargetSysCtrl::GetDevices(std::vector<_DR_DEVICE_INFO*>& devices) {
  // The monitors are told outside the library's lock (a copy of the list).
  for (IMonitor* m : attached_monitors()) m->OnStage(2);
  std::u16string set;
  GetCtrlSetName(set);
  const std::u16string prefix = stripped(m_systemMount) + u"\\" + m_ctrlSet + u"\\Enum\\";
  for (const char16_t* enumerator : {u"PCI", u"PCIIDE", u"VMBus"}) {
    const std::u16string root = prefix + enumerator;
    std::vector<std::u16string> keys;
    if (DWORD e = GetSubRegStr(root, keys)) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to get device information from[%s]", u"CTargetSysCtrl::GetDevices", root);
      continue;
    }
    for (const auto& key : keys) {
      auto* device = new _DR_DEVICE_INFO;
      if (DWORD e = GetDevInfoFromReg(key, *device)) {
        m_pLog->WriteCoded(e, 0, u"%s: Fail to get device information for[%s]", u"CTargetSysCtrl::GetDevices", key);
        delete device;
        continue;
      }
      device->InstanceId = key.substr(prefix.size());
      devices.push_back(device);
      for (IMonitor* m : attached_monitors()) m->OnProgress(device->InstanceId);
    }
  }
  return 0;
}

void CTargetSysCtrl::ReleaseDevices(std::vector<_DR_DEVICE_INFO*>& devices) {
  for (auto* d : devices) delete d;
  devices.clear();
}

DWORD CTargetSysCtrl::DisableDriver(std::vector<_DR_DEVICE_INFO*>& devices) {
  std::vector<std::u16string> services;
  for (auto* d : devices) {
    for (const auto& drv : d->Drivers)
      if (drv.Flag == 0 && !drv.Service.empty()) {
        services.push_back(drv.Service);
        break;
      }
  }
  ReleaseDevices(devices);
  std::u16string set;
  GetCtrlSetName(set);
  for (const auto& service : services) {
    const std::u16string key = stripped(m_systemMount) + u"\\" + m_ctrlSet + u"\\Services\\" + service;
    CRegistry reg;
    if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ | plat::KEY_WRITE)) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to open reg[%s]", u"CTargetSysCtrl::DisableDriver", key);
      return e;
    }
    if (DWORD e = reg.SetDword(u"Start", 4))
      m_pLog->WriteCoded(e, 0, u"%s: Fail to disable service[%s]", u"CTargetSysCtrl::DisableDriver", key);
    else
      m_pLog->WriteCoded(0, 2, u"%s: Succeed to disable service[%s]", u"CTargetSysCtrl::DisableDriver", service);
  }
  return 0;
}

DWORD CTargetSysCtrl::GetTargetSystemInfo(_TARGET_SYSTEM_INFO& info) {
  std::u16string set;
  GetCtrlSetName(set);
  {
    CRegistry reg;
    std::u16string type;
    const std::u16string key = m_systemMount + u"\\" + m_ctrlSet + u"\\Control\\ProductOptions";
    if (reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ) == 0 &&
        reg.QueryString(u"ProductType", type) == 0) {
      if (iequals(type, u"WinNT")) info.product_type = 1;
      else if (iequals(type, u"LanmanNT")) info.product_type = 2;
      else if (iequals(type, u"ServerNT")) info.product_type = 3;
    }
  }
  {
    CRegistry reg;
    const std::u16string key = m_softwareMount + u"\\Wow6432Node";
    if (reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ) == 0) {
      info.processor = 9;
    } else {
      info.processor = 0;
      m_pLog->WriteCoded(0, 2, u"%s: Cannot open reg[%s]", u"CTargetSysCtrl::GetTargetSystemInfo", key);
    }
  }
  {
    CRegistry reg;
    std::u16string version;
    const std::u16string key = m_softwareMount + u"\\Microsoft\\Windows NT\\CurrentVersion";
    if (reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ) == 0 &&
        reg.QueryString(u"CurrentVersion", version) == 0) {
      const size_t dot = version.find(u'.');
      if (dot != std::u16string::npos) {
        info.major = static_cast<DWORD>(decimal(version.substr(0, dot)));
        if (dot + 1 < version.size()) info.minor = static_cast<DWORD>(decimal(version.substr(dot + 1)));
      }
    }
  }
  return 0;
}

DWORD CTargetSysCtrl::DisableIntelPPMDriver() {
  std::u16string set;
  GetCtrlSetName(set);
  std::u16string key = m_systemMount;
  if (key.empty() || key.back() != u'\\') key += u'\\';
  key += m_ctrlSet + u"\\Services\\IntelPPM";
  CRegistry reg;
  const DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_WRITE);
  if (e == ERR_FILE_NOT_FOUND) {
    m_pLog->WriteCoded(0, 2, u"There is no the intelPPm driver.");
    return 0;
  }
  if (e) {
    m_pLog->WriteCoded(e, 0, u"%s:Open Key %s failed", u"CTargetSysCtrl::DisableIntelPPMDriver", key);
    return e;
  }
  if (DWORD s = reg.SetDword(u"Start", 4)) {
    m_pLog->WriteCoded(s, 0, u"%s:Set start value for Key %s failed", u"CTargetSysCtrl::DisableIntelPPMDriver", key);
    return s;
  }
  m_pLog->WriteCoded(0, 2, u"Disable IntelPPm driver succeed.");
  return 0;
}

DWORD CTargetSysCtrl::SafeCopy(const std::u16string& source, const std::u16string& folder, const std::u16string& name) {
  const char16_t* op = u"CTargetSysCtrl::SafeCopy";
  if (!one_component(name)) {
    m_pLog->WriteCoded(ERR_INVALID_PARAMETER, 0, u"%s: refused file name[%s]", op, name);
    return ERR_INVALID_PARAMETER;
  }
  const std::u16string target = stripped(folder) + u"\\" + name;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "_BMR_%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  const std::u16string backup = target + plat::utf8_to_utf16(stamp);
  // The folder is taken beneath its drive root, no link followed at any level.
  DWORD e = 0;
  const int dir = open_restored_dir(folder, &e);
  if (dir < 0) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot open folder[%s]", op, folder);
    return e;
  }
  const std::string file = restored_name(name), saved = restored_name(name) + stamp;
  plat::fs_c& fs = plat::fs();
  struct stat st {};
  if (fs.fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    e = ERR_FILE_NOT_FOUND;
  else if (!S_ISREG(st.st_mode))
    e = ERR_ACCESS_DENIED;  // a link or a folder in the restored system is not followed
  else if (fs.renameat(dir, file.c_str(), dir, saved.c_str(), RENAME_NOREPLACE) != 0)
    e = errno == EEXIST ? already_exists : plat::set_last_error_from_errno();
  if (e) {
    m_pLog->WriteCoded(e, 0, u"%s:MoveFile(%s, %s) failed.", op, target, backup);
    ::close(dir);
    return e;
  }
  e = copy_into_dir(source, dir, file, false);
  if (e == 0) {
    m_pLog->WriteCoded(0, 4, u"Rename %s to %s", target, backup);
    m_pLog->WriteCoded(0, 2, u"Copy %s to %s", source, target);
  } else {
    m_pLog->WriteCoded(e, 0, u"%s:CopyFile(%s, %s) failed.", op, source, target);
    if (fs.renameat(dir, saved.c_str(), dir, file.c_str(), RENAME_NOREPLACE) != 0)
      m_pLog->WriteCoded(plat::set_last_error_from_errno(), 4, u"%s:MoveFileW(%s, %s) failed.", op, backup, target);
  }
  ::close(dir);
  return e;
}

DWORD CTargetSysCtrl::AdjustHal(const std::vector<std::pair<std::u16string, std::u16string>>& files) {
  // A later pair for a name replaces an earlier one (a HAL row cut short in one
  // cab ahead of the whole row of another): only the last is copied, since a
  // second copy within the same second would find the first one's backup name
  // taken and leave the files of the cut row, a HAL that does not match its kernel.
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [source, name] = files[i];
    bool replaced = false;
    for (size_t j = i + 1; j < files.size() && !replaced; ++j) replaced = iequals(files[j].second, name);
    if (replaced) {
      m_pLog->WriteCoded(0, 4, u"%s: [%s] is replaced by a later file for [%s]", u"CTargetSysCtrl::AdjustHal", source,
                         name);
      continue;
    }
    if (DWORD e = SafeCopy(source, m_targetFolder, name))
      m_pLog->WriteCoded(e, 0, u"%s: Fail to copy [%s] to [%s, %s]", u"CTargetSysCtrl::AdjustHal", source,
                         m_targetFolder, name);
  }
  return 0;
}

DWORD CTargetSysCtrl::EnablePostInstallDriver(const std::u16string& folder) {
  const char16_t* op = u"CTargetSysCtrl::EnablePostInstallDriver";
  if (m_softwareMount.empty()) {
    m_pLog->WriteCoded(ERR_GEN_FAILURE, 0, u"%s: The target software hive key is not loaded yet", op);
    return ERR_GEN_FAILURE;
  }
  // The restored system starts the installer from its own system drive: a
  // folder inside the restored Windows folder is named below its SystemRoot.
  std::u16string dir = stripped(folder);
  std::u16string windows = stripped_folder();
  const size_t cut = windows.rfind(u'\\');
  if (cut != std::u16string::npos) windows.resize(cut);
  {
    CRegistry nt;
    std::u16string root;
    const std::u16string key = m_softwareMount + u"\\Microsoft\\Windows NT\\CurrentVersion";
    if (!windows.empty() && dir.size() > windows.size() && dir[windows.size()] == u'\\' &&
        iequals(std::u16string_view(dir).substr(0, windows.size()), windows) &&
        nt.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ) == 0 && nt.QueryString(u"SystemRoot", root) == 0 &&
        !root.empty())
      dir = stripped(root) + dir.substr(windows.size());
  }
  const std::u16string key = m_softwareMount + u"\\Microsoft\\Windows\\CurrentVersion\\Run";
  CRegistry reg;
  if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ | plat::KEY_WRITE)) {
    m_pLog->WriteCoded(e, 0, u"%s: Cannot open reg[%s]", op, key);
    return e;
  }
  const std::u16string command = u"cmd.exe /C start /min " + dir + u"\\firstbootfix.exe";
  if (DWORD e = reg.SetString(u"QVPostBMR", command)) {
    m_pLog->WriteCoded(e, 0, u"%s: Fail to set run cmd[%s]", op, command);
    return e;
  }
  m_pLog->WriteCoded(0, 2, u"%s: Succeed to set run cmd[%s]", op, command);
  return 0;
}

DWORD CTargetSysCtrl::CopyKeyValues(const std::u16string& source, const std::u16string& target) {
  const char16_t* op = u"CTargetSysCtrl::CopyKeyValues";
  if (source.empty() || target.empty()) {
    m_pLog->WriteCoded(ERR_INVALID_PARAMETER, 0, u"%s: Input current registy or target registry is null", op);
    return ERR_INVALID_PARAMETER;
  }
  std::vector<std::pair<std::u16string, std::u16string>> queue{{source, target}};
  for (size_t i = 0; i < queue.size(); ++i) {
    const auto [from, to] = queue[i];
    CRegistry src;
    if (DWORD e = src.Open(plat::HKEY_LOCAL_MACHINE, from.c_str(), plat::KEY_READ)) {
      m_pLog->WriteCoded(e, 0, u"%s: CRegistry::Open[%s] failed", op, from);
      return e;
    }
    plat::reg_delete_key(plat::HKEY_LOCAL_MACHINE, to.c_str(), 0);
    plat::hkey_t dest = nullptr;
    if (DWORD e = plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, to.c_str(), plat::KEY_READ | plat::KEY_WRITE, &dest,
                                       nullptr)) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to RegCreateKeyExW[%s]", op, to);
      return e;
    }
    const DWORD copied = src.CopyKeyValues(dest);
    plat::reg_close_key(dest);
    if (copied) {
      m_pLog->WriteCoded(copied, 0, u"%s: Fail to CRegistry::CopyKeyValues[%s]", op, from);
      return copied;
    }
    std::vector<std::u16string> names;
    if (DWORD e = src.EnumKeyNames(names)) {
      m_pLog->WriteCoded(e, 0, u"%s: Fail to CRegistry::EnumKeyNames[%s]", op, from);
      return e;
    }
    for (const auto& n : names) queue.emplace_back(from + u"\\" + n, to + u"\\" + n);
  }
  return 0;
}

DWORD CTargetSysCtrl::SetIDEChannelDB(const std::u16string& name) {
  const char16_t* op = u"CTargetSysCtrl::SetIDEChannelDB";
  const std::u16string from = u"SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\" + name;
  {
    CRegistry reg;
    if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, from.c_str(), plat::KEY_READ)) {
      m_pLog->WriteCoded(e, 0, u"%s: current system has pciide service but cannot open key[%s]", op, from);
      return e;
    }
  }
  std::u16string set;
  GetCtrlSetName(set);
  const std::u16string to =
      stripped(m_systemMount) + u"\\" + m_ctrlSet + u"\\Control\\CriticalDeviceDatabase\\" + name;
  if (DWORD e = CopyKeyValues(from, to)) {
    m_pLog->WriteCoded(e, 0, u"%s: Fail to CopyKeyValues[%s, %s]", op, from, to);
    return e;
  }
  m_pLog->WriteCoded(0, 2, u"Copy IDEChannelDB key %s succeeded.", name);
  return 0;
}

DWORD CTargetSysCtrl::SetServiceStartType(const std::u16string& service) {
  const char16_t* op = u"CTargetSysCtrl::SetServiceStartType";
  std::u16string set;
  GetCtrlSetName(set);
  const std::u16string key = stripped(m_systemMount) + u"\\" + m_ctrlSet + u"\\Services\\" + service;
  CRegistry reg;
  if (DWORD e = reg.Open(plat::HKEY_LOCAL_MACHINE, key.c_str(), plat::KEY_READ | plat::KEY_WRITE)) {
    m_pLog->WriteCoded(e, 0, u"%s: Fail to open reg[%s]", op, key);
    return e;
  }
  const DWORD e = reg.SetDword(u"Start", 0);
  if (e) m_pLog->WriteCoded(e, 0, u"%s: Fail to disable service[%s]", op, key);
  return e;
}

}  // namespace devinject

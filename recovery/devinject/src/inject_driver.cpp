// The offline injection: this machine's storage devices against those the
// restored system recorded, drivers found for the new ones and written in.
#include "devinject/inject_driver.h"

#include <fcntl.h>

#include <new>
#include <set>

#include "devinject/dev_enum.h"
#include "devinject/restored_files.h"
#include "devinject/sys_utils.h"
#include "devinject/volmgr.h"
#include "platform/fs.h"
#include "platform/utf.h"

namespace devinject {
namespace {

constexpr const char16_t* storage_class = u"4D36E97B-E325-11CE-BFC1-08002BE10318";
constexpr const char16_t* ide_class = u"4D36E96A-E325-11CE-BFC1-08002BE10318";

const std::u16string& first_service(const _DR_DEVICE_INFO& d) {
  static const std::u16string none;
  return d.Drivers.empty() ? none : d.Drivers.front().Service;
}

void free_devices(std::vector<_DR_DEVICE_INFO*>& devices) {
  for (auto* d : devices) delete d;
  devices.clear();
}

}  // namespace

DRInjectDriver::DRInjectDriver() : m_log(u"devinject.DLL", nullptr) {}
DRInjectDriver::DRInjectDriver(ILogOutput* output) : m_log(output) {}

DRInjectDriver::~DRInjectDriver() {
  release_handlers();
  if (m_mounted) MRVVolMgr(&m_log).DismountVol(m_targetDir);
  free_devices(m_work);
}

void DRInjectDriver::release_handlers() {
  if (m_target) m_target->Release();
  m_target = nullptr;
  m_devEnum.reset();
  if (m_finder) m_finder->Release();
  m_finder = nullptr;
}

void DRInjectDriver::Release() {
  copy_logs();
  delete this;
}

void DRInjectDriver::UninitInjectDriver() { release_handlers(); }

void DRInjectDriver::DumpDevice(const std::vector<_DR_DEVICE_INFO*>& devices) {
  m_log.Write(2, 0, u"-------------------Begin to Dump Device Info--------------------------");
  for (const auto* d : devices)
    m_log.Write(2, 0, u"Device: [%s], service[%s], instanceId[%s]", d->Desc, first_service(*d), d->InstanceId);
  m_log.Write(2, 0, u"-------------------End to Dump Device Info----------------------------");
}

std::u16string DRInjectDriver::windows_folder() const {
  std::u16string dir = m_targetDir;
  if (!dir.empty() && (dir.back() == u'\\' || dir.back() == u'/')) dir.pop_back();
  const size_t cut = dir.rfind(u'\\');
  return cut == std::u16string::npos ? std::u16string() : dir.substr(0, cut + 1);
}

DWORD DRInjectDriver::Init(const std::u16string& systemDir) {
  const char16_t* op = u"DRInjectDriver::Init";
  m_log.Write(2, 0, u"%s: input target system dir is [%s]", op, systemDir);
  m_targetDir = systemDir;
  m_initialized = false;
  GUID g;
  for (const char16_t* c : {storage_class, ide_class})
    if (parse_guid36(c, &g)) m_classes.push_back(g);
  if (systemDir.size() <= 259 && ascii_upper(systemDir).rfind(u"\\\\?\\VOLUME{", 0) == 0) {
    // A volume that does not mount leaves nothing the later steps could work on.
    if (DWORD e = MRVVolMgr(&m_log).MountVol(systemDir, m_targetDir)) {
      m_log.Write(0, e, u"%s: Fail to mount[%s]", op, systemDir);
      m_targetDir = systemDir;
      return e;
    }
    m_mounted = true;
  }
  if (m_target) m_target->Release();
  m_target = new (std::nothrow) CTargetSysCtrl(&m_log);
  if (!m_target) {
    m_log.Write(0, ERR_NOT_ENOUGH_MEMORY, u"%s: Cannot allocate target sys handler", op);
    return ERR_NOT_ENOUGH_MEMORY;
  }
  // The hives are read through the mount: an unmounted volume path names no file here.
  if (DWORD e = m_target->Init(m_targetDir)) {
    m_log.Write(0, e, u"%s: Fail to init target sys handler", op);
    m_target->Release();
    m_target = nullptr;
    return e;
  }
  m_devEnum.reset(new (std::nothrow) BMRDevEnum);
  if (!m_devEnum) {
    m_log.Write(0, ERR_NOT_ENOUGH_MEMORY, u"%s: Cannot allocate DevEnum handler", op);
    m_target->Release();
    m_target = nullptr;
    return ERR_NOT_ENOUGH_MEMORY;
  }
  m_devEnum->log = &m_log;
  m_target->GetTargetSystemInfo(m_info);
  m_log.Write(2, 0, u"%s: Target system version[%d.%d], CPU[%d], ProductType[%d]", op, m_info.major, m_info.minor,
              m_info.processor, m_info.product_type);
  if (m_finder) m_finder->Release();
  m_finder = new BMRDriverFind(&m_log);
  _TARGET_OS_INFO os;
  os.MajorVersion = m_info.major;
  os.MinorVersion = m_info.minor;
  os.ProductType = m_info.product_type;
  os.ProcessorArchitecture = m_info.processor;
  m_finder->SetTargetOs(os, m_targetDir);
  for (const GUID& c : m_classes) {
    m_devEnum->critical_classes.insert(c);
    m_finder->AddDeviceClass(c);
  }
  m_initialized = true;
  return 0;
}

DWORD DRInjectDriver::AddDriverDir(const std::u16string& folder) {
  if (!folder.empty()) m_driverDirs.push_back(folder);
  return 0;
}

DWORD DRInjectDriver::GetDevices(std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"DRInjectDriver::GetDevices";
  if (!m_devEnum || !m_target) {
    m_log.Write(0, ERR_GEN_FAILURE, u"%s: bad handler", op);
    return ERR_GEN_FAILURE;
  }
  std::vector<_DR_DEVICE_INFO*> current;
  if (DWORD e = m_devEnum->GetCurrentDevs(current)) {
    m_log.Write(0, e, u"%s: Fail to get current devices", op);
    free_devices(current);
    return e;
  }
  m_log.Write(2, 0, u"%s: Found total [%d] devices in current machine", op, current.size());
  DumpDevice(current);
  std::set<std::u16string> current_ids;
  for (const auto* d : current) {
    current_ids.insert(d->HardwareIds.begin(), d->HardwareIds.end());
    current_ids.insert(d->CompatibleIds.begin(), d->CompatibleIds.end());
  }
  std::vector<_DR_DEVICE_INFO*> backup;
  if (DWORD e = m_target->GetDevices(backup)) {
    m_log.Write(0, e, u"%s: Fail to get devices in backup machine", op);
    free_devices(current);
    free_devices(backup);
    return e;
  }
  std::set<std::u16string> backup_ids;
  {
    std::vector<_DR_DEVICE_INFO*> kept;
    for (auto* d : backup) {
      if (!m_devEnum->IsCriticalDevice(*d)) {
        delete d;
        continue;
      }
      backup_ids.insert(d->HardwareIds.begin(), d->HardwareIds.end());
      backup_ids.insert(d->CompatibleIds.begin(), d->CompatibleIds.end());
      kept.push_back(d);
    }
    backup = std::move(kept);
  }
  m_log.Write(2, 0, u"%s: Found totoal [%d] devices from backup machine", op, backup.size());
  DumpDevice(backup);
  std::vector<_DR_DEVICE_INFO*> need;
  for (auto* d : current) {
    bool found = false;
    for (const auto& id : d->HardwareIds)
      if (backup_ids.count(id)) {
        found = true;
        break;
      }
    if (!found) {
      for (const auto& id : d->CompatibleIds) {
        if (!backup_ids.count(id)) continue;
        const _DR_DEVICE_INFO* match = nullptr;
        for (const auto* b : backup)
          if (b->CompatibleIds.count(id)) {
            match = b;
            break;
          }
        // Only a hardware id of the backup devices: that device was there before.
        if (!match || iequals(match->InstanceId, d->InstanceId)) {
          found = true;
        } else {
          m_log.Write(2, 0, u"%s: target device[%s] is different with current device[%s], though compatible id[%s] is same",
                      op, match->InstanceId, d->InstanceId, id);
        }
        break;
      }
    }
    if (found) {
      m_log.Write(2, 0, u"%s: Find below device in backup machine", op);
      DumpDevice({d});
      delete d;
    } else {
      need.push_back(d);
    }
  }
  m_log.Write(2, 0, u"%s: There are total [%d] devices which need to be injected", op, need.size());
  DumpDevice(need);
  for (auto* d : need) m_work.push_back(d);
  std::vector<_DR_DEVICE_INFO*> gone;
  for (auto* b : backup) {
    bool used = false;
    for (const auto* ids : {&b->HardwareIds, &b->CompatibleIds})
      for (const auto& id : *ids) used = used || current_ids.count(id) != 0;
    if (used) {
      delete b;
      continue;
    }
    m_log.Write(2, 0, u"%s: device[%s, %s] is not used any more", op, b->InstanceId, first_service(*b));
    gone.push_back(b);
  }
  m_target->DisableDriver(gone);
  free_devices(gone);
  for (const auto& folder : m_driverDirs)
    if (DWORD e = m_finder->FindDeviceDriver(folder, m_work)) m_log.Write(0, e, u"%s: Fail to find driver from [%s]", op, folder);
  m_driverDirs.clear();
  if (DWORD e = m_finder->FindDeviceDriverOnTargetOs(m_work)) {
    m_log.Write(0, e, u"%s: Fail to find driver for devices in target os", op);
  } else {
    for (const auto* d : m_work)
      if (d->Flag == 1) m_log.Write(2, 0, u"%s: There is already driver for device[%s]", op, d->InstanceId);
  }
  free_devices(devices);
  devices = std::move(m_work);
  m_work.clear();
  return 0;
}

DWORD DRInjectDriver::SearchDriverDir(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"DRInjectDriver::SearchDriverDir";
  if (folder.empty()) {
    m_log.Write(0, ERR_INVALID_PARAMETER, u"%s: Input folder is null", op);
    return ERR_INVALID_PARAMETER;
  }
  if (!m_finder) {
    m_log.Write(0, ERR_GEN_FAILURE, u"%s: Driver find hander is null", op);
    return ERR_GEN_FAILURE;
  }
  if (DWORD e = m_finder->FindDeviceDriver(folder, devices)) {
    m_log.Write(0, e, u"%s: Fail to find driver from[%s]", op, folder);
    return e;
  }
  return 0;
}

DWORD DRInjectDriver::InjectDriver(std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"DRInjectDriver::InjectDriver";
  m_log.Write(2, 0, u"Begin %s", op);
  if (!m_devEnum || !m_target) {
    m_log.Write(0, ERR_GEN_FAILURE, u"%s: device enum handler or target system handler is null", op);
    return ERR_GEN_FAILURE;
  }
  if (m_info.major == 5) {
    m_log.Write(2, 0, u"%s: Need to inject hal file", op);
    std::vector<std::u16string> names;
    std::vector<std::pair<std::u16string, std::u16string>> files;
    if (DWORD e = m_devEnum->GetFitableHalList(names))
      m_log.Write(0, e, u"%s: Fail to get fitable hal list", op);
    else if (DWORD f = m_finder->GetFitableHalFiles(names, files))
      m_log.Write(0, f, u"%s: Fail to find suitable hal files", op);
    else
      m_target->AdjustHal(files);
  }
  if (devices.empty()) {
    m_log.Write(2, 0, u"%s: There is no need to inject driver", op);
    return 0;
  }
  for (const auto* d : devices)
    if (d->Flag == 0) {
      m_log.Write(0, ERR_NOT_FOUND, u"%s: There is no driver for device[%s]", op, d->InstanceId);
      return ERR_NOT_FOUND;
    }
  if (DWORD e = m_target->InjectDriver(devices)) {
    m_log.Write(0, e, u"%s: Fail to inject drivers", op);
    return e;
  }
  if (m_devEnum->IsIntelCpu() && m_info.major == 5 &&
      (m_info.minor == 1 || (m_info.minor == 2 && m_info.product_type == 1))) {
    if (DWORD e = m_target->DisableIntelPPMDriver())
      m_log.Write(0, e, u"%s: Fail to disable intelPPM driver", op);
    else
      m_log.Write(2, 0, u"%s: Succeed to disable intelPPM driver", op);
  }
  m_log.Write(2, 0, u"%s: Succeed to inject drivers", op);
  std::u16string folder = windows_folder() + u"temp\\BMR\\";
  CreateFolderTree(folder);
  folder += u"PostInstallDriver";
  CreateFolderTree(folder);
  if (DWORD e = PreparePostInstallDriver(folder, devices))
    m_log.Write(0, e, u"%s: Fail to prepare post install driver", op);
  free_devices(devices);
  m_log.Write(2, 0, u"End %s", op);
  return 0;
}

void DRInjectDriver::copy_logs() {
  const char16_t* op = u"DRInjectDriver::Release";
  // Before a successful Init there is no restored folder to copy into.
  if (!m_initialized || windows_folder().empty()) {
    m_log.Write(2, 0, u"%s: No target system, the logs are not copied", op);
    return;
  }
  static const std::pair<const char16_t*, const char16_t*> pairs[] = {
      {u"log", u"bmr"}, {u"drif", u"bmr\\drif"}, {u"tdx\\log", u"bmr\\tdx"}};
  for (const auto& [from, to] : pairs) {
    const std::u16string source = std::u16string(tools_folder) + from + u"\\";
    const std::u16string dest = windows_folder() + u"temp\\" + to + u"\\";
    std::string host_source, host_dest;
    if (!host_path_of(dest, &host_dest)) continue;
    plat::fs().mkdirat(AT_FDCWD, host_dest.c_str(), 0755);
    DWORD code = 0;
    const int dir = open_restored_dir(dest, &code);
    if (dir < 0 || !host_path_of(source, &host_source)) {
      if (dir >= 0) ::close(dir);
      continue;
    }
    std::vector<std::string> names;
    if (plat::fs().list_dir(host_source.c_str(), &names))
      for (const auto& n : names) {
        struct stat st {};
        if (::lstat((host_source + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        copy_into_dir(source + plat::utf8_to_utf16(n), dir, n, true);
      }
    ::close(dir);
  }
}

}  // namespace devinject

extern "C" devinject::DWORD CreateIDRInjectDriver(devinject::IDRInjectDriver** out) {
  if (!out) return devinject::ERR_INVALID_PARAMETER;
  *out = new (std::nothrow) devinject::DRInjectDriver();
  return *out ? 0 : devinject::ERR_NOT_ENOUGH_MEMORY;
}

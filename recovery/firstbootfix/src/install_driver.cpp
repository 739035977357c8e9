#include "firstbootfix/install_driver.h"

#include <sys/stat.h>

#include "devinject/dev_xml.h"
#include "platform/devices.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace firstbootfix {
namespace {

// One component the list file names beneath the folder: a plain name only.
bool plain(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == u':' || c == 0) return false;
  return true;
}

// The host file of a Windows path, as lstat sees it (links are not followed).
bool lstat_of(const std::u16string& path, struct stat* st) {
  std::string host;
  return plat::map_engine_path(plat::utf16_to_utf8(path), &host, false) && ::lstat(host.c_str(), st) == 0;
}

}  // namespace

DWORD CInstallDriver::GetPostInstallFolder(std::u16string& folder) {
  std::u16string windows = plat::utf8_to_utf16(plat::system_root());
  while (!windows.empty() && (windows.back() == u'\\' || windows.back() == u'/')) windows.pop_back();
  folder = windows + u"\\temp\\BMR\\PostInstallDriver";
  struct stat st {};
  if (!lstat_of(folder, &st)) return plat::ERROR_FILE_NOT_FOUND;
  return S_ISDIR(st.st_mode) ? 0 : plat::ERROR_PATH_NOT_FOUND;
}

DWORD CInstallDriver::GetDriverPairs(CDRLog* log, std::vector<DriverPair>& pairs) {
  const char16_t* self = u"CInstallDriver::GetDriverPairs";
  std::u16string folder;
  if (DWORD e = GetPostInstallFolder(folder)) {
    log->WriteCoded(e, 0, u"%s: Folder[%s] doesn't exist", self, folder);
    return e;
  }
  const std::u16string file = folder + u"\\" + list_file;
  std::vector<devinject::_DEVXML_DEVICE> devices;
  devinject::DevXml xml(log);
  if (DWORD e = xml.ReadXml(file, devices)) {
    log->WriteCoded(e, 0, u"%s: Cannot read[%s]", self, file);
    return e;
  }
  for (const auto& d : devices) {
    if (d.Drivers.empty()) continue;
    const auto& drv = d.Drivers.front();
    // The list names a subfolder and an INF in it, nothing beyond the folder.
    if (!plain(drv.Dir) || !plain(drv.InfOri)) {
      log->WriteCoded(plat::ERROR_INVALID_NAME, 0, u"%s: Skipped device[%s]: Dir[%s] or InfOri[%s] is no plain name",
                      self, d.InstanceId, drv.Dir, drv.InfOri);
      continue;
    }
    const std::u16string dir = folder + u"\\" + drv.Dir, inf = dir + u"\\" + drv.InfOri;
    struct stat sd {}, sf {};
    if (!lstat_of(dir, &sd) || !S_ISDIR(sd.st_mode) || !lstat_of(inf, &sf) || !S_ISREG(sf.st_mode)) {
      log->WriteCoded(plat::ERROR_FILE_NOT_FOUND, 0, u"%s: Skipped device[%s]: [%s] is no file of its folder", self,
                      d.InstanceId, inf);
      continue;
    }
    pairs.push_back({d.HardwareIds, inf});
  }
  return 0;
}

DWORD CInstallDriver::InstallDriver(CDRLog* log) {
  const char16_t* self = u"CInstallDriver::InstallDriver";
  std::vector<DriverPair> pairs;
  GetDriverPairs(log, pairs);  // a failure leaves the list empty
  for (const DriverPair& p : pairs) {
    if (p.HardwareIds.empty() || p.InfPath.empty()) continue;
    const std::u16string& id = p.HardwareIds.front();
    if (plat::devices::UpdateDriverForPlugAndPlayDevicesW(nullptr, id.c_str(), p.InfPath.c_str(),
                                                          plat::devices::INSTALLFLAG_FORCE, nullptr))
      log->WriteCoded(0, 2, u"%s: Succeed to install[%s, %s]", self, p.InfPath, id);
    else
      log->WriteCoded(plat::last_error(), 0, u"%s: Fail to install[%s, %s]", self, p.InfPath, id);
  }
  return 0;
}

}  // namespace firstbootfix

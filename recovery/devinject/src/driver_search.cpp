/*
 * Finds drivers for a list of devices by matching their ids against the INF files below a folder.
 * The target system and the wanted device classes must be set first, since the filters read them.
 * FindInfFileEx then attaches bare candidates, holding just the INF path, to the devices, and a
 * second step fills in files, service and versions or erases the candidate. An empty Files list is
 * what marks a candidate as unfinished, so a later pass leaves completed ones alone. Results are
 * written into the caller's device records; a return of 0 does not mean that a driver was found.
 */
#include "devinject/driver_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include "devinject/compcheck.h"
#include "devinject/dev_enum.h"
#include "devinject/infparser.h"
#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/usable_cpus.h"
#include "platform/utf.h"

namespace devinject {

namespace {

constexpr DWORD search_not_found = 1168;

// Gives the extension in upper case for comparison with literals such as "INF". A dot in a folder
// name does not count: "C:\a.b\file" gives an empty string.
std::u16string search_ext(const std::u16string& path) {
  const size_t dot = path.rfind(u'.');
  const size_t sep = path.find_last_of(u"\\/");
  if (dot == std::u16string::npos || (sep != std::u16string::npos && dot < sep)) return {};
  return ascii_upper(path.substr(dot + 1));
}

std::u16string search_name(const std::u16string& path) {
  const size_t sep = path.rfind(u'\\');
  return sep == std::u16string::npos ? path : path.substr(sep + 1);
}

// Turns "C:\Windows\System32\" into "C:\Windows", from which the callers build the path of the inf
// folder.
std::u16string search_parent(std::u16string path) {
  RemoveTrailingSlash(path);
  const size_t sep = path.rfind(u'\\');
  return sep == std::u16string::npos ? path : path.substr(0, sep);
}

void notify_stage(int stage) {
  for (IMonitor* m : attached_monitors()) m->OnStage(stage);
}

void notify_progress(const std::u16string& text) {
  for (IMonitor* m : attached_monitors()) m->OnProgress(text);
}

}  // namespace

// Ends the object's life, so it must have come from new, as in CreateIDriverFind, and must not be
// used afterwards.
void BMRDriverFind::Release() { delete this; }

void BMRDriverFind::SetTargetOs(const _TARGET_OS_INFO& os, const std::u16string& systemFolder) {
  m_major = os.MajorVersion;
  m_minor = os.MinorVersion;
  m_productType = os.ProductType;
  m_arch = os.ProcessorArchitecture;
  m_systemFolder = systemFolder;
}

// An INF with a readable class is kept only if that class was added here. With no class added, all
// such INFs are passed over.
void BMRDriverFind::AddDeviceClass(const GUID& cls) { m_classes.insert(cls); }

// Walks the tree breadth first with a queue instead of recursion and appends to infs. A folder
// that cannot be opened is logged and skipped, so it does not end the search.
DWORD BMRDriverFind::GetInfFiles(const std::u16string& folder, std::vector<std::u16string>& infs) {
  const char16_t* op = u"BMRDriverFind::GetInfFiles";
  if (folder.empty()) {
    Log(ERR_INVALID_PARAMETER, 0, u"%s: Input folder is empty", op);
    return ERR_INVALID_PARAMETER;
  }
  notify_stage(3);
  std::deque<std::u16string> queue{folder};
  const size_t before = infs.size();
  while (!queue.empty()) {
    std::u16string dir = queue.front();
    queue.pop_front();
    RemoveTrailingSlash(dir);
    notify_progress(u"Searching " + dir);
    std::string host;
    DIR* d = host_path_of(dir, &host) ? ::opendir(host.c_str()) : nullptr;
    if (!d) {
      const DWORD e = plat::last_error() ? plat::last_error() : ERR_PATH_NOT_FOUND;
      Log(e, 0, u"%s: Fail to find files from[%s]", op, dir);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    // readdir promises no order; sorting makes the list of INFs the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      // Drops "." and "..", which would make the walk endless, and with them other names that
      // begin with a dot.
      if (n.empty() || n[0] == '.') continue;
      struct stat st {};
      // Links are not followed: a link to a folder above cannot loop.
      if (::lstat((host + "/" + n).c_str(), &st) != 0) continue;
      const std::u16string path = dir + u"\\" + plat::utf8_to_utf16(n);
      if (S_ISDIR(st.st_mode)) {
        queue.push_back(path);
      } else if (S_ISREG(st.st_mode) && search_ext(path) == u"INF") {
        // The size is checked before a parser opens the file. One of exactly the limit is still
        // accepted.
        if (uint64_t(st.st_size) > driver_search_inf_max) {
          Log(ERR_FILE_TOO_LARGE, 0, u"%s: Skip inf[%s] of %I64u bytes", op, path, uint64_t(st.st_size));
          continue;
        }
        infs.push_back(path);
      }
    }
  }
  // The caller's list may already hold entries, so success is measured by growth and not by the
  // list being non-empty.
  if (infs.size() == before) {
    Log(search_not_found, 0, u"%s: Cannot find any inf file from [%s]", op, folder);
    return search_not_found;
  }
  return 0;
}

DWORD BMRDriverFind::FindInfFileEx(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"BMRDriverFind::FindInfFileEx";
  std::vector<std::u16string> infs;
  if (const DWORD e = GetInfFiles(folder, infs)) {
    Log(e, 0, u"%s: Fail to get any inf from[%s]", op, folder);
    return e;
  }
  // An INF already attached to some device is not parsed again. This matters when several stores
  // are searched in turn with the same devices, as it keeps a candidate from being added twice.
  std::erase_if(infs, [&](const std::u16string& inf) {
    for (const auto* d : devices)
      for (const auto& drv : d->Drivers)
        if (iequals(drv.InfOri, inf)) return true;
    return false;
  });
  std::mutex append;
  const long count = long(infs.size());
  const int workers = int(m_workers ? m_workers : plat::usable_cpus());
#pragma omp parallel for num_threads(workers) schedule(static)
  // INFs are handled in parallel, so the parser and the compatibility check are created per
  // iteration. What the threads share is read without a lock, except for the Drivers lists, which
  // they change under one.
  for (long i = 0; i < count; ++i) {
    const std::u16string& inf = infs[size_t(i)];
    CInfParser parser(m_pLog);
    if (const DWORD e = parser.OpenInfFile(inf.c_str(), 1)) {
      Log(e, 0, u"%s: Cannot open inf[%s]", op, inf);
      continue;
    }
    GUID cls;
    const bool has_class = parser.GetClassGuid(cls) == 0;
    parser.CloseInfFile();
    // An INF whose class cannot be read goes on to the id match; it is dropped here only for a
    // known class that was not asked for.
    if (has_class && !m_classes.count(cls)) continue;
    inf_id_map models;
    parser.GetHardwareIds(inf.c_str(), models);
    std::set<std::u16string> ids;
    // The ids of all model sections are merged, so a match does not tell which section it came
    // from. The OS and processor are left to IsInfCompatible.
    for (const auto& [section, set] : models) ids.insert(set.begin(), set.end());
    CCompCheck check(m_pLog);
    int compatible = -1;  // checked once, when a device first matches
    for (auto* d : devices) {
      bool match = false;
      // The set compares exact text, so ids from the device and from the INF must use the same
      // letter case.
      for (const auto& id : d->HardwareIds) match = match || ids.count(id);
      if (!match)
        for (const auto& id : d->CompatibleIds) match = match || ids.count(id);
      if (!match) continue;
      if (compatible < 0) compatible = check.IsInfCompatible(inf.c_str(), m_major, m_minor, m_arch) ? 1 : 0;
      if (!compatible) continue;
      Log(0, 2, u"%s: Find matched inf[%s] for device[%s]", op, inf, d->InstanceId);
      _DR_DRIVER_INFO drv;
      drv.InfOri = inf;
      // Two threads can match different INFs to the same device, and an unguarded push_back would
      // then corrupt its list.
      std::lock_guard<std::mutex> g(append);
      d->Drivers.push_back(std::move(drv));
    }
  }
  return 0;
}

// Completes candidates from the folder their INF lies in, without copying a file. Unlike the cab
// path, it does not drop a candidate for one unusable file: a .sys built for another system is
// left out and the rest is kept.
void BMRDriverFind::TrytoFindDriverFromDir(std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"BMRDriverFind::TrytoFindDriverFromDir";
  CCompCheck check(m_pLog);
  for (auto* d : devices) {
    if (d->Drivers.empty()) {
      Log(0, 2, u"%s: there is no any inf for device[%s]", op, d->InstanceId);
      continue;
    }
    std::vector<std::u16string> ids(d->HardwareIds.begin(), d->HardwareIds.end());
    ids.insert(ids.end(), d->CompatibleIds.begin(), d->CompatibleIds.end());
    for (auto it = d->Drivers.begin(); it != d->Drivers.end();) {
      _DR_DRIVER_INFO& drv = *it;
      if (!drv.Files.empty()) {
        ++it;
        continue;
      }
      CInfParser parser(m_pLog);
      std::vector<_DRIVERFILE*> files;
      const _OSVERSION os{m_major, m_minor, m_arch};
      if (const DWORD e = parser.GetDriverFiles(os, ids, drv.InfOri.c_str(), files)) {
        Log(e, 0, u"%s: cannot get drivers from inf[%s]", op, drv.InfOri);
        parser.ReleaseFileList(files);
        it = d->Drivers.erase(it);
        continue;
      }
      drv.Flag = 0;
      drv.Dir = search_parent(drv.InfOri);
      for (const _DRIVERFILE* f : files) {
        if (search_ext(f->FilePath) == u"INF") continue;
        const std::u16string name = search_name(f->PackageFile.empty() ? f->FilePath : f->PackageFile);
        if (search_ext(f->FilePath) == u"SYS" && !check.IsBinaryCompatible(f->FilePath.c_str(), m_arch, m_major, m_minor))
          continue;
        drv.Files.emplace_back(name, name);
      }
      parser.ReleaseFileList(files);
      // This happens when the list named just the INF, or when nothing but incompatible .sys files
      // were left.
      if (drv.Files.empty()) {
        it = d->Drivers.erase(it);
        continue;
      }
      _DEV_SERVICE_INFO service;
      // A candidate without service information is dropped even though its files were accepted, as
      // Service and Sys are filled from it.
      if (parser.GetDeviceServiceInfo(drv.InfOri.c_str(), m_arch, m_major, m_minor, ids, service)) {
        Log(0, 0, u"%s: Cannot find service information from[%s]", op, drv.InfOri);
        it = d->Drivers.erase(it);
        continue;
      }
      // The INF's place on the target: "C:\Windows\System32" and "net1.inf" give
      // "C:\Windows\inf\net1.inf".
      drv.InfTar = search_parent(m_systemFolder) + u"\\inf\\" + search_name(drv.InfOri);
      Log(0, 2, u"%s: Found compatible driver file[%s]", op, drv.InfOri);
      drv.Service = service.ServiceName;
      drv.Sys = service.BinaryName;
      parser.GetDriverFileVersion(drv.InfOri.c_str(), drv.Version);
      drv.Cpu = m_arch;
      drv.SupportOs.clear();
      std::vector<CInfParser::OS_VERSION> supported;
      if (parser.GetSupportOsVersion(m_arch, supported) == 0 && !supported.empty()) {
        for (const auto& v : supported) drv.SupportOs.push_back({v.MajorVersion, v.MinorVersion, v.ProductType});
      } else {
        // An INF that lists no supported systems is recorded as supporting the target it was just
        // matched against.
        drv.SupportOs.push_back({m_major, m_minor, m_productType});
      }
      if (it == d->Drivers.begin()) drv.Flag = 1;
      ++it;
    }
    if (!d->Drivers.empty()) d->Flag = 2;
  }
}

DWORD BMRDriverFind::FindDeviceDriver(const std::u16string& folder, std::vector<_DR_DEVICE_INFO*>& devices) {
  if (const DWORD e = FindInfFileEx(folder, devices)) {
    Log(e, 0, u"%s: Fail to find inf from[%s]", u"BMRDriverFind::FindDeviceDriver", folder);
    return e;
  }
  TrytoFindDriverFromDir(devices);
  return 0;
}

// Version 5 targets are served from the inf folder and the cabs, others from driver stores. A
// missing inf folder is an error, but a missing store is only logged.
DWORD BMRDriverFind::FindDeviceDriverOnTargetOs(std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"BMRDriverFind::FindDeviceDriverOnTargetOs";
  if (m_major == 5) {
    const std::u16string inf = search_parent(m_systemFolder) + u"\\inf";
    if (const DWORD e = FindInfFileEx(inf, devices)) {
      Log(e, 0, u"%s: Fail to find inf from[%s]", op, inf);
      return e;
    }
    TrytoFindDriverOnW2k3(devices);
    return 0;
  }
  std::u16string system = m_systemFolder;
  RemoveTrailingSlash(system);
  std::vector<std::u16string> stores{system + u"\\driverStore\\FileRepository\\"};
  CSysInfo running;
  running.Load();
  // The running system's own store is a second source, used when its processor architecture equals
  // the target's, since its drivers are built for that processor.
  if (running.wProcessorArchitecture == m_arch) {
    std::u16string own = plat::utf8_to_utf16(plat::system_directory());
    if (own.empty() || own.back() != u'\\') own += u'\\';
    stores.push_back(own + u"driverStore\\FileRepository\\");
  }
  for (const auto& store : stores) {
    if (const DWORD e = FindInfFileEx(store, devices)) {
      Log(e, 0, u"%s: Fail to find inf from[%s]", op, store);
      continue;
    }
    // Candidates are completed store by store. Those with files from the target's store are then
    // skipped in the pass over the second one.
    TrytoFindDriverFromDir(devices);
  }
  return 0;
}

}  // namespace devinject

// The caller owns the object and gives it back through Release. With nothrow a failed allocation
// leaves *out null and becomes an error code, so no exception for it crosses the C interface.
extern "C" devinject::DWORD CreateIDriverFind(devinject::IDriverFind** out, devinject::CDRLog* log) {
  if (!out) return devinject::ERR_INVALID_PARAMETER;
  *out = new (std::nothrow) devinject::BMRDriverFind(log);
  return *out ? 0 : devinject::ERR_NOT_ENOUGH_MEMORY;
}

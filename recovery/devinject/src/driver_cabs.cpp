// The driver and HAL files of Windows 2003 and XP targets, out of the cab
// files under the target's "Driver Cache" through expand.exe.
#include <sys/stat.h>
#include <unistd.h>

#include "devinject/driver_search.h"
#include "devinject/infparser.h"
#include "devinject/sys_utils.h"
#include "platform/cabinet.h"
#include "platform/host_facts.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/volumes.h"

namespace devinject {

namespace {

// GetDriverCabs returns this code both for a processor it has no folder for and for a folder
// without cabs. Callers see the difference in the log alone.
constexpr DWORD cab_not_found = 1168;
constexpr DWORD cab_file_missing = 2;
// Goes to the log and to terminate when expand.exe overruns. RetrieveFileFromCab does not return
// it, because its result comes from the state of the target file.
constexpr DWORD cab_wait_timeout = 1460;

// Row 0 names the files as an installed system carries them.
constexpr const char16_t* hal_table[5][3] = {
    {u"hal.dll", u"ntkrnlpa.exe", u"ntoskrnl.exe"},     {u"halacpi.dll", u"ntkrnlpa.exe", u"ntoskrnl.exe"},
    {u"halaacpi.dll", u"ntkrnlpa.exe", u"ntoskrnl.exe"}, {u"halmps.dll", u"ntkrpamp.exe", u"ntkrnlmp.exe"},
    {u"halmacpi.dll", u"ntkrpamp.exe", u"ntkrnlmp.exe"}};

// Gives the folder above, so "D:\Windows\System32\" becomes "D:\Windows". The trailing slash has
// to go first, or the cut would remove nothing but that slash. A path without a backslash comes
// back whole.
std::u16string cab_parent(std::u16string path) {
  RemoveTrailingSlash(path);
  const size_t sep = path.rfind(u'\\');
  return sep == std::u16string::npos ? path : path.substr(0, sep);
}

std::u16string cab_name(const std::u16string& path) {
  const size_t sep = path.rfind(u'\\');
  return sep == std::u16string::npos ? path : path.substr(sep + 1);
}

std::u16string with_sep(std::u16string path) {
  if (path.empty() || path.back() != u'\\') path += u'\\';
  return path;
}

// An empty result means the path has no host counterpart, and RetrieveFileFromCab tests for that
// before it uses the path.
std::string to_host(const std::u16string& path) {
  std::string host;
  return host_path_of(path, &host) ? host : std::string();
}

// A path that cannot be mapped to the host counts as a file that is not there.
bool file_exists(const std::u16string& path) {
  std::string host;
  return host_path_of(path, &host) && ::access(host.c_str(), F_OK) == 0;
}

// The dot must lie in the last path component: "oem1.inf" passes, while "x.inf\readme" fails
// because a backslash follows the dot.
bool is_inf(const std::u16string& path) {
  const size_t dot = path.rfind(u'.');
  return dot != std::u16string::npos && path.find(u'\\', dot) == std::u16string::npos &&
         iequals(path.substr(dot + 1), u"INF");
}

}  // namespace

// Appends the cabs in search order, the highest service pack first and driver.cab last. Both users
// of the list take a file from the first cab that yields it, so changing this order changes which
// build of a file is taken. Success means the list is not empty, so callers pass in an empty one.
DWORD BMRDriverFind::GetDriverCabs(const std::u16string& systemFolder, uint32_t arch, std::vector<std::u16string>& cabs) {
  const char16_t* op = u"BMRDriverFind::GetDriverCabs";
  const char16_t* sub = arch == 0 ? u"i386\\" : arch == 6 ? u"ia64\\" : arch == 9 ? u"amd64\\" : nullptr;
  if (!sub) {
    // No Driver Cache folder is known for other processors.
    Log(cab_not_found, 2, u"%s: No cab folder for processor architecture %d", op, int(arch));
    return cab_not_found;
  }
  // With a system folder of "C:\Windows\System32" and arch 0, the folder is "C:\Windows\Driver
  // Cache\i386\" and the first cab looked for is sp5.cab in it.
  const std::u16string folder = cab_parent(systemFolder) + u"\\Driver Cache\\" + sub;
  for (int n = 5; n >= 1; --n) {
    const std::u16string cab = folder + u"sp" + plat::utf8_to_utf16(std::to_string(n)) + u".cab";
    if (!file_exists(cab)) continue;
    cabs.push_back(cab);
    Log(0, 3, u"%s: Cab folder[%s] is added", op, cab);
  }
  if (file_exists(folder + u"driver.cab")) cabs.push_back(folder + u"driver.cab");
  Log(0, 2, u"Cab files:");
  for (const auto& c : cabs) Log(0, 2, u" %s", c);
  if (cabs.empty()) {
    Log(cab_not_found, 0, u"%s: Cannot find any cab from[%s]", op, systemFolder);
    return cab_not_found;
  }
  return 0;
}

// Extracts one file from one cab and judges success by what happened to the target file on disk.
// The exit code of expand.exe is not consulted. A return of 0 means that this run created or
// changed the file.
DWORD BMRDriverFind::RetrieveFileFromCab(const std::u16string& cab, const std::u16string& file,
                                         const std::u16string& dest) {
  const char16_t* op = u"BMRDriverFind::RetrieveFileFromCab";
  std::u16string line = u"expand.exe \"" + cab + u"\" -F:" + file + u" \"" + dest + u"\"";
  // The cut at 519 characters affects this logged text alone; the argument vector below carries
  // the full names.
  if (line.size() > 519) line.resize(519);
  Log(0, 2, u"%s: command is %s", op, line);
  // The tool runs with its arguments as a vector: no name reaches a shell.
  std::string program;
  if (!plat::map_engine_path(plat::system_directory() + "\\expand.exe", &program, false)) return cab_file_missing;
  plat::process_c p;
  plat::process_options_s o;
  o.environment.push_back(std::string(plat::host_root_env) + "=" + plat::host_root());
  const std::vector<std::string> argv{program, plat::utf16_to_utf8(cab), "-F:" + plat::utf16_to_utf8(file),
                                      plat::utf16_to_utf8(dest)};
  // The file counts only when this run wrote it: one left by an earlier cab
  // or an earlier search is no proof that this cab holds it.
  const std::string target = to_host(with_sep(dest) + file);
  struct stat before {};
  // This state must be read before the process starts, as it is what the result is later compared
  // with. lstat looks at the entry itself and not at what a link points to.
  const bool was = !target.empty() && ::lstat(target.c_str(), &before) == 0;
  if (!p.start(argv, o)) return cab_file_missing;
  if (!p.wait(m_expandWaitMs)) {
    Log(cab_wait_timeout, 0, u"%s: expand.exe still runs after %d ms, ended", op, int(m_expandWaitMs));
    p.terminate(cab_wait_timeout);
    // Once ended, the process is waited for without a limit, so that it is gone before the target
    // file is examined.
    p.wait(plat::process_c::infinite);
  }
  p.close();
  struct stat after {};
  // A link or a folder under the target name does not count as an extracted file.
  if (target.empty() || ::lstat(target.c_str(), &after) != 0 || !S_ISREG(after.st_mode)) return cab_file_missing;
  // A new inode shows a replaced file, and a new change time shows one rewritten in place. The
  // modification time would not do, since a program can set it to an old value. Example: sp2.cab
  // wrote the file as inode 40; a run on sp1.cab that leaves inode 40 and its change time alone
  // reports the file as missing.
  const bool fresh = !was || before.st_ino != after.st_ino || before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
                     before.st_ctim.tv_nsec != after.st_ctim.tv_nsec;
  return fresh ? 0 : cab_file_missing;
}

// Completes the candidates that FindInfFileEx attached to the devices. Once cabs exist it returns
// 0 even if no device gets a driver, so the outcome has to be read from each device's Drivers
// list.
DWORD BMRDriverFind::TrytoFindDriverOnW2k3(std::vector<_DR_DEVICE_INFO*>& devices) {
  const char16_t* op = u"BMRDriverFind::TrytoFindDriverOnW2k3";
  const std::u16string drivers = with_sep(m_systemFolder) + u"drivers";
  std::vector<std::u16string> cabs;
  if (const DWORD e = GetDriverCabs(m_systemFolder, m_arch, cabs)) {
    Log(e, 0, u"%s: There is no cab files", op);
    // Candidates that no cab can complete would be drivers without files.
    for (auto* d : devices)
      std::erase_if(d->Drivers, [](const _DR_DRIVER_INFO& drv) { return drv.Files.empty(); });
    return e;
  }
  for (auto* d : devices) {
    if (d->Drivers.empty()) {
      Log(0, 2, u"%s: There is no matched inf for device[%s], skip it", op, d->InstanceId);
      continue;
    }
    FindDriverFromCab(d, cabs, drivers);
    // Marks a device served on this path with 1; the folder search marks its devices with 2.
    if (!d->Drivers.empty()) d->Flag = 1;
  }
  return 0;
}

// Fills in each candidate that has no files yet, or erases it when a step fails. The return value
// is 0 in either case, and what remains in device->Drivers is the result. Erasing hands back the
// next iterator, which is why the loop header has no increment.
DWORD BMRDriverFind::FindDriverFromCab(_DR_DEVICE_INFO* device, const std::vector<std::u16string>& cabs,
                                       const std::u16string& driversFolder) {
  const char16_t* op = u"BMRDriverFind::FindDriverFromCab";
  std::vector<std::u16string> ids(device->HardwareIds.begin(), device->HardwareIds.end());
  ids.insert(ids.end(), device->CompatibleIds.begin(), device->CompatibleIds.end());
  for (auto it = device->Drivers.begin(); it != device->Drivers.end();) {
    _DR_DRIVER_INFO& drv = *it;
    if (!drv.Files.empty()) {
      ++it;
      continue;
    }
    CInfParser parser(m_pLog);
    std::vector<_DRIVERFILE*> files;
    const _OSVERSION os{m_major, m_minor, m_arch};
    if (const DWORD e = parser.GetDriverFiles(os, ids, drv.InfOri.c_str(), files)) {
      Log(e, 0, u"%s: Cannot get driver from inf[%s]", op, drv.InfOri);
      parser.ReleaseFileList(files);
      it = device->Drivers.erase(it);
      continue;
    }
    // The list can contain the INF itself, which the loop below passes over, so a single entry is
    // treated as no driver file at all.
    if (files.size() < 2) {
      Log(0, 2, u"%s: Cannot find driver files from inf[%s]", op, drv.InfOri);
      parser.ReleaseFileList(files);
      it = device->Drivers.erase(it);
      continue;
    }
    drv.Flag = 0;
    drv.Dir = driversFolder;
    // On this path the INF was found in the target's own inf folder, so source and destination are
    // the same.
    drv.InfTar = drv.InfOri;
    // A driver that lacks one of its files cannot start: one missing file drops it.
    bool missing = false;
    for (const _DRIVERFILE* f : files) {
      if (is_inf(f->FilePath) || f->FilePath.find(u".cat") != std::u16string::npos) continue;
      const std::u16string name = cab_name(f->PackageFile.empty() ? f->FilePath : f->PackageFile);
      // The name becomes part of the -F: argument and is joined to the target folder, so it has to
      // be one plain file name. Anything else drops the whole candidate, just as a missing file
      // does.
      if (!plat::cab_plain_name(plat::utf16_to_utf8(name)) || name.find(u"..") != std::u16string::npos) {
        Log(ERR_INVALID_PARAMETER, 0, u"%s: Skip file[%s] of inf[%s]: not a plain file name", op, name, drv.InfOri);
        missing = true;
        break;
      }
      bool got = false;
      // After the first hit the remaining cabs are passed over without starting expand.exe, so the
      // copy from the highest service pack is kept.
      for (const auto& cab : cabs)
        if (!got && RetrieveFileFromCab(cab, name, driversFolder) == 0) got = true;
      if (!got) {
        Log(cab_not_found, 0, u"%s: Cannot find drivers for inf[%s] from target system", op, drv.InfOri);
        missing = true;
        break;
      }
      drv.Files.emplace_back(name, name);
    }
    parser.ReleaseFileList(files);
    // Erasing also discards names already added to Files. Files extracted before the failure stay
    // in the drivers folder.
    if (missing || drv.Files.empty()) {
      it = device->Drivers.erase(it);
      continue;
    }
    _DEV_SERVICE_INFO service;
    if (const DWORD e = parser.GetDeviceServiceInfo(drv.InfOri.c_str(), m_arch, m_major, m_minor, ids, service)) {
      Log(e, 0, u"%s: Fail to get device service information from[%s]", op, drv.InfOri);
      it = device->Drivers.erase(it);
      continue;
    }
    parser.GetDriverFileVersion(drv.InfOri.c_str(), drv.Version);
    drv.Service = service.ServiceName;
    drv.Sys = service.BinaryName;
    drv.Cpu = m_arch;
    drv.SupportOs.clear();
    std::vector<CInfParser::OS_VERSION> supported;
    // If the parser reports no versions, SupportOs stays empty here, whereas the folder search
    // enters the target's own version.
    if (parser.GetSupportOsVersion(m_arch, supported) == 0)
      for (const auto& v : supported) drv.SupportOs.push_back({v.MajorVersion, v.MinorVersion, v.ProductType});
    // Erased candidates move begin() forward, so the first survivor gets the flag: if the first of
    // three is dropped, the second is marked 1 and the third keeps 0.
    if (it == device->Drivers.begin()) drv.Flag = 1;
    ++it;
  }
  return 0;
}

// Supplies the HAL and the two kernels for the first name in halNames that a cab can serve. The
// pairs hold the path of the extracted file and the name it has on an installed system. A return
// of 0 with an empty list means that nothing has to be replaced.
DWORD BMRDriverFind::GetFitableHalFiles(const std::vector<std::u16string>& halNames,
                                        std::vector<std::pair<std::u16string, std::u16string>>& halFiles) {
  const char16_t* op = u"BMRDriverFind::GetFitableHalFiles";
  halFiles.clear();
  std::u16string system = m_systemFolder;
  RemoveTrailingSlash(system);
  const std::u16string hal = system + u"\\hal.dll";
  std::u16string original;
  if (!GetFileVersionString(hal, u"InternalName", original) || original.empty()) {
    original.clear();
    GetFileVersionString(hal, u"OriginalFileName", original);
  }
  if (original.empty()) {
    // A hal.dll without a readable name is a failure even when no error was set.
    const DWORD e = plat::last_error() ? plat::last_error() : ERR_FILE_NOT_FOUND;
    Log(e, 0, u"%s:Get hal:%s orignal name failed.", op, hal);
    return e;
  }
  Log(0, 2, u"The hal.dll original name is %s", original);
  for (const auto& n : halNames)
    if (iequals(n, original)) {
      Log(0, 2, u"The hal.dll is fit for the targe machine, need not adjust it.");
      return 0;
    }
  // The files are extracted below plat::system_root(), not into the target's system folder; the
  // pairs tell the caller where they came to lie.
  std::u16string windows = plat::utf8_to_utf16(plat::system_root());
  RemoveTrailingSlash(windows);
  std::vector<std::u16string> cabs;
  // The result can be ignored: without cabs the inner loop does not run, and the failure value set
  // next is returned.
  GetDriverCabs(m_systemFolder, m_arch, cabs);
  // An empty halNames asks for nothing and succeeds. Otherwise the value stays a failure until one
  // cab delivers a full row.
  DWORD result = halNames.empty() ? 0 : DWORD(-1);
  for (const auto& n : halNames) {
    int row = -1;
    for (int r = 0; r < 5 && row < 0; ++r)
      if (iequals(n, hal_table[r][0])) row = r;
    if (row < 0) {
      Log(0, 4, u"Can not find the fitable hal files for %s", n);
      result = DWORD(-1);
      continue;
    }
    // A row succeeds when a single cab yields all three of its files, which keeps the HAL and
    // kernels from one build. For "halmacpi.dll", row 4, these are halmacpi.dll, ntkrpamp.exe and
    // ntkrnlmp.exe, paired with hal.dll, ntkrnlpa.exe and ntoskrnl.exe from row 0.
    for (const auto& cab : cabs) {
      bool all = true;
      for (int col = 0; col < 3 && all; ++col) {
        const DWORD e = RetrieveFileFromCab(cab, hal_table[row][col], windows);
        if (e) {
          result = e;
          all = false;
        } else {
          halFiles.emplace_back(windows + u"\\" + hal_table[row][col], hal_table[0][col]);
        }
      }
      if (all) {
        Log(0, 2, u"Extract files from  %s success.", cab);
        return 0;
      }
    }
  }
  // Holds the last failure: the code of the last failed extraction, or -1 for a name missing from
  // the table.
  return result;
}

}  // namespace devinject

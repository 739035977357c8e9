// Step 105's driver copy: one numbered folder of the mounted image for each
// driver, its files copied flat into it, taken from the running system's
// folders when the driver is one the building machine has installed.
#include <sys/stat.h>

#include <cerrno>

#include "devinject/builder_infparser.h"
#include "mediabuilder/generator.h"
#include "mediabuilder/recovery_files.h"
#include "mediabuilder/sp_logger.h"
#include "platform/last_error.h"

namespace mediabuilder {

namespace {

// Numbers run from 0 to 998, so the names go from Driver000 to Driver998.
constexpr int driver_folders = 999;
constexpr size_t file_name_max = 127;

// The comparison is case-sensitive, which is why callers ask for both spellings of an ending.
bool ends_in(const std::u16string& s, std::u16string_view e) {
  return s.size() >= e.size() && std::u16string_view(s).substr(s.size() - e.size()) == e;
}

// Reports an existing folder by its own code, because the callers treat it differently: for the
// root it is as good as created, for a numbered folder it means trying the next number. A failure
// never returns 0.
DWORD make_driver_folder(const std::u16string& path) {
  const std::string host = host_file(path);
  if (host.empty()) return ERR_PATH_NOT_FOUND;
  if (::mkdir(host.c_str(), 0755) == 0) return 0;
  if (errno == EEXIST) return ERR_ALREADY_EXISTS;
  const DWORD e = plat::set_last_error_from_errno();
  return e ? e : ERR_PATH_NOT_FOUND;
}

// The first Driver%03d of the root that this call creates.
DWORD allocate_driver_folder(const std::u16string& root, std::u16string* folder) {
  SPLogger& log = SPLogger::Instance();
  if (!IsDirectoryExist(root)) {
    log.LogInfo(u"CopyOEMDrivers -- OEM driver folder(%s) not exist, should create it.", root);
    if (const DWORD rc = make_driver_folder(root); rc != 0 && rc != ERR_ALREADY_EXISTS) {
      log.LogInfo(u"CopyOEMDrivers -- Fail to create OEM driver folder(%s), exit...", root);
      return rc;
    }
    log.LogInfo(u"CopyOEMDrivers -- OEM driver folder(%s) is created successfully.", root);
  }
  DWORD last = 0;
  for (int n = 0; n < driver_folders; ++n) {
    // The three digits are taken apart by division: 42 gives 0, 4 and 2, hence Driver042.
    char16_t digits[4] = {char16_t(u'0' + n / 100), char16_t(u'0' + n / 10 % 10), char16_t(u'0' + n % 10), 0};
    const std::u16string candidate = root + u"\\Driver" + digits;
    // This only skips names known to be taken. What claims a folder is the mkdir below, which
    // succeeds for one caller only, so two builds cannot end up with the same number.
    if (IsDirectoryExist(candidate) || file_exists(candidate)) continue;
    log.LogInfo(u"CopyOEMDrivers -- OEM driver Sub folder(%s) not exist, should create it.", candidate);
    const DWORD rc = make_driver_folder(candidate);
    if (rc == 0) {
      log.LogInfo(u"CopyOEMDrivers -- OEM driver sub folder(%s) is created successfully.", candidate);
      *folder = candidate;
      return 0;
    }
    // Another build's folder of that name appeared meanwhile: the next one.
    log.LogInfo(u"CopyOEMDrivers -- Fail to create OEM driver sub folder(%s)[%d], move next loop...", candidate,
                int(rc));
    // Any failure moves on to the next number; the last code is kept for the case that none can be
    // created.
    last = rc;
  }
  // Every name taken: as creating the next one would answer.
  return last ? last : ERR_ALREADY_EXISTS;
}

// Gives the part after the last backslash, cut to 127 characters. A path without a backslash, or
// one that ends in it, gives an empty name, which the callers must handle.
std::u16string file_name_of(const std::u16string& path) {
  const size_t s = path.rfind(u'\\');
  if (s == std::u16string::npos) return std::u16string();
  return path.substr(s + 1, file_name_max);
}

}  // namespace

// Claims a new folder, lets the parser list the driver's files, and copies them into it without
// subfolders. newInf is set only at the end, but also when some copies failed, so the return value
// has to be checked as well. The early returns leave it alone.
DWORD CMediaBuilderGenerator::CopyOEMDrivers(const std::u16string& pe, const std::u16string& inf,
                                             std::u16string* newInf) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::CopyOEMDrivers";
  if (inf.empty() || !file_exists(inf)) return ERR_INVALID_PARAMETER;
  const std::u16string root = pe + (ends_in(pe, u"\\") ? u"" : u"\\") + u"mount\\QVOEMDrivers";
  std::u16string folder;
  if (const DWORD rc = allocate_driver_folder(root, &folder)) {
    log.LogInfo(u"CopyOEMDrivers -- Fail to find matching OEM driver folder [%d].", int(rc));
    return rc;
  }
  devinject::builder::CInfParser parser;
  std::vector<devinject::_DRIVERFILE*> files;
  parser.GetDriverFiles(inf.c_str(), files);
  // One .inf or .sys file missing at its listed path is enough to treat the driver as installed on
  // this machine. The list then goes through SetDrvPath, which must happen before the copy loop
  // reads FilePath.
  bool critical = false;
  for (const devinject::_DRIVERFILE* f : files) {
    const std::u16string& p = f->FilePath;
    if ((ends_in(p, u".inf") || ends_in(p, u".INF") || ends_in(p, u".sys") || ends_in(p, u".SYS")) &&
        !file_exists(p))
      critical = true;
  }
  if (critical) {
    log.LogInfo(u"%s -- Driver (%s) is considered as local critical device, need refine the driver path!", me, inf);
    parser.SetDrvPath(files);
  } else {
    log.LogInfo(u"%s -- Driver (%s) is considered as common device(NOT critical device), DO NOT need refine the driver path!",
                me, inf);
  }
  DWORD result = 0;
  for (const devinject::_DRIVERFILE* f : files) {
    const std::u16string name = file_name_of(f->FilePath);
    if (name.empty()) continue;
    // The target is the folder plus this name, so only a single path component keeps the copy flat
    // inside the folder.
    if (!one_component(name)) {
      log.LogInfo(u"%s -- Drive file (%s) is not one file name, skipped.", me, f->FilePath);
      continue;
    }
    const std::u16string target = folder + u"\\" + name;
    if (CopyFileForce(f->FilePath, target, false)) {
      log.LogInfo(u"%s -- Copy Drive file (%s) to (%s) Successfully.", me, f->FilePath, target);
    } else {
      // A failed copy does not stop the loop. The last failure is what the method returns, a later
      // success does not clear it, and a missing error code is replaced so that the failure cannot
      // read as 0.
      result = plat::last_error() ? plat::last_error() : ERR_FILE_NOT_FOUND;
      log.LogInfo(u"%s -- Copy Drive file (%s) to (%s) failed[%d].", me, f->FilePath, target, int(result));
    }
  }
  // The entries belong to the parser's list, so no use of them may follow this call, and no return
  // may be added between GetDriverFiles and here.
  parser.ReleaseFileList(files);
  const std::u16string name = file_name_of(inf);
  if (name.empty()) return 1;
  *newInf = folder + u"\\" + name;
  return result;
}

}  // namespace mediabuilder

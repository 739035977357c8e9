// The builder's INF parser, second half: the files, catalogs and services of
// a driver package.
#include <algorithm>
#include <new>

#include "devinject/builder_infparser.h"
#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace devinject::builder {

namespace {

constexpr const char16_t* destination_dirs = u"DestinationDirs";
constexpr const char16_t* default_dest_dir = u"DefaultDestDir";
constexpr const char16_t* catalog_dir = u"CataLogFileDir";
constexpr const char16_t* version = u"Version";
constexpr const char16_t* catroot = u"\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}";
constexpr size_t max_path_copy = 260;

DWORD err_or(DWORD fallback) {
  const DWORD e = plat::last_error();
  return e ? e : fallback;
}

std::u16string after_last_backslash(const std::u16string& p) {
  const size_t s = p.rfind(u'\\');
  return s == std::u16string::npos ? p : p.substr(s + 1);
}

// The folder of a path with its final '\'; "" (the caller's current folder)
// for a bare name.
std::u16string folder_of(const std::u16string& p) {
  const size_t s = p.rfind(u'\\');
  return s == std::u16string::npos ? std::u16string() : p.substr(0, s + 1);
}

bool ends_with(const std::u16string& s, std::u16string_view e) {
  return s.size() >= e.size() && std::u16string_view(s).substr(s.size() - e.size()) == e;
}

uint16_t native_arch() {
  CSysInfo si;
  si.Load();
  return si.wProcessorArchitecture;
}

std::u16string system_directory() { return plat::utf8_to_utf16(plat::system_root()) + u"\\System32"; }

void with_backslash(std::u16string& dir) {
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
}

}  // namespace

// ---- Folders ----

DWORD CInfParser::GetAllFileListSectionPath() {
  log(4, 0, u"Enter CInfParser::GetAllFileListSectionPath");
  plat::set_last_error(0);
  const long n = plat::SetupGetLineCountW(m_hInf, destination_dirs);
  if (n < 0) return 0;
  if (n == 0) return ERR_NO_MORE_ITEMS;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string key, dir;
    if (!plat::SetupGetLineByIndexW(m_hInf, destination_dirs, static_cast<uint32_t>(i), &c)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetLineByIndexW failed[%d]", static_cast<int>(i));
      return e;
    }
    if (!field(&c, 0, &key)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetStringFieldW failed[%d]", static_cast<int>(i));
      return e;
    }
    if (!plat::SetupGetTargetPathW(m_hInf, nullptr, key.c_str(), &dir) || dir.size() >= max_path_copy) {
      const DWORD e = err_or(ERR_INSUFFICIENT_BUFFER);
      log(0, e, u"    SetupGetTargetPath failed");
      return e;
    }
    m_mapDestDirs[key] = dir;
  }
  log(4, 0, u"Exit CInfParser::GetAllFileListSectionPath");
  return 0;
}

int CInfParser::GetFileListSectionPath(const std::u16string& section, std::u16string& dir) {
  auto it = m_mapDestDirs.find(section);
  if (it == m_mapDestDirs.end()) it = m_mapDestDirs.find(default_dest_dir);
  if (it == m_mapDestDirs.end()) {
    dir.clear();
    return 0;
  }
  dir = it->second;
  with_backslash(dir);
  return 1;
}

int CInfParser::GetDefaultDir(std::u16string& dir) {
  const auto it = m_mapDestDirs.find(default_dest_dir);
  if (it == m_mapDestDirs.end()) {
    dir.clear();
    return 0;
  }
  dir = it->second;
  with_backslash(dir);
  return 1;
}

DWORD CInfParser::GetFileFullPath(const std::u16string& path) {
  const std::u16string dir = folder_of(path);
  if ((!path.empty() && path.back() == u'\\') || dir.size() > max_path_copy) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetFileFullPath: Can't get the path of INF[%s]", path.c_str());
    return 0;
  }
  m_mapDestDirs[default_dest_dir] = dir;
  return 0;
}

DWORD CInfParser::GetInfFileFullPath(const std::u16string& path, std::u16string& dir) {
  if (!path.empty() && path.back() == u'\\') {
    log(0, ERR_PATH_NOT_FOUND, u"CInfParser::GetInfFileFullPath: Can't get the path of INF[%s]", path.c_str());
    return ERR_PATH_NOT_FOUND;
  }
  dir = folder_of(path);
  return 0;
}

void CInfParser::SetCatalogFilePath(const std::u16string& dir) {
  if (!dir.empty()) m_mapDestDirs[catalog_dir] = dir;
}

void CInfParser::GetCatalogFilePath(std::u16string& dir) {
  const auto it = m_mapDestDirs.find(catalog_dir);
  if (it != m_mapDestDirs.end()) dir = it->second;
}

DWORD CInfParser::GetWinDriverFilePath(std::u16string& path) {
  path = system_directory() + u"\\drivers";
  return 0;
}

DWORD CInfParser::GetWinCatalogFilePath(std::u16string& path) {
  path = system_directory() + catroot;
  return 0;
}

// ---- File lists ----

DWORD CInfParser::GetFileListSectionFiles(const std::u16string& section, std::vector<_DRIVERFILE*>& files) {
  if (!m_hInf) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetFileListSectionFiles: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  plat::set_last_error(0);
  const long n = plat::SetupGetLineCountW(m_hInf, section.c_str());
  if (n <= 0) return plat::last_error();
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string name;
    if (!plat::SetupGetLineByIndexW(m_hInf, section.c_str(), static_cast<uint32_t>(i), &c)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetFileListSectionFiles SetupGetLineByIndexW failed[%d]", static_cast<int>(i));
      return e;
    }
    if (!field(&c, 1, &name)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetFileListSectionFiles: SetupGetStringFieldW failed[%d]", static_cast<int>(i));
      return e;
    }
    m_itFileName = m_setFileNames.find(name);
    if (m_itFileName != m_setFileNames.end()) return 0;
    m_setFileNames.insert(name);
    if (!plain(name, u"GetFileListSectionFiles")) continue;
    std::u16string dir;
    if (!GetFileListSectionPath(section, dir)) {
      if (const DWORD e = GetAllFileListSectionPath()) return e;
      GetFileListSectionPath(section, dir);
    }
    if (!add_record(files, dir + name, u"")) {
      log(0, ERR_NOT_ENOUGH_MEMORY, u"CInfParser::GetFileListSectionFiles allocate memory failed[%d]",
          static_cast<int>(i));
      return ERR_NOT_ENOUGH_MEMORY;
    }
  }
  return 0;
}

DWORD CInfParser::GetFilesFromCopyFilesField(const plat::INFCONTEXT* ctx, std::vector<_DRIVERFILE*>& files) {
  DWORD result = 0;
  std::u16string f;
  for (uint32_t i = 1;; ++i) {
    if (!field(ctx, i, &f)) {
      const DWORD e = plat::last_error();
      if (e == ERR_INVALID_PARAMETER) return 0;
      log(0, e, u"CInfParser::GetFilesFromCopyFilesField: SetupGetStringFieldW failed[%d]", static_cast<int>(i));
      return e;
    }
    if (f.empty() || f[0] != u'@') {
      result = GetFileListSectionFiles(f, files);
      continue;
    }
    m_itFileName = m_setFileNames.find(f);
    if (m_itFileName != m_setFileNames.end()) return result;
    m_setFileNames.insert(f);
    const std::u16string name = f.substr(1);
    if (!plain(name, u"GetFilesFromCopyFilesField")) continue;
    std::u16string dir;
    if (!GetDefaultDir(dir)) {
      if (const DWORD e = GetAllFileListSectionPath()) {
        log(0, e, u"CInfParser::GetFilesFromCopyFilesField: GetAllFileListSectionPath failed");
        return e;
      }
      GetDefaultDir(dir);
    }
    if (!add_record(files, dir + name, u"")) {
      log(0, ERR_NOT_ENOUGH_MEMORY, u"CInfParser::GetFilesFromCopyFilesField: allocate memory failed[%d]",
          static_cast<int>(i));
      return ERR_NOT_ENOUGH_MEMORY;
    }
  }
}

DWORD CInfParser::GetIncludeInfFiles(const char16_t* pInstallSec, std::vector<std::u16string>& includes,
                                     std::vector<std::u16string>& needs) {
  if (!m_hInf || !pInstallSec) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetIncludeInfFiles: m_hInf is invalid or pInstallSec is null");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(m_hInf, pInstallSec);
  if (n <= 0) {
    log(2, 0,
        n == 0 ? u"CInfParser::GetIncludeInfFiles: Install-Section %s is empty"
               : u"CInfParser::GetIncludeInfFiles: Install-Section %s doesn't exist",
        pInstallSec);
    return 0;
  }
  DWORD result = ERR_NO_MORE_ITEMS;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string key;
    if (!plat::SetupGetLineByIndexW(m_hInf, pInstallSec, static_cast<uint32_t>(i), &c)) {
      result = err_or(ERR_INVALID_DATA);
      log(0, result, u"CInfParser::GetIncludeInfFiles: SetupGetLineByIndexW failed line[%d]", static_cast<int>(i));
      return result;
    }
    if (!field(&c, 0, &key)) {
      result = err_or(ERR_INVALID_DATA);
      log(0, result, u"CInfParser::GetIncludeInfFiles: SetupGetStringFieldW failed");
      continue;
    }
    if (iequals(key, u"Include")) {
      GetValFromContext(&c, includes, 1);
      result = 0;
    } else if (iequals(key, u"Needs")) {
      GetValFromContext(&c, needs, 1);
    }
  }
  return result;
}

DWORD CInfParser::GetCopyFiles(const std::u16string& section, DWORD arch, std::vector<_DRIVERFILE*>& files) {
  if (!m_hInf) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetCopyFiles: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(m_hInf, section.c_str());
  if (n <= 0) return 0;
  bool copies = false;
  DWORD result = 0;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string key;
    if (!plat::SetupGetLineByIndexW(m_hInf, section.c_str(), static_cast<uint32_t>(i), &c)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetCopyFiles: SetupGetLineByIndexW failed");
      return e;
    }
    if (!field(&c, 0, &key)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetCopyFiles: SetupGetStringFieldW failed");
      return e;
    }
    if (!iequals(key, u"CopyFiles")) continue;
    copies = true;
    result = GetFilesFromCopyFilesField(&c, files);
    if (result) log(0, result, u"CInfParser::GetCopyFiles: GetFilesFromCopyFilesField failed");
  }
  if (copies) return result;

  std::vector<std::u16string> includes, needs;
  if ((result = GetIncludeInfFiles(section.c_str(), includes, needs)) != 0) {
    log(0, result, u"CInfParser::GetIncludeInfFiles failed");
    return result;
  }
  const plat::HINF savedInf = m_hInf;
  const std::u16string savedPath = m_strInfFile;
  std::u16string folder;
  if ((result = GetInfFileFullPath(savedPath, folder)) != 0) return result;
  m_includeRoad.push_back(ascii_upper(savedPath));
  auto put_back = [&] {
    m_hInf = savedInf;
    m_strInfFile = savedPath;
    m_includeRoad.pop_back();
  };
  for (const auto& inc : includes) {
    if (!plain(inc, u"GetCopyFiles")) continue;
    const std::u16string path = folder + inc;
    if (m_includeRoad.size() > max_include_depth ||
        std::find(m_includeRoad.begin(), m_includeRoad.end(), ascii_upper(path)) != m_includeRoad.end()) {
      log(1, 0, u"CInfParser::GetCopyFiles: [%s] is already being read", path.c_str());
      continue;
    }
    if ((result = OpenInfFile(path.c_str(), FALSE)) != 0) {
      CloseInfFile();
      put_back();
      return result;
    }
    AddInfFileToFileList(path, arch, files);
    for (const auto& need : needs)
      if ((result = GetCopyFiles(need, arch, files)) == 0) break;
    CloseInfFile();
  }
  put_back();
  return result;
}

// ---- Catalogs and the INF ----

DWORD CInfParser::GetOriCataLogFileEx(DWORD arch, std::u16string& name) {
  if (!m_hInf) {
    log(0, ERR_INVALID_PARAMETER, u"GetOriCataLogFile failed: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  DWORD e = ERR_NOT_FOUND;
  const std::u16string keys[3] = {u"CatalogFile", u"CatalogFile.nt", u"CatalogFile.nt" + std::u16string(GetCpuTypeName(arch))};
  for (const std::u16string& key : keys) {
    plat::INFCONTEXT c;
    if (!plat::SetupFindFirstLineW(m_hInf, version, key.c_str(), &c)) {
      e = err_or(ERR_NOT_FOUND);
      log(0, e, u"CInfParser::GetOriCataLogFile: SetupFindFirstLineW(%s) failed", key.c_str());
      continue;
    }
    std::u16string value;
    if (!field(&c, 1, &value)) {
      e = err_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetOriCataLogFile: SetupGetStringField(%s) failed", key.c_str());
      return e;
    }
    if (!plain(value, u"GetOriCataLogFile")) return ERR_INVALID_DATA;
    name += value;
    return 0;
  }
  return e;
}

DWORD CInfParser::AddInfFileToFileList(const std::u16string& inf, DWORD arch, std::vector<_DRIVERFILE*>& files) {
  log(4, 0, u"Enter CInfParser::AddInfFileToFileList");
  const std::u16string path = inf.empty() ? m_strInfFile : inf;
  if (!add_record(files, path, u"")) {
    log(0, ERR_NOT_ENOUGH_MEMORY, u"    Allocate memory to DRIVERFILE failed");
    return ERR_NOT_ENOUGH_MEMORY;
  }
  std::u16string cat;
  if (const DWORD e = GetOriCataLogFileEx(arch, cat)) {
    log(2, e, u"     GetOriCataLogFile failed");
    return e;
  }
  std::u16string dir;
  GetCatalogFilePath(dir);
  if (!path.empty() && path.back() == u'.') return err_or(ERR_INVALID_DATA);
  // Without a '.' the whole name after the last '\' is the base.
  std::u16string base = after_last_backslash(path);
  if (const size_t dot = base.rfind(u'.'); dot != std::u16string::npos) base.resize(dot);
  if (!add_record(files, dir + base + u".cat", cat) || !add_record(files, dir + cat, cat)) {
    log(0, ERR_NOT_ENOUGH_MEMORY, u"    Allocate memory to DRIVERFILE failed");
    return ERR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

// ---- Driver files ----

DWORD CInfParser::package_files(DWORD arch, const std::vector<std::u16string>& models,
                                const OSVERSIONINFOW* target, std::vector<_DRIVERFILE*>& files) {
  inf_id_map map;
  if (const DWORD e = GetInstallSections(models, map)) {
    log(0, e, u"    GetInstallSections failed");
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    CloseInfFile();
    return e;
  }
  for (const auto& [section, ids] : map) {
    std::vector<std::u16string> names;
    if (target) SetSectionExtFromTargetOs(section, names, *target, static_cast<uint16_t>(arch));
    else SetSectionExt(section, names);
    for (const auto& n : names) GetCopyFiles(n, arch, files);
  }
  log(4, 0, u"Exit CInfParser::GetDriverFiles for Driver-Integration.");
  CloseInfFile();
  return 0;
}

DWORD CInfParser::GetDriverFiles(const char16_t* pInf, std::vector<_DRIVERFILE*>& files) {
  log(2, 0, u"Enter CInfParser::GetDriverFiles for Driver-Integration.");
  if (!pInf) {
    log(2, ERR_INVALID_PARAMETER, u"    Parameter pInf is null");
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(pInf, TRUE)) {
    log(0, e, u"    OpenInfFile(%s) failed", pInf);
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    return e;
  }
  const std::u16string inf = pInf;
  GetFileFullPath(inf);
  std::u16string folder;
  if (GetInfFileFullPath(inf, folder) == 0) SetCatalogFilePath(folder);
  const DWORD arch = native_arch();
  AddInfFileToFileList(inf, arch, files);
  std::vector<std::u16string> models;
  GetModelSections(models);
  return package_files(arch, models, nullptr, files);
}

DWORD CInfParser::GetDriverFiles(const OSVERSIONINFOW& target, uint16_t arch, const char16_t* pInf,
                                 std::vector<_DRIVERFILE*>& files) {
  log(4, 0, u"Enter CInfParser::GetDriverFiles for Driver-Integration");
  if (!pInf) {
    log(0, ERR_INVALID_PARAMETER, u"    Parameter pInf is null");
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(pInf, TRUE)) {
    log(0, e, u"    OpenInfFile(%s) failed", pInf);
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    return e;
  }
  const std::u16string inf = pInf;
  GetFileFullPath(inf);
  std::u16string folder;
  if (GetInfFileFullPath(inf, folder) == 0) SetCatalogFilePath(folder);
  AddInfFileToFileList(inf, arch, files);
  std::vector<std::u16string> models;
  if (const DWORD e = GetModelSections(models, target, arch)) {
    log(0, e, u"    GetModelSections failed");
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    CloseInfFile();
    return e;
  }
  return package_files(arch, models, &target, files);
}

DWORD CInfParser::GetDriverFiles(const _OSVERSION& os, const std::vector<std::u16string>& hardwareIds,
                                 const std::u16string& inf, std::vector<_DRIVERFILE*>& files) {
  if (hardwareIds.empty() || inf.empty()) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetDriverFiles: Input parameters are invalid");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(inf.c_str(), TRUE)) {
    log(0, e, u"CInfParser::GetDriverFiles: Fail to OpenInfFile[%s]", inf.c_str());
    return e;
  }
  const DWORD arch = os.ProcessorArchitecture;
  std::vector<std::u16string> names;
  if (const DWORD e = GetSectionName(arch, os.MajorVersion, os.MinorVersion, hardwareIds, nullptr, names)) {
    log(0, e, u"CInfParser::GetSectionName: Fail to OpenInfFile[%s]", inf.c_str());
    CloseInfFile();
    return e;
  }
  if (GetSectionName(arch, os.MajorVersion, os.MinorVersion, hardwareIds, u"CoInstallers", names))
    log(1, 0, u"CInfParser::GetSectionName: No CoInstallers sections");
  // Only the records of this call are re-pointed; the caller's own stay.
  std::vector<_DRIVERFILE*> found;
  for (const auto& n : names)
    if (GetCopyFiles(n, arch, found) && found.empty())
      log(3, 0, u"CInfParser::GetDriverFiles: GetCopyFiles[%s] No more files", n.c_str());
  const std::u16string folder = folder_of(inf);
  for (_DRIVERFILE* f : found) {
    if (f->PackageFile.empty()) f->FilePath = folder + after_last_backslash(f->FilePath);
    else f->PackageFile = folder + after_last_backslash(f->PackageFile);
  }
  std::vector<_DRIVERFILE*> head;
  DWORD result = 0;
  std::u16string cat;
  if (GetOriCataLogFileEx(arch, cat) == 0) {
    if (!add_record(head, folder + cat, u"")) result = ERR_NOT_ENOUGH_MEMORY;
  } else {
    log(0, 0, u"CInfParser::GetDriverFiles: Get catalog file failed");
  }
  if (!add_record(head, inf, u"")) result = ERR_NOT_ENOUGH_MEMORY;
  if (result) log(0, result, u"CInfParser::GetDriverFiles: allocate memory failed");
  files.insert(files.begin(), head.begin(), head.end());
  files.insert(files.end(), found.begin(), found.end());
  CloseInfFile();
  return result;
}

DWORD CInfParser::GetDriverFiles(_DRIVERINFO* pDevInfo, const GUID* classGuid) {
  log(4, 0, u"Enter CInfParser::GetDriverFiles");
  if (!pDevInfo || pDevInfo->Files.empty() || !pDevInfo->Files.front()) {
    log(0, ERR_INVALID_PARAMETER, u"   pDevInfo is NULL");
    return ERR_INVALID_PARAMETER;
  }
  const std::u16string inf = pDevInfo->Files.front()->FilePath;
  if (const DWORD e = OpenInfFile(inf.c_str(), classGuid)) {
    log(0, e, u"    OpenInfFile failed");
    return e;
  }
  GetAllFileListSectionPath();
  std::u16string cat;
  GetWinCatalogFilePath(cat);
  SetCatalogFilePath(cat + u"\\");
  const DWORD arch = native_arch();
  AddInfFileToFileList(inf, arch, pDevInfo->Files);
  std::vector<std::u16string> names;
  SetSectionExt(pDevInfo->Section, names);
  for (const auto& n : names) GetCopyFiles(n, arch, pDevInfo->Files);
  CloseInfFile();
  log(4, 0, u"Exit CInfParser::GetDriverFiles");
  return 0;
}

void CInfParser::ReleaseFileList(std::vector<_DRIVERFILE*>& files) {
  for (_DRIVERFILE*& f : files) {
    delete f;
    f = nullptr;
  }
  files.clear();
  CloseInfFile();
}

void CInfParser::SetDrvPath(std::vector<_DRIVERFILE*>& files) {
  std::u16string cat, drivers;
  GetWinCatalogFilePath(cat);
  GetWinDriverFilePath(drivers);
  const std::u16string system = drivers.substr(0, drivers.rfind(u'\\'));
  for (_DRIVERFILE* f : files) {
    if (!f) continue;
    std::u16string& p = f->FilePath;
    if (ends_with(p, u".inf") || ends_with(p, u".INF")) {
      log(0, 0, u"SetDrvPath: Got inf file[%s]", p.c_str());
      continue;
    }
    const std::u16string name = after_last_backslash(p);
    if (!plain(name, u"SetDrvPath")) continue;
    const std::u16string& dir =
        ends_with(p, u".cat") || ends_with(p, u".CAT") ? cat
        : ends_with(p, u".sys") || ends_with(p, u".SYS") ? drivers
                                                          : system;
    p = dir + u"\\" + name;
    log(2, 0, u"SetDrvPath: Got driver file[%s]", p.c_str());
  }
}

// ---- Services ----

DWORD CInfParser::GetServiceInfo(const std::u16string& section, _DEV_SERVICE_INFO& info) {
  if (section.empty() || !m_hInf) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetServiceInfo: Input parameters are invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(m_hInf, section.c_str());
  if (n <= 0) return ERR_NO_MORE_ITEMS;
  plat::INFCONTEXT c;
  bool found = false;
  for (long i = 0; i < n && !found; ++i) {
    std::u16string key;
    if (!plat::SetupGetLineByIndexW(m_hInf, section.c_str(), static_cast<uint32_t>(i), &c)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetServiceInfo: SetupGetLineByIndexW failed");
      return e;
    }
    if (!field(&c, 0, &key)) {
      const DWORD e = err_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetServiceInfo: SetupGetStringFieldW failed");
      return e;
    }
    found = iequals(key, u"AddService");
  }
  if (!found) return 0;
  std::u16string name;
  if (!field(&c, 1, &name) || name.size() > max_candidate) {
    const DWORD e = name.size() > max_candidate ? ERR_INSUFFICIENT_BUFFER : err_or(ERR_INVALID_DATA);
    log(0, e, u"CInfParser::GetServiceInfo: SetupGetStringFieldW for service name failed");
    return e;
  }
  info.ServiceName = name;
  // The flags field has a digit; the service-install section has none.
  std::u16string install;
  for (uint32_t k = 2; k <= 3; ++k) {
    std::u16string f;
    if (!field(&c, k, &f)) {
      log(0, plat::last_error(), u"CInfParser::GetServiceInfo: SetupGetStringFieldW failed");
      f.clear();
    }
    if (f.find_first_of(u"0123456789") == std::u16string::npos) {
      install = f;
      break;
    }
  }
  const long m = install.empty() ? -1 : plat::SetupGetLineCountW(m_hInf, install.c_str());
  for (long i = 0; i < m; ++i) {
    plat::INFCONTEXT b;
    std::u16string key, bin;
    if (!plat::SetupGetLineByIndexW(m_hInf, install.c_str(), static_cast<uint32_t>(i), &b) || !field(&b, 0, &key)) {
      log(0, plat::last_error(), u"CInfParser::GetServiceInfo: SetupGetStringFieldW failed");
      continue;
    }
    if (!iequals(key, u"ServiceBinary")) continue;
    if (!field(&b, 1, &bin) || bin.size() > max_candidate) {
      log(0, err_or(ERR_INSUFFICIENT_BUFFER), u"CInfParser::GetServiceInfo: SetupGetStringFieldW failed");
      break;
    }
    const std::u16string file = after_last_backslash(bin);
    if (plain(file, u"GetServiceInfo")) info.BinaryName = file;
    break;
  }
  return 0;
}

DWORD CInfParser::GetDeviceServiceInfo(const std::u16string& inf, DWORD arch, DWORD major, DWORD minor,
                                       const std::vector<std::u16string>& hardwareIds, _DEV_SERVICE_INFO& info) {
  if (hardwareIds.empty() || inf.empty()) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetDeviceServiceInfo: Input parameters are invalid");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(inf.c_str(), TRUE)) {
    log(0, e, u"CInfParser::GetDeviceServiceInfo: Fail to OpenInfFile[%s]", inf.c_str());
    return e;
  }
  std::vector<std::u16string> names;
  DWORD result = GetSectionName(arch, major, minor, hardwareIds, u"Services", names);
  if (result) {
    log(0, result, u"CInfParser::GetSectionName: Fail to OpenInfFile[%s]", inf.c_str());
    CloseInfFile();
    return result;
  }
  for (const auto& n : names) {
    result = GetServiceInfo(n, info);
    if (result == 0) break;
    if (result == ERR_NO_MORE_ITEMS) {
      log(3, 0, u"CInfParser::GetDeviceServiceInfo: GetServiceInfo[%s] No service entry", n.c_str());
      result = 0;
    } else {
      log(0, result, u"CInfParser::GetDeviceServiceInfo: GetServiceInfo failed");
    }
  }
  CloseInfFile();
  return result;
}

}  // namespace devinject::builder

#include "devinject/infparser.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "devinject/sys_utils.h"
#include "platform/host_facts.h"
#include "platform/last_error.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace devinject {

const char16_t* const CInfParser::CATALOGDIR = u"CataLogFileDir";
const char16_t* const CInfParser::COPYFILES = u"CopyFiles";
const char16_t* const CInfParser::DEFAULTDESTDIR = u"DefaultDestDir";
const char16_t* const CInfParser::DESTINATION_DIRS = u"DestinationDirs";
const char16_t* const CInfParser::INFDIR = u"InfDir";
const char16_t* const CInfParser::MANUFACTURER = u"Manufacturer";
const char16_t* const CInfParser::VERSION = u"Version";

namespace {

constexpr DWORD none = 0xFFFFFFFF;
constexpr const char16_t* catroot = u"\\CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\";

std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

// The words of SetSectionExt and GetMatchedModelSection.
std::u16string ext_word(DWORD arch) { return arch == 6 ? u"IA64" : arch == 9 ? u"AMD64" : u"x86"; }

std::u16string num(DWORD v) { return plat::utf8_to_utf16(std::to_string(v)); }

DWORD last_error_or(DWORD fallback) {
  const DWORD e = plat::last_error();
  return e ? e : fallback;
}

// A file name an INF gives joined to a folder: a plain name only.
bool plain_name(std::u16string_view n) {
  if (n.empty() || n == u"." || n == u"..") return false;
  return n.find_first_of(std::u16string_view(u"\\/:\0", 4)) == std::u16string_view::npos;
}

std::u16string after_last_sep(const std::u16string& p) {
  const size_t s = p.find_last_of(u"\\/");
  return s == std::u16string::npos ? p : p.substr(s + 1);
}

std::u16string system_directory() { return plat::utf8_to_utf16(plat::system_root()) + u"\\System32"; }

uint16_t running_arch() {
  CSysInfo si;
  si.Load();
  return si.wProcessorArchitecture;
}

}  // namespace

CInfParser::CInfParser() : m_itFile(m_setFile.end()), m_ownLog(std::make_shared<CDRLog>()), m_bOwnLog(TRUE) {
  m_pLog = m_ownLog.get();
}
CInfParser::CInfParser(CDRLog* log) : m_itFile(m_setFile.end()), m_pLog(log) {}
CInfParser::~CInfParser() { CloseInfFile(); }

DWORD CInfParser::open(const char16_t* inf, const char16_t* infClass) {
  plat::HINF h = plat::SetupOpenInfFileW(inf, infClass && *infClass ? infClass : nullptr, plat::INF_STYLE_WIN4, nullptr);
  if (!h) return last_error_or(ERR_INVALID_DATA);
  m_hInf.reset(h, plat::SetupCloseInfFile);
  return 0;
}

DWORD CInfParser::OpenInfFile(const char16_t* inf, const char16_t* infClass) {
  m_strInfFile = inf ? inf : u"";
  log(4, 0, u"Enter CInfParser::OpenInfFile[%s]", m_strInfFile.c_str());
  CloseInfFile();
  m_strInfFile = inf ? inf : u"";
  if (!inf) return ERR_INVALID_PARAMETER;
  const DWORD e = open(inf, infClass);
  if (e) {
    log(0, e, u"   SetupOpenInfFileW failed");
    log(4, 0, u"Exit CInfParser::OpenInfFile");
  }
  return e;
}

DWORD CInfParser::OpenInfFile(const char16_t* inf, const GUID* classGuid) {
  log(4, 0, u"Enter CInfParser::OpenInfFile(%s)", inf ? inf : u"");
  std::u16string name;
  if (!classGuid || !plat::SetupDiClassNameFromGuidW(guid36(*classGuid), &name)) {
    const DWORD e = classGuid ? last_error_or(ERR_INVALID_PARAMETER) : ERR_INVALID_PARAMETER;
    m_strInfFile = inf ? inf : u"";
    log(0, e, u"    SetupDiClassNameFromGuidW failed");
    log(4, 0, u"Exit CInfParser::OpenInfFile");
    return e;
  }
  log(4, 0, u"Exit CInfParser::OpenInfFile");
  return OpenInfFile(inf, name.c_str());
}

DWORD CInfParser::OpenInfFile(const char16_t* inf, int closeFirst) {
  log(4, 0, u"Enter CInfParser::OpenInfFile(%s)", inf ? inf : u"");
  if (closeFirst) CloseInfFile();
  m_strInfFile = inf ? inf : u"";
  // Without closing, the caller holds the old handle; ours drops its share.
  m_hInf.reset();
  const DWORD e = inf ? open(inf, nullptr) : ERR_INVALID_PARAMETER;
  if (e) log(0, e, u"    SetupOpenInfFileW failed");
  log(4, 0, u"Exit CInfParser::OpenInfFile(%s)", m_strInfFile.c_str());
  return e;
}

void CInfParser::CloseInfFile() {
  m_hInf.reset();
  m_mapDir.clear();
  m_strInfFile.clear();
  m_setFile.clear();
  m_itFile = m_setFile.end();
}

DWORD CInfParser::GetValFromContext(const plat::INFCONTEXT* ctx, std::vector<std::u16string>& out, DWORD first) {
  if (!ctx) {
    log(0, 0, u"pIc is NULL");
    return ERR_INVALID_PARAMETER;
  }
  std::u16string f;
  for (DWORD i = first; plat::SetupGetStringFieldW(ctx, i, &f); ++i) out.push_back(f);
  if (plat::last_error() != ERR_INVALID_PARAMETER) log(0, 0, u"SetupGetStringFieldW failed");
  return 0;
}

DWORD CInfParser::GetModelSectionName(std::vector<std::u16string>& out) {
  if (!hinf()) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetModelSectionName: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(hinf(), MANUFACTURER);
  DWORD result = 0;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(hinf(), MANUFACTURER, static_cast<uint32_t>(i), &c)) {
      result = last_error_or(ERR_INVALID_DATA);
      log(0, result, u"CInfParser::GetModelSectionName: SetupGetLineByIndexW failed");
      continue;
    }
    std::vector<std::u16string> f;
    GetValFromContext(&c, f, 1);
    result = 0;
    if (f.empty() || f[0].empty()) continue;
    auto listed = [&](const std::u16string& s) {
      if (plat::SetupGetLineCountW(hinf(), s.c_str()) > 0) out.push_back(s);
    };
    listed(f[0]);
    for (size_t d = 1; d < f.size(); ++d)
      if (!f[d].empty()) listed(f[0] + u"." + f[d]);
  }
  return result;
}

DWORD CInfParser::GetModelSections(std::vector<std::u16string>& out) {
  log(4, 0, u"Enter CInfParser::GetModelSections");
  GetModelSectionName(out);
  log(4, 0, u"Exit CInfParser::GetModelSections");
  return 0;
}

DWORD CInfParser::GetModelSections(std::vector<std::u16string>& out, const OSVERSIONINFOW& target, uint16_t arch) {
  log(4, 0, u"Enter CInfParser::GetModelSections");
  if (!hinf()) {
    log(0, ERR_INVALID_PARAMETER, u"    Handle for INF file m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(hinf(), MANUFACTURER);
  if (n <= 0) {
    log(0, ERR_NO_MORE_ITEMS, n == 0 ? u"    Section %s is empty" : u"    Section %s doesn't exist", MANUFACTURER);
    return ERR_NO_MORE_ITEMS;
  }
  std::vector<std::u16string> candidates;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(hinf(), MANUFACTURER, static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetLineByIndexW failed(section[%s] line[%d])", MANUFACTURER, static_cast<int>(i));
      return e;
    }
    std::vector<std::u16string> f;
    GetValFromContext(&c, f, 1);
    if (f.empty()) continue;
    candidates.push_back(f.size() > 1 ? f[0] + u"." + f.back() : f[0]);
  }
  GetMatchedModelSection(candidates, out, target, arch);
  log(4, 0, u"Exit CInfParser::GetModelSections");
  return 0;
}

int CInfParser::GetMatchedModelSection(const std::vector<std::u16string>& candidates, std::vector<std::u16string>& out,
                                       const OSVERSIONINFOW& target, uint16_t arch) {
  const std::u16string a = u"NT" + ext_word(arch);
  const std::u16string patterns[5] = {
      u"NT", u"NT." + num(target.dwMajorVersion) + u"." + num(target.dwMinorVersion), a,
      a + u"." + num(target.dwMajorVersion), a + u"." + num(target.dwMajorVersion) + u"." + num(target.dwMinorVersion)};
  for (const auto& c : candidates)
    for (int p = 4; p >= 0; --p)
      if (c.find(patterns[p]) != std::u16string::npos) {
        out.push_back(c);
        return 1;
      }
  return 0;
}

DWORD CInfParser::GetInstallSectionsFromModel(const std::u16string& model, inf_id_map& out) {
  if (!hinf()) {
    log(0, ERR_INVALID_PARAMETER, u"    m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(hinf(), model.c_str());
  if (n <= 0) return ERR_NO_MORE_ITEMS;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(hinf(), model.c_str(), static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetLineByIndexW failed.Line[%d]", static_cast<int>(i));
      return e;
    }
    std::vector<std::u16string> f;
    GetValFromContext(&c, f, 1);
    if (f.empty()) continue;
    auto& ids = out[f[0]];
    for (size_t k = 1; k < f.size(); ++k)
      if (!f[k].empty()) ids.insert(ascii_upper(f[k]));
  }
  return 0;
}

DWORD CInfParser::GetInstallSections(const std::vector<std::u16string>& models, inf_id_map& out) {
  log(4, 0, u"Enter CInfParser::GetInstallSectionsFromModel");
  DWORD result = 0;
  for (const auto& m : models) {
    result = GetInstallSectionsFromModel(m, out);
    if (result == ERR_NO_MORE_ITEMS) result = 0;
  }
  log(4, 0, u"Exit CInfParser::GetInstallSectionsFromModel");
  return result;
}

DWORD CInfParser::GetHardwareIds(const char16_t* inf, inf_id_map& out) {
  log(4, 0, u"Enter CInfParser::GetHardwareIds");
  if (!inf) {
    log(0, ERR_INVALID_PARAMETER, u"    Input parameter pInf is NULL");
    return ERR_INVALID_PARAMETER;
  }
  DWORD e = OpenInfFile(inf, 1);
  if (e) return e;
  std::vector<std::u16string> models;
  if ((e = GetModelSectionName(models)) != 0) log(0, e, u"    GetModelSections failed");
  else if ((e = GetInstallSections(models, out)) != 0) log(0, e, u"    GetInstallSections failed");
  else log(4, 0, u"Exit CInfParser::GetHardwareIds");
  CloseInfFile();
  return e;
}

DWORD CInfParser::GetHardwareIds(const char16_t* inf, const GUID& classGuid, inf_id_map& out) {
  log(4, 0, u"Enter CInfParser::GetHardwareIds");
  if (!inf) {
    log(0, ERR_INVALID_PARAMETER, u"    Input parameter pInf is NULL");
    return ERR_INVALID_PARAMETER;
  }
  DWORD e = OpenInfFile(inf, 1);
  if (e) return e;
  std::u16string guid, name;
  if (plat::SetupDiGetINFClassW(inf, &guid, &name)) {
    if (!(StringToGuid(guid) == classGuid)) {
      CloseInfFile();
      return none;
    }
  } else {
    log(1, 0, u"    Get class guid failed in %s", inf);
  }
  std::vector<std::u16string> models;
  if ((e = GetModelSectionName(models)) != 0) log(0, e, u"    GetModelSections failed");
  else if ((e = GetInstallSections(models, out)) != 0) log(0, e, u"    GetInstallSections failed");
  else log(4, 0, u"Exit CInfParser::GetHardwareIds");
  CloseInfFile();
  return e;
}

DWORD CInfParser::SetSectionExtFromTargetOs(const std::u16string& s, std::vector<std::u16string>& out,
                                            const OSVERSIONINFOW& target, uint16_t arch) {
  const std::u16string a = u".NT" + ext_word(arch), m = num(target.dwMajorVersion), n = num(target.dwMinorVersion);
  for (const std::u16string& name :
       {s, s + u".CoInstallers", s + u".NT", s + u".NT.CoInstallers", s + u".NT." + m + u"." + n, s + a,
        s + a + u".CoInstallers", s + a + u"." + m, s + a + u"." + m + u".CoInstallers", s + a + u"." + m + u"." + n,
        s + a + u"." + m + u"." + n + u".CoInstallers"})
    out.push_back(name);
  return 0;
}

DWORD CInfParser::SetSectionExt(const std::u16string& section, std::vector<std::u16string>& out) {
  CWinVer v;
  if (!v.ok()) return last_error_or(ERR_GEN_FAILURE);
  OSVERSIONINFOW t;
  t.dwMajorVersion = v.info.major;
  t.dwMinorVersion = v.info.minor;
  return SetSectionExtFromTargetOs(section, out, t, running_arch());
}

DWORD CInfParser::GetSectionName(DWORD arch, DWORD major, DWORD minor, const std::vector<std::u16string>& hardwareIds,
                                 const char16_t* suffix, std::vector<std::u16string>& out) {
  std::vector<std::u16string> models;
  inf_id_map map;
  DWORD e = GetModelSectionName(models);
  if (e) {
    log(0, e, u"    GetModelSections failed");
    return e;
  }
  if ((e = GetInstallSections(models, map)) != 0) {
    log(0, e, u"    GetInstallSections failed");
    return e;
  }
  for (auto it = map.begin(); it != map.end();) {
    const bool served = std::any_of(hardwareIds.begin(), hardwareIds.end(),
                                    [&](const std::u16string& id) { return it->second.count(ascii_upper(id)) != 0; });
    it = served ? std::next(it) : map.erase(it);
  }
  if (map.empty()) return none;
  const std::u16string c = arch == 0 ? u"x86" : arch == 6 ? u"ia64" : arch == 9 ? u"amd64" : u"";
  const std::u16string x = suffix && *suffix ? u"." + std::u16string(suffix) : u"";
  auto five = [&](const std::u16string& s) {
    for (const std::u16string& n : {s + u".nt" + c + u"." + num(major) + u"." + num(minor) + x,
                                    s + u".nt" + c + u"." + num(major) + x, s + u".nt" + c + x, s + u".nt" + x, s + x})
      out.push_back(n);
  };
  for (const auto& [s, ids] : map) five(s);
  five(u"DefaultInstall");
  return 0;
}

void CInfParser::GetTargetOsVersion(const std::u16string& model, DWORD& major, DWORD& minor, DWORD& productType) {
  major = none;
  minor = none;
  productType = 0;
  const std::u16string m = lower(model);
  const size_t first = m.find(u'.');
  const size_t second = first == std::u16string::npos ? first : m.find(u'.', first + 1);
  if (second == std::u16string::npos) return;
  DWORD* outs[3] = {&major, &minor, &productType};
  size_t at = second + 1;
  for (int i = 0; i < 3; ++i) {
    size_t e = m.find(u'.', at);
    const std::string piece = plat::utf16_to_utf8(m.substr(at, e == std::u16string::npos ? e : e - at));
    *outs[i] = static_cast<DWORD>(std::strtoul(piece.c_str(), nullptr, 10));
    if (e == std::u16string::npos) break;
    at = e + 1;
  }
}

std::u16string CInfParser::GetCpuTypeName(DWORD arch) { return arch == 6 ? u"ia64" : arch == 9 ? u"amd64" : u"x86"; }

DWORD CInfParser::GetSupportOsVersion(DWORD arch, std::vector<OS_VERSION>& out) {
  log(3, 0, u"Entry CInfParser::GetSupportOsVersion");
  std::vector<std::u16string> models;
  DWORD e = GetModelSectionName(models);
  if (e) {
    log(0, e, u"GetModelSectionName");
    return e;
  }
  for (auto& m : models) m = lower(m);
  const std::u16string cpu = GetCpuTypeName(arch);
  std::vector<std::u16string> chosen;
  for (const auto& m : models)
    if (m.find(cpu) != std::u16string::npos) chosen.push_back(m);
  if (chosen.empty())
    for (const auto& m : models) {
      const size_t dot = m.find(u'.');
      if (dot == std::u16string::npos) {
        chosen.push_back(m);
        continue;
      }
      const std::u16string rest = m.substr(dot);
      if (rest.find(u"ia64") == rest.npos && rest.find(u"amd64") == rest.npos && rest.find(u"x86") == rest.npos)
        chosen.push_back(m);
    }
  for (const auto& m : chosen) {
    OS_VERSION v;
    GetTargetOsVersion(m, v.MajorVersion, v.MinorVersion, v.ProductType);
    out.push_back(v);
  }
  if (std::none_of(out.begin(), out.end(), [](const OS_VERSION& v) { return v.MajorVersion != none; }))
    out.push_back(OS_VERSION{5, 0, 0});
  log(3, e, u"Exit CInfParser::GetSupportOsVersion");
  return e;
}

DWORD CInfParser::IsSupportOnTargetOs(DWORD arch, DWORD major, DWORD minor, int& supported) {
  supported = 0;
  std::vector<OS_VERSION> v;
  const DWORD e = GetSupportOsVersion(arch, v);
  if (e) return e;
  auto any = [&](auto pred) { return std::any_of(v.begin(), v.end(), pred); };
  if (any([&](const OS_VERSION& o) { return o.MajorVersion == major && o.MinorVersion == minor; }) ||
      any([&](const OS_VERSION& o) { return o.MajorVersion == major && o.MinorVersion > minor; }) ||
      any([&](const OS_VERSION& o) { return o.MajorVersion > major; })) {
    supported = 1;
    return 0;
  }
  return none;
}

DWORD CInfParser::IsSupportOnTargetOs(DWORD major, DWORD minor, int& supported) {
  return IsSupportOnTargetOs(running_arch(), major, minor, supported);
}

DWORD CInfParser::GetClassGuid(GUID& out) {
  if (!hinf()) return ERR_INVALID_PARAMETER;
  const long n = plat::SetupGetLineCountW(hinf(), VERSION);
  if (n <= 0) {
    const DWORD e = last_error_or(none);
    log(0, e, u"CInfParser::GetClassGuid: SetupGetLineCountW failed");
    return e;
  }
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string key, value;
    if (!plat::SetupGetLineByIndexW(hinf(), VERSION, static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(none);
      log(0, e, u"CInfParser::GetClassGuid: SetupGetLineByIndexW failed");
      return e;
    }
    if (!plat::SetupGetStringFieldW(&c, 0, &key) || ascii_upper(key) != u"CLASSGUID") continue;
    if (!plat::SetupGetStringFieldW(&c, 1, &value)) {
      const DWORD e = last_error_or(none);
      log(0, e, u"CInfParser::GetClassGuid: SetupGetStringFieldW failed");
      log(3, 0, u"CInfParser::GetClassGuid: Get class guid failed");
      return e;
    }
    const size_t brace = value.find(u'{');
    if (brace == std::u16string::npos) {
      log(0, none, u"CInfParser::GetClassGuid: The class guid is invalide %s", value.c_str());
      break;
    }
    GUID g;
    if (!parse_guid36(std::u16string_view(value).substr(brace + 1, 36), &g)) g = GUID{};
    out = g;
    return 0;
  }
  log(3, 0, u"CInfParser::GetClassGuid: Get class guid failed");
  return none;
}

DWORD CInfParser::GetDriverFileVersion(const char16_t* inf, std::u16string& out) {
  if (!inf) return ERR_INVALID_PARAMETER;
  char16_t buf[1024] = {};
  plat::get_private_profile_string(VERSION, u"driverver", u"", buf, 1024, inf);
  out += buf;
  return 0;
}


// ---- Files, catalogs, destinations and services ----

bool CInfParser::add_file(std::vector<_DRIVERFILE*>& files, const std::u16string& path, const std::u16string& package) {
  auto* f = new (std::nothrow) _DRIVERFILE;
  if (!f) return false;
  f->FilePath = path;
  f->PackageFile = package;
  files.push_back(f);
  return true;
}

DWORD CInfParser::GetAllFileListSectionPath() {
  log(4, 0, u"Enter CInfParser::GetAllFileListSectionPath");
  const long n = plat::SetupGetLineCountW(hinf(), DESTINATION_DIRS);
  if (n < 0) return 0;
  if (n == 0) return ERR_NO_MORE_ITEMS;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string key, dir;
    if (!plat::SetupGetLineByIndexW(hinf(), DESTINATION_DIRS, static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetLineByIndexW failed[%d]", 1);
      return e;
    }
    if (!plat::SetupGetStringFieldW(&c, 0, &key)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetStringFieldW failed[%d]", 2);
      return e;
    }
    if (!plat::SetupGetTargetPathW(hinf(), nullptr, key.c_str(), &dir)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetTargetPath failed");
      return e;
    }
    m_mapDir[key] = dir;
  }
  log(4, 0, u"Exit CInfParser::GetAllFileListSectionPath");
  return 0;
}

int CInfParser::GetFileListSectionPath(const std::u16string& section, std::u16string& dir) {
  auto it = m_mapDir.find(section);
  if (it == m_mapDir.end()) it = m_mapDir.find(DEFAULTDESTDIR);
  if (it == m_mapDir.end()) {
    dir.clear();
    return 0;
  }
  dir = it->second;
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  return 1;
}

int CInfParser::GetDefaultDir(std::u16string& dir) {
  const auto it = m_mapDir.find(DEFAULTDESTDIR);
  if (it == m_mapDir.end()) {
    dir.clear();
    return 0;
  }
  dir = it->second;
  if (!dir.empty() && dir.back() != u'\\') dir += u'\\';
  return 1;
}

DWORD CInfParser::GetFileFullPath(const std::u16string& inf) {
  if (!inf.empty() && inf.back() == u'\\') {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetFileFullPath: Can't get the path of INF[%s]", inf.c_str());
    return 0;
  }
  const size_t s = inf.rfind(u'\\');
  m_mapDir[DEFAULTDESTDIR] = s == std::u16string::npos ? u"" : inf.substr(0, s + 1);
  return 0;
}

DWORD CInfParser::GetInfFileFullPath(const std::u16string& inf, std::u16string& folder) {
  if (!inf.empty() && inf.back() == u'\\') {
    log(0, ERR_PATH_NOT_FOUND, u"CInfParser::GetInfFileFullPath: Can't get the path of INF[%s]", inf.c_str());
    return ERR_PATH_NOT_FOUND;
  }
  const size_t s = inf.rfind(u'\\');
  folder = (s == std::u16string::npos ? u"" : inf.substr(0, s)) + u"\\";
  return 0;
}

void CInfParser::SetFileFullPath(const std::u16string& inf, std::u16string& file) {
  if (!inf.empty() && inf.back() == u'\\') return;
  const size_t s = inf.rfind(u'\\');
  file = (s == std::u16string::npos ? u"" : inf.substr(0, s + 1)) + file;
}

void CInfParser::SetCatalogFilePath(const std::u16string& dir) {
  if (!dir.empty()) m_mapDir[CATALOGDIR] = dir;
}

void CInfParser::GetCatalogFilePath(std::u16string& dir) {
  const auto it = m_mapDir.find(CATALOGDIR);
  if (it != m_mapDir.end()) dir = it->second;
}

DWORD CInfParser::GetOriCataLogFileEx(DWORD arch, std::u16string& out) {
  if (!hinf()) {
    log(0, ERR_INVALID_PARAMETER, u"GetOriCataLogFile failed: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  DWORD e = ERR_NOT_FOUND;
  for (const std::u16string& key : {std::u16string(u"CatalogFile"), std::u16string(u"CatalogFile.nt"),
                                    u"CatalogFile.nt" + GetCpuTypeName(arch)}) {
    plat::INFCONTEXT c;
    if (!plat::SetupFindFirstLineW(hinf(), VERSION, key.c_str(), &c)) {
      e = last_error_or(ERR_NOT_FOUND);
      log(0, e, u"CInfParser::GetOriCataLogFile: SetupFindFirstLineW(%s) failed", key.c_str());
      continue;
    }
    std::u16string name;
    if (!plat::SetupGetStringFieldW(&c, 1, &name)) {
      e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetOriCataLogFile: SetupGetStringField(%s) failed", key.c_str());
      return e;
    }
    if (!plain_name(name)) {
      log(0, ERR_INVALID_DATA, u"CInfParser::GetOriCataLogFile: refused the catalog name [%s]", name.c_str());
      return ERR_INVALID_DATA;
    }
    out += name;
    return 0;
  }
  return e;
}

DWORD CInfParser::GetOemCataLogFile(std::u16string& out) {
  const size_t s = m_strInfFile.find_last_of(u'\\');
  const std::u16string name = s == std::u16string::npos ? m_strInfFile : m_strInfFile.substr(s + 1);
  const size_t dot = name.rfind(u'.');
  const std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
  if (!base.empty()) out = system_directory() + catroot + base + u".cat";
  return 0;
}

DWORD CInfParser::AddInfFileToFileList(const std::u16string& inf, DWORD arch, std::vector<_DRIVERFILE*>& files) {
  log(4, 0, u"Enter CInfParser::AddInfFileToFileList");
  const std::u16string path = inf.empty() ? m_strInfFile : inf;
  if (!add_file(files, path, u"")) {
    log(0, ERR_NOT_ENOUGH_MEMORY, u"    Allocate memory to DRIVERFILE failed");
    return ERR_NOT_ENOUGH_MEMORY;
  }
  std::u16string cat;
  const DWORD e = GetOriCataLogFileEx(arch, cat);
  if (e) {
    log(2, e, u"     GetOriCataLogFile failed");
    return e;
  }
  std::u16string dir;
  GetCatalogFilePath(dir);
  std::u16string base = after_last_sep(path);
  if (const size_t dot = base.rfind(u'.'); dot != std::u16string::npos) base.resize(dot);
  if (!add_file(files, dir + base + u".cat", cat) || !add_file(files, dir + cat, cat)) {
    log(0, ERR_NOT_ENOUGH_MEMORY, u"    Allocate memory to DRIVERFILE failed");
    return ERR_NOT_ENOUGH_MEMORY;
  }
  return 0;
}

DWORD CInfParser::GetFileListSectionFiles(const std::u16string& section, std::vector<_DRIVERFILE*>& files) {
  if (!hinf()) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetFileListSectionFiles: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(hinf(), section.c_str());
  if (n <= 0) return last_error_or(ERR_NO_MORE_ITEMS);
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string name;
    if (!plat::SetupGetLineByIndexW(hinf(), section.c_str(), static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetFileListSectionFiles SetupGetLineByIndexW failed[%d]", 1);
      return e;
    }
    if (!plat::SetupGetStringFieldW(&c, 1, &name)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetFileListSectionFiles: SetupGetStringFieldW failed[%d]", 2);
      return e;
    }
    if (!plain_name(name)) {
      log(0, ERR_INVALID_DATA, u"CInfParser::GetFileListSectionFiles: refused the file name [%s] of [%s]", name.c_str(),
          section.c_str());
      continue;
    }
    m_itFile = m_setFile.find(name);
    if (m_itFile != m_setFile.end()) return 0;
    m_setFile.insert(name);
    std::u16string dir;
    if (!GetFileListSectionPath(section, dir)) {
      if (const DWORD e = GetAllFileListSectionPath()) return e;
      GetFileListSectionPath(section, dir);
    }
    if (!add_file(files, dir + name, u"")) {
      log(0, ERR_NOT_ENOUGH_MEMORY, u"CInfParser::GetFileListSectionFiles allocate memory failed[%d]", 3);
      return ERR_NOT_ENOUGH_MEMORY;
    }
  }
  return 0;
}

DWORD CInfParser::GetFilesFromCopyFilesField(const plat::INFCONTEXT* ctx, std::vector<_DRIVERFILE*>& files) {
  std::u16string f;
  for (uint32_t i = 1;; ++i) {
    if (!plat::SetupGetStringFieldW(ctx, i, &f)) {
      const DWORD e = plat::last_error();
      if (e == ERR_INVALID_PARAMETER) return 0;
      log(0, e, u"CInfParser::GetFilesFromCopyFilesField: SetupGetStringFieldW failed[%d]", 1);
      return e;
    }
    if (f.empty()) continue;
    if (f[0] != u'@') {
      GetFileListSectionFiles(f, files);
      continue;
    }
    const std::u16string name = f.substr(1);
    if (!plain_name(name)) {
      log(0, ERR_INVALID_DATA, u"CInfParser::GetFilesFromCopyFilesField: refused the file name [%s]", name.c_str());
      continue;
    }
    m_itFile = m_setFile.find(f);
    if (m_itFile != m_setFile.end()) return 0;
    m_setFile.insert(f);
    std::u16string dir;
    if (!GetDefaultDir(dir)) {
      if (const DWORD e = GetAllFileListSectionPath()) {
        log(0, e, u"CInfParser::GetFilesFromCopyFilesField: GetAllFileListSectionPath failed");
        return e;
      }
      GetDefaultDir(dir);
    }
    if (!add_file(files, dir + name, u"")) {
      log(0, ERR_NOT_ENOUGH_MEMORY, u"CInfParser::GetFilesFromCopyFilesField: allocate memory failed[%d]", 2);
      return ERR_NOT_ENOUGH_MEMORY;
    }
  }
}

DWORD CInfParser::GetIncludeInfFiles(const char16_t* pInstallSec, std::vector<std::u16string>& includes,
                                     std::vector<std::u16string>& needs) {
  if (!hinf() || !pInstallSec) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetIncludeInfFiles: m_hInf is invalid or pInstallSec is null");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(hinf(), pInstallSec);
  if (n <= 0) {
    log(2, 0, n == 0 ? u"CInfParser::GetIncludeInfFiles: Install-Section %s is empty"
                     : u"CInfParser::GetIncludeInfFiles: Install-Section %s doesn't exist",
        pInstallSec);
    return 0;
  }
  DWORD result = ERR_NO_MORE_ITEMS;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string key;
    if (!plat::SetupGetLineByIndexW(hinf(), pInstallSec, static_cast<uint32_t>(i), &c)) {
      result = last_error_or(ERR_INVALID_DATA);
      log(0, result, u"CInfParser::GetIncludeInfFiles: SetupGetLineByIndexW failed line[%d]", 1);
      break;
    }
    if (!plat::SetupGetStringFieldW(&c, 0, &key)) {
      result = last_error_or(ERR_INVALID_DATA);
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
  if (!hinf()) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetCopyFiles: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(hinf(), section.c_str());
  if (n <= 0) return 0;
  bool seen = false;
  DWORD result = 0;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    std::u16string key;
    if (!plat::SetupGetLineByIndexW(hinf(), section.c_str(), static_cast<uint32_t>(i), &c) ||
        !plat::SetupGetStringFieldW(&c, 0, &key))
      continue;
    if (!iequals(key, COPYFILES)) continue;
    seen = true;
    result = GetFilesFromCopyFilesField(&c, files);
    if (result) log(0, result, u"CInfParser::GetCopyFiles: GetFilesFromCopyFilesField failed");
  }
  if (seen) return result;
  std::vector<std::u16string> includes, needs;
  result = GetIncludeInfFiles(section.c_str(), includes, needs);
  if (result) {
    log(0, result, u"CInfParser::GetIncludeInfFiles failed");
    return result;
  }
  const std::shared_ptr<plat::inf_handle_s> savedInf = m_hInf;
  const std::u16string savedPath = m_strInfFile;
  std::u16string folder;
  if ((result = GetInfFileFullPath(savedPath, folder)) != 0) return result;
  m_includeRoad.push_back(lower(savedPath));
  for (const auto& inc : includes) {
    if (!plain_name(inc)) {
      log(0, ERR_INVALID_DATA, u"CInfParser::GetCopyFiles: refused the included INF [%s]", inc.c_str());
      continue;
    }
    const std::u16string path = folder + inc;
    if (m_includeRoad.size() > max_include_depth ||
        std::find(m_includeRoad.begin(), m_includeRoad.end(), lower(path)) != m_includeRoad.end()) {
      log(1, 0, u"CInfParser::GetCopyFiles: [%s] is already being read", path.c_str());
      continue;
    }
    result = OpenInfFile(path.c_str(), 0);
    if (result) {
      CloseInfFile();
      m_hInf = savedInf;
      m_strInfFile = savedPath;
      m_includeRoad.pop_back();
      return result;
    }
    AddInfFileToFileList(u"", arch, files);
    for (const auto& need : needs)
      if ((result = GetCopyFiles(need, arch, files)) == 0) break;
    CloseInfFile();
  }
  m_includeRoad.pop_back();
  m_hInf = savedInf;
  m_strInfFile = savedPath;
  return result;
}

void CInfParser::ReleaseFileList(std::vector<_DRIVERFILE*>& files) {
  CDevice::ClearDriverFileList(files);
  CloseInfFile();
}

DWORD CInfParser::install_files(const std::u16string& inf, DWORD arch, const std::vector<std::u16string>& models,
                                const OSVERSIONINFOW* target, std::vector<_DRIVERFILE*>& files) {
  inf_id_map map;
  if (const DWORD e = GetInstallSections(models, map)) {
    log(0, e, u"    GetInstallSections failed");
    CloseInfFile();
    return e;
  }
  for (const auto& [section, ids] : map) {
    std::vector<std::u16string> names;
    if (target) SetSectionExtFromTargetOs(section, names, *target, static_cast<uint16_t>(arch));
    else SetSectionExt(section, names);
    for (const auto& n : names) GetCopyFiles(n, arch, files);
  }
  return 0;
}

DWORD CInfParser::GetDriverFiles(const char16_t* pInf, std::vector<_DRIVERFILE*>& files) {
  log(2, 0, u"Enter CInfParser::GetDriverFiles for Driver-Integration.");
  if (!pInf) {
    log(2, ERR_INVALID_PARAMETER, u"    Parameter pInf is null");
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(pInf, 1)) {
    log(0, e, u"    OpenInfFile(%s) failed", pInf);
    return e;
  }
  const std::u16string inf = pInf;
  GetFileFullPath(inf);
  std::u16string folder;
  GetInfFileFullPath(inf, folder);
  SetCatalogFilePath(folder);
  const DWORD arch = running_arch();
  AddInfFileToFileList(inf, arch, files);
  std::vector<std::u16string> models;
  GetModelSections(models);
  if (const DWORD e = install_files(inf, arch, models, nullptr, files)) return e;
  log(4, 0, u"Exit CInfParser::GetDriverFiles for Driver-Integration.");
  CloseInfFile();
  return 0;
}

DWORD CInfParser::GetDriverFiles(const OSVERSIONINFOW& target, uint16_t arch, const char16_t* pInf,
                                 std::vector<_DRIVERFILE*>& files) {
  log(4, 0, u"Enter CInfParser::GetDriverFiles for Driver-Integration");
  if (!pInf) {
    log(0, ERR_INVALID_PARAMETER, u"    Parameter pInf is null");
    log(4, 0, u"Exit CInfParser::GetDriverFiles");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(pInf, 1)) {
    log(0, e, u"    OpenInfFile(%s) failed", pInf);
    return e;
  }
  const std::u16string inf = pInf;
  GetFileFullPath(inf);
  std::u16string folder;
  GetInfFileFullPath(inf, folder);
  SetCatalogFilePath(folder);
  AddInfFileToFileList(inf, arch, files);
  std::vector<std::u16string> models;
  if (const DWORD e = GetModelSections(models, target, arch)) {
    log(0, e, u"    GetModelSections failed");
    CloseInfFile();
    return e;
  }
  if (const DWORD e = install_files(inf, arch, models, &target, files)) return e;
  log(4, 0, u"Exit CInfParser::GetDriverFiles for Driver-Integration");
  CloseInfFile();
  return 0;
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
  SetCatalogFilePath(system_directory() + catroot);
  const DWORD arch = running_arch();
  AddInfFileToFileList(inf, arch, pDevInfo->Files);
  std::vector<std::u16string> names;
  SetSectionExt(pDevInfo->Section, names);
  for (const auto& n : names) GetCopyFiles(n, arch, pDevInfo->Files);
  log(4, 0, u"Exit CInfParser::GetDriverFiles");
  CloseInfFile();
  return 0;
}

DWORD CInfParser::GetDriverFiles(const _OSVERSION& os, const std::vector<std::u16string>& hardwareIds,
                                 const char16_t* pInf, std::vector<_DRIVERFILE*>& files) {
  if (hardwareIds.empty() || !pInf || !*pInf) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetDriverFiles: Input parameters are invalid");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(pInf, 1)) {
    log(0, e, u"CInfParser::GetDriverFiles: Fail to OpenInfFile[%s]", pInf);
    return e;
  }
  const std::u16string inf = pInf;
  std::vector<std::u16string> names;
  if (const DWORD e = GetSectionName(os.ProcessorArchitecture, os.MajorVersion, os.MinorVersion, hardwareIds, nullptr,
                                     names)) {
    log(0, e, u"CInfParser::GetSectionName: Fail to OpenInfFile[%s]", pInf);
    CloseInfFile();
    return e;
  }
  if (GetSectionName(os.ProcessorArchitecture, os.MajorVersion, os.MinorVersion, hardwareIds, u"CoInstallers", names))
    log(1, 0, u"CInfParser::GetSectionName: No CoInstallers sections");
  std::vector<_DRIVERFILE*> found;
  for (const auto& n : names)
    if (GetCopyFiles(n, os.ProcessorArchitecture, found) && found.empty())
      log(3, 0, u"CInfParser::GetDriverFiles: GetCopyFiles[%s] No more files", n.c_str());
  const size_t s = inf.rfind(u'\\');
  const std::u16string folder = s == std::u16string::npos ? u"" : inf.substr(0, s + 1);
  for (_DRIVERFILE* f : found) {
    if (!f->PackageFile.empty()) f->PackageFile = folder + after_last_sep(f->PackageFile);
    else f->FilePath = folder + after_last_sep(f->FilePath);
  }
  std::vector<_DRIVERFILE*> head;
  std::u16string cat;
  if (GetOriCataLogFileEx(os.ProcessorArchitecture, cat) == 0) add_file(head, folder + cat, u"");
  else log(0, 0, u"CInfParser::GetDriverFiles: Get catalog file failed");
  add_file(head, inf, u"");
  head.insert(head.end(), found.begin(), found.end());
  files.insert(files.end(), head.begin(), head.end());
  CloseInfFile();
  return 0;
}

DWORD CInfParser::GetServiceInfo(const std::u16string& section, _DEV_SERVICE_INFO& info) {
  if (section.empty() || !hinf()) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetServiceInfo: Input parameters are invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(hinf(), section.c_str());
  if (n <= 0) return ERR_NO_MORE_ITEMS;
  plat::INFCONTEXT c;
  if (!plat::SetupFindFirstLineW(hinf(), section.c_str(), u"AddService", &c)) return 0;
  std::u16string name;
  if (!plat::SetupGetStringFieldW(&c, 1, &name)) {
    const DWORD e = last_error_or(ERR_INVALID_DATA);
    log(0, e, u"CInfParser::GetServiceInfo: SetupGetStringFieldW for service name failed");
    return e;
  }
  info.ServiceName = name;
  // The flags field (0x...) has a digit where the field number points; the
  // install section's name does not.
  std::u16string install;
  for (uint32_t k = 2; k <= 3; ++k) {
    std::u16string f;
    if (!plat::SetupGetStringFieldW(&c, k, &f)) break;
    if (f.size() > k && f[k] >= u'0' && f[k] <= u'9') continue;
    install = f;
    break;
  }
  if (install.empty()) return 0;
  plat::INFCONTEXT b;
  if (!plat::SetupFindFirstLineW(hinf(), install.c_str(), u"ServiceBinary", &b)) return 0;
  std::u16string bin;
  if (!plat::SetupGetStringFieldW(&b, 1, &bin)) {
    log(0, last_error_or(ERR_INVALID_DATA), u"CInfParser::GetServiceInfo: SetupGetStringFieldW failed [%s]",
        name.c_str());
    return 0;
  }
  const std::u16string file = after_last_sep(bin);
  if (!plain_name(file)) {
    log(0, ERR_INVALID_DATA, u"CInfParser::GetServiceInfo: refused the service binary [%s]", bin.c_str());
    return 0;
  }
  info.BinaryName = file;
  return 0;
}

DWORD CInfParser::GetDeviceServiceInfo(const char16_t* inf, DWORD arch, DWORD major, DWORD minor,
                                       const std::vector<std::u16string>& hardwareIds, _DEV_SERVICE_INFO& info) {
  if (hardwareIds.empty() || !inf || !*inf) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetDeviceServiceInfo: Input parameters are invalid");
    return ERR_INVALID_PARAMETER;
  }
  if (const DWORD e = OpenInfFile(inf, 1)) {
    log(0, e, u"CInfParser::GetDeviceServiceInfo: Fail to OpenInfFile[%s]", inf);
    return e;
  }
  std::vector<std::u16string> names;
  DWORD result = GetSectionName(arch, major, minor, hardwareIds, u"Services", names);
  if (result) {
    log(0, result, u"CInfParser::GetSectionName: Fail to OpenInfFile[%s]", inf);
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

}  // namespace devinject

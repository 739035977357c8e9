#include "devinject/builder_infparser.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "devinject/sys_utils.h"
#include "platform/last_error.h"
#include "platform/utf.h"

namespace devinject::builder {

namespace {

constexpr DWORD none = 0xFFFFFFFF;
constexpr const char16_t* manufacturer = u"Manufacturer";

std::u16string lower(std::u16string s) {
  for (char16_t& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

// The words of the decorated names and of the target match.
std::u16string decoration(DWORD arch) { return arch == 6 ? u"IA64" : arch == 9 ? u"AMD64" : u"x86"; }

std::u16string num(DWORD v) { return plat::utf8_to_utf16(std::to_string(v)); }

DWORD last_error_or(DWORD fallback) {
  const DWORD e = plat::last_error();
  return e ? e : fallback;
}

uint16_t running_arch() {
  CSysInfo si;
  si.Load();
  return si.wProcessorArchitecture;
}

}  // namespace

// The builder's own logger writes nothing; a caller that wants the lines
// gives its logger.
CInfParser::CInfParser()
    : m_itFileName(m_setFileNames.end()), m_pLog(new CDRLog(static_cast<ILogOutput*>(nullptr))), m_bOwnLog(TRUE) {}
CInfParser::CInfParser(CDRLog* log) : m_itFileName(m_setFileNames.end()), m_pLog(log) {}

CInfParser::~CInfParser() {
  CloseInfFile();
  if (m_bOwnLog) delete m_pLog;
}

bool CInfParser::field(const plat::INFCONTEXT* ctx, uint32_t n, std::u16string* out) {
  std::u16string f;
  if (!plat::SetupGetStringFieldW(ctx, n, &f)) return false;
  if (f.size() > max_field) {
    plat::set_last_error(ERR_INSUFFICIENT_BUFFER);
    return false;
  }
  *out = std::move(f);
  return true;
}

bool CInfParser::add_record(std::vector<_DRIVERFILE*>& files, const std::u16string& path, const std::u16string& ori) {
  auto* f = new (std::nothrow) _DRIVERFILE;
  if (!f) return false;
  f->FilePath = path;
  f->PackageFile = ori;
  files.push_back(f);
  return true;
}

// A name joined to a folder: one path component, else skipped.
bool CInfParser::plain(const std::u16string& name, const char16_t* where) {
  const bool ok = !name.empty() && name != u"." && name != u".." &&
                  name.find_first_of(std::u16string_view(u"\\/:\0", 4)) == std::u16string::npos;
  if (!ok) log(0, ERR_INVALID_DATA, u"CInfParser::%s: skipped the name [%s], not a plain file name", where, name.c_str());
  return ok;
}

DWORD CInfParser::OpenInfFile(const char16_t* inf, BOOL closeFirst) {
  log(4, 0, u"Enter CInfParser::OpenInfFile(%s)", inf ? inf : u"");
  m_strInfFile = inf ? inf : u"";
  if (m_hInf && closeFirst) plat::SetupCloseInfFile(m_hInf);
  m_hInf = nullptr;
  DWORD e = ERR_INVALID_PARAMETER;
  if (inf) {
    m_hInf = plat::SetupOpenInfFileW(inf, nullptr, plat::INF_STYLE_WIN4, nullptr);
    e = m_hInf ? 0 : last_error_or(ERR_INVALID_DATA);
  }
  if (e) log(0, e, u"    SetupOpenInfFileW failed");
  log(4, 0, u"Exit CInfParser::OpenInfFile(%s)", m_strInfFile.c_str());
  return e;
}

DWORD CInfParser::OpenInfFile(const char16_t* inf, const char16_t* infClass) {
  log(4, 0, u"Enter CInfParser::OpenInfFile[%s]", inf ? inf : u"");
  m_strInfFile = inf ? inf : u"";
  if (m_hInf) plat::SetupCloseInfFile(m_hInf);
  m_hInf = nullptr;
  DWORD e = ERR_INVALID_PARAMETER;
  if (inf) {
    m_hInf = plat::SetupOpenInfFileW(inf, infClass && *infClass ? infClass : nullptr, plat::INF_STYLE_WIN4, nullptr);
    e = m_hInf ? 0 : last_error_or(ERR_INVALID_DATA);
  }
  if (e) log(0, e, u"   SetupOpenInfFileW failed");
  log(4, 0, u"Exit CInfParser::OpenInfFile");
  return e;
}

DWORD CInfParser::OpenInfFile(const char16_t* inf, const GUID* classGuid) {
  log(4, 0, u"Enter CInfParser::OpenInfFile(%s)", inf ? inf : u"");
  m_strInfFile = inf ? inf : u"";
  std::u16string name;
  if (!classGuid || !plat::SetupDiClassNameFromGuidW(guid36(*classGuid), &name) || name.size() >= 32) {
    const DWORD e = classGuid ? last_error_or(ERR_INSUFFICIENT_BUFFER) : ERR_INVALID_PARAMETER;
    log(0, e, u"    SetupDiClassNameFromGuidW failed");
    log(4, 0, u"Exit CInfParser::OpenInfFile");
    return e;
  }
  return OpenInfFile(inf, name.c_str());
}

void CInfParser::CloseInfFile() {
  if (m_hInf) plat::SetupCloseInfFile(m_hInf);
  m_hInf = nullptr;
  m_mapDestDirs.clear();
  m_strInfFile.clear();
  m_setFileNames.clear();
  m_itFileName = m_setFileNames.end();
}

// ---- Models, install sections and decorations ----

DWORD CInfParser::GetValFromContext(const plat::INFCONTEXT* pIc, std::vector<std::u16string>& values, DWORD first) {
  if (!pIc) {
    log(0, ERR_INVALID_PARAMETER, u"pIc is NULL");
    return ERR_INVALID_PARAMETER;
  }
  std::u16string f;
  for (DWORD i = first; field(pIc, i, &f); ++i) values.push_back(f);
  if (plat::last_error() != ERR_INVALID_PARAMETER) log(0, plat::last_error(), u"SetupGetStringFieldW failed");
  return 0;
}

DWORD CInfParser::GetModelSectionName(std::vector<std::u16string>& models) {
  if (!m_hInf) {
    log(0, ERR_INVALID_PARAMETER, u"CInfParser::GetModelSectionName: m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(m_hInf, manufacturer);
  DWORD result = 0;
  auto listed = [&](const std::u16string& s) {
    const long c = plat::SetupGetLineCountW(m_hInf, s.c_str());
    if (c != -1 && c != 0) models.push_back(s);
  };
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(m_hInf, manufacturer, static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"CInfParser::GetModelSectionName: SetupGetLineByIndexW failed");
      return e;
    }
    std::u16string base, f;
    if (!field(&c, 1, &base)) {
      result = plat::last_error() == ERR_INVALID_PARAMETER ? 0 : last_error_or(ERR_INVALID_DATA);
      if (result) log(0, result, u"CInfParser::GetModelSectionName: SetupGetStringFieldW failed");
      continue;
    }
    result = 0;
    if (base.empty()) continue;
    listed(base);
    for (uint32_t d = 2; field(&c, d, &f); ++d) listed(base + u"." + f);
    if (plat::last_error() != ERR_INVALID_PARAMETER) {
      result = last_error_or(ERR_INVALID_DATA);
      log(0, result, u"CInfParser::GetModelSectionName: SetupGetStringFieldW failed");
    }
  }
  return result;
}

DWORD CInfParser::GetModelSections(std::vector<std::u16string>& models) {
  GetModelSectionName(models);
  return 0;
}

DWORD CInfParser::GetModelSections(std::vector<std::u16string>& models, const OSVERSIONINFOW& target, uint16_t arch) {
  log(4, 0, u"Enter CInfParser::GetModelSections");
  if (!m_hInf) {
    log(0, ERR_INVALID_PARAMETER, u"    Handle for INF file m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(m_hInf, manufacturer);
  if (n <= 0) {
    log(0, ERR_NO_MORE_ITEMS, n == 0 ? u"    Section %s is empty" : u"    Section %s doesn't exist", manufacturer);
    return ERR_NO_MORE_ITEMS;
  }
  std::vector<std::u16string> candidates;
  bool match = true;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(m_hInf, manufacturer, static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      log(0, e, u"    SetupGetLineByIndexW failed(section[%s] line[%d])", manufacturer, static_cast<int>(i));
      return e;
    }
    std::u16string base, last, f;
    uint32_t k = 1;
    for (; field(&c, k, &f); ++k) (k == 1 ? base : last) = f;
    if (plat::last_error() != ERR_INVALID_PARAMETER) {
      log(0, plat::last_error(), u"    SetupGetStringFieldW failed. Field[%d]", static_cast<int>(k));
      match = false;
    }
    candidates.push_back(last.empty() || k <= 2 ? base : base + u"." + last);
  }
  if (match) GetMatchedModelSection(candidates, models, target, arch);
  log(4, 0, u"Exit CInfParser::GetModelSections");
  return 0;
}

int CInfParser::GetMatchedModelSection(const std::vector<std::u16string>& candidates,
                                       std::vector<std::u16string>& models, const OSVERSIONINFOW& target,
                                       uint16_t arch) {
  const std::u16string a = u"NT" + decoration(arch), m = num(target.dwMajorVersion), n = num(target.dwMinorVersion);
  const std::u16string patterns[5] = {u"NT", u"NT." + m + u"." + n, a, a + u"." + m, a + u"." + m + u"." + n};
  for (const auto& c : candidates)
    for (int p = 4; p >= 0; --p)
      if (c.find(patterns[p]) != std::u16string::npos) {
        models.push_back(c);
        return 1;
      }
  return 0;
}

DWORD CInfParser::GetInstallSectionsFromModel(const std::u16string& model, inf_id_map& out) {
  if (!m_hInf) {
    log(0, ERR_INVALID_PARAMETER, u"    m_hInf is invalid");
    return ERR_INVALID_PARAMETER;
  }
  const long n = plat::SetupGetLineCountW(m_hInf, model.c_str());
  if (n <= 0) return ERR_NO_MORE_ITEMS;
  for (long i = 0; i < n; ++i) {
    plat::INFCONTEXT c;
    if (!plat::SetupGetLineByIndexW(m_hInf, model.c_str(), static_cast<uint32_t>(i), &c)) {
      const DWORD e = last_error_or(ERR_INVALID_DATA);
      if (e == ERR_INVALID_PARAMETER) return 0;
      log(0, e, u"    SetupGetLineByIndexW failed.Line[%d]", static_cast<int>(i));
      return e;
    }
    std::vector<std::u16string> v;
    GetValFromContext(&c, v, 1);
    if (v.empty()) continue;
    auto& ids = out[v[0]];
    for (size_t k = 1; k < v.size(); ++k) {
      if (v[k].size() > max_candidate) {
        log(1, ERR_INSUFFICIENT_BUFFER, u"    skipped an id of %d characters in [%s]", static_cast<int>(v[k].size()),
            model.c_str());
        continue;
      }
      ids.insert(ascii_upper(v[k]));
    }
  }
  return 0;
}

DWORD CInfParser::GetInstallSections(const std::vector<std::u16string>& models, inf_id_map& out) {
  log(4, 0, u"Enter CInfParser::GetInstallSectionsFromModel");
  const std::vector<std::u16string> list = models;
  DWORD result = 0;
  for (const auto& m : list) {
    result = GetInstallSectionsFromModel(m, out);
    if (result == ERR_NO_MORE_ITEMS) result = 0;
  }
  log(4, 0, u"Exit CInfParser::GetInstallSectionsFromModel");
  return result;
}

DWORD CInfParser::GetHardwareIds(const char16_t* pInf, inf_id_map& out) {
  log(4, 0, u"Enter CInfParser::GetHardwareIds");
  if (!pInf) {
    log(0, ERR_INVALID_PARAMETER, u"    Input parameter pInf is NULL");
    return ERR_INVALID_PARAMETER;
  }
  DWORD e = OpenInfFile(pInf, TRUE);
  if (e) {
    log(0, e, u"    OpenInfFile(%s) failed", pInf);
    return e;
  }
  std::vector<std::u16string> models;
  if ((e = GetModelSectionName(models)) != 0) log(0, e, u"    GetModelSections failed");
  else if ((e = GetInstallSections(models, out)) != 0) log(0, e, u"    GetInstallSections failed");
  CloseInfFile();
  log(4, e, u"Exit CInfParser::GetHardwareIds");
  return e;
}

DWORD CInfParser::GetHardwareIds(const char16_t* pInf, const GUID& classGuid, inf_id_map& out) {
  log(4, 0, u"Enter CInfParser::GetHardwareIds");
  if (!pInf) {
    log(0, ERR_INVALID_PARAMETER, u"    Input parameter pInf is NULL");
    return ERR_INVALID_PARAMETER;
  }
  DWORD e = OpenInfFile(pInf, TRUE);
  if (e) {
    log(0, e, u"    OpenInfFile(%s) failed", pInf);
    return e;
  }
  std::u16string guid, name;
  if (plat::SetupDiGetINFClassW(pInf, &guid, &name)) {
    if (!(StringToGuid(guid) == classGuid)) {
      CloseInfFile();
      return none;
    }
  } else {
    log(1, 0, u"    Get class guid failed in %s", pInf);
  }
  std::vector<std::u16string> models;
  if ((e = GetModelSectionName(models)) != 0) log(0, e, u"    GetModelSections failed");
  else if ((e = GetInstallSections(models, out)) != 0) log(0, e, u"    GetInstallSections failed");
  CloseInfFile();
  log(4, e, u"Exit CInfParser::GetHardwareIds");
  return e;
}

DWORD CInfParser::SetSectionExtFromTargetOs(const std::u16string& s, std::vector<std::u16string>& names,
                                            const OSVERSIONINFOW& target, uint16_t arch) {
  const std::u16string c = u".CoInstallers", a = u".NT" + decoration(arch), m = num(target.dwMajorVersion),
                       n = num(target.dwMinorVersion);
  for (const std::u16string& name : {s, s + c, s + u".NT", s + u".NT" + c, s + u".NT." + m + u"." + n, s + a,
                                     s + a + c, s + a + u"." + m, s + a + u"." + m + c, s + a + u"." + m + u"." + n,
                                     s + a + u"." + m + u"." + n + c}) {
    if (name.size() > max_decorated) {
      log(1, ERR_INSUFFICIENT_BUFFER, u"CInfParser::SetSectionExt: [%s] is longer than %d characters", name.c_str(),
          static_cast<int>(max_decorated));
      continue;
    }
    names.push_back(name);
  }
  return 0;
}

DWORD CInfParser::SetSectionExt(const std::u16string& section, std::vector<std::u16string>& names) {
  CWinVer v;
  if (!v.ok()) return last_error_or(ERR_GEN_FAILURE);
  OSVERSIONINFOW t;
  t.dwMajorVersion = v.info.major;
  t.dwMinorVersion = v.info.minor;
  return SetSectionExtFromTargetOs(section, names, t, running_arch());
}

DWORD CInfParser::GetSectionName(DWORD arch, DWORD major, DWORD minor, const std::vector<std::u16string>& hardwareIds,
                                 const char16_t* suffix, std::vector<std::u16string>& names) {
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
  std::vector<std::u16string> wanted;
  for (const auto& id : hardwareIds) {
    if (id.size() > max_candidate) {
      log(1, ERR_INSUFFICIENT_BUFFER, u"    GetSectionName: an id of %d characters matches nothing",
          static_cast<int>(id.size()));
      continue;
    }
    wanted.push_back(ascii_upper(id));
  }
  for (auto it = map.begin(); it != map.end();) {
    const bool served = std::any_of(wanted.begin(), wanted.end(),
                                    [&](const std::u16string& id) { return it->second.count(id) != 0; });
    it = served ? std::next(it) : map.erase(it);
  }
  if (map.empty()) return none;
  const std::u16string cpu = arch == 0 ? u"x86" : arch == 6 ? u"ia64" : arch == 9 ? u"amd64" : u"";
  const std::u16string x = suffix ? u"." + std::u16string(suffix) : u"";
  auto five = [&](const std::u16string& s) {
    for (const std::u16string& n : {s + u".nt" + cpu + u"." + num(major) + u"." + num(minor) + x,
                                    s + u".nt" + cpu + u"." + num(major) + x, s + u".nt" + cpu + x, s + u".nt" + x,
                                    s + x}) {
      if (n.size() > max_candidate) {
        log(1, ERR_INSUFFICIENT_BUFFER, u"    GetSectionName: [%s] is too long", n.c_str());
        continue;
      }
      names.push_back(n);
    }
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
  for (DWORD* out : outs) {
    const size_t e = m.find(u'.', at);
    const std::string piece = plat::utf16_to_utf8(m.substr(at, e == std::u16string::npos ? e : e - at));
    *out = static_cast<DWORD>(std::strtoul(piece.c_str(), nullptr, 10));
    if (e == std::u16string::npos) break;
    at = e + 1;
  }
}

const char16_t* CInfParser::GetCpuTypeName(DWORD arch) { return arch == 6 ? u"ia64" : arch == 9 ? u"amd64" : u"x86"; }

DWORD CInfParser::GetSupportOsVersion(DWORD arch, std::vector<OS_VERSION>& out) {
  log(3, 0, u"Entry CInfParser::GetSupportOsVersion");
  std::vector<std::u16string> models;
  const DWORD e = GetModelSectionName(models);
  if (e) {
    log(0, e, u"GetModelSectionName");
    return e;
  }
  for (auto& m : models) m = lower(m);
  const std::u16string cpu = GetCpuTypeName(arch);
  std::vector<std::u16string> kept;
  for (const auto& m : models)
    if (m.find(cpu) != std::u16string::npos) kept.push_back(m);
  if (kept.empty())
    for (const auto& m : models) {
      const size_t dot = m.find(u'.');
      const std::u16string rest = dot == std::u16string::npos ? u"" : m.substr(dot);
      if (rest.find(u"ia64") == rest.npos && rest.find(u"amd64") == rest.npos && rest.find(u"x86") == rest.npos)
        kept.push_back(m);
    }
  for (const auto& m : kept) {
    OS_VERSION v;
    GetTargetOsVersion(m, v.dwMajor, v.dwMinor, v.dwProductType);
    out.push_back(v);
  }
  if (std::none_of(out.begin(), out.end(), [](const OS_VERSION& v) { return v.dwMajor != none; }))
    out.push_back(OS_VERSION{5, 0, 0});
  log(3, 0, u"Exit CInfParser::GetSupportOsVersion");
  return 0;
}

DWORD CInfParser::IsSupportOnTargetOs(DWORD arch, DWORD major, DWORD minor, int& supported) {
  supported = 0;
  std::vector<OS_VERSION> v;
  if (const DWORD e = GetSupportOsVersion(arch, v)) return e;
  auto any = [&](auto pred) { return std::any_of(v.begin(), v.end(), pred); };
  if (any([&](const OS_VERSION& o) { return o.dwMajor == major && o.dwMinor == minor; }) ||
      any([&](const OS_VERSION& o) { return o.dwMajor == major && o.dwMinor > minor; }) ||
      any([&](const OS_VERSION& o) { return o.dwMajor > major; })) {
    supported = 1;
    return 0;
  }
  return none;
}

DWORD CInfParser::IsSupportOnTargetOs(DWORD major, DWORD minor, int& supported) {
  return IsSupportOnTargetOs(running_arch(), major, minor, supported);
}

}  // namespace devinject::builder

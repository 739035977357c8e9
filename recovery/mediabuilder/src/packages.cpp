// Steps 104 and 106: the language packs with their fonts, and the optional
// packages of the configuration file with their dependencies first, each
// with its language parts, into the mounted image through dism.
#include "mediabuilder/packages.h"

#include <functional>
#include <map>

#include "mediabuilder/generator.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/recovery_files.h"
#include "mediabuilder/settings.h"
#include "mediabuilder/sp_logger.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace mediabuilder {

namespace {

constexpr size_t package_value_max = 511;
// Begins and ends with a backslash, so it fits between a trimmed root and the architecture name.
constexpr const char16_t* winpe_ocs = u"\\Assessment and Deployment Kit\\Windows Preinstallation Environment\\";

// Reads blanks, an optional sign and then digits, stopping at the first other character: " 12x"
// gives 12, and text without digits gives 0. Only the first seven characters count, so the value
// stays within 9999999 and cannot overflow.
int number_of(std::u16string_view part) {
  part = part.substr(0, 7);
  size_t i = 0;
  while (i < part.size() && (part[i] == u' ' || part[i] == u'\t')) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == u'-' || part[i] == u'+')) negative = part[i++] == u'-';
  int v = 0;
  for (; i < part.size() && part[i] >= u'0' && part[i] <= u'9'; ++i) v = v * 10 + (part[i] - u'0');
  return negative ? -v : v;
}

std::u16string cut(std::u16string_view s) { return std::u16string(s.substr(0, package_field_max)); }

// A missing key and an empty value both come back as an empty string, which callers take as not
// present. Longer values are cut to 511 characters.
std::u16string package_value(const std::u16string& file, const char16_t* section, const std::u16string& key) {
  char16_t buf[package_value_max + 1] = {};
  const uint32_t n = plat::get_private_profile_string(section, key.c_str(), u"", buf, package_value_max + 1, file.c_str());
  return std::u16string(buf, n);
}

const char16_t* arch_of(int platform) { return platform == PLATFORM_AMD64 ? u"AMD64" : u"X86"; }

// Must name the same mount folder that CopyOEMDrivers writes to, with or without a backslash at
// the end of pe.
std::u16string image_of(const std::u16string& pe) {
  return pe + (pe.empty() || pe.back() != u'\\' ? u"\\" : u"") + u"mount";
}

std::u16string trimmed(std::u16string s) {
  TrimTrailingBackslash(s);
  return s;
}

std::u16string kits_root() {
  char16_t buf[520] = {};
  CInstallInfo().GetKitsRoot(buf, 520);
  return trimmed(buf);
}

std::u16string aik_root() {
  char16_t buf[520] = {};
  CInstallInfo().GetAIKRootPath(buf, 520);
  return trimmed(buf);
}

enum class source_e { adk, aik, aik_dvd };
// The local flag counts only when the kit is not the ADK: non-zero means the packages of the
// installed AIK, zero those of its disc.
source_e source_of(int kit, int localAik) {
  return kit == KIT_ADK ? source_e::adk : localAik ? source_e::aik : source_e::aik_dvd;
}

// The tags follow the order of the language table. Bits without an entry are passed over, so a
// mask of only such bits gives an empty list and no language is added.
std::vector<const char16_t*> tags_of(int mask) {
  std::vector<const char16_t*> tags;
  for (const language_s& l : languages)
    if (uint32_t(mask) & l.bit) tags.push_back(l.tag);
  return tags;
}

}  // namespace

// Splits an entry at its first two semicolons; with fewer it returns false and leaves out
// untouched. For example "a.b.cab;3,5;x;y" gives the name a.b, the dependencies 3 and 5, and the
// rest "x;y". The name loses only what follows the last dot.
bool parse_package_entry(std::u16string_view text, int index, PackageEntry* out) {
  const size_t first = text.find(u';');
  if (first == std::u16string_view::npos) return false;
  const size_t second = text.find(u';', first + 1);
  if (second == std::u16string_view::npos) return false;
  out->nIndex = index;
  out->strFile = cut(text.substr(0, first));
  const size_t dot = out->strFile.rfind(u'.');
  out->strName = dot == std::u16string::npos ? out->strFile : out->strFile.substr(0, dot);
  out->vDepends = parse_package_numbers(cut(text.substr(first + 1, second - first - 1)));
  out->strRest = cut(text.substr(second + 1));
  return true;
}

// Splits at commas and drops parts equal to no_package: "3,5" is read as the part from 0 to 1 and
// the part from 2 to the end. Order and duplicates are kept.
std::vector<int> parse_package_numbers(std::u16string_view text) {
  std::vector<int> out;
  for (size_t at = 0;;) {
    const size_t end = text.find(u',', at);
    const int n = number_of(text.substr(at, end == std::u16string_view::npos ? std::u16string_view::npos : end - at));
    if (n != no_package) out.push_back(n);
    if (end == std::u16string_view::npos) break;
    at = end + 1;
  }
  return out;
}

// The pointer leads into the list and is valid only while the list is not changed. Null means that
// no entry has this number.
const PackageEntry* find_package(const std::vector<PackageEntry>& list, int index) {
  for (const PackageEntry& e : list)
    if (e.nIndex == index) return &e;
  return nullptr;
}

// Walks the dependencies depth first and returns true when it meets a package that is still on the
// current road. The road then runs from the start to the repeated number: if 1 needs 2, 2 needs 3
// and 3 needs 2, it is 1, 2, 3, 2. Without a cycle the road ends up empty.
bool package_cycle(const std::vector<PackageEntry>& list, int index, std::vector<int>* road) {
  std::map<int, int> state;  // 1 on the road, 2 done
  std::function<bool(int)> visit = [&](int n) {
    const PackageEntry* e = find_package(list, n);
    // A number without an entry cannot lead anywhere, so it is no cycle; the import skips it in
    // the same way.
    if (!e) return false;
    // Pushed before the test, so that the repeated number also stands at the end of the reported
    // road.
    road->push_back(n);
    if (state[n] == 1) return true;
    // A finished package is known to lead to no cycle. Stopping here keeps shared dependencies
    // from being walked again on each road that reaches them.
    if (state[n] == 2) {
      road->pop_back();
      return false;
    }
    state[n] = 1;
    for (int d : e->vDepends)
      if (visit(d)) return true;
    state[n] = 2;
    road->pop_back();
    return false;
  };
  road->clear();
  return visit(index);
}

// Accepts a folder only if all five files exist: the English and Japanese packs for both
// architectures and startcd.exe. Packs of other languages are not looked at, so they can still be
// absent from an accepted folder.
int CInstallInfo::IsValidAIKCD(const std::u16string& folder) {
  std::u16string f = folder;
  TrimTrailingBackslash(f);
  for (const char16_t* rel : {u"\\WinPE_LangPacks\\x86\\en-us\\lp.cab", u"\\WinPE_LangPacks\\x86\\ja-jp\\lp.cab",
                              u"\\WinPE_LangPacks\\amd64\\en-us\\lp.cab", u"\\WinPE_LangPacks\\amd64\\ja-jp\\lp.cab",
                              u"\\startcd.exe"})
    if (!file_exists(f + rel)) return 0;
  return 1;
}

// The three texts are formats: begin and finish take the method name and the command line, fail
// takes the error code as a third value. Callers must keep that order of placeholders.
DWORD CMediaBuilderGenerator::add_package(const char16_t* me, const std::u16string& pe, const std::u16string& cab,
                                          const char16_t* begin, const char16_t* fail, const char16_t* finish) {
  SPLogger& log = SPLogger::Instance();
  const std::u16string image = image_of(pe);
  const std::u16string line = u"dism.exe /image:\"" + image + u"\" /add-package /packagePath:\"" + cab + u"\"";
  log.LogInfo(begin, me, line);
  // The quotes are only in the logged line; here each argument is its own element and carries
  // none.
  if (const DWORD rc = ExecuteCommand({u"dism.exe", u"/image:" + image, u"/add-package", u"/packagePath:" + cab})) {
    log.LogError(fail, me, line, rc);
    return rc;
  }
  log.LogInfo(finish, me, line);
  return 0;
}

// Adds a language pack for each language in the mask, then the font packages, and returns at the
// first failure. What was added before it stays in the mounted image.
DWORD CMediaBuilderGenerator::AddMulLanguagePackage(int platform, const std::u16string& pe, int mask, int kit,
                                                    int localAik, const std::u16string& aikCd) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::AddMulLanguagePackage";
  if ((platform != PLATFORM_X86 && platform != PLATFORM_AMD64) || pe.empty() || mask == 0) {
    log.LogError(u"%s -- parameters invalid...exit...", me);
    return ERR_INVALID_PARAMETER;
  }
  const source_e source = source_of(kit, localAik);
  // The disc folder matters only for this source; for the other two aikCd may be empty.
  if (source == source_e::aik_dvd && !IsDirectoryExist(aikCd)) {
    log.LogError(u"%s -- Using Windows AIK to integrate language, but AIKCD is invalid(%s), exit...", me, aikCd);
    return ERR_INVALID_PARAMETER;
  }
  const std::u16string root = source == source_e::adk ? kits_root() : source == source_e::aik ? aik_root()
                                                                                             : trimmed(aikCd);
  const std::u16string arch = arch_of(platform);
  for (const char16_t* l : tags_of(mask)) {
    const std::u16string tag = l;
    const std::u16string cab =
        source == source_e::adk  ? root + winpe_ocs + arch + u"\\WinPE_OCs\\" + tag + u"\\lp.cab"
        : source == source_e::aik ? root + u"\\Tools\\PETools\\" + arch + u"\\WinPE_FPS\\" + tag + u"\\lp_" + tag + u".cab"
                                  : root + u"\\WinPE_LangPacks\\" + arch + u"\\" + tag + u"\\lp.cab";
    log.LogInfo(u"%s -- DISM language package full path is [%s]...", me, cab);
    if (const DWORD rc = add_package(me, pe, cab, u"%s -- Begin DISM adding language package[%s]...",
                                     u"%s -- DISM adding current system language package[%s] fail[0x%08x].",
                                     u"%s -- Finish DISM adding language package[%s]..."))
      return rc;
  }
  const struct {
    uint32_t bit;
    const char16_t *aik, *adk, *what;
  } fonts[] = {
      {2, u"winpe-fontsupport-zh-cn.cab", u"WinPE-FontSupport-ZH-CN.cab", u"Chinese font"},
      {4, u"winpe-fontsupport-zh-tw.cab", u"WinPE-FontSupport-ZH-TW.cab", u"Chinese TW font"},
      {64, u"winpe-fontsupport-ja-jp.cab", u"WinPE-FontSupport-JA-JP.cab", u"Japanese font"},
  };
  // Only three languages have a font package here: a mask of 66 is 2 plus 64 and adds the Chinese
  // and the Japanese one. The fonts come from the installed AIK even when the language packs come
  // from its disc.
  for (const auto& f : fonts) {
    if (!(uint32_t(mask) & f.bit)) continue;
    const std::u16string cab = source == source_e::adk
                                   ? root + winpe_ocs + arch + u"\\WinPE_OCs\\" + f.adk
                                   : aik_root() + u"\\Tools\\PETools\\" + arch + u"\\WinPE_FPs\\" + f.aik;
    const std::u16string w = f.what;
    // The joined formats are kept in named strings because add_package gets only pointers into
    // them.
    const std::u16string begin = u"%s -- Begin DISM adding " + w + u" language package[%s]...",
                         fail = u"%s -- DISM adding " + w + u" language package [%s] fail[0x%08x].",
                         finish = u"%s -- Finish DISM adding " + w + u" language package[%s]...";
    if (const DWORD rc = add_package(me, pe, cab, begin.c_str(), fail.c_str(), finish.c_str())) return rc;
  }
  return 0;
}

// Adds the language-neutral cab first and then one part for each language of the mask. The neutral
// cab is always taken from the installed kit; only the language parts may come from the disc. Each
// cab is checked for existence before dism runs, so a missing one gives ERR_FILE_NOT_FOUND and a
// log line with its path.
DWORD CMediaBuilderGenerator::AddSingleFunctionalityPackage(int platform, const std::u16string& pe,
                                                            const std::u16string& name, int mask, int kit,
                                                            int localAik, const std::u16string& aikCd) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::AddSingleFunctionalityPackage";
  if ((platform != PLATFORM_X86 && platform != PLATFORM_AMD64) || pe.empty() || mask == 0) {
    log.LogError(u"%s -- parameters invalid...exit...", me);
    return ERR_INVALID_PARAMETER;
  }
  const source_e source = source_of(kit, localAik);
  if (source == source_e::aik_dvd && !IsDirectoryExist(aikCd)) {
    log.LogError(u"%s -- Using Windows AIK to integrate language, but AIKCD is empty, exit...", me);
    return ERR_INVALID_PARAMETER;
  }
  // The name becomes part of a cab file's path: one component only.
  if (!one_component(name)) {
    log.LogError(u"%s -- package name (%s) is not one file name, exit...", me, name);
    return ERR_INVALID_PARAMETER;
  }
  log.LogInfo(u"%s -- +++++++++++++++++++++++++++++++++++++++++++++++++++++++", me);
  log.LogInfo(u"%s -- ++ Should Add Functionality Package(%s)++++++++++++++++", me, name);
  const std::u16string arch = arch_of(platform);
  const bool adk = kit == KIT_ADK;
  const std::u16string k = adk ? kits_root() : aik_root();
  const std::u16string neutral = adk ? k + winpe_ocs + arch + u"\\WinPE_OCs\\" + name + u".cab"
                                     : k + u"\\Tools\\PETools\\" + arch + u"\\WinPE_FPS\\" + name + u".cab";
  const char16_t* kit_name = adk ? u"ADK" : u"AIK";
  if (!file_exists(neutral)) {
    log.LogError(u"%s -- Using (%s), but functionality package(%s) does not exist in its folder, exit...", me,
                 kit_name, neutral);
    return ERR_FILE_NOT_FOUND;
  }
  log.LogInfo(u"%s -- ADK/AIK functionality language-neutral package full path is [%s]...", me, neutral);
  if (const DWORD rc = add_package(me, pe, neutral, u"%s -- Begin integrating language-neutral functionality package[%s]...",
                                   u"%s -- adding integrating language-neutral functionality package[%s] fail[0x%08x].",
                                   u"%s -- Finish integrating language-neutral functionality package[%s]..."))
    return rc;
  const std::u16string root = source == source_e::adk ? k : source == source_e::aik ? aik_root() : trimmed(aikCd);
  for (const char16_t* l : tags_of(mask)) {
    // The parts are named after the package and the tag: package a and tag ja-jp give a_ja-jp.cab
    // in the folder of that tag.
    const std::u16string tag = l, file = name + u"_" + tag + u".cab";
    const std::u16string cab = source == source_e::adk ? root + winpe_ocs + arch + u"\\WinPE_OCs\\" + tag + u"\\" + file
                               : source == source_e::aik
                                   ? root + u"\\Tools\\PETools\\" + arch + u"\\WinPE_FPS\\" + tag + u"\\" + file
                                   : root + u"\\WinPE_LangPacks\\" + arch + u"\\" + tag + u"\\" + file;
    log.LogInfo(u"%s -- Language-related functionality package full path is [%s]...", me, cab);
    if (!file_exists(cab)) {
      log.LogError(u"%s -- Using (%s), but language-related functionality package(%s) does not exist in its folder, exit...",
                   me, kit_name, cab);
      return ERR_FILE_NOT_FOUND;
    }
    if (const DWORD rc = add_package(me, pe, cab, u"%s -- Begin DISM adding language-related functionality package[%s]...",
                                     u"%s -- DISM adding language-related functionality package[%s] fail[0x%08x].",
                                     u"%s -- Finish DISM adding language-related functionality package[%s]..."))
      return rc;
  }
  return 0;
}

// Adds the dependencies by recursion, then the package itself. It has no guard against cycles, so
// the caller must have run package_cycle on the start number. If 1 needs 2 and 3, and both need 4,
// the calls are 1, 2, 4, 3, 4: five counts of m_package_adds, with 4 added twice.
DWORD CMediaBuilderGenerator::AnalyzeDependentAndImportPackage(int platform, const std::u16string& pe,
                                                               const BuildEnvInfo& env, int mask,
                                                               const PackageEntry& entry,
                                                               const std::vector<PackageEntry>& list) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::AnalyzeDependentAndImportPackage";
  // Shared dependencies are added each time they are met: the adds of one
  // call are bounded all the same.
  if (++m_package_adds > max_package_adds) {
    log.LogError(u"%s -- more than %d package additions, [%d][%s] not added.", me, int(max_package_adds),
                 entry.nIndex, entry.strFile);
    return ERR_INVALID_PARAMETER;
  }
  for (int d : entry.vDepends) {
    const PackageEntry* dep = find_package(list, d);
    if (!dep) continue;
    log.LogInfo(u"%s -- Should import [%d][%s], but must import dependent package [%d][%s] first", me, entry.nIndex,
                entry.strFile, dep->nIndex, dep->strFile);
    // The result is not used: a dependency that fails is logged, and the package that needs it is
    // still tried.
    AnalyzeDependentAndImportPackage(platform, pe, env, mask, *dep, list);
  }
  return AddSingleFunctionalityPackage(platform, pe, entry.strName, mask, env.UseADKAIKVersion,
                                       env.UseLocalAIKPackagePath, env.AIKCDPath);
}

// Reads the package list and the applied numbers from the configuration file, refuses cycles and
// then adds each applied package. Results of the single adds are found in the log only: 0 means
// that the numbers were worked through.
DWORD CMediaBuilderGenerator::IntegrateFunctionalityPackageIntoPESystem(int platform, const std::u16string& pe,
                                                                        int mask, const BuildEnvInfo& env) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::IntegrateFunctionalityPackageIntoPESystem";
  const std::u16string& cfg = env.CfgFile;
  if (cfg.empty() || !file_exists(cfg)) {
    log.LogInfo(u"%s -- Configuration file(%s) do not exist, exit...", me, cfg);
    return ERR_FILE_NOT_FOUND;
  }
  std::vector<PackageEntry> list;
  // The keys are 0, 1, 2 and so on, and the first empty one ends the list: with 0, 1 and 3
  // present, 3 is not read.
  for (int n = 0; n < package_keys; ++n) {
    const std::u16string text = package_value(cfg, u"WinADKPackage", plat::utf8_to_utf16(std::to_string(n)));
    if (text.empty()) {
      log.LogInfo(u"%s -- NOT FIND [%d] WinADK package entry in configuration file(%s), Break out the loop.", me, n,
                  cfg);
      break;
    }
    log.LogInfo(u"%s -- WinADK package entry [%d] found (%s) in configuration file(%s), put them into list.", me, n,
                text, cfg);
    PackageEntry e;
    // A malformed entry is left out but does not shift the others, because the index is the key
    // and not the position in the list.
    if (parse_package_entry(text, n, &e)) list.push_back(std::move(e));
  }
  const std::u16string applied = package_value(cfg, u"WinADKPackageApplied", u"Applied");
  if (applied.empty()) {
    log.LogInfo(u"%s -- Not find applied package number in configuration file(%s), NOTHING DO, aha...", me, cfg);
    return ERR_FILE_NOT_FOUND;
  }
  log.LogInfo(u"%s -- Applied functionality package number is (%s) in configuration file(%s).", me, applied, cfg);
  const std::vector<int> numbers = parse_package_numbers(applied);
  if (numbers.empty()) {
    log.LogInfo(u"%s -- Fail to convert applied package string to list in configuration file(%s), exit...", me, cfg);
    return ERR_FILE_NOT_FOUND;
  }
  // A cycle of dependencies would be followed without end: refused before
  // anything is added.
  for (int n : numbers) {
    std::vector<int> road;
    // All applied numbers are checked before the first add, so a cycle behind the last one still
    // leaves the image without any of these packages.
    if (!package_cycle(list, n, &road)) continue;
    std::u16string text;
    for (int r : road) text += (text.empty() ? u"" : u" -> ") + plat::utf8_to_utf16(std::to_string(r));
    log.LogError(u"%s -- WinADK package entries depend on each other in a cycle (%s) in configuration file(%s), exit...",
                 me, text, cfg);
    return ERR_CIRCULAR_DEPENDENCY;
  }
  // The limit on additions counts for one run of this method, over all applied packages together.
  m_package_adds = 0;
  // An applied number without an entry in the list is skipped silently.
  for (int n : numbers)
    if (const PackageEntry* e = find_package(list, n)) AnalyzeDependentAndImportPackage(platform, pe, env, mask, *e, list);
  return 0;
}

}  // namespace mediabuilder

// The configuration file "MBLDFileList.ini" beside the builder and where the
// builder logs.
#include <cstring>

#include "devinject/sys_utils.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/settings.h"
#include "mediabuilder/sp_logger.h"
#include "platform/profile.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"

namespace mediabuilder {

namespace {

// A missing key and an empty value both come back as an empty string, so callers cannot tell them
// apart. The size is the buffer's length in characters and bounds what is read.
std::u16string profile(const std::u16string& file, const char16_t* section, const std::u16string& key,
                       uint32_t size) {
  std::u16string b(size, u'\0');
  const uint32_t n = plat::get_private_profile_string(section, key.c_str(), u"", b.data(), size, file.c_str());
  // The count cuts off the buffer's unused zeros; the minimum keeps resize from growing the string
  // beyond what was read.
  b.resize(std::min(n, size));
  return b;
}

// Tries TEMP, then TMPDIR, then /tmp, an empty variable counting as unset. The result ends in a
// separator, a backslash being added if there is none: "/tmp" becomes "/tmp\".
std::u16string temp_folder() {
  const char* t = std::getenv("TEMP");
  if (!t || !*t) t = std::getenv("TMPDIR");
  std::u16string s = plat::utf8_to_utf16(t && *t ? t : "/tmp");
  if (s.back() != u'\\' && s.back() != u'/') s += u'\\';
  return s;
}

}  // namespace

// Replaces the builder's own file name: C:\mb\builder.exe gives C:\mb\MBLDFileList.ini. Whether
// that file exists is left to its reader to test, and path is untouched on failure.
DWORD CInstallInfo::GetFileListIniPath(std::u16string* path) {
  std::u16string self;
  if (!devinject::module_file(u"", &self, nullptr)) return ERR_FILE_NOT_FOUND;
  if (self.size() > 259) self.resize(259);
  const size_t sep = self.rfind(u'\\');
  if (sep == std::u16string::npos) return ERR_FILE_NOT_FOUND;
  *path = self.substr(0, sep + 1) + u"MBLDFileList.ini";
  return 0;
}

// Family and Name are required, while Version, Build and CDLabel may be missing. The fields are
// filled while reading, so after an error info may already hold the file path and part of the
// family; only a return of 0 makes it complete.
DWORD CInstallInfo::AnalyzeCfgIniFile(const std::u16string& path, ProductInfo* info) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"AnalyzeCfgIniFile";
  if (path.empty() || !file_exists(path)) {
    log.LogInfo(u"%s -- Fail to find configuration file(%s), exit...", me, path);
    return ERR_FILE_NOT_FOUND;
  }
  info->CfgFile = path;
  const std::u16string family = profile(path, u"ProductInfo", u"Family", 256);
  if (family.empty()) {
    log.LogInfo(u"%s -- Fail to find product family of in configuration file(%s), exit...", me, path);
    return ERR_FILE_NOT_FOUND;
  }
  // The space parts the two halves: Family "Data" and Name "Q5Q" give "Data Q5Q".
  info->strProductFamily = family + u" ";
  const std::u16string name = profile(path, u"ProductInfo", u"Name", 256);
  if (name.empty()) {
    log.LogInfo(u"%s -- Fail to find product name of in configuration file(%s), exit...", me, path);
    return ERR_FILE_NOT_FOUND;
  }
  info->strProductFamily += name;
  // Case does not matter for Q5Q, and whatever other name the file holds counts as TDX.
  info->Product = devinject::iequals(name, u"Q5Q") ? PRODUCT_Q5Q : PRODUCT_TDX;
  info->strVersion = profile(path, u"ProductInfo", u"Version", 256);
  if (info->strVersion.empty())
    log.LogInfo(u"%s -- Fail to find product version of in configuration file(%s), continue...", me, path);
  info->strBuild = profile(path, u"ProductInfo", u"Build", 256);
  info->strCDLabel = profile(path, u"ProductInfo", u"CDLabel", 256);
  // After this choice the label is neither empty nor outside the allowed characters.
  if (info->strCDLabel.empty()) {
    log.LogInfo(u"%s -- Fail to find output BMR CD label in configuration file(%s), use default one..", me, path);
    info->strCDLabel = u"BMRCD";
  } else if (!cd_label_allowed(info->strCDLabel)) {
    // The label becomes an argument of the ISO tool: letters, digits and '_' only.
    log.LogInfo(u"%s -- Output BMR CD label(%s) in configuration file(%s) is not allowed, use default one..", me,
                info->strCDLabel, path);
    info->strCDLabel = u"BMRCD";
  }
  return 0;
}

// The key is the product's prefix plus the suffix of the system language. A language without its
// own key gives ERR_MISSING_KEY, with no fall back to another one, and link is written only on
// success.
DWORD CInstallInfo::GetHelpLink(const std::u16string& file, std::u16string* link, int isQ5Q) {
  if (file.empty() || !link) return ERR_INVALID_PARAMETER;
  if (!file_exists(file)) return ERR_FILE_NOT_FOUND;
  const std::u16string key =
      std::u16string(isQ5Q ? u"Q5QHelpLink_" : u"TDXHelpLink_") + language_suffix(system_default_langid());
  const std::u16string v = profile(file, u"Help", key, 1024);
  if (v.empty()) return ERR_MISSING_KEY;
  *link = v;
  return 0;
}

// The adk81 pointer may be null, but its key must still be in the file, because the value is
// tested before the pointer. Links are stored as they are read, so an error at a later key leaves
// the earlier ones filled in.
DWORD GetKitLinks(const std::u16string& file, std::u16string* adk, std::u16string* adk81, std::u16string* install,
                  std::u16string* aik) {
  if (file.empty() || !adk || !install || !aik) return ERR_INVALID_PARAMETER;
  if (!file_exists(file)) return ERR_FILE_NOT_FOUND;
  const std::pair<const char16_t*, std::u16string*> keys[] = {
      {u"ADKDownloadLink", adk}, {u"ADK81DownloadLink", adk81}, {u"ADKInstallLink", install}, {u"AIKDownloadLink", aik}};
  for (const auto& [key, out] : keys) {
    const std::u16string v = profile(file, u"WADKAIKINFO", key, 1024);
    if (v.empty()) return ERR_MISSING_KEY;
    if (out) *out = v;
  }
  return 0;
}

// The choice goes in order: the temporary folder when the program's folder is unknown or on a CD,
// which takes no log files, then the program's folder for TDX, then Logs below the Q5Q
// installation, and the program's folder again if that is not found.
DWORD GetBuilderLogFolder(int product, std::u16string* folder) {
  if (!folder) return ERR_INVALID_PARAMETER;
  std::u16string self;
  devinject::module_file(u"", &self, nullptr);
  const size_t sep = self.rfind(u'\\');
  // The drive's root is its first two characters and a backslash, "C:" giving "C:\".
  const std::string root = self.size() >= 2 ? plat::utf16_to_utf8(self.substr(0, 2)) + "\\" : std::string();
  if (sep == std::u16string::npos || plat::get_drive_type(root) == plat::DRIVE_CDROM) {
    *folder = temp_folder();
    return 0;
  }
  // This folder has no closing backslash, whereas the one from temp_folder has, so code that
  // appends a file name must handle both.
  const std::u16string own = self.substr(0, sep);
  if (product == PRODUCT_TDX) {
    *folder = own;
    return 0;
  }
  // Both a zero return and a path that is not empty are needed, otherwise the folder would be a
  // bare "\Logs".
  std::string q5q;
  if (CInstallInfo().GetQ5QInstallPathA(&q5q) == 0 && !q5q.empty())
    *folder = plat::utf8_to_utf16(q5q) + u"\\Logs";
  else
    *folder = own;
  return 0;
}

}  // namespace mediabuilder

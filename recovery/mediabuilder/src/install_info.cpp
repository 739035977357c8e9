// Kit and product detection over the host's registry, in the views the kits
// and the product write.
#include "mediabuilder/install_info.h"

#include <cstring>
#include <vector>

#include "devinject/sys_utils.h"
#include "mediabuilder/settings.h"
#include "mediabuilder/sp_logger.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "platform/volume_facts.h"

namespace mediabuilder {

namespace {

constexpr uint32_t view64 = plat::KEY_WOW64_64KEY;
constexpr uint32_t view32 = plat::KEY_WOW64_32KEY;
const std::u16string uninstall_key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct key_c {
  plat::hkey_t h = nullptr;
  DWORD open(const std::u16string& sub, uint32_t view) {
    return plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, sub.c_str(), plat::KEY_READ | view, &h);
  }
  ~key_c() {
    if (h) plat::reg_close_key(h);
  }
};

// A REG_SZ value of at most max_bytes, without its terminator.
DWORD read_text(plat::hkey_t k, const char16_t* name, uint32_t max_bytes, std::u16string* out) {
  std::vector<char> data(max_bytes + 2, 0);
  uint32_t type = 0, size = max_bytes;
  const DWORD rc = plat::reg_query_value(k, name, &type, data.data(), &size);
  if (rc != 0) return rc;
  std::u16string s = plat::utf16le_units(data.data(), size);
  const size_t nul = s.find(u'\0');
  if (nul != std::u16string::npos) s.resize(nul);
  *out = s;
  return 0;
}

DWORD read_dword(plat::hkey_t k, const char16_t* name, DWORD* out) {
  uint32_t type = 0, v = 0, size = 4;
  const DWORD rc = plat::reg_query_value(k, name, &type, &v, &size);
  if (rc == 0 && size == 4) *out = v;
  return rc;
}

// The version values of the Uninstall subkey named code, looked for among all.
void uninstall_versions(uint32_t view, const std::u16string& code, int* found, DWORD* major, DWORD* minor) {
  key_c u;
  if (u.open(uninstall_key, view) != 0) return;
  for (uint32_t i = 0;; ++i) {
    char16_t name[256];
    uint32_t len = 256;
    const DWORD rc = plat::reg_enum_key(u.h, i, name, &len);
    if (rc == ERR_NO_MORE_ITEMS) break;
    if (rc != 0 || !devinject::iequals(std::u16string_view(name, len), code)) continue;
    key_c sub;
    if (sub.open(uninstall_key + u"\\" + std::u16string(name, len), view) != 0) continue;
    if (found) *found = 1;
    read_dword(sub.h, u"VersionMajor", major);
    read_dword(sub.h, u"VersionMinor", minor);
    break;
  }
}

bool is_alnum(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// The name as words of the product name: "WINDOWS PE" is in "Windows PE x86
// x64" but not in "Windows Performance Toolkit", which the kits also install.
bool names_product(const std::u16string& data, const std::u16string& name) {
  for (size_t at = data.find(name); at != std::u16string::npos; at = data.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at == 0 || !is_alnum(data[at - 1])) && (end == data.size() || !is_alnum(data[end]))) return true;
  }
  return false;
}

void copy_out(const std::u16string& s, char16_t* buffer, uint32_t size) {
  const size_t n = std::min<size_t>(s.size(), size - 1);
  std::memcpy(buffer, s.data(), n * 2);
  buffer[n] = u'\0';
}

}  // namespace

bool cd_label_allowed(std::u16string_view label) {
  if (label.empty() || label.size() > 32) return false;
  for (char16_t c : label)
    if (!((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_')) return false;
  return true;
}

DWORD CInstallInfo::GetAIKRootPath(char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return ERR_INVALID_PARAMETER;
  key_c k;
  if (const DWORD rc = k.open(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Folders", view64)) return rc;
  for (uint32_t i = 0;; ++i) {
    char16_t name[256];
    uint32_t len = 256, type = 0;
    const DWORD rc = plat::reg_enum_value(k.h, i, name, &len, &type);
    if (rc == ERR_NO_MORE_ITEMS) return ERR_PATH_NOT_FOUND;
    if (rc != 0) continue;
    const std::u16string folder(name, len);
    const size_t hit = devinject::ascii_upper(folder).find(u"TOOLS\\PETOOLS\\AMD64\\BOOT");
    if (hit == std::u16string::npos || hit == 0) continue;
    copy_out(folder.substr(0, hit - 1), buffer, size);
    return 0;
  }
}

DWORD CInstallInfo::QueryAIKProduct(int* found, DWORD* major, DWORD* minor) {
  if (found) *found = 0;
  key_c k;
  if (const DWORD rc = k.open(uninstall_key, view64)) return rc;
  uninstall_versions(view64, aik_product_code, found, major, minor);
  return 0;
}

int CInstallInfo::IsAIKInstalled() {
  int found = 0;
  DWORD major = 0, minor = 0;
  return QueryAIKProduct(&found, &major, &minor) == 0 && found == 1 && major >= 2 ? 1 : 0;
}

DWORD CInstallInfo::QueryKitProduct(const std::u16string& name, int* found, DWORD* major, DWORD* minor) {
  if (found) *found = 0;
  if (name.empty()) return ERR_INVALID_PARAMETER;
  const std::u16string wanted = devinject::ascii_upper(name.substr(0, 1024));
  key_c k;
  if (const DWORD rc = k.open(u"SOFTWARE\\Microsoft\\Windows Kits\\Installed Products", view32)) return rc;
  std::u16string code;
  for (uint32_t i = 0;; ++i) {
    char16_t value[128];
    uint32_t len = 128, type = 0;
    const DWORD rc = plat::reg_enum_value(k.h, i, value, &len, &type);
    if (rc == ERR_NO_MORE_ITEMS) return 0;
    if (rc != 0) continue;
    std::u16string data;
    if (read_text(k.h, std::u16string(value, len).c_str(), 256, &data) != 0) continue;
    if (names_product(devinject::ascii_upper(data), wanted)) {
      code.assign(value, len);
      break;
    }
  }
  if (found) *found = 1;
  uninstall_versions(view32, code, nullptr, major, minor);
  return 0;
}

int CInstallInfo::GetADKGeneration() {
  int found = 0;
  DWORD major = 0, minor = 0;
  if (QueryKitProduct(u"WINDOWS PE", &found, &major, &minor) != 0 || !found || major != 8) return 0;
  switch (minor / 100) {
    case 0: return 1;
    case 1: return 2;
    default: return 0;
  }
}

int CInstallInfo::IsADKInstalled() {
  int found = 0;
  DWORD major = 0, minor = 0;
  if (QueryKitProduct(u"WINDOWS PE", &found, &major, &minor) != 0 || !found) return 0;
  found = 0;
  return QueryKitProduct(u"Deployment Tools", &found, &major, &minor) == 0 && found ? 1 : 0;
}

DWORD CInstallInfo::GetKitsRoot(char16_t* buffer, uint32_t size) {
  if (!buffer || size == 0) return ERR_INVALID_PARAMETER;
  key_c k;
  if (const DWORD rc = k.open(u"SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots", view32)) return rc;
  const int generation = GetADKGeneration();
  if (generation == 0) return 0;
  std::u16string root;
  const DWORD rc = read_text(k.h, generation == 1 ? u"KitsRoot" : u"KitsRoot81", 512, &root);
  if (rc != 0) return rc;
  if (root.size() > 2 && root.back() == u'\\') root.pop_back();
  copy_out(root, buffer, size);
  return 0;
}

int CInstallInfo::CheckKitFile(const std::u16string& base, const std::u16string& platform,
                               const std::u16string& file) {
  std::u16string path = base;
  if (path.empty() || path.back() != u'\\') path += u'\\';
  path += platform + u"\\" + file;
  if (path.size() > 520) path.resize(520);
  if (file_exists(path)) return 1;
  SPLogger::Instance().LogError(u"!!ADKAIK File(%s) does not exist, operation block.", path);
  return 0;
}

int CInstallInfo::CheckAIKFiles(int platform, const std::u16string& aikRoot) {
  std::vector<const char16_t*> files;
  if (platform == PLATFORM_X86)
    files = {u"bootmgr", u"winpe.wim", u"boot\\bcd", u"boot\\boot.sdi", u"boot\\bootfix.bin", u"boot\\etfsboot.com"};
  else if (platform == PLATFORM_AMD64)
    files = {u"bootmgr",           u"bootmgr.efi",   u"winpe.wim",
             u"boot\\bcd",         u"boot\\boot.sdi", u"boot\\bootfix.bin",
             u"boot\\efisys.bin",  u"boot\\efisys_noprompt.bin", u"boot\\etfsboot.com",
             u"efi\\boot\\bootx64.efi"};
  else
    return 0;
  const std::u16string base = aikRoot + u"\\Tools\\PETools";
  const std::u16string p = platform == PLATFORM_X86 ? u"X86" : u"AMD64";
  for (const char16_t* f : files)
    if (!CheckKitFile(base, p, f)) return 0;
  return 1;
}

int CInstallInfo::CheckADKFiles(int platform, const std::u16string& kitRoot) {
  std::u16string root = kitRoot;
  if (root.empty() || root.back() != u'\\') root += u'\\';
  const std::u16string pe = root + u"Assessment and Deployment Kit\\Windows Preinstallation Environment";
  const std::u16string dt = root + u"Assessment and Deployment Kit\\Deployment Tools";
  std::vector<std::pair<const std::u16string*, const char16_t*>> files;
  if (platform == PLATFORM_X86) {
    for (const char16_t* f : {u"Media\\bootmgr", u"en-us\\winpe.wim", u"Media\\boot\\bcd", u"Media\\boot\\boot.sdi",
                              u"Media\\boot\\bootfix.bin"})
      files.emplace_back(&pe, f);
    files.emplace_back(&dt, u"Oscdimg\\etfsboot.com");
  } else if (platform == PLATFORM_AMD64) {
    for (const char16_t* f : {u"Media\\bootmgr", u"Media\\bootmgr.efi", u"en-us\\winpe.wim", u"Media\\boot\\bcd",
                              u"Media\\boot\\boot.sdi", u"Media\\EFI\\Boot\\bootx64.efi", u"Media\\boot\\bootfix.bin"})
      files.emplace_back(&pe, f);
    for (const char16_t* f : {u"Oscdimg\\efisys.bin", u"Oscdimg\\efisys_noprompt.bin", u"Oscdimg\\etfsboot.com"})
      files.emplace_back(&dt, f);
  } else {
    return 0;
  }
  const std::u16string p = platform == PLATFORM_X86 ? u"X86" : u"AMD64";
  for (const auto& [base, f] : files)
    if (!CheckKitFile(*base, p, f)) return 0;
  return 1;
}

DWORD CInstallInfo::CheckAIKSP1(int* sp1) {
  char16_t root[520];
  if (const DWORD rc = GetAIKRootPath(root, 520)) return rc;
  const std::u16string dll = std::u16string(root) + u"\\Tools\\PETools\\ssshim.dll";
  if (!file_exists(dll)) return ERR_FILE_NOT_FOUND;
  VersionInfo v;
  ReadVersionInfo(dll, &v);
  if (sp1) *sp1 = v.strFileVersion.find(u"6.1.7600") != std::u16string::npos ? 0 : 1;
  return 0;
}

DWORD CInstallInfo::GetOwnFileVersion(std::u16string* version) {
  std::u16string file;
  VersionInfo v;
  if (devinject::module_file(u"", &file, nullptr)) ReadVersionInfo(file, &v);
  if (version) *version = v.strFileVersion;
  return 0;
}

DWORD CInstallInfo::GetQ5QVersion(std::u16string* major, std::u16string* minor, std::u16string* build) {
  key_c k;
  if (const DWORD rc = k.open(std::u16string(q5q_key) + u"\\Version", view64)) return rc;
  const std::pair<const char16_t*, std::u16string*> parts[] = {{u"Major", major}, {u"Minor", minor}, {u"Build", build}};
  for (const auto& [name, out] : parts) {
    std::u16string v;
    if (const DWORD rc = read_text(k.h, name, 260, &v)) return rc;
    if (out) *out = v;
  }
  return 0;
}

DWORD CInstallInfo::GetQ5QUpdateVersion(std::u16string* update) {
  key_c k;
  if (const DWORD rc = k.open(std::u16string(q5q_key) + u"\\Version", view64)) return rc;
  std::u16string v;
  if (const DWORD rc = read_text(k.h, u"UpdateVersionNumber", 260, &v)) return rc;
  if (update) *update = v;
  return 0;
}

DWORD CInstallInfo::GetQ5QVersionText(std::u16string* text) {
  std::u16string major, minor, build, update;
  if (const DWORD rc = GetQ5QVersion(&major, &minor, &build)) return rc;
  std::u16string t = u"r" + major + u"." + minor + u" (Build " + build + u")";
  if (GetQ5QUpdateVersion(&update) == 0 && !update.empty()) t += u" Update " + update;
  if (text) *text = t;
  return 0;
}

DWORD CInstallInfo::GetQ5QInstallPath(std::u16string* path) {
  if (path) path->clear();
  key_c k;
  if (k.open(std::u16string(q5q_key) + u"\\InstallPath", view64) != 0) return 0;
  std::u16string v;
  if (const DWORD rc = read_text(k.h, u"Path", 260, &v)) return rc;
  if (path) *path = v;
  return 0;
}

DWORD CInstallInfo::GetQ5QInstallPathA(std::string* path) {
  std::u16string w;
  if (const DWORD rc = GetQ5QInstallPath(&w)) return rc;
  if (w.empty()) return ERR_INVALID_PARAMETER;
  std::string a = plat::utf16_to_utf8(w);
  if (a.size() > 260) return ERR_FILENAME_EXCED_RANGE;
  if (path) *path = a;
  return 0;
}

}  // namespace mediabuilder

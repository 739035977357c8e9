// Step 103's recovery files: the DR folder tree, the copy items of the
// configuration's file-list sections, the automatic configuration file and
// product.ini; step 105's dism call for one driver, with its INF summary.
#include "mediabuilder/recovery_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "devinject/sys_utils.h"
#include "mediabuilder/generator.h"
#include "mediabuilder/inf_fields.h"
#include "mediabuilder/install_info.h"
#include "mediabuilder/sp_logger.h"
#include "platform/last_error.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace mediabuilder {

namespace {

constexpr size_t folder_keys_max = 1024, item_keys_max = 2048, value_max = 1023, key_name_max = 127,
                 folder_max = 519, summary_max = 255, inf_name_max = 127;
const std::u16string stars(73, u'*');

bool is_separator(char16_t c) { return c == u';' || c == u' ' || c == u'\t'; }

// _wtoi: blanks, a sign, then digits; none is 0.
int to_int(std::u16string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == u' ' || t[i] == u'\t')) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) negative = t[i++] == u'-';
  int64_t v = 0;
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
    v = v * 10 + (t[i] - u'0');
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return int(negative ? -v : v);
}

void replace_all(std::u16string& s, std::u16string_view from, const std::u16string& to) {
  for (size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool ends_with(std::u16string_view s, std::u16string_view e) {
  return s.size() >= e.size() && s.substr(s.size() - e.size()) == e;
}

std::u16string with_backslash(std::u16string s) {
  if (!ends_with(s, u"\\")) s += u'\\';
  return s;
}

std::u16string profile(const std::u16string& file, const char16_t* section, const char16_t* key, size_t size) {
  std::vector<char16_t> buf(size + 2, u'\0');
  const uint32_t n = plat::get_private_profile_string(section, key, u"", buf.data(), uint32_t(buf.size()), file.c_str());
  return std::u16string(buf.data(), n);
}

// The section's key names in file order, each cut to 127 characters.
std::vector<std::u16string> key_names(const std::u16string& file, const char16_t* section, size_t size) {
  const std::u16string list = profile(file, section, nullptr, size);
  std::vector<std::u16string> keys;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(u'\0', at);
    if (end == std::u16string::npos) end = list.size();
    if (end > at) keys.push_back(list.substr(at, std::min(end - at, key_name_max)));
    at = end + 1;
  }
  return keys;
}

std::u16string mount_of(const std::u16string& pe) { return ends_with(pe, u"\\") ? pe + u"mount" : pe + u"\\mount"; }

DWORD errno_code() {
  const DWORD e = plat::set_last_error_from_errno();
  return e ? e : ERR_PATH_NOT_FOUND;
}

// The folder of one number: the first whose number reads as it.
bool folder_of_number(const std::vector<std::u16string>& numbers, const std::vector<std::u16string>& folders,
                      int number, std::u16string* out) {
  for (size_t i = 0; i < numbers.size() && i < folders.size(); ++i)
    if (to_int(numbers[i]) == number) {
      *out = with_backslash(folders[i]);
      return true;
    }
  return false;
}

// A file of the image made writable and visible (normal attributes).
void normal_attributes(const std::u16string& path) {
  const std::string host = host_file(path);
  if (!host.empty()) ::chmod(host.c_str(), 0644);
}

}  // namespace

bool one_component(std::u16string_view n) {
  if (n.empty() || n == u"." || n == u"..") return false;
  return n.find_first_of(std::u16string_view(u"\\/:\0", 4)) == std::u16string_view::npos;
}

bool parse_copy_item(std::u16string_view value, copy_item_s* out) {
  std::vector<std::u16string_view> fields;
  for (size_t at = 0; at < value.size() && fields.size() < 5;) {
    while (at < value.size() && is_separator(value[at])) ++at;
    if (at >= value.size()) break;
    size_t end = at;
    while (end < value.size() && !is_separator(value[end])) ++end;
    fields.push_back(value.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 5) return false;
  out->name = std::u16string(fields[0]);
  out->kind = to_int(fields[1]);
  out->depth = to_int(fields[2]);
  out->source = to_int(fields[3]);
  out->destination = to_int(fields[4]);
  return true;
}

std::u16string replace_folder_variables(std::u16string value, const folder_variables_s& v) {
  std::u16string home = v.q5q_home, mount = v.pe_mount;
  TrimTrailingBackslash(home);
  TrimTrailingBackslash(mount);
  replace_all(value, u"%Q5QHome%", home);
  replace_all(value, u"%PEMount%", mount);
  replace_all(value, u"%PTF%", v.platform == 2 ? u"AMD64" : u"X86");
  if (v.program.size() > 3) {
    std::u16string up = v.program;
    for (int cut = 0; cut < 3; ++cut) {
      const size_t s = up.rfind(u'\\');
      up = s == std::u16string::npos ? std::u16string() : up.substr(0, s);
    }
    replace_all(value, u"%TDXCDHOME%", up);
  }
  return value;
}

DWORD CMediaBuilderGenerator::CreatePEBMRFolder(const std::u16string& mnt) {
  SPLogger& log = SPLogger::Instance();
  const std::u16string dr = mnt + u"\\Windows\\System32\\DR";
  std::u16string last;
  for (const std::u16string& f : {dr, dr + u"\\Drif", dr + u"\\Temp", dr + u"\\VDDK", dr + u"\\Log"}) {
    if (!last.empty()) log.LogInfo(u"CreatePEBMRFolder -- Create DR folders[%s]...", last);
    const std::string host = host_file(f);
    if (host.empty() || (::mkdir(host.c_str(), 0755) != 0 && errno != EEXIST)) {
      const DWORD rc = host.empty() ? ERR_PATH_NOT_FOUND : errno_code();
      log.LogError(u"CreatePEBMRFolder -- Fail to create folder[%s][%d].", f, rc);
      return rc;
    }
    last = f;
  }
  log.LogInfo(u"CreatePEBMRFolder -- Create DR folders[%s]...", last);
  return 0;
}

DWORD CMediaBuilderGenerator::CopyBMRDirectory(const std::u16string& source, const std::u16string& destination,
                                               bool subFolders, bool expand, bool deleteCompressed) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::CopyBMRDirectory";
  if (source.empty() || destination.empty()) {
    log.LogError(u"%s input source or destination path is NULL, return ERROR", me);
    return ERR_INVALID_PARAMETER;
  }
  if (!IsDirectoryExist(source)) {
    log.LogError(u"%s source %s do not exist, ERROR.", me, source);
    return ERR_INVALID_PARAMETER;
  }
  if (!IsDirectoryExist(destination)) {
    log.LogInfo(u"%s Destination %s do not exist, should try to create it.", me, destination);
    if (const DWORD rc = CreateDirectoryTree(destination); rc != 0 && rc != ERR_ALREADY_EXISTS) {
      log.LogError(u"%s Create Destination %s fail %d.", me, destination, rc);
      return rc;
    }
    log.LogInfo(u"%s Create Destination %s success.", me, destination);
  }
  const std::u16string src = with_backslash(source), dst = with_backslash(destination);
  const std::string host = host_file(src);
  DIR* d = host.empty() ? nullptr : ::opendir(host.c_str());
  if (!d) {
    const DWORD rc = host.empty() ? ERR_PATH_NOT_FOUND : errno_code();
    log.LogError(u"%s FindFirstFile of %s fail %d.", me, dst, rc);
    return rc;
  }
  DWORD result = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string n8 = e->d_name;
    if (n8 == "." || n8 == "..") continue;
    const std::u16string name = plat::utf8_to_utf16(n8);
    struct stat st {};
    // A link is not followed: neither its target's file nor its folder comes in.
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
      log.LogInfo(u"%s skipped %s%s: not a file or folder of its own.", me, src, name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!subFolders) continue;
      const std::string to = host_file(dst + name);
      if (::mkdir(to.c_str(), 0755) == 0) {
        log.LogInfo(u"%s Created New Folder %s success.", me, dst + name);
      } else if (errno == EEXIST) {
        log.LogInfo(u"%s Created New Folder %s fail for it has existed.", me, dst + name);
      } else {
        result = errno_code();
        log.LogError(u"%s Create Destination2 %s fail %d.", me, dst + name, result);
        break;
      }
      if ((result = CopyBMRDirectory(src + name, dst + name, subFolders, expand, deleteCompressed)) != 0) {
        log.LogError(u"%s Copy folder from %s to %s fail %d.", me, src + name, dst + name, result);
        break;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!CopyFileForce(src + name, dst + name, false)) {
      result = plat::last_error() ? plat::last_error() : ERR_FILE_NOT_FOUND;
      log.LogError(u"%s Copy New File from %s to %s fail %d.", me, src + name, dst + name, result);
      break;
    }
    log.LogInfo(u"%s Copy New File from %s to %s success.", me, src + name, dst + name);
    if (expand && ends_with(name, u"_")) {
      log.LogInfo(u"%s Expand compressed file [%s].", me, u"expand -r  \"" + dst + name + u"\"");
      ExecuteCommand({u"expand.exe", u"-r", dst + name});
      if (deleteCompressed) ::unlink(host_file(dst + name).c_str());
    }
  }
  ::closedir(d);
  return result;
}

DWORD CMediaBuilderGenerator::CopySingleFileOrFolderItem(const std::u16string& cfg, const std::u16string& section,
                                                         const std::u16string& key, const folder_lists_s& folders) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::CopySingleFileOrFolderItem";
  const std::u16string value = profile(cfg, section.c_str(), key.c_str(), value_max);
  if (value.empty()) return 0;
  copy_item_s item;
  if (!parse_copy_item(value, &item)) {
    log.LogError(u"%s -- item %s of [%s] (%s) has fewer than five fields.", me, key, section, value);
    return ERR_INVALID_PARAMETER;
  }
  if (!one_component(item.name)) {
    log.LogError(u"%s -- item %s of [%s] names (%s), not one file or folder name; skipped.", me, key, section,
                 item.name);
    return ERR_INVALID_PARAMETER;
  }
  std::u16string s, d;
  if (!folder_of_number(folders.source_numbers, folders.source_folders, item.source, &s) ||
      !folder_of_number(folders.destination_numbers, folders.destination_folders, item.destination, &d)) {
    log.LogError(u"%s -- item %s of [%s]: no folder for source %d or destination %d; skipped.", me, key, section,
                 item.source, item.destination);
    return ERR_INVALID_PARAMETER;
  }
  if (!IsDirectoryExist(d)) {
    log.LogError(u"%s -- Destination folder (%s) do not exist, create it now!", me, d);
    CreateDirectoryTree(d);
  }
  if (item.kind == 1) {
    const std::u16string from = s + item.name, to = d + item.name;
    if (!CopyFileForce(from, to, false)) {
      const DWORD rc = plat::last_error() ? plat::last_error() : ERR_FILE_NOT_FOUND;
      log.LogError(u"CopySinglePEDRFile -- copy file(%s) to (%s) error[%d].", from, to, rc);
      return rc;
    }
    normal_attributes(to);
    log.LogInfo(u"CopySinglePEDRFile -- copy file(%s) to destination(%s) successful..", from, to);
    if (ends_with(from, u"_")) {
      log.LogInfo(u"CopySinglePEDRFile -- Expand compressed file [%s].", u"expand -r \"" + to + u"\"");
      ExecuteCommand({u"expand.exe", u"-r", to});
      ::unlink(host_file(to).c_str());
    }
    return 0;
  }
  if (const DWORD rc = CopyBMRDirectory(s + item.name, d, item.depth == 2, true, true)) {
    log.LogInfo(u"CopySinglePEDRFile -- copy folder(%s) to destination(%s) fail[%d]!", s + item.name, d, rc);
    return rc;
  }
  return 0;
}

DWORD CMediaBuilderGenerator::CopyFileListSection(const std::u16string& cfg, const std::u16string& section,
                                                  const folder_lists_s& folders) {
  // Every item is tried; the first failure is reported.
  DWORD first = 0;
  for (const std::u16string& key : key_names(cfg, section.c_str(), item_keys_max)) {
    const DWORD rc = CopySingleFileOrFolderItem(cfg, section, key, folders);
    if (rc && !first) first = rc;
  }
  return first;
}

DWORD CMediaBuilderGenerator::NewProductInfo(const std::u16string& mnt) {
  SPLogger& log = SPLogger::Instance();
  const char16_t* me = u"CMediaBuilderGenerator::NewProductInfo";
  const std::u16string path = mnt + u"\\Windows\\System32\\DR\\product.ini";
  const std::string host = host_file(path);
  log.LogInfo(u"%s -- Product information file path: %s", me, path);
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return host.empty() ? ERR_PATH_NOT_FOUND : errno_code();
  auto put = [fd](const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) {
      bytes += char(c & 0xFF);
      bytes += char(c >> 8);
    }
    return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  };
  const std::u16string part1 = u"[BuildNumber]\n";
  put(part1);
  log.LogInfo(u"%s -- Product information file content part1: %s", me, part1);
  std::u16string major, minor, build;
  CInstallInfo().GetQ5QVersion(&major, &minor, &build);
  const std::u16string part2 = u"CurrentVer=" + major + u"." + minor + u"." + build;
  put(part2);
  log.LogInfo(u"%s -- Product information file content part2: %s", me, part2);
  ::close(fd);
  return 0;
}

DWORD CMediaBuilderGenerator::CopyBMRFilesToWinPE(int platform, const std::u16string& pe, const BuildEnvInfo& env,
                                                  const std::u16string& autoCfgFile) {
  SPLogger& log = SPLogger::Instance();
  if (pe.empty()) return ERR_INVALID_PARAMETER;
  const std::u16string mnt = mount_of(pe);
  if (const DWORD rc = CreatePEBMRFolder(mnt)) {
    log.LogError(u"CopyBMRFilesToWinPE -- Fail to create folder[%s][%d].", mnt, rc);
    return rc;
  }
  log.LogInfo(u"CopyBMRFilesToWinPE -- Create ALL DR folders finish.");
  folder_variables_s vars;
  vars.q5q_home = env.Q5QHomePath;
  vars.pe_mount = mnt;
  vars.platform = platform;
  devinject::module_file(u"", &vars.program, nullptr);
  folder_lists_s folders;
  auto read_folders = [&](const char16_t* section, std::vector<std::u16string>* numbers,
                          std::vector<std::u16string>* values) {
    for (const std::u16string& key : key_names(env.CfgFile, section, folder_keys_max)) {
      const std::u16string raw = profile(env.CfgFile, section, key.c_str(), value_max);
      if (raw.empty()) {
        log.LogError(u"CopyBMRFilesToWinPE -- folder %s of [%s] has no value; its items are skipped.", key, section);
        continue;
      }
      const std::u16string folder = replace_folder_variables(raw, vars);
      if (folder.size() > folder_max) {
        log.LogError(u"CopyBMRFilesToWinPE -- folder %s of [%s] is longer than %d characters; its items are skipped.",
                     key, section, int(folder_max));
        continue;
      }
      numbers->push_back(key);
      values->push_back(folder);
    }
  };
  read_folders(u"SourceFolder", &folders.source_numbers, &folders.source_folders);
  read_folders(u"DstFolder", &folders.destination_numbers, &folders.destination_folders);

  auto section = [&](const char16_t* should, const std::u16string& name, const char16_t* finish,
                     const char16_t* error) {
    log.LogInfo(u"%s", stars);
    log.LogInfo(u"%s", should);
    if (const DWORD rc = CopyFileListSection(env.CfgFile, name, folders)) log.LogError(error, int(rc));
    else log.LogInfo(u"%s", finish);
  };
  if (env.Product != PRODUCT_Q5Q) {
    section(u"CopyBMRFilesToWinPE -- Should copy all TDX BMR files to DR folder...",
            platform == PLATFORM_X86 ? u"BMRAPP.X86" : u"BMRAPP.X64",
            u"CopyBMRFilesToWinPE -- copy all BMR files to DR folder finish.",
            u"CopyBMRFilesToWinPE -- Copy BMR files Error[%d].");
    return 0;
  }
  section(u"CopyBMRFilesToWinPE -- Should copy all BMR files to DR folder...",
          platform == PLATFORM_X86 ? u"BMRFileList.X86" : u"BMRFileList.AMD64",
          u"CopyBMRFilesToWinPE -- copy all BMR files to DR folder finish.",
          u"CopyBMRFilesToWinPE -- Copy BMR files Error[%d].");
  section(u"CopyBMRFilesToWinPE -- Should copy VDDK folders/files to DR folder...", u"VDDK",
          u"CopyBMRFilesToWinPE -- Copy VDDK folders/files to DR folder finish.",
          u"CopyBMRFilesToWinPE -- Copy VDDK folders/files Error[%d].");
  section(u"CopyBMRFilesToWinPE -- Should copy JRE folders/files to PE system...", u"JRE",
          u"CopyBMRFilesToWinPE -- copy JRE folders/files to PE system finish.",
          u"CopyBMRFilesToWinPE -- Copy JRE file Error[%d].");
  if (!autoCfgFile.empty()) {
    log.LogInfo(u"CopyBMRFilesToWinPE -- Should copy BMR auto configuration file...");
    const size_t s = autoCfgFile.rfind(u'\\');
    const std::u16string name = s == std::u16string::npos ? autoCfgFile : autoCfgFile.substr(s + 1);
    log.LogInfo(u"CopyBMRFilesToWinPE -- BMR auto configuration file name(%s).", name);
    const std::u16string target = mnt + u"\\Windows\\System32\\DR\\" + name;
    if (one_component(name) && CopyFileForce(autoCfgFile, target, false)) {
      log.LogInfo(u"CopyBMRFilesToWinPE -- Copy BMR auto configuration file succeed. From (%s) to (%s).", autoCfgFile,
                  target);
    } else {
      const DWORD rc = one_component(name) && plat::last_error() ? plat::last_error() : ERR_INVALID_PARAMETER;
      log.LogError(u"CopyBMRFilesToWinPE -- Copy BMR auto configuration file fail[%d]. From (%s) to (%s).", int(rc),
                   autoCfgFile, target);
    }
  }
  NewProductInfo(mnt);
  return 0;
}

DWORD CMediaBuilderGenerator::InstallDrivers(int platform, const std::u16string& pe, const std::u16string& inf) {
  SPLogger& log = SPLogger::Instance();
  if (pe.empty()) return ERR_INVALID_PARAMETER;
  std::u16string folder = pe;
  TrimTrailingBackslash(folder);
  DriverInfSummary summary;
  CInstallInfo().ReadInfSummary(inf, &summary);
  const bool is64 = summary.strPlatform.find(u"64") != std::u16string::npos;
  if ((is64 && platform == PLATFORM_X86) || (!is64 && platform == PLATFORM_AMD64)) {
    log.LogInfo(u"InstallDrivers -- Image Platform(%s) is not capability with driver platform(%s)(%s), NOT inject!",
                platform == PLATFORM_AMD64 ? u"AMD64" : u"X86", summary.strPlatform, inf);
    return 0;
  }
  const std::vector<std::u16string> argv{u"dism.exe", u"/Image:" + folder + u"\\mount", u"/Add-Driver", u"/Driver:" + inf,
                                         u"/ForceUnsigned"};
  const std::u16string line =
      u"Dism /Image:\"" + folder + u"\\mount\" /Add-Driver /Driver:\"" + inf + u"\" /ForceUnsigned";
  log.LogInfo(u"InstallDrivers -- Begin install driver(%s)...", line);
  if (const DWORD rc = ExecuteCommand(argv)) {
    log.LogInfo(u"InstallDrivers -- install driver fail(%s)[0x%08x]...", line, rc);
    return rc;
  }
  log.LogInfo(u"InstallDrivers -- Finish install driver(%s)...", line);
  return 0;
}

DWORD CInstallInfo::ReadInfSummary(const std::u16string& inf, DriverInfSummary* out) {
  auto cap = [](std::u16string s, size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
  };
  std::u16string t;
  if (GetInfKeyValueList(inf, u"Version", u"Class", &t) == 0) out->strClass = cap(t, summary_max);
  t.clear();
  if (GetInfSectionFieldList(inf, u"Manufacturer", &t, 1) == 0) out->strManufacturer = cap(t, summary_max);
  t.clear();
  if (GetInfKeyValueList(inf, u"Version", u"DriverVer", &t) == 0) out->strDriverVer = cap(t, summary_max);
  t.clear();
  if (GetInfSectionFieldList(inf, u"Manufacturer", &t, 2) == 0) out->strPlatform = cap(t, summary_max);
  out->strInfPath = cap(inf, summary_max);
  const size_t s = inf.rfind(u'\\');
  out->strInfName = cap(s == std::u16string::npos ? inf : inf.substr(s + 1), inf_name_max);
  const std::string host = host_file(inf);
  struct stat st {};
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return host.empty() ? ERR_FILE_NOT_FOUND : errno_code();
  if (::fstat(fd, &st) == 0) out->nInfSize = int64_t(st.st_size);
  ::close(fd);
  return 0;
}

}  // namespace mediabuilder

#include "mediabuilder/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "devinject/sys_utils.h"
#include "mediabuilder/sp_logger.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/version_info.h"
#include "platform/volumes.h"

namespace mediabuilder {

namespace {

DWORD errno_error() { return plat::set_last_error_from_errno(); }

bool is_drive(std::u16string_view p) {
  return p.size() == 2 && p[1] == u':' && ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

bool is_dir(const std::string& host) {
  struct stat st {};
  return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Empties the folder open at fd, depth first; links are removed, never followed.
void empty_folder(int fd, const std::u16string& path, int depth) {
  DIR* d = ::fdopendir(::dup(fd));
  if (!d) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    const bool folder = ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(n, folder);
  }
  ::closedir(d);
  for (const auto& [n, folder] : entries) {
    const std::u16string child = path + u"\\" + plat::utf8_to_utf16(n);
    if (folder && depth < 256) {
      const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        empty_folder(sub, child, depth + 1);
        ::close(sub);
      }
      ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0) {
      SPLogger::Instance().LogError(u"DeleteAllDirectory -- Delete file(%s) fail(%d).", child, int(errno_error()));
    }
  }
}

}  // namespace

std::string host_file(const std::u16string& path) {
  std::string host;
  if (path.empty() || !devinject::host_path_of(path, &host)) return std::string();
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

bool file_exists(const std::u16string& path) {
  const std::string h = host_file(path);
  struct stat st {};
  return !h.empty() && ::stat(h.c_str(), &st) == 0;
}

int CopyFileForce(const std::u16string& source, const std::u16string& target, bool failIfExists) {
  // A failure always leaves its own code, never an earlier call's.
  if (source.empty() || target.empty()) return plat::fail_with_error(ERR_INVALID_PARAMETER);
  if (!file_exists(source)) return plat::fail_with_error(ERR_FILE_NOT_FOUND);
  const std::string from = host_file(source), to = host_file(target);
  if (to.empty()) return plat::fail_with_error(ERR_PATH_NOT_FOUND);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::ifstream in(from, std::ios::binary);
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
    const int fd = ::open(to.c_str(), flags, 0644);
    if (fd < 0) {
      // A read-only target: made writable, then copied once more.
      if (errno == EACCES && attempt == 0 && ::access(to.c_str(), F_OK) == 0 && ::chmod(to.c_str(), 0644) == 0)
        continue;
      errno_error();
      return 0;
    }
    char buf[65536];
    bool ok = true;
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      const std::streamsize n = in.gcount();
      if (::write(fd, buf, size_t(n)) != n) {
        ok = false;
        break;
      }
    }
    ok = ::close(fd) == 0 && ok;
    return ok ? 1 : 0;
  }
  return 0;
}

DWORD ExtractResourceToFile(const ResourceLibrary* library, const std::u16string& type, uint32_t number,
                            const std::u16string& path) {
  if (type.empty() || path.empty()) return ERR_INVALID_PARAMETER;
  std::string bytes;
  if (!library || !library->Find(type, number, &bytes)) return ERR_RESOURCE_TYPE_NOT_FOUND;
  const std::string host = host_file(path);
  if (host.empty()) return ERR_PATH_NOT_FOUND;
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error();
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  const DWORD rc = ok ? 0 : errno_error();
  ::close(fd);
  return rc;
}

int IsDirectoryExist(const std::u16string& path) {
  std::u16string p = path;
  TrimTrailingBackslash(p);
  if (p.empty()) return 0;
  const std::string host = host_file(is_drive(p) ? p + u"\\" : p);
  if (!is_dir(host)) return 0;
  if (!is_drive(p)) return 1;
  DIR* d = ::opendir(host.c_str());
  if (!d) return 0;
  int any = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") {
      any = 1;
      break;
    }
  }
  ::closedir(d);
  return any;
}

DWORD CreateDirectoryTree(const std::u16string& path) {
  if (path.empty()) return ERR_INVALID_PARAMETER;
  auto make = [](const std::u16string& folder) -> DWORD {
    const std::string host = host_file(folder);
    if (host.empty()) return ERR_PATH_NOT_FOUND;
    if (::mkdir(host.c_str(), 0755) == 0) return 0;
    return errno == EEXIST ? ERR_ALREADY_EXISTS : errno_error();
  };
  for (size_t at = path.find(u'\\'); at != std::u16string::npos; at = path.find(u'\\', at + 1)) {
    if (at == 0) continue;
    if (at > 1024) return ERR_FILENAME_EXCED_RANGE;
    const std::u16string prefix = path.substr(0, at);
    if (is_drive(prefix) || IsDirectoryExist(prefix)) continue;
    const DWORD rc = make(prefix);
    if (rc != 0 && rc != ERR_ALREADY_EXISTS) return rc;
  }
  if (path.back() == u'\\') return 0;
  return make(path);
}

DWORD DeleteAllDirectory(const std::u16string& folder) {
  std::u16string p = folder;
  TrimTrailingBackslash(p);
  if (p.empty() || is_drive(p)) return ERR_INVALID_PARAMETER;
  const std::string host = host_file(p);
  if (host.empty() || host == "/" || plat::volume_dir(plat::utf16_to_utf8(p)) == host) return ERR_INVALID_PARAMETER;
  // A drive's own directory, named by any path that leads to it.
  for (char l = 'A'; l <= 'Z'; ++l)
    if (plat::volume_dir(std::string(1, l) + ":") == host) return ERR_INVALID_PARAMETER;
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return ERR_INVALID_PARAMETER;
  empty_folder(fd, p, 0);
  ::close(fd);
  ::rmdir(host.c_str());
  return 0;
}

void TrimTrailingBackslash(std::u16string& text) {
  if (!text.empty() && text.back() == u'\\') text.pop_back();
}

void ReadVersionInfo(const std::u16string& path, VersionInfo* info) {
  if (path.empty() || !info) return;
  *info = VersionInfo{};
  const std::string file = plat::utf16_to_utf8(path);
  const uint32_t size = plat::get_file_version_info_size(file);
  if (size == 0) return;
  std::string block(size, '\0');
  if (!plat::get_file_version_info(file, size, block.data())) return;
  const void* value = nullptr;
  uint32_t length = 0;
  if (!plat::ver_query_value(block.data(), size, u"\\VarFileInfo\\Translation", &value, &length) || length < 4)
    return;
  const auto* t = static_cast<const unsigned char*>(value);
  const uint16_t lang = uint16_t(t[0] | (t[1] << 8)), cp = uint16_t(t[2] | (t[3] << 8));
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", lang, cp);
  auto text = [&](const char* name, std::u16string* out) {
    const std::u16string sub = plat::utf8_to_utf16(std::string(prefix) + name);
    const void* v = nullptr;
    uint32_t n = 0;
    if (!plat::ver_query_value(block.data(), size, sub, &v, &n) || !v) return;
    std::u16string s = plat::utf16le_units(v, size_t(n) * 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    *out = s;
  };
  text("ProductName", &info->strProductName);
  text("FileVersion", &info->strFileVersion);
  text("ProductVersion", &info->strProductVersion);
  info->wLanguage = lang;
  info->wCodePage = cp;
}

}  // namespace mediabuilder

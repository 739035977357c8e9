#include "system_wrappers/file_system.h"

#include <sys/stat.h>

#include "platform/volumes.h"
#include "system_wrappers/utf8.h"

namespace win32::file_system {
namespace {

// Seconds between 1601 and 1970.
constexpr uint64_t epoch_shift = 11644473600ull;

bool host_stat(const std::u16string& path, struct stat* st) {
  std::string host;
  return plat::map_engine_path(wstring_to_utf8(path), &host, false) && ::lstat(host.c_str(), st) == 0;
}

bool is_drive_root(const std::u16string& p) {
  return (p.size() == 2 || (p.size() == 3 && p[2] == u'\\')) && p[1] == u':';
}

}  // namespace

bool path_exists(const std::u16string& path, find_data_s* found) {
  std::u16string p = path;
  if (!p.empty() && p.back() == u'\\') p.pop_back();
  // A search lists the entries of a folder: a root is not one of them.
  if (p.empty() || is_drive_root(p) || p.find_first_of(u"*?") != std::u16string::npos) return false;
  struct stat st{};
  if (!host_stat(p, &st)) return false;
  if (found) {
    find_data_s d;
    if (S_ISDIR(st.st_mode)) d.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st.st_mode)) d.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (!(st.st_mode & S_IWUSR)) d.attributes |= FILE_ATTRIBUTE_READONLY;
    if (!d.attributes) d.attributes = FILE_ATTRIBUTE_NORMAL;
    d.size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    d.last_write_time = (uint64_t(st.st_mtim.tv_sec) + epoch_shift) * 10000000ull + uint64_t(st.st_mtim.tv_nsec) / 100;
    const size_t slash = p.find_last_of(u'\\');
    d.name = slash == std::u16string::npos ? p : p.substr(slash + 1);
    *found = std::move(d);
  }
  return true;
}

void normalize_path(std::u16string& path) {
  for (char16_t& c : path)
    if (c == u'/') c = u'\\';
  if (path.empty() || path.back() == u'\\') return;
  std::string host;
  struct stat st{};
  if (plat::map_engine_path(wstring_to_utf8(path), &host, false) && ::stat(host.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode))
    path += u'\\';
}

std::u16string make_normalized_path(const std::u16string& path) {
  std::u16string p = path;
  normalize_path(p);
  return p;
}

}  // namespace win32::file_system

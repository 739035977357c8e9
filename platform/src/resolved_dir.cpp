/*
 * Turns paths into one absolute spelling and hashes that spelling into a file name. resolved_entry
 * resolves just the directory part through resolved_dir, so a link in last place stays itself;
 * store_key is meant for such a result.
 */
#include "platform/resolved_dir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace plat {

std::string resolved_dir(const std::string& dir) {
  static const std::string fd_prefix = "/proc/self/fd/";
  if (dir.compare(0, fd_prefix.size(), fd_prefix) == 0) {
    size_t end = fd_prefix.size();
    while (end < dir.size() && std::isdigit(static_cast<unsigned char>(dir[end]))) ++end;
    if (end > fd_prefix.size() && (end == dir.size() || dir[end] == '/')) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(dir.substr(0, end).c_str(), target, sizeof(target) - 1);
      if (n > 0 && target[0] == '/') {
        std::string out(target, static_cast<size_t>(n));
        // With descriptor 7 open on "/srv/a", "/proc/self/fd/7/b/" becomes "/srv/a/b".
        std::string rest = dir.substr(end);
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        return out == "/" && !rest.empty() ? rest : out + rest;
      }
    }
  }
  char buf[PATH_MAX];
  // A directory that does not resolve, such as a missing one, comes back as given.
  if (!::realpath(dir.c_str(), buf)) return dir;
  return buf;
}

std::string resolved_entry(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string out = resolved_dir(dir);
  if (out != "/") out += '/';
  return out + name;
}

std::string store_key(const std::string& resolved_path) {
  uint64_t h = 1469598103934665603ull;
  // The cast gives bytes above 127 the same value whether char is signed or not. Other constants
  // would orphan the files already stored.
  for (const char c : resolved_path) h = (h ^ uint8_t(c)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

}  // namespace plat

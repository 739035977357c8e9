#include "platform/resolved_dir.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>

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
        std::string rest = dir.substr(end);
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        return out == "/" && !rest.empty() ? rest : out + rest;
      }
    }
  }
  char buf[PATH_MAX];
  if (!::realpath(dir.c_str(), buf)) return dir;
  return buf;
}

}  // namespace plat

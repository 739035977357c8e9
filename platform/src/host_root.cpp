#include "platform/host_root.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

std::mutex g_root_mutex;
std::string g_root_override;

std::string exe_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string strip_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string program_file_dir() {
  std::string p = exe_path();
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? std::string("/") : p.substr(0, pos);
}

std::string program_file_name() {
  std::string p = exe_path();
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string host_root() {
  {
    std::lock_guard<std::mutex> g(g_root_mutex);
    if (!g_root_override.empty()) return g_root_override;
  }
  if (const char* env = std::getenv(host_root_env); env && *env) return strip_slash(env);
  return program_file_dir();
}

void set_host_root(std::string_view dir) {
  std::lock_guard<std::mutex> g(g_root_mutex);
  g_root_override = strip_slash(std::string(dir));
}

std::string host_path(std::string_view rel) {
  std::string r = host_root();
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.empty()) return r;
  if (r != "/") r += '/';
  r.append(rel);
  return r;
}

bool host_root_usable(std::string* why) {
  const std::string root = host_root();
  struct stat st{};
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (why) *why = root + " is not a directory";
    return false;
  }
  if (!make_dirs(root)) {
    // Said of the first directory on the way that is not one or cannot be made.
    std::string reason = "cannot be created";
    for (size_t end = root.find('/', 1);; end = root.find('/', end + 1)) {
      const std::string part = root.substr(0, end);
      if (::stat(part.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          reason = "cannot be created: " + part + " is not a directory";
          break;
        }
      } else if (::mkdir(part.c_str(), 0755) != 0) {
        reason = "cannot be created: " + part + ": " + std::strerror(errno);
        break;
      }
      if (end == std::string::npos) break;
    }
    if (why) *why = root + " " + reason;
    return false;
  }
  if (::access(root.c_str(), W_OK | X_OK) != 0) {
    if (why) *why = root + " cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return false;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto pos = dir.find_last_of('/');
  if (pos != std::string::npos && pos > 0 && !make_dirs(dir.substr(0, pos))) return false;
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return false;
}

std::string in_any_case(const std::string& path) {
  struct stat st{};
  if (path.empty() || path[0] != '/' || ::lstat(path.c_str(), &st) == 0) return path;
  std::string found;
  for (size_t at = 1; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    const std::string exact = found + "/" + part;
    if (::lstat(exact.c_str(), &st) == 0) {
      found = exact;
      continue;
    }
    DIR* dir = ::opendir(found.empty() ? "/" : found.c_str());
    if (!dir) return path;
    std::string match;
    int matches = 0;
    while (dirent* e = ::readdir(dir))
      if (::strcasecmp(e->d_name, part.c_str()) == 0 && ++matches == 1) match = e->d_name;
    ::closedir(dir);
    if (matches != 1) return path;
    found += "/" + match;
  }
  return found.empty() ? path : found;
}

}  // namespace plat

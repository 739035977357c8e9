// An extended attribute of a directory's entry read by the entry's name in
// that directory (getxattrat(2), Linux 6.13), so that a walk does not resolve
// every entry's path from the root again; on a kernel without the call, by
// the entry's whole path as getxattr(2) and lgetxattr(2) do. The names of an
// entry's attributes the same way (listxattrat(2), or llistxattr(2)).
//
//   uint32_t v = 0;
//   plat::getxattr_at(dir_fd, "a.txt", host_path, "user.x", &v, sizeof v, true);
//   char names[256];
//   plat::listxattr_at(dir_fd, "a.txt", host_path, names, sizeof names);  // never through a link
#pragma once
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

namespace xattr_at_n {
#if defined(__x86_64__)
constexpr long getxattrat_call = 464;
constexpr long listxattrat_call = 465;
#else
constexpr long getxattrat_call = -1;
constexpr long listxattrat_call = -1;
#endif
struct args_s {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
inline long call(int dir_fd, const char* name, bool follow, const char* attr, void* value, size_t size) {
  args_s args{reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
  return ::syscall(getxattrat_call, dir_fd, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
}
// Whether the kernel has the call (a filter that refuses it counts as none);
// asked once.
inline bool available() {
  static const bool has = [] {
    if (getxattrat_call < 0) return false;
    const long r = call(AT_FDCWD, "/", true, "user.probe", nullptr, 0);
    return r >= 0 || (errno != ENOSYS && errno != EPERM);
  }();
  return has;
}
inline bool list_available() {
  static const bool has = [] {
    if (listxattrat_call < 0) return false;
    const long r = ::syscall(listxattrat_call, AT_FDCWD, "/", AT_SYMLINK_NOFOLLOW, nullptr, size_t(0));
    return r >= 0 || (errno != ENOSYS && errno != EPERM);
  }();
  return has;
}
}  // namespace xattr_at_n

// As getxattr(2) (follow) or lgetxattr(2) of the entry name of dir_fd;
// host_path is the same entry's whole path.
inline ssize_t getxattr_at(int dir_fd, const char* name, const std::string& host_path, const char* attr, void* value,
                           size_t size, bool follow) {
  if (xattr_at_n::available()) return static_cast<ssize_t>(xattr_at_n::call(dir_fd, name, follow, attr, value, size));
  return follow ? ::getxattr(host_path.c_str(), attr, value, size) : ::lgetxattr(host_path.c_str(), attr, value, size);
}

// As llistxattr(2) of the entry name of dir_fd (a link's own list, never its
// target's); host_path is the same entry's whole path.
inline ssize_t listxattr_at(int dir_fd, const char* name, const std::string& host_path, char* list, size_t size) {
  if (xattr_at_n::list_available())
    return static_cast<ssize_t>(::syscall(xattr_at_n::listxattrat_call, dir_fd, name, AT_SYMLINK_NOFOLLOW, list, size));
  return ::llistxattr(host_path.c_str(), list, size);
}

}  // namespace plat

/*
 * Does whole-file operations directly on the host through POSIX calls. Each public function first
 * turns the engine path into a host path and fails if that cannot be done.
 */
#include "text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/last_error.h"
#include "platform/volumes.h"

namespace {
// The host path of an engine path (drive paths through the drive table).
bool host_path(const char* path, std::string* host) {
  if (!path) {
    plat::set_last_error(plat::win_error_from_errno(EINVAL));
    return false;
  }
  return plat::map_engine_path(path, host, false);
}

// Opens the file or directory just to flush it with fsync.
bool sync_path(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

bool text_file_n::exists(const char* path) {
  std::string host;
  struct stat st;
  return host_path(path, &host) && stat(host.c_str(), &st) == 0;
}

int64_t text_file_n::size(const char* path) {
  std::string host;
  struct stat st;
  if (!host_path(path, &host) || stat(host.c_str(), &st) != 0) return -1;
  return st.st_size;
}

bool text_file_n::replace_file(const char* old_path, const char* new_path) {
  std::string from, to;
  if (!host_path(old_path, &from) || !host_path(new_path, &to)) return false;
  // The data must be on disk before the rename; otherwise a crash could leave the new name on a
  // file whose contents were never written.
  if (!sync_path(from.c_str(), O_RDONLY) || ::rename(from.c_str(), to.c_str()) != 0) {
    plat::set_last_error_from_errno();
    return false;
  }
  // The rename itself must survive a crash too.
  std::string dir(to);
  size_t slash = dir.rfind('/');
  // "a.cfg" gives ".", "/a.cfg" gives "/" and "/etc/a.cfg" gives "/etc".
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  // The result is ignored: the rename is done by now and new_path already holds the new contents.
  sync_path(dir.c_str(), O_RDONLY | O_DIRECTORY);
  return true;
}

bool text_file_n::remove_file(const char* path) {
  std::string host;
  if (!host_path(path, &host)) return false;
  if (::unlink(host.c_str()) == 0 || errno == ENOENT) return true;
  plat::set_last_error_from_errno();
  return false;
}

#include "text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/last_error.h"

text_file_c::~text_file_c() { close(); }

bool text_file_c::open(const char* path) {
  close();
  if (!path) {
    plat::set_last_error(plat::win_error_from_errno(EINVAL));
    return false;
  }
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    plat::set_last_error_from_errno();
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    plat::set_last_error(plat::win_error_from_errno(EISDIR));
    return false;
  }
  _fd = fd;
  _path = path;
  return true;
}

void text_file_c::close() {
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
}

int64_t text_file_c::read(void* buffer, size_t n) {
  if (_fd < 0) return -1;
  ssize_t r;
  do {
    r = ::read(_fd, buffer, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) plat::set_last_error_from_errno();
  return r;
}

bool text_file_c::seek(int64_t position) {
  if (_fd < 0) return false;
  return lseek(_fd, static_cast<off_t>(position), SEEK_SET) >= 0;
}

int64_t text_file_c::tell() const {
  if (_fd < 0) return -1;
  return lseek(_fd, 0, SEEK_CUR);
}

bool text_file_n::exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0;
}

int64_t text_file_n::size(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return st.st_size;
}

namespace {
bool sync_path(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

bool text_file_n::replace_file(const char* old_path, const char* new_path) {
  if (!old_path || !new_path) {
    plat::set_last_error(plat::win_error_from_errno(EINVAL));
    return false;
  }
  if (!sync_path(old_path, O_RDONLY) || ::rename(old_path, new_path) != 0) {
    plat::set_last_error_from_errno();
    return false;
  }
  // The rename itself must survive a crash too.
  std::string dir(new_path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  sync_path(dir.c_str(), O_RDONLY | O_DIRECTORY);
  return true;
}

bool text_file_n::remove_file(const char* path) {
  if (!path) return false;
  if (::unlink(path) == 0 || errno == ENOENT) return true;
  plat::set_last_error_from_errno();
  return false;
}

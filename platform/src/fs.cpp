#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace plat {

namespace {

class real_fs_c final : public fs_c {
 public:
  int open_beneath(int dirfd, const char* rel, int flags, unsigned mode) override {
    return open_without_links(dirfd, rel, flags, mode, true);
  }
  int open(const char* path, int flags, unsigned mode) override {
    int fd;
    do {
      fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  ssize_t pread(int fd, void* buf, size_t n, off_t at) override { return ::pread(fd, buf, n, at); }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) override { return ::pwrite(fd, buf, n, at); }
  ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) override {
    return ::pwritev(fd, iov, count, at);
  }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fallocate(int fd, int mode, off_t at, off_t length) override { return ::fallocate(fd, mode, at, length); }
  int sync(int fd, bool data_only) override { return data_only ? ::fdatasync(fd) : ::fsync(fd); }
  int sync_dir(int dirfd) override { return ::fsync(dirfd); }
  int sync_fs(int fd) override { return ::syncfs(fd); }
  int rename_durable(int from_dir, const char* from, int to_dir, const char* to) override {
    if (::renameat(from_dir, from, to_dir, to) != 0) return -1;
    return sync_dir_at(to_dir, to);
  }
  int statvfs(const char* path, struct ::statvfs* out) override { return ::statvfs(path, out); }
  bool list_dir(const char* path, std::vector<std::string>* names) override {
    DIR* d = ::opendir(path);
    if (!d) return false;
    names->clear();
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
  }

 private:
  // Syncs the directory that holds the entry `name` of dirfd (any
  // descriptor of it, O_PATH too).
  int sync_dir_at(int dirfd, const char* name) {
    const char* slash = std::strrchr(name, '/');
    const std::string dir = !slash ? "." : slash == name ? "/" : std::string(name, slash);
    const int fd = ::openat(dirfd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return rc;
  }
};

std::atomic<fs_c*> installed_fs{nullptr};

fs_c& installed() {
  fs_c* f = installed_fs.load(std::memory_order_acquire);
  return f ? *f : real_fs();
}

thread_local durable_barrier_c* t_barrier = nullptr;

// The installed seam with the thread's barrier run before each durable step.
class barrier_fs_c final : public fs_c {
 public:
  int open_beneath(int dirfd, const char* rel, int flags, unsigned mode) override {
    return installed().open_beneath(dirfd, rel, flags, mode);
  }
  int open(const char* path, int flags, unsigned mode) override { return installed().open(path, flags, mode); }
  ssize_t pread(int fd, void* buf, size_t n, off_t at) override { return installed().pread(fd, buf, n, at); }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) override { return installed().pwrite(fd, buf, n, at); }
  ssize_t write(int fd, const void* buf, size_t n) override { return installed().write(fd, buf, n); }
  ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) override {
    return installed().pwritev(fd, iov, count, at);
  }
  int ftruncate(int fd, off_t length) override { return installed().ftruncate(fd, length); }
  int fallocate(int fd, int mode, off_t at, off_t length) override {
    return installed().fallocate(fd, mode, at, length);
  }
  int sync(int fd, bool data_only) override { return first() ? installed().sync(fd, data_only) : -1; }
  // Not a durable step: no barrier before it.
  int start_writeback(int fd) override { return installed().start_writeback(fd); }
  int sync_dir(int dirfd) override { return first() ? installed().sync_dir(dirfd) : -1; }
  int sync_fs(int fd) override { return first() ? installed().sync_fs(fd) : -1; }
  int rename_durable(int from_dir, const char* from, int to_dir, const char* to) override {
    return first() ? installed().rename_durable(from_dir, from, to_dir, to) : -1;
  }
  int statvfs(const char* path, struct ::statvfs* out) override { return installed().statvfs(path, out); }
  bool list_dir(const char* path, std::vector<std::string>* names) override {
    return installed().list_dir(path, names);
  }
  int openat(int dirfd, const char* rel, int flags, unsigned mode) override {
    return installed().openat(dirfd, rel, flags, mode);
  }
  ssize_t read(int fd, void* buf, size_t n) override { return installed().read(fd, buf, n); }
  off_t lseek(int fd, off_t at, int whence) override { return installed().lseek(fd, at, whence); }
  int fstat(int fd, struct ::stat* out) override { return installed().fstat(fd, out); }
  int fstatat(int dirfd, const char* rel, struct ::stat* out, int flags) override {
    return installed().fstatat(dirfd, rel, out, flags);
  }
  ssize_t readlinkat(int dirfd, const char* rel, char* buf, size_t n) override {
    return installed().readlinkat(dirfd, rel, buf, n);
  }
  int mknodat(int dirfd, const char* rel, unsigned mode, dev_t dev) override {
    return installed().mknodat(dirfd, rel, mode, dev);
  }
  int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) override {
    return installed().fsetxattr(fd, name, value, size, flags);
  }
  int fremovexattr(int fd, const char* name) override { return installed().fremovexattr(fd, name); }
  int mkdirat(int dirfd, const char* rel, unsigned mode) override { return installed().mkdirat(dirfd, rel, mode); }
  int unlinkat(int dirfd, const char* rel, int flags) override { return installed().unlinkat(dirfd, rel, flags); }
  int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    return installed().renameat(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return installed().linkat(from_dir, from, to_dir, to, flags);
  }
  int symlinkat(const char* target, int dirfd, const char* rel) override {
    return installed().symlinkat(target, dirfd, rel);
  }
  int fchmod(int fd, unsigned mode) override { return installed().fchmod(fd, mode); }
  int fchmodat(int dirfd, const char* rel, unsigned mode, int flags) override {
    return installed().fchmodat(dirfd, rel, mode, flags);
  }
  int fchown(int fd, uid_t uid, gid_t gid) override { return installed().fchown(fd, uid, gid); }
  int fchownat(int dirfd, const char* rel, uid_t uid, gid_t gid, int flags) override {
    return installed().fchownat(dirfd, rel, uid, gid, flags);
  }
  int futimens(int fd, const struct timespec times[2]) override { return installed().futimens(fd, times); }
  int utimensat(int dirfd, const char* rel, const struct timespec times[2], int flags) override {
    return installed().utimensat(dirfd, rel, times, flags);
  }

 private:
  static bool first() {
    if (!t_barrier || t_barrier->run()) return true;
    errno = EIO;
    return false;
  }
};

thread_local barrier_fs_c t_barrier_fs;

}  // namespace

fs_c& real_fs() {
  static real_fs_c real;
  return real;
}

fs_c& fs() {
  if (t_barrier && !t_barrier->_running) return t_barrier_fs;
  return installed();
}

durable_barrier_c::durable_barrier_c(std::function<bool()> before)
    : _before(std::move(before)), _previous(t_barrier) {
  t_barrier = this;
}

durable_barrier_c::~durable_barrier_c() { t_barrier = _previous; }

bool durable_barrier_c::run() {
  if (_running || !_before) return true;
  _running = true;
  const bool ok = _before();
  _running = false;
  return ok;
}

void install_fs(fs_c* seam) { installed_fs.store(seam, std::memory_order_release); }

fs_scope_c::fs_scope_c(fs_c& seam) : seam_scope_ct(installed_fs, seam) {}

bool write_all_at(fs_c& f, int fd, const void* data, size_t size, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = f.pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return errno = ENOSPC, false;  // nothing taken: no room
    p += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

int fs_c::openat(int dirfd, const char* rel, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dirfd, rel, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}
ssize_t fs_c::read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
off_t fs_c::lseek(int fd, off_t at, int whence) { return ::lseek(fd, at, whence); }
int fs_c::fstat(int fd, struct ::stat* out) { return ::fstat(fd, out); }
int fs_c::fstatat(int dirfd, const char* rel, struct ::stat* out, int flags) {
  return ::fstatat(dirfd, rel, out, flags);
}
ssize_t fs_c::readlinkat(int dirfd, const char* rel, char* buf, size_t n) {
  return ::readlinkat(dirfd, rel, buf, n);
}
int fs_c::mknodat(int dirfd, const char* rel, unsigned mode, dev_t dev) {
  return ::mknodat(dirfd, rel, static_cast<mode_t>(mode), dev);
}
int fs_c::fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int fs_c::fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
int fs_c::mkdirat(int dirfd, const char* rel, unsigned mode) {
  return ::mkdirat(dirfd, rel, static_cast<mode_t>(mode));
}
int fs_c::unlinkat(int dirfd, const char* rel, int flags) { return ::unlinkat(dirfd, rel, flags); }
int fs_c::renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return flags ? ::renameat2(from_dir, from, to_dir, to, flags) : ::renameat(from_dir, from, to_dir, to);
}
int fs_c::linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return ::linkat(from_dir, from, to_dir, to, flags);
}
int fs_c::symlinkat(const char* target, int dirfd, const char* rel) { return ::symlinkat(target, dirfd, rel); }
int fs_c::fchmod(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)); }
int fs_c::fchmodat(int dirfd, const char* rel, unsigned mode, int flags) {
  return ::fchmodat(dirfd, rel, static_cast<mode_t>(mode), flags);
}
int fs_c::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int fs_c::fchownat(int dirfd, const char* rel, uid_t uid, gid_t gid, int flags) {
  return ::fchownat(dirfd, rel, uid, gid, flags);
}
int fs_c::futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int fs_c::utimensat(int dirfd, const char* rel, const struct timespec times[2], int flags) {
  return ::utimensat(dirfd, rel, times, flags);
}

int fs_c::start_writeback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

ssize_t fs_c::pwritev(int fd, const struct iovec* iov, int count, off_t at) {
  ssize_t done = 0;
  for (int i = 0; i < count; ++i) {
    const ssize_t n = pwrite(fd, iov[i].iov_base, iov[i].iov_len, at + done);
    if (n < 0) return done ? done : -1;
    done += n;
    if (static_cast<size_t>(n) < iov[i].iov_len) break;
  }
  return done;
}

bool write_all_at(fs_c& f, int fd, const struct iovec* iov, int count, off_t at) {
  struct iovec piece[8];
  if (count < 0 || count > 8) return errno = EINVAL, false;
  std::copy(iov, iov + count, piece);
  struct iovec* p = piece;
  while (count > 0) {
    if (p->iov_len == 0) {
      ++p, --count;
      continue;
    }
    const ssize_t n = f.pwritev(fd, p, count, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return errno = ENOSPC, false;  // nothing taken: no room
    at += n;
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const size_t take = std::min(left, p->iov_len);
      p->iov_base = static_cast<char*>(p->iov_base) + take;
      p->iov_len -= take;
      left -= take;
      if (p->iov_len == 0) ++p, --count;
    }
  }
  return true;
}

bool write_all(fs_c& f, int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = f.write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return errno = ENOSPC, false;  // nothing taken: no room
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all_at(fs_c& f, int fd, void* data, size_t size, off_t at) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = f.pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return errno = ENODATA, false;  // the file ends first
    p += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

bool sync_parent_dir(fs_c& f, const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = f.open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  const bool ok = f.sync_dir(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool truncate_path(fs_c& f, const std::string& path, off_t length) {
  const int fd = f.open(path.c_str(), O_WRONLY, 0);
  if (fd < 0) return false;
  const bool ok = f.ftruncate(fd, length) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool make_path(fs_c& f, const std::string& dir, unsigned mode) {
  if (dir.empty()) return errno = ENOENT, false;
  struct ::stat st{};
  if (f.fstatat(AT_FDCWD, dir.c_str(), &st, 0) == 0) return S_ISDIR(st.st_mode) || (errno = ENOTDIR, false);
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_path(f, dir.substr(0, slash), mode)) return false;
  return f.mkdirat(AT_FDCWD, dir.c_str(), mode) == 0 || errno == EEXIST;
}

bool sync_path(fs_c& f, const std::string& path, bool data_only) {
  const int fd = f.open(path.c_str(), O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  const bool ok = f.sync(fd, data_only) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

}  // namespace plat

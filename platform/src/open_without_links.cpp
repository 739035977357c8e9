#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace plat {

namespace {

// Set once the kernel answers openat2 with ENOSYS (before 5.6, or a tool that
// runs the program, such as valgrind, that does not know the call): it does not
// learn it later.
std::atomic<bool> openat2_missing{false};

int fail(int fd, int err) {
  if (fd >= 0) ::close(fd);
  errno = err;
  return -1;
}

bool refuse(int fd, int err) { return fail(fd, err) >= 0; }

// One directory of the walk: its descriptor (owned unless borrowed) and identity.
struct step_s {
  int fd;
  bool owned;
  dev_t dev;
  ino_t ino;
};

class walk_c {
 public:
  ~walk_c() {
    for (const step_s& s : _steps)
      if (s.owned) ::close(s.fd);
  }
  bool start(int fd, bool owned) {
    struct stat st {};
    if ((fd == AT_FDCWD ? ::stat(".", &st) : ::fstat(fd, &st)) != 0) {
      const int err = errno;
      if (owned) ::close(fd);
      errno = err;
      return false;
    }
    _steps.push_back({fd, owned, st.st_dev, st.st_ino});
    return true;
  }
  int top() const { return _steps.back().fd; }
  size_t depth() const { return _steps.size() - 1; }
  // Enters the directory `name` of the top one; a link is ELOOP, anything
  // else but a directory ENOTDIR.
  bool enter(const char* name) {
    const int fd = ::openat(top(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(fd, errno);
    if (S_ISLNK(st.st_mode)) return refuse(fd, ELOOP);
    if (!S_ISDIR(st.st_mode)) return refuse(fd, ENOTDIR);
    _steps.push_back({fd, true, st.st_dev, st.st_ino});
    return true;
  }
  // Back to the directory before the top one. Beneath, it must be the one the
  // walk came from: another is a rename that moved the top one (EAGAIN, as the
  // kernel answers).
  bool leave(bool beneath) {
    const int fd = ::openat(top(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(fd, errno);
    if (beneath) {
      const step_s& up = _steps[_steps.size() - 2];
      if (st.st_dev != up.dev || st.st_ino != up.ino) return refuse(fd, EAGAIN);
      step_s gone = _steps.back();
      _steps.pop_back();
      ::close(fd);
      if (gone.owned) ::close(gone.fd);
      return true;
    }
    _steps.push_back({fd, true, st.st_dev, st.st_ino});
    return true;
  }

 private:
  std::vector<step_s> _steps;
};

// The openat(2) of the last component: a link there is ELOOP (O_NOFOLLOW; an
// O_PATH open takes the link itself, so it is looked at; with O_DIRECTORY the
// system calls a link not a directory).
int open_last(int dir, const char* name, int flags, unsigned mode) {
  int fd;
  do fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd < 0) {
    const int err = errno;
    const bool link = err == ENOTDIR && (flags & O_DIRECTORY) &&
                      ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return fail(-1, link ? ELOOP : err);
  }
  if (!(flags & O_PATH)) return fd;
  if (::fstat(fd, &st) != 0) return fail(fd, errno);
  if (S_ISLNK(st.st_mode)) return fail(fd, ELOOP);
  return fd;
}

int openat2_once(int dirfd, const char* path, int flags, unsigned mode, bool beneath) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  // The kernel refuses a mode without O_CREAT or O_TMPFILE (which holds
  // O_DIRECTORY's bit).
  how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

}  // namespace

int open_without_links_by_walk(int dirfd, const char* path, int flags, unsigned mode, bool beneath) {
  const size_t length = std::strlen(path);
  if (length == 0) return fail(-1, ENOENT);
  if (length >= PATH_MAX) return fail(-1, ENAMETOOLONG);
  walk_c walk;
  if (path[0] == '/') {
    if (beneath) return fail(-1, EXDEV);
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || !walk.start(root, true)) return -1;
  } else if (!walk.start(dirfd, false)) {
    return -1;
  }
  // A trailing slash asks for a directory: the last name is entered, then opened
  // as "."; the kernel makes nothing there (EISDIR).
  const bool trailing = path[length - 1] == '/';
  std::string name;
  for (size_t at = 0; at < length;) {
    const char* slash = std::strchr(path + at, '/');
    const size_t end = slash ? static_cast<size_t>(slash - path) : length;
    name.assign(path + at, end - at);
    at = end;
    while (at < length && path[at] == '/') ++at;
    if (name.empty() || name == ".") continue;
    const bool last = at >= length;
    if (name == "..") {
      if (beneath && walk.depth() == 0) return fail(-1, EXDEV);
      if (!walk.leave(beneath)) return -1;
      continue;
    }
    if (last && !trailing) return open_last(walk.top(), name.c_str(), flags, mode);
    if (last && (flags & O_CREAT)) return fail(-1, EISDIR);
    if (!walk.enter(name.c_str())) return -1;
  }
  return open_last(walk.top(), ".", flags, mode);
}

int open_without_links(int dirfd, const char* path, int flags, unsigned mode, bool beneath) {
  // EAGAIN: a rename or mount raced the walk. Another walk mostly passes;
  // one that a stream of renames keeps failing fails with EAGAIN.
  constexpr int tries = 8;
  int fd = -1;
  for (int i = 0; i < tries; ++i) {
    if (!openat2_missing.load(std::memory_order_relaxed)) {
      fd = openat2_once(dirfd, path, flags, mode, beneath);
      if (fd < 0 && errno == ENOSYS) {
        openat2_missing.store(true, std::memory_order_relaxed);
        fd = open_without_links_by_walk(dirfd, path, flags, mode, beneath);
      }
    } else {
      fd = open_without_links_by_walk(dirfd, path, flags, mode, beneath);
    }
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return fd;
}

}  // namespace plat

// A preload library for tests: fsync and fdatasync fail with EIO for files
// and directories beneath $HA_FAIL_SYNC_BENEATH while the file
// $HA_FAIL_SYNC_MARKER exists. Each refused call appends one line to
// "$HA_FAIL_SYNC_MARKER.hits", so a test sees that the program tried.
//
//   LD_PRELOAD=libha_fail_sync.so HA_FAIL_SYNC_BENEATH=/r/spool HA_FAIL_SYNC_MARKER=/r/fail engine ...
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using sync_fn = int (*)(int);

bool refused(int fd) {
  const char* beneath = std::getenv("HA_FAIL_SYNC_BENEATH");
  const char* marker = std::getenv("HA_FAIL_SYNC_MARKER");
  if (!beneath || !*beneath || !marker || !*marker || ::access(marker, F_OK) != 0) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t len = std::strlen(beneath);
  if (std::strncmp(path, beneath, len) != 0 || (path[len] != '\0' && path[len] != '/')) return false;
  char hits[4096];
  std::snprintf(hits, sizeof hits, "%s.hits", marker);
  const int out = ::open(hits, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out >= 0) {
    path[n] = '\n';
    [[maybe_unused]] const ssize_t w = ::write(out, path, static_cast<size_t>(n) + 1);
    ::close(out);
  }
  return true;
}

int pass_on(const char* name, int fd) {
  auto next = reinterpret_cast<sync_fn>(::dlsym(RTLD_NEXT, name));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  if (refused(fd)) {
    errno = EIO;
    return -1;
  }
  return pass_on("fsync", fd);
}

extern "C" int fdatasync(int fd) {
  if (refused(fd)) {
    errno = EIO;
    return -1;
  }
  return pass_on("fdatasync", fd);
}

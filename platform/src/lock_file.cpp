#include "platform/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace plat {

lock_file_c::lock_file_c(const std::string& path, mode_t mode, int open_flags, lock_mode_e lock)
    : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | open_flags, mode)) {
  if (_fd.get() < 0) return;
  const int how = lock == lock_mode_e::shared ? LOCK_SH : LOCK_EX;
  int rc;
  while ((rc = ::flock(_fd.get(), how)) != 0 && errno == EINTR) {
  }
  // Not held is not open: the caller fails instead of going on unlocked.
  if (rc != 0) _fd.reset();
}

}  // namespace plat

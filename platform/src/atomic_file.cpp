#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/last_error.h"

namespace plat {

bool write_file_atomic(const std::string& host_path, const std::string& content, unsigned mode) {
  std::string tmp = host_path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // created 0600, never an existing file
  if (fd < 0) return set_last_error_from_errno(), false;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  size_t off = 0;
  while (ok && off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      off += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (!ok) set_last_error_from_errno();
  if (::close(fd) != 0 && ok) ok = (set_last_error_from_errno(), false);
  if (ok && ::rename(tmp.c_str(), host_path.c_str()) != 0) ok = (set_last_error_from_errno(), false);
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace plat

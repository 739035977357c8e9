#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/last_error.h"

namespace plat {

bool write_file_atomic(const std::string& host_path, const std::string& content, unsigned mode) {
  fs_c& f = fs();
  std::string tmp = host_path + ".XXXXXX";
  // Created 0600, never an existing file, and never inherited by a child a
  // thread starts meanwhile.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return set_last_error_from_errno(), false;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(f, fd, content.data(), content.size()) &&
            f.sync(fd, false) == 0;
  if (!ok) set_last_error_from_errno();
  if (::close(fd) != 0 && ok) ok = (set_last_error_from_errno(), false);
  // The new name is durable too: a crash after a caller was told the file is
  // written must not bring the old one back.
  if (ok && f.rename_durable(AT_FDCWD, tmp.c_str(), AT_FDCWD, host_path.c_str()) != 0)
    ok = (set_last_error_from_errno(), false);
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace plat

#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/last_error.h"

namespace plat {
namespace {

// The content in a new temporary beside host_path, synced; its name in *tmp.
// False with the last error set, the temporary removed.
bool write_temporary(fs_c& f, const std::string& host_path, const std::string& content, unsigned mode,
                     std::string* tmp) {
  *tmp = host_path + ".XXXXXX";
  // Created 0600, never an existing file, and never inherited by a child a
  // thread starts meanwhile.
  int fd = ::mkostemp(tmp->data(), O_CLOEXEC);
  if (fd < 0) return set_last_error_from_errno(), false;
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(f, fd, content.data(), content.size()) &&
            f.sync(fd, false) == 0;
  if (!ok) set_last_error_from_errno();
  if (::close(fd) != 0 && ok) ok = (set_last_error_from_errno(), false);
  if (!ok) ::unlink(tmp->c_str());
  return ok;
}

}  // namespace

bool write_file_atomic(const std::string& host_path, const std::string& content, unsigned mode) {
  fs_c& f = fs();
  std::string tmp;
  if (!write_temporary(f, host_path, content, mode, &tmp)) return false;
  // The new name is durable too: a crash after a caller was told the file is
  // written must not bring the old one back.
  if (f.rename_durable(AT_FDCWD, tmp.c_str(), AT_FDCWD, host_path.c_str()) == 0) return true;
  set_last_error_from_errno();
  ::unlink(tmp.c_str());
  return false;
}

bool write_new_file_atomic(const std::string& host_path, const std::string& content, unsigned mode) {
  fs_c& f = fs();
  std::string tmp;
  if (!write_temporary(f, host_path, content, mode, &tmp)) return false;
  // A link, unlike a rename, never replaces a file that is there.
  const bool linked = ::link(tmp.c_str(), host_path.c_str()) == 0;
  if (!linked) set_last_error_from_errno();
  ::unlink(tmp.c_str());
  if (!linked) return false;
  if (sync_parent_dir(f, host_path)) return true;
  // Not known to be on disk is not written: the caller may write it again.
  set_last_error_from_errno();
  ::unlink(host_path.c_str());
  return false;
}

}  // namespace plat

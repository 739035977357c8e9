#include "platform/reboot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/volumes.h"

namespace plat {

std::string pending_deletes_file() { return host_path("reboot/pending_deletes"); }

bool schedule_delete(const std::string& path) {
  std::string host;
  if (path.empty() || path.find_first_of("\n\r") != std::string::npos || path.find('\0') != std::string::npos) {
    set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  if (!map_engine_path(path, &host, false)) return false;
  if (!make_dirs(host_path("reboot"))) {
    set_last_error_from_errno();
    return false;
  }
  const int fd = ::open(pending_deletes_file().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_last_error_from_errno();
    return false;
  }
  const std::string line = host + "\n";
  // One write of a line: O_APPEND keeps lines of concurrent callers whole.
  const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size()) && ::fsync(fd) == 0;
  if (!ok) set_last_error_from_errno();
  ::close(fd);
  return ok;
}

size_t run_scheduled_deletes() {
  const std::string list = pending_deletes_file();
  std::ifstream in(list);
  if (!in) return 0;
  size_t removed = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    struct stat st{};
    if (::lstat(line.c_str(), &st) != 0) {
      if (errno == ENOENT) ++removed;
      continue;
    }
    if ((S_ISDIR(st.st_mode) ? ::rmdir(line.c_str()) : ::unlink(line.c_str())) == 0) ++removed;
  }
  in.close();
  ::unlink(list.c_str());
  return removed;
}

}  // namespace plat

// A file system of one page (tmpfs) mounted on a directory for the span of
// the object, already filled by a file of its own: every write on it meets
// ENOSPC, buffered bytes at their flush or close. The tests run as root.
#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_root.h"

class full_disk_c {
 public:
  explicit full_disk_c(const std::string& dir) : _dir(dir) {
    plat::make_dirs(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,nr_inodes=64") != 0) {
      _why = std::string("mount: ") + std::strerror(errno);
      return;
    }
    _mounted = true;
    const int fd = ::open((dir + "/.filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const std::vector<char> page(4096, 'f');
    size_t put = 0;
    while (fd >= 0) {
      const ssize_t n = ::write(fd, page.data(), page.size());
      if (n <= 0) break;
      put += size_t(n);
    }
    if (fd >= 0) ::close(fd);
    if (put == 0) _why = "the filler took nothing";
  }
  ~full_disk_c() {
    if (_mounted) ::umount2(_dir.c_str(), MNT_DETACH);
  }
  full_disk_c(const full_disk_c&) = delete;
  full_disk_c& operator=(const full_disk_c&) = delete;

  // Mounted and full; otherwise why() says what failed.
  bool ready() const { return _mounted && _why.empty(); }
  const std::string& why() const { return _why; }

 private:
  std::string _dir;
  bool _mounted = false;
  std::string _why;
};

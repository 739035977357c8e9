// One file descriptor owned by a scope: closed when the owner goes, unless it
// was given up. -1 owns nothing.
//
//   plat::unique_fd dir(::open(path, O_RDONLY | O_DIRECTORY));
//   if (dir.get() < 0) return false;
//   if (!file.close()) ...;   // a failed close can carry a write-back error
#pragma once
#include <unistd.h>

#include <utility>

namespace plat {

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : _fd(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return _fd; }
  // The descriptor, no longer closed by this owner.
  int release() { return std::exchange(_fd, -1); }
  // Closes the one held and takes fd.
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }
  // Closes now; false only when close itself failed.
  bool close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int _fd;
};

}  // namespace plat

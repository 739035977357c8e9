// An XFS file system with reflinks for a test: a sparse image file made one and mounted
// through a loop device, each tool from its argument vector.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "run_program.h"

namespace ha_test {

// The image of bytes bytes (sparse) made an XFS file system and mounted on dir; false with
// what failed in *why.
inline bool mount_new_xfs(const std::string& image, const std::string& dir, uint64_t bytes, std::string* why) {
  const int fd = ::open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  const bool sized = fd >= 0 && ::ftruncate(fd, off_t(bytes)) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) {
    *why = "cannot make " + image;
    return false;
  }
  std::string out, err;
  if (run_output({"/usr/sbin/mkfs.xfs", "-q", "-m", "reflink=1", image}, &out, &err) != 0) {
    *why = "mkfs.xfs " + image + ": " + out + err;
    return false;
  }
  if (run_output({"/usr/bin/mount", "-o", "loop", image, dir}, &out, &err) != 0) {
    *why = "mount " + image + " " + dir + ": " + out + err;
    return false;
  }
  return true;
}

}  // namespace ha_test

// A lock file held for a scope, between the threads and processes of one host
// root: opened (made with the mode when absent) and locked with flock,
// exclusively unless asked shared, waiting through signals; closed, which
// unlocks it, when the owner goes.
//
//   plat::lock_file_c lock(host_path("mount_points.lock"));
//   if (!lock.open()) return false;
#pragma once
#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace plat {

enum class lock_mode_e { exclusive, shared };

class lock_file_c {
 public:
  // open_flags: more flags of the open (O_NOFOLLOW).
  explicit lock_file_c(const std::string& path, mode_t mode = 0600, int open_flags = 0,
                       lock_mode_e lock = lock_mode_e::exclusive);
  lock_file_c(const lock_file_c&) = delete;
  lock_file_c& operator=(const lock_file_c&) = delete;

  // Whether the file is open and locked.
  bool open() const { return _fd.get() >= 0; }

 private:
  unique_fd _fd;
};

}  // namespace plat

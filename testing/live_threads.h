// How many of the process's threads are running, for tests that check that
// workers end with their job. A joined thread stays listed under /proc/self/task
// for a moment after its join returns (the kernel wakes the joiner before it
// unlists the task), so tasks already exiting (PF_EXITING) are not counted.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace ha_test {

inline size_t live_threads() {
  constexpr unsigned long exiting = 0x4;  // PF_EXITING
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A task may end between the listing and the read (ESRCH): not counted.
    const int fd = ::open((std::string("/proc/self/task/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) continue;
    const std::string stat(buf, size_t(got));
    // The name may hold spaces and parentheses: fields are counted after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // gone between the listing and the read
    // Field 9 (flags) is the seventh after the name.
    size_t pos = close + 1;
    for (int field = 3; field < 9 && pos != std::string::npos; ++field) pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) continue;
    const unsigned long flags = std::strtoul(stat.c_str() + pos, nullptr, 10);
    n += !(flags & exiting);
  }
  ::closedir(d);
  return n;
}

}  // namespace ha_test

// How many of the process's threads are running, for tests that check that
// workers end with their job. A joined thread stays listed under /proc/self/task
// for a moment after its join returns (the kernel wakes the joiner before it
// unlists the task), so tasks already exiting (PF_EXITING) are not counted.
#pragma once
#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace ha_test {

inline size_t live_threads() {
  constexpr unsigned long exiting = 0x4;  // PF_EXITING
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may hold spaces and parentheses: fields are counted after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // gone between the listing and the read
    size_t pos = close + 1;
    unsigned long flags = 0;
    for (int field = 3; field <= 9; ++field) {
      pos = stat.find_first_not_of(' ', pos);
      const size_t end = stat.find(' ', pos);
      if (field == 9) flags = std::stoul(stat.substr(pos, end - pos));
      pos = end;
    }
    n += !(flags & exiting);
  }
  ::closedir(d);
  return n;
}

}  // namespace ha_test

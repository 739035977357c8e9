// How much of a test program's own code is resident, for tests of giving its pages back.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ha_test {

// The KiB resident of this test's own program's executable mappings, each
// of their pages touched first when asked (a pass of its own: smaps is read
// ahead of the lines it reports).
inline long own_code_kib(bool touch = false) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  const std::string self(exe, static_cast<size_t>(n));
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool code = false;
  long kib = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
  while (std::getline(smaps, line)) {
    std::istringstream in(line);
    std::string first, perms, offset, dev, inode, path;
    in >> first;
    if (first.back() != ':') {
      in >> perms >> offset >> dev >> inode >> path;
      code = path == self && perms.size() > 2 && perms[2] == 'x';
      const size_t dash = first.find('-');
      if (code) ranges.emplace_back(std::stoull(first.substr(0, dash), nullptr, 16),
                                    std::stoull(first.substr(dash + 1), nullptr, 16));
    } else if (code && first == "Rss:") {
      long k = 0;
      in >> k;
      kib += k;
    }
  }
  if (!touch) return kib;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const auto& [from, to] : ranges)
    for (uintptr_t at = from; at < to; at += page) (void)*reinterpret_cast<const volatile char*>(at);
  return own_code_kib();
}

}  // namespace ha_test

// A process's resident pages by mapping, from the text of /proc/<pid>/smaps.
#pragma once
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace bench_smaps {

// KiB by name: anonymous, then the file's own (Rss less its anonymous pages).
// File pages go by file name; anonymous ones as [heap], "arenas" (glibc's heaps of
// the other threads), "stacks" (threads' stacks) and "anon" (the rest).
inline std::map<std::string, std::pair<long, long>> resident_by_mapping(const std::string& smaps) {
  std::istringstream in(smaps);
  std::map<std::string, std::pair<long, long>> by;
  std::string line, name;
  uint64_t guard_end = 0;  // the end of the last inaccessible mapping (a stack's guard, an arena's reserve)
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (!std::isupper(static_cast<unsigned char>(line[0]))) {  // a mapping's line; its fields are capitalised
      std::istringstream l(line);
      std::string range, perms, offset, dev, inode;
      l >> range >> perms >> offset >> dev >> inode;
      // An unnamed mapping has nothing after its inode (getline at the end would keep the last name).
      name.clear();
      if (l >> std::ws && !l.eof()) std::getline(l, name);
      uint64_t start = 0, end = 0;
      std::sscanf(range.c_str(), "%" SCNx64 "-%" SCNx64, &start, &end);
      if (!name.empty()) name = std::filesystem::path(name).filename().string();
      else if (start % (64ull << 20) == 0) name = "arenas";  // 64 MiB aligned
      else if (start == guard_end && end - start >= (1ull << 20)) name = "stacks";  // above its guard page
      else name = "anon";
      guard_end = perms.rfind("---", 0) == 0 ? end : 0;
      continue;
    }
    long kb = 0;
    if (std::sscanf(line.c_str(), "Anonymous: %ld", &kb) == 1) by[name].first += kb;
    else if (std::sscanf(line.c_str(), "Rss: %ld", &kb) == 1) by[name].second += kb;
  }
  for (auto& [n, v] : by) v.second -= v.first;
  return by;
}

}  // namespace bench_smaps

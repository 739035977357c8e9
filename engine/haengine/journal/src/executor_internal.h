// Helpers shared by the executor's files.
#pragma once
#include <strings.h>

#include <cstdint>
#include <string>

#include "platform/wall_clock.h"

class replica_place_c;

namespace executor_internal_n {

inline uint64_t now_s() { return static_cast<uint64_t>(plat::wall_time_s()); }
inline bool is_sep(char c) { return c == '/' || c == '\\'; }
// path lies inside dir: longer, the same start without regard to case, then a separator.
inline bool lies_inside(const std::string& path, std::string dir) {
  if (!dir.empty() && is_sep(dir.back())) dir.pop_back();
  const size_t n = dir.size();
  return path.size() > n && strncasecmp(path.c_str(), dir.c_str(), n) == 0 && is_sep(path[n]);
}
// The entry's current portable mode; 0 when it cannot be read.
uint32_t disk_mode(const replica_place_c& place);

}  // namespace executor_internal_n

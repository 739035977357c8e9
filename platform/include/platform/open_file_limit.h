// How many files this process may hold open: the soft RLIMIT_NOFILE, unless
// the host says less in <host root>/open_files.cfg, a single line
//   limit = 1024
// ('#' comments), so a test or a small host can force a low figure without
// changing the process's own limit. A figure above the soft limit is cut to it.
#pragma once
#include <cstdint>

namespace plat {

inline constexpr const char* open_files_file_name = "open_files.cfg";

// At least 1.
uint32_t open_file_limit();

}  // namespace plat

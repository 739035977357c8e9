#include "platform/open_file_limit.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host_root.h"

namespace plat {

namespace {

// The host's figure, 0 when it gives none.
uint64_t host_override() {
  std::ifstream in(host_path(open_files_file_name));
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.erase(0, 1);
    if (key != "limit") continue;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(line.c_str() + eq + 1, &end, 10);
    if (end && end != line.c_str() + eq + 1) return v;
  }
  return 0;
}

}  // namespace

uint32_t open_file_limit() {
  uint64_t limit = 1024;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = rl.rlim_cur;
  else if (rl.rlim_cur == RLIM_INFINITY)
    limit = UINT32_MAX;
  const uint64_t forced = host_override();
  if (forced != 0 && forced < limit) limit = forced;
  if (limit > UINT32_MAX) limit = UINT32_MAX;
  return limit ? static_cast<uint32_t>(limit) : 1;
}

}  // namespace plat

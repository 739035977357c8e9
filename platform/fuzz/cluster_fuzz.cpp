// The cluster list (cluster.cfg) is a file the host's administrator edits: any
// text is read as a list of groups within the bounds, or refused whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<plat::cluster_group_s> groups;
  if (!plat::parse_cluster_groups(std::string_view(reinterpret_cast<const char*>(data), size), &groups)) return 0;
  if (groups.size() > plat::cluster_max_groups) std::abort();
  size_t disks = 0;
  for (const auto& g : groups) {
    if (g.name.empty() || g.name.size() > plat::cluster_max_line) std::abort();
    disks += g.disks.size();
    for (const auto& d : g.disks)
      if (d.empty() || d.size() > plat::cluster_max_line) std::abort();
  }
  if (disks > plat::cluster_max_disks) std::abort();
  return 0;
}

// The host's failover cluster, as far as change capture needs it: the cluster
// groups and the disks each one owns. A host is a cluster node when its list
// names at least one group; without the file it is none.
//
// The host's list is <host root>/cluster.cfg: a line "[name]" starts a group,
// each further line is a disk path of that group (an engine path such as
// "F:\"); '#' starts a comment, blank lines do not count.
//   [SQL Group]
//   F:\data
//   G:
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr const char* cluster_file_name = "cluster.cfg";

struct cluster_group_s {
  std::string name;
  std::vector<std::string> disks;
};

// Reads a list; false (nothing kept) for a text that is not one: a disk before
// the first group, an empty or unterminated group name, a line or a count
// beyond the bounds below.
inline constexpr size_t cluster_max_line = 4095;
inline constexpr size_t cluster_max_groups = 1024;
inline constexpr size_t cluster_max_disks = 4096;
bool parse_cluster_groups(std::string_view text, std::vector<cluster_group_s>* groups);

// The host's groups in file order (read at every call); a missing file gives
// none. False with the last error ERROR_INVALID_DATA (13) for a bad file.
bool cluster_groups(std::vector<cluster_group_s>* groups);
bool is_cluster_node();
// Writes the host's list (tests make a host a cluster node); an empty list
// removes the file.
bool set_cluster_groups(const std::vector<cluster_group_s>& groups);

}  // namespace plat

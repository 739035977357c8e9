// What the walk of the farm at engine start found, kept for the process: the
// requests that only read the farm (the discovery, the HA information) answer
// from it instead of connecting to the farm link again. One whole walk of a
// farm id; a later whole walk replaces it, a changed farm, a shut-down of the
// application or a change made to the farm drops it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sharepoint_iis/sps_support.h"

struct sps_farm_walk_s {
  std::string farm_id;
  uint32_t version[4] = {0, 0, 0, 0};
  // The farm's server entries in the library's order (a server may have several).
  std::vector<std::pair<std::string, uint32_t>> entries;
  // The install types the walk asked for, by the name asked, with the ones
  // the library did not give.
  struct install_type_s {
    std::string server;
    int32_t type = 0;
    bool known = false;
  };
  std::vector<install_type_s> install_types;
  // The top node and each walked node's children by the node's path, as the
  // library handed them out (parents not kept).
  sps_browse_node_c top;
  std::unordered_map<std::string, std::vector<sps_browse_node_c>> children;
};

// The kept walk when it is of farm_id (never of an empty id), else null.
std::shared_ptr<const sps_farm_walk_s> sps_kept_farm_walk(const std::string& farm_id);
// Replaces the kept walk; null drops it.
void sps_keep_farm_walk(std::shared_ptr<const sps_farm_walk_s> walk);

// A node handed out again as the library hands it: its texts, then its path
// below its parent.
inline void sps_fill_from_walk(sps_browse_node_c& node, const sps_browse_node_c& kept) {
  node.key = kept.key;
  node.name = kept.name;
  node.info = kept.info;
  node.type = kept.type;
  node.location = kept.location;
  node.server = kept.server;
  node.site_id = kept.site_id;
  node.compute_path();
}

#include <strings.h>

#include <string>
#include <vector>

#include "cluster_walk.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"

namespace clus = plat::clus;
using namespace ms_cluster_walk_n;

// Each poll is one state request, then a second on the one clock; the
// database's lock is taken only inside the request.
bool ms_cluster_utl_c::wait_pending_group(clus::HGROUP g) {
  const uint64_t polls = uint64_t{cfg_get_uint("StartDBTimeout", 15)} * 60;
  for (uint64_t i = 0; i < polls; ++i) {
    const uint32_t state = clus::GetClusterGroupState(g, nullptr, nullptr);
    if (state != clus::group_pending) return true;
    plat::sleep_for_ms(1000);
  }
  return false;
}

bool ms_cluster_utl_c::wait_pending_resource(clus::HRESOURCE r, bool up) {
  const uint32_t polls = cfg_get_uint("StartServiceTimeout", 600);
  uint32_t last = clus::resource_state_unknown;
  for (uint32_t i = 0; i < polls; ++i) {
    last = clus::GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr);
    switch (last) {
      case 1:
      case 128:
      case clus::resource_online_pending:
      case clus::resource_offline_pending:
        plat::sleep_for_ms(1000);
        continue;
      case clus::resource_online: return up;
      case clus::resource_offline:
      case clus::resource_failed: return !up;
      default: return false;
    }
  }
  return up && last == clus::resource_online_pending;
}

bool ms_cluster_utl_c::is_resource_online(clus::HRESOURCE r) {
  const uint32_t state = clus::GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr);
  return state == clus::resource_online || state == clus::resource_online_pending;
}

bool ms_cluster_utl_c::is_group_online(const char* group, std::string* owner) {
  ZKTR_ENTRY("ms_cluster_utl_c::is_group_online");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Failed to connect to the cluster");
    return false;
  }
  group_t g(fits(group) ? clus::OpenClusterGroup(c.h, wide(group).c_str()) : nullptr);
  if (!g) {
    ZKTR_PRINT(TR_ERROR, "Cannot open cluster group %s (%d)", group ? group : "", plat::last_error());
    return false;
  }
  wait_pending_group(g.h);
  char16_t node[walk_chars];
  uint32_t chars = walk_chars;
  node[0] = 0;
  const uint32_t state = clus::GetClusterGroupState(g.h, node, &chars);
  *owner += plat::utf16_to_utf8(node);
  return state == clus::group_online;
}

bool ms_cluster_utl_c::is_resource_online(const char* resource, std::string* node, std::string* group) {
  ZKTR_ENTRY("ms_cluster_utl_c::is_resource_online");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Failed to connect to the cluster");
    return false;
  }
  resource_t r(fits(resource) ? clus::OpenClusterResource(c.h, wide(resource).c_str()) : nullptr);
  if (!r) {
    _on_cluster_error(std::string("Failed to open cluster resource ") + (resource ? resource : ""));
    return false;
  }
  char16_t n[walk_chars], g[walk_chars];
  uint32_t n_chars = walk_chars, g_chars = walk_chars;
  n[0] = g[0] = 0;
  const uint32_t state = clus::GetClusterResourceState(r.h, n, &n_chars, g, &g_chars);
  *node += plat::utf16_to_utf8(n);
  *group += plat::utf16_to_utf8(g);
  return state == clus::resource_online || state == clus::resource_online_pending;
}

namespace {
const char* const kStateDbTypes[] = {"SQL Server", "Microsoft Exchange Information Store"};

// Whether the group's first resource of the type is online; false for none.
bool first_of_type_online(ms_cluster_utl_c& clu, const std::string& group, const char* type, bool* walked) {
  std::vector<std::string> names;
  *walked = clu.get_group_res_list(group.c_str(), &names);
  cluster_t c(clus::OpenCluster(nullptr));
  for (const auto& n : names) {
    resource_t r(c ? clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()) : nullptr);
    std::string t;
    if (r && ms_cluster_utl_c::resource_type(r.h, &t) && t == type) return ms_cluster_utl_c::is_resource_online(r.h);
  }
  return false;
}
}  // namespace

bool ms_cluster_utl_c::is_db_online(const char* address, int db_type) {
  ZKTR_ENTRY("ms_cluster_utl_c::is_db_online");
  if (db_type < 0 || db_type > 1) return false;
  std::string group;
  if (!get_group_name_by_ip(address, &group)) {
    _on_cluster_error(std::string("Failed to open group with ip ") + (address ? address : ""));
    return false;
  }
  bool walked = false;
  const bool online = first_of_type_online(*this, group, kStateDbTypes[db_type], &walked);
  if (!walked) _on_cluster_error(std::string("Error returned from ClusterGroupOpenEnum with ip ") + address);
  return online;
}

bool ms_cluster_utl_c::is_db_online_by_name(const char* network_name) {
  ZKTR_ENTRY("ms_cluster_utl_c::is_db_online");
  std::string resource;
  resource_t r(_find_network_name(network_name, &resource));
  if (!r) {
    _on_cluster_error(std::string("Cannot find resource ") + (network_name ? network_name : ""));
    return false;
  }
  clus::CloseClusterResource(r.release());
  std::string node, group;
  is_resource_online(resource.c_str(), &node, &group);
  bool walked = false;
  const bool online = first_of_type_online(*this, group, kStateDbTypes[db_exchange], &walked);
  if (!walked) _on_cluster_error("Error returned from ClusterGroupOpenEnum " + group);
  return online;
}

bool ms_cluster_utl_c::get_group_list(std::vector<std::string>* groups, bool owned_here) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_group_list");
  std::string here;
  if (!plat::get_computer_name_ex(plat::ComputerNameDnsHostname, &here)) {
    _on_cluster_error("net_info_c::get_computer_name error");
    return false;
  }
  std::vector<std::string> names;
  {
    cluster_t c(clus::OpenCluster(nullptr));
    if (!c) {
      _on_cluster_error("Failed to connect to the cluster");
      return false;
    }
    clus::HCLUSENUM e = clus::ClusterOpenEnum(c.h, clus::CLUSTER_ENUM_GROUP);
    if (!e) {
      _on_cluster_error("ClusterOpenEnum for CLUSTER_ENUM_GROUP error");
      return false;
    }
    names = walk(e, clus::ClusterEnum, [&](uint32_t chars) {
      _on_cluster_error("ClusterEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
    });
    clus::ClusterCloseEnum(e);
  }
  for (const auto& g : names) {
    std::string owner;
    is_group_online(g.c_str(), &owner);
    if (!owned_here || ::strcasecmp(owner.c_str(), here.c_str()) == 0) groups->push_back(g);
  }
  return true;
}

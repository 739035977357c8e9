#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cluster_walk.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"

namespace clus = plat::clus;
using namespace ms_cluster_walk_n;

namespace {
bool lookup_same(const std::string& a, const char* b) { return b && ::strcasecmp(a.c_str(), b) == 0; }
}  // namespace

int ms_cluster_utl_c::get_resource_type_from_string(const char* type) {
  if (!type) return res_other;
  if (_is_disk_resource(type)) return res_physical_disk;
  for (int i = 1; i < 7; ++i)
    if (std::string(type) == type_name(i)) return i;
  return res_other;
}

bool ms_cluster_utl_c::get_res_property(clus::HRESOURCE r, int type_index, const char* name, std::string* value) {
  const char* property = name ? name : name_property(type_index);
  std::string v;
  if (property && private_property(r, property, &v) && !v.empty()) *value += v;
  return true;
}

bool ms_cluster_utl_c::get_res_property(const char* resource, int type_index, const char* name, std::string* value) {
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c || !fits(resource)) return false;
  resource_t r(clus::OpenClusterResource(c.h, wide(resource).c_str()));
  return r && get_res_property(r.h, type_index, name, value);
}

int ms_cluster_utl_c::get_resource_type(const char* resource, std::string* type) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_resource_type");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Failed to connect to the cluster");
    return res_other;
  }
  resource_t r(fits(resource) ? clus::OpenClusterResource(c.h, wide(resource).c_str()) : nullptr);
  std::string t;
  if (!r || !resource_type(r.h, &t)) return res_other;
  *type += t;
  return get_resource_type_from_string(t.c_str());
}

clus::HRESOURCE ms_cluster_utl_c::_find(const char* group, int type_index, const char* value) {
  const char* type = type_name(type_index);
  if (!type || !value) return nullptr;
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error(group ? "Cannot open cluster" : "Failed to connect to the cluster");
    return nullptr;
  }
  std::vector<std::string> names;
  if (group) {
    group_t g(clus::OpenClusterGroup(c.h, wide(group).c_str()));
    if (!g) return nullptr;
    clus::HGROUPENUM e = clus::ClusterGroupOpenEnum(g.h, clus::CLUSTER_GROUP_ENUM_CONTAINS);
    if (!e) return nullptr;
    names = walk(e, clus::ClusterGroupEnum, [&](uint32_t chars) {
      _on_cluster_error("ClusterGroupEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
    });
    clus::ClusterGroupCloseEnum(e);
  } else {
    clus::HCLUSENUM e = clus::ClusterOpenEnum(c.h, clus::CLUSTER_ENUM_RESOURCE);
    if (!e) {
      _on_cluster_error("Failed to open cluster enum");
      return nullptr;
    }
    names = walk(e, clus::ClusterEnum, [&](uint32_t chars) {
      _on_cluster_error("ClusterEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
    });
    clus::ClusterCloseEnum(e);
  }
  for (const auto& n : names) {
    resource_t r(clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()));
    if (!r) {
      if (group) _on_cluster_error("Error returned from OpenClusterResource for [" + n + "]");
      continue;
    }
    std::string t, v;
    if (!resource_type(r.h, &t) || !lookup_same(t, type)) continue;
    const char* key = name_property(type_index);
    const bool readable = key && private_property(r.h, key, &v) && !v.empty();
    // In a group a resource without its key value is known by its name.
    if (readable ? lookup_same(v, value) : (group && lookup_same(n, value))) return r.release();
  }
  return nullptr;
}

clus::HRESOURCE ms_cluster_utl_c::_open_resource(const char* address) {
  ZKTR_ENTRY("ms_cluster_utl_c::_open_resource");
  if (!fits(address)) return nullptr;
  clus::HRESOURCE r = _find(nullptr, res_ip_address, address);
  if (!r && plat::last_error() != plat::RPC_S_SERVER_UNAVAILABLE) {
    plat::set_last_error(plat::ERROR_RESOURCE_NOT_FOUND);
    char text[512];
    std::snprintf(text, sizeof text, "Cannot find resource %s with value %s in cluster groups",
                  type_name(res_ip_address), address);
    _on_cluster_error(text);
  }
  return r;
}

clus::HRESOURCE ms_cluster_utl_c::_find_resource(const char* group, int type_index, const char* value) {
  ZKTR_ENTRY("ms_cluster_utl_c::_find_resource");
  if (!fits(group) || !fits(value)) return nullptr;
  return _find(group, type_index, value);
}

clus::HRESOURCE ms_cluster_utl_c::_find_network_name(const char* name, std::string* resource) {
  ZKTR_ENTRY("ms_cluster_utl_c::_find_resource");
  if (!fits(name)) return nullptr;
  clus::HRESOURCE r = _find(nullptr, res_network_name, name);
  if (!r) {
    plat::set_last_error(plat::ERROR_RESOURCE_NOT_FOUND);
    _on_cluster_error(std::string("Cannot find resource Network Name with value ") + name + " in cluster groups");
    return nullptr;
  }
  std::string n;
  if (resource_name(r, &n)) *resource += n;
  return r;
}

bool ms_cluster_utl_c::get_group_name_by_ip(const char* address, std::string* group) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_group_name_by_ip");
  resource_t r(_open_resource(address));
  if (!r) return false;
  const std::string g = resource_group(r.h);
  if (g.empty()) {
    _on_cluster_error(std::string("GetClusterResourceState error for [") + address + "]");
    return false;
  }
  *group += g;
  return true;
}

namespace ms_cluster_walk_n {
bool group_walk(const char* group, std::vector<std::string>* names, const std::function<void(uint32_t)>& too_long) {
  ZKTR_ENTRY("ms_cluster_utl_c::_open_group_enum");
  if (!fits(group)) return false;
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Cannot open cluster");
    return false;
  }
  group_t g(clus::OpenClusterGroup(c.h, wide(group).c_str()));
  if (!g) {
    ZKTR_PRINT(TR_ERROR, "Cannot open group %s", group);
    return false;
  }
  clus::HGROUPENUM e = clus::ClusterGroupOpenEnum(g.h, clus::CLUSTER_GROUP_ENUM_CONTAINS);
  if (!e) {
    ZKTR_PRINT(TR_ERROR, "ClusterGroupOpenEnum error (%d)\n", plat::last_error());
    return false;
  }
  *names = walk(e, clus::ClusterGroupEnum, too_long);
  clus::ClusterGroupCloseEnum(e);
  return true;
}
}  // namespace ms_cluster_walk_n

bool ms_cluster_utl_c::get_group_res_list(const char* group, std::vector<std::string>* names) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_group_res_list");
  std::vector<std::string> found;
  if (!group_walk(group, &found, [&](uint32_t chars) {
        ZKTR_PRINT(TR_ERROR, "ClusterGroupEnum error. It requires %d bytes of memory (%d)\n", chars * 2,
                   plat::ERROR_MORE_DATA);
      }))
    return false;
  names->insert(names->end(), found.begin(), found.end());
  return true;
}

bool ms_cluster_utl_c::get_res_prop_list(const char* group, int type_index, std::vector<std::string>* values) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_res_prop_list");
  std::vector<std::string> names;
  if (!group_walk(group, &names, [&](uint32_t chars) {
        _on_cluster_error("ClusterGroupEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
      })) {
    _on_cluster_error(std::string("Error returned from ClusterGroupOpenEnum for group ") + (group ? group : ""));
    return false;
  }
  cluster_t c(clus::OpenCluster(nullptr));
  for (const auto& n : names) {
    resource_t r(c ? clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()) : nullptr);
    if (!r) {
      _on_cluster_error("Error returned from OpenClusterResource for " + n);
      continue;
    }
    std::string t;
    if (!resource_type(r.h, &t)) continue;
    if (type_index == res_physical_disk) {
      if (_is_disk_resource(t)) get_disk_list(r.h, values);
    } else if (type_name(type_index) && t == type_name(type_index) && name_property(type_index)) {
      std::string v;
      if (private_property(r.h, name_property(type_index), &v) && !v.empty()) values->push_back(v);
    }
  }
  return true;
}

// The first resource of the group whose type is the database's; "" for none.
namespace {
const char* const kDbTypes[] = {"SQL Server", "Microsoft Exchange Information Store"};
}  // namespace

bool ms_cluster_utl_c::get_db_instance_name(const char* address, int db_type, std::string* instance) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_db_instance_name");
  std::string group;
  if (db_type < 0 || db_type > 1) return false;
  if (!get_group_name_by_ip(address, &group)) {
    _on_cluster_error(std::string("Failed to open group with ip ") + (address ? address : ""));
    return false;
  }
  std::vector<std::string> names;
  if (!group_walk(group.c_str(), &names, [&](uint32_t chars) {
        _on_cluster_error("ClusterGroupEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
      })) {
    _on_cluster_error(std::string("Error returned from ClusterGroupOpenEnum with ip ") + address);
    return false;
  }
  cluster_t c(clus::OpenCluster(nullptr));
  for (const auto& n : names) {
    resource_t r(c ? clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()) : nullptr);
    if (!r) {
      _on_cluster_error("Error returned from OpenClusterResource for [" + n + "]");
      continue;
    }
    std::string t, v;
    if (!resource_type(r.h, &t) || t != kDbTypes[db_type]) continue;
    if (private_property(r.h, "InstanceName", &v) && !v.empty()) *instance += v;
    break;
  }
  return true;
}

namespace {
// The network names of the address's group; false when it has no group.
bool group_network_names(ms_cluster_utl_c& clu, const char* address, std::vector<std::string>* names) {
  std::string group;
  if (!clu.get_group_name_by_ip(address, &group)) return false;
  return clu.get_res_prop_list(group.c_str(), ms_cluster_utl_c::res_network_name, names);
}
}  // namespace

bool ms_cluster_utl_c::get_first_network_name_by_ip(const char* address, std::string* name) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_first_network_name_by_ip");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Failed to connect to the cluster");
    return false;
  }
  std::vector<std::string> names;
  if (!group_network_names(*this, address, &names)) {
    _on_cluster_error(std::string("Failed to open group with ip ") + (address ? address : ""));
    return false;
  }
  if (names.size() == 1) {
    *name += names[0];
    return true;
  }
  char16_t buf[walk_chars];
  uint32_t chars = walk_chars;
  const bool known = clus::GetClusterInformation(c.h, buf, &chars) == plat::ERROR_SUCCESS;
  const std::string cluster = known ? plat::utf16_to_utf8(buf) : std::string();
  for (const auto& n : names)
    if (!known || n != cluster) {
      *name += n;
      return true;
    }
  return false;
}

bool ms_cluster_utl_c::check_network_name_by_ip(const char* address, const char* name) {
  ZKTR_ENTRY("ms_cluster_utl_c::check_network_name_by_ip");
  std::vector<std::string> names;
  if (!group_network_names(*this, address, &names)) {
    _on_cluster_error(std::string("Failed to open group with ip ") + (address ? address : ""));
    return false;
  }
  for (const auto& n : names)
    if (lookup_same(n, name)) return true;
  return false;
}

bool ms_cluster_utl_c::get_res_deps_list(const char* resource, std::vector<std::string>* out, bool by_type,
                                         int type_index) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_res_deps_list");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Failed to connect to the cluster");
    return false;
  }
  resource_t r(fits(resource) ? clus::OpenClusterResource(c.h, wide(resource).c_str()) : nullptr);
  if (!r) {
    _on_cluster_error(std::string("Failed to open resource ") + (resource ? resource : ""));
    return true;
  }
  clus::HRESENUM e = clus::ClusterResourceOpenEnum(r.h, clus::CLUSTER_RESOURCE_ENUM_DEPENDS);
  if (!e) {
    _on_cluster_error(std::string("Cannot enum dependencies for ") + resource + " " +
                      std::to_string(plat::last_error()));
    return false;
  }
  const auto deps = walk(e, clus::ClusterResourceEnum, [&](uint32_t chars) {
    ZKTR_PRINT(TR_ERROR, "ClusterResourceEnum error. It requires %d bytes of memory (%d)\n", chars * 2,
               plat::ERROR_MORE_DATA);
  });
  clus::ClusterResourceCloseEnum(e);
  for (const auto& d : deps) {
    if (!by_type || type_index < 0 || type_index > 6) {
      out->push_back(d);
      continue;
    }
    resource_t dep(clus::OpenClusterResource(c.h, wide(d.c_str()).c_str()));
    std::string t, v;
    if (!dep || !resource_type(dep.h, &t) || !lookup_same(t, type_name(type_index))) continue;
    const char* key = name_property(type_index);
    if (key && private_property(dep.h, key, &v) && !v.empty()) {
      ZKTR_PRINT(TR_DEBUG, "found resource %s depends on %s.\n", resource, d.c_str());
      out->push_back(v);
    } else {
      out->push_back(d);
    }
  }
  return true;
}

bool ms_cluster_utl_c::set_auto_DNS_registration(const char* address, bool flag) {
  ZKTR_ENTRY("ms_cluster_utl_c::set_auto_DNS_registration");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Failed to connect to the cluster");
    return false;
  }
  std::string group;
  {
    resource_t ip(_open_resource(address));
    if (!ip) return false;
    group = resource_group(ip.h);
  }
  if (group.empty()) {
    _on_cluster_error(std::string("GetClusterResourceState error for [") + address + "]");
    return false;
  }
  group_t g(clus::OpenClusterGroup(c.h, wide(group.c_str()).c_str()));
  if (!g) {
    _on_cluster_error("Cannot open cluster group [" + group + "]");
    return false;
  }
  clus::HGROUPENUM e = clus::ClusterGroupOpenEnum(g.h, clus::CLUSTER_GROUP_ENUM_CONTAINS);
  if (!e) {
    _on_cluster_error("Error returned from ClusterGroupOpenEnum for [" + group + "]");
    return false;
  }
  const auto names = walk(e, clus::ClusterGroupEnum, [&](uint32_t chars) {
    _on_cluster_error("ClusterGroupEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
  });
  clus::ClusterGroupCloseEnum(e);
  clus::prop_s require;
  require.name = u"RequireDNS";
  require.dword = true;
  require.value = flag ? 1 : 0;
  const std::string list = clus::typed_property_list({require});
  for (const auto& n : names) {
    resource_t r(clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()));
    if (!r) {
      _on_cluster_error("Error returned from OpenClusterResource for " + n);
      continue;
    }
    std::string type;
    if (!resource_type(r.h, &type) || type != "Network Name") continue;
    if (clus::ClusterResourceControl(r.h, nullptr, clus::CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                     static_cast<uint32_t>(list.size()), nullptr, 0, nullptr) != plat::ERROR_SUCCESS)
      _on_cluster_error("Cannot update DNS registration flag for resource [" + n + "]");
  }
  return true;
}

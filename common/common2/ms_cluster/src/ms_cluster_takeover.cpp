#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cluster_walk.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/config.h"
#include "utl/system_text.h"

namespace clus = plat::clus;
using namespace ms_cluster_walk_n;

bool ms_cluster_utl_c::_online_offline_resource(clus::HRESOURCE resource, bool online, bool wait) {
  ZKTR_ENTRY("ms_cluster_utl_c::_online_offline_resource");
  if (!resource) return false;
  const uint32_t attempts = cfg_get_uint("StartServiceTimeout", 600);
  uint32_t answer = plat::ERROR_IO_PENDING;
  bool result = false;
  if (attempts > 0) {
    for (uint32_t i = 0; i < attempts; ++i) {
      answer = online ? clus::OnlineClusterResource(resource) : clus::OfflineClusterResource(resource);
      if (answer != plat::ERROR_IO_PENDING) break;
      plat::sleep_for_ms(1000);
    }
    if (answer == plat::ERROR_SUCCESS) {
      result = wait ? wait_pending_resource(resource, online) : true;
    } else {
      if (online) ZKTR_PRINT(TR_DEBUG, "can't bring the resource to online, err code=%d", answer);
      result = !online;
      std::string type;
      if (answer == plat::ERROR_INVALID_STATE && resource_type(resource, &type) &&
          ::strcasecmp(type.c_str(), "Network Name") == 0) {
        ZKTR_PRINT(TR_DEBUG,
                   "can't bring the network name resource to online/offline, err code= ERROR_INVALID_STATE.\n");
        result = false;
      }
    }
  }
  std::string name;
  resource_name(resource, &name);
  if (result) {
    ZKTR_PRINT(TR_DEBUG, "\tResource [%s] brought %s return 0x%08x, and the function return boolean:%d.\n",
               name.c_str(), online ? "online" : "offline", answer, result);
  } else {
    plat::set_last_error(answer);
    _on_cluster_error("Cannot bring resource " + name + (online ? " online" : " offline") +
                      ": err " + system_text(answer));
  }
  return result;
}

bool ms_cluster_utl_c::online_offline_resource(const char* resource, bool up, bool wait) {
  ZKTR_ENTRY("ms_cluster_utl_c::online_offline_resource");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Failed to connect to the cluster");
    return false;
  }
  resource_t r(fits(resource) ? clus::OpenClusterResource(c.h, wide(resource).c_str()) : nullptr);
  if (!r) {
    _on_cluster_error(std::string("Failed to open resource ") + (resource ? resource : ""));
    return false;
  }
  return _online_offline_resource(r.h, up, wait);
}

bool ms_cluster_utl_c::online_offline_resources(const char* address) {
  ZKTR_ENTRY("ms_cluster_utl_c::online_offline_resources");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Cannot connect to the cluster");
    return false;
  }
  resource_t r(_open_resource(address));
  if (!r) {
    _on_cluster_error(std::string("Cannot find resource ") + (address ? address : "") + " in cluster");
    return false;
  }
  return _online_offline_resource(r.h, true, true);
}

bool ms_cluster_utl_c::online_offline_resources(const char* address, int type_index) {
  ZKTR_ENTRY("ms_cluster_utl_c::online_offline_resources");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Failed to connect to the cluster");
    return false;
  }
  std::string group;
  if (!type_name(type_index) || !get_group_name_by_ip(address, &group)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open group with ip %s", address ? address : "");
    return false;
  }
  std::vector<std::string> names;
  if (!get_group_res_list(group.c_str(), &names)) {
    ZKTR_PRINT(TR_ERROR, "Failed to open cluster resource enum");
    return false;
  }
  bool ok = true;
  for (const auto& n : names) {
    resource_t r(clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()));
    std::string t;
    if (!r || !resource_type(r.h, &t) || ::strcasecmp(t.c_str(), type_name(type_index)) != 0) continue;
    if (!_online_offline_resource(r.h, true, true)) {
      _on_cluster_error("Failed to online resource " + n);
      ok = false;
    }
  }
  return ok;
}

bool ms_cluster_utl_c::remove_resource(const char* resource) {
  ZKTR_ENTRY("ms_cluster_utl_c::remove_resource");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Failed to connect to the cluster");
    return false;
  }
  if (!fits(resource)) return false;
  resource_t r(clus::OpenClusterResource(c.h, wide(resource).c_str()));
  if (!r) {
    ZKTR_PRINT(TR_NOTE, "Failed to open resource %s", resource);
    return true;
  }
  ms_cluster_utl_c(_messages)._online_offline_resource(r.h, false, true);
  const uint32_t e = clus::DeleteClusterResource(r.h);
  if (e != plat::ERROR_SUCCESS) {
    plat::set_last_error(e);
    _on_cluster_error(std::string("Failed to delete resource ") + resource + ", error " + std::to_string(e));
    ZKTR_PRINT(TR_ERROR, "remove resource %s failed 0x%08x.\n", resource, e);
    return false;
  }
  return true;
}

bool ms_cluster_utl_c::_check_res_deps_list(clus::HRESOURCE r, const std::string& address) {
  ZKTR_ENTRY("ms_cluster_utl_c::_check_res_deps_list");
  if (!r) {
    _on_cluster_error("resource is empty");
    return false;
  }
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Cannot connect to the cluster");
    return false;
  }
  clus::HRESENUM e = clus::ClusterResourceOpenEnum(r, clus::CLUSTER_RESOURCE_ENUM_DEPENDS);
  if (!e) {
    _on_cluster_error("Cannot enum dependencies for " + std::to_string(plat::last_error()));
    return false;
  }
  const auto deps = walk(e, clus::ClusterResourceEnum, [&](uint32_t chars) {
    ZKTR_PRINT(TR_ERROR, "ClusterResourceEnum error. It requires %d bytes of memory (%d)\n", chars * 2,
               plat::ERROR_MORE_DATA);
  });
  clus::ClusterResourceCloseEnum(e);
  for (const auto& d : deps) {
    resource_t dep(clus::OpenClusterResource(c.h, wide(d.c_str()).c_str()));
    std::string t, v;
    if (dep && resource_type(dep.h, &t) && ::strcasecmp(t.c_str(), "IP Address") == 0 &&
        private_property(dep.h, "Address", &v) && ::strcasecmp(v.c_str(), address.c_str()) == 0)
      return true;
  }
  return false;
}

bool ms_cluster_utl_c::_check_for_physical_disk_dependencies(clus::HRESOURCE r) {
  ZKTR_ENTRY("ms_cluster_utl_c::_check_for_physical_disk_dependencies");
  std::string name;
  if (!resource_name(r, &name)) {
    _on_cluster_error("Cannot get name for physical disk resource");
    return false;
  }
  std::vector<std::string> deps;
  if (!resource_links(r, clus::CLUSTER_RESOURCE_ENUM_DEPENDS, &deps)) {
    _on_cluster_error("Cannot enum dependencies for physical disk [" + name + "]");
    return false;
  }
  for (const auto& d : deps)
    ZKTR_PRINT(TR_WARNING, "Disk [%s] depends on [%s]. Please remove this dependence", name.c_str(), d.c_str());
  return true;
}

bool ms_cluster_utl_c::_change_resource_state(clus::HRESOURCE r, const std::string& address, const char* new_name,
                                              bool up, bool network_only) {
  ZKTR_ENTRY("ms_cluster_utl_c::_change_resource_state");
  std::string type;
  if (!resource_type(r, &type)) return false;
  if (_is_disk_resource(type)) {
    _check_for_physical_disk_dependencies(r);
    return _online_offline_resource(r, true, true);
  }
  switch (get_resource_type_from_string(type.c_str())) {
    case res_ip_address: {
      std::string v;
      if (!private_property(r, "Address", &v) || v.empty()) return true;
      if (v == address) return _online_offline_resource(r, true, true);
      return network_only ? _online_offline_resource(r, up, true) : true;
    }
    case res_network_name: {
      if (!network_only) return true;
      if (new_name) {
        std::string old;
        const bool read = private_property(r, "Name", &old) && !old.empty();
        const bool offline = _online_offline_resource(r, false, true);
        if (offline && read && ::strcasecmp(old.c_str(), new_name) != 0 && !_name_changed &&
            _check_res_deps_list(r, address)) {
          const std::string list = clus::property_list({{u"Name", wide(new_name)}});
          const uint32_t e = clus::ClusterResourceControl(r, nullptr, clus::CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES,
                                                          list.data(), static_cast<uint32_t>(list.size()), nullptr,
                                                          0, nullptr);
          if (e == plat::ERROR_SUCCESS) {
            ZKTR_PRINT(TR_DEBUG, "Changed network name [%s]->[%s]\n", old.c_str(), new_name);
            _name_changed = true;
          } else {
            plat::set_last_error(e);
            _on_cluster_error("Unable to change network name [" + old + "] -> [" + new_name + "]");
          }
        }
      }
      const bool ok = _online_offline_resource(r, up, true);
      ZKTR_PRINT(TR_DEBUG, " _online_offline_resource up: %d, online or offline ret: %d.\n", up, ok);
      return ok;
    }
    default:
      return network_only ? true : _online_offline_resource(r, up, true);
  }
}

bool ms_cluster_utl_c::_change_group_state(const char* address, const char* new_name, bool up, bool network_only,
                                           bool assured_recovery) {
  ZKTR_ENTRY("ms_cluster_utl_c::_change_group_state");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Cannot connect to the cluster");
    return false;
  }
  if (new_name && !fits(new_name)) return false;
  resource_t ip(_open_resource(address));
  if (!ip) return false;
  const std::string group = resource_group(ip.h);
  if (group.empty()) {
    _on_cluster_error(std::string("GetClusterResourceState error. Cannot find group for IP [") + address + "}");
    return false;
  }
  group_t g(clus::OpenClusterGroup(c.h, wide(group.c_str()).c_str()));
  if (!g) {
    _on_cluster_error("Cannot open cluster group [" + group + "]");
    return false;
  }
  wait_pending_group(g.h);
  if (!_online_offline_resource(ip.h, true, true)) return false;
  clus::HGROUPENUM e = clus::ClusterGroupOpenEnum(g.h, clus::CLUSTER_GROUP_ENUM_CONTAINS);
  if (!e) {
    _on_cluster_error("Error returned from ClusterGroupOpenEnum for [" + group + "]");
    return false;
  }
  const auto names = walk(e, clus::ClusterGroupEnum, [&](uint32_t chars) {
    _on_cluster_error("ClusterGroupEnum error. It requeres " + std::to_string(chars * 2) + " bytes of memory");
  });
  clus::ClusterGroupCloseEnum(e);
  for (const auto& n : names) {
    resource_t r(clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()));
    if (!r) {
      _on_cluster_error("Error returned from OpenClusterResource for [" + n + "]");
      continue;
    }
    std::string type;
    if (assured_recovery && resource_type(r.h, &type) && type == "Microsoft Exchange Database Instance") {
      ZKTR_PRINT(TR_DEBUG, "Don't bring dababase resource [%s] online during AR\n", n.c_str());
      continue;
    }
    if (!_change_resource_state(r.h, address, new_name, up, network_only)) return false;
  }
  return true;
}

bool ms_cluster_utl_c::takeover_network(const char* address, bool up, const char* new_name) {
  ZKTR_ENTRY("ms_cluster_utl_c::takeover_network");
  const bool ok = _change_group_state(address, new_name, up, true, false);
  if (!ok && up) _change_group_state(address, nullptr, false, true, false);
  return ok;
}

bool ms_cluster_utl_c::takeover_rest(const char* address, bool up, bool assured_recovery) {
  ZKTR_ENTRY("ms_cluster_utl_c::takeover_rest");
  const bool ok = _change_group_state(address, nullptr, up, false, assured_recovery);
  if (!ok && up) _change_group_state(address, nullptr, false, false, false);
  return ok;
}

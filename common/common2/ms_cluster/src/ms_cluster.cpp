#include "ms_cluster/ms_cluster.h"

#include <arpa/inet.h>
#include <strings.h>

#include <memory>

#include "ms_cluster/ms_cluster_info.h"
#include "ms_cluster/ms_cluster_monitor.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "tlog/zktr.h"
#include "utl/string_list.h"

// One worker for one call; its lines go to the facade's list when it ends.
template <class F>
bool ms_cluster_c::_with_worker(F&& f) {
  ptr_string_list_c lines;
  ms_cluster_utl_c worker(lines);
  const bool result = f(worker);
  _take(lines);
  return result;
}

bool ms_cluster_c::is_cluster() { return ms_cluster_utl_c::is_cluster(); }
bool ms_cluster_c::is_cluster_running() { return ms_cluster_utl_c::is_cluster_running(); }

bool ms_cluster_c::is_group_ready(const char* ip, std::string* group) {
  ms_cluster_monitor_c* monitor = _monitor.load();
  return monitor && monitor->is_group_ready(ip, group);
}

bool ms_cluster_c::is_resource_ip(const char* resource) {
  std::string type;
  return _with_worker(
      [&](ms_cluster_utl_c& w) { return w.get_resource_type(resource, &type) == ms_cluster_utl_c::res_ip_address; });
}

bool ms_cluster_c::get_group_list(std::vector<std::string>* groups) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.get_group_list(groups, true); });
}

bool ms_cluster_c::get_group_name_by_ip(const char* ip, std::string* group) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.get_group_name_by_ip(ip, group); });
}

bool ms_cluster_c::get_online_disk_roots(const char* group, std::vector<std::string>* roots) {
  ZKTR_ENTRY("ms_cluster_c::get_online_disk_roots");
  return _with_worker([&](ms_cluster_utl_c& w) {
    std::vector<std::string> names;
    if (!w.get_group_res_list(group, &names)) return false;
    for (const auto& n : names) {
      std::string type, node, owner;
      if (w.get_resource_type(n.c_str(), &type) != ms_cluster_utl_c::res_physical_disk) continue;
      if (!w.is_resource_online(n.c_str(), &node, &owner)) continue;
      w.get_disk_list(n.c_str(), roots);
    }
    return true;
  });
}

bool ms_cluster_c::get_res_prop_list(const char* group, int kind, std::vector<std::string>* values) {
  return _with_worker([&](ms_cluster_utl_c& w) {
    // The group of an address, else of a network name.
    std::string name;
    in6_addr any{};
    if (group && (::inet_pton(AF_INET, group, &any) == 1 || ::inet_pton(AF_INET6, group, &any) == 1)) {
      if (!w.get_group_name_by_ip(group, &name)) return false;
    } else {
      std::string resource, node;
      plat::clus::HRESOURCE r = w._find_network_name(group, &resource);
      if (!r) return false;
      plat::clus::CloseClusterResource(r);
      w.is_resource_online(resource.c_str(), &node, &name);
      if (name.empty()) return false;
    }
    return w.get_res_prop_list(name.c_str(), kind, values);
  });
}

bool ms_cluster_c::get_res_prop_list2(const char* ip, int type_index, cluster_share_list_i* shares, bool* all_read) {
  ZKTR_ENTRY("ms_cluster_c::get_res_prop_list2");
  return _with_worker([&](ms_cluster_utl_c& w) {
    std::string group;
    if (!w.get_group_name_by_ip(ip, &group)) return false;
    return w.get_res_prop_list2(ip, group.c_str(), type_index, shares, all_read);
  });
}

bool ms_cluster_c::get_network_name_by_ip(const char* ip, std::vector<std::string>* names) {
  ZKTR_ENTRY("ms_cluster_c::get_network_name_by_ip");
  return _with_worker([&](ms_cluster_utl_c& w) {
    std::string group;
    if (!w.get_group_name_by_ip(ip, &group)) {
      ZKTR_PRINT(TR_ERROR, "Failed to open group with ip %s", ip ? ip : "");
      return false;
    }
    std::vector<std::string> resources;
    if (!w.get_group_res_list(group.c_str(), &resources)) return false;
    for (const auto& r : resources) {
      std::string type;
      if (w.get_resource_type(r.c_str(), &type) != ms_cluster_utl_c::res_network_name) continue;
      std::vector<std::string> addresses;
      w.get_res_deps_list(r.c_str(), &addresses, true, ms_cluster_utl_c::res_ip_address);
      bool depends = false;
      for (const auto& a : addresses) depends = depends || ::strcasecmp(a.c_str(), ip) == 0;
      if (!depends) continue;
      std::string name;
      w.get_res_property(r.c_str(), ms_cluster_utl_c::res_network_name, nullptr, &name);
      names->push_back(name);
      break;
    }
    return true;
  });
}

bool ms_cluster_c::get_first_network_name_by_ip(const char* ip, std::string* name) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.get_first_network_name_by_ip(ip, name); });
}

bool ms_cluster_c::check_network_name_by_ip(const char* ip, const char* name) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.check_network_name_by_ip(ip, name); });
}

bool ms_cluster_c::get_offline_resources(const char* group, std::vector<std::string>* names) {
  return _with_worker([&](ms_cluster_utl_c& w) {
    std::vector<std::string> nodes;
    if (!w.get_node_list(&nodes) || nodes.empty()) return false;
    const ms_cluster_info_group_c g(group ? group : "", nodes.front(), w);
    for (const auto& r : g.resources) {
      std::string node, owner_group;
      if (!w.is_resource_online(r->name.c_str(), &node, &owner_group)) names->push_back(r->name);
    }
    return true;
  });
}

bool ms_cluster_c::is_resource_online(const char* resource) {
  std::string node, group;
  return _with_worker([&](ms_cluster_utl_c& w) { return w.is_resource_online(resource, &node, &group); });
}

bool ms_cluster_c::is_db_online(const char* ip, int db_type) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.is_db_online(ip, db_type); });
}

bool ms_cluster_c::is_db_online_by_name(const char* network_name) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.is_db_online_by_name(network_name); });
}

bool ms_cluster_c::get_db_instance_name(const char* ip, int db_type, std::string* instance) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.get_db_instance_name(ip, db_type, instance); });
}

bool ms_cluster_c::is_group_online(const char* group) {
  std::string owner;
  return _with_worker([&](ms_cluster_utl_c& w) { return w.is_group_online(group, &owner); });
}

bool ms_cluster_c::remove_resource(const char* resource) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.remove_resource(resource); });
}

bool ms_cluster_c::takeover_network(bool* changed, const char* ip, bool up, const char* new_name) {
  return _with_worker([&](ms_cluster_utl_c& w) {
    const bool ok = w.takeover_network(ip, up, new_name);
    _name_changed = w.name_changed();
    if (changed) *changed = _name_changed;
    return ok;
  });
}

bool ms_cluster_c::takeover_rest(const char* ip, bool up, bool assured_recovery) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.takeover_rest(ip, up, assured_recovery); });
}

bool ms_cluster_c::online_offline_resources(const char* ip, int kind) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.online_offline_resources(ip, kind); });
}

bool ms_cluster_c::online_offline_resources(const char* ip) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.online_offline_resources(ip); });
}

bool ms_cluster_c::set_auto_DNS_registration(const char* ip, bool flag) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.set_auto_DNS_registration(ip, flag); });
}

bool ms_cluster_c::get_ip_list_of_other_nodes(node_addresses_t* nodes) {
  return _with_worker([&](ms_cluster_utl_c& w) { return w.get_ip_list_of_other_nodes(nodes); });
}

// ---- the error lines
// ----------------------------------------------------------------

bool ms_cluster_c::_not_offered(const char* what) {
  _add_error(std::string("The cluster facade does not offer ") + what);
  return false;
}

void ms_cluster_c::_add_error(std::string line) {
  std::lock_guard<std::mutex> l(_errors_lock);
  if (_errors.size() < error_lines)
    _errors.push_back(std::move(line));
  else
    ++_dropped;
}

void ms_cluster_c::_take(ptr_string_list_c& lines) {
  const uint64_t n = lines.num();
  lines.first();
  for (uint64_t i = 0; i < n; ++i, lines.next()) _add_error(lines.get_current_name());
}

std::vector<std::string> ms_cluster_c::take_errors() {
  std::lock_guard<std::mutex> l(_errors_lock);
  std::vector<std::string> out(_errors.begin(), _errors.end());
  if (_dropped) out.push_back(std::to_string(_dropped) + " more cluster error lines were dropped");
  _errors.clear();
  _dropped = 0;
  return out;
}

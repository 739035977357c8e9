#include "ms_cluster/ms_cluster_util_ex.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "authentication/ad_util.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/cluster.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/string_list.h"

namespace clus = plat::clus;

namespace {

// Handles closed on every way out.
struct cluster_h {
  clus::HCLUSTER h = nullptr;
  ~cluster_h() {
    if (h) clus::CloseCluster(h);
  }
};
struct group_h {
  clus::HGROUP h = nullptr;
  ~group_h() {
    if (h) clus::CloseClusterGroup(h);
  }
};
struct resource_h {
  clus::HRESOURCE h = nullptr;
  resource_h() = default;
  explicit resource_h(clus::HRESOURCE r) : h(r) {}
  resource_h(resource_h&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  resource_h(const resource_h&) = delete;
  resource_h& operator=(const resource_h&) = delete;
  ~resource_h() {
    if (h) clus::CloseClusterResource(h);
  }
};

std::u16string wide(const std::string& s) { return plat::utf8_to_utf16(s); }

// A Network Name resource in the group, "Name" set and depending on ip; null
// with the failing step's error as the last error (the half-made one deleted).
clus::HRESOURCE create_network_name(clus::HGROUP group, const std::string& resource, const std::string& name,
                                    clus::HRESOURCE ip) {
  clus::HRESOURCE r = clus::CreateClusterResource(group, wide(resource).c_str(), u"Network Name", 0);
  if (!r) return nullptr;
  const std::string list = clus::property_list({{u"Name", wide(name)}});
  uint32_t err = clus::ClusterResourceControl(r, nullptr, clus::CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                              static_cast<uint32_t>(list.size()), nullptr, 0, nullptr);
  if (err == plat::ERROR_SUCCESS && ip) err = clus::AddClusterResourceDependency(r, ip);
  if (err == plat::ERROR_SUCCESS) return r;
  clus::DeleteClusterResource(r);
  clus::CloseClusterResource(r);
  plat::set_last_error(err);
  return nullptr;
}

struct dependency_s {
  std::string resource, provider;
};

// The group's file servers that depend on a Network Name of either name lose
// that dependency; removed receives each (file server, name resource) pair.
bool remove_dependencies(const char* group, const char* old_name, const char* new_name,
                         std::vector<dependency_s>* removed) {
  ZKTR_ENTRY("ms_cluster_util_ex_c::remove_res_dependencies");
  cluster_h c;
  c.h = clus::OpenCluster(nullptr);
  if (!c.h) {
    ZKTR_PRINT(TR_ERROR, "open local cluster resource failed 0x%08x.\n", plat::last_error());
    return false;
  }
  group_h g;
  g.h = clus::OpenClusterGroup(c.h, wide(group ? group : "").c_str());
  std::vector<std::string> contained;
  if (!g.h || !ms_cluster_utl_c::group_resources(g.h, &contained)) {
    ZKTR_PRINT(TR_ERROR, "open local cluster resource enum failed 0x%08x.\n", plat::last_error());
    return false;
  }
  for (const auto& name : contained) {
    resource_h fs(clus::OpenClusterResource(c.h, wide(name).c_str()));
    std::string type;
    if (!fs.h || !ms_cluster_utl_c::resource_type(fs.h, &type) || ::strcasecmp(type.c_str(), "File Server") != 0)
      continue;
    std::vector<std::string> deps;
    if (!ms_cluster_utl_c::resource_links(fs.h, clus::CLUSTER_RESOURCE_ENUM_DEPENDS, &deps)) continue;
    for (const auto& dep : deps) {
      ZKTR_PRINT(TR_DEBUG, "\tthe resource %s depends on %s.\n", name.c_str(), dep.c_str());
      resource_h d(clus::OpenClusterResource(c.h, wide(dep).c_str()));
      std::string dep_type, value;
      if (!d.h || !ms_cluster_utl_c::resource_type(d.h, &dep_type) || dep_type != "Network Name" ||
          !ms_cluster_utl_c::private_property(d.h, "Name", &value))
        continue;
      if (::strcasecmp(value.c_str(), old_name) != 0 && ::strcasecmp(value.c_str(), new_name) != 0) continue;
      if (clus::RemoveClusterResourceDependency(fs.h, d.h) != plat::ERROR_SUCCESS) return false;
      removed->push_back({name, dep});
      ZKTR_PRINT(TR_DEBUG, "\tthe resource %s depends on %s and %s=%s.\n", name.c_str(), dep.c_str(), "Name",
                 value.c_str());
    }
  }
  return true;
}

// Puts dependencies back as they were; what cannot be is traced.
void restore_dependencies(clus::HCLUSTER c, const std::vector<dependency_s>& deps) {
  ZKTR_ENTRY("ms_cluster_util_ex_c::restore_dependencies");
  for (const auto& d : deps) {
    resource_h r(clus::OpenClusterResource(c, wide(d.resource).c_str()));
    resource_h on(clus::OpenClusterResource(c, wide(d.provider).c_str()));
    const uint32_t err = r.h && on.h ? clus::AddClusterResourceDependency(r.h, on.h) : plat::last_error();
    if (err != plat::ERROR_SUCCESS && err != plat::ERROR_DEPENDENCY_ALREADY_EXISTS)
      ZKTR_PRINT(TR_ERROR, "restore the dependency of %s on %s failed 0x%08x.\n", d.resource.c_str(),
                 d.provider.c_str(), err);
  }
}

}  // namespace

bool ms_cluster_util_ex_c::is_computer_clustered_trustee(const char* computer) {
  ZKTR_ENTRY("ms_cluster_util_ex_c::is_computer_clustered_trustee");
  std::string cluster;
  {
    cluster_h c;
    c.h = clus::OpenCluster(nullptr);
    if (!c.h) {
      ZKTR_PRINT(TR_ERROR, "open local cluster failed 0x%08x.\n", plat::last_error());
      return false;
    }
    char16_t name[260];
    uint32_t chars = 260;
    const uint32_t err = clus::GetClusterInformation(c.h, name, &chars);
    if (err != plat::ERROR_SUCCESS) {
      ZKTR_PRINT(TR_ERROR, "get local cluster info failed 0x%08x.\n", err);
      return false;
    }
    cluster = plat::utf16_to_utf8(name);
  }
  bool trustee = false;
  if (!is_computer_clustered_by_ad(computer, cluster.c_str(), &trustee)) {
    ZKTR_PRINT(TR_ERROR, "can't found %s account in coumputer %s ad object.\n", cluster.c_str(),
               computer ? computer : "");
    return false;
  }
  ZKTR_PRINT(TR_DEBUG, "%s account in coumputer %s ad object is clustered boolean:%d.\n", cluster.c_str(), computer,
             trustee ? 1 : 0);
  return trustee;
}

bool ms_cluster_util_ex_c::is_computer_clustered_by_ad(const char* computer, const char* cluster, bool* trustee) {
  ZKTR_ENTRY("ms_cluster_util_ex_c::is_computer_clustered_by_ad");
  if (!computer || !*computer || !cluster || !*cluster) {
    ZKTR_PRINT(TR_ERROR, "invalid computer name or cluster name.\n");
    return false;
  }
  if (trustee) *trustee = false;
  const std::string account_name = std::string(cluster) + "$";
  ad_util_c ad;
  ad.init();
  ad_util_c::object_t nc, account;
  utl_stream_c err;
  const ad_util_c::hresult_t hr = ad.attach_to_DomainNamingContext(&nc, err, nullptr);
  if (hr < 0) {
    ZKTR_PRINT(TR_ERROR, "attach to DomainNamingContext failed 0x%08x.\n", static_cast<uint32_t>(hr));
    return false;
  }
  bool found = false;
  if (!ad.find_computer_account(computer, nc, &account, err, &found, nullptr) || !found) {
    ZKTR_PRINT(TR_ERROR, "find computer account in ad failed 0x%08x found %d.\n", plat::last_error(), found ? 1 : 0);
    return false;
  }
  bool is_trustee = false;
  const ad_util_c::hresult_t check = ad_util_c::is_account_trustee_by_sid(account, account_name.c_str(), &is_trustee);
  if (check < 0) {
    ZKTR_PRINT(TR_ERROR, "execute search security in ad failed 0x%08x found %d.\n", static_cast<uint32_t>(check),
               is_trustee ? 1 : 0);
    is_trustee = false;
  }
  if (trustee) *trustee = is_trustee;
  return true;
}

bool ms_cluster_util_ex_c::remove_res_dependencies(const char* group, const char* old_name, const char* new_name,
                                                   ptr_string_list_c& resources) {
  std::vector<dependency_s> removed;
  const bool ok = remove_dependencies(group, old_name ? old_name : "", new_name ? new_name : "", &removed);
  for (const auto& d : removed) resources.append(d.resource.c_str(), string_list_c::marker);
  return ok;
}

bool ms_cluster_util_ex_c::add_res_dependencies(const char* network_name, ptr_string_list_c& resources) {
  ZKTR_ENTRY("ms_cluster_util_ex_c::add_res_dependencies");
  const uint64_t n = resources.num();
  if (n == 0) return true;
  cluster_h c;
  c.h = clus::OpenCluster(nullptr);
  if (!c.h) {
    ZKTR_PRINT(TR_ERROR, "open local cluster failed 0x%08x.\n", plat::last_error());
    return false;
  }
  resource_h name(clus::OpenClusterResource(c.h, wide(network_name ? network_name : "").c_str()));
  if (!name.h) {
    ZKTR_PRINT(TR_ERROR, "open local cluster res %s failed 0x%08x.\n", network_name ? network_name : "",
               plat::last_error());
    return false;
  }
  resources.first();
  for (uint64_t i = 0; i < n; ++i, resources.next()) {
    const char* res_name = resources.get_current_name();
    resource_h r(clus::OpenClusterResource(c.h, wide(res_name ? res_name : "").c_str()));
    if (!r.h) {
      ZKTR_PRINT(TR_DEBUG, "open cluster resource %s failed.\n", res_name ? res_name : "");
      continue;
    }
    const uint32_t err = clus::AddClusterResourceDependency(r.h, name.h);
    ZKTR_PRINT(TR_DEBUG, "add cluster resource dependency %s ret %d.\n", res_name, static_cast<int>(err));
    if (err != plat::ERROR_SUCCESS) return false;
  }
  return true;
}

bool ms_cluster_util_ex_c::recreate_network_name_resource(ptr_string_list_c& messages, const char* address,
                                                          const char* old_name, const char* new_name) {
  ZKTR_ENTRY("ms_cluster_util_ex_c::recreate_network_name_resource");
  if (!old_name || !*old_name || !new_name || !*new_name) {
    ZKTR_PRINT(TR_ERROR, "reconstruct network name has invalid parameters.\n");
    return false;
  }
  cluster_h c;
  c.h = clus::OpenCluster(nullptr);
  if (!c.h) {
    ZKTR_PRINT(TR_ERROR, "open local cluster failed 0x%08x.\n", plat::last_error());
    return false;
  }
  ms_cluster_utl_c clu(messages);
  resource_h ip(clu._open_resource(address));
  if (!ip.h) {
    ZKTR_PRINT(TR_ERROR, "open network resource %s failed .\n", address ? address : "");
    return false;
  }
  char16_t group_w[256] = {};
  uint32_t group_chars = 256;
  clus::GetClusterResourceState(ip.h, nullptr, nullptr, group_w, &group_chars);
  const std::string group = plat::utf16_to_utf8(group_w);
  if (group.empty()) return false;
  resource_h old_res(clu._find_resource(group.c_str(), ms_cluster_utl_c::res_network_name, old_name));
  if (!old_res.h) {
    ZKTR_PRINT(TR_ERROR, "open network name resource %s failed.\n", old_name);
    return false;
  }
  group_h g;
  g.h = clus::OpenClusterGroup(c.h, wide(group).c_str());

  // What is needed to put the old resource back should the replacement fail.
  std::string old_resource, old_value;
  ms_cluster_utl_c::resource_name(old_res.h, &old_resource);
  std::vector<std::string> old_depends;
  ms_cluster_utl_c::resource_links(old_res.h, clus::CLUSTER_RESOURCE_ENUM_DEPENDS, &old_depends);
  ms_cluster_utl_c::private_property(old_res.h, "Name", &old_value);
  const bool was_online =
      clus::GetClusterResourceState(old_res.h, nullptr, nullptr, nullptr, nullptr) == clus::resource_online;

  clu._online_offline_resource(old_res.h, false, true);
  std::vector<dependency_s> moved;
  auto give_back = [&](bool deleted) {
    // The old resource exists again with its name, its dependencies and its
    // dependents, as before the replacement began.
    if (deleted) {
      resource_h again(create_network_name(g.h, old_resource, old_value, nullptr));
      if (!again.h) {
        ZKTR_PRINT(TR_ERROR, "re-create the old network name %s resource failed 0x%08x.\n", old_resource.c_str(),
                   plat::last_error());
        return false;
      }
    }
    std::vector<dependency_s> back;
    for (const auto& d : old_depends) back.push_back({old_resource, d});
    for (const auto& d : moved) back.push_back({d.resource, d.provider});
    restore_dependencies(c.h, back);
    if (was_online) {
      resource_h r(clus::OpenClusterResource(c.h, wide(old_resource).c_str()));
      if (r.h) clu._online_offline_resource(r.h, true, true);
    }
    return false;
  };
  if (!remove_dependencies(group.c_str(), old_name, new_name, &moved)) return give_back(false);
  uint32_t err = clus::RemoveClusterResourceDependency(old_res.h, ip.h);
  if (err != plat::ERROR_SUCCESS) {
    ZKTR_PRINT(TR_ERROR, "remove the nic resource dependent by network name %s failed 0x%08x.\n", old_name, err);
    return give_back(false);
  }
  err = clus::DeleteClusterResource(old_res.h);
  if (err != plat::ERROR_SUCCESS) {
    ZKTR_PRINT(TR_ERROR, "delete the old network name %s resource failed 0x%08x.\n", old_name, err);
    return give_back(false);
  }
  resource_h fresh(create_network_name(g.h, new_name, new_name, ip.h));
  if (!fresh.h) {
    ZKTR_PRINT(TR_ERROR, "ClusDocEx_ResCreateNetworkName %s failed 0x%08x.\n", new_name, plat::last_error());
    return give_back(true);
  }
  // A file server that depended on both names is moved once: a second
  // dependency on the one new resource would fail the whole replacement.
  ptr_string_list_c servers;
  std::vector<std::string> once;
  for (const auto& d : moved)
    if (std::find(once.begin(), once.end(), d.resource) == once.end()) once.push_back(d.resource);
  for (const auto& name : once) servers.append(name.c_str(), string_list_c::marker);
  if (!add_res_dependencies(new_name, servers)) {
    ZKTR_PRINT(TR_ERROR, "add %s dependent list failed.\n", new_name);
    // The new resource goes again, with what was added to it, so the old
    // one can take its place.
    std::vector<std::string> dependents;
    ms_cluster_utl_c::resource_links(fresh.h, clus::CLUSTER_RESOURCE_ENUM_PROVIDES, &dependents);
    for (const auto& d : dependents) {
      resource_h r(clus::OpenClusterResource(c.h, wide(d).c_str()));
      if (r.h) clus::RemoveClusterResourceDependency(r.h, fresh.h);
    }
    clus::RemoveClusterResourceDependency(fresh.h, ip.h);
    err = clus::DeleteClusterResource(fresh.h);
    if (err != plat::ERROR_SUCCESS) {
      ZKTR_PRINT(TR_ERROR, "delete the new network name %s resource failed 0x%08x.\n", new_name, err);
      return false;
    }
    return give_back(true);
  }
  return true;
}

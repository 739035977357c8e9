// The cluster side of clustered shares: the resource that carries a share,
// its private properties in the "File Share" and "File Server" forms, the
// scoped share of a network name, and the common properties and checkpoints
// copied as Base64.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "cluster_walk.h"
#include "ms_cluster/ms_cluster_utl.h"
#include "platform/registry.h"
#include "platform/shares.h"
#include "tlog/zktr.h"
#include "utl/digest.h"
#include "utl/file_manipulation.h"
#include "utl/stream.h"
#include "utl/sys_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace clus = plat::clus;
using namespace ms_cluster_walk_n;

namespace {

// The control codes of a property kind; false for a kind not known.
bool share_property_codes(const char* kind, uint32_t* get, uint32_t* set) {
  struct row_s {
    const char* kind;
    uint32_t get, set;
  } static const rows[] = {
      {"Common", clus::CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES, clus::CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES},
      {"Private", clus::CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, clus::CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES},
      {"Crypt", clus::CLUSCTL_RESOURCE_GET_CRYPTO_CHECKPOINTS, clus::CLUSCTL_RESOURCE_ADD_CRYPTO_CHECKPOINT},
      {"Registry", clus::CLUSCTL_RESOURCE_GET_REGISTRY_CHECKPOINTS, clus::CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT},
  };
  for (const row_s& r : rows)
    if (kind && strcasecmp(kind, r.kind) == 0) {
      *get = r.get;
      *set = r.set;
      return true;
    }
  return false;
}

clus::prop_s share_text_prop(const char16_t* name, const char* text) {
  return {name, false, plat::utf8_to_utf16(text ? text : "")};
}
clus::prop_s share_dword_prop(const char16_t* name, uint32_t value) { return {name, true, {}, value}; }

std::string share_reg_sz(const char* text) {
  std::string bytes;
  plat::append_utf16le(bytes, plat::utf8_to_utf16(text ? text : ""));
  bytes.append(2, '\0');
  return bytes;
}

std::string share_reg_dword(uint32_t v) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return bytes;
}

// The share's path, its directory made with its parents first.
std::string share_cluster_path(const char* path) {
  const std::string p = path ? path : "";
  if (!p.empty()) file_manipulation_n::create_directory(p.c_str(), false, false);
  return p;
}

}  // namespace

clus::HRESOURCE ms_cluster_utl_c::create_share_resource(const char* group, const char* resource, int kind) {
  ZKTR_ENTRY("ms_cluster_utl_c::create_share_resource");
  if (!fits(group) || !fits(resource) || (kind != res_file_share && kind != res_file_server)) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    _on_cluster_error(std::string("Refused to create the share resource of group ") + (group ? group : ""));
    return nullptr;
  }
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    _on_cluster_error("Cannot connect to the cluster");
    return nullptr;
  }
  group_t g(clus::OpenClusterGroup(c.h, wide(group).c_str()));
  if (!g) {
    ZKTR_PRINT(TR_LOG, "Cannot open group %s", group);
    return nullptr;
  }
  std::string name = resource;
  if (resource_t existing{clus::OpenClusterResource(c.h, wide(resource).c_str())}) {
    char16_t owner[walk_chars] = {};
    uint32_t chars = walk_chars;
    clus::GetClusterResourceState(existing.h, nullptr, nullptr, owner, &chars);
    const std::string owner_group = owner[0] && chars < walk_chars ? plat::utf16_to_utf8(owner) : std::string();
    if (!owner_group.empty() && owner_group == group) {
      ZKTR_PRINT(TR_LOG, "File Share with path %s already exists in group %s", resource, group);
      return existing.release();
    }
    if (owner_group.empty())
      ZKTR_PRINT(TR_DEBUG, "......add share res on replica, could not get grp name\n");
    else
      ZKTR_PRINT(TR_DEBUG, "......add share res on replica, resource exist, but not same grp\n");
    name += "_zk";
    if (!fits(name.c_str())) {
      plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
      _on_cluster_error("Refused to create the share resource " + name);
      return nullptr;
    }
  }
  clus::HRESOURCE r =
      clus::CreateClusterResource(g.h, wide(name.c_str()).c_str(), wide(type_name(kind)).c_str(), 0);
  if (!r) ZKTR_PRINT(TR_LOG, "Failed to create resource %s in group %s", name.c_str(), group);
  return r;
}

bool ms_cluster_utl_c::get_share_private_properties(clus::HRESOURCE r, std::string* resource, std::string* share,
                                                    std::string* path, std::string* remark,
                                                    uint32_t* hide_sub_dir_shares, uint32_t* is_dfs_root,
                                                    uint32_t* max_users, uint32_t* share_sub_dirs,
                                                    std::string* security) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_share_private_properties");
  std::string n;
  if (resource_name(r, &n)) *resource += n;
  std::string list;
  if (!control_bytes(resource_control(r), clus::CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, &list)) return true;
  const auto size = static_cast<uint32_t>(list.size());
  for (auto [name, out] : {std::pair{u"ShareName", share}, std::pair{u"Path", path}, std::pair{u"Remark", remark}}) {
    std::u16string v;
    if (clus::ResUtilFindSzProperty(list.data(), size, name, &v) == plat::ERROR_SUCCESS)
      *out += plat::utf16_to_utf8(v);
  }
  if (list.empty()) return true;
  for (auto [name, out] : {std::pair{u"MaxUsers", max_users}, std::pair{u"ShareSubDirs", share_sub_dirs},
                           std::pair{u"HideSubDirShares", hide_sub_dir_shares}, std::pair{u"IsDfsRoot", is_dfs_root}})
    clus::ResUtilFindDwordProperty(list.data(), size, name, out);
  clus::ResUtilFindBinaryProperty(list.data(), size, u"Security", security);
  return true;
}

bool ms_cluster_utl_c::set_share_private_properties(clus::HRESOURCE r, const char* share, const char* path,
                                                    const char* remark, uint32_t hide_sub_dir_shares,
                                                    uint32_t is_dfs_root, uint32_t max_users,
                                                    uint32_t share_sub_dirs, const void* sd, uint32_t sd_length) {
  ZKTR_ENTRY("ms_cluster_utl_c::set_share_private_properties");
  const std::string p = share_cluster_path(path);
  const clus::prop_s security{u"Security", false, {}, 0, true,
                              sd && sd_length ? std::string(static_cast<const char*>(sd), sd_length) : std::string()};
  // The list is as long as what it holds.
  const std::string list = clus::typed_property_list(
      {share_text_prop(u"ShareName", share), share_text_prop(u"Path", p.c_str()), share_text_prop(u"Remark", remark),
       security, share_dword_prop(u"ShareSubDirs", share_sub_dirs),
       share_dword_prop(u"HideSubDirShares", hide_sub_dir_shares), share_dword_prop(u"IsDfsRoot", is_dfs_root),
       share_dword_prop(u"MaxUsers", max_users)});
  uint32_t returned = 0;
  const uint32_t e = clus::ClusterResourceControl(r, nullptr, clus::CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES,
                                                  list.data(), static_cast<uint32_t>(list.size()), nullptr, 0,
                                                  &returned);
  plat::set_last_error(e);
  return e == plat::ERROR_SUCCESS;
}

bool ms_cluster_utl_c::set_share_private_properties(clus::HRESOURCE r, const char* share, const char* path,
                                                    const char* remark, uint32_t max_users, uint32_t share_flags,
                                                    const void* sd, uint32_t sd_length) {
  ZKTR_ENTRY("ms_cluster_utl_c::set_share_private_properties");
  const std::string p = share_cluster_path(path);
  if (!fits(share)) {
    plat::set_last_error(plat::ERROR_INVALID_PARAMETER);
    return false;
  }
  clus::HCLUSKEY key = clus::GetClusterResourceKey(r, plat::KEY_READ | plat::KEY_WRITE);
  if (!key) {
    ZKTR_PRINT(TR_ERROR, "Failed to get resource Key.Error:%d", plat::last_error());
    return false;
  }
  clus::HCLUSKEY params = nullptr, sub = nullptr;
  uint32_t e = clus::ClusterRegOpenKey(key, u"Parameters", plat::KEY_WRITE, &params);
  if (e) {
    ZKTR_PRINT(TR_ERROR, "Failed to get parameters Key.Error:%d", e);
  } else if ((e = clus::ClusterRegCreateKey(params, wide(share).c_str(), 0, plat::KEY_WRITE, nullptr, &sub,
                                            nullptr))) {
    ZKTR_PRINT(TR_ERROR, "Failed to create the key(%s).Error:%d", share, e);
  } else {
    const std::string values[][2] = {{"ShareName", share_reg_sz(share)},      {"Path", share_reg_sz(p.c_str())},
                                     {"Remark", share_reg_sz(remark)},        {"MaxUsers", share_reg_dword(max_users)},
                                     {"ShareFlags", share_reg_dword(share_flags)}};
    const uint32_t types[] = {plat::REG_SZ, plat::REG_SZ, plat::REG_SZ, plat::REG_DWORD, plat::REG_DWORD};
    for (size_t i = 0; i < 5 && !e; ++i)
      e = clus::ClusterRegSetValue(sub, wide(values[i][0].c_str()).c_str(), types[i], values[i][1].data(),
                                   static_cast<uint32_t>(values[i][1].size()));
    if (!e) e = clus::ClusterRegSetValue(sub, u"Security Descriptor", plat::REG_BINARY, sd, sd ? sd_length : 0);
  }
  if (sub) clus::ClusterRegCloseKey(sub);
  if (params) clus::ClusterRegCloseKey(params);
  clus::ClusterRegCloseKey(key);
  plat::set_last_error(e);
  return e == plat::ERROR_SUCCESS;
}

bool ms_cluster_utl_c::set_share_private_properties_on_win2012(const char* network_name, const char* share,
                                                               const char* path, const char* remark,
                                                               uint32_t max_users, uint32_t share_flags,
                                                               const void* sd, uint32_t sd_length,
                                                               bool new_resource) {
  ZKTR_ENTRY("ms_cluster_utl_c::set_share_private_properties_on_win2012");
  plat::share_s s;
  s.name = share ? share : "";
  s.server = network_name ? network_name : "";
  s.path = path ? path : "";
  for (char& c : s.path)
    if (c == '\\') c = '/';  // the share table keeps engine paths
  s.remark = remark ? remark : "";
  s.max_users = static_cast<int32_t>(max_users);
  if (sd && sd_length) {
    security_descriptor_c d;
    if (d.set_values(sd, plat::DACL_SECURITY_INFORMATION)) {
      utl_stream_c text;
      d.save_to_ascii(text);
      s.descriptor = text.c_str() ? text.c_str() : "";
    }
  }
  const uint32_t added = plat::share_add(s);
  ZKTR_PRINT(TR_DEBUG,
             "Add (newly created? %d), share for cluster,the server name is %s,the share name is %s, the path is "
             "%s,the share premission is %d,return val is %u",
             new_resource ? 1 : 0, s.server.c_str(), s.name.c_str(), s.path.c_str(), static_cast<int>(share_flags),
             added);
  // Continuous availability alone, whatever flags the share had on the master.
  plat::share_s now;
  uint32_t set = plat::share_get(s.name, &now, s.server);
  if (set == 0) {
    now.flags = 0x4000;
    set = plat::share_set(now);
  }
  ZKTR_PRINT(TR_DEBUG, "Set the share continuous availability result is %d", static_cast<int>(set));
  return added == 0;
}

bool ms_cluster_utl_c::get_share_properties(clus::HRESOURCE r, const char* kind, utl_stream_c& out) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_share_properties");
  uint32_t get = 0, set = 0;
  if (!share_property_codes(kind, &get, &set)) {
    _on_cluster_error(std::string("Unknown property type ") + (kind ? kind : ""));
    return false;
  }
  std::string bytes;
  if (control_bytes(resource_control(r), get, &bytes) && !bytes.empty())
    base64_encode_block(bytes.data(), bytes.size(), out);
  return true;
}

bool ms_cluster_utl_c::set_share_properties(clus::HRESOURCE r, const char* kind, const char* base64) {
  ZKTR_ENTRY("ms_cluster_utl_c::set_share_properties");
  uint32_t get = 0, set = 0;
  if (!share_property_codes(kind, &get, &set)) {
    _on_cluster_error(std::string("Unknown property type ") + (kind ? kind : ""));
    return false;
  }
  utl_stream_c text;
  text << (base64 ? base64 : "");
  // Sized from what the text can hold.
  size_t length = base64_c::decoded_size_max(std::strlen(base64 ? base64 : ""));
  std::vector<char> bytes(length + 1);
  uint32_t e = base64_c::decode(text, bytes.data(), &length) ? plat::ERROR_SUCCESS : plat::ERROR_INVALID_DATA;
  if (!e) {
    uint32_t returned = 0;
    e = clus::ClusterResourceControl(r, nullptr, set, bytes.data(), static_cast<uint32_t>(length), nullptr, 0,
                                     &returned);
  }
  plat::set_last_error(e);
  if (e) {
    char line[256];
    std::snprintf(line, sizeof line, "Failed to set %s properties to resource, error: %d", kind,
                  static_cast<int>(e));
    _on_cluster_error(line);
    return false;
  }
  return true;
}

clus::HRESOURCE ms_cluster_utl_c::get_dependable_res(const char* group, const char* address) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_dependable_res");
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "open local cluster failed 0x%08x.\n", plat::last_error());
    return nullptr;
  }
  group_t g(fits(group) ? clus::OpenClusterGroup(c.h, wide(group).c_str()) : nullptr);
  std::vector<std::string> names;
  if (!g || !group_resources(g.h, &names)) {
    ZKTR_PRINT(TR_ERROR, "open _open_group_enum failed 0x%08x.\n", plat::last_error());
    return nullptr;
  }
  for (const auto& n : names) {
    resource_t r(clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()));
    std::string type;
    if (!r || !resource_type(r.h, &type) || strcasecmp(type.c_str(), type_name(res_network_name)) != 0) continue;
    std::vector<std::string> addresses;
    get_res_deps_list(n.c_str(), &addresses, true, res_ip_address);
    for (const auto& a : addresses)
      if (address && strcasecmp(a.c_str(), address) == 0) return r.release();
  }
  return nullptr;
}

clus::HRESOURCE ms_cluster_utl_c::_find_disk_resource(const char* group, char letter) {
  ZKTR_ENTRY("ms_cluster_utl_c::_find_disk_resource");
  cluster_t c(clus::OpenCluster(nullptr));
  group_t g(c && fits(group) ? clus::OpenClusterGroup(c.h, wide(group).c_str()) : nullptr);
  std::vector<std::string> names;
  if (!g || !group_resources(g.h, &names)) return nullptr;
  const char want = static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  for (const auto& n : names) {
    resource_t r(clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()));
    std::string type;
    std::vector<std::string> roots;
    if (!r || !resource_type(r.h, &type) || !_is_disk_resource(type) || !get_disk_list(r.h, &roots)) continue;
    for (const auto& root : roots)
      if (!root.empty() && (root[0] == want || root[0] == want - 'A' + 'a')) return r.release();
  }
  return nullptr;
}

xml_item_c* ms_cluster_utl_c::_resource_dependencies_to_xml(clus::HRESOURCE r, const xml_item_c* item) {
  ZKTR_ENTRY("ms_cluster_utl_c::_resource_dependencies_to_xml");
  const char* scenario_ip = item ? item->attribute_text("scenario_ip") : nullptr;
  if (!scenario_ip) {
    ZKTR_PRINT(TR_ERROR, "No scenario_ip to list the dependencies for");
    return nullptr;
  }
  cluster_t c(clus::OpenCluster(nullptr));
  if (!c) {
    ZKTR_PRINT(TR_ERROR, "Cannot open cluster");
    return nullptr;
  }
  clus::HRESENUM e = r ? clus::ClusterResourceOpenEnum(r, clus::CLUSTER_RESOURCE_ENUM_DEPENDS) : nullptr;
  if (!e) {
    ZKTR_PRINT(TR_ERROR, "Cannot enum dependencies error: %d\n", plat::last_error());
    return nullptr;
  }
  const auto deps = walk(e, clus::ClusterResourceEnum, [&](uint32_t chars) {
    ZKTR_PRINT(TR_ERROR, "ClusterResourceEnum error. It requires %d bytes of memory (%d)\n", chars * 2,
               plat::ERROR_MORE_DATA);
  });
  clus::ClusterResourceCloseEnum(e);
  xml_item_c* list = nullptr;
  for (const auto& d : deps) {
    resource_t dep(clus::OpenClusterResource(c.h, wide(d.c_str()).c_str()));
    std::string type;
    if (dep) resource_type(dep.h, &type);
    auto* one = new xml_item_c("Dependency");
    one->set_attribute("type", type.c_str());
    one->set_attribute("name", d.c_str());
    std::string value;
    if (dep && type == type_name(res_ip_address)) {
      private_property(dep.h, "Address", &value);
      one->set_attribute("scenario", value == scenario_ip ? "true" : "false");
      one->set_attribute("Address", value.c_str());
    } else if (dep && type == type_name(res_file_share)) {
      private_property(dep.h, "Path", &value);
      one->set_attribute("path", value.c_str());
    }
    if (!list) list = new xml_item_c("Dependencies");
    xml_tree_attach(one, list);
  }
  return list;
}

bool ms_cluster_utl_c::get_res_prop_list2(const char* address, const char* group, int type_index,
                                          cluster_share_list_i* shares, bool* all_read) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_res_prop_list2");
  ZKTR_PRINT(TR_DEBUG, "............get_res_prop_list2\n");
  if (type_index == res_file_server) ZKTR_PRINT(TR_DEBUG, "Get window2008 cluster's share folder information.\n");
  if (!shares || !all_read || (type_index != res_file_share && type_index != res_file_server)) return false;
  std::vector<std::string> names;
  if (!group_walk(group, &names, [&](uint32_t chars) {
        _on_cluster_error("ClusterGroupEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory");
      })) {
    _on_cluster_error(std::string("Error returned from ClusterGroupOpenEnum for group ") + (group ? group : ""));
    return false;
  }
  const bool before_2012 = sys_info_n::os_ver() < sys_info_data_c::os_2012;
  // From 2012 on the shares are the network name's, whatever resource
  // carries them: listed once, not once per matching resource.
  bool listed = false;
  cluster_t c(clus::OpenCluster(nullptr));
  for (const auto& n : names) {
    resource_t r(c ? clus::OpenClusterResource(c.h, wide(n.c_str()).c_str()) : nullptr);
    if (!r) {
      _on_cluster_error("Error returned from OpenClusterResource for " + n);
      continue;
    }
    std::string t;
    if (!resource_type(r.h, &t) || t != type_name(type_index)) continue;
    if (before_2012) {
      if (type_index == res_file_server) {
        // The first index that reads nothing ends the shares of the resource.
        for (uint32_t i = 0; i < max_shares_of_resource && shares->add_by_registry(address, r.h, i, all_read); ++i) {
        }
      } else if (!shares->add_by_handle(address, r.h)) {
        *all_read = false;
      }
      continue;
    }
    if (listed) continue;
    listed = true;
    std::string server;
    std::vector<std::string> found;
    uint32_t err = plat::ERROR_NOT_FOUND;
    if (get_first_network_name_by_ip(address, &server)) err = plat::share_enum(&found, server);
    if (err != 0) {
      ZKTR_PRINT(TR_DEBUG, "new debug: NetShareEnum return value %d, getlasterror(): %d, servername is %s",
                 static_cast<int>(err), static_cast<int>(plat::last_error()), server.c_str());
      *all_read = false;
      continue;
    }
    for (const auto& share : found) shares->add_by_name(address, wide(share.c_str()).c_str());
  }
  return true;
}

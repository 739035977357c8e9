#include "ms_cluster/ms_cluster_utl.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/string_list.h"

namespace clus = plat::clus;

namespace {

struct res_kind_s {
  const char* type;
  const char* property;
};
const res_kind_s kKinds[] = {
    {"IP Address", "Address"}, {"Network Name", "Name"}, {"File Server", "Path"}, {"Physical Disk", "DiskSignature"}};

bool same_text(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The names an enumeration hands out; entries too long for a name are
// skipped as the API reports them.
template <typename E, typename Next>
std::vector<std::string> enum_names(E e, Next next) {
  std::vector<std::string> out;
  for (uint32_t i = 0;; ++i) {
    char16_t name[260];
    uint32_t chars = 260, type = 0;
    const uint32_t err = next(e, i, &type, name, &chars);
    if (err == plat::ERROR_MORE_DATA) continue;
    if (err != plat::ERROR_SUCCESS) break;
    out.push_back(plat::utf16_to_utf8(name));
  }
  return out;
}

}  // namespace

const char* ms_cluster_utl_c::type_name(int index) {
  return index >= 0 && index < 4 ? kKinds[index].type : nullptr;
}

const char* ms_cluster_utl_c::name_property(int index) {
  return index >= 0 && index < 4 ? kKinds[index].property : nullptr;
}

void ms_cluster_utl_c::_record(const std::string& text) { _messages.append(text.c_str(), string_list_c::marker); }

namespace {
bool text_control(clus::HRESOURCE r, uint32_t code, std::string* out) {
  char16_t buf[1040] = {};
  uint32_t returned = 0;
  if (clus::ClusterResourceControl(r, nullptr, code, nullptr, 0, buf, sizeof buf - sizeof(char16_t), &returned) !=
      plat::ERROR_SUCCESS)
    return false;
  *out = plat::utf16_to_utf8(buf);
  return true;
}
}  // namespace

bool ms_cluster_utl_c::group_resources(clus::HGROUP g, std::vector<std::string>* names) {
  clus::HGROUPENUM e = clus::ClusterGroupOpenEnum(g, clus::CLUSTER_GROUP_ENUM_CONTAINS);
  if (!e) return false;
  *names = enum_names(e, clus::ClusterGroupEnum);
  clus::ClusterGroupCloseEnum(e);
  return true;
}

bool ms_cluster_utl_c::resource_links(clus::HRESOURCE r, uint32_t kind, std::vector<std::string>* names) {
  clus::HRESENUM e = clus::ClusterResourceOpenEnum(r, kind);
  if (!e) return false;
  *names = enum_names(e, clus::ClusterResourceEnum);
  clus::ClusterResourceCloseEnum(e);
  return true;
}

bool ms_cluster_utl_c::resource_name(clus::HRESOURCE r, std::string* name) {
  return text_control(r, clus::CLUSCTL_RESOURCE_GET_NAME, name);
}

bool ms_cluster_utl_c::resource_type(clus::HRESOURCE r, std::string* type) {
  return text_control(r, clus::CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, type);
}

bool ms_cluster_utl_c::private_property(clus::HRESOURCE r, const char* name, std::string* value) {
  value->clear();
  std::vector<char> buf(4096);
  uint32_t returned = 0;
  uint32_t err = clus::ClusterResourceControl(r, nullptr, clus::CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                              buf.data(), static_cast<uint32_t>(buf.size()), &returned);
  if (err == plat::ERROR_MORE_DATA && returned <= 1u << 20) {
    buf.resize(returned);
    err = clus::ClusterResourceControl(r, nullptr, clus::CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                       buf.data(), static_cast<uint32_t>(buf.size()), &returned);
  }
  if (err != plat::ERROR_SUCCESS) return false;
  std::vector<std::pair<std::u16string, std::u16string>> values;
  if (!clus::parse_property_list(std::string_view(buf.data(), returned), &values)) return false;
  for (const auto& v : values)
    if (same_text(plat::utf16_to_utf8(v.first), name)) {
      *value = plat::utf16_to_utf8(v.second);
      break;
    }
  return true;
}

clus::HRESOURCE ms_cluster_utl_c::_find(const char* group, int type_index, const char* value) {
  const char* type = type_name(type_index);
  if (!type || !value) return nullptr;
  clus::HCLUSTER c = clus::OpenCluster(nullptr);
  if (!c) return nullptr;
  std::vector<std::string> names;
  if (group) {
    clus::HGROUP g = clus::OpenClusterGroup(c, plat::utf8_to_utf16(group).c_str());
    if (g) {
      group_resources(g, &names);
      clus::CloseClusterGroup(g);
    }
  } else {
    clus::HCLUSENUM e = clus::ClusterOpenEnum(c, clus::CLUSTER_ENUM_RESOURCE);
    if (e) names = enum_names(e, clus::ClusterEnum), clus::ClusterCloseEnum(e);
  }
  clus::HRESOURCE found = nullptr;
  for (const auto& n : names) {
    clus::HRESOURCE r = clus::OpenClusterResource(c, plat::utf8_to_utf16(n).c_str());
    if (!r) continue;
    std::string t, v;
    if (resource_type(r, &t) && same_text(t, type) && private_property(r, name_property(type_index), &v) &&
        same_text(v, value)) {
      found = r;
      break;
    }
    clus::CloseClusterResource(r);
  }
  clus::CloseCluster(c);
  return found;
}

clus::HRESOURCE ms_cluster_utl_c::_open_resource(const char* address) {
  ZKTR_ENTRY("ms_cluster_utl_c::_open_resource");
  clus::HRESOURCE r = _find(nullptr, res_ip_address, address);
  if (!r) {
    char text[512];
    std::snprintf(text, sizeof text, "Cannot find resource %s with value %s in cluster groups", type_name(res_ip_address),
                  address ? address : "");
    _record(text);
  }
  return r;
}

clus::HRESOURCE ms_cluster_utl_c::_find_resource(const char* group, int type_index, const char* value) {
  ZKTR_ENTRY("ms_cluster_utl_c::_find_resource");
  if (!group || !*group) return nullptr;
  return _find(group, type_index, value);
}

bool ms_cluster_utl_c::_online_offline_resource(clus::HRESOURCE resource, bool online, bool wait) {
  ZKTR_ENTRY("ms_cluster_utl_c::_online_offline_resource");
  if (!resource) return false;
  const uint32_t err = online ? clus::OnlineClusterResource(resource) : clus::OfflineClusterResource(resource);
  if (err != plat::ERROR_SUCCESS && err != plat::ERROR_IO_PENDING) {
    char text[256];
    std::snprintf(text, sizeof text, "Cannot bring cluster resource %s, error 0x%08x", online ? "online" : "offline",
                  err);
    _record(text);
    return false;
  }
  if (err == plat::ERROR_SUCCESS || !wait) return true;
  const uint32_t target = online ? clus::resource_online : clus::resource_offline;
  const int64_t until = plat::clock().mono_ms() + wait_limit_ms;
  while (true) {
    const uint32_t state = clus::GetClusterResourceState(resource, nullptr, nullptr, nullptr, nullptr);
    if (state == target) return true;
    if (state != clus::resource_online_pending && state != clus::resource_offline_pending) break;
    if (plat::clock().mono_ms() >= until) break;
    plat::sleep_for_ms(50);
  }
  _record(online ? "Cluster resource did not come online" : "Cluster resource did not go offline");
  return false;
}

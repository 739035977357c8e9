#include "ms_cluster/ms_cluster_utl.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cluster_walk.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "platform/win_error.h"
#include "tlog/zktr.h"
#include "utl/program_dirs.h"
#include "utl/string_list.h"

namespace clus = plat::clus;
using namespace ms_cluster_walk_n;

namespace {

struct cluster_res_kind_s {
  const char* type;
  const char* property;
};
const cluster_res_kind_s kClusterKinds[] = {{"Physical Disk", "MountVolumeInfo"}, {"IP Address", "Address"},
                                            {"Network Name", "Name"},           {"File Share", "ShareName"},
                                            {"Generic Application", "CommandLine"}, {"Generic Service", nullptr},
                                            {"File Server", nullptr}};

// The cluster opened under the computer's NetBIOS name.
clus::HCLUSTER open_local_cluster() {
  std::string computer;
  if (!plat::get_computer_name_ex(plat::ComputerNameNetBIOS, &computer)) return nullptr;
  return clus::OpenCluster(plat::utf8_to_utf16(computer).c_str());
}

std::string version_text(uint32_t major, uint32_t minor, uint32_t build) {
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d build %d", static_cast<int>(major & 0xFFFF),
                static_cast<int>(minor & 0xFFFF), static_cast<int>(build & 0xFFFF));
  return text;
}

}  // namespace

const char* ms_cluster_utl_c::type_name(int index) {
  return index >= 0 && index < 7 ? kClusterKinds[index].type : nullptr;
}

const char* ms_cluster_utl_c::name_property(int index) {
  return index >= 0 && index < 7 ? kClusterKinds[index].property : nullptr;
}

void ms_cluster_utl_c::_on_cluster_error(const std::string& text) {
  // One line holds at most 1023 characters.
  const std::string line = ("Cluster Error " + std::to_string(plat::last_error()) + ": " + text).substr(0, 1023);
  _messages.append(line.c_str(), string_list_c::marker);
}

plat::clus::HCLUSTER ms_cluster_utl_c::_open_cluster() {
  clus::HCLUSTER h = open_local_cluster();
  if (!h) _on_cluster_error("Cannot connect to the cluster");
  return h;
}

bool ms_cluster_utl_c::group_resources(clus::HGROUP g, std::vector<std::string>* names) {
  clus::HGROUPENUM e = clus::ClusterGroupOpenEnum(g, clus::CLUSTER_GROUP_ENUM_CONTAINS);
  if (!e) return false;
  *names = walk(e, clus::ClusterGroupEnum);
  clus::ClusterGroupCloseEnum(e);
  return true;
}

bool ms_cluster_utl_c::resource_links(clus::HRESOURCE r, uint32_t kind, std::vector<std::string>* names) {
  clus::HRESENUM e = clus::ClusterResourceOpenEnum(r, kind);
  if (!e) return false;
  *names = walk(e, clus::ClusterResourceEnum);
  clus::ClusterResourceCloseEnum(e);
  return true;
}

namespace {
bool cluster_text_control(clus::HRESOURCE r, uint32_t code, std::string* out) {
  std::string bytes;
  if (!control_bytes(resource_control(r), code, &bytes) || bytes.size() % 2) return false;
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), bytes.size());
  *out = plat::utf16_to_utf8(text.substr(0, text.find(u'\0')));
  return true;
}
}  // namespace

bool ms_cluster_utl_c::resource_name(clus::HRESOURCE r, std::string* name) {
  return cluster_text_control(r, clus::CLUSCTL_RESOURCE_GET_NAME, name);
}

bool ms_cluster_utl_c::resource_type(clus::HRESOURCE r, std::string* type) {
  return cluster_text_control(r, clus::CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, type);
}

bool ms_cluster_utl_c::private_property(clus::HRESOURCE r, const char* name, std::string* value) {
  value->clear();
  std::string bytes;
  if (!control_bytes(resource_control(r), clus::CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, &bytes)) return false;
  std::u16string v;
  const uint32_t e = clus::ResUtilFindSzProperty(bytes.data(), static_cast<uint32_t>(bytes.size()),
                                                 wide(name).c_str(), &v);
  if (e == plat::ERROR_SUCCESS) *value = plat::utf16_to_utf8(v);
  return e == plat::ERROR_SUCCESS || e == plat::ERROR_FILE_NOT_FOUND;
}

// ---- access ----------------------------------------------------------------

bool ms_cluster_utl_c::is_cluster() {
  if (utl_n::is_disk_run_mode()) return false;
  plat::scm::service_config_s config;
  return plat::scm::query_service_config("ClusSvc", &config) && config.start_type == plat::scm::SERVICE_AUTO_START;
}

bool ms_cluster_utl_c::is_cluster_running() {
  if (utl_n::is_disk_run_mode()) return false;
  cluster_t c(open_local_cluster());
  return static_cast<bool>(c);
}

bool ms_cluster_utl_c::get_cluster_info(std::string* name, std::string* version) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_cluster_info");
  cluster_t c(_open_cluster());
  if (!c) return false;
  char16_t buf[walk_chars];
  uint32_t chars = walk_chars;
  clus::cluster_version_s v;
  if (clus::GetClusterInformation(c.h, buf, &chars, &v) == plat::ERROR_SUCCESS) {
    *name += plat::utf16_to_utf8(buf);
    *version += version_text(v.major, v.minor, v.build);
  }
  return true;
}

const char* ms_cluster_utl_c::role_text(uint32_t role) {
  switch (role) {
    case 1: return "Used to carry internal cluster communication";
    case 2: return "Used to connect client systems to the cluster";
    case 3: return "Used to connect client systems and for internal cluster communication";
    default: return "None";
  }
}

bool ms_cluster_utl_c::get_cluster_network_list(std::vector<std::string>* names) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_cluster_network_list");
  cluster_t c(_open_cluster());
  if (!c) return false;
  clus::HCLUSENUM e = clus::ClusterOpenEnum(c.h, clus::CLUSTER_ENUM_NETWORK);
  if (!e) {
    _on_cluster_error("ClusterOpenEnum for CLUSTER_ENUM_NETWORK; error: " + std::to_string(plat::last_error()));
    return false;
  }
  for (auto& n : walk(e, clus::ClusterEnum, [&](uint32_t chars) {
         ZKTR_PRINT(TR_ERROR, "ClusterEnum error. It requires %d bytes of memory (%d)\n", chars * 2,
                    plat::ERROR_MORE_DATA);
       }))
    names->push_back(std::move(n));
  clus::ClusterCloseEnum(e);
  return true;
}

bool ms_cluster_utl_c::get_cluster_network_info(const char* network, std::string* description, std::string* address,
                                                std::string* mask, std::string* role) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_cluster_network_info");
  cluster_t c(_open_cluster());
  if (!c) return false;
  network_t n(fits(network) ? clus::OpenClusterNetwork(c.h, wide(network).c_str()) : nullptr);
  if (!n) {
    _on_cluster_error(std::string("Cluster Info Error: Cannot open network ") + (network ? network : "") +
                      "; error:" + std::to_string(plat::last_error()));
    return false;
  }
  auto control = [&](uint32_t code, void* out, uint32_t size, uint32_t* returned) {
    return clus::ClusterNetworkControl(n.h, nullptr, code, nullptr, 0, out, size, returned);
  };
  std::string v;
  if (sz_property(control, clus::CLUSCTL_NETWORK_GET_COMMON_PROPERTIES, u"Description", &v)) *description += v;
  if (sz_property(control, clus::CLUSCTL_NETWORK_GET_RO_COMMON_PROPERTIES, u"Address", &v)) *address += v;
  if (sz_property(control, clus::CLUSCTL_NETWORK_GET_RO_COMMON_PROPERTIES, u"AddressMask", &v)) *mask += v;
  uint32_t r = 0;
  *role += role_text(dword_property(control, clus::CLUSCTL_NETWORK_GET_COMMON_PROPERTIES, u"Role", &r) ? r : 0);
  return true;
}

bool ms_cluster_utl_c::get_cluster_nic_list(const char* network, std::vector<std::string>* names) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_cluster_nic_list");
  cluster_t c(_open_cluster());
  if (!c) return false;
  network_t n(fits(network) ? clus::OpenClusterNetwork(c.h, wide(network).c_str()) : nullptr);
  if (!n) {
    _on_cluster_error(std::string("Cluster Info Error: Cannot open network ") + (network ? network : "") +
                      "; error: " + std::to_string(plat::last_error()));
    return false;
  }
  clus::HNETWORKENUM e = clus::ClusterNetworkOpenEnum(n.h, clus::CLUSTER_NETWORK_ENUM_NETINTERFACES);
  if (!e) {
    _on_cluster_error("ClusterNetworkOpenEnum for CLUSTER_NETWORK_ENUM_NETINTERFACES; error: " +
                      std::to_string(plat::last_error()));
    return false;
  }
  for (auto& name : walk(e, clus::ClusterNetworkEnum, [&](uint32_t chars) {
         ZKTR_PRINT(TR_ERROR, "ClusterNetworkEnum error. It requeres %d bytes of memory (%d)\n", chars * 2,
                    plat::ERROR_MORE_DATA);
       }))
    names->push_back(std::move(name));
  clus::ClusterNetworkCloseEnum(e);
  return true;
}

bool ms_cluster_utl_c::get_cluster_nic_info(const char* nic, std::string* network, std::string* address,
                                            std::string* description, std::string* adapter) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_cluster_nic_info");
  cluster_t c(_open_cluster());
  if (!c) return false;
  nic_t n(fits(nic) ? clus::OpenClusterNetInterface(c.h, wide(nic).c_str()) : nullptr);
  if (!n) {
    _on_cluster_error(std::string("Cluster Info Error: Cannot open NIC ") + (nic ? nic : "") + "; error: " +
                      std::to_string(plat::last_error()));
    return false;
  }
  auto control = [&](uint32_t code, void* out, uint32_t size, uint32_t* returned) {
    return clus::ClusterNetInterfaceControl(n.h, nullptr, code, nullptr, 0, out, size, returned);
  };
  const uint32_t ro = clus::CLUSCTL_NETINTERFACE_GET_RO_COMMON_PROPERTIES;
  std::string v;
  if (sz_property(control, ro, u"Adapter", &v)) *adapter += v;
  if (sz_property(control, ro, u"Address", &v)) *address += v;
  if (sz_property(control, ro, u"Network", &v)) *network += v;
  if (sz_property(control, clus::CLUSCTL_NETINTERFACE_GET_COMMON_PROPERTIES, u"Description", &v)) *description += v;
  return true;
}

bool ms_cluster_utl_c::get_node_list(std::vector<std::string>* names) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_node_list");
  cluster_t c(_open_cluster());
  if (!c) return false;
  clus::HCLUSENUM e = clus::ClusterOpenEnum(c.h, clus::CLUSTER_ENUM_NODE);
  if (!e) {
    ZKTR_PRINT(TR_ERROR, "ClusterOpenEnum for CLUSTER_ENUM_NODE error (%d)\n", plat::last_error());
    return false;
  }
  for (auto& n : walk(e, clus::ClusterEnum, [&](uint32_t chars) {
         ZKTR_PRINT(TR_ERROR, "ClusterEnum error. It requires %d bytes of memory (%d)\n", chars * 2,
                    plat::ERROR_MORE_DATA);
       }))
    names->push_back(std::move(n));
  clus::ClusterCloseEnum(e);
  return true;
}

bool ms_cluster_utl_c::get_node_info(const char* node, std::string* description, std::string* version) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_node_info");
  cluster_t c(_open_cluster());
  if (!c) return false;
  node_t n(fits(node) ? clus::OpenClusterNode(c.h, wide(node).c_str()) : nullptr);
  if (!n) {
    _on_cluster_error(std::string("Cannot open node ") + (node ? node : "") + "; error: " +
                      std::to_string(plat::last_error()));
    return false;
  }
  auto control = [&](uint32_t code, void* out, uint32_t size, uint32_t* returned) {
    return clus::ClusterNodeControl(n.h, nullptr, code, nullptr, 0, out, size, returned);
  };
  std::string v;
  if (sz_property(control, clus::CLUSCTL_NODE_GET_COMMON_PROPERTIES, u"Description", &v)) *description += v;
  uint32_t major = 0, minor = 0, build = 0;
  const uint32_t ro = clus::CLUSCTL_NODE_GET_RO_COMMON_PROPERTIES;
  dword_property(control, ro, u"MajorVersion", &major);
  dword_property(control, ro, u"MinorVersion", &minor);
  dword_property(control, ro, u"BuildNumber", &build);
  *version += version_text(major, minor, build);
  return true;
}

bool ms_cluster_utl_c::get_node_nics(const char* node, std::vector<std::string>* names) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_node_nics");
  cluster_t c(_open_cluster());
  if (!c) return false;
  node_t n(fits(node) ? clus::OpenClusterNode(c.h, wide(node).c_str()) : nullptr);
  if (!n) {
    _on_cluster_error(std::string("Cannot open node ") + (node ? node : "") + "; error: " +
                      std::to_string(plat::last_error()));
    return false;
  }
  clus::HNODEENUM e = clus::ClusterNodeOpenEnum(n.h, clus::CLUSTER_NODE_ENUM_NETINTERFACES);
  if (!e) {
    _on_cluster_error("Failed to enum node nics; error: " + std::to_string(plat::last_error()));
    return false;
  }
  for (auto& name : walk(e, clus::ClusterNodeEnum, [&](uint32_t chars) {
         _on_cluster_error("ClusterNodeEnum error. It requires " + std::to_string(chars * 2) + " bytes of memory (" +
                           std::to_string(plat::ERROR_MORE_DATA) + ")");
       }))
    names->push_back(std::move(name));
  clus::ClusterNodeCloseEnum(e);
  return true;
}

bool ms_cluster_utl_c::get_ip_list_of_other_nodes(node_addresses_t* nodes) {
  ZKTR_ENTRY("ms_cluster_utl_c::get_ip_list_of_other_nodes");
  std::string here;
  if (!plat::get_computer_name_ex(plat::ComputerNameDnsHostname, &here)) {
    _on_cluster_error("net_info_c::get_computer_name error");
    return false;
  }
  cluster_t c(_open_cluster());
  if (!c) return false;
  clus::HCLUSENUM e = clus::ClusterOpenEnum(c.h, clus::CLUSTER_ENUM_NETINTERFACE);
  if (!e) {
    _on_cluster_error("ClusterOpenEnum for CLUSTER_ENUM_NETINTERFACE error");
    return false;
  }
  const auto names = walk(e, clus::ClusterEnum, [&](uint32_t chars) {
    _on_cluster_error("ClusterEnum error. It requeres " + std::to_string(chars * 2) + " bytes of memory");
  });
  clus::ClusterCloseEnum(e);
  for (const auto& name : names) {
    nic_t n(clus::OpenClusterNetInterface(c.h, wide(name.c_str()).c_str()));
    if (!n || clus::GetClusterNetInterfaceState(n.h) != clus::netinterface_up) continue;
    auto control = [&](uint32_t code, void* out, uint32_t size, uint32_t* returned) {
      return clus::ClusterNetInterfaceControl(n.h, nullptr, code, nullptr, 0, out, size, returned);
    };
    std::string address, node;
    const uint32_t ro = clus::CLUSCTL_NETINTERFACE_GET_RO_COMMON_PROPERTIES;
    if (!sz_property(control, ro, u"Address", &address) || !sz_property(control, ro, u"Node", &node)) continue;
    if (::strcasecmp(node.c_str(), here.c_str()) == 0) continue;
    auto it = nodes->begin();
    while (it != nodes->end() && it->first != node) ++it;
    if (it == nodes->end()) it = nodes->insert(nodes->end(), {node, {}});
    it->second.push_back(address);
  }
  return true;
}

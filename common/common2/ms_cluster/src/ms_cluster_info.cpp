#include "ms_cluster/ms_cluster_info.h"

#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

#include "ms_cluster/ms_cluster_utl.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/string_list.h"

namespace {

bool info_same(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

bool info_contains(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return true;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (::strncasecmp(hay.c_str() + i, needle.c_str(), needle.size()) == 0) return true;
  return false;
}

void info_write(FILE_c* file, const std::string& text) {
  if (file && file->is_open()) file->fprintf("%s", text.c_str());
}

}  // namespace

// ---- reading from the cluster ---------------------------------------------

ms_cluster_info_nic_c::ms_cluster_info_nic_c(const std::string& nic, ms_cluster_utl_c& clu) : name(nic) {
  clu.get_cluster_nic_info(nic.c_str(), &network, &address, &description, &adapter);
}

ms_cluster_info_network_c::ms_cluster_info_network_c(const std::string& network, ms_cluster_utl_c& clu) : name(network) {
  clu.get_cluster_network_info(network.c_str(), &description, &address, &address_mask, &role);
}

void ms_cluster_info_network_c::read_nics(ms_cluster_utl_c& clu) {
  std::vector<std::string> names;
  clu.get_cluster_nic_list(name.c_str(), &names);
  for (const auto& n : names) nics.push_back(std::make_unique<ms_cluster_info_nic_c>(n, clu));
}

ms_cluster_info_resource_c::ms_cluster_info_resource_c(const std::string& resource, ms_cluster_utl_c& clu)
    : name(resource) {
  const int kind = clu.get_resource_type(resource.c_str(), &type);
  const char* r = resource.c_str();
  switch (kind) {
    case ms_cluster_utl_c::res_physical_disk: {
      std::vector<std::string> roots;
      clu.get_disk_list(r, &roots);
      for (const auto& root : roots) value += root;
      break;
    }
    case ms_cluster_utl_c::res_ip_address:
    case ms_cluster_utl_c::res_generic_application:
      clu.get_res_property(r, kind, nullptr, &value);
      break;
    case ms_cluster_utl_c::res_network_name:
      clu.get_res_property(r, kind, nullptr, &network_name);
      break;
    case ms_cluster_utl_c::res_file_share: {
      std::string share, path;
      clu.get_res_property(r, kind, "ShareName", &share);
      clu.get_res_property(r, kind, "Path", &path);
      if (!share.empty() && !path.empty()) {
        properties.push_back(std::make_unique<ms_cluster_info_property_c>("Path", path));
        properties.push_back(std::make_unique<ms_cluster_info_property_c>("ShareName", share));
        value = path;
      }
      break;
    }
    case ms_cluster_utl_c::res_generic_service:
    case ms_cluster_utl_c::res_file_server:
      break;
    default:
      return;  // a type of no row keeps its name and type text only
  }
  std::string node, group;
  online = clu.is_resource_online(r, &node, &group) ? "true" : "false";
}

void ms_cluster_info_resource_c::read_dependencies(ms_cluster_utl_c& clu) {
  std::vector<std::string> names;
  clu.get_res_deps_list(name.c_str(), &names, false, 8);
  for (const auto& n : names) dependencies.push_back(std::make_unique<ms_cluster_info_resource_c>(n, clu));
}

ms_cluster_info_group_c::ms_cluster_info_group_c(const std::string& group, const std::string& owner, ms_cluster_utl_c& clu)
    : name(group), group_owner_node(owner) {
  std::vector<std::string> names;
  clu.get_group_res_list(group.c_str(), &names);
  for (const auto& n : names) resources.push_back(std::make_unique<ms_cluster_info_resource_c>(n, clu));
}

ms_cluster_info_node_c::ms_cluster_info_node_c(const std::string& node, ms_cluster_utl_c& clu) : name(node) {
  clu.get_node_info(node.c_str(), &description, &os_version);
  std::vector<std::string> all;
  clu.get_group_list(&all, false);
  for (const auto& g : all) {
    std::string owner;
    clu.is_group_online(g.c_str(), &owner);
    if (!owner.empty() && info_same(owner, node)) groups.push_back(std::make_unique<ms_cluster_info_group_c>(g, owner, clu));
  }
  std::vector<std::string> nic_names;
  clu.get_node_nics(node.c_str(), &nic_names);
  for (const auto& n : nic_names) nics.push_back(std::make_unique<ms_cluster_info_nic_c>(n, clu));
}

ms_cluster_info_c::ms_cluster_info_c() { init(); }

void ms_cluster_info_c::init() {
  ZKTR_ENTRY("ms_cluster_info_c::init");
  _clean();
  // The reading's own errors: nothing of them goes further.
  ptr_string_list_c errors;
  ms_cluster_utl_c clu(errors);
  clu.get_cluster_info(&name, &version);
  std::vector<std::string> node_names, network_names;
  clu.get_node_list(&node_names);
  for (const auto& n : node_names) nodes.push_back(std::make_unique<ms_cluster_info_node_c>(n, clu));
  clu.get_cluster_network_list(&network_names);
  for (const auto& n : network_names) networks.push_back(std::make_unique<ms_cluster_info_network_c>(n, clu));
  _make_network_names_list();
}

void ms_cluster_info_c::_clean() {
  _network_names.clear();
  name.clear();
  version.clear();
  nodes.clear();
  networks.clear();
}

void ms_cluster_info_c::_make_network_names_list() {
  _network_names.clear();
  for (const auto& n : nodes)
    for (const auto& g : n->groups)
      for (const auto& r : g->resources)
        if (!r->network_name.empty()) _network_names.push_back(r.get());
}

// ---- queries ------------------------------------------------------------------

bool ms_cluster_info_c::get_network_names(std::vector<std::string>* out) const {
  for (const auto* r : _network_names) out->push_back(r->network_name);
  return true;
}

ms_cluster_info_group_c* ms_cluster_info_c::find_group(const std::string& text) const {
  for (const auto& n : nodes)
    for (const auto& g : n->groups)
      if (g->find_resource_by_value(text)) return g.get();
  return nullptr;
}

bool ms_cluster_info_resource_c::is_disk() const { return ms_cluster_utl_c::_is_disk_resource(type); }

const ms_cluster_info_property_c* ms_cluster_info_resource_c::find_property(const std::string& property) const {
  for (const auto& p : properties)
    if (p->name == property) return p.get();
  return nullptr;
}

ms_cluster_info_resource_c* ms_cluster_info_group_c::find_resource(const std::string& resource_type,
                                                                   const char* resource_name) const {
  for (const auto& r : resources)
    if (r->type == resource_type && (!resource_name || r->name == resource_name)) return r.get();
  return nullptr;
}

ms_cluster_info_resource_c* ms_cluster_info_group_c::find_resource_by_value(const std::string& text) const {
  for (const auto& r : resources) {
    if (info_same(r->type, "IP Address") && info_same(r->value, text)) return r.get();
    if (r->is_disk() && info_contains(r->value, text)) return r.get();
  }
  return nullptr;
}

bool ms_cluster_info_group_c::get_resources(const std::string& resource_type,
                                            std::vector<ms_cluster_info_resource_c*>* out) const {
  bool any = false;
  for (const auto& r : resources)
    if (r->type == resource_type) {
      out->push_back(r.get());
      any = true;
    }
  return any;
}

bool ms_cluster_info_group_c::find_drive_by_value(char letter) const {
  const std::string drive{letter, ':'};
  for (const auto& r : resources)
    if (r->is_disk() && info_contains(r->value, drive)) return true;
  return false;
}

void ms_cluster_info_group_c::get_group_disk_values(std::vector<std::string>* out) const {
  for (const auto& r : resources)
    if (r->is_disk()) out->push_back(r->value);
}

// ---- the text print of the parts (no line ends of their own) ----------------------

void ms_cluster_info_property_c::print(FILE_c* file) const {
  std::string text;
  if (!name.empty()) text += " Name [" + name + "]";
  if (!value.empty()) text += " Value [" + value + "]";
  info_write(file, text);
}

void ms_cluster_info_nic_c::print(FILE_c* file) const {
  info_write(file, "\tNIC : " + name + "Description : " + description + "Address : " + address + "Adapter : " + adapter +
                       "Network : " + network);
}

void ms_cluster_info_network_c::print(FILE_c* file) const {
  info_write(file, "Network : " + name + "Description : " + description + "Address : " + address +
                       "AddressMask : " + address_mask + "Role : " + role);
  for (const auto& n : nics) n->print(file);
}

void ms_cluster_info_resource_c::print(FILE_c* file) const {
  // Built whole, however long: no fixed line buffer cuts it.
  std::string line = type + " : Name [" + name + "]";
  const std::string& shown = value.empty() ? network_name : value;
  if (!shown.empty()) line += " Value [" + shown + "]";
  if (!online.empty()) line += " Online [" + online + "]";
  if (!dependencies.empty()) {
    line += " Depend on";
    for (const auto& d : dependencies) line += " [" + d->name + "]";
  }
  if (!properties.empty()) {
    line += " Properties";
    for (const auto& p : properties) line += " Name [" + p->name + "] Value [" + p->value + "]";
  }
  info_write(file, line);
}

void ms_cluster_info_group_c::print(FILE_c* file) const {
  info_write(file, "\tGroup : " + name);
  for (const auto& r : resources) r->print(file);
}

void ms_cluster_info_node_c::print(FILE_c* file) const {
  info_write(file, "\tNode : " + name + "\tDescription : " + description + "OS Version : " + os_version);
  for (const auto& g : groups) g->print(file);
  for (const auto& n : nics) n->print(file);
}

// The cluster description as XML: "cluster_configuration" and its subtree,
// written with every list element present, read back tolerating missing
// parts (any element inside a list element is a member).
#include <memory>
#include <string>

#include "ms_cluster/ms_cluster_info.h"
#include "tlog/zktr.h"
#include "utl/file.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

xml_item_c* cluster_xml_child(xml_item_c* parent, const char* name) {
  auto* item = new xml_item_c(name);
  generic_links_n::link_before(item, parent, nullptr);
  return item;
}

// Written also when empty.
void cluster_xml_put(xml_item_c* item, const char* name, const std::string& text) {
  item->set_attribute(name, text.c_str());
}
// Written only when not empty.
void cluster_xml_put_some(xml_item_c* item, const char* name, const std::string& text) {
  if (!text.empty()) item->set_attribute(name, text.c_str());
}

std::string cluster_xml_get(const xml_item_c* item, const char* name) {
  const char* t = item->attribute_text(name);
  return t ? t : "";
}

// Depth-first, pre-order, the element itself first.
const xml_item_c* cluster_xml_find(const xml_item_c* item, const char* name) {
  if (!item) return nullptr;
  if (item->name_equals(name)) return item;
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item())
    if (const xml_item_c* found = cluster_xml_find(c, name)) return found;
  return nullptr;
}

// Every child of the list element found at or below item, read as T.
template <class T>
void cluster_xml_members(const xml_item_c* item, const char* list, std::vector<std::unique_ptr<T>>* out) {
  const xml_item_c* l = cluster_xml_find(item, list);
  if (!l) return;
  for (const xml_item_c* c = l->first_child_item(); c; c = c->next_sibling_item()) {
    auto member = std::make_unique<T>();
    if (member->read_from_xml(c)) out->push_back(std::move(member));
  }
}

}  // namespace

// ---- writing ------------------------------------------------------------------

void ms_cluster_info_property_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* e = cluster_xml_child(parent, "resource_property");
  cluster_xml_put_some(e, "name", name);
  cluster_xml_put_some(e, "value", value);
}

void ms_cluster_info_nic_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* e = cluster_xml_child(parent, "cluster_NIC");
  cluster_xml_put(e, "name", name);
  cluster_xml_put(e, "adapter", adapter);
  cluster_xml_put(e, "address", address);
  cluster_xml_put(e, "description", description);
  cluster_xml_put(e, "network", network);
}

void ms_cluster_info_network_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* e = cluster_xml_child(parent, "cluster_network");
  cluster_xml_put(e, "name", name);
  cluster_xml_put(e, "address", address);
  cluster_xml_put(e, "address_mask", address_mask);
  cluster_xml_put(e, "description", description);
  cluster_xml_put(e, "role", role);
  xml_item_c* list = cluster_xml_child(e, "network_nics_list");
  for (const auto& n : nics) n->save_to_xml(list);
}

void ms_cluster_info_resource_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* e = cluster_xml_child(parent, "cluster_resource");
  cluster_xml_put(e, "name", name);
  cluster_xml_put(e, "type", type);
  cluster_xml_put_some(e, "online", online);
  cluster_xml_put_some(e, "value", value);
  cluster_xml_put_some(e, "network_name", network_name);
  xml_item_c* deps = cluster_xml_child(e, "depend_on_list");
  for (const auto& d : dependencies) d->save_to_xml(deps);
  if (properties.empty()) return;
  xml_item_c* props = cluster_xml_child(e, "property_list");
  for (const auto& p : properties) p->save_to_xml(props);
}

void ms_cluster_info_group_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* e = cluster_xml_child(parent, "cluster_group");
  cluster_xml_put(e, "name", name);
  cluster_xml_put(e, "group_owner_node", group_owner_node);
  xml_item_c* list = cluster_xml_child(e, "resource_list");
  for (const auto& r : resources) r->save_to_xml(list);
}

void ms_cluster_info_node_c::save_to_xml(xml_item_c* parent) const {
  xml_item_c* e = cluster_xml_child(parent, "cluster_node");
  cluster_xml_put(e, "name", name);
  cluster_xml_put(e, "description", description);
  cluster_xml_put(e, "os_version", os_version);
  xml_item_c* groups_list = cluster_xml_child(e, "groups_list");
  for (const auto& g : groups) g->save_to_xml(groups_list);
  xml_item_c* nics_list = cluster_xml_child(e, "nics_list");
  for (const auto& n : nics) n->save_to_xml(nics_list);
}

void ms_cluster_info_c::save_to_xml(xml_item_c* parent) {
  xml_item_c scratch("scratch");
  xml_item_c* e = cluster_xml_child(parent ? parent : &scratch, "cluster_configuration");
  cluster_xml_put(e, "name", name);
  cluster_xml_put(e, "version", version);
  xml_item_c* nodes_list = cluster_xml_child(e, "nodes_list");
  for (const auto& n : nodes) n->save_to_xml(nodes_list);
  xml_item_c* networks_list = cluster_xml_child(e, "networks_list");
  for (const auto& n : networks) n->save_to_xml(networks_list);
  _make_network_names_list();
}

// ---- reading ------------------------------------------------------------------

bool ms_cluster_info_property_c::read_from_xml(const xml_item_c* item) {
  name = cluster_xml_get(item, "name");
  value = cluster_xml_get(item, "value");
  return true;
}

bool ms_cluster_info_nic_c::read_from_xml(const xml_item_c* item) {
  name = cluster_xml_get(item, "name");
  adapter = cluster_xml_get(item, "adapter");
  address = cluster_xml_get(item, "address");
  description = cluster_xml_get(item, "description");
  network = cluster_xml_get(item, "network");
  return true;
}

bool ms_cluster_info_network_c::read_from_xml(const xml_item_c* item) {
  nics.clear();
  name = cluster_xml_get(item, "name");
  address = cluster_xml_get(item, "address");
  address_mask = cluster_xml_get(item, "address_mask");
  description = cluster_xml_get(item, "description");
  role = cluster_xml_get(item, "role");
  cluster_xml_members(item, "network_nics_list", &nics);
  return true;
}

bool ms_cluster_info_resource_c::read_from_xml(const xml_item_c* item) {
  dependencies.clear();
  properties.clear();
  name = cluster_xml_get(item, "name");
  type = cluster_xml_get(item, "type");
  value = cluster_xml_get(item, "value");
  network_name = cluster_xml_get(item, "network_name");
  online = cluster_xml_get(item, "online");
  // The lists directly below this resource: a nested resource's own are its.
  for (const xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) {
    if (c->name_equals("depend_on_list")) {
      for (const xml_item_c* d = c->first_child_item(); d; d = d->next_sibling_item()) {
        auto r = std::make_unique<ms_cluster_info_resource_c>();
        r->read_from_xml(d);
        dependencies.push_back(std::move(r));
      }
    } else if (c->name_equals("property_list")) {
      for (const xml_item_c* p = c->first_child_item(); p; p = p->next_sibling_item()) {
        auto v = std::make_unique<ms_cluster_info_property_c>();
        v->read_from_xml(p);
        properties.push_back(std::move(v));
      }
    }
  }
  return true;
}

bool ms_cluster_info_group_c::read_from_xml(const xml_item_c* item) {
  resources.clear();
  name = cluster_xml_get(item, "name");
  group_owner_node = cluster_xml_get(item, "group_owner_node");
  cluster_xml_members(item, "resource_list", &resources);
  return true;
}

bool ms_cluster_info_node_c::read_from_xml(const xml_item_c* item) {
  groups.clear();
  nics.clear();
  name = cluster_xml_get(item, "name");
  description = cluster_xml_get(item, "description");
  os_version = cluster_xml_get(item, "os_version");
  cluster_xml_members(item, "groups_list", &groups);
  cluster_xml_members(item, "nics_list", &nics);
  return true;
}

bool ms_cluster_info_c::read_from_xml(const xml_item_c* item) {
  _clean();
  const xml_item_c* e = cluster_xml_find(item, "cluster_configuration");
  if (!e) return false;
  name = cluster_xml_get(e, "name");
  version = cluster_xml_get(e, "version");
  cluster_xml_members(e, "nodes_list", &nodes);
  cluster_xml_members(e, "networks_list", &networks);
  return true;
}

// ---- the framed print ---------------------------------------------------------------

std::string ms_cluster_info_c::xml_text() {
  xml_tree_ct<xml_item_c> tree(new xml_item_c("Cluster"));
  save_to_xml(tree.root());
  utl_stream_c out;
  tree.save_to_stream(out, true);
  return std::string(out.c_str(), out.length());
}

void ms_cluster_info_c::print(FILE_c* file) {
  ZKTR_ENTRY("ms_cluster_info_c::print");
  if (!file || !file->is_open()) {
    ZKTR_PRINT(TR_NOTE, "File is not opened, print will not be written to file");
    return;
  }
  file->fprintf("%s", "\r\n############## Cluster Configuration ##############\r\n");
  file->flush();
  const std::string text = xml_text();
  file->write(text.data(), text.size());
  file->flush();
  file->fprintf("%s", "\r\n############ End Cluster Configuration ############\r\n");
  file->flush();
}

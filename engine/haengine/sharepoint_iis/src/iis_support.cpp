#include "sharepoint_iis/iis_support.h"

#include <cstring>

#include "iis/metabase.h"
#include "tlog/zktr.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

bool is_local(const char* host) { return host && strcasecmp(host, "localhost") == 0; }

bool at_or_below(const std::string& path, const std::string& id) {
  return path == id || (path.size() > id.size() && path.compare(0, id.size(), id) == 0 && path[id.size()] == '/');
}

// A node's path names a site or a pool, or something below one.
bool within_site_or_pool(const std::string& path) {
  for (const char* service : iis::site_services) {
    const std::string root = std::string(service) + "/";
    if (path.compare(0, root.size(), root) != 0) continue;
    const std::string rest = path.substr(root.size());
    const std::string first = rest.substr(0, rest.find('/'));
    if (!first.empty() && first.find_first_not_of("0123456789") == std::string::npos) return true;
  }
  const std::string pools = std::string(iis::pools_path) + "/";
  return path.size() > pools.size() && path.compare(0, pools.size(), pools) == 0;
}

void export_node(xml_item_c* parent, const iis::node_s& n) {
  auto* item = new xml_item_c("node");
  item->set_attribute("path", n.path.c_str());
  item->set_attribute("class", n.cls.c_str());
  for (const auto& [name, value] : n.keys) {
    auto* key = new xml_item_c("key");
    key->set_attribute("name", name.c_str());
    key->set_attribute("value", value.c_str());
    xml_tree_attach(key, item);
  }
  xml_tree_attach(item, parent);
}

}  // namespace

bool iis_auto_config_c::init(const char* source_host, const char* destination_host) {
  _source = is_local(source_host);
  _destination = is_local(destination_host);
  return (!source_host || _source) && (!destination_host || _destination) && (_source || _destination);
}

void iis_auto_config_c::uninit() { _source = _destination = false; }

bool iis_auto_config_c::to_xml(xml_item_c* node, const std::vector<std::string>& sites,
                               std::vector<std::string>& pools) {
  ZKTR_ENTRY("iis_auto_config_c::to_xml");
  pools.clear();
  if (!_source || !node) return false;
  iis::metabase_c mb;
  std::string why;
  if (!mb.load(&why)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", why.c_str());
    return false;
  }
  node->set_attribute("version", version);
  for (const std::string& id : sites) {
    const iis::node_s* site = mb.find(id);
    if (!site) {
      ZKTR_PRINT(TR_ERROR, "Site %s is not in the metabase\n", id.c_str());
      return false;
    }
    // With its directories and applications, and the pools they use.
    for (const iis::node_s* n : mb.subtree(site->path)) {
      export_node(node, *n);
      auto pool = n->keys.find("AppPoolId");
      if (pool == n->keys.end() || pool->second.empty()) continue;
      const std::string pool_id = std::string(iis::pools_path) + "/" + pool->second;
      bool known = false;
      for (const std::string& p : pools) known = known || p == pool_id;
      if (!known && mb.find(pool_id)) pools.push_back(pool_id);
    }
  }
  for (const std::string& p : pools) export_node(node, *mb.find(p));
  return true;
}

int iis_auto_config_c::_set_all_keys(xml_item_c* node, const std::vector<std::string>& skip) {
  ZKTR_ENTRY("iis_auto_config_c::_set_all_keys");
  if (!_destination || !node) return -1;
  iis::metabase_c mb;
  std::string why;
  if (!mb.load(&why)) {
    ZKTR_PRINT(TR_ERROR, "%s\n", why.c_str());
    return -1;
  }
  for (xml_item_c* item = node->first_child_item(); item; item = item->next_sibling_item()) {
    if (!item->name_equals("node")) continue;
    const char* path = item->attribute_text("path");
    const char* cls = item->attribute_text("class");
    if (!path || !iis::valid_path(path) || !within_site_or_pool(path)) {
      ZKTR_PRINT(TR_ERROR, "Node %s is not a site's or a pool's\n", path ? path : "");
      continue;
    }
    bool skipped = false;
    for (const std::string& id : skip) skipped = skipped || at_or_below(path, id);
    if (skipped) continue;
    iis::node_s n{path, cls ? cls : "", {}};
    for (xml_item_c* k = item->first_child_item(); k; k = k->next_sibling_item()) {
      const char* name = k->attribute_text("name");
      const char* value = k->attribute_text("value");
      if (k->name_equals("key") && name) n.keys[name] = value ? value : "";
    }
    mb.put(n);
  }
  return mb.save() ? 0 : -1;
}

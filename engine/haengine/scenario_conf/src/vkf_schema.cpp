/*
 * Gives access to the built-in schema, either as its embedded text or as a tree. The tree is made
 * from a flat table in document order, where the depth of an element tells its parent, so the text
 * need not be parsed.
 */
#include "scenario_conf/vkf_schema.h"

#include <algorithm>
#include <vector>

#include "scenario_conf/vkf_item.h"
#include "vkf_schema_table.h"

// Generated from data/vkf_schema.xml (ha_embed_file).
extern const char vkf_schema_xml[];
extern const size_t vkf_schema_xml_size;

std::string_view vkf_schema_data() { return {vkf_schema_xml, vkf_schema_xml_size}; }

size_t vkf_schema_line_count() {
  const std::string_view data = vkf_schema_data();
  return static_cast<size_t>(std::count(data.begin(), data.end(), '\n'));
}

std::string vkf_schema_text() { return std::string(vkf_schema_data()); }

bool vkf_schema_load(mixed_vkf_xml_tree_c& tree) {
  using namespace vkf_schema_table_n;
  if (tree.root() || node_count == 0) return false;
  // The open elements by depth; below an external object every element is a
  // plain xml_item_c, as the reader makes them.
  struct open_s {
    xml_item_c* item;
    bool plain;
  };
  std::vector<open_s> path;
  vkf_item_c* root = nullptr;
  for (uint32_t i = 0; i < node_count; ++i) {
    const node_s& n = nodes[i];
    // Cutting the path to the depth leaves the parent at its end. For depths 0, 1, 2, 1 the fourth
    // element finds just the root there.
    path.resize(n.depth);
    const bool plain = !path.empty() && (path.back().plain || vkf_item_c::from(path.back().item)->is_external());
    xml_item_c* item = plain ? new xml_item_c(strings + n.name) : new vkf_item_c(strings + n.name);
    // Attributes come before the children, as they decide whether an object is external.
    for (uint32_t a = n.attr_first; a < n.attr_first + n.attr_count; ++a)
      item->set_attribute(strings + attributes[2 * a], strings + attributes[2 * a + 1]);
    if (path.empty())
      root = static_cast<vkf_item_c*>(item);
    else
      xml_tree_attach(item, path.back().item);
    path.push_back({item, plain});
  }
  // The tree must be empty at the start; if it refuses the root, the items built so far are
  // deleted here.
  if (!tree.add_child(root, nullptr, true)) {
    delete root;
    return false;
  }
  if (version != UINT32_MAX) tree.set_version(strings + version);
  if (encoding != UINT32_MAX) tree.set_encoding(strings + encoding);
  return true;
}

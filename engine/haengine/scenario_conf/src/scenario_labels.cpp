// Labels of a scenario text held against the scenario definition, with the lines the
// XML reader kept.
#include "scenario_conf/scenario_labels.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "scenario_conf/generic_conf.h"
#include "scenario_conf/scenario_conf.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"

namespace {

bool is(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// What the definition has, by the label of the item that holds it.
struct schema_labels_s {
  // Its own values (titles and values nested in values included), in the definition's order.
  std::map<std::string, std::vector<std::string>> own_values;
  // Every value label anywhere below it: one there is read where it stands or below.
  std::map<std::string, std::set<std::string>> values_below;
  std::map<std::string, std::vector<std::string>> own_items;
  std::set<std::string> items;     // every item label
  std::set<std::string> external;  // items whose content the definition leaves open
};

void add_once(std::vector<std::string>& to, const std::string& label) {
  if (std::find(to.begin(), to.end(), label) == to.end()) to.push_back(label);
}

// holders: the item labels from the outermost down, each of which holds what is found.
void walk_schema(const xml_item_c* node, std::vector<std::string>& holders, schema_labels_s& s) {
  for (const xml_item_c* c = node->first_child_item(); c; c = c->next_sibling_item()) {
    const char* label = c->attribute_text("label");
    if (is(c->name(), "data") && label) {
      if (!holders.empty()) add_once(s.own_values[holders.back()], label);
      for (const std::string& h : holders) s.values_below[h].insert(label);
      walk_schema(c, holders, s);
    } else if (is(c->name(), "object") && label) {
      if (!holders.empty()) add_once(s.own_items[holders.back()], label);
      s.items.insert(label);
      if (is(c->attribute_text("external"), "True")) {
        s.external.insert(label);
        continue;
      }
      holders.push_back(label);
      walk_schema(c, holders, s);
      holders.pop_back();
    } else if (!is(c->name(), "object") && !is(c->name(), "data")) {
      walk_schema(c, holders, s);  // titles, the definitions' folders
    }
  }
}

schema_labels_s schema_labels() {
  schema_labels_s s;
  const generic_conf_c* generic = generic_configurator();
  if (!generic || !generic->scenario_item()) return s;
  std::vector<std::string> holders;
  if (generic->objects_item()) walk_schema(generic->objects_item(), holders, s);
  holders.push_back("Scenario");
  s.items.insert("Scenario");
  walk_schema(generic->scenario_item(), holders, s);
  return s;
}

// Letters compared without case: a label that differs only in case is the nearest.
size_t distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

void choose_known(const std::string& label, const std::vector<std::string>& candidates, unknown_label_s& u) {
  const size_t bound = std::max<size_t>(2, label.size() / 4);
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string& c : candidates)
    if (const size_t d = distance(label, c); d <= bound) near.emplace_back(d, c);
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (near.size() > 3) near.resize(3);
  u.near = !near.empty();
  u.known.clear();
  if (u.near)
    for (const auto& n : near) u.known.push_back(n.second);
  else
    u.known = candidates;
}

const char* node_label(const xml_node_c* n) { return n->get_attribute("label"); }

// The value of the host's name below a "ReplNode" or "CommonHostProps" node.
std::string host_name_below(const xml_node_c* node) {
  for (const xml_node_c* c = node->first_child_node(); c; c = c->next_sibling_node()) {
    if (is(c->name(), "data") && is(node_label(c), "Host")) {
      const char* v = c->get_attribute("val");
      return v && *v ? v : "?";
    }
    if (is(c->name(), "object") && is(node_label(c), "CommonHostProps")) return host_name_below(c);
  }
  return {};
}

struct file_walk_s {
  const schema_labels_s& schema;
  size_t limit;
  std::vector<unknown_label_s> found;

  void walk(const xml_node_c* node, const std::string& holder, const std::string& host) {
    for (const xml_node_c* c = node->first_child_node(); c && found.size() < limit; c = c->next_sibling_node()) {
      const char* label = node_label(c);
      if (!label) continue;
      if (is(c->name(), "data")) {
        const auto below = schema.values_below.find(holder);
        if (below != schema.values_below.end() && !below->second.count(label)) {
          unknown_label_s u{holder, host, label, false, c->line(), {}, false};
          const auto own = schema.own_values.find(holder);
          choose_known(label, own == schema.own_values.end() ? std::vector<std::string>{} : own->second, u);
          found.push_back(std::move(u));
          continue;
        }
        // A list's entries are found by their id and read by their own readers.
        if (!is(c->get_attribute("type"), "MultiEntry")) walk(c, holder, host);
      } else if (is(c->name(), "object")) {
        if (schema.external.count(label) || is(c->get_attribute("external"), "True")) continue;
        if (!schema.items.count(label)) {
          unknown_label_s u{holder, host, label, true, c->line(), {}, false};
          const auto own = schema.own_items.find(holder);
          choose_known(label, own == schema.own_items.end() ? std::vector<std::string>{} : own->second, u);
          found.push_back(std::move(u));
          continue;
        }
        const std::string inner_host = is(label, "ReplNode") ? host_name_below(c) : host;
        walk(c, label, inner_host);
      } else if (is(c->name(), "title")) {
        walk(c, holder, host);
      }
    }
  }
};

std::vector<unknown_label_s> unknown_in(const xml_document_c& document, size_t limit) {
  const xml_node_c* root = document.root();
  if (!root || !is(root->name(), "object") || !is(node_label(root), "Scenario")) return {};
  // A file of an earlier version has that version's labels; it is translated, not checked.
  bool current = false;
  for (const xml_node_c* c = root->first_child_node(); c; c = c->next_sibling_node())
    if (is(c->name(), "data") && is(node_label(c), "VKF_VersionNumber")) {
      const char* v = c->get_attribute("val");
      current = v && std::to_string(scenario_conf_c::definition_vkf_version()) == v;
    }
  if (!current) return {};
  const schema_labels_s schema = schema_labels();
  if (schema.items.empty()) return {};
  file_walk_s walk{schema, limit, {}};
  walk.walk(root, "Scenario", "");
  return std::move(walk.found);
}

}  // namespace

namespace scenario_labels_n {

std::vector<unknown_label_s> unknown_in_text(const std::string& text, size_t limit) {
  xml_document_c document;
  if (!document.load_from_str(text.c_str(), true, true)) return {};
  return unknown_in(document, limit);
}

std::vector<unknown_label_s> unknown_in_file(const std::string& path, size_t limit) {
  xml_document_c document;
  if (!document.load(path.c_str(), true)) return {};
  return unknown_in(document, limit);
}

std::string known_text(const unknown_label_s& u) {
  if (u.known.empty()) return u.is_item ? "it holds no items" : "it has no values";
  std::string text = u.near ? "the nearest it knows: " : "the ones it knows: ";
  for (size_t i = 0; i < u.known.size(); ++i) text += (i ? ", " : "") + u.known[i];
  return text;
}

std::string holder_text(const unknown_label_s& u) {
  return u.host.empty() ? u.holder : u.holder + " of host " + u.host;
}

}  // namespace scenario_labels_n

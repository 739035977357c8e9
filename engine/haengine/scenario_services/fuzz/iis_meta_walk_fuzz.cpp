// The master's "meta.xml" as the replica walks it before the import: whatever
// the copy holds, every node left lies at or below a checked site or pool, the
// count dropped adds up, and each checked site's ServerState is the stopped one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "application_discovery/iis_meta_stat.h"
#include "scenario_services/rep_iis_meta_mon.h"
#include "iis/metabase.h"
#include "utl/xml_item.h"

namespace {

// Counts only direct children named "node" that have a path, the same ones the checks below look
// at.
size_t node_count(xml_item_c* root) {
  size_t n = 0;
  for (xml_item_c* i = root->first_child_item(); i; i = i->next_sibling_item())
    if (i->name_equals("node") && i->attribute_text("path")) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  iis_meta_stat_c state;
  if (!state.load_from_text(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  std::vector<iis_meta_delegate_i::other_state_s> others;
  // The conflicts found are not judged; the call only has to survive the input.
  rep_iis_meta_app_c::find_conflicts(state, others);
  xml_item_c* root = state.get_meta_node();
  if (!root) return 0;
  // ids holds sites and pools for the path check, sites only those whose ServerState is checked.
  std::set<std::string> ids, sites;
  for (const auto& r : state.get_sites_status())
    if (r.checked) ids.insert(r.id), sites.insert(r.id);
  for (const auto& r : state.get_app_pools_status())
    if (r.checked) ids.insert(r.id);
  // Must be counted first, since drop_unprotected removes nodes from this same tree.
  const size_t before = node_count(root);
  const size_t dropped = rep_iis_meta_app_c::drop_unprotected(state, root);
  // The first comparison keeps the unsigned subtraction from wrapping.
  if (dropped > before || node_count(root) != before - dropped) std::abort();
  for (xml_item_c* n = root->first_child_item(); n; n = n->next_sibling_item()) {
    const char* path = n->name_equals("node") ? n->attribute_text("path") : nullptr;
    if (!path) continue;
    const std::string p = path;
    bool under = false;
    // A path must equal an id or continue it with a slash: for id "/a/1", "/a/1/x" passes and
    // "/a/12" does not. With nothing checked, any path left aborts.
    for (const std::string& id : ids)
      under = under || p == id || (p.size() > id.size() && p.compare(0, id.size(), id) == 0 && p[id.size()] == '/');
    if (!under) std::abort();
  }
  rep_iis_meta_app_c::import_stopped(state, root);
  for (xml_item_c* n = root->first_child_item(); n; n = n->next_sibling_item()) {
    const char* path = n->name_equals("node") ? n->attribute_text("path") : nullptr;
    // Only the node whose path is exactly the site's id is examined, not the nodes below it.
    if (!path || !sites.count(path)) continue;
    for (xml_item_c* k = n->first_child_item(); k; k = k->next_sibling_item()) {
      const char* name = k->name_equals("key") ? k->attribute_text("name") : nullptr;
      const char* value = k->attribute_text("value");
      // A ServerState key without a value counts as not stopped, while a site that has no such key
      // passes.
      if (name && std::strcmp(name, "ServerState") == 0 && (!value || std::strcmp(value, iis::state_stopped) != 0))
        std::abort();
    }
  }
  return 0;
}

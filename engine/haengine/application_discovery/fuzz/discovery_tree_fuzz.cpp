// A discovery tree as a management side or a master's scenario hands it
// back: any XML text. Every node's kind reads as a code of the table, and a
// node written with that code reads back the same; the shared writers put
// a node's own name, flags and path back without a crash, paths only ever
// made longer by their long form or kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "application_discovery/discovery_tree.h"
#include "fuzz_host_root.h"
#include "utl/xml_tree.h"

namespace {

void discovery_tree_fuzz_walk(xml_item_c* item, int depth) {
  if (!item || depth > 64) return;
  const int32_t kind = disc_tree_n::kind_of(item);
  if (kind < 0 || kind >= disc_tree_n::kind_count) std::abort();
  xml_item_c copy("data");
  disc_tree_n::set_kind(&copy, kind);
  if (disc_tree_n::kind_of(&copy) != kind) std::abort();
  disc_tree_n::set_name(&copy, item->attribute_text("name"));
  disc_tree_n::set_checked(&copy, item->attribute_text("checked") != nullptr);
  disc_tree_n::set_change_state(&copy, disc_tree_n::change_state_allowed(kind, item->attribute_text("is_ar") != nullptr));
  if (const char* path = item->attribute_text("path")) {
    const std::string given = path;
    disc_tree_n::set_path(&copy, given, kind % 4);
    const char* written = copy.attribute_text("path");
    if (!written || (given.empty() && *written)) std::abort();
  }
  if (kind == disc_tree_n::kind_error_msg) disc_tree_n::add_error_node(&copy, "data", item->attribute_text("name"));
  for (xml_item_c* c = item->first_child_item(); c; c = c->next_sibling_item()) discovery_tree_fuzz_walk(c, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_host_root("discovery_tree_fuzz");
  (void)root;
  xml_tree_c tree;
  if (!tree.load_from_str(std::string(reinterpret_cast<const char*>(data), size).c_str())) return 0;
  discovery_tree_fuzz_walk(tree.root(), 0);
  return 0;
}

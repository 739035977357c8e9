// The services record as the component set reads it ("role_mark", the
// children and their attributes): a set is built or the text refused, its
// members are bounded by what the record names, and compare writes XML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_host_root.h"
#include "sharepoint_iis/sharepoint_service_component.h"
#include "utl/xml_document.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_host_root("sps_component_set_fuzz");
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  const xml_item_c* service = tree.root();
  size_t children = 0;
  for (const xml_item_c* c = service->first_child_item(); c; c = c->next_sibling_item()) ++children;
  sharepoint_srvccompnt_composite_c set(&tree, service, "web01");
  const size_t members = set.member_names().size();
  // The two always there, fourteen by mask bits, one per search element.
  if (members < 2 || members > 16 + children) std::abort();
  for (const std::string& name : set.member_names())
    if (name.empty()) std::abort();
  xml_document_c doc;
  if (!doc.load_from_str(set.compare(nullptr).c_str(), true, true)) std::abort();
  return 0;
}

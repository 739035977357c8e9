// A disk record read back from an XML item, as a management peer's topology
// answer carries it; the record is written out again.
#include <cstdint>
#include <string>
#include <vector>

#include "utl/storage_info.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_c tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  // The root and each child of it, as a node's "disk" items.
  std::vector<xml_item_c*> items{tree.root()};
  for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) items.push_back(c);
  for (xml_item_c* item : items) {
    storage_info_n::disk_s disk;
    disk.from_xml(item);
    utl_stream_c sig;
    storage_info_n::get_disk_sig_text(disk, sig);
    xml_item_c out("disk");
    disk.to_xml(&out);
  }
  return 0;
}

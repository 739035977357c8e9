// A cluster description another host sent ("cluster_configuration" inside its
// host information) is read whatever its shape, and what was read saves and
// reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ms_cluster/ms_cluster_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_ct<xml_item_c> tree;
  if (!tree.load_from_str(text.c_str()) || !tree.root()) return 0;
  ms_cluster_info_c info{ms_cluster_info_c::empty_t{}};
  if (!info.read_from_xml(tree.root())) return 0;
  const std::string once = info.xml_text();
  xml_tree_ct<xml_item_c> again;
  if (!again.load_from_str(once.c_str())) std::abort();
  ms_cluster_info_c back{ms_cluster_info_c::empty_t{}};
  if (!back.read_from_xml(again.root()) || back.xml_text() != once) std::abort();
  return 0;
}

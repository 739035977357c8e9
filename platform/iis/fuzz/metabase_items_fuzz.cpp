// The metabase file's keys as the administration interface types them: any
// text is read or refused without a crash, every item fits its data type's
// form, and an item stored back into a node reads as the same item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "iis/metabase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iis::metabase_c mb;
  if (!mb.load_text(std::string(reinterpret_cast<const char*>(data), size), nullptr)) return 0;
  for (const std::string& path : mb.sites()) {
    const iis::node_s* node = mb.find(path);
    std::vector<iis::data_item_s> items;
    if (!node || !iis::node_items(*node, &items)) continue;
    iis::node_s copy{node->path, "", {}};
    for (const iis::data_item_s& item : items) {
      if (item.bytes.size() > iis::max_item_bytes) std::abort();
      if (item.data_type == iis::md_dword && item.bytes.size() != 4) std::abort();
      if (!iis::set_node_item(copy, item)) std::abort();
    }
    std::vector<iis::data_item_s> again;
    if (!iis::node_items(copy, &again) || again.size() != items.size()) std::abort();
    for (size_t i = 0; i < items.size(); ++i)
      if (again[i].id != items[i].id || again[i].bytes != items[i].bytes) std::abort();
  }
  return 0;
}

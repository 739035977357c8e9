// One rewind-view item as another host's rewind-list answer carries it: read
// into the view of its type and written back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "history/event_rewind_view.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_ct<xml_item_c> tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  for (const xml_item_c* item = tree.root(); item; item = item->next_sibling_item()) {
    const char* e = item->attribute_text("e");
    auto view = event_rewind_view_c::create(e ? static_cast<unsigned>(std::strtoul(e, nullptr, 10)) : 0);
    if (!view || !view->init_from_xml(item)) continue;
    if (!(view->flags() & event_rewind_view_c::outside)) std::abort();
    xml_item_c out("event");
    if (!view->save_to_xml(&out) || out.attribute_count() < 8) std::abort();
  }
  return 0;
}

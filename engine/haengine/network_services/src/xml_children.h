// Children of the XML items this library writes and reads.
#pragma once
#include "utl/xml_item.h"

namespace ns_xml_n {

inline xml_item_c* new_child(xml_item_c* parent, const char* name) {
  auto* c = new xml_item_c(name);
  generic_links_n::link_before(c, parent, nullptr);
  return c;
}

inline void remove_children(xml_item_c* item) {
  while (generic_node_c* c = item->first_child()) {
    generic_links_n::unlink(c);
    delete c;
  }
}

}  // namespace ns_xml_n

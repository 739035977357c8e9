// "NetInfo" XML comes from the peer engine: any text read into a network
// information object (adapters, DNS servers, names), written back and read
// again without harm; what was read whole writes and reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network_services/net_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_ct<xml_item_c> tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  net_info_c info;
  const bool whole = info.from_xml(tree.root());
  (void)info.lines();
  for (const auto& a : info.adapters()) (void)a->is_ip_in_dns(1);
  (void)info.is_alias_present("www.ha.test");
  xml_item_c out("NetInfo");
  const bool written = info.to_xml(&out);
  if (whole && !written) std::abort();
  if (written) {
    net_info_c back;
    if (!back.from_xml(&out) || back.lines() != info.lines()) std::abort();
  }
  return 0;
}

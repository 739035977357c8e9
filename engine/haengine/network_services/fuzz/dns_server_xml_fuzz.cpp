// The "dns_server" element comes with a peer engine's network information:
// any text read into a server object, written back and read again the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network_services/dns_server_info.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xml_tree_ct<xml_item_c> tree;
  if (!tree.load_from_str(text.c_str(), false, true) || !tree.root()) return 0;
  dns_server_info_c s(1);
  if (!s.from_xml(tree.root())) return 0;
  for (uint32_t a = s.first_ip_for_host(), n = 0; a && n <= s.records_count(); a = s.next_ip_for_host(), ++n) {
  }
  xml_item_c out("dns_server");
  if (!s.to_xml(&out)) std::abort();
  dns_server_info_c back(1);
  if (!back.from_xml(&out) || back.records() != s.records() || back.aliases() != s.aliases() ||
      back.ad_integrated() != s.ad_integrated() || back.scavenging() != s.scavenging())
    std::abort();
  return 0;
}

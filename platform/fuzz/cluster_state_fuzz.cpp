// The cluster's state file may be shared by several nodes and edited by hand:
// any text is read within the bounds or refused whole, and what is read is
// written back in a form that reads the same. The property lists the control
// codes carry, strings and DWORDs, are read within their size; the change
// events the notification ports hand out stay ordered and bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cluster.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::u16string, std::u16string>> values;
  if (plat::clus::parse_property_list(text, &values) &&
      plat::clus::property_list(values).size() > size)
    std::abort();
  std::vector<plat::clus::prop_s> typed;
  if (plat::clus::parse_properties(text, &typed) && plat::clus::typed_property_list(typed).size() > size) std::abort();
  std::u16string sz;
  uint32_t dword = 0;
  plat::clus::ResUtilFindSzProperty(data, static_cast<uint32_t>(size), u"Name", &sz);
  plat::clus::ResUtilFindDwordProperty(data, static_cast<uint32_t>(size), u"Role", &dword);
  plat::clus::cluster_s c;
  if (!plat::clus::parse_cluster_state(text, &c)) return 0;
  if (c.resources.size() > plat::clus::max_resources || c.events.size() > plat::clus::notify_keep) std::abort();
  // The events a port hands out come in order and none is newer than the last change.
  for (size_t i = 0; i < c.events.size(); ++i)
    if (c.events[i].seq > c.changes || (i && c.events[i].seq <= c.events[i - 1].seq)) std::abort();
  const std::string once = plat::clus::format_cluster_state(c);
  plat::clus::cluster_s again;
  if (!plat::clus::parse_cluster_state(once, &again) || plat::clus::format_cluster_state(again) != once) std::abort();
  return 0;
}

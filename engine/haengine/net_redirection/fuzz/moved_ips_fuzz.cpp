// The moved-address list is a scenario's, written by whoever manages it: any
// entries are read without harm, every shown entry reads back as the address
// and mask it was parsed into, and no more entries are shown than given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net_app/net_app.h"
#include "net_redirection/net_resources_man.h"
#include "scenario_conf/vkf_value.h"
#include "utl/stream.h"
#include "utl/value_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  vkf_string_array_c list;
  size_t at = 0;
  for (size_t end; at <= text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    if (std::memchr(entry.data(), 0, entry.size()) == nullptr) list.add(entry.c_str());
  }
  value_list_ct<ip_mask_s> ips;
  net_resources_man_c::_moved_ips(list, ips);
  utl_stream_c shown;
  net_resources_man_c::_moved_ips_to_string(list, shown);

  // "a.b.c.d/m.m.m.m" entries separated by ", ", one per parsed entry, in order.
  const std::string out = shown.c_str() ? std::string(shown.c_str(), shown.length()) : std::string();
  vkf_string_array_c back;
  size_t parsed = 0;
  ip_mask_s m{};
  for (bool ok = ips.first(m); ok; ok = ips.next(m, false)) ++parsed;
  if (parsed > list.count()) std::abort();
  for (size_t from = 0; !out.empty();) {
    const size_t sep = out.find(", ", from);
    back.add(out.substr(from, sep == std::string::npos ? std::string::npos : sep - from).c_str());
    if (sep == std::string::npos) break;
    from = sep + 2;
  }
  if (back.count() != parsed) std::abort();
  uint64_t i = 0;
  for (bool ok = ips.first(m); ok; ok = ips.next(m, false), ++i) {
    uint32_t ip = 0, mask = 0;
    if (!vkf_value_c::parse_ip_range_entry(back, i, &ip, &mask) || ip != m.ip || mask != m.mask) std::abort();
  }
  return 0;
}

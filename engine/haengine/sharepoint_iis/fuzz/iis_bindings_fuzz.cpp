// Binding texts as a site record splits them: any list of lines gives, for
// each entry, an address, a port and a host that join back to the entry.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sharepoint_iis/iis_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 256) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  iis_site_info_c site("/LM/W3SVC/1", "fuzz", iis_site_info_c::web, nullptr);
  if (!site.init_network_info(&lines)) std::abort();
  std::string ip, port, host;
  size_t i = 0;
  for (bool b = site.get_first_binding(&ip, &port, &host); b; b = site.get_next_binding(&ip, &port, &host), ++i) {
    const std::string& entry = lines.at(i);
    if (std::count(entry.begin(), entry.end(), ':') >= 2 && ip + ":" + port + ":" + host != entry) std::abort();
  }
  if (i != lines.size()) std::abort();
  return 0;
}

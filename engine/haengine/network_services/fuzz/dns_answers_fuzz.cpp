// The answers of the zone utilities' scripts and of dnscmd (a server's words,
// through the script host): every reader takes any text, appends no more
// aliases than the line names, and never reads past it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "network_services/dns_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t e = text.find('\n', at);
    lines.push_back(text.substr(at, e == std::string::npos ? std::string::npos : e - at));
    if (e == std::string::npos) break;
    at = e + 1;
  }
  bool flags[2] = {};
  const auto a = dns_utils_c::_read_zone_answer(text, flags);
  if (a != dns_utils_c::zone_answer_e::flags && (flags[0] || flags[1])) std::abort();
  bool more[2] = {};
  const int z = dns_utils_c::_read_dnscmd_zone_info(lines, more);
  if (z < -1 || z > 1) std::abort();
  std::vector<std::string> aliases;
  const long n = dns_utils_c::_read_cname_answer(text, &aliases);
  if (n < 0 || aliases.size() > static_cast<size_t>(n) || aliases.size() > text.size()) std::abort();
  for (const auto& x : aliases)
    if (x.find('.') != std::string::npos || x.find(',') != std::string::npos) std::abort();
  dns_utils_c::_read_cname_update_answer(text, lines.front());
  dns_utils_c::_read_batch_answer(lines, size);
  dns_utils_c::_read_flag_answer(lines, "fuzz.vbs");
  return 0;
}

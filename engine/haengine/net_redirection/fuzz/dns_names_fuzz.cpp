// What a DNS step takes from a scenario before a server is touched: the
// record name (a host name or nothing) and the address lists the servers'
// answers are compared by. Input: the first line a name, then two address
// lists of 4-byte entries split at the first "|".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "net_redirection/net_resources_man.h"
#include "network_services/net_info.h"

namespace {

std::vector<uint32_t> addresses(const std::string& bytes) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    uint32_t a = 0;
    std::memcpy(&a, bytes.data() + at, 4);
    out.push_back(a);
  }
  return out;
}

void check_name(const std::string& name) {
  if (!net_resources_man_c::is_dns_host_name(name.c_str())) return;
  // Nothing that could end a line of the updater's batch or split a word.
  if (name.empty() || name.size() > 253) std::abort();
  size_t label = 0;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ';' || c == '"' || c == '\\') std::abort();
    label = c == '.' ? 0 : label + 1;
    if (label > 63) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t line = text.find('\n');
  check_name(text.substr(0, line).c_str());
  const std::string rest = line == std::string::npos ? std::string() : text.substr(line + 1);
  const size_t bar = rest.find('|');
  const std::vector<uint32_t> a = addresses(rest.substr(0, bar));
  const std::vector<uint32_t> b = addresses(bar == std::string::npos ? std::string() : rest.substr(bar + 1));
  // As many entries, the same set, in any order.
  const bool same = std::set<uint32_t>(a.begin(), a.end()) == std::set<uint32_t>(b.begin(), b.end());
  std::vector<uint32_t> reversed(b.rbegin(), b.rend());
  if (net_info_c::are_ips_identical(a, b) != net_info_c::are_ips_identical(reversed, a)) std::abort();
  if (net_info_c::are_ips_identical(a, b) != (same && a.size() == b.size())) std::abort();
  return 0;
}

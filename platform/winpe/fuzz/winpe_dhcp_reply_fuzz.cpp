// Any bytes as a DHCP server's answer to transaction 0x01020304 of the client
// 02:00:00:00:00:01: an offer or a grant holds a dotted address other than
// 0.0.0.0, a contiguous mask, its server, and at most 8 routers and 8 DNS servers.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "winpe/dhcp.h"

namespace {
bool dr_ipv4(const std::string& s, uint32_t* out = nullptr) {
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  if (out) *out = ntohl(a.s_addr);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  winpe::dhcp_lease_s lease;
  const uint8_t type = winpe::dhcp_parse_reply(data, size, 0x01020304u, mac, &lease);
  if (type != winpe::dhcp_offer && type != winpe::dhcp_ack) return 0;
  uint32_t address = 0, mask = 0;
  if (!dr_ipv4(lease.address, &address) || address == 0 || !dr_ipv4(lease.mask, &mask) || !dr_ipv4(lease.server)) std::abort();
  if (mask == 0 || (~mask & (~mask + 1)) != 0) std::abort();
  if (lease.routers.size() > 8 || lease.dns_servers.size() > 8) std::abort();
  for (const auto& r : lease.routers)
    if (!dr_ipv4(r)) std::abort();
  return 0;
}

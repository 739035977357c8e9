// The DHCP client behind ipconfig /renew (RFC 2131 over UDP ports 68 and 67):
// DISCOVER, the first OFFER, REQUEST of it, ACK, on one interface of the
// calling thread's network namespace, the broadcast flag set so that the
// server's answers reach an interface without an address. Every wait is
// bounded; nothing is retried past its tries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace winpe {

struct dhcp_lease_s {
  std::string address, mask, server;  // dotted IPv4; server: option 54
  std::vector<std::string> routers, dns_servers;
  uint32_t lease_seconds = 0;
};

inline constexpr uint8_t dhcp_offer = 2, dhcp_ack = 5, dhcp_nak = 6;

// One server message for the transaction xid and the hardware address: its
// type (0 when it is none of ours: too short, not a reply, another
// transaction or client, no magic cookie, options past the end), with the
// lease it offers or grants filled in. At most 8 routers and 8 DNS servers are
// taken; an address of 0.0.0.0 or a mask that is not contiguous gives 0.
uint8_t dhcp_parse_reply(const uint8_t* data, size_t size, uint32_t xid, const uint8_t mac[6], dhcp_lease_s* out);

// The lease of the interface: true with *out filled; false with why. Each
// answer is awaited at most wait_ms; DISCOVER is sent up to tries times.
bool dhcp_obtain(const std::string& ifname, const uint8_t mac[6], uint32_t wait_ms, int tries, dhcp_lease_s* out,
                 std::string* why);

}  // namespace winpe

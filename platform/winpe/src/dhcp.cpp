/*
 * Takes an IPv4 lease for one interface over a broadcast UDP socket bound to it, with messages
 * built and parsed as plain byte arrays. dhcp_obtain sends a DISCOVER, hands what arrives to
 * dhcp_parse_reply until an offer fits, then sends a REQUEST naming that offer's address and
 * server and waits for the grant. One transaction id and the hardware address tie the messages
 * together; the parser drops those that do not match both.
 */
#include "winpe/dhcp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace winpe {
namespace {

constexpr size_t dh_fixed = 236;  // the header before the magic cookie
constexpr uint8_t dh_cookie[4] = {99, 130, 83, 99};
constexpr uint8_t dh_discover = 1, dh_request = 3;
constexpr size_t dh_max_list = 8;

std::string dh_dotted(const uint8_t* p) {
  char t[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, p, t, sizeof t);
  return t;
}

bool dh_contiguous(const uint8_t* p) {
  uint32_t m = 0;
  std::memcpy(&m, p, 4);
  m = ntohl(m);
  return m != 0 && (~m & (~m + 1)) == 0;
}

void dh_put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// A client message: DISCOVER, or REQUEST of the offered address from its server.
std::vector<uint8_t> dh_message(uint8_t type, uint32_t xid, const uint8_t mac[6], const uint8_t* requested,
                                const uint8_t* server) {
  std::vector<uint8_t> b(dh_fixed, 0);
  b[0] = 1;  // BOOTREQUEST
  b[1] = 1;  // Ethernet
  b[2] = 6;
  dh_put32(b, 4, xid);
  b[10] = 0x80;  // broadcast: the answers reach an interface without an address
  std::memcpy(&b[28], mac, 6);
  b.insert(b.end(), dh_cookie, dh_cookie + 4);
  b.insert(b.end(), {53, 1, type});
  if (requested) {
    b.insert(b.end(), {50, 4});
    b.insert(b.end(), requested, requested + 4);
  }
  if (server) {
    b.insert(b.end(), {54, 4});
    b.insert(b.end(), server, server + 4);
  }
  b.insert(b.end(), {55, 3, 1, 3, 6});  // mask, routers, DNS servers
  b.push_back(255);
  // A REQUEST with both options is 261 bytes here; zero padding after the end option brings it to
  // the 300 bytes that BOOTP relays and servers may expect as a minimum.
  b.resize(std::max<size_t>(b.size(), 300), 0);
  return b;
}

}  // namespace

// The lease is reset first and filled while the options are read, so after a return of 0 or a NAK
// it may hold leftovers; use it only for an offer or an ACK.
uint8_t dhcp_parse_reply(const uint8_t* data, size_t size, uint32_t xid, const uint8_t mac[6], dhcp_lease_s* out) {
  *out = dhcp_lease_s{};
  if (!data || size < dh_fixed + 4 || data[0] != 2 || data[1] != 1 || data[2] != 6) return 0;
  const uint32_t got = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
  if (got != xid || std::memcmp(data + 28, mac, 6) != 0 || std::memcmp(data + dh_fixed, dh_cookie, 4) != 0) return 0;
  uint8_t type = 0;
  bool mask = false;
  for (size_t at = dh_fixed + 4; at < size;) {
    const uint8_t code = data[at];
    if (code == 255) break;
    if (code == 0) {
      ++at;
      continue;
    }
    // The first test proves the length byte is readable before the second one uses it. Pad bytes
    // were handled above because they have no length byte.
    if (at + 2 > size || at + 2 + data[at + 1] > size) return 0;
    const uint8_t len = data[at + 1];
    const uint8_t* v = data + at + 2;
    if (code == 53 && len == 1) type = v[0];
    if (code == 1 && len == 4) {
      if (!dh_contiguous(v)) return 0;
      out->mask = dh_dotted(v);
      mask = true;
    }
    // A repeated option adds to the same list, so the cap counts entries over the whole message.
    if ((code == 3 || code == 6) && len % 4 == 0) {
      auto& list = code == 3 ? out->routers : out->dns_servers;
      for (size_t i = 0; i < len && list.size() < dh_max_list; i += 4) list.push_back(dh_dotted(v + i));
    }
    if (code == 54 && len == 4) out->server = dh_dotted(v);
    if (code == 51 && len == 4)
      out->lease_seconds = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
    at += 2 + len;
  }
  if (type != dhcp_offer && type != dhcp_ack && type != dhcp_nak) return 0;
  // A NAK grants nothing, so it must return before the address, mask and server checks, which it
  // would fail.
  if (type == dhcp_nak) return type;
  static constexpr uint8_t zero[4] = {};
  if (std::memcmp(data + 16, zero, 4) == 0 || !mask || out->server.empty()) return 0;
  out->address = dh_dotted(data + 16);
  return type;
}

bool dhcp_obtain(const std::string& ifname, const uint8_t mac[6], uint32_t wait_ms, int tries, dhcp_lease_s* out,
                 std::string* why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = "no socket";
    return false;
  }
  const int on = 1;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(68);
  // SO_BROADCAST is required for sending to 255.255.255.255.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), socklen_t(ifname.size())) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    *why = "the interface " + ifname + " cannot be used: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  sockaddr_in all{};
  all.sin_family = AF_INET;
  all.sin_port = htons(67);
  all.sin_addr.s_addr = INADDR_BROADCAST;
  std::random_device rd;
  const uint32_t xid = rd();
  // The answer of one type to what was just sent, awaited at most wait_ms.
  auto await = [&](uint8_t want, dhcp_lease_s* lease) -> uint8_t {
    // The deadline is fixed once, so unrelated packets on port 68 cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) return 0;
      uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const uint8_t type = dhcp_parse_reply(buf, size_t(n), xid, mac, lease);
      // A NAK ends only the wait for an ACK; while an offer is awaited it is skipped like other
      // strays.
      if (type == want || (type == dhcp_nak && want == dhcp_ack)) return type;
    }
  };
  auto send = [&](const std::vector<uint8_t>& m) {
    return ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&all), sizeof all) == ssize_t(m.size());
  };
  bool done = false;
  *why = "no DHCP server answered";
  // With tries of 0 or less nothing is sent. All tries share one xid, so a late offer to an
  // earlier DISCOVER still counts.
  for (int t = 0; t < tries && !done; ++t) {
    dhcp_lease_s offer;
    if (!send(dh_message(dh_discover, xid, mac, nullptr, nullptr)) || await(dhcp_offer, &offer) != dhcp_offer) continue;
    in_addr a{}, s{};
    ::inet_pton(AF_INET, offer.address.c_str(), &a);
    ::inet_pton(AF_INET, offer.server.c_str(), &s);
    // Both addresses are in network byte order after inet_pton, so their bytes go into the options
    // unchanged.
    if (!send(dh_message(dh_request, xid, mac, reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&s))))
      continue;
    const uint8_t answer = await(dhcp_ack, out);
    if (answer == dhcp_ack) done = true;
    else if (answer == dhcp_nak) *why = "the DHCP server refused the address";
  }
  ::close(fd);
  return done;
}

}  // namespace winpe

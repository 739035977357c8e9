#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "platform/win_error.h"
#include "rtnl_ack.h"

namespace plat::netcfg {
namespace {

constexpr uint32_t arp_bad_net_name = 67;

struct arp_if_s {
  std::string name;
  int index = 0;
  uint32_t address = 0, mask = 0;  // network byte order
  uint8_t mac[6] = {};
};

// The MACs of every interface of the calling thread's namespace.
std::vector<std::array<uint8_t, 6>> own_macs() {
  std::vector<std::array<uint8_t, 6>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::array<uint8_t, 6> m;
    std::memcpy(m.data(), ll->sll_addr, 6);
    out.push_back(m);
  }
  ::freeifaddrs(list);
  return out;
}

// The IPv4 addresses of the interfaces but loopback, in the calling thread's namespace.
std::vector<arp_if_s> arp_interfaces() {
  std::vector<arp_if_s> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    arp_if_s f;
    f.name = i->ifa_name;
    f.index = static_cast<int>(::if_nametoindex(i->ifa_name));
    f.address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    f.mask = i->ifa_netmask ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
    out.push_back(f);
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
    for (arp_if_s& f : out)
      if (f.name == i->ifa_name && ll->sll_halen == 6) std::memcpy(f.mac, ll->sll_addr, 6);
  }
  ::freeifaddrs(list);
  return out;
}

struct arp_frame_s {
  ether_header eth;
  ether_arp arp;
} __attribute__((packed));

bool send_arp(int fd, const arp_if_s& f, uint32_t sender_ip, uint32_t target_ip) {
  arp_frame_s fr{};
  std::memset(fr.eth.ether_dhost, 0xFF, 6);
  std::memcpy(fr.eth.ether_shost, f.mac, 6);
  fr.eth.ether_type = htons(ETHERTYPE_ARP);
  fr.arp.arp_hrd = htons(ARPHRD_ETHER);
  fr.arp.arp_pro = htons(ETHERTYPE_IP);
  fr.arp.arp_hln = 6;
  fr.arp.arp_pln = 4;
  fr.arp.arp_op = htons(ARPOP_REQUEST);
  std::memcpy(fr.arp.arp_sha, f.mac, 6);
  std::memcpy(fr.arp.arp_spa, &sender_ip, 4);
  std::memcpy(fr.arp.arp_tpa, &target_ip, 4);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_protocol = htons(ETH_P_ARP);
  to.sll_ifindex = f.index;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);
  return ::sendto(fd, &fr, sizeof fr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(sizeof fr);
}

// How long a request waits for its answer: arp_wait_ms, or "wait_ms = N"
// (1 to 10000) in "<root>/network/arp.cfg".
uint32_t arp_wait() {
  std::ifstream in(host_path("network/arp.cfg"));
  std::string line;
  while (std::getline(in, line)) {
    unsigned long v = 0;
    if (std::sscanf(line.c_str(), " wait_ms = %lu", &v) == 1 && v >= 1 && v <= 10000) return static_cast<uint32_t>(v);
  }
  return arp_wait_ms;
}

uint32_t arp_in_namespace(uint32_t dest_ip, uint32_t src_ip, uint8_t* mac, uint32_t wait_ms, bool probe = false) {
  const std::vector<arp_if_s> ifs = arp_interfaces();
  if (ifs.empty()) return ERROR_NOT_SUPPORTED;
  const auto macs = own_macs();
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) return ERROR_NOT_SUPPORTED;
  uint32_t result = arp_bad_net_name;
  if (dest_ip == src_ip) {
    // Announcement: sender and target are the address, on each adapter holding it.
    for (const arp_if_s& f : ifs)
      if (f.address == dest_ip) send_arp(fd, f, dest_ip, dest_ip);
    result = 0;
  } else {
    const arp_if_s* via = &ifs.front();
    for (const arp_if_s& f : ifs)
      if (f.mask && (f.address & f.mask) == (dest_ip & f.mask)) {
        via = &f;
        break;
      }
    sockaddr_ll bind_to{};
    bind_to.sll_family = AF_PACKET;
    bind_to.sll_protocol = htons(ETH_P_ARP);
    bind_to.sll_ifindex = via->index;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) == 0 &&
        send_arp(fd, *via, probe ? 0 : src_ip ? src_ip : via->address, dest_ip)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        arp_frame_s fr{};
        const ssize_t n = ::recv(fd, &fr, sizeof fr, 0);
        if (n < static_cast<ssize_t>(sizeof fr)) continue;
        if (fr.arp.arp_op != htons(ARPOP_REPLY) || fr.arp.arp_pln != 4 || fr.arp.arp_hln != 6) continue;
        uint32_t spa;
        std::memcpy(&spa, fr.arp.arp_spa, 4);
        if (spa != dest_ip) continue;
        // Another adapter of this host on the same link answers for our own address: not another host.
        bool own = false;
        for (const auto& m : macs) own = own || std::memcmp(m.data(), fr.arp.arp_sha, 6) == 0;
        if (own) continue;
        std::memcpy(mac, fr.arp.arp_sha, 6);
        result = 0;
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

void announce_here(uint32_t address) { (void)arp_in_namespace(address, address, nullptr, 0); }

uint32_t SendARP(uint32_t dest_ip, uint32_t src_ip, void* mac, uint32_t* len) {
  return send_arp_within(dest_ip, src_ip, mac, len, arp_wait());
}

uint32_t send_arp_within(uint32_t dest_ip, uint32_t src_ip, void* mac, uint32_t* len, uint32_t wait_ms) {
  if (!mac || !len || *len < 6) return ERROR_INVALID_PARAMETER;
  uint8_t found[6] = {};
  uint32_t result = ERROR_NOT_SUPPORTED;
  const uint32_t wait = std::min(wait_ms, arp_wait());
  if (!netns::run_in_host_namespace([&] { result = arp_in_namespace(dest_ip, src_ip, found, wait); }))
    return ERROR_NOT_SUPPORTED;
  if (result == 0 && dest_ip != src_ip) {
    std::memcpy(mac, found, 6);
    *len = 6;
  }
  return result;
}

namespace {

// Deletes every neighbour entry of the interface (rtnetlink: a dump, then one
// delete per entry).
bool flush_neighbours(int ifindex) {
  const int fd = rtnl_socket();
  if (fd < 0) return false;
  auto dump = rtnl_request<ndmsg>(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP);
  dump.body.ndm_family = AF_INET;
  std::vector<std::vector<char>> entries;
  bool ok = ::send(fd, &dump, sizeof dump, 0) == static_cast<ssize_t>(sizeof dump);
  for (bool done = !ok; !done;) {
    std::vector<char> buf(32768);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    for (size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<size_t>(n);) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + at);
      if (h->nlmsg_len < sizeof(nlmsghdr) || at + h->nlmsg_len > static_cast<size_t>(n)) break;
      at += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWNEIGH) continue;
      const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
      if (nd->ndm_ifindex != ifindex || (nd->ndm_state & NUD_NOARP) || (nd->ndm_state & NUD_PERMANENT)) continue;
      entries.emplace_back(reinterpret_cast<char*>(h), reinterpret_cast<char*>(h) + h->nlmsg_len);
    }
  }
  uint32_t seq = 2;
  for (auto& e : entries) {
    auto* h = reinterpret_cast<nlmsghdr*>(e.data());
    h->nlmsg_type = RTM_DELNEIGH;
    h->nlmsg_flags = NLM_F_REQUEST;
    h->nlmsg_seq = seq++;
    (void)::send(fd, e.data(), e.size(), 0);
  }
  ::close(fd);
  return ok;
}

}  // namespace

uint32_t FlushIpNetTable(uint32_t index) {
  std::string ifname;
  uint32_t place = 0;
  for (const adapter_s& a : read_adapters()) {
    ++place;
    const std::string id = a.device_id;
    const bool numeric = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos && id.size() <= 9;
    if ((numeric ? static_cast<uint32_t>(std::stoul(id)) : place) == index) {
      ifname = a.interface_name;
      break;
    }
  }
  if (ifname.empty()) return ERROR_INVALID_PARAMETER;
  uint32_t result = ERROR_INVALID_PARAMETER;
  if (!netns::run_in_host_namespace([&] {
        const int ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
        if (ifindex > 0) result = flush_neighbours(ifindex) ? 0 : ERROR_NOT_SUPPORTED;
      }))
    return ERROR_NOT_SUPPORTED;
  return result;
}

bool arp_probe_answered(uint32_t address) {
  uint8_t found[6] = {};
  uint32_t result = ERROR_NOT_SUPPORTED;
  return netns::run_in_host_namespace([&] { result = arp_in_namespace(address, 0, found, arp_wait(), true); }) && result == 0;
}

std::string duplicates_path() { return host_path("network/duplicates"); }

uint32_t dad_state(uint32_t address) {
  std::ifstream in(duplicates_path());
  std::string line;
  for (int lines = 0; lines < 4096 && std::getline(in, line); ++lines) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    in_addr a{};
    if (inet_pton(AF_INET, line.c_str(), &a) == 1 && a.s_addr == address) return IpDadStateDuplicate;
  }
  return IpDadStatePreferred;
}

}  // namespace plat::netcfg

// EnableStatic and SetGateways: an adapter's IPv4 list and default gateways
// through rtnetlink inside the host's network namespace, or in the table for
// adapters without an interface.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/netcfg.h"
#include "netcfg_routes.h"
#include "rtnl_ack.h"

namespace plat::netcfg {
namespace {

constexpr uint32_t es_invalid_address = 70, es_invalid_mask = 66, es_unable = 65, es_no_adapter = 84,
                   es_invalid_gateway = 71, es_too_many_gateways = 69;

std::mutex& static_lock() {
  static std::mutex m;
  return m;
}

bool es_parse(const std::string& text, uint32_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// A contiguous mask's prefix length, -1 for any other.
int es_prefix(uint32_t mask_net) {
  const uint32_t m = ntohl(mask_net);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return (n == 32 || (m << n) == 0) ? n : -1;
}

// One rtnetlink address request with an acknowledgement; true when the kernel agreed.
bool es_address(int fd, uint16_t type, int ifindex, uint32_t address, int prefix, uint32_t seq) {
  struct {
    nlmsghdr h;
    ifaddrmsg a;
    char attrs[64];
  } req{};
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
  req.h.nlmsg_seq = seq;
  req.a.ifa_family = AF_INET;
  req.a.ifa_prefixlen = static_cast<unsigned char>(prefix);
  req.a.ifa_index = static_cast<unsigned>(ifindex);
  size_t len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  for (unsigned short kind : {static_cast<unsigned short>(IFA_LOCAL), static_cast<unsigned short>(IFA_ADDRESS)}) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(len));
    rta->rta_type = kind;
    rta->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(rta), &address, 4);
    len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
  }
  if (type == RTM_NEWADDR && prefix < 31) {
    const uint32_t mask = prefix ? htonl(0xFFFFFFFFu << (32 - prefix)) : 0;
    const uint32_t broadcast = address | ~mask;
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(len));
    rta->rta_type = IFA_BROADCAST;
    rta->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(rta), &broadcast, 4);
    len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
  }
  req.h.nlmsg_len = static_cast<uint32_t>(len);
  return rtnl_ack(fd, &req, len);
}

// The interface's IPv4 list made the one asked for, in the calling thread's
// namespace. The addresses both lists begin with alike stay where they are:
// a host's own address taken off even for a moment takes its subnet's route
// and every route through the interface along (the last address of an
// interface flushes them all), and fails what the host sends meanwhile (a
// record update beside an address being taken over). The rest of the old
// list goes, secondaries first, and the rest of the new one is added in its
// order, so the first of a subnet is still its primary.
bool es_kernel(const std::string& ifname, const std::vector<uint32_t>& addresses, const std::vector<int>& prefixes,
               const std::vector<std::string>& old_addresses, const std::vector<std::string>& old_masks) {
  const int ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (ifindex <= 0) return false;
  struct entry_s {
    uint32_t address = 0;
    int prefix = 32;
  };
  std::vector<entry_s> old;
  for (size_t i = 0; i < old_addresses.size(); ++i) {
    entry_s e;
    if (!es_parse(old_addresses[i], &e.address)) continue;
    uint32_t m = 0;
    const int p = i < old_masks.size() && es_parse(old_masks[i], &m) ? es_prefix(m) : 32;
    e.prefix = p < 0 ? 32 : p;
    old.push_back(e);
  }
  size_t kept = 0;
  while (kept < old.size() && kept < addresses.size() && old[kept].address == addresses[kept] &&
         old[kept].prefix == prefixes[kept])
    ++kept;
  const int fd = rtnl_socket();
  if (fd < 0) return false;
  uint32_t seq = 1;
  bool ok = true;
  // Secondaries first, so that no primary's removal takes them along.
  for (size_t i = old.size(); i-- > kept;)
    (void)es_address(fd, RTM_DELADDR, ifindex, old[i].address, old[i].prefix, seq++);
  for (size_t i = kept; ok && i < addresses.size(); ++i)
    ok = es_address(fd, RTM_NEWADDR, ifindex, addresses[i], prefixes[i], seq++);
  ::close(fd);
  return ok;
}

// One IPv4 default route of the main table through the interface: added
// (refused when the same one is there), or taken away.
bool es_route(int fd, uint16_t type, int ifindex, uint32_t gateway, uint32_t metric, uint32_t seq) {
  struct {
    nlmsghdr h;
    rtmsg r;
    char attrs[64];
  } req{};
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0);
  req.h.nlmsg_seq = seq;
  req.r.rtm_family = AF_INET;
  req.r.rtm_table = RT_TABLE_MAIN;
  req.r.rtm_type = RTN_UNICAST;
  req.r.rtm_protocol = type == RTM_NEWROUTE ? RTPROT_STATIC : 0;
  req.r.rtm_scope = type == RTM_NEWROUTE ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  size_t len = NLMSG_LENGTH(sizeof(rtmsg));
  auto put = [&](unsigned short kind, const void* data) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(len));
    rta->rta_type = kind;
    rta->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(rta), data, 4);
    len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
  };
  const uint32_t oif = static_cast<uint32_t>(ifindex);
  put(RTA_GATEWAY, &gateway);
  put(RTA_OIF, &oif);
  put(RTA_PRIORITY, &metric);
  req.h.nlmsg_len = static_cast<uint32_t>(len);
  return rtnl_ack(fd, &req, len);
}

// The interface's default routes made the ones asked for, in the calling
// thread's namespace: those already there stay, the others go, then the new
// ones are added. A gateway the kernel cannot reach through the interface is
// refused, and the routes taken away come back.
bool es_kernel_gateways(const std::string& ifname, const std::vector<uint32_t>& gateways,
                        const std::vector<uint32_t>& metrics) {
  const unsigned ifindex = ::if_nametoindex(ifname.c_str());
  if (ifindex == 0) return false;
  using route_t = std::pair<uint32_t, uint32_t>;  // gateway, metric
  std::vector<route_t> present, wanted;
  for (const auto& r : default_routes()) {
    uint32_t ip = 0;
    if (r.oif == ifindex && es_parse(r.gateway, &ip)) present.emplace_back(ip, r.metric);
  }
  for (size_t i = 0; i < gateways.size(); ++i) wanted.emplace_back(gateways[i], metrics[i]);
  const int fd = rtnl_socket();
  if (fd < 0) return false;
  const int index = static_cast<int>(ifindex);
  uint32_t seq = 1;
  std::vector<route_t> removed, added;
  for (const auto& r : present)
    if (std::find(wanted.begin(), wanted.end(), r) == wanted.end() &&
        es_route(fd, RTM_DELROUTE, index, r.first, r.second, seq++))
      removed.push_back(r);
  bool ok = true;
  for (const auto& r : wanted) {
    if (std::find(present.begin(), present.end(), r) != present.end()) continue;
    if (!es_route(fd, RTM_NEWROUTE, index, r.first, r.second, seq++)) {
      ok = false;
      break;
    }
    added.push_back(r);
  }
  if (!ok) {
    for (const auto& r : added) (void)es_route(fd, RTM_DELROUTE, index, r.first, r.second, seq++);
    for (const auto& r : removed) (void)es_route(fd, RTM_NEWROUTE, index, r.first, r.second, seq++);
  }
  ::close(fd);
  return ok;
}

void es_mark_duplicate(const std::string& dotted) {
  make_dirs(host_path("network"));
  std::ofstream(duplicates_path(), std::ios::app) << dotted << "\n";
}

}  // namespace

namespace {

// The interface whose IPv4 subnet holds address (or that holds it, when
// holding, with the prefix it holds it with), in the calling thread's
// namespace; index 0 for none.
struct es_hold_s {
  int index = 0, prefix = 32;
};
es_hold_s es_interface_for(uint32_t address, bool holding) {
  es_hold_s out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i && !out.index; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const uint32_t m = i->ifa_netmask ? reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
    if (holding ? a == address : (m && a != address && (a & m) == (address & m))) {
      out.index = static_cast<int>(::if_nametoindex(i->ifa_name));
      out.prefix = es_prefix(m) < 0 ? 32 : es_prefix(m);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool add_address_here(uint32_t address, int prefix) {
  if (address == 0 || prefix < 0 || prefix > 32) return false;
  if (es_interface_for(address, true).index) return true;
  const es_hold_s subnet = es_interface_for(address, false);
  const int ifindex = subnet.index;
  if (!ifindex) return false;
  if (prefix == 0) prefix = subnet.prefix;
  const int fd = rtnl_socket();
  if (fd < 0) return false;
  const bool ok = es_address(fd, RTM_NEWADDR, ifindex, address, prefix, 1);
  ::close(fd);
  if (ok) announce_here(address);
  return ok;
}

bool remove_address_here(uint32_t address) {
  const es_hold_s held = es_interface_for(address, true);
  if (!held.index) return true;
  const int fd = rtnl_socket();
  if (fd < 0) return false;
  const bool ok = es_address(fd, RTM_DELADDR, held.index, address, held.prefix, 1);
  ::close(fd);
  return ok;
}

uint32_t EnableStatic(size_t place, const std::vector<std::string>& addresses,
                      const std::vector<std::string>& masks) {
  std::lock_guard<std::mutex> l(static_lock());
  std::vector<adapter_s> table = read_adapters();
  if (place >= table.size()) return es_no_adapter;
  adapter_s& a = table[place];
  const uint32_t rv = a.return_value.value_or(0);
  if (rv != 0 && rv != 1) return rv;
  if (addresses.empty() || addresses.size() != masks.size()) return es_invalid_mask;
  std::vector<uint32_t> ips;
  std::vector<int> prefixes;
  for (size_t i = 0; i < addresses.size(); ++i) {
    uint32_t ip = 0, mask = 0;
    if (!es_parse(addresses[i], &ip) || ip == 0) return es_invalid_address;
    if (!es_parse(masks[i], &mask) || es_prefix(mask) <= 0) return es_invalid_mask;
    ips.push_back(ip);
    prefixes.push_back(es_prefix(mask));
  }
  if (a.interface_name.empty()) {
    a.addresses = addresses;
    a.masks = masks;
    return write_adapters(table) ? rv : es_unable;
  }
  // The kernel's addresses of a host's namespace, never the machine's own.
  const std::string ns = netns::host_namespace();
  if (ns.empty() || netns::is_machine_namespace(ns)) return es_unable;
  std::vector<std::string> old_v4, old_masks;
  for (size_t i = 0; i < a.addresses.size(); ++i)
    if (a.addresses[i].find(':') == std::string::npos) {
      old_v4.push_back(a.addresses[i]);
      old_masks.push_back(i < a.masks.size() ? a.masks[i] : "");
    }
  bool changed = false;
  if (!netns::run_in_host_namespace([&] { changed = es_kernel(a.interface_name, ips, prefixes, old_v4, old_masks); }) ||
      !changed)
    return es_unable;
  // Addresses that were not there before: another host answering a probe holds them too.
  for (size_t i = 0; i < addresses.size(); ++i) {
    bool had = false;
    for (const auto& o : old_v4) had = had || o == addresses[i];
    if (!had && arp_probe_answered(ips[i])) es_mark_duplicate(addresses[i]);
  }
  return rv;
}

uint32_t SetGateways(size_t place, const std::vector<std::string>& gateways, const std::vector<uint32_t>& metrics) {
  std::lock_guard<std::mutex> l(static_lock());
  std::vector<adapter_s> table = read_adapters();
  if (place >= table.size()) return es_no_adapter;
  adapter_s& a = table[place];
  const uint32_t rv = a.return_value.value_or(0);
  if (rv != 0 && rv != 1) return rv;
  if (gateways.size() > 5) return es_too_many_gateways;
  if (gateways.size() != metrics.size()) return es_invalid_gateway;
  std::vector<uint32_t> ips;
  for (const auto& g : gateways) {
    uint32_t ip = 0;
    if (!es_parse(g, &ip) || ip == 0 || ip == 0xFFFFFFFFu) return es_invalid_gateway;
    ips.push_back(ip);
  }
  if (a.interface_name.empty()) {
    a.gateways = gateways;
    return write_adapters(table) ? rv : es_unable;
  }
  const std::string ns = netns::host_namespace();
  if (ns.empty() || netns::is_machine_namespace(ns)) return es_unable;
  bool changed = false;
  if (!netns::run_in_host_namespace([&] { changed = es_kernel_gateways(a.interface_name, ips, metrics); }) ||
      !changed)
    return es_unable;
  return rv;
}

}  // namespace plat::netcfg

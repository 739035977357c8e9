// GetIfEntry: an adapter's link state, from rtnetlink inside the host's
// network namespace for adapters bound to an interface, else from the table.
#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_netns.h"
#include "platform/netcfg.h"
#include "platform/win_error.h"
#include "rtnl_ack.h"

namespace plat::netcfg {
namespace {

// The kernel's operational states (RFC 2863, IFLA_OPERSTATE) and the carrier
// flag, as <linux/if.h> has them; that header clashes with <net/if.h>.
constexpr uint8_t ifrow_oper_unknown = 0, ifrow_oper_dormant = 5, ifrow_oper_up = 6;
constexpr uint32_t ifrow_lower_up = 1u << 16;

// What the kernel says of one link.
struct ifrow_link_s {
  bool found = false;
  uint32_t index = 0;
  std::string name;
  uint32_t flags = 0;
  uint8_t operstate = ifrow_oper_unknown;
  uint32_t mtu = 0;
  uint32_t type = 0;
  std::vector<uint8_t> address;
  uint64_t speed_bps = 0;  // 0 when the driver does not tell
};

// The link's speed (ETHTOOL_GSET) in the calling thread's namespace.
uint64_t ifrow_speed(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
  req.ifr_data = reinterpret_cast<char*>(&cmd);
  const int rc = ::ioctl(fd, SIOCETHTOOL, &req);
  ::close(fd);
  const uint32_t mbps = ethtool_cmd_speed(&cmd);
  return rc == 0 && mbps != 0 && mbps != uint32_t(SPEED_UNKNOWN) ? uint64_t(mbps) * 1000000 : 0;
}

// One RTM_NEWLINK message (its length checked by the caller).
ifrow_link_s ifrow_parse(const nlmsghdr* h) {
  ifrow_link_s out;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  out.found = true;
  out.index = static_cast<uint32_t>(info->ifi_index);
  out.flags = info->ifi_flags;
  out.type = info->ifi_type;
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (auto* r = IFLA_RTA(info); RTA_OK(r, left); r = RTA_NEXT(r, left)) {
    const size_t len = RTA_PAYLOAD(r);
    if (r->rta_type == IFLA_OPERSTATE && len >= 1) out.operstate = *static_cast<const uint8_t*>(RTA_DATA(r));
    if (r->rta_type == IFLA_MTU && len >= 4) std::memcpy(&out.mtu, RTA_DATA(r), 4);
    if (r->rta_type == IFLA_IFNAME && len >= 1)
      out.name.assign(static_cast<const char*>(RTA_DATA(r)), strnlen(static_cast<const char*>(RTA_DATA(r)), len));
    if (r->rta_type == IFLA_ADDRESS) {
      const auto* b = static_cast<const uint8_t*>(RTA_DATA(r));
      out.address.assign(b, b + std::min<size_t>(len, MAXLEN_PHYSADDR));
    }
  }
  return out;
}

// RTM_GETLINK by name in the calling thread's namespace.
ifrow_link_s ifrow_query(const std::string& name) {
  ifrow_link_s out;
  if (name.empty() || name.size() >= IFNAMSIZ) return out;
  const int fd = rtnl_socket();
  if (fd < 0) return out;
  struct {
    nlmsghdr h;
    ifinfomsg i;
    char attrs[RTA_SPACE(IFNAMSIZ)];
  } req{};
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  auto* a = reinterpret_cast<rtattr*>(req.attrs);
  a->rta_type = IFLA_IFNAME;
  a->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
  std::memcpy(RTA_DATA(a), name.c_str(), name.size() + 1);
  req.h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(a->rta_len));
  alignas(nlmsghdr) char buf[16384];
  const ssize_t n = ::send(fd, &req, req.h.nlmsg_len, 0) == static_cast<ssize_t>(req.h.nlmsg_len)
                        ? ::recv(fd, buf, sizeof buf, 0)
                        : -1;
  ::close(fd);
  if (n <= 0) return out;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != RTM_NEWLINK ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
    return out;  // an error answer: no such link
  return ifrow_parse(h);
}

uint32_t ifrow_oper_status(const ifrow_link_s& l) {
  if (!l.found || !(l.flags & IFF_UP)) return IF_OPER_STATUS_NON_OPERATIONAL;
  switch (l.operstate) {
    case ifrow_oper_up: return IF_OPER_STATUS_OPERATIONAL;
    // Links that do not tell (loopback, dummies) are up with their carrier.
    case ifrow_oper_unknown:
      return (l.flags & ifrow_lower_up) ? IF_OPER_STATUS_OPERATIONAL : IF_OPER_STATUS_DISCONNECTED;
    case ifrow_oper_dormant: return IF_OPER_STATUS_CONNECTING;
    default: return IF_OPER_STATUS_DISCONNECTED;
  }
}

// The kernel's state of the link into the row.
void ifrow_put_link(const ifrow_link_s& link, MIB_IFROW* row) {
  row->dwOperStatus = ifrow_oper_status(link);
  row->dwAdminStatus = link.found && (link.flags & IFF_UP) ? 1 : 2;
  row->dwMtu = link.mtu;
  // The row's 32 bits hold up to 4.29 Gbit/s: faster links show the most.
  row->dwSpeed = static_cast<uint32_t>(std::min<uint64_t>(link.speed_bps, 0xFFFFFFFFu));
  if (link.type == ARPHRD_LOOPBACK) row->dwType = 24;  // software loopback
  row->dwPhysAddrLen = static_cast<uint32_t>(link.address.size());
  std::copy(link.address.begin(), link.address.end(), row->bPhysAddr);
}

// Every link of the calling thread's namespace (an RTM_GETLINK dump).
std::vector<ifrow_link_s> ifrow_dump() {
  std::vector<ifrow_link_s> out;
  const int fd = rtnl_socket();
  if (fd < 0) return out;
  auto req = rtnl_request<ifinfomsg>(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP);
  req.body.ifi_family = AF_UNSPEC;
  if (::send(fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
    ::close(fd);
    return out;
  }
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    ssize_t left = n;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); left > 0 && NLMSG_OK(h, static_cast<unsigned>(left));
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_type == RTM_NEWLINK && h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
        out.push_back(ifrow_parse(h));
    }
  }
  ::close(fd);
  for (auto& l : out) l.speed_bps = ifrow_speed(l.name);
  return out;
}

uint32_t ifrow_table_status(const adapter_s& a) {
  if (!a.connection_status) return IF_OPER_STATUS_NON_OPERATIONAL;
  switch (*a.connection_status) {
    case 2: return IF_OPER_STATUS_OPERATIONAL;
    case 1: return IF_OPER_STATUS_CONNECTING;
    case 7: return IF_OPER_STATUS_DISCONNECTED;
    default: return IF_OPER_STATUS_NON_OPERATIONAL;
  }
}

// GetAdaptersInfo's Index of the adapter at place.
uint32_t ifrow_index(const adapter_s& a, size_t place) {
  const std::string& id = a.device_id;
  if (!id.empty() && id.size() <= 10 && id.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long long n = std::strtoull(id.c_str(), nullptr, 10);
    if (n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
  }
  return static_cast<uint32_t>(place + 1);
}

}  // namespace

uint32_t GetIfEntry(MIB_IFROW* row) {
  if (!row) return ERROR_INVALID_PARAMETER;
  const uint32_t index = row->dwIndex;
  const std::vector<adapter_s> list = read_adapters();
  size_t place = 0;
  while (place < list.size() && ifrow_index(list[place], place) != index) ++place;
  if (place == list.size()) return ERROR_INVALID_DATA;
  const adapter_s& a = list[place];
  std::memset(row, 0, sizeof *row);
  row->dwIndex = index;
  row->dwType = 6;  // Ethernet
  const std::string& name = a.interface_name.empty() ? a.description : a.interface_name;
  for (size_t i = 0; i < name.size() && i + 1 < MAX_INTERFACE_NAME_LEN; ++i)
    row->wszName[i] = static_cast<unsigned char>(name[i]);
  row->dwDescrLen = static_cast<uint32_t>(std::min<size_t>(a.description.size(), MAXLEN_IFDESCR - 1));
  std::memcpy(row->bDescr, a.description.data(), row->dwDescrLen);
  if (a.interface_name.empty()) {
    row->dwOperStatus = ifrow_table_status(a);
    row->dwAdminStatus = row->dwOperStatus == IF_OPER_STATUS_NON_OPERATIONAL ? 2 : 1;
    return 0;
  }
  ifrow_link_s link;
  const bool read = netns::run_in_host_namespace([&] {
    link = ifrow_query(a.interface_name);
    link.speed_bps = ifrow_speed(a.interface_name);
  });
  if (!read) return ERROR_INVALID_DATA;
  ifrow_put_link(link, row);
  return 0;
}

std::vector<MIB_IFROW> interface_rows() {
  std::vector<ifrow_link_s> links;
  netns::run_in_host_namespace([&] { links = ifrow_dump(); });
  std::vector<MIB_IFROW> out;
  for (const ifrow_link_s& l : links) {
    if (l.type == ARPHRD_LOOPBACK) continue;
    MIB_IFROW row{};
    row.dwIndex = l.index;
    row.dwType = 6;
    for (size_t i = 0; i < l.name.size() && i + 1 < MAX_INTERFACE_NAME_LEN; ++i)
      row.wszName[i] = static_cast<unsigned char>(l.name[i]);
    ifrow_put_link(l, &row);
    out.push_back(row);
  }
  return out;
}

}  // namespace plat::netcfg

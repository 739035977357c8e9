#include "platform/netcfg.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/host_netns.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/text_lines.h"
#include "platform/win_error.h"
#include "netcfg_routes.h"
#include "rtnl_ack.h"

namespace plat::netcfg {
namespace {

constexpr size_t max_table_bytes = 1u << 20;

std::string trimmed(std::string_view t) { return std::string(plat::trimmed(t)); }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::vector<std::string> list_of(std::string_view v) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    if (comma == std::string_view::npos) comma = v.size();
    std::string item = trimmed(v.substr(at, comma - at));
    if (!item.empty()) out.push_back(std::move(item));
    at = comma + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// A decimal number of 32 bits, or nothing.
std::optional<uint32_t> number(const std::string& v) {
  if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(n);
}

bool yes(const std::string& v) { return iequal(v, "yes") || iequal(v, "true") || v == "1"; }

// One line of the table: no line ends, no separator where a list is written.
std::string one_line(const std::string& t) { return t.substr(0, t.find_first_of("\r\n")); }

}  // namespace

std::vector<default_route_s> default_routes() {
  std::vector<default_route_s> out;
  const int fd = rtnl_socket();
  if (fd < 0) return out;
  auto req = rtnl_request<rtmsg>(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
  req.body.rtm_family = AF_INET;
  if (::send(fd, &req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
    ::close(fd);
    return out;
  }
  alignas(nlmsghdr) char buf[16384];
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
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
      default_route_s r;
      uint32_t table = rt->rtm_table;
      int alen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        const size_t len = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_OIF && len >= 4) std::memcpy(&r.oif, RTA_DATA(a), 4);
        if (a->rta_type == RTA_PRIORITY && len >= 4) std::memcpy(&r.metric, RTA_DATA(a), 4);
        if (a->rta_type == RTA_TABLE && len >= 4) std::memcpy(&table, RTA_DATA(a), 4);
        if (a->rta_type == RTA_GATEWAY && len >= 4) {
          char t[INET_ADDRSTRLEN] = {};
          inet_ntop(AF_INET, RTA_DATA(a), t, sizeof t);
          r.gateway = t;
        }
      }
      if (table == RT_TABLE_MAIN && r.oif && !r.gateway.empty()) out.push_back(std::move(r));
    }
  }
  ::close(fd);
  return out;
}

namespace {

// The kernel's view of one interface of this network namespace.
void fill_from_kernel(adapter_s* a) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  std::vector<std::string> v4, v4_masks;
  bool found = false, running = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || a->interface_name != i->ifa_name) continue;
    found = true;
    running = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      char addr[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, addr, sizeof addr);
      if (i->ifa_netmask)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, mask, sizeof mask);
      v4.push_back(addr);
      v4_masks.push_back(mask);
    } else if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
      std::string mac;
      for (int b = 0; b < ll->sll_halen && b < 8; ++b) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", ll->sll_addr[b]);
        mac += (b ? ":" : "") + std::string(hex);
      }
      a->mac = mac;
    }
  }
  ::freeifaddrs(list);
  if (!found) {
    a->connection_status = 7;  // media disconnected: no such interface here
    a->addresses.clear();
    a->masks.clear();
    return;
  }
  a->connection_status = running ? 2u : 7u;
  a->addresses = v4;
  a->masks = v4_masks;
  // The default gateways through it, the lowest route metric first.
  std::vector<default_route_s> mine;
  const unsigned index = ::if_nametoindex(a->interface_name.c_str());
  for (auto& r : default_routes())
    if (index && r.oif == index) mine.push_back(std::move(r));
  std::stable_sort(mine.begin(), mine.end(), [](const auto& x, const auto& y) { return x.metric < y.metric; });
  a->gateways.clear();
  for (const auto& r : mine) a->gateways.push_back(r.gateway);
  a->metric = mine.empty() ? std::nullopt : std::optional<uint32_t>(mine.front().metric);
}

}  // namespace

std::vector<adapter_s> parse_adapters(std::string_view text) {
  std::vector<adapter_s> out;
  if (text.size() > max_table_bytes) return out;
  adapter_s* a = nullptr;
  size_t at = 0;
  std::string_view raw;
  while (plat::next_line(text, &at, &raw)) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() > 2) {
      out.emplace_back();
      a = &out.back();
      a->device_id = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (!a || eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(line).substr(0, eq));
    const std::string value = trimmed(std::string_view(line).substr(eq + 1));
    if (iequal(key, "GUID")) a->guid = value;
    else if (iequal(key, "MAC")) a->mac = value;
    else if (iequal(key, "Description")) a->description = value;
    else if (iequal(key, "NetConnectionID")) a->connection_id = value;
    else if (iequal(key, "NetConnectionStatus")) a->connection_status = number(value);
    else if (iequal(key, "DHCP")) a->dhcp = yes(value);
    else if (iequal(key, "IPAddress")) a->addresses = list_of(value);
    else if (iequal(key, "IPSubnet")) a->masks = list_of(value);
    else if (iequal(key, "DefaultIPGateway")) a->gateways = list_of(value);
    else if (iequal(key, "InterfaceMetric")) a->metric = number(value);
    else if (iequal(key, "DNSServerSearchOrder")) a->dns_servers = list_of(value);
    else if (iequal(key, "WINSPrimaryServer")) a->wins_primary = value;
    else if (iequal(key, "WINSSecondaryServer")) a->wins_secondary = value;
    else if (iequal(key, "TcpipNetbiosOptions")) a->netbios = number(value).value_or(0);
    else if (iequal(key, "ReturnValue")) a->return_value = number(value);
    else if (iequal(key, "Interface")) a->interface_name = value;
    else if (iequal(key, "FullDNSRegistrationEnabled")) a->full_dns_registration = yes(value);
    else if (iequal(key, "DomainDNSRegistrationEnabled")) a->domain_dns_registration = yes(value);
  }
  return out;
}

std::string format_adapters(const std::vector<adapter_s>& adapters) {
  std::ostringstream o;
  auto list = [](const std::vector<std::string>& items) {
    std::vector<std::string> kept;
    for (const auto& i : items) {
      const std::string t = trimmed(one_line(i));
      if (!t.empty() && t.find(',') == std::string::npos) kept.push_back(t);
    }
    return joined(kept);
  };
  for (const adapter_s& a : adapters) {
    const std::string id = one_line(a.device_id);
    if (trimmed(id).empty() || trimmed(id) != id) continue;  // would not read back as itself
    o << "[" << id << "]\n";
    if (!a.guid.empty()) o << "GUID = " << trimmed(one_line(a.guid)) << "\n";
    const bool kernel = !a.interface_name.empty();
    if (!a.mac.empty() && !kernel) o << "MAC = " << trimmed(one_line(a.mac)) << "\n";
    if (!a.description.empty()) o << "Description = " << trimmed(one_line(a.description)) << "\n";
    if (a.connection_id) o << "NetConnectionID = " << trimmed(one_line(*a.connection_id)) << "\n";
    if (a.connection_status && !kernel) o << "NetConnectionStatus = " << *a.connection_status << "\n";
    o << "DHCP = " << (a.dhcp ? "yes" : "no") << "\n";
    if (!kernel) {
      o << "IPAddress = " << list(a.addresses) << "\n";
      o << "IPSubnet = " << list(a.masks) << "\n";
    }
    if (!kernel) o << "DefaultIPGateway = " << list(a.gateways) << "\n";
    if (a.metric && !kernel) o << "InterfaceMetric = " << *a.metric << "\n";
    o << "DNSServerSearchOrder = " << list(a.dns_servers) << "\n";
    o << "WINSPrimaryServer = " << trimmed(one_line(a.wins_primary)) << "\n";
    o << "WINSSecondaryServer = " << trimmed(one_line(a.wins_secondary)) << "\n";
    o << "TcpipNetbiosOptions = " << a.netbios << "\n";
    if (a.return_value) o << "ReturnValue = " << *a.return_value << "\n";
    o << "FullDNSRegistrationEnabled = " << (a.full_dns_registration ? "yes" : "no") << "\n";
    o << "DomainDNSRegistrationEnabled = " << (a.domain_dns_registration ? "yes" : "no") << "\n";
    if (kernel) o << "Interface = " << trimmed(one_line(a.interface_name)) << "\n";
  }
  return o.str();
}

std::string adapters_path() { return host_path("network/adapters.cfg"); }

std::vector<adapter_s> read_adapters() {
  std::vector<adapter_s> list;
  if (std::ifstream in{adapters_path(), std::ios::binary}) {
    std::string text;
    text.resize(max_table_bytes + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    list = parse_adapters(text);
  }
  if (netns::host_namespace().empty()) {
    for (adapter_s& a : list)
      if (!a.interface_name.empty()) fill_from_kernel(&a);
    return list;
  }
  // A namespace for a host: its interfaces are the adapters, the table adds
  // what the kernel has no place for.
  netns::run_in_host_namespace([&] {
    if (struct if_nameindex* names = ::if_nameindex()) {
      for (struct if_nameindex* n = names; n->if_index; ++n) {
        const std::string name = n->if_name;
        if (name == "lo") continue;
        const bool listed = std::any_of(list.begin(), list.end(),
                                        [&](const adapter_s& a) { return a.interface_name == name; });
        if (listed) continue;
        adapter_s a;
        a.device_id = std::to_string(n->if_index);
        a.description = name;
        a.interface_name = name;
        list.push_back(std::move(a));
      }
      ::if_freenameindex(names);
    }
    for (adapter_s& a : list)
      if (!a.interface_name.empty()) fill_from_kernel(&a);
  });
  return list;
}

bool write_adapters(const std::vector<adapter_s>& adapters) {
  const std::string text = format_adapters(adapters);
  // A table its reader refuses would lose every adapter in it.
  if (text.size() > max_table_bytes) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!make_dirs(host_path("network"))) return false;
  return write_file_atomic(adapters_path(), text, 0644);
}

namespace {

void put_text(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

bool ipv4(const std::string& s) { return s.find(':') == std::string::npos; }

// Fills the first entry in place and chains the rest from `extra`.
void put_list(IP_ADDR_STRING* head, const std::vector<std::string>& addrs, const std::vector<std::string>* masks,
              IP_ADDR_STRING** extra) {
  IP_ADDR_STRING* last = nullptr;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (!ipv4(addrs[i])) continue;
    IP_ADDR_STRING* e = last ? (*extra)++ : head;
    std::memset(e, 0, sizeof *e);
    put_text(e->IpAddress, sizeof e->IpAddress, addrs[i]);
    if (masks && i < masks->size()) put_text(e->IpMask, sizeof e->IpMask, (*masks)[i]);
    if (last) last->Next = e;
    last = e;
  }
}

size_t v4_count(const std::vector<std::string>& addrs) {
  size_t n = 0;
  for (const auto& a : addrs) n += ipv4(a);
  return n;
}

// Six to eight bytes of "00:15:5D:..." (also "-" separated); 0 when it is none.
uint32_t mac_bytes(const std::string& mac, uint8_t out[MAX_ADAPTER_ADDRESS_LENGTH]) {
  uint32_t n = 0;
  size_t at = 0;
  while (at < mac.size() && n < MAX_ADAPTER_ADDRESS_LENGTH) {
    if (at + 2 > mac.size() || !std::isxdigit(static_cast<unsigned char>(mac[at])) ||
        !std::isxdigit(static_cast<unsigned char>(mac[at + 1])))
      return 0;
    out[n++] = static_cast<uint8_t>(std::strtoul(mac.substr(at, 2).c_str(), nullptr, 16));
    at += 2;
    if (at < mac.size() && mac[at] != ':' && mac[at] != '-') return 0;
    ++at;
  }
  return n;
}

}  // namespace

uint32_t GetAdaptersInfo(IP_ADAPTER_INFO* info, uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  const std::vector<adapter_s> list = read_adapters();
  if (list.empty()) return ERROR_NO_DATA;
  size_t extras = 0;
  for (const auto& a : list) {
    const size_t addrs = v4_count(a.addresses), gws = v4_count(a.gateways);
    extras += (addrs > 1 ? addrs - 1 : 0) + (gws > 1 ? gws - 1 : 0);
  }
  const size_t needed = list.size() * sizeof(IP_ADAPTER_INFO) + extras * sizeof(IP_ADDR_STRING);
  if (!info || *size < needed) {
    *size = static_cast<uint32_t>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }
  std::memset(info, 0, needed);
  auto* extra = reinterpret_cast<IP_ADDR_STRING*>(info + list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const adapter_s& a = list[i];
    IP_ADAPTER_INFO* o = info + i;
    o->Next = i + 1 < list.size() ? o + 1 : nullptr;
    o->ComboIndex = o->Index = static_cast<uint32_t>(number(a.device_id).value_or(static_cast<uint32_t>(i + 1)));
    put_text(o->AdapterName, sizeof o->AdapterName, a.guid);
    put_text(o->Description, sizeof o->Description, a.description);
    o->AddressLength = mac_bytes(a.mac, o->Address);
    o->Type = 6;  // Ethernet
    o->DhcpEnabled = a.dhcp;
    put_list(&o->IpAddressList, a.addresses, &a.masks, &extra);
    if (!o->IpAddressList.IpAddress[0]) {
      // An adapter without an IPv4 address shows the empty one.
      put_text(o->IpAddressList.IpAddress, sizeof o->IpAddressList.IpAddress, "0.0.0.0");
      put_text(o->IpAddressList.IpMask, sizeof o->IpAddressList.IpMask, "0.0.0.0");
    }
    put_list(&o->GatewayList, a.gateways, nullptr, &extra);
    o->HaveWins = !a.wins_primary.empty();
    put_text(o->PrimaryWinsServer.IpAddress, sizeof o->PrimaryWinsServer.IpAddress, a.wins_primary);
    put_text(o->SecondaryWinsServer.IpAddress, sizeof o->SecondaryWinsServer.IpAddress, a.wins_secondary);
  }
  return 0;
}

}  // namespace plat::netcfg

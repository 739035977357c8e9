#include "winpe/netsh.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "platform/host_netns.h"
#include "platform/netcfg.h"
#include "winpe/dhcp.h"

namespace winpe {
namespace {

std::string ns_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

bool ns_ipv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// "<key>=<value>" with the key in any case, or nothing.
bool ns_keyed(const std::string& arg, std::string_view key, std::string* value) {
  if (arg.size() <= key.size() || ns_lower(arg.substr(0, key.size())) != key || arg[key.size()] != '=') return false;
  *value = arg.substr(key.size() + 1);
  return true;
}

bool ns_fail(std::string* why, std::string text) {
  *why = std::move(text);
  return false;
}

bool ns_name_of(const std::string& arg, std::string* name) {
  if (!ns_keyed(arg, "name", name)) *name = arg;
  if (name->empty()) return false;
  for (unsigned char c : *name)
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  return true;
}

bool ns_address_arg(const std::string& arg, std::string* out, std::string* why) {
  if (!ns_ipv4(arg)) return ns_fail(why, "The address " + arg + " is not valid.");
  *out = arg;
  return true;
}

}  // namespace

bool parse_netsh(const std::vector<std::string>& args, netsh_command_s* out, std::string* why) {
  using op = netsh_command_s::op_e;
  *out = netsh_command_s{};
  if (args.size() < 5 || ns_lower(args[0]) != "interface" || ns_lower(args[1]) != "ip")
    return ns_fail(why, "The following command was not found.");
  const std::string verb = ns_lower(args[2]), what = ns_lower(args[3]);
  if (!ns_name_of(args[4], &out->name)) return ns_fail(why, "The interface name is not valid.");
  const size_t rest = args.size() - 5;
  auto at = [&](size_t i) { return ns_lower(args[5 + i]); };
  std::string v;
  if (verb == "set" && what == "address") {
    if (rest == 1 && ns_keyed(args[5], "source", &v) && ns_lower(v) == "dhcp") {
      out->op = op::dhcp_address;
      return true;
    }
    if ((rest != 3 && rest != 5) || at(0) != "static") return ns_fail(why, "The syntax supplied for this command is not valid.");
    out->op = op::static_address;
    if (!ns_address_arg(args[6], &out->address, why) || !ns_address_arg(args[7], &out->mask, why)) return false;
    if (rest == 5) {
      if (!ns_address_arg(args[8], &out->gateway, why)) return false;
      const std::string& m = args[9];
      if (m.empty() || m.size() > 4 || m.find_first_not_of("0123456789") != std::string::npos)
        return ns_fail(why, "The gateway metric " + m + " is not valid.");
      out->metric = m;
    }
    return true;
  }
  const bool dns_word = what == "dns" || what == "dnsserver" || what == "dnsservers";
  if (verb == "set" && dns_word) {
    if (rest == 1 && what != "dnsservers" && ns_keyed(args[5], "source", &v) && ns_lower(v) == "dhcp") {
      out->op = op::dhcp_dns;
      return true;
    }
    out->op = op::set_dns;
    if (what == "dns" && rest == 1) return ns_address_arg(args[5], &out->address, why);
    if (what != "dns" && rest == 3 && at(0) == "static" && at(2) == "primary")
      return ns_address_arg(args[6], &out->address, why);
    return ns_fail(why, "The syntax supplied for this command is not valid.");
  }
  if (verb == "add" && dns_word && rest == 2 && ns_keyed(args[6], "index", &v)) {
    out->op = op::add_dns;
    if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos || v == "0" || v == "00")
      return ns_fail(why, "The index " + v + " is not valid.");
    out->index = unsigned(std::atoi(v.c_str()));
    return ns_address_arg(args[5], &out->address, why);
  }
  return ns_fail(why, "The following command was not found.");
}

int apply_netsh(const netsh_command_s& c, std::string* err) {
  using op = netsh_command_s::op_e;
  std::vector<plat::netcfg::adapter_s> table = plat::netcfg::read_adapters();
  size_t place = table.size();
  for (size_t i = 0; i < table.size() && place == table.size(); ++i)
    if (table[i].connection_id && ns_lower(*table[i].connection_id) == ns_lower(c.name)) place = i;
  if (place == table.size()) {
    *err = "The interface " + c.name + " was not found.\n";
    return 1;
  }
  if (c.op == op::static_address) {
    const uint32_t rc = plat::netcfg::EnableStatic(place, {c.address}, {c.mask});
    if (rc != 0 && rc != 1) {
      *err = "The address could not be set (" + std::to_string(rc) + ").\n";
      return 1;
    }
    // The gateways the line gives replace the adapter's: none without one.
    std::vector<std::string> gateways;
    std::vector<uint32_t> metrics;
    if (!c.gateway.empty()) {
      gateways.push_back(c.gateway);
      metrics.push_back(uint32_t(std::atoi(c.metric.c_str())));
    }
    const uint32_t gw = plat::netcfg::SetGateways(place, gateways, metrics);
    if (gw != 0 && gw != 1) {
      *err = "The default gateway could not be set (" + std::to_string(gw) + ").\n";
      return 1;
    }
    table = plat::netcfg::read_adapters();
    if (place >= table.size()) {
      *err = "The interface " + c.name + " was not found.\n";
      return 1;
    }
  }
  plat::netcfg::adapter_s& a = table[place];
  switch (c.op) {
    case op::static_address:
      a.dhcp = false;
      break;
    case op::dhcp_address:
      a.dhcp = true;
      break;
    case op::set_dns:
      a.dns_servers = {c.address};
      break;
    case op::dhcp_dns:
      a.dns_servers.clear();
      break;
    case op::add_dns: {
      std::erase(a.dns_servers, c.address);
      const size_t at = std::min<size_t>(c.index - 1, a.dns_servers.size());
      a.dns_servers.insert(a.dns_servers.begin() + long(at), c.address);
      break;
    }
  }
  if (!plat::netcfg::write_adapters(table)) {
    *err = "The adapter table could not be written.\n";
    return 1;
  }
  return 0;
}

int run_netsh(const std::vector<std::string>& args, std::string* out, std::string* err) {
  netsh_command_s c;
  std::string why;
  if (!parse_netsh(args, &c, &why)) {
    *err = why + "\n";
    return 1;
  }
  const int rc = apply_netsh(c, err);
  if (rc == 0) *out = "Ok.\n\n";
  return rc;
}

namespace {

// The adapter's hardware address from its "00:15:5D:01:02:03" text.
bool ns_mac(const std::string& text, uint8_t mac[6]) {
  unsigned b[6];
  char tail = 0;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(b[i]);
  return true;
}

// Each adapter with DHCP that is bound to an interface asks a DHCP server of
// its link for a lease, inside the host's namespace (never the machine's
// own), and takes its address, mask, gateways and DNS servers. Adapters of
// the table alone have no link to ask on and keep what they have.
int ipconfig_renew(std::string* out, std::string* err) {
  constexpr uint32_t answer_wait_ms = 3000;
  constexpr int discover_tries = 2;
  int rc = 0;
  const std::vector<plat::netcfg::adapter_s> table = plat::netcfg::read_adapters();
  for (size_t place = 0; place < table.size(); ++place) {
    const plat::netcfg::adapter_s& a = table[place];
    if (!a.dhcp || a.interface_name.empty()) continue;
    const std::string name = a.connection_id.value_or(a.guid);
    const std::string ns = plat::netns::host_namespace();
    uint8_t mac[6];
    winpe::dhcp_lease_s lease;
    std::string why = "the adapter has no hardware address";
    bool leased = false;
    if (ns.empty() || plat::netns::is_machine_namespace(ns)) {
      why = "the host's network is the machine's own";
    } else if (ns_mac(a.mac, mac)) {
      plat::netns::run_in_host_namespace(
          [&] { leased = winpe::dhcp_obtain(a.interface_name, mac, answer_wait_ms, discover_tries, &lease, &why); });
    }
    std::vector<std::string> gateways(lease.routers.begin(),
                                      lease.routers.begin() + long(std::min<size_t>(lease.routers.size(), 5)));
    const uint32_t set = leased ? plat::netcfg::EnableStatic(place, {lease.address}, {lease.mask}) : 0;
    const uint32_t gw = leased && (set == 0 || set == 1)
                            ? plat::netcfg::SetGateways(place, gateways, std::vector<uint32_t>(gateways.size(), 0))
                            : 0;
    if (leased && (set > 1 || gw > 1)) {
      leased = false;
      why = "the lease could not be applied (" + std::to_string(set > 1 ? set : gw) + ")";
    }
    if (!leased) {
      *err += "An error occurred while renewing interface " + name + " : " + why + ".\n";
      rc = 1;
      continue;
    }
    std::vector<plat::netcfg::adapter_s> now = plat::netcfg::read_adapters();
    if (place < now.size()) {
      now[place].dns_servers = lease.dns_servers;
      if (!plat::netcfg::write_adapters(now)) {
        *err += "The adapter table could not be written.\n";
        rc = 1;
      }
    }
    std::string routers;
    for (const auto& r : gateways) routers += (routers.empty() ? "" : ", ") + r;
    *out += "Ethernet adapter " + name + ":\n\n";
    *out += "   IPv4 Address. . . . . . . . . . . : " + lease.address + "\n";
    *out += "   Subnet Mask . . . . . . . . . . . : " + lease.mask + "\n";
    *out += "   Default Gateway . . . . . . . . . : " + routers + "\n\n";
  }
  return rc;
}

}  // namespace

int run_ipconfig(const std::vector<std::string>& args, std::string* out, std::string* err) {
  const std::string what = args.size() == 1 ? ns_lower(args[0]) : "";
  if (what != "/renew" && what != "/all") {
    *err = "Error: unrecognized or incomplete command line.\n";
    return 1;
  }
  *out = "\nWindows IP Configuration\n\n";
  if (what == "/renew") return ipconfig_renew(out, err);
  auto list = [](const std::vector<std::string>& v) {
    std::string t;
    for (const auto& e : v) t += (t.empty() ? "" : ", ") + e;
    return t;
  };
  for (const auto& a : plat::netcfg::read_adapters()) {
    *out += "Ethernet adapter " + a.connection_id.value_or(a.guid) + ":\n\n";
    *out += "   Description . . . . . . . . . . . : " + a.description + "\n";
    *out += "   Physical Address. . . . . . . . . : " + a.mac + "\n";
    *out += std::string("   DHCP Enabled. . . . . . . . . . . : ") + (a.dhcp ? "Yes" : "No") + "\n";
    *out += "   IPv4 Address. . . . . . . . . . . : " + list(a.addresses) + "\n";
    *out += "   Subnet Mask . . . . . . . . . . . : " + list(a.masks) + "\n";
    *out += "   Default Gateway . . . . . . . . . : " + list(a.gateways) + "\n";
    *out += "   DNS Servers . . . . . . . . . . . : " + list(a.dns_servers) + "\n\n";
  }
  return 0;
}

}  // namespace winpe

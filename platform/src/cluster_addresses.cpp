/*
 * Turns a change of the cluster state into changes of real network addresses. The addresses held
 * before and after are worked out from the online resources and their groups' owners; what is in
 * the first list alone is removed, what is in the second alone is added, each inside the network
 * namespace of the owning node. Nodes without a namespace are passed over.
 */
#include "cluster_addresses.h"

#include <arpa/inet.h>
#include <strings.h>

#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/host_netns.h"
#include "platform/netcfg.h"
#include "platform/remote_hosts.h"

namespace plat::clus {
namespace {

struct address_hold_s {
  std::string resource, node;
  uint32_t address = 0;  // network byte order
  int prefix = 0;        // 0: the subnet's of the interface it goes on
};

bool same_text(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string property_of(const resource_s& r, const char* name) {
  for (const auto& [k, v] : r.properties)
    if (same_text(k, name)) return v;
  return {};
}

int prefix_of_mask(const std::string& text) {
  in_addr m{};
  if (text.empty() || ::inet_pton(AF_INET, text.c_str(), &m) != 1) return 0;
  const uint32_t v = ntohl(m.s_addr);
  int n = 0;
  while (n < 32 && (v & (0x80000000u >> n))) ++n;
  return (n == 32 || (v << n) == 0) && n > 0 ? n : 0;
}

// Online "IP Address" resources with a valid address, each with its group's owner.
std::vector<address_hold_s> addresses_held(const cluster_s& c) {
  std::vector<address_hold_s> out;
  for (const resource_s& r : c.resources) {
    if (r.type != "IP Address" || r.state != resource_online) continue;
    std::string owner;
    for (const group_s& g : c.groups)
      if (same_text(g.name, r.group)) owner = g.owner;
    in_addr a{};
    if (owner.empty() || ::inet_pton(AF_INET, property_of(r, "Address").c_str(), &a) != 1 || a.s_addr == 0) continue;
    out.push_back({r.name, owner, a.s_addr, prefix_of_mask(property_of(r, "SubnetMask"))});
  }
  return out;
}

bool holds(const std::vector<address_hold_s>& list, const address_hold_s& h) {
  for (const auto& o : list)
    if (same_text(o.resource, h.resource) && same_text(o.node, h.node) && o.address == h.address) return true;
  return false;
}

// The namespace of a node: this host's own, or the one the root the
// remote-hosts table gives the node names; empty for a node without one.
// Never the machine's own network.
std::string node_namespace(const std::string& node) {
  std::string own, ns;
  if (get_computer_name_ex(ComputerNameNetBIOS, &own) && same_text(own, node)) {
    ns = netns::host_namespace();
  } else {
    std::string root;
    if (remote_host_root(node, &root)) ns = netns::namespace_of_root(root);
  }
  return ns.empty() || netns::is_machine_namespace(ns) ? std::string() : ns;
}

}  // namespace

void follow_addresses(const cluster_s& before, cluster_s& after) {
  const std::vector<address_hold_s> was = addresses_held(before), now = addresses_held(after);
  // Removals come first: an address passing from one resource to another on the same node would
  // otherwise be added and then removed again.
  for (const auto& h : was)
    if (!holds(now, h))
      if (const std::string ns = node_namespace(h.node); !ns.empty())
        netns::run_in_namespace(ns, [&] { netcfg::remove_address_here(h.address); });
  for (const auto& h : now) {
    if (holds(was, h)) continue;
    const std::string ns = node_namespace(h.node);
    if (ns.empty()) continue;
    bool added = false;
    // A failure to enter the namespace counts like a failure to add; the state then shows the
    // resource as failed instead of online.
    if (!netns::run_in_namespace(ns, [&] { added = netcfg::add_address_here(h.address, h.prefix); }) || !added)
      for (resource_s& r : after.resources)
        if (same_text(r.name, h.resource)) r.state = resource_failed;
  }
}

}  // namespace plat::clus

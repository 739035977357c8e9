// The hosts of a switch-over as network namespaces on one bridge (netns.h):
// master 10.50.0.1, replica 10.50.0.2, the DNS servers dns 10.50.0.53 and
// dns2 10.50.0.54, and a client 10.50.0.9, all /24. Each DNS host runs named
// (named_fixture.h) on port 53 serving "ha.test", which it updates only when
// the update is signed with its TSIG key. Each host has a host root of its own
// that names its namespace, so an engine started on it (engine_process.h)
// makes its sockets there.
//
//   ha_test::ha_world_c world;
//   ASSERT_TRUE(world.ready()) << world.failure();
//   EXPECT_EQ(world.run(world.client, "ping -c1 -W1 10.50.0.1"), 0);
//   EXPECT_EQ(world.dns.dig("master.ha.test", "A"), "10.50.0.1\n");
//   plat::set_host_root(world.root(world.replica));   // in-process work as the replica
//   ha_test::process_c engine = world.start_engine(world.master, launch);
//   world.use_root(world.replica, seeded);   // a root the test made: the host's from now on
//
// A world made with dns_e::none starts no named (hosts that need no name
// service; dns and dns2 stay unstarted). More zone lines given to the world
// are served beside records ("exch1 300 IN A 10.50.0.1\n").
//
// One directory for every host: slapd (slapd_fixture.h) in the dns host on
// 10.50.0.53, ports 389 and 3268, and each host joined to its domain as the
// computer named:
//
//   slapd_server_c dir;
//   ASSERT_TRUE(world.start_directory(dir, ldif)) << dir.log();
//   ASSERT_TRUE(world.join_directory(world.master, "EXCH1"));
//
// The world ends only what it started: the two named by their pids, then the
// namespaces; engines belong to their process_c.
#pragma once
#include <ifaddrs.h>
#include <stdlib.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine_process.h"
#include "named_fixture.h"
#include "netns.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "remove_tree.h"
#include "slapd_fixture.h"

namespace ha_test {

class ha_world_c {
 public:
  using host_t = netns_world_c::host_s;
  static constexpr const char* master_ip = "10.50.0.1";
  static constexpr const char* replica_ip = "10.50.0.2";
  static constexpr const char* dns_ip = "10.50.0.53";
  static constexpr const char* dns2_ip = "10.50.0.54";
  static constexpr const char* client_ip = "10.50.0.9";
  static constexpr const char* zone = "ha.test";
  // What both servers serve at the start.
  static constexpr const char* records =
      "master 300 IN A 10.50.0.1\n"
      "replica 300 IN A 10.50.0.2\n"
      "client 300 IN A 10.50.0.9\n";

  enum class dns_e { started, none };

  explicit ha_world_c(dns_e servers = dns_e::started, const std::string& more_records = "")
      : master(_net.add_host("master", {std::string(master_ip) + "/24"})),
        replica(_net.add_host("replica", {std::string(replica_ip) + "/24"})),
        dns_host(_net.add_host("dns", {std::string(dns_ip) + "/24"})),
        dns2_host(_net.add_host("dns2", {std::string(dns2_ip) + "/24"})),
        client(_net.add_host("client", {std::string(client_ip) + "/24"})) {
    for (const host_t* h : {&master, &replica, &dns_host, &dns2_host, &client}) {
      char tmpl[] = "/tmp/ha_world_root_XXXXXX";
      if (!::mkdtemp(tmpl)) {
        _failure = "cannot make a host root";
        return;
      }
      _roots[h->ns] = tmpl;
      netns_world_c::name_for(tmpl, *h);
    }
    if (servers == dns_e::none) return;
    if (!start_dns(dns, dns_host, dns_ip, "", more_records)) _failure = "named in dns: " + dns.log();
    else if (!start_dns(dns2, dns2_host, dns2_ip, dns.secret(), more_records))
      _failure = "named in dns2: " + dns2.log();
  }
  ~ha_world_c() {
    dns.stop();
    dns2.stop();
    for (const auto& [ns, root] : _roots)
      if (!_given.count(ns)) ha_test::remove_tree(root);
  }
  ha_world_c(const ha_world_c&) = delete;
  ha_world_c& operator=(const ha_world_c&) = delete;

  bool ready() const { return _failure.empty(); }
  const std::string& failure() const { return _failure; }

  // Starts (or, after a test stopped it, starts again) one server in its host;
  // both servers share one key, as the scenario's one key file asks.
  static bool start_dns(named_server_c& server, const host_t& host, const char* address,
                        const std::string& secret = "", const std::string& more_records = "") {
    named_server_c::options_s o;
    o.secret = secret;
    o.netns = host.ns;
    o.listen_address = address;
    o.unsigned_update = "none";
    o.records = records + more_records;
    return server.start(o);
  }

  // The directory's server in the dns host (domain corp.example), loaded with ldif.
  bool start_directory(slapd_server_c& dir, const std::string& ldif) const {
    return dir.start_in(dns_host.ns, dns_ip, "corp.example", ldif);
  }
  // The host a member of that domain as computer (its NetBIOS name; the DNS
  // host name is it in lower case), the directory its one controller.
  bool join_directory(const host_t& h, const std::string& computer) const {
    plat::domain_config_s c;
    c.computer = computer;
    c.dns_host = computer;
    for (char& ch : c.dns_host) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    c.domain = "CORP";
    c.dns_domain = "corp.example";
    c.domain_accounts = "domain";
    c.joined = true;
    c.forest_root = "corp.example";
    plat::domain_controller_s dc;
    dc.name = "dc1";
    dc.dns_domain = "corp.example";
    dc.address = dns_ip;
    dc.ldap_port = 389;
    dc.gc_port = 3268;
    c.dcs = {dc};
    const std::string own = plat::host_root();
    plat::set_host_root(root(h));
    const bool written = plat::set_domain_config(c);
    plat::set_host_root(own);
    return written;
  }

  // The host's root (it names the host's namespace).
  const std::string& root(const host_t& h) const { return _roots.at(h.ns); }
  // A root the test made and seeded itself becomes the host's instead (it
  // names the host's namespace from now on); the world's own root of the host
  // goes at once, the test's stays the test's to remove.
  void use_root(const host_t& h, const std::string& given) {
    std::error_code ec;
    if (!_given.count(h.ns)) std::filesystem::remove_all(_roots.at(h.ns), ec);
    _roots[h.ns] = given;
    _given.insert(h.ns);
    netns_world_c::name_for(given, h);
  }

  // A shell command inside the host: its exit status, or its output.
  static int run(const host_t& h, const std::string& command) { return netns_world_c::run(h, command); }
  static std::string output(const host_t& h, const std::string& command) { return netns_world_c::output(h, command); }
  static std::string mac(const host_t& h) { return netns_world_c::mac(h, "eth0"); }
  // The interface's IPv4 addresses as "a.b.c.d/n", in the kernel's order.
  // Read in this process (tests poll it several times a second): a thread in
  // the host's namespace asks the kernel, as "ip -4 addr show dev eth0" does.
  static std::vector<std::string> addresses(const host_t& h) {
    std::vector<std::string> out;
    netns_world_c::in(h, [&] {
      ifaddrs* list = nullptr;
      if (::getifaddrs(&list) != 0) return;
      for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
        // An address's label is the device's name or "<device>:<tag>".
        const std::string label = a->ifa_name ? a->ifa_name : "";
        if (label != "eth0" && label.rfind("eth0:", 0) != 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        out.push_back(std::string(text) + "/" + std::to_string(std::popcount(mask)));
      }
      ::freeifaddrs(list);
    });
    return out;
  }

  // The host's link cut at the bridge (false: its port there down, its own
  // interface up without a carrier) or joined again (true).
  void set_bridge_link(const host_t& h, bool up) { _net.set_bridge_port(h, up); }
  // Only the path between hosts isolated both (true) is cut; each still
  // reaches every other host.
  void set_isolated(const host_t& h, bool on) { _net.set_bridge_isolated(h, on); }
  // The host's own interface taken down (false) or up again (true).
  static void set_own_link(const host_t& h, bool up) { netns_world_c::set_link(h, up); }

  // An engine on the host: the launch's root becomes the host's, and it runs
  // inside the host's namespace.
  process_c start_engine(const host_t& h, launch_s launch) const {
    launch.root = root(h);
    launch.netns = h.ns;
    return ha_test::start_engine(launch);
  }

 private:
  netns_world_c _net;  // first made, last gone

 public:
  const host_t master, replica, dns_host, dns2_host, client;
  named_server_c dns, dns2;

 private:
  std::map<std::string, std::string> _roots;
  std::set<std::string> _given;  // namespaces whose root the test gave (use_root)
  std::string _failure;
};

}  // namespace ha_test

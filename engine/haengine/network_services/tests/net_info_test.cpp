#include "network_services/net_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "ms_cluster/ms_cluster.h"
#include "named_fixture.h"
#include "netns.h"
#include "run_program.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "platform/host_root.h"
#include "utl/stream.h"
#include "utl/utl_n.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

using world_t = ha_test::netns_world_c;

// What `ip -n <ns> -j <args>` lists, through the jq filter (each from its argument vector).
std::string ip_json(const world_t::host_s& h, const std::vector<std::string>& args, const std::string& filter) {
  std::vector<std::string> argv{"/usr/sbin/ip", "-n", h.ns, "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string json, err, out;
  ha_test::run_output(argv, &json, &err);
  ha_test::run_with_input({"/usr/bin/jq", "-r", filter}, json, &out);
  return out;
}

uint32_t ip(const char* text) { return utl_n::string_to_ip(text); }

// "ifname address/prefix" per IPv4 address of the namespace, as `ip -j addr` lists them.
std::set<std::string> kernel_addresses(const world_t::host_s& h) {
  const std::string lines = ip_json(h, {"addr"},
                                    ".[] | select(.ifname != \"lo\") | .ifname as $n | .addr_info[] | "
                                    "select(.family == \"inet\") | \"\\($n) \\(.local)/\\(.prefixlen)\"");
  std::set<std::string> out;
  size_t at = 0;
  while (at < lines.size()) {
    size_t nl = lines.find('\n', at);
    if (nl == std::string::npos) nl = lines.size();
    if (nl > at) out.insert(lines.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

int prefix_of(uint32_t mask) { return __builtin_popcount(mask); }

std::string dotted(uint32_t a) {
  char t[utl_n::ip_text_size] = {};
  return utl_n::ip_to_string(a, t);
}

class NetInfo : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/security");
    std::ofstream(_root + "/security/domain.conf") << "computer=NODE1\ndns_host=node1\ndomain=HA\ndomain_accounts=ha\ndns_domain=ha.test\n";
  }
  // XML text read back as a tree (root element only).
  static bool parse(const std::string& text, xml_tree_ct<xml_item_c>* tree) {
    return tree->load_from_str(text.c_str(), false, true) && tree->root();
  }
};

// Two veth adapters in a namespace host: what is collected is what the kernel
// lists; both adapters name one DNS server, which becomes one object.
TEST_F(NetInfo, collects_the_adapters_of_the_hosts_namespace) {
  world_t net;
  const auto h = net.add_host("n1", std::vector<std::vector<std::string>>{{"10.61.0.5/24", "10.61.0.6/24"}, {"10.62.1.5/16"}});
  world_t::name_for(_root, h);
  // Gateways and metrics are the kernel's default routes (the table's
  // gateway of eth0 is not what counts).
  ASSERT_EQ(world_t::run(h, "ip route add default via 10.61.0.1 dev eth0 metric 50"), 0);
  ASSERT_EQ(world_t::run(h, "ip route add default via 10.62.0.1 dev eth1 metric 10"), 0);
  ASSERT_EQ(world_t::run(h, "ip route add default via 10.61.0.254 dev eth0 metric 70"), 0);
  std::ofstream(_root + "/network/adapters.cfg") << "[7]\nNetConnectionID = Public\nDescription = Virtual Adapter\n"
                                                    "DefaultIPGateway = 10.61.0.99\nDNSServerSearchOrder = 10.61.0.53\n"
                                                    "Interface = eth0\n"
                                                    "[8]\nDNSServerSearchOrder = 10.61.0.53, 0.0.0.0\nInterface = eth1\n";
  net_info_c info;
  ASSERT_TRUE(info._init(nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(info.filled());
  EXPECT_EQ(info.host_name(), "node1");
  EXPECT_EQ(info.fqdn(), "node1.ha.test");
  EXPECT_EQ(info.netbios_name(), "NODE1");
  std::set<std::string> collected;
  std::map<uint32_t, const net_info_c::adapter_info_c*> by_index;
  for (const auto& a : info.adapters()) {
    by_index[a->index] = a.get();
    const std::string ifname = a->index == 7 ? "eth0" : a->index == 8 ? "eth1" : "?";
    for (const auto& r : a->addresses) collected.insert(ifname + " " + dotted(r.address) + "/" + std::to_string(prefix_of(r.mask)));
    EXPECT_TRUE(a->operational);
  }
  EXPECT_EQ(collected, kernel_addresses(h));
  ASSERT_EQ(by_index.size(), 2u);
  EXPECT_EQ(by_index[7]->name, "Public");
  EXPECT_EQ(by_index[8]->name, "NIC");
  // As `ip -j route` lists the default routes: each adapter's lowest metric.
  std::vector<std::string> route_lines;
  std::istringstream listed(ip_json(h, {"route", "show", "default"}, ".[] | \"\\(.dev) \\(.gateway) \\(.metric)\""));
  for (std::string line; std::getline(listed, line);) route_lines.push_back(line);
  std::sort(route_lines.begin(), route_lines.end());
  std::string routes;
  for (const std::string& line : route_lines) routes += line + "\n";
  EXPECT_EQ(routes, "eth0 10.61.0.1 50\neth0 10.61.0.254 70\neth1 10.62.0.1 10\n");
  EXPECT_EQ(by_index[7]->gateway, ip("10.61.0.1"));
  EXPECT_EQ(by_index[7]->metric, 50);
  EXPECT_EQ(by_index[8]->gateway, ip("10.62.0.1"));
  EXPECT_EQ(by_index[8]->metric, 10);
  EXPECT_TRUE(info.is_ip_present(ip("10.62.1.5")));
  EXPECT_FALSE(info.is_ip_present(ip("10.62.1.6")));
  // One server object, shared; "0.0.0.0" is not kept; flags 0: not queried.
  ASSERT_EQ(info.dns_servers().size(), 1u);
  dns_server_info_c* server = info.dns_servers()[0].get();
  EXPECT_FALSE(server->async_started());
  EXPECT_EQ(server->ad_integrated(), dns_server_info_c::code_not_queried);
  ASSERT_EQ(by_index[7]->dns_servers.size(), 1u);
  ASSERT_EQ(by_index[8]->dns_servers.size(), 1u);
  EXPECT_EQ(by_index[7]->dns_servers[0], server);
  EXPECT_EQ(by_index[8]->dns_servers[0], server);

  // A link set down shows as not operational.
  ASSERT_EQ(world_t::run(h, "ip link set eth1 down"), 0);
  net_info_c again;
  ASSERT_TRUE(again._init(nullptr, 0, nullptr, nullptr, nullptr));
  for (const auto& a : again.adapters()) EXPECT_EQ(a->operational, a->index == 7) << a->index;

  const std::vector<std::string> lines = info.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Computer name node1");
  EXPECT_EQ(lines[3], "0optional NetBios names: ");
  EXPECT_EQ(lines[4], "2 adapters: ");
  EXPECT_EQ(lines.back(), "     No records for node1.ha.test");
}

// Flags 15 with two adapters on one DNS server: one object, asked on one
// thread, its records from the server (named in the host's namespace).
TEST_F(NetInfo, two_adapters_on_one_server_are_asked_once) {
  world_t net;
  const auto h = net.add_host("n3", std::vector<std::vector<std::string>>{{"10.63.0.5/24"}, {"10.63.1.5/24"}});
  world_t::name_for(_root, h);
  named_server_c dns;
  named_server_c::options_s o;
  o.netns = h.ns;
  o.listen_address = "10.63.0.5";
  o.records = "node1 300 IN A 10.63.0.5\nnode1 300 IN A 10.63.1.5\n";
  ASSERT_TRUE(dns.start(o)) << dns.log();
  std::ofstream(_root + "/network/adapters.cfg") << "[7]\nDNSServerSearchOrder = 10.63.0.5\nInterface = eth0\n"
                                                    "[8]\nDNSServerSearchOrder = 10.63.0.5\nInterface = eth1\n";
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File dns_server_info.cpp +debug")) << buf;
  net_info_c info;
  std::string trace;
  world_t::in(h, [&] {
    trace_capture_c capture;
    EXPECT_TRUE(info._init(nullptr, 15, nullptr, nullptr, "node1.ha.test"));
    trace = capture.text();
  });
  size_t threads = 0;
  for (size_t at = trace.find("Async Init DNS of node1.ha.test"); at != std::string::npos;
       at = trace.find("Async Init DNS of node1.ha.test", at + 1))
    ++threads;
  EXPECT_EQ(threads, 1u) << trace;
  ASSERT_EQ(info.dns_servers().size(), 1u);
  dns_server_info_c* server = info.dns_servers()[0].get();
  ASSERT_EQ(info.adapters().size(), 2u);
  for (const auto& a : info.adapters()) {
    ASSERT_EQ(a->dns_servers.size(), 1u);
    EXPECT_EQ(a->dns_servers[0], server);
    EXPECT_TRUE(a->is_ip_in_dns(ip("10.63.0.5")));
  }
  EXPECT_EQ(server->records_count(), 2u);
  // No administration port answers in the namespace: the zone's flags failed.
  EXPECT_EQ(server->ad_integrated(), dns_server_info_c::code_failed);
  EXPECT_EQ(server->scavenging(), dns_server_info_c::code_failed);
}

// A cluster facade of the test: its groups by address, and what it refuses.
class cluster_double_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return running; }
  bool is_cluster_running() override { return running; }
  bool get_network_name_by_ip(const char* ip, std::vector<std::string>* names) override {
    if (!names_found) {
      _add_error("group look-up failed for " + std::string(ip));
      return false;
    }
    *names = group_names;
    return true;
  }
  bool get_res_prop_list(const char* group, int kind, std::vector<std::string>* values) override {
    if (kind == resource_network_name && names_found) {
      *values = group_names;
      return true;
    }
    if (kind != resource_ip_address || group_ips.empty()) return _not_offered("get_res_prop_list");
    *values = group_ips;
    return true;
  }
  bool get_first_network_name_by_ip(const char* ip, std::string* name) override {
    if (first_name.empty()) return _not_offered("get_first_network_name_by_ip");
    *name = first_name;
    return true;
  }
  bool running = true, names_found = true;
  std::vector<std::string> group_names = {"HASQL"}, group_ips = {"10.64.0.20"};
  std::string first_name;  // empty: the look-up is not offered
};

// On a running cluster with a group IP the names are the group's and only its
// addresses are collected; without a group IP, or without a facade, the node's.
TEST_F(NetInfo, the_cluster_branch_describes_the_virtual_server) {
  world_t net;
  const auto h = net.add_host("n4", std::vector<std::vector<std::string>>{{"10.64.0.5/24", "10.64.0.20/24"}, {"10.64.1.5/24"}});
  world_t::name_for(_root, h);
  cluster_double_c cluster;
  {
    net_info_c info;
    info._set_cluster(&cluster);
    ASSERT_TRUE(info._init("10.64.0.20", 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(info.cluster());
    EXPECT_EQ(info.host_name(), "HASQL");
    EXPECT_EQ(info.netbios_name(), "HASQL");
    EXPECT_EQ(info.fqdn(), "HASQL.ha.test");
    ASSERT_EQ(info.adapters().size(), 1u);  // the adapter without a group address is left out
    ASSERT_EQ(info.adapters()[0]->addresses.size(), 1u);
    EXPECT_EQ(info.adapters()[0]->addresses[0].address, ip("10.64.0.20"));
  }
  struct case_s {
    const char* what;
    std::function<void(cluster_double_c&)> set;
    const char* group_ip;
    bool ok;
    const char* trace;
  } const cases[] = {
      {"no group ip", [](cluster_double_c&) {}, nullptr, true, "No group ip for network info on cluster"},
      {"names fail", [](cluster_double_c& c) { c.names_found = false; }, "10.64.0.20", false,
       "Unable to find cluster network name for ip 10.64.0.20"},
      {"no name", [](cluster_double_c& c) { c.group_names.clear(); }, "10.64.0.20", false,
       "Unable to find one cluster network name resources for ip 10.64.0.20"},
      {"two names", [](cluster_double_c& c) { c.group_names = {"HASQL", "OTHER"}; }, "10.64.0.20", true,
       "Found more than one cluster network name resources"},
      {"no ip list", [](cluster_double_c& c) { c.group_ips.clear(); }, "10.64.0.20", true,
       "The cluster facade does not offer get_res_prop_list"},
  };
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File net_info.cpp +debug")) << buf;
  for (const auto& c : cases) {
    cluster_double_c facade;
    c.set(facade);
    net_info_c info;
    info._set_cluster(&facade);
    trace_capture_c trace;
    EXPECT_EQ(info._init(c.group_ip, 0, nullptr, nullptr, nullptr), c.ok) << c.what;
    EXPECT_TRUE(trace.holds(c.trace)) << c.what << "\n" << trace.text();
    if (std::string(c.what) == "no ip list") EXPECT_EQ(info.adapters().size(), 2u);  // an empty filter: every address
    if (std::string(c.what) == "no group ip") EXPECT_EQ(info.host_name(), "node1");
  }
  net_info_c node;  // no facade in the program: a node's own information
  ASSERT_TRUE(node._init("10.64.0.20", 0, nullptr, nullptr, nullptr));
  EXPECT_FALSE(node.cluster());
  EXPECT_EQ(node.host_name(), "node1");
}

// The peer's partial information and the served host name: on a cluster node
// the virtual server's names, on any other host this host's; a facade that
// does not offer a look-up says so in the trace.
TEST_F(NetInfo, the_partial_information_and_the_host_name_of_a_cluster_node) {
  struct case_s {
    const char* what;
    std::function<void(cluster_double_c&)> set;
    bool facade;
    const char* group_ip;
    bool ok;
    const char* fqdn;     // the attributes written (empty: none)
    const char* netbios;
    const char* trace;
  } const cases[] = {
      {"not a cluster node", [](cluster_double_c& c) { c.running = false; }, true, "10.64.0.20", true, "node1.ha.test",
       "NODE1", ""},
      {"no facade", [](cluster_double_c&) {}, false, "10.64.0.20", true, "node1.ha.test", "NODE1", ""},
      {"the virtual server", [](cluster_double_c&) {}, true, "10.64.0.20", true, "HASQL.ha.test", "HASQL", ""},
      {"no group ip", [](cluster_double_c&) {}, true, "", false, "", "", "Cant get network name: group ip is not defined"},
      {"no names", [](cluster_double_c& c) { c.names_found = false; }, true, "10.64.0.20", false, "", "",
       "The cluster facade does not offer get_res_prop_list"},
  };
  char buf[256];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File net_info.cpp +debug")) << buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cluster_double_c facade;
    c.set(facade);
    xml_item_c item("NetInfo");
    trace_capture_c trace;
    EXPECT_EQ(net_info_c::partial_info(c.group_ip, 3, &item, c.facade ? &facade : nullptr), c.ok);
    EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    net_info_c read;  // as the peer reads it
    ASSERT_TRUE(read.partial_info(&item));
    EXPECT_EQ(read.fqdn(), c.fqdn);
    EXPECT_EQ(read.netbios_name(), c.netbios);
  }
  const struct {
    const char* what;
    std::function<void(cluster_double_c&)> set;
    const char* ip;
    bool ok;
    const char* name;
    const char* trace;
  } names[] = {
      {"not a cluster node", [](cluster_double_c& c) { c.running = false; }, "10.64.0.20", true, "node1", ""},
      {"the group's name", [](cluster_double_c& c) { c.group_names = {"HASQL", "OTHER"}; }, "10.64.0.20", true,
       "HASQL", "Found more than one cluster network name resources for ip 10.64.0.20"},
      {"no name: the cluster's first", [](cluster_double_c& c) { c.group_names.clear(); c.first_name = "CLUS"; },
       "10.64.0.20", true, "CLUS", "Can't Find one cluster network name resources for ip 10.64.0.20"},
      {"no ip: the cluster's first", [](cluster_double_c& c) { c.first_name = "CLUS"; }, nullptr, true, "CLUS", ""},
      {"nothing offered", [](cluster_double_c& c) { c.names_found = false; }, "10.64.0.20", false, "",
       "The cluster facade does not offer get_first_network_name_by_ip"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.what);
    cluster_double_c facade;
    c.set(facade);
    utl_stream_c out;
    out << "old";
    trace_capture_c trace;
    EXPECT_EQ(net_info_c::get_host_name(c.ip, out, &facade), c.ok);
    EXPECT_TRUE(trace.holds(c.trace)) << trace.text();
    EXPECT_EQ(std::string(out.length() ? out.c_str() : ""), c.name);
  }
}

TEST_F(NetInfo, no_ipv4_adapter_writes_no_adapter_list) {
  world_t net;
  const auto h = net.add_host("n2", std::vector<std::vector<std::string>>{{}});
  world_t::name_for(_root, h);
  net_info_c info;
  ASSERT_TRUE(info._init(nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(info.adapters().empty());
  xml_item_c item("NetInfo");
  EXPECT_FALSE(info.to_xml(&item));
  EXPECT_EQ(item.child_named("AdLst"), nullptr);
  EXPECT_EQ(item.attribute_text("OsVr"), nullptr);
  EXPECT_EQ(item.attribute_text("InHostsFile"), nullptr);
}

const char* const full_xml =
    "<NetInfo Cluster=\"False\" Host=\"node1\" Fqdn=\"node1.ha.test\" NetbiosNm=\"NODE1\" VMIPInDNS=\"\" "
    "OpNmLstSup=\"True\" InHostsFile=\"True\" OsVr=\"1001\" ExternalIPs=\"167772161,167772162\">"
    "<CheckNetResByScriptResult val=\"True\"/>"
    "<OpNmLst><OpNm OpNmStr=\"ALIAS1\"/></OpNmLst>"
    "<AdLst>"
    "<adapter name=\"Public\" description=\"d1\" metric=\"-1\" gateway_ip=\"167772417\" dhcp_enabled=\"False\" "
    "index=\"7\" nm_controled=\"True\"><ips><ip_mask Ip=\"167772421\" Mask=\"4294967040\"/></ips>"
    "<DnsIpsLst><dns_server ad_integrated=\"0\" scavenging_on=\"1\" Ip=\"167772469\"><recs_for_host>"
    "<_0 Ip=\"167772421\" IpStr=\"10.0.1.5\"/><_1 Ip=\"167772422\" IpStr=\"10.0.1.6\"/></recs_for_host>"
    "<cname_for_host><cname cnameStr=\"www.ha.test\"/></cname_for_host></dns_server></DnsIpsLst></adapter>"
    "<adapter name=\"NIC\" description=\"\" metric=\"5\" gateway_ip=\"0\" dhcp_enabled=\"True\" index=\"8\">"
    "<ips><ip_mask Ip=\"167903233\" Mask=\"4294901760\"/></ips>"
    "<DnsIpsLst><dns_server ad_integrated=\"4\" scavenging_on=\"4\" Ip=\"167772469\"><recs_for_host/>"
    "</dns_server></DnsIpsLst></adapter>"
    "</AdLst></NetInfo>";

TEST_F(NetInfo, xml_round_trip) {
  xml_tree_ct<xml_item_c> tree;
  ASSERT_TRUE(parse(full_xml, &tree));
  net_info_c info;
  ASSERT_TRUE(info.from_xml(tree.root()));
  EXPECT_TRUE(info.optional_names_supported());
  EXPECT_TRUE(info.script_result());
  EXPECT_TRUE(info.in_hosts_file());
  EXPECT_EQ(info.os_ver(), 1001u);
  EXPECT_EQ(info.external_ips(), (std::vector<uint32_t>{167772161u, 167772162u}));
  ASSERT_EQ(info.adapters().size(), 2u);
  EXPECT_TRUE(info.adapters()[0]->nm_controlled);
  EXPECT_FALSE(info.adapters()[1]->nm_controlled);  // missing: false
  EXPECT_EQ(info.adapters()[1]->metric, 5);
  // The second adapter's server is the first's: one object, the first read.
  ASSERT_EQ(info.dns_servers().size(), 1u);
  EXPECT_EQ(info.adapters()[1]->dns_servers.at(0), info.dns_servers()[0].get());
  dns_server_info_c* s = info.dns_servers()[0].get();
  EXPECT_EQ(s->ad_integrated(), 0u);
  EXPECT_EQ(s->scavenging(), 1u);
  EXPECT_EQ(s->first_ip_for_host(), 167772421u);
  EXPECT_EQ(s->next_ip_for_host(), 167772422u);
  EXPECT_EQ(s->next_ip_for_host(), 0u);
  EXPECT_TRUE(info.adapters()[0]->is_ip_in_dns(167772422u));
  EXPECT_TRUE(info.is_alias_present("WWW.ha.test"));
  EXPECT_TRUE(info.is_alias_present("alias1"));
  EXPECT_FALSE(info.is_alias_present("other"));

  xml_item_c out("NetInfo");
  ASSERT_TRUE(info.to_xml(&out));
  net_info_c back;
  ASSERT_TRUE(back.from_xml(&out));
  EXPECT_EQ(back.lines(), info.lines());
  xml_item_c again("NetInfo");
  ASSERT_TRUE(back.to_xml(&again));
  EXPECT_TRUE(out.equals(&again));
  EXPECT_STREQ(out.attribute_text("ExternalIPs"), "167772161,167772162");
  const xml_item_c* recs = out.child_named("AdLst")->first_child_item()->child_named("DnsIpsLst")
                               ->first_child_item()->child_named("recs_for_host");
  ASSERT_NE(recs, nullptr);
  EXPECT_NE(recs->child_named("_0"), nullptr);
  EXPECT_NE(recs->child_named("_1"), nullptr);
}

TEST_F(NetInfo, xml_of_an_older_engine_and_bad_xml) {
  const struct {
    const char* xml;
    bool ok;
    bool supported;
    std::vector<uint32_t> external;
  } cases[] = {
      // Only the NetBIOS name, the adapters and the OS version.
      {"<NetInfo NetbiosNm=\"OLD\" OsVr=\"6\"><AdLst><adapter name=\"n\" description=\"\" metric=\"-1\" "
       "gateway_ip=\"0\" dhcp_enabled=\"False\" index=\"1\"><ips><ip_mask Ip=\"1\" Mask=\"2\"/></ips></adapter>"
       "</AdLst></NetInfo>",
       true, false, {}},
      // Empty pieces dropped, a piece that is no number gives 0.
      {"<NetInfo NetbiosNm=\"OLD\" OsVr=\"6\" ExternalIPs=\"1,,x,2\"><AdLst><adapter name=\"n\" description=\"\" "
       "metric=\"-1\" gateway_ip=\"0\" dhcp_enabled=\"False\" index=\"1\"/></AdLst></NetInfo>",
       true, false, {1, 0, 2}},
      {"<NetInfo NetbiosNm=\"OLD\" OsVr=\"6\"><AdLst/></NetInfo>", false, false, {}},
      {"<NetInfo NetbiosNm=\"OLD\"><AdLst><adapter name=\"n\" description=\"\" metric=\"-1\" gateway_ip=\"0\" "
       "dhcp_enabled=\"False\" index=\"1\"/></AdLst></NetInfo>",
       false, false, {}},
      {"<NetInfo OsVr=\"6\"/>", false, false, {}},
      {"<NetInfo NetbiosNm=\"OLD\" OsVr=\"6\"><AdLst><adapter name=\"n\"/></AdLst></NetInfo>", false, false, {}},
      {"<NetInfo NetbiosNm=\"OLD\" OsVr=\"6\"><AdLst><adapter name=\"n\" description=\"\" metric=\"-1\" "
       "gateway_ip=\"0\" dhcp_enabled=\"False\" index=\"1\"><DnsIpsLst><dns_server Ip=\"5\"/></DnsIpsLst>"
       "</adapter></AdLst></NetInfo>",
       false, false, {}},
  };
  for (const auto& c : cases) {
    xml_tree_ct<xml_item_c> tree;
    ASSERT_TRUE(parse(c.xml, &tree)) << c.xml;
    net_info_c info;
    EXPECT_EQ(info.from_xml(tree.root()), c.ok) << c.xml;
    EXPECT_TRUE(info.filled());
    EXPECT_EQ(info.optional_names_supported(), c.supported) << c.xml;
    EXPECT_EQ(info.external_ips(), c.external) << c.xml;
  }
  net_info_c info;
  EXPECT_FALSE(info.from_xml(nullptr));
}

TEST_F(NetInfo, check_script_result_and_its_time_limit) {
  world_t net;
  const auto h = net.add_host("n3", {"10.63.0.5/24"});
  world_t::name_for(_root, h);
  const std::string ok = _root + "/ok.sh", slow = _root + "/slow.sh";
  std::ofstream(ok) << "#!/bin/sh\n[ \"$1\" = a ] && [ \"$2\" = b ] && exit 0\nexit 3\n";
  std::ofstream(slow) << "#!/bin/sh\nsleep 30\n";
  ::chmod(ok.c_str(), 0755);
  ::chmod(slow.c_str(), 0755);
  {
    net_info_c info;
    ASSERT_TRUE(info._init(nullptr, 0, ok.c_str(), "a  b", nullptr));
    EXPECT_TRUE(info.script_result());
  }
  {
    net_info_c info;
    ASSERT_TRUE(info._init(nullptr, 0, ok.c_str(), "x", nullptr));
    EXPECT_FALSE(info.script_result());
  }
  {
    net_info_c info;
    EXPECT_FALSE(info._init(nullptr, 0, "", nullptr, nullptr));
  }
  net_info_c info;
  info._set_script_limit_ms(1000);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(info._init(nullptr, 0, slow.c_str(), nullptr, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(NetInfo, optional_names_differing_in_case) {
  net_info_c info;
  ASSERT_TRUE(info.add_optional_netbios_name("ALIAS1"));
  EXPECT_FALSE(info.add_optional_netbios_name("ALIAS1"));
  ASSERT_TRUE(info.add_optional_netbios_name("alias1"));
  EXPECT_FALSE(info.add_optional_netbios_name(nullptr));
  EXPECT_EQ(info.optional_names(), (std::vector<std::string>{"ALIAS1", "alias1"}));
  EXPECT_TRUE(info.is_alias_present("Alias1"));
  // Written to the server service's value: a new object reads them.
  net_info_c other;
  ASSERT_TRUE(other._init(nullptr, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(other.optional_names(), (std::vector<std::string>{"ALIAS1", "alias1"}));
  EXPECT_TRUE(net_info_c::are_ips_identical({1, 2}, {2, 1}));
  EXPECT_TRUE(net_info_c::are_ips_identical({}, {}));
  EXPECT_FALSE(net_info_c::are_ips_identical({1, 1}, {1, 2}));
  EXPECT_EQ(net_info_c::resource_presense_by_name(nullptr), 3u);
  EXPECT_STREQ(net_info_c::resource_presense_name(9), net_info_c::resource_presense_name(3));
}

}  // namespace

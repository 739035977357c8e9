// Network settings through netsh: the command lines for each kind of setting
// and each system version, carried out by the netsh and ipconfig stand-ins on
// the host's adapter table, and across a network namespace the test makes,
// where the static address lands on the kernel's interface.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "devinject/netcfg.h"
#include "devinject_fixture.h"
#include "host_root_fixture.h"
#include "netns.h"
#include "platform/last_error.h"
#include "platform/netcfg.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "wait_for.h"

namespace set_ip_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;
namespace nc = plat::netcfg;

using lines_s = devinject_test::log_lines_s;

// The adapter's GUID and "\Connection" follow; the Name value there is what the calls by adapter
// name look up.
constexpr const char16_t* connection_key =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

// Gives each test one adapter, {A1}, known as the connection LAN both in the table and in the
// registry. Commands are judged by the log lines they leave, their effects by reading the table
// again.
class devinject_set_ip : public host_root_fixture {
 protected:
  void SetUp() override {
    // First, because everything below writes beneath _root.
    host_root_fixture::SetUp();
    // netsh and ipconfig found on the search path, as Windows PE finds them.
    devinject_test::netsh_tools_on_path(_root, &old_path_);
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg")
        << "[1]\nGUID = {A1}\nNetConnectionID = LAN\nIPAddress = 10.9.0.2\nIPSubnet = 255.255.0.0\n"
           "DNSServerSearchOrder = 10.9.0.53\n";
    devinject_test::set_text((std::u16string(connection_key) + u"{A1}\\Connection").c_str(), u"Name", u"LAN");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Last, after PATH is restored: the environment belongs to the whole process and would
    // otherwise keep this test's tools for the following ones.
    host_root_fixture::TearDown();
  }
  // Replaces the facts file, so only the version given last applies. The tests set it before they
  // make the setter.
  void version(const std::string& v) { std::ofstream(_root + "/host_facts.cfg") << "version = " << v << "\n"; }
  // The command lines run, in their order.
  strings runs() const {
    // Takes what stands between the head and the last bracket of the line, so a bracket inside a
    // command is kept. "===> Run Command: [ipconfig /renew]" gives "ipconfig /renew".
    strings out;
    const std::u16string head = u"===> Run Command: [";
    for (const auto& l : lines_)
      if (l.find(head) != std::u16string::npos) {
        const size_t at = l.find(head) + head.size();
        out.push_back(l.substr(at, l.rfind(u']') - at));
      }
    return out;
  }
  // True if any line since the last clear contains the text; tests clear lines_ before a step
  // whose lines must not be confused with earlier ones.
  bool logged(const std::u16string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::u16string::npos) return true;
    return false;
  }
  // Reads the table from disk at each call, so the result is a snapshot and has to be fetched
  // again after a further setting. An empty table gives an empty adapter.
  static nc::adapter_s adapter() {
    const auto t = nc::read_adapters();
    return t.empty() ? nc::adapter_s{} : t[0];
  }
  // Declared before log_ so that it is destroyed after the output that holds a pointer to it.
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
  std::string old_path_;
};

using call_t = int (*)(devinject::CSetIp&);

// One call and what must come of it: 1 means that the command lines were run, 0 that the call was
// refused. An empty list demands that nothing was run.
struct case_s {
  const char* what;
  const char* version;
  call_t call;
  int result;
  DWORD error;  // when the result is 0
  strings lines;
};

// At namespace scope because the lambdas of the table become plain function pointers and so cannot
// capture anything.
const std::u16string long_name(300, u'N');

const case_s cases[] = {
    {"static, gateway 0.0.0.0", "6.1",
     [](devinject::CSetIp& s) { return s.SetStaticIpByConnectName(u"LAN", u"10.0.0.5", u"255.255.255.0", u"0.0.0.0"); },
     1, 0, {u"netsh interface ip set address \"LAN\" static 10.0.0.5 255.255.255.0"}},
    {"static with gateway", "6.1",
     [](devinject::CSetIp& s) { return s.SetStaticIpByConnectName(u"LAN", u"10.0.0.5", u"255.255.255.0", u"10.0.0.1"); },
     1, 0, {u"netsh interface ip set address \"LAN\" static 10.0.0.5 255.255.255.0 10.0.0.1 1"}},
    {"static, mask 0.0.0.0", "6.1",
     [](devinject::CSetIp& s) { return s.SetStaticIpByConnectName(u"LAN", u"10.0.0.5", u"0.0.0.0", u""); }, 0, 87, {}},
    {"static, address not dotted", "6.1",
     [](devinject::CSetIp& s) { return s.SetStaticIpByConnectName(u"LAN", u"10.0.0.5 & x", u"255.0.0.0", u""); }, 0, 87,
     {}},
    {"static, name with a quote", "6.1",
     [](devinject::CSetIp& s) { return s.SetStaticIpByConnectName(u"L\" x \"", u"10.0.0.5", u"255.0.0.0", u""); }, 0,
     87, {}},
    {"dhcp", "6.1", [](devinject::CSetIp& s) { return s.SetDHCPByConnectName(u"LAN"); }, 1, 0,
     {u"netsh interface ip set address name=\"LAN\" source=dhcp", u"ipconfig /renew"}},
    {"dns on 5.2", "5.2", [](devinject::CSetIp& s) { return s.SetStaticDnsByConnectName(u"LAN", u"10.0.0.2", u"10.0.0.3"); },
     1, 0, {u"netsh interface ip set dns \"LAN\" 10.0.0.2", u"netsh interface ip add dns \"LAN\" 10.0.0.3 index=2"}},
    {"dns on 6.0", "6.0", [](devinject::CSetIp& s) { return s.SetStaticDnsByConnectName(u"LAN", u"10.0.0.2", u"10.0.0.3"); },
     1, 0,
     {u"netsh interface ip set dnsserver \"LAN\" static 10.0.0.2 primary",
      u"netsh interface ip add dnsserver \"LAN\" 10.0.0.3 index=2"}},
    {"dns on 6.1", "6.1", [](devinject::CSetIp& s) { return s.SetStaticDnsByConnectName(u"LAN", u"10.0.0.2", u"10.0.0.3"); },
     1, 0,
     {u"netsh interface ip set dnsservers \"LAN\" static 10.0.0.2 primary",
      u"netsh interface ip add dnsservers \"LAN\" 10.0.0.3 index=2"}},
    {"dns, alternate empty", "6.1", [](devinject::CSetIp& s) { return s.SetStaticDnsByConnectName(u"LAN", u"10.0.0.2", u""); },
     1, 0, {u"netsh interface ip set dnsservers \"LAN\" static 10.0.0.2 primary"}},
    {"dynamic dns on 5.1", "5.1", [](devinject::CSetIp& s) { return s.SetDynamicDnsByConnectName(u"LAN"); }, 1, 0,
     {u"netsh interface ip set dns \"LAN\" source=dhcp"}},
    {"dynamic dns on 6.1", "6.1", [](devinject::CSetIp& s) { return s.SetDynamicDnsByConnectName(u"LAN"); }, 1, 0,
     {u"netsh interface ip set dnsserver \"LAN\" source=dhcp"}},
    {"300-character name", "6.1",
     [](devinject::CSetIp& s) {
       // The name alone is longer than the line may be, so the call fails as a whole; a shortened
       // name could mean another connection.
       return s.SetStaticIpByConnectName(long_name.c_str(), u"10.0.0.5", u"255.255.255.0", u"");
     },
     0, 206, {}},
    {"by adapter", "6.1",
     [](devinject::CSetIp& s) { return s.SetStaticIpByAdapterName(u"{A1}", u"10.0.0.5", u"255.255.255.0", nullptr); }, 1,
     0, {u"netsh interface ip set address \"LAN\" static 10.0.0.5 255.255.255.0"}},
    {"adapter without a connection", "6.1", [](devinject::CSetIp& s) { return s.SetDHCPByByAdapterName(u"{B2}"); }, 0, 2,
     {}},
    {"adapter name reaching another key", "6.1",
     [](devinject::CSetIp& s) { return s.SetDynamicDnsByAdapterName(u"{A1}\\..\\{A1}"); }, 0, 87, {}},
};

TEST_F(devinject_set_ip, command_lines_by_setting_and_version) {
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // The lines pile up in the fixture, and runs() would otherwise return the commands of earlier
    // cases too.
    lines_.clear();
    version(c.version);
    // Made anew for each case, after the version is written, so that no case depends on what an
    // earlier setter learned.
    devinject::CSetIp setter(&log_);
    // Cleared so that a code left by the case before cannot pass for this one's.
    plat::set_last_error(0);
    EXPECT_EQ(c.call(setter), c.result);
    // The last error says something only after a failure, so it is not compared for calls that
    // succeed.
    if (!c.result) EXPECT_EQ(plat::last_error(), c.error);
    EXPECT_EQ(runs(), c.lines);
  }
  // The refused long line: a level-0 line, and nothing cut to fit.
  lines_.clear();
  devinject::CSetIp setter(&log_);
  // The DHCP call has the same length limit as the static one, although it builds a different
  // line.
  EXPECT_EQ(setter.SetDHCPByConnectName(long_name.c_str()), 0);
  EXPECT_TRUE(logged(u"too long, not run"));
  EXPECT_TRUE(runs().empty());
  lines_.clear();
  EXPECT_EQ(setter.SetDHCPByByAdapterName(u"{B2}"), 0);
  EXPECT_TRUE(logged(u"Get connection name failed, for adapter;{B2}"));
  // The exit line is written on the failing path as well.
  EXPECT_TRUE(logged(u"Exit CSetIp::SetDHCPByByAdapterName"));
}

// What the lines do to the host's table: the stand-ins carry them out.
TEST_F(devinject_set_ip, the_table_follows_the_settings) {
  version("6.1");
  devinject::CSetIp setter(&log_);
  ASSERT_EQ(setter.SetStaticIpByConnectName(u"LAN", u"10.0.0.5", u"255.255.255.0", u"10.0.0.1"), 1);
  auto a = adapter();
  EXPECT_EQ(a.addresses, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(a.masks, std::vector<std::string>{"255.255.255.0"});
  EXPECT_EQ(a.gateways, std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE(a.dhcp);
  ASSERT_EQ(setter.SetStaticDnsByConnectName(u"LAN", u"10.0.0.2", u"10.0.0.3"), 1);
  // Fetched again, since the copy in a was taken before the DNS servers were set. The primary
  // comes first, the alternate second.
  EXPECT_EQ(adapter().dns_servers, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  ASSERT_EQ(setter.SetDynamicDnsByConnectName(u"LAN"), 1);
  // Switching to dynamic DNS empties the fixed list.
  EXPECT_TRUE(adapter().dns_servers.empty());
  ASSERT_EQ(setter.SetDHCPByConnectName(u"LAN"), 1);
  EXPECT_TRUE(adapter().dhcp);
  EXPECT_TRUE(logged(u" \\> Ok."));
  // netsh's own refusal is in the log only: the line was run.
  lines_.clear();
  // The result tells only that the command was run. No connection is called WAN, yet the call
  // returns 1, so a caller learns of the refusal from the log alone.
  EXPECT_EQ(setter.SetStaticIpByConnectName(u"WAN", u"10.0.0.5", u"255.255.255.0", u""), 1);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(logged(u" \\> The interface WAN was not found."));
}

// The static address on the kernel's interface of a namespace the test made.
TEST_F(devinject_set_ip, a_static_address_reaches_the_namespace) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("dsip", std::vector<std::vector<std::string>>{{"10.63.0.1/24"}});
  ha_test::netns_world_c::name_for(_root, host);
  // Replaces the table from SetUp. Interface = eth0 is what binds {A1} to the namespace's link.
  std::ofstream(_root + "/network/adapters.cfg") << "[1]\nGUID = {A1}\nNetConnectionID = LAN\nInterface = eth0\n";
  version("6.1");
  devinject::CSetIp setter(&log_);
  ASSERT_EQ(setter.SetStaticIpByAdapterName(u"{A1}", u"10.63.0.5", u"255.255.255.0", u""), 1);
  const std::string shown = ha_test::netns_world_c::output(host, "ip -4 -o addr show dev eth0");
  EXPECT_NE(shown.find("10.63.0.5/24"), std::string::npos) << shown;
  // The address the link began with must be gone; a second address beside it would be an error.
  EXPECT_EQ(shown.find("10.63.0.1/24"), std::string::npos) << shown;
  devinject::CNetCfg cfg(&log_);
  std::vector<devinject::_DR_NETWORK_ADAPTER> v;
  ASSERT_EQ(cfg.GetNetworkAdapterInfo(v), 0u);
  ASSERT_EQ(v.size(), 1u);
  // Asserted and not merely expected, because the lines below index into these lists.
  ASSERT_FALSE(v[0].IpSettings.empty());
  ASSERT_FALSE(v[0].IpSettings[0].Addresses.empty());
  EXPECT_EQ(v[0].IpSettings[0].Addresses[0].First, u"10.63.0.5");
  ASSERT_EQ(v[0].IpSettings[0].Gateways.size(), 1u);  // the list's first entry, always there
  EXPECT_EQ(v[0].IpSettings[0].Gateways[0].First, u"");
  // A gateway becomes the interface's default route, read back as its gateway.
  auto routes = [&] { return ha_test::netns_world_c::output(host, "ip -4 route show default"); };
  ASSERT_EQ(setter.SetStaticIpByAdapterName(u"{A1}", u"10.63.0.5", u"255.255.255.0", u"10.63.0.254"), 1);
  EXPECT_NE(routes().find("default via 10.63.0.254 dev eth0"), std::string::npos) << routes();
  // The metric is the 1 at the end of the netsh command line.
  EXPECT_NE(routes().find("metric 1"), std::string::npos) << routes();
  // The listing appends, so without this the old entry would stay first and the new gateway would
  // be read from the wrong one.
  v.clear();
  ASSERT_EQ(cfg.GetNetworkAdapterInfo(v), 0u);
  ASSERT_EQ(v.size(), 1u);
  ASSERT_FALSE(v[0].IpSettings[0].Gateways.empty());
  EXPECT_EQ(v[0].IpSettings[0].Gateways[0].First, u"10.63.0.254");
  // One the interface cannot reach is refused, in the log only, and the route stays.
  lines_.clear();
  ASSERT_EQ(setter.SetStaticIpByAdapterName(u"{A1}", u"10.63.0.5", u"255.255.255.0", u"192.168.77.1"), 1);
  EXPECT_TRUE(logged(u" \\> The default gateway could not be set (65).")) << plat::utf16_to_utf8(lines_.back());
  // This depends on the clear above, since the earlier successful settings logged "Ok." too.
  EXPECT_FALSE(logged(u" \\> Ok."));
  EXPECT_NE(routes().find("default via 10.63.0.254 dev eth0"), std::string::npos) << routes();
  EXPECT_EQ(routes().find("192.168.77.1"), std::string::npos) << routes();
  // Without a gateway the default route goes.
  ASSERT_EQ(setter.SetStaticIpByAdapterName(u"{A1}", u"10.63.0.5", u"255.255.255.0", u"0.0.0.0"), 1);
  // Leaving the gateway out is a change of its own: it removes the existing default route and does
  // not keep it.
  EXPECT_EQ(routes().find("default"), std::string::npos) << routes();
}

// DHCP across the namespaces: a DHCP server (dnsmasq) on the link of a host
// the test made, whose adapter CSetIp switches to DHCP; the renewal that
// follows gives its interface the leased address, default route and DNS servers.
TEST_F(devinject_set_ip, dhcp_and_the_renewal_lease_the_address_from_a_server_on_the_link) {
  ha_test::netns_world_c net;
  const auto server = net.add_host("dsds", std::vector<std::vector<std::string>>{{"10.64.0.1/24"}});
  // One link without an address, so any address found on it later must come from the lease.
  const auto host = net.add_host("dsdc", std::vector<std::vector<std::string>>{{}});
  // Ties the host root to the client; the server is reached only through its own namespace.
  ha_test::netns_world_c::name_for(_root, host);
  std::ofstream(_root + "/network/adapters.cfg") << "[1]\nGUID = {A1}\nNetConnectionID = LAN\nInterface = eth0\n";
  // Ends the server when the test leaves, also through a failed ASSERT. It is declared after net
  // and so destroyed before it, while the namespace still exists. A server that never started is
  // left alone.
  struct server_s {
    plat::process_c p;
    ~server_s() {
      if (p.started()) {
        p.terminate(1);
        p.wait(plat::process_c::infinite);
      }
    }
  } dhcp;
  plat::process_options_s o;
  o.capture = true;
  // A range of one address makes the lease predictable. Option 3 is the router and option 6 the
  // DNS servers, the values checked below. Port 0 turns the DNS service off and leaves DHCP alone.
  ASSERT_TRUE(dhcp.p.start({"/usr/sbin/ip", "netns", "exec", server.ns, "/usr/sbin/dnsmasq", "--keep-in-foreground",
                            "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts", "--user=root",
                            "--bind-interfaces", "--interface=eth0", "--except-interface=lo", "--no-ping",
                            "--dhcp-range=10.64.0.50,10.64.0.50,255.255.255.0,1h", "--dhcp-option=3,10.64.0.1",
                            "--dhcp-option=6,10.64.0.53,10.64.0.54", "--dhcp-leasefile=" + _root + "/dhcp.leases",
                            "--pid-file="},
                           o));
  // Ready once its DHCP socket is bound in the server's namespace.
  ASSERT_TRUE(ha_test::wait_for([&] {
    // The kernel lists ports in hexadecimal: 0043 is 67, the DHCP server port. A renewal sent
    // before the port is bound could go unanswered.
    return ha_test::netns_world_c::output(server, "cat /proc/net/udp").find(":0043 ") != std::string::npos;
  })) << ha_test::netns_world_c::output(server, "cat /proc/net/udp");
  version("6.1");
  devinject::CSetIp setter(&log_);
  ASSERT_EQ(setter.SetDHCPByByAdapterName(u"{A1}"), 1);
  // The renewal must come second, once the adapter is set to DHCP.
  EXPECT_EQ(runs(), (strings{u"netsh interface ip set address name=\"LAN\" source=dhcp", u"ipconfig /renew"}));
  EXPECT_TRUE(logged(u" \\> Ethernet adapter LAN:")) << ha_test::netns_world_c::output(host, "ip -4 addr");
  const std::string shown = ha_test::netns_world_c::output(host, "ip -4 -o addr show dev eth0");
  EXPECT_NE(shown.find("10.64.0.50/24"), std::string::npos) << shown;
  const std::string routes = ha_test::netns_world_c::output(host, "ip -4 route show default");
  EXPECT_NE(routes.find("default via 10.64.0.1 dev eth0"), std::string::npos) << routes;
  // The leased DNS servers are found in the adapter table, not on the interface, which has no
  // place for them.
  EXPECT_EQ(adapter().dns_servers, (std::vector<std::string>{"10.64.0.53", "10.64.0.54"}));
  devinject::CNetCfg cfg(&log_);
  std::vector<devinject::_DR_NETWORK_ADAPTER> v;
  ASSERT_EQ(cfg.GetNetworkAdapterInfo(v), 0u);
  ASSERT_EQ(v.size(), 1u);
  // at() throws on a missing entry, so an empty list ends the test with a failure instead of
  // reading past its end.
  const devinject::_IP_SETTING& ip = v[0].IpSettings.at(0);
  // The listing has to agree with what ip showed above: DHCP on, with the leased address, mask and
  // gateway.
  EXPECT_EQ(ip.DhcpEnabled, 1);
  EXPECT_EQ(ip.Addresses.at(0).First, u"10.64.0.50");
  EXPECT_EQ(ip.Addresses.at(0).Second, u"255.255.255.0");
  EXPECT_EQ(ip.Gateways.at(0).First, u"10.64.0.1");
}

}  // namespace set_ip_test

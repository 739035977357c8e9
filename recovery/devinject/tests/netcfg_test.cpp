// The adapter listing over a network namespace the test makes (veth links
// with and without addresses, one set down), the host's adapter table bound
// to its interfaces, and the registry's DNS settings.
#include "devinject/netcfg.h"

#include <fstream>
#include <mutex>
#include <thread>

#include "devinject_fixture.h"
#include "host_root_fixture.h"
#include "netns.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "wait_for.h"

namespace netcfg_test {

using devinject::DWORD;
using strings = std::vector<std::u16string>;
namespace nc = plat::netcfg;

// One test runs the listing on its own thread and looks for its lines meanwhile, so writing and
// counting take this lock.
std::mutex g_lines_lock;

// Collects log texts in a list owned by the fixture. Level and code are dropped. The object is
// made with new and deletes itself on Release.
class lines_s final : public devinject::ILogOutput {
 public:
  explicit lines_s(strings* out) : out_(out) {}
  void Release() override { delete this; }
  void OutputA(int, DWORD, const char* t) override { OutputW(0, 0, plat::utf8_to_utf16(t).c_str()); }
  void OutputW(int, DWORD, const char16_t* t) override {
    std::lock_guard<std::mutex> g(g_lines_lock);
    out_->push_back(t);
  }

 private:
  strings* out_;
};

// Ends in a backslash because the adapter's GUID is appended directly.
constexpr const char16_t* interfaces_key = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

class devinject_netcfg : public host_root_fixture {
 protected:
  // Replaces the whole adapter table of the host root.
  void table(const std::string& text) {
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg") << text;
  }
  size_t count(const std::u16string& text) const {
    std::lock_guard<std::mutex> g(g_lines_lock);
    size_t n = 0;
    // A line counts once however often it contains the text.
    for (const auto& l : lines_) n += l.find(text) != std::u16string::npos;
    return n;
  }
  // The pointer leads into the vector, so it is good only until the vector grows or is cleared.
  static const devinject::_DR_NETWORK_ADAPTER* find(const std::vector<devinject::_DR_NETWORK_ADAPTER>& v,
                                                    const std::u16string& name) {
    for (const auto& a : v)
      if (a.AdapterName == name) return &a;
    return nullptr;
  }
  static std::u16string mac_text(const nc::MIB_IFROW& r) {
    std::string t;
    // Room for a hyphen, two digits and the terminator.
    char part[4];
    for (uint32_t i = 0; i < r.dwPhysAddrLen; ++i) {
      std::snprintf(part, sizeof part, i ? "-%.2x" : "%.2x", r.bPhysAddr[i]);
      t += part;
    }
    return plat::utf8_to_utf16(t);
  }
  // Must stand before log_: members are destroyed in reverse order, so the list outlives the
  // output that writes to it.
  strings lines_;
  devinject::CDRLog log_{new lines_s(&lines_)};
};

using pairs = std::vector<std::pair<std::u16string, std::u16string>>;
// Turns the listing's own pair type into standard pairs, which can be compared and printed as a
// whole.
pairs as_pairs(const std::vector<devinject::_IP_PAIR>& v) {
  pairs out;
  for (const auto& p : v) out.emplace_back(p.First, p.Second);
  return out;
}

TEST_F(devinject_netcfg, adapters_of_the_host_with_their_settings_and_links) {
  ha_test::netns_world_c net;
  // Four links, the third without an address. The fourth is set down below.
  const auto host = net.add_host("dinc", std::vector<std::vector<std::string>>{{"10.62.0.1/24"}, {"10.62.1.1/24"}, {}, {"10.62.3.1/24"}});
  ha_test::netns_world_c::name_for(_root, host);
  ha_test::netns_world_c::set_link(host, false, 3);
  // Two default routes with different metrics, which fix the order in which the gateways are
  // listed.
  ASSERT_EQ(ha_test::netns_world_c::run(host, "ip route add default via 10.62.0.254 dev eth0 metric 10"), 0);
  ASSERT_EQ(ha_test::netns_world_c::run(host, "ip route add default via 10.62.0.253 dev eth0 metric 20"), 0);
  // Four entries take their hardware address from an interface, [5] brings its own, and [9] has
  // neither and must be left out, so five of six are listed.
  table("[1]\nGUID = {A1}\nDescription = First\nInterface = eth0\nDNSServerSearchOrder = 10.62.0.53, 10.62.0.54\n"
        "[2]\nGUID = {B2}\nInterface = eth1\n[3]\nGUID = {C3}\nInterface = eth2\n[4]\nGUID = {D4}\nInterface = eth3\n"
        "[5]\nGUID = {E5}\nMAC = 02:00:00:00:00:99\nDescription = table only\n"
        "[9]\nGUID = {F9}\nDescription = no hardware address\n");
  devinject_test::set_text(u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", u"Domain", u"example.test");
  // An empty NameServer marks automatic DNS for {A1}, a filled one marks fixed DNS for {B2}, and
  // {C3} gets no value at all.
  devinject_test::set_text((std::u16string(interfaces_key) + u"{A1}").c_str(), u"NameServer", u"");
  devinject_test::set_text((std::u16string(interfaces_key) + u"{B2}").c_str(), u"NameServer", u"10.0.0.1");
  // The kernel reports eth0 operational a moment after its carrier.
  ASSERT_TRUE(ha_test::wait_for(
      [] {
        nc::MIB_IFROW row{};
        row.dwIndex = 1;
        return nc::GetIfEntry(&row) == 0 && row.dwOperStatus == nc::IF_OPER_STATUS_OPERATIONAL;
      },
      std::chrono::seconds(10)));

  devinject::CNetCfg cfg(&log_);
  std::vector<devinject::_DR_NETWORK_ADAPTER> v;
  ASSERT_EQ(cfg.GetNetworkAdapterInfo(v), 0u);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(find(v, u"{F9}"), nullptr);
  const auto rows = nc::interface_rows();
  for (const char16_t* name : {u"{A1}", u"{B2}", u"{C3}", u"{D4}"}) {
    const auto* a = find(v, name);
    ASSERT_NE(a, nullptr);
    // Needed because the speed check runs only for a row that matches; without the flag an adapter
    // with no row would pass unnoticed.
    bool matched = false;
    for (const auto& r : rows)
      if (mac_text(r) == a->MacAddress) {
        matched = true;
        // The row holds bits per second and the adapter megabits: 100000000 becomes 100.
        EXPECT_EQ(a->Speed, r.dwSpeed / 1000000) << devinject_test::u8(name);
      }
    EXPECT_TRUE(matched) << devinject_test::u8(name);
  }
  // This and the later references point into v and must not be used after the second listing has
  // appended to it.
  const auto& first = *find(v, u"{A1}");
  EXPECT_EQ(first.Description, u"First");
  EXPECT_EQ(first.IsConnected, 1u);
  EXPECT_EQ(find(v, u"{D4}")->IsConnected, 0u);
  EXPECT_EQ(first.DomainName, u"example.test");
  ASSERT_EQ(first.IpSettings.size(), 1u);
  const auto& ip = first.IpSettings[0];
  EXPECT_EQ(ip.Version, 4);
  EXPECT_EQ(as_pairs(ip.Addresses), (pairs{{u"10.62.0.1", u"255.255.255.0"}}));
  // The second part of a gateway is 0 and 1 here, not the route metrics 10 and 20.
  EXPECT_EQ(as_pairs(ip.Gateways), (pairs{{u"10.62.0.254", u"0"}, {u"10.62.0.253", u"1"}}));
  EXPECT_EQ(ip.DnsServers, (strings{u"10.62.0.53", u"10.62.0.54"}));
  EXPECT_EQ(ip.AutoDns, 1);
  EXPECT_EQ(find(v, u"{B2}")->IpSettings[0].AutoDns, 0);
  // A missing NameServer is not the same as an empty one: only the empty one gives AutoDns 1.
  EXPECT_EQ(find(v, u"{C3}")->IpSettings[0].AutoDns, 0);
  // No address: the system's empty entry.
  EXPECT_EQ(as_pairs(find(v, u"{C3}")->IpSettings[0].Addresses), (pairs{{u"0.0.0.0", u"0.0.0.0"}}));
  // A hardware address no interface row has.
  const auto& table_only = *find(v, u"{E5}");
  EXPECT_EQ(table_only.MacAddress, u"02-00-00-00-00-99");
  // Zero because rows exist but none matches. With no rows at all the speed is 100, as the next
  // test shows.
  EXPECT_EQ(table_only.Speed, 0u);
  EXPECT_EQ(table_only.IsConnected, 0u);

  // Appending: a second call lists every adapter again.
  ASSERT_EQ(cfg.GetNetworkAdapterInfo(v), 0u);
  EXPECT_EQ(v.size(), 10u);
  // The number logged is the length of the whole list, 5 + 5, not what this call added.
  EXPECT_EQ(count(u"GetNetworkAdapterInfo4 success. Adapter numbers:10"), 1u);
  cfg.ClearNetWorkAdapterList(v);
  EXPECT_TRUE(v.empty());

  strings dns;
  std::u16string domain;
  // IPv6 is refused with -1 as an unsigned number, and the list stays empty.
  EXPECT_EQ(cfg.GetDnss(dns, domain, 6), 0xFFFFFFFFu);
  EXPECT_TRUE(dns.empty());
  EXPECT_EQ(count(u"Don't support IPV6 now."), 1u);
  ASSERT_EQ(cfg.GetDnss(dns, domain, 4), 0u);
  EXPECT_EQ(dns, (strings{u"10.62.0.53", u"10.62.0.54"}));
  EXPECT_EQ(domain, u"example.test");
}

// Without an interface that has a hardware address the table is asked ten
// times, 2 s apart on the clock, and the listing goes on without rows.
TEST_F(devinject_netcfg, no_interface_rows_ten_tries_then_speed_100) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("dino", std::vector<std::vector<std::string>>{});
  ha_test::netns_world_c::name_for(_root, host);
  table("[5]\nGUID = {E5}\nMAC = 02:00:00:00:00:99\nDescription = table only\n");
  plat::test_clock_c clock;
  // Has to be installed before the thread starts, or the first sleep would run on real time.
  plat::clock_scope_c installed(clock);
  devinject::CNetCfg cfg(&log_);
  std::vector<devinject::_DR_NETWORK_ADAPTER> v;
  // Not zero, so that the check below proves the call returned success.
  DWORD result = 1;
  // Needs its own thread because it sleeps on a clock that moves only when this test advances it.
  std::thread listing([&] { result = cfg.GetNetworkAdapterInfo(v); });
  const int64_t start = clock.mono_ms();
  for (int i = 0; i < 10; ++i) {
    // This try's line, then its sleep: the advance wakes this sleep and no other.
    const std::u16string line = u"There is no physical interface, try " + plat::utf8_to_utf16(std::to_string(i)) + u" times";
    ASSERT_TRUE(ha_test::wait_for([&] { return count(line) == 1; }, std::chrono::seconds(10))) << i;
    ASSERT_TRUE(clock.await_waiting(1)) << i;
    // Try i comes after i sleeps, so the tenth, number 9, is at 18000 ms. One more sleep follows
    // it, which the last advance ends.
    EXPECT_EQ(clock.mono_ms(), start + 2000 * i);
    clock.advance(2000);
  }
  // Result and list are written by the thread without a lock and may be read only after the join.
  listing.join();
  EXPECT_EQ(result, 0u);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Speed, 100u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(count(u"There is no physical interface, try " + plat::utf8_to_utf16(std::to_string(i)) + u" times"), 1u);
}

// A copy shares the logger its source made; each is released once, by its maker.
TEST_F(devinject_netcfg, copies_borrow_the_logger_of_their_source) {
  // Made without a logger, so it creates its own and has to release it itself.
  devinject::CNetCfg owner;
  devinject::CSetIp setter;
  {
    devinject::CNetCfg copy(&log_);
    // The copy was given log_ and must let go of it without releasing it, since the fixture still
    // owns it.
    copy = owner;
    devinject::CSetIp setter_copy(&log_);
    setter_copy = setter;
    devinject::CNetCfg again;
    again = owner;  // its own logger released first
  }
  strings dns;
  std::u16string domain;
  // The refusal writes a log line, so this call uses the owner's logger after all the copies are
  // gone. Had one of them released it, the call would reach a deleted object.
  EXPECT_EQ(owner.GetDnss(dns, domain, 6), 0xFFFFFFFFu);
}

}  // namespace netcfg_test

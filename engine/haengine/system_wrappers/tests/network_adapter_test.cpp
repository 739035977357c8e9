// The adapter list and the adapter methods over one adapter table
// (network/adapters.cfg), as the WMI classes and IP Helper give it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/host_facts.h"
#include "platform/netcfg.h"
#include "system_wrappers/network_adapter.h"
#include "system_wrappers/utf8.h"

namespace {

// WMI order is table order. Adapters 1 and 5 share a MAC, 6 and 7 have none,
// 3 is disconnected, 4 has no status, 2 has no IPv4 address, 8 fewer masks
// than addresses.
const char adapters_cfg[] = R"([1]
GUID = {G1}
MAC = 00:15:5d:00:00:01
Description = Intel A
NetConnectionID = LAN
NetConnectionStatus = 2
DHCP = yes
IPAddress = 10.0.0.5, fe80::5
IPSubnet = 255.255.255.0, 64
DefaultIPGateway = fe80::1, 10.0.0.1
DNSServerSearchOrder = 10.0.0.2, fe80::2
WINSPrimaryServer = 10.0.0.9
WINSSecondaryServer = 10.0.0.10
[2]
GUID = {G2}
MAC = 00:15:5D:00:00:02
Description = Intel B
NetConnectionStatus = 2
IPAddress = fe80::22
IPSubnet = 64
ReturnValue = 1
[3]
GUID = {G3}
MAC = 00:15:5D:00:00:03
Description = Intel C
NetConnectionStatus = 7
IPAddress = 10.0.3.5
IPSubnet = 255.0.0.0
ReturnValue = 70
[4]
GUID = {G4}
MAC = 00:15:5D:00:00:04
Description = Intel D
IPAddress = 10.0.4.5
IPSubnet = 255.0.0.0
[5]
GUID = {G5}
MAC = 00:15:5D:00:00:01
Description = Intel E
NetConnectionID = LAN 2
NetConnectionStatus = 2
IPAddress = 10.0.5.5
IPSubnet = 255.0.0.0
[6]
GUID = {G6}
Description = Tunnel A
NetConnectionID = T1
NetConnectionStatus = 2
IPAddress = 10.0.6.5
IPSubnet = 255.0.0.0
[7]
GUID = {G7}
Description = Tunnel B
NetConnectionID = T2
NetConnectionStatus = 2
IPAddress = 10.0.7.5
IPSubnet = 255.0.0.0
[8]
GUID = {G8}
MAC = 00:15:5D:00:00:08
Description = Intel H
NetConnectionID = Short
NetConnectionStatus = 2
IPAddress = 10.0.8.5, 10.0.8.6
IPSubnet = 255.0.0.0
[a"b\c]
GUID = {G9}
MAC = 00:15:5D:00:00:09
Description = Odd
NetConnectionStatus = 7
)";

class network_adapters : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg") << adapters_cfg;
  }
  void facts(const std::string& text) { std::ofstream(_root + "/" + plat::host_facts_file_name) << text; }
  static std::string text(const _bstr_t& b) { return wstring_to_utf8(b.str()); }
  static std::string texts(const std::vector<_bstr_t>& l) {
    std::string out;
    for (const auto& b : l) out += (out.empty() ? "" : ",") + text(b);
    return out;
  }
  static std::string row(const win32::network_adapter_info& a) {
    return text(a.name) + "|" + text(a.device_id) + "|" + text(a.mac_address) + "|" + texts(a.ip_addresses) + "|" +
           texts(a.subnet_masks);
  }
};

TEST_F(network_adapters, TheListKeepsConnectedAdaptersOnceEachWithIpv4OnesFirst) {
  struct case_s {
    const char* host;   // host facts
    const char* facts;
    std::vector<std::string> rows;
  } cases[] = {
      {"Windows 2012 R2 (GUID keys)", "",
       {"LAN:Intel A|1|00:15:5D:00:00:01|10.0.0.5|255.255.255.0", "T1:Tunnel A|6||10.0.6.5|255.0.0.0",
        "Short:Intel H|8|00:15:5D:00:00:08|10.0.8.5,10.0.8.6|255.0.0.0,", "Intel B2|2|00:15:5D:00:00:02||"}},
      // MAC keys: a later adapter's description replaces an earlier one's of the same MAC.
      {"Windows 2008 Server Core (every adapter, MAC keys)", "version = 6.0.6002\nproduct_type = server\nsku = 13\n",
       {"LAN:Intel E|1|00:15:5D:00:00:01|10.0.0.5|255.255.255.0", "Intel C3|3|00:15:5D:00:00:03|10.0.3.5|255.0.0.0",
        "Intel D4|4|00:15:5D:00:00:04|10.0.4.5|255.0.0.0", "T1:Tunnel B|6||10.0.6.5|255.0.0.0",
        "Short:Intel H|8|00:15:5D:00:00:08|10.0.8.5,10.0.8.6|255.0.0.0,", "Intel B2|2|00:15:5D:00:00:02||",
        "Odda\"b\\c|a\"b\\c|00:15:5D:00:00:09||"}},
      {"Windows 2008 full (GUID keys)", "version = 6.0.6002\nproduct_type = server\nsku = 8\n",
       {"LAN:Intel A|1|00:15:5D:00:00:01|10.0.0.5|255.255.255.0", "T1:Tunnel A|6||10.0.6.5|255.0.0.0",
        "Short:Intel H|8|00:15:5D:00:00:08|10.0.8.5,10.0.8.6|255.0.0.0,", "Intel B2|2|00:15:5D:00:00:02||"}},
      {"Vista (MAC keys)", "version = 6.0.6002\nproduct_type = workstation\n",
       {"LAN:Intel E|1|00:15:5D:00:00:01|10.0.0.5|255.255.255.0", "T1:Tunnel B|6||10.0.6.5|255.0.0.0",
        "Short:Intel H|8|00:15:5D:00:00:08|10.0.8.5,10.0.8.6|255.0.0.0,", "Intel B2|2|00:15:5D:00:00:02||"}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.host);
    facts(c.facts);
    std::vector<std::string> rows;
    const auto list = win32::physical_network_adapters();
    for (const auto& a : list) rows.push_back(row(a));
    EXPECT_EQ(rows, c.rows);
    ASSERT_FALSE(list.empty());
    const win32::network_adapter_info& first = list[0];
    EXPECT_TRUE(first.dhcp_enabled);
    EXPECT_TRUE(first.dhcp_enabled_copy);
    EXPECT_EQ(texts(first.gateways), "10.0.0.1");
    EXPECT_EQ(texts(first.dns_servers), "10.0.0.2,fe80::2");
    EXPECT_EQ(text(first.wins_primary), "10.0.0.9");
    EXPECT_EQ(text(first.wins_secondary), "10.0.0.10");
  }
  // The name map alone: keyed by the braced GUID, or by MAC before 2008 full installations.
  facts("");
  win32::adapter_name_map names = win32::get_mac_adapter_name_map();
  EXPECT_EQ(names.size(), 9u);
  EXPECT_EQ(text(names[_bstr_t(u"{G1}")]), "Intel A");
  facts("version = 5.2.3790\nproduct_type = server\n");
  names = win32::get_mac_adapter_name_map();
  EXPECT_EQ(names.size(), 7u);  // two MACs shared
  EXPECT_EQ(text(names[_bstr_t(u"00:15:5D:00:00:01")]), "Intel E");
  EXPECT_EQ(text(names[_bstr_t(u"")]), "Tunnel B");
  // No table: no adapters, no names.
  std::remove((_root + "/network/adapters.cfg").c_str());
  EXPECT_TRUE(win32::physical_network_adapters().empty());
  EXPECT_TRUE(win32::get_mac_adapter_name_map().empty());
}

TEST(network_adapter_names, DuplicatesAreEqualDescriptionsUnderDifferentKeys) {
  struct case_s {
    std::vector<std::pair<const char16_t*, _bstr_t>> entries;
    bool duplicate;
  } cases[] = {
      {{{u"a", _bstr_t(u"X")}, {u"b", _bstr_t(u"Y")}}, false},
      {{{u"a", _bstr_t(u"X")}, {u"b", _bstr_t(u"X")}}, true},
      {{{u"a", _bstr_t()}, {u"b", _bstr_t(u"")}}, true},  // null equals empty
      {{{u"a", _bstr_t(u"x")}, {u"b", _bstr_t(u"X")}}, false},
      {{}, false},
  };
  for (const case_s& c : cases) {
    win32::adapter_name_map m;
    for (const auto& [k, v] : c.entries) m[_bstr_t(k)] = v;
    EXPECT_EQ(win32::has_duplicate_adapter_names(m), c.duplicate);
  }
}

TEST_F(network_adapters, ConfigurationMethodsAnswerByReturnValueAndWriteTheTable) {
  struct case_s {
    const char16_t* device;
    const char16_t* method;
    std::vector<_bstr_t> servers;
    bool result, reboot;
    int32_t error;
    const char* dns_after;  // the table's servers of that adapter afterwards (null: not an adapter)
  } cases[] = {
      {u"42", u"SetDNSServerSearchOrder", {u"10.9.9.9"}, false, false, 12321, nullptr},
      {u"1", u"SetDNSServerSearchOrder", {u"10.1.1.2", u"10.1.1.1", u"fe80::9"}, true, false, 0,
       "10.1.1.2,10.1.1.1,fe80::9"},
      // An entry that is no address (here one that would start a section) writes nothing.
      {u"1", u"SetDNSServerSearchOrder", {u"10.7.7.7", u"10.0.0.1\n[x]"}, false, false, 70,
       "10.1.1.2,10.1.1.1,fe80::9"},
      {u"2", u"SetDNSServerSearchOrder", {u"10.2.2.2"}, true, true, 1, "10.2.2.2"},
      {u"3", u"SetDNSServerSearchOrder", {u"10.3.3.3"}, false, false, 70, ""},
      {u"a\"b\\c", u"SetDNSServerSearchOrder", {u"10.4.4.4"}, true, false, 0, "10.4.4.4"},
      {u"1", u"NoSuchMethod", {}, false, false, int32_t(0x8004102E), "10.1.1.2,10.1.1.1,fe80::9"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(wstring_to_utf8(c.device) + " " + wstring_to_utf8(c.method));
    bool reboot = !c.reboot;
    int32_t error = -1;
    win32::adapter_method_args args;
    if (!c.servers.empty()) args[u"DNSServerSearchOrder"] = c.servers;
    EXPECT_EQ(win32::call_adapter_config_method(_bstr_t(c.device), c.method, args, reboot, error), c.result);
    EXPECT_EQ(reboot, c.reboot);
    EXPECT_EQ(error, c.error);
    if (!c.dns_after) continue;
    std::ifstream in(_root + "/network/adapters.cfg");
    std::stringstream s;
    s << in.rdbuf();
    std::string dns = "<no adapter>";
    for (const auto& a : plat::netcfg::parse_adapters(s.str()))
      if (a.device_id == wstring_to_utf8(c.device)) {
        dns.clear();
        for (const auto& d : a.dns_servers) dns += (dns.empty() ? "" : ",") + d;
      }
    EXPECT_EQ(dns, c.dns_after);
  }
  // A method that never ran is a failure with its HRESULT, not a return value 0.
  plat::make_dirs(_root + "/cim");
  std::ofstream(_root + "/cim/faults.cfg") << "exec_method Win32_NetworkAdapterConfiguration 0x80041003\n";
  bool reboot = true;
  int32_t error = 0;
  EXPECT_FALSE(win32::call_adapter_config_method(_bstr_t(u"1"), u"SetDNSServerSearchOrder",
                                                 {{u"DNSServerSearchOrder", {_bstr_t(u"10.5.5.5")}}}, reboot, error));
  EXPECT_FALSE(reboot);
  EXPECT_EQ(error, int32_t(0x80041003));
  // An empty handle fills nothing.
  win32::network_adapter_info r;
  win32::fill_from_configuration(win32::wmi::obj_handle(), r);
  EXPECT_TRUE(r.ip_addresses.empty());
  EXPECT_FALSE(r.dhcp_enabled);
}

}  // namespace

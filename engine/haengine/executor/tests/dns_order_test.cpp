// "SetDNSStaticIP" over the host's adapter table (network/adapters.cfg, as
// WMI and IP Helper give it): the adapter carrying the address keeps its DNS
// servers first and gains the missing ones in the request's order.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "executor/rep_comm_exec.h"
#include "host_root_fixture.h"
#include "platform/netcfg.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/string_list.h"

namespace {

// 1 answers 0, 2 answers 1 (a reboot is needed), 3 answers 70 (the change is refused).
const char adapters_cfg[] = R"([1]
GUID = {G1}
MAC = 00:15:5d:00:00:01
Description = Intel A
NetConnectionID = LAN
NetConnectionStatus = 2
IPAddress = 10.0.0.5, fe80::5
IPSubnet = 255.255.255.0, 64
DNSServerSearchOrder = 10.0.0.2, fe80::a2
[2]
GUID = {G2}
MAC = 00:15:5d:00:00:02
Description = Intel B
NetConnectionID = LAN 2
NetConnectionStatus = 2
IPAddress = 10.0.2.5
IPSubnet = 255.255.255.0
DNSServerSearchOrder = 10.0.0.2
ReturnValue = 1
[3]
GUID = {G3}
MAC = 00:15:5d:00:00:03
Description = Intel C
NetConnectionID = LAN 3
NetConnectionStatus = 2
IPAddress = 10.0.3.5
IPSubnet = 255.255.255.0
DNSServerSearchOrder = 10.0.0.2
ReturnValue = 70
)";

class set_dns_static_ip : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    z_command_c::init(nullptr);
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg") << adapters_cfg;
  }
  // The table's DNS servers of an adapter, comma-separated.
  std::string dns_of(const std::string& device) {
    std::ifstream in(_root + "/network/adapters.cfg");
    std::stringstream s;
    s << in.rdbuf();
    std::string out;
    for (const auto& a : plat::netcfg::parse_adapters(s.str()))
      if (a.device_id == device)
        for (const auto& d : a.dns_servers) out += (out.empty() ? "" : ",") + d;
    return out;
  }
  // Runs the command: the handler's result and the answer's "Result".
  std::pair<bool, bool> run(const std::string& ip, const std::vector<std::string>& servers) {
    z_command_c request(z_cmd::set_dns_static_ip, 'R', 0);
    request.set_from_id(5);
    request.set_id(77);
    request.data()->add_generic_value("IP", ip.c_str());
    ptr_string_list_c list;
    for (const std::string& s : servers) list.append(s.c_str(), string_list_c::marker);
    request.data()->add_generic_value("IpLst", list);
    z_command_c* a = nullptr;
    const bool handled = rep_comm_exec_n::execute(request, &a);
    bool result = false;
    EXPECT_NE(a, nullptr);
    EXPECT_TRUE(a && a->data()->get_generic_value("Result", result));
    delete a;
    return {handled, result};
  }
};

}  // namespace

TEST_F(set_dns_static_ip, MissingServersFollowTheAdaptersOwnInRequestOrder) {
  struct case_s {
    const char* what;
    const char* ip;
    std::vector<std::string> servers;
    bool result;
    const char* device;
    const char* dns_after;
    const char* trace;  // an error the trace holds
  } cases[] = {
      {"already used in another case: no call (3 would refuse one)", "10.0.3.5", {"10.0.0.2"}, true, "3",
       "10.0.0.2", nullptr},
      {"already used, the address in another case", "FE80::5", {"FE80::A2", "10.0.0.2"}, true, "1",
       "10.0.0.2,fe80::a2", nullptr},
      {"new ones after the current, in request order", "10.0.0.5", {"10.0.0.9", "10.0.0.2", "10.0.0.7"}, true, "1",
       "10.0.0.2,fe80::a2,10.0.0.9,10.0.0.7", nullptr},
      {"a used one asked twice: the other copy once", "10.0.2.5", {"10.0.0.2", "10.0.0.2"}, true, "2",
       "10.0.0.2,10.0.0.2", nullptr},
      {"ReturnValue 1 is a success", "10.0.2.5", {"10.0.0.8"}, true, "2", "10.0.0.2,10.0.0.2,10.0.0.8", nullptr},
      {"a refused change", "10.0.3.5", {"10.0.0.8"}, false, "3", "10.0.0.2",
       "Fail to set DNS server of the network adapter LAN 3:Intel C.The err is 70"},
      {"an address no adapter carries", "10.0.9.9", {"10.0.0.8"}, true, "1", "10.0.0.2,fe80::a2,10.0.0.9,10.0.0.7",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trace_capture_c trace;
    const auto [handled, result] = run(c.ip, c.servers);
    EXPECT_TRUE(handled);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dns_of(c.device), c.dns_after);
    const std::string t = trace.text();
    if (c.trace) EXPECT_NE(t.find(c.trace), std::string::npos) << t;
    if (std::string(c.what) == "an address no adapter carries")
      EXPECT_EQ(t.find("DNS server of the network adapter"), std::string::npos) << t;
  }
}

// An entry that is no address is dropped with a trace before the adapter's
// method; the others are still added.
TEST_F(set_dns_static_ip, AnEntryThatIsNoAddressNeverReachesTheAdapter) {
  trace_capture_c trace;
  const auto [handled, result] = run("10.0.0.5", {"10.0.0.7", "10.0.0.1\n[x]", "", "dns.ha.test", "fe80::7"});
  EXPECT_TRUE(handled);
  EXPECT_TRUE(result);
  EXPECT_EQ(dns_of("1"), "10.0.0.2,fe80::a2,10.0.0.7,fe80::7");
  EXPECT_NE(trace.text().find("is not an address: dropped"), std::string::npos) << trace.text();
}

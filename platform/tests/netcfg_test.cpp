// The adapter table and IP Helper's view of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "netns.h"
#include "platform/host_netns.h"
#include "platform/last_error.h"
#include "platform/netcfg.h"
#include "platform/win_error.h"
#include "run_program.h"
#include "wait_for.h"

namespace netcfg = plat::netcfg;

namespace {

// Runs fn on a thread of its own network namespace, with only a loopback
// interface, up or down.
void in_new_namespace(bool loopback_up, const std::function<void()>& fn) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    if (loopback_up) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      ifreq r{};
      std::strcpy(r.ifr_name, "lo");
      ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &r), 0);
      r.ifr_flags |= IFF_UP;
      ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &r), 0);
      ::close(fd);
    }
    fn();
  });
  t.join();
}

class netcfg_table : public host_root_fixture {
 protected:
  void table(const std::string& text) {
    plat::make_dirs(_root + "/network");
    std::ofstream(_root + "/network/adapters.cfg") << text;
  }
};

TEST_F(netcfg_table, GetAdaptersInfoChainsEveryAdapterInOneBufferOrAsksForMore) {
  uint32_t size = 0;
  EXPECT_EQ(netcfg::GetAdaptersInfo(nullptr, &size), plat::ERROR_NO_DATA);
  EXPECT_EQ(netcfg::GetAdaptersInfo(nullptr, nullptr), plat::ERROR_INVALID_PARAMETER);
  table("[7]\nGUID = {A}\nMAC = 00-15-5d-01-02-03\nDescription = " + std::string(200, 'd') +
        "\nDHCP = yes\nIPAddress = 10.0.0.5, fe80::5, 10.0.0.6\nIPSubnet = 255.255.255.0, 64, 255.255.0.0\n"
        "DefaultIPGateway = 10.0.0.1\nWINSPrimaryServer = 10.0.0.9\n"
        "[x]\nGUID = {B}\nMAC = none\nDescription = Second\n");
  size = sizeof(netcfg::IP_ADAPTER_INFO);
  std::vector<netcfg::IP_ADAPTER_INFO> one(1);
  ASSERT_EQ(netcfg::GetAdaptersInfo(one.data(), &size), plat::ERROR_BUFFER_OVERFLOW);
  // Two records and one more address string.
  EXPECT_EQ(size, 2 * sizeof(netcfg::IP_ADAPTER_INFO) + sizeof(netcfg::IP_ADDR_STRING));
  std::vector<netcfg::IP_ADAPTER_INFO> room(3);
  ASSERT_EQ(netcfg::GetAdaptersInfo(room.data(), &size), 0u);
  const netcfg::IP_ADAPTER_INFO& a = room[0];
  EXPECT_STREQ(a.AdapterName, "{A}");
  EXPECT_EQ(std::string(a.Description), std::string(131, 'd'));
  ASSERT_EQ(a.AddressLength, 6u);
  EXPECT_EQ(a.Address[0], 0x00);
  EXPECT_EQ(a.Address[2], 0x5D);
  EXPECT_EQ(a.Address[5], 0x03);
  EXPECT_EQ(a.Index, 7u);
  EXPECT_EQ(a.DhcpEnabled, 1u);
  EXPECT_STREQ(a.IpAddressList.IpAddress, "10.0.0.5");
  EXPECT_STREQ(a.IpAddressList.IpMask, "255.255.255.0");
  ASSERT_NE(a.IpAddressList.Next, nullptr);
  EXPECT_STREQ(a.IpAddressList.Next->IpAddress, "10.0.0.6");
  EXPECT_STREQ(a.IpAddressList.Next->IpMask, "255.255.0.0");
  EXPECT_EQ(a.IpAddressList.Next->Next, nullptr);
  EXPECT_STREQ(a.GatewayList.IpAddress, "10.0.0.1");
  EXPECT_TRUE(a.HaveWins);
  ASSERT_EQ(a.Next, &room[1]);
  EXPECT_STREQ(a.Next->Description, "Second");
  EXPECT_EQ(a.Next->AddressLength, 0u);  // not a MAC
  EXPECT_EQ(a.Next->Next, nullptr);
}

TEST_F(netcfg_table, TheTableReadsBackAsWrittenAndTheKernelGivesBoundInterfaces) {
  table("; a comment\nIPAddress = 1.2.3.4\n[1]\nGUID = {A}\nNetConnectionID = LAN\nNetConnectionStatus = x\n"
        "IPAddress = 10.0.0.5,, 10.0.0.6\nReturnValue = 1\nUnknown = 1\n[lo]\nInterface = lo\n"
        "IPAddress = 10.9.9.9\nDNSServerSearchOrder = 10.0.0.2\n");
  std::vector<netcfg::adapter_s> list;
  in_new_namespace(true, [&] { list = netcfg::read_adapters(); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "1");
  EXPECT_EQ(list[0].connection_id, "LAN");
  EXPECT_FALSE(list[0].connection_status);  // not a number: none
  EXPECT_EQ(list[0].addresses, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(list[0].return_value, 1u);
  // The loopback interface of the namespace: its address, mask and state.
  EXPECT_EQ(list[1].addresses, (std::vector<std::string>{"127.0.0.1"}));
  EXPECT_EQ(list[1].masks, (std::vector<std::string>{"255.0.0.0"}));
  EXPECT_EQ(list[1].connection_status, 2u);
  EXPECT_EQ(list[1].mac, "00:00:00:00:00:00");
  // Writing keeps the table's own values only.
  list[1].dns_servers = {"10.0.0.3", "fe80::3"};
  ASSERT_TRUE(netcfg::write_adapters(list));
  const auto back = netcfg::parse_adapters(netcfg::format_adapters(list));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[1].addresses.empty());
  EXPECT_EQ(back[1].dns_servers, (std::vector<std::string>{"10.0.0.3", "fe80::3"}));
  EXPECT_EQ(netcfg::format_adapters(back), netcfg::format_adapters(list));
  // Down, the interface is disconnected and has no address; an interface the
  // namespace lacks too.
  table(netcfg::format_adapters(list) + "[9]\nInterface = no-such-if0\nIPAddress = 10.0.0.1\n");
  in_new_namespace(false, [&] { list = netcfg::read_adapters(); });
  ASSERT_EQ(list.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(list[i].connection_status, 7u) << i;
    EXPECT_TRUE(list[i].addresses.empty()) << i;
  }
}

// A table too big for its reader is not written: the one in place stays.
TEST_F(netcfg_table, ATableTooBigToReadBackIsNotWritten) {
  table("[1]\nDNSServerSearchOrder = 10.0.0.2\n");
  std::vector<netcfg::adapter_s> list = netcfg::parse_adapters("[1]\n");
  ASSERT_EQ(list.size(), 1u);
  list[0].dns_servers.assign(200000, "10.0.0.3");
  EXPECT_FALSE(netcfg::write_adapters(list));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  std::ifstream in(netcfg::adapters_path());
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "[1]\nDNSServerSearchOrder = 10.0.0.2\n");
  list[0].dns_servers.resize(2);
  EXPECT_TRUE(netcfg::write_adapters(list));
}

}  // namespace

namespace {

// Addresses change only inside a namespace the host root names and that is not
// the machine's own; adapters without an interface keep their list in the table.
TEST_F(netcfg_table, EnableStaticNeverChangesTheMachinesOwnAddresses) {
  table("[1]\nIPAddress = 10.0.0.5\nIPSubnet = 255.255.255.0\n[2]\nInterface = lo\n[3]\nReturnValue = 66\n");
  const std::vector<std::string> a{"10.0.0.7", "10.0.1.7"}, m{"255.255.255.0", "255.255.0.0"};
  struct case_s {
    const char* what;
    const char* netns;  // what the host root names, null: nothing
    size_t place;
    std::vector<std::string> addresses, masks;
    uint32_t result;
  } cases[] = {
      {"an interface without a named namespace", nullptr, 1, a, m, 65},
      {"an interface of the machine's own namespace", "/proc/self/ns/net", 1, a, m, 65},
      {"a namespace file that is not there", "/run/netns/no-such-namespace-here", 1, a, m, 65},
      {"a scripted answer", nullptr, 2, a, m, 66},
      {"no such adapter", nullptr, 3, a, m, 84},
      {"a bad address", nullptr, 0, {"10.0.0.300"}, {"255.0.0.0"}, 70},
      {"a mask with holes", nullptr, 0, {"10.0.0.8"}, {"255.0.255.0"}, 66},
      {"masks that do not pair", nullptr, 0, a, {"255.0.0.0"}, 66},
      {"the table's own adapter", nullptr, 0, a, m, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.netns) {
      plat::make_dirs(_root + "/network");
      std::ofstream(_root + "/network/netns") << c.netns << "\n";
    } else {
      std::remove((_root + "/network/netns").c_str());
    }
    EXPECT_EQ(netcfg::EnableStatic(c.place, c.addresses, c.masks), c.result);
  }
  std::remove((_root + "/network/netns").c_str());
  const auto list = netcfg::parse_adapters([&] {
    std::ifstream in(_root + "/network/adapters.cfg");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].addresses, a);
  EXPECT_EQ(list[0].masks, m);
  EXPECT_TRUE(list[1].addresses.empty());  // the kernel's, never written
}

// GetIfEntry and the interface rows on a host's namespace: the link's state
// as rtnetlink gives it, as the link is cut at the bridge, mended, and set
// down on the host; the table's own adapters by their connection status.
TEST_F(netcfg_table, GetIfEntryReadsTheLinkStateOfTheHostsInterfaces) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("ifrow", {"10.61.0.1/24"});
  ha_test::netns_world_c::name_for(_root, host);
  table("[100]\nNetConnectionStatus = 2\n[101]\nNetConnectionStatus = 7\n[102]\nDescription = none\n");
  uint32_t size = 0;
  ASSERT_EQ(netcfg::GetAdaptersInfo(nullptr, &size), plat::ERROR_BUFFER_OVERFLOW);
  std::vector<netcfg::IP_ADAPTER_INFO> info(size / sizeof(netcfg::IP_ADAPTER_INFO) + 1);
  ASSERT_EQ(netcfg::GetAdaptersInfo(info.data(), &size), 0u);
  uint32_t eth0 = 0;
  for (const netcfg::IP_ADAPTER_INFO* a = info.data(); a; a = a->Next)
    if (std::string(a->IpAddressList.IpAddress) == "10.61.0.1") eth0 = a->Index;
  ASSERT_NE(eth0, 0u);
  const auto row_of = [](uint32_t index, uint32_t* result = nullptr) {
    netcfg::MIB_IFROW row{};
    row.dwIndex = index;
    const uint32_t r = netcfg::GetIfEntry(&row);
    if (result) *result = r;
    return row;
  };
  struct case_s {
    const char* what;
    std::function<void()> change;
    uint32_t oper, admin;
  } cases[] = {
      {"up on the bridge", [] {}, netcfg::IF_OPER_STATUS_OPERATIONAL, 1},
      {"cut at the bridge", [&] { net.set_bridge_port(host, false); }, netcfg::IF_OPER_STATUS_DISCONNECTED, 1},
      {"joined again", [&] { net.set_bridge_port(host, true); }, netcfg::IF_OPER_STATUS_OPERATIONAL, 1},
      {"set down on the host", [&] { ha_test::netns_world_c::set_link(host, false); },
       netcfg::IF_OPER_STATUS_NON_OPERATIONAL, 2},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The kernel moves the operational state a moment after the carrier.
    EXPECT_TRUE(ha_test::wait_for([&] { return row_of(eth0).dwOperStatus == c.oper; }, std::chrono::seconds(10)))
        << row_of(eth0).dwOperStatus;
    const netcfg::MIB_IFROW row = row_of(eth0);
    EXPECT_EQ(row.dwAdminStatus, c.admin);
    EXPECT_EQ(row.dwIndex, eth0);
    EXPECT_EQ(row.dwMtu, 1500u);
    EXPECT_EQ(row.dwPhysAddrLen, 6u);
    EXPECT_EQ(row.wszName[0], u'e');
    // The namespace's interfaces, loopback left out, read alike.
    const std::vector<netcfg::MIB_IFROW> rows = netcfg::interface_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].dwIndex, eth0);
    EXPECT_EQ(rows[0].dwOperStatus, c.oper);
    EXPECT_EQ(rows[0].dwAdminStatus, c.admin);
  }
  const struct {
    uint32_t index, result, oper;
  } table_cases[] = {
      {100, 0, netcfg::IF_OPER_STATUS_OPERATIONAL},
      {101, 0, netcfg::IF_OPER_STATUS_DISCONNECTED},
      {102, 0, netcfg::IF_OPER_STATUS_NON_OPERATIONAL},
      {4242, plat::ERROR_INVALID_DATA, 0},
  };
  for (const auto& c : table_cases) {
    SCOPED_TRACE(c.index);
    uint32_t result = 1;
    const netcfg::MIB_IFROW row = row_of(c.index, &result);
    EXPECT_EQ(result, c.result);
    if (c.result == 0) EXPECT_EQ(row.dwOperStatus, c.oper);
  }
  EXPECT_EQ(netcfg::GetIfEntry(nullptr), plat::ERROR_INVALID_PARAMETER);
}

// EnableStatic over a host's interface: an address added or taken off beside
// the host's own leaves that one, its routes and what goes through them
// alone (a record update sent while a moved address is taken failed when
// every address went and came back); an address asked for first becomes its
// subnet's primary.
TEST_F(netcfg_table, EnableStaticLeavesTheAddressesItKeeps) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("keep", {"10.63.0.1/24"});
  ASSERT_EQ(ha_test::netns_world_c::run(host, "ip route add default via 10.63.0.254 dev eth0"), 0);
  ha_test::netns_world_c::name_for(_root, host);
  // A new address's probe unanswered in 150 ms (answers on the bridge take well under one).
  std::ofstream(_root + "/network/arp.cfg") << "wait_ms = 150\n";
  // Every address the kernel takes off the host, told by rtnetlink.
  int monitor = -1;
  ha_test::netns_world_c::in(host, [&] {
    monitor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_IPV4_IFADDR;
    if (monitor >= 0 && ::bind(monitor, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(monitor);
      monitor = -1;
    }
  });
  ASSERT_GE(monitor, 0) << std::strerror(errno);
  // The kernel told of each change before it acknowledged the request.
  const auto taken_off = [&] {
    std::vector<std::string> out;
    char buf[16384];
    for (ssize_t n; (n = ::recv(monitor, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != RTM_DELADDR) continue;
        auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        int left = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, left); rta = RTA_NEXT(rta, left))
          if (rta->rta_type == IFA_LOCAL) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, RTA_DATA(rta), text, sizeof text);
            out.push_back(text);
          }
      }
    return out;
  };
  const auto kernel = [&] {
    return ha_test::netns_world_c::output(host, "ip -4 -o addr show dev eth0 | awk \"{print \\$4}\"");
  };
  const auto gateway = [&] { return ha_test::netns_world_c::output(host, "ip route show default"); };
  const std::string m = "255.255.255.0";
  struct case_s {
    const char* what;
    std::vector<std::string> addresses;
    std::string after;
    std::vector<std::string> taken_off;
    bool gateway_kept;
  } cases[] = {
      {"one added", {"10.63.0.1", "10.63.0.60"}, "10.63.0.1/24\n10.63.0.60/24\n", {}, true},
      {"one more added", {"10.63.0.1", "10.63.0.60", "10.63.0.61"}, "10.63.0.1/24\n10.63.0.60/24\n10.63.0.61/24\n",
       {}, true},
      {"one taken off between", {"10.63.0.1", "10.63.0.61"}, "10.63.0.1/24\n10.63.0.61/24\n",
       {"10.63.0.61", "10.63.0.60"}, true},
      {"the last added taken off", {"10.63.0.1"}, "10.63.0.1/24\n", {"10.63.0.61"}, true},
      // The primary goes only where a new one is asked for first.
      {"a new primary", {"10.63.0.62", "10.63.0.1"}, "10.63.0.62/24\n10.63.0.1/24\n", {"10.63.0.1"}, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(netcfg::EnableStatic(0, c.addresses, std::vector<std::string>(c.addresses.size(), m)), 0u);
    EXPECT_EQ(kernel(), c.after);
    EXPECT_EQ(taken_off(), c.taken_off);
    if (c.gateway_kept) EXPECT_NE(gateway().find("via 10.63.0.254"), std::string::npos) << gateway();
  }
  ::close(monitor);
}

TEST(host_netns, TheMachinesNamespaceIsToldApartFromOneMadeForAHost) {
  EXPECT_TRUE(plat::netns::is_machine_namespace("/proc/self/ns/net"));
  EXPECT_TRUE(plat::netns::is_machine_namespace("/no/such/namespace"));
  bool made_is_machine = true;
  in_new_namespace(false, [&] {
    made_is_machine = plat::netns::is_machine_namespace("/proc/self/task/" + std::to_string(::gettid()) + "/ns/net");
  });
  EXPECT_FALSE(made_is_machine);
}

// A process started inside a namespace of its own (as an engine runs inside its host's)
// does not take that namespace for the machine's, even where PID 1's cannot be read.
TEST(host_netns, AProcessStartedInsideAHostsNamespaceTellsItFromTheMachines) {
  if (std::getenv("HA_NETNS_STARTED_INSIDE")) {
    EXPECT_FALSE(plat::netns::is_machine_namespace("/proc/self/ns/net"));
    return;
  }
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_TRUE(ha_test::run_program(
      {"/usr/bin/env", "HA_NETNS_STARTED_INSIDE=1", "/usr/bin/unshare", "-n", self,
       "--gtest_filter=host_netns.AProcessStartedInsideAHostsNamespaceTellsItFromTheMachines"}));
}

}  // namespace

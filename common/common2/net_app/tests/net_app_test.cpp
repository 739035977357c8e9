#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "named_fixture.h"
#include "named_suite.h"
#include "net_app/net_app.h"
#include "netns.h"
#include "platform/host_root.h"

namespace {

TEST(net_app_reader, address_and_mask_text) {
  const struct {
    const char* text;
    bool ok;
    uint32_t address;
    uint32_t mask;
  } cases[] = {
      {"10.1.2.3/24", true, 0x0A010203u, 24}, {"10.1.2.3", true, 0x0A010203u, 0},
      {"10.1.2.300", false, 0, 0},           {"10.1.2.3/", false, 0, 0},
      {"10.1.2.3x", false, 0, 0},            {"10.1.2.3 x", true, 0x0A010203u, 0},
      {"10.1.2.3/24\tmore", true, 0x0A010203u, 24}, {"10.1.2.3/256", false, 0, 0},
      {"10.1.2", false, 0, 0},               {"", false, 0, 0},
      {"-1.1.2.3", false, 0, 0},             {"10.1.2.3/24x", false, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t a = 7, m = 7;
    EXPECT_EQ(net_app_n::string_to_ip_mask(c.text, &a, &m), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a, c.address) << c.text;
      EXPECT_EQ(m, c.mask) << c.text;
    }
  }
  uint32_t a = 0, m = 0;
  EXPECT_FALSE(net_app_n::string_to_ip_mask(nullptr, &a, &m));
  char buf[40];
  EXPECT_STREQ(ip_mask_s::to_string(0x0A010203u, 24, buf), "10.1.2.3/24");
  EXPECT_EQ(ip_mask_s::to_string(1, 2, nullptr), nullptr);
}

// The host's resolver is the test's named (the host root's DNS server table).
class net_app_names : public named_suite_ct<net_app_names, host_root_fixture> {
 protected:
  static void SetUpTestSuite() {
    named_server_c::options_s o;
    o.records = "node1 300 IN A 10.0.0.1\nnode1 300 IN A 10.0.0.2\nalias1 300 IN CNAME node1\n";
    o.reverse_records = "1.0.0 300 IN PTR node1.ha.test.\n";
    start_named(o);
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/dns");
    std::ofstream(_root + "/dns/resolver.cfg") << "nameserver 127.0.0.1:" << _dns->port() << "\n";
  }
};

TEST_F(net_app_names, names_and_addresses_both_ways) {
  std::vector<uint32_t> all;
  const uint32_t first = net_app_n::hostname_to_ip("node1.ha.test", &all);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(first, all[0]);  // named rotates the order
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<uint32_t>{0x0A000001u, 0x0A000002u}));
  EXPECT_EQ(net_app_n::hostname_to_ip("absent.ha.test"), 0u);
  EXPECT_EQ(net_app_n::hostname_to_ip(""), 0u);
  EXPECT_EQ(net_app_n::hostname_to_ip(nullptr), 0u);
  char name[128];
  ASSERT_TRUE(net_app_n::ip_to_hostname(0x0A000001u, name));
  EXPECT_STREQ(name, "node1.ha.test");
  EXPECT_FALSE(net_app_n::ip_to_hostname(0x0A090909u, name));
  EXPECT_FALSE(net_app_n::ip_to_hostname(0x00000001u, name));  // first octet 0: no look-up
  EXPECT_FALSE(net_app_n::ip_to_hostname(0x0A000001u, nullptr));
  host_entry_c e;
  ASSERT_TRUE(e.resolve_name("alias1.ha.test"));
  EXPECT_STREQ(e.name(), "node1.ha.test");
  EXPECT_STREQ(e.first_alias(), "alias1.ha.test");
  EXPECT_EQ(e.next_alias("alias1.ha.test"), nullptr);
  EXPECT_EQ(e.address_count(), 2u);
  EXPECT_EQ(e.address(5), 0u);
  EXPECT_FALSE(e.resolve_name(""));
  EXPECT_FALSE(e.copy_from(nullptr));
}

TEST_F(net_app_names, dotted_text_needs_no_look_up) {
  // A resolver that never answers: a look-up would fail, dotted text does not ask.
  std::ofstream(_root + "/dns/resolver.cfg") << "nameserver 127.0.0.1:9\n";
  std::vector<uint32_t> all;
  EXPECT_EQ(net_app_n::hostname_to_ip("10.1.2.3", &all), 0x0A010203u);
  EXPECT_EQ(all, std::vector<uint32_t>{0x0A010203u});
}

TEST_F(net_app_names, eight_threads_resolve_at_once) {
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        char name[128] = "";
        // named rotates the two addresses: either is first.
        const uint32_t a = (t % 2) ? net_app_n::hostname_to_ip("alias1.ha.test") : 0;
        const bool ok = (t % 2) ? a == 0x0A000001u || a == 0x0A000002u
                                : net_app_n::ip_to_hostname(0x0A000001u, name) && std::string(name) == "node1.ha.test";
        if (ok) ++right;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 80);
}

int listener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Port 135 is the probe's own: a host of the test's, a namespace with loopback only.
TEST(net_app_probe, access_methods_of_the_ports_that_answer) {
  ha_test::netns_world_c net;
  const auto host = net.add_host("probe", std::vector<std::vector<std::string>>{});
  net.in(host, [&] {
    const int fd = listener(135);
    ASSERT_GE(fd, 0);
    uint32_t methods = 7;
    EXPECT_TRUE(net_app_n::probe_access_methods("127.0.0.1", &methods, 1));
    EXPECT_EQ(methods, 6u);  // 139 and 445 refuse: not counted
    methods = 8;
    EXPECT_FALSE(net_app_n::probe_access_methods("127.0.0.1", &methods, 0));
    EXPECT_EQ(methods, 0u);
    ::close(fd);
    methods = 7;
    EXPECT_FALSE(net_app_n::probe_access_methods("127.0.0.1", &methods, 1));
    EXPECT_EQ(methods, 0u);
    EXPECT_FALSE(check_server_c::is_port_alive("127.0.0.1", 135, 1));
  });
}

TEST(net_app_probe, each_item_gets_its_own_answer) {
  const int open_fd = listener(0);
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(open_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t open = ntohs(a.sin_port);
  // Bound but not listening: refused.
  int closed_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = 0;
  ::bind(closed_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t refused = ntohs(a.sin_port);
  std::vector<bool> alive;
  EXPECT_TRUE(check_server_c::is_ports_alive(
      {{"127.0.0.1", refused}, {"127.0.0.1", open}, {"not an address", open}, {"127.0.0.1", open}}, &alive, 0));
  EXPECT_EQ(alive, (std::vector<bool>{false, true, false, true}));
  alive.clear();
  EXPECT_FALSE(check_server_c::is_ports_alive({{"127.0.0.1", refused}}, &alive, 1));
  EXPECT_EQ(alive, std::vector<bool>{false});
  EXPECT_FALSE(check_server_c::is_ports_alive({}, &alive, 1));
  EXPECT_TRUE(check_server_c::is_port_alive("127.0.0.1", open, 1));
  ::close(open_fd);
  ::close(closed_fd);
}

class net_app_external : public host_root_fixture {};

TEST_F(net_app_external, each_address_and_port_once_and_never_a_local_one) {
  std::ofstream(_root + "/local_addresses.cfg") << "10.70.0.1\n";
  check_server_c::add_external_ip(0x0A460009u, 4000);
  check_server_c::add_external_ip(0x0A460009u, 4000);
  check_server_c::add_external_ip(0x0A460009u, 4001);
  check_server_c::add_external_ip(0x0A460001u, 4000);  // local
  check_server_c::add_external_ip(0, 4000);
  check_server_c::add_external_ip(0x0A46000Au, 0);
  std::vector<host_ip_s> hosts;
  check_server_c::get_external_hosts(&hosts);
  std::vector<host_ip_s> ours;
  for (const auto& h : hosts)
    if ((h.address >> 8) == 0x0A4600u) ours.push_back(h);
  EXPECT_EQ(ours, (std::vector<host_ip_s>{{0x0A460009u, 4000}, {0x0A460009u, 4001}}));
  std::vector<uint32_t> ips = {1, 2, 3};
  check_server_c::get_external_ips(&ips);
  EXPECT_EQ(std::count(ips.begin(), ips.end(), 0x0A460009u), 1);
  EXPECT_EQ(std::count(ips.begin(), ips.end(), 1u), 0);
}

}  // namespace

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "authentication/net_info.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"

namespace {

TEST(net_app, host_names_to_addresses) {
  const struct {
    const char* name;
    uint32_t ip;
  } cases[] = {{"10.1.2.3", 0x0A010203u}, {"localhost", 0x7F000001u}, {"", 0}, {"no-such-host.invalid", 0}};
  for (const auto& c : cases) EXPECT_EQ(net_app_n::hostname_to_ip(c.name), c.ip) << c.name;
  EXPECT_EQ(net_app_n::hostname_to_ip(nullptr), 0u);
}

class port_probe : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(_fd, 4), 0);
    ASSERT_EQ(::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    _port = ntohs(a.sin_port);
  }
  void TearDown() override {
    ::close(_fd);
    host_root_fixture::TearDown();
  }
  void configure(uint16_t ldap, uint16_t ssl) {
    plat::domain_config_s c;
    c.computer = "NODE1";
    c.dns_host = "node1";
    plat::domain_controller_s dc;
    dc.name = "dc1";
    dc.dns_domain = "corp.example";
    dc.address = "127.0.0.1";
    dc.ldap_port = ldap;
    dc.ssl_port = ssl;
    c.dcs.push_back(dc);
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  int _fd = -1;
  uint16_t _port = 0;
};

TEST_F(port_probe, ldap_ports_come_from_the_configuration) {
  const struct {
    bool ldap_open;
    bool ssl_open;
    uint32_t answered;
  } cases[] = {{true, false, 8}, {false, true, 8}, {false, false, 0}};
  // A port nobody listens on: the listener's own, once closed, is not reused in time.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t dead = ntohs(a.sin_port);  // bound, not listening: refused
  for (const auto& c : cases) {
    configure(c.ldap_open ? _port : dead, c.ssl_open ? _port : dead);
    uint32_t bits = 8;
    ASSERT_TRUE(net_app_n::probe_server_ports("127.0.0.1", &bits, 1));
    EXPECT_EQ(bits, c.answered) << c.ldap_open << c.ssl_open;
  }
  ::close(closed);
  uint32_t bits = 8;
  EXPECT_FALSE(net_app_n::probe_server_ports("not an address", &bits, 1));
}

}  // namespace

#include "platform/local_addresses.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

class LocalAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/local_addresses_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _dir = tmpl;
    plat::set_host_root(_dir);
  }
  void TearDown() override {
    plat::set_host_root("");
    ha_test::remove_tree(_dir);
  }
  void write(const std::string& text) { std::ofstream(_dir + "/" + plat::local_addresses_file_name) << text; }
  std::string _dir;
};

}  // namespace

TEST_F(LocalAddresses, ListFileGivesTheAddressesInOrderWithoutRepeats) {
  write("# this host\n127.0.0.3\n\n  10.1.2.3  # lab\n127.0.0.3\n");
  std::vector<uint32_t> got;
  ASSERT_TRUE(plat::get_local_ip_addresses(&got));
  EXPECT_EQ(got, (std::vector<uint32_t>{0x7F000003, 0x0A010203}));
  EXPECT_TRUE(plat::is_ip_present(0x0A010203));
  EXPECT_FALSE(plat::is_ip_present(0x7F000001));
}

TEST_F(LocalAddresses, DamagedOrEmptyListFailsAndKeepsTheCallersList) {
  for (const char* text : {"127.0.0.1\nlocalhost\n", "# nothing\n", "10.0.0.300\n"}) {
    SCOPED_TRACE(text);
    write(text);
    std::vector<uint32_t> got{1};
    plat::set_last_error(0);
    EXPECT_FALSE(plat::get_local_ip_addresses(&got));
    EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_DATA);
    EXPECT_EQ(got, std::vector<uint32_t>{1});
    EXPECT_FALSE(plat::is_ip_present(0x7F000001));
  }
  EXPECT_FALSE(plat::get_local_ip_addresses(nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
}

// The interfaces' addresses are the host namespace's, loopback included, where
// resolving the name gives none of them; the list file stands for both.
TEST_F(LocalAddresses, InterfaceAddressesAreTheHostNamespacesOwn) {
  ha_test::netns_world_c net;
  const auto host = net.add_host(
      "addrs", std::vector<std::vector<std::string>>{{"10.62.4.5/24"}, {"10.62.5.6/24", "10.62.5.7/24"}});
  ha_test::netns_world_c::name_for(_dir, host);
  std::vector<uint32_t> got;
  ASSERT_TRUE(plat::get_interface_ip_addresses(&got));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint32_t>{0x0A3E0405, 0x0A3E0506, 0x0A3E0507, 0x7F000001}));

  write("10.1.2.3\n");
  ASSERT_TRUE(plat::get_interface_ip_addresses(&got));
  EXPECT_EQ(got, std::vector<uint32_t>{0x0A010203});
  EXPECT_FALSE(plat::get_interface_ip_addresses(nullptr));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
}

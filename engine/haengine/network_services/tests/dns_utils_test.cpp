#include <gtest/gtest.h>

#include "host_root_fixture.h"
#include "network_services/dns_utils.h"
#include "platform/accounts.h"

namespace {

class DnsUtils : public host_root_fixture {};

TEST_F(DnsUtils, TheDnsServerFollowsTheDomainConfiguration) {
  EXPECT_FALSE(dns_utils_c::is_dns_server_running());  // no configuration
  plat::domain_config_s c;
  c.computer = "NODE1";
  ASSERT_TRUE(plat::set_domain_config(c));
  EXPECT_FALSE(dns_utils_c::is_dns_server_running());
  c.dns_server = true;
  ASSERT_TRUE(plat::set_domain_config(c));
  EXPECT_TRUE(dns_utils_c::is_dns_server_running());
}

}  // namespace

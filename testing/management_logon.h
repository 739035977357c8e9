// An engine host a management user can log on to with a Kerberos ticket of the
// test's KDC (ticket_logon.h): the host named in a domain, the user a member
// of the product's users group, the engine's service key in its key table.
//
//   plat::set_host_root(node_root);                       // the engine's host
//   const std::string spn = ha_test::logon_host(kdc, "NODE1", port, "alice", u"pw");
//   ... start the engine with KRB5CCNAME=FILE:<kdc dir>/NODE1.ccache ...
//   ha_test::ticket_logon(sender, kdc, "alice", "pw", spn);  // 3: full rights
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/accounts.h"
#include "platform/sspi.h"
#include "test_kdc.h"

namespace ha_test {

// On the host whose root is the current host root; the engine's service name.
// The KDC must already know the user.
inline std::string logon_host(test_kdc_c& kdc, const std::string& computer, uint16_t port, const std::u16string& user,
                              const std::u16string& password) {
  plat::domain_config_s c;
  c.computer = computer;
  c.dns_host = computer + ".test";
  EXPECT_TRUE(plat::set_domain_config(c));
  EXPECT_EQ(plat::net_user_add(nullptr, user.c_str(), password.c_str(), plat::UF_NORMAL_ACCOUNT), 0u);
  EXPECT_EQ(plat::net_local_group_add(nullptr, u"Keldrane TDX Users"), 0u);
  EXPECT_EQ(plat::net_local_group_add_members(nullptr, u"Keldrane TDX Users", {user}), 0u);
  const std::string spn = plat::engine_spn(port);
  EXPECT_TRUE(kdc.add_service(spn, plat::engine_key_table_path()));
  return spn;
}

}  // namespace ha_test

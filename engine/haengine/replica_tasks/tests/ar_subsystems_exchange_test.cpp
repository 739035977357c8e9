// The Exchange part of an assured recovery's clean-up on this host: the two
// servers' entries read from the directory, then the Exchange names moved from
// the source's computer account to the target's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "exchange/ex2k_info.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "replica_tasks/ar_subsystems.h"
#include "slapd_domain_member.h"
#include "slapd_spns.h"
#include "slapd_member_suite.h"
#include "utl/message_store.h"

namespace {

class ar_subsystems_exchange : public slapd_member_suite<host_root_fixture> {
 protected:
  ar_subsystems_exchange() : slapd_member_suite("S0") {}
  static std::string spns(const std::string& cn) { return ha_test::slapd_computer_spns(s_dir->port(), cn); }
  // S0 and T0 as servers of the organisation, with their computer accounts.
  static void world() {
    exch_org_ldif_c o;
    o.server("S0", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:s0.corp.example"});
    o.server("T0", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:t0.corp.example"});
    o.entry(exch_org_ldif_c::computer_dn("S0"), "computer",
            {{"sAMAccountName", "S0$"},
             {"servicePrincipalName", "exchangeMDB/S0"},
             {"servicePrincipalName", "SMTPSVC/s0.corp.example"},
             {"servicePrincipalName", "HTTP/s0.corp.example"},
             {"servicePrincipalName", "HOST/S0"}});
    o.entry(exch_org_ldif_c::computer_dn("T0"), "computer",
            {{"sAMAccountName", "T0$"}, {"servicePrincipalName", "HOST/T0"}});
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  }
  ar_subsystems_c subsystems;
};

TEST_F(ar_subsystems_exchange, TheSourcesExchangeNamesMoveToTheTarget) {
  world();
  const std::unique_ptr<ex2k_ad_info_c> source = subsystems.ex2k_ad_info("S0");
  const std::unique_ptr<ex2k_ad_info_c> target = subsystems.ex2k_ad_info("T0");
  ASSERT_TRUE(source && target);
  EXPECT_EQ(source->cn_name, "S0");
  EXPECT_EQ(target->cn_name, "T0");
  EXPECT_TRUE(subsystems.switch_exch_spn(*source, *target));
  EXPECT_EQ(spns("S0"), "HOST/S0");
  EXPECT_EQ(spns("T0"), "HOST/T0,HTTP/s0.corp.example,SMTPSVC/s0.corp.example,exchangeMDB/S0");
}

TEST_F(ar_subsystems_exchange, AServerWithoutEntriesIsNotRead) {
  world();
  EXPECT_EQ(subsystems.ex2k_ad_info("NONE"), nullptr);
  EXPECT_EQ(spns("S0"), "HOST/S0,HTTP/s0.corp.example,SMTPSVC/s0.corp.example,exchangeMDB/S0");
}

}  // namespace

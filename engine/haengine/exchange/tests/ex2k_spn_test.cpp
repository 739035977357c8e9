// The Exchange service principal names of a computer account, read (and the
// peer's removed) in a private directory (slapd), checked with ldapsearch.
#include <gtest/gtest.h>

#include <string>

#include "directory/directory.h"
#include "exchange/ex2k_users.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "slapd_domain_member.h"
#include "slapd_spns.h"
#include "slapd_suite.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

class ex2k_spn : public slapd_suite<host_root_fixture> {
 protected:
  static void SetUpTestSuite() {
    slapd_suite::start_suite("access to * by users write by * read");
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    // EXCH1 carries its own names, two of EXCH2 (one by its short name) and
    // names that only look like theirs.
    ASSERT_TRUE(s_dir->reset(
        "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
        "dn: CN=EXCH1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: EXCH1\nsAMAccountName: EXCH1$\n"
        "servicePrincipalName: HOST/exch1\nservicePrincipalName: exchangeMDB/EXCH1.corp.example\n"
        "servicePrincipalName: SMTPSVC/exch1\nservicePrincipalName: exchangeRFR/EXCH2.corp.example\n"
        "servicePrincipalName: http/exch2\nservicePrincipalName: HOST/exch2\n"
        "servicePrincipalName: exchangeAB/MYEXCH2.corp.example\nservicePrincipalName: SMTP/exch2x:25\n\n"
        "dn: CN=EXCH3,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: EXCH3\nsAMAccountName: EXCH3$\n"
        "servicePrincipalName: HOST/exch3\nservicePrincipalName: exchangeMDB/exch9.corp.example\n\n"))
        << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "EXCH1")));
  }
  static std::string spns(const std::string& cn) { return ha_test::slapd_computer_spns(s_dir->port(), cn); }
};

}  // namespace

TEST_F(ex2k_spn, NamesOnTheAccountBelongToEachHostByItsWholeHostPart) {
  const std::string before = spns("EXCH1");
  struct case_s {
    const char* first;
    const char* second;
    bool start_first, start_second;  // what the outputs hold before
    bool first_present, second_present;
  };
  const case_s cases[] = {
      {"exch1.corp.example", "exch2.corp.example", false, false, true, true},
      {"EXCH1.corp.example", "exch4.corp.example", false, true, true, false},
      // EXCH3 holds a name of exch9 only; MYEXCH2 and exch2x are not exch2.
      {"exch3.corp.example", "exch2.corp.example", true, true, false, false},
      {"exch3.corp.example", "exch9.corp.example", true, false, false, true},
      // No account (a clustered virtual server): true, the outputs as they were.
      {"clu1.corp.example", "exch2.corp.example", true, false, true, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    bool first = c.start_first, second = c.start_second;
    utl_stream_c err;
    EXPECT_TRUE(switch_ex2k_users().is_ex2k_spn_present(c.first, c.second, first, second, err))
        << (err.c_str() ? err.c_str() : "");
    EXPECT_EQ(first, c.first_present);
    EXPECT_EQ(second, c.second_present);
  }
  EXPECT_EQ(spns("EXCH1"), before);

  // A directory that cannot be searched is an error, not a server without an
  // account: false with the search's error, the outputs as they were.
  bool first = true, second = false;
  utl_stream_c err;
  plat::ads::test::set_busy_searches(1, "objectClass=computer");
  EXPECT_FALSE(switch_ex2k_users().is_ex2k_spn_present("clu1.corp.example", "exch2.corp.example", first, second, err));
  plat::ads::test::set_busy_searches(0);
  EXPECT_NE(std::string(err.c_str() ? err.c_str() : ""), "");
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
}

TEST_F(ex2k_spn, ThePeersNamesAreRemovedOnlyWhenAskedAndHostsNeedTheirDomain) {
  bool first = false, second = false;
  utl_stream_c err;
  ASSERT_TRUE(switch_ex2k_users().is_ex2k_spn_present("exch1.corp.example", "exch2.corp.example", first, second, err,
                                                       true))
      << (err.c_str() ? err.c_str() : "");
  EXPECT_TRUE(second);
  // Only the Exchange names of exch2 go; its HOST name and the look-alikes stay.
  EXPECT_EQ(spns("EXCH1"),
            "HOST/exch1,HOST/exch2,SMTP/exch2x:25,SMTPSVC/exch1,exchangeAB/MYEXCH2.corp.example,"
            "exchangeMDB/EXCH1.corp.example");
  second = true;
  EXPECT_TRUE(switch_ex2k_users().is_ex2k_spn_present("exch1.corp.example", "exch2.corp.example", first, second, err,
                                                      true));
  EXPECT_FALSE(second);

  const std::string missing = message_c("SF00086").text();
  for (const char* bad : {"", "exch2", "exch2.corp.example)(x=*", "exch 2.corp.example"}) {
    SCOPED_TRACE(bad);
    utl_stream_c bad_err;
    EXPECT_FALSE(switch_ex2k_users().is_ex2k_spn_present("exch1.corp.example", bad, first, second, bad_err));
    EXPECT_EQ(std::string(bad_err.c_str() ? bad_err.c_str() : ""), missing);
    utl_stream_c first_err;
    EXPECT_FALSE(switch_ex2k_users().is_ex2k_spn_present(bad, "exch1.corp.example", first, second, first_err));
  }
  EXPECT_FALSE(switch_ex2k_users().is_ex2k_spn_present(nullptr, "exch1.corp.example", first, second, err));
}

// The "http/" service principal name moved between two computer accounts of
// a private directory (slapd), read back with ldapsearch.
#include <gtest/gtest.h>

#include <string>

#include "utl/stream.h"
#include "directory/directory.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "sharepoint_iis/iis_mng.h"
#include "slapd_domain_member.h"
#include "slapd_spns.h"
#include "slapd_suite.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "utl/string_list.h"

namespace {

const char* const iis_spn_writer = "CN=spnwriter,CN=Users,DC=corp,DC=example";

class iis_spn : public slapd_suite<host_root_fixture> {
 protected:
  static void SetUpTestSuite() {
    // The writer may take names off any account but give none to REP.
    slapd_suite::start_suite(
        "access to dn.exact=\"CN=REP,CN=Computers,DC=corp,DC=example\" attrs=servicePrincipalName by * read\n"
        "access to * by users write by * read");
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    ASSERT_TRUE(s_dir->reset(
        "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
        "dn: CN=WEB,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: WEB\nsAMAccountName: WEB$\n"
        "servicePrincipalName: HOST/web\nservicePrincipalName: http/web.corp.example\n\n"
        "dn: CN=REP,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: REP\nsAMAccountName: REP$\n"
        "servicePrincipalName: HOST/rep\n\n"
        "dn: " + std::string(iis_spn_writer) + "\nobjectClass: user\ncn: spnwriter\nuserPassword: " +
        s_dir->password() + "\n\n"))
        << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    be("REP");
  }
  static void be(const char* computer) { ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, computer))); }
  static std::string spns(const std::string& cn) { return ha_test::slapd_computer_spns(s_dir->port(), cn); }
  static std::string both() { return "WEB=" + spns("WEB") + " REP=" + spns("REP"); }
};

const std::string iis_spn_on_web = "WEB=HOST/web,http/web.corp.example REP=HOST/rep";
const std::string iis_spn_on_rep = "WEB=HOST/web REP=HOST/rep,http/web.corp.example";

}  // namespace

TEST_F(iis_spn, moves_to_the_host_it_runs_on_and_back) {
  ASSERT_EQ(both(), iis_spn_on_web);
  utl_stream_c err;
  string_list_c dcs;
  // On the replica, the master by its short name.
  EXPECT_TRUE(iis_mng_c::switch_iis_spn("web", "rep", &dcs, err)) << err.c_str();
  EXPECT_EQ(both(), iis_spn_on_rep);
  EXPECT_GE(dcs.num_strings(), 1u);
  // Again: nothing to do.
  EXPECT_TRUE(iis_mng_c::switch_iis_spn("WEB.corp.example", "rep", &dcs, err)) << err.c_str();
  EXPECT_EQ(both(), iis_spn_on_rep);
  // On the master after the switch-back.
  be("WEB");
  EXPECT_TRUE(iis_mng_c::switch_iis_spn("web", "rep.corp.example", nullptr, err)) << err.c_str();
  EXPECT_EQ(both(), iis_spn_on_web);
  EXPECT_STREQ(err.c_str(), "");

  // An account not found: the trace, true, nothing changed.
  trace_capture_c trace;
  EXPECT_TRUE(iis_mng_c::switch_iis_spn("ghost", "web", nullptr, err)) << err.c_str();
  EXPECT_NE(trace.text().find("Unable to find IIS computer account GHOST in DC corp.example. (Possible GHOST is cluster)"),
            std::string::npos)
      << trace.text();
  EXPECT_EQ(both(), iis_spn_on_web);

  // A host of another domain is looked up through that domain's controller
  // (here the same directory): the master web.other.example's name reaches
  // this host's account.
  plat::domain_config_s two = slapd_domain_member(*s_dir, "WEB");
  plat::domain_controller_s other = two.dcs.front();
  other.name = "dc2";
  other.dns_domain = "other.example";
  two.dcs.push_back(other);
  ASSERT_TRUE(plat::set_domain_config(two));
  string_list_c bound;
  EXPECT_TRUE(iis_mng_c::switch_iis_spn("web.other.example", "web", &bound, err)) << err.c_str();
  bool through_dc2 = false;
  for (const char* s = bound.first_string(); s; s = bound.next_string())
    through_dc2 = through_dc2 || std::string(s).find("dc2") == 0;
  EXPECT_TRUE(through_dc2);
  EXPECT_EQ(both(), "WEB=HOST/web,http/web.corp.example,http/web.other.example REP=HOST/rep");
}

TEST_F(iis_spn, refusals_leave_both_accounts_as_they_were) {
  const struct {
    const char* computer;  // null: not joined
    const char* host_a;
    const char* text;
  } cases[] = {{"OTHER", "web", "Neither host is this computer"},
               {nullptr, "web", "This computer is not joined to a domain"},
               {"REP", "", "A required argument is missing"},
               {"REP", "web/x", "A required argument is missing"},
               {"REP", "web\n", "A required argument is missing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.computer) {
      be(c.computer);
    } else {
      plat::domain_config_s workgroup;
      workgroup.computer = "REP";
      workgroup.dns_host = "rep";
      ASSERT_TRUE(plat::set_domain_config(workgroup));
    }
    utl_stream_c err;
    EXPECT_FALSE(iis_mng_c::switch_iis_spn(c.host_a, "rep", nullptr, err));
    EXPECT_NE(std::string(err.c_str()).find(c.text), std::string::npos) << err.c_str();
    EXPECT_EQ(both(), iis_spn_on_web);
  }
}

// The writer's append to REP is refused: REP gets the name before WEB loses
// it, so WEB keeps it and the call fails.
TEST_F(iis_spn, a_refused_append_leaves_the_name_where_it_was) {
  ASSERT_TRUE(plat::ads::set_host_identity(iis_spn_writer, s_dir->password()));
  trace_capture_c trace;
  utl_stream_c err;
  EXPECT_FALSE(iis_mng_c::switch_iis_spn("web", "rep", nullptr, err));
  EXPECT_NE(trace.text().find("Unable to add http/web.corp.example to REP; it stays on WEB"), std::string::npos)
      << trace.text();
  EXPECT_EQ(both(), iis_spn_on_web);
}

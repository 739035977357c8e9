// The SQL Server service principal name moved between two computer accounts
// of a private directory (slapd), read back with ldapsearch; the instance's
// directory entry below this computer's account.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "application_db/sqlmng.h"
#include "directory/directory.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "slapd_domain_member.h"
#include "slapd_spns.h"
#include "slapd_suite.h"
#include "trace_capture_scope.h"
#include "utl/message_store.h"
#include "utl/string_list.h"

namespace {

const char* const sqlmng_spn_master = "MSSQLSvc/master1.corp.example:1433";
const char* const sqlmng_spn_writer = "CN=spnwriter,CN=Users,DC=corp,DC=example";

class sql_spn : public slapd_suite<host_root_fixture> {
 protected:
  static void SetUpTestSuite() {
    // The writer account may take names off any account but give none to
    // NODE1; the root DN the other tests bind as writes anything.
    slapd_suite::start_suite(
        "access to dn.exact=\"CN=NODE1,CN=Computers,DC=corp,DC=example\" attrs=servicePrincipalName by * read\n"
        "access to * by users write by * read");
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    ASSERT_TRUE(s_dir->reset(
        "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
        "dn: CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: NODE1\nsAMAccountName: NODE1$\n"
        "servicePrincipalName: HOST/node1\n\n"
        "dn: CN=MASTER1,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: MASTER1\n"
        "sAMAccountName: MASTER1$\nservicePrincipalName: HOST/master1\nservicePrincipalName: " +
        std::string(sqlmng_spn_master) +
        "\n\n"
        "dn: CN=MSSQLSERVER,CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: mS-SQL-SQLServer\n"
        "cn: MSSQLSERVER\n\n"
        "dn: CN=SALES,CN=NODE1,CN=Computers,DC=corp,DC=example\nobjectClass: mS-SQL-SQLServer\ncn: SALES\n\n"
        "dn: " + std::string(sqlmng_spn_writer) + "\nobjectClass: user\ncn: spnwriter\nuserPassword: " +
        s_dir->password() + "\n\n"))
        << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    be("NODE1");
  }
  static void be(const char* computer) { ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, computer))); }
  // An account's SPNs as a client reads them.
  static std::string spns(const std::string& cn) {
    std::string out;
    std::istringstream values(ha_test::slapd_computer_spns(s_dir->port(), cn));
    for (std::string v; std::getline(values, v, ',');) out += (out.empty() ? "" : ",") + ("servicePrincipalName: " + v);
    return out;
  }
  static std::string both() { return "MASTER1=" + spns("MASTER1") + " NODE1=" + spns("NODE1"); }
};

const std::string sqlmng_on_master =
    "MASTER1=servicePrincipalName: HOST/master1,servicePrincipalName: MSSQLSvc/master1.corp.example:1433 "
    "NODE1=servicePrincipalName: HOST/node1";
const std::string sqlmng_on_replica =
    "MASTER1=servicePrincipalName: HOST/master1 "
    "NODE1=servicePrincipalName: HOST/node1,servicePrincipalName: MSSQLSvc/master1.corp.example:1433";

}  // namespace

TEST_F(sql_spn, moves_to_the_replica_and_back_and_refuses_what_it_cannot_do) {
  ASSERT_EQ(both(), sqlmng_on_master);
  utl_stream_c err;
  // Not applied: both domains bound, nothing written.
  EXPECT_TRUE(sql_mng_c::switch_sql_spn("master1.corp.example", "NODE1", "1433", nullptr, err, 0, false))
      << err.c_str();
  EXPECT_EQ(both(), sqlmng_on_master);
  EXPECT_TRUE(sql_mng_c::id_sql_spn_present("master1.corp.example", "1433", err) == false);
  // On the replica: the name leaves the master's account for the replica's.
  string_list_c dcs;
  EXPECT_TRUE(sql_mng_c::switch_sql_spn("master1.corp.example", "node1.corp.example", "1433", &dcs, err, 0, true))
      << err.c_str();
  EXPECT_EQ(both(), sqlmng_on_replica);
  EXPECT_TRUE(sql_mng_c::id_sql_spn_present("master1.corp.example", "1433", err));
  EXPECT_FALSE(sql_mng_c::id_sql_spn_present(nullptr, "1433", err));
  // Again, the master by its short name: nothing to do.
  EXPECT_TRUE(sql_mng_c::switch_sql_spn("MASTER1", "NODE1", "1433", &dcs, err, 0, true)) << err.c_str();
  EXPECT_EQ(both(), sqlmng_on_replica);
  // An account that is not found (a cluster's name): true, nothing changed.
  EXPECT_TRUE(sql_mng_c::switch_sql_spn("GHOST", "NODE1", "1433", &dcs, err, 0, true)) << err.c_str();
  EXPECT_EQ(both(), sqlmng_on_replica);
  // On the master after the switch-back: back to the master's account.
  be("MASTER1");
  EXPECT_TRUE(sql_mng_c::switch_sql_spn("master1.corp.example", "NODE1", "1433", &dcs, err, 0, true)) << err.c_str();
  EXPECT_EQ(both(), sqlmng_on_master);
  EXPECT_TRUE(sql_mng_c::id_sql_spn_present(nullptr, "1433", err));
  EXPECT_STREQ(err.c_str(), "");
  // Refusals, each with its text and nothing changed.
  const struct {
    const char* computer;
    const char* port;
    const char* text;
  } refusals[] = {{"OTHER", "1433", "Neither host is this computer"},
                  {nullptr, "1433", "This computer is not joined to a domain"},
                  {"NODE1", "", "A required argument is missing"}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    if (r.computer) {
      be(r.computer);
    } else {
      plat::domain_config_s workgroup;
      workgroup.computer = "NODE1";
      workgroup.dns_host = "node1";
      ASSERT_TRUE(plat::set_domain_config(workgroup));
    }
    utl_stream_c refused;
    EXPECT_FALSE(sql_mng_c::switch_sql_spn("master1.corp.example", "NODE1", r.port, &dcs, refused, 0, true));
    EXPECT_NE(std::string(refused.c_str()).find(r.text), std::string::npos) << refused.c_str();
    EXPECT_EQ(both(), sqlmng_on_master);
  }
  utl_stream_c refused;
  EXPECT_FALSE(sql_mng_c::id_sql_spn_present(nullptr, "", refused));
  EXPECT_NE(std::string(refused.c_str()).find("A required argument is missing"), std::string::npos);
  plat::domain_config_s workgroup;
  workgroup.computer = "NODE1";
  workgroup.dns_host = "node1";
  ASSERT_TRUE(plat::set_domain_config(workgroup));
  EXPECT_FALSE(sql_mng_c::id_sql_spn_present(nullptr, "1433", refused));
  EXPECT_NE(std::string(refused.c_str()).find("This computer is not joined to a domain"), std::string::npos);
}

// The writer may change MASTER1's names but not NODE1's. The receiving
// account gets the name first: a refused append leaves it where it was, and
// a refused delete takes the appended name back off, so the name is always
// on exactly one account.
TEST_F(sql_spn, a_refused_change_leaves_the_name_on_the_account_it_was_on) {
  ASSERT_TRUE(plat::ads::set_host_identity(sqlmng_spn_writer, s_dir->password()));
  {
    trace_capture_c trace;
    utl_stream_c err;
    EXPECT_FALSE(sql_mng_c::switch_sql_spn("master1.corp.example", "NODE1", "1433", nullptr, err, 2, true));
    const std::string traced = trace.text();
    EXPECT_NE(traced.find("Unable to add MSSQLSvc/master1.corp.example:1433 to NODE1; it stays on MASTER1"),
              std::string::npos)
        << traced;
    EXPECT_EQ(traced.find("Remove SPNs from MASTER1"), std::string::npos) << traced;
    // The directory's own refusal, not a failed bind.
    EXPECT_NE(std::string(err.c_str()).find("Insufficient access"), std::string::npos) << err.c_str();
    EXPECT_EQ(both(), sqlmng_on_master);
  }
  // The name on NODE1 (written with the root DN); back on the master the
  // writer's append to MASTER1 goes through, its delete from NODE1 does not.
  ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
  utl_stream_c err;
  ASSERT_TRUE(sql_mng_c::switch_sql_spn("master1.corp.example", "node1.corp.example", "1433", nullptr, err, 0, true))
      << err.c_str();
  ASSERT_EQ(both(), sqlmng_on_replica);
  ASSERT_TRUE(plat::ads::set_host_identity(sqlmng_spn_writer, s_dir->password()));
  be("MASTER1");
  trace_capture_c trace;
  utl_stream_c refused;
  EXPECT_FALSE(sql_mng_c::switch_sql_spn("master1.corp.example", "NODE1", "1433", nullptr, refused, 2, true));
  const std::string traced = trace.text();
  EXPECT_NE(traced.find("Unable to remove MSSQLSvc/master1.corp.example:1433 from NODE1; taken back from MASTER1"),
            std::string::npos)
      << traced;
  EXPECT_EQ(both(), sqlmng_on_replica);
}

TEST_F(sql_spn, instance_entries_below_this_computers_account) {
  const struct {
    const char* designation;
    const char* dn;
  } cases[] = {{"NODE1", "CN=MSSQLSERVER,CN=NODE1,CN=Computers,DC=corp,DC=example"},
               {"NODE1\\SALES", "CN=SALES,CN=NODE1,CN=Computers,DC=corp,DC=example"},
               {"NODE1\\NONE", ""},
               {"NODE1\\SAL*", ""}};
  for (const auto& c : cases) {
    utl_stream_c dn;
    EXPECT_TRUE(sql_mng_c::get_inst_ad_dn(c.designation, dn)) << c.designation;
    EXPECT_STRCASEEQ(dn.c_str(), c.dn) << c.designation;
  }
  plat::domain_config_s workgroup;
  workgroup.computer = "NODE1";
  workgroup.dns_host = "node1";
  ASSERT_TRUE(plat::set_domain_config(workgroup));
  utl_stream_c dn;
  EXPECT_FALSE(sql_mng_c::get_inst_ad_dn("NODE1", dn));
}

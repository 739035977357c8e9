// The SQL Server record of the host HA information: gathered on a host of
// the test's own (registry, services, a private directory), written, read
// back and printed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_services/app_record_services.h"
#include "application_services/mssql_ha_info.h"
#include "directory/directory.h"
#include "host_root_fixture.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "scenario_conf/db_conf.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// Saves the record under a root element of its own and returns the document as text. Two records
// can then be compared through everything they write, without naming each field.
std::string mssql_test_doc(const mssql_ha_info_c& record) {
  xml_tree_c tree;
  tree.add_child(new xml_item_c("System_information_data"), nullptr, true);
  EXPECT_TRUE(record.save_to_xml(tree.root()));
  utl_stream_c text;
  tree.save_to_stream(text, false);
  return text.c_str();
}

// Writes one string value under HKEY_LOCAL_MACHINE, creating the key if needed. The registry wants
// the size in bytes including the closing null: "1433" is (4 + 1) * 2 = 10 bytes.
void mssql_test_reg(const std::string& path, const std::string& name, const std::string& value) {
  plat::hkey_t h = nullptr;
  const std::u16string p = plat::utf8_to_utf16(path), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, p.c_str(), plat::KEY_ALL_ACCESS, &h, nullptr), 0u);
  ASSERT_EQ(plat::reg_set_value(h, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
  plat::reg_close_key(h);
}

// NODE2 of CORP: its account carries the peer's SQL Server name but not its
// own, and the SALES instance's directory entry.
class mssql_ha_record : public slapd_suite<host_root_fixture> {
 protected:
  // Builds the host from the outside in: the host root, the directory's entries, the host's place
  // in the domain, then registry and services. A failed ASSERT stops the rest of the set-up.
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    // The reset gives every test the same entries, whatever an earlier test left in the shared
    // directory.
    ASSERT_TRUE(s_dir->reset(
        "dn: CN=Computers,DC=corp,DC=example\nobjectClass: container\ncn: Computers\n\n"
        "dn: CN=NODE2,CN=Computers,DC=corp,DC=example\nobjectClass: computer\ncn: NODE2\nsAMAccountName: NODE2$\n"
        "servicePrincipalName: MSSQLSvc/master1.corp.example:1433\n\n"
        "dn: CN=SALES,CN=NODE2,CN=Computers,DC=corp,DC=example\nobjectClass: mS-SQL-SQLServer\ncn: SALES\n\n"))
        << s_dir->log();
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    plat::domain_config_s host = slapd_domain_member(*s_dir, "NODE2");
    host.dns_host = "NODE2";
    ASSERT_TRUE(plat::set_domain_config(host));
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    const std::string sql = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\";
    // "Instance Names\SQL" maps an instance name to the key that holds its settings, so SALES
    // leads to MSSQL10.SALES and the values written below it.
    mssql_test_reg(sql + "Instance Names\\SQL", "SALES", "MSSQL10.SALES");
    mssql_test_reg(sql + "MSSQL10.SALES\\Setup", "Version", "10.0.1600.22");
    mssql_test_reg(sql + "MSSQL10.SALES\\Setup", "edition", "Enterprise Edition");
    mssql_test_reg(sql + "MSSQL10.SALES\\MSSQLServer\\CurrentVersion", "CurrentVersion", "10.0.1600.22");
    // SQL Server's start-up arguments: -d names the master data file and -l its log. The record
    // returns the paths without these two-character prefixes.
    mssql_test_reg(sql + "MSSQL10.SALES\\MSSQLServer\\Parameters", "SQLArg0", "-dC:\\s\\master.mdf");
    mssql_test_reg(sql + "MSSQL10.SALES\\MSSQLServer\\Parameters", "SQLArg1", "-lC:\\s\\mastlog.ldf");
    // A named instance has services called MSSQL$name and SQLAgent$name; the default instance's
    // service is plain MSSQLServer. The two server services run under different kinds of account,
    // which decides whether the service-principal test is made.
    service("MSSQL$SALES", plat::scm::SERVICE_AUTO_START, "NT AUTHORITY\\NetworkService", true);
    service("SQLAgent$SALES", plat::scm::SERVICE_DEMAND_START, "", false);
    service("MSSQLServer", plat::scm::SERVICE_AUTO_START, "CORP\\sqlsvc", true);
  }
  // Registers a service and, if asked, starts it. The start type and the running state are what
  // later appear in the record's service words.
  void service(const std::string& name, uint32_t start, const std::string& account, bool running) {
    plat::scm::service_config_s c{name, name, "\"C:/sql/sqlservr.exe\""};
    c.start_type = start;
    c.account = account;
    ASSERT_TRUE(plat::scm::create_service(c));
    if (running) ASSERT_TRUE(plat::scm::start_service(name, {}));
  }
};

}  // namespace

// The selected instances under this host's name, in tree order; unchecked
// ones and those without services left out; the service-principal tests
// only for the instance under a local account.
TEST_F(mssql_ha_record, GathersTheSelectedInstancesUnderThisHostsName) {
  // Four instances in the tree, two of which survive: OFF is unchecked and GONE has no service on
  // this host. SALES has no "checked" attribute and counts as checked, and the default instance is
  // found although it lies inside a folder.
  db_conf_c tree;
  utl_stream_c text;
  text << "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"SQL\">"
          "<data type=\"dbinstance\" name=\"SRV1\\SALES\"/>"
          "<data type=\"dbinstance\" name=\"SRV1\\OFF\" checked=\"False\"/>"
          "<data type=\"folder\" name=\"f\"><data type=\"dbinstance\" name=\"SRV1\" checked=\"True\"/></data>"
          "<data type=\"dbinstance\" name=\"SRV1\\GONE\"/></data>";
  ASSERT_TRUE(tree.load_from_text(text));
  mssql_ha_info_c record;
  // The tree speaks of SRV1, but the record names this host: the part before the backslash is
  // replaced, so SRV1\SALES becomes NODE2\SALES and SRV1 alone becomes NODE2.
  ASSERT_TRUE(record.init("master1.corp.example", &tree, "10.0.0.7"));
  EXPECT_TRUE(record.initialized);
  ASSERT_EQ(record.instances.size(), 2u);
  const auto& sales = *record.instances[0];
  const auto& plain = *record.instances[1];
  EXPECT_EQ(sales.name, "NODE2\\SALES");
  EXPECT_EQ(plain.name, "NODE2");
  ASSERT_EQ(sales.services.size(), 2u);
  EXPECT_EQ(sales.services[0].name, "MSSQL$SALES");
  // The low half of the word is the start type and the high half is 1 while the service runs:
  // 0x10000 + 2 is running and automatic. The agent's word, 3, is manual and stopped.
  EXPECT_EQ(sales.services[0].word, 0x10002u);
  EXPECT_EQ(sales.services[1].word, 3u);
  EXPECT_TRUE(sales.sql_service_running());
  EXPECT_EQ(sales.start_type_of("SQLAgent$SALES"), 3u);
  EXPECT_EQ(sales.service_account, "NT AUTHORITY\\NetworkService");
  EXPECT_TRUE(sales.service_account_is_local());
  // NetworkService: the peer's name is on this computer's account, its own is not.
  EXPECT_TRUE(sales.foreign);
  // The account holds only the principal for master1.corp.example, so the peer's name is found and
  // NODE2's own is not.
  EXPECT_FALSE(sales.local);
  EXPECT_EQ(sales.port, "1433");
  // The numeric form of 10.0 is 100; the full text stays in version_info.
  EXPECT_EQ(sales.sql_version, 100u);
  ASSERT_TRUE(sales.version_info);
  EXPECT_EQ(sales.version_info->product_ver, "10.0.1600.22");
  EXPECT_EQ(sales.master_db_path, "C:\\s\\master.mdf");
  EXPECT_EQ(sales.master_db_log_path, "C:\\s\\mastlog.ldf");
  // Compared without regard to case, as distinguished names are.
  EXPECT_STRCASEEQ(sales.inst_ad_root_dn.c_str(), "CN=SALES,CN=NODE2,CN=Computers,DC=corp,DC=example");
  EXPECT_EQ(sales.version_info->product_edition, "Enterprise Edition");
  // A domain account: no test, the defaults.
  EXPECT_EQ(plain.service_account, "CORP\\sqlsvc");
  // These two values are also what a new instance starts with, so they mean "not tested" here, not
  // "tested and in order".
  EXPECT_FALSE(plain.foreign);
  EXPECT_TRUE(plain.local);
  EXPECT_EQ(plain.inst_ad_root_dn, "");
  EXPECT_NE(record.status_text().find("    Instance                    : \"NODE2\\SALES\"\n"
                                      "    Port                        : 1433\n"
                                      "    Foreign security attributes : \"Exist\"\n"
                                      "    Local security attributes   : \"Not exist\"\n"),
            std::string::npos)
      << record.status_text();

  // Without a tree: every instance of the host.
  mssql_ha_info_c all;
  // SetUp lists only SALES under "Instance Names"; the default instance shows up here just through
  // its MSSQLServer service. The default instance comes first.
  ASSERT_TRUE(all.init("master1.corp.example", nullptr, ""));
  std::vector<std::string> names;
  for (const auto& r : all.instances) names.push_back(r->name);
  EXPECT_EQ(names, (std::vector<std::string>{"NODE2", "NODE2\\SALES"}));
}

namespace {

// A service manager that names the same service for any instance.
class mssql_test_any_services_c : public app_record_services_i {
 public:
  // Always finds a service, so no instance can drop out for having none; whatever is left out was
  // refused for its name. The names asked for are kept to show which instances got this far.
  bool mssql_services(const char* instance, std::vector<std::string>& names) override {
    asked.emplace_back(instance);
    names.push_back("MSSQL$SALES");
    return true;
  }
  bool oracle_services(const char*, std::vector<std::string>&) override { return false; }
  bool vcenter_services(db_conf_c*, std::vector<std::string>&) override { return false; }
  std::vector<std::string> asked;
};

}  // namespace

// The host's application-service manager lists an instance's other services
// too (its full-text launcher); the record's own fallback knows only the
// server and the agent.
TEST_F(mssql_ha_record, TheServiceManagersListBringsTheInstancesOtherServices) {
  // The launcher exists on the host in both cases below, so only the source of the list decides
  // whether it is recorded.
  service("MSSQLFDLauncher$SALES", plat::scm::SERVICE_DEMAND_START, "", false);
  db_conf_c tree;
  utl_stream_c text;
  text << "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"SQL\">"
          "<data type=\"dbinstance\" name=\"SRV1\\SALES\"/></data>";
  ASSERT_TRUE(tree.load_from_text(text));
  // Each row gives the expected services in order, since comparing vectors compares the order too.
  const struct {
    const char* name;
    bool manager;
    std::vector<std::string> services;
  } cases[] = {{"the record's own", false, {"MSSQL$SALES", "SQLAgent$SALES"}},
               {"the manager's", true, {"MSSQL$SALES", "SQLAgent$SALES", "MSSQLFDLauncher$SALES"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_record_services_c manager;
    mssql_ha_info_c record;
    // With a null service manager the record falls back to the names it builds itself.
    ASSERT_TRUE(record.init("master1.corp.example", &tree, "10.0.0.7", nullptr, c.manager ? &manager : nullptr));
    ASSERT_EQ(record.instances.size(), 1u);
    std::vector<std::string> names;
    for (const auto& svc : record.instances[0]->services) names.push_back(svc.name);
    EXPECT_EQ(names, c.services);
  }
}

// The tree is the management side's: a name no instance can have is not gathered.
TEST_F(mssql_ha_record, ATreeNameNoInstanceCanHaveIsNotGathered) {
  // Three names that must be refused: one with a second backslash and "..", one with a tab, and
  // one of 200 characters. The valid SALES comes last, which shows that a refused name does not
  // end the gathering.
  db_conf_c tree;
  utl_stream_c text;
  text << "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"SQL\">"
          "<data type=\"dbinstance\" name=\"SRV1\\SALES\\..\"/>"
          "<data type=\"dbinstance\" name=\"SRV1\\A\tB\"/>"
          "<data type=\"dbinstance\" name=\"SRV1\\" << std::string(200, 'L').c_str() << "\"/>"
          "<data type=\"dbinstance\" name=\"SRV1\\SALES\"/></data>";
  ASSERT_TRUE(tree.load_from_text(text));
  mssql_test_any_services_c services;
  mssql_ha_info_c record;
  ASSERT_TRUE(record.init("master1.corp.example", &tree, "10.0.0.7", nullptr, &services));
  // The refused names never reach the service manager: the check comes before the question.
  EXPECT_EQ(services.asked, (std::vector<std::string>{"NODE2\\SALES"}));
  ASSERT_EQ(record.instances.size(), 1u);
}

// Works on the document and version classes alone, without a host root or directory.
TEST(mssql_ha_document, ServiceWordsAndVersions) {
  // The word is written in decimal along with its two halves in plain words: 0x10002 is 65536 + 2
  // = 65538, running and automatic. Start type 7 has no name and is written as "Unknown", while
  // the state is still read from the high half.
  const struct {
    uint32_t word;
    const char *service_int, *status, *startup;
  } words[] = {{0x10002, "65538", "Running", "Automatic"}, {3, "3", "Stopped", "Manual"},
               {7, "7", "Stopped", "Unknown"}, {0x10004, "65540", "Running", "Disabled"}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.service_int);
    xml_item_c list("services_list");
    app_service_list_n::write(&list, {{"svc", w.word}});
    const xml_item_c* s = list.first_child_item();
    ASSERT_TRUE(s);
    EXPECT_STREQ(s->attribute_text("service_int"), w.service_int);
    EXPECT_STREQ(s->attribute_text("status"), w.status);
    EXPECT_STREQ(s->attribute_text("startup_type"), w.startup);
  }

  // The product name follows from the major version, and " SP" with the level is added only when a
  // level is set. Major version 11 has no name in the class and prints as 0.
  const struct {
    const char *version, *level, *printed;
  } prints[] = {{"10.0.1600.22", "", "SQL Server 2008"},
                {"9.00.3042.00", "2", "SQL Server 2005 SP2"},
                {"8.00.194", "", "SQL Server 2000"},
                {"11.0.2100.60", "1", "SQL Server 0 SP1"}};
  for (const auto& p : prints) {
    sql_version_info_c v(p.version);
    v.set_product_level(p.level);
    std::string out;
    EXPECT_TRUE(v.print(out));
    EXPECT_EQ(out, p.printed);
    std::string plain;
    app_version_info_c a(p.version);
    // The general class has no product name to give: it succeeds and leaves the text empty.
    EXPECT_TRUE(a.print(plain));
    EXPECT_EQ(plain, "");
  }
  // The SQL Server class compares major version and level; the plain one the whole text.
  sql_version_info_c s1("9.00.3042.00"), s2("9.00.4035.00"), s3("10.0.1600.22");
  // All three have the same level, so only the major version can tell them apart: s1 and s2 are
  // both 9, s3 is 10.
  s1.set_product_level("2");
  s2.set_product_level("2");
  s3.set_product_level("2");
  app_version_info_c a1("9.00.3042.00"), a2("9.00.4035.00");
  a1.set_product_level("2");
  a2.set_product_level("2");
  EXPECT_TRUE(s1.is_equal(s2));
  EXPECT_FALSE(s1.is_equal(s3));
  EXPECT_FALSE(a1.is_equal(a2));
  // The object on the left chooses the rule, so the comparison is not symmetric. The general class
  // finds the same text in s1 and agrees; the SQL Server class does not accept a general one as
  // its equal.
  EXPECT_TRUE(a1.is_equal(s1));
  EXPECT_FALSE(s1.is_equal(a1));
  // Parts count from 0, so 9.00.3042.00 has the parts 9, 0, 3042 and 0. An index past the last
  // part, such as 4, gives 0 instead of failing.
  EXPECT_EQ(s1.part(1), 0);
  EXPECT_EQ(s1.part(2), 3042);
  EXPECT_EQ(s1.part(4), 0);
}

TEST(mssql_ha_document, AFullRecordReadsBackInOrderAndAnInstanceWithoutVersionIsListed) {
  mssql_ha_info_c record;
  // Deliberately not in alphabetical order, so a reader that sorted the instances would be
  // noticed.
  for (const char* name : {"NODE2\\SALES", "NODE2", "NODE2\\HR"}) {
    auto r = std::make_unique<mssql_ha_info_c::inst_state_s>();
    r->name = name;
    r->services = {{std::string("MSSQL$") + name, 0x10002}, {"SQLAgent", 3}};
    // Both flags are the opposite of their defaults, so a flag lost in writing or reading would
    // change the second document.
    r->foreign = true;
    r->local = false;
    r->port = "1433";
    r->service_account = "NT AUTHORITY\\NetworkService";
    r->master_db_path = "C:\\d\\master.mdf";
    r->master_db_log_path = "C:\\d\\mastlog.ldf";
    r->inst_ad_root_dn = "CN=SALES,CN=NODE2";
    r->sql_version = 90;
    r->tcp_enabled = true;
    // A negative value shows that the sign survives the way through text.
    r->filestream_level = -3;
    r->version_info = std::make_unique<sql_version_info_c>("9.00.3042.00");
    r->version_info->set_product_level("2");
    r->version_info->set_product_edition("Enterprise");
    record.instances.push_back(std::move(r));
  }
  const std::string text = mssql_test_doc(record);
  xml_tree_c tree;
  ASSERT_TRUE(tree.load_from_str(text.c_str(), false, true));
  mssql_ha_info_c back;
  ASSERT_TRUE(back.read_from_xml(tree.root()));
  EXPECT_TRUE(back.initialized);
  // Equal documents cover every value that is written; the checks after it make sure that the
  // values themselves are right, not merely lost in the same way twice.
  EXPECT_EQ(mssql_test_doc(back), text);
  ASSERT_EQ(back.instances.size(), 3u);
  EXPECT_EQ(back.instances[2]->name, "NODE2\\HR");
  EXPECT_EQ(back.instances[0]->filestream_level, -3);
  EXPECT_EQ(back.instances[0]->services[0].word, 0x10002u);

  // Without "version_info": the text attributes, the default flags, no services.
  xml_tree_c bare;
  // The security attributes and the service are present here but must have no effect, because the
  // instance has no "version_info".
  ASSERT_TRUE(bare.load_from_str(
      "<r><MSSQL_Server><MSSQL_Server_Instance name=\"N\\A\" port=\"2000\" service_account=\"acct\">"
      "<security_attributes local=\"0\" foreign=\"1\"/><services_list><service name=\"x\" service_int=\"2\"/>"
      "</services_list></MSSQL_Server_Instance></MSSQL_Server></r>",
      false, true));
  // The same object is read into again: its three earlier instances are replaced, not added to.
  ASSERT_TRUE(back.read_from_xml(bare.root()));
  ASSERT_EQ(back.instances.size(), 1u);
  const auto& r = *back.instances[0];
  EXPECT_EQ(r.name, "N\\A");
  EXPECT_EQ(r.port, "2000");
  EXPECT_EQ(r.service_account, "acct");
  // The document says foreign="1" and local="0"; the defaults stand because reading stopped before
  // these.
  EXPECT_FALSE(r.foreign);
  EXPECT_TRUE(r.local);
  EXPECT_TRUE(r.services.empty());
  EXPECT_FALSE(r.version_info);

  // No "MSSQL_Server": false, nothing listed.
  xml_tree_c none;
  ASSERT_TRUE(none.load_from_str("<r><MSSQL_Other/></r>", false, true));
  EXPECT_FALSE(back.read_from_xml(none.root()));
  // A failed read also empties the list, so the instance from the document before does not linger.
  EXPECT_TRUE(back.instances.empty());
}

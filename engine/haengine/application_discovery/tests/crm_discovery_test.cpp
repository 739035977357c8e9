// The CRM discoverer over the host's registry, files, Reporting Services
// namespaces and a SQL Server answer of its own.
#include "application_discovery/crm_discovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host_root_fixture.h"
#include "report_server_fixture.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/registry.h"
#include "utl/message_store.h"
#include "utl/stream.h"

namespace {

// The SQL Server discoverer's answer: the default instance with the CRM's
// databases and one of its own, and a second instance.
class crm_sql_answer_c : public apps_discovery_c {
 public:
  // Ignores its arguments and hands out the prepared text even when ok is false, because a failing
  // discoverer reports its reason through the same stream.
  bool fetch_db_info(const char*, const char*, const char*, const char*, int32_t, bool, bool, utl_stream_c& out) override {
    out << text.c_str();
    return ok;
  }
  // Tests set ok and text before calling discover, to play a failing or unreadable SQL Server
  // answer.
  bool ok = true;
  std::string text =
      "<?xml version=\"1.0\"?>\n<data type=\"db_root\" name=\"SQL Server Instances\">"
      "<data type=\"dbinstance\" name=\"SRV\"><data type=\"database\" name=\"master\"/>"
      "<data type=\"database\" name=\"MSCRM_CONFIG\"><data type=\"log\" name=\"log\" path=\"C:\\d\\c.ldf\"/></data>"
      "<data type=\"database\" name=\"Acme_MSCRM\"/><data type=\"database\" name=\"ReportServer\"/>"
      "<data type=\"database\" name=\"ReportServerTempDB\"/>"
      "<data type=\"database\" name=\"Sales\"><data type=\"log\" name=\"log\" path=\"C:\\d\\s.ldf\"/></data></data>"
      "<data type=\"dbinstance\" name=\"SRV\\OTHER\"><data type=\"database\" name=\"Misc\"/></data></data>";
};

// Gives each test a host of its own with registry, drives and domain settings. A test picks what
// is installed by calling crm and reporting_services, in any combination, and then compares the
// XML that discover returns.
class crm_discovery_test : public host_root_fixture {
 protected:
  // The expected texts are looked up by message id, so the message store has to be loaded before
  // the first test.
  static void SetUpTestSuite() { ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT)); }
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::domain_config_s c;
    ASSERT_TRUE(plat::get_domain_config(&c));
    // The computer is named SRV so that data sources such as "SRV" and "srv" count as this host,
    // while "dbhost" and "remote1" do not. The other settings are read first and written back
    // unchanged.
    c.computer = "SRV";
    c.dns_host = "srv";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  // rel is relative to the test's host root; "drives/C/CRM/Web/web.config" is what the discoverer
  // sees as C:\CRM\Web\web.config.
  void write(const std::string& rel, const std::string& text) {
    const std::string path = _root + "/" + rel;
    plat::make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text;
  }
  // Creates the key if needed; a null name creates the key alone. A failed ASSERT here leaves only
  // this helper, and the test that called it runs on.
  static void value(const char16_t* key, const char16_t* name, const std::u16string& text) {
    plat::hkey_t k = nullptr;
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_ALL_ACCESS, &k, nullptr), 0u);
    if (name)
      ASSERT_EQ(plat::reg_set_value(k, name, plat::REG_SZ, text.c_str(), uint32_t((text.size() + 1) * 2)), 0u);
    plat::reg_close_key(k);
  }
  // config_server sets only where the configuration database lies; the organisation's database
  // stays on srv. That lets a test move one of them to another host without the other.
  void crm(const std::u16string& config_server) {
    const char16_t* key = u"SOFTWARE\\Microsoft\\MSCRM";
    value(key, u"website", u"CRMSite");
    value(key, u"WebSitePath", u"C:\\CRM\\Web");
    value(key, u"configdb", u"Provider=SQLOLEDB;Data Source=" + config_server + u";Initial Catalog=MSCRM_CONFIG");
    value(key, u"database", u"Data Source=srv;Initial Catalog=Acme_MSCRM");
    value(key, u"SQLRSServerURL", u"http://srv/ReportServer");
    write("drives/C/CRM/Web/web.config", "x");
    // The blanks around the directory are deliberate: the router's files are still expected under
    // C:/Router/Service.
    value(u"SOFTWARE\\Microsoft\\MSCRM Email", u"CRM_Exchange_InstallDir", u" C:\\Router ");
    // EncryptionKey.xml is left out on purpose, as a test expects an error node for it.
    for (const char* f : {"Microsoft.Crm.Tools.EmailAgent.Configuration.bin", "Microsoft.Crm.Tools.EmailAgent.SystemState.xml",
                          "Microsoft.Crm.Tools.EmailAgent.xml"})
      write(std::string("drives/C/Router/Service/") + f, "x");
  }
  // A v9 instance on this host's default instance (the organisation's
  // report server) and a v10 one whose database lies on another host.
  void reporting_services() {
    ha_test::rs_fixture_instance_s v9{"MSSQLSERVER", true, " http://SRV/ReportServer ", "SRV", "ReportServer",
                                      "C:\\RS\\ReportServer\\rsreportserver.config", "1", "C:\\RS\\ReportManager", "2", ""};
    // No report manager directory is given, so its files are expected beside the server's, under
    // C:\RS2\ReportManager.
    ha_test::rs_fixture_instance_s v10{"R2", false, "http://srv/ReportServer_R2", "remote1\\R2", "ReportServer$R2",
                                       "C:\\RS2\\ReportServer\\rsreportserver.config", "", "", "", ""};
    ha_test::rs_fixture_write({v9, v10});
    // ReportManager/Web.config and ReportServer/encrypt_key.config are not written: the first must
    // show as an error, the second must not.
    for (const char* f : {"ReportServer/RSSrvPolicy.config", "ReportServer/Web.config", "ReportManager/RSMgrPolicy.config",
                          "ReportManager/RSWebApplication.config"})
      write(std::string("drives/C/RS/") + f, "x");
  }
  // Runs a new discoverer over the host as it stands and returns its output, which is the tree on
  // success and the error message on failure. Product 0 leaves nodes changeable; a test passes 1
  // to see the locked form.
  std::string discover(bool expect, int32_t product = 0) {
    crm_discovery_c d(&sql);
    utl_stream_c out;
    EXPECT_EQ(d.fetch_db_info("u", "p", "db", "10.0.0.1", product, false, false, out), expect);
    // A stream nothing was written to may give a null pointer, which must not reach std::string.
    return out.c_str() ? out.c_str() : "";
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static std::string message(const char* id) {
    utl_stream_c t;
    message_store_c::message(id, t);
    return t.c_str();
  }
  crm_sql_answer_c sql;
};

}  // namespace

// An organisation's database ends in "_MSCRM" in either case, and the part before it may be empty.
// Plain "MSCRM" lacks the underscore, and "Acme_MSCRM_x" does not end there.
TEST(crm_discovery, names_and_the_report_servers_base_directory) {
  for (const auto& [name, org] : std::vector<std::pair<const char*, bool>>{
           {"MSCRM", false}, {"A_B_mscrm", true}, {"Acme_MSCRM", true}, {"_MSCRM", true}, {"Acme_MSCRM_x", false}})
    EXPECT_EQ(crm_discovery_c::is_org_db_name(name), org) << name;
  EXPECT_FALSE(crm_discovery_c::is_org_db_name(nullptr));
  // The last two parts of the path are dropped, the file and its directory. A path with too few
  // parts comes back whole.
  EXPECT_EQ(crm_discovery_c::rs_base_directory("D:\\RS\\ReportServer\\rsreportserver.config"), "D:\\RS");
  EXPECT_EQ(crm_discovery_c::rs_base_directory("short.config"), "short.config");
  std::vector<std::string> list;
  // Only the part after the backslash is kept, and a bare server name stands for the default
  // instance, "". "OTHER\a" repeats "A" apart from case and "x" repeats "", so two names remain.
  for (const char* s : {"SRV", "srv\\A", "OTHER\\a", "x"}) crm_discovery_c::add_instance_name(list, s);
  EXPECT_EQ(list, (std::vector<std::string>{"", "A"}));
}

// The host is equally empty in all three runs, yet the later two report the SQL Server answer.
// That answer is therefore judged before the absence of CRM and Reporting Services is.
TEST_F(crm_discovery_test, neither_crm_nor_reporting_services_and_failed_sql_discovery) {
  EXPECT_EQ(discover(false), message("ES00149"));
  sql.ok = false;
  sql.text = "no instance";
  // The discoverer's own reason follows the message after one space.
  EXPECT_EQ(discover(false), message("ES00145") + " no instance");
  sql.ok = true;
  sql.text = "<data";
  // An answer that claims success but cannot be parsed has a message of its own.
  EXPECT_EQ(discover(false), message("ES00141"));
}

// Reporting Services alone is enough for success; the CRM part is then a single disabled node that
// says why.
TEST_F(crm_discovery_test, reporting_services_without_crm) {
  reporting_services();
  const std::string t = discover(true);
  EXPECT_TRUE(has(t, "<data type=\"crm_core_root\" checked=\"False\" change_state=\"True\" enable=\"False\" name=\"" +
                         message("IG00608") + " - " + message("IG00615") + "\"/>"))
      << t;
  // Every instance is copied, its other databases unchecked.
  EXPECT_TRUE(has(t, "<data type=\"dbinstance\" name=\"SRV\\OTHER\" change_state=\"True\">")) << t;
  EXPECT_TRUE(has(t, "name=\"Misc\" checked=\"False\"")) << t;
}

TEST_F(crm_discovery_test, crm_with_its_databases_router_and_reporting_services) {
  crm(u"SRV");
  reporting_services();
  // Product 1 fixes the selection, so change_state is False on the nodes that the rule covers.
  const std::string t = discover(true, 1);
  const std::string server_file = "<data type=\"rs_cfg_file\" name=\"[ReportServer] ";
  // The organisation's report server is locked by the rule; the other is not.
  EXPECT_TRUE(has(t, "<data type=\"crm_rs_instance\" checked=\"True\" change_state=\"False\" rs_server_site_id=\"/LM/W3SVC/1\" "
                     "rs_manager_site_id=\"/LM/W3SVC/2\" name=\"MSSQLSERVER ( http://SRV/ReportServer )\" "
                     "rs_instance_name=\"MSSQLSERVER\" using_local_db=\"1\">"))
      << t;
  // This instance's database is on remote1, hence using_local_db 0, and its site ids were given
  // empty.
  EXPECT_TRUE(has(t, "<data type=\"crm_rs_instance\" checked=\"True\" change_state=\"True\" rs_server_site_id=\"\" "
                     "rs_manager_site_id=\"\" name=\"R2 (http://srv/ReportServer_R2)\" rs_instance_name=\"R2\" "
                     "using_local_db=\"0\">"))
      << t;
  // A missing encrypt_key.config is no error; a missing report manager Web.config is.
  EXPECT_TRUE(has(t, server_file + "encrypt_key.config\" checked=\"True\" change_state=\"False\" visible=\"True\" "
                                   "path=\"C:/RS/ReportServer/encrypt_key.config\" path_type=\"file\"/>"))
      << t;
  EXPECT_TRUE(has(t, "<data type=\"error_msg\" name=\"[ReportManager] Web.config - " + message("IG00619") + "\""));
  EXPECT_TRUE(has(t, "name=\"[ReportManager] RSWebApplication.config\""));
  EXPECT_TRUE(has(t, "path=\"C:/RS2/ReportManager/Web.config\""));
  EXPECT_FALSE(has(t, "C:/RS2/ReportManager/RSWebApplication.config"));  // v10: two manager files
  EXPECT_TRUE(has(t, "<data type=\"error_msg\" name=\"EncryptionKey.xml - " + message("IG00619") + "\""));
  EXPECT_TRUE(has(t, "path=\"C:/Router/Service/Microsoft.Crm.Tools.EmailAgent.xml\""));
  // The databases moved under their nodes, the sources left empty and hidden
  // (and, but for the CRM's own, unchecked).
  for (const char* moved : {"MSCRM_CONFIG", "Acme_MSCRM"})
    EXPECT_TRUE(has(t, std::string("<data type=\"database\" name=\"") + moved + "\" visible=\"False\"/>")) << moved;
  for (const char* moved : {"ReportServer", "ReportServerTempDB"}) {
    // The source node closes at once, so its contents are gone, and it is both hidden and
    // unchecked.
    EXPECT_TRUE(has(t, std::string("<data type=\"database\" name=\"") + moved + "\" visible=\"False\" checked=\"False\"/>"))
        << moved;
    // The same name appears a second time, as the node now under Reporting Services, which the
    // user cannot change.
    EXPECT_TRUE(has(t, std::string("<data type=\"database\" name=\"") + moved + "\" change_state=\"False\"/>")) << moved;
  }
  // The tag stays open here: the configuration database took its log file along when it moved.
  EXPECT_TRUE(has(t, "<data type=\"database\" name=\"MSCRM_CONFIG\" change_state=\"False\">")) << t;
  // The placeholder %1, two characters long, is replaced by the server's name as the discoverer
  // would do it.
  EXPECT_TRUE(has(t, "name=\"" + message("IG00617").replace(message("IG00617").find("%1"), 2, "remote1\\R2") + " - " +
                         message("IG00588") + "\""));
  // Only the instance holding them is copied; Sales is unchecked with its file.
  EXPECT_FALSE(has(t, "name=\"SRV\\OTHER\""));
  // The open tag followed by a line break shows that the log file is still inside the unchecked
  // database.
  EXPECT_TRUE(has(t, "<data type=\"database\" name=\"Sales\" checked=\"False\">\n")) << t;
  EXPECT_TRUE(has(t, "name=\"NEW_SQL\" type=\"db_include_new_sql_dbs\" checked=\"True\" visible=\"False\""));
}

// With the configuration database on dbhost, its node is disabled and names that server. The local
// database of the same name must not be taken for it.
TEST_F(crm_discovery_test, a_configuration_database_on_another_host) {
  crm(u"dbhost\\CRM");
  const std::string t = discover(true);
  std::string name = message("IG00611");
  name.replace(name.find("%1"), 2, "dbhost\\CRM");
  EXPECT_TRUE(has(t, "<data type=\"crm_cfg_db\" checked=\"False\" change_state=\"True\" enable=\"False\" name=\"" + name +
                         " - " + message("IG00588") + "\"/>"))
      << t;
  // No visible attribute follows the name, so this node was neither emptied nor hidden.
  EXPECT_TRUE(has(t, "<data type=\"database\" name=\"MSCRM_CONFIG\">"));  // left in its instance

  // An organisation without its report server's URL cannot be read.
  plat::hkey_t k = nullptr;
  // The key is opened again with full access because the value is to be deleted; the rest of the
  // CRM's registry data stays.
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSCRM", plat::KEY_ALL_ACCESS, &k), 0u);
  ASSERT_EQ(plat::reg_delete_value(k, u"SQLRSServerURL"), 0u);
  plat::reg_close_key(k);
  // The missing URL fails the whole discovery, not just the organisation's node.
  EXPECT_EQ(discover(false), message("ES00150"));
}

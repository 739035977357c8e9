// The SQL client aliases of CRM, Reporting Services and SharePoint as the
// registry stand-in holds them afterwards, and the CRM sites on the IIS
// stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_services/db_service_mng.h"
#include "db_service_world.h"
#include "held_clock.h"
#include "iis/adsi.h"
#include "iis/metabase.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "report_server_fixture.h"
#include "sharepoint_iis/sql_client_alias.h"
#include "standing_clock.h"
#include "utl/string_list.h"

namespace {

// Names the host SP1, so that the SharePoint test can tell this host's entries from foreign ones,
// and offers two views of the aliases: as read back by the alias code and as raw registry text.
class db_service_aliases : public db_service_world {
 protected:
  void SetUp() override {
    db_service_world::SetUp();
    plat::domain_config_s c;
    c.computer = "SP1";
    c.dns_host = "sp1";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  // Goes through read_sql_client_aliases, so a value that reader does not accept is missing here.
  // Entries look like "SQL02 -> localhost:0", where 0 stands for no port, and keep the reader's
  // order, on which the list comparisons depend.
  static std::vector<std::string> aliases() {
    std::vector<sql_client_alias_s> read;
    read_sql_client_aliases(read);
    std::vector<std::string> out;
    for (const sql_client_alias_s& a : read) out.push_back(a.name + " -> " + a.target + ":" + std::to_string(a.port));
    return out;
  }
  // The value as stored, "" when there is none.
  static std::string stored(const std::string& alias) {
    // Reads past the alias reader to check the exact text in the registry.
    plat::hkey_t k = nullptr;
    if (plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSSQLServer\\Client\\ConnectTo",
                           plat::KEY_READ, &k) != 0)
      return "";
    char16_t buf[512] = {};
    // Offers 1022 of the 1024 bytes, so the last character stays zero and the text ends even if
    // the value was stored without a terminator.
    uint32_t type = 0, size = sizeof(buf) - 2;
    const std::u16string name = plat::utf8_to_utf16(alias);
    const bool ok = plat::reg_query_value(k, name.c_str(), &type, buf, &size) == 0 && type == plat::REG_SZ;
    plat::reg_close_key(k);
    return ok ? plat::utf16_to_utf8(buf) : "";
  }
  // Writes the port as text, the way the tests need it to try one that is no number.
  static void port(const std::string& instance, const std::string& value) {
    reg("SOFTWARE\\Microsoft\\Microsoft SQL Server\\" + instance + "\\MSSQLServer\\SuperSocketNetLib\\Tcp", "TcpPort",
        value);
  }
  static std::vector<std::string> texts(ptr_string_list_c& l) { return names(l); }
  // Builds the expected text from the same message id and parameter, so the test does not repeat
  // the wording.
  static std::string text_of_with(const char* id, const char* param) {
    message_c m(id);
    m << param;
    return m.text();
  }

  db_service_mng_c _m;
};

// Creates the CRM aliases, then the Reporting Services ones, and removes both again, with one
// refused name in the tree throughout.
TEST_F(db_service_aliases, crm_and_reporting_services_aliases_point_at_the_local_instances) {
  // Nothing selected: nothing written.
  db_conf_c none;
  // Only checked="False" takes an instance out; the trees below leave the attribute off and their
  // instances are used.
  ASSERT_TRUE(load(none, "<data type=\"crm_root\" name=\"CRM\">"
                         "<data type=\"dbinstance\" name=\"SQL01\\CRM\" checked=\"False\"/></data>"));
  ptr_string_list_c messages;
  EXPECT_TRUE(_m._start_stop_crm_db_alias(&none, messages, true));
  // A null tree counts as nothing to do and succeeds, unlike in the call for the CRM sites.
  EXPECT_TRUE(_m._start_stop_crm_db_alias(nullptr, messages, true));
  EXPECT_TRUE(aliases().empty());

  // A configured port, none at all, and one that is no number read as 0.
  port("CRM", "1533");
  port("BAD", "15x");
  db_conf_c crm;
  // "SQL04\A;B" holds a character the alias check refuses. The first two Reporting Services nodes
  // name the same instance in different case, and the third does not use a local database.
  ASSERT_TRUE(load(crm, "<data type=\"crm_root\" name=\"CRM\">"
                        "<data type=\"dbinstance\" name=\"SQL01\\CRM\"/><data type=\"dbinstance\" name=\"SQL02\"/>"
                        "<data type=\"dbinstance\" name=\"SQL03\\BAD\"/>"
                        "<data type=\"dbinstance\" name=\"SQL04\\A;B\"/>"
                        "<data type=\"crm_rs_instance\" name=\"r1\" rs_instance_name=\"RS1\" using_local_db=\"1\"/>"
                        "<data type=\"crm_rs_instance\" name=\"r2\" rs_instance_name=\"rs1\" using_local_db=\"1\"/>"
                        "<data type=\"crm_rs_instance\" name=\"r3\" rs_instance_name=\"RS2\" using_local_db=\"0\"/>"
                        "</data>"));
  // The result is false because of one name, although the other three aliases are written: a
  // refusal does not stop the loop.
  EXPECT_FALSE(_m._start_stop_crm_db_alias(&crm, messages, true));
  // The instance name that is no server name is refused, the others written.
  EXPECT_EQ(texts(messages), (std::vector<std::string>{text_of_with("ER00645", "SQL04\\A;B")}));
  // The alias carries the name clients already use, and its target is the instance of the same
  // name on localhost: "SQL01\CRM" goes to "localhost\CRM" with the port set for CRM.
  EXPECT_EQ(aliases(), (std::vector<std::string>{"SQL01\\CRM -> localhost\\CRM:1533", "SQL02 -> localhost:0",
                                                 "SQL03\\BAD -> localhost\\BAD:0"}));

  // Reporting Services: an instance named twice in the tree gives one alias.
  ha_test::rs_fixture_write({{"RS1", false, "http://srv/ReportServer", "SQL09\\RSDB", "ReportServer", "C:\\rs.config", "", "", "", ""},
                             {"RS2", false, "http://srv/ReportServer_2", "SQL08", "ReportServer2", "C:\\rs2.config", "", "", "", ""}});
  ptr_string_list_c rs_messages;
  EXPECT_TRUE(_m._start_stop_rs_db_alias(&crm, rs_messages, true));
  EXPECT_EQ(names(rs_messages).size(), 0u);
  const std::vector<std::string> with_rs = aliases();
  // Three from CRM and one more. RS1 adds a single alias despite its two nodes, and RS2 adds none
  // as using_local_db is "0".
  EXPECT_EQ(with_rs.size(), 4u);
  EXPECT_NE(std::find(with_rs.begin(), with_rs.end(), "SQL09\\RSDB -> localhost\\RSDB:0"), with_rs.end());

  // The delete road removes exactly what the create road wrote.
  ASSERT_TRUE(update_sql_client_alias(true, "KEEP", "elsewhere", 1444));
  ptr_string_list_c later;
  EXPECT_TRUE(_m._start_stop_rs_db_alias(&crm, later, false));
  // False once more because of the refused name, yet the three valid aliases are gone afterwards.
  EXPECT_FALSE(_m._start_stop_crm_db_alias(&crm, later, false));
  EXPECT_EQ(aliases(), (std::vector<std::string>{"KEEP -> elsewhere:1444"}));
  EXPECT_TRUE(update_sql_client_alias(false, "GONE", "localhost", 0));  // nothing there is no failure
}

// The farm's list mixes this host with another server; only the other one may get an alias, as one
// for SP1 would redirect the host's own name.
TEST_F(db_service_aliases, sharepoint_aliases_skip_this_host) {
  db_conf_c farm;
  // This host appears twice, once with an instance and once in lower case, so the comparison must
  // ignore both the instance part and the case.
  ASSERT_TRUE(load(farm, "<data type=\"sp_farm\" name=\"farm\" server_role=\"db_role|wfe_role\""
                         " db_inst_list=\"SP1\\SHAREPOINT|SQLFARM|sp1\"/>"));
  ptr_string_list_c messages;
  // SharePoint is not installed: no configuration to name this host.
  EXPECT_FALSE(_m._start_stop_sharepoint_db_alias(&farm, messages, true));
  // Location, server role and the stsadm.exe file are put in place together between the call that
  // fails and the one that succeeds.
  const std::string ext = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\14.0";
  const std::string location = "C:\\Program Files\\Common Files\\Microsoft Shared\\Web Server Extensions\\14\\";
  reg(ext, "Location", location);
  reg(ext + "\\WSS", "ServerRole", "WFE");
  plat::make_dirs(plat::host_path("drives/C/Program Files/Common Files/Microsoft Shared/Web Server Extensions/14/BIN"));
  std::ofstream(plat::host_path(
      "drives/C/Program Files/Common Files/Microsoft Shared/Web Server Extensions/14/BIN/stsadm.exe"))
      << "x";
  // Belongs to the instance of the entry that is skipped, so 1600 must not turn up in the result.
  port("SHAREPOINT", "1600");
  EXPECT_TRUE(_m._start_stop_sharepoint_db_alias(&farm, messages, true));
  // The target is the host's name here, not localhost as with the CRM aliases.
  EXPECT_EQ(aliases(), (std::vector<std::string>{"SQLFARM -> SP1:0"}));
  EXPECT_TRUE(_m._start_stop_sharepoint_db_alias(&farm, messages, false));
  EXPECT_TRUE(aliases().empty());
  // Also covers the first call, which returned false without adding a message.
  EXPECT_EQ(names(messages).size(), 0u);
}

// Checks what may be written, the exact form in which it is stored, and which stored forms are
// read back.
TEST_F(db_service_aliases, alias_values_are_server_names_and_ports) {
  struct case_s {
    const char* alias;
    const char* target;
    int32_t port;
    bool ok;
  } cases[] = {
      {"SQL01\\CRM", "localhost\\CRM", 65535, true},
      {"SQL01", "localhost", 0, true},
      {"SQL01\\A\\B", "localhost", 0, false},  // '\' twice
      {"SQL01", "localhost,99", 0, false},     // would change the value's form
      {"SQL\x01", "localhost", 0, false},
      {"", "localhost", 0, false},
      {"SQL01\\", "localhost", 0, false},
      {"SQL01", "localhost", 65536, false},
      {"SQL01", "localhost", -1, false},
  };
  // Each case starts without aliases, because the one before removes its own at the end. That is
  // why the count can be exactly 1 or 0.
  for (const case_s& c : cases) {
    EXPECT_EQ(update_sql_client_alias(true, c.alias, c.target, c.port), c.ok) << c.alias << " " << c.target;
    EXPECT_EQ(aliases().size(), c.ok ? 1u : 0u) << c.alias;
    // The result is not checked, since for the refused names there is nothing to remove.
    update_sql_client_alias(false, c.alias, c.target, c.port);
  }
  // Without a port the client asks the server's browser; with one it goes there.
  ASSERT_TRUE(update_sql_client_alias(true, "NOPORT", "srv", 0));
  ASSERT_TRUE(update_sql_client_alias(true, "PORT", "srv", 1500));
  // A port of 0 is left out of the value altogether, not stored as ",0".
  EXPECT_EQ(stored("NOPORT"), "DBMSSOCN,srv");
  EXPECT_EQ(stored("PORT"), "DBMSSOCN,srv,1500");
  EXPECT_TRUE(update_sql_client_alias(false, "NOPORT", "srv", 0));
  EXPECT_TRUE(update_sql_client_alias(false, "PORT", "srv", 1500));
  EXPECT_EQ(stored("PORT"), "");
  // The longest name accepted has 255 characters.
  EXPECT_FALSE(is_sql_alias_server_name(std::string(256, 'a')));
  EXPECT_TRUE(is_sql_alias_server_name(std::string(255, 'a')));
  // Read back: values of other forms are not aliases.
  reg("SOFTWARE\\Microsoft\\MSSQLServer\\Client\\ConnectTo", "PIPE", "DBNMPNTW,\\\\srv\\pipe\\sql\\query");
  // A stored port of 0 is not a form the writer produces, and the reader passes it over, as it
  // does the named pipe entry. Only "OK" is left.
  reg("SOFTWARE\\Microsoft\\MSSQLServer\\Client\\ConnectTo", "ZERO", "DBMSSOCN,srv,0");
  reg("SOFTWARE\\Microsoft\\MSSQLServer\\Client\\ConnectTo", "OK", "DBMSSOCN,srv\\I,1433");
  EXPECT_EQ(aliases(), (std::vector<std::string>{"OK -> srv\\I:1433"}));
}

// Sets up a metabase with two web sites in opposite states, so that starting and stopping each
// have something to change.
class db_service_crm_sites : public db_service_world {
 protected:
  void SetUp() override {
    db_service_world::SetUp();
    // IIS's settling pauses pass at once.
    _standing.clock.pauses_pass = true;
    plat::make_dirs(plat::host_path("iis"));
    reg_dword("SOFTWARE\\Microsoft\\InetStp", "MajorVersion", 6);
    reg_dword("SOFTWARE\\Microsoft\\InetStp", "MinorVersion", 0);
    // Filled in memory and written out by save(); the code under test and state() see the sites
    // only after that.
    iis::metabase_c mb;
    // State 2 is started and 4 is stopped, so "crm" begins stopped and "reports" running.
    for (const iis::node_s& n : std::vector<iis::node_s>{
             {"/LM/W3SVC", "IIsWebService", {}},
             {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "crm"}, {"ServerState", "4"}}},
             {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "reports"}, {"ServerState", "2"}}}})
      ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  static std::string state(const char* path) {
    iis::metabase_c mb;
    EXPECT_TRUE(mb.load(nullptr));
    const iis::node_s* n = mb.find(path);
    if (!n) return "<none>";
    std::string s;
    for (const char* k : {"ServerState", "ServerAutoStart"}) {
      auto it = n->keys.find(k);
      s += std::string(k) + "=" + (it == n->keys.end() ? "-" : it->second) + " ";
    }
    return s;
  }
  ha_test::standing_clock_ct<held_clock_c> _standing;
  db_service_mng_c _m;
};

// Starts and stops the sites named in a CRM tree, then tries a site that does not exist and a null
// tree.
TEST_F(db_service_crm_sites, crm_sites_start_and_stop_with_automatic_start) {
  db_conf_c crm;
  // The two kinds of node name their site differently: the web site by its name, the Reporting
  // Services instance by rs_server_site_id.
  ASSERT_TRUE(load(crm, "<data type=\"crm_root\" name=\"CRM\">"
                        "<data type=\"crm_web_site\" name=\"/LM/W3SVC/1\"/>"
                        "<data type=\"crm_rs_instance\" name=\"r\" rs_server_site_id=\"/LM/W3SVC/2\"/></data>"));
  ptr_string_list_c messages;
  EXPECT_TRUE(_m._start_stop_crm_sites(&crm, messages, true)) << (names(messages).size() ? names(messages)[0] : "");
  // rfind() from position 0 tests for a prefix. The space after the 2 keeps a longer number from
  // matching.
  EXPECT_EQ(state("/LM/W3SVC/1").rfind("ServerState=2 ", 0), 0u) << state("/LM/W3SVC/1");
  EXPECT_TRUE(_m._start_stop_crm_sites(&crm, messages, false));
  // Both sites must be stopped, but with ServerAutoStart still 1: stopping does not turn automatic
  // start off.
  for (const char* site : {"/LM/W3SVC/1", "/LM/W3SVC/2"}) {
    std::unique_ptr<iis::ads_object_c> o;
    ASSERT_GE(iis::ADsOpenObject(plat::utf8_to_utf16(std::string("IIS://localhost") + (site + 3)), nullptr, nullptr,
                                 0, &o),
              0);
    iis::ads_value_s v;
    ASSERT_GE(o->Get(u"ServerState", &v), 0);
    EXPECT_EQ(v.num, 4) << site;
    ASSERT_GE(o->Get(u"ServerAutoStart", &v), 0);
    EXPECT_EQ(v.num, 1) << site;
  }
  EXPECT_EQ(names(messages).size(), 0u);

  // A site IIS does not have: the first failure ends the stop with its text.
  ASSERT_TRUE(crm.tree().root()->first_child_item()->set_attribute("name", "/LM/W3SVC/9"));
  ptr_string_list_c failed;
  EXPECT_FALSE(_m._start_stop_crm_sites(&crm, failed, false));
  // One message, although the tree holds a second site after the bad one.
  ASSERT_EQ(names(failed).size(), 1u);
  EXPECT_NE(names(failed)[0].find("/LM/W3SVC/9"), std::string::npos) << names(failed)[0];
  ptr_string_list_c unread;
  // Here a null tree is a failure with a message of its own.
  EXPECT_FALSE(_m._start_stop_crm_sites(nullptr, unread, true));
  EXPECT_NE(names(unread)[0].find("Failed to read CRM configuratins."), std::string::npos);
}

}  // namespace

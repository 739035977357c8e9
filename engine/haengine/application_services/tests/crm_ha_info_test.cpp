// The Dynamics CRM and Reporting Services records: gathered from the CRM
// registry settings, written, read back and printed.
#include "application_services/crm_ha_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "report_server_fixture.h"
#include "platform/accounts.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "scenario_conf/db_conf.h"
#include "trace_capture_scope.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The size is in bytes. A failed ASSERT_TRUE returns from this helper only, so the calling test is
// marked failed but runs on to its next statement.
void crm_test_reg(const char16_t* name, uint32_t type, const void* data, uint32_t size) {
  ASSERT_TRUE(ha_test::reg_put(u"SOFTWARE\\Microsoft\\MSCRM", name, type, data, size));
}

void crm_test_text(const char16_t* name, const std::u16string& v) {
  // The size counts the terminating zero and two bytes a character: "C" gives (1 + 1) * 2 = 4.
  crm_test_reg(name, plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2));
}

// Serves both record types, as it needs nothing but save_to_xml. The tree belongs to the caller so
// that the same nodes can be handed to read_from_xml after the text has been checked.
template <class record_t>
std::string crm_test_doc(const record_t& record, xml_tree_c& tree) {
  // The root has to be there first, because the record is written beneath tree.root().
  tree.add_child(new xml_item_c("System_information_data"), nullptr, true);
  EXPECT_TRUE(record.save_to_xml(tree.root()));
  utl_stream_c text;
  tree.save_to_stream(text, false);
  std::string out;
  // Dropping line breaks and tabs lets one find() match across neighbouring elements, such as
  // "<ssrs><ssrs_instance_nodes>". Spaces stay, since they part the attributes.
  for (const char* c = text.c_str(); *c; ++c)
    if (*c != '\n' && *c != '\t') out += *c;
  return out;
}

// Gives the host a fixed name, which the tests rely on when they expect a database server to count
// as local or distributed.
class crm_ha_info_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    // Read before it is written back, so settings other than the two names keep what the base
    // fixture left.
    plat::domain_config_s c;
    ASSERT_TRUE(plat::get_domain_config(&c));
    c.computer = "CRMHOST";
    c.dns_host = "crmhost";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
};

// Runs init() on several connection strings and checks the split into server, instance and
// database name, the distributed flag, and that a password in the string gets into none of the
// outputs.
TEST_F(crm_ha_info_test, gathered_from_the_registry) {
  struct row {
    const char16_t* configdb;
    const char* server;
    const char* instance;
    bool distributed;
  };
  // Bits 0, 1 and 22 are set (0x400000 is 1 << 22), so the comparison covers a high bit as well as
  // the low ones.
  const uint32_t roles = 0x400003;
  crm_test_reg(u"roles", plat::REG_DWORD, &roles, sizeof(roles));
  // "(local)" and this host's own name, with or without an instance, mean a local database; SQL01
  // and SQL02 are other hosts and so distributed. A missing instance is expected as an empty
  // string.
  for (const row& r : std::vector<row>{
           {u"Provider=SQLOLEDB;Data Source=SQL01\\CRMINST;Initial Catalog=MSCRM_CONFIG;Password=Pw9!", "SQL01",
            "CRMINST", true},
           {u"Data Source=(local);Initial Catalog=MSCRM_CONFIG", "(local)", "", false},
           {u"Data Source=CRMHOST\\I;Initial Catalog=MSCRM_CONFIG", "CRMHOST", "I", false},
           {u"Data Source=SQL02;Initial Catalog=MSCRM_CONFIG", "SQL02", "", true}}) {
    // Each pass overwrites the same value, while the roles written above stay for all rows.
    crm_test_text(u"configdb", r.configdb);
    // The capture has to exist before init() runs, or the check for the password in the trace
    // would have nothing to look at.
    trace_capture_c trace;
    crm_ha_info_c crm;
    crm.init();
    EXPECT_EQ(crm.db_server, r.server);
    EXPECT_EQ(crm.db_instance, r.instance);
    EXPECT_EQ(crm.db_name, "MSCRM_CONFIG");
    EXPECT_EQ(crm.distributed, r.distributed);
    EXPECT_EQ(crm.roles, roles);
    xml_tree_c tree;
    const std::string doc = crm_test_doc(crm, tree);
    // The flag is an attribute of "1" or "0" here, while the status text spells it as a word.
    EXPECT_NE(doc.find(std::string("crm_is_db_distributed=\"") + (r.distributed ? "1" : "0") + "\""), std::string::npos);
    EXPECT_EQ(doc.find("Pw9"), std::string::npos);
    EXPECT_EQ(crm.status_text().find("Pw9"), std::string::npos);
    EXPECT_FALSE(trace.holds("Pw9"));
  }
}

// Covers the two settings separately: first neither is there, then only the connection string, and
// each gap has its own trace line.
TEST_F(crm_ha_info_test, missing_settings_traced) {
  {
    trace_capture_c trace;
    crm_ha_info_c crm;
    crm.init();
    EXPECT_TRUE(trace.holds("Unable to get configured DB information. ")) << trace.text();
    EXPECT_TRUE(crm.db_server.empty());
  }
  // With this value present, the second run gets past the database part and reports the roles
  // alone.
  crm_test_text(u"configdb", u"Data Source=SQL01;Initial Catalog=C");
  trace_capture_c trace;
  crm_ha_info_c crm;
  // A preset other than 0 shows that a failed read leaves the field as it was: reset to 0, it
  // would fail the check below.
  crm.roles = 5;
  crm.init();
  EXPECT_TRUE(trace.holds("Unable to get roles. ")) << trace.text();
  EXPECT_EQ(crm.roles, 5u);
  EXPECT_EQ(crm.db_server, "SQL01");
}

// Sets the fields by hand and needs no registry, hence no fixture. The record goes out as text and
// XML and comes back from the same tree.
TEST(crm_ha_info, written_read_and_printed) {
  crm_ha_info_c crm;
  crm.db_server = "SQL01";
  crm.db_instance = "CRMINST";
  crm.db_name = "MSCRM_CONFIG";
  crm.distributed = true;
  crm.roles = 3;
  EXPECT_EQ(crm.status_text(),
            "CRM Server status : \r\ncrm_db_server_name SQL01\r\ncrm_db_instance_name CRMINST\r\n"
            "crm_db_name MSCRM_CONFIG\r\ncrm_is_db_distributed True\r\ncrm_roles 3\r\n");
  utl_stream_c printed;
  crm.print(printed);
  EXPECT_EQ(std::string(printed.c_str()), crm.status_text());
  xml_tree_c tree;
  const std::string doc = crm_test_doc(crm, tree);
  EXPECT_NE(doc.find("<crm crm_db_server_name=\"SQL01\" crm_db_instance_name=\"CRMINST\" crm_db_name=\"MSCRM_CONFIG\" "
                     "crm_is_db_distributed=\"1\" crm_roles=\"3\"/>"),
            std::string::npos)
      << doc;
  // Starts from a default record, so equal status texts mean that all five printed fields came
  // through the XML.
  crm_ha_info_c back;
  ASSERT_TRUE(back.read_from_xml(tree.root()));
  EXPECT_EQ(back.status_text(), crm.status_text());

  // Missing or unparsable numbers read as 0; no "crm" leaves the record.
  xml_tree_c odd;
  // Read into the record that still holds the first values, so the empty server, the false flag
  // and the roles going from 3 to 0 show that old values are overwritten, not kept.
  ASSERT_TRUE(odd.load_from_str("<r><crm crm_db_name=\"D\" crm_is_db_distributed=\"x\" crm_roles=\"-\"/></r>", false, true));
  ASSERT_TRUE(back.read_from_xml(odd.root()));
  EXPECT_EQ(back.db_name, "D");
  EXPECT_TRUE(back.db_server.empty());
  EXPECT_FALSE(back.distributed);
  EXPECT_EQ(back.roles, 0u);
  xml_tree_c none;
  // "crmx" merely begins with the right name. The element name must match whole, so the database
  // name stays "D" and does not become "E".
  ASSERT_TRUE(none.load_from_str("<r><crmx crm_db_name=\"E\"/></r>", false, true));
  EXPECT_FALSE(back.read_from_xml(none.root()));
  EXPECT_EQ(back.db_name, "D");

  // 3 is bits 0 and 1, whose names are joined by "|" from the lowest up. Bit 22 has a name, and
  // bit 23 has none and adds nothing.
  EXPECT_EQ(crm_ha_info_c::get_roles_str(3), "AppServer|AsyncService");
  EXPECT_EQ(crm_ha_info_c::get_roles_str(1u << 22), "SrsSqlServer");
  EXPECT_EQ(crm_ha_info_c::get_roles_str(1u << 23), "");
}

// Builds the tree of SQL Server instances from a CRM tree; the rows differ in where the
// "crm_db_root" node stands and whether it names an instance.
TEST(crm_ha_info, sql_tree_of_the_crm_database) {
  struct row {
    const char* tree;
    bool ok;
    const char* instance;
  };
  // The first row puts the node one level deeper, so the search must descend. The second has no
  // db_name, which still succeeds but yields a root without children. In the third the type only
  // starts with the wanted text and is refused.
  for (const row& r : std::vector<row>{
           {"<data type=\"db_root\"><data type=\"x\"><data type=\"crm_db_root\" db_name=\"SQL01\\I\"/></data></data>", true,
            "SQL01\\I"},
           {"<data type=\"db_root\"><data type=\"crm_db_root\"/></data>", true, nullptr},
           {"<data type=\"db_root\"><data type=\"crm_db_rootx\" db_name=\"a\"/></data>", false, nullptr}}) {
    // Both trees are new for each row, so a null root after a refusal cannot be confused with a
    // result left from the row before.
    db_conf_c crm, sql;
    utl_stream_c t;
    t << "<?xml version=\"1.0\"?>" << r.tree;
    ASSERT_TRUE(crm.load_from_text(t));
    trace_capture_c trace;
    EXPECT_EQ(crm_ha_info_c::create_sql_db_tree(&crm, &sql), r.ok) << r.tree;
    const xml_item_c* root = sql.tree().root();
    if (!r.ok) {
      EXPECT_TRUE(trace.holds("Cannot find \"crm_db_root\" node in crm db tree.")) << trace.text();
      EXPECT_EQ(root, nullptr);
      continue;
    }
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->attribute_text("name"), "SQL Server Instances");
    const xml_item_c* inst = root->first_child_item();
    if (r.instance) {
      ASSERT_NE(inst, nullptr);
      EXPECT_STREQ(inst->attribute_text("type"), "dbinstance");
      EXPECT_STREQ(inst->attribute_text("name"), r.instance);
    } else {
      EXPECT_EQ(inst, nullptr);
    }
  }
}

// Two instances make the round trip, one with a remote and one with a local database, so both
// values of the local flag are written and read.
TEST(ssrs_ha_info, written_read_and_printed) {
  ssrs_ha_info_c rs;
  rs.instances.push_back({"mssqlserver", {"MSSQLSERVER", "v10", "8080", "ReportServer", "SQL01", "I", "ReportServer", false}});
  rs.instances.push_back({"B", {"B", "v9", "80", "RS_B", "crmhost", "", "RSB", true}});
  xml_tree_c tree;
  const std::string doc = crm_test_doc(rs, tree);
  EXPECT_NE(doc.find("<ssrs><ssrs_instance_nodes><ssrs_instance ssrs_instance_name=\"MSSQLSERVER\" "
                     "ssrs_instance_version=\"v10\" ssrs_instance_port=\"8080\" ssrs_instance_virtual_dir=\"ReportServer\" "
                     "ssrs_instance_db_server=\"SQL01\" ssrs_instance_db_instance=\"I\" ssrs_instance_db_name=\"ReportServer\" "
                     "ssrs_instance_db_is_local=\"0\"/>"),
            std::string::npos)
      << doc;
  ssrs_ha_info_c back;
  // An entry put in beforehand shows that reading replaces the list: the size must be 2, not 3.
  back.instances.push_back({"stale", {}});
  ASSERT_TRUE(back.read_from_xml(tree.root()));
  ASSERT_EQ(back.instances.size(), 2u);
  // Only the records are compared. The key in front of each is not among the attributes expected
  // above.
  EXPECT_EQ(back.instances[0].second, rs.instances[0].second);
  EXPECT_EQ(back.instances[1].second, rs.instances[1].second);
  EXPECT_EQ(back.status_text(), rs.status_text());
  // The heading with its line end takes 23 characters, which leaves 17 of the next line and cuts
  // it inside a word.
  EXPECT_EQ(rs.status_text().substr(0, 40), "ssrs Server status : \r\nssrs_instance_nod");
  EXPECT_NE(rs.status_text().find("ssrs_instance\r\nssrs_instance_name B\r\nssrs_instance_version v9\r\n"),
            std::string::npos);
  EXPECT_NE(rs.status_text().find("ssrs_instance_db_is_local True\r\n"), std::string::npos);

  // An empty list still writes its nodes; "ssrs" without them reads false
  // and empty; no "ssrs" leaves the list.
  xml_tree_c empty;
  EXPECT_NE(crm_test_doc(ssrs_ha_info_c(), empty).find("<ssrs><ssrs_instance_nodes/></ssrs>"), std::string::npos);
  xml_tree_c bare;
  ASSERT_TRUE(bare.load_from_str("<r><ssrs/></r>", false, true));
  // The two instances read earlier are still in the list here, so finding it empty shows that it
  // is cleared even though the call returns false.
  EXPECT_FALSE(back.read_from_xml(bare.root()));
  EXPECT_TRUE(back.instances.empty());
  back.instances.push_back({"kept", {}});
  xml_tree_c none;
  ASSERT_TRUE(none.load_from_str("<r/>", false, true));
  EXPECT_FALSE(back.read_from_xml(none.root()));
  EXPECT_EQ(back.instances.size(), 1u);
}

}  // namespace

namespace {

// Inherits the host name CRMHOST, by which the database server "crmhost" below counts as local,
// whatever its case.
class ssrs_ha_info_test : public crm_ha_info_test {};

// Derives the database name and the configuration path from the instance name: "B" gives "RS_B"
// and "C:\RS\B\rsreportserver.config".
ha_test::rs_fixture_instance_s ssrs_test_instance(const std::string& name, const std::string& url,
                                                  const std::string& db_server) {
  return {name, false, url, db_server, "RS_" + name, "C:\\RS\\" + name + "\\rsreportserver.config", "", "", "", ""};
}

// Matches the instances named in the tree with those on the machine and takes port and virtual
// directory from each URL.
TEST_F(ssrs_ha_info_test, gathered_for_the_checked_instances) {
  // The first URL states its port, the second has none and a longer path of which the first part
  // is kept. The third has no path and so no virtual directory. The fourth would be fine if it
  // were reached.
  ha_test::rs_fixture_write({ssrs_test_instance("MSSQLSERVER", "http://srv:8080/ReportServer", "SQL01\\INST"),
                             ssrs_test_instance("B", "https://srv/Reports_B/x", "crmhost"),
                             ssrs_test_instance("C", "http://srv", "SQL01"),
                             ssrs_test_instance("D", "http://srv/RS_D", "SQL01")});
  db_conf_c tree;
  utl_stream_c t;
  // "mssqlserver" must match in spite of its case. "NONE" is not on the machine and is passed over
  // without ending the walk, as "C" does.
  t << "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"CRM\">"
       "<data type=\"crm_rs_instance\" rs_instance_name=\"mssqlserver\"/>"
       "<data type=\"crm_rs_instance\" rs_instance_name=\"B\"/>"
       "<data type=\"crm_rs_instance\" rs_instance_name=\"NONE\"/>"
       "<data type=\"crm_rs_instance\" rs_instance_name=\"C\"/>"
       "<data type=\"crm_rs_instance\" rs_instance_name=\"D\"/></data>";
  ASSERT_TRUE(tree.load_from_text(t));
  ssrs_ha_info_c rs;
  // Unlike reading from XML, init() adds to the list, so this entry must stay in front.
  rs.instances.push_back({"kept", {}});
  trace_capture_c trace;
  rs.init(&tree);
  EXPECT_TRUE(trace.holds("Unable to get virtual directory from url http://srv")) << trace.text();
  // C's URL stops the walk: D is not added.
  ASSERT_EQ(rs.instances.size(), 3u);
  EXPECT_EQ(rs.instances[0].first, "kept");
  EXPECT_EQ(rs.instances[1].first, "mssqlserver");
  // The key keeps the spelling of the tree, the record that of the machine.
  EXPECT_EQ(rs.instances[1].second, (ssrs_ha_info_c::ssrs_instance_c{"MSSQLSERVER", "v10", "8080", "ReportServer", "SQL01",
                                                                     "INST", "RS_MSSQLSERVER", false}));
  EXPECT_EQ(rs.instances[2].second,
            (ssrs_ha_info_c::ssrs_instance_c{"B", "v10", "80", "Reports_B", "crmhost", "", "RS_B", true}));
}

// A null tree and a machine without instances are told apart by their trace lines, and neither
// adds an entry.
TEST_F(ssrs_ha_info_test, no_tree_or_no_instances_traced) {
  ssrs_ha_info_c rs;
  {
    trace_capture_c trace;
    rs.init(nullptr);
    EXPECT_TRUE(trace.holds("Unable to get configured SQLServer Reporting Service instances from db tree. "));
  }
  db_conf_c tree;
  trace_capture_c trace;
  rs.init(&tree);
  EXPECT_TRUE(trace.holds("Unable to get SQLServer Reporting Service instances from machine. ")) << trace.text();
  EXPECT_TRUE(rs.instances.empty());
}

}  // namespace

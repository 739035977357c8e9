/*
 * Runs the discoverer against whole simulated SharePoint hosts and checks the XML tree it writes.
 * Each test sets up registry, files, SQL Server instances and a farm file, calls discover, and
 * parses the text to look at single nodes. Two of the tests also compare the full text with a
 * stored golden file, so a change anywhere in the tree shows, while the single checks say which
 * values matter. The host must be complete before discover runs, because the discovery reads it at
 * that moment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "application_discovery/moss_discovery.h"
#include "iis/metabase.h"
#include "moss_world.h"

namespace {

using moss_test::node;
using moss_test::text_of;

// A file that cannot be opened reads as an empty string, so a missing golden fails the comparison
// instead of stopping the run. Binary mode keeps line ends as they are, since the comparison is
// byte for byte.
std::string moss_tree_golden(const std::string& name) {
  std::ifstream in(std::string(MOSS_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void moss_tree_expect_golden(const std::string& name, const std::string& xml) {
  // MOSS_GOLDEN_WRITE=1 writes the trees as they are now, for review.
  if (xml != moss_tree_golden(name) && std::getenv("MOSS_GOLDEN_WRITE"))
    std::ofstream(std::string(MOSS_GOLDEN_DIR) + "/" + name, std::ios::binary) << xml;
  // The golden is read a second time here. When the variable is set, to whatever value, the stream
  // above has already written and closed the file, so this compares the text with what was just
  // stored and passes.
  EXPECT_EQ(xml, moss_tree_golden(name)) << name;
}

class moss_farm_tree : public moss_world {
 public:
  // A stand-alone SharePoint 14 server with its databases on its own instance.
  void stand_alone() {
    install_sharepoint("SINGLESERVER");
    // The farm's configuration database sits on SP1\SPSQL, the instance created next; the farm
    // nodes below name it the same way, which ties the databases to that local instance.
    join_farm("SP1\\SPSQL");
    local_instance("SPSQL", {{"SharePoint_Config", "ONLINE"}, {"WSS_Content", "ONLINE"}});
    // The data path is registered under the 12.0 key although the installed version is 14.0.
    reg(ext_key("12.0") + "\\WSS", "DataPath", "C:\\SPData\\");
    put("C:\\SPData\\");
    put("C:\\inetpub\\wwwroot\\wss\\VirtualDirectories\\80\\");
    put("C:\\inetpub\\wwwroot\\wss\\VirtualDirectories\\2010\\");
    put("C:\\inetpub\\wwwroot\\");
    reg("SOFTWARE\\Microsoft\\InetStp", "PathWWWRoot", "C:\\inetpub\\wwwroot");
    // Nesting matters: the content database is a child of the web application, the configuration
    // database a child of the farm itself, and the Central Administration site sits one level
    // below its service.
    write_farm(farm({{"SP1", 3, 0x7}},
                    node(1, "Farm", "", "", 0,
                         {node(202, "Microsoft SharePoint Foundation Web Application", "", "", 0,
                               {node(301, "SharePoint - 80", "SP1", "C:\\inetpub\\wwwroot\\wss\\VirtualDirectories\\80",
                                     1, {node(201, "WSS_Content", "SP1\\SPSQL")})}),
                          node(206, "SharePoint_Config", "SP1\\SPSQL"),
                          node(3, "Central Administration", "SP1", "", 0,
                               {node(302, "SharePoint Central Administration v4", "SP1",
                                     "C:\\inetpub\\wwwroot\\wss\\VirtualDirectories\\2010", 2)})})));
  }
};

TEST_F(moss_farm_tree, a_stand_alone_server_is_narrowed_under_ha_only) {
  stand_alone();
  // The same host is discovered twice, first with product 1 and at the end with 0, so the two
  // goldens differ only by what the product changes.
  const std::string ha = discover(1, false);
  moss_tree_expect_golden("farm_stand_alone_ha.xml", ha);
  auto tree = parse(ha);
  const xml_item_c* root = tree->root();
  const xml_item_c* app = find(root, "Microsoft SharePoint Foundation Web Application");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(attr(app, "checked"), "True");
  EXPECT_EQ(attr(app, "visible"), "True");
  // 202 on a stand-alone server: no directory nodes.
  EXPECT_EQ(find(app, "Default Web Site"), nullptr);
  EXPECT_EQ(attr(find(app, "SharePoint - 80 (SP1)"), "checked"), "True");
  // The web application and the portal inside it have the same name. find starts below the node it
  // is given, so the inner call returns the outer node and the outer call the portal.
  const xml_item_c* portal = find(find(app, "SharePoint - 80 (SP1)"), "SharePoint - 80 (SP1)");
  EXPECT_EQ(attr(portal, "checked"), "false");
  EXPECT_EQ(attr(portal, "visible"), "false");
  // The database below the web application keeps its values.
  EXPECT_EQ(attr(find(app, "WSS_Content (SP1\\SPSQL)"), "checked"), "True");
  // These nodes lie outside the web application that stays selected, so each is both unchecked and
  // hidden.
  for (const char* other : {"Windows SharePoint Services Data", "NEW_SQL", "Central Administration (SP1)"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(attr(find(root, other), "checked"), "false");
    EXPECT_EQ(attr(find(root, other), "visible"), "false");
  }
  EXPECT_EQ(attr(find(root, "SharePoint Central Administration v4 (SP1)"), "checked"), "false");
  // Without HA or assured recovery every node stays as written.
  const std::string dr = discover(0, false);
  moss_tree_expect_golden("farm_stand_alone_dr.xml", dr);
  // The quotes and the lower case matter: narrowing writes "false", while nodes that start out
  // unchecked, such as tempdb, carry "False" and must not trip this search.
  EXPECT_EQ(dr.find("\"false\""), std::string::npos);
}

TEST_F(moss_farm_tree, a_two_server_farm_with_databases_here_and_there) {
  install_sharepoint("WFE");
  join_farm("SQL2");
  // The farm file names three of these databases. Reports is in the instance only, so it has to
  // turn up in the group of other databases.
  local_instance("SPSQL", {{"WSS_Content", "ONLINE"}, {"wss_content2", "ONLINE"}, {"WSS_Suspect", "SUSPECT"},
                           {"Reports", "ONLINE"}});
  // This host's directories: the IIS root, Office's web services (a site IIS
  // knows), two of the five extension directories, no web part resources.
  reg("SOFTWARE\\Microsoft\\InetStp", "PathWWWRoot", "C:\\inetpub\\wwwroot");
  put("C:\\inetpub\\wwwroot\\");
  reg("SOFTWARE\\Microsoft\\Office Server\\12.0", "InstallPath", "C:\\Office");
  put("C:\\Office\\WebServices\\Root\\");
  reg(ext_key("12.0"), "Location", "C:\\SP12\\");
  put("C:\\SP12\\CONFIG\\");
  put("C:\\SP12\\TEMPLATE\\");
  reg("SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions", "WebPartResources", "C:\\wpresources");
  put("C:\\inetpub\\wwwroot\\wss\\VirtualDirectories\\80\\");
  put("C:\\index\\");
  iis::metabase_c mb;
  // The discoverer is expected to find the Office site by this comment text and to report its key
  // as the node's instance_id.
  ASSERT_TRUE(mb.put({"/LM/W3SVC/7", "IIsWebServer", {{"ServerComment", "Office Server Web Services"}}}));
  ASSERT_TRUE(mb.put({"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "Default Web Site"}}}));
  ASSERT_TRUE(mb.save());
  // The cases are spread over the nodes: one instance in two spellings, a web application whose
  // directory does not exist, databases and an index on SQL2, and search paths that are not plain
  // folders on drive C.
  write_farm(farm(
      {{"SP1", 3, 0x7}, {"SQL2", 0, 0x1}},
      node(1, "Farm", "", "", 0,
           {node(202, "Windows SharePoint Services Web Application", "", "", 0,
                 {node(301, "SharePoint - 80", "SP1", "C:\\inetpub\\wwwroot\\wss\\VirtualDirectories\\80", 3,
                       {node(201, "WSS_Content", "SP1\\SPSQL"), node(201, "wss_content2", "sp1\\spsql"),
                        node(201, "WSS_Suspect", "SP1\\SPSQL")}),
                  node(302, "Missing App", "SP1", "C:\\nowhere", 5, {node(201, "WSS_Remote", "SQL2")})}),
            node(206, "SharePoint_Config", "SQL2"),
            node(207, "Search", "SQL2", "C:\\index"),
            node(205, "Local Search", "SP1", "C:\\index"),
            node(308, "Outside Search", "SP1", "\\\\evil\\share\\index"),
            node(308, "Climbing Search", "SP1", "C:\\..\\..\\etc"),
            node(308, "Host Search", "SP1", "/etc"),
            node(401, "Orphan")})));
  // Passed in rather than left to discover, so that its instance records can still be read after
  // the run.
  moss_discovery_c d;
  const std::string text = discover(1, false, false, &d);
  moss_tree_expect_golden("farm_two_servers.xml", text);
  auto tree = parse(text);
  const xml_item_c* root = tree->root();
  // One record for the instance however the farm writes it.
  ASSERT_EQ(d.db_insts().size(), 2u);
  // Two records are left, SPSQL and SQL2. The spelling of the first node is kept, and
  // wss_content2, which the farm lists under "sp1\spsql", is added to that same record in farm
  // order.
  EXPECT_EQ(d.db_insts()[0]->name, "SP1\\SPSQL");
  EXPECT_EQ(d.db_insts()[0]->db_names, (std::vector<std::string>{"WSS_Content", "wss_content2", "WSS_Suspect"}));
  // SQL2 has a record too, but the root's list holds the local instance only.
  EXPECT_EQ(attr(root, "db_inst_list"), "SP1\\SPSQL");
  const xml_item_c* remote = find(root, "WSS_Remote (SQL2)");
  EXPECT_EQ(attr(remote, "checked"), "False");
  EXPECT_EQ(attr(remote, "change_state"), "False");
  EXPECT_EQ(attr(remote, "host_server"), "SQL2");
  // A node without a server is put on this computer, and its type number 401 still gives a
  // database node.
  EXPECT_EQ(attr(find(root, "Orphan"), "host_server"), "SP1");
  EXPECT_EQ(attr(find(root, "Orphan"), "type"), "database");
  const xml_item_c* suspect = find(root, "WSS_Suspect (SP1\\SPSQL)");
  EXPECT_EQ(attr(suspect, "db_err_state"), " (Suspect)");
  // The catalogue has a data file and a log for this database too, yet a suspect one is shown
  // without them.
  EXPECT_EQ(children_of(suspect), std::vector<std::string>{});
  // C:\index exists on this host, but the node belongs to SQL2, so no local directory may be
  // listed for it.
  EXPECT_EQ(children_of(find(root, "Search (SQL2)")), std::vector<std::string>{});
  // A share, a path that climbs above the drive's root and one without a drive letter: each node
  // stays in the tree, but without a directory below it.
  EXPECT_EQ(children_of(find(root, "Outside Search (SP1)")), std::vector<std::string>{});
  EXPECT_EQ(children_of(find(root, "Climbing Search (SP1)")), std::vector<std::string>{});
  EXPECT_EQ(children_of(find(root, "Host Search (SP1)")), std::vector<std::string>{});
  // The missing web application's directory: no portal, its children walked.
  EXPECT_EQ(children_of(find(root, "Missing App (SP1)")), std::vector<std::string>{"database:WSS_Remote (SQL2)"});
  const xml_item_c* systems = find(root, text_of("IG00584"));
  const xml_item_c* tempdb = find(systems, "tempdb");
  EXPECT_EQ(attr(tempdb, "checked"), "False");
  EXPECT_EQ(attr(tempdb, "visible"), "False");
  EXPECT_EQ(attr(find(systems, "master"), "change_state"), "False");
  const xml_item_c* others = find(root, text_of("IG00585"));
  // The group leaves out the databases the farm already shows and the system databases, which have
  // their own group; of the eight in the catalogue, only Reports remains.
  EXPECT_EQ(children_of(find(others, "SP1\\SPSQL")), std::vector<std::string>{"database:Reports"});
  EXPECT_EQ(attr(find(others, "Reports"), "change_state"), "True");
  const xml_item_c* office = find(root, "Office Server Web Services");
  EXPECT_EQ(attr(office, "instance_id"), "/LM/W3SVC/7");
}

TEST_F(moss_farm_tree, a_local_instance_that_cannot_be_reached_is_reported_under_its_group) {
  install_sharepoint("WFE");
  join_farm("SQL2");
  local_instance("SPSQL", {{"WSS_Content", "ONLINE"}});
  local_instance("SPOFF", {{"WSS_Off", "ONLINE"}}, plat::scm::SERVICE_STOPPED);
  sqlsim::catalogue_c& refusing = local_instance("SPREFUSE", {{"WSS_Refused", "ONLINE"}});
  // The service runs, so this instance passes a check of its state and fails only when the
  // connection is made. That separates it from SPOFF, whose service is not started.
  ASSERT_TRUE(refusing.add_fault("connect", "28000", 18456, "Login failed", -1));
  write_farm(farm({{"SP1", 3, 0x3}},
                  node(1, "Farm", "", "", 0,
                       {node(201, "WSS_Content", "SP1\\SPSQL"), node(201, "WSS_Off", "SP1\\SPOFF"),
                        node(201, "WSS_Refused", "SP1\\SPREFUSE"), node(201, "No Server")})));
  moss_discovery_c d;
  auto tree = parse(discover(0, false, false, &d));
  const xml_item_c* root = tree->root();
  // A node without a server text registers no instance.
  EXPECT_EQ(d.db_insts().size(), 3u);
  // The text comes from attr, which returns it when the attribute is missing; the root has no
  // db_inst_list in this run.
  EXPECT_EQ(attr(root, "db_inst_list"), "(absent)");
  const xml_item_c* group = find(root, text_of("IG00584"));
  ASSERT_NE(group, nullptr);
  // The reachable SPSQL adds nothing to this group, so it holds just the two failures, in farm
  // order.
  EXPECT_EQ(children_of(group), (std::vector<std::string>{"database:SP1\\SPOFF", "database:SP1\\SPREFUSE"}));
  // The stopped service and the refused login give different messages; the second one also names
  // the instance and the host.
  EXPECT_EQ(children_of(find(group, "SP1\\SPOFF")), std::vector<std::string>{"error_msg:" + text_of("ER01473")});
  EXPECT_EQ(children_of(find(group, "SP1\\SPREFUSE")),
            std::vector<std::string>{"error_msg:" + text_of("ER00635", {"SP1\\SPREFUSE", "SP1"})});
  // The group has to come last, after the nodes of the farm itself.
  EXPECT_EQ(children_of(root).back(), "sp_common:" + text_of("IG00584"));
}

}  // namespace

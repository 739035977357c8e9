/*
 * Sets up SharePoint hosts and farms through moss_world, runs the discovery over them and checks
 * the XML tree that comes back. A host is built by installing SharePoint, joining a configuration
 * database and writing the farm; leaving out or spoiling one of these steps gives the failing
 * cases. Tests that run several hosts call fresh_host() before each one. The connection test calls
 * the discoverer's own steps directly, and the role tests need no host at all. The last test
 * compares a whole tree with a stored one.
 */
#include "application_discovery/moss_discovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "moss_world.h"
#include "platform/host_root.h"

namespace {

using moss_test::node;
using moss_test::text_of;

// Adds nothing to moss_world; it gives the failing checks a suite name of their own.
class moss_checks : public moss_world {};

// Each check stops the run with its error node; nothing is browsed after it.
TEST_F(moss_checks, each_failing_check_leaves_its_error_node) {
  const struct {
    const char* what;
    std::function<void(moss_world&)> host;
    std::vector<std::string> root_children;
    // The first three cases fail while the root still has its plain name. Once the server type is
    // accepted, the root carries the farm's text and the host name, even when a later check fails.
    std::string root_name;
  } cases[] = {
      {"not installed", [](moss_world&) {}, {"error_msg:" + text_of("ES00125", {"SP1"})}, "SharePoint"},
      {"not in a farm", [](moss_world& w) { w.install_sharepoint("WFE"); },
       {"error_msg:" + text_of("ES00132", {"SP1"})}, "SharePoint"},
      {"an invalid server type",
       [](moss_world& w) {
         w.install_sharepoint("CLUSTER");
         // The farm is joined here too, so that the server type is what stops the run and not a
         // missing farm.
         w.join_farm("SQL2");
       },
       {"error_msg:" + text_of("ES00125", {"SP1"})}, "SharePoint"},
      {"the configuration database's local instance stopped",
       [](moss_world& w) {
         w.install_sharepoint("WFE");
         // The configuration database lies on this very host, so the state of its service can be
         // looked up. This case leaves an sp_common node and not an error_msg.
         w.join_farm("SP1\\SPSTOP");
         w.local_instance("SPSTOP", {{"SharePoint_Config", "ONLINE"}}, plat::scm::SERVICE_STOPPED);
       },
       {"sp_common:" + text_of("IG00583")}, text_of("IG00581") + " (SP1)"},
      {"the assemblies missing in both places",
       [](moss_world& w) {
         w.install_sharepoint("WFE", "14.0", false);
         w.join_farm("SQL2");
         w.write_farm(w.farm({{"SP1", 3, 0x2}}, node(1, "Farm")));
       },
       {"error_msg:" + text_of("ES00153")}, text_of("IG00581") + " (SP1)"},
      {"this host in the farm without services",
       [](moss_world& w) {
         w.install_sharepoint("WFE");
         w.join_farm("SQL2");
         // The host is found under its full name, so it counts as a member whose flags are 0:
         // ES00136. A farm that lists only other servers gives ES00135 instead.
         w.write_farm(w.farm({{"SP2", 3, 0x2}, {"sp1.example.test", 3, 0}}, node(1, "Farm")));
       },
       {"error_msg:" + text_of("ES00136", {"SP1"})}, text_of("IG00581") + " (SP1)"},
      {"a farm without servers",
       [](moss_world& w) {
         w.install_sharepoint("WFE");
         w.join_farm("SQL2");
         // An empty server list is reported like a host without services, with ES00136, and not
         // like a host missing from the list.
         w.write_farm(w.farm({}, node(1, "Farm")));
       },
       {"error_msg:" + text_of("ES00136", {"SP1"})}, text_of("IG00581") + " (SP1)"},
      {"this host missing from the farm's services",
       [](moss_world& w) {
         w.install_sharepoint("WFE");
         w.join_farm("SQL2");
         w.write_farm(w.farm({{"SP2", 3, 0x2}}, node(1, "Farm")));
       },
       {"error_msg:" + text_of("ES00135")}, text_of("IG00581") + " (SP1)"},
      {"the farm root that cannot be browsed",
       [](moss_world& w) {
         w.install_sharepoint("WFE");
         w.join_farm("SQL2");
         spfarm::farm_s f = w.farm({{"SP1", 3, 0x2}}, node(1, "Farm"));
         f.browse_farm_fails = true;
         w.write_farm(f);
       },
       {"error_msg:" + text_of("ES00134")}, text_of("IG00581") + " (SP1)"},
      {"the farm root's children that cannot be browsed",
       [](moss_world& w) {
         w.install_sharepoint("WFE");
         w.join_farm("SQL2");
         spfarm::farm_s f = w.farm({{"SP1", 3, 0x2}}, node(1, "Farm"));
         // Here the root itself can be read and only its children fail, which has a message of its
         // own, ES00140 against ES00134 in the case before.
         f.root.fail_children = true;
         w.write_farm(f);
       },
       {"error_msg:" + text_of("ES00140")}, text_of("IG00581") + " (SP1)"},
      {"the farm link failing to connect",
       [](moss_world& w) {
         w.install_sharepoint("WFE");
         w.join_farm("SQL2");
         spfarm::farm_s f = w.farm({{"SP1", 3, 0x2}}, node(1, "Farm"));
         f.connect_failures = -1;
         w.write_farm(f);
       },
       {"error_msg:" + text_of("ER00640")}, text_of("IG00581") + " (SP1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case only adds to its host, so what the case before installed or joined has to be gone
    // first.
    fresh_host();
    c.host(*this);
    auto tree = parse(discover(0, false));
    const xml_item_c* root = tree->root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(attr(root, "name"), c.root_name);
    EXPECT_EQ(attr(root, "type"), "db_root");
    // Compares the complete list of children, so a node browsed after the failed check would fail
    // the test as well.
    EXPECT_EQ(children_of(root), c.root_children);
  }
}

TEST_F(moss_checks, a_stopped_or_tcp_less_local_instance_fails_before_any_connection) {
  install_sharepoint("WFE");
  join_farm("SP1\\SPSTOP");
  // The references are kept to read each instance's connect log after the checks.
  sqlsim::catalogue_c& stopped = local_instance("SPSTOP", {{"SharePoint_Config", "ONLINE"}}, plat::scm::SERVICE_STOPPED);
  sqlsim::catalogue_c& no_tcp = local_instance("SPNOTCP", {{"SharePoint_Config", "ONLINE"}}, plat::scm::SERVICE_RUNNING,
                                               false);
  local_instance("SPPEND", {{"SharePoint_Config", "ONLINE"}}, plat::scm::SERVICE_START_PENDING);
  moss_discovery_c d;
  utl_stream_c out;
  // The connection check is called directly below, so the steps ahead of it are run by hand, in
  // this order.
  ASSERT_TRUE(d._create_sharepoint_db_tree(out));
  ASSERT_TRUE(d._check_sharepoint_config());
  std::string error;
  EXPECT_FALSE(d._check_db_connection("SP1\\SPSTOP", "SharePoint_Config", true, error));
  EXPECT_EQ(error, text_of("ER01473"));
  // An empty log shows that the error came from the state of the service and not from a failed
  // attempt to connect.
  EXPECT_TRUE(stopped.log("connect").empty());
  // The full host name is recognised as this host too, and the message repeats the name as it was
  // given.
  EXPECT_FALSE(d._check_db_connection("sp1.example.test\\SPNOTCP", "", true, error));
  EXPECT_EQ(error, text_of("ER01474", {"sp1.example.test\\SPNOTCP"}));
  EXPECT_TRUE(no_tcp.log("connect").empty());
  // A starting instance is tried; another server's only by connecting.
  EXPECT_TRUE(d._check_db_connection("SP1\\SPPEND", "SharePoint_Config", true, error)) << error;
  EXPECT_TRUE(d._check_db_connection("SQL2", "", true, error)) << error;
  // Two checks have succeeded by now but db() logged one connection: it stands for SQL2, while
  // SPPEND has a catalogue of its own.
  EXPECT_EQ(db().log("connect").size(), 1u);
  ASSERT_TRUE(db().add_fault("connect", "08001", 17, "no server", -1));
  EXPECT_FALSE(d._check_db_connection("SQL2", "", true, error));
  EXPECT_EQ(error, text_of("ER00635", {"SQL2", "SP1"}));
  // The same server under the same fault passes when the third argument is false, so that argument
  // decides whether the failure counts.
  EXPECT_TRUE(d._check_db_connection("SQL2", "", false, error));
}

TEST(moss_roles, role_texts_of_service_flags_and_install_types) {
  // 0x105 is 0x100, 0x4 and 0x1. 0x1 gives db_role, and the other two give sps_role once between
  // them.
  EXPECT_EQ(moss_discovery_c::_roles_from_services(0x105), "db_role|sps_role");
  EXPECT_EQ(moss_discovery_c::_roles_from_services(0x3), "wfe_role|db_role");
  EXPECT_EQ(moss_discovery_c::_roles_from_services(0x8 | 0x200), "");
  // The install type puts its own role first and the flags add the rest. Type 2 with 0x3 gives
  // sps_role, then db_role for 0x1 and wfe_role for 0x2; type 1 with 0x1 has wfe_role although 0x2
  // is not set. Type 0 takes only db_role, type 3 goes by the flags alone, and types outside 0 to
  // 3 have no role.
  const struct {
    int32_t type;
    uint32_t flags;
    const char* roles;
  } cases[] = {{2, 0x3, "sps_role|db_role|wfe_role"}, {0, 0x2, ""}, {0, 0x3, "db_role"}, {1, 0x2, "wfe_role"},
               {1, 0x1, "wfe_role|db_role"}, {2, 0x0, "sps_role"}, {3, 0x107, "wfe_role|db_role|sps_role"},
               {4, 0x7, ""}, {-1, 0x7, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(moss_discovery_c::_roles_of_install_type(c.type, c.flags), c.roles) << c.type << " " << c.flags;
}

TEST(moss_roles, has_server_role_reads_the_root_ignoring_case) {
  xml_item_c root("data");
  EXPECT_FALSE(moss_discovery_c::has_server_role(&root, "db_role"));
  root.set_attribute("server_role", "wfe_role|DB_ROLE");
  EXPECT_TRUE(moss_discovery_c::has_server_role(&root, "db_role"));
  EXPECT_TRUE(moss_discovery_c::has_server_role(&root, "Wfe_Role"));
  EXPECT_FALSE(moss_discovery_c::has_server_role(&root, "sps_role"));
  // An empty role is refused, although a plain substring search would find it in any text.
  EXPECT_FALSE(moss_discovery_c::has_server_role(&root, ""));
  EXPECT_FALSE(moss_discovery_c::has_server_role(nullptr, "db_role"));
}

class moss_topology : public moss_world {};

// Deployment, roles and the topology tree, each farm one run.
TEST_F(moss_topology, servers_roles_and_services) {
  const struct {
    const char* what;
    const char* server_type;
    // Each tuple holds a server's name, install type and service flags. The expected role is that
    // of this host alone: in the farm of two, the 0x1 of SQL2 adds no db_role to the root.
    std::vector<std::tuple<std::string, int32_t, uint32_t>> servers;
    const char* root_name_id;
    const char* distributed;
    const char* role;
  } cases[] = {
      {"a stand-alone server", "SINGLESERVER", {{"SP1", 3, 0x7}}, "IG00582", "False", "wfe_role|db_role|sps_role"},
      {"a farm of one", "APPLICATION", {{"SP1", 2, 0x3}}, "IG00581", "False", "sps_role|db_role|wfe_role"},
      {"a farm of two", "WFE", {{"SP1", 1, 0x2}, {"SQL2", 0, 0x1}}, "IG00581", "True", "wfe_role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_host();
    install_sharepoint(c.server_type);
    join_farm("SQL2");
    write_farm(farm(c.servers, node(1, "Farm")));
    auto tree = parse(discover(0, false));
    const xml_item_c* root = tree->root();
    EXPECT_EQ(attr(root, "name"), text_of(c.root_name_id) + " (SP1)");
    EXPECT_EQ(attr(root, "server"), "SP1");
    EXPECT_EQ(attr(root, "config_db_inst"), "SQL2");
    EXPECT_EQ(attr(root, "server_type"), c.server_type);
    EXPECT_EQ(attr(root, "distributed"), c.distributed);
    EXPECT_EQ(attr(root, "server_role"), c.role);
  }
}

// A file that cannot be opened reads as empty text, so a missing golden file fails the comparison.
std::string moss_golden(const std::string& name) {
  std::ifstream in(std::string(MOSS_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tree as compared: one element a line.
std::string moss_lines(const std::string& xml) {
  std::string out;
  for (size_t i = 0; i < xml.size(); ++i) {
    // Breaks only where one tag directly follows another: <a><b/></a> becomes three lines, while
    // <a>x</a> stays on one. The test of i guards the look at the character before.
    if (xml[i] == '<' && i > 0 && xml[i - 1] == '>') out += '\n';
    out += xml[i];
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

void moss_expect_golden(const std::string& name, const std::string& xml) {
  const std::string got = moss_lines(xml);
  const std::string want = moss_golden(name);
  // MOSS_GOLDEN_WRITE=1 writes the trees as they are now, for review.
  if (got != want && std::getenv("MOSS_GOLDEN_WRITE"))
    std::ofstream(std::string(MOSS_GOLDEN_DIR) + "/" + name, std::ios::binary) << got;
  // The wanted text was read before the file was rewritten, so a run that writes a changed tree
  // still fails and the next one passes.
  EXPECT_EQ(got, want) << name;
}

TEST_F(moss_topology, the_topology_tree_of_a_two_server_farm) {
  install_sharepoint("WFE");
  join_farm("SQL2", "SharePoint_Config");
  // 0x10 with 0x20 give one search service; only 0x200 none.
  write_farm(farm({{"SP1", 3, 0x2 | 0x4 | 0x10 | 0x20}, {"SQL2", 0, 0x1}, {"sso", 3, 0x200}, {"SP1", 3, 0x40}},
                  node(1, "Farm")));
  const std::string text = discover(1, false, true);
  moss_expect_golden("topology_two_servers.xml", text);
  auto tree = parse(text);
  const xml_item_c* sp1 = find(tree->root(), "SP1");
  ASSERT_NE(sp1, nullptr);
  // SP1 is listed twice and its entries are merged: the flags 0x2, 0x4, 0x10, 0x20 and 0x40 give
  // four services, as 0x10 and 0x20 share one.
  EXPECT_EQ(children_of(sp1), (std::vector<std::string>{"service:Windows SharePoint Services Web Application",
                                                        "service:Central Administration",
                                                        "service:Office SharePoint Server Search",
                                                        "service:Excel Calculation Service"}));
  EXPECT_EQ(children_of(find(tree->root(), "sso")), std::vector<std::string>{});
  // Four entries but three names: SP1 counts once, and sso counts although it has no service to
  // show.
  EXPECT_EQ(attr(tree->root(), "server_count"), "3");
}

}  // namespace

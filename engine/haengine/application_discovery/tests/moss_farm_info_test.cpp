/*
 * Checks how moss_farm_info_manager_c keeps a copy of the discovered farm tree and answers site
 * queries from it, and how the static queries of moss_discovery_c read such a tree. The manager
 * tests build a host and a farm file through the fixture, let a browse turn them into a tree, and
 * compare the sites that come back with one fixed list. The static queries work on small trees
 * built by hand or parsed from text, so they run no discovery; one of them also looks at the state
 * of local instances.
 */
#include "application_discovery/moss_farm_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "application_discovery/moss_discovery.h"
#include "gate.h"
#include "iis/metabase.h"
#include "moss_world.h"
#include "utl/xml_tree.h"

namespace {

using moss_test::node;

class moss_farm_info : public moss_world {
 public:
  // A farm whose web sites on this host are two web applications, IIS's
  // root directory (no site id) and Office's web services (site 7).
  void two_sites() {
    install_sharepoint("WFE");
    join_farm("SQL2");
    // The directories named by registry values and by the farm nodes are created here too;
    // C:\absent is left out, and its node belongs to SP2.
    reg("SOFTWARE\\Microsoft\\InetStp", "PathWWWRoot", "C:\\inetpub\\wwwroot");
    put("C:\\inetpub\\wwwroot\\");
    reg("SOFTWARE\\Microsoft\\Office Server\\12.0", "InstallPath", "C:\\Office\\");
    put("C:\\Office\\WebServices\\Root\\");
    put("C:\\web\\80\\");
    put("C:\\web\\8080\\");
    iis::metabase_c mb;
    // Only site 7 is written to the metabase. Sites 3 and 4 get their ids from the farm nodes
    // below.
    ASSERT_TRUE(mb.put({"/LM/W3SVC/7", "IIsWebServer", {{"ServerComment", "Office Server Web Services"}}}));
    ASSERT_TRUE(mb.save());
    write_farm(farm({{"SP1", 3, 0x2}},
                    node(1, "Farm", "", "", 0,
                         {node(202, "Web Application Service", "", "", 0,
                               {node(301, "SharePoint - 80", "SP1", "C:\\web\\80", 3),
                                node(303, "SharePoint - 8080", "SP1", "C:\\web\\8080", 4),
                                node(302, "Elsewhere", "SP2", "C:\\absent", 5)})})));
  }
  // Order counts, since whole vectors are compared: the Office site comes first, then the web
  // applications in farm file order. The IIS root has no id to list, and site 5 is missing because
  // its node names SP2.
  const std::vector<std::string> expected_sites{"/LM/W3SVC/7", "/LM/W3SVC/3", "/LM/W3SVC/4"};
};

// Counts the discoveries the copy asks for.
struct moss_counting_factory {
  // Shared, because the factory lambda takes its own reference: the count stays valid however long
  // the manager keeps the lambda. Atomic, so a discovery on another thread could be counted as
  // well.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  moss_farm_info_manager_c::discoverer_factory_t make() {
    auto n = runs;
    return [n] {
      ++*n;
      return std::unique_ptr<apps_discovery_c>(new moss_discovery_c);
    };
  }
};

TEST_F(moss_farm_info, sites_of_the_copy_browsed_when_asked_only) {
  two_sites();
  moss_counting_factory count;
  moss_farm_info_manager_c farm(count.make());
  // The marker shows that a refused query leaves the caller's vector alone, where an empty vector
  // could not tell that from a cleared one.
  std::vector<std::string> sites{"untouched"};
  EXPECT_FALSE(farm.query_sites(sites, false));
  EXPECT_EQ(*count.runs, 0);
  EXPECT_EQ(sites, std::vector<std::string>{"untouched"});
  // With no copy yet, true makes the query run one discovery itself; the count goes from 0 to 1.
  ASSERT_TRUE(farm.query_sites(sites, true));
  EXPECT_EQ(*count.runs, 1);
  EXPECT_EQ(sites, expected_sites);
  // The copy answers from then on; a browse that fails keeps it.
  write("spfarm/farm.xml", "not a farm");
  EXPECT_TRUE(farm.browse_farm_info());  // a tree with its error node replaces the copy
  ASSERT_TRUE(farm.query_sites(sites, true));
  // The second run is the explicit browse. The query after it found a copy and added none,
  // although it was allowed to browse.
  EXPECT_EQ(*count.runs, 2);
  // A successful query replaces the vector's contents, so the three earlier sites are gone even
  // though the new tree has none.
  EXPECT_TRUE(sites.empty());
  // A factory that yields a null discoverer makes the browse fail, and a query that may browse
  // fails with it.
  moss_farm_info_manager_c failing([] { return std::unique_ptr<apps_discovery_c>(); });
  EXPECT_FALSE(failing.browse_farm_info());
  EXPECT_FALSE(failing.query_sites(sites, true));
}

TEST_F(moss_farm_info, a_stalled_browse_holds_no_lock_and_queries_see_whole_trees) {
  two_sites();
  moss_farm_info_manager_c farm;
  // This browse comes before the hook is set, so there is a copy to ask for while the next one is
  // held.
  ASSERT_TRUE(farm.browse_farm_info());
  ha_test::gate_c gate;
  std::atomic<bool> stall{true};
  // The exchange returns true just once, so the first of the browser's three runs waits at the
  // gate and the later ones pass. The hook refers to locals of this test and must be cleared
  // before they go.
  spfarm::set_browse_hook([&] {
    if (stall.exchange(false)) gate.wait();
  });
  std::thread browser([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(farm.browse_farm_info());
  });
  // Without this wait the query below could run before the browse has reached the hook, and would
  // prove nothing about locking.
  ASSERT_TRUE(gate.wait_held());
  // The browse is held inside the farm link: the copy still answers.
  std::vector<std::string> sites;
  ASSERT_TRUE(farm.query_sites(sites, false));
  EXPECT_EQ(sites, expected_sites);
  gate.open();
  // These queries overlap the remaining browses. The farm file does not change, so each new copy
  // lists the same sites, and a half-built tree would show up as a different list.
  std::thread querier([&] {
    for (int i = 0; i < 50; ++i) {
      std::vector<std::string> seen;
      ASSERT_TRUE(farm.query_sites(seen, false));
      ASSERT_EQ(seen, expected_sites);
    }
  });
  browser.join();
  querier.join();
  spfarm::set_browse_hook(nullptr);
}

// Root attributes as the discoverer writes them.
std::unique_ptr<xml_tree_c> moss_root(const std::vector<std::pair<const char*, const char*>>& attrs) {
  auto t = std::make_unique<xml_tree_c>();
  auto* root = new xml_item_c("data");
  root->set_attribute("type", "db_root");
  for (const auto& [n, v] : attrs) root->set_attribute(n, v);
  // With a null parent the item becomes the tree's root, which the tests then read through root().
  t->add_child(root, nullptr, true);
  return t;
}

TEST_F(moss_farm_info, queries_of_a_sharepoint_tree) {
  std::vector<std::string> list{"kept"};
  auto wfe = moss_root({{"server_role", "wfe_role"}, {"db_inst_list", "SP1\\A"}, {"server_type", "WFE"},
                        {"distributed", "false"}, {"config_db_inst", "SP1\\A"}});
  // The role decides, not the attribute: db_inst_list is filled, but without db_role the query
  // returns false and leaves the list as it was.
  EXPECT_FALSE(moss_discovery_c::get_db_instance_list(wfe->root(), &list));
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  EXPECT_TRUE(moss_discovery_c::is_all_in_one_farm(wfe->root()));
  EXPECT_TRUE(moss_discovery_c::is_config_db_available(wfe->root()));  // no db_role here
  xml_tree_c out;
  out.add_child(new xml_item_c("before"), nullptr, true);
  EXPECT_FALSE(moss_discovery_c::build_sql_instance_tree(wfe->root(), out));
  EXPECT_STREQ(out.root()->name(), "before");

  // Roles are joined by a bar. With db_role among them the query succeeds even without a
  // db_inst_list, and the list stays empty.
  auto no_list = moss_root({{"server_role", "sps_role|db_role"}});
  list.clear();
  EXPECT_TRUE(moss_discovery_c::get_db_instance_list(no_list->root(), &list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(moss_discovery_c::is_config_db_available(no_list->root()));  // no configuration instance

  auto single = moss_root({{"server_type", "singleserver"}, {"distributed", "False"}});
  EXPECT_TRUE(moss_discovery_c::is_single_server(single->root()));
  EXPECT_FALSE(moss_discovery_c::is_all_in_one_farm(single->root()));
  EXPECT_FALSE(moss_discovery_c::is_single_server(nullptr));

  // The configuration database on another server, or on a local instance
  // that runs, starts or is stopped.
  local_instance("RUNS", {});
  local_instance("STARTS", {}, plat::scm::SERVICE_START_PENDING);
  const struct {
    const char* config;
    bool available;
  } cases[] = {{"SQL2", true}, {"sp1\\runs", true}, {"SP1\\STARTS", false}, {"SP1\\GONE", false}};
  // SQL2 is not this host, so no local service is checked. "sp1\runs" matches despite its case.
  // STARTS is still pending, and GONE has no service at all although the list names it.
  for (const auto& c : cases) {
    auto t = moss_root({{"server_role", "db_role"}, {"db_inst_list", "SP1\\RUNS|SP1\\STARTS|SP1\\GONE"},
                        {"config_db_inst", c.config}});
    EXPECT_EQ(moss_discovery_c::is_config_db_available(t->root()), c.available) << c.config;
  }
}

TEST_F(moss_farm_info, the_sql_server_form_of_a_sharepoint_tree) {
  auto t = parse(
      "<?xml version=\"1.0\"?><data type=\"db_root\" name=\"x\" server_role=\"db_role\" db_inst_list=\"SP1\\A||SP1\\B\">"
      "<data type=\"sp_common\" name=\"g\">"
      "<data type=\"database\" name=\"c (SP1\\A)\" db_name=\"c\" inst_name=\"sp1\\a\" checked=\"True\">"
      "<data type=\"tbs\" name=\"Data Files\"/></data>"
      "<data type=\"database\" name=\"remote\" host_server=\"SQL2\"/>"
      "<data type=\"database\" name=\"d\" db_name=\"d\" inst_name=\"SP1\\B\"/></data>"
      "<data type=\"db_include_new_sql_dbs\" name=\"NEW_SQL\" visible=\"False\"><data name=\"child\"/></data>"
      "<data type=\"db_include_new_sql_dbs\" name=\"second\"/></data>");
  xml_tree_c out;
  // The doubled bar in the list yields no empty instance. Database "c" lands under SP1\A although
  // its inst_name is in lower case, takes its db_name as name and loses its child. The database
  // with only a host_server is dropped, and of the two db_include_new_sql_dbs nodes the first
  // stays, without its child.
  ASSERT_TRUE(moss_discovery_c::build_sql_instance_tree(t->root(), out));
  utl_stream_c text;
  out.save_to_stream(text, false);
  EXPECT_STREQ(text.c_str(),
               "<data type=\"db_root\" name=\"SQL Server Instances\">\n"
               "\t<data name=\"SP1\\A\" type=\"dbinstance\">\n"
               "\t\t<data type=\"database\" name=\"c\" db_name=\"c\" inst_name=\"sp1\\a\" checked=\"True\"/>\n"
               "\t</data>\n"
               "\t<data name=\"SP1\\B\" type=\"dbinstance\">\n"
               "\t\t<data type=\"database\" name=\"d\" db_name=\"d\" inst_name=\"SP1\\B\"/>\n"
               "\t</data>\n"
               "\t<data type=\"db_include_new_sql_dbs\" name=\"NEW_SQL\" visible=\"False\"/>\n"
               "</data>\n");
}

}  // namespace

// The IIS sites a tree protects, or every site of the host, brought up with
// the IIS services and down before them, and the SharePoint farm's sites, on
// the metabase stand-in and the service manager's stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application_discovery/apps_discovery.h"
#include "application_discovery/moss_farm_info.h"
#include "db_service_world.h"
#include "iis/metabase.h"
#include "pausing_clock.h"
#include "sharepoint_iis/sql_client_alias.h"
#include "platform/clock.h"
#include "platform/host_root.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_item.h"
#include "utl/xml_tree.h"

namespace {

using svm = db_service_mng_c;
using lines_t = std::vector<std::string>;

// The farm copy's discovery: a tree naming the portals' sites.
class portals_c : public apps_discovery_c {
 public:
  explicit portals_c(std::string tree) : _tree(std::move(tree)) {}
  // The request arguments go unused: whatever is asked, the caller gets the tree given at
  // construction and a success result, so a test controls exactly which portals a browse finds.
  bool fetch_db_info(const char*, const char*, const char*, const char*, int32_t, bool, bool,
                     utl_stream_c& out) override {
    out << _tree.c_str();
    return true;
  }

 private:
  std::string _tree;
};

// IIS 6 sites: shop (1), old (2) and api (3), all stopped.
class db_service_sites : public db_service_world {
 protected:
  // The base world goes up first and, in TearDown, comes down last; the clock scope lives inside
  // it.
  void SetUp() override {
    db_service_world::SetUp();
    _clock_installed = std::make_unique<plat::clock_scope_c>(_clock);
    // An output file stream does not create missing directories, so this one must exist before
    // faults() writes its file there.
    plat::make_dirs(plat::host_path("iis"));
    reg_dword("SOFTWARE\\Microsoft\\InetStp", "MajorVersion", 6);
    reg_dword("SOFTWARE\\Microsoft\\InetStp", "MinorVersion", 0);
    // In ServerState "4" is a stopped site and "2" a started one; the tests compare these strings
    // directly.
    sites_in_state("4");
    // Both services are installed without being started, so a test that needs them running either
    // starts them itself or shows that the code under test does.
    install({{"IISADMIN", demand}, {"W3SVC", demand}});
  }
  void TearDown() override {
    _clock_installed.reset();
    db_service_world::TearDown();
  }
  // Builds the nodes in a new metabase object without loading the saved one, then saves it. Tests
  // call this again before a step to undo what an earlier step did to the sites. A failed
  // assertion in here leaves only this helper, not the test that called it.
  static void sites_in_state(const char* state) {
    iis::metabase_c mb;
    for (const iis::node_s& n : std::vector<iis::node_s>{
             {"/LM/W3SVC", "IIsWebService", {}},
             {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "shop"}, {"ServerState", state}}},
             {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "old"}, {"ServerState", state}}},
             {"/LM/W3SVC/3", "IIsWebServer", {{"ServerComment", "api"}, {"ServerState", state}}}})
      ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  static std::string key(const char* site, const char* name) {
    iis::metabase_c mb;
    EXPECT_TRUE(mb.load(nullptr));
    const iis::node_s* n = mb.find(site);
    if (!n) return "<none>";
    auto it = n->keys.find(name);
    return it == n->keys.end() ? "<unset>" : it->second;
  }
  // The order is sites 1, 2, 3, so index 1 is site 2 ("old") and index 2 is site 3 ("api").
  static lines_t states() { return {key("/LM/W3SVC/1", "ServerState"), key("/LM/W3SVC/2", "ServerState"),
                                    key("/LM/W3SVC/3", "ServerState")}; }
  // Opening the stream truncates the file, so each call replaces the earlier faults instead of
  // adding to them, and an empty string clears them. A line gives the operation, the metabase path
  // and the error code to fail with.
  static void faults(const std::string& lines) { std::ofstream(plat::host_path("iis/faults")) << lines; }
  // first() also positions the list, so it has to succeed before the current name is read; an
  // empty list gives an empty string.
  static std::string first(ptr_string_list_c& l) { return l.first() ? l.get_current_name() : ""; }

  // Declared before the scope that refers to it: members are destroyed in reverse order, so the
  // clock outlives its installation.
  pausing_clock_c _clock;
  std::unique_ptr<plat::clock_scope_c> _clock_installed;
};

}  // namespace

// The tree's selected sites (with include-new, the ones it does not know);
// the IIS services first when starting; a failure at a site ends the walk.
TEST_F(db_service_sites, iis_sites_the_tree_protects) {
  const std::string shop = "<data type=\"database\" name=\"shop\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\"/>";
  const std::string old_off = "<data type=\"database\" name=\"old\" iis_site_id=\"/LM/W3SVC/2\" bs=\"1\" checked=\"False\"/>";
  // No tree here names site 3, so it counts as new. Its outcome depends only on this item: present
  // and unchecked it leaves the site alone, absent it lets the site be included.
  const std::string new_off = "<data type=\"db_include_new_sql_dbs\" name=\"N\" checked=\"False\"/>";
  const struct {
    const char* label;
    std::string items;
    bool start;
    const char* before;
    // For example, starting from "4" with shop and the unchecked old but without the new-sites
    // item gives "2", "4", "2": site 1 is selected, site 2 is known but unchecked, and site 3 is
    // unknown to the tree and therefore included.
    lines_t after;
  } cases[] = {
      {"start, new sites left", shop + old_off + new_off, true, "4", {"2", "4", "4"}},
      {"start, new sites included", shop + old_off, true, "4", {"2", "4", "2"}},
      {"stop, new sites left", shop + old_off + new_off, false, "2", {"4", "2", "2"}},
      {"stop, new sites included", shop + old_off, false, "2", {"4", "2", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The state before is the opposite of what the case asks for, so a site that was handled can
    // be told from one left alone.
    sites_in_state(c.before);
    db_conf_c tree;
    ASSERT_TRUE(load(tree, ("<data type=\"db_root\" name=\"IIS\">" + c.items + "</data>").c_str()));
    svm m;
    ptr_string_list_c messages;
    EXPECT_TRUE(m._start_stop_iis_sites(&tree, "", messages, c.start)) << first(messages);
    EXPECT_EQ(states(), c.after);
    EXPECT_EQ(messages.num(), 0u);
  }
  // One reading for all four cases: the first start brings the services up, the second finds them
  // running, and the two stops touch sites only.
  EXPECT_EQ(journal(), (lines_t{"start IISADMIN", "start W3SVC"}));

  db_conf_c tree;
  ASSERT_TRUE(load(tree, ("<data type=\"db_root\" name=\"IIS\">" + shop + "</data>").c_str()));
  // The IIS services do not start: false before any site.
  sites_in_state("4");
  plat::scm::service_status_s st;
  // The cases above left W3SVC running; it has to be down, or no start would be attempted and the
  // scripted failure would not show.
  ASSERT_TRUE(plat::scm::control_service("W3SVC", plat::scm::SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(plat::scm::set_start_script("W3SVC", {0, 1053}));
  svm m;
  ptr_string_list_c refused;
  EXPECT_FALSE(m._start_stop_iis_sites(&tree, "", refused, true));
  EXPECT_NE(first(refused).find("W3SVC"), std::string::npos) << first(refused);
  EXPECT_EQ(states(), (lines_t{"4", "4", "4"}));
  // A site that does not start.
  ASSERT_TRUE(plat::scm::set_start_script("W3SVC", {0, 0}));
  // The service can start again by now, so the failure can come only from the site.
  faults("Invoke:Start /LM/W3SVC/1 80004005\n");
  ptr_string_list_c failed;
  EXPECT_FALSE(m._start_stop_iis_sites(&tree, "", failed, true));
  // rfind with position 0 is a prefix test: only the first 12 characters of the message text are
  // compared, and the site's name is looked for separately.
  EXPECT_EQ(first(failed).rfind(std::string(message_c("SF00163").text()).substr(0, 12), 0), 0u) << first(failed);
  EXPECT_NE(first(failed).find("shop"), std::string::npos);
}

// Without a "database" item every site of the host, and true even when that
// fails; the IIS stop with its administration service running stops the
// sites, then the services in reverse.
TEST_F(db_service_sites, every_site_of_the_host) {
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"db_root\" name=\"IIS\"><data type=\"dbinstance\" name=\"IIS\"/></data>"));
  svm m;
  ptr_string_list_c messages;
  EXPECT_TRUE(m._start_stop_iis_sites(&tree, "", messages, true));
  EXPECT_EQ(states(), (lines_t{"2", "2", "2"}));
  // Only site 2 refuses to stop. The call with no tree still returns true and adds no message,
  // although that site stays at "2".
  faults("Invoke:Stop /LM/W3SVC/2 80004005\n");
  EXPECT_TRUE(m._start_stop_iis_sites(nullptr, "", messages, false));
  EXPECT_EQ(states()[1], "2");
  EXPECT_EQ(messages.num(), 0u);
  faults("");

  ASSERT_TRUE(plat::scm::start_service("IISADMIN", {}));
  ASSERT_TRUE(plat::scm::start_service("W3SVC", {}));
  sites_in_state("2");
  // Reading the journal also empties it; this drops the two starts above so that the later
  // comparison sees the stops alone.
  journal();
  ptr_string_list_c list;
  utl_stream_c err;
  EXPECT_TRUE(m.stop_services(svm::app_iis, nullptr, *list_of(list, {{"IISADMIN", 5}, {"W3SVC", 2}}), "", err));
  EXPECT_EQ(states(), (lines_t{"4", "4", "4"}));
  EXPECT_EQ(journal(), (lines_t{"stop W3SVC", "stop IISADMIN"}));
  // The sites do not stop: false, no service stopped.
  ASSERT_TRUE(plat::scm::start_service("IISADMIN", {}));
  sites_in_state("2");
  // With a database item in the tree a site's failure counts, unlike the walk over the whole host,
  // so the same kind of fault now has to stop the step.
  db_conf_c shop;
  ASSERT_TRUE(load(shop, "<data type=\"db_root\" name=\"IIS\"><data type=\"database\" name=\"shop\" "
                         "iis_site_id=\"/LM/W3SVC/1\" bs=\"1\"/></data>"));
  faults("Invoke:Stop /LM/W3SVC/1 80004005\n");
  journal();
  utl_stream_c stop_err;
  EXPECT_FALSE(m.stop_services(svm::app_iis, &shop, list, "", stop_err));
  // The stream's text pointer may be null when nothing was written, and a std::string must not be
  // built from null.
  EXPECT_NE(std::string(stop_err.c_str() ? stop_err.c_str() : "").find("shop"), std::string::npos);
  EXPECT_TRUE(journal().empty());
}

// The farm's sites: stopped ones set to start by themselves; no farm copy: true.
TEST_F(db_service_sites, sharepoint_sites_of_the_farm) {
  svm m;
  ptr_string_list_c messages;
  // The manager has no farm information at all yet, so this stop succeeds and leaves the started
  // sites as they are.
  sites_in_state("2");
  EXPECT_TRUE(m._start_stop_sharepoint_sites(messages, false));
  EXPECT_EQ(states(), (lines_t{"2", "2", "2"}));
  moss_farm_info_manager_c farm([] {
    // The portal with the empty instance_id sits between the two real ones: it must be passed over
    // without ending the walk, or site 3 would not be reached.
    return std::unique_ptr<apps_discovery_c>(new portals_c(
        "<?xml version=\"1.0\"?><sp_farm><data type=\"sp_portal\" instance_id=\"/LM/W3SVC/1\"/><data type=\"sp_portal\" instance_id=\"\"/>"
        "<data type=\"sp_portal\" instance_id=\"/LM/W3SVC/3\"/></sp_farm>"));
  });
  m.set_farm_info(&farm);
  // Stopping asks no discovery: without a copy nothing is touched.
  EXPECT_TRUE(m._start_stop_sharepoint_sites(messages, false));
  EXPECT_EQ(states(), (lines_t{"2", "2", "2"}));
  // The sites are already started, so what matters here is the browse: it leaves the farm copy
  // that the next stop depends on.
  EXPECT_TRUE(m._start_stop_sharepoint_sites(messages, true));  // browses
  EXPECT_TRUE(m._start_stop_sharepoint_sites(messages, false));
  EXPECT_EQ(states(), (lines_t{"4", "2", "4"}));
  EXPECT_EQ(key("/LM/W3SVC/1", "ServerAutoStart"), "1");
  EXPECT_EQ(key("/LM/W3SVC/3", "ServerAutoStart"), "1");
  // Site 2 is in no portal, so neither its state nor its automatic start is touched.
  EXPECT_EQ(key("/LM/W3SVC/2", "ServerAutoStart"), "<unset>");
  EXPECT_TRUE(m._start_stop_sharepoint_sites(messages, true));
  EXPECT_EQ(states(), (lines_t{"2", "2", "2"}));
  EXPECT_EQ(messages.num(), 0u);

  // This fails the saving of site 1's properties rather than the stop itself, and that alone makes
  // the whole call fail.
  faults("SetInfo /LM/W3SVC/1 80004005\n");
  EXPECT_FALSE(m._start_stop_sharepoint_sites(messages, false));
  EXPECT_NE(first(messages).find("/LM/W3SVC/1"), std::string::npos);
  EXPECT_EQ(states()[2], "2");  // the walk ended at the first site
  faults("Invoke:Start /LM/W3SVC/1 80004005\n");
  // A separate list, because the earlier one already holds the message of the failed stop and
  // would spoil the count.
  ptr_string_list_c start_failed;
  EXPECT_FALSE(m._start_stop_sharepoint_sites(start_failed, true));
  EXPECT_EQ(start_failed.num(), 1u);
}

// SharePoint and CRM stop their sites (CRM its SQL client aliases too)
// before their services; a site that does not stop keeps every service.
TEST_F(db_service_sites, sharepoint_and_crm_stop_their_sites_first) {
  // The third field has the services running from the outset, which the checks after a refused
  // stop rely on; the start test further down leaves it out.
  install({{"SPTimerV4", auto_start, true}, {"MSCRMAsyncService", auto_start, true}});
  moss_farm_info_manager_c farm([] {
    return std::unique_ptr<apps_discovery_c>(
        new portals_c("<?xml version=\"1.0\"?><sp_farm><data type=\"sp_portal\" instance_id=\"/LM/W3SVC/3\"/></sp_farm>"));
  });
  std::vector<std::string> browsed;
  // Stopping does not browse, so the copy has to be filled beforehand; otherwise the SharePoint
  // case would find no site to stop and the refusal would not occur.
  ASSERT_TRUE(farm.query_sites(browsed, true));
  svm m;
  m.set_farm_info(&farm);
  db_conf_c sp;
  ASSERT_TRUE(load(sp, "<data type=\"sp_farm\" name=\"farm\" server_role=\"wfe_role\"/>"));
  db_conf_c crm;
  // The CRM's web site item carries the metabase path in its name, and the database server item is
  // what the SQL client alias is made for.
  ASSERT_TRUE(load(crm, "<data type=\"crm_root\" name=\"CRM\"><data type=\"crm_web_site\" name=\"/LM/W3SVC/1\"/>"
                        "<data type=\"dbinstance\" name=\"SQL01\\CRM\"/></data>"));
  const struct {
    const char* label;
    int32_t type;
    db_conf_c* tree;
    const char* service;
    const char* site;
  } cases[] = {
      {"SharePoint", svm::app_sharepoint, &sp, "SPTimerV4", "/LM/W3SVC/3"},
      {"CRM", svm::app_crm, &crm, "MSCRMAsyncService", "/LM/W3SVC/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ptr_string_list_c created;
    // Made from the CRM tree in both cases, so that the SharePoint case can show the alias
    // surviving and the CRM case can show it removed.
    ASSERT_TRUE(m._start_stop_crm_db_alias(&crm, created, true));
    ptr_string_list_c list;
    list_of(list, {{c.service, 2}});
    sites_in_state("2");
    faults(std::string("Invoke:Stop ") + c.site + " 80004005\n");
    journal();
    utl_stream_c refused;
    EXPECT_FALSE(m.stop_services(c.type, c.tree, list, "", refused));
    EXPECT_NE(std::string(refused.c_str() ? refused.c_str() : "").find(c.site), std::string::npos);
    // An empty journal shows that no service stop was even issued, which the running state checked
    // next could not prove alone.
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(state_of(c.service), plat::scm::SERVICE_RUNNING);

    // The same call with the same list now succeeds once the fault is gone: a refused stop leaves
    // nothing behind that blocks a second try.
    faults("");
    utl_stream_c err;
    EXPECT_TRUE(m.stop_services(c.type, c.tree, list, "", err)) << err.c_str();
    EXPECT_EQ(key(c.site, "ServerState"), "4");
    // Site 2 belongs to neither application and has to stay started in both cases.
    EXPECT_EQ(key("/LM/W3SVC/2", "ServerState"), "2");
    EXPECT_EQ(journal(), lines_t{std::string("stop ") + c.service});
    std::vector<sql_client_alias_s> left;
    read_sql_client_aliases(left);
    // The alias made at the top of the pass is gone after the CRM stop (0) and still there after
    // the SharePoint stop (1).
    EXPECT_EQ(left.size(), c.type == svm::app_crm ? 0u : 1u);
  }
}

// The start with data of IIS: the listed services, then the sites the tree
// protects; a site that does not start fails the step after its text.
TEST_F(db_service_sites, iis_start_with_data) {
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"db_root\" name=\"IIS\">"
                         "<data type=\"database\" name=\"shop\" iis_site_id=\"/LM/W3SVC/1\" bs=\"1\"/>"
                         "<data type=\"database\" name=\"old\" iis_site_id=\"/LM/W3SVC/2\" bs=\"1\" checked=\"False\"/>"
                         "<data type=\"db_include_new_sql_dbs\" name=\"N\" checked=\"False\"/></data>"));
  svm m;
  ptr_string_list_c services, messages;
  // Only IISADMIN is listed, yet the journal below also has W3SVC: the step that starts the sites
  // brings up the IIS services it needs.
  list_of(services, {{"IISADMIN", 3}});
  EXPECT_TRUE(m.start_srv_mount_dbs(svm::app_iis, &tree, services, "", messages, false)) << first(messages);
  // Only shop is started: old is unchecked, and the unchecked new-sites item keeps out api, which
  // the tree does not name.
  EXPECT_EQ(states(), (lines_t{"2", "4", "4"}));
  EXPECT_EQ(journal(), (lines_t{"start IISADMIN", "start W3SVC"}));
  // The sites are put back to stopped, so the second run has to start shop again and meets the
  // fault.
  sites_in_state("4");
  faults("Invoke:Start /LM/W3SVC/1 80004005\n");
  ptr_string_list_c failed;
  EXPECT_FALSE(m.start_srv_mount_dbs(svm::app_iis, &tree, services, "", failed, false));
  EXPECT_NE(first(failed).find("shop"), std::string::npos) << first(failed);
}

// The start with data of SharePoint and CRM: the service, then the farm's or
// the CRM's sites, and the CRM's SQL client alias of its database server.
TEST_F(db_service_sites, sharepoint_and_crm_start_with_data) {
  install({{"SPTimerV4", auto_start}, {"MSCRMAsyncService", auto_start}});
  moss_farm_info_manager_c farm([] {
    return std::unique_ptr<apps_discovery_c>(
        new portals_c("<?xml version=\"1.0\"?><sp_farm><data type=\"sp_portal\" instance_id=\"/LM/W3SVC/3\"/></sp_farm>"));
  });
  std::vector<std::string> browsed;
  // Fills the farm copy before the step runs, so the sites to start are already known.
  ASSERT_TRUE(farm.query_sites(browsed, true));
  svm m;
  m.set_farm_info(&farm);
  db_conf_c sp;
  ASSERT_TRUE(load(sp, "<data type=\"sp_farm\" name=\"farm\" server_role=\"wfe_role\"/>"));
  db_conf_c crm;
  ASSERT_TRUE(load(crm, "<data type=\"crm_root\" name=\"CRM\"><data type=\"crm_web_site\" name=\"/LM/W3SVC/1\"/>"
                        "<data type=\"dbinstance\" name=\"SQL01\\CRM\"/></data>"));
  const struct {
    const char* label;
    int32_t type;
    db_conf_c* tree;
    const char* service;
    const char* site;
    size_t aliases;
  } cases[] = {
      {"SharePoint", svm::app_sharepoint, &sp, "SPTimerV4", "/LM/W3SVC/3", 0},
      {"CRM", svm::app_crm, &crm, "MSCRMAsyncService", "/LM/W3SVC/1", 1},
  };
  // The order of the cases matters: SharePoint expects no alias, which holds only while the CRM
  // case has not yet created one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sites_in_state("4");
    journal();
    ptr_string_list_c list, messages;
    list_of(list, {{c.service, 2}});
    EXPECT_TRUE(m.start_srv_mount_dbs(c.type, c.tree, list, "", messages, false)) << first(messages);
    EXPECT_EQ(state_of(c.service), plat::scm::SERVICE_RUNNING);
    EXPECT_EQ(key(c.site, "ServerState"), "2");
    // Site 2 is in neither tree nor farm and must stay stopped, which shows that the start does
    // not fall back to every site of the host.
    EXPECT_EQ(key("/LM/W3SVC/2", "ServerState"), "4");
    std::vector<sql_client_alias_s> aliases;
    read_sql_client_aliases(aliases);
    EXPECT_EQ(aliases.size(), c.aliases);
  }
}

// The replica's post-start step of IIS starts the tree's sites only when the
// scenario runs assured recovery.
TEST_F(db_service_sites, iis_post_start_only_with_assured_recovery) {
  scenario_conf_env_s env;
  // The scenario code gets its index tables through this environment; the scope is declared after
  // it and so ends before it goes away.
  env.index_tables = &builtin_vkf_index_tables();
  scenario_conf_env_scope_c scope(env);
  // Both passes build the same scenario and differ only in the AssuredRecovery value, so a
  // difference in the sites can come from nothing else.
  for (const bool assured : {false, true}) {
    SCOPED_TRACE(assured ? "assured recovery" : "none");
    const std::string text = std::string("<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
                                         "<data label=\"AssuredRecovery\" val=\"") +
                             (assured ? "True" : "False") + "\" type=\"Bool\"/></object>";
    auto* doc = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(doc->load_from_text(text.c_str())) << text;
    scenario_conf_c s(doc);
    s.set_header(1, VKF_PRODUCT_HA, VKF_APP_IIS, false);
    // The protected tree is parsed on its own first, then copied into the scenario through
    // set_generic_object, after the External object has been added under the root.
    xml_tree_ct<xml_item_c> t;
    ASSERT_TRUE(t.load_from_str("<data type=\"db_root\" name=\"IIS\"><data type=\"database\" name=\"shop\" "
                                "iis_site_id=\"/LM/W3SVC/1\" bs=\"1\"/><data type=\"db_include_new_sql_dbs\" "
                                "name=\"N\" checked=\"False\"/></data>",
                                false, true));
    db_conf_c object;
    ASSERT_TRUE(object.load_from_item(t.root()));
    auto* external = new vkf_item_c("object");
    external->set_attribute("label", "External");
    external->set_attribute("id", "6000");
    external->set_attribute("external", "True");
    ASSERT_TRUE(s.tree()->add_child(external, s.tree()->root(), true));
    ASSERT_TRUE(s.set_generic_object(&object));
    sites_in_state("4");
    svm m;
    ptr_string_list_c messages;
    // The step succeeds either way; without assured recovery it does nothing to the sites, so only
    // their states tell the two passes apart.
    EXPECT_TRUE(m.post_db_start_on_repl(s, 2, messages)) << first(messages);
    // With assured recovery only site 1 moves to "2": site 2 is not in the tree, nor is site 3,
    // and the unchecked new-sites item keeps both out.
    const lines_t expected = assured ? lines_t{"2", "4", "4"} : lines_t{"4", "4", "4"};
    EXPECT_EQ(states(), expected);
  }
}

// The browse manager over the farm link library on a SharePoint host: the
// farm's servers and tree, the COM+ application made ready, repaired and
// shut down, and the one walk of the farm on its own thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_process.h"
#include "management_logon.h"
#include "sqlsim_odbc/catalogue.h"
#include "test_kdc.h"
#include "ticket_logon.h"
#include "transport/z_connect_data.h"
#include "transport_pool_release.h"
#include "utl/xml_tree.h"
#include "wait_for.h"
#include "mtk/mix.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "platform/utf.h"
#include "reg_value_fixture.h"
#include "sharepoint_iis/sps_com_plus.h"
#include "sharepoint_iis/sps_support.h"
#include "sps_component.h"
#include "spfarm/spfarm.h"
#include "trace_capture_scope.h"

namespace {

const char* const spb_key = "SOFTWARE\\Microsoft\\Shared Tools\\Web Server Extensions\\";

void spb_write(const std::string& rel, const std::string& text) {
  const std::string path = plat::host_path(rel);
  plat::make_dirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

std::string spb_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string spb_read(const std::string& rel) {
  std::ifstream in(plat::host_path(rel), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t spb_count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void spb_reg(const std::string& key, const std::string& name, const std::string& value) {
  const std::u16string k = plat::utf8_to_utf16(key), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
  ASSERT_TRUE(ha_test::reg_put(k.c_str(), n.c_str(), plat::REG_SZ, v.c_str(), uint32_t(2 * (v.size() + 1))));
}

// web01 in two entries, a database server, and a tree of seven nodes below the top.
spfarm::farm_s spb_farm(const std::string& id) {
  spfarm::farm_s f;
  f.id = id;
  f.version[0] = 14;
  f.admin = "corp\\farmadmin";
  f.admin_password = "farm-secret";
  f.services = {{"web01", 0x2}, {"WEB01.corp", 0x10}, {"sql1", 0x1}};
  f.root.type = 1;
  f.root.key = "K";
  f.root.name = "Farm";
  spfarm::node_s web{202, "W", "Web", "", "", "", 0, false, {}};
  web.children = {{301, "S1", "Site 1", "", "web01", "C:\\inetpub\\s1", 3, false, {}},
                  {201, "D1", "Content", "", "SQL1\\INST", "", 0, false, {}}};
  spfarm::node_s search{205, "Q", "Search", "", "SQL1\\INST", "C:\\idx", 0, false, {}};
  search.children = {{206, "QD", "Search DB", "", "SQL1", "", 0, false, {}}};
  f.root.children = {web, search, {402, "X", "Other", "", "", "", 0, false, {}}};
  return f;
}

class sps_browse : public ::testing::Test {
 protected:
  void SetUp() override {
    ha_test::place_sps_component();
    plat::domain_config_s c;
    c.computer = "WEB01";
    c.dns_host = "web01";
    ASSERT_TRUE(plat::set_domain_config(c));
    sharepoint("14.0", "{farm-1}");
    spb_write("spfarm/farm.xml", spfarm::farm_text(spb_farm("{farm-1}")));
  }
  void TearDown() override {
    spfarm::set_browse_hook(nullptr);
    sps_browse_manager_c::forget_process_state();
    mix_n::forget_exe_dir();
  }
  static void sharepoint(const std::string& version, const std::string& farm_id, const char* role = "WFE") {
    const std::string key = spb_key + version;
    spb_reg(key, "Location", "C:\\SP");
    spb_reg(key + "\\WSS", "ServerRole", role);
    spb_reg(key + "\\Secure\\ConfigDB", "dsn", "Data Source=SQL1\\INST;Initial Catalog=Cfg");
    spb_reg(key + "\\Secure\\ConfigDB", "Id", farm_id);
    spb_write("drives/C/SP/BIN/stsadm.exe", "x");
  }
  static spfarm::complus_app_s application() {
    spfarm::catalogue_s c;
    EXPECT_TRUE(spfarm::load_catalogue(&c, nullptr));
    return c.apps.empty() ? spfarm::complus_app_s{} : c.apps.front();
  }
  static std::string log() { return spb_read("spfarm/complus.log"); }
};

TEST_F(sps_browse, roles_merge_per_host_and_servers_count_once) {
  sps_browse_manager_c m;
  std::string error;
  ASSERT_TRUE(m.init_manager(error)) << error;
  uint32_t mask = 0;
  EXPECT_TRUE(m.query_server_role("web01", mask));
  EXPECT_EQ(mask, 0x12u);
  uint32_t count = 0;
  EXPECT_TRUE(m.query_farm_server_count(count));
  EXPECT_EQ(count, 2u);
  std::vector<std::string> servers = {"stale"};
  EXPECT_TRUE(m.query_farm_servers(servers));
  EXPECT_EQ(servers, (std::vector<std::string>{"web01", "sql1"}));
  trace_capture_c trace;
  mask = 7;
  EXPECT_FALSE(m.query_server_role("app09", mask));
  EXPECT_EQ(mask, 0u);
  EXPECT_TRUE(trace.holds("can not find the server 'app09' in the farm"));
}

TEST_F(sps_browse, role_names_paths_and_servers) {
  const struct {
    uint32_t mask;
    const char* names;
  } roles[] = {
      {0x31, "Windows SharePoint Services Database|Office SharePoint Server Search"},
      {0x200, ""},
      {0, ""},
  };
  for (const auto& r : roles) {
    std::string names = "stale";
    EXPECT_TRUE(sps_browse_manager_c::get_server_role_names(r.mask, names));
    EXPECT_EQ(names, r.names) << r.mask;
  }
  sps_browse_node_c top;
  top.key = "K";
  top.compute_path();
  sps_browse_node_c child(&top);
  child.key = "C";
  child.compute_path();
  sps_browse_node_c no_path;
  sps_browse_node_c orphan(&no_path);
  orphan.key = "C";
  orphan.compute_path();
  sps_browse_node_c keyless(&top);
  keyless.path = "kept";
  keyless.compute_path();
  EXPECT_EQ(top.path, "K");
  EXPECT_EQ(child.path, "K\\C");
  EXPECT_EQ(orphan.path, "C");
  EXPECT_EQ(keyless.path, "kept");

  EXPECT_TRUE(sps_browse_manager_c::is_same_server("web01.corp.local", "WEB01"));
  EXPECT_FALSE(sps_browse_manager_c::is_same_server("a", ""));
  // Whole names: nothing is cut at a length.
  EXPECT_FALSE(sps_browse_manager_c::is_same_server(std::string(200, 'a') + "x", std::string(200, 'a') + "y"));
  sps_browse_node_c db;
  db.type = 201;
  db.server = "SQL1\\INST";
  sps_browse_node_c search = db;
  search.type = 205;
  EXPECT_TRUE(db.is_on_server("SQL1"));
  EXPECT_FALSE(search.is_on_server("SQL1"));
}

TEST_F(sps_browse, tree_node_by_node_with_paths) {
  sps_browse_manager_c m;
  std::string error;
  ASSERT_TRUE(m.init_manager(error)) << error;
  sps_browse_node_c top;
  ASSERT_TRUE(m.browse_farm(top));
  EXPECT_EQ(top.path, "K");
  sps_browse_list_t level;
  ASSERT_TRUE(m.browse_children(top, level));
  ASSERT_EQ(level.size(), 3u);
  sps_browse_list_t web;
  ASSERT_TRUE(m.browse_children(*level[0], web));
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0]->path, "K\\W\\S1");
  EXPECT_EQ(web[0]->location, "C:\\inetpub\\s1");
  EXPECT_EQ(web[0]->site_id, 3);
  EXPECT_EQ(web[1]->server, "SQL1\\INST");
  EXPECT_TRUE(web[1]->is_database_node());
  sps_browse_node_c stranger;
  stranger.key = "nowhere";
  stranger.compute_path();
  sps_browse_list_t none;
  EXPECT_FALSE(m.browse_children(stranger, none));
}

TEST_F(sps_browse, a_second_init_only_checks_the_farm) {
  sps_browse_manager_c m;
  std::string error;
  ASSERT_TRUE(m.init_manager(error)) << error;
  const std::string after_first = log();
  EXPECT_EQ(spb_count(after_first, "InstallCOMPlusApplication"), 1u);
  EXPECT_TRUE(m.init_manager(error)) << error;
  EXPECT_EQ(log(), after_first);
  // A manager of its own finds the application ready: nothing is installed.
  sps_browse_manager_c other;
  EXPECT_TRUE(other.init_manager(error)) << error;
  EXPECT_EQ(spb_count(log(), "InstallCOMPlusApplication"), 1u);
}

TEST_F(sps_browse, a_changed_farm_shuts_the_application_down_once) {
  {
    sps_browse_manager_c m;
    std::string error;
    ASSERT_TRUE(m.init_manager(error)) << error;
  }
  EXPECT_EQ(sps_browse_manager_c::cached_farm_id(), "{farm-1}");
  sharepoint("14.0", "{farm-2}");
  spb_write("spfarm/farm.xml", spfarm::farm_text(spb_farm("{farm-2}")));
  std::string error;
  {
    sps_browse_manager_c m;
    ASSERT_TRUE(m.init_manager(error)) << error;
  }
  EXPECT_EQ(sps_browse_manager_c::cached_farm_id(), "{farm-2}");
  EXPECT_EQ(spb_count(log(), "ShutdownCOMPlusApplication"), 1u);
  EXPECT_EQ(spb_count(log(), "UninstallCOMPlusApplication"), 0u);
  {
    sps_browse_manager_c m;
    ASSERT_TRUE(m.init_manager(error)) << error;
  }
  EXPECT_EQ(spb_count(log(), "ShutdownCOMPlusApplication"), 1u);
}

TEST_F(sps_browse, a_missing_service_is_repaired_under_local_system) {
  std::string error;
  {
    sps_browse_manager_c m;
    ASSERT_TRUE(m.init_manager(error)) << error;
  }
  ASSERT_TRUE(plat::scm::delete_service(sps_com_plus_n::service));
  sps_browse_manager_c m;
  ASSERT_TRUE(m.init_manager(error)) << error;
  const std::string text = log();
  EXPECT_EQ(spb_count(text, "UninstallCOMPlusApplication"), 1u);
  EXPECT_EQ(spb_count(text, "InstallCOMPlusApplication"), 2u) << text;
  plat::scm::service_config_s svc;
  ASSERT_TRUE(plat::scm::query_service_config(sps_com_plus_n::service, &svc));
  EXPECT_EQ(svc.account, "LOCALSYSTEM");
  uint32_t mask = 0;
  EXPECT_TRUE(m.query_server_role("web01", mask));
}

TEST_F(sps_browse, the_farm_administrator_runs_the_application_on_12_only) {
  const struct {
    const char* version;
    const char* user;
  } cases[] = {{"14.0", ""}, {"12.0", "corp\\farmadmin"}};
  for (const auto& c : cases) {
    const std::string dir = plat::host_root() + "/" + c.version;
    plat::make_dirs(dir);
    plat::set_host_root(dir);
    ha_test::place_sps_component();
    sharepoint(c.version, "{farm-1}");
    spb_write("spfarm/farm.xml", spfarm::farm_text(spb_farm("{farm-1}")));
    {
      sps_browse_manager_c m;
      std::string error;
      ASSERT_TRUE(m.init_manager(error)) << error;
    }
    EXPECT_EQ(application().user, c.user) << c.version;
    EXPECT_EQ(spb_read("spfarm/complus.xml").find("farm-secret"), std::string::npos);
    plat::set_host_root("");
  }
}

// The walk at start answers a later manager's reading requests without a
// connect of its own; what the walk did not reach is asked of the link; a
// change made to the farm, and a changed farm id, drop the walk.
TEST_F(sps_browse, the_walk_at_start_answers_later_managers_until_the_farm_changes) {
  auto connects = [] { return spb_count(spb_read("spfarm/link.log"), "connect"); };
  auto walk = [] {
    ASSERT_TRUE(sps_browse_manager_c::start_prebrowse_sps_farm_data_thread());
    ASSERT_TRUE(sps_browse_manager_c::wait_prebrowse(120000));
    ASSERT_TRUE(sps_browse_manager_c::has_kept_farm_walk());
  };
  spfarm::farm_s f = spb_farm("{farm-1}");
  f.servers = {{"web01", 1}, {"sql1", 0}};
  spb_write("spfarm/farm.xml", spfarm::farm_text(f));
  ASSERT_NO_FATAL_FAILURE(walk());
  const size_t walked = connects();
  EXPECT_EQ(walked, 1u);
  std::string error;
  {
    sps_browse_manager_c m;
    ASSERT_TRUE(m.init_manager(error)) << error;
    EXPECT_TRUE(m.answers_from_walk());
    uint32_t mask = 0;
    EXPECT_TRUE(m.query_server_role("web01", mask));
    EXPECT_EQ(mask, 0x12u);
    EXPECT_FALSE(m.query_server_role("app09", mask));
    std::vector<std::string> servers;
    EXPECT_TRUE(m.query_farm_servers(servers));
    EXPECT_EQ(servers, (std::vector<std::string>{"web01", "sql1"}));
    uint32_t v[4] = {};
    EXPECT_TRUE(m.get_farm_version(v));
    EXPECT_EQ(v[0], 14u);
    int32_t type = -1;
    EXPECT_TRUE(m.query_farm_server_install_type("web01", type));
    EXPECT_EQ(type, 1);
    sps_browse_node_c top;
    ASSERT_TRUE(m.browse_farm(top));
    EXPECT_EQ(top.path, "K");
    sps_browse_list_t level, web;
    ASSERT_TRUE(m.browse_children(top, level));
    ASSERT_EQ(level.size(), 3u);
    ASSERT_TRUE(m.browse_children(*level[0], web));
    ASSERT_EQ(web.size(), 2u);
    EXPECT_EQ(web[0]->path, "K\\W\\S1");
    EXPECT_EQ(web[0]->location, "C:\\inetpub\\s1");
    EXPECT_EQ(web[0]->site_id, 3);
    EXPECT_EQ(web[0]->parent, level[0].get());
    EXPECT_TRUE(web[1]->is_database_node());
    EXPECT_EQ(connects(), walked);
    // A path the walk never reached: the link is readied and asked.
    sps_browse_node_c stranger;
    stranger.key = "nowhere";
    stranger.compute_path();
    sps_browse_list_t none;
    EXPECT_FALSE(m.browse_children(stranger, none));
    EXPECT_EQ(connects(), walked + 1);
    // A change made to the farm: the walk no longer holds, the link answers.
    EXPECT_TRUE(m.change_servername_from_db("sql1", "sql9"));
    EXPECT_FALSE(sps_browse_manager_c::has_kept_farm_walk());
    EXPECT_FALSE(m.answers_from_walk());
    EXPECT_TRUE(m.query_farm_servers(servers));
    EXPECT_EQ(servers, (std::vector<std::string>{"web01", "sql9"}));
  }
  // A change through a manager that asks the link drops a walk kept later too.
  sps_browse_manager_c linked;
  ASSERT_TRUE(linked.init_manager(error)) << error;
  EXPECT_FALSE(linked.answers_from_walk());
  ASSERT_NO_FATAL_FAILURE(walk());
  EXPECT_TRUE(linked.add_replica_url("web01", "REP1"));
  EXPECT_FALSE(sps_browse_manager_c::has_kept_farm_walk());
  ASSERT_NO_FATAL_FAILURE(walk());
  const size_t again = connects();
  sharepoint("14.0", "{farm-2}");
  spb_write("spfarm/farm.xml", spfarm::farm_text(spb_farm("{farm-2}")));
  sps_browse_manager_c m;
  ASSERT_TRUE(m.init_manager(error)) << error;
  EXPECT_FALSE(m.answers_from_walk());
  EXPECT_FALSE(sps_browse_manager_c::has_kept_farm_walk());
  EXPECT_EQ(connects(), again + 1);
}

TEST_F(sps_browse, prebrowse_walks_the_farm_once_and_a_second_start_replaces_it) {
  ASSERT_TRUE(sps_browse_manager_c::start_prebrowse_sps_farm_data_thread());
  ASSERT_TRUE(sps_browse_manager_c::start_prebrowse_sps_farm_data_thread());
  ASSERT_TRUE(sps_browse_manager_c::wait_prebrowse(120000));
  EXPECT_EQ(sps_browse_manager_c::last_prebrowse_node_count(), 6);
  EXPECT_EQ(sps_browse_manager_c::cached_farm_id(), "{farm-1}");
  EXPECT_TRUE(sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread());
  // The walk readied the application: a manager of its own installs nothing.
  const size_t installs = spb_count(log(), "InstallCOMPlusApplication");
  sps_browse_manager_c m;
  std::string error;
  EXPECT_TRUE(m.init_manager(error)) << error;
  EXPECT_EQ(spb_count(log(), "InstallCOMPlusApplication"), installs);
}

// The farm's answers bound the walk: a farm whose top node has no key keeps
// answering the top as its own child (the walk went on until the stack ran
// out); the walk stops without a count and the process goes on.
TEST_F(sps_browse, prebrowse_stops_at_a_farm_tree_without_end) {
  spfarm::farm_s f;
  f.id = "{farm-1}";
  f.version[0] = 14;
  f.services = {{"web01", 0x2}};
  spb_write("spfarm/farm.xml", spfarm::farm_text(f));
  ASSERT_TRUE(sps_browse_manager_c::start_prebrowse_sps_farm_data_thread());
  ASSERT_TRUE(sps_browse_manager_c::wait_prebrowse(120000));
  EXPECT_TRUE(sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread());
  EXPECT_EQ(sps_browse_manager_c::last_prebrowse_node_count(), -1);
  EXPECT_FALSE(sps_browse_manager_c::has_kept_farm_walk());
}

TEST_F(sps_browse, a_stop_while_the_walk_runs_ends_it_after_its_current_call) {
  std::atomic<bool> entered{false};
  spfarm::set_browse_hook([&] {
    entered = true;
    // Held inside the library until the stop is asked.
    while (!sps_browse_manager_c::prebrowse_stop_requested()) std::this_thread::yield();
  });
  ASSERT_TRUE(sps_browse_manager_c::start_prebrowse_sps_farm_data_thread());
  while (!entered) std::this_thread::yield();
  EXPECT_TRUE(sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread());
  EXPECT_EQ(sps_browse_manager_c::last_prebrowse_node_count(), -1);
  EXPECT_TRUE(sps_browse_manager_c::wait_prebrowse(0));
  EXPECT_FALSE(sps_browse_manager_c::has_kept_farm_walk());
}

TEST_F(sps_browse, prebrowse_without_sharepoint_ends_at_once) {
  plat::set_host_root(plat::host_root() + "/none");
  plat::make_dirs(plat::host_root());
  ha_test::place_sps_component();
  ASSERT_TRUE(sps_browse_manager_c::start_prebrowse_sps_farm_data_thread());
  ASSERT_TRUE(sps_browse_manager_c::wait_prebrowse(120000));
  EXPECT_TRUE(sps_browse_manager_c::stop_prebrowse_sps_farm_data_thread());
  struct stat st{};
  EXPECT_NE(::stat(plat::host_path("spfarm/complus.log").c_str(), &st), 0);
  EXPECT_EQ(sps_browse_manager_c::last_prebrowse_node_count(), -1);
  plat::set_host_root("");
}

}  // namespace

namespace {

TEST_F(sps_browse, farm_services_of_this_host_from_the_configuration_data) {
  spfarm::farm_s f = spb_farm("{farm-1}");
  f.configs = {{"WEB01",
                "<spfarmconfigdata><OSearchServiceConfigData Role=\"query\" PerformanceLevel=\"partlyreduced\" "
                "ServiceAccount=\"corp\\search\" ServicePassword=\"s-secret\">"
                "<SSPs><SSP name=\"SSP1\"/><ssp name=\"SSP2\"/><SSP name=\"SSP3\"/></SSPs>"
                "<QueryComponent Name=\"Q1\" AppName=\"App\"/><querycomponent Name=\"skipped\"/>"
                "</OSearchServiceConfigData></spfarmconfigdata>"},
               {"sql1", "<SPFarmConfigData/>"}};
  spb_write("spfarm/farm.xml", spfarm::farm_text(f));
  sps_browse_manager_c m;
  std::string error;
  ASSERT_TRUE(m.init_manager(error)) << error;
  sps_config_c config;
  sps_services_config_s services;
  {
    trace_capture_c trace;
    ASSERT_TRUE(config.query_farm_service(&m, services));
    EXPECT_FALSE(trace.holds("s-secret"));
  }
  EXPECT_EQ(services.role_mark, 0x12);
  EXPECT_EQ(services.osearch.role, 1);
  EXPECT_EQ(services.osearch.perf_level, 3);
  EXPECT_EQ(services.osearch.service_user, "corp\\search");
  EXPECT_EQ(services.osearch.ssps, std::vector<std::string>{"SSP1"});  // the lower-case one stops the walk
  ASSERT_EQ(services.osearch.query_components.size(), 1u);
  EXPECT_EQ(services.osearch.query_components[0].app_name, "App");
  // Help search among the roles without its section: refused, named in the trace.
  f.services.push_back({"web01", 0x8});
  spb_write("spfarm/farm.xml", spfarm::farm_text(f));
  sps_browse_manager_c again;
  ASSERT_TRUE(again.init_manager(error)) << error;
  trace_capture_c trace;
  EXPECT_FALSE(config.query_farm_service(&again, services));
  EXPECT_TRUE(trace.holds("Cannot find Farm config data 'SPSearchServiceConfigData'"));
  EXPECT_FALSE(config.query_farm_service(nullptr, services));
}

}  // namespace

namespace {

TEST_F(sps_browse, configuration_queries_and_the_replica_installer) {
  // The installer's account, given by the user, runs the new service.
  ASSERT_TRUE(sps_com_plus_installer_c::perform_install("corp\\installer", "pw"));
  plat::scm::service_config_s svc;
  ASSERT_TRUE(plat::scm::query_service_config(sps_com_plus_n::service, &svc));
  EXPECT_EQ(svc.account, "corp\\installer");
  EXPECT_EQ(application().user, "corp\\installer");
  sps_config_c config;
  uint32_t mask = 0;
  EXPECT_TRUE(config.query_server_role(&mask));
  EXPECT_EQ(mask, 0x12u);
  EXPECT_FALSE(config.query_server_role(nullptr));
  EXPECT_TRUE(sps_config_c::add_replica_url("web01", "REP1"));
  spfarm::farm_s f;
  ASSERT_TRUE(spfarm::load_farm(&f, nullptr));
  ASSERT_EQ(f.replica_urls.size(), 1u);
  EXPECT_EQ(f.replica_urls[0].replica, "REP1");
  sps_farm_config_s farm;
  farm.farm_user = "corp\\farm2";
  farm.farm_pwd = "pw2";
  EXPECT_TRUE(config.update_sps_com_plus_startup_account(farm));
  EXPECT_EQ(application().user, "corp\\farm2");
}

}  // namespace


namespace {

// The engine on a SharePoint host walks the farm at start; a stop while the
// walk may still run ends the program cleanly (its leak check included).
TEST_F(sps_browse, the_engine_walks_the_farm_at_start_and_stops_cleanly) {
  const std::string root = plat::host_root();
  spb_write("mess.txt", spb_read_file(PROJECT_MESS_TXT));
  ha_test::launch_s launch;
  launch.program = HAENGINE_PATH;
  launch.args = {"-p", std::to_string(ha_test::free_port())};
  launch.root = root;
  ha_test::process_c engine = ha_test::start_engine(launch);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  // The walk at start readies the application.
  EXPECT_TRUE(ha_test::wait_for([] { return log().find("AddUsersForCOMPlusApplication") != std::string::npos; }))
      << engine.output();
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  EXPECT_EQ(application().name, sps_com_plus_n::application);
}

}  // namespace

namespace {

constexpr const char* spb_user_password = "Farm-Walk-Pass-41";

// One request of a logged-on management client; the answer's value tree.
bool spb_ask(z_sender_c& sender, z_command_c& request, z_command_c& answer) {
  return sender.send_command_sync(request, &answer) == zknet_ok;
}

std::string spb_answer_text(z_command_c& answer, const char* name) {
  utl_stream_c text;
  return answer.data()->get_generic_value(name, text) && text.c_str() ? text.c_str() : "";
}

// The engine on a host of a farm of three servers answers the discovery (the
// farm and its topology) and the HA information from the farm it walked at
// start: the farm link is connected once, by the walk.
TEST_F(sps_browse, the_engine_answers_discovery_and_ha_information_from_its_walk_at_start) {
  spfarm::farm_s f;
  f.id = "{farm-1}";
  f.version[0] = 14;
  f.services = {{"web01", 0x2}, {"app01", 0x10 | 0x20}, {"sql2", 0x1}};
  f.servers = {{"WEB01", 1}, {"app01", 2}, {"sql2", 0}};
  f.root = {1, "K", "Farm", "", "", "", 0, false, {}};
  spfarm::node_s web{202, "W", "Web", "", "", "", 0, false, {}};
  web.children = {{301, "S1", "Site 1", "", "web01", "C:\\inetpub\\s1", 3, false, {}},
                  {201, "D1", "Content", "", "SQL2", "", 0, false, {}}};
  f.root.children = {web};
  spb_write("spfarm/farm.xml", spfarm::farm_text(f));
  // The configuration database on SQL2's default instance, the SQL stand-in's catalogue.
  spb_reg(std::string(spb_key) + "14.0\\Secure\\ConfigDB", "dsn", "Data Source=SQL2;Initial Catalog=Cfg");
  spb_write("drives/C/SP/ISAPI/Microsoft.Office.Server.dll", "x");
  spb_write("drives/C/SP/ISAPI/Microsoft.Office.Server.Search.dll", "x");
  ASSERT_TRUE(sqlsim::write_odbcinst(plat::host_path("odbc"), {{"SQL Server", sqlsim::driver_file()}}));
  sqlsim::catalogue_c sql2("MSSQLSERVER");
  ASSERT_TRUE(sql2.ok());
  ASSERT_TRUE(sql2.exec("INSERT INTO sqlsim_server VALUES('version', 'Microsoft SQL Server 2008 R2 - 10.50.1600');"
                        "INSERT INTO sqlsim_databases(name, id) VALUES('master', 1), ('Cfg', 2);"));
  spb_write("mess.txt", spb_read_file(PROJECT_MESS_TXT));
  test_kdc_c kdc;
  ASSERT_TRUE(kdc.start("HA.TEST"));
  ASSERT_TRUE(kdc.add_user("alice", spb_user_password));
  const uint16_t port = ha_test::free_port();
  const std::string spn = ha_test::logon_host(kdc, "WEB01", port, u"alice", u"Farm-Walk-Pass-41");
  ha_test::launch_s launch;
  launch.program = HAENGINE_PATH;
  launch.args = {"-p", std::to_string(port)};
  launch.root = plat::host_root();
  launch.env = {"KRB5CCNAME=FILE:" + kdc.dir() + "/WEB01.ccache"};
  ha_test::process_c engine = ha_test::start_engine(launch);
  ASSERT_TRUE(engine.ready()) << engine.failure();
  // The walk's own manager shuts its link down once the walk is kept.
  ASSERT_TRUE(ha_test::wait_for([] { return spb_read("spfarm/link.log").find("shutdown") != std::string::npos; }))
      << engine.output();

  z_sender_c sender(3, z_connect_data_c::prod_management, 0);
  z_connect_data_c cd;
  cd.prod = z_connect_data_c::prod_management;
  ASSERT_EQ(sender.connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
  ASSERT_EQ(ha_test::ticket_logon(sender, kdc, "alice", spb_user_password, spn), 3);
  constexpr int sharepoint = 8;  // the application's number, the discoverer's and the HA information's
  std::string trees[2];
  for (bool topology : {false, true}) {
    z_command_c request(z_cmd::autodiscovery, 'R', 1), answer;
    request.data()->add_generic_value("Type", sharepoint);
    request.data()->add_generic_value("discov_topology", topology);
    ASSERT_TRUE(spb_ask(sender, request, answer));
    bool result = false;
    EXPECT_TRUE(answer.data()->get_generic_value("Result", result) && result) << topology;
    trees[topology] = spb_answer_text(answer, "AutodiscoveryTree");
  }
  xml_tree_c farm_tree, topology_tree;
  for (auto [tree, text] : {std::pair{&farm_tree, &trees[0]}, std::pair{&topology_tree, &trees[1]}})
    ASSERT_TRUE(tree->load_from_str(text->c_str(), text->rfind("<?xml", 0) == 0, true) && tree->root()) << *text;
  EXPECT_STREQ(farm_tree.root()->attribute_text("server_role"), "wfe_role") << trees[0];
  EXPECT_STREQ(farm_tree.root()->attribute_text("distributed"), "True") << trees[0];
  EXPECT_STREQ(topology_tree.root()->attribute_text("server_count"), "3") << trees[1];
  EXPECT_NE(trees[0].find("Site 1 (web01)"), std::string::npos) << trees[0];

  // The HA information of this host with the farm's tree as the scenario gives it.
  z_command_c request(z_cmd::get_ha_info, 'R', 1), answer;
  auto* init = new xml_item_c("System_information_initialization_data");
  init->set_attribute("get_info_flags", 0u);
  auto* rep = new xml_item_c("rep_config");
  rep->set_attribute("id", 12u);
  auto* host = new xml_item_c("host");
  host->set_attribute("id", 1u);
  host->set_attribute("ip", "127.0.0.1");
  host->set_attribute("index", 1u);
  auto* type = new xml_item_c("DBServerType");
  type->set_attribute("val", static_cast<unsigned>(sharepoint));
  xml_tree_attach(type, host);
  xml_tree_attach(host, rep);
  xml_tree_attach(rep, init);
  xml_tree_attach(new xml_item_c(*farm_tree.root(), true), init);
  ASSERT_TRUE(request.data()->add_child(init, request.data()->_get_generic_node(), true));
  ASSERT_TRUE(spb_ask(sender, request, answer));
  xml_item_c* gen = answer.data()->_get_generic_node();
  xml_item_c* names = xml_tree_find(gen, "MSSP_Server_list", true);
  ASSERT_NE(names, nullptr) << engine.output();
  std::vector<std::string> servers;
  for (xml_item_c* n = names->first_child_item(); n; n = n->next_sibling_item())
    servers.push_back(n->attribute_text("name") ? n->attribute_text("name") : "");
  EXPECT_EQ(servers, (std::vector<std::string>{"web01", "app01", "sql2"}));
  xml_item_c* services = xml_tree_find(gen, "MSSP_Service", true);
  ASSERT_NE(services, nullptr);
  EXPECT_STREQ(services->attribute_text("role_mark"), "2");
  sender.duplex()->disconnect();
  EXPECT_EQ(engine.stop(), 0) << engine.output();
  // One connect: the walk's. Every request read the walk.
  EXPECT_EQ(spb_count(spb_read("spfarm/link.log"), "connect"), 1u) << spb_read("spfarm/link.log");
}

}  // namespace

// The liveness probes over the project's ODBC driver (an SQLite catalogue per
// instance), the IIS stand-in's sites and the service manager's stand-in; the
// cluster resource filter over trees.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application_discovery/apps_discovery.h"
#include "application_discovery/moss_farm_info.h"
#include "application_discovery/vtc_mng.h"
#include "application_services/db_service_mng.h"
#include "db_service_world.h"
#include "env_scope.h"
#include "held_clock.h"
#include "iis/metabase.h"
#include "ms_cluster/ms_cluster.h"
#include "platform/host_root.h"
#include "scenario_conf/service_entry.h"
#include "sharepoint_iis/iis_info.h"
#include "sqlsim_odbc/catalogue.h"
#include "standing_clock.h"
#include "utl/config.h"
#include "utl/typed_list.h"

namespace {

// An address the cluster names, and one it does not know.
class probe_cluster_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
  // The answer decides the server a probe connects to: for the known address the host part of
  // "OTHER\SALES" becomes NODEH, while on false the name stays as given.
  bool get_network_name_by_ip(const char* ip, std::vector<std::string>* names) override {
    if (std::string(ip) != "10.0.0.5") return false;
    names->push_back("NODEH");
    return true;
  }
  // Finds nothing, so a probe that gets a name from this cluster got it from the list above.
  bool get_first_network_name_by_ip(const char*, std::string*) override { return false; }
};

// Points ODBC at a configuration of its own inside the test's host root, so a probe that connects
// to "SQL Server" reaches the SQLite catalogue of the instance it names. A test first creates its
// instances, then calls the probe, then looks at the result, the error text and the driver's log.
class db_service_probes : public db_service_world {
 protected:
  void SetUp() override {
    db_service_world::SetUp();
    // The driver may keep a host root of its own: the environment names the same one.
    _env_root = std::make_unique<env_scope_c>(plat::host_root_env, _root.c_str());
    const std::string dir = _root + "/odbc";
    // The driver is registered under the name "SQL Server", the one the probes' connections ask
    // for, in a directory ODBCSYSINI then names. ODBCINI is redirected too, so the data sources of
    // the user running the tests play no part.
    ASSERT_TRUE(sqlsim::write_odbcinst(dir, {{"SQL Server", sqlsim::driver_file()}}));
    _sys = std::make_unique<env_scope_c>("ODBCSYSINI", dir.c_str());
    _user = std::make_unique<env_scope_c>("ODBCINI", (dir + "/user.ini").c_str());
    // A bad state is read several times before the probe gives up, so no delay is configured
    // between the reads.
    _cfg.add_value("CheckSQLStateDelay", "0");
    _standing.clock.pauses_pass = true;
    plat::domain_config_s c;
    // Without a cluster the known address leads to this host, whose DNS name then stands in the
    // server name, as in "probehost\SALES".
    c.computer = "PROBEHOST";
    c.dns_host = "probehost";
    ASSERT_TRUE(plat::set_domain_config(c));
  }
  // Undone in reverse: the catalogues close while the environment still names their root, then
  // each variable gets back its former value, the host root last.
  void TearDown() override {
    _catalogues.clear();
    _user.reset();
    _sys.reset();
    _env_root.reset();
    db_service_world::TearDown();
  }
  // An instance with databases (name, state) whose files lie at C:/SQL/<name>.mdf.
  sqlsim::catalogue_c& instance(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& databases) {
    // Each catalogue has its own allocation, so the returned reference survives further calls. It
    // ends when the test clears _catalogues.
    _catalogues.push_back(std::make_unique<sqlsim::catalogue_c>(name));
    sqlsim::catalogue_c& c = *_catalogues.back();
    EXPECT_TRUE(c.ok());
    std::string sql =
        "INSERT INTO sqlsim_server VALUES('version', 'Microsoft SQL Server 2008 R2 - 10.50.1600');"
        "INSERT INTO sqlsim_databases(name, id, state) VALUES('master', 1, 'ONLINE');";
    // Ids count up from 5 in the order given, beside master with 1. A test that adds files by hand
    // relies on this: the second database of an instance is 6.
    int id = 5;
    for (const auto& [db, state] : databases) {
      sql += "INSERT INTO sqlsim_databases(name, id, state) VALUES('" + db + "', " + std::to_string(id) + ", '" +
             state + "');";
      sql += "INSERT INTO sqlsim_files VALUES(" + std::to_string(id) + ", 1, 1, '" + db + "', 'C:\\SQL\\" + db +
             ".mdf', 0);";
      ++id;
    }
    EXPECT_TRUE(c.exec(sql));
    return c;
  }
  // How often the driver was asked the state of database (the list reads it once).
  static size_t state_reads(sqlsim::catalogue_c& c, const std::string& database) {
    // Counts the logged statements that ask for a state and hold the name in quotes. The quotes
    // keep "stock" from also counting the reads of "stock2".
    size_t n = 0;
    for (const std::string& l : c.log("execute"))
      if (l.find("DATABASEPROPERTYEX") != std::string::npos && l.find("'" + database + "'") != std::string::npos) ++n;
    return n;
  }
  static std::string connects(sqlsim::catalogue_c& c) {
    // Joins the logged connection strings into one text, so a test can look for a server name
    // without knowing which connection used it.
    std::string all;
    for (const std::string& l : c.log("connect")) all += l + "\n";
    return all;
  }

  db_service_mng_c _m;
  cfg_file_c _cfg;
  ha_test::standing_clock_ct<held_clock_c> _standing;
  std::vector<std::unique_ptr<sqlsim::catalogue_c>> _catalogues;
  std::unique_ptr<env_scope_c> _env_root, _sys, _user;
};

// "orders" is unchecked; "stock" has no such attribute and counts as checked. The container places
// a protected file in C:/SQL, which makes that the protected directory for new databases. The
// %NEW% mark is where a case puts its include-new item.
const char* const probe_sales_tree =
    "<data type=\"db_root\" name=\"SQL Server Instances\">"
    "<data type=\"dbinstance\" name=\"OTHER\\SALES\">"
    "<data type=\"database\" name=\"orders\" checked=\"False\"/>"
    "<data type=\"database\" name=\"stock\"/>"
    "<data type=\"container\" name=\"stock.mdf\" path=\"C:/SQL/stock.mdf\" path_type=\"file\"/>"
    "</data>"
    "%NEW%"
    "</data>";

// Replaces the five characters of the mark. An empty text just removes it, which leaves a tree
// without an include-new item.
std::string probe_tree_text(const std::string& include_new) {
  std::string t = probe_sales_tree;
  return t.replace(t.find("%NEW%"), 5, include_new);
}

TEST_F(db_service_probes, sql_server_databases_checked_as_the_tree_selects_them) {
  struct case_s {
    const char* what;
    std::vector<std::pair<std::string, std::string>> databases;
    const char* include_new;  // the include-new item of the tree
    // A row with tree false still passes a conf, one that was never loaded; the null pointer is
    // tried in the next test.
    bool tree, integrity, want;
    const char* waited;  // a database whose state is read again, or none
    const char* text;    // part of the error text
  } cases[] = {
      {"no tree, all online", {{"orders", "ONLINE"}}, "", false, false, true, nullptr, ""},
      // Without a tree no directory is protected, so no database is new enough to check.
      {"no tree, a suspect database", {{"fresh", "SUSPECT"}}, "", false, false, true, nullptr, ""},
      {"an unchecked suspect database", {{"orders", "SUSPECT"}}, "", true, false, true, nullptr, ""},
      {"a checked suspect database", {{"stock", "SUSPECT"}}, "", true, false, false, "stock", ""},
      {"recovering, integrity flag clear", {{"stock", "RECOVERING"}}, "", true, false, true, nullptr,
       "The database stock is recovering"},
      {"a new database with its file protected",
       {{"stock", "ONLINE"}, {"stock2", "SUSPECT"}},
       "<data type=\"db_include_new_sql_dbs\" name=\"NEW\" checked=\"True\"/>", true, false, false, "stock2", ""},
      {"a new database, include-new off",
       {{"stock2", "SUSPECT"}},
       "<data type=\"db_include_new_sql_dbs\" name=\"NEW\" checked=\"False\"/>", true, false, true, nullptr, ""},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // The old catalogue is closed first and its file removed after that. Otherwise the databases
    // of the row before would still be in the instance.
    _catalogues.clear();
    ::unlink((_root + "/sqlsim/SALES.db").c_str());
    sqlsim::catalogue_c& sales = instance("SALES", c.databases);
    if (std::string(c.what).find("protected") != std::string::npos)
      // stock2's file beside stock's; a database with one file elsewhere is left alone.
      ASSERT_TRUE(sales.exec("UPDATE sqlsim_files SET filename = 'C:\\SQL\\stock2.mdf' WHERE name = 'stock2';"));
    db_conf_c tree;
    if (c.tree) ASSERT_TRUE(load(tree, probe_tree_text(c.include_new).c_str()));
    utl_stream_c err;
    EXPECT_EQ(_m._is_mssql_inst_dbs_mount("OTHER\\SALES", "10.0.0.5", &tree, c.integrity, err), c.want)
        << err.c_str();
    // A database that stays in a bad state is read six times, once by the list and five times by
    // the wait. One that is online or left out of the check has just the list's read, so the count
    // shows which databases the probe really judged.
    for (const auto& [db, state] : c.databases)
      EXPECT_EQ(state_reads(sales, db), c.waited && db == c.waited ? 6u : 1u) << db;
    // An empty text is found at position 0, so the rows without one ask nothing of the error text.
    EXPECT_NE(std::string(err.c_str()).find(c.text), std::string::npos) << err.c_str();
  }

  // A new database one of whose files lies outside the protected directories.
  _catalogues.clear();
  ::unlink((_root + "/sqlsim/SALES.db").c_str());
  // "stock" gets id 5 and "spread" id 6, so the file added next belongs to "spread".
  sqlsim::catalogue_c& sales = instance("SALES", {{"stock", "ONLINE"}, {"spread", "SUSPECT"}});
  ASSERT_TRUE(sales.exec("INSERT INTO sqlsim_files VALUES(6, 2, 1, 'log', 'D:\\LOGS\\spread.ldf', 1);"));
  db_conf_c tree;
  ASSERT_TRUE(load(tree, probe_tree_text("").c_str()));
  utl_stream_c err;
  EXPECT_TRUE(_m._is_mssql_inst_dbs_mount("OTHER\\SALES", "10.0.0.5", &tree, false, err)) << err.c_str();
  // One file in C:/SQL is not enough: with its log on another drive "spread" is not taken as a
  // protected new database. Its suspect state is read by the list alone and does not fail the
  // probe.
  EXPECT_EQ(state_reads(sales, "spread"), 1u);
}

// Follows one instance through states that recover while the probe waits, the choice of the server
// name, and connections or queries that fail.
TEST_F(db_service_probes, waits_connections_and_server_names) {
  sqlsim::catalogue_c& sales = instance("SALES", {{"stock", "RECOVERING"}, {"orders", "SUSPECT"}});
  // Counted from the list's own read of each state.
  ASSERT_TRUE(sales.add_state_change("stock", 3, "ONLINE"));
  // "orders" turns online at its second read and "stock" at its third. The waits must end right
  // there, which the counts of 2 and 3 below confirm.
  ASSERT_TRUE(sales.add_state_change("orders", 2, "ONLINE"));
  db_conf_c tree;
  ASSERT_TRUE(load(tree, probe_tree_text("").c_str()));
  // The first child of the first instance is "orders", which the text has unchecked. It has to be
  // selected here or its suspect state would not be waited for.
  ASSERT_TRUE(tree.tree().root()->first_child_item()->first_child_item()->set_attribute("checked", "True"));

  // Recovering waited for during an integrity test, suspect whatever the flag.
  utl_stream_c err;
  EXPECT_TRUE(_m._is_mssql_inst_dbs_mount("OTHER\\SALES", "10.0.0.5", &tree, true, err)) << err.c_str();
  EXPECT_EQ(state_reads(sales, "stock"), 3u);
  EXPECT_EQ(state_reads(sales, "orders"), 2u);
  // The recovering database is mentioned even though it came online and the probe succeeded, so a
  // text alone does not mean failure.
  EXPECT_NE(std::string(err.c_str()).find("The database stock is recovering"), std::string::npos);

  // The server is the address's host name with the instance kept; the name
  // as given when the address does not resolve.
  probe_cluster_c cluster;
  _m.set_cluster(&cluster);
  // Empties the driver's log, so the connections looked at below are those of the next two calls.
  sales.exec("DELETE FROM sqlsim_log;");
  EXPECT_TRUE(_m._is_mssql_inst_dbs_mount("OTHER\\SALES", "10.0.0.5", nullptr, false, err));
  EXPECT_TRUE(_m._is_mssql_inst_dbs_mount("OTHER\\SALES", "10.9.9.9", nullptr, false, err));
  const std::string seen = connects(sales);
  EXPECT_NE(seen.find("SERVER=NODEH\\SALES;"), std::string::npos) << seen;
  EXPECT_NE(seen.find("SERVER=OTHER\\SALES;"), std::string::npos) << seen;
  utl_stream_c no_instances;
  // An empty list of instances is a failure with its own text, whereas the probe of a single
  // instance takes an empty name as nothing to check.
  EXPECT_FALSE(_m._is_mssql_dbs_mount("", "10.9.9.9", nullptr, false, no_instances));
  EXPECT_EQ(no_instances.c_str(), text_of("SF00155"));
  // The manager belongs to the fixture and outlives the cluster, which is local to this test, so
  // the pointer is taken back.
  _m.set_cluster(nullptr);

  // Logins refused: the connection's failure in the text; a database error
  // during a wait ends the probe false with its text.
  ASSERT_TRUE(sales.add_fault("connect", "28000", 18456, "Login failed for user", 1));
  utl_stream_c refused;
  EXPECT_FALSE(_m._is_mssql_inst_dbs_mount("OTHER\\SALES", "10.0.0.5", nullptr, false, refused));
  // The cluster is gone, so the same address now gives the host's own DNS name, and the text names
  // the server really tried.
  EXPECT_NE(std::string(refused.c_str()).find("probehost\\SALES"), std::string::npos) << refused.c_str();
  EXPECT_NE(std::string(refused.c_str()).find("Login failed"), std::string::npos) << refused.c_str();
  ASSERT_TRUE(sales.exec("UPDATE sqlsim_databases SET state = 'SUSPECT' WHERE name = 'orders';"));
  // The fault is bound to the wording of this query, so a change to the probe's statement has to
  // be repeated here.
  ASSERT_TRUE(sales.add_text_fault("execute", "select cast(DATABASEPROPERTYEX(?, 'status') as nvarchar(260)) state",
                                   "08S01", 10054, "Communication link failure", -1));
  ASSERT_TRUE(sales.exec("UPDATE sqlsim_faults SET remaining = -1;"));
  utl_stream_c lost;
  EXPECT_FALSE(_m._is_mssql_inst_dbs_mount("OTHER\\SALES", "10.0.0.5", nullptr, false, lost));
  EXPECT_STRNE(lost.c_str(), "");

  // No instance name: nothing to check.
  EXPECT_TRUE(_m._is_mssql_inst_dbs_mount("", "10.0.0.5", nullptr, false, err));
}

// An unprotected storage group takes with it each cluster resource whose name contains the group's
// name, compared without case. Resources that name no such group stay, in their order.
TEST_F(db_service_probes, the_storage_groups_filter_drops_the_resources_of_unprotected_groups) {
  db_conf_c tree;
  ASSERT_TRUE(load(tree,
                   "<data type=\"ex2k_info_store_root\" name=\"EX\">"
                   "<data type=\"ex2k_info_store\" name=\"First Storage Group\" checked=\"False\"/>"
                   "<data type=\"ex2k_info_store\" name=\"Public SG\">"
                   "<data type=\"database\" name=\"pub\" is_priv=\"False\"/></data>"
                   "<data type=\"ex2k_info_store\" name=\"Mail SG\"><data type=\"database\" name=\"m\" is_priv=\"True\"/>"
                   "</data>"
                   "<data type=\"ex2k_info_store\" name=\"\" checked=\"False\"/>"
                   "</data>"));
  // The first two name the unchecked group in other letter cases, the third the group with a
  // public database, the fourth a group with a private one. The last belongs to no group. It also
  // shows that the unchecked group without a name is passed over, since an empty name is contained
  // in any text and would drop the whole list.
  const std::vector<std::string> all = {"Exchange Database Instance (FIRST STORAGE GROUP/db)", "first storage group",
                                        "Exchange Public SG store", "Mail SG mailbox", "Network Name"};
  struct case_s {
    // When set, a group holding a public database counts as unprotected even though it is checked,
    // so "Exchange Public SG store" goes too.
    bool skip_public;
    std::vector<std::string> left;
  } cases[] = {
      {false, {"Exchange Public SG store", "Mail SG mailbox", "Network Name"}},
      {true, {"Mail SG mailbox", "Network Name"}},
  };
  for (const case_s& c : cases) {
    // The filter edits the names in place, so each case works on a copy.
    std::vector<std::string> names = all;
    EXPECT_TRUE(db_service_mng_c::_filter_cluster_resources_by_dbtree(&tree, c.skip_public, names));
    EXPECT_EQ(names, c.left) << c.skip_public;
  }
  std::vector<std::string> names = all;
  // Without a tree no group is known and nothing is dropped, even with the public flag set.
  EXPECT_TRUE(db_service_mng_c::_filter_cluster_resources_by_dbtree(nullptr, true, names));
  EXPECT_EQ(names, all);
}

// The first critical service that is not plainly running settles the answer, so the order of the
// entries matters. Each call of run builds its list afresh from names and critical flags.
TEST_F(db_service_probes, is_alive_reads_the_critical_services_in_order) {
  install({{"Starting", demand}, {"Stopped", demand}, {"Running", demand}, {"Off", disabled}, {"Minor", demand}});
  // The long start keeps the service in its starting state for the whole test.
  ASSERT_TRUE(plat::scm::set_start_script("Starting", {5, 0}));
  ASSERT_TRUE(plat::scm::start_service("Starting", {}));
  ASSERT_TRUE(plat::scm::start_service("Running", {}));
  // "Off" is entered with 4, disabled, and the others with 2. It is the entry's own start type
  // that differs here, besides the one installed on the host.
  auto run = [&](std::vector<std::pair<const char*, bool>> entries, uint32_t state_of_off = 4) {
    ptr_list_ct<service_entry_s> list(true);
    for (const auto& [name, critical] : entries)
      list.append(new service_entry_s(name, critical, 0, false, "", std::string(name) == "Off" ? state_of_off : 2));
    const bool alive = _m.is_alive(list);
    list.remove_all();
    return alive;
  };
  // "Starting" is met first and already counts as alive, so the stopped service behind it is not
  // considered. With the two swapped, as in the next line, the stopped one is met first and the
  // answer is false.
  EXPECT_TRUE(run({{"Running", true}, {"Starting", true}, {"Stopped", true}}));
  EXPECT_FALSE(run({{"Running", true}, {"Stopped", true}, {"Starting", true}}));
  // A disabled entry and one that is not critical are both passed over although neither runs.
  EXPECT_TRUE(run({{"Off", true}, {"Minor", false}, {"Running", true}}));
  // A critical service the host does not have counts as not alive.
  EXPECT_FALSE(run({{"Missing", true}}));
  probe_cluster_c cluster;
  _m.set_cluster(&cluster);
  // On a cluster the same stopped service no longer makes the answer false.
  EXPECT_TRUE(run({{"Stopped", true}}));
  _m.set_cluster(nullptr);
}

// A farm discovery whose copy lists these portal sites.
class probe_farm_c : public apps_discovery_c {
 public:
  // Keeps its own copy of the sites, so a later change to the test's text shows only in a
  // discovery made after it.
  explicit probe_farm_c(std::string sites) : _sites(std::move(sites)) {}
  // Ignores what is asked and answers with a farm document around the given sites, so no database
  // is needed.
  bool fetch_db_info(const char*, const char*, const char*, const char*, int32_t, bool, bool,
                     utl_stream_c& out) override {
    out << ("<?xml version=\"1.0\"?><data type=\"sp_farm\" name=\"farm\">" + _sites + "</data>").c_str();
    return true;
  }

 private:
  std::string _sites;
};

// The instance id is the site's metabase path; it ties a portal of the farm to a site in IIS.
std::string probe_portal(const char* id) {
  return std::string("<data type=\"sp_portal\" name=\"p\" instance_id=\"") + id + "\"/>";
}

// IIS 6 sites on the metabase stand-in: 1 running, 2 stopped, 3 running.
class db_service_iis_probes : public db_service_probes {
 protected:
  void SetUp() override {
    db_service_probes::SetUp();
    // The directory has to exist before the metabase is saved into it.
    plat::make_dirs(plat::host_path("iis"));
    // Major version 6 makes the host one whose sites are read from the metabase.
    reg_dword("SOFTWARE\\Microsoft\\InetStp", "MajorVersion", 6);
    reg_dword("SOFTWARE\\Microsoft\\InetStp", "MinorVersion", 0);
    iis::metabase_c mb;
    // State 2 is a running site and 4 a stopped one. Only the site "old" can therefore make a
    // probe fail, and a result of true means it was not checked.
    for (const iis::node_s& n : std::vector<iis::node_s>{
             {"/LM/W3SVC", "IIsWebService", {}},
             {"/LM/W3SVC/1", "IIsWebServer", {{"ServerComment", "shop"}, {"ServerState", "2"}}},
             {"/LM/W3SVC/2", "IIsWebServer", {{"ServerComment", "old"}, {"ServerState", "4"}}},
             {"/LM/W3SVC/3", "IIsWebServer", {{"ServerComment", "api"}, {"ServerState", "2"}}}})
      ASSERT_TRUE(mb.put(n)) << n.path;
    ASSERT_TRUE(mb.save());
  }
  static std::string sites_tree(const std::string& items) {
    return "<data type=\"db_root\" name=\"IIS\">" + items + "</data>";
  }
};

// The site id links a tree item to an IIS site, and the include-new item decides about the sites
// the tree does not list. The site "api" is in none of the trees but runs, so it never changes a
// result.
TEST_F(db_service_iis_probes, iis_sites_as_the_tree_protects_them) {
  const std::string shop = "<data type=\"database\" name=\"shop\" iis_site_id=\"/LM/W3SVC/1\"/>";
  const std::string old_off = "<data type=\"database\" name=\"old\" iis_site_id=\"/LM/W3SVC/2\" checked=\"False\"/>";
  const std::string old_on = "<data type=\"database\" name=\"old\" iis_site_id=\"/LM/W3SVC/2\"/>";
  const std::string new_off = "<data type=\"db_include_new_sql_dbs\" name=\"N\" checked=\"False\"/>";
  struct case_s {
    const char* what;
    std::string tree;  // none: no tree
    bool want;
    // With a tree the text calls the site by its name, even one the tree does not list. Without a
    // tree it gives the metabase path.
    const char* text;
  } cases[] = {
      {"the stopped site unchecked, include-new off", sites_tree(shop + old_off + new_off), true, ""},
      {"the stopped site checked", sites_tree(shop + old_on + new_off), false, "The IIS site old is not running"},
      {"a site the tree does not know, include-new on", sites_tree(shop), false, "The IIS site old is not running"},
      {"no tree: every site", "", false, "The IIS site /LM/W3SVC/2 is not running"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    db_conf_c tree;
    if (!c.tree.empty()) ASSERT_TRUE(load(tree, c.tree.c_str()));
    utl_stream_c err;
    EXPECT_EQ(_m._is_iis_sites_running(c.tree.empty() ? nullptr : &tree, err), c.want) << err.c_str();
    EXPECT_NE(std::string(err.c_str()).find(c.text), std::string::npos) << err.c_str();
  }

  // The selection keeps IIS's order and takes each item once.
  db_conf_c tree;
  // The tree has "old" first and "shop" twice. The two entries of site 1 each use up one "shop"
  // item, site 2 takes "old", and site 9 is unknown with include-new off. That gives 0, 1, 2 in
  // the order IIS lists them, not the tree's.
  ASSERT_TRUE(load(tree, sites_tree(old_on + shop + shop + new_off).c_str()));
  EXPECT_EQ(db_service_mng_c::_pick_iis_sites({"/LM/W3SVC/1", "/LM/W3SVC/1", "/LM/W3SVC/2", "/LM/W3SVC/9"}, &tree),
            (std::vector<size_t>{0, 1, 2}));
  // Without a tree each position is taken, known to anyone or not.
  EXPECT_EQ(db_service_mng_c::_pick_iis_sites({"/LM/W3SVC/1", "/LM/W3SVC/9"}, nullptr), (std::vector<size_t>{0, 1}));

  // No IIS on the host: false, with and without a tree.
  ASSERT_EQ(::unlink(plat::host_path("iis/metabase.xml").c_str()) == 0 || true, true);
  plat::hkey_t key = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\InetStp", plat::KEY_ALL_ACCESS, &key), 0u);
  // With the metabase file gone as well, neither the version nor the sites can be found, and the
  // host looks like one without IIS.
  plat::reg_delete_value(key, u"MajorVersion");
  plat::reg_close_key(key);
  utl_stream_c err;
  // Sites that cannot be read are a failure with a text, not an empty list in which everything
  // runs.
  EXPECT_FALSE(_m._is_iis_sites_running(&tree, err));
  EXPECT_NE(std::string(err.c_str()).find("Unable to read the local IIS sites"), std::string::npos) << err.c_str();
  utl_stream_c bare;
  EXPECT_FALSE(_m._is_iis_sites_running(nullptr, bare));
  EXPECT_STRNE(bare.c_str(), "");
}

// Takes the combined probes in turn: each has parts of its own, such as web sites or an
// installation to look up, and hands databases to the SQL Server check. The steps build on each
// other, since the registry and the farm are changed between the calls.
TEST_F(db_service_iis_probes, crm_sharepoint_and_vcenter_probes) {
  // CRM: a stopped web site fails before any database is asked; then the instances.
  instance("CRM", {{"ORG_MSCRM", "ONLINE"}});
  db_conf_c crm;
  ASSERT_TRUE(load(crm,
                   "<data type=\"crm_root\" name=\"CRM\">"
                   "<data type=\"crm_web_site\" name=\"/LM/W3SVC/2\"/>"
                   "<data type=\"crm_db_instances\" name=\"SQL\"><data type=\"dbinstance\" name=\"SQL01\\CRM\"/></data>"
                   "</data>"));
  utl_stream_c err;
  // The database is online, so the stopped site 2 alone makes this fail.
  EXPECT_FALSE(_m._is_crm_alive("10.0.0.5", &crm, false, err));
  EXPECT_NE(std::string(err.c_str()).find("/LM/W3SVC/2 is not running"), std::string::npos) << err.c_str();
  // The root's first child is the web site. Pointed at the running site 1, the same tree gets as
  // far as its database instance and passes.
  crm.tree().root()->first_child_item()->set_attribute("name", "/LM/W3SVC/1");
  utl_stream_c ok;
  EXPECT_TRUE(_m._is_crm_alive("10.0.0.5", &crm, false, ok)) << ok.c_str();
  utl_stream_c none;
  // For CRM a missing tree is a failure, while the SharePoint and vCenter probes below take it as
  // nothing to check.
  EXPECT_FALSE(_m._is_crm_alive("10.0.0.5", nullptr, false, none));

  // SharePoint: no tree, or a server without the front-end role, checks no site.
  EXPECT_TRUE(_m._is_sharepoint_ok("10.0.0.5", nullptr, false, err));
  db_conf_c sp;
  ASSERT_TRUE(load(sp, "<data type=\"sp_farm\" name=\"farm\" server_role=\"sps_role\"/>"));
  EXPECT_TRUE(_m._is_sharepoint_ok("10.0.0.5", &sp, false, err));
  // No farm has been handed to the manager yet, so there is no list of sites and the check passes.
  utl_stream_c no_list;
  EXPECT_TRUE(_m._is_sps_sites_running(no_list));  // no farm copy to ask

  // SharePoint sites: front-end only, a site IIS no longer has is skipped,
  // a stopped one fails; a server without the front-end role checks none.
  std::string portals = probe_portal("/LM/W3SVC/1") + probe_portal("/LM/W3SVC/9");
  // The text is captured by reference and read each time a discovery is made, so sites added to it
  // later appear when the farm is browsed again. Text and farm are local, which is why the
  // manager's pointer is cleared before the test goes on.
  moss_farm_info_manager_c farm([&] { return std::unique_ptr<apps_discovery_c>(new probe_farm_c(portals)); });
  _m.set_farm_info(&farm);
  db_conf_c wfe;
  ASSERT_TRUE(load(wfe, "<data type=\"sp_farm\" name=\"farm\" server_role=\"wfe_role\" db_inst_list=\"SQL01\"/>"));
  utl_stream_c sp_err;
  // Site 1 runs and site 9 is not in IIS. The missing one is passed over and does not count as
  // stopped.
  EXPECT_TRUE(_m._is_sharepoint_ok("10.0.0.5", &wfe, false, sp_err)) << sp_err.c_str();
  std::vector<std::string> copy;
  EXPECT_TRUE(farm.query_sites(copy, false));  // the copy was browsed for the check
  portals += probe_portal("/LM/W3SVC/2");
  // The farm's copy was taken before site 2 joined the text, so it has to be browsed anew for the
  // next check to see that site.
  ASSERT_TRUE(farm.browse_farm_info());
  EXPECT_FALSE(_m._is_sharepoint_ok("10.0.0.5", &wfe, false, sp_err));
  EXPECT_NE(std::string(sp_err.c_str()).find("/LM/W3SVC/2 is not running"), std::string::npos) << sp_err.c_str();
  // The same farm still holds the stopped site, but this server lacks the front-end role and its
  // sites are not looked at.
  EXPECT_TRUE(_m._is_sharepoint_ok("10.0.0.5", &sp, false, err));
  _m.set_farm_info(nullptr);

  // vCenter: no installation, a remote or an Oracle database is nothing to
  // check; a local SQL Server one is probed as its tree selects.
  EXPECT_TRUE(_m._is_vtc_dbs_mount("10.0.0.5", nullptr, false, err));
  // The database is suspect from the start, so a probe that really reaches it fails and leaves
  // reads in the log.
  sqlsim::catalogue_c& vim = instance("VIM_SQLEXP", {{"VIM_VCDB", "SUSPECT"}});
  const std::string vc = vtc_mng_c::key_64;
  reg(vc, "InstalledVersion", "5.0.0");
  // Value "1" names the data source, which leads to the ODBC.INI key of the same name, and "4"
  // tells the kind of driver.
  for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"1", "VCDB"}, {"2", ""}, {"3", ""}, {"4", "SQL Server"}})
    reg(vc + "\\DB", name, value);
  reg("SOFTWARE\\ODBC\\ODBC.INI\\VCDB", "Server", "dbfarm.example\\VIM_SQLEXP");
  reg("SOFTWARE\\ODBC\\ODBC.INI\\VCDB", "Database", "VIM_VCDB");
  db_conf_c vc_tree;
  // The tree names the instance on the local host and selects its database, so it is the registry
  // alone that changes between the calls below.
  ASSERT_TRUE(load(vc_tree, "<data type=\"vc_root\" name=\"vCenter\">"
                            "<data type=\"vc_db_root\" name=\"db\" db_name=\"localhost\\VIM_SQLEXP\">"
                            "<data type=\"database\" name=\"VIM_VCDB\"/></data></data>"));
  EXPECT_TRUE(_m._is_vtc_dbs_mount("10.0.0.5", &vc_tree, false, err));  // remote
  // No read at all shows that the remote database was skipped, not asked and found in order.
  EXPECT_EQ(state_reads(vim, "VIM_VCDB"), 0u);
  // The server is local this time, so the kind of driver alone makes the probe pass it over.
  reg(vc + "\\DB", "4", "Oracle in OraHome");
  reg("SOFTWARE\\ODBC\\ODBC.INI\\VCDB", "ServerName", "localhost/VCORA");
  EXPECT_TRUE(_m._is_vtc_dbs_mount("10.0.0.5", &vc_tree, false, err));
  reg(vc + "\\DB", "4", "SQL Server");
  // Now both conditions hold, SQL Server and a local server, and the suspect database is finally
  // judged.
  reg("SOFTWARE\\ODBC\\ODBC.INI\\VCDB", "Server", "localhost\\VIM_SQLEXP");
  utl_stream_c vc_err;
  EXPECT_FALSE(_m._is_vtc_dbs_mount("10.0.0.5", &vc_tree, false, vc_err));
  // The count was still 0 before this call, so all six reads are its own: the list's one and five
  // while waiting.
  EXPECT_EQ(state_reads(vim, "VIM_VCDB"), 6u);

  // True unless the configuration says otherwise; the value is looked up at each call, so the
  // entry added next takes effect at once.
  EXPECT_TRUE(db_service_mng_c::_avoid_pf_replication());
  _cfg.add_value("AvoidPFReplicationDuringIntegrityTesting", "false");
  EXPECT_FALSE(db_service_mng_c::_avoid_pf_replication());
}

}  // namespace

// The SharePoint replica's configuration from a relation map, over a double
// of the farm operations that records what it was asked and fails as the
// test scripts: the step lists of each deployment, fatal and traced-only
// failures, the published step numbers and the farm record made this host's.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "application_services/auto_configuration.h"
#include "db_service_world.h"
#include "network_services/service_mng.h"
#include "pausing_clock.h"
#include "env_scope.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "sqlsim_odbc/catalogue.h"
#include "application_services/sps_ha_info.h"
#include "sharepoint_iis/sps_support.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/stream.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// The publisher hook is a plain function pointer and carries no object, so the numbers land in
// this file-wide list. They accumulate from run to run: SetUp empties it, and a test that compares
// the list after several runs has to clear it between them.
std::vector<int32_t> autocfg_sps_published;
void autocfg_sps_publish(int32_t step) { autocfg_sps_published.push_back(step); }

// The operations other than initialize go through note, so calls holds their names in the order
// they were asked. initialize leaves no entry, which is why an empty calls still means that
// nothing was done to the farm even if the version was queried.
class sps_farm_double_c : public sps_replica_config_i {
 public:
  // Both outputs are written even when installed is false. "SP2" is the name the tests expect in
  // place of the master's, as in "MASTER\INST" becoming "SP2\INST"; changing it here breaks those
  // expectations.
  bool initialize(int32_t* v, std::string* h) override {
    *v = version;
    *h = "SP2";
    return installed;
  }
  bool disconnect_farm() override { return note("disconnect_farm"); }
  // This and connect_to_farm store the instance in the same field, so db_inst tells which server
  // was given whichever of the two deployments ran; the later call wins.
  bool configure_standalone(int32_t, const sps_farm_config_s& farm) override {
    db_inst = farm.db_inst;
    return note("configure_standalone");
  }
  bool remove_central_admin_site(int32_t) override { return note("remove_central_admin_site"); }
  bool connect_to_farm(const sps_farm_config_s& farm, bool) override {
    db_inst = farm.db_inst;
    return note("connect_to_farm");
  }
  bool install_com_plus(const std::string& user, const std::string&) override {
    com_plus_user = user;
    return note("install_com_plus");
  }
  bool install_services() override { return note("install_services"); }
  bool secure_resources() override { return note("secure_resources"); }
  bool install_features() override { return note("install_features"); }
  bool create_central_admin(const sps_farm_config_s&) override { return note("create_central_admin"); }
  // The search attributes are copied into strings of the double, so a test can read them after the
  // run has ended and its record is gone. A missing settings tree, spsearch item or attribute
  // gives "", since a std::string must not be built from null.
  bool configure_service(const sps_services_record_s& s) override {
    role_mark = s.role_mark;
    const xml_item_c* search = s.settings ? xml_tree_find(s.settings.get(), "spsearch", true) : nullptr;
    search_server = search && search->attribute_text("db_server") ? search->attribute_text("db_server") : "";
    search_db = search && search->attribute_text("search_db") ? search->attribute_text("search_db") : "";
    return note("configure_service");
  }
  bool add_replica_url(const std::string&, const std::string&) override { return note("add_replica_url"); }
  bool rename_server(const std::string&, const sps_farm_config_s&) override { return note("rename_server"); }
  bool sync_iis(const sps_farm_config_s&, const std::string&, const std::string&, const std::string&) override {
    return note("sync_iis");
  }
  bool install_helpcollections() override { return note("install_helpcollections"); }
  bool provision_service() override { return note("provision_service"); }
  bool install_appcontent() override { return note("install_appcontent"); }
  bool complete_config(const sps_farm_config_s&, bool) override { return note("complete_config"); }

  // The name is recorded before the outcome is decided, so an operation scripted to fail still
  // shows in calls. The strings in failing must match the ones passed here exactly: a misspelt
  // name makes nothing fail.
  bool note(const char* op) {
    calls.push_back(op);
    return failing.count(op) == 0;
  }
  // The step list test pairs 1 with the single server 2007 list and 2 with the 2010 one; 3 stands
  // there for a version with neither list.
  int32_t version = 2;
  bool installed = true;
  std::set<std::string> failing;
  std::vector<std::string> calls;
  std::string db_inst, com_plus_user;
  uint32_t role_mark = 0;
  std::string search_server, search_db;
};

// A single server's preparation on a host of stand-ins: the named instance's
// service, its catalogue in the project's driver and its data directory.
class auto_configuration_sps_config_test : public db_service_world {
 protected:
  void SetUp() override {
    db_service_world::SetUp();
    autocfg_sps_published.clear();
    // The environment scopes come before the catalogue, which is used through the driver they
    // point to. The base's SetUp has to run before them, because _root is taken from it.
    _env_root = std::make_unique<env_scope_c>(plat::host_root_env, _root.c_str());
    const std::string dir = _root + "/odbc";
    // ODBCSYSINI names the directory where the driver manager looks for odbcinst.ini, so "SQL
    // Server" resolves to the project's driver. ODBCINI points into the same directory and keeps
    // the data sources of whoever runs the test out of the way.
    ASSERT_TRUE(sqlsim::write_odbcinst(dir, {{"SQL Server", sqlsim::driver_file()}}));
    _sys = std::make_unique<env_scope_c>("ODBCSYSINI", dir.c_str());
    _user = std::make_unique<env_scope_c>("ODBCINI", (dir + "/user.ini").c_str());
    const std::string sql = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\";
    reg(sql + "Instance Names\\SQL", "INST", "MSSQL10.INST");
    reg(sql + "MSSQL10.INST\\Setup", "SQLDataRoot", "C:\\SQL");
    _catalogue = std::make_unique<sqlsim::catalogue_c>("INST");
    ASSERT_TRUE(_catalogue->ok());
    // The catalogue knows master and Kept but not Cfg or Other. That makes the Cfg files leftovers
    // of an absent database, Kept.mdf the file of a live one, and Other.mdf a bystander that shows
    // a deletion reaching too far.
    ASSERT_TRUE(_catalogue->exec("INSERT INTO sqlsim_databases(name, id, state) VALUES('master', 1, 'ONLINE');"
                                 "INSERT INTO sqlsim_databases(name, id, state) VALUES('Kept', 5, 'ONLINE');"));
    for (const char* f : {"SQL/data/Cfg.mdf", "SQL/data/Cfg_log.LDF", "SQL/data/Kept.mdf", "SQL/data/Other.mdf"}) {
      plat::make_dirs(host("SQL/data"));
      put(f, "pages");
    }
  }
  // The instances' services and the default instance's catalogue, for the configurations that get that far.
  void ready() {
    // Kept out of SetUp because one test starts from a host where the instance's service does not
    // exist. The default instance is needed for masters given without an instance name, such as
    // "MASTER".
    install({{"MSSQL$INST", demand}, {"MSSQLSERVER", demand}});
    _default = std::make_unique<sqlsim::catalogue_c>("MSSQLSERVER");
    ASSERT_TRUE(_default->ok());
    ASSERT_TRUE(_default->exec("INSERT INTO sqlsim_databases(name, id, state) VALUES('master', 1, 'ONLINE');"));
  }
  // The base's TearDown runs before the members are destroyed, so they are reset here by hand: the
  // catalogues first, while the ODBC settings they were opened under still stand, then the scopes
  // in reverse order of their making.
  void TearDown() override {
    _catalogue.reset();
    _default.reset();
    _user.reset();
    _sys.reset();
    _env_root.reset();
    db_service_world::TearDown();
  }
  static void reg(const std::string& path, const std::string& name, const std::string& value) {
    plat::hkey_t h = nullptr;
    const std::u16string p = plat::utf8_to_utf16(path), n = plat::utf8_to_utf16(name), v = plat::utf8_to_utf16(value);
    ASSERT_EQ(plat::reg_create_key(plat::HKEY_LOCAL_MACHINE, p.c_str(), plat::KEY_ALL_ACCESS, &h, nullptr), 0u);
    // The size is in bytes and includes the terminator: "C:\SQL" has 6 UTF-16 units, so (6 + 1) *
    // 2 = 14 is passed.
    ASSERT_EQ(plat::reg_set_value(h, n.c_str(), plat::REG_SZ, v.c_str(), uint32_t((v.size() + 1) * 2)), 0u);
    plat::reg_close_key(h);
  }
  // The smallest map used here: no target, no service record and no account, just a single server
  // on MASTER\INST. The database name is the one part that varies, which suits the checks on its
  // files and on bad names.
  static std::string single(const char* config_db) {
    return std::string("<migration_doc_root is_autoconfig_needed=\"true\" is_autoconfig_possible=\"true\" "
                       "application=\"SharePoint\"><migration_data_root config_status=\"none\" "
                       "server_type=\"SINGLESERVER\"><migration_source_root server=\"SP1\" "
                       "db_inst=\"MASTER\\INST\" config_db=\"") +
           config_db + "\" farm_id=\"F1\"/></migration_data_root></migration_doc_root>";
  }
  // The double lives and dies inside this overload, so its calls cannot be inspected; use the one
  // taking a farm for that. Version 1 is set because the double's default is 2.
  static std::string run(const std::string& tree, bool* result) {
    sps_farm_double_c farm;
    farm.version = 1;
    auto_configuration_env_s env;
    env.sharepoint = &farm;
    env.sharepoint_step = &autocfg_sps_publish;
    utl_stream_c message;
    *result = auto_configuration_c::autoconfig_replica(tree.c_str(), message, env);
    return message.length() ? message.c_str() : "";
  }

  // A null status leaves the attribute out altogether, which the tests treat differently from the
  // value "none". The instance is written twice, on the source root and as the search db_server,
  // so a test can see whether both were replaced.
  static std::string map(const char* status, const char* type, const char* db_inst, const char* role_mark = "24") {
    std::string data = "<migration_data_root";
    if (status) data += std::string(" config_status=\"") + status + "\"";
    data += std::string(" server_type=\"") + type + "\">";
    return std::string("<?xml version=\"1.0\"?><migration_doc_root is_autoconfig_needed=\"true\" "
                       "is_autoconfig_possible=\"true\" application=\"SharePoint\" username=\"CORP\\farm\" "
                       "password=\"Farm-Pw-1\" farm_passphrase=\"Pass-Ph-2\">") +
           data + "<migration_source_root server=\"SP1\" db_inst=\"" + db_inst +
           "\" config_db=\"Cfg\" farm_id=\"F1\" configured=\"True\"><service role_mark=\"" + role_mark +
           "\"><osearch role=\"1\"/><spsearch db_server=\"" + db_inst + "\" search_db=\"Search\"/></service>"
           "</migration_source_root>"
           "<migration_target_root configured=\"False\" server=\"SP2\"/></migration_data_root></migration_doc_root>";
  }
  struct run_s {
    bool result = false;
    std::string message;
  };
  // The caller owns the farm and sets its version and failures beforehand, then reads what was
  // recorded in it afterwards.
  static run_s run(sps_farm_double_c& farm, const std::string& tree) {
    auto_configuration_env_s env;
    env.sharepoint = &farm;
    env.sharepoint_step = &autocfg_sps_publish;
    utl_stream_c message;
    run_s r;
    r.result = auto_configuration_c::autoconfig_replica(tree.c_str(), message, env);
    r.message = message.length() ? message.c_str() : "";
    return r;
  }
  std::unique_ptr<env_scope_c> _env_root, _sys, _user;
  std::unique_ptr<sqlsim::catalogue_c> _catalogue, _default;
};

// Vectors are compared with their order, so the sequence is part of the expectation: the 2010
// single server list has 5 before 4. A replica in another farm gets the plain farm list with a 1
// in front of it.
TEST_F(auto_configuration_sps_config_test, step_lists_by_deployment) {
  ready();
  const struct {
    const char* name;
    const char* status;
    const char* type;
    int32_t version;
    std::vector<int32_t> steps;
  } cases[] = {
      {"farm", "none", "WFE", 2, {3, 4, 5, 6, 9, 12, 16}},
      {"farm, in another one", "different", "APPLICATION", 1, {1, 3, 4, 5, 6, 9, 12, 16}},
      {"single 2007", "none", "SINGLESERVER", 1, {2, 4, 5, 6, 7, 8, 10, 12, 16}},
      {"single 2010", "none", "SINGLESERVER", 2, {2, 13, 5, 4, 14, 6, 7, 15, 16}},
      {"single, another version", "identical", "SINGLESERVER", 3, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    autocfg_sps_published.clear();
    sps_farm_double_c farm;
    farm.version = c.version;
    const run_s r = run(farm, map(c.status, c.type, "MASTER\\INST"));
    EXPECT_TRUE(r.result) << r.message;
    EXPECT_EQ(autocfg_sps_published, c.steps);
    // The success message is the same for the last case, where the one step published is 1, so the
    // message alone does not show that a deployment's steps ran; the list does.
    EXPECT_EQ(r.message, message_c("IG00580").text());
  }
}

TEST_F(auto_configuration_sps_config_test, failures_fatal_and_not) {
  ready();
  // Installed so that the change of its logon account can be read back after the first run.
  install({{"SPTimerV4", demand}});
  {
    // A fatal step: its message, the server out of the farm again.
    sps_farm_double_c farm;
    farm.failing = {"install_services"};
    const run_s r = run(farm, map("none", "WFE", "MASTER\\INST"));
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.message, message_c("ES00128").text());
    // No number after 4 appears: the list stops with the failing operation, and leaving the farm
    // again publishes no step of its own.
    EXPECT_EQ(autocfg_sps_published, (std::vector<int32_t>{3, 4}));
    ASSERT_FALSE(farm.calls.empty());
    EXPECT_EQ(farm.calls.back(), "disconnect_farm");
    EXPECT_EQ(farm.com_plus_user, "CORP\\farm");
    plat::scm::service_config_s timer;
    ASSERT_TRUE(plat::scm::query_service_config("SPTimerV4", &timer));
    // The account comes from the map's username. The service still has it after the failed run, so
    // leaving the farm does not put the former account back.
    EXPECT_EQ(timer.account, "CORP\\farm");
  }
  {
    // One only traced: the configuration goes on and ends complete.
    autocfg_sps_published.clear();
    sps_farm_double_c farm;
    farm.failing = {"sync_iis"};
    const run_s r = run(farm, map("none", "WFE", "MASTER\\INST"));
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.message, message_c("IG00580").text());
    ASSERT_FALSE(farm.calls.empty());
    // A final complete_config shows that the run went past sync_iis to its end and did not take
    // the way out through disconnect_farm.
    EXPECT_EQ(farm.calls.back(), "complete_config");
  }
  {
    // No configuration status: nothing runs.
    autocfg_sps_published.clear();
    sps_farm_double_c farm;
    // The status is absent here, not "none". The empty calls also rule out disconnect_farm, so the
    // way out taken after a fatal step is not used when nothing was started.
    const run_s r = run(farm, map(nullptr, "WFE", "MASTER\\INST"));
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.message, message_c("ES00124").text());
    EXPECT_TRUE(farm.calls.empty());
    EXPECT_TRUE(autocfg_sps_published.empty());
  }
  {
    // SharePoint absent from this host.
    sps_farm_double_c farm;
    farm.installed = false;
    const run_s r = run(farm, map("none", "WFE", "MASTER\\INST"));
    EXPECT_FALSE(r.result);
    EXPECT_NE(r.message.find("not installed"), std::string::npos) << r.message;
  }
  // The program's own: no farm tools, the configuration fails before any step.
  utl_stream_c message;
  EXPECT_FALSE(auto_configuration_c::autoconfig_replica(map("none", "WFE", "MASTER\\INST").c_str(), message));
}

TEST_F(auto_configuration_sps_config_test, the_single_servers_database_becomes_this_hosts) {
  ready();
  const struct {
    const char* master;
    const char* replica;
  } cases[] = {{"MASTER\\INST", "SP2\\INST"}, {"MASTER", "SP2"}, {"MASTER\\", "SP2"}};
  for (const auto& c : cases) {
    sps_farm_double_c farm;
    farm.version = 1;
    const run_s r = run(farm, map("none", "SINGLESERVER", c.master));
    EXPECT_TRUE(r.result) << c.master;
    EXPECT_EQ(farm.db_inst, c.replica) << c.master;
    EXPECT_EQ(farm.search_server, c.replica) << c.master;
    // Search is set up by the steps: bit 8 cleared, and 0x10's companion for an osearch of role 1.
    EXPECT_EQ(farm.role_mark, 16u) << c.master;
    EXPECT_EQ(r.message.find("Farm-Pw-1"), std::string::npos);
  }
  // A farm deployment keeps the master's instance.
  sps_farm_double_c farm;
  EXPECT_TRUE(run(farm, map("none", "WFE", "MASTER\\INST")).result);
  EXPECT_EQ(farm.db_inst, "MASTER\\INST");
  // Its search database is a new one beside the master's.
  auto_configuration_sps_c sps;
  auto_configuration_env_s env;
  env.sharepoint = &farm;
  sps.set_env(env);
  const std::string tree = map("none", "WFE", "MASTER\\INST");
  utl_stream_c message;
  // Called directly, so that the prepared services record can be read from the object itself and
  // not through what the double copied.
  ASSERT_TRUE(sps._prepare_to_config(utl_stream_c(tree.c_str(), tree.size()), message)) << message.c_str();
  ASSERT_TRUE(sps.services->settings);
  const xml_item_c* search = xml_tree_find(sps.services->settings.get(), "spsearch", true);
  ASSERT_NE(search, nullptr);
  // rfind with position 0 is a prefix test: the name must begin with "Search_", while what follows
  // is left open. The master's own "Search" would fail it.
  EXPECT_EQ(std::string(search->attribute_text("search_db")).rfind("Search_", 0), 0u);
  EXPECT_STREQ(search->attribute_text("db_server"), "MASTER\\INST");
}

TEST_F(auto_configuration_sps_config_test, instance_checked_and_leftovers_cleared) {
  // The instance's service missing, then disabled: nothing deleted, no step.
  bool result = true;
  message_c missing("ER00630"), off("ER00631");
  // The expected texts take the bare instance name, neither the service name MSSQL$INST nor the
  // MASTER\INST of the map.
  missing << "INST";
  off << "INST";
  // SetUp installs no services and ready() is not called in this test, so the instance's service
  // does not exist yet.
  EXPECT_EQ(run(single("Cfg"), &result), missing.text());
  EXPECT_FALSE(result);
  install({{"MSSQL$INST", disabled}});
  std::string message = run(single("Cfg"), &result);
  EXPECT_FALSE(result);
  EXPECT_EQ(message, off.text());
  // The leftover surviving both refusals shows that the service is checked before files are
  // deleted.
  EXPECT_TRUE(exists(host("SQL/data/Cfg.mdf")));
  EXPECT_TRUE(autocfg_sps_published.empty());

  // Enabled: started, the absent database's files deleted, the rest kept.
  {
    service_mng_c services;
    utl_stream_c err;
    // Passing false still takes the service out of its disabled state, as the run below finds it
    // startable.
    ASSERT_TRUE(services.set_autostart("MSSQL$INST", false, err)) << err.c_str();
  }
  message = run(single("Cfg"), &result);
  EXPECT_TRUE(result) << message;
  EXPECT_EQ(state_of("MSSQL$INST"), plat::scm::SERVICE_RUNNING);
  EXPECT_FALSE(exists(host("SQL/data/Cfg.mdf")));
  EXPECT_FALSE(exists(host("SQL/data/Cfg_log.LDF")));
  EXPECT_TRUE(exists(host("SQL/data/Other.mdf")));

  // A database that is there: its files are the server's, not touched here.
  run(single("Kept"), &result);
  EXPECT_TRUE(exists(host("SQL/data/Kept.mdf")));

  // Names that are no plain file name: refused, nothing deleted.
  for (const char* bad : {"..\\Other", "a/b", "C:Other", "x..y"}) {
    message = run(single(bad), &result);
    EXPECT_FALSE(result) << bad;
    EXPECT_TRUE(exists(host("SQL/data/Other.mdf"))) << bad;
  }
}

}  // namespace

// The instance's start waits 30 s by the engine's one clock, whatever the
// system's: a clock days ahead of it neither ends the wait at once nor
// stretches it.
TEST_F(auto_configuration_sps_config_test, the_instances_start_waits_by_the_engines_clock) {
  pausing_clock_c clock;
  // The wall time is set in milliseconds, hence the factor 1000: ten days ahead is 864,000,000 ms,
  // far beyond the 30,000 ms limit, so a wait that mixed the two clocks would miss the bounds
  // below.
  clock.set_wall((::time(nullptr) + 10 * 86400) * 1000);
  // Declared after clock so that it is destroyed first and the clock outlives its installation.
  plat::clock_scope_c installed(clock);
  install({{"MSSQL$INST", demand}});
  struct case_s {
    uint32_t pending_queries;  // answered start pending before it runs
    bool started;
  } cases[] = {{3, true}, {1000, false}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.pending_queries);
    // The first case left the service running, and a running one would need no start, so it is
    // stopped before the next. A service that is not active is accepted too; the error is read
    // directly after the call that sets it.
    ASSERT_TRUE(plat::scm::control_service("MSSQL$INST", plat::scm::SERVICE_CONTROL_STOP, nullptr) ||
                plat::last_error() == plat::scm::ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(plat::scm::set_start_script("MSSQL$INST", {c.pending_queries, 0}));
    clock.pauses.clear();
    utl_stream_c message;
    EXPECT_EQ(auto_configuration_sps_c::_check_config_db_status("MASTER\\INST", message), c.started) << message.c_str();
    // The wait is the sum of the pauses asked of the clock, not elapsed time. The list was cleared
    // above, so the sum belongs to this case alone.
    uint64_t waited = 0;
    for (uint32_t ms : clock.pauses) waited += ms;
    if (c.started) {
      EXPECT_EQ(state_of("MSSQL$INST"), plat::scm::SERVICE_RUNNING);
      EXPECT_LT(waited, 30000u);
    } else {
      message_c failed("ER00632");
      failed << "INST";
      EXPECT_EQ(std::string(message.c_str()), failed.text());
      // The two bounds meet at 30,000 ms: a start that succeeds must stay below it, and giving up
      // may not come earlier. The upper bound leaves 10,000 ms of room for how the pauses fall.
      EXPECT_GE(waited, 30000u);
      EXPECT_LE(waited, 40000u);  // about its 30 s, not the system's distance
    }
  }
}

// An application's services started in order and stopped in reverse on the
// service manager's stand-in (its journal of starts and stops), the start
// deadline and the retried services on a test clock, the application's own
// stop steps (IIS, Hyper-V machines in the CIM stand-in), the start-type
// switches, the Server service with its dependents, and the cluster form
// over the cluster stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application_services/exchange_support.h"
#include "db_service_world.h"
#include "hyperv_machines.h"
#include "ms_cluster/ms_cluster.h"
#include "pausing_clock.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/cluster.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

namespace {

using svm = db_service_mng_c;
using lines_t = std::vector<std::string>;

constexpr const char* vm_a = "1f0e8a33-5c1d-4b8e-9f2a-0a1b2c3d4e5f";
constexpr const char* vm_b = "2a6b7c8d-0000-4111-8222-933344455566";

class db_service_start_stop : public db_service_world {
 protected:
  void SetUp() override {
    db_service_world::SetUp();
    _clock_installed = std::make_unique<plat::clock_scope_c>(_clock);
  }
  void TearDown() override {
    _clock_installed.reset();
    db_service_world::TearDown();
  }
  std::string file(const std::string& rel) {
    std::ifstream in(_root + "/" + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<uint32_t> pauses_of(uint32_t ms) {
    std::vector<uint32_t> out;
    for (uint32_t p : _clock.pauses)
      if (p == ms) out.push_back(p);
    return out;
  }
  pausing_clock_c _clock;
  std::unique_ptr<plat::clock_scope_c> _clock_installed;
};

}  // namespace

// A SQL Server instance's services start in list order and stop in the
// reverse; an entry of value 4 is never started but is stopped.
TEST_F(db_service_start_stop, services_start_in_order_and_stop_in_reverse) {
  install({{"MSSQL$SALES", auto_start}, {"SQLAgent$SALES", auto_start}, {"MSOLAP$SALES", auto_start},
           {"msftesql$SALES", auto_start}, {"MSSQLFDLauncher$SALES", demand}});
  svm m;
  utl_stream_c err;
  ASSERT_TRUE(m.start_services("H1\\SALES", svm::app_sql, nullptr, "10.0.0.5", err)) << err.c_str();
  const lines_t started = {"start MSSQL$SALES", "start SQLAgent$SALES", "start MSOLAP$SALES",
                           "start msftesql$SALES"};
  EXPECT_EQ(journal(), started);
  ASSERT_TRUE(m.stop_services("H1\\SALES", svm::app_sql, nullptr, "10.0.0.5", err)) << err.c_str();
  EXPECT_EQ(journal(), (lines_t{"stop msftesql$SALES", "stop MSOLAP$SALES", "stop SQLAgent$SALES", "stop MSSQL$SALES"}));
  EXPECT_EQ(err.length(), 0u);

  install({{"Alpha", demand}, {"Beta", demand}, {"Gamma", demand}});
  ptr_string_list_c list;
  list_of(list, {{"Alpha", 2}, {"Beta", 4}, {"Gamma", 3}});
  ASSERT_TRUE(m.start_services(list, "", err, false));
  EXPECT_EQ(journal(), (lines_t{"start Alpha", "start Gamma"}));
  ASSERT_TRUE(plat::scm::start_service("Beta", {}));
  journal();
  // A stop that fails only adds its text; the rest still stop.
  std::ofstream(_root + "/services/script") << "stop:Gamma 5 1\n";
  EXPECT_TRUE(m.stop_services(svm::app_sql, nullptr, list, "", err));
  EXPECT_EQ(journal(), (lines_t{"stop Beta", "stop Alpha"}));
  EXPECT_NE(std::string(err.c_str() ? err.c_str() : "").find("Gamma"), std::string::npos);
  EXPECT_EQ(state_of("Gamma"), plat::scm::SERVICE_RUNNING);
}

// The deadline is the list's: a service still starting at it ends the walk
// with "SF00148" and the minutes, at the next started service when the
// late one was "MSExchangeES"; a failed "MSExchangeES" is passed over.
TEST_F(db_service_start_stop, the_start_deadline_of_the_list) {
  cfg_file_c cfg;
  cfg.add_value("StartDBTimeout", "2");
  install({{"Slow", demand}, {"MSExchangeES", demand}, {"Next", demand}, {"Third", demand}, {"Broken", demand}});
  message_c expected("SF00148");
  expected << "2";
  const struct {
    const char* label;
    std::vector<entry_t> list;
    bool ok;
    lines_t journal;
    std::string err;
  } cases[] = {
      {"the first one late", {{"Slow", 2}, {"Next", 2}}, false, {"start Slow"}, expected.text()},
      {"the Exchange event service late", {{"MSExchangeES", 2}, {"Next", 2}, {"Third", 2}}, false,
       {"start MSExchangeES", "start Next"}, expected.text()},
      {"the Exchange event service failing", {{"MSExchangeES", 2}, {"Next", 2}}, true, {"start Next"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case on services installed afresh: a late one stays starting.
    for (const char* n : {"Slow", "MSExchangeES", "Next", "Third"}) {
      ASSERT_TRUE(plat::scm::delete_service(n));
      install({{n, demand}});
    }
    ASSERT_TRUE(plat::scm::set_start_script("Slow", {1000000, 0}));
    const bool es_fails = std::string(c.label).find("failing") != std::string::npos;
    ASSERT_TRUE(plat::scm::set_start_script("MSExchangeES", es_fails ? plat::scm::start_script_s{0, 1053}
                                                                     : plat::scm::start_script_s{1000000, 0}));
    journal();
    svm m;
    ptr_string_list_c list;
    utl_stream_c err;
    EXPECT_EQ(m.start_services(*list_of(list, c.list), "", err, false), c.ok);
    EXPECT_EQ(journal(), c.journal);
    EXPECT_EQ(std::string(err.c_str() ? err.c_str() : ""), c.err);
  }
  // Any other failure ends the walk with the service's own text.
  ASSERT_TRUE(plat::scm::set_start_script("Broken", {0, 1053}));
  svm m;
  ptr_string_list_c list;
  utl_stream_c err;
  EXPECT_FALSE(m.start_services(*list_of(list, {{"Broken", 2}, {"Third", 2}}), "", err, false));
  EXPECT_NE(std::string(err.c_str()).find("Broken"), std::string::npos);
  EXPECT_EQ(state_of("Third"), plat::scm::SERVICE_STOPPED);
}

// "vpxd" and "MSExchangeUM" get five more tries 2000 ms apart on the clock:
// a sixth failure is the last error and no seventh start is asked for.
TEST_F(db_service_start_stop, retried_services) {
  install({{"vpxd", demand}, {"MSExchangeUM", demand}, {"After", demand}});
  std::ofstream(_root + "/services/script") << "start:vpxd 1053 7\nstart:MSExchangeUM 1053 2\n";
  svm m;
  {
    ptr_string_list_c list;
    utl_stream_c err;
    trace_capture_c trace;
    EXPECT_FALSE(m.start_services(*list_of(list, {{"vpxd", 2}, {"After", 2}}), "", err, false));
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(trace.holds("retry #" + std::to_string(n) + ".")) << n;
    EXPECT_FALSE(trace.holds("retry #6"));
    EXPECT_NE(std::string(err.c_str()).find("vpxd"), std::string::npos);
    EXPECT_EQ(pauses_of(2000).size(), 5u);
    EXPECT_EQ(file("services/script"), "start:vpxd 1053 1\nstart:MSExchangeUM 1053 2\n");
    EXPECT_TRUE(journal().empty());
  }
  _clock.pauses.clear();
  ptr_string_list_c list;
  utl_stream_c err;
  trace_capture_c trace;
  EXPECT_TRUE(m.start_services(*list_of(list, {{"MSExchangeUM", 2}, {"After", 2}}), "", err, false));
  EXPECT_TRUE(trace.holds("Retry #2 to start service [MSExchangeUM] : [Successful]."));
  EXPECT_EQ(pauses_of(2000).size(), 2u);
  EXPECT_EQ(journal(), (lines_t{"start MSExchangeUM", "start After"}));
}

// IIS with its administration service stopped: true, the bare "WR02025",
// nothing stopped. Hyper-V: the selected machines turned off, its services
// left running. State unreadable: false.
TEST_F(db_service_start_stop, application_steps_before_the_services_stop) {
  install({{"IISAdmin", demand}, {"W3SVC", auto_start, true}, {"vmms", auto_start, true}});
  journal();
  svm m;
  ptr_string_list_c iis;
  utl_stream_c err;
  EXPECT_TRUE(m.stop_services(svm::app_iis, nullptr, *list_of(iis, {{"IISAdmin", 5}, {"W3SVC", 2}}), "", err));
  EXPECT_STREQ(err.c_str(), "WR02025");
  EXPECT_TRUE(journal().empty());
  EXPECT_EQ(state_of("W3SVC"), plat::scm::SERVICE_RUNNING);
  std::ofstream(_root + "/services/script") << "query:IISAdmin 5 1\n";
  utl_stream_c unread;
  EXPECT_FALSE(m.stop_services(svm::app_iis, nullptr, iis, "", unread));
  EXPECT_TRUE(journal().empty());

  ha_test::write_hyperv_machines(_root, {{vm_a, "Web", 2}, {vm_b, "Db", 2}});
  db_conf_c tree;
  ASSERT_TRUE(load(tree, (std::string("<HYPERV name=\"Hyper-V\"><data type=\"dbinstance\" name=\"Microsoft Hyper-V Server\">"
                                      "<data type=\"VirtualMachine\" name=\"Web\" UUID=\"") +
                          vm_a + "\" checked=\"True\"/><data type=\"VirtualMachine\" name=\"Db\" UUID=\"" + vm_b +
                          "\" checked=\"False\"/><data type=\"VirtualMachine\" name=\"Lost\"/>"
                          "<data type=\"VirtualMachine\" name=\"Other\" UUID=\"3a6b7c8d-0000-4111-8222-933344455566\"/>"
                          "</data></HYPERV>")
                             .c_str()));
  ptr_string_list_c hyperv;
  utl_stream_c none;
  trace_capture_c trace;
  EXPECT_TRUE(m.stop_services(svm::app_hyperv, &tree, *list_of(hyperv, {{"vmms", 2}}), "", none));
  EXPECT_EQ(ha_test::hyperv_vm_state(vm_a), 3);
  EXPECT_EQ(ha_test::hyperv_vm_state(vm_b), 2);
  EXPECT_TRUE(trace.holds("Unable to get VM GUID."));
  EXPECT_TRUE(trace.holds("Unable to stop VM 3a6b7c8d-0000-4111-8222-933344455566."));
  EXPECT_EQ(state_of("vmms"), plat::scm::SERVICE_RUNNING);
  EXPECT_TRUE(journal().empty());
}

// Demand start for the autorun services, each reported once with its value;
// back to automatic only what was; nothing for IIS or on a cluster node.
TEST_F(db_service_start_stop, start_type_switches) {
  install({{"MSSQL$SALES", auto_start}, {"SQLAgent$SALES", auto_start}, {"MSOLAP$SALES", demand},
           {"msftesql$SALES", demand}, {"MSSQLFDLauncher$SALES", demand}, {"W3SVC", auto_start},
           {"IISADMIN", auto_start}});
  svm m;
  ptr_string_list_c out;
  utl_stream_c err;
  ASSERT_TRUE(m.switch_to_manual("H1\\SALES", svm::app_sql, nullptr, out, err));
  ASSERT_TRUE(m.switch_to_manual("H1\\SALES", svm::app_sql, nullptr, out, err));
  EXPECT_EQ(entries(out), (std::vector<entry_t>{{"MSSQL$SALES", 2}, {"SQLAgent$SALES", 2}}));
  for (const char* n : {"MSSQL$SALES", "SQLAgent$SALES", "MSOLAP$SALES"}) EXPECT_EQ(start_type_of(n), demand) << n;
  out.append("MSOLAP$SALES", svm::as_data(3));
  out.append("W3SVC", svm::as_data(5));
  ASSERT_TRUE(plat::scm::change_service_config("W3SVC", {demand}));
  EXPECT_EQ(err.length(), 0u) << err.c_str();
  EXPECT_TRUE(m.switch_to_auto(out, err));
  EXPECT_EQ(start_type_of("MSSQL$SALES"), auto_start);
  EXPECT_EQ(start_type_of("SQLAgent$SALES"), auto_start);
  EXPECT_EQ(start_type_of("MSOLAP$SALES"), demand);
  EXPECT_EQ(start_type_of("W3SVC"), demand);
  EXPECT_EQ(err.length(), 0u);

  ptr_string_list_c iis;
  EXPECT_TRUE(m.switch_to_manual("", svm::app_iis, nullptr, iis, err));
  EXPECT_EQ(iis.num(), 0u);
  EXPECT_EQ(start_type_of("IISADMIN"), auto_start);
  // An unknown type: "SF00125", false.
  EXPECT_FALSE(m.switch_to_manual("", svm::app_full_system, nullptr, iis, err));
  EXPECT_NE(std::string(err.c_str()).find(text_of("SF00125")), std::string::npos);
}

// The Server service stops after its dependents, which come back after; a
// stop that fails starts them again at once.
TEST_F(db_service_start_stop, the_server_service_and_its_dependents) {
  install({{"lanmanserver", auto_start, true}, {"Browser", auto_start}, {"Dfs", demand}, {"Other", auto_start, true}});
  ASSERT_TRUE(plat::scm::change_service_dependencies("Browser", {"lanmanserver"}));
  ASSERT_TRUE(plat::scm::change_service_dependencies("Dfs", {"Browser"}));
  ASSERT_TRUE(plat::scm::start_service("Browser", {}));
  ASSERT_TRUE(plat::scm::start_service("Dfs", {}));
  journal();
  svm m;
  ptr_string_list_c deps;
  utl_stream_c err;
  ASSERT_TRUE(m.stop_svc_dep(deps, true, err)) << err.c_str();
  EXPECT_EQ(journal(), (lines_t{"stop Dfs", "stop Browser", "stop lanmanserver"}));
  EXPECT_EQ(entries(deps), (std::vector<entry_t>{{"Dfs", 3}, {"Browser", 2}}));
  EXPECT_EQ(start_type_of("Browser"), demand);
  EXPECT_GE(pauses_of(50).size(), 1u);
  EXPECT_TRUE(m.start_svc_dep(deps, err));
  for (const char* n : {"lanmanserver", "Browser", "Dfs"}) EXPECT_EQ(state_of(n), plat::scm::SERVICE_RUNNING) << n;
  EXPECT_EQ(start_type_of("Browser"), auto_start);
  EXPECT_EQ(start_type_of("Dfs"), demand);
  EXPECT_EQ(state_of("Other"), plat::scm::SERVICE_RUNNING);
  journal();

  std::ofstream(_root + "/services/script") << "stop:lanmanserver 1051 1\n";
  ptr_string_list_c again;
  utl_stream_c failed;
  EXPECT_FALSE(m.stop_svc_dep(again, true, failed));
  EXPECT_GT(failed.length(), 0u);
  for (const char* n : {"lanmanserver", "Browser", "Dfs"}) EXPECT_EQ(state_of(n), plat::scm::SERVICE_RUNNING) << n;
  EXPECT_EQ(start_type_of("Browser"), auto_start);
}

// On a cluster node the address's group comes online or goes offline instead
// (during assured recovery without its Exchange database instances); a
// failure's first cluster error is the text, and the errors are taken.
TEST_F(db_service_start_stop, the_cluster_group_instead_of_services) {
  plat::domain_config_s d;
  d.computer = d.dns_host = "NODE1";
  ASSERT_TRUE(plat::set_domain_config(d));
  install({{"ClusSvc", auto_start, true}, {"MSSQLServer", auto_start}});
  journal();
  std::ofstream(_root + "/" + plat::clus::state_file_name)
      << "cluster\tCLUS1\nnode\t19\n"
         "resource\tIP\tIP Address\tG\t3\t0\nproperty\tAddress\t10.0.0.5\n"
         "resource\tInstance\tMicrosoft Exchange Database Instance\tG\t3\t0\n"
         "resource\tSQL\tGeneric Service\tG\t3\t0\n";
  auto state = [](const char* resource) {
    plat::clus::cluster_s c;
    EXPECT_TRUE(plat::clus::read_cluster_state(&c));
    for (const auto& r : c.resources)
      if (r.name == resource) return r.state;
    return plat::clus::resource_state_unknown;
  };
  ms_cluster_c cluster;
  svm m;
  m.set_cluster(&cluster);
  utl_stream_c err;
  ptr_string_list_c list;
  list_of(list, {{"MSSQLServer", 2}});
  ASSERT_TRUE(m.start_services(list, "10.0.0.5", err, true)) << err.c_str();
  EXPECT_EQ(state("SQL"), plat::clus::resource_online);
  EXPECT_EQ(state("Instance"), plat::clus::resource_offline);
  ASSERT_TRUE(m.start_services("", svm::app_sql, nullptr, "10.0.0.5", err)) << err.c_str();
  EXPECT_EQ(state("Instance"), plat::clus::resource_online);
  ASSERT_TRUE(m.stop_services("", svm::app_sql, nullptr, "10.0.0.5", err)) << err.c_str();
  EXPECT_EQ(state("SQL"), plat::clus::resource_offline);
  EXPECT_EQ(state("Instance"), plat::clus::resource_offline);
  EXPECT_TRUE(journal().empty());

  std::ofstream(_root + "/" + plat::clus::script_file_name) << "OnlineClusterResource:SQL\t5019\t1\n";
  EXPECT_FALSE(m.start_services(list, "10.0.0.5", err, false));
  EXPECT_EQ(std::string(err.c_str()).rfind("Cluster Error 5019: ", 0), 0u) << err.c_str();
  EXPECT_TRUE(cluster.take_errors().empty());
  // Nothing switched on a cluster node.
  ptr_string_list_c out;
  EXPECT_TRUE(m.switch_to_manual("", svm::app_sql, nullptr, out, err));
  EXPECT_EQ(out.num(), 0u);
  EXPECT_EQ(start_type_of("MSSQLServer"), auto_start);
  EXPECT_EQ(state_of("MSSQLServer"), plat::scm::SERVICE_STOPPED);
}

namespace {

class exchange_class_c : public exchange_support_i {
 public:
  explicit exchange_class_c(uint32_t v) : _v(v) {}
  uint32_t version_class() override { return _v; }
  bool read_directory(ex2k_ha_migration_c&, const std::string&, bool, std::string*) override { return false; }
  bool init_info(const std::string&, const std::string&, bool, std::string*, std::string*) override { return false; }
  void restart_helper_service() override {}

 private:
  uint32_t _v;
};

}  // namespace

// Exchange 2000/2003: the SMTP service and what needs it stop first.
// Exchange 2013: the health manager, left on demand start by the switch to
// manual, is disabled once the services stopped; one Windows starts
// automatically is left as it is.
TEST_F(db_service_start_stop, exchange_steps_around_the_stop) {
  install({{"SMTPSVC", auto_start, true}, {"MSExchangeIS", auto_start, true}, {"MSExchangeHM", demand}});
  install({{"SmtpRelay", demand}});
  ASSERT_TRUE(plat::scm::change_service_dependencies("SmtpRelay", {"SMTPSVC"}));
  ASSERT_TRUE(plat::scm::start_service("SmtpRelay", {}));
  journal();
  exchange_class_c e2003(1);
  svm old(&e2003);
  ptr_string_list_c list;
  utl_stream_c err;
  EXPECT_TRUE(old.stop_services(svm::app_exchange, nullptr, *list_of(list, {{"MSExchangeIS", 2}}), "", err));
  EXPECT_EQ(journal(), (lines_t{"stop SmtpRelay", "stop SMTPSVC", "stop MSExchangeIS"}));

  exchange_class_c e2013(4);
  svm current(&e2013);
  for (uint32_t windows : {auto_start, demand}) {
    SCOPED_TRACE(windows);
    ASSERT_TRUE(plat::scm::change_service_config("MSExchangeHM", {windows}));
    ASSERT_TRUE(plat::scm::start_service("MSExchangeHM", {}));
    ptr_string_list_c hm;
    EXPECT_TRUE(current.stop_services(svm::app_exchange, nullptr, *list_of(hm, {{"MSExchangeHM", 2}}), "", err));
    EXPECT_EQ(state_of("MSExchangeHM"), plat::scm::SERVICE_STOPPED);
    EXPECT_EQ(start_type_of("MSExchangeHM"), windows == demand ? disabled : auto_start);
  }
  EXPECT_EQ(err.length(), 0u) << err.c_str();
}

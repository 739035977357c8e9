// The application around a run outside the HA rules, on the service
// manager's stand-in: a replication scenario's replica asked to stop its
// application on the run, a master back from a maintenance reboot; the SMTP
// queue clean-up of an Exchange replica on the runner of periodic tasks (a
// test clock); the owning public-folder tree's host; the local accounts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "application_services/rep_db_services.h"
#include "authentication/local_sid_account.h"
#include "authentication/security_descriptor.h"
#include "builtin_scenario_support.h"
#include "directory/directory.h"
#include "exch_org_ldif.h"
#include "haengine_notifier/notifier.h"
#include "notification_trace.h"
#include "pausing_clock.h"
#include "platform/accounts.h"
#include "platform/host_root.h"
#include "platform/scm.h"
#include "sched_test_support.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "service/replicator.h"
#include "slapd_domain_member.h"
#include "slapd_suite.h"
#include "subsystem_doubles.h"
#include "test_process.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "wait_for.h"

namespace {

using namespace builtin_scenario;
namespace scm = plat::scm;
namespace rdm = rep_db_mng_n;

// The program's application-service layer behind the doubles of the rest.
class real_layer_doubles_c : public subsystem_doubles_c {
 public:
  rdm::service_layer_c* db_services() override { return &layer; }
  rdm::db_service_layer_c layer;
};

class app_services_run_fixture : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(7, {1, 2, 3});
    z_command_c::init(nullptr);
    plat::make_dirs(_root + "/services");
    std::ofstream(_root + "/services/backend") << "standin\n";
    std::ofstream(_root + "/services/journal");
    trace_rule("+debug");
  }
  void TearDown() override {
    trace_rule("-debug");
    scenario_conf_env().periodic_tasks = nullptr;
    notifier_c::done();
    fixture_c::TearDown();
  }
  // This unit's debug lines are what the tests read.
  static void trace_rule(const char* change) {
    char answer[512];
    size_t size = sizeof answer;
    ASSERT_TRUE(zktr_parse_buffer(answer, size, (std::string("File replicator_app_services.cpp ") + change).c_str()))
        << answer;
  }
  static void install(const std::string& name, uint32_t start_type, bool running) {
    scm::service_config_s c{name, name, "\"/opt/" + name + "\" -s"};
    c.start_type = start_type;
    ASSERT_TRUE(scm::create_service(c)) << name;
    ASSERT_TRUE(scm::set_start_script(name, {0, 0}));
    if (running) ASSERT_TRUE(scm::start_service(name, {})) << name;
  }
  static uint32_t start_type_of(const std::string& name) {
    scm::service_config_s c;
    return scm::query_service_config(name, &c) ? c.start_type : 0;
  }
  static uint32_t state_of(const std::string& name) {
    scm::service_status_s s;
    return scm::query_service_status(name, &s) ? s.current_state : 0;
  }
  // Master 1 with replicas 2 (the failover replica of an HA scenario) and 3;
  // an instance of the application's tree.
  void load_scenario(const char* product, const char* application, const std::string& instance, bool stop_on_run) {
    const std::string db = "<object label=\"External\" id=\"6000\" external=\"True\"><object label=\"db\" id=\"6799\">"
                           "<data type=\"db_root\" name=\"r\"><data type=\"dbinstance\" name=\"" +
                           instance + "\" checked=\"True\"/></data></object></object>";
    const std::string props = data("Product", product, "Product") + data("Application", application, "Application") +
                              data("ScenarioID", "7", "Number") + db;
    const std::string specific = "<object label=\"SpecificReplicaProps\" id=\"150\">" +
                                 data("StopDBOnRun", stop_on_run ? "True" : "False", "Bool") +
                                 data("FailoverHost", "True", "Bool") + "</object>";
    load(scenario(props, node(1, "", node(2, "", specific) + node(3, ""))), 3);
    const std::string p = product, a = application;
    conf->set_header(1, p == "Ha" ? VKF_PRODUCT_HA : VKF_PRODUCT_DR,
                     a == "SQL" ? VKF_APP_SQL : a == "Exchange" ? VKF_APP_EXCHANGE : VKF_APP_FILE_SERVER, false);
  }
  // The scenario object of that host with a copy of the configuration.
  std::unique_ptr<replicator_c> object_on(uint64_t host) {
    auto r = std::make_unique<replicator_c>(7, host);
    r->set_conf(new scenario_conf_c(*conf));
    return r;
  }
  static void release(replicator_c& r) {
    scenario_conf_c* c = r.conf();
    r.set_conf(nullptr);
    delete c;
  }
};

// The owning public-folder tree read back from a private directory: this
// host is EXCH1, a member of its domain, whose public store has its tree.
class app_services_dir_fixture : public slapd_suite<app_services_run_fixture> {
 protected:
  void SetUp() override {
    app_services_run_fixture::SetUp();
    ASSERT_TRUE(s_started) << s_dir->log();
    _cfg.add_value("IsUpdateRoutingTable", "true");
    ASSERT_TRUE(plat::ads::set_host_identity(s_dir->root_dn(), s_dir->password()));
    join();
  }
  static void join() { ASSERT_TRUE(plat::set_domain_config(slapd_domain_member(*s_dir, "EXCH1"))); }
  static std::string tree_dn() { return "CN=Public Folders,CN=Folder Hierarchies," + exch_org_ldif_c::admin_group(); }
  static std::string store_dn() { return "CN=Pub," + exch_org_ldif_c::group_dn("EXCH1", "SG1"); }
  static void reset_directory() {
    exch_org_ldif_c o;
    o.server("EXCH1", "Version 6.5 (Build 7638.2)", {"ncacn_ip_tcp:exch1.corp.example"});
    o.information_store("EXCH1");
    o.storage_group("EXCH1", "SG1", "E00", "C:\\SG1");
    o.store("EXCH1", "SG1", "Pub", false, "C:\\SG1\\pub.edb", {{"msExchOwningPFTree", tree_dn()}});
    o.store("EXCH1", "SG1", "Mail", true, "C:\\SG1\\mail.edb");
    o.container("CN=Folder Hierarchies," + exch_org_ldif_c::admin_group());
    o.entry(tree_dn(), "msExchPFTree", {});
    o.computer("EXCH1", "Windows Server 2003");
    ASSERT_TRUE(s_dir->reset(o.text())) << s_dir->log();
  }
  // The public store's owning tree, in lower case; "" when it has none.
  static std::string owning_tree() {
    plat::ads::object_t o;
    if (plat::ads::open_object("LDAP://" + store_dn(), nullptr, nullptr, 1, &o) < 0 || !o) return "unreadable";
    plat::ads::values_t v;
    o->get("msExchOwningPFTree", &v);
    return v.empty() ? "" : lower(v.front());
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  cfg_file_c _cfg;
};

// Shows what the runner and the test traced (the captured output holds
// gtest's own lines too) when the test has failed.
struct trace_on_failure_s {
  trace_watch_c& t;
  ~trace_on_failure_s() {
    if (testing::Test::HasFailure()) std::cerr << t.text();
  }
};

}  // namespace

// The replication rules: a replica asked to stop its database on the run
// has it manual and stopped, one not asked keeps it; a file server has no
// services to stop; a master back from a maintenance reboot starts it again
// with the host, a master in any other state leaves it. The run goes on in
// every case.
TEST_F(app_services_run_fixture, replication_rules_of_the_run) {
  real_layer_doubles_c doubles;
  const struct {
    const char* label;
    const char* application;
    uint64_t host;
    bool stop_on_run;
    int32_t state;
    uint32_t start_before, state_before;
    uint32_t start_after, state_after;
  } cases[] = {
      {"SQL replica asked to stop", "SQL", 2, true, scenario_stats_c::st_stop, scm::SERVICE_AUTO_START,
       scm::SERVICE_RUNNING, scm::SERVICE_DEMAND_START, scm::SERVICE_STOPPED},
      {"SQL replica not asked", "SQL", 2, false, scenario_stats_c::st_stop, scm::SERVICE_AUTO_START,
       scm::SERVICE_RUNNING, scm::SERVICE_AUTO_START, scm::SERVICE_RUNNING},
      {"file-server replica", "FileServer", 2, true, scenario_stats_c::st_stop, scm::SERVICE_AUTO_START,
       scm::SERVICE_RUNNING, scm::SERVICE_AUTO_START, scm::SERVICE_RUNNING},
      {"master back from a maintenance reboot", "SQL", 1, true, scenario_stats_c::st_suspend_on_reboot,
       scm::SERVICE_DEMAND_START, scm::SERVICE_STOPPED, scm::SERVICE_AUTO_START, scm::SERVICE_RUNNING},
      {"master after a stop", "SQL", 1, true, scenario_stats_c::st_stop, scm::SERVICE_DEMAND_START,
       scm::SERVICE_STOPPED, scm::SERVICE_DEMAND_START, scm::SERVICE_STOPPED},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An instance of its own: the layer's records live as long as the process.
    const std::string instance = "R" + std::to_string(++n);
    const std::string service = "MSSQL$" + instance;
    install(service, c.start_before, c.state_before == scm::SERVICE_RUNNING);
    install("SQLAgent$" + instance, c.start_before, c.state_before == scm::SERVICE_RUNNING);
    // What the maintenance reboot's preparation recorded: automatic before.
    if (c.host == 1) rdm::_find_or_add_services(VKF_APP_SQL, ("H1\\" + instance).c_str())->set_services({{service, 2}});
    load_scenario("Dr", c.application, "H1\\" + instance, c.stop_on_run);
    std::unique_ptr<replicator_c> r = object_on(c.host);
    r->stats.set_state(c.state, false);
    EXPECT_TRUE(r->_manage_services_on_run(0, nullptr));
    EXPECT_EQ(start_type_of(service), c.start_after);
    EXPECT_EQ(state_of(service), c.state_after);
    release(*r);
  }
}

// An Exchange replica with Exchange on its host cleans the SMTP queues at
// the period ("SMTPQueueCleanTimeout", 3600 s without it) from its run to its
// stop; a second run keeps one schedule; the master and a host without
// Exchange register none.
TEST_F(app_services_run_fixture, smtp_queue_clean_up_from_the_run_to_the_stop) {
  time_zone_keeper_c zone;
  pin_time_zone("UTC");
  // Sunday 00:00:00: the multiples of the period through the week.
  sched_clock_ct<pausing_clock_c> clock(local_time(2026, 12, 20, 0, 0, 0), "RepPeriodicTasksRunner");
  week_scheduler_runner_c runner("RepPeriodicTasksRunner");
  scenario_conf_env().periodic_tasks = &runner;
  load_scenario("Dr", "Exchange", "EX", false);

  // No Exchange on the host: nothing on either side.
  for (uint64_t host : {1u, 2u}) {
    std::unique_ptr<replicator_c> r = object_on(host);
    r->_start_smtp_queue_clean();
    EXPECT_EQ(r->_smtp_queue_clean_id, 0u) << host;
    release(*r);
  }
  install("MSExchangeSA", scm::SERVICE_AUTO_START, true);
  {
    std::unique_ptr<replicator_c> master = object_on(1);
    master->_start_smtp_queue_clean();
    EXPECT_EQ(master->_smtp_queue_clean_id, 0u);
    release(*master);
  }

  const struct {
    const char* label;
    const char* period;
    int64_t seconds;
  } cases[] = {{"the default period", nullptr, 3600}, {"the key's period", "600", 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cfg_file_c cfg;
    if (c.period) cfg.add_value("SMTPQueueCleanTimeout", c.period);
    std::unique_ptr<replicator_c> replica = object_on(2);
    trace_watch_c trace;
    trace_on_failure_s dump{trace};
    const std::string pass = "SMTP queue clean-up of scenario 7";
    // Off the multiples of the period.
    clock.advance(30);
    replica->_start_smtp_queue_clean();
    const uint32_t first = replica->_smtp_queue_clean_id;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(trace.count("SMTP queue clean scheduler " + std::to_string(first)), 1u);
    // A second run replaces the schedule.
    replica->_start_smtp_queue_clean();
    ASSERT_NE(replica->_smtp_queue_clean_id, 0u);
    EXPECT_FALSE(runner.remove_scheduler(first)) << "the first schedule is gone";
    // The runner waits for the next multiple of the period.
    const int64_t now = clock.now();
    EXPECT_EQ(clock.await_idle(), c.seconds - (now - local_time(2026, 12, 20, 0, 0, 0)) % c.seconds);
    clock.advance(clock.await_idle() - 1);
    clock.await_idle();
    EXPECT_EQ(trace.count(pass), 0u);
    clock.advance(1);
    ASSERT_TRUE(ha_test::wait_for([&] { return trace.count(pass) == 1; })) << trace.text();
    clock.await_idle();
    EXPECT_EQ(trace.count(pass), 1u) << "one schedule, one pass";
    // The stop's removal: no pass after it.
    replica->_stop_smtp_queue_clean();
    EXPECT_EQ(replica->_smtp_queue_clean_id, 0u);
    clock.advance(c.seconds);
    clock.await_idle();
    EXPECT_EQ(trace.count(pass), 1u);
    release(*replica);
  }
}

// A cleaner pass that meets a scenario whose configuration has gone (or no
// scenario) reads nothing and cleans nothing.
TEST_F(app_services_run_fixture, a_pass_without_a_configuration_does_nothing) {
  load_scenario("Dr", "Exchange", "EX", false);
  std::unique_ptr<replicator_c> replica = object_on(2);
  release(*replica);
  trace_capture_c trace;
  replicator_c::_exchange_queue_cleaner_func(replica.get());
  replicator_c::_exchange_queue_cleaner_func(nullptr);
  EXPECT_FALSE(trace.holds("SMTP queue clean-up of scenario")) << trace.text();
}

// Which host of which scenario touches the owning public-folder tree.
struct owning_tree_case_s {
  const char* label;
  const char* product;
  uint64_t host;
  bool acts;
};
constexpr owning_tree_case_s owning_tree_cases[] = {{"HA failover replica", "Ha", 2, true},
                                                    {"HA master", "Ha", 1, false},
                                                    {"HA second replica", "Ha", 3, false},
                                                    {"replication replica", "Dr", 2, false}};

// Only the failover replica of an HA Exchange scenario touches the owning
// public-folder tree: the master, the other replica and a replication
// scenario's replica do nothing.
TEST_F(app_services_run_fixture, the_public_folder_tree_on_the_failover_replica_only) {
  for (const auto& c : owning_tree_cases) {
    SCOPED_TRACE(c.label);
    load_scenario(c.product, "Exchange", "EX", false);
    ASSERT_EQ(conf->get_failover_replica_index(), 2u);
    std::unique_ptr<replicator_c> r = object_on(c.host);
    trace_capture_c trace;
    r->_clear_set_exch_msExchOwningPFTree(true);
    r->_clear_set_exch_msExchOwningPFTree(false);
    EXPECT_EQ(trace.holds("clear exchpftree"), c.acts) << trace.text();
    EXPECT_EQ(trace.holds(":set exchpftree"), c.acts) << trace.text();
    release(*r);
  }
}

// The run's last step reads the host's local accounts again: a group made
// since the table was last read is found by its name afterwards.
TEST_F(app_services_run_fixture, the_run_reads_the_local_accounts_again) {
  local_sid_account_c::clear();
  ASSERT_EQ(plat::net_local_group_add(nullptr, u"runners"), 0u);
  load_scenario("Dr", "SQL", "H1\\LA", false);
  std::unique_ptr<replicator_c> r = object_on(2);
  sid_c found;
  EXPECT_FALSE(local_sid_account_c::find_sid_by_name(utl_stream_c("runners", 7), found));
  r->_init_local_sid_account_on_windows();
  EXPECT_TRUE(local_sid_account_c::find_sid_by_name(utl_stream_c("runners", 7), found));
  release(*r);
  local_sid_account_c::clear();
}

// The scenario's stop takes the clean-up schedule away before the
// configuration goes.
TEST_F(app_services_run_fixture, the_stop_removes_the_clean_up_schedule) {
  week_scheduler_runner_c runner("RepPeriodicTasksRunner");
  scenario_conf_env().periodic_tasks = &runner;
  install("MSExchangeSA", scm::SERVICE_AUTO_START, true);
  load_scenario("Dr", "Exchange", "EX", false);
  subsystem_doubles_c doubles;
  std::unique_ptr<replicator_c> replica = object_on(2);
  replica->stats.set_state(scenario_stats_c::st_running, false);
  replica->_start_smtp_queue_clean();
  const uint32_t id = replica->_smtp_queue_clean_id;
  ASSERT_NE(id, 0u);
  replica->_stop(scenario_stats_c::sr_by_user, false, false, std::string());
  EXPECT_EQ(replica->conf(), nullptr);
  EXPECT_EQ(replica->_smtp_queue_clean_id, 0u);
  EXPECT_FALSE(runner.remove_scheduler(id));
}

// Read back from the directory: the run of the failover replica of an HA
// Exchange scenario clears its public store's owning tree and the stop sets
// it again; the master, the second replica and a replication scenario leave
// it as it is.
TEST_F(app_services_dir_fixture, the_owning_tree_read_back_from_the_directory) {
  const std::string tree = lower(tree_dn());
  subsystem_doubles_c doubles;
  for (const auto& c : owning_tree_cases) {
    SCOPED_TRACE(c.label);
    reset_directory();
    ASSERT_EQ(owning_tree(), tree);
    load_scenario(c.product, "Exchange", "EX", false);
    std::unique_ptr<replicator_c> r = object_on(c.host);
    r->_clear_set_exch_msExchOwningPFTree(true);
    EXPECT_EQ(owning_tree(), c.acts ? "" : tree);
    // The stop itself sets it again.
    r->stats.set_state(scenario_stats_c::st_running, false);
    r->_stop(scenario_stats_c::sr_by_user, false, false, std::string());
    EXPECT_EQ(r->conf(), nullptr);
    EXPECT_EQ(owning_tree(), tree);
  }
}

// A host whose name cannot be had (its name record unreadable): the run's
// step does nothing and fails nothing; the store keeps its tree.
TEST_F(app_services_dir_fixture, no_name_for_the_address_touches_nothing) {
  reset_directory();
  load_scenario("Ha", "Exchange", "EX", false);
  std::unique_ptr<replicator_c> r = object_on(2);
  std::ofstream(_root + "/security/domain.conf", std::ios::trunc) << "not a name record\n";
  {
    trace_capture_c trace;
    r->_clear_set_exch_msExchOwningPFTree(true);
    EXPECT_TRUE(trace.holds("failed to get host name for ip[")) << trace.text();
    EXPECT_FALSE(trace.holds("clear exchpftree")) << trace.text();
  }
  join();
  EXPECT_EQ(owning_tree(), lower(tree_dn()));
  release(*r);
}

// A stop that meets a clean-up pass in flight (held where the pass reads
// this host's name) returns only after the pass has ended, and no pass
// follows it.
TEST_F(app_services_run_fixture, a_stop_waits_for_the_clean_up_pass_in_flight) {
  time_zone_keeper_c zone;
  pin_time_zone("UTC");
  sched_clock_ct<pausing_clock_c> clock(local_time(2026, 12, 20, 0, 0, 0), "RepPeriodicTasksRunner");
  week_scheduler_runner_c runner("RepPeriodicTasksRunner");
  scenario_conf_env().periodic_tasks = &runner;
  install("MSExchangeSA", scm::SERVICE_AUTO_START, true);
  load_scenario("Dr", "Exchange", "EX", false);
  subsystem_doubles_c doubles;
  std::unique_ptr<replicator_c> replica = object_on(2);
  replica->stats.set_state(scenario_stats_c::st_running, false);
  // Off the multiples of the period.
  clock.advance(30);
  replica->_start_smtp_queue_clean();
  const uint32_t id = replica->_smtp_queue_clean_id;
  ASSERT_NE(id, 0u);

  // The gate: the name record a FIFO, whose reader waits for a writer.
  plat::make_dirs(_root + "/security");
  const std::string gate = _root + "/security/domain.conf";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::atomic<bool> opened{false};
  // Every road opens it: a writer that never blocks lets the reader go.
  auto open_gate = [&] {
    if (opened.exchange(true)) return;
    const int fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ::unlink(gate.c_str());
  };
  struct at_exit_s {
    std::function<void()> f;
    ~at_exit_s() { f(); }
  } at_exit{open_gate};

  // The runner's line of a removal that waits.
  auto runner_rule = [](const char* change) {
    char answer[512];
    size_t size = sizeof answer;
    EXPECT_TRUE(zktr_parse_buffer(answer, size, (std::string("File week_scheduler_runner.cpp ") + change).c_str()))
        << answer;
  };
  runner_rule("+log");
  struct rule_s {
    decltype(runner_rule)& f;
    ~rule_s() { f("-log"); }
  } rule{runner_rule};
  trace_watch_c trace;
  trace_on_failure_s dump{trace};
  const std::string pass = "SMTP queue clean-up of scenario 7";
  clock.advance(clock.await_idle());
  ASSERT_TRUE(ha_test::wait_for([&] { return trace.count(pass) == 1; }));
  std::atomic<bool> returned{false}, pass_open_at_return{false};
  std::thread stop([&] {
    replica->_stop(scenario_stats_c::sr_by_user, false, false, std::string());
    pass_open_at_return = opened.load();
    returned = true;
  });
  // The removal has seen the pass and waits for it.
  const bool waiting = ha_test::wait_for(
      [&] { return trace.count("Scheduler with ID=" + std::to_string(id) + " to be removed") == 1; });
  EXPECT_TRUE(waiting);
  EXPECT_FALSE(returned.load()) << "the stop returned with the pass held";
  open_gate();
  stop.join();
  EXPECT_TRUE(pass_open_at_return.load());
  EXPECT_EQ(replica->conf(), nullptr);
  EXPECT_EQ(replica->_smtp_queue_clean_id, 0u);
  // Nothing after the stop.
  clock.advance(3600);
  clock.await_idle();
  EXPECT_EQ(trace.count(pass), 1u);
}

// The service records of the scenarios on the service manager's stand-in:
// their saved form and registry, the file server's delayed restart on a
// test clock, and the operations of a scenario's instances with its custom
// services. The registry lives as long as the process: each test keeps to
// instance names of its own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application_services/rep_db_services.h"
#include "db_service_world.h"
#include "ms_cluster/ms_cluster.h"
#include "pausing_clock.h"
#include "platform/clock.h"
#include "platform/cluster.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/service_entry.h"
#include "scenario_conf/vkf_enums.h"
#include "scenario_conf/vkf_item.h"
#include "trace_capture_scope.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/notify_sink.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

namespace rdm = rep_db_mng_n;
using lines_t = std::vector<std::string>;
using pairs_t = std::vector<std::pair<std::string, uint64_t>>;
constexpr uint64_t kept = rdm::keep_start_type;

class recording_notifier_c : public notifier_i {
 public:
  void post(int64_t, uint64_t, const char* id, const std::vector<std::string>& params) override {
    std::lock_guard<std::mutex> l(_m);
    std::string line = id;
    for (const std::string& p : params) line += "|" + p;
    _posted.push_back(line);
  }
  void post(int64_t, uint64_t, const message_c&) override {}
  lines_t take() {
    std::lock_guard<std::mutex> l(_m);
    return std::move(_posted);
  }

 private:
  std::mutex _m;
  lines_t _posted;
};

class counting_updater_c : public rdm::cfg_list_updater_c {
 public:
  void update_cfg_list() override {
    std::lock_guard<std::mutex> l(_m);
    ++_calls;
    _cv.notify_all();
  }
  // The calls once there are n, or after ten seconds of real time.
  int await(int n) {
    std::unique_lock<std::mutex> l(_m);
    _cv.wait_for(l, std::chrono::seconds(10), [&] { return _calls >= n; });
    return _calls;
  }
  int calls() {
    std::lock_guard<std::mutex> l(_m);
    return _calls;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  int _calls = 0;
};

class rep_db_services : public db_service_world {
 protected:
  void SetUp() override {
    db_service_world::SetUp();
    rdm::set_services_notifier(&_notes);
    rdm::set_cfg_list_updater(&_updater);
  }
  void TearDown() override {
    rdm::set_cfg_list_updater(nullptr);
    rdm::set_services_notifier(nullptr);
    plat::set_cluster_groups({});
    db_service_world::TearDown();
  }
  static const xml_item_c* db_named(const xml_item_c& services, const char* name, const char* type) {
    for (const xml_item_c* c = services.first_child_item(); c; c = c->next_sibling_item()) {
      const char* n = c->attribute_text("Name");
      const char* t = c->attribute_text("Type");
      if (c->name_equals("DB") && n && t && std::string(n) == name && std::string(t) == type) return c;
    }
    return nullptr;
  }
  static bool load_services(xml_tree_c& tree, const std::string& text) {
    return tree.load_from_str(("<?xml version=\"1.0\"?>" + text).c_str());
  }
  std::string write_list(const std::string& text) {
    const std::string path = _root + "/cfg_list.xml";
    std::ofstream(path) << "<?xml version=\"1.0\"?>" << text;
    return path;
  }
  // The Server service with a dependent and its dependent, all running.
  void install_server() {
    install({{"lanmanserver", auto_start, true}, {"Browser", auto_start}, {"Dfs", demand}});
    ASSERT_TRUE(plat::scm::change_service_dependencies("Browser", {"lanmanserver"}));
    ASSERT_TRUE(plat::scm::change_service_dependencies("Dfs", {"Browser"}));
    ASSERT_TRUE(plat::scm::start_service("Browser", {}));
    ASSERT_TRUE(plat::scm::start_service("Dfs", {}));
    journal();
  }
  recording_notifier_c _notes;
  counting_updater_c _updater;
  pausing_clock_c _clock;
  plat::clock_scope_c _clock_installed{_clock};
};

}  // namespace

// What a record writes: its instance and type, each service with the start
// type it had; an empty record writes nothing.
TEST_F(rep_db_services, ARecordWritesItsInstanceTypeAndStartTypes) {
  rdm::_find_or_add_services(4, "SRV\\INST")->set_services({{"MSSQL$INST", 2}});
  rdm::_find_or_add_services(4, "SRV\\EMPTY");
  xml_item_c services("Services");
  ASSERT_TRUE(rdm::to_xml(&services, std::vector<service_entry_s>{}));
  const xml_item_c* db = db_named(services, "SRV\\INST", "4");
  ASSERT_NE(db, nullptr);
  const xml_item_c* list = db->child_named("Services");
  ASSERT_NE(list, nullptr);
  const xml_item_c* s = list->first_child_item();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name(), "Service");
  EXPECT_STREQ(s->attribute_text("Name"), "MSSQL$INST");
  EXPECT_STREQ(s->attribute_text("State"), "2");
  EXPECT_EQ(s->next_sibling_item(), nullptr);
  EXPECT_EQ(db_named(services, "SRV\\EMPTY", "4"), nullptr) << "an empty record is not written";
  EXPECT_EQ(services.child_named("Custom"), nullptr);
}

// Reading the saved form back: a pair registered first (by an earlier
// element or a restart task) keeps its content; an unreadable element is
// dropped whole; "Custom" is no record but its services are stored start types.
TEST_F(rep_db_services, SavedRecordsReadBackAndFeedTheStoredStartTypes) {
  rdm::_find_or_add_services(4, "READ\\FRESH")->set_services({{"Fresh", 3}});
  const std::string text =
      "<Scenarios><Services>"
      "<DB Name=\"READ\\ONE\" Type=\"4\"><Services><Service Name=\"First\" State=\"3\"/></Services></DB>"
      "<DB Name=\"READ\\ONE\" Type=\"4\"><Services><Service Name=\"Second\" State=\"2\"/></Services></DB>"
      "<DB Name=\"READ\\NOSTATE\" Type=\"4\"><Services><Service Name=\"A\" State=\"2\"/>"
      "<Service Name=\"B\"/></Services></DB>"
      "<DB Name=\"READ\\FRESH\" Type=\"4\"><Services><Service Name=\"Stale\" State=\"2\"/></Services></DB>"
      "<DB Name=\"READ\\BADTYPE\" Type=\"13\"><Services><Service Name=\"X\" State=\"2\"/></Services></DB>"
      "<DB Name=\"READ\\BADNAME\" Type=\"4\"><Services><Service Name=\"../etc\" State=\"2\"/>"
      "<Service Name=\"Good\" State=\"2\"/></Services></DB>"
      "<Custom><Services><Service Name=\"CustomSvc\" State=\"3\"/></Services></Custom>"
      "</Services></Scenarios>";
  xml_tree_c tree;
  ASSERT_TRUE(load_services(tree, text));
  ASSERT_TRUE(rdm::from_xml(tree.root()->child_named("Services")));
  struct row_s {
    uint32_t type;
    const char* name;
    bool registered;
    pairs_t services;
  } rows[] = {
      {4, "READ\\ONE", true, {{"First", 3}}},
      {4, "READ\\NOSTATE", false, {}},
      {4, "READ\\FRESH", true, {{"Fresh", 3}}},
      {13, "READ\\BADTYPE", false, {}},
      {4, "READ\\BADNAME", true, {{"Good", 2}}},  // a name no service has never reaches the manager
  };
  for (const row_s& r : rows) {
    rdm::rep_serv_c* found = rdm::_find_services(r.type, r.name);
    ASSERT_EQ(found != nullptr, r.registered) << r.name;
    if (found) EXPECT_EQ(found->services(), r.services) << r.name;
  }

  ASSERT_TRUE(rdm::set_services_in_cfg(write_list(text).c_str()));
  ptr_string_list_c stored;
  rdm::copy_custom_service_list(stored);
  const std::vector<entry_t> all = entries(stored);
  EXPECT_NE(std::find(all.begin(), all.end(), entry_t{"CustomSvc", 3}), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), entry_t{"First", 3}), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), entry_t{"Stale", 2}), all.end());
}

// The start type a custom service entry is to get back: the stored one (0 is
// none), else the current one; a disabled service keeps its entry's.
TEST_F(rep_db_services, CustomEntriesTakeTheStoredStartTypes) {
  install({{"CustA", auto_start}, {"CustB", demand}, {"CustOff", disabled}});
  rdm::set_custom_service_list({{"CustA", 3}, {"CustB", 0}, {"CustOff", 2}});
  ptr_list_ct<service_entry_s> entries;
  for (const char* n : {"CustA", "CustB", "CustOff"}) entries.append(new service_entry_s(n, false, 0, false, "", 5));
  rdm::set_custom_service_start_types(entries);
  std::vector<uint32_t> got;
  for (service_entry_s* e = entries.first(); e; e = entries.next(e)) got.push_back(e->start_type);
  EXPECT_EQ(got, (std::vector<uint32_t>{3, 3, 5}));
  entries.remove_all();
}

// The instances of a tree: checked "dbinstance" objects; none gives the
// record of the empty instance.
TEST_F(rep_db_services, AScenarioWithoutCheckedInstancesUsesTheEmptyInstance) {
  db_conf_c unchecked, two;
  ASSERT_TRUE(load(unchecked, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"H1\\OFF\" checked=\"False\"/>"
                              "</data>"));
  ASSERT_TRUE(load(two, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"H1\\A\"/>"
                        "<data type=\"dbinstance\" name=\"H1\\B\" checked=\"True\"/></data>"));
  EXPECT_TRUE(rdm::scenario_instances(nullptr).empty());
  EXPECT_TRUE(rdm::scenario_instances(&unchecked).empty());
  EXPECT_EQ(rdm::scenario_instances(&two), (lines_t{"H1\\A", "H1\\B"}));
  rdm::initialize_service_list(10, &unchecked);
  EXPECT_NE(rdm::_find_services(10, ""), nullptr);
  EXPECT_EQ(rdm::_find_services(10, "H1\\OFF"), nullptr);
}

// The file server's stop: the dependents first, recorded, all started again
// after the delay (0: 1 ms), the list rewritten once; "False" makes automatic
// dependents manual until then, absent or "True" changes no start type.
TEST_F(rep_db_services, AFileServerStopRestartsAfterTheDelay) {
  install_server();
  struct row_s {
    const char* key;  // SharesAvailabilityAfterRebootOnStandbyHost; null: absent
    int delay_s;
    pairs_t recorded;
    uint32_t browser_while_stopped;
  } rows[] = {
      {nullptr, 0, {{"Dfs", kept}, {"Browser", kept}}, auto_start},
      {"True", 5, {{"Dfs", kept}, {"Browser", kept}}, auto_start},
      {"False", 5, {{"Dfs", 3}, {"Browser", 2}}, demand},
  };
  int rewrites = 0;
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.key ? r.key : "absent");
    cfg_file_c cfg;
    if (r.key) cfg.add_value("SharesAvailabilityAfterRebootOnStandbyHost", r.key);
    cfg.add_value("HASharesAccessTimeout", r.delay_s);
    rdm::rep_fl_serv_c server(0, "");
    EXPECT_EQ(server.to_manual(), r.key && std::string(r.key) == "False");
    ASSERT_TRUE(server.stop(21, 2, nullptr, nullptr, false));
    EXPECT_EQ(journal(), (lines_t{"stop Dfs", "stop Browser", "stop lanmanserver"}));
    EXPECT_EQ(server.services(), r.recorded);
    EXPECT_EQ(start_type_of("Browser"), r.browser_while_stopped);
    xml_item_c saved("Services");
    ASSERT_TRUE(server.to_xml(&saved));
    const xml_item_c* db = saved.first_child_item();
    EXPECT_STREQ(db->attribute_text("ConfId"), "21");
    EXPECT_STREQ(db->attribute_text("HostInd"), "2");
    EXPECT_STREQ(db->attribute_text("Time"), std::to_string(_clock.wall_ms() / 1000 + r.delay_s).c_str());

    ASSERT_TRUE(_clock.await_waiting(1));
    if (r.delay_s) {
      _clock.advance(int64_t(r.delay_s) * 1000 - 1);
      EXPECT_EQ(state_of("lanmanserver"), plat::scm::SERVICE_STOPPED) << "not before the delay";
    }
    _clock.advance(1);
    EXPECT_EQ(_updater.await(++rewrites), rewrites);
    for (const char* n : {"lanmanserver", "Browser", "Dfs"}) EXPECT_EQ(state_of(n), plat::scm::SERVICE_RUNNING) << n;
    EXPECT_EQ(start_type_of("Browser"), auto_start);
    EXPECT_TRUE(server.services().empty());
    EXPECT_EQ(server.restart_time(), 0);
    journal();
  }
  EXPECT_EQ(_updater.calls(), rewrites) << "once per restart";
  EXPECT_TRUE(_notes.take().empty());
}

// A second stop cancels the pending restart and the services stay stopped
// until a start; a failed stop starts again what stopped and says so; on a
// cluster node the restart leaves the list alone.
TEST_F(rep_db_services, AFileServerStopCancelledFailedAndOnAClusterNode) {
  install_server();
  cfg_file_c cfg;
  cfg.add_value("HASharesAccessTimeout", 0);
  {
    rdm::rep_fl_serv_c server(0, "");
    ASSERT_TRUE(server.stop(21, 2, nullptr, nullptr, false));
    ASSERT_TRUE(server.stop(21, 2, nullptr, nullptr, false));
    EXPECT_FALSE(server.restart_pending());
    EXPECT_EQ(server.restart_time(), 0);
    _clock.advance(3'600'000);
    EXPECT_EQ(state_of("lanmanserver"), plat::scm::SERVICE_STOPPED);
    EXPECT_EQ(_updater.calls(), 0);
    ASSERT_TRUE(server.start(21, 2, nullptr, nullptr, false));
    for (const char* n : {"lanmanserver", "Browser", "Dfs"}) EXPECT_EQ(state_of(n), plat::scm::SERVICE_RUNNING) << n;
    EXPECT_TRUE(server.services().empty());
    ASSERT_TRUE(server.start(21, 2, nullptr, nullptr, false)) << "nothing recorded: nothing to do";
  }
  journal();
  {
    std::ofstream(_root + "/services/script") << "stop:lanmanserver 1051 1\n";
    rdm::rep_fl_serv_c server(0, "");
    EXPECT_FALSE(server.stop(21, 2, nullptr, nullptr, false));
    const lines_t notes = _notes.take();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("ER00354|", 0), 0u) << notes[0];
    for (const char* n : {"lanmanserver", "Browser", "Dfs"}) EXPECT_EQ(state_of(n), plat::scm::SERVICE_RUNNING) << n;
    EXPECT_TRUE(server.services().empty());
    EXPECT_FALSE(server.restart_pending());
  }
  {
    ASSERT_TRUE(plat::set_cluster_groups({{"Cluster Group", {}}}));
    rdm::rep_fl_serv_c server(0, "");
    ASSERT_TRUE(server.stop(21, 2, nullptr, nullptr, false));
    ASSERT_TRUE(_clock.await_waiting(1));
    _clock.advance(1);
    for (int i = 0; i < 1000 && server.restart_pending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state_of("lanmanserver"), plat::scm::SERVICE_RUNNING);
    EXPECT_EQ(_updater.calls(), 0) << "a cluster node's list is not rewritten";
  }
}

// A restart pending when the engine stopped is read back and not re-armed:
// the services stay stopped, and the engine's start says so; a "Time"
// without its scenario or host is no record.
TEST_F(rep_db_services, ASavedPendingRestartIsNotReArmed) {
  install_server();
  ASSERT_TRUE(plat::scm::control_service("Dfs", plat::scm::SERVICE_CONTROL_STOP, nullptr));
  xml_tree_c tree;
  ASSERT_TRUE(load_services(tree, "<Services><DB Name=\"\" Type=\"0\" Time=\"1800000100\" ConfId=\"7\" HostInd=\"2\">"
                                  "<Services><Service Name=\"Dfs\" State=\"-1\"/></Services></DB>"
                                  "<DB Name=\"\" Type=\"0\" Time=\"1800000100\" HostInd=\"2\"/></Services>"));
  std::unique_ptr<rdm::rep_serv_c> r = rdm::rep_serv_c::create_from_xml(tree.root()->first_child_item());
  ASSERT_NE(r, nullptr);
  auto* server = dynamic_cast<rdm::rep_fl_serv_c*>(r.get());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->restart_time(), 1800000100);
  EXPECT_EQ(server->services(), (pairs_t{{"Dfs", kept}}));
  {
    trace_capture_c trace;
    server->start_on_autorun();
    EXPECT_TRUE(trace.holds("stay stopped until the scenario starts its services: Dfs")) << trace.text();
  }
  EXPECT_FALSE(server->restart_pending());
  _clock.advance(3'600'000);
  EXPECT_EQ(state_of("Dfs"), plat::scm::SERVICE_STOPPED);
  EXPECT_EQ(rdm::rep_serv_c::create_from_xml(tree.root()->first_child_item()->next_sibling_item()), nullptr);
  ASSERT_TRUE(server->start(7, 2, nullptr, nullptr, false));
  EXPECT_EQ(state_of("Dfs"), plat::scm::SERVICE_RUNNING);
}

// The start-type switches of a SQL Server scenario: the former start types
// recorded, one already manual reported, and put back once; IIS and Hyper-V
// scenarios are not switched, nor anything on a cluster node.
TEST_F(rep_db_services, SwitchesToManualAndBackRecordTheFormerStartTypes) {
  install({{"MSSQL$SW", demand}, {"SQLAgent$SW", auto_start}, {"W3SVC", auto_start}, {"IISADMIN", auto_start},
           {"vmms", auto_start}});
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"H1\\SW\"/></data>"));
  ptr_list_ct<service_entry_s> none;
  rdm::switch_to_manual(4, 31, 1, &tree, none, "10.0.0.1", true);
  rdm::rep_serv_c* r = rdm::_find_services(4, "H1\\SW");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->services(), (pairs_t{{"SQLAgent$SW", 2}, {"MSSQL$SW", 3}}));
  EXPECT_EQ(start_type_of("SQLAgent$SW"), demand);
  EXPECT_EQ(_notes.take(), (lines_t{"SR00357|MSSQL$SW"}));
  rdm::switch_to_manual(4, 31, 1, &tree, none, "10.0.0.1", false);
  EXPECT_EQ(r->services(), (pairs_t{{"SQLAgent$SW", 2}, {"MSSQL$SW", 3}})) << "the first start type stays";

  for (uint32_t type : {5u, 7u}) rdm::switch_to_manual(type, 31, 1, nullptr, none, "10.0.0.1", true);
  EXPECT_EQ(start_type_of("W3SVC"), auto_start);
  EXPECT_EQ(start_type_of("vmms"), auto_start);
  EXPECT_EQ(rdm::_find_services(5, ""), nullptr);

  ASSERT_TRUE(plat::set_cluster_groups({{"Cluster Group", {}}}));
  rdm::switch_to_auto(4, 31, 1, &tree, none, true);
  EXPECT_EQ(start_type_of("SQLAgent$SW"), demand) << "nothing on a cluster node";
  ASSERT_TRUE(plat::set_cluster_groups({}));
  rdm::switch_to_auto(4, 31, 1, &tree, none, true);
  EXPECT_EQ(start_type_of("SQLAgent$SW"), auto_start);
  EXPECT_EQ(start_type_of("MSSQL$SW"), demand);
  EXPECT_TRUE(r->services().empty());
  ASSERT_TRUE(plat::scm::change_service_config("SQLAgent$SW", {demand}));
  rdm::switch_to_auto(4, 31, 1, &tree, none, true);
  EXPECT_EQ(start_type_of("SQLAgent$SW"), demand) << "a second switch back switches nothing";
}

// Custom services marked to come before the application start before its
// services and stop after them; the others the other way round.
TEST_F(rep_db_services, CustomServicesBracketTheApplicationsServices) {
  install({{"MSSQL$CU", demand}, {"Before", demand}, {"After", demand}});
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"H1\\CU\"/></data>"));
  rdm::_find_or_add_services(4, "H1\\CU")->set_services({{"MSSQL$CU", 2}});
  ptr_list_ct<service_entry_s> custom;
  service_entry_s before("Before", false, 1, true, "", 3), after("After", false, 2, false, "", 3);
  custom.append(&before);
  custom.append(&after);
  journal();
  EXPECT_TRUE(rdm::start_service(4, 32, 1, &tree, custom, "10.0.0.1"));
  EXPECT_EQ(journal(), (lines_t{"start Before", "start MSSQL$CU", "start After"}));
  EXPECT_TRUE(rdm::stop_services(4, 32, 1, &tree, custom, "10.0.0.1", true));
  EXPECT_EQ(journal(), (lines_t{"stop After", "stop MSSQL$CU", "stop Before"}));
  custom.clear();
  // An instance without a record: nothing started, false.
  db_conf_c other;
  ASSERT_TRUE(load(other, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"H1\\NONE\"/></data>"));
  ptr_list_ct<service_entry_s> none;
  EXPECT_FALSE(rdm::start_service(4, 32, 1, &other, none, "10.0.0.1"));
}

// The application is alive while every instance's services run; the first
// instance down ends the check with the manager's reason (Oracle's own check
// passes once it has services).
TEST_F(rep_db_services, IsAliveStopsAtTheFirstInstanceDown) {
  install({{"OracleServiceUP", demand, true}, {"OracleServiceDOWN", demand}, {"OracleServiceLATER", demand}});
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"UP\"/>"
                         "<data type=\"dbinstance\" name=\"DOWN\"/><data type=\"dbinstance\" name=\"LATER\"/>"
                         "</data>"));
  rdm::_find_or_add_services(2, "UP")->set_services({{"OracleServiceUP", 2}});
  rdm::_find_or_add_services(2, "DOWN")->set_services({{"OracleServiceDOWN", 2}});
  rdm::_find_or_add_services(2, "LATER")->set_services({{"OracleServiceLATER", 2}});
  ptr_list_ct<service_entry_s> none;
  utl_stream_c reason;
  trace_capture_c trace;
  EXPECT_FALSE(rdm::is_alive(2, &tree, none, "10.0.0.1", 0, &reason, false));
  EXPECT_EQ(std::string(reason.c_str()), (message_c("SF00151") << "OracleServiceDOWN").text());
  EXPECT_TRUE(trace.holds("DB Oracle is down: ")) << trace.text();
  EXPECT_TRUE(rdm::is_alive(0, &tree, none, "10.0.0.1", 0, nullptr, false)) << "a file server is alive";
  // A record without services: Oracle's check has nothing to go by.
  db_conf_c empty;
  ASSERT_TRUE(load(empty, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"NOSVC\"/></data>"));
  utl_stream_c why;
  EXPECT_FALSE(rdm::is_alive(2, &empty, none, "10.0.0.1", 0, &why, false));
  EXPECT_EQ(std::string(why.c_str()), message_c("SF00152").text());
  // Every instance alive: a critical custom service stopped is the reason.
  install({{"CustomOfUp", demand}});
  db_conf_c up;
  ASSERT_TRUE(load(up, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"UP\"/></data>"));
  service_entry_s custom_entry("CustomOfUp", true, 1, false, "", 3);
  ptr_list_ct<service_entry_s> custom;
  custom.append(&custom_entry);
  utl_stream_c custom_why;
  EXPECT_FALSE(rdm::is_alive(2, &up, custom, "10.0.0.1", 1, &custom_why, false));
  custom.clear();
  EXPECT_EQ(std::string(custom_why.c_str()), (message_c("SF00151") << "CustomOfUp").text());
}

namespace {

// A cluster node whose group of 10.0.0.1 is online, or not, with one resource down.
class rdm_cluster_c : public ms_cluster_c {
 public:
  bool is_cluster() override { return true; }
  bool get_group_name_by_ip(const char* ip, std::string* group) override {
    if (std::string(ip) != "10.0.0.1") return false;
    *group = "ORA";
    return true;
  }
  bool is_group_online(const char*) override { return online; }
  bool get_offline_resources(const char*, std::vector<std::string>* names) override {
    names->push_back("Oracle Disk");
    return true;
  }
  bool online = true;
};

}  // namespace

// On a cluster node the records' checks ask the cluster for the address's
// group, not the services of this node.
TEST_F(rep_db_services, OnAClusterNodeTheRecordsAskTheCluster) {
  install({{"OracleServiceDOWN", demand}});
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"DOWN\"/></data>"));
  rdm::_find_or_add_services(2, "DOWN")->set_services({{"OracleServiceDOWN", 2}});
  ptr_list_ct<service_entry_s> none;
  rdm_cluster_c cluster;
  struct case_s {
    bool on_cluster, online;
    const char* address;
    bool alive;
  };
  for (const case_s& c : {case_s{false, true, "10.0.0.1", false}, case_s{true, true, "10.0.0.1", true},
                          case_s{true, false, "10.0.0.1", false}, case_s{true, true, "10.0.0.9", false}}) {
    SCOPED_TRACE(std::string(c.on_cluster ? "cluster " : "node ") + (c.online ? "online " : "offline ") + c.address);
    cluster.online = c.online;
    rdm::set_services_cluster(c.on_cluster ? &cluster : nullptr);
    utl_stream_c reason;
    EXPECT_EQ(rdm::is_alive(2, &tree, none, c.address, 0, &reason, false), c.alive) << reason.c_str();
    if (c.on_cluster && !c.online) EXPECT_NE(std::string(reason.c_str()).find("Oracle Disk"), std::string::npos);
  }
  rdm::set_services_cluster(nullptr);
}

namespace {

// A scenario of the type, its "Automatic" switch-over property and tree.
class rep_db_services_layer : public rep_db_services {
 protected:
  void SetUp() override {
    rep_db_services::SetUp();
    _env.index_tables = &builtin_vkf_index_tables();
    _scope = std::make_unique<scenario_conf_env_scope_c>(_env);
  }
  void TearDown() override {
    _scope.reset();
    rep_db_services::TearDown();
  }
  std::unique_ptr<scenario_conf_c> scenario(uint32_t type, bool automatic, const std::string& db) {
    const std::string text =
        "<?xml version=\"1.0\"?><object label=\"Scenario\" id=\"1000\">"
        "<data label=\"ScenarioID\" val=\"41\" type=\"Number\"/>"
        "<object label=\"Switchover\" id=\"4500\"><data label=\"Automatic\" val=\"" +
        std::string(automatic ? "True" : "False") + "\" type=\"Bool\"/></object></object>";
    auto* tree = new mixed_vkf_xml_tree_c();
    EXPECT_TRUE(tree->load_from_text(text.c_str())) << text;
    auto s = std::make_unique<scenario_conf_c>(tree);
    s->set_header(1, VKF_PRODUCT_HA, type, false);
    if (!db.empty()) {
      xml_tree_ct<xml_item_c> t;
      EXPECT_TRUE(t.load_from_str(db.c_str(), false, true)) << db;
      db_conf_c object;
      EXPECT_TRUE(object.load_from_item(t.root()));
      auto* external = new vkf_item_c("object");
      external->set_attribute("label", "External");
      external->set_attribute("id", "6000");
      external->set_attribute("external", "True");
      EXPECT_TRUE(s->tree()->add_child(external, s->tree()->root(), true));
      EXPECT_TRUE(s->set_generic_object(&object));
    }
    return s;
  }
  scenario_conf_env_s _env;
  std::unique_ptr<scenario_conf_env_scope_c> _scope;
};

}  // namespace

// The runtime's layer: a run records and switches the instance's services,
// the saved element carries them, the stop puts them back; a file server
// without a record starts the Server service after a fail-over only when
// the scenario switches over automatically.
TEST_F(rep_db_services_layer, TheRuntimesLayerAndAFileServersFailOver) {
  install({{"MSSQL$LAY", auto_start}, {"SQLAgent$LAY", auto_start}, {"lanmanserver", auto_start}});
  std::unique_ptr<scenario_conf_c> sql =
      scenario(VKF_APP_SQL, true,
               "<data type=\"db_root\"><data type=\"dbinstance\" name=\"H1\\LAY\"/></data>");
  rdm::db_service_layer_c layer;
  ASSERT_TRUE(layer.switch_to_manual(*sql, 1, true));
  EXPECT_EQ(start_type_of("MSSQL$LAY"), demand);
  EXPECT_EQ(start_type_of("SQLAgent$LAY"), demand);
  xml_item_c services("Services");
  ASSERT_TRUE(layer.to_xml(&services, {}));
  const xml_item_c* db = db_named(services, "H1\\LAY", "4");
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(layer.switch_to_auto(*sql, 1, true));
  EXPECT_EQ(start_type_of("MSSQL$LAY"), auto_start);
  EXPECT_EQ(start_type_of("SQLAgent$LAY"), auto_start);

  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic);
    std::unique_ptr<scenario_conf_c> files = scenario(VKF_APP_FILE_SERVER, automatic, "");
    bool attempted = false;
    EXPECT_TRUE(rdm::start_db_after_failover(*files, &attempted, false, false));
    EXPECT_EQ(state_of("lanmanserver"), automatic ? plat::scm::SERVICE_RUNNING : plat::scm::SERVICE_STOPPED);
  }
  EXPECT_EQ(rdm::_find_services(0, ""), nullptr);
}

// The start with data and the replica's post steps are the manager's: each
// problem of the start notified (Hyper-V under its own message), a post
// step's success notifies nothing even when the manager had a remark.
TEST_F(rep_db_services_layer, StartWithDataAndPostStepsAreTheManagers) {
  install({{"MSSQL$MNT", demand}});
  db_conf_c tree;
  ASSERT_TRUE(load(tree, "<data type=\"db_root\"><data type=\"dbinstance\" name=\"H1\\MNT\"/></data>"));
  rdm::_find_or_add_services(VKF_APP_SQL, "H1\\MNT")->set_services({{"MSSQL$MNT", 2}});
  ptr_list_ct<service_entry_s> none;
  _notes.take();
  EXPECT_TRUE(rdm::start_service_with_mount(VKF_APP_SQL, 51, 1, &tree, none, "10.0.0.1", false));
  EXPECT_EQ(state_of("MSSQL$MNT"), plat::scm::SERVICE_RUNNING);
  EXPECT_TRUE(_notes.take().empty());

  const struct {
    uint32_t type;
    const char* instance;
    const char* id;
  } failing[] = {{VKF_APP_SQL, "H1\\GONE", "ER00359|SQL|"}, {VKF_APP_HYPER_V, "", "ER00316|"}};
  for (const auto& c : failing) {
    SCOPED_TRACE(c.id);
    db_conf_c t;
    const std::string text = std::string("<data type=\"db_root\">") +
                             (*c.instance ? std::string("<data type=\"dbinstance\" name=\"") + c.instance + "\"/>" : "") +
                             "</data>";
    ASSERT_TRUE(load(t, text.c_str()));
    rdm::_find_or_add_services(c.type, c.instance)->set_services({{"NotInstalledMNT", 2}});
    EXPECT_FALSE(rdm::start_service_with_mount(c.type, 52, 1, &t, none, "10.0.0.1", false));
    const lines_t said = _notes.take();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].rfind(c.id, 0), 0u) << said[0];
    EXPECT_GT(said[0].size(), std::strlen(c.id)) << "the manager's reason rides along";
  }

  std::unique_ptr<scenario_conf_c> crm = scenario(VKF_APP_CRM, false, "");
  rdm::_find_or_add_services(VKF_APP_CRM, "");
  EXPECT_TRUE(rdm::post_db_start_on_repl(*crm, 2)) << "key files that cannot be restored are only a remark";
  EXPECT_FALSE(rdm::post_db_stop_on_repl(*crm, 0)) << "no replica";
  EXPECT_TRUE(rdm::post_db_stop_on_repl(*crm, 2));
  EXPECT_TRUE(_notes.take().empty());
}

// What a replica's assured-recovery test asks of the layer: an instance its
// run never switched is read and started, found alive, stopped and then
// found down with the manager's reason.
TEST_F(rep_db_services_layer, AReplicasTestStartsChecksAndStopsItsApplication) {
  install({{"OracleServiceART", demand}});
  std::unique_ptr<scenario_conf_c> ora =
      scenario(VKF_APP_ORACLE, false,
               "<data type=\"db_root\"><data type=\"dbinstance\" name=\"ART\" checked=\"True\"/></data>");
  rdm::db_service_layer_c layer;
  EXPECT_EQ(layer.checked_db_instances(*ora), 1u);
  std::string reason;
  EXPECT_FALSE(layer.is_alive(*ora, "10.0.0.1", reason));
  EXPECT_FALSE(reason.empty());
  ASSERT_TRUE(layer.start_service_with_mount(*ora, 2, "10.0.0.1"));
  EXPECT_EQ(state_of("OracleServiceART"), plat::scm::SERVICE_RUNNING);
  reason.clear();
  EXPECT_TRUE(layer.is_alive(*ora, "10.0.0.1", reason)) << reason;
  ASSERT_TRUE(layer.stop_services(*ora, 2, "10.0.0.1"));
  EXPECT_EQ(state_of("OracleServiceART"), plat::scm::SERVICE_STOPPED);
  EXPECT_FALSE(layer.is_alive(*ora, "10.0.0.1", reason));
  EXPECT_EQ(reason, (message_c("SF00151") << "OracleServiceART").text());
}

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "generic_conf_fixture.h"
#include "journal/journal_neighbours.h"
#include "stats/ha_stats.h"
#include "stats/sync_stats.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "ha_core/ha_task.h"
#include "scenario_conf/vkf_enums.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "subsystem_doubles.h"
#include "trace_capture_scope.h"
#include "gate.h"
#include "ha_family_double.h"
#include "ha_core/zkha.h"
#include "wait_for.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/config.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "test_process.h"

namespace {

class control_fixture : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
  }
  void TearDown() override {
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }
  // The definition's master "m" and replica "r2" (the failover replica of an
  // HA scenario), plus replicas under the given parents.
  static std::unique_ptr<scenario_conf_c> make_conf(bool ha = false, const std::vector<uint64_t>& more = {}) {
    auto conf = std::make_unique<scenario_conf_c>();
    for (uint64_t parent : more) EXPECT_NE(conf->add_replica(parent), 0u);
    for (uint64_t h = 1; h; h = conf->next_host_index(h))
      EXPECT_TRUE(conf->set_host_data(host_row::host, h, vkf_value_c(h == 1 ? "m" : ("r" + std::to_string(h)).c_str())));
    // The definition stops the whole scenario when a replica stops.
    EXPECT_TRUE(conf->set_scenario_data(scenario_row::stop_scenario, vkf_value_c("False"), true));
    if (ha) {
      conf->set_header(conf->config_mode(), 1, conf->application(), false);
      EXPECT_TRUE(conf->set_host_data(host_row::failover_host, 2, vkf_value_c("True")));
      EXPECT_EQ(conf->get_failover_replica_index(), 2u);
    }
    return conf;
  }
  // A running scenario object whose queue the test runs by hand.
  replicator_c* running(uint32_t id, uint64_t host, scenario_conf_c& conf) {
    replicator_c* r = repository.create_replicator(id, host);
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(new scenario_conf_c(conf));
    // As the object's load does: its entry files what it raises.
    ha_test::register_entries(id, {host});
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(scenario_stats_c::st_running, false);
    return r;
  }
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
  static bool result_of(z_command_c& answer, bool* result) {
    return answer.data()->get_generic_value("Result", *result);
  }

  subsystem_doubles_c doubles;
  replicators_repository_c repository;
};

}  // namespace

TEST_F(control_fixture, UserEventsAreRefusedOrCutBeforeTheBookmark) {
  // The plain bookmark: no consistency snapshot around it.
  cfg_file_c cfg;
  cfg.add_value("EnableVSSForBookmark", "False");
  auto conf = make_conf();
  replicator_c* master = running(71, 1, *conf);
  replicator_c* replica = running(71, 2, *conf);
  for (replicator_c* r : {master, replica}) r->stats.set_sync_stats(sync_stats_in(sync_stats_c::st_sync_finished));
  const std::string long_text(5000, 'x');
  const char* name = master->conf()->get_scenario_name();
  const std::string scenario_name = name ? name : "";
  const struct {
    replicator_c* scenario;
    const char* message;  // null: none
    const char* note;
    std::vector<std::string> params;
    bool result;
    size_t bookmarked;  // characters that reach the journal stream; 0: none
  } cases[] = {
      {replica, "b", "ER00211", {"AddUserEvent"}, false, 0},
      {master, nullptr, "ER00091", {"AddUserEvent", "Message"}, false, 0},
      {master, long_text.c_str(), "WR00579", {"4096"}, true, 4094},
      {master, "short", nullptr, {}, true, 5},
      // Only synchronisation puts internal marks into the journal stream.
      {master, "[zk-internal]AAAAC3N5bmMgc3RhcnQAAAAAAg==", "ER00213", {scenario_name}, false, 0},
  };
  for (const auto& c : cases) {
    doubles.clear_calls();
    z_command_c command(39, 'P', 0);
    if (c.message) command.data()->add_generic_value("Message", c.message);
    z_command_c answer(39, 'P', 0);
    c.scenario->_on_command_user_event(*command.data(), &answer);
    bool result = !c.result;
    EXPECT_TRUE(result_of(answer, &result)) << c.note;
    EXPECT_EQ(result, c.result) << (c.note ? c.note : "");
    if (c.note) {
      auto n = notes(c.note);
      ASSERT_EQ(n.size(), 1u) << c.note;
      EXPECT_EQ(n[0].text, ha_test::message_text(c.note, c.params)) << c.note;
    }
    // Type 0 goes into the journal stream with the text as it was kept.
    const std::string event = "fsmon.add_user_event 0 " + std::string(c.message ? c.message : "").substr(0, c.bookmarked);
    EXPECT_EQ(doubles.count(event), c.bookmarked ? 1 : 0) << (c.note ? c.note : "");
    if (!c.bookmarked) {
      EXPECT_EQ(doubles.calls().size(), 0u);
    }
  }
}

TEST_F(control_fixture, ResumeAfterAssuredRecoveryStartsNoIsAlive) {
  auto conf = make_conf(true);
  const struct {
    uint32_t id;
    int32_t state;
    const char* note;
    size_t is_alive;  // StartIsAlive queued for this host, the failover replica
  } cases[] = {{72, scenario_stats_c::st_ar, "IR00344", 0}, {73, scenario_stats_c::st_suspend, "SR00104", 1}};
  for (const auto& c : cases) {
    replicator_c* r = running(c.id, 2, *conf);
    r->stats.set_state(c.state, false);
    z_command_c resume(15, 'P', 0);
    z_command_c answer(15, 'P', 0);
    r->_on_command_resume(&resume, &answer);
    bool result = false;
    EXPECT_TRUE(result_of(answer, &result));
    EXPECT_TRUE(result);
    EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_running);
    auto n = notes(c.note);
    ASSERT_EQ(n.size(), 1u) << c.note;
    EXPECT_EQ(n[0].text, ha_test::message_text(n[0].id, {"r2"}));
    EXPECT_EQ(r->thread_provider()->queued_commands(), c.is_alive) << c.note;
  }
}

TEST_F(control_fixture, OnlyTheLastDirectReplicaStopsTheMaster) {
  // 1 -> {2, 3 -> 4}: two direct replicas.
  auto conf = make_conf(false, {1, 3});
  replicator_c* master = running(74, 1, *conf);
  const struct {
    uint64_t kid;
    int32_t state;
    size_t reported;
  } steps[] = {{2, scenario_stats_c::st_running, 1},
               {2, scenario_stats_c::st_running, 2},
               // Neither the replica of a replica nor a host of no scenario is a direct one.
               {4, scenario_stats_c::st_running, 3},
               {9, scenario_stats_c::st_running, 4},
               {3, scenario_stats_c::st_stop, 4}};
  ASSERT_EQ(conf->parent_host_index(4), 3u);
  for (const auto& s : steps) {
    z_command_c stopped(68, 'R', 1);
    stopped.set_from_id(s.kid);
    master->_on_command_stopped_kid(stopped);
    EXPECT_EQ(master->stats.get_state(), s.state) << s.kid;
    EXPECT_EQ(notes("SR05001").size(), s.reported) << s.kid;
  }
  EXPECT_EQ(notes("SR05001")[0].text, ha_test::message_text(notes("SR05001")[0].id, {"r2"}));
  EXPECT_EQ(master->stats.get_stop_reason(), scenario_stats_c::sr_by_error);
}

TEST_F(control_fixture, ClearTxfOnlyOnTheNamedHostOfAnHAScenario) {
  auto ha = make_conf(true);
  auto dr = make_conf(false);
  const struct {
    uint32_t id;
    scenario_conf_c* conf;
    const char* note;
  } cases[] = {{75, ha.get(), "ER00216"}, {76, dr.get(), "ER00209"}};
  for (const auto& c : cases) {
    replicator_c* r = running(c.id, 2, *c.conf);
    z_command_c clear(81, 'P', 0);
    clear.data()->add_generic_value("switchover_index", 1u);
    z_command_c answer(81, 'P', 0);
    r->_on_command_clear_txf(clear, &answer);
    bool result = true;
    EXPECT_TRUE(result_of(answer, &result)) << c.note;
    EXPECT_FALSE(result) << c.note;
    auto n = notes(c.note);
    ASSERT_EQ(n.size(), 1u) << c.note;
    EXPECT_EQ(n[0].text, ha_test::message_text(n[0].id, {"ClearTxf"}));
  }
  // The target's answer back on the master that asked files nothing.
  replicator_c* master = running(77, 1, *ha);
  z_command_c answered(81, 'P', 0);
  answered.set_answer(true);
  answered.data()->add_generic_value("switchover_index", 2u);
  master->_on_command_clear_txf(answered, nullptr);
  EXPECT_EQ(notes("ER00216").size(), 1u);
}

// A refused suspension brings back the state the router replaced by Suspend.
TEST_F(control_fixture, RefusedSuspensionRestoresTheState) {
  auto conf = make_conf();
  const struct {
    uint32_t id;
    uint64_t host;
    bool reboot;
    const char* note;
    int32_t state;
  } cases[] = {
      {101, 1, false, "ER00099", scenario_stats_c::st_running},
      {102, 1, true, "ER00099", scenario_stats_c::st_not_ready_to_reboot},
      // No connection to the parent: it cannot be told to stop sending.
      {103, 2, false, "ER00097", scenario_stats_c::st_running},
  };
  for (const auto& c : cases) {
    replicator_c* r = running(c.id, c.host, *conf);
    r->stats.set_state(scenario_stats_c::st_suspend, true);
    z_command_c suspend(13, 'P', 0);
    if (c.reboot) suspend.data()->add_generic_value("PrepareToReboot", true);
    z_command_c answer(13, 'P', 0);
    r->_on_command_suspend(suspend, &answer);
    bool result = true;
    EXPECT_TRUE(result_of(answer, &result)) << c.id;
    EXPECT_FALSE(result) << c.id;
    bool pending = true;
    EXPECT_EQ(r->stats.get_state(&pending), c.state) << c.id;
    EXPECT_FALSE(pending) << c.id;
    EXPECT_FALSE(notes(c.note).empty()) << c.id;
  }
  // Without a configuration nothing is answered and nothing changes.
  replicator_c* idle = repository.create_replicator(104, 2);
  idle->stats.set_state(scenario_stats_c::st_suspend, true);
  z_command_c suspend(13, 'P', 0);
  z_command_c answer(13, 'P', 0);
  idle->_on_command_suspend(suspend, &answer);
  bool result = false;
  EXPECT_FALSE(result_of(answer, &result));
  bool pending = false;
  EXPECT_EQ(idle->stats.get_state(&pending), scenario_stats_c::st_suspend);
  EXPECT_TRUE(pending);
}

// Assured recovery starts only on a synchronised replica and never during a synchronisation.
TEST_F(control_fixture, AssuredRecoveryNeedsASynchronisedReplica) {
  auto conf = make_conf();
  const struct {
    uint32_t id;
    int32_t sync_state;
    bool replicated;
    int result;  // -1: none
    int32_t state;
    const char* note;
  } cases[] = {
      {111, sync_stats_c::st_sync_with_kids, true, -1, scenario_stats_c::st_running, nullptr},
      {112, sync_stats_c::st_sync_finished, true, 1, scenario_stats_c::st_ar, "IR00343"},
      {113, sync_stats_c::st_sync_finished, false, -1, scenario_stats_c::st_running, "ER00430"},
  };
  for (const auto& c : cases) {
    replicator_c* r = running(c.id, 2, *conf);
    r->stats.set_sync_stats(sync_stats_in(c.sync_state, c.replicated));
    z_command_c run_ar(26, 'P', 0);
    run_ar.data()->add_generic_value("Auto", true);
    z_command_c answer(26, 'P', 0);
    r->_on_command_run_ar(run_ar, &answer);
    bool result = false;
    const bool has = result_of(answer, &result);
    EXPECT_EQ(has ? static_cast<int>(result) : -1, c.result) << c.id;
    EXPECT_EQ(r->stats.get_state(), c.state) << c.id;
    if (c.note) {
      EXPECT_EQ(notes(c.note).size(), 1u) << c.id;
    }
  }
  EXPECT_EQ(notes("ER00430")[0].text, ha_test::message_text(notes("ER00430")[0].id, {message_c("IG00391").text(), "FileServer", "r2", "m"}));
}

TEST_F(control_fixture, ReplicationReportAndItsRotation) {
  auto conf = make_conf();
  for (uint32_t row : {63u, 66u}) EXPECT_TRUE(conf->set_host_data(row, 1, vkf_value_c("True")));
  EXPECT_TRUE(conf->set_scenario_data(104, vkf_value_c("Scheduling"), true));
  replicator_c* master = running(73, 1, *conf);
  // Scheduled synchronisation keeps no replication report, and that is no failure.
  EXPECT_TRUE(master->_init_scenario_report());
  EXPECT_FALSE(master->has_scenario_report());
  z_command_c command(z_cmd::rotate_report, 'P', 0);
  z_command_c answer(z_cmd::rotate_report, 'P', 0);
  master->_on_command_report_rotate(command, &answer);
  bool result = true;
  EXPECT_TRUE(result_of(answer, &result));
  EXPECT_FALSE(result);
  EXPECT_EQ(notes("ER01379").size(), 1u);
  EXPECT_TRUE(master->_clean_up_scenario_report());
  EXPECT_TRUE(master->_on_schedule_sync());
}

TEST_F(control_fixture, AReplicationReportRotatesIntoTheNotifierUntilItIsStopped) {
  auto conf = make_conf();
  // ReportStatus, ReplReportStatus and ReplReportDetailed of the master.
  for (uint32_t row : {63u, 66u, 68u}) EXPECT_TRUE(conf->set_host_data(row, 1, vkf_value_c("True")));
  replicator_c* master = running(74, 1, *conf);
  ASSERT_TRUE(master->_init_scenario_report());
  ASSERT_TRUE(master->has_scenario_report());
  auto rotate = [&](bool stop) {
    z_command_c command(z_cmd::rotate_report, 'P', 0);
    if (stop) command.data()->add_generic_value("Reason", "Stop");
    z_command_c answer(z_cmd::rotate_report, 'P', 0);
    master->_on_command_report_rotate(command, &answer);
    bool result = false;
    EXPECT_TRUE(result_of(answer, &result));
    return result;
  };
  EXPECT_TRUE(rotate(false));
  EXPECT_TRUE(rotate(true));
  EXPECT_FALSE(master->has_scenario_report());
  EXPECT_TRUE(notes("ER01379").empty());
  // Stopped: a rotation finds no report.
  EXPECT_FALSE(rotate(false));
  EXPECT_EQ(notes("ER01379").size(), 1u);
}

TEST_F(control_fixture, IisCallsWithoutTheRunsMonitorAreRefused) {
  auto conf = make_conf();
  conf->set_header(conf->config_mode(), conf->product(), 5, false);
  replicator_c* master = running(72, 1, *conf);
  replicator_c* replica = running(72, 2, *conf);
  for (replicator_c* r : {master, replica}) {
    // No installation-temporary root directory: no monitor, and every call refused.
    EXPECT_FALSE(r->_init_iis_config_replication());
    EXPECT_EQ(r->iis_meta_monitor(), nullptr);
    EXPECT_FALSE(r->apply_iis_meta());
    EXPECT_FALSE(r->dump_iis_meta(1));
  }
  // The master dumps before a synchronisation, which a failed dump refuses; a
  // replica applies when one ends.
  EXPECT_FALSE(master->_prepare_application_for_sync());
  EXPECT_TRUE(replica->_prepare_application_for_sync());
  master->_on_iis_sync_state(sync_stats_c::st_sync_start);
  master->_on_iis_sync_state(sync_stats_c::st_sync_finished);
  replica->_on_iis_sync_state(sync_stats_c::st_sync_start);
  replica->_on_iis_sync_state(sync_stats_c::st_sync_finished);
  ASSERT_EQ(notes("ER01501").size(), 1u);
  EXPECT_EQ(notes("ER01501")[0].host_index, 1u);
  ASSERT_EQ(notes("ER01502").size(), 1u);
  EXPECT_EQ(notes("ER01502")[0].host_index, 2u);
  // An observer with no journal executor to take it is deleted.
  struct counted_c : journal_observer_c {
    explicit counted_c(bool* gone) : _gone(gone) {}
    ~counted_c() override { *_gone = true; }
    bool* _gone;
  };
  bool gone = false;
  replica->add_iis_meta_observer(new counted_c(&gone));
  EXPECT_TRUE(gone);
}

TEST_F(control_fixture, OnlyTheMasterOfARegularOrBackwardSharePointScenarioReplicatesItsConfiguration) {
  const struct {
    const char* name;
    uint32_t application, mode, product;
    bool ar;
    uint64_t host;
    bool needed;
  } cases[] = {
      {"HA master", 8, 1, 1, false, 1, true},
      {"backward master", 8, 6, 1, false, 1, true},
      {"Dr master with assured recovery", 8, 1, 0, true, 1, true},
      {"Dr master without", 8, 1, 0, false, 1, false},
      {"recovery", 8, 5, 1, false, 1, false},
      {"replica", 8, 1, 1, false, 2, false},
      {"not SharePoint", 5, 1, 1, false, 1, false},
  };
  uint32_t id = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = make_conf();
    conf->set_header(c.mode, c.product, c.application, c.ar);
    replicator_c* r = running(++id, c.host, *conf);
    EXPECT_EQ(r->_need_sps_config_rep(), c.needed);
    // The handler of this run, replaced by a second init, gone with the stop's terminate.
    r->_init_sps_iis_config_replication();
    r->_init_sps_iis_config_replication();
    EXPECT_EQ(r->_sps_iis_config_handler != nullptr, c.needed);
    r->_terminate_sps_iis_config_replication();
    EXPECT_EQ(r->_sps_iis_config_handler, nullptr);
  }
}

// StartIsAlive and StopIsAlive: only an HA scenario's failover replica takes
// them; a manual stop outlasts an automatic start, a manual start ends it;
// each request is said with its user.
TEST_F(control_fixture, TheIsAliveChecksStartAndStopOnTheFailoverReplicaOnly) {
  auto ha = make_conf(true);
  auto plain = make_conf(false);
  replicator_c* master = running(80, 1, *ha);
  replicator_c* other = running(81, 2, *plain);
  replicator_c* failover = running(82, 2, *ha);
  failover->stats.init_ha_stats(82, 83);
  ha_stats_c* checks = failover->stats.get_ha_stats();
  ASSERT_NE(checks, nullptr);
  struct case_s {
    const char* what;
    replicator_c* r;
    int32_t type;
    bool automatic;
    bool result;
    const char* said;  // raised for it
    bool active;       // the failover replica's checks after it
    uint32_t reason;
  } cases[] = {
      {"the master", master, z_cmd::start_is_alive, false, false, "ER00216", false, ha_stats_c::susp_none},
      {"not HA", other, z_cmd::start_is_alive, false, false, "ER00209", false, ha_stats_c::susp_none},
      {"a start", failover, z_cmd::start_is_alive, true, true, "SR00401", true, ha_stats_c::susp_none},
      {"a manual stop", failover, z_cmd::stop_is_alive, false, true, "SR00402", false, ha_stats_c::susp_manual},
      {"an automatic start", failover, z_cmd::start_is_alive, true, true, "SR00401", false, ha_stats_c::susp_manual},
      {"a manual start", failover, z_cmd::start_is_alive, false, true, "SR00401", true, ha_stats_c::susp_none},
      {"an automatic stop", failover, z_cmd::stop_is_alive, true, true, "SR00402", false, ha_stats_c::susp_auto},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t said = notes(c.said).size();
    z_command_c command(c.type, 'P', 0), answer(c.type, 'R', 0);
    command.data()->add_generic_value("Auto", c.automatic);
    if (c.type == z_cmd::start_is_alive)
      c.r->_on_command_start_ping(command, &answer);
    else
      c.r->_on_command_stop_ping(command, &answer);
    bool result = !c.result;
    EXPECT_TRUE(result_of(answer, &result));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(notes(c.said).size(), said + 1);
    uint32_t reason = 99;
    EXPECT_EQ(checks->is_alive_active(&reason), c.active);
    EXPECT_EQ(reason, c.reason);
  }
}

// A scenario that ends while its ping task checks the master: the task goes
// before the statistics it writes to, whatever the scenario's state (the stop
// of a stopped scenario removes nothing).
TEST_F(control_fixture, AnEndingScenarioRemovesItsRunningIsAliveCheckFirst) {
  auto ha = make_conf(true);
  replicator_c* failover = running(87, 2, *ha);
  failover->stats.init_ha_stats(87, 88);
  ha_test::gate_c checking;
  std::atomic<bool> ending{false};
  // The master does not answer: the task goes on to write the check's result.
  doubles.on_host_is_alive = [&] {
    checking.wait();
    return false;
  };
  // The end asks for the HA core just before it waits for the check.
  doubles.on_zkha = [&] {
    if (ending) checking.open();
  };
  z_command_c start(z_cmd::start_is_alive, 'P', 0), answer(z_cmd::start_is_alive, 'R', 0);
  start.data()->add_generic_value("Auto", false);
  failover->_on_command_start_ping(start, &answer);
  bool result = false;
  ASSERT_TRUE(result_of(answer, &result) && result);
  ASSERT_TRUE(checking.wait_held());
  failover->stats.set_state(scenario_stats_c::st_stop, false);
  std::thread ender([&] {
    ending = true;
    replicators_repository_c::end_scenarios();
  });
  ender.join();
  // Left running, the check would now write into statistics that are gone.
  checking.open();
  doubles.zkha()->end_queues();
  doubles.on_zkha = nullptr;
  doubles.on_host_is_alive = nullptr;
}

// StartFailover on the failover replica: SR00181, its running checks
// suspended (not manually), the run-reverse choice kept for the scenario the
// failover starts, and the takeover handed to the HA core's queue; without
// HA statistics only SR00181. A resource command without its host posts
// nothing and says what is missing.
TEST_F(control_fixture, AFailoverIsHandedToTheHaCore) {
  auto ha = make_conf(true);
  replicator_c* failover = running(84, 2, *ha);
  failover->stats.init_ha_stats(84, 85);
  ha_stats_c* checks = failover->stats.get_ha_stats();
  ASSERT_NE(checks, nullptr);
  checks->resume_is_alive();
  vkf_value_c descendant;
  ha->get_scenario_data(scenario_row::descendant_id, descendant);
  const uint32_t reverse = descendant.lookup_failed() ? 0 : descendant.as_uint();
  z_command_c command(z_cmd::start_failover, 'P', 0), answer(z_cmd::start_failover, 'R', 0);
  command.data()->add_generic_value("run_reverse_scenario", true);
  command.data()->add_generic_value("Failover", false);
  failover->_on_command_start_failover(*command.data(), &answer, "User");
  bool result = false;
  EXPECT_TRUE(result_of(answer, &result) && result);
  EXPECT_EQ(notes("SR00181").size(), 1u);
  uint32_t reason = 99;
  EXPECT_FALSE(checks->is_alive_active(&reason));
  EXPECT_EQ(reason, ha_stats_c::susp_auto);
  bool run = false;
  EXPECT_TRUE(ha_task_c::get_run_reverse_scenario(reverse, run) && run);
  // The master has no address here: the task takes the scenario over.
  EXPECT_TRUE(ha_test::wait_for([&] { return doubles.count("zkha.clear_txf") == 1; }));

  replicator_c* bare = running(86, 2, *ha);
  z_command_c again(z_cmd::start_failover, 'P', 0), refused(z_cmd::start_failover, 'R', 0);
  bare->_on_command_start_failover(*again.data(), &refused, "User");
  EXPECT_TRUE(result_of(refused, &result));
  EXPECT_FALSE(result);
  EXPECT_EQ(notes("SR00181").size(), 2u);

  z_command_c add(z_cmd::add_ha_resources, 'P', 0);
  add.data()->add_generic_value("ScenarioID", 84u);
  trace_capture_c trace;
  failover->_on_command_add_ha_resources(add);
  EXPECT_TRUE(trace.holds("No value HostIndex in command AddHAResources")) << trace.text();
}

// A task of the doubles' HA core that is still running when the doubles end
// answers through the whole of them: their end waits for it first, never
// leaving it a core whose own answers are already gone.
TEST(control_doubles, ATaskRunningAtTheDoublesEndReachesAWholeCore) {
  struct late_task_c : ha_task_c {
    late_task_c(zkha_c& core, std::atomic<bool>& started) : ha_task_c(core, 91), started(started) {}
    bool _work() override {
      started = true;
      // Returns once the core is told to end.
      _core.pause(60'000);
      return _core.clear_txf(_scenario_id, 1);
    }
    std::atomic<bool>& started;
  };
  std::atomic<bool> started{false};
  {
    subsystem_doubles_c doubles;
    zkha_c* core = doubles.zkha();
    core->post_task(91, new late_task_c(*core, started));
    ASSERT_TRUE(ha_test::wait_for([&] { return started.load(); }));
  }
}

// StartSwitchover on the master: refused on a replica and while the master
// synchronises its replicas; otherwise the move is started, ClearTxf (and
// PreSwitchOver for a full system) goes to the asked host, StopIsAlive to the
// configured failover replica, and the run-reverse choice is recorded.
TEST_F(control_fixture, TheSwitchOverStartsOnTheMasterOnly) {
  auto conf = make_conf(true, {1});
  auto full = make_conf(true, {1});
  full->set_header(full->config_mode(), full->product(), VKF_APP_FULL_SYSTEM, false);
  struct case_s {
    const char* what;
    uint32_t id;
    uint64_t host;
    scenario_conf_c* conf;
    int32_t sync_state;
    bool syncing;
    int index;  // "switchover_index"; -1: none
    bool run_reverse;
    bool result;
    const char* refusal;  // raised instead of SR00181
    size_t to_2, to_3;  // commands queued for the kids: ClearTxf, PreSwitchOver to the target, StopIsAlive to 2
  } cases[] = {
      {"a replica", 90, 2, conf.get(), sync_stats_c::st_sync_finished, false, -1, false, false, "ER00211", 0, 0},
      {"synchronising its replicas", 91, 1, conf.get(), sync_stats_c::st_sync_with_kids, true, -1, false, false,
       "ER00429", 0, 0},
      {"the state but no synchronisation", 92, 1, conf.get(), sync_stats_c::st_sync_with_kids, false, -1, false,
       true, nullptr, 2, 0},
      {"to host 3", 93, 1, conf.get(), sync_stats_c::st_sync_finished, false, 3, true, true, nullptr, 1, 1},
      {"a full system to host 3", 94, 1, full.get(), sync_stats_c::st_sync_finished, false, 3, false, true, nullptr,
       1, 2},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    replicator_c* r = running(c.id, c.host, *c.conf);
    sync_stats_c* sync = sync_stats_in(c.sync_state);
    sync->set_sync_vs_verif(c.syncing);
    r->stats.set_sync_stats(sync);
    ha_task_c::set_run_reverse_scenario(c.id, !c.run_reverse);
    doubles.clear_calls();
    const size_t started = notes("SR00181").size();
    z_command_c command(z_cmd::start_switchover, 'P', 0), answer(z_cmd::start_switchover, 'R', 0);
    if (c.index >= 0) command.data()->add_generic_value("switchover_index", static_cast<uint32_t>(c.index));
    command.data()->add_generic_value("run_reverse_scenario", c.run_reverse);
    r->_on_command_start_switchover(*command.data(), &answer, "User");
    bool result = !c.result;
    EXPECT_TRUE(result_of(answer, &result));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(doubles.count("zkha.start_move_resources"), c.result ? 1 : 0);
    EXPECT_EQ(notes("SR00181").size(), started + (c.result ? 1 : 0));
    if (c.refusal && std::string(c.refusal) == "ER00211")
      EXPECT_EQ(notes(c.refusal).back().text, ha_test::message_text(c.refusal, {"StartSwitchover"}));
    if (c.refusal) EXPECT_EQ(notes(c.refusal).size(), 1u);
    if (c.host == 1) {
      EXPECT_EQ(r->kid(2)->command_sender()->queued(), c.to_2);
      EXPECT_EQ(r->kid(3)->command_sender()->queued(), c.to_3);
    }
    bool run = false;
    ASSERT_TRUE(ha_task_c::get_run_reverse_scenario(c.id, run));
    EXPECT_EQ(run, c.result ? c.run_reverse : !c.run_reverse);
    EXPECT_EQ(ha_task_c::get_switchover_host_index(c.id), c.result && c.index >= 0 ? static_cast<uint64_t>(c.index) : 0u);
    ha_task_c::remove_run_reverse_scenario(c.id);
    ha_task_c::remove_switchover_host_index(c.id);
  }
}

// HAChangesReplicated on the master posts the stop toward "HostIndex" with
// run reverse off; a replica refuses it.
TEST_F(control_fixture, TheImmediateSwitchOverStopsTowardTheHostThatReplicated) {
  auto conf = make_conf(true, {1});
  const struct {
    uint32_t id;
    uint64_t host;
    bool result;
  } cases[] = {{95, 1, true}, {96, 2, false}};
  for (const auto& c : cases) {
    replicator_c* r = running(c.id, c.host, *conf);
    const size_t began = notes("SR06002").size();
    z_command_c command(z_cmd::ha_changes_replicated, 'P', 0), answer(z_cmd::ha_changes_replicated, 'R', 0);
    command.data()->add_generic_value("HostIndex", static_cast<uint64_t>(3));
    r->_on_command_start_immediate_switchover(command, &answer);
    bool result = !c.result;
    EXPECT_TRUE(result_of(answer, &result)) << c.id;
    EXPECT_EQ(result, c.result) << c.id;
    EXPECT_EQ(notes("SR06002").size(), began + 1) << c.id;
    bool run = true;
    EXPECT_EQ(ha_task_c::get_run_reverse_scenario(c.id, run), c.result) << c.id;
    EXPECT_FALSE(run && c.result) << c.id;
    EXPECT_EQ(ha_task_c::get_switchover_host_index(c.id), c.result ? 3u : 0u) << c.id;
    ha_task_c::remove_run_reverse_scenario(c.id);
    ha_task_c::remove_switchover_host_index(c.id);
  }
}

// An HAChangesReplicated answer met on a peer-to-peer replica ends there when
// the application's family in the HA core's registry is a whole machine's
// copy, whatever its type: a family registered here for a custom application
// is one, a plain one in the full system's place is not (the switch-over's
// start goes on, SR06002, and the replica refuses it, ER00211).
TEST_F(control_fixture, AnImmediateSwitchOverAnswerAsksTheFamilyWhetherAWholeMachineMoves) {
  struct whole_machine_family_c : ha_family_double_c {
    bool whole_machine() const override { return true; }
    bool start(const ha_app_s&, const char*, bool) override { return false; }
    bool stop(const ha_app_s&, const char*, bool) override { return false; }
    bool switch_to_manual(const ha_app_s&, const char*) override { return false; }
    bool start_after_failover(scenario_conf_c&, bool&, bool, bool, bool) override { return false; }
    bool is_alive(const ha_app_s&, const char*, bool, std::string*) override { return false; }
  };
  struct plain_family_c : whole_machine_family_c {
    bool whole_machine() const override { return false; }
  };
  zkha_c* core = doubles.zkha();
  ASSERT_NE(core, nullptr);
  const struct {
    const char* what;
    uint32_t id;
    uint32_t application;
    std::shared_ptr<ha_resource_i> family;  // null: the program's
    bool ends;
  } cases[] = {{"the program's full system", 85, VKF_APP_FULL_SYSTEM, nullptr, true},
               {"a custom application whose family is a whole machine", 86, VKF_APP_CUSTOM,
                std::make_shared<whole_machine_family_c>(), true},
               {"a full system whose family is not", 87, VKF_APP_FULL_SYSTEM, std::make_shared<plain_family_c>(),
                false},
               {"a custom application", 88, VKF_APP_CUSTOM, std::make_shared<plain_family_c>(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.family) core->ha_resources().add(static_cast<int32_t>(c.application), c.family);
    auto conf = make_conf(true, {1});
    conf->set_header(conf->config_mode(), conf->product(), c.application, false);
    ASSERT_TRUE(conf->set_scenario_data(scenario_row::is_p2p, vkf_value_c("True"), true));
    replicator_c* r = running(c.id, 2, *conf);
    const size_t began = notes("SR06002").size(), refused = notes("ER00211").size();
    z_command_c command(z_cmd::ha_changes_replicated, 'P', 0);
    command.set_answer(true);
    r->_on_command_start_immediate_switchover(command, nullptr);
    EXPECT_EQ(notes("SR06002").size(), began + (c.ends ? 0 : 1));
    EXPECT_EQ(notes("ER00211").size(), refused + (c.ends ? 0 : 1));
  }
}

// A switch-over start (the management side's, the replica's when it applied
// the last changes, the scenario group's) that waits for a slow HA core holds
// no scenario lock meanwhile: a StartFailover on the same scenario is answered
// (refused, the HA state being unstable by then) before the core answers the
// first.
TEST_F(control_fixture, ASwitchOverWaitingForTheHACoreLeavesTheScenarioAnswering) {
  auto conf = make_conf(true, {1});
  const struct {
    const char* what;
    uint32_t id;
    int32_t type;
  } cases[] = {{"StartSwitchover", 97, z_cmd::start_switchover},
               {"HAChangesReplicated", 98, z_cmd::ha_changes_replicated},
               {"GroupStartSwitchover", 99, z_cmd::group_start_switchover}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    replicator_c* r = running(c.id, 1, *conf);
    r->stats.set_sync_stats(sync_stats_in(sync_stats_c::st_sync_finished));
    r->stats.init_ha_stats(c.id, c.id + 1000);
    ha_test::gate_c slow_core;
    std::atomic<bool> first{true};
    doubles.on_zkha = [&] {
      if (first.exchange(false)) slow_core.wait();
    };
    std::thread starting([&] {
      auto* command = new z_command_c(c.type, 'P', 0);
      command->data()->add_generic_value("HostIndex", static_cast<uint64_t>(2));
      if (c.type != z_cmd::group_start_switchover) return r->on_new_command(0, command);
      // The group manager's call, with its own answer.
      std::unique_ptr<z_command_c> own(command);
      z_command_c answer(c.type, 'R', 0);
      r->on_scenario_group_command(*own, answer);
    });
    ASSERT_TRUE(slow_core.wait_held());
    r->stats.get_ha_stats()->host_stats()->set_state(ha_host_stats_c::st_taking_over);
    const size_t refused = notes("ER00111").size();
    std::atomic<bool> answered{false};
    std::thread failing([&] {
      r->on_new_command(0, new z_command_c(z_cmd::start_failover, 'P', 0));
      answered = true;
    });
    EXPECT_TRUE(ha_test::wait_for([&] { return answered.load(); }, std::chrono::seconds(20))) << "the second command waited";
    slow_core.open();
    failing.join();
    starting.join();
    doubles.on_zkha = nullptr;
    EXPECT_EQ(notes("ER00111").size(), refused + 1);
    r->stats.get_ha_stats()->host_stats()->set_state(ha_host_stats_c::st_stable);
    ha_task_c::remove_run_reverse_scenario(c.id);
    ha_task_c::remove_switchover_host_index(c.id);
  }
}

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "generic_conf_fixture.h"
#include "journal/journal_event.h"
#include "platform/volumes.h"
#include "platform/wall_clock.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_rows.h"
#include "scenario_conf/vkf_value.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "replication/rep_connections.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "sleep_recorder.h"
#include "stats/sync_stats.h"
#include "subsystem_doubles.h"
#include "sync/out_of_band.h"
#include "sync/rep_sync_manager.h"
#include "service/scenario_subsystems.h"
#include "trace_capture_scope.h"
#include "transport/ack.h"
#include "transport/z_command.h"
#include "transport/z_connect_data.h"
#include "transport/z_connection_manager.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "wait_for.h"
#include "listening.h"
#include "test_process.h"

namespace {

constexpr int64_t now_s = 1'700'000'000;
int64_t fixed_clock() { return now_s * 1000; }

// The listening side of the engine for scenario connections.
class scenario_manager_c : public z_connection_manager_c {
 public:
  explicit scenario_manager_c(replicators_repository_c& repository) : _repository(repository) {}
  ~scenario_manager_c() override { receiver_manager()->wait_for_handshakes(); }
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool*) override {
    if (cd.prod != z_connect_data_c::prod_replication) return nullptr;
    return _repository.get_receiver(cd.cfg_id, cd.host_id);
  }

 private:
  replicators_repository_c& _repository;
};

class stop_fixture : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    plat::set_wall_clock(&fixed_clock);
    char dir[4096] = "";
    ASSERT_TRUE(replicators_repository_c::get_config_dir(dir, 0));
    config_dir = dir;
  }
  void TearDown() override {
    if (manager) {
      manager->receiver_manager()->_interrupt();
      accepting.join();
      manager.reset();
      zknet_ack_processor_c::forget_settings();
    }
    // A stop's last steps (the scenario list) may still run on the pool: they
    // end before the host root goes.
    // Their connections end too: the table outlives the test, and a
    // connection's receiving thread is joined only when it ends.
    repository.find_if(
        [](replicator_c* r, void*) {
          rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
          r->clear_router(true);
          return false;
        },
        nullptr);
    plat::set_wall_clock(nullptr);
    notifier_c::done();
    generic_conf_fixture_c::TearDown();
  }

  // The definition's master "m" and replica "r2", plus replicas under the given parents.
  static std::unique_ptr<scenario_conf_c> make_conf(const std::vector<uint64_t>& more = {},
                                                    bool stop_scenario = false) {
    auto conf = std::make_unique<scenario_conf_c>();
    for (uint64_t parent : more) EXPECT_NE(conf->add_replica(parent), 0u);
    for (uint64_t h = 1; h; h = conf->next_host_index(h))
      EXPECT_TRUE(conf->set_host_data(host_row::host, h, vkf_value_c(h == 1 ? "m" : ("r" + std::to_string(h)).c_str())));
    EXPECT_TRUE(conf->set_scenario_data(scenario_row::stop_scenario, vkf_value_c(stop_scenario ? "True" : "False"), true));
    return conf;
  }
  // A scenario object of the repository running with its own copy of conf.
  replicator_c* running(uint32_t id, uint64_t host, scenario_conf_c& conf, bool by_hand = true) {
    replicator_c* r = repository.create_replicator(id, host);
    if (by_hand) rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(new scenario_conf_c(conf));
    // As the object's load does: its entry files what it raises.
    ha_test::register_entries(id, {host});
    EXPECT_TRUE(r->init_router());
    r->stats.set_state(scenario_stats_c::st_running, false);
    return r;
  }
  static void drain(replicator_c* r) {
    uint32_t wait = 0;
    while (r->thread_provider()->has_waiting_tasks(&wait)) r->thread_provider()->execute_task();
  }
  static void stop(replicator_c* r, const char* reason, bool self = false, const char* user = nullptr,
                   bool from_management = false, bool run_follows = false) {
    z_command_c command(2, 'P', 0);
    if (run_follows) command.data()->add_generic_value("RunFollows", true);
    if (from_management) command.set_from_id(rep_router_c::papa_of_master);
    if (reason) command.data()->add_generic_value("Reason", reason);
    if (user) command.data()->add_generic_value("cmd_user_name_ex", user);
    if (self) command.data()->add_generic_value("SelfCmd", true);
    r->send_command(command);
  }
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id, uint64_t host = 0) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id && (!host || n.host_index == host)) out.push_back(n);
    return out;
  }
  // "ScenarioID" -> attributes of its list entry.
  std::map<uint32_t, std::map<std::string, std::string>> read_list() {
    std::map<uint32_t, std::map<std::string, std::string>> out;
    xml_tree_c tree;
    if (!tree.load((config_dir + "/cfg_list.xml").c_str()) || !tree.root()) return out;
    for (xml_item_c* c = tree.root()->first_child_item(); c; c = c->next_sibling_item()) {
      std::map<std::string, std::string> a;
      for (size_t i = 0; i < c->attribute_count(); ++i) a[c->attribute_at(i)->get_label()] = c->attribute_at(i)->as_text();
      out[static_cast<uint32_t>(std::stoul(a["ScenarioID"]))] = a;
    }
    return out;
  }
  // Starts listening; the scenario objects of the repository take the connections.
  uint16_t listen() {
    cfg.add_value("CommandTimeout", 10);
    zknet_ack_processor_c::forget_settings();
    manager = std::make_unique<scenario_manager_c>(repository);
    ha_test::listening_c listening;
    accepting = std::thread([this, told = listening.callback()] { manager->receiver_manager()->start_accept(0, told); });
    uint16_t port = listening.port();
    EXPECT_NE(port, 0);
    return port;
  }
  // The parent's connection to its kid, as the data path makes it.
  static void connect_kid(replicator_c* parent, uint32_t id, uint64_t kid, uint16_t port) {
    rep_kid_connection_c* k = parent->kid(kid).get();
    ASSERT_NE(k, nullptr);
    z_connect_data_c cd;
    cd.prod = z_connect_data_c::prod_replication;
    cd.cfg_id = id;
    cd.host_id = static_cast<uint32_t>(kid);
    ASSERT_EQ(k->duplex()->connect(0x7F000001, port, cd, nullptr, nullptr, true, false), zknet_ok);
  }

  cfg_file_c cfg;
  replicators_repository_c repository;
  std::unique_ptr<scenario_manager_c> manager;
  std::thread accepting;
  std::string config_dir;
};

}  // namespace

// How each road into the stop leaves the state, the reason and the scenario list.
TEST_F(stop_fixture, ReasonDecidesTheRecordedState) {
  auto conf = make_conf();
  const struct {
    uint32_t id;
    const char* reason;  // null: none given; "service": the service stop
    const char* user;    // of the command
    int32_t expected;
    bool list_rewritten;
    const char* stopped_by;  // SR00096's second parameter
    bool from_management = false;  // sent by the management side
    uint64_t host = 1;
    bool run_follows = false;  // the parent runs the scenario again next
    int32_t state = scenario_stats_c::st_running;
    bool then_plain_stop = false;  // a Stop that asks no Run comes while that one waits
  } cases[] = {
      {41, nullptr, nullptr, scenario_stats_c::sr_by_error, true, "Engine (on an error)"},
      {42, "ByUser", "ops", scenario_stats_c::sr_by_user, true, "ops"},
      {43, "ClusterDiskDown", nullptr, scenario_stats_c::sr_cluster_disk_down, false, "Engine (a cluster disk went down)"},
      {44, "service", nullptr, scenario_stats_c::sr_reserved1, false, "Engine (the engine's service stops)"},
      // A user's stop through a management client that gives neither reason nor name.
      {45, nullptr, nullptr, scenario_stats_c::sr_by_user, true, "User", true},
      // A running replica's entry restores as a stopped one: a stop its parent
      // follows with a Run leaves it; a parent of an earlier build says nothing.
      {46, "AutoStop", nullptr, scenario_stats_c::sr_auto_stop, false, nullptr, false, 2, true},
      {47, "AutoStop", nullptr, scenario_stats_c::sr_auto_stop, true, nullptr, false, 2, false},
      // A suspended replica's entry and a master's would restore a run.
      {48, "AutoStop", nullptr, scenario_stats_c::sr_auto_stop, true, nullptr, false, 2, true,
       scenario_stats_c::st_suspend},
      {49, "AutoStop", nullptr, scenario_stats_c::sr_auto_stop, true, nullptr, false, 1, true},
      // The parent stopped itself meanwhile: the announced Run never comes.
      {50, "AutoStop", nullptr, scenario_stats_c::sr_auto_stop, true, nullptr, false, 2, true,
       scenario_stats_c::st_running, true},
  };
  size_t master_stops = 0;
  for (const auto& c : cases) {
    replicator_c* r = running(c.id, c.host, *conf);
    if (c.state != scenario_stats_c::st_running) r->stats.set_state(c.state, false);
    // The list as it was before: the scenario running.
    ASSERT_TRUE(replicators_repository_c::save_state_to_file(0));
    if (c.reason && std::string(c.reason) == "service") {
      EXPECT_TRUE(r->on_service_stop());
    } else {
      stop(r, c.reason, false, c.user, c.from_management, c.run_follows);
      if (c.then_plain_stop) stop(r, c.reason);
    }
    drain(r);
    bool pending = true;
    EXPECT_EQ(r->stats.get_state(&pending), scenario_stats_c::st_stop) << c.id;
    EXPECT_FALSE(pending) << c.id;
    EXPECT_EQ(r->stats.get_stop_reason(), c.expected) << c.id;
    EXPECT_EQ(r->conf(), nullptr) << c.id;
    auto entry = read_list()[c.id];
    if (c.list_rewritten) {
      EXPECT_EQ(entry["State"], "Stop") << c.id;
      EXPECT_EQ(entry["StopReason"], scenario_stats_c::stop_reason_name(c.expected)) << c.id;
      EXPECT_EQ(entry["StopTime"], std::to_string(now_s)) << c.id;
      EXPECT_EQ(entry.count("Role"), 0u) << c.id;
    } else {
      // Restored as it ran at the next start.
      EXPECT_EQ(entry["State"], "Running") << c.id;
      EXPECT_EQ(entry["Role"], c.host == 1 ? "Master" : "Replica") << c.id;
    }
    // A replica's stop is its master's to tell.
    if (c.host != 1) continue;
    const auto stopped = notes("SR00096");
    ASSERT_EQ(stopped.size(), ++master_stops);
    // "Scenario <name> is stopped by <who>", never by nobody.
    if (c.stopped_by) {
      EXPECT_NE(stopped.back().text.find(std::string(" by ") + c.stopped_by), std::string::npos) << stopped.back().text;
    }
    EXPECT_NE(stopped.back().text.back(), ' ') << c.id;
  }
  auto service = notes("SR06001");
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0].scenario_id, 44);
}

TEST_F(stop_fixture, ServiceStopLeavesReplicasAndStoppedMasters) {
  auto conf = make_conf();
  replicator_c* replica = running(45, 2, *conf);
  replicator_c* master = running(46, 1, *conf);
  master->stats.set_state(scenario_stats_c::st_suspend, false);
  for (replicator_c* r : {replica, master}) {
    EXPECT_TRUE(r->on_service_stop());
    EXPECT_EQ(r->thread_provider()->queued_commands(), 0u);
  }
  EXPECT_TRUE(notes("SR06001").empty());
}

// The HA core's stop (ha_core/ha_scenario.h) takes the scenario's own road:
// a switch-over's stop is recorded as one, any other as an automatic stop.
TEST_F(stop_fixture, TheHaCoresStopSaysWhetherItIsASwitchOver) {
  auto conf = make_conf();
  uint32_t id = 46;
  for (bool for_switchover : {true, false}) {
    SCOPED_TRACE(for_switchover);
    replicator_c* r = running(++id, 1, *conf);
    ha_scenario_i& ha = *r;
    EXPECT_EQ(&ha.context(), static_cast<scenario_context_i*>(r));
    bool pending = true;
    EXPECT_EQ(ha.ha_state(&pending), scenario_stats_c::st_running);
    EXPECT_TRUE(ha.ha_stop(for_switchover, for_switchover ? 2 : 0));
    drain(r);
    EXPECT_EQ(ha.ha_state(&pending), scenario_stats_c::st_stop);
    EXPECT_FALSE(pending);
    EXPECT_EQ(r->stats.get_stop_reason(),
              for_switchover ? scenario_stats_c::sr_for_switch : scenario_stats_c::sr_auto_stop);
    EXPECT_EQ(ha.switchover_records(), r->stats.get_ha_stats());
    // Stopped, it has no configuration to reverse.
    EXPECT_FALSE(ha.reverse_scenario());
  }
}

TEST_F(stop_fixture, StopOfAScenarioNeverLoaded) {
  replicator_c* r = repository.create_replicator(47, 1);
  rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
  r->stats.set_state(scenario_stats_c::st_running, false);
  trace_capture_c trace;
  stop(r, "ByUser");
  drain(r);
  EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_TRUE(trace.holds("since it has not been initialized")) << trace.text();
  EXPECT_TRUE(notes("SR00096").empty());
}

// The master's stop tells a connected replica why, except when its disk moves
// to another node: then the replica keeps running.
TEST_F(stop_fixture, ClusterDiskDownClosesReplicaConnectionsWithoutAReason) {
  auto conf = make_conf();
  const uint16_t port = listen();
  const struct {
    uint32_t id;
    const char* reason;
    bool replica_told;
  } cases[] = {{51, "ClusterDiskDown", false}, {52, "ByUser", true}};
  for (const auto& c : cases) {
    replicator_c* replica = running(c.id, 2, *conf);
    replicator_c* master = running(c.id, 1, *conf);
    connect_kid(master, c.id, 2, port);
    stop(master, c.reason);
    drain(master);
    EXPECT_EQ(master->stats.get_stop_reason(), scenario_stats_c::stop_reason_by_name(c.reason)) << c.id;
    // The replica's Stop arrived (or not) before the master's stop returned.
    bool pending = false;
    const int32_t state = replica->stats.get_state(&pending);
    if (c.replica_told) {
      EXPECT_EQ(state, scenario_stats_c::st_stop) << c.id;
      EXPECT_TRUE(pending) << c.id;
      EXPECT_EQ(replica->stats.get_stop_reason(), scenario_stats_c::sr_by_user) << c.id;
    } else {
      EXPECT_EQ(state, scenario_stats_c::st_running) << c.id;
    }
  }
}

// A replica that stops on its own: 1 -> 2 -> 3, replica 3 stops.
TEST_F(stop_fixture, ReplicaOwnStopIsReportedByStopScenario) {
  const uint16_t port = listen();
  const struct {
    uint32_t id;
    bool stop_scenario;
    int32_t replica_state;
    bool master_stops;
  } cases[] = {{61, false, scenario_stats_c::st_replica_stop, false}, {62, true, scenario_stats_c::st_stop, true}};
  for (const auto& c : cases) {
    auto conf = make_conf({2}, c.stop_scenario);
    replicator_c* r3 = running(c.id, 3, *conf);
    replicator_c* r2 = running(c.id, 2, *conf, false);
    replicator_c* master = running(c.id, 1, *conf, false);
    connect_kid(master, c.id, 2, port);
    connect_kid(r2, c.id, 3, port);
    stop(r3, "ByError", true);
    drain(r3);
    EXPECT_EQ(r3->stats.get_state(), c.replica_state) << c.id;
    if (c.master_stops) {
      // StoppedKid went past replica 2 to the master, which stops the scenario.
      EXPECT_TRUE(ha_test::wait_for([&] {
        bool pending = true;
        return master->stats.get_state(&pending) == scenario_stats_c::st_stop && !pending;
      })) << c.id;
      EXPECT_EQ(master->stats.get_stop_reason(), scenario_stats_c::sr_by_error) << c.id;
    } else {
      // The parent heard of it and tells the user; nobody else stops.
      EXPECT_TRUE(ha_test::wait_for([&] { return !notes("SR05001", 2).empty(); })) << c.id;
      EXPECT_EQ(notes("SR05001", 2)[0].text, ha_test::message_text("SR05001", {"r3"}));
      EXPECT_EQ(r2->stopped_kids_count(), 1u);
      EXPECT_EQ(master->stats.get_state(), scenario_stats_c::st_running) << c.id;
      EXPECT_EQ(r2->stats.get_state(), scenario_stats_c::st_running) << c.id;
    }
    // No connection outlives the test: its threads would run on into the process's exit.
    if (!c.master_stops) {
      stop(master, "ByUser");
      EXPECT_TRUE(ha_test::wait_for([&] { return r2->stats.get_state() == scenario_stats_c::st_stop; })) << c.id;
    }
  }
}

// A suspension whose queues cannot be written is undone: the parent, told to
// stop sending, is told to send again.
TEST_F(stop_fixture, ASuspensionThatCannotBeSavedLetsTheParentSendAgain) {
  const uint16_t port = listen();
  auto conf = make_conf();
  replicator_c* replica = running(63, 2, *conf, false);
  replicator_c* master = running(63, 1, *conf, false);
  connect_kid(master, 63, 2, port);
  // A directory under the state file's name: it cannot be written.
  std::string state;
  ASSERT_TRUE(plat::map_engine_path(replica->_suspend_state_path(), &state));
  ASSERT_TRUE(plat::make_dirs(state + "/taken"));
  z_command_c suspend(13, 'P', 0);
  z_command_c answer(13, 'P', 0);
  replica->_on_command_suspend(suspend, &answer);
  bool result = true;
  EXPECT_TRUE(answer.data()->get_generic_value("Result", result));
  EXPECT_FALSE(result);
  EXPECT_EQ(replica->stats.get_state(), scenario_stats_c::st_running);
  const std::shared_ptr<rep_kid_connection_c> kid = master->kid(2);
  ASSERT_NE(kid, nullptr);
  EXPECT_TRUE(ha_test::wait_for([&] { return !kid->is_suspended(); }));
  stop(master, "ByUser");
  EXPECT_TRUE(ha_test::wait_for([&] { return replica->stats.get_state() == scenario_stats_c::st_stop; }));
}

namespace {
uint32_t slept_ms = 0;
}  // namespace

// What a run built goes, in order, on the master and on a replica; change
// capture that cannot drop the scenario is reported and the stop goes on.
TEST_F(stop_fixture, StopReleasesWhatTheRunBuilt) {
  subsystem_doubles_c doubles;
  auto conf = make_conf();
  const struct {
    uint32_t id;
    uint64_t host;
    bool with_fsmon, fsmon_ok;
    const char* note;
    std::vector<std::string> in_order;
  } cases[] = {
      {81, 1, true, true, nullptr, {"oob.stop", "oob.delete", "sync.delete", "fsmon.stop_scenario"}},
      {82, 1, false, true, "CR00018", {"oob.stop", "sync.delete"}},
      {83, 1, true, false, "ER00019", {"sync.delete", "fsmon.stop_scenario"}},
      {84, 2, true, true, nullptr, {"sync.delete", "executor.delete", "backup.stop", "backup.delete", "db.switch_to_auto"}},
  };
  for (const auto& c : cases) {
    doubles.with_fsmon = c.with_fsmon;
    doubles.fsmon_stop_ok = c.fsmon_ok;
    replicator_c* r = running(c.id, c.host, *conf);
    r->_out_of_band.reset(doubles.new_out_of_band(*r, nullptr));
    r->_sync_manager.reset(doubles.new_sync_manager(*r, nullptr, *conf, nullptr));
    if (c.host != 1) {
      r->_journal_executor.reset(
          doubles.new_journal_executor(*r, new_scenario_executor_delegate(*r), *conf, c.host, nullptr));
      r->_backup_tasks.reset(doubles.new_backup_tasks(*r, *conf, nullptr));
    }
    doubles.clear_calls();
    stop(r, "ByUser");
    drain(r);
    EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_stop) << c.id;
    int last = -1;
    for (const auto& call : c.in_order) {
      const int at = doubles.first(call);
      EXPECT_GT(at, last) << c.id << " " << call;
      last = at;
    }
    if (c.note) {
      EXPECT_EQ(notes(c.note).size(), 1u) << c.id;
    }
    EXPECT_FALSE(r->_sync_manager || r->_out_of_band || r->_journal_executor || r->_backup_tasks) << c.id;
  }
}

// A synchronisation thread tells the out-of-band procedure that its
// difference report ended while a Stop ends the procedure: the procedure
// lives until that thread is done with it (the Stop reset the member the
// thread read and deleted the procedure under it).
TEST_F(stop_fixture, AStopLeavesTheOutOfBandProcedureToASynchronisationThreadUsingIt) {
  auto conf = make_conf();
  replicator_c* r = running(86, 1, *conf);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go = false, deleted = false, deleted_while_inside = false;
  int ends = 0;
  struct held_oob_c : out_of_band_c {
    std::function<void()> wait;
    std::function<void()> gone;
    int told = 0;
    ~held_oob_c() override { gone(); }
    bool sync_begin(bool) override { return true; }
    void sync_end(bool, z_command_c&) override {}
    void stop(bool) override {}
    void diff_end() override {
      wait();
      ++told;  // the procedure itself, after the wait
    }
  };
  auto* oob = new held_oob_c;
  oob->wait = [&] {
    std::unique_lock<std::mutex> l(m);
    inside = true;
    cv.notify_all();
    cv.wait(l, [&] { return go; });
  };
  oob->gone = [&] {
    std::lock_guard<std::mutex> l(m);
    deleted = true;
    deleted_while_inside = inside && !go;
  };
  r->_out_of_band.reset(oob);
  sync_stats_c sync_stats;
  std::unique_ptr<rep_sync_manager_c> sync(new_scenario_sync_manager(*r, new_scenario_sync_scenario(*r), *conf, &sync_stats));
  ASSERT_TRUE(sync);
  std::thread diff([&] {
    sync->scenario().end_out_of_band_diff();
    std::lock_guard<std::mutex> l(m);
    ++ends;
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return inside; });
  }
  stop(r, "ByUser");
  drain(r);
  EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_stop);
  {
    std::lock_guard<std::mutex> l(m);
    go = true;
  }
  cv.notify_all();
  diff.join();
  EXPECT_FALSE(deleted_while_inside);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(r->_out_of_band);
}

// The end of a synchronisation waits for its threads; change capture's marks
// take the scenario's lock meanwhile, so the stop does not hold it then.
TEST_F(stop_fixture, TheSynchronisationEndsOutsideTheScenarioLock) {
  struct ending_sync_c : rep_sync_manager_c {
    ending_sync_c(replicator_c& r, bool* lock_free) : r(r), lock_free(lock_free) {}
    ~ending_sync_c() override {
      // Another thread: the lock is recursive.
      std::thread([this] {
        *lock_free = r.lock().try_enter();
        if (*lock_free) r.lock().leave();
      }).join();
    }
    replicator_c& r;
    bool* lock_free;
  };
  auto conf = make_conf();
  replicator_c* r = running(87, 1, *conf);
  bool lock_free = false;
  r->_sync_manager.reset(new ending_sync_c(*r, &lock_free));
  stop(r, "ByUser");
  drain(r);
  EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_stop);
  EXPECT_FALSE(r->_sync_manager);
  EXPECT_TRUE(lock_free);
}

// Capture that could not drop a stopped scenario (ER00019) still holds the
// observers of its first start; a new Run with a new configuration keeps the
// trigger-file observer capture holds, and that one reads the configuration
// in force.
TEST_F(stop_fixture, ATriggerFileCaptureStillHoldsReadsTheConfigurationOfTheNextRun) {
  subsystem_doubles_c doubles;
  constexpr uint32_t trigger_status = 57, trigger_target = 58, trigger_script = 60;
  auto conf = make_conf();
  ASSERT_TRUE(conf->set_host_data(trigger_status, 1, vkf_value_c("True")));
  ASSERT_TRUE(conf->set_host_data(trigger_target, 1, vkf_value_c("*.one")));
  ASSERT_TRUE(conf->set_host_data(trigger_script, 1, vkf_value_c("/nonexistent/one.sh")));
  // The trigger files for the scenario its configuration names.
  ASSERT_TRUE(conf->set_scenario_data(scenario_row::scenario_id, vkf_value_c("86"), true));
  replicator_c* r = running(86, 1, *conf);
  ASSERT_TRUE(r->_init_fsmon(nullptr));
  const std::vector<journal_observer_c*> held = doubles.fsmon_observers;
  ASSERT_FALSE(held.empty());
  doubles.fsmon_stop_ok = false;
  stop(r, "ByUser");
  drain(r);
  ASSERT_EQ(notes("ER00019").size(), 1u);

  // The next Run loads another configuration; the one before goes.
  ASSERT_TRUE(conf->set_host_data(trigger_target, 1, vkf_value_c("*.two")));
  ASSERT_TRUE(conf->set_host_data(trigger_script, 1, vkf_value_c("/nonexistent/two.sh")));
  scenario_conf_c* before = r->conf();
  r->set_conf(new scenario_conf_c(*conf));
  delete before;
  ASSERT_TRUE(r->_init_fsmon(nullptr));
  EXPECT_EQ(doubles.fsmon_observers, held);
  for (const char* name : {"/x.one", "/x.two"}) {
    create_event_c created;
    created.type = 0;
    created.set_name(name);
    created.root_index = 1;
    for (journal_observer_c* o : held) o->update_on_success(&created, 0);
  }
  const auto started = notes("IR00094");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text, ha_test::message_text(started[0].id, {"/x.two", "/nonexistent/two.sh"}));
  EXPECT_EQ(notes("ER00095").size(), 1u);
  doubles.fsmon_stop_ok = true;
  r->stats.set_state(scenario_stats_c::st_running, false);
  stop(r, "ByUser");
  drain(r);
}

// Before the Stop is queued the master lets its last journal go out, when asked to wait.
TEST_F(stop_fixture, WaitCompletedLetsTheLastJournalGo) {
  subsystem_doubles_c doubles;
  sleep_recorder_c count([](uint32_t ms) { slept_ms += ms; });
  auto conf = make_conf();
  const struct {
    uint32_t id;
    uint64_t host;
    int wait;
    uint32_t slept;
  } cases[] = {{91, 1, 0, 0}, {92, 1, 500, 500}, {93, 2, 500, 0}};
  for (const auto& c : cases) {
    slept_ms = 0;
    doubles.clear_calls();
    replicator_c* r = running(c.id, c.host, *conf);
    r->stats.set_sync_stats(sync_stats_in(sync_stats_c::st_sync_finished));
    z_command_c command(2, 'P', 0);
    command.data()->add_generic_value("WaitCompleted", c.wait);
    r->send_command(command);
    EXPECT_EQ(slept_ms, c.slept) << c.id;
    EXPECT_EQ(doubles.count("fsmon.add_user_event 0 LastJournal"), c.slept ? 1 : 0) << c.id;
    drain(r);
  }
}

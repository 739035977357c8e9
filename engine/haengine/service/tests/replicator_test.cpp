#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "host_root_fixture.h"
#include "platform/clock.h"
#include "replication/rep_spool.h"
#include "scenario_conf/scenario_conf.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "sleep_recorder.h"
#include "subsystem_doubles.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "trace_capture_scope.h"
#include "wait_for.h"
#include "test_process.h"

namespace {

class replicator_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
  }
  void TearDown() override {
    notifier_c::done();
    host_root_fixture::TearDown();
  }
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
};

}  // namespace

TEST_F(replicator_fixture, RunningOperationRefusesAnotherOnTheSameScenario) {
  {
    scenario_op_lock_c run(12, 1, 1);
    int32_t code = 0;
    EXPECT_TRUE(run.registered_by_me(&code));
    EXPECT_EQ(code, 1);
    {
      scenario_op_lock_c add(12, 1, 62);
      EXPECT_FALSE(add.registered_by_me(nullptr));
      // Another scenario or host is not affected.
      scenario_op_lock_c other(12, 2, 62);
      EXPECT_TRUE(other.registered_by_me(nullptr));
    }
    // The refused holder's release leaves the run's entry.
    EXPECT_EQ(scenario_op_lock_c::registered(12, 1), 1);
    auto refused = notes("WM04500");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text, ha_test::message_text(refused[0].id, {message_c("CMD0001").text(), message_c("CMD0100").text()}));
  }
  EXPECT_EQ(scenario_op_lock_c::registered(12, 1), 0);
  scenario_op_lock_c again(12, 1, 62);
  EXPECT_TRUE(again.registered_by_me(nullptr));
}

TEST_F(replicator_fixture, RepositoryLookups) {
  replicators_repository_c repository;
  replicator_c* master = repository.create_replicator(12, 1);
  replicator_c* replica = repository.create_replicator(12, 3);
  ASSERT_NE(master, replica);
  EXPECT_EQ(repository.get_replicator(12, 1), master);
  EXPECT_EQ(repository.get_replicator(12, 3), replica);
  EXPECT_EQ(repository.get_replicator(12, 2), nullptr);
  EXPECT_EQ(repository.get_replicator(13, 1), nullptr);
  EXPECT_EQ(repository.count(), 2u);

  // An existing pair gives its receiver and creates nothing.
  z_receiver_c* receiver = repository.get_receiver(12, 3);
  EXPECT_EQ(receiver, replica->receiver());
  EXPECT_EQ(repository.count(), 2u);
  z_receiver_c* fresh = repository.get_receiver(14, 1);
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(repository.count(), 3u);
}

TEST_F(replicator_fixture, DiskGoingDownStopsOnlyRunningScenariosOfItsDrive) {
  replicators_repository_c repository;
  const struct {
    uint32_t id;
    char drive;
    int32_t state;
    int32_t after;
    bool prohibited;
  } cases[] = {
      {21, 'e', scenario_stats_c::st_running, scenario_stats_c::st_stop, true},
      {22, 'E', scenario_stats_c::st_suspend_on_reboot, scenario_stats_c::st_stop, true},
      {23, 'E', scenario_stats_c::st_suspend, scenario_stats_c::st_suspend, true},
      {24, 'E', scenario_stats_c::st_stop, scenario_stats_c::st_stop, true},
      {25, 'F', scenario_stats_c::st_running, scenario_stats_c::st_running, false},
      {26, 0, scenario_stats_c::st_running, scenario_stats_c::st_running, false},
  };
  for (const auto& c : cases) {
    replicator_c* r = repository.create_replicator(c.id, 2);
    ha_test::register_entries(c.id, {2});
    r->set_cluster_drive(c.drive);
    // Keep the queued Stop from running while the states are read.
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->stats.set_state(c.state, false);
  }
  repository.on_event(0, "E:", false);
  for (const auto& c : cases) {
    replicator_c* r = repository.get_replicator(c.id, 2);
    EXPECT_EQ(r->stats.get_state(), c.after) << c.id;
    EXPECT_EQ(r->prohibited_reconnect(), c.prohibited) << c.id;
    if (c.after == scenario_stats_c::st_stop && c.state != scenario_stats_c::st_stop) {
      EXPECT_EQ(r->stats.get_stop_reason(), scenario_stats_c::sr_cluster_disk_down);
    }
  }
  EXPECT_EQ(notes("SR00207").size(), 2u);
}

TEST_F(replicator_fixture, TheFullSystemDataCommandIsAccepted) {
  replicator_c scenario(31, 1);
  ha_test::register_entries(31, {1});
  rep_router_c::remove_executor(rep_router_c::replicator_pool, scenario.thread_provider());
  for (int32_t type : {1, static_cast<int32_t>(z_cmd::p2v_data), 86}) {
    auto* command = new z_command_c(type, 'P', 0);
    command->set_from_id(rep_router_c::papa_of_master);
    scenario.on_new_command(1, command);
  }
  // Run is carried out: without a configuration it fails on its own; P2VData
  // is taken as it is, never answered as a missing part.
  EXPECT_TRUE(notes(replicator_c::unavailable_message).empty());
  EXPECT_EQ(scenario.papa()->command_sender()->queued(), 3u);
  EXPECT_EQ(scenario.stats.get_state(), scenario_stats_c::st_stop);
}

TEST_F(replicator_fixture, FilesWithoutTheirHandlerAreLetGo) {
  replicator_c scenario(32, 2);
  ha_test::register_entries(32, {2});
  rep_router_c::remove_executor(rep_router_c::replicator_pool, scenario.thread_provider());
  rep_spool_c spool(nullptr, 2, "", nullptr);
  struct {
    int32_t kind;
    const char* note;
  } cases[] = {{zft_dir_snapshot, nullptr}, {zft_sync_job_data, nullptr}, {zft_journal, "ER00074"}};
  for (const auto& c : cases) {
    put("f" + std::to_string(c.kind), "x");
    z_file_c message(c.kind, ("C:/f" + std::to_string(c.kind)).c_str(), 'P', 0);
    z_spool_file_c* f = spool.add_z_file_to_spool(message, 1);
    trace_capture_c trace;
    scenario.on_new_file(1, f);
    if (!c.note) {
      EXPECT_TRUE(trace.holds("released: no synchronization manager")) << c.kind;
    }
    // Released: the entry has left the spool.
    EXPECT_EQ(spool.find_file_by_name(message.file_name()), nullptr) << c.kind;
    if (c.note) {
      EXPECT_EQ(notes(c.note).size(), 1u);
    }
  }
}

// With a journal executor, journals, bookmarks and hard-link information go
// to it, and so does a rewind list (its rewind runs on the executor's threads);
// the executor holds what it gets.
TEST_F(replicator_fixture, ReceivedJournalsGoToTheExecutor) {
  subsystem_doubles_c doubles;
  replicator_c scenario(33, 2);
  ha_test::register_entries(33, {2});
  rep_router_c::remove_executor(rep_router_c::replicator_pool, scenario.thread_provider());
  scenario_conf_c unused;
  scenario._journal_executor.reset(
      doubles.new_journal_executor(scenario, new_scenario_executor_delegate(scenario), unused, 2, nullptr));
  rep_spool_c spool(nullptr, 2, "", nullptr);
  struct {
    int32_t kind;
    const char* call;
    const char* note;
  } cases[] = {{zft_journal, "executor.add_new_journal", nullptr},
               {zft_jour_bookmark, "executor.add_new_journal", nullptr},
               {zft_rewind_by_list, "executor.add_rewind_list", nullptr},
               {zft_hardlink_info, "executor.on_new_hlink_info", nullptr}};
  for (const auto& c : cases) {
    doubles.clear_calls();
    put("g" + std::to_string(c.kind), "x");
    z_file_c message(c.kind, ("C:/g" + std::to_string(c.kind)).c_str(), 'P', 0);
    z_spool_file_c* f = spool.add_z_file_to_spool(message, 1);
    scenario.on_new_file(1, f);
    EXPECT_EQ(doubles.count(c.call), 1) << c.kind;
    // Let go by whoever took it: the entry has left the spool.
    EXPECT_EQ(spool.find_file_by_name(message.file_name()), nullptr) << c.kind;
    if (c.note) {
      EXPECT_EQ(notes(c.note).size(), 1u);
    }
  }
  EXPECT_TRUE(notes("ER00074").empty());
  scenario._journal_executor.reset();
  // A rewind list without an executor to apply it.
  put("g14b", "x");
  z_file_c failing(zft_rewind_by_list, "C:/g14b", 'P', 0);
  scenario.on_new_file(1, spool.add_z_file_to_spool(failing, 1));
  EXPECT_EQ(notes("SR00489").size(), 1u);
}

// Repository, scenario and statistics locks taken in that order by every
// path: cluster events, look-ups, creations and commands at once must end.
TEST_F(replicator_fixture, RepositoryScenarioAndStatisticsTogether) {
  replicators_repository_c repository;
  for (uint32_t id = 50; id < 54; ++id) repository.create_replicator(id, 1)->set_cluster_drive('G');
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) repository.on_event(0, "G:", false);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) repository.get_receiver(60 + i % 7, 2);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      replicator_c* r = repository.get_replicator(50 + i % 4, 1);
      r->stats.set_state(scenario_stats_c::st_running, false);
      z_command_c stop(2, 'P', 0);
      r->send_command(stop);
      repository.is_scenario_running(50 + i % 4, 1);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(repository.count(), 4u + 7u);
}

// The service's stop on a thread of its own, on the test clock.
class service_stop_c {
 public:
  service_stop_c(replicators_repository_c& repository, plat::test_clock_c& clock)
      : _clock(clock), _before(clock.waiting()) {
    _thread = std::thread([this, &repository] {
      ok = repository.on_service_stop();
      done = true;
    });
  }
  ~service_stop_c() { _thread.join(); }
  // Whether it waits on the clock now (not ended first).
  bool waits() {
    return ha_test::wait_for([&] { return done || _clock.waiting() > _before; }, std::chrono::seconds(30)) && !done;
  }
  // Whether it ends without the clock moving; else the clock goes on until it does.
  bool ends_by_itself() {
    const bool ended = ha_test::wait_for([&] { return done.load(); }, std::chrono::seconds(10));
    while (!done) {
      _clock.advance(1000);
      ha_test::wait_for([&] { return done || _clock.waiting() > _before; }, std::chrono::seconds(30));
    }
    return ended;
  }
  std::atomic<bool> ok{false}, done{false};

 private:
  plat::test_clock_c& _clock;
  const size_t _before;
  std::thread _thread;
};

// Masters whose stop never completes (nothing runs their queues) are waited
// for a minute of the clock in all, not a minute each.
TEST_F(replicator_fixture, ServiceStopWaitsAMinuteForAllMastersTogether) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  replicators_repository_c repository;
  for (uint32_t id = 70; id < 73; ++id) {
    replicator_c* r = repository.create_replicator(id, 1);
    ha_test::register_entries(id, {1});
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->stats.set_state(scenario_stats_c::st_running, false);
  }
  replicator_c* replica = repository.create_replicator(74, 2);
  ha_test::register_entries(74, {2});
  replica->stats.set_state(scenario_stats_c::st_running, false);
  const int64_t start = clock.mono_ms();
  {
    service_stop_c stop(repository, clock);
    ASSERT_TRUE(stop.waits());
    clock.advance(59'999);
    ASSERT_TRUE(stop.waits()) << "ended before its minute";
    clock.advance(1);
    stop.ends_by_itself();
    EXPECT_TRUE(stop.ok);
  }
  EXPECT_EQ(clock.mono_ms() - start, 60'000);
  EXPECT_EQ(notes("SR06001").size(), 3u);
  for (uint32_t id = 70; id < 73; ++id) {
    bool pending = false;
    EXPECT_EQ(repository.get_replicator(id, 1)->stats.get_state(&pending), scenario_stats_c::st_stop);
    EXPECT_TRUE(pending);
    EXPECT_EQ(repository.get_replicator(id, 1)->stats.get_stop_reason(), scenario_stats_c::sr_reserved1);
  }
  // A replica is not stopped this way.
  EXPECT_EQ(replica->stats.get_state(), scenario_stats_c::st_running);
}

// The masters' own stop wakes the service's: it ends as the last one stops,
// the clock standing still.
TEST_F(replicator_fixture, ServiceStopEndsAsTheMastersStopWithoutTheClockMoving) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  replicators_repository_c repository;
  std::vector<replicator_c*> masters;
  for (uint32_t id = 76; id < 79; ++id) {
    replicator_c* r = repository.create_replicator(id, 1);
    ha_test::register_entries(id, {1});
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->stats.set_state(scenario_stats_c::st_running, false);
    masters.push_back(r);
  }
  const int64_t start = clock.mono_ms();
  service_stop_c stop(repository, clock);
  ASSERT_TRUE(stop.waits());
  for (replicator_c* r : masters) r->stats.set_state(scenario_stats_c::st_stop, false);
  EXPECT_TRUE(stop.ends_by_itself()) << "the stop waited for the clock";
  EXPECT_EQ(clock.mono_ms(), start);
  EXPECT_TRUE(stop.ok);
}

// A master kept suspended for a maintenance reboot is neither stopped nor
// waited for: the stop does not sit out the checks for it.
TEST_F(replicator_fixture, ServiceStopLeavesAMasterSuspendedForTheRebootAlone) {
  replicators_repository_c repository;
  int sleeps = 0;
  sleep_recorder_c count([&](uint32_t) { ++sleeps; });
  replicator_c* r = repository.create_replicator(75, 1);
  ha_test::register_entries(75, {1});
  rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
  r->stats.set_state(scenario_stats_c::st_suspend_on_reboot, false);
  EXPECT_TRUE(repository.on_service_stop());
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(r->stats.get_state(), scenario_stats_c::st_suspend_on_reboot);
}

TEST_F(replicator_fixture, SynchronisationCommandsWithoutAManager) {
  replicator_c scenario(33, 2);
  ha_test::register_entries(33, {2});
  rep_router_c::remove_executor(rep_router_c::replicator_pool, scenario.thread_provider());
  // Not started, so the false answer to host 1 finds no route: the attempt
  // shows as "ER00010". A stopped scenario sends none.
  const struct {
    int32_t state;
    size_t routed;
  } cases[] = {{scenario_stats_c::st_stop, 0}, {scenario_stats_c::st_running, 1}};
  size_t notified = 0;
  for (const auto& c : cases) {
    scenario.stats.set_state(c.state, false);
    auto* command = new z_command_c(17, 'P', 0);
    command->set_from_id(1);
    scenario.on_new_command(1, command);
    EXPECT_EQ(notes("ER00170").size(), ++notified);
    EXPECT_EQ(notes("ER00010").size(), c.routed) << c.state;
  }
}

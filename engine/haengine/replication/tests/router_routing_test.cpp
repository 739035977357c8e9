#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "platform/host_root.h"
#include "router_fixture.h"
#include "stats/sync_stats.h"
#include "sync/changed_files.h"
#include "trace_capture_scope.h"
#include "transport/zknet_status.h"

using namespace router_test;

namespace {

z_command_c command(int32_t type, int32_t route, uint64_t recipient, uint64_t from = 1) {
  z_command_c c(type, route, recipient);
  c.set_from_id(from);
  c.set_id(7);
  return c;
}

}  // namespace

TEST_F(router_fixture, RoutingTableOfAMiddleHost) {
  start();
  // Seen from 2: the kids' subtrees through the kids, everything else up.
  const struct {
    uint64_t host;
    uint64_t via;
  } cases[] = {{4, 4}, {5, 5}, {1, 1}, {3, 1}, {rep_router_c::papa_of_master, 1}, {2, 0}, {99, 0}};
  for (const auto& c : cases) EXPECT_EQ(router->route_of(c.host), c.via) << c.host;
}

TEST_F(router_fixture, CommandsFollowTheirRouteLetter) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  // 'A' from kid 4: executed here, on to 5 only, never back nor up.
  z_command_c all = command(16, 'A', 0, 4);
  router->_on_receive_command(all, 4, nullptr);
  EXPECT_EQ(router->thread_provider()->queued_commands(), 1u);
  EXPECT_EQ(router->kid(4)->command_count(), 0u);
  EXPECT_EQ(router->kid(5)->command_count(), 1u);
  EXPECT_EQ(to_parent(), 0u);

  // 'R' for grandchild-less kid 5 from the parent: not executed here, goes down to 5.
  z_command_c down = command(16, 'R', 5);
  router->_on_receive_command(down, 1, nullptr);
  EXPECT_EQ(router->thread_provider()->queued_commands(), 1u);
  EXPECT_EQ(router->kid(5)->command_count(), 2u);

  // 'R' for this host: executed, not forwarded.
  z_command_c here = command(16, 'R', 2, 4);
  router->_on_receive_command(here, 4, nullptr);
  EXPECT_EQ(router->thread_provider()->queued_commands(), 2u);

  // 'R' back to where it came from is dropped.
  z_command_c back = command(16, 'R', 4, 4);
  router->_on_receive_command(back, 4, nullptr);
  EXPECT_EQ(router->kid(4)->command_count(), 0u);
  EXPECT_EQ(router->count_notes("ER00010"), 0u);
}

// A general command runs here only when the parent sends it for this host; one
// for a kid's host goes on toward it without running here, one from elsewhere
// is refused with a false answer to its sender; its answer from below goes up
// to the management side.
TEST_F(router_fixture, GeneralCommandsRunForThisHostAndGoOnTowardAnother) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  const struct {
    const char* name;
    uint64_t recipient, source;
    bool answer;
    size_t ran, to_kid, up;
    bool refused;
  } cases[] = {{"for this host from the parent", 2, 1, false, 1, 0, 0, false},
               {"for kid 5 from the parent", 5, 1, false, 0, 1, 0, false},
               {"for kid 5 from kid 4", 5, 4, false, 0, 0, 0, true},
               {"for this host from kid 4", 2, 4, false, 0, 0, 0, true},
               {"kid 5's answer", rep_router_c::papa_of_master, 5, true, 0, 0, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t ran = router->host_commands.size(), to_kid = router->kid(5)->command_count(), up = to_parent();
    z_command_c general = command(z_cmd::get_net_info, 'R', c.recipient, rep_router_c::papa_of_master);
    general.set_answer(c.answer);
    z_command_c* answer = nullptr;
    router->_on_receive_command(general, c.source, &answer);
    std::unique_ptr<z_command_c> owned(answer);
    bool result = true;
    EXPECT_EQ(answer && answer->is_answer() && answer->data()->get_generic_value("Result", result) && !result,
              c.refused);
    EXPECT_EQ(router->host_commands.size() - ran, c.ran);
    EXPECT_EQ(router->kid(5)->command_count() - to_kid, c.to_kid);
    EXPECT_EQ(to_parent() - up, c.up);
  }
  EXPECT_EQ(router->thread_provider()->queued_commands(), 0u);
}

TEST_F(router_fixture, AnswerForAHostOutsideTheTree) {
  start();
  z_command_c answer = command(16, 'R', 77, 4);
  answer.set_answer(true);
  // Stopped: it goes to the parent.
  router->_on_receive_command(answer, 4, nullptr);
  EXPECT_EQ(to_parent(), 1u);
  EXPECT_EQ(router->count_notes("ER00010"), 0u);
  // Running: no route, notified with the command's name and the recipient.
  router->stats.set_state(scenario_stats_c::st_running, false);
  router->_on_receive_command(answer, 4, nullptr);
  EXPECT_EQ(to_parent(), 1u);
  ASSERT_EQ(router->count_notes("ER00010"), 1u);
  EXPECT_EQ(router->notes.back().params, (std::vector<std::string>{"RotateReport", "77"}));
}

TEST_F(router_fixture, RunAdmission) {
  start();
  // Running: refused with the state's name and a false answer to the sender.
  router->stats.set_state(scenario_stats_c::st_running, false);
  z_command_c run = command(1, 'P', 0);
  router->_on_receive_command(run, 1, nullptr);
  EXPECT_EQ(router->thread_provider()->queued_commands(), 0u);
  ASSERT_EQ(router->count_notes("ER00111"), 1u);
  EXPECT_EQ(router->notes.back().params, (std::vector<std::string>{"Run", "Running"}));
  EXPECT_EQ(to_parent(), 1u);

  // Stopped, with both flags: SuspendOnReboot, pending.
  const struct {
    bool reboot, suspend;
    int32_t state;
  } cases[] = {{true, true, 4}, {false, true, 2}, {false, false, 0}};
  for (const auto& c : cases) {
    router->stats.set_state(scenario_stats_c::st_stop, false);
    z_command_c r = command(1, 'P', 0);
    r.data()->add_generic_value("PrepareToReboot", c.reboot);
    r.data()->add_generic_value("SuspendMode", c.suspend);
    router->_on_receive_command(r, 1, nullptr);
    bool pending = false;
    EXPECT_EQ(router->stats.get_state(&pending), c.state);
    EXPECT_TRUE(pending);
  }
  EXPECT_EQ(router->thread_provider()->queued_commands(), 3u);
}

TEST_F(router_fixture, SecondStopIsRefusedAndKeepsTheReason) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  z_command_c first = command(2, 'P', 0);
  first.data()->add_generic_value("Reason", "ByUser");
  router->_on_receive_command(first, 1, nullptr);
  bool pending = false;
  EXPECT_EQ(router->stats.get_state(&pending), scenario_stats_c::st_stop);
  EXPECT_TRUE(pending);
  EXPECT_EQ(router->stats.get_stop_reason(), scenario_stats_c::sr_by_user);
  EXPECT_EQ(to_parent(), 0u);

  trace_capture_c trace;
  z_command_c second = command(2, 'P', 0);
  second.data()->add_generic_value("Reason", "NoSuchReason");
  router->_on_receive_command(second, 1, nullptr);
  EXPECT_TRUE(trace.holds("Ignore Stop command when scenario is stopped"));
  EXPECT_EQ(to_parent(), 1u);
  EXPECT_EQ(router->thread_provider()->queued_commands(), 1u);
  EXPECT_EQ(router->stats.get_stop_reason(), scenario_stats_c::sr_by_user);
}

TEST_F(router_fixture, CriticalErrorsStopTheScenarioOnce) {
  cfg_file_c cfg;
  cfg.add_value("StopScenarioOnErrors", " 112 , , 5");
  const struct {
    uint32_t error;
    bool critical;
  } cases[] = {{112, true}, {5, true}, {11, false}, {1125, false}, {0, false}};
  for (const auto& c : cases) EXPECT_EQ(rep_router_c::check_if_critical_errors_stop_sc(c.error), c.critical) << c.error;

  // Disk full on the master, a device not ready on a replica: CR01488.
  // Another network error whose system error (the parent transport's last
  // one) is listed: CR01489.
  const struct {
    int32_t code;
    uint32_t system_error;
    const char* note;
    uint64_t host;
  } errors[] = {{4, 0, "CR01488", 1}, {74, 0, "CR01488", 2}, {10, 112, "CR01489", 2}};
  for (const auto& e : errors) {
    start(tree(), e.host);
    router->stats.set_state(scenario_stats_c::st_running, false);
    router->papa()->duplex()->duplex()->set_last_system_error(e.system_error);
    std::thread a([&] { router->_on_error(e.code); });
    std::thread b([&] { router->_on_error(e.code); });
    a.join();
    b.join();
    EXPECT_EQ(router->count_notes("CR01488") + router->count_notes("CR01489"), 1u) << e.code;
    EXPECT_EQ(router->count_notes(e.note), 1u);
    // One Stop queued for this host.
    EXPECT_EQ(router->thread_provider()->queued_commands(), 1u);
    EXPECT_EQ(router->stats.get_state(), scenario_stats_c::st_stop);
    EXPECT_TRUE(router->is_stop_requested());
    router.reset();
  }
  // An unlisted system error stops nothing.
  start();
  router->papa()->duplex()->duplex()->set_last_system_error(11);
  router->_on_error(10);
  EXPECT_FALSE(router->is_stop_requested());
}

// A replica whose disk is full is out of step, not stopped: one notice names
// the file and the reason, and the host is no longer synchronised and
// replicating (its request to the parent travels across processes).
TEST_F(router_fixture, AReplicaWhoseDiskIsFullIsOutOfStepNotStopped) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  auto* sync = new sync_stats_c();
  router->stats.set_sync_stats(sync);
  sync->set_is_sync_and_replicated(true);
  router->_on_error(zknet_not_enough_disk_space, "/r/copy/a.bin");
  router->_on_error(zknet_not_enough_disk_space, "/r/copy/b.bin");
  EXPECT_FALSE(router->is_stop_requested());
  EXPECT_EQ(router->count_notes("CR01488"), 0u);
  ASSERT_EQ(router->count_notes("WR00404"), 1u);
  EXPECT_EQ(router->notes.back().params[1], "/r/copy/a.bin");
  EXPECT_FALSE(sync->is_sync_and_replicated());
  EXPECT_TRUE(router->is_out_of_step(2));
}

// A full-system scenario restores in the modes that go back to the master;
// the router reads the application and the configuration mode rows.
TEST_F(router_fixture, FullSystemRestoreByApplicationAndMode) {
  struct case_s {
    const char* application;
    const char* mode;
    bool restore;
  };
  const case_s cases[] = {
      {"FullSystem", "Recovery", true}, {"FullSystem", "Backward", true},  {"FullSystem", "Rewind", true},
      {"FullSystem", "Regular", false}, {"FileServer", "Recovery", false},
  };
  for (const case_s& c : cases) {
    std::string text = tree();
    const std::string id = "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>";
    text.replace(text.find(id), id.size(),
                 id + "<data label=\"ConfigMode\" val=\"" + c.mode + "\" type=\"ConfigMode\"/>" +
                     "<data label=\"Product\" val=\"Dr\" type=\"Product\"/>" +
                     "<data label=\"Application\" val=\"" + c.application + "\" type=\"Application\"/>");
    start(text);
    EXPECT_EQ(router->is_full_system_restore(), c.restore) << c.application << " " << c.mode;
    router.reset();
  }
}

// The capture's journals reach the master's router as maps of its raw
// journals: the changed-files record reads the names the map's journal
// carries (given whole or cut from the raw record's), not an overflow.
TEST_F(router_fixture, AMastersRecordNotesTheNamesACaptureMapCarries) {
  ASSERT_NO_FATAL_FAILURE(start(tree(), 1));
  changed_files_c* record = router->changed_files();
  ASSERT_NE(record, nullptr);
  record->synchronised(record->noted());  // as after a first synchronisation
  ASSERT_FALSE(record->overflowed());
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/raw.jnl", 1700000000, 0x10));
  for (const char* name : {"vol/d/a.txt", "vol/d/b.txt"}) {
    write_event_c e;
    e.clear();
    e.type = jtype::write;
    e.event_id = 1;
    e.root_index = 5;
    e.set_name(name);
    e.data = reinterpret_cast<const unsigned char*>("x");
    e.data_length = e.written_size = 1;
    ASSERT_TRUE(w.append(&e));
  }
  ASSERT_TRUE(w.close());
  auto* map = new journal_content_map_c;
  map->source_name() << "C:/raw.jnl";
  standard_journal_reader_c raw("C:/raw.jnl");
  ASSERT_TRUE(raw.add_to_map_journal_header(map));
  ASSERT_TRUE(raw.read_event_header(false)->add_to_map(map, 0, "d/a.txt", nullptr, 0, nullptr));
  ASSERT_TRUE(raw.read_event_header(false)->add_to_map(map, 1, 4u, nullptr, 0, 0u));
  // Saved and let go, as the capture's receiver hands it on.
  ASSERT_TRUE(map->save_on_disk("C:/1.map"));
  map->clear(true, false);
  z_data_c values;
  ASSERT_TRUE(router->send_file(map, &values));
  EXPECT_FALSE(record->overflowed());
  EXPECT_EQ(record->files(), (std::map<uint32_t, std::vector<std::string>>{{0, {"d/a.txt"}}, {1, {"d/b.txt"}}}));
  // A journal dropped for a replica: what it lacks is in no name the record
  // will keep once the spool lets go, so the next resynchronisation compares everything.
  router->out_of_step(2, "C:/spool/12_1_7.jnl", "it could not be compressed");
  EXPECT_TRUE(record->overflowed());
}

// A replica that lacks a change is in step again only after a
// synchronisation that compared every file: one that compared only the
// master's recorded names may not have looked at what it lacks.
TEST_F(router_fixture, OnlyASynchronisationOfEveryFileMendsAChangeAReplicaLacks) {
  for (const bool changed_only : {false, true}) {
    SCOPED_TRACE(changed_only ? "compared the recorded names" : "compared every file");
    ASSERT_NO_FATAL_FAILURE(start());
    auto* sync = new sync_stats_c();
    router->stats.set_sync_stats(sync);
    sync->set_sync_vs_verif(true);
    router->out_of_step(2, "/r/copy/a.bin", "Access is denied.");
    router->on_changed_only_sync(changed_only);
    router->on_sync_state(sync_stats_c::st_no_sync, sync_stats_c::st_sync_with_parent);
    router->on_sync_state(sync_stats_c::st_sync_with_parent, sync_stats_c::st_sync_finished);
    EXPECT_EQ(router->in_step_after_sync(), !changed_only);
    router.reset();
    conf.reset();
  }
}

// Raw journals the capture wrote while the master engine was down reach no
// record (the capture's start clears them): a master that finds any at its
// start compares every file at its next resynchronisation.
TEST_F(router_fixture, RawJournalsLeftFromBeforeARestartMakeTheRecordOverflow) {
  for (const bool left : {false, true}) {
    SCOPED_TRACE(left ? "raw journals left" : "none left");
    ASSERT_NO_FATAL_FAILURE(start(tree(), 1));
    const std::string spool = router->spool_dir();
    ASSERT_NE(spool.rfind("/spool/"), std::string::npos) << spool;
    std::string collector = spool.substr(0, spool.rfind("/spool/")) + "/VAZE/collector3";
    if (collector.size() > 1 && collector[1] == ':') collector = host(collector.substr(3));
    plat::make_dirs(collector);
    if (left) std::ofstream(collector + "/vaze_3_0000000007.jnl") << "raw";
    std::ofstream(collector + "/notes.txt") << "not a journal";
    router->changed_files()->synchronised(router->changed_files()->noted());
    ASSERT_FALSE(router->changed_files()->overflowed());
    router.reset();
    ASSERT_NO_FATAL_FAILURE(start(tree(), 1));
    EXPECT_EQ(router->changed_files()->overflowed(), left);
    router.reset();
    std::filesystem::remove_all(collector);
  }
}

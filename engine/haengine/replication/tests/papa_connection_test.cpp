/*
 * Tests a router's connection to its parent and the management channel, mostly over real loopback
 * sockets. The fixture starts a router for scenario 12; tests then either call the parent
 * connection's handlers directly or attach a parent_link_c and let the worker pools send. Results
 * are read from what the router recorded (notes, executed commands, traces, spool count) and from
 * whether a sender is still in its pool. In the threaded tests a gate holds the parent in the
 * middle of a file, so a removal is known to be waiting while another thread tries to make
 * progress. Configuration is made and cached acknowledgement settings are dropped before the
 * router starts, and the gate is opened before any join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gate.h"
#include "mtk/mix.h"
#include "parent_link.h"
#include "replication/file_sender.h"
#include "replication/mng_comm.h"
#include "replication/z_file_handlers.h"
#include "router_fixture.h"
#include "scenario_conf/generic_conf.h"
#include "scenario_file.h"
#include "test_process.h"
#include "trace_capture_scope.h"
#include "transport/file_transfer.h"
#include "transport/z_file.h"
#include "utl/config.h"
#include "utl/message_store.h"
#include "utl/path.h"
#include "utl/xml_item.h"
#include "wait_for.h"

using namespace router_test;

namespace {

// Adds to the router fixture the message texts, an optional configuration and two helpers. A test
// that needs configuration values fills cfg before start().
class papa_fixture : public router_fixture {
 protected:
  void SetUp() override {
    router_fixture::SetUp();
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // message texts.
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
  }
  void TearDown() override {
    // The router goes first, while the configuration it was started under still exists; the base
    // fixture's own teardown comes last.
    router.reset();
    cfg.reset();
    router_fixture::TearDown();
  }
  // Builds the check as host index 1 would send it, with the parent's clock reading in Timestamp.
  z_command_c time_check(int64_t parent_time) {
    z_command_c c(z_cmd::compare_time_settings, 'R', 2);
    c.set_from_id(1);
    c.data()->add_generic_value("Timestamp", static_cast<long long>(parent_time));
    return c;
  }
  void clear_connected(uint64_t host);
  std::unique_ptr<cfg_file_c> cfg;
};

// The snapshot list of a replica, as the system-state manager would keep it.
class snapshots_double_c : public system_state_snapshot_management_c {
 public:
  // The test decides through room whether a new snapshot fits; length and kind are ignored here.
  bool can_allocate_space_for_new_snapshot(int64_t, int32_t) override { return room; }
  bool insert_new_into_version_list(int64_t length, int32_t kind) override {
    inserted.emplace_back(length, kind);
    return true;
  }
  // Counts the calls, so a test can see that a refusal led to the DrInfo files being paired.
  void _version_dr_info_files() override { ++paired; }
  bool room = true;
  std::vector<std::pair<int64_t, int32_t>> inserted;
  int paired = 0;
};

// The using-declaration makes the receive handler public, so a test can call it without a
// connection.
class mng_recv_probe_c : public mng_comm_recv_c {
 public:
  using mng_comm_recv_c::_on_receive_z_command;
};

// The properties object for one node of a scenario, with retention switched on or off and dir as
// the spool directory.
std::string retain(bool on, const std::string& dir) {
  return "<object label=\"SpecificReplicaProps\" id=\"150\"><data label=\"RetainSystemState\" val=\"" +
         std::string(on ? "True" : "False") + "\" type=\"Bool\"/><data label=\"SysStateSpoolDirectory\" val=\"" + dir +
         "\" type=\"FullPath\"/></object>";
}

}  // namespace

TEST_F(papa_fixture, AClockMoreThanAMinuteAwayIsReported) {
  start();
  router->now = 1'000'000;
  // The limit itself is still accepted in both directions: with now at 1000000, parent times
  // 1000060 and 999940 leave no note, while 1000061 and 999939 below leave one each.
  for (int64_t away : {60, -60}) {
    z_command_c c = time_check(router->now + away);
    router->papa()->_compare_time_settings(c);
  }
  EXPECT_EQ(router->count_notes("WR00398"), 0u);
  for (int64_t away : {61, -61}) {
    z_command_c c = time_check(router->now + away);
    router->papa()->_compare_time_settings(c);
  }
  ASSERT_EQ(router->count_notes("WR00398"), 2u);
  // The note names the scenario (12), this host with its role, and the parent it was compared
  // with.
  EXPECT_EQ(router->notes.back().params, (std::vector<std::string>{"", "12", "h2", "Replica", "h1"}));
  // Without a time nothing is compared.
  z_command_c bare(z_cmd::compare_time_settings, 'R', 2);
  router->papa()->_compare_time_settings(bare);
  EXPECT_EQ(router->count_notes("WR00398"), 2u);
}

TEST_F(papa_fixture, AtMostAHundredCachedStatisticsGoWithAStateAnswer) {
  cfg = std::make_unique<cfg_file_c>();
  cfg->add_value("StatCachePath", "C:/stat");
  start();
  // The configured path is extended by StatCache and then by scenario and host index, here 12_2;
  // the files must lie there to be found.
  const std::string dir = host("stat/StatCache/12_2");
  plat::make_dirs(dir);
  for (int i = 0; i < 100; ++i) std::ofstream(dir + "/s" + std::to_string(i) + ".xml") << "<?xml version=\"1.0\"?><Cached n=\"" << i << "\"/>";
  std::ofstream(dir + "/broken.xml") << "<not closed";
  plat::make_dirs(dir + "/subdir");
  xml_item_c stats("Stats");
  router->papa()->_add_cache_statistics(&stats);
  xml_item_c* cache = stats.first_child_item();
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(cache->name_equals("StatCache"));
  size_t loaded = 0, left = 0;
  for (xml_item_c* c = cache->first_child_item(); c; c = c->next_sibling_item()) ++loaded;
  for (auto& e : std::filesystem::directory_iterator(dir)) left += e.is_regular_file();
  // 102 entries: 100 looked at (the subdirectory among them), each file deleted.
  EXPECT_EQ(loaded + left, 100u);
  // There are 101 regular files (100 whole ones and the broken one), so a pass over at most 100
  // entries has to leave at least one for a later answer.
  EXPECT_GE(left, 1u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/subdir"));
}

TEST_F(papa_fixture, StateAnswersAreBuiltHereAndStopAnswersOnlyTraced) {
  start();
  z_command_c state(z_cmd::get_scenario_state, 'R', 2);
  state.data()->add_generic_value("ScenarioID_2", 5u);
  state.data()->add_generic_value("HostIndex_2", 0ull);
  z_command_c* answer = nullptr;
  // The handler allocates the answer and hands it over; the caller deletes it.
  EXPECT_TRUE(router->papa()->_on_receive_z_command(state, &answer));
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->is_answer());
  xml_item_c* gen = answer->data()->_find_generic_node();
  ASSERT_NE(gen, nullptr);
  // Stats is looked for by name among its siblings, because its position beside the other values
  // is not fixed by this test.
  xml_item_c* stats = gen->first_child_item();
  while (stats && !stats->name_equals("Stats")) stats = stats->next_sibling_item();
  ASSERT_NE(stats, nullptr);
  delete answer;

  trace_capture_c trace;
  z_command_c stop_answer(z_cmd::stop, 'R', 2);
  stop_answer.set_answer(true);
  stop_answer.set_from_id(1);
  // The first answer was deleted above; without this reset the null check below would compare a
  // stale pointer.
  answer = nullptr;
  // True with no answer means the command was taken and needs no reply. The empty executed list
  // after drain() shows that the stop itself was not carried out.
  EXPECT_TRUE(router->papa()->_on_receive_z_command(stop_answer, &answer));
  EXPECT_EQ(answer, nullptr);
  EXPECT_TRUE(trace.holds("Received answer command Stop from Master, Skip it. Command From index 1."));
  drain();
  EXPECT_TRUE(router->executed.empty());
}

namespace {

// Scenario 12 with host 1 replicating C:/data to C:/copy on host 2; the application name is the
// one part that varies.
std::string application_scenario(const char* application) {
  return ha_test::scenario_file({.id = 12, .application = application}, "",
                                ha_test::repl_node(1, ha_test::root_dir("C:/data"),
                                                   ha_test::repl_node(2, ha_test::root_dir("C:/copy"))));
}

}  // namespace

TEST_F(papa_fixture, TheSwitchedOverMachineFlagIsClearedAndSetOnlyWhenAskedAndRunning) {
  start();
  router->config_dir = host("cfg");
  plat::make_dirs(router->config_dir);
  static generic_conf_builder_c builder;  // scenario files are read through it
  ASSERT_NE(builder.configurator(), nullptr);
  // The environment keeps a plain pointer into the static builder. From here to the reset at the
  // end there are just EXPECT checks, so a failed one does not skip the reset and leave the
  // pointer set for later tests.
  scenario_conf_env().generic = builder.configurator();
  // The raw pointer is kept to read the flag after the statistics have taken the object; the test
  // itself never deletes it.
  auto* ha = new ha_stats_c(12, 13);
  ha->set_switched_over_vm_running(true);
  router->stats.set_ha_stats(ha);
  // Builds one state answer and throws it away, since what matters is its side effect on the flag.
  // The check_vm_state value is left out altogether, rather than sent as false, when no check is
  // wanted.
  auto ask = [&](bool check) {
    z_command_c state(z_cmd::get_scenario_state, 'R', 2);
    if (check) state.data()->add_generic_value("check_vm_state", true);
    z_command_c* answer = nullptr;
    EXPECT_TRUE(router->papa()->_build_state_answer(state, &answer));
    delete answer;
  };
  router->vm_running = true;
  ask(false);  // not asked: cleared, the machine never looked at
  EXPECT_FALSE(ha->is_switched_over_vm_running());
  EXPECT_EQ(router->vm_checks, 0);
  {
    trace_capture_c trace;
    // Set again because the previous request cleared it; otherwise finding it false would prove
    // nothing about the missing file.
    ha->set_switched_over_vm_running(true);
    ask(true);  // no scenario file in the spool
    EXPECT_FALSE(ha->is_switched_over_vm_running());
    EXPECT_TRUE(trace.holds("Can't load the scenario file " + router->config_dir + "/12_2.vkf"));
  }
  std::ofstream(router->config_dir + "/12_2.vkf") << application_scenario("FullSystem");
  // The flag was false before this call, so true can come from this look at the machine alone. The
  // count of 1 also shows that the two earlier requests never got as far as looking.
  ask(true);
  EXPECT_TRUE(ha->is_switched_over_vm_running());
  EXPECT_EQ(router->vm_checks, 1);
  router->vm_running = false;
  ask(true);
  EXPECT_FALSE(ha->is_switched_over_vm_running());
  {
    // A Hyper-V scenario without its machine: traced, the flag stays cleared.
    trace_capture_c trace;
    std::ofstream(router->config_dir + "/12_2.vkf") << application_scenario("HyperV");
    // The machine would be found running if it were looked at, so a cleared flag points to the
    // failed lookup of its id. The count agrees: the two FullSystem requests made it 2, and this
    // one adds nothing.
    router->vm_running = true;
    ask(true);
    EXPECT_FALSE(ha->is_switched_over_vm_running());
    EXPECT_TRUE(trace.holds("get_hyper_v_vm_uuid failed."));
    EXPECT_EQ(router->vm_checks, 2);
  }
  scenario_conf_env().generic = nullptr;
}

// Only a replica leaves its parent when its parent connection is cleared.
void papa_fixture::clear_connected(uint64_t host) {
  cfg = std::make_unique<cfg_file_c>();
  cfg->add_value("CommandTimeout", 10);
  // Has to come after CommandTimeout is set and before start() creates the receiver, so that the
  // receiver does not work with settings cached by an earlier test.
  zknet_ack_processor_c::forget_settings();
  start(tree(), host);
  router->stats.set_state(scenario_stats_c::st_running, false);
  parent_link_c link(router->receiver(), 12, host);
  ASSERT_TRUE(link.connected);
  // A successful connect() speaks for the parent's side alone. The synchronous empty command makes
  // a round trip, so the router's side is in place before is_connected() is checked.
  z_command_c none(z_cmd::none, 'P', 0);
  z_command_c reply;
  link.parent.send_command_sync(none, &reply);  // the accept side is up
  ASSERT_TRUE(router->papa()->duplex()->is_connected());
  router->papa()->clear_papa_connection(true);
  // The same clear is expected to keep the link on host 1, the root of the tree, and to drop it on
  // host 2. The peer index goes back to 0 on both.
  EXPECT_EQ(router->papa()->duplex()->is_connected(), host == 1);
  EXPECT_EQ(router->papa()->peer_index(), 0u);
}

TEST_F(papa_fixture, ClearingTheParentConnectionOfTheMasterNeverDisconnects) { clear_connected(1); }

TEST_F(papa_fixture, ClearingTheParentConnectionOfAReplicaDisconnects) { clear_connected(2); }

TEST_F(papa_fixture, DirectorySnapshotsOnTheirWayUpAreDropped) {
  start();
  rep_spool_c* spool = router->spool();
  // No parent is linked in this test, so nothing takes the two files and the spool count reflects
  // the clearing calls alone.
  z_file_c snap(zft_dir_snapshot, "/nowhere/a.snp", 'R', 1), journal(zft_journal, "/nowhere/j", 'R', 1);
  router->papa()->add_file_for_send(spool->add_z_file_to_spool(snap, 1, 0));
  router->papa()->add_file_for_send(spool->add_z_file_to_spool(journal, 1, 0));
  router->papa()->stop_executors();
  router->papa()->clear_synchronization_files();
  router->papa()->stop_executors();
  // Of the two spooled files the snapshot is gone and the journal remains; the full clear of the
  // connection below then releases the journal as well.
  EXPECT_EQ(spool->count(), 1u);
  router->papa()->clear_papa_connection(false);
  EXPECT_EQ(spool->count(), 0u);
}

// Taking the parent connection's senders out of their pools waits for a run
// in progress, here a file the parent is slow to take; the pool lock is not
// held meanwhile: a command for the parent is queued at once, and its sender
// is back in its pool once the removal is over.
TEST_F(papa_fixture, LeavingThePoolsWaitsForASlowParentWithoutThePoolLock) {
  cfg = std::make_unique<cfg_file_c>();
  cfg->add_value("CommandTimeout", 10);
  zknet_ack_processor_c::forget_settings();
  start(tree(), 2);
  router->stats.set_state(scenario_stats_c::st_running, false);
  parent_link_c link(router->receiver(), 12, 2);
  ASSERT_TRUE(link.connected);
  z_command_c none(z_cmd::none, 'P', 0);
  z_command_c reply;
  link.parent.send_command_sync(none, &reply);  // the accept side is up
  ha_test::gate_c slow_parent;
  // The hook runs on the parent before it takes the file, so the router's file sender stays inside
  // its send until the gate opens.
  link.parent.on_file_offered = [&] { slow_parent.wait(); };
  rep_papa_connection_c* papa = router->papa();
  put("up.jnl", "data");
  z_file_c journal(zft_journal, "C:/up.jnl", 'R', 1);
  papa->add_file_for_send(router->spool()->add_z_file_to_spool(journal, 1, 0));
  // The sender must be held at the gate before the removal starts; otherwise stop_executors()
  // could find nothing in progress and return without having waited.
  ASSERT_TRUE(slow_parent.wait_held());
  // Atomic because the threads below set them while the test thread polls them.
  std::atomic<bool> left{false}, queued{false};
  std::thread leaving([&] {
    papa->stop_executors();
    left = true;
  });
  // Once the file sender is out of its pool the other thread is known to be inside the removal,
  // which is the moment the command below has to get through.
  EXPECT_TRUE(ha_test::wait_for(
      [&] { return !rep_router_c::is_executor_inserted(rep_router_c::send_file_pool, papa->file_sender()); }));
  // Runs on its own thread so that a call blocked on the pool lock shows up as a failed wait of 20
  // seconds instead of hanging the test.
  std::thread sending([&] {
    papa->add_command_for_send(new z_command_c(z_cmd::none, 'P', 0));
    queued = true;
  });
  EXPECT_TRUE(ha_test::wait_for([&] { return queued.load(); }, std::chrono::seconds(20)))
      << "the command waited for the slow parent";
  // Checked while the gate is still shut: the command got through during the removal, not after
  // it.
  EXPECT_FALSE(left);
  // The gate opens before the joins, since the leaving thread waits for the very send that the
  // gate holds up.
  slow_parent.open();
  leaving.join();
  sending.join();
  // Queuing the command put its sender back, while no new file was queued, so the file sender
  // stays out.
  EXPECT_TRUE(rep_router_c::is_executor_inserted(rep_router_c::send_command_pool, papa->command_sender()));
  EXPECT_FALSE(rep_router_c::is_executor_inserted(rep_router_c::send_file_pool, papa->file_sender()));
}

// The router's clear takes its parent connection's senders out of their
// pools, which waits for a run in progress on a slow parent; the router's
// lock is not held meanwhile: a Run's or Stop's writer and a status query
// behind it are answered, and the clear ends once the parent takes the file.
TEST_F(papa_fixture, ARouterClearWaitingForASlowParentHoldsNoRouterLock) {
  cfg = std::make_unique<cfg_file_c>();
  cfg->add_value("CommandTimeout", 10);
  zknet_ack_processor_c::forget_settings();
  start(tree(), 2);
  router->stats.set_state(scenario_stats_c::st_running, false);
  parent_link_c link(router->receiver(), 12, 2);
  ASSERT_TRUE(link.connected);
  z_command_c none(z_cmd::none, 'P', 0);
  z_command_c reply;
  link.parent.send_command_sync(none, &reply);  // the accept side is up
  ha_test::gate_c slow_parent;
  link.parent.on_file_offered = [&] { slow_parent.wait(); };
  // Fetched before the clear and used again after it: the clear resets the connection but leaves
  // the object in place.
  rep_papa_connection_c* papa = router->papa();
  put("up.jnl", "data");
  z_file_c journal(zft_journal, "C:/up.jnl", 'R', 1);
  papa->add_file_for_send(router->spool()->add_z_file_to_spool(journal, 1, 0));
  ASSERT_TRUE(slow_parent.wait_held());
  std::atomic<bool> cleared{false}, answered{false};
  std::thread clearing([&] {
    router->clear_router(false);
    cleared = true;
  });
  // Waits until the clear has reached the removal of the senders; asking for the lock earlier
  // could succeed before the clear had any chance to hold it.
  EXPECT_TRUE(ha_test::wait_for(
      [&] { return !rep_router_c::is_executor_inserted(rep_router_c::send_file_pool, papa->file_sender()); }));
  // The writer lock is released at the end of its own block before the status query, so the two
  // are tried one after the other and neither can block the other.
  std::thread asking([&] {
    { single_writer_lock_c w(router->router_lock()); }
    router->is_kid_supended(3);
    answered = true;
  });
  EXPECT_TRUE(ha_test::wait_for([&] { return answered.load(); }, std::chrono::seconds(20)))
      << "the router's lock was held while the parent's sender ran";
  // The parent is still held here, so the answers came while the clear was under way.
  EXPECT_FALSE(cleared);
  slow_parent.open();
  clearing.join();
  asking.join();
  EXPECT_TRUE(cleared);
  // A router clear also gives up the spool, so anything that needs it has to be done before.
  EXPECT_EQ(router->spool(), nullptr);
  EXPECT_EQ(papa->peer_index(), 0u);
  EXPECT_FALSE(rep_router_c::is_executor_inserted(rep_router_c::send_file_pool, papa->file_sender()));
}

TEST(ManagementChannel, RefusesWhateverArrives) {
  mng_recv_probe_c receiver;
  EXPECT_EQ(receiver.kind(), mng_comm_n::channel);
  z_command_c command(z_cmd::stop, 'R', 0xFFFFFFFE);
  command.set_id(77);
  z_command_c* answer = nullptr;
  {
    trace_capture_c trace;
    // Refusal is a false return, unlike the parent connection, which returns true for a stop
    // answer it skips. The trace differs for a command and for an answer, hence the second round
    // with the same command marked as an answer.
    EXPECT_FALSE(receiver._on_receive_z_command(command, &answer));
    EXPECT_TRUE(trace.holds("Received unexpected  command Stop ID 77"));
  }
  command.set_answer(true);
  {
    trace_capture_c trace;
    EXPECT_FALSE(receiver._on_receive_z_command(command, &answer));
    EXPECT_TRUE(trace.holds("Received unexpected answer to  command Stop ID 77"));
  }
  // Neither refusal touched the pointer, so a caller has nothing to free.
  EXPECT_EQ(answer, nullptr);
}

namespace {

// The management side's end of the channel: records how it was reached and what came.
class management_end_c : public z_connection_manager_c {
 public:
  // Handshakes call back into this object, so they are waited for while its members still exist.
  ~management_end_c() override { receiver_manager()->wait_for_handshakes(); }
  // Runs on the accepting side; it notes the kind and host id the peer announced and gives every
  // connection the same receiver, which stays owned by this object.
  z_receiver_c* _on_new_connection(uint32_t, uint32_t, uint16_t, z_connect_data_c& cd, bool*) override {
    prod = cd.prod;
    host_id = cd.host_id;
    return &end;
  }
  // Starts at -1 until a connection has come in; atomic since the accepting side writes it and the
  // test thread reads it.
  std::atomic<int32_t> prod{-1};
  std::atomic<uint64_t> host_id{0};
  parent_c end;
};

}  // namespace

TEST(ManagementChannel, ConnectsAsItsOwnKindAndSends) {
  z_command_c::init(nullptr);
  management_end_c management;
  ha_test::listening_c listening;
  // Port 0 lets the system pick a free port, which the callback reports and listening.port()
  // returns. The accept loop keeps running until it is interrupted below.
  std::thread accepting([&, told = listening.callback()] { management.receiver_manager()->start_accept(0, told); });
  const uint16_t port = listening.port();
  ASSERT_NE(port, 0);
  {
    z_sender_c sender(1, mng_comm_n::channel, 0);
    z_command_c none(z_cmd::none, 'R', 0xFFFFFFFE);
    // The sender carries host id 1 and the channel kind; both must arrive in the connect data, as
    // the next two checks confirm.
    EXPECT_EQ(mng_comm_n::connect_and_send(sender, 0x7F000001, port, none), zknet_ok);
    EXPECT_EQ(management.prod.load(), mng_comm_n::channel);
    EXPECT_EQ(management.host_id.load(), 1u);
    std::unique_lock<std::mutex> l(management.end.m);
    // The command is recorded on another thread. The predicate covers one that arrived before the
    // wait began, and 60 seconds is just the upper limit.
    EXPECT_TRUE(management.end.cv.wait_for(l, std::chrono::seconds(60), [&] { return !management.end.received.empty(); }));
    // After a failed wait the vector is empty, and reading its first element would be undefined.
    if (!management.end.received.empty()) {
      EXPECT_EQ(management.end.received[0], z_cmd::none);
    }
    // The receive handler takes the same mutex, so it is released before the connection is torn
    // down.
    l.unlock();
    sender.duplex()->disconnect();
  }
  // The interrupt ends the accept loop, without which the join would not return; the receiving end
  // is disconnected once no more connections are accepted.
  management.receiver_manager()->_interrupt();
  accepting.join();
  management.end.duplex()->disconnect();
  zknet_ack_processor_c::forget_settings();
}

TEST_F(papa_fixture, SystemStateFilesNeedRetentionAndTheSnapshotList) {
  const std::string kids = node(4, retain(false, ""));
  start(scenario(node(1, node(2, kids + retain(false, "")) + node(3, ""))));
  // The double has room by default, so the refusal below comes from the retention setting and not
  // from a lack of space.
  snapshots_double_c snapshots;
  router->snapshots = &snapshots;
  zknet_header_c header;
  z_file_c file(zft_system_state, "", 'R', 2);
  file.data()->add_generic_value("ScenarioID", 12u);
  file.data()->add_generic_value("SystemStateSnapshotLength", 1000ll);
  file.data()->add_generic_value("Timestamp", 1700000000u);
  {
    tobe_received_file_data_c record(header);
    std::unique_ptr<z_file_handler_base_c> h(z_file_handler_factory_n::create(zft_system_state, router.get()));
    EXPECT_FALSE(h->on_to_be_received(zft_system_state, file, record));
    EXPECT_TRUE(record.refused);
    EXPECT_EQ(record.destination_file_name(), nullptr);
    // The refusal came before anything was entered in the snapshot list, so no entry is left
    // without a file.
    EXPECT_TRUE(snapshots.inserted.empty());
  }
  // Another kind: nothing taken, nothing named.
  std::unique_ptr<z_file_handler_base_c> other(z_file_handler_factory_n::create(zft_journal, router.get()));
  char path[path_n::max_path] = "";
  EXPECT_FALSE(other->make_file_name(zft_journal, 12, 1700000000u, path, false));
}

TEST_F(papa_fixture, RetainedSystemStateWithoutADirectoryGoesBelowTheProgram) {
  start(scenario(node(1, node(2, retain(true, "")) + node(3, ""))));
  snapshots_double_c snapshots;
  router->snapshots = &snapshots;
  zknet_header_c header;
  tobe_received_file_data_c record(header);
  z_file_c file(zft_system_state, "", 'R', 2);
  file.data()->add_generic_value("ScenarioID", 12u);
  file.data()->add_generic_value("SystemStateSnapshotLength", 1000ll);
  file.data()->add_generic_value("Timestamp", 1700000000u);
  std::unique_ptr<z_file_handler_base_c> h(z_file_handler_factory_n::create(zft_system_state, router.get()));
  ASSERT_TRUE(h->on_to_be_received(zft_system_state, file, record));
  EXPECT_FALSE(record.refused);
  const std::string name = record.final_name;
  const std::string dir = std::string(mix_n::get_exe_dir()) + "/system_state/12_";
  EXPECT_EQ(name.substr(0, dir.size()), dir);
  EXPECT_EQ(name.substr(name.size() - 5), ".0.11");
  // Between the directory prefix and the five-character suffix lie 12 characters, of which just
  // the number is checked.
  EXPECT_EQ(name.size(), dir.size() + 12 + 5);
  // Written beside it under a name the listing never matches, gone if never whole.
  ASSERT_NE(record.destination_file_name(), nullptr);
  const std::string partial = record.destination_file_name();
  EXPECT_EQ(partial.substr(0, name.size() + 1), name + ".");
  // One dot, 8 further characters and the five of .part make the temporary name 14 characters
  // longer than the final one.
  EXPECT_EQ(partial.size(), name.size() + 1 + 8 + 5);
  EXPECT_EQ(partial.substr(partial.size() - 5), ".part");
  EXPECT_TRUE(record.remove_if_incomplete);
  // The announced length and the kind are entered as soon as the file is accepted, before any of
  // its content has arrived.
  EXPECT_EQ(snapshots.inserted, (std::vector<std::pair<int64_t, int32_t>>{{1000, zft_system_state}}));
  // Without room the file is refused and the DrInfo files paired again.
  snapshots.room = false;
  tobe_received_file_data_c second(header);
  EXPECT_FALSE(h->on_to_be_received(zft_system_state, file, second));
  EXPECT_EQ(snapshots.paired, 1);
  // Without a snapshot list at all it is refused too.
  router->snapshots = nullptr;
  // Room is restored so that the missing list is the one reason left for the refusal.
  snapshots.room = true;
  tobe_received_file_data_c third(header);
  EXPECT_FALSE(h->on_to_be_received(zft_system_state, file, third));
}

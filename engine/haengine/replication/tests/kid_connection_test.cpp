#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "kid_link.h"
#include "replication/kid_sync_file_sender.h"
#include "replication/kid_command_sender.h"
#include "replication/kid_file_sender.h"
#include "router_fixture.h"
#include "standing_clock.h"
#include "test_process.h"
#include "transport/z_file.h"
#include "wait_for.h"

using namespace router_test;

namespace {

// Connects when the test says so.
class test_connector_c : public kid_connector_i {
 public:
  bool has_waiting_tasks(uint32_t*) override { return has_work; }
  void execute_task() override {
    has_work = false;
    if (step) step();
  }
  const char* get_task_name() override { return "connector"; }
  int32_t state() override { return connector_state; }
  void start() override { connector_state = 0; ++starts; }
  void stop() override { connector_state = 1; }
  void prohibit_reconnect() override { prohibited = true; }
  bool reconnect_prohibited() override { return prohibited; }
  int32_t peer_state() override { return kid_state; }
  int32_t peer_prev_state() override { return kid_prev_state; }
  void set_peer_state(int32_t s) override { kid_state = s; }
  bool received_command_answer(z_command_c& answer) override {
    std::lock_guard<std::mutex> l(m);
    answers.push_back(answer.get_type());
    return true;
  }
  size_t answer_count() {
    std::lock_guard<std::mutex> l(m);
    return answers.size();
  }
  // One step on the pool, when the test gives it.
  std::atomic<bool> has_work{false};
  std::function<void()> step;
  std::atomic<int32_t> connector_state{0};
  std::atomic<int> starts{0};
  bool prohibited = false;
  int32_t kid_state = scenario_stats_c::st_running;
  int32_t kid_prev_state = scenario_stats_c::st_running;
  std::mutex m;
  std::vector<int32_t> answers;
};

class test_waiter_c : public thread_pool_task_executor_c {
 public:
  bool has_waiting_tasks(uint32_t*) override { return false; }
  void execute_task() override {}
};

// Counts what it is given; releases it at the end. Runs the test's step on
// its pool when the test gives it.
class test_sync_sender_c : public kid_sync_file_sender_c {
 public:
  test_sync_sender_c() : kid_sync_file_sender_c(nullptr, nullptr, 0, nullptr, "", "", 0, 0) {}
  ~test_sync_sender_c() override { file_sender_clear(); }
  bool has_waiting_tasks(uint32_t*) override { return has_work; }
  void execute_task() override {
    has_work = false;
    if (step) step();
  }
  std::atomic<bool> has_work{false};
  std::function<void()> step;
  void add_file(z_spool_file_c* file) override { files.push_back(file); }
  void add_sync_map(content_map_c*, uint32_t, uint64_t, int32_t) override {}
  void file_sender_clear() override {
    for (auto* f : files) f->release();
    files.clear();
  }
  void forget_files() override { files.clear(); }
  thread_pool_task_executor_c* waiter() override { return &wait; }
  std::vector<z_spool_file_c*> files;
  test_waiter_c wait;
};

// A kid link that runs the test's step when asked whether it is connected,
// and counts its end.
struct link_watch_s {
  std::function<void()> on_asked;
  int asked = 0;
  int gone = 0;
};

class watched_link_c : public kid_link_c {
 public:
  watched_link_c(rep_connection_base_c* owner, link_watch_s* watch) : kid_link_c(owner), _watch(watch) {}
  ~watched_link_c() override { ++_watch->gone; }
  bool is_connected() override {
    ++_watch->asked;
    if (_watch->on_asked) std::exchange(_watch->on_asked, nullptr)();
    return kid_link_c::is_connected();
  }

 private:
  link_watch_s* _watch;
};

class kid_router_c : public test_router_c {
 public:
  using test_router_c::test_router_c;
  // The kids' senders run on the pools: they leave them before this object goes.
  ~kid_router_c() override { clear_router(false); }
  rep_kid_connection_c* _new_kid_connection(uint64_t kid) override {
    return new rep_kid_connection_c(this, kid, nullptr, watch ? &make_watched : &kid_link_c::make);
  }
  static rep_duplex_c* make_watched(rep_connection_base_c* owner) {
    return new watched_link_c(owner, static_cast<kid_router_c*>(owner->router())->watch);
  }
  link_watch_s* watch = nullptr;
  kid_connector_i* _new_kid_connector(rep_kid_connection_c* kid) override {
    auto* c = new test_connector_c();
    connectors[kid->peer_index()] = c;
    return c;
  }
  kid_sync_file_sender_c* _new_kid_sync_file_sender(rep_kid_connection_c* kid) override {
    if (!with_sync_sender) return nullptr;
    auto* s = new test_sync_sender_c();
    sync_senders[kid->peer_index()] = s;
    return s;
  }
  void _on_kid_file_sending_suspended(uint64_t kid) override { suspended.push_back(kid); }
  void _on_kid_file_sending_resumed(uint64_t kid) override { resumed.push_back(kid); }
  bool with_sync_sender = true;
  std::map<uint64_t, test_connector_c*> connectors;
  std::map<uint64_t, test_sync_sender_c*> sync_senders;
  std::vector<uint64_t> suspended, resumed;
};

class kid_connection_fixture : public router_fixture {
 protected:
  // The router of host 2 (kid 4 under test) or of the master, host 1 (kid 2).
  void start_kids(bool with_sync_sender = true, uint64_t host = 2, const std::string& text = tree()) {
    auto* t = new mixed_vkf_xml_tree_c();
    ASSERT_TRUE(t->load_from_text(text.c_str()));
    conf = std::make_unique<scenario_conf_c>(t);
    conf->_build_host_tree(nullptr);
    auto* r = new kid_router_c(12, host);
    r->with_sync_sender = with_sync_sender;
    router.reset(r);
    kids = r;
    router->detach_from_pool();
    router->set_conf(conf.get());
    ASSERT_TRUE(router->init_router());
    const uint64_t under_test = host == 1 ? 2 : 4;
    kid = router->kid(under_test).get();
    ASSERT_NE(kid, nullptr);
    link = static_cast<kid_link_c*>(kid->duplex());
    connector = kids->connectors[under_test];
  }
  z_spool_file_c* spooled(const std::string& name, int32_t kind, uint32_t holders = 1) {
    put(name, "data");
    z_data_c values;
    values.add_generic_value("Timestamp", 5ull);
    return router->spool()->add_z_file_to_spool(kind, ("C:/" + name).c_str(), &values, holders, 0, 'R', 4);
  }
  bool in_file_pool(thread_pool_task_executor_c* e) {
    return rep_router_c::is_executor_inserted(rep_router_c::send_file_pool, e);
  }
  // The file sender, the synchronisation sender and its waiter, in "SendFileThread".
  std::vector<bool> file_pool() {
    test_sync_sender_c* s = kids->sync_senders[4];
    return {in_file_pool(kid->kid_file_sender()), in_file_pool(s), in_file_pool(&s->wait)};
  }
  void connect() {
    link->connected = true;
    kid->reconnect_successful();
  }

  kid_router_c* kids = nullptr;
  rep_kid_connection_c* kid = nullptr;
  kid_link_c* link = nullptr;
  test_connector_c* connector = nullptr;
};

}  // namespace

TEST_F(kid_connection_fixture, TheConnectionTypeDecidesWhichSendersRun) {
  start_kids();
  link->connected = false;
  EXPECT_EQ(file_pool(), (std::vector<bool>{false, false, false}));
  connect();
  EXPECT_TRUE(rep_router_c::is_executor_inserted(kid->kid_command_sender()));
  EXPECT_EQ(connector->state(), 1);
  const struct {
    int type;
    std::vector<bool> pools;
  } steps[] = {
      {kid_conn_sync, {false, true, true}},         {kid_conn_verification, {true, true, true}},
      {kid_conn_repl, {true, false, false}},        {kid_conn_verification, {true, true, true}},
      {kid_conn_sync, {false, true, true}},         {kid_conn_repl, {true, false, false}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.type);
    kid->change_sync_state(s.type, false);
    EXPECT_EQ(kid->sync_mode(), s.type);
    EXPECT_EQ(file_pool(), s.pools);
  }
}

TEST_F(kid_connection_fixture, ASkippedVerificationSwitchIsConsumedOnce) {
  start_kids();
  connect();
  kid->change_sync_state(kid_conn_sync, false);
  EXPECT_TRUE(kid->abort_sync_files_sending(true));
  kid->change_sync_state(kid_conn_verification, true);
  EXPECT_EQ(kid->sync_mode(), kid_conn_sync);
  kid->change_sync_state(kid_conn_verification, true);
  EXPECT_EQ(kid->sync_mode(), kid_conn_verification);
  // Replication mode neither aborts nor clears a queue in use.
  kid->change_sync_state(kid_conn_repl, false);
  EXPECT_FALSE(kid->abort_sync_files_sending(false));
  EXPECT_TRUE(kid->clear_sync_files_queue(false));
}

TEST_F(kid_connection_fixture, SuspensionRecordsTheTypeAndResumeInsertsItsSenders) {
  start_kids();
  connect();
  EXPECT_TRUE(kid->suspend_file_sending());
  EXPECT_FALSE(kid->suspend_file_sending());
  EXPECT_EQ(file_pool(), (std::vector<bool>{false, false, false}));
  kid->change_sync_state(kid_conn_sync, false);
  EXPECT_EQ(kid->sync_mode(), kid_conn_sync);
  EXPECT_EQ(file_pool(), (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(kid->resume_file_sending());
  EXPECT_EQ(file_pool(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(kids->suspended, (std::vector<uint64_t>{4}));
  EXPECT_EQ(kids->resumed, (std::vector<uint64_t>{4}));
  // An invalid connection stays suspended.
  kid->suspend_file_sending();
  kid->clear_kid_connection();
  EXPECT_FALSE(kid->resume_file_sending());
  EXPECT_TRUE(kid->is_suspended());
  kid->change_sync_state(kid_conn_repl, false);  // only recorded while suspended
}

// A synchronisation sender's running task asks the connection whether it is
// suspended while another thread suspends it, and a resume comes behind the
// suspend. Taking the sender out waits for that task: the wait once ran under
// the connection's lock, which the task then waited for, and neither ended.
TEST_F(kid_connection_fixture, ASuspendWaitsForASendersTaskThatAsksTheConnection) {
  start_kids();
  connect();
  kid->change_sync_state(kid_conn_sync, false);
  test_sync_sender_c* sender = kids->sync_senders[4];
  ASSERT_EQ(file_pool(), (std::vector<bool>{false, true, true}));
  std::atomic<bool> in_task{false}, go{false}, task_done{false}, suspend_done{false}, resume_done{false};
  std::atomic<bool> seen_suspended{false}, suspend_changed{false}, resume_changed{false};
  sender->step = [&] {
    in_task = true;
    ha_test::wait_for([&] { return go.load(); });
    seen_suspended = kid->is_suspended();
    task_done = true;
  };
  sender->has_work = true;
  rep_router_c::wake_up_thread_dispatcher(rep_router_c::send_file_pool);
  ASSERT_TRUE(ha_test::wait_for([&] { return in_task.load(); }));
  std::thread suspender([&] {
    suspend_changed = kid->suspend_file_sending();
    suspend_done = true;
  });
  // The suspend has taken the sender out of its pool and waits for its task.
  EXPECT_TRUE(ha_test::wait_for([&] { return !in_file_pool(sender); }));
  std::thread resumer([&] {
    resume_changed = kid->resume_file_sending();
    resume_done = true;
  });
  go = true;
  if (!ha_test::wait_for([&] { return task_done && suspend_done && resume_done; }, std::chrono::seconds(30))) {
    // Deadlocked threads cannot be joined: end the process with the verdict.
    std::fprintf(stderr, "suspend_file_sending deadlocked (task %d, suspend %d, resume %d)\n", int(task_done.load()),
                 int(suspend_done.load()), int(resume_done.load()));
    std::_Exit(1);
  }
  suspender.join();
  resumer.join();
  sender->step = nullptr;
  EXPECT_TRUE(seen_suspended);
  EXPECT_TRUE(suspend_changed);
  // The resume came last: its state is the one left, with every sender of the type back.
  EXPECT_TRUE(resume_changed);
  EXPECT_FALSE(kid->is_suspended());
  EXPECT_EQ(file_pool(), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(kids->suspended, (std::vector<uint64_t>{4}));
  EXPECT_EQ(kids->resumed, (std::vector<uint64_t>{4}));
}

// The router's suspend and clean of its kids wait for a kid's sender whose
// run waits on a slow peer, without the router's lock: a Run's or Stop's
// writer and a status query behind it are answered meanwhile.
TEST_F(kid_connection_fixture, ARouterCallWaitingForAKidsSenderHoldsNoRouterLock) {
  const struct {
    const char* what;
    void (*call)(kid_router_c&);
    int32_t connector_state;  // 2: the kid is disconnected, its files are cleaned
  } cases[] = {
      {"suspend", [](kid_router_c& r) { r.suspend_file_processing(); }, 0},
      {"clean", [](kid_router_c& r) { r._clean_unconnected_replicas(); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_kids();
    connect();
    kid->change_sync_state(kid_conn_sync, false);
    test_sync_sender_c* sender = kids->sync_senders[4];
    std::atomic<bool> in_task{false}, go{false}, called{false}, answered{false};
    sender->step = [&] {
      in_task = true;
      ha_test::wait_for([&] { return go.load(); });
    };
    sender->has_work = true;
    rep_router_c::wake_up_thread_dispatcher(rep_router_c::send_file_pool);
    ASSERT_TRUE(ha_test::wait_for([&] { return in_task.load(); }));
    connector->connector_state = c.connector_state;
    std::thread calling([&] {
      c.call(*kids);
      called = true;
    });
    // The call has taken the sender out of its pool and waits for its run.
    EXPECT_TRUE(ha_test::wait_for([&] { return !in_file_pool(sender); }));
    std::thread asking([&] {
      { single_writer_lock_c w(router->router_lock()); }
      router->is_kid_supended(4);
      answered = true;
    });
    EXPECT_TRUE(ha_test::wait_for([&] { return answered.load(); }, std::chrono::seconds(20)))
        << "the router's lock was held while the kid's sender ran";
    go = true;
    calling.join();
    asking.join();
    sender->step = nullptr;
    EXPECT_TRUE(called);
    EXPECT_NE(std::find(kids->suspended.begin(), kids->suspended.end(), 4u), kids->suspended.end());
  }
}

TEST_F(kid_connection_fixture, TheKidsOwnSuspendAndResumeCommandsReachTheSenders) {
  start_kids();
  connect();
  z_command_c suspend(z_cmd::suspend_replica, 'P', 0);
  z_command_c* answer = nullptr;
  kid->_on_receive_z_command(suspend, &answer);
  EXPECT_TRUE(kid->is_suspended());
  z_command_c resume(z_cmd::resume_replica, 'P', 0);
  kid->_on_receive_z_command(resume, &answer);
  EXPECT_FALSE(kid->is_suspended());
  EXPECT_EQ(file_pool(), (std::vector<bool>{true, false, false}));
}

// The kid answered the Run as running and then asked to hold its files; the
// answer is handled after the request: its older state must not resume it.
// On a new connection the kid's Run answer tells its state again.
TEST_F(kid_connection_fixture, ASuspendArrivingBeforeTheRunAnswerIsHandledHoldsTheFiles) {
  start_kids();
  link->connected = true;
  z_command_c suspend(z_cmd::suspend_replica, 'P', 0);
  z_command_c* answer = nullptr;
  kid->_on_receive_z_command(suspend, &answer);
  kid->reconnect_successful();  // the Run answer: running
  EXPECT_TRUE(kid->is_suspended());
  EXPECT_EQ(file_pool(), (std::vector<bool>{false, false, false}));
  z_command_c resume(z_cmd::resume_replica, 'P', 0);
  kid->_on_receive_z_command(resume, &answer);
  EXPECT_FALSE(kid->is_suspended());
  EXPECT_EQ(file_pool(), (std::vector<bool>{true, false, false}));
  // Held again, then the link resets and comes back with a running kid.
  kid->_on_receive_z_command(suspend, &answer);
  kid->_on_reset_connection();
  kid->reconnect_successful();
  EXPECT_FALSE(kid->is_suspended());
  EXPECT_EQ(file_pool(), (std::vector<bool>{true, false, false}));
}

TEST_F(kid_connection_fixture, FilesThatCannotGoToTheKidAreReleasedAtOnce) {
  start_kids(false);
  link->connected = false;
  const struct {
    const char* name;
    int32_t kind;
    bool stopped;
    bool kept;
  } cases[] = {
      {"j.jrn", zft_journal, false, true},      {"state.rst", zft_repl_state, false, false},
      {"items.evi", zft_jour_event_items, false, false}, {"sync.file", zft_sync_file, false, false},
      {"stopped.jrn", zft_journal, true, false}, {"cfg.xml", zft_config, false, false},
      {"unknown.kind", 99, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kid->set_kid_stopped(c.stopped);
    z_spool_file_c* f = spooled(c.name, c.kind, 2);  // kid 5 holds it too
    ASSERT_NE(f, nullptr);
    kid->add_file_for_send(f);
    EXPECT_EQ(f->holders(), c.kept ? 2u : 1u);
    f->release();
  }
  kid->set_kid_stopped(false);
}

TEST_F(kid_connection_fixture, AKidCleanedWhileAwayIsResynchronisedAtItsReconnection) {
  start_kids();
  link->connected = false;
  kid->add_file_for_send(spooled("a.jrn", zft_journal));
  kid->add_file_for_send(spooled("snap.snp", zft_dir_snapshot));
  kid->clean_files_if_disconnected();  // still connecting: nothing happens
  EXPECT_EQ(router->count_notes("WR00403"), 0u);
  connector->connector_state = 2;
  kid->clean_files_if_disconnected();
  kid->clean_files_if_disconnected();
  EXPECT_EQ(router->count_notes("WR00403"), 1u);
  EXPECT_EQ(router->spool()->count(), 0u);
  kid->add_file_for_send(spooled("b.jrn", zft_journal));
  EXPECT_EQ(router->spool()->count(), 0u);
  connect();
  EXPECT_EQ(router->count_notes("WR00402"), 1u);
  EXPECT_FALSE(kid->files_cleaned());
  kid->add_file_for_send(spooled("c.jrn", zft_journal));
  // Taken again, not dropped: the connected kid's sender may have sent it already.
  EXPECT_TRUE(ha_test::wait_for([&] {
    const std::vector<std::string> sent = link->sent_names();
    return kid->files().size() == 1 || std::find(sent.begin(), sent.end(), "c.jrn") != sent.end();
  }));
}

// A kid cleaned while away is resynchronised when it comes back, except by a
// master whose scenario stops on errors: that one only raises WR00563.
TEST_F(kid_connection_fixture, ACleanedKidsReconnectionResynchronisesItUnlessTheMasterStopsOnError) {
  const struct {
    const char* name;
    uint64_t host;
    bool stop_on_error;
    const char* note;
  } cases[] = {{"replica, stop on error", 2, true, "WR00402"},
               {"master", 1, false, "WR00402"},
               {"master, stop on error", 1, true, "WR00563"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = tree();
    const std::string at = "<title label=\"ReplicationTree\">";
    text.insert(text.find(at), std::string("<data label=\"StopOnError\" val=\"") +
                                   (c.stop_on_error ? "True" : "False") + "\" type=\"Bool\"/>");
    ASSERT_NO_FATAL_FAILURE(start_kids(true, c.host, text));
    link->connected = false;
    connector->connector_state = 2;
    kid->clean_files_if_disconnected();
    EXPECT_TRUE(kid->files_cleaned());
    EXPECT_EQ(router->count_notes("WR00403"), 1u);
    connect();
    EXPECT_FALSE(kid->files_cleaned());
    EXPECT_EQ(router->count_notes(c.note), 1u);
    EXPECT_EQ(router->count_notes("WR00402") + router->count_notes("WR00563"), 1u);
    router.reset();
    conf.reset();
  }
}

// A kid that comes back stopped after a lost connection: during an
// out-of-band synchronisation the master stops the scenario, otherwise it
// goes on (and resynchronises the kid).
TEST_F(kid_connection_fixture, AKidFoundStoppedDuringAnOutOfBandSynchronisationStopsTheScenario) {
  for (bool out_of_band : {true, false}) {
    SCOPED_TRACE(out_of_band ? "out of band" : "normal");
    ASSERT_NO_FATAL_FAILURE(start_kids(true, 1));
    router->stats.set_out_of_band(out_of_band);
    connect();
    link->connected = false;
    kid->_on_reset_connection();
    connector->kid_state = scenario_stats_c::st_stop;
    connect();
    EXPECT_EQ(router->count_notes("ER03001"), out_of_band ? 1u : 0u);
    router.reset();
    conf.reset();
  }
}

// The router's own calls of a reconnection (its notification, the
// resynchronisation) come after the connection's lock is left: the router's
// distribution takes that lock under its own.
TEST_F(kid_connection_fixture, AReconnectionNotifiesTheRouterOutsideTheConnectionsLock) {
  start_kids();
  link->connected = false;
  connector->connector_state = 2;
  kid->clean_files_if_disconnected();
  std::thread other;
  std::mutex m;
  std::condition_variable cv;
  bool taken = false, free_at_note = false;
  router->on_note = [&](const std::string& id) {
    if (id != "WR00402" || other.joinable()) return;
    other = std::thread([&] {
      kid->files_cleaned();  // takes the connection's lock
      {
        std::lock_guard<std::mutex> l(m);
        taken = true;
      }
      cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    free_at_note = cv.wait_for(l, std::chrono::seconds(60), [&] { return taken; });
  };
  connect();
  ASSERT_TRUE(other.joinable());
  other.join();
  router->on_note = nullptr;
  EXPECT_TRUE(free_at_note);
  EXPECT_EQ(router->count_notes("WR00402"), 1u);
}

TEST_F(kid_connection_fixture, AnUnconnectedLinkOnlyRestartsTheConnector) {
  start_kids();
  link->connected = false;
  const int starts = connector->starts;
  kid->reconnect_successful();
  EXPECT_EQ(connector->starts, starts + 1);
  EXPECT_FALSE(rep_router_c::is_executor_inserted(kid->kid_command_sender()));
  // A reset restarts it, unless reconnection is prohibited.
  kid->_on_reset_connection();
  EXPECT_EQ(connector->starts, starts + 2);
  kid->prohibit_reconnect();
  kid->_on_reset_connection();
  EXPECT_EQ(connector->starts, starts + 2);
}

// The connector reports a kid that continues from its own step while the
// answer executor takes the kid's answer to "Run": both call
// reconnect_successful, and the answer's call takes the connector out of its
// pool, which waits for the connector's step. That wait once ran under the
// connection's lock, which the connector's own call then waited for: neither
// ever ended.
TEST_F(kid_connection_fixture, AReconnectionFromTheConnectorsStepAndOneFromAnAnswerBothEnd) {
  start_kids();
  link->connected = true;
  std::atomic<bool> in_step{false}, go{false}, step_done{false}, answer_done{false};
  connector->step = [&] {
    in_step = true;
    ha_test::wait_for([&] { return go.load(); });
    kid->reconnect_successful();
    step_done = true;
  };
  connector->has_work = true;
  kid->start_connecting();
  ASSERT_TRUE(ha_test::wait_for([&] { return in_step.load(); }));
  std::thread answer([&] {
    kid->reconnect_successful();
    answer_done = true;
  });
  // The answer's call has taken the connector out of its pool and waits for its step.
  EXPECT_TRUE(ha_test::wait_for(
      [&] { return !rep_router_c::is_executor_inserted(rep_router_c::send_command_pool, connector); }));
  go = true;
  if (!ha_test::wait_for([&] { return step_done && answer_done; })) {
    // Deadlocked threads cannot be joined: end the process with the verdict.
    std::fprintf(stderr, "reconnect_successful deadlocked (step %d, answer %d)\n", int(step_done.load()),
                 int(answer_done.load()));
    std::_Exit(1);
  }
  answer.join();
  connector->step = nullptr;
  EXPECT_TRUE(rep_router_c::is_executor_inserted(kid->kid_command_sender()));
}

TEST_F(kid_connection_fixture, TheAnswerExecutorLeavesItsPoolWhenIdleAndReturnsWithTheNextAnswer) {
  start_kids();
  connector->connector_state = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    z_command_c run(z_cmd::run, 'P', 0);
    z_command_c* answer = run.create_answer(2);
    ASSERT_NE(answer, nullptr);
    z_command_c* reply = nullptr;
    kid->_on_receive_z_command(*answer, &reply);
    delete answer;
    ha_test::wait_for([&] {
      return connector->answer_count() >= static_cast<size_t>(round) &&
             !rep_router_c::is_executor_inserted(kid->answer_executor());
    });
    EXPECT_EQ(connector->answer_count(), static_cast<size_t>(round));
    EXPECT_FALSE(rep_router_c::is_executor_inserted(kid->answer_executor()));
  }
}

TEST_F(kid_connection_fixture, TheQueueIsSavedAndRestoredThroughTheRoutersState) {
  start_kids();
  link->connected = false;
  router->send_file(zft_journal, (put("q1.jrn", "x"), "C:/q1.jrn"), nullptr, 'A', 0);
  ASSERT_EQ(kid->files().size(), 1u);
  xml_item_c saved("Replica");
  ASSERT_TRUE(kid->to_xml(&saved));
  ASSERT_NE(saved.first_child_item(), nullptr);
  EXPECT_STREQ(saved.first_child_item()->attribute_text("Name"), kid->files()[0]->name().c_str());
}

// A replica forwards the bookmarks of its kid's synchronisation from a spool on
// an engine drive; without them the kid drops the journals it received during
// the synchronisation as older than the start.
TEST_F(kid_connection_fixture, JournalBookmarksAreCreatedInASpoolOnAnEngineDrive) {
  cfg_file_c cfg;
  cfg.add_value("SpoolDirectory", "C:/spool");
  start_kids();
  ASSERT_EQ(router->spool_dir(), "C:/spool/spool/12_2");
  kid->add_jrnl_bookmark(true, 0, false);
  EXPECT_TRUE(exists(host("spool/spool/12_2/12_4_1.8")));
  const std::deque<z_spool_file_c*> queued = kid->kid_file_sender()->queue_snapshot();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.front()->kind(), zft_jour_bookmark);
  kid->add_jrnl_bookmark(false, 7, true);
  EXPECT_TRUE(exists(host("spool/spool/12_2/12_4_0.8")));
}

// A scenario's stop aborts the kid's file and sends it the Stop; a kid that
// takes neither (a send blocked on a peer that reads nothing) has its link
// broken after "KidStopTimeout", and the stop goes on. A kid that takes them
// keeps its link until the connection is cleared.
TEST_F(kid_connection_fixture, AStopTheKidDoesNotTakeBreaksItsLinkAndGoesOn) {
  cfg_file_c cfg;
  cfg.add_value("KidStopTimeout", "1");
  const struct {
    const char* what;
    bool hold_abort, hold_commands;
    int32_t reason;
    int breaks;
    std::vector<int32_t> commands;
  } cases[] = {
      {"a kid that takes both", false, false, scenario_stats_c::sr_reserved1, 0, {z_cmd::stop}},
      {"the abort held", true, false, scenario_stats_c::sr_reserved1, 1, {z_cmd::stop}},
      {"the Stop held", false, true, scenario_stats_c::sr_by_error, 1, {z_cmd::stop}},
      {"no Stop for reason Unknown", true, true, scenario_stats_c::sr_unknown, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_kids();
    connect();
    link->hold_abort = c.hold_abort;
    link->hold_commands = c.hold_commands;
    kid_link_c* l = link;
    router->clear_kids_connections(c.reason);
    std::lock_guard<std::mutex> g(l->m);
    EXPECT_EQ(l->aborts, 1);
    EXPECT_EQ(l->breaks, c.breaks);
    EXPECT_EQ(l->commands, c.commands);
    EXPECT_EQ(kid->sync_mode(), kid_conn_invalid);
  }
}

// A kid that does not take its Stop holds only its own: the other kids get
// theirs while its link is still waiting to be broken.
TEST_F(kid_connection_fixture, AKidThatHoldsItsStopDoesNotHoldTheOtherKidsStop) {
  cfg_file_c cfg;
  cfg.add_value("KidStopTimeout", "1");
  for (uint64_t held : {4u, 5u}) {
    SCOPED_TRACE(held);
    start_kids();
    std::map<uint64_t, kid_link_c*> links;
    for (uint64_t index : {4u, 5u}) {
      links[index] = static_cast<kid_link_c*>(router->kid(index)->duplex());
      links[index]->connected = true;
      router->kid(index)->reconnect_successful();
    }
    const uint64_t other = held == 4 ? 5 : 4;
    kid_link_c* held_link = links[held];
    held_link->hold_commands = true;
    int held_breaks_when_other_stopped = -1;
    links[other]->on_command = [&](z_command_c&) {
      std::lock_guard<std::mutex> g(held_link->m);
      held_breaks_when_other_stopped = held_link->breaks;
    };
    router->clear_kids_connections(scenario_stats_c::sr_reserved1);
    EXPECT_EQ(held_breaks_when_other_stopped, 0);
    for (uint64_t index : {4u, 5u}) {
      std::lock_guard<std::mutex> g(links[index]->m);
      EXPECT_EQ(links[index]->commands, std::vector<int32_t>{z_cmd::stop}) << index;
      EXPECT_EQ(links[index]->breaks, index == held ? 1 : 0) << index;
    }
    links[other]->on_command = nullptr;
  }
}

TEST(kid_stop_timeout, ComesFromTheSettingWithADefault) {
  EXPECT_EQ(rep_router_c::kid_stop_timeout_ms(), rep_router_c::default_kid_stop_timeout_s * 1000);
  cfg_file_c cfg;
  cfg.add_value("KidStopTimeout", "7");
  EXPECT_EQ(rep_router_c::kid_stop_timeout_ms(), 7000u);
}

// A RotateReport goes to the kids outside the router lock; a Stop that clears
// the router meanwhile must leave the kids it is talking to until it is done.
TEST_F(kid_connection_fixture, ARotateReportOutlivesAClearOfTheKidsItTalksTo) {
  start_kids();
  link_watch_s watch;
  router->clear_router(false);
  kids->watch = &watch;
  ASSERT_TRUE(router->init_router());
  for (uint64_t index : {4u, 5u}) static_cast<kid_link_c*>(router->kid(index)->duplex())->connected = true;
  int gone_while_asked = -1;
  watch.on_asked = [&] {
    router->clear_router(false);
    gone_while_asked = watch.gone;
  };
  z_data_c values;
  values.add_generic_value("Reason", "stop");
  router->forward_rotate_report_to_kids(values);
  EXPECT_EQ(watch.asked, 2);
  EXPECT_EQ(gone_while_asked, 0);
  EXPECT_EQ(router->kid(4), nullptr);
  EXPECT_EQ(watch.gone, 2);
  kids->watch = nullptr;
}

// A kid taken by index (the scenario's commands to one replica) stays whole
// while its taker holds it, whatever clears the router meanwhile.
TEST_F(kid_connection_fixture, AKidTakenByIndexOutlivesAClearOfTheRouter) {
  start_kids();
  link_watch_s watch;
  router->clear_router(false);
  kids->watch = &watch;
  ASSERT_TRUE(router->init_router());
  std::shared_ptr<rep_kid_connection_c> held = router->kid(4);
  ASSERT_NE(held, nullptr);
  router->clear_router(false);
  EXPECT_EQ(router->kid(4), nullptr);
  EXPECT_EQ(watch.gone, 1);  // kid 5 is gone, kid 4 is not
  EXPECT_EQ(held->peer_index(), 4u);
  EXPECT_NE(held->duplex(), nullptr);
  held.reset();
  EXPECT_EQ(watch.gone, 2);
  kids->watch = nullptr;
}

// A start bookmark waits for its kid's answer to the request to synchronise
// it, and every journal queued behind it waits too: an answer that never
// comes (lost, or judged stale) makes the kid out of step once, so that it is
// synchronised again, instead of holding its journals for ever.
TEST_F(kid_connection_fixture, AStartBookmarkWithoutAnAnswerMakesTheKidOutOfStepOnce) {
  ha_test::standing_clock_c standing;
  start_kids(true, 1);
  ASSERT_TRUE(kid->suspend_file_sending());  // the steps below are the only ones
  kid->set_rcv_answer_of_sync(false);
  kid_file_sender_c* sender = kid->kid_file_sender();
  put("start.bm", "");
  z_data_c values;
  values.add_generic_value("Start_vs_finish", true);
  values.add_generic_value("Timestamp", 5ull);
  ASSERT_TRUE(sender->add_journal_bookmark(
      router->spool()->add_z_file_to_spool(zft_jour_bookmark, "C:/start.bm", &values, 1, 0, 'R', 2)));
  sender->add_file(spooled("j.jrn", zft_journal));
  const int64_t minute = 60'000;
  for (int64_t step : {int64_t(0), int64_t(1000), 30 * minute, 30 * minute}) {
    standing.clock.advance(step);
    sender->execute_task();
  }
  EXPECT_TRUE(link->sent_names().empty());
  EXPECT_TRUE(router->is_out_of_step(2));
  EXPECT_EQ(router->count_notes("WR00404"), 1u);
  // The answer comes: the bookmark leads, the journal follows.
  kid->set_rcv_answer_of_sync(true);
  sender->execute_task();
  sender->execute_task();
  EXPECT_EQ(link->sent_names(), (std::vector<std::string>{"start.bm", "j.jrn"}));
  kid->resume_file_sending();
}

/*
 * Exercises fsmon_journal_receiver_c against a double that plays the scenario, its capture and its
 * journal marks. A test queues content maps of small raw files, drives the receiver through
 * execute_task or lets the pool run it, then checks what the double recorded and what is left on
 * disk. Time comes from a test clock, so a delay ends when a test moves that clock. The receiver
 * refers to the double and has to be destroyed before it; that destruction also closes and files
 * an assessment report.
 */
#include "journal_svc/fsmon_journal_receiver.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "builtin_scenario_support.h"
#include "fsmon/fsmon_jour_map.h"
#include "mtk/sync.h"
#include "platform/host_root.h"
#include "platform/clock.h"
#include "trace_capture_scope.h"
#include "transport/z_command.h"
#include "transport/z_command_types.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "scenario_context_double.h"
#include "wait_for.h"

using namespace builtin_scenario;

namespace {

// The receiver's clock and the wall clock of dates, moved by the tests.
constexpr int64_t start_ms = 1'700'000'000'000;

struct sent_s {
  std::string spool;
  uint32_t id = 0;
  uint64_t timestamp = 0;
};

// One entry per command passed to send_command, whatever its type, so a test that expects a stop
// checks the type too.
struct stop_s {
  int32_t type;
  int32_t route;
  uint64_t recipient;
  std::string reason;
};

// Both the settings and the record of report_d. It lives in scenario_d rather than in the report,
// so closed and destroyed can still be read after the receiver has destroyed the report.
struct report_log_s {
  bool init_ok = true;
  bool close_ok = true;
  bool closed = false;
  bool destroyed = false;
  std::string path = "C:/spool/report_12.xml";
  struct event_s {
    uint64_t time, bytes, compressed;
  };
  std::vector<event_s> events;
};

class report_d : public assessment_report_i {
 public:
  explicit report_d(report_log_s& log) : _log(log) {}
  ~report_d() override { _log.destroyed = true; }
  bool init() override { return _log.init_ok; }
  void report_on_journal_event(uint64_t time, uint64_t bytes, uint64_t compressed, bool) override {
    _log.events.push_back({time, bytes, compressed});
  }
  bool close() override {
    _log.closed = true;
    return _log.close_ok;
  }
  void get_report_path(utl_stream_c& path) override { path << _log.path.c_str(); }

 private:
  report_log_s& _log;
};

// The scenario and its change capture: maps are queued by the test, what the
// receiver hands on is recorded.
class scenario_d : public scenario_context_d, public journal_receiver_owner_i, public journal_marks_i,
                   public receiver_capture_i {
 public:
  // Scenario 12 on host 1: these numbers come back in the task name "JourRotator: 12", in
  // "stop_scenario 12 false" and in the report arguments.
  explicit scenario_d(scenario_conf_c* conf) : scenario_context_d(12, 1, conf) {}

  // ----- the test's side
  void queue(content_map_c* map) {
    std::lock_guard<std::mutex> l(m);
    maps.push_back(map);
  }
  size_t sent_count() {
    std::lock_guard<std::mutex> l(m);
    return sent.size();
  }
  ~scenario_d() override {
    // Maps still queued belong to the double; one handed out by get_next_journal belongs to its
    // taker. The stop request test ends with such untaken maps.
    for (content_map_c* map : maps) delete map;
  }

  // ----- capture
  bool should_scenario_be_stopped(uint32_t) override { return stop_requested; }
  // Answers true once and clears the flag in the same step, so a second run sees no gap.
  bool take_capture_gap(uint32_t, capture_gap_s*) override { return std::exchange(capture_gap, false); }
  void on_capture_gap(const capture_gap_s&) override {
    std::lock_guard<std::mutex> l(m);
    log.push_back("resynchronize");
  }
  content_map_c* get_next_journal(uint32_t) override {
    std::lock_guard<std::mutex> l(m);
    if (maps.empty()) return nullptr;
    content_map_c* map = maps.front();
    maps.pop_front();
    return map;
  }
  void set_journal_ready(uint32_t, std::function<void()> r) override {
    std::lock_guard<std::mutex> l(m);
    ready = std::move(r);
  }
  // As the monitor: a map queued, and its receiver told.
  void queue_and_announce(content_map_c* map) {
    std::lock_guard<std::mutex> l(m);
    maps.push_back(map);
    // The callback runs with m held, so it must not come back into a method that locks m on this
    // thread. In return, set_journal_ready cannot replace it in the middle of a call.
    if (ready) ready();
  }
  bool stop_scenario(uint32_t id, bool remove) override {
    std::lock_guard<std::mutex> l(m);
    log.push_back("stop_scenario " + std::to_string(id) + (remove ? " true" : " false"));
    return true;
  }

  // ----- scenario
  receiver_capture_i* capture() override { return with_capture ? this : nullptr; }
  std::string spool_dir() override { return "C:/spool"; }
  int64_t stats_timestamp() override { return 77; }
  assessment_report_i* new_assessment_report(scenario_conf_c&, uint64_t host, const std::string& spool,
                                             int64_t stamp) override {
    report_args = spool + " " + std::to_string(host) + " " + std::to_string(stamp);
    // The caller owns the returned report. Null plays a program that has no report to offer.
    return with_report ? new report_d(report) : nullptr;
  }
  bool create_spool_file_name(int32_t kind, uint32_t, uint64_t, char* buffer, uint32_t number) override {
    if (refused_name) {
      // As a name cut at the buffer's end is refused: the cut text is left behind.
      snprintf(buffer, 4096, "%s", refused_name);
      return false;
    }
    // With number 5 and kind 2 this gives "C:/spool/5_2.jmap". The buffer's length is not passed,
    // so the caller has to bring at least 4096 bytes.
    snprintf(buffer, 4096, "%s/%u_%d.jmap", spool_base.c_str(), number, kind);
    return true;
  }
  bool send_file(content_map_c* map, z_data_c* values) override {
    if (refuse_send) {
      // As the router without a spool: the map goes, its saved file stays.
      delete map;
      return false;
    }
    sent_s s;
    // The file name has to be copied before the map is deleted below. The map is freed on both
    // paths, so the receiver must not touch it after this call, whatever the result.
    s.spool = map->map_file_name().c_str();
    values->get_generic_value("ID", s.id);
    unsigned long long ts = 0;
    values->get_generic_value("Timestamp", ts);
    s.timestamp = ts;
    delete map;
    std::lock_guard<std::mutex> l(m);
    // Sends, bookmarks, gaps and scenario stops share one log, which lets a test compare their
    // relative order and not just their presence.
    log.push_back("send " + std::to_string(s.timestamp));
    sent.push_back(s);
    return true;
  }
  void send_command(z_command_c& c) override {
    utl_stream_c reason;
    c.data()->get_generic_value("Reason", reason);
    std::lock_guard<std::mutex> l(m);
    stops.push_back({c.get_type(), c.route(), c.recipient_id(), reason.c_str()});
  }
  void on_fsmon_bookmark(const char* name, uint64_t timestamp) override {
    std::lock_guard<std::mutex> l(m);
    log.push_back(std::string("bookmark ") + name + " " + std::to_string(timestamp));
  }
  void notify(const char* id, const std::vector<std::string>& params) override {
    std::lock_guard<std::mutex> l(m);
    std::string line = id;
    for (const auto& p : params) line += " [" + p + "]";
    notes.push_back(line);
  }
  void handle_report(int64_t, const char* path) override {
    std::lock_guard<std::mutex> l(m);
    reports.push_back(path);
  }
  void out_of_step(uint64_t host, const std::string& file, const std::string&) override {
    std::lock_guard<std::mutex> l(m);
    out_of_steps.push_back(std::to_string(host) + " " + file);
  }

  // Guards the queue, the callback and the recorded lists against the pool thread. Tests that call
  // execute_task themselves stay on one thread and read the lists without it.
  std::mutex m;
  std::function<void()> ready;
  std::deque<content_map_c*> maps;
  std::vector<sent_s> sent;
  std::vector<stop_s> stops;
  std::vector<std::string> log, notes, reports, out_of_steps;
  std::string spool_base = "C:/spool";
  const char* refused_name = nullptr;
  std::string report_args;
  report_log_s report;
  bool with_report = true;
  std::atomic<bool> stop_requested{false};
  bool capture_gap = false;
  bool refuse_send = false;
  bool with_capture = true;
};

class receiver_fixture : public fixture_c {
 protected:
  void SetUp() override {
    fixture_c::SetUp();
    installed = std::make_unique<plat::clock_scope_c>(clock);
    plat::make_dirs(_root + "/drives/C/spool");
    plat::make_dirs(_root + "/drives/C/raw");
  }
  void TearDown() override {
    // The receiver goes first because it refers to the scenario and may still file its report
    // there. The pool is shut down while the test clock is still installed.
    receiver.reset();
    scenario.reset();
    fsmon_journal_receiver_c::shut_down_pool();
    installed.reset();
    fixture_c::TearDown();
  }
  // A scenario with these scenario and host-1 properties, its double and a receiver.
  void make(const std::string& scenario_props, const std::string& host_props, uint32_t config_mode = 1) {
    // Host 1 replicates to host 2. The double gets a raw pointer to the configuration, so a test
    // that calls make in a loop drops the receiver and then the scenario before the next round.
    load(builtin_scenario::scenario(scenario_props, node(1, host_props, node(2, ""))), 2);
    conf->set_header(config_mode, 0, 0, false);
    scenario = std::make_unique<scenario_d>(conf.get());
  }
  void make_receiver() {
    // One object fills all three roles, so what the receiver does through any of them ends up in
    // the same records.
    receiver = std::make_unique<fsmon_journal_receiver_c>(*scenario, *scenario, *scenario);
  }
  // A map of a raw journal of that content; its counter deletes the raw file
  // with the last map.
  fsmon_jour_map_c* map(uint64_t timestamp, const std::string& content, const char* bookmark = nullptr) {
    // Files are numbered from 1, so a test's first map is raw/r1.jnl; expectations that spell out
    // that name depend on it.
    const std::string raw = "raw/r" + std::to_string(++_raw) + ".jnl";
    put(raw, content);
    auto* counter = new mtk_ref_counter_c;
    auto* m = new fsmon_jour_map_c(counter, timestamp);
    m->source_name() << ("C:/" + raw).c_str();
    // The entry carries the journal's length, which is what an assessment reports even after the
    // raw file has gone.
    m->add_entry(0, content.size());
    // A null bookmark means none, while an empty one still marks the map, just without a name.
    if (bookmark) {
      m->set_vss_bookmark();
      m->set_bookmark_text(bookmark);
    }
    return m;
  }
  uint32_t wait_ms() {
    // The remaining delay by the test clock; 0 means that a run is due now.
    uint32_t ms = 0;
    EXPECT_TRUE(receiver->has_waiting_tasks(&ms));
    return ms;
  }
  std::vector<std::string> spool_files() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(host("spool").c_str())) {
      // Entries starting with a dot are skipped, and a missing directory gives an empty list. The
      // order is that of readdir, so compare contents with care for more than one file.
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }

  // Declared before the receiver, so that it is also destroyed after it if TearDown did not reset
  // them.
  std::unique_ptr<scenario_d> scenario;
  plat::test_clock_c clock{start_ms, start_ms};
  std::unique_ptr<plat::clock_scope_c> installed;
  std::unique_ptr<fsmon_journal_receiver_c> receiver;
  int _raw = 0;
};

TEST_F(receiver_fixture, WithNothingToTakeARunPollsAgainInOneSecondAndDoesNothingElse) {
  make("", "");
  make_receiver();
  EXPECT_STREQ(receiver->get_task_name(), "JourRotator: 12");
  EXPECT_EQ(wait_ms(), 0u);  // due at once when made
  // The second round, without a capture, has to show the same delays as the first with an empty
  // one. Each round uses up its second, 400 ms and then 600 ms, so the next starts with a run due.
  for (bool with_capture : {true, false}) {
    scenario->with_capture = with_capture;
    receiver->execute_task();
    EXPECT_EQ(wait_ms(), 1000u) << with_capture;
    clock.set_wall(clock.wall_ms() - 3'600'000);  // a step of the wall clock moves no delay
    EXPECT_EQ(wait_ms(), 1000u) << with_capture;
    clock.advance(400);
    EXPECT_EQ(wait_ms(), 600u) << with_capture;
    clock.advance(600);
    EXPECT_EQ(wait_ms(), 0u) << with_capture;
  }
  EXPECT_TRUE(scenario->sent.empty());
  EXPECT_TRUE(scenario->stops.empty());
  EXPECT_TRUE(scenario->notes.empty());
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(receiver_fixture, WaitingMapsGoOutInBackToBackRunsWithRisingIdsAndSpoolNames) {
  make("", "");
  make_receiver();
  for (uint64_t ts : {100, 200, 300}) scenario->queue(map(ts, "journal " + std::to_string(ts)));
  for (int i = 0; i < 3; ++i) {
    receiver->execute_task();
    // Even the third run, which empties the queue, leaves the next one due at once. The receiver
    // learns that nothing is left from the fourth run, and that one sets the delay of a second.
    EXPECT_EQ(receiver->next_exec_ms(), 0) << i;
    EXPECT_EQ(wait_ms(), 0u) << i;
  }
  ASSERT_EQ(scenario->sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const sent_s& s = scenario->sent[i];
    EXPECT_EQ(s.timestamp, 100 * (i + 1));
    // The expected name is built from the id sent with the map, which ties the "ID" value to the
    // number in the spool name; 2 is the kind.
    EXPECT_EQ(s.spool, "C:/spool/" + std::to_string(s.id) + "_2.jmap");
    EXPECT_TRUE(exists(host("spool/" + std::to_string(s.id) + "_2.jmap"))) << s.spool;
    if (i) {
      EXPECT_GT(s.id, scenario->sent[i - 1].id);
    }
  }
  // The queue is empty again: the next run polls.
  receiver->execute_task();
  EXPECT_EQ(wait_ms(), 1000u);
}

TEST_F(receiver_fixture, ABookmarkMapReachesTheBookmarkHandlerBeforeItIsSent) {
  make("", "");
  make_receiver();
  scenario->queue(map(100, "with bookmark", "nightly"));
  scenario->queue(map(200, "without"));
  scenario->queue(map(300, "nameless bookmark", ""));
  for (int i = 0; i < 3; ++i) receiver->execute_task();
  // The nameless bookmark leaves two spaces in "bookmark  300", since the empty name stands
  // between them.
  EXPECT_EQ(scenario->log,
            (std::vector<std::string>{"bookmark nightly 100", "send 100", "send 200", "bookmark  300", "send 300"}));
}

// Capture was lost and came back: what it missed is in no journal, so the
// replicas are synchronised again, once, before the journals since go on.
TEST_F(receiver_fixture, ACaptureGapResynchronisesTheReplicasOnceBeforeTheNextJournals) {
  make("", "");
  make_receiver();
  scenario->queue(map(100, "after the gap"));
  scenario->capture_gap = true;
  receiver->execute_task();
  // The second run proves that the gap is reported once. The log fixes the order of the two steps,
  // not which of the runs sent the journal.
  receiver->execute_task();
  EXPECT_EQ(scenario->log, (std::vector<std::string>{"resynchronize", "send 100"}));
}

TEST_F(receiver_fixture, AStopRequestSendsOneStopByErrorAndPostponesTheNextRunByFiveSeconds) {
  struct case_s {
    const char* name;
    bool journal_before;  // the run before took a journal (next run zero)
    uint32_t wait_after;
  } cases[] = {
      {"after an idle run", false, 5000},
      {"right after a journal", true, 0},
  };
  for (const case_s& c : cases) {
    make("", "");
    make_receiver();
    if (c.journal_before) scenario->queue(map(100, "j"));
    receiver->execute_task();
    // In the idle case this uses up the 1000 ms of polling delay, so the 5000 ms read afterwards
    // has no idle time mixed in. After a journal there is no delay to use up, and the stop leaves
    // the next run at zero.
    clock.advance(c.journal_before ? 0 : 1000);  // the idle run's next run has come
    scenario->stop_requested = true;
    receiver->execute_task();
    EXPECT_EQ(wait_ms(), c.wait_after) << c.name;
    ASSERT_EQ(scenario->stops.size(), 1u) << c.name;
    const stop_s& s = scenario->stops[0];
    EXPECT_EQ(s.type, int32_t(z_cmd::stop)) << c.name;
    EXPECT_EQ(s.route, 'P') << c.name;
    EXPECT_EQ(s.recipient, 0u) << c.name;
    EXPECT_EQ(s.reason, "ByError") << c.name;
    // Nothing is taken while the stop is asked for.
    scenario->queue(map(200, "later"));
    scenario->stop_requested = true;
    const size_t sent = scenario->sent.size();
    // Moves past the five seconds, so the journal stays untaken because of the request and not
    // because the run came too early.
    clock.advance(5000);
    receiver->execute_task();
    EXPECT_EQ(scenario->sent.size(), sent) << c.name;
    receiver.reset();
    scenario.reset();
  }
}

TEST_F(receiver_fixture, ASpoolThatCannotBeWrittenGivesER00080AndReleasesTheRawJournal) {
  make("", "");
  make_receiver();
  scenario->spool_base = "C:/no_such_dir";
  scenario->queue(map(100, "journal"));
  receiver->execute_task();
  ASSERT_EQ(scenario->notes.size(), 1u);
  const std::string note = scenario->notes[0];
  // Compared as a prefix, because the rest of the name holds an id that the test does not fix.
  EXPECT_EQ(note.rfind("ER00080 [C:/raw/r1.jnl] [C:/no_such_dir/", 0), 0u) << note;
  EXPECT_TRUE(scenario->sent.empty());
  // Deleting the map releases the last reference on the counter, and with it the raw file; a
  // failed spool must not leave raw journals behind.
  EXPECT_FALSE(exists(host("raw/r1.jnl")));
  EXPECT_FALSE(exists(host("no_such_dir")));
  // A failed journal counts as taken: the next run is due at once, with no delay before the
  // journals behind it.
  EXPECT_EQ(receiver->next_exec_ms(), 0);
}

TEST_F(receiver_fixture, ARefusedSpoolNameGivesER00080AndDeletesNoOtherFile) {
  make("", "");
  make_receiver();
  // The refused name is that of an existing file. Cleaning up after a refusal by deleting whatever
  // the buffer names would destroy it.
  put("spool/other", "another spool file");
  scenario->refused_name = "C:/spool/other";
  scenario->queue(map(100, "journal"));
  receiver->execute_task();
  EXPECT_EQ(scenario->notes, std::vector<std::string>{"ER00080 [C:/raw/r1.jnl] [C:/spool/other]"});
  EXPECT_EQ(content("spool/other"), "another spool file");
  EXPECT_TRUE(scenario->sent.empty());
  EXPECT_FALSE(exists(host("raw/r1.jnl")));
}

// A journal lost before it is spooled, or refused by the router, never reaches
// a replica: each direct replica is out of step (and synchronised again), and
// nothing is left in the spool; an assessment sends nothing.
TEST_F(receiver_fixture, AJournalThatCannotBeSpooledLeavesEveryReplicaOutOfStep) {
  struct case_s {
    const char* name;
    const char* spool_base;
    const char* refused_name;
    uint32_t config_mode;
    std::vector<std::string> out_of_steps;
    bool refused = false;  // spooled, but the router takes no journal
  } cases[] = {
      {"spool cannot be written", "C:/no_such_dir", nullptr, 1, {"2 C:/raw/r1.jnl", "3 C:/raw/r1.jnl"}},
      {"spool name refused", "C:/spool", "C:/spool/other", 1, {"2 C:/raw/r1.jnl", "3 C:/raw/r1.jnl"}},
      {"assessment", "C:/no_such_dir", nullptr, fsmon_journal_receiver_c::config_mode_assessment, {}},
      {"router took no journal", "C:/spool", nullptr, 1, {"2 C:/raw/r1.jnl", "3 C:/raw/r1.jnl"}, true},
  };
  for (const case_s& c : cases) {
    // Loaded here and not through make, because two direct replicas are needed: hosts 2 and 3
    // under host 1, reported in that order.
    load(builtin_scenario::scenario("", node(1, "", node(2, "") + node(3, ""))), 3);
    conf->set_header(c.config_mode, 0, 0, false);
    scenario = std::make_unique<scenario_d>(conf.get());
    make_receiver();
    // Each case expects raw/r1.jnl in its out-of-step entries, so the numbering starts over.
    _raw = 0;
    scenario->spool_base = c.spool_base;
    scenario->refused_name = c.refused_name;
    scenario->refuse_send = c.refused;
    scenario->queue(map(100, "journal"));
    receiver->execute_task();
    // A refusal by the router gives no ER00080, as the spool file was written; the replicas are
    // still marked out of step.
    EXPECT_EQ(scenario->notes.size(), c.refused ? 0u : 1u) << c.name;
    EXPECT_TRUE(scenario->sent.empty()) << c.name;
    EXPECT_EQ(scenario->out_of_steps, c.out_of_steps) << c.name;
    // In the router case the double deletes the map but not its saved file, so an empty spool
    // shows that the receiver removed that file itself.
    EXPECT_EQ(spool_files(), std::vector<std::string>{}) << c.name << ": nothing left in the spool";
    // The next journal that is spooled goes on as before.
    scenario->spool_base = "C:/spool";
    scenario->refused_name = nullptr;
    scenario->refuse_send = false;
    scenario->queue(map(200, "next"));
    receiver->execute_task();
    EXPECT_EQ(scenario->out_of_steps, c.out_of_steps) << c.name;
    receiver.reset();
    scenario.reset();
    // Files of journals that were sent stay in the spool; they are removed so that the next case
    // can expect an empty one.
    for (const std::string& f : spool_files()) ::unlink(host("spool/" + f).c_str());
  }
}

TEST_F(receiver_fixture, OutsideScheduledModeTheStoppingSetterAnswersZeroWithItsTrace) {
  make("", "");
  make_receiver();
  EXPECT_FALSE(receiver->scheduled());
  trace_capture_c trace;
  EXPECT_EQ(receiver->set_schdl_sync_stopping_jouranl(300), 0u);
  // In scheduled mode this would give back 300. Here it is 0 again, so the first call stored
  // nothing.
  EXPECT_EQ(receiver->set_schdl_sync_stopping_jouranl(0), 0u);
  EXPECT_TRUE(trace.holds("synchronization schedule mode isn't on"));
}

TEST_F(receiver_fixture, ScheduledModeStopsCaptureAtTheStoppingJournalAndLeavesThePoolFromItsOwnThread) {
  make(data("ReplicationMode", "Scheduling", "ReplicationMode"), "");
  make_receiver();
  ASSERT_TRUE(receiver->scheduled());
  thread_pool_c* pool = fsmon_journal_receiver_c::pool();
  EXPECT_STREQ(pool->name(), "RepFsmon");
  // Idle until synchronisation starts it.
  ASSERT_TRUE(receiver->run());
  EXPECT_FALSE(pool->is_executor_inserted(receiver.get()));

  EXPECT_EQ(receiver->set_schdl_sync_stopping_jouranl(0), 0u);
  receiver->start();
  EXPECT_TRUE(pool->is_executor_inserted(receiver.get()));
  // The setter returns the previous timestamp, here the 0 set before. A journal stamped 300 will
  // now end the round, while the one stamped 100 below passes through.
  EXPECT_EQ(receiver->set_schdl_sync_stopping_jouranl(300), 0u);
  // Another timestamp changes nothing. The pool may have run the receiver
  // before the journal was queued, and it then polls again only as the clock
  // moves on.
  scenario->queue(map(100, "first"));
  ASSERT_TRUE(ha_test::wait_for([&] {
    clock.advance(1000);
    return scenario->sent_count() == 1;
  }));
  EXPECT_TRUE(pool->is_executor_inserted(receiver.get()));
  // From here the receiver polls: the clock moves on while the test waits.
  // The matching one stops capture and takes the receiver off the pool.
  scenario->queue(map(300, "last"));
  ASSERT_TRUE(ha_test::wait_for([&] {
    clock.advance(1000);
    return !pool->is_executor_inserted(receiver.get());
  }));
  {
    std::lock_guard<std::mutex> l(scenario->m);
    // The stopping journal is itself sent before capture is stopped, so no replica misses it. The
    // false says that the scenario is stopped, not removed.
    EXPECT_EQ(scenario->log, (std::vector<std::string>{"send 100", "send 300", "stop_scenario 12 false"}));
  }
  // Reset to 0: the next setter call gives 0 back as the previous one.
  EXPECT_EQ(receiver->set_schdl_sync_stopping_jouranl(500), 0u);
  // Puts the timestamp back to 0, so the round started next has no stopping journal and its map of
  // 400 does not end it.
  EXPECT_EQ(receiver->set_schdl_sync_stopping_jouranl(0), 500u);
  // Started again for the next scheduled synchronisation.
  receiver->start();
  scenario->queue(map(400, "next round"));
  ASSERT_TRUE(ha_test::wait_for([&] {
    clock.advance(1000);
    // Three in total: 100 and 300 from the first round, and 400 from this one.
    return scenario->sent_count() == 3;
  }));
  receiver->suspend();
  EXPECT_FALSE(pool->is_executor_inserted(receiver.get()));
}

TEST_F(receiver_fixture, OnThePoolABacklogDrainsAndDestructionTakesTheReceiverOff) {
  make("", "");
  make_receiver();
  // The backlog is there before the first run: a first run that found nothing
  // would wait a second that the fixed clock never lets pass.
  for (uint64_t ts = 1; ts <= 3; ++ts) scenario->queue(map(ts, "j"));
  ASSERT_TRUE(receiver->run());
  thread_pool_c* pool = fsmon_journal_receiver_c::pool();
  EXPECT_TRUE(pool->is_executor_inserted(receiver.get()));
  // The fixed clock never moves: only runs due at once can drain them.
  ASSERT_TRUE(ha_test::wait_for([&] { return scenario->sent_count() == 3; }));
  // No suspend comes before this: the destructor alone has to take the receiver off the pool, or a
  // pool thread could run a destroyed object.
  receiver.reset();
  EXPECT_EQ(pool->curr_num_executors(), 0u);
}

// A map queued while the receiver waits out its idle second goes at once: the
// monitor tells the receiver (the fixed clock never ends the second).
TEST_F(receiver_fixture, AMapQueuedWhileTheReceiverIsIdleIsTakenAtOnce) {
  make("", "");
  make_receiver();
  ASSERT_TRUE(receiver->run());
  // A next run other than 0 shows that the first run has found the queue empty and set its delay.
  // A map queued earlier could be taken by that run and would prove nothing.
  ASSERT_TRUE(ha_test::wait_for([&] { return receiver->next_exec_ms() != 0; }));
  for (uint64_t ts = 1; ts <= 2; ++ts) {
    scenario->queue_and_announce(map(ts, "j"));
    // The timestamp doubles as the expected total, 1 and then 2.
    ASSERT_TRUE(ha_test::wait_for([&] { return scenario->sent_count() == ts; })) << ts;
  }
  // Has to come before the lock is taken: suspending clears the callback through
  // set_journal_ready, which locks the same mutex.
  receiver->suspend();
  std::lock_guard<std::mutex> l(scenario->m);
  EXPECT_FALSE(scenario->ready) << "a suspended receiver is no longer told";
}

TEST_F(receiver_fixture, AnAssessmentScenarioMeasuresEachJournalAndSendsNothing) {
  for (bool compress : {true, false}) {
    make("", data("Compress", compress ? "True" : "False", "Bool"), fsmon_journal_receiver_c::config_mode_assessment);
    make_receiver();
    ASSERT_TRUE(receiver->has_assessment_report());
    // Spool directory, host and the stamp from stats_timestamp, joined by report_args. The check
    // comes before run, so the report already exists once the receiver is constructed.
    EXPECT_EQ(scenario->report_args, "C:/spool 1 77");
    ASSERT_TRUE(receiver->run());
    receiver->suspend();  // driven here instead
    // 20000 equal characters are sure to shrink, so a compressed size between 0 and 20000 shows
    // that compression took place. Without it the size is reported as 0.
    const std::string content(20000, 'a');
    scenario->queue(map(100, content));
    scenario->queue(map(200, "short"));
    receiver->execute_task();
    receiver->execute_task();
    EXPECT_TRUE(scenario->sent.empty());
    EXPECT_TRUE(spool_files().empty()) << compress;  // neither the map nor its ".tmp_zip"
    ASSERT_EQ(scenario->report.events.size(), 2u);
    EXPECT_EQ(scenario->report.events[0].time, 100u);
    EXPECT_EQ(scenario->report.events[0].bytes, content.size());
    if (compress) {
      EXPECT_GT(scenario->report.events[0].compressed, 0u);
      EXPECT_LT(scenario->report.events[0].compressed, content.size());
    } else {
      EXPECT_EQ(scenario->report.events[0].compressed, 0u);
    }
    EXPECT_EQ(scenario->report.events[1].bytes, 5u);
    EXPECT_FALSE(exists(host("raw/r1.jnl")));
    // Nothing is filed while the receiver lives; closing the report and handing over its path
    // happen in its destructor.
    EXPECT_TRUE(scenario->reports.empty());
    receiver.reset();
    EXPECT_TRUE(scenario->report.closed);
    EXPECT_TRUE(scenario->report.destroyed);
    EXPECT_EQ(scenario->reports, std::vector<std::string>{"C:/spool/report_12.xml"});
    scenario.reset();
  }
}

TEST_F(receiver_fixture, AnAssessedJournalWhoseSourceIsGoneIsRecordedUncompressed) {
  make("", data("Compress", "True", "Bool"), fsmon_journal_receiver_c::config_mode_assessment);
  make_receiver();
  scenario->queue(map(100, "vanished"));
  // Removed after the map was queued, so the map is valid but its source cannot be opened. The
  // size of 8 then comes from the map's entry ("vanished" has 8 letters), and no notification is
  // sent.
  ASSERT_EQ(::unlink(host("raw/r1.jnl").c_str()), 0);
  trace_capture_c trace;
  receiver->execute_task();
  EXPECT_TRUE(trace.holds("Unable to open Content Map source file"));
  ASSERT_EQ(scenario->report.events.size(), 1u);
  EXPECT_EQ(scenario->report.events[0].bytes, 8u);
  EXPECT_EQ(scenario->report.events[0].compressed, 0u);
  EXPECT_TRUE(scenario->notes.empty());
  EXPECT_TRUE(spool_files().empty());
}

TEST_F(receiver_fixture, AnAssessmentReportThatCannotBeClosedIsDeletedNotFiled) {
  make("", "", fsmon_journal_receiver_c::config_mode_assessment);
  put("spool/report_12.xml", "<partial");
  // Set before the receiver is made, as the report is created with it. The partial file put above
  // stands for what a failed close leaves, and it has to be deleted without being filed.
  scenario->report.close_ok = false;
  make_receiver();
  receiver.reset();
  EXPECT_TRUE(scenario->reports.empty());
  EXPECT_FALSE(exists(host("spool/report_12.xml")));
}

TEST_F(receiver_fixture, AnAssessmentReportThatCannotBeOpenedFailsTheRunWithER00110) {
  const std::string reason = message_c("IG00441").text();
  // The first round has a report whose init fails, the second has no report object at all. Both
  // must end alike: run returns false, ER00110 carries the text of IG00441, and the receiver stays
  // off the pool.
  for (bool without_report : {false, true}) {
    make("", "", fsmon_journal_receiver_c::config_mode_assessment);
    scenario->with_report = !without_report;  // the program has none
    scenario->report.init_ok = false;
    make_receiver();
    EXPECT_FALSE(receiver->run());
    EXPECT_EQ(scenario->notes, std::vector<std::string>{"ER00110 [" + reason + "]"});
    EXPECT_FALSE(fsmon_journal_receiver_c::pool()->is_executor_inserted(receiver.get()));
    EXPECT_FALSE(receiver->has_assessment_report());
    receiver.reset();
    // A report that was never opened must not be filed when the receiver is destroyed.
    EXPECT_TRUE(scenario->reports.empty());
    scenario.reset();
  }
}

}  // namespace

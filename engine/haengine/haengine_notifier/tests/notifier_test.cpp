// The notifier's registry and workers: where a message is filed, which passes run
// which policies, removal while a worker holds an entry, settings applied again,
// the queue's limit, the keeper's calls and the listing queries.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "notif_fixture.h"
#include "haengine_notifier/notifier.h"
#include "trace_capture_scope.h"
#include "transport/z_message.h"
#include "utl/message.h"
#include "wait_for.h"

namespace {

using notif_test::host_s;

// Holds one notifier with live workers, plus the configurations registered in it. Most results
// appear on a worker thread, so the tests wait for files or counters instead of reading them
// straight after a call.
class notifier_test : public notif_test::fixture {
 protected:
  // A notifier whose workers wake only when signalled, unless a test wants an interval.
  void start(int interval_s = 3600) { n = std::make_unique<notifier_c>(interval_s, 10); }
  // Resetting the notifier first ends its workers while the configurations and the host root they
  // work on are still there.
  void TearDown() override {
    n.reset();
    notif_test::fixture::TearDown();
  }
  // Calling it again with the same id and host registers the scenario again. A failed ASSERT
  // leaves only this helper, so the test body would run on after it.
  void add(const host_s& master, uint32_t id = 12, uint64_t host = 1) {
    confs.push_back(notif_test::conf(master, id));
    ASSERT_TRUE(n->add_scenario(*confs.back(), host));
  }
  // A directory of its own for each stub script keeps one script's "calls" file apart from the
  // other's.
  std::string dir(const std::string& name) {
    const std::string d = root() + "/" + name;
    plat::make_dirs(d);
    return d;
  }
  // The stub script writes one line per argument, so this counts arguments over all runs, not
  // runs.
  static size_t lines(const std::string& path) {
    const std::string t = notif_test::read_file(path);
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }
  static uint64_t seq(z_data_c& d) {
    unsigned long long v = 0;
    d.get_generic_value("SequentialId", v);
    return v;
  }
  std::unique_ptr<notifier_c> n;
  std::vector<std::unique_ptr<scenario_conf_c>> confs;
};

// An entry is found by scenario and host together: scenario 12 is registered here once as host 1
// and once as host 2, which gives two separate queues.
TEST_F(notifier_test, MessagesReachOnlyTheEntryOfTheirScenarioAndHost) {
  start();
  add(host_s{.index = 1, .kids = {host_s{.index = 2}}}, 12, 1);
  add(host_s{.index = 1, .kids = {host_s{.index = 2}}}, 12, 2);
  {
    trace_capture_c trace;
    // Scenario 99 was never added, so the message is dropped and the trace line is the sign of it.
    n->notify(99, 1, message_c("ER00002"));
    EXPECT_TRUE(trace.holds("Scenario with id 99 not found")) << trace.text();
  }
  n->notify(12, 2, message_c("ER00002"));
  n->notify(12, 2, message_c("ER00002"));
  n->notify(12, 1, message_c("ER00002"));
  // The recipient decides over the host index.
  auto m = std::make_unique<notif_message_c>(1, 12, 2, "ER00002", 'E', "for host 1", 0);
  m->set_recipient(1);
  n->_notify(std::move(m), false, 0);
  // Host 1's entry has its own message and the one redirected by the recipient; host 2's has the
  // two sent to it. The listing below, asked for scenario 12 alone, joins both: 2 + 2 = 4.
  EXPECT_EQ(n->find_entry(12, 1)->queued(), 2u);
  EXPECT_EQ(n->find_entry(12, 2)->queued(), 2u);
  std::vector<std::unique_ptr<z_data_c>> list;
  int64_t oldest = -1;
  n->message_list(12, 0, &oldest, list);
  ASSERT_EQ(list.size(), 4u);
  unsigned long long host = 0;
  ASSERT_TRUE(list[1]->get_generic_value("HostIndex", host));
  EXPECT_EQ(host, 2u);  // filed with host 1's entry, its own index kept

  // Scenario -1: the system-wide entry, on host 1, behind the "ES00001" text.
  n->notify(-1, 7, message_c("ER00002"));
  // Emptied first, so that the size below counts this query's result alone.
  list.clear();
  n->message_list(-1, 0, &oldest, list);
  ASSERT_EQ(list.size(), 1u);
  utl_stream_c text;
  list[0]->get_generic_value("Message", text);
  // rfind from position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(std::string(text.c_str()).rfind("System-wide event: ", 0), 0u) << text.c_str();
  ASSERT_TRUE(list[0]->get_generic_value("HostIndex", host));
  // The caller named host 7, yet the message is listed under host 1.
  EXPECT_EQ(host, 1u);
}

// With the default interval of 3600 seconds no interval pass falls inside the first part, so
// process_now is the only thing there that can flush.
TEST_F(notifier_test, ScriptsRunOnlyInFlushingPasses) {
  start();
  const std::string a = dir("a"), b = dir("b");
  add(host_s{.index = 1, .script = notif_test::stub_script(a)}, 12);
  add(host_s{.index = 1, .script = notif_test::stub_script(b)}, 13);
  for (int i = 0; i < 3; ++i) n->notify(12, 1, message_c("IR00584"));
  n->notify(13, 1, message_c("IR00584"));
  // Signals run passes without scripts; the one process_now names flushes 13 alone,
  // in a pass that also took 12.
  n->process_now(13);
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(b + "/calls"); }));
  // Waiting for 13's script first gives this check its weight: the pass has run by then, and 12's
  // three messages still started nothing.
  EXPECT_FALSE(std::filesystem::exists(a + "/calls"));
  n->notify(13, 1, message_c("IR00584"));
  n->process_now(13);
  // Without extra arguments a run records two lines, the argument file and "--", so four lines
  // mean that the second run is complete.
  ASSERT_TRUE(ha_test::wait_for([&] { return lines(b + "/calls") == 4; }));
  EXPECT_FALSE(std::filesystem::exists(a + "/calls"));

  // A quiet interval flushes every entry.
  n.reset();
  // One second without a signal is now enough for a flushing pass; process_now is not called again
  // in this test.
  start(1);
  add(host_s{.index = 1, .script = notif_test::stub_script(a)}, 12);
  n->notify(12, 1, message_c("IR00584"));
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(a + "/calls"); }));

  // So does an interval that is never quiet: messages filed faster than the
  // interval do not put the flushing pass off for ever.
  n.reset();
  start(2);
  add(host_s{.index = 1, .script = notif_test::stub_script(b)}, 13);
  // The file left by the first part would end the loop below at once and prove nothing.
  std::filesystem::remove(b + "/calls");
  bool ran = false;
  // Up to 80 messages 100 ms apart cover about eight seconds, several times the interval of two,
  // while no gap between messages comes near that interval.
  for (int i = 0; i < 80 && !ran; ++i) {
    n->notify(13, 1, message_c("IR00584"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ran = std::filesystem::exists(b + "/calls");
  }
  EXPECT_TRUE(ran);
}

// The worker must keep a report it could not save and try it again by itself, so the interval is
// one second and the report is handed over only once.
TEST_F(notifier_test, AFailingReportIsRetriedEveryIntervalUntilSaved) {
  start(1);
  add(host_s{.index = 1, .reports = true, .store = true, .delegate_reports = false}, 12);
  // A file where the save tree should begin: the save fails.
  std::ofstream(root() + "/reports") << "in the way";
  std::ofstream(root() + "/report_1.xml") << "<zk_report/>";
  n->handle_report(12, 1, root() + "/report_1.xml", 2, nullptr);
  notif_scenario_c* e = n->find_entry(12, 1);
  // Waiting for the failure proves that a pass really tried. Removing the obstacle earlier could
  // let the first attempt succeed, and no retry would be tested.
  ASSERT_TRUE(ha_test::wait_for([&] { return !e->report_succeeded(notify_policy_base_c::save); }));
  // The obstacle is still in place, so the count cannot fall to zero before this line.
  EXPECT_EQ(e->reports_queued(), 1u);
  std::filesystem::remove(root() + "/reports");
  // No new report signals the worker: the retry of the interval saves it.
  ASSERT_TRUE(ha_test::wait_for([&] { return e->reports_queued() == 0; }));
  EXPECT_TRUE(e->report_succeeded(notify_policy_base_c::save));
  EXPECT_TRUE(std::filesystem::exists(root() + "/reports/S12(12)/Synchronization/h1"));
  // Saving moves the report: once it is in the tree, the file handed in is gone.
  EXPECT_FALSE(std::filesystem::exists(root() + "/report_1.xml"));
}

// The entry must outlive a pass that is using it. The gated script holds the worker inside the
// entry for as long as the test wants.
TEST_F(notifier_test, RemovalWaitsUntilTheWorkerHasMovedOn) {
  // With -1 the pass waits for the script without limit; with a bound the worker could leave the
  // entry before the gate opens.
  engine_cfg("NotifyScriptExecDelay = -1\n");
  start();
  const std::string a = dir("a");
  add(host_s{.index = 1, .script = notif_test::stub_script(a, true)}, 12);
  n->notify(12, 1, message_c("IR00584"));
  n->process_now(12);
  // Only from here on is the worker known to be inside the entry. A removal started sooner could
  // win the race and have nothing to wait for.
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(a + "/started"); }));
  std::atomic<bool> removed{false}, ended_first{false};
  // The removal blocks, so it needs its own thread: this one has to open the gate. Whether the
  // script had ended is read directly after the removal returns, before anything else can change
  // the answer.
  std::thread removal([&] {
    n->remove_scenario(12);
    ended_first = std::filesystem::exists(a + "/ended");
    removed = true;
  });
  // Without the gate the script cannot end, so the removal cannot have returned. A slow thread
  // would pass this check too; ended_first is what proves the order.
  EXPECT_FALSE(removed.load());
  std::ofstream(a + "/gate");
  removal.join();
  EXPECT_TRUE(ended_first.load());
  EXPECT_EQ(n->find_entry(12, 1), nullptr);
  EXPECT_NE(n->find_entry(notifier_c::system_wide_id, 1), nullptr);
}

// Registering a known scenario updates its entry in place: the entry pointer stays valid, and a
// policy whose settings did not change is not made again.
TEST_F(notifier_test, RegisteringAgainAppliesOnlyChangedSettings) {
  start();
  const std::string a = notif_test::stub_script(dir("a")), b = notif_test::stub_script(dir("b"));
  add(host_s{.index = 1, .syslog = true, .script = a}, 12);
  notif_scenario_c* e = n->find_entry(12, 1);
  notify_policy_base_c* script = e->policy(false, notify_policy_base_c::script);
  notify_policy_base_c* syslog = e->policy(false, notify_policy_base_c::syslog);
  ASSERT_TRUE(script && syslog);
  // Each policy adds the bit 1 << type, here 2 + 4 + 8 = 14. Switching syslog off at the end takes
  // out 4 and leaves 10.
  EXPECT_EQ(e->notif_mask(), 2u | 4u | 8u);
  add(host_s{.index = 1, .syslog = true, .script = a}, 12);
  EXPECT_EQ(n->find_entry(12, 1), e);
  EXPECT_EQ(e->policy(false, notify_policy_base_c::script), script);
  EXPECT_EQ(e->policy(false, notify_policy_base_c::syslog), syslog);
  add(host_s{.index = 1, .syslog = true, .script = b}, 12);
  // The pointer is not compared with the earlier one, because a new policy may be allocated at the
  // address of the old. The script path tells them apart.
  EXPECT_NE(e->policy(false, notify_policy_base_c::script), nullptr);
  EXPECT_EQ(static_cast<script_notifier_c*>(e->policy(false, notify_policy_base_c::script))->script_path(), b);
  add(host_s{.index = 1, .syslog = false, .script = b}, 12);
  EXPECT_EQ(e->policy(false, notify_policy_base_c::syslog), nullptr);
  EXPECT_EQ(e->notif_mask(), 2u | 8u);
  // Four registrations of scenario 12 still make one entry.
  EXPECT_EQ(n->entry_count(), 2u);  // and the system-wide one
}

// Five messages meet a limit of 3 and three are left. A configured 0 does not mean an empty queue:
// the limit becomes 1024 and all five stay.
TEST_F(notifier_test, TheQueueLimitComesFromTheEngineConfiguration) {
  const struct {
    const char* value;
    size_t left;
  } cases[] = {{"3", 3}, {"0", 5}};
  for (const auto& c : cases) {
    engine_cfg(std::string("MaxMessagesToKeep = ") + c.value + "\n");
    // Options and entry are new for each case, so the limit of 3 cannot carry over into the second
    // one.
    notifier_options_s options;
    notif_scenario_c e(options);
    auto conf = notif_test::conf(host_s{.index = 1});
    ASSERT_TRUE(e.init(*conf, 1));
    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<notif_message_base_c> m = std::make_unique<notif_message_c>(i, 12, 1, "IR00584", 'I', "", i);
      ASSERT_TRUE(e.add_notification(m, false));
    }
    e.notify(false);
    EXPECT_EQ(e.queued(), c.left) << c.value;
    EXPECT_EQ(options.limit.load(), c.left == 3 ? 3u : 1024u);
  }
}

// Records each call as text, "1:41" being group 41 and a leading 0 a scenario, and answers loads
// from a prepared list.
class keeper_double_c : public notif_keeper_i {
 public:
  void set_limit(uint32_t max) override { limits.push_back(max); }
  // The same lines come back whatever id is asked for, so leaving out those of another group is up
  // to the entry.
  std::vector<std::string> load(bool group, uint32_t id) override {
    loads.push_back(std::to_string(group) + ":" + std::to_string(id));
    return stored_lines;
  }
  void store(bool group, uint32_t id, const std::string& line) override {
    stores.push_back(std::to_string(group) + ":" + std::to_string(id) + ":" + line);
  }
  void forget(bool group, uint32_t id) override { forgets.push_back(std::to_string(group) + ":" + std::to_string(id)); }
  // Numbering goes on after this value: the first message filed with this keeper gets 101.
  uint64_t last_id() override { return 100; }
  void started(int value) override { start_calls.push_back(value); }
  std::vector<uint32_t> limits;
  std::vector<std::string> loads, stores, forgets, stored_lines;
  std::vector<int> start_calls;
};

TEST_F(notifier_test, TheKeeperSeesLoadsStoresAndForgets) {
  start();
  keeper_double_c keeper;
  keeper.stored_lines = {"0,1,41,0,7,4294967294,0,5,I,IR00584,,x,kept before\r\n",
                         "0,1,42,0,8,4294967294,0,5,I,IR00584,,x,another group's\r\n"};
  // The keeper has to be in place before the group is added, since adding is what loads the kept
  // lines.
  n->configure(true, true, &keeper);
  EXPECT_EQ(keeper.start_calls, std::vector<int>{1});
  // The scenario id is 0 here; the entry is registered under the GroupID, 41.
  confs.push_back(notif_test::conf(host_s{.index = 1}, 0, "<data label=\"GroupID\" val=\"41\" type=\"Number\"/>"));
  ASSERT_TRUE(n->add_group(*confs.back()));
  EXPECT_EQ(keeper.loads, std::vector<std::string>{"1:41"});
  // back() on an empty vector is undefined, hence the ASSERT before it.
  ASSERT_FALSE(keeper.limits.empty());
  EXPECT_EQ(keeper.limits.back(), 1024u);
  notif_scenario_c* g = n->find_entry(41, notif_group_host_index);
  ASSERT_NE(g, nullptr);
  // Two lines were loaded and one is kept: the line naming group 42 is refused.
  EXPECT_EQ(g->kept(), 1u);
  EXPECT_EQ(n->get_first_kept_id(41), 7);
  // A group entry has no policy here: a group message goes straight to the kept list and the keeper.
  n->notify_group(41, message_c("IR00584"));
  EXPECT_EQ(g->kept(), 2u);
  ASSERT_EQ(keeper.stores.size(), 1u);
  // The stored line carries the group, 41, in its third field and the new message's number, 101,
  // in its fifth.
  EXPECT_EQ(keeper.stores[0].rfind("1:41:0,1,41,4294967295,101,", 0), 0u) << keeper.stores[0];
  n->remove_group(41);
  EXPECT_EQ(keeper.forgets, std::vector<std::string>{"1:41"});
  // The keeper is a local of this test while the notifier lives until TearDown, so it is detached
  // before it goes out of scope.
  n->configure(false, false, nullptr);
}

TEST_F(notifier_test, ListingAndPagingOverTwoEntriesWhoseIdsInterleave) {
  start();
  n->configure(false, true, nullptr);
  add(host_s{.index = 1}, 12);
  add(host_s{.index = 1}, 13);
  // Numbers are given across entries: 12 gets 1, 3 and 5, and 13 gets 2 and 4.
  for (int32_t id : {12, 13, 12, 13, 12}) n->notify(id, 1, message_c("IR00584"));
  const notifier_c::selector_f both = [](uint32_t id) { return id == 12 || id == 13; };
  uint32_t page = 3;
  uint64_t newest = 0, total = 0, latest = 0;
  std::vector<std::unique_ptr<z_data_c>> out;
  // Of 5, 4, 3, 2, 1, newest first, the call with 2 and 3 passes over 5 and 4 and returns the
  // other three; page goes from 3 to 0. The newest id and the total still cover all five.
  n->message_paging_list(both, 2, &page, &newest, &total, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(seq(*out[0]), 3u);
  EXPECT_EQ(seq(*out[1]), 2u);
  EXPECT_EQ(seq(*out[2]), 1u);
  EXPECT_EQ(page, 0u);
  EXPECT_EQ(newest, 5u);
  EXPECT_EQ(total, 5u);
  n->message_latest_id(both, &latest);
  EXPECT_EQ(latest, 5u);
  EXPECT_EQ(n->get_first_kept_id(12), 1);
  out.clear();
  int64_t oldest = -1;
  // Starting at 3 includes 3 itself and lists oldest first. The oldest id comes back as 1,
  // although message 1 is not in the list.
  n->message_list(12, 3, &oldest, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(seq(*out[0]), 3u);
  EXPECT_EQ(seq(*out[1]), 5u);
  EXPECT_EQ(oldest, 1);
  out.clear();
  // Entry 13 holds 2 and 4, and passing 2 returns 4 alone, while message_list above included the
  // id it was given.
  n->at_message_list(13, 2, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(seq(*out[0]), 4u);
  n->configure(false, false, nullptr);
}

}  // namespace

// The script, event-log and save policies against a real host root: what the
// script receives, what the event log holds, where a report is saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

#include "notif_fixture.h"
#include "haengine_notifier/notify_policy.h"
#include "wait_for.h"

namespace {

using notif_test::host_s;

// Drives one policy directly, without a notifier or worker: a test fills the queue, calls notify
// for each pass and reads the bits that the policy set on the messages.
class notify_policy_test : public notif_test::fixture {
 protected:
  // Appends to what is already queued, so a test that wants only new messages clears the queue
  // first. The messages are for scenario 12 and host 2, one second apart.
  void queue_messages(int n) {
    for (int i = 0; i < n; ++i)
      queue.items.push_back(std::make_unique<notif_message_c>(1551949500 + i, 12, 2, "ER00002", 'E',
                                                              "message " + std::to_string(i), 0));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The type must be
  // one that the creator builds.
  std::unique_ptr<notify_policy_base_c> made(int32_t type, const host_s& h, uint64_t host_index, bool report,
                                             const std::string& extra = "") {
    // Kept in the fixture, the configuration outlives the policy, which is a local of the test. A
    // further call replaces it.
    _conf = notif_test::conf(h, 12, extra);
    std::unique_ptr<notify_policy_base_c> p(policy_creator_c::create(type));
    EXPECT_TRUE(p && p->init(12, *_conf, host_index, report));
    return p;
  }
  // One element per argument line that the stub script wrote, over all runs since the file was
  // last removed.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(notif_test::read_file(root() + "/calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Draining empties the policy's list, so each call counts only what came since the last one,
  // while returned_ids goes on growing over all calls.
  size_t notices(notify_policy_base_c& p) {
    notif_notice_list_t n;
    p.drain_returned(n);
    for (auto& m : n) returned_ids.push_back(m->id());
    return n.size();
  }
  notif_queue_s queue;
  std::vector<std::string> returned_ids;

 private:
  std::unique_ptr<scenario_conf_c> _conf;
};

TEST_F(notify_policy_test, CreatorMakesEachBuiltTypeAndNothingElse) {
  // The values just outside the range 0 to 4 give a null pointer, not a default policy.
  for (int32_t type : {-1, 5}) EXPECT_EQ(policy_creator_c::create(type), nullptr) << type;
  for (int32_t type = 0; type <= 4; ++type) {
    std::unique_ptr<notify_policy_base_c> p(policy_creator_c::create(type));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type(), type);
    // The bit marks a message as handled by this policy, so it must be unique: types 0 to 4 give
    // 1, 2, 4, 8 and 16.
    EXPECT_EQ(p->bit(), 1u << type);
  }
}

TEST_F(notify_policy_test, PendingMessagesGoToTheScriptInOneArgumentFile) {
  host_s h{.index = 1, .kids = {host_s{.index = 2, .script = notif_test::stub_script(root()), .args = "one   two"}}};
  // Made as host 2, the policy takes the script and its arguments from the child host; the master
  // has none.
  auto p = made(notify_policy_base_c::script, h, 2, false);
  queue_messages(3);
  ASSERT_TRUE(p->notify(queue));
  const std::vector<std::string> argv = calls();
  // The argument file, "one", "two" and "--": the run of spaces in the setting adds no empty
  // argument.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[0].rfind(root() + "/notifier_spool/", 0), 0u) << argv[0];
  EXPECT_EQ(argv[1], "one");
  EXPECT_EQ(argv[2], "two");
  EXPECT_EQ(argv[3], "--");
  // The file passed to the script is deleted after the run, as checked below, so its content is
  // read from the copy in the root.
  const std::string file = notif_test::read_file(root() + "/argfile");
  size_t blocks = 0;
  // Each block opens with a newline before "Scenario ID", the first one included, so counting that
  // pair counts messages. Going on from at + 1 keeps a hit from being found twice.
  for (size_t at = file.find("\nScenario ID"); at != std::string::npos; at = file.find("\nScenario ID", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 3u) << file;
  EXPECT_EQ(file[0], '\n');
  EXPECT_FALSE(std::filesystem::exists(argv[0]));
  for (auto& m : queue.items) EXPECT_EQ(m->processed_policies(), p->bit());
  // Nothing left to deliver: no run.
  ASSERT_TRUE(p->notify(queue));
  // A second run would have added its own lines to these four.
  EXPECT_EQ(calls().size(), 4u);
}

// A setting that contains a path separator is not used for the name at all: the part before
// "_notification_" is then empty.
TEST_F(notify_policy_test, TheArgumentFileIsNamedAfterTheApplicationTypeInsideTheSpool) {
  const struct {
    const char* setting;
    const char* prefix;  // of the file's name
  } cases[] = {{"FileServer", "FileServer_notification_"},
               {"../../escaped", "_notification_"},
               {"a/b", "_notification_"}};
  for (const auto& c : cases) {
    // Without this, argv[0] would still be the file name of the case before.
    std::filesystem::remove(root() + "/calls");
    host_s h{.index = 1, .script = notif_test::stub_script(root())};
    auto p = made(notify_policy_base_c::script, h, 1, false,
                  std::string("<data label=\"Application\" val=\"") + c.setting + "\" type=\"Application\"/>");
    queue.items.clear();
    queue_messages(1);
    ASSERT_TRUE(p->notify(queue)) << c.setting;
    const std::vector<std::string> argv = calls();
    ASSERT_FALSE(argv.empty()) << c.setting;
    EXPECT_EQ(argv[0].rfind(root() + "/notifier_spool/" + c.prefix, 0), 0u) << argv[0];
    // The prefix check alone would accept a further directory after the prefix; this one requires
    // the file to lie directly in the spool.
    EXPECT_EQ(std::filesystem::path(argv[0]).parent_path(), root() + "/notifier_spool") << argv[0];
  }
}

TEST_F(notify_policy_test, AReportRunsTheScriptWithItsPathAndTypeName) {
  host_s h{.index = 1, .reports = true, .report_script = notif_test::stub_script(root())};
  auto p = made(notify_policy_base_c::script, h, 1, true);
  queue.items.push_back(std::make_unique<report_message_c>(5, 12, 1, root() + "/report 1.xml", 2));
  ASSERT_TRUE(p->notify(queue));
  // The space in the path does not split it. A report needs no argument file: its own path comes
  // first, then the name for type 2.
  EXPECT_EQ(calls(), (std::vector<std::string>{root() + "/report 1.xml", "Synchronization", "--"}));
  EXPECT_EQ(queue.items.front()->processed_policies(), p->bit());
}

TEST_F(notify_policy_test, AReportWhoseScriptCannotStartIsTriedFiveTimesThenGivenUp) {
  const std::string path = root() + "/not_executable.sh";
  std::ofstream(path) << "#!/bin/sh\n";
  // The file exists but may not be executed, so the start itself fails. That differs from a
  // missing script, where the pass returns false.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  host_s h{.index = 1, .reports = true, .report_script = path};
  auto p = made(notify_policy_base_c::script, h, 1, true);
  queue.items.push_back(std::make_unique<report_message_c>(5, 12, 1, root() + "/report 1.xml", 2));
  // During these passes the report stays unmarked, which is what makes the next pass try it again.
  for (uint32_t pass = 1; pass <= script_notifier_c::max_attempts; ++pass) {
    EXPECT_TRUE(p->notify(queue)) << pass;
    EXPECT_EQ(queue.items.front()->processed_policies(), 0u) << pass;
  }
  EXPECT_TRUE(p->notify(queue));
  // The pass after the last attempt sets the bit although the script never ran, so the report no
  // longer waits for this policy.
  EXPECT_EQ(queue.items.front()->processed_policies(), p->bit());
  // The script keeps its own count: a report that mail or forwarding gave up on still runs it.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  queue.items.clear();
  auto given_up = std::make_unique<report_message_c>(5, 12, 1, root() + "/report 2.xml", 2);
  // Uses up the count kept in the message itself. If the script policy looked at that count, it
  // would give up here without running.
  for (uint32_t i = 0; i < delegate_notifier_c::max_attempts; ++i) given_up->add_delivery_attempt();
  queue.items.push_back(std::move(given_up));
  EXPECT_TRUE(p->notify(queue));
  EXPECT_EQ(queue.items.front()->processed_policies(), p->bit());
  // The script's run leaves the message's own count as it was.
  EXPECT_EQ(queue.items.front()->delivery_attempts(), delegate_notifier_c::max_attempts);
}

// A pass without the script fails and keeps the message, but files a notice only at passes 1 and
// 32, so a missing script does not flood the list.
TEST_F(notify_policy_test, AMissingScriptComplainsAtTheFirstAndEveryThirtySecondPass) {
  const std::string path = root() + "/later.sh";
  host_s h{.index = 1, .script = path};
  auto p = made(notify_policy_base_c::script, h, 1, false);
  queue_messages(1);
  EXPECT_FALSE(p->notify(queue));
  EXPECT_EQ(notices(*p), 1u);
  // These thirty passes, 2 to 31, fail without a word; the call after the next check is the
  // thirty-second.
  for (int pass = 2; pass <= 31; ++pass) EXPECT_FALSE(p->notify(queue)) << pass;
  EXPECT_EQ(notices(*p), 0u);
  EXPECT_FALSE(p->notify(queue));
  EXPECT_EQ(notices(*p), 1u);
  EXPECT_EQ(returned_ids, (std::vector<std::string>{"ER00569", "ER00569"}));
  // Still unmarked after 32 failed passes, so the message is delivered as soon as the script turns
  // up.
  EXPECT_EQ(queue.items.front()->processed_policies(), 0u);
  // The stub appears at the configured path, and the same policy finds it without being
  // initialised again.
  std::filesystem::rename(notif_test::stub_script(root()), path);
  EXPECT_TRUE(p->notify(queue));
  EXPECT_EQ(notices(*p), 0u);
  EXPECT_EQ(queue.items.front()->processed_policies(), p->bit());
}

TEST_F(notify_policy_test, TheExecDelayDecidesWhetherThePassWaitsForTheScript) {
  // The gated stub leaves "started", waits until "gate" exists and then leaves "ended".
  host_s h{.index = 1, .script = notif_test::stub_script(root(), true)};
  // Without limit: the pass ends only after the script has.
  engine_cfg("NotifyScriptExecDelay = -1\n");
  auto p = made(notify_policy_base_c::script, h, 1, false);
  queue_messages(1);
  std::atomic<bool> done{false}, ended_first{false};
  // An unlimited pass blocks until the gate opens, so it runs on a thread of its own while this
  // one opens it.
  std::thread pass([&] {
    p->notify(queue);
    // Read before anything else after the pass returns, since later the script would have ended in
    // any case.
    ended_first = std::filesystem::exists(root() + "/ended");
    done = true;
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(root() + "/started"); }));
  EXPECT_FALSE(done.load());
  std::ofstream(root() + "/gate");
  pass.join();
  // Read after join, when the thread has certainly stored its answer.
  EXPECT_TRUE(ended_first.load());

  // A bound of one second: the pass goes on while the script still waits.
  std::filesystem::remove(root() + "/gate");
  // The marks of the first run would satisfy the waits below before the second script had done
  // anything.
  std::filesystem::remove(root() + "/started");
  std::filesystem::remove(root() + "/ended");
  // The policy is not made again, so the new delay has to be picked up by the pass itself.
  engine_cfg("NotifyScriptExecDelay = 1\n");
  // The first message is already marked, so only this one is delivered.
  queue_messages(1);
  // A script still running when the bound is reached is no failed delivery.
  EXPECT_TRUE(p->notify(queue));
  // The pass may end before a loaded machine has started the script at all.
  EXPECT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(root() + "/started"); }));
  EXPECT_FALSE(std::filesystem::exists(root() + "/ended"));
  std::ofstream(root() + "/gate");
  // Lets the script finish before the fixture is torn down, so that it does not run on in a root
  // that is going away.
  ASSERT_TRUE(ha_test::wait_for([&] { return std::filesystem::exists(root() + "/ended"); }));
}

TEST_F(notify_policy_test, EventLogGetsOneEntryPerMessageOfItsSeverityKind) {
  host_s h{.index = 1, .syslog = true};
  auto p = made(notify_policy_base_c::syslog, h, 1, false);
  const struct {
    const char* id;
    uint16_t type;
  } cases[] = {{"ER00002", 1}, {"CR01487", 1}, {"WR00108", 2}, {"SR00120", 4}, {"IR00584", 4}};
  for (const auto& c : cases)
    queue.items.push_back(std::make_unique<notif_message_c>(5, 12, 1, c.id, c.id[0], std::string("text ") + c.id, 0));
  // The log cannot be written: nothing is marked, and the next pass tries again.
  plat::make_dirs(root() + "/eventlog/Application.evt");
  EXPECT_FALSE(p->notify(queue));
  for (auto& m : queue.items) EXPECT_EQ(m->processed_policies(), 0u);
  std::filesystem::remove_all(root() + "/eventlog/Application.evt");
  ASSERT_TRUE(p->notify(queue));
  const auto events = notif_test::read_events();
  // An ASSERT, because the loop below uses the same index for the events and the cases.
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, cases[i].type) << cases[i].id;
    EXPECT_NE(events[i].text.find(std::string("Message\t:: text ") + cases[i].id), std::string::npos)
        << events[i].text;
    EXPECT_EQ(queue.items.front()->processed_policies(), p->bit());
  }
  // The category comes from the identifier's section: General and Replicator differ.
  EXPECT_EQ(events[0].category, events[2].category);
  ASSERT_TRUE(p->notify(queue));
  // The messages are marked by now, so another pass adds no entries.
  EXPECT_EQ(notif_test::read_events().size(), std::size(cases));
}

// Adds the companion files that the save policy copies next to the reports, and reports that exist
// as real files, since saving moves them.
class save_policy_test : public notify_policy_test {
 protected:
  void SetUp() override {
    notify_policy_test::SetUp();
    plat::make_dirs(root() + "/xml");
    // Each file holds its own name, so a copy can be recognised by its content.
    for (const char* name : save_notifier_c::helper_files) std::ofstream(root() + "/xml/" + name) << name;
  }
  // The queue owns the message: the returned pointer is good only until queue.items is cleared.
  // The host index is 2 for every report, whatever host name is given.
  report_message_c* report(const std::string& name, int32_t type, const std::string& host_name) {
    std::ofstream(root() + "/" + name) << "<zk_report/>";
    auto r = std::make_unique<report_message_c>(stamp, 12, 2, root() + "/" + name, type);
    r->set_host_name(host_name);
    // Taken before the move, which leaves r empty.
    report_message_c* out = r.get();
    queue.items.push_back(std::move(r));
    return out;
  }
  // The time in a saved name is local time, so the expected name is built in the zone of the
  // machine that runs the test.
  static std::string local(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    tm l{};
    localtime_r(&tt, &l);
    char s[32];
    strftime(s, sizeof s, "%Y%m%d%H%M%S", &l);
    return s;
  }
  const int64_t stamp = 1551949500;
};

TEST_F(save_policy_test, ReportsAreSavedByTypeAndHostWithTheirCompanionFiles) {
  engine_cfg("ARReportFormat = HTML\n");
  host_s h{.index = 1, .reports = true, .store = true};
  auto p = made(notify_policy_base_c::save, h, 1, true);
  const std::string saved_root = root() + "/reports/S12(12)";
  EXPECT_EQ(static_cast<save_notifier_c&>(*p).save_root(), saved_root);
  report_message_c* sync = report("report_9.xml", 2, "h2");
  report_message_c* ar = report("ar_report_3.html", 4, "h3");
  // A host name from the wire never climbs out of the tree: this host's own name stands for it.
  report_message_c* hostile = report("report_10.xml", 1, "../../etc");
  ASSERT_TRUE(p->notify(queue));
  // The 2 after the type name is the message's host index, not the type: reports of type 4 and
  // type 1 have it as well.
  const std::string sync_file =
      saved_root + "/Synchronization/h2/Synchronization_2_" + local(stamp) + "_report_9.xml";
  const std::string ar_file =
      saved_root + "/Assured Recovery/h3/Assured Recovery_2_" + local(stamp) + "_ar_report_3.html";
  const std::string hostile_file = saved_root + "/Replication/h1/Replication_2_" + local(stamp) + "_report_10.xml";
  // After saving, the message names the new place, which is what later users of the report will
  // read.
  EXPECT_EQ(sync->file(), sync_file);
  EXPECT_EQ(ar->file(), ar_file);
  EXPECT_EQ(hostile->file(), hostile_file);
  for (const std::string& f : {sync_file, ar_file, hostile_file}) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  for (auto& m : queue.items) EXPECT_EQ(m->processed_policies(), p->bit());
  // The companion files are put into the directory of the host, beside its reports.
  for (const char* name : save_notifier_c::helper_files)
    EXPECT_EQ(notif_test::read_file(saved_root + "/Synchronization/h2/" + name), name);
  // Copied once: a changed source does not replace them.
  std::ofstream(root() + "/xml/report.xsl") << "changed";
  // Ends the life of the three messages above, so their pointers must not be used from here on.
  queue.items.clear();
  report("report_11.xml", 2, "h2");
  ASSERT_TRUE(p->notify(queue));
  EXPECT_EQ(notif_test::read_file(saved_root + "/Synchronization/h2/report.xsl"), "report.xsl");
}

TEST_F(save_policy_test, NamesTooLongForADirectoryEntryDoNotBlockSaving) {
  host_s h{.index = 1, .reports = true, .store = true};
  auto p = made(notify_policy_base_c::save, h, 1, true);
  const std::string saved_root = root() + "/reports/S12(12)";
  // A host name from the wire longer than any directory entry: this host's own name stands for it.
  report_message_c* long_host = report("report_12.xml", 2, std::string(300, 'h'));
  // A report file whose name leaves no room for the saved name's prefix.
  report_message_c* long_file = report(std::string(250, 'r') + ".xml", 2, "h2");
  ASSERT_TRUE(p->notify(queue));
  // 300 characters exceed the 255 that a directory entry can hold, so h1 takes the place of the
  // name in the path.
  EXPECT_EQ(long_host->file(), saved_root + "/Synchronization/h1/Synchronization_2_" + local(stamp) + "_report_12.xml");
  EXPECT_EQ(std::filesystem::path(long_file->file()).parent_path(), saved_root + "/Synchronization/h2");
  // The report's own name has 254 characters and is valid, but "Synchronization_2_", 14 digits and
  // an underscore add 33, which makes 287. The saved name has to be cut.
  EXPECT_LE(std::filesystem::path(long_file->file()).filename().string().size(), 255u);
  for (auto& m : queue.items) {
    EXPECT_EQ(m->processed_policies(), p->bit());
    EXPECT_TRUE(std::filesystem::exists(static_cast<report_message_c&>(*m).file())) << static_cast<report_message_c&>(*m).file();
  }
}

// With 0 days nothing is deleted for its age; with 1 day a file two days old goes. The clean-up
// comes with a pass that saves a report, so each case saves twice.
TEST_F(save_policy_test, RetentionDeletesOldReportsButNotTheCompanionFiles) {
  const struct {
    int days;
    bool old_stays;
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    host_s h{.index = 1, .reports = true, .store = true, .retention_days = c.days};
    auto p = made(notify_policy_base_c::save, h, 1, true);
    queue.items.clear();
    // The first save makes the directory and its companion files, which the old files below need.
    report("first.xml", 2, "h2");
    ASSERT_TRUE(p->notify(queue));
    const std::string dir = static_cast<save_notifier_c&>(*p).save_directory(
        *static_cast<report_message_c*>(queue.items.front().get()));
    const std::string old = dir + "/old_report.xml";
    std::ofstream(old) << "old";
    const utimbuf two_days_ago{time(nullptr) - 2 * 86400, time(nullptr) - 2 * 86400};
    ASSERT_EQ(::utime(old.c_str(), &two_days_ago), 0);
    // Made as old as the report, so only being a companion file can keep it.
    ASSERT_EQ(::utime((dir + "/report.xsl").c_str(), &two_days_ago), 0);
    queue.items.clear();
    report("second.xml", 2, "h2");
    ASSERT_TRUE(p->notify(queue));
    EXPECT_EQ(std::filesystem::exists(old), c.old_stays) << c.days;
    EXPECT_TRUE(std::filesystem::exists(dir + "/report.xsl")) << c.days;
    // The next case starts without the files and times of this one.
    std::filesystem::remove_all(root() + "/reports");
  }
}

TEST_F(save_policy_test, ARecoveryScenarioSavesUnderItsOriginalIdAndAFailedMoveIsNoSuccess) {
  host_s h{.index = 1, .reports = true, .store = true};
  auto p = made(notify_policy_base_c::save, h, 1, true,
                "<data label=\"ConfigMode\" val=\"Recovery\" type=\"ConfigMode\"/>"
                "<data label=\"OriginalID\" val=\"7\" type=\"Number\"/>");
  // OriginalID, 7, replaces the scenario's own id, 12, in the directory name; the name before it
  // stays the same.
  EXPECT_EQ(static_cast<save_notifier_c&>(*p).save_root(), root() + "/reports/S12(7)");
  // The first report's file is gone: the pass is no success, though the second is saved.
  report("gone.xml", 2, "h2");
  // Removed after it was queued, so the policy finds out only when it tries to move the file.
  std::filesystem::remove(root() + "/gone.xml");
  report_message_c* second = report("kept.xml", 2, "h2");
  EXPECT_FALSE(p->notify(queue));
  // Unmarked, so a later pass takes the report up again.
  EXPECT_EQ(queue.items.front()->processed_policies(), 0u);
  // A failure at one report does not stop the pass: those behind it are still saved and marked.
  EXPECT_EQ(second->processed_policies(), p->bit());
}

}  // namespace

/*
 * Drives a replicator_c through suspension: whether a suspend command is accepted, how the parent
 * is asked, and how queued journals are saved to a state file and read back. The tests call the
 * replicator's own steps directly and judge them by return value, by the file on disk and by the
 * notifications filed. SetUp prepares the message texts and the notifier, scenario() then builds a
 * configured replicator, and queue_journals() gives it files worth saving. A restart is played by
 * a second replicator_c with the same scenario and host numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "router_fixture.h"
#include "scenario_conf/conf_env.h"
#include "notification_trace.h"
#include "haengine_notifier/notifier.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "subsystem_doubles.h"
#include "transport/z_command.h"
#include "transport/z_file.h"
#include "utl/message.h"
#include "utl/message_store.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"
#include "test_process.h"

namespace {

// Scenario 12 on replica 2 of 1 -> {2 -> {4, 5}, 3} (host names "h<index>").
class suspend_fixture : public host_root_fixture {
 protected:
  // A failed message load is fatal here: gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    host_root_fixture::SetUp();
    ASSERT_TRUE(message_store_c::load(PROJECT_MESS_TXT));
    notifier_c::init(true, true, nullptr);
    ha_test::register_entries(12, {1, 2, 3, 4, 5});
    z_command_c::init(nullptr);
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
  }
  // The replicators hold raw pointers into confs, so they are detached and destroyed before the
  // configurations, and the notifier ends only after them.
  void TearDown() override {
    for (auto& s : scenarios) s->set_conf(nullptr);
    scenarios.clear();
    confs.clear();
    notifier_c::done();
    host_root_fixture::TearDown();
  }
  // The returned pointer is borrowed and stays valid until TearDown, even when later calls add
  // more scenarios. After a call, confs.back() is the configuration of the newest one. With
  // started false the router is not initialised, which is enough for asking _verify_suspend.
  replicator_c* scenario(uint64_t host, std::string text = router_test::tree(), bool started = true) {
    auto* t = new mixed_vkf_xml_tree_c();
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(t->load_from_text(text.c_str()));
    confs.push_back(std::make_unique<scenario_conf_c>(t));
    confs.back()->_build_host_tree(nullptr);
    scenarios.push_back(std::make_unique<replicator_c>(12, host));
    replicator_c* r = scenarios.back().get();
    rep_router_c::remove_executor(rep_router_c::replicator_pool, r->thread_provider());
    r->set_conf(confs.back().get());
    if (started) {
      EXPECT_TRUE(r->init_router());
    }
    return r;
  }
  // Two journals wait in the replica's queue with file processing off.
  static void queue_journals(replicator_c* r) {
    r->stats.set_state(scenario_stats_c::st_running, false);
    // Processing is switched off before the first file arrives, so that both files are still
    // queued when they are counted.
    r->suspend_file_processing();
    const std::string dir = r->spool_dir();
    for (const char* n : {"a.1", "b.1"}) {
      std::ofstream(dir + "/" + n) << n;
      z_file_c f(zft_journal, (dir + "/" + n).c_str(), 'A', 0);
      r->_on_receive_file(f, 1);
    }
    ASSERT_EQ(r->thread_provider()->queued_files(), 2u);
  }
  // Notifications pile up over a whole test, so callers compare running totals, not the yield of
  // the last call.
  static std::vector<ha_test::filed_notification_s> notes(const std::string& id) {
    std::vector<ha_test::filed_notification_s> out;
    for (auto& n : ha_test::listed())
      if (n.id == id) out.push_back(n);
    return out;
  }
  // Declared before scenarios: members are destroyed in reverse order, so the configurations
  // outlive the replicators that point to them.
  std::vector<std::unique_ptr<scenario_conf_c>> confs;
  std::vector<std::unique_ptr<replicator_c>> scenarios;
};

}  // namespace

// Host 1 is the root of the tree and is refused with its own message, ER00099; refusals on replica
// 2 are filed as ER00439.
TEST_F(suspend_fixture, SuspensionIsRefusedOnTheMasterAndWhileSynchronising) {
  z_command_c suspend(13, 'P', 0);
  EXPECT_FALSE(scenario(1, router_test::tree(), false)->_verify_suspend(suspend, false));
  EXPECT_EQ(notes("ER00099").size(), 1u);

  const struct {
    int sync_state;
    bool automatic;
    bool allowed;
  } cases[] = {{0, false, true}, {5, true, true}, {6, false, true}, {2, true, false}, {4, false, false}};
  // Running total of ER00439. The case with state 2 raises it to 1 and expects the automatic text
  // IG00391; the one with state 4 raises it to 2 and expects IG00191.
  size_t refused = 0;
  for (const auto& c : cases) {
    replicator_c* r = scenario(2, router_test::tree(), false);
    r->stats.set_sync_stats(sync_stats_in(c.sync_state, false));
    EXPECT_EQ(r->_verify_suspend(suspend, c.automatic), c.allowed) << c.sync_state;
    if (c.allowed) continue;
    auto found = notes("ER00439");
    ASSERT_EQ(found.size(), ++refused);
    EXPECT_EQ(found.back().text, ha_test::message_text(found.back().id, {message_c(c.automatic ? "IG00391" : "IG00191").text(), "h2", "h1"}));
  }

  // A replica that recovers the system state is never suspended.
  std::string recovery = router_test::tree();
  const std::string id_item = "<data label=\"ScenarioID\" val=\"12\" type=\"Number\"/>";
  // The new item goes right behind the ScenarioID item, whose text must match the tree's exactly
  // to be found.
  recovery.insert(recovery.find(id_item) + id_item.size(),
                  "<data label=\"SystemStateRecovery\" val=\"True\" type=\"Bool\"/>");
  replicator_c* r = scenario(2, recovery, false);
  // This is the configuration r already points to, so the header changes under the existing
  // replicator.
  confs.back()->set_header(5, confs.back()->product(), confs.back()->application(), false);
  EXPECT_FALSE(r->_verify_suspend(suspend, false));
  EXPECT_EQ(notes("ER00439").size(), refused + 1);
}

// No parent is started for h1, so the request itself is announced first, with the user name
// carried in the command, and its failure is reported after that.
TEST_F(suspend_fixture, ParentThatCannotBeReachedIsReported) {
  replicator_c* r = scenario(2);
  z_command_c suspend(13, 'P', 0);
  suspend.data()->add_generic_value("cmd_user_name_ex", "alice");
  EXPECT_FALSE(r->_suspend_parent_file_sending(suspend));
  auto asked = notes("SR00102");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, ha_test::message_text(asked[0].id, {"alice"}));
  auto failed = notes("ER00097");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text, ha_test::message_text(failed[0].id, {"h2", "SuspendReplica", "h1"}));
}

TEST_F(suspend_fixture, QueuesComeBackFromTheSuspendedState) {
  replicator_c* before = scenario(2);
  queue_journals(before);
  ASSERT_TRUE(before->_save_suspend_state());
  const std::string path = before->_suspend_state_path();
  // The name begins with the scenario number 12 and the host index 2.
  EXPECT_EQ(std::filesystem::path(path).filename(), "12_2.3");
  xml_tree_c saved;
  ASSERT_TRUE(saved.load(path.c_str()));
  EXPECT_STREQ(saved.root()->name(), "SuspendedState");
  // Only the file itself is left in the directory.
  size_t entries = 0;
  // rfind at position 0 is a prefix test that adds 1 per match, so a leftover such as "12_2.3.tmp"
  // would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    entries += e.path().filename().string().rfind("12_2.3", 0) == 0;
  EXPECT_EQ(entries, 1u);

  // The engine restarts: a new scenario object of the same instance.
  replicator_c* after = scenario(2);
  after->stats.set_state(scenario_stats_c::st_suspend, false);
  // No journal was handed to this object, so the two files counted next come from the restore,
  // which also leaves the state file in place.
  ASSERT_TRUE(after->_restore_queues_for_suspend());
  EXPECT_EQ(after->thread_provider()->queued_files(), 2u);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(suspend_fixture, UnusableSuspendedStateIsNotRestored) {
  replicator_c* r = scenario(2);
  const std::string path = r->_suspend_state_path();
  EXPECT_FALSE(r->_restore_queues_for_suspend());  // no file
  // In turn: a root name in the wrong case, a document cut short, and text that is no XML. Each
  // overwrites the one before.
  for (const char* text : {"<?xml version=\"1.0\"?>\n<suspendedstate><ReplicatorFiles/></suspendedstate>",
                           "<?xml version=\"1.0\"?>\n<SuspendedState><Replicator", "not xml"}) {
    std::ofstream(path) << text;
    EXPECT_FALSE(r->_restore_queues_for_suspend()) << text;
  }
}

TEST_F(suspend_fixture, FailedSaveKeepsNothingHalfWrittenAndSaysSo) {
  replicator_c* r = scenario(2);
  queue_journals(r);
  const std::string path = r->_suspend_state_path();
  // Creating a child turns the state path itself into a directory that is not empty, so no file
  // can take its place.
  std::filesystem::create_directories(path + "/x");
  EXPECT_FALSE(r->_save_suspend_state());
  auto warned = notes("WR00098");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].text, ha_test::message_text(warned[0].id, {path}));
  size_t strays = 0;
  // The trailing dot in the prefix leaves out the blocking directory "12_2.3" and counts only side
  // files next to it.
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
    strays += e.path().filename().string().rfind("12_2.3.", 0) == 0;
  EXPECT_EQ(strays, 0u);
}

TEST_F(suspend_fixture, ReplicaTasksAndTheJournalExecutorHaveTheirSay) {
  subsystem_doubles_c doubles;
  replicator_c* r = scenario(2);
  z_command_c suspend(13, 'P', 0);
  r->_backup_tasks.reset(doubles.new_backup_tasks(*r, *confs.back(), nullptr));
  doubles.backup_approves = false;
  EXPECT_FALSE(r->_verify_suspend(suspend, false));
  doubles.backup_approves = true;
  EXPECT_TRUE(r->_verify_suspend(suspend, false));

  queue_journals(r);
  r->_journal_executor.reset(
      doubles.new_journal_executor(*r, new_scenario_executor_delegate(*r), *confs.back(), 2, nullptr));
  // An executor that cannot give its state makes the whole save fail, and no state file may
  // appear.
  doubles.executor_state_ok = false;
  EXPECT_FALSE(r->_save_suspend_state());
  EXPECT_FALSE(std::filesystem::exists(r->_suspend_state_path()));
  doubles.executor_state_ok = true;
  ASSERT_TRUE(r->_save_suspend_state());

  // Calls made during the save are dropped, so the order checked below belongs to the restore: the
  // executor is suspended before its state is put back.
  doubles.clear_calls();
  replicator_c* after = scenario(2);
  after->_journal_executor.reset(
      doubles.new_journal_executor(*after, new_scenario_executor_delegate(*after), *confs.back(), 2, nullptr));
  ASSERT_TRUE(after->_restore_queues_for_suspend());
  EXPECT_LT(doubles.first("executor.suspend"), doubles.first("executor.restore_state"));
  doubles.executor_state_ok = false;
  EXPECT_FALSE(after->_restore_queues_for_suspend());
  // These objects were made by doubles, a local that ends with the test, while the replicators
  // live until TearDown; they are released first.
  r->_journal_executor.reset();
  after->_journal_executor.reset();
  r->_backup_tasks.reset();
}

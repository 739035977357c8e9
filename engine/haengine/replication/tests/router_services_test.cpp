/*
 * Starts a router, usually as host 2 with parent 1 and kids 4 and 5, and checks the work it does
 * around plain routing: holding files, sharing spool files, deciding on resends, changing kid
 * modes and moving its directories. Commands the router gives itself are only queued at first;
 * drain() runs them, so a test counts the queue before it and reads `executed` or `on_command`
 * results after it. Tests of the spool, root exclusions and undo journals also compare the
 * router's paths with the configuration in `conf` or with real files under the test's host root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "router_fixture.h"
#include "utl/root_dir.h"
#include "utl/xml_tree.h"

using namespace router_test;

TEST_F(router_fixture, FileProcessingOffHoldsFilesButNotCommands) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  rep_thread_provider_c* provider = router->thread_provider();
  // Set before the journal arrives, so the file is held from the start. A held file does not count
  // as a waiting task, which is why has_waiting_tasks() stays false until the command is sent;
  // after drain() the command has run and `files` is still empty.
  provider->set_file_processing(false);
  const std::string path = router->spool_dir() + "/j.1";
  std::ofstream(path) << "j";
  z_file_c journal(zft_journal, path.c_str(), 'P', 0);
  router->_on_receive_file(journal, 1);
  uint32_t wait = 0;
  EXPECT_FALSE(provider->has_waiting_tasks(&wait));
  z_command_c c(16, 'P', 0);
  router->send_command(c);
  EXPECT_TRUE(provider->has_waiting_tasks(&wait));
  drain();
  EXPECT_EQ(router->executed.size(), 1u);
  EXPECT_TRUE(router->files.empty());

  // The saved queue names files of the spool only, in "File" elements only.
  const std::string saved = router->spool_dir() + "/r.1";
  z_file_c restored(zft_journal, saved.c_str(), 'P', 0);
  // The spool has to know the file before the rows run. The first and last rows then carry the
  // same name and differ only in the element, so the first fails for "Files" alone, and the middle
  // one fails for its name alone.
  router->spool()->add_z_file_to_spool(restored, 1);
  const struct {
    const char* element;
    std::string name;
    bool ok;
  } cases[] = {{"Files", saved, false}, {"File", "/not/in/spool", false}, {"File", saved, true}};
  for (const auto& row : cases) {
    xml_tree_c tree;
    auto* parent = new xml_item_c("ReplicatorFiles");
    tree.add_child(parent, nullptr, true);
    auto* item = new xml_item_c(row.element);
    item->set_attribute("Name", row.name.c_str());
    tree.add_child(item, parent, true);
    EXPECT_EQ(provider->files_from_xml(parent, router->spool()), row.ok) << row.element << " " << row.name;
  }
}

TEST_F(router_fixture, KidFileFromThisHostGoesToEveryKidAsOneCopy) {
  // Gives host 2 a third kid, 6, so that sharing is checked across more than a pair.
  start(scenario(node(1, node(2, node(4, "") + node(5, "") + node(6, ""), true))));
  router->stats.set_state(scenario_stats_c::st_running, false);
  // A kind the kids' senders take (misc files are not sent to kids).
  const std::string path = router->spool_dir() + "/k.22";
  std::ofstream(path) << std::string(1000, 'k');
  ASSERT_TRUE(router->send_file(zft_group_config, path.c_str(), nullptr, 'K', 0));
  // The first kid's entry becomes the reference. Comparing pointers, not names, proves that the
  // kids queue one spool object instead of equal copies.
  z_spool_file_c* shared = nullptr;
  for (uint64_t k : {4, 5, 6}) {
    auto files = router->kid(k)->files();
    ASSERT_EQ(files.size(), 1u) << k;
    if (!shared) shared = files[0];
    EXPECT_EQ(files[0], shared);
  }
  // One holder for each of kids 4, 5 and 6. A higher count would mean that something besides the
  // kids still keeps the compressed file.
  EXPECT_EQ(shared->holders(), 3u);
  EXPECT_EQ(shared->message().compr(), z_file_c::compr_package);
  EXPECT_EQ(router->count_notes("ER00011"), 0u);
  // The uncompressed file had only the kids' holders: it is gone.
  EXPECT_EQ(router->spool()->find_file_by_name(path.c_str()), nullptr);
}

TEST_F(router_fixture, ResendDecisions) {
  start();
  // The answer depends on the route letter, the recipient and where the command came from, all
  // seen from host 2. A 'K' command goes on when host 2 itself is the source but ends here when it
  // came from parent 1. 'R' for 2 has arrived, while 'R' for 3 from kid 4 still has to go on, up
  // through the parent.
  const struct {
    int32_t route;
    uint64_t recipient, source;
    bool resend;
  } cases[] = {{'A', 0, 2, true},  {'A', 0, 1, true},  {'A', 0, 4, true},  {'K', 0, 2, true},
               {'K', 0, 1, false}, {'P', 0, 2, false}, {'R', 2, 1, false}, {'R', 3, 4, true}};
  for (const auto& c : cases) {
    z_command_c command(16, c.route, c.recipient);
    EXPECT_EQ(router->if_need_to_resend(command, c.source), c.resend)
        << static_cast<char>(c.route) << c.recipient << "/" << c.source;
  }
}

TEST_F(router_fixture, SpoolOverItsLimitAsksThisHostToCleanUnconnectedReplicas) {
  start();
  // The callback itself cleans nothing: it leaves one queued command, which runs as type 57 at
  // drain().
  router->spool()->_on_spool_exceeded();
  EXPECT_EQ(router->thread_provider()->queued_commands(), 1u);
  drain();
  EXPECT_EQ(router->executed, (std::vector<int32_t>{57}));
}

TEST_F(router_fixture, KidOperationsReachAllOrOneKid) {
  start();
  // Kid 0 stands for all kids, so both modes become 1; the call with 5 below changes that kid
  // alone and leaves 4 in mode 1.
  router->move_kid_to_sync_mode(0);
  EXPECT_EQ(router->kid(4)->sync_mode(), 1);
  EXPECT_EQ(router->kid(5)->sync_mode(), 1);
  router->move_kid_to_repl_mode(5);
  EXPECT_EQ(router->kid(4)->sync_mode(), 1);
  EXPECT_EQ(router->kid(5)->sync_mode(), 0);
  router->move_kid_to_rcv_answer_of_sync(4, false);
  EXPECT_FALSE(router->is_kid_rcv_answer_sync_with_parent(4));
  EXPECT_TRUE(router->is_kid_rcv_answer_sync_with_parent(5));
  // 99 is no kid of this host, and the query answers true for it, as it does for a kid whose flag
  // was not cleared.
  EXPECT_TRUE(router->is_kid_rcv_answer_sync_with_parent(99));
  router->add_stopped_kid(4);
  EXPECT_TRUE(router->is_kid_stopped(4));
  EXPECT_TRUE(router->kid(4)->is_kid_stopped());

  // Resynchronising a kid clears its stop and has this host run "Synchronize".
  std::vector<std::string> seen;
  // Packs each executed command into "type:HostIndex:" followed by the two flags as digits.
  // "17:4:11" is therefore command 17 for host 4 with both resync and IsSync true, and the
  // one-element vector also shows that nothing else ran.
  router->on_command = [&](z_command_c& c) {
    unsigned long long index = 0;
    bool resync = false, is_sync = false;
    c.data()->get_generic_value("HostIndex", index);
    c.data()->get_generic_value("resync", resync);
    c.data()->get_generic_value("IsSync", is_sync);
    seen.push_back(std::to_string(c.get_type()) + ":" + std::to_string(index) + ":" + std::to_string(resync) +
                   std::to_string(is_sync));
  };
  // The replication statistics count again from the resynchronisation on.
  auto* replication = new base_journal_stats_c(size_t{1});
  // Nonzero counts make the reset visible: after the resynchronisation, entry 0 must equal a
  // default-constructed root_dir_stats_s.
  base_journal_stats_c::root_dir_stats_s counted;
  counted.bytes = 4096;
  counted.creations = 3;
  replication->set_root_dir(0, counted);
  router->stats.set_journal_stats(replication);
  router->resynchronize(4, true, false, false);
  drain();
  EXPECT_EQ(seen, (std::vector<std::string>{"17:4:11"}));
  EXPECT_FALSE(router->is_kid_stopped(4));
  EXPECT_FALSE(router->kid(4)->is_kid_stopped());
  EXPECT_EQ(router->stats.get_journal_stats()->root_dir(0), base_journal_stats_c::root_dir_stats_s{});
}

TEST_F(router_fixture, StreamsAndSynchronisationFolders) {
  cfg_file_c cfg;
  cfg.add_value("NumberofStreams", 3);
  // A router that was never started reports no streams even though the setting is already 3; the
  // started one on host 2 reports 6.
  test_router_c idle(12, 2);
  idle.detach_from_pool();
  EXPECT_EQ(idle.streams_num(), 0u);
  start();
  EXPECT_EQ(router->streams_num(), 6u);

  const std::string base = "C:/sync/";
  ASSERT_FALSE(router->run_id().empty());
  // Without a folder for this run the base comes back unchanged. Once "job" exists under the run's
  // own folder, the result is that folder, with its closing slash.
  EXPECT_EQ(router->sync_item_dir(base, "job"), base);
  plat::make_dirs(host("sync/" + router->run_id()));
  put("sync/" + router->run_id() + "/job", "x");
  EXPECT_EQ(router->sync_item_dir(base, "job"), base + router->run_id() + "/");
}

TEST_F(router_fixture, MovedSpoolInsideARootDirectoryIsExcludedFromIt) {
  // The router appends "/spool/12_2" (scenario 12, host 2) to the base exactly as given, so
  // "C:/data/spool" yields "C:/data/spool/spool/12_2", which lies inside host 2's root "C:/data".
  const struct {
    const char* base;
    bool excluded;
  } cases[] = {{"C:/data/spool", true}, {"C:\\data\\spool", false}, {"C:/elsewhere", false}};
  for (const auto& c : cases) {
    start(scenario(node(1, node(2, node(4, ""), false, root_dir("C:/data")), false, root_dir("C:/m"))));
    ASSERT_TRUE(router->set_spool_directory(c.base));
    EXPECT_EQ(router->spool_dir(), std::string(c.base) + "/spool/12_2");
    root_dir_c* root = conf->get_root_dir(0, 2);
    ASSERT_NE(root, nullptr);
    // Every row asks about the same path under the root. For "C:/elsewhere" it must still be
    // included, which shows that an exclusion is added only when the move calls for one.
    EXPECT_EQ(!root->is_path_included("C:/data/spool/spool/12_2", true, true), c.excluded) << c.base;
    router.reset();
  }
}

// A spool whose new folder cannot be made stays where it was (the files
// received next still find their folder).
TEST_F(router_fixture, ASpoolThatCannotMoveStaysWhereItWas) {
  start();
  const std::string before = router->spool_dir();
  // A regular file at that path keeps the spool folder from being created below it. The later move
  // to "C:/free" shows that a failed move does not prevent the next one.
  put("blocked", "a file where the folder would be");
  EXPECT_FALSE(router->set_spool_directory("C:/blocked"));
  EXPECT_EQ(router->spool_dir(), before);
  EXPECT_TRUE(router->set_spool_directory("C:/free"));
  EXPECT_EQ(router->spool_dir(), "C:/free/spool/12_2");
}

// A new run starts without the undo journals of an earlier one; a suspended
// scenario keeps them, and other hosts' directories are never touched.
TEST_F(router_fixture, ANewRunClearsOnlyItsOwnUndoJournals) {
  start();
  std::string own, other;
  ASSERT_TRUE(conf->get_undo_directory(own, 2));
  ASSERT_TRUE(conf->get_undo_directory(other, 3));
  EXPECT_NE(own.find("/spool_"), std::string::npos);
  EXPECT_EQ(own.substr(own.rfind('/')), "/12_2_undo");
  for (const std::string& d : {own, other}) {
    std::filesystem::create_directories(d);
    std::ofstream(d + "/1_1.ulog") << "x";
  }
  // The state at the time of init_router() decides: suspended keeps the journals, running removes
  // host 2's whole undo directory, not just its files. The suspended pass must come first, since
  // the running one deletes what it checks.
  router->stats.set_state(scenario_stats_c::st_suspend, false);
  ASSERT_TRUE(router->init_router());
  EXPECT_TRUE(std::filesystem::exists(own + "/1_1.ulog"));
  router->stats.set_state(scenario_stats_c::st_running, false);
  ASSERT_TRUE(router->init_router());
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(other + "/1_1.ulog"));
}

/*
 * Checks how routers share thread pools and in what order a router's queue runs commands and
 * files. Work enters through send_command and _on_receive_file, and the outcome is read from the
 * router's recorded files, the command hook and the provider's queue count. Two tests turn the
 * queue themselves with drain-style steps or wait for totals, while the last sets receiving,
 * saving and restarting against each other on separate threads. A router has to be put into the
 * running state first, since a stopped one takes no files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "router_fixture.h"
#include "utl/xml_tree.h"

using namespace router_test;

TEST_F(router_fixture, TwoScenariosStartingAtOnceShareEachPool) {
  thread_pool_c* seen[2][3] = {};
  std::unique_ptr<test_router_c> routers[2];
  std::thread starters[2];
  for (int i = 0; i < 2; ++i)
    starters[i] = std::thread([&, i] {
      routers[i] = std::make_unique<test_router_c>(40 + i, 1);
      for (uint32_t type = 0; type < 3; ++type) seen[i][type] = rep_router_c::_thread_pool_by_type(type, true);
    });
  for (auto& t : starters) t.join();
  for (uint32_t type = 0; type < 3; ++type) {
    EXPECT_NE(seen[0][type], nullptr);
    EXPECT_EQ(seen[0][type], seen[1][type]) << type;
  }
  EXPECT_NE(seen[0][0], seen[0][1]);
  EXPECT_EQ(std::string(seen[0][0]->name()), "ReplicatorThread");
  EXPECT_EQ(std::string(seen[0][2]->name()), "SendFileThread");
  // Types 0 to 2 have a pool; 3 is the first number past them and gives null even on a request
  // like those above.
  EXPECT_EQ(rep_router_c::_thread_pool_by_type(3, true), nullptr);
  EXPECT_FALSE(rep_router_c::remove_executor(7, nullptr));
}

TEST_F(router_fixture, CommandsRunOneAtATimeInOrderBeforeFiles) {
  start(tree(), 2, false);
  router->stats.set_state(scenario_stats_c::st_running, false);
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> running{0}, most{0};
  std::vector<uint64_t> order;
  router->on_command = [&](z_command_c& c) {
    // The vector has no lock of its own: it relies on the very rule under test, that no two
    // commands run together.
    order.push_back(c.id());
    // Counted before the wait below, so a command starting while command 1 is held would see 2 and
    // raise the maximum.
    const int now = ++running;
    most = std::max(most.load(), now);
    if (c.id() == 1) {
      std::unique_lock<std::mutex> l(gate_m);
      gate_cv.wait(l, [&] { return open; });
    }
    --running;
  };
  auto queue = [&](uint64_t id) {
    z_command_c c(16, 'P', 0);
    c.set_id(id);
    router->send_command(c);
  };
  queue(1);  // holds the queue until the rest is in
  const std::string path = router->spool_dir() + "/j.1";
  std::ofstream(path) << "j";
  z_file_c journal(zft_journal, path.c_str(), 'P', 0);
  router->_on_receive_file(journal, 1);
  for (uint64_t id = 2; id <= 6; ++id) queue(id);
  {
    // The flag changes under the mutex the waiter checks it with, so the wake-up cannot fall
    // between its check and its sleep.
    std::lock_guard<std::mutex> l(gate_m);
    open = true;
  }
  gate_cv.notify_all();
  router->wait_for(6, 1);
  std::lock_guard<std::mutex> l(router->m);
  EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(router->files, (std::vector<int32_t>{zft_journal}));
  EXPECT_EQ(most.load(), 1);
}

TEST_F(router_fixture, OutOfBandTakesSynchronisationFilesPastAQueuedJournal) {
  start();
  router->stats.set_state(scenario_stats_c::st_running, false);
  rep_thread_provider_c* provider = router->thread_provider();
  provider->set_out_of_band(true);
  const std::string dir = router->spool_dir();
  for (const char* n : {"j.1", "s.5"}) std::ofstream(dir + "/" + n) << n;
  z_file_c journal(zft_journal, (dir + "/j.1").c_str(), 'P', 0);
  z_file_c snapshot(zft_dir_snapshot, (dir + "/s.5").c_str(), 'P', 0);
  router->_on_receive_file(journal, 1);
  router->_on_receive_file(snapshot, 1);
  drain();
  EXPECT_EQ(router->files, (std::vector<int32_t>{zft_dir_snapshot}));
  EXPECT_EQ(provider->queued_files(), 1u);
  uint32_t wait = 0;
  // The held-back journal is still queued, yet does not count as a waiting task while the mode is
  // on.
  EXPECT_FALSE(provider->has_waiting_tasks(&wait));
  // A command still runs; the journal follows once the mode ends.
  z_command_c c(16, 'P', 0);
  router->send_command(c);
  EXPECT_TRUE(provider->has_waiting_tasks(&wait));
  provider->set_out_of_band(false);
  drain();
  EXPECT_EQ(router->files, (std::vector<int32_t>{zft_dir_snapshot, zft_journal}));
  // Clearing leaves synchronisation files and releases journals.
  provider->set_file_processing(false);
  z_file_c j2(zft_journal, (dir + "/j.1").c_str(), 'P', 0);
  z_file_c s2(zft_dir_snapshot, (dir + "/s.5").c_str(), 'P', 0);
  router->_on_receive_file(j2, 1);
  router->_on_receive_file(s2, 1);
  // With file processing off both files are still queued here, so the count drops from two to one.
  provider->clear_files();
  EXPECT_EQ(provider->queued_files(), 1u);
}

// Distribution, saving and a run's restart at once: the restart rebuilds the
// kids and deletes the spool under the writer lock while pool threads
// distribute files and another thread saves the state (AddressSanitizer
// watches the walks).
TEST_F(router_fixture, DistributionSavingAndRestartTogether) {
  start(tree(true), 2, false);
  router->stats.set_state(scenario_stats_c::st_running, false);
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    for (int i = 0; i < 200; ++i) {
      const std::string dir = router->spool_dir();
      // A restart may leave the router briefly without a spool; that round is skipped, so fewer
      // than 200 files may arrive.
      if (dir.empty()) continue;
      const std::string path = dir + "/r" + std::to_string(i) + ".1";
      std::ofstream(path) << std::string(100, 'x');
      z_file_c f(zft_journal, path.c_str(), 'A', 0);
      router->_on_receive_file(f, 1);
    }
  });
  std::thread saver([&] {
    while (!done) {
      xml_tree_c saved;
      auto* root = new xml_item_c("SuspendedState");
      saved.add_child(root, nullptr, true);
      router->state_to_xml(root);
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(router->init_router());
  receiver.join();
  // Set only after the restarts and the receiver have ended, so saving overlaps both to their end.
  done = true;
  saver.join();
  // No thread can queue anything by now, so a file left after this clear would be one the clear
  // missed.
  router->clear_router(false);
  EXPECT_EQ(router->thread_provider()->queued_files(), 0u);
}

// The spent files of applied jobs: released on the pool while the next job
// runs, each exactly once, and none left once the synchronisation is over.
#include "sync/spent_files.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "wait_for.h"
#include "sync/file_sync_host.h"
#include "utl/thread_pool.h"

namespace {

struct spent_s {
  std::atomic<int> released{0};
  std::atomic<bool> on_caller{false};
};

z_spool_file_c* spent_spool(spent_s* f) { return reinterpret_cast<z_spool_file_c*>(f); }

// Releases may be held, as a removal waiting for the device holds them.
struct spent_host_c : file_sync_host_i, notify_sink_i {
  explicit spent_host_c(bool run) {
    if (run) workers.run();
  }
  int32_t file_kind(z_spool_file_c*) override { return 0; }
  std::string file_path(z_spool_file_c*) override { return {}; }
  bool file_value(z_spool_file_c*, const char*, uint64_t*) override { return false; }
  uint64_t file_sender(z_spool_file_c*) override { return 0; }
  void release_file(z_spool_file_c* file, bool keep) override {
    EXPECT_FALSE(keep);
    auto* f = reinterpret_cast<spent_s*>(file);
    f->on_caller = std::this_thread::get_id() == caller;
    ++waiting;
    std::unique_lock<std::mutex> hold(lock);
    // Bounded: a release made inline by add() would otherwise hang the test.
    opened.wait_for(hold, std::chrono::seconds(20), [&] { return open; });
    ++f->released;
  }
  std::vector<uint64_t> kids() override { return {}; }
  std::string host_name(uint64_t) override { return {}; }
  std::vector<std::string> root_dirs(uint64_t) override { return {}; }
  properties_s properties() override { return {}; }
  bool keep_files_during_sync(uint64_t) override { return false; }
  notify_sink_i& notifications() override { return *this; }
  void notify(const char*, const std::vector<std::string>&) override {}
  thread_pool_c& pool() override { return workers; }
  bool sync_shares(const std::string&, std::string*) override { return true; }

  void let_go() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    opened.notify_all();
  }

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> waiting{0};
  thread_pool_c workers{"Sync", 4};
};

TEST(spent_files_test, AReleaseThatWaitsForTheDiskHoldsUpNeitherTheNextJobNorTheOthers) {
  spent_host_c host(true);
  std::array<spent_s, 3> files;
  spent_files_c spent(&host);
  spent.add(spent_spool(&files[0]));
  ASSERT_TRUE(ha_test::wait_for([&] { return host.waiting.load() == 1; }));
  // Added while the first release waits: queued, not released here.
  spent.add(spent_spool(&files[1]));
  spent.add(spent_spool(&files[2]));
  EXPECT_EQ(host.waiting.load(), 1);
  host.let_go();
  // The two queued behind it go on the pool too.
  ASSERT_TRUE(ha_test::wait_for([&] { return spent.released() == 3; }));
  spent.finish();
  EXPECT_EQ(spent.released(), 3u);
  for (const spent_s& f : files) {
    EXPECT_EQ(f.released, 1);
    EXPECT_FALSE(f.on_caller);
  }
}

// With a pool that never dispatches, only the end releases the files; a file
// spent after the end goes at once. Nothing is released twice, by finish() and
// the destructor both.
TEST(spent_files_test, WhatTheEndFindsItReleasesAndLaterFilesGoAtOnce) {
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished, then gone" : "gone without finishing (a stop)");
    spent_host_c host(false);
    host.let_go();
    std::array<spent_s, 3> files;
    {
      spent_files_c spent(&host);
      spent.add(spent_spool(&files[0]));
      spent.add(spent_spool(&files[1]));
      EXPECT_EQ(files[0].released + files[1].released, 0);
      if (finish) {
        spent.finish();
        EXPECT_EQ(spent.released(), 2u);
        spent.add(spent_spool(&files[2]));
        EXPECT_EQ(files[2].released, 1);
      }
    }
    for (size_t i = 0; i < (finish ? 3u : 2u); ++i) {
      EXPECT_EQ(files[i].released, 1) << i;
      EXPECT_TRUE(files[i].on_caller) << i;
    }
  }
}

}  // namespace

// The spent files of applied jobs: emptied on the pool while the next job
// runs, released each exactly once at the end, and none left once the
// synchronisation is over.
#include "sync/spent_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "wait_for.h"
#include "sync/file_sync_host.h"
#include "utl/thread_pool.h"
#include "remove_tree.h"

namespace {

struct spent_s {
  std::atomic<int> released{0};
  std::atomic<bool> on_caller{false};
  std::atomic<bool> kept{false};  // released with its file left for the end
  std::string path;               // none: a file the pool cannot empty
};

z_spool_file_c* spent_spool(spent_s* f) { return reinterpret_cast<z_spool_file_c*>(f); }

// Releases may be held, as a removal waiting for the device holds them.
struct spent_host_c : file_sync_host_i, notify_sink_i {
  explicit spent_host_c(bool run) {
    if (run) workers.run();
  }
  int32_t file_kind(z_spool_file_c*) override { return 0; }
  std::string file_path(z_spool_file_c* file) override { return reinterpret_cast<spent_s*>(file)->path; }
  bool file_value(z_spool_file_c*, const char*, uint64_t*) override { return false; }
  uint64_t file_sender(z_spool_file_c*) override { return 0; }
  void release_file(z_spool_file_c* file, bool keep) override {
    auto* f = reinterpret_cast<spent_s*>(file);
    f->kept = keep;
    // An emptied file's record goes on the pool; only a whole one waits for the disk.
    if (keep) {
      ++f->released;
      return;
    }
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

// Size of a file, -1 when it is gone.
off_t size_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The pool empties each file and lets its record go at once, keeping the
// inode (not freed while the replica still creates files); the end removes
// the emptied files' names and releases a file that could not be emptied,
// whose release may wait for the disk there, holding up no add before.
TEST(spent_files_test, ThePoolEmptiesTheFilesAndTheEndRemovesThem) {
  char tmpl[] = "/tmp/spent_files_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  spent_host_c host(true);
  std::array<spent_s, 3> files;
  for (size_t i = 0; i < 2; ++i) {
    files[i].path = dir + "/" + std::to_string(i) + ".job";
    std::ofstream(files[i].path) << std::string(4096 * (i + 1), 'x');
  }
  files[2].path = dir + "/never_made";
  {
    spent_files_c spent(&host);
    for (spent_s& f : files) spent.add(spent_spool(&f));
    ASSERT_TRUE(ha_test::wait_for([&] { return spent.emptied() == 2 && spent.released() == 2; }));
    EXPECT_EQ(size_of(files[0].path), 0);
    EXPECT_EQ(size_of(files[1].path), 0);
    EXPECT_TRUE(files[0].kept && files[1].kept);
    EXPECT_EQ(files[2].released, 0);
    EXPECT_EQ(host.waiting.load(), 0);
    // The whole file's release waits for the disk on the caller's thread.
    std::thread end([&] { spent.finish(); });
    ASSERT_TRUE(ha_test::wait_for([&] { return host.waiting.load() == 1; }));
    host.let_go();
    end.join();
    EXPECT_EQ(spent.released(), 3u);
    EXPECT_FALSE(files[2].kept);
  }
  for (const spent_s& f : files) {
    EXPECT_EQ(f.released, 1) << f.path;
    EXPECT_EQ(size_of(f.path), -1) << f.path;
  }
  ASSERT_TRUE(ha_test::remove_tree(dir));
}

// With a pool that never dispatches, only the end releases the files; a file
// spent after the end goes at once. Nothing is released twice, by finish() and
// the destructor both. A job's files added together (a null among them: a job
// without data) go the same way.
TEST(spent_files_test, WhatTheEndFindsItReleasesAndLaterFilesGoAtOnce) {
  for (const bool finish : {true, false}) {
    for (const bool together : {false, true}) {
      SCOPED_TRACE(std::string(finish ? "finished, then gone" : "gone without finishing (a stop)") +
                   (together ? ", added together" : ""));
      spent_host_c host(false);
      host.let_go();
      std::array<spent_s, 3> files;
      {
        spent_files_c spent(&host);
        if (together) {
          spent.add({spent_spool(&files[0]), nullptr, spent_spool(&files[1])});
        } else {
          spent.add(spent_spool(&files[0]));
          spent.add(spent_spool(&files[1]));
        }
        EXPECT_EQ(files[0].released + files[1].released, 0);
        if (finish) {
          spent.finish();
          EXPECT_EQ(spent.released(), 2u);
          if (together)
            spent.add({nullptr, spent_spool(&files[2])});
          else
            spent.add(spent_spool(&files[2]));
          EXPECT_EQ(files[2].released, 1);
          EXPECT_EQ(spent.released(), 3u);
        }
      }
      for (size_t i = 0; i < (finish ? 3u : 2u); ++i) {
        EXPECT_EQ(files[i].released, 1) << i;
        EXPECT_TRUE(files[i].on_caller) << i;
      }
    }
  }
}

}  // namespace

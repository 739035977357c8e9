#include "service/statistics_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "mtk/thread.h"
#include "platform/fault_fs.h"
#include "platform/wall_clock.h"
#include "replication/scenario_stats.h"
#include "service/replicator.h"
#include "service/replicators_repository.h"
#include "utl/config.h"
#include "utl/value.h"
#include "utl/xml_item.h"
#include "utl/xml_tree.h"

namespace {

// 2026-12-17 00:00:00 UTC.
constexpr int64_t day_start = 1797465600;
int64_t clock_s = 0;
int64_t test_clock() { return clock_s * 1000; }
void set_time(int hour, int minute, int second = 0) { clock_s = day_start + hour * 3600 + minute * 60 + second; }

using dir_s = base_journal_stats_c::root_dir_stats_s;

class statistics_cache : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/haengine.cfg") << "StatCachePath = \"C:/stats\"\n";
    cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    plat::set_wall_clock(test_clock);
  }
  void TearDown() override {
    replicators_repository_c::release_stat_cache();
    plat::set_wall_clock(nullptr);
    cfg.reset();
    host_root_fixture::TearDown();
  }
  // A scenario in the given state whose journal counts one root directory.
  replicator_c* scenario(uint32_t id, uint64_t index, int32_t state = scenario_stats_c::st_running) {
    replicator_c* r = repository.create_replicator(id, index);
    r->stats.set_state(state, false);
    r->stats.set_journal_stats(new base_journal_stats_c(1));
    return r;
  }
  static void count(replicator_c* r, uint64_t bytes, uint32_t creations) {
    dir_s d;
    d.bytes = bytes;
    d.creations = creations;
    d.last_time = clock_s;
    dynamic_cast<base_journal_stats_c*>(r->stats.journal_stats())->set_root_dir(0, d);
  }
  std::string dir_of(uint32_t id, uint64_t index) const {
    return host("stats/StatCache/" + std::to_string(id) + "_" + std::to_string(index));
  }
  std::vector<std::string> files(uint32_t id, uint64_t index) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_of(id, index), ec)) out.push_back(e.path().string());
    return out;
  }
  // Reads and removes the one cache file of the scenario, as its parent connection would.
  std::unique_ptr<xml_tree_ct<xml_item_c>> take_file(uint32_t id, uint64_t index) {
    auto found = files(id, index);
    EXPECT_EQ(found.size(), 1u);
    if (found.size() != 1) return nullptr;
    auto tree = std::make_unique<xml_tree_ct<xml_item_c>>();
    EXPECT_TRUE(tree->load(found[0].c_str()));
    std::filesystem::remove(found[0]);
    return tree;
  }
  static const char* dir_value(xml_tree_ct<xml_item_c>& tree, const char* name) {
    for (xml_item_c* j = tree.root()->first_child_item(); j; j = j->next_sibling_item())
      if (j->name_equals("JrnlStats"))
        for (xml_item_c* d = j->first_child_item(); d; d = d->next_sibling_item())
          if (d->name_equals("RootDirs") && d->first_child_item()) return d->first_child_item()->attribute_text(name);
    return nullptr;
  }

  std::unique_ptr<cfg_file_c> cfg;
  replicators_repository_c repository;
};

}  // namespace

TEST_F(statistics_cache, OncePerHourInItsFirstTenMinutes) {
  replicator_c* r = scenario(12, 1);
  replicators_repository_c::cache_stat_c* cache = replicators_repository_c::cache_stat();
  // Passes five minutes apart from 10:05 to 11:10; writes at 10:05 and 11:00 only.
  for (int minutes = 10 * 60 + 5; minutes <= 11 * 60 + 10; minutes += 5) {
    set_time(minutes / 60, minutes % 60);
    const bool expected = minutes == 10 * 60 + 5 || minutes == 11 * 60;
    EXPECT_EQ(cache->pass(), expected ? 1u : 0u) << minutes / 60 << ":" << minutes % 60;
  }
  EXPECT_EQ(files(12, 1).size(), 2u);
  EXPECT_EQ(r->stats.get_cache_time(), day_start + 11 * 3600);

  const struct {
    int hour, minute, second;
    int64_t last_write;  // seconds after day_start; -1 never
    bool written;
  } cases[] = {
      {11, 9, 59, 10 * 3600 + 5 * 60, true},   // the hour's last minute of the window
      {10, 10, 0, 10 * 3600 + 5 * 60, false},  // 5 minutes after the write
      {10, 15, 0, 10 * 3600 + 5 * 60, false},  // more than 600 s, but minute 15
      {11, 10, 0, -1, false},                  // never written, still outside the window
      {11, 59, 59, -1, false},
      {12, 0, 0, -1, true},
      {12, 0, 0, 11 * 3600 + 50 * 60, false},  // only 600 s back
  };
  for (const auto& c : cases) {
    r->stats.set_cache_time(c.last_write < 0 ? 0 : day_start + c.last_write);
    set_time(c.hour, c.minute, c.second);
    EXPECT_EQ(cache->pass(), c.written ? 1u : 0u) << c.hour << ":" << c.minute << ":" << c.second;
  }
}

TEST_F(statistics_cache, OnlyActiveStatesAreCached) {
  const struct {
    int32_t state;
    bool cached;
  } cases[] = {
      {scenario_stats_c::st_running, true},         {scenario_stats_c::st_stop, false},
      {scenario_stats_c::st_suspend, true},         {scenario_stats_c::st_ar, true},
      {scenario_stats_c::st_suspend_on_reboot, true}, {scenario_stats_c::st_not_ready_to_reboot, true},
      {scenario_stats_c::st_replica_stop, false},
  };
  for (const auto& c : cases) scenario(20 + c.state, 2, c.state);
  set_time(10, 5);
  replicators_repository_c::cache_stat()->pass();
  for (const auto& c : cases)
    EXPECT_EQ(files(20 + c.state, 2).size(), c.cached ? 1u : 0u) << scenario_stats_c::state_name(c.state);
}

TEST_F(statistics_cache, FilesHoldTheGrowthSinceTheLastWrite) {
  replicator_c* r = scenario(7, 2);
  r->stats.spool_stats()->increase_size(500);
  r->stats.spool_stats()->decrease_size(100);
  replicators_repository_c::cache_stat_c* cache = replicators_repository_c::cache_stat();

  count(r, 100, 5);
  set_time(10, 5);
  ASSERT_EQ(cache->pass(), 1u);
  const auto names = files(7, 2);
  ASSERT_EQ(names.size(), 1u);
  const std::filesystem::path first(names[0]);
  EXPECT_EQ(first.parent_path().string(), host("stats/StatCache/7_2"));
  EXPECT_EQ(first.extension(), ".stat");
  EXPECT_NE(std::stoull(first.stem().string()), 0u);
  auto totals = take_file(7, 2);
  ASSERT_TRUE(totals && totals->root());
  EXPECT_STREQ(totals->root()->name(), "Stats");
  EXPECT_STREQ(totals->root()->attribute_text("ScId"), "7");
  EXPECT_STREQ(totals->root()->attribute_text("Ind"), "2");
  EXPECT_STREQ(totals->root()->attribute_text("LastTm"), std::to_string(clock_s).c_str());
  EXPECT_STREQ(dir_value(*totals, "Bytes"), "100");  // no snapshot yet: totals
  EXPECT_STREQ(dir_value(*totals, "NewFileN"), "5");
  // The spool's figures start over after the write.
  EXPECT_EQ(r->stats.spool_stats()->max_size(), 400);
  EXPECT_EQ(r->stats.spool_stats()->average_size(), 400);

  // The statistics were cleared in between: the bytes fell, the creations grew.
  r->stats.journal_stats()->clear();
  count(r, 30, 7);
  set_time(11, 0);
  ASSERT_EQ(cache->pass(), 1u);
  auto growth = take_file(7, 2);
  ASSERT_TRUE(growth && growth->root());
  EXPECT_STREQ(dir_value(*growth, "Bytes"), "0");
  EXPECT_STREQ(dir_value(*growth, "NewFileN"), "2");

  count(r, 45, 7);
  set_time(12, 0);
  ASSERT_EQ(cache->pass(), 1u);
  auto next = take_file(7, 2);
  ASSERT_TRUE(next && next->root());
  EXPECT_STREQ(dir_value(*next, "Bytes"), "15");
  EXPECT_STREQ(dir_value(*next, "NewFileN"), "0");
}

// While the cache file reaches the disk, another thread asks whether it
// could take the scenario's statistics.
class probing_fs_c : public plat::fault_fs_c {
 public:
  explicit probing_fs_c(scenario_stats_c& stats) : _stats(stats) {}
  int sync(int fd, bool data_only) override {
    bool free = false;
    std::thread([&] {
      free = _stats.lock().try_enter();
      if (free) _stats.lock().leave();
    }).join();
    ++syncs;
    if (!free) ++blocked;
    return plat::fault_fs_c::sync(fd, data_only);
  }
  int syncs = 0, blocked = 0;

 private:
  scenario_stats_c& _stats;
};

TEST_F(statistics_cache, TheFileIsWrittenWholeWithoutHoldingTheStatistics) {
  replicator_c* r = scenario(14, 1);
  count(r, 10, 1);
  set_time(10, 5);
  probing_fs_c probe(r->stats);
  {
    plat::fs_scope_c installed(probe);
    ASSERT_TRUE(replicators_repository_c::cache_stat()->save_statstics_to_file(r));
  }
  // Synced before it took its name, and nobody reading the scenario waited for it.
  EXPECT_GE(probe.syncs, 1);
  EXPECT_EQ(probe.blocked, 0);
  auto written = take_file(14, 1);
  ASSERT_TRUE(written && written->root());
  EXPECT_STREQ(dir_value(*written, "Bytes"), "10");
}

TEST_F(statistics_cache, AFailedWriteStillRestartsTheInterval) {
  // The cache root is a file: no directory can be made below it.
  std::filesystem::create_directories(host(""));
  std::ofstream(host("stats")) << "x";
  replicator_c* r = scenario(9, 1);
  r->stats.spool_stats()->increase_size(500);
  r->stats.spool_stats()->decrease_size(100);
  set_time(10, 5);
  EXPECT_FALSE(replicators_repository_c::cache_stat()->save_statstics_to_file(r));
  EXPECT_EQ(r->stats.spool_stats()->max_size(), 400);
  // The next attempt comes an hour later.
  EXPECT_EQ(r->stats.get_cache_time(), clock_s);
  set_time(10, 6);
  EXPECT_EQ(replicators_repository_c::cache_stat()->pass(), 0u);
}

TEST_F(statistics_cache, ThreadStartsOnceAndEndsWhenReleased) {
  const uint64_t before = mtk_thread_c::num_threads(0);
  replicators_repository_c::start_stat_cache(1);
  replicators_repository_c::start_stat_cache(2);
  EXPECT_TRUE(replicators_repository_c::cache_stat()->started());
  EXPECT_EQ(mtk_thread_c::num_threads(0), before + 1);
  // The release signals the thread out of its five-minute wait and joins it.
  replicators_repository_c::release_stat_cache();
  EXPECT_EQ(mtk_thread_c::num_threads(0), before);
  // A later use gets a fresh cache with no thread.
  EXPECT_FALSE(replicators_repository_c::cache_stat()->started());
}

// Holds every sync of the cache file until the test lets it go.
class held_fs_c : public plat::fault_fs_c {
 public:
  int sync(int fd, bool data_only) override {
    entered.set();
    go.wait(mtk_event_c::Infinite);
    return plat::fault_fs_c::sync(fd, data_only);
  }
  mtk_event_c entered, go;
};

TEST_F(statistics_cache, AStopLeavesAPassStillWritingToFinishOnItsOwn) {
  scenario(15, 1);
  set_time(10, 5);
  held_fs_c held;
  plat::fs_scope_c installed(held);
  const uint64_t before = mtk_thread_c::num_threads(0);
  auto cache = std::make_unique<replicators_repository_c::cache_stat_c>(1);
  cache->start(0);
  ASSERT_EQ(held.entered.wait(30000), mtk_event_signaled);
  // The owner is stopped and freed while its thread is inside the write.
  auto freed = std::async(std::launch::async, [&] { cache.reset(); });
  const bool returned = freed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.go.set();
  freed.get();
  EXPECT_TRUE(returned);
  // The pass completes without the freed object, then the thread ends.
  for (int i = 0; i < 30000 && mtk_thread_c::num_threads(0) != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(mtk_thread_c::num_threads(0), before);
  EXPECT_EQ(files(15, 1).size(), 1u);
}

// The snapshot builder on the real "Sync" pool: sequential and concurrent
// walks, the digest pass after the walks on the sending side, hard-link
// files, the freeze and thaw of change capture, failures and the totals.
#include "sync/snapshot_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "remove_tree.h"
#include "snap_test_support.h"
#include "snapshot_builder_support.h"

using snap_test::spooled_s;

namespace {

class snapshot_builder_test : public snap_test::builder_fixture {
 protected:
  // Two roots: a hard-link pair in the first.
  void tree() {
    put_file("data/a.txt", "alpha");
    put_file("data/sub/b.txt", "beta beta");
    put_file("data/empty", "");
    ASSERT_EQ(::link(host("data/a.txt").c_str(), host("data/sub/a_link.txt").c_str()), 0);
    put_file("more/c.txt", "gamma");
  }
  snapshot_build_s parent(bool digests) {
    snapshot_build_s b;
    b.digests = digests;
    b.parent_side = true;
    b.kid = 0;
    return b;
  }
  std::string path_of(z_spool_file_c* f) { return reinterpret_cast<spooled_s*>(f)->path; }
  // The records of a snapshot file (an engine path below C:).
  std::vector<probe_c::rec_s> records(z_spool_file_c* f) {
    std::vector<probe_c::rec_s> out;
    probe_c p;
    EXPECT_TRUE(p.read_all(path_of(f), &out));
    return out;
  }
  static const probe_c::rec_s* find(const std::vector<probe_c::rec_s>& rs, const std::string& name) {
    for (const auto& r : rs)
      if (r.name == name) return &r;
    return nullptr;
  }
  size_t count(const std::string& line) {
    auto log = rec.log_copy();
    return size_t(std::count(log.begin(), log.end(), line));
  }
};

TEST_F(snapshot_builder_test, sequential_and_concurrent_builds_freeze_walk_digest_and_thaw) {
  for (const char* concurrently : {"False", "True"}) {
    SCOPED_TRACE(concurrently);
    rec.log.clear();
    tree();
    cfg_file_c cfg;
    cfg.add_value("DirSnapshotConcurrently", concurrently);
    make({"C:/data", "C:/more"}, {"D:/data", "D:/more"}, 1);
    ASSERT_TRUE(builder().start(parent(true)));
    ASSERT_TRUE(wait_idle());
    bool failed = true;
    z_spool_file_c* s0 = builder().get_snapshot(0, &failed, false);
    ASSERT_NE(s0, nullptr);
    EXPECT_FALSE(failed);
    ASSERT_NE(builder().get_snapshot(1, &failed, false), nullptr);
    // Each root published once, when its digests were in, for the synchronisers waiting.
    EXPECT_EQ(driver->local_snapshots_published(), 2u);
    // The sending side's digests are added after the walk.
    const auto rs = records(s0);
    const auto* a = find(rs, "a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a->content, 0u);
    // Capture frozen once before the walks, thawed once after them with success.
    const auto log = rec.log_copy();
    const auto freeze = std::find(log.begin(), log.end(), "freeze");
    const auto thaw = std::find(log.begin(), log.end(), "thaw 2");
    ASSERT_NE(freeze, log.end());
    ASSERT_NE(thaw, log.end());
    EXPECT_LT(freeze, thaw);
    EXPECT_EQ(count("thaw 2"), 1u);
    EXPECT_EQ(count("sync_mode 0"), 1u);
    EXPECT_EQ(count("notification on all"), 1u);
    EXPECT_EQ(count("queues 0 77"), 1u);
    // The pair was recorded in the first root's hard-link file; the second has none.
    z_spool_file_c* h0 = builder().get_hlink_info(0, false);
    ASSERT_NE(h0, nullptr);
    EXPECT_EQ(reinterpret_cast<spooled_s*>(h0)->kind, 21);
    EXPECT_GT(file_bytes(host(path_of(h0).substr(3))).size(), 0u);
    EXPECT_EQ(builder().get_hlink_info(1, false), nullptr);
    EXPECT_EQ(builder().get_hlink_group_id(999, 999), 2u);
    // Totals for the replica.
    auto overall = stats->sub_states()->get_overall_data(2, 0);
    ASSERT_TRUE(overall.has_value());
    EXPECT_EQ(overall->init_file, 4u);
    EXPECT_EQ(rec.count_notes("ER00118"), 0u);
    driver.reset();
    EXPECT_TRUE(release_sync_thread_pool());
    ha_test::remove_tree(_root + "/drives");
  }
}

// While capture is frozen each root is read beneath it, where capture gives a
// descriptor for it (a change the freeze holds keeps its directory locked
// through capture); the records still name the root. A root capture gives
// nothing for is walked as it is, and an unfrozen walk asks for nothing.
TEST_F(snapshot_builder_test, a_frozen_walk_reads_each_root_beneath_capture) {
  for (bool freezes : {true, false}) {
    SCOPED_TRACE(freezes);
    rec.log.clear();
    tree();
    put_file("beneath/x.txt", "as it lies beneath");
    make({"C:/data", "C:/more"}, {"D:/data", "D:/more"}, 1);
    scenario->cap.freeze_works = freezes;
    scenario->cap.beneath["C:/data"] = host("beneath");
    ASSERT_TRUE(builder().start(parent(false)));
    ASSERT_TRUE(wait_idle());
    bool failed = true;
    z_spool_file_c* s0 = builder().get_snapshot(0, &failed, false);
    ASSERT_NE(s0, nullptr);
    const auto rs = records(s0);
    EXPECT_EQ(find(rs, "x.txt") != nullptr, freezes);
    EXPECT_EQ(find(rs, "a.txt") == nullptr, freezes);
    z_spool_file_c* s1 = builder().get_snapshot(1, &failed, false);
    ASSERT_NE(s1, nullptr);
    EXPECT_NE(find(records(s1), "c.txt"), nullptr);
    const auto log = rec.log_copy();
    const auto asked = std::find(log.begin(), log.end(), "beneath C:/data");
    EXPECT_EQ(asked != log.end(), freezes);
    if (freezes) {
      EXPECT_LT(std::find(log.begin(), log.end(), "freeze"), asked);
      EXPECT_LT(asked, std::find(log.begin(), log.end(), "thaw 2"));
    }
    driver.reset();
    EXPECT_TRUE(release_sync_thread_pool());
    ha_test::remove_tree(_root + "/drives");
  }
}

TEST_F(snapshot_builder_test, no_root_directory_ends_the_walks_at_once_in_both_modes) {
  for (const char* concurrently : {"False", "True"}) {
    SCOPED_TRACE(concurrently);
    rec.log.clear();
    cfg_file_c cfg;
    cfg.add_value("DirSnapshotConcurrently", concurrently);
    make({}, {}, 1);
    ASSERT_TRUE(builder().start(parent(false)));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(count("thaw 2"), 1u);
    EXPECT_FALSE(builder().is_snapshot_ready());
    driver.reset();
  }
}

TEST_F(snapshot_builder_test, a_root_that_cannot_be_walked_is_marked_failed_once) {
  make({"C:/nothere"}, {"D:/x"}, 1);
  ASSERT_TRUE(builder().start(parent(false)));
  ASSERT_TRUE(wait_idle());
  bool failed = false;
  EXPECT_EQ(builder().get_snapshot(0, &failed, true), nullptr);
  EXPECT_TRUE(failed);
  // The failure is published too: the synchroniser waiting tells its peer at once.
  EXPECT_EQ(driver->local_snapshots_published(), 1u);
  EXPECT_EQ(builder().get_snapshot(0, &failed, true), nullptr);
  EXPECT_FALSE(failed);
  ASSERT_EQ(rec.count_notes("ER00118"), 1u);
  EXPECT_EQ(rec.notes[0].second, (std::vector<std::string>{"C:/nothere", ""}));
  // A walk that failed leaves no file in the spool directory.
  EXPECT_TRUE(rec.files.empty());
}

TEST_F(snapshot_builder_test, a_failed_freeze_goes_on_unfrozen_and_a_missing_capture_too) {
  put_file("data/a.txt", "a");
  make({"C:/data"}, {"D:/data"}, 1);
  scenario->cap.freeze_works = false;
  ASSERT_TRUE(builder().start(parent(false)));
  ASSERT_TRUE(wait_idle());
  bool failed = true;
  EXPECT_NE(builder().get_snapshot(0, &failed, false), nullptr);
  EXPECT_EQ(count("notification on all"), 1u);
  EXPECT_EQ(count("queues 0 77"), 1u);
}

// The sending side's snapshot is offered while its walk writes it (a second
// publication) only when nothing rewrites it after the walk and no freeze
// holds the applications' changes for as long as the walk lasts.
TEST_F(snapshot_builder_test, a_growing_snapshot_is_offered_only_when_no_freeze_holds_changes) {
  const struct {
    const char* what;
    bool with_capture, freeze_works, digests;
    uint64_t publications;
  } rows[] = {
      {"capture frozen", true, true, false, 1},
      {"the freeze refused", true, false, false, 2},
      {"no capture", false, false, false, 2},
      {"digests after the walk", false, false, true, 1},
  };
  put_file("data/a.txt", "a");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    make({"C:/data"}, {"D:/data"}, 1);
    scenario->with_capture = row.with_capture;
    scenario->cap.freeze_works = row.freeze_works;
    ASSERT_TRUE(builder().start(parent(row.digests)));
    ASSERT_TRUE(wait_idle());
    bool failed = true;
    EXPECT_NE(builder().get_snapshot(0, &failed, false), nullptr);
    EXPECT_FALSE(failed);
    EXPECT_EQ(driver->local_snapshots_published(), row.publications);
    EXPECT_EQ(builder().get_growing_snapshot(0), nullptr);  // the walk's end takes it back
    driver.reset();
    EXPECT_TRUE(release_sync_thread_pool());
  }
}

// The walk's found files reach the details' figures, a directory's at its
// end: every file and byte of every directory, in both kinds of walk.
TEST_F(snapshot_builder_test, the_walk_counts_every_found_file_and_byte) {
  int64_t bytes = 0;
  for (int d = 0; d < 3; ++d)
    for (int i = 0; i < 40; ++i) {
      const std::string text(size_t(d * 40 + i), 'x');
      put_file("data/d" + std::to_string(d) + "/" + std::to_string(i), text);
      bytes += int64_t(text.size());
    }
  for (const char* concurrently : {"False", "True"}) {
    SCOPED_TRACE(concurrently);
    cfg_file_c cfg;
    cfg.add_value("DirSnapshotConcurrently", concurrently);
    make({"C:/data"}, {"D:/data"}, 1, "", false, sync_stats_c::form_e::holder);
    ASSERT_TRUE(builder().start(parent(false)));
    ASSERT_TRUE(wait_idle());
    bool failed = true;
    z_spool_file_c* s0 = builder().get_snapshot(0, &failed, false);
    ASSERT_NE(s0, nullptr);
    EXPECT_FALSE(failed);
    EXPECT_EQ(records(s0).size(), 3u * 40 + 4);  // the files, the root and three directories
    auto found = stats->holder()->get_overall_data(2, 0);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->total_num_files, 3u * 40);
    EXPECT_EQ(found->total_byte, bytes);
    driver.reset();
    EXPECT_TRUE(release_sync_thread_pool());
  }
}

TEST_F(snapshot_builder_test, child_side_computes_digests_in_the_walk_and_keeps_hard_links) {
  put_file("data/a.txt", "alpha");
  ASSERT_EQ(::link(host("data/a.txt").c_str(), host("data/b.txt").c_str()), 0);
  make({"D:/data"}, {"C:/data"}, 2);
  snapshot_build_s b;
  b.digests = true;
  b.parent_side = false;
  ASSERT_TRUE(builder().start(b));
  ASSERT_TRUE(wait_idle());
  bool failed = true;
  z_spool_file_c* s = builder().get_snapshot(0, &failed, true);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(driver->local_snapshots_published(), 1u);
  const auto rs = records(s);
  ASSERT_NE(find(rs, "a.txt"), nullptr);
  EXPECT_NE(find(rs, "a.txt")->content, 0u);
  EXPECT_NE(builder().get_hlink_info(0, false), nullptr);
  // Nothing of the sending side's preparation on a replica being synchronised.
  EXPECT_EQ(count("freeze"), 0u);
  EXPECT_EQ(count("sync_mode 0"), 0u);
  // The totals go to the parent.
  auto overall = stats->sub_states()->get_overall_data(1, 0);
  ASSERT_TRUE(overall.has_value());
  EXPECT_EQ(overall->init_file, 2u);
  scenario->release_file(s);
}

TEST_F(snapshot_builder_test, verification_sends_no_shares_and_freezes_nothing) {
  put_file("data/a.txt", "a");
  make({"C:/data"}, {"D:/data"}, 1);
  stats->set_sync_vs_verif(false);
  ASSERT_TRUE(builder().start(parent(false)));
  ASSERT_TRUE(wait_idle());
  bool failed = true, wanted = true;
  EXPECT_EQ(builder().get_shares_snapshot(&failed, &wanted), nullptr);
  EXPECT_FALSE(wanted);
  EXPECT_EQ(count("verification_mode 0 false"), 1u);
  EXPECT_EQ(count("freeze"), 0u);
  EXPECT_NE(builder().get_snapshot(0, &failed, false), nullptr);
}

TEST_F(snapshot_builder_test, a_new_start_releases_the_old_files_and_restarts_the_groups) {
  put_file("data/a.txt", "alpha");
  ASSERT_EQ(::link(host("data/a.txt").c_str(), host("data/b.txt").c_str()), 0);
  make({"C:/data"}, {"D:/data"}, 1);
  ASSERT_TRUE(builder().start(parent(false)));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(builder().get_hlink_group_id(5, 5), 2u);
  ASSERT_TRUE(builder().start(parent(false)));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(builder().get_hlink_group_id(5, 5), 2u);
  // Every file of the first run was released by the second start.
  size_t released = 0;
  for (const auto& f : rec.files) released += f.released;
  EXPECT_GE(released, 2u);
}

TEST_F(snapshot_builder_test, an_intermediate_replica_suspends_its_journals_until_the_walks_end) {
  put_file("data/a.txt", "a");
  make({"C:/master"}, {"C:/data"}, 2, "", true);
  snapshot_build_s b = parent(false);
  b.kid = 3;
  ASSERT_TRUE(builder().start(b));
  ASSERT_TRUE(wait_idle());
  const auto log = rec.log_copy();
  const std::vector<std::string> want = {"suspend_journals", "sync_mode 3", "replicator_notification on",
                                         "queues 3 0", "verification_mode 3 true", "resume_files"};
  std::vector<std::string> seen;
  for (const auto& l : log)
    if (std::find(want.begin(), want.end(), l) != want.end()) seen.push_back(l);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(count("freeze"), 0u);
  bool failed = true;
  EXPECT_NE(builder().get_snapshot(0, &failed, false), nullptr);
}

TEST_F(snapshot_builder_test, a_stop_at_any_point_thaws_what_was_frozen_and_releases_every_file) {
  for (int i = 0; i < 200; ++i) put_file("data/d" + std::to_string(i % 10) + "/f" + std::to_string(i), "x");
  put_file("more/a", "a");
  for (const char* concurrently : {"False", "True"}) {
    SCOPED_TRACE(concurrently);
    cfg_file_c cfg;
    cfg.add_value("DirSnapshotConcurrently", concurrently);
    make({"C:/data", "C:/more"}, {"D:/data", "D:/more"}, 1);
    for (int round = 0; round < 10; ++round) {
      rec.log.clear();
      ASSERT_TRUE(builder().start(parent(true)));
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
      builder().stop();
      EXPECT_EQ(get_sync_thread_pool()->curr_num_executors(), 0u);
      const auto log = rec.log_copy();
      const auto thaws = std::count_if(log.begin(), log.end(), [](auto& l) { return l.rfind("thaw", 0) == 0; });
      EXPECT_EQ(std::count(log.begin(), log.end(), "freeze"), thaws) << round;
      std::lock_guard<std::mutex> hold(rec.lock);
      for (const auto& f : rec.files) EXPECT_TRUE(f.released) << f.path;
    }
    driver.reset();
  }
}

TEST_F(snapshot_builder_test, a_volume_root_yields_only_the_volume_entry_without_digests) {
  put_file("data/a.txt", "alpha");
  put_file("more/b.txt", "beta");
  cfg_file_c cfg;
  cfg.add_value("DirSnapshotConcurrently", "False");
  make({"C:/data", "C:/more"}, {"D:/data", "D:/more"}, 1);
  snapshot_build_s b = parent(true);
  b.volume_roots = {1};
  ASSERT_TRUE(builder().start(b));
  ASSERT_TRUE(wait_idle());
  bool failed = true;
  const auto volume = records(builder().get_snapshot(1, &failed, false));
  ASSERT_EQ(volume.size(), 1u);
  EXPECT_EQ(volume[0].name, snap_n::volume_entry_name);
  EXPECT_EQ(volume[0].content, 0u);
  const auto files = records(builder().get_snapshot(0, &failed, false));
  ASSERT_NE(find(files, "a.txt"), nullptr);
  EXPECT_NE(find(files, "a.txt")->content, 0u);
}

}  // namespace

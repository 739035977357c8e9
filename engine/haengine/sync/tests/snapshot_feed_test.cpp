// A comparison that reads the master's snapshot while its walk writes it
// reports what the comparison after the walk reports, whatever the walk's
// pace; a walk that ends without its snapshot fails the comparison, which
// never reads past what the walk published.
#include "sync/snapshot_feed.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "host_root_fixture.h"
#include "remove_tree.h"
#include "snap_test_support.h"
#include "utl/config.h"

namespace {

using fed_events = std::vector<std::string>;

// Reports counted as they come, for a thread that waits for them.
class counting_recorder_c : public recorder_c {
 public:
  using recorder_c::recorder_c;
  std::atomic<size_t> reported{0};
  void _new_file_event(int code, repl_file_c* replica, repl_file_c* master) override {
    recorder_c::_new_file_event(code, replica, master);
    ++reported;
  }
  void _new_dir_event(int code, repl_file_c* first, repl_file_c* second) override {
    recorder_c::_new_dir_event(code, first, second);
    ++reported;
  }
};

// A walk that pauses before each directory for longer than the walk waits
// between publications: what it wrote so far is published and read while it
// pauses. before_dir gets the directory's number (the root's is 0).
class paced_walk_c : public dir_snapshot_c {
 public:
  explicit paced_walk_c(const std::atomic<bool>* stop = nullptr) : dir_snapshot_c(1, 0, stop, 0) {}
  std::function<void(int)> before_dir;
  void on_new_found_dir(const char*, bool) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(snapshot_feed_c::publish_ms + 2));
    if (before_dir) before_dir(_dirs);
    ++_dirs;
  }

 private:
  int _dirs = 0;
};

struct outcome_s {
  bool ok = false;
  int completed = 0;
  fed_events events;
  uint64_t files = 0;
  std::string error;
};

class fed_comparison_test : public host_root_fixture {
 protected:
  std::string at(const std::string& name) const { return _root + "/" + name; }
  outcome_s compare(counting_recorder_c& rec, const std::string& master) {
    rec.set_path(master);
    outcome_s o;
    o.ok = rec.diff(at("r.snap").c_str(), 0, "m", "r");
    o.completed = rec.completed;
    o.events = rec.events;
    o.files = rec.file_count();
    o.error = rec.error_text();
    return o;
  }
  // The walk of C:/data to m.snap, then its comparison with r.snap.
  outcome_s after_walk() {
    dir_snapshot_c walk(1, 0, nullptr, 0);
    walk.set_path(at("m.snap"));
    EXPECT_TRUE(walk.build("C:/data", 0, 0, 0, false, nullptr, false, 13)) << walk.error_text();
    counting_recorder_c rec;
    return compare(rec, at("m.snap"));
  }
  // The same comparison on this thread while walk writes fed.snap on another.
  outcome_s while_walking(paced_walk_c& walk, counting_recorder_c& rec, bool* built) {
    feed = std::make_shared<snapshot_feed_c>(at("fed.snap"));
    walk.set_path(at("fed.snap"));
    walk.set_feed(feed);
    rec.set_feed(feed);
    std::thread writer([&] { *built = walk.build("C:/data", 0, 0, 0, false, nullptr, false, 13); });
    outcome_s o = compare(rec, at("fed.snap"));
    writer.join();
    return o;
  }
  // Directories d0..d<n-1> of files f0..f<k-1>, d0 with a subdirectory, a file at the root.
  void tree(int dirs, int files, const std::string& stem = "f") {
    plat::make_dirs(host("data"));
    put("data/top", "t");
    for (int d = 0; d < dirs; ++d) {
      const std::string dir = "data/d" + std::to_string(d);
      plat::make_dirs(host(dir + "/s"));
      for (int f = 0; f < files; ++f) put(dir + "/" + stem + std::to_string(f), std::string(size_t(f % 5), 'x'));
      if (d == 0)
        for (const char* f : {"s1", "s2", "s3"}) put(dir + "/s/" + f, f);
    }
  }
  std::shared_ptr<snapshot_feed_c> feed;
};

const hand_rec_s top_dir{"", true};

hand_rec_s file_of(const std::string& name, uint64_t size = 3) {
  hand_rec_s h{name};
  h.size = size;
  return h;
}

hand_rec_s dir_of(const std::string& name) { return hand_rec_s{name, true}; }

TEST_F(fed_comparison_test, reading_while_the_walk_writes_reports_what_reading_after_it_reports) {
  const std::string long_stem(200, 'n');
  struct row_s {
    const char* what;
    std::function<void()> make;
    std::vector<hand_rec_s> replica;
    const char* settings;
  } rows[] = {
      {"an empty root", [] {}, {top_dir}, nullptr},
      {"one entry", [&] { put("data/a", "abc"); }, {top_dir}, nullptr},
      {"one entry, the replica holding others",
       [&] { put("data/a", "abc"); },
       {top_dir, file_of("a", 9), file_of("c"), dir_of("b"), file_of("x")},
       nullptr},
      {"a tree against part of it",
       [&] { tree(6, 8); },
       {top_dir, file_of("top", 1), dir_of("d1"), file_of("f0", 1), file_of("f3"), file_of("zz"), dir_of("d4"), dir_of("d4/s"), file_of("q"),
        dir_of("e")},
       nullptr},
      // Over a megabyte of records: past the read window, a publication at many
      // directories' ends and the walk's own window written out mid-record.
      {"records across the read window and many publications", [&] { tree(40, 120, long_stem); }, {top_dir}, nullptr},
      {"a directory sorted outside memory",
       [&] { tree(3, 30); },
       {top_dir, dir_of("d0"), file_of("f07"), file_of("f29", 5), dir_of("d2"), file_of("f1")},
       "DirSnapshotFileInMemery = 10\n"},
  };
  for (const row_s& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(ha_test::remove_tree(host("data")));
    plat::make_dirs(host("data"));
    row.make();
    write_hand_snapshot(at("r.snap"), row.replica);
    std::ofstream(at("haengine.cfg")) << (row.settings ? row.settings : "");
    cfg_file_c cfg;
    ASSERT_TRUE(cfg.read_this(at("haengine.cfg").c_str(), nullptr, true));
    const outcome_s plain = after_walk();
    ASSERT_TRUE(plain.ok) << plain.error;
    paced_walk_c walk;
    counting_recorder_c rec;
    bool built = false;
    const outcome_s fed = while_walking(walk, rec, &built);
    EXPECT_TRUE(built) << walk.error_text();
    EXPECT_TRUE(fed.ok) << fed.error;
    EXPECT_EQ(fed.completed, 1);
    EXPECT_EQ(fed.events, plain.events);
    // The counts the walk wrote into the header at its end.
    EXPECT_EQ(fed.files, plain.files);
    EXPECT_EQ(file_bytes(at("fed.snap")), file_bytes(at("m.snap")));
    snapshot_feed_c::state_t state;
    EXPECT_EQ(feed->published(&state), file_bytes(at("fed.snap")).size());
    EXPECT_EQ(state, snapshot_feed_c::complete);
  }
}

// The walk ends after the comparison reported its first records: the
// comparison fails without completing, and what it reported is where the
// whole comparison starts.
TEST_F(fed_comparison_test, a_walk_that_ends_mid_way_fails_the_comparison_after_what_it_read) {
  tree(6, 8);
  write_hand_snapshot(at("r.snap"), {top_dir, dir_of("d1"), file_of("f0", 1)});
  const outcome_s plain = after_walk();
  ASSERT_TRUE(plain.ok) << plain.error;
  struct row_s {
    const char* what;
    bool stop;
    const char* error;
  } rows[] = {
      {"stopped", true, "was stopped before its end"},
      {"failed", false, "failed before its end"},
  };
  for (const row_s& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic<bool> stop_walk{false};
    paced_walk_c walk(&stop_walk);
    counting_recorder_c rec;
    walk.before_dir = [&](int n) {
      if (n != 4) return;
      // The directories before this one are published: the comparison reports them.
      while (rec.reported == 0) std::this_thread::yield();
      if (row.stop) stop_walk = true;
      else throw false;
    };
    bool built = true;
    const outcome_s fed = while_walking(walk, rec, &built);
    EXPECT_FALSE(built);
    EXPECT_FALSE(fed.ok);
    EXPECT_EQ(fed.completed, 0);
    EXPECT_NE(fed.error.find(row.error), std::string::npos) << fed.error;
    ASSERT_FALSE(fed.events.empty());
    ASSERT_LT(fed.events.size(), plain.events.size());
    EXPECT_EQ(fed.events, fed_events(plain.events.begin(), plain.events.begin() + long(fed.events.size())));
    snapshot_feed_c::state_t state;
    feed->published(&state);
    EXPECT_EQ(state, row.stop ? snapshot_feed_c::stopped : snapshot_feed_c::failed);
  }
}

// The comparison's own stop ends its wait for a walk that has paused; the
// walk then goes on to its end.
TEST_F(fed_comparison_test, a_comparison_stopped_while_it_waits_for_the_walk_ends) {
  tree(6, 8);
  write_hand_snapshot(at("r.snap"), {top_dir});
  std::promise<void> go_on;
  std::shared_future<void> resumed = go_on.get_future().share();
  paced_walk_c walk;
  walk.before_dir = [&](int n) {
    if (n == 3) resumed.wait();
  };
  std::atomic<bool> stop_reader{false};
  counting_recorder_c rec(&stop_reader);
  feed = std::make_shared<snapshot_feed_c>(at("fed.snap"));
  walk.set_path(at("fed.snap"));
  walk.set_feed(feed);
  rec.set_feed(feed);
  bool built = false;
  std::thread writer([&] { built = walk.build("C:/data", 0, 0, 0, false, nullptr, false, 13); });
  outcome_s o;
  std::thread reader([&] { o = compare(rec, at("fed.snap")); });
  while (rec.reported == 0) std::this_thread::yield();
  stop_reader = true;
  // Returns while the walk still pauses: the stop, not the walk's end, ended the wait.
  reader.join();
  go_on.set_value();
  writer.join();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.completed, 0);
  EXPECT_NE(o.error.find("stopped"), std::string::npos) << o.error;
  EXPECT_TRUE(built) << walk.error_text();
}

// A record the writer has on disk but has not published is never read, even
// when the writing ends without it.
TEST_F(fed_comparison_test, a_record_on_disk_but_not_published_is_never_read) {
  write_hand_snapshot(at("r.snap"), {top_dir});
  feed = std::make_shared<snapshot_feed_c>(at("hand.snap"));
  snap_file_c w;
  ASSERT_TRUE(w.open(at("hand.snap"), snap_file_c::open_new));
  write_snapshot_header(w, 0, 0, 0, 0);
  write_hand_record(w, top_dir);
  write_hand_record(w, file_of("a"));
  ASSERT_TRUE(w.flush());
  feed->publish(w.get_position());
  write_hand_record(w, file_of("b"));
  ASSERT_TRUE(w.flush());
  counting_recorder_c rec;
  rec.set_feed(feed);
  outcome_s o;
  std::thread reader([&] { o = compare(rec, at("hand.snap")); });
  while (rec.reported < 2) std::this_thread::yield();
  feed->finish(snapshot_feed_c::failed);
  reader.join();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.completed, 0);
  EXPECT_EQ(o.events, (fed_events{"D6  ", "F0 - a"}));
  EXPECT_NE(o.error.find("failed before its end"), std::string::npos) << o.error;
}

}  // namespace

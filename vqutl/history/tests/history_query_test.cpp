// Query results, progress, the range locator and the filters of a query.
#include "history/history_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "journal/history_record.h"
#include "platform/wall_clock.h"
#include "trace_capture_scope.h"

namespace {

using ranges_t = std::vector<std::pair<uint64_t, uint64_t>>;

ranges_t ranges_of(const std::vector<history_index_range_s>& v) {
  ranges_t out;
  for (const auto& r : v) out.emplace_back(r.first, r.last);
  return out;
}

ranges_t pending_of(const history_query_result_c& r) { return ranges_of({r.pending().begin(), r.pending().end()}); }

TEST(QueryResults, RangesJoinWhenTheyTouch) {
  struct case_s {
    const char* what;
    ranges_t appended;
    ranges_t want;
  };
  const std::vector<case_s> cases = {
      {"touching", {{10, 20}, {21, 30}}, {{10, 30}}},
      {"apart", {{10, 20}, {25, 30}}, {{10, 20}, {25, 30}}},
      {"open end after a current range", {{10, 20}, {40, history_none}}, {{10, 20}}},
      {"open end first", {{40, history_none}}, {{40, history_none}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    history_query_result_c r;
    for (const auto& [f, l] : c.appended) ASSERT_TRUE(r.append_query_index_range(f, l));
    EXPECT_EQ(pending_of(r), c.want);
    EXPECT_EQ(r.count(), 0u);  // nothing published yet
  }
  history_query_result_c r;
  for (uint64_t k : {7, 8, 9, 11}) ASSERT_TRUE(r.append_key(k));
  ASSERT_TRUE(r.publish());
  EXPECT_EQ(ranges_of(r.published()), (ranges_t{{7, 9}, {11, 11}}));
  EXPECT_EQ(r.count(), 4u);
  // After a publish the next key starts a range of its own, joined on the next publish.
  ASSERT_TRUE(r.append_key(12));
  ASSERT_TRUE(r.append_key(20));
  ASSERT_TRUE(r.publish());
  EXPECT_EQ(ranges_of(r.published()), (ranges_t{{7, 9}, {11, 12}, {20, 20}}));
  r.clear();
  EXPECT_EQ(r.count(), 0u);
  EXPECT_TRUE(r.pending().empty());
}

TEST(QueryResults, PublishAndMergeJoinTheTouchingEnds) {
  history_query_result_c r;
  r.append_query_index_range(5, 9);
  r.publish();
  r.append_query_index_range(10, 12);
  r.append_query_index_range(20, 21);
  r.publish();
  EXPECT_EQ(ranges_of(r.published()), (ranges_t{{5, 12}, {20, 21}}));

  history_query_result_c into;
  into.append_query_index_range(1, 4);
  ASSERT_TRUE(into.merge(&r));
  EXPECT_EQ(pending_of(into), (ranges_t{{1, 12}, {20, 21}}));
  EXPECT_EQ(r.count(), 0u);
  // The last merged range is current: the next key extends it.
  into.append_key(22);
  into.publish();
  EXPECT_EQ(ranges_of(into.published()), (ranges_t{{1, 12}, {20, 22}}));
  EXPECT_FALSE(into.merge(nullptr));
}

TEST(QueryResults, LocateAndGetKeysAcrossRanges) {
  history_query_result_c r;
  r.append_query_index_range(10, 12);
  r.append_query_index_range(20, 25);
  r.publish();
  struct locate_s {
    uint64_t position, key, last, n;
  };
  for (const locate_s& c : std::vector<locate_s>{{0, 10, 12, 3}, {2, 12, 12, 1}, {3, 20, 25, 6}, {8, 25, 25, 1}}) {
    uint64_t key = 0, last = 0;
    EXPECT_EQ(r.locate(c.position, &key, &last), c.n) << c.position;
    EXPECT_EQ(key, c.key) << c.position;
    EXPECT_EQ(last, c.last) << c.position;
  }
  EXPECT_EQ(r.locate(9, nullptr, nullptr), 0u);

  struct keys_s {
    uint64_t position, count;
    std::vector<uint64_t> want;
  };
  const std::vector<keys_s> cases = {
      {2, 3, {12, 20, 21}},
      {0, 100, {10, 11, 12, 20, 21, 22, 23, 24, 25}},
      {4, 2, {21, 22}},
      {8, 5, {25}},
      {9, 5, {}},
      {0, 0, {}},
  };
  for (const keys_s& c : cases) {
    std::vector<uint64_t> keys(16, 0);
    const uint64_t n = r.get_keys(c.position, c.count, keys.data());
    keys.resize(n);
    EXPECT_EQ(keys, c.want) << c.position << "," << c.count;
  }
}

TEST(QueryResults, ReadersSeeWholePublishedRangesWhileTheWriterGoesOn) {
  history_query_result_c r;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint64_t seen = 0;
    while (!done.load()) {
      const uint64_t n = r.count();
      EXPECT_GE(n, seen);
      seen = n;
      std::vector<uint64_t> keys(n);
      // Keys are published in order, every other one: 0, 2, 4, ...
      const uint64_t got = r.get_keys(0, n, keys.data());
      for (uint64_t i = 0; i < got; ++i) ASSERT_EQ(keys[i], 2 * i);
    }
  });
  for (uint64_t k = 0; k < 20000; k += 2) {
    r.append_key(k);
    if (k % 64 == 0) r.publish();
  }
  r.publish();
  done = true;
  reader.join();
  EXPECT_EQ(r.count(), 10000u);
}

std::atomic<int64_t> test_now_ms{0};
int64_t test_clock() { return test_now_ms.load(); }

TEST(QueryProgress, ArithmeticWithASetClock) {
  plat::set_wall_clock(test_clock);
  test_now_ms = 1'700'000'000'000;
  history_query_progress_s p;
  p.reset();
  p.set_candidates(200);
  test_now_ms += 10'000;
  p.update(50, 7);
  auto s = p.snapshot();
  EXPECT_EQ(s.ratio, 25);
  EXPECT_EQ(s.estimate, 30u);
  EXPECT_EQ(s.matches, 7u);
  EXPECT_EQ(p.processed.load(), 50u);
  test_now_ms += 10'000;
  p.update(150, 1);
  s = p.snapshot();
  EXPECT_EQ(s.ratio, 100);
  EXPECT_EQ(s.estimate, 0u);
  EXPECT_FALSE(p.completed());
  p.complete();
  EXPECT_TRUE(p.completed());

  p.reset();
  s = p.snapshot();
  EXPECT_EQ(s.matches, 0u);
  EXPECT_EQ(s.completed, 0);
  p.update(5, 5);  // no candidates
  EXPECT_EQ(p.snapshot().ratio, 0);
  EXPECT_EQ(p.snapshot().estimate, 0u);
  p.set_pause();
  EXPECT_TRUE(p.paused());
  p.clear_pause();
  EXPECT_FALSE(p.paused());
  plat::set_wall_clock(nullptr);
}

// A sorted list of numbers for the locator.
class numbers_c : public sorted_index_list_c {
 public:
  explicit numbers_c(std::vector<uint64_t> v, uint64_t fail_at = history_none) : _v(std::move(v)), _fail(fail_at) {}
  bool count(uint64_t* n) override {
    *n = _v.size();
    return true;
  }
  bool item(uint64_t i, const void** e) override {
    if (i == _fail || i >= _v.size()) return false;
    *e = &_v[i];
    return true;
  }

 private:
  std::vector<uint64_t> _v;
  uint64_t _fail;
};

class target_c : public bin_comparer_c {
 public:
  explicit target_c(uint64_t t) : _t(t) {}
  int compare(const void* e) override {
    const uint64_t v = *static_cast<const uint64_t*>(e);
    return v < _t ? 1 : v == _t ? 0 : -1;
  }

 private:
  uint64_t _t;
};

TEST(RangeLocator, SearchIndexAndRange) {
  struct case_s {
    std::vector<uint64_t> list;
    uint64_t target;
    uint64_t larger, less, first, last;
  };
  const uint64_t none = history_none;
  const std::vector<case_s> cases = {
      {{1, 3, 3, 5}, 3, 1, 2, 1, 2},
      {{1, 3, 3, 5}, 4, 3, 2, none, none},
      {{1, 3, 3, 5}, 6, none, 3, none, none},
      {{1, 3, 3, 5}, 0, 0, none, none, none},
      {{1, 3, 3, 5}, 1, 0, 0, 0, 0},
      {{1, 3, 3, 5}, 5, 3, 3, 3, 3},
      {{7, 7, 7, 7, 7}, 7, 0, 4, 0, 4},
      {{7}, 7, 0, 0, 0, 0},
      {{7}, 8, none, 0, none, none},
      {{7}, 6, 0, none, none, none},
      {{}, 3, none, none, none, none},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.list) + " target " + std::to_string(c.target));
    numbers_c list(c.list);
    target_c cmp(c.target);
    bin_locate_range_c locator(&cmp, &list);
    uint64_t index = 0, first = 0, last = 0;
    ASSERT_TRUE(locator.search_index(true, &index));
    EXPECT_EQ(index, c.larger);
    ASSERT_TRUE(locator.search_index(false, &index));
    EXPECT_EQ(index, c.less);
    ASSERT_TRUE(locator.search_range(&first, &last));
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
  numbers_c broken({1, 2, 3, 4, 5}, 2);
  target_c cmp(2);
  bin_locate_range_c no_list(&cmp, nullptr);
  uint64_t index = 0, first = 0, last = 0;
  EXPECT_FALSE(no_list.search_index(true, &index));
  bin_locate_range_c failing(&cmp, &broken);
  trace_capture_c trace;
  EXPECT_FALSE(failing.search_index(true, &index));
  EXPECT_FALSE(failing.search_range(&first, &last));
  EXPECT_TRUE(trace.holds("Failed to get value on index 2 from list."));
  EXPECT_TRUE(trace.holds("Fail to get equal/larger record from list on index range (0,4)."));
  EXPECT_TRUE(trace.holds("Failed to get first index from list."));
}

// A filter object that records what it was offered.
class probe_filter_c : public base_function_filter_c {
 public:
  probe_filter_c(bool keep, std::vector<int>* seen, int id) : base_function_filter_c("probe"), _keep(keep), _seen(seen), _id(id) {}
  bool create(const undo_filter_c*) override { return true; }
  bool do_filter(const journal_history_event_c*) override {
    _seen->push_back(_id);
    return _keep;
  }

 private:
  bool _keep;
  std::vector<int>* _seen;
  int _id;
};

TEST(QueryFilters, InListOrderTheFirstRefusalDecides) {
  journal_history_event_c record;
  struct case_s {
    std::vector<bool> keeps;
    bool accepted;
    std::vector<int> offered;
  };
  const std::vector<case_s> cases = {
      {{}, true, {}},
      {{true, true, true}, true, {0, 1, 2}},
      {{true, false, true}, false, {0, 1}},
      {{false, false}, false, {0}},
  };
  for (const case_s& c : cases) {
    std::vector<int> seen;
    history_function_filter_c f;
    for (size_t i = 0; i < c.keeps.size(); ++i)
      f.append(std::make_unique<probe_filter_c>(c.keeps[i], &seen, static_cast<int>(i)));
    EXPECT_EQ(f.accept(&record), c.accepted);
    EXPECT_EQ(seen, c.offered);
  }
}

TEST(QueryFilters, BuiltFromAnUndoFilter) {
  undo_filter_c u;
  history_function_filter_c f;
  ASSERT_TRUE(f.create(&u));
  EXPECT_EQ(f.size(), 0u);
  EXPECT_FALSE(f.bookmarks_only);
  int64_t start = -1, end = -1;
  bool bookmarks = true;
  ASSERT_TRUE(f.get_range_filter(&start, &end, &bookmarks));
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0x7FFFFFFF);  // open end
  EXPECT_FALSE(bookmarks);

  f.reset();
  u.view = 4;
  u.min_time = 100;
  u.max_time = 50;
  u.exclude_root_dir(3);
  u.file_pattern_mode = 2;
  u.add_filter("*.log");
  ASSERT_TRUE(f.create(&u));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at(0)->name, "exclude_root_dir_filter");
  EXPECT_EQ(f.at(1)->name, "regexp_filter_c");
  EXPECT_TRUE(f.bookmarks_only);
  {
    trace_capture_c trace;
    EXPECT_FALSE(f.get_range_filter(&start, &end, &bookmarks));
    EXPECT_TRUE(trace.holds("Current filter isn't validated."));
  }
  f.end_time = 100;
  EXPECT_TRUE(f.get_range_filter(&start, &end, &bookmarks));
  EXPECT_EQ(end, 100);
  EXPECT_FALSE(f.create(nullptr));
  f.reset();
  EXPECT_EQ(f.size(), 0u);
  EXPECT_TRUE(f.bookmarks_only);
}

TEST(QueryFilters, ExcludedRootDirectories) {
  undo_filter_c u;
  for (uint32_t id : {2u, 7u, 65535u, 65536u, 4294967294u}) u.exclude_root_dir(id);
  exclude_root_dir_filter_c f;
  {
    trace_capture_c trace;
    ASSERT_TRUE(f.create(&u));
    EXPECT_TRUE(trace.holds("Skip root directory number 4294967294"));
  }
  EXPECT_EQ(f.highest(), 65535u);  // the table holds 16-bit numbers only
  journal_history_event_c r;
  for (const auto& [root, kept] : std::vector<std::pair<uint16_t, bool>>{{2, false}, {7, false}, {0, true}, {8, true}, {65535, false}}) {
    r.root_dir = root;
    EXPECT_EQ(f.do_filter(&r), kept) << root;
  }
  exclude_root_dir_filter_c none;
  const undo_filter_c empty;
  ASSERT_TRUE(none.create(&empty));
  r.root_dir = 0;
  EXPECT_TRUE(none.do_filter(&r));
  EXPECT_FALSE(none.do_filter(nullptr));
}

TEST(QueryFilters, NamePatternsOnRecords) {
  struct case_s {
    const char* what;
    int type;
    const char* name;
    const char* second;
    int mode;
    bool kept;
  };
  const std::vector<case_s> cases = {
      {"match kept in mode 2", 2, "d/a.log", nullptr, 2, true},
      {"no match dropped in mode 2", 2, "d/a.txt", nullptr, 2, false},
      {"match dropped in mode 3", 2, "d/a.log", nullptr, 3, false},
      {"no match kept in mode 3", 2, "d/a.txt", nullptr, 3, true},
      {"rename whose new name matches", 6, "d/a.txt", "d/a.log", 2, true},
      {"hard link whose target matches", 26, "d/a.txt", "d/a.log", 2, true},
      {"symbolic link by its name alone", 27, "d/a.txt", "d/a.log", 2, false},
      {"user record passes", 9, "label", nullptr, 2, true},
      {"application record passes", 10, "app", nullptr, 3, true},
      {"mode 1 keeps all", 2, "d/a.txt", nullptr, 1, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    undo_filter_c u;
    u.file_pattern_mode = c.mode;
    u.add_filter("*.log");
    regexp_filter_c f;
    ASSERT_TRUE(f.create(&u));
    std::unique_ptr<journal_history_event_c> r(new_history_event(c.type));
    r->type = c.type;
    r->name << c.name;
    if (c.second) r->set_second_name(c.second);
    EXPECT_EQ(f.do_filter(r.get()), c.kept);
  }
  regexp_filter_c f;
  trace_capture_c trace;
  EXPECT_FALSE(f.create(nullptr));
  EXPECT_FALSE(f.do_filter(nullptr));
  EXPECT_TRUE(trace.holds("NULL parameter in regexp_filter_c::create."));
  EXPECT_TRUE(trace.holds("NULL input parameter in regexp_filter_c::do_filter."));
}

}  // namespace

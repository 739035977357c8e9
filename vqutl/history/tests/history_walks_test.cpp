// The walks over the statistics: removal and rewind up to an event, removal
// sets, the query's time-range stage and the summary, over a laid history of
// a full file and two partial ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "history/history_repository.h"
#include "history/history_stat.h"
#include "history_tree.h"
#include "remove_tree.h"
#include "trace_capture_scope.h"

namespace {

// Lays a history on disk, runs one walk of the statistics manager over it and compares the stored
// statistics, the remaining files or the returned key ranges. The statistics manager finds the
// affected records and changes their ranges, while the events manager is handed in for work on the
// history files. Results are mostly read back through stat_of(), which opens its own statistic
// object, so they show what reached the disk. Table tests remove the whole history directory after
// each case, because statistics or bitmaps left behind would carry over into the next.
class HistoryWalks : public history_tree_fixture {
 public:
  using history_tree_fixture::lay;
  // File 0 full, file 1 of 300 records, file 2 of 200; six bookmarks.
  void lay_history() {
    // File 0 is full and its second bookmark is its very last record, so the walks meet both a
    // file boundary and a bookmark at index 99999. The totals are 100500 records and 6 bookmarks.
    lay({{100000, {10, 99999}}, {300, {5}}, {200, {3, 40, 95}}});
  }
  struct range_s {
    uint32_t first, last;
    bool operator==(const range_s& o) const { return first == o.first && last == o.last; }
  };
  range_s range_of(uint32_t s) {
    auto st = stat_of(s);
    // 7 to 7 stands for a record that could not be read; no expectation in these tests uses that
    // range, so a failed read shows up as a mismatch.
    return st ? range_s{st->removed_index.first, st->removed_index.last} : range_s{7, 7};
  }
  static constexpr uint32_t none = UINT32_MAX;
};

TEST_F(HistoryWalks, RemoveAndRewindUpToAnEvent) {
  struct case_s {
    const char* what;
    bool rewind;
    uint64_t id;
    bool result;
    std::vector<range_s> ranges;  // files 0, 1, 2 after
    std::vector<bool> files;      // .his files 0, 1, 2 there after
  };
  // Both directions take the named event itself: removal at index 100 leaves 101 to 299, rewind at
  // index 50 leaves 0 to 49. Stored ids are even, so an id plus 1 is never stored. Such a removal
  // returns false, yet file 0, which lies wholly below the id, is still emptied and deleted.
  const std::vector<case_s> cases = {
      {"remove inside a file", false, id_of(1, 100), true, {{0, none}, {101, 299}, {0, 199}}, {false, true, true}},
      {"remove at a full file's last id", false, id_of(0, 99999), true, {{0, none}, {0, 299}, {0, 199}},
       {false, true, true}},
      {"remove between two files", false, id_of(0, 99999) + 1, false, {{0, none}, {0, 299}, {0, 199}},
       {false, true, true}},
      {"remove an id not stored", false, id_of(1, 100) + 1, false, {{0, none}, {0, 299}, {0, 199}},
       {false, true, true}},
      {"rewind at the last file's first id", true, id_of(2, 0), true, {{0, 99999}, {0, 299}, {0, none}},
       {true, true, false}},
      {"rewind inside a file", true, id_of(2, 50), true, {{0, 99999}, {0, 299}, {0, 49}}, {true, true, true}},
      {"rewind across a file", true, id_of(1, 290), true, {{0, 99999}, {0, 289}, {0, none}}, {true, true, false}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    lay_history();
    {
      // The managers live only in this block, so the checks after it read a history that no
      // manager is still working on.
      journal_history_events_manager_c events(dir);
      journal_history_statistics_manager_c stats(dir);
      EXPECT_EQ(c.rewind ? stats.rewind_up_until_event_id(c.id, &events) : stats.remove_up_until_event_id(c.id, &events),
                c.result);
      // The walk closes the statistics file itself, also when it returns false.
      EXPECT_FALSE(stats.opened());
    }
    for (uint32_t s = 0; s < 3; ++s) {
      SCOPED_TRACE(s);
      // An emptied record keeps its place with times 0 and ids all ones.
      auto st = stat_of(s);
      ASSERT_NE(st, nullptr);
      EXPECT_EQ(range_s({st->removed_index.first, st->removed_index.last}), c.ranges[s]);
      if (st->empty()) {
        EXPECT_EQ(st->first_event_id, history_none);
      }
      // A history file and its message file go together, while the emptied statistic record stays
      // so that later sequences keep their positions.
      EXPECT_EQ(his(s), c.files[s]);
      EXPECT_EQ(pn(s), c.files[s]);
    }
    ha_test::remove_tree(host("spool/journal_history"));
  }
}

TEST_F(HistoryWalks, ACutKeepsTheEdgesOfTheFileItNarrows) {
  lay_history();
  journal_history_events_manager_c events(dir);
  journal_history_statistics_manager_c stats(dir);
  // Index 50 and what follows go. Of the bookmarks 3, 40 and 95 the last is cut off, so the events
  // count falls from 3 to 2 and the last id and time move to index 49.
  ASSERT_TRUE(stats.rewind_up_until_event_id(id_of(2, 50), &events));
  auto s2 = stat_of(2);
  EXPECT_EQ(s2->last_event_id, id_of(2, 49));
  EXPECT_EQ(s2->last_time, int64_t(time_of(2, 49)));
  EXPECT_EQ(s2->bookmarks.indexes, (std::vector<uint32_t>{3, 40}));
  EXPECT_EQ(s2->events, 2u);
  // The undone records stay invalid when the range grows again by appending.
  EXPECT_TRUE(s2->removed_index.removed(50) && s2->removed_index.removed(199));
  // The first valid index becomes 101, which puts the only bookmark of file 1, index 5, outside
  // the range and empties its window.
  ASSERT_TRUE(stats.remove_up_until_event_id(id_of(1, 100), &events));
  auto s1 = stat_of(1);
  EXPECT_EQ(s1->first_event_id, id_of(1, 101));
  EXPECT_EQ(s1->first_time, int64_t(time_of(1, 101)));
  EXPECT_TRUE(s1->bookmarks.indexes.empty());
}

TEST_F(HistoryWalks, RewindingTheFirstFileOfAGroupTakesItsGroupFiles) {
  std::vector<file_s> files(41, file_s{3, {1}});
  lay(files);
  // Laid by hand because lay() marks no removals; without it the check that removed_1.sta is gone
  // would prove nothing.
  put_file("removed_1.sta", std::string(12500, '\0'));
  journal_history_events_manager_c events(dir);
  journal_history_statistics_manager_c stats(dir);
  // The walk stops at file 39, whose last id is below the target.
  ASSERT_TRUE(stats.rewind_up_until_event_id(id_of(40, 0), &events));
  EXPECT_FALSE(his(40));
  EXPECT_FALSE(there("bookmark_1.sta"));
  EXPECT_FALSE(there("removed_1.sta"));
  EXPECT_TRUE(his(39) && there("bookmark_0.sta"));
}

TEST_F(HistoryWalks, RemovalSets) {
  lay_history();
  journal_history_events_manager_c events(dir);
  journal_history_statistics_manager_c stats(dir);
  {
    // A range past a file's end is clamped to its last record.
    history_query_result_c set;
    // File 2 has 200 records, so 150 to 250 becomes 150 to 199. That is the tail of the file, so
    // the range shrinks to 0 to 149 instead of gaining a hole.
    set.append_query_index_range(key(2, 150), key(2, 250));
    // Ranges are appended first and published before the set is handed to the walk.
    set.publish();
    trace_capture_c trace;
    ASSERT_TRUE(stats.remove_events(&set, &events));
    EXPECT_TRUE(trace.holds("During removing events, end_ind 250 isn't less than event number 200"));
    EXPECT_EQ(range_of(2), (range_s{0, 149}));
    EXPECT_EQ(stat_of(2)->last_event_id, id_of(2, 149));
  }
  {
    // Holes inside a range, then the whole of file 1.
    history_query_result_c set;
    set.append_query_index_range(key(1, 0), key(1, 299));
    // The step above left 150 valid records in file 2. Ten more go from the middle, which leaves
    // the range's ends alone but brings the valid count to 140.
    set.append_query_index_range(key(2, 20), key(2, 29));
    set.publish();
    ASSERT_TRUE(stats.remove_events(&set, &events));
    EXPECT_EQ(range_of(1), (range_s{0, none}));
    EXPECT_EQ(stat_of(2)->removed_index.valid_count(), 140u);
    EXPECT_TRUE(his(1));  // removal sets delete no file
  }
  {
    // Ranges of emptied files change nothing.
    const std::string before = file_content("journal_history.sta");
    history_query_result_c set;
    set.append_query_index_range(key(1, 10), key(1, 20));
    set.publish();
    ASSERT_TRUE(stats.remove_events(&set, &events));
    EXPECT_EQ(file_content("journal_history.sta"), before);
  }
  // The removal walk passes over the emptied file 1 to reach file 2.
  ASSERT_TRUE(stats.remove_up_until_event_id(id_of(2, 10), &events));
  EXPECT_EQ(range_of(0), (range_s{0, none}));
  EXPECT_EQ(range_of(2).first, 11u);
  // remove_files takes the empty files at the start of the history.
  ASSERT_TRUE(stats.remove_files(&events));
  EXPECT_FALSE(his(0) || his(1));
  // File 2 still holds valid records, so the clean-up ends before it.
  EXPECT_TRUE(his(2));
}

TEST_F(HistoryWalks, QueryByTimeRange) {
  struct case_s {
    const char* what;
    // In the cases below 0 leaves that side of the span open.
    int64_t start, end;
    bool bookmarks;
    // Runs after the history is laid and before the query; nullptr means there is nothing to
    // prepare.
    std::function<void(HistoryWalks*, journal_history_statistics_manager_c*, journal_history_events_manager_c*)> before;
    bool result;
    std::vector<history_index_range_s> ranges;
  };
  // Removes one bookmark, index 40 of file 2, and ten plain records, 100 to 109. The same holes
  // serve the bookmark case, where the only candidate disappears, and the plain case, where they
  // split the file into three ranges.
  auto hole = [](HistoryWalks*, journal_history_statistics_manager_c* st, journal_history_events_manager_c* ev) {
    history_query_result_c set;
    set.append_query_index_range(history_key(2, 40), history_key(2, 40));
    set.append_query_index_range(history_key(2, 100), history_key(2, 109));
    set.publish();
    // A failed ASSERT here returns from the lambda only; the test case itself would go on.
    ASSERT_TRUE(st->remove_events(&set, ev));
  };
  // Ranges hold keys with both ends included, and a bookmark is a range of one key. Between
  // indexes 10 and 90 of file 2 only bookmark 40 qualifies, since 3 and 95 lie outside. With it
  // removed the query still succeeds, with no ranges, whereas an inverted span returns false.
  const std::vector<case_s> cases = {
      {"an open end", int64_t(time_of(2, 10)), 0, false, nullptr, true, {{key(2, 10), key(2, 199)}}},
      {"inside one file", int64_t(time_of(1, 10)), int64_t(time_of(1, 20)), false, nullptr, true,
       {{key(1, 10), key(1, 20)}}},
      {"an inverted range", 100, 50, false, nullptr, false, {}},
      {"bookmarks only", 0, 0, true, nullptr, true,
       {{key(0, 10), key(0, 10)}, {key(0, 99999), key(0, 99999)}, {key(1, 5), key(1, 5)}, {key(2, 3), key(2, 3)},
        {key(2, 40), key(2, 40)}, {key(2, 95), key(2, 95)}}},
      {"bookmarks in a span", int64_t(time_of(2, 10)), int64_t(time_of(2, 90)), true, nullptr, true,
       {{key(2, 40), key(2, 40)}}},
      {"a removed bookmark", int64_t(time_of(2, 10)), int64_t(time_of(2, 90)), true, hole, true, {}},
      {"holes from the bitmap", int64_t(time_of(2, 0)), 0, false, hole, true,
       {{key(2, 0), key(2, 39)}, {key(2, 41), key(2, 99)}, {key(2, 110), key(2, 199)}}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    lay_history();
    journal_history_events_manager_c events(dir);
    journal_history_statistics_manager_c stats(dir);
    if (c.before) c.before(this, &stats, &events);
    history_function_filter_c filter;
    filter.start_time = c.start;
    filter.end_time = c.end;
    filter.bookmarks_only = c.bookmarks;
    history_query_result_c candidates;
    bool final = false;
    EXPECT_EQ(stats.query_by_range_filter(&filter, &events, &candidates, &final), c.result);
    // The flag is checked only after a successful query; a refused span promises nothing about it.
    if (c.result) {
      EXPECT_TRUE(final);
    }
    const auto got = candidates.published();
    // Must stop the test on a mismatch, as the loop below uses the same index for both lists.
    ASSERT_EQ(got.size(), c.ranges.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.ranges[i].first) << i;
      EXPECT_EQ(got[i].last, c.ranges[i].last) << i;
    }
    ha_test::remove_tree(host("spool/journal_history"));
  }
}

TEST_F(HistoryWalks, AQueryWithoutStatisticsIsFinalAndEmpty) {
  journal_history_events_manager_c events(dir);
  journal_history_statistics_manager_c stats(dir);
  history_function_filter_c filter;
  history_query_result_c candidates;
  bool final = false;
  // Nothing is laid, so there is no statistics file. That counts as an empty history and a
  // complete answer, not as a failure.
  ASSERT_TRUE(stats.query_by_range_filter(&filter, &events, &candidates, &final));
  EXPECT_TRUE(final);
  EXPECT_EQ(candidates.count(), 0u);
}

TEST_F(HistoryWalks, Summary) {
  struct case_s {
    const char* what;
    // The callbacks capture nothing, so they reach the fixture through this pointer.
    std::function<void(HistoryWalks*)> make;
    history_summary_s expected;
  };
  const std::vector<case_s> cases = {
      {"no history", [](HistoryWalks*) {}, {}},
      {"a whole history", [](HistoryWalks* t) { t->lay_history(); }, {100500, 6, time_of(0, 0), time_of(2, 199)}},
      {"partly removed",
       [](HistoryWalks* t) {
         t->lay_history();
         journal_history_events_manager_c events(dir);
         journal_history_statistics_manager_c stats(dir);
         // Leaves 101 to 299 of file 1, which is 199 records, and the 200 of file 2. Bookmark 5 is
         // cut off with the front of file 1, so only the three of file 2 count.
         ASSERT_TRUE(stats.remove_up_until_event_id(id_of(1, 100), &events));
       },
       {199 + 200, 3, time_of(1, 101), time_of(2, 199)}},
      {"an emptied file, bookmarks and holes",
       [](HistoryWalks* t) {
         t->lay({{5, {}}, {10, {2, 7}}, {10, {}}});
         journal_history_events_manager_c events(dir);
         journal_history_statistics_manager_c stats(dir);
         history_query_result_c set;
         set.append_query_index_range(history_key(0, 0), history_key(0, 4));
         set.append_query_index_range(history_key(2, 2), history_key(2, 3));
         set.publish();
         // Of 25 records, 5 go with file 0 and 2 with the hole in file 2, leaving 18. The first
         // time comes from file 1, because an emptied file gives no time to the summary.
         ASSERT_TRUE(stats.remove_events(&set, &events));
       },
       {18, 2, time_of(1, 0), time_of(2, 9)}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(this);
    // Created after the callback has finished, so the summary is built from the stored statistics
    // alone. With no history laid, get_summary() still returns true.
    journal_history_statistics_manager_c stats(dir);
    history_summary_s s;
    ASSERT_TRUE(stats.get_summary(&s));
    EXPECT_EQ(s.total, c.expected.total);
    EXPECT_EQ(s.events, c.expected.events);
    EXPECT_EQ(s.first_time, c.expected.first_time);
    EXPECT_EQ(s.last_time, c.expected.last_time);
    ha_test::remove_tree(host("spool/journal_history"));
  }
}

}  // namespace

// Each removal of a long run reads the records it empties, not again every
// record an earlier removal emptied.
TEST_F(HistoryWalks, ARemovalReadsOnlyTheRecordsItEmpties) {
  constexpr uint32_t files = 30;
  lay(std::vector<file_s>(files, file_s{3, {}}));
  journal_history_events_manager_c events(dir);
  journal_history_statistics_manager_c stats(dir);
  // Stops one file short of the end, because each round also checks the file after the one it
  // empties.
  for (uint32_t s = 0; s + 1 < files; ++s) {
    SCOPED_TRACE(s);
    // The counter runs on over the manager's life, so a single removal is measured by the
    // difference.
    const uint64_t before = stats.records_read;
    ASSERT_TRUE(stats.remove_up_until_event_id(id_of(s, 2), &events));
    // The file it empties and the next, whose ids stop the walk.
    EXPECT_LE(stats.records_read - before, 2u);
    // stat_of() reads through its own object, and the next round takes a new starting value
    // anyway, so these checks do not disturb the measurement.
    EXPECT_TRUE(stat_of(s)->empty());
    EXPECT_EQ(range_of(s + 1), range_s({0, 2}));
  }
  // Across several files at once, and inside the last.
  ha_test::remove_tree(host("spool/journal_history"));
  lay(std::vector<file_s>(files, file_s{3, {}}));
  // The history was laid anew, so a new manager is used: whatever the first one remembers about
  // emptied files belongs to the history that is gone.
  journal_history_statistics_manager_c again(dir);
  ASSERT_TRUE(again.remove_up_until_event_id(id_of(9, 2), &events));
  // The second removal starts behind files 0 to 9, empties 10 to 19, and takes records 0 and 1 of
  // file 20. Its record 2 remains as a range of one, and file 21 is untouched.
  ASSERT_TRUE(again.remove_up_until_event_id(id_of(20, 1), &events));
  for (uint32_t s = 0; s < 20; ++s) EXPECT_TRUE(stat_of(s)->empty()) << s;
  EXPECT_EQ(range_of(20), range_s({2, 2}));
  EXPECT_EQ(range_of(21), range_s({0, 2}));
}

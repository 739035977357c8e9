// History statistics: the 74-byte records, bookmark windows and removal
// bitmaps, their group files, and what a crash or a hand leaves in them.
#include "history/history_stat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history_tree.h"
#include "trace_capture_scope.h"

namespace {

// Drives one journal_history_statistic_c at a time and checks both the object and the bytes it
// leaves in the directory. Appending goes through resume_appending(), update() and
// suspend_appending(), reading through _open(), get_first() and get_next(). Bookmark windows and
// removal bitmaps live in group files shared by 40 sequences: 39 is the last of group 0 and 40 the
// first of group 1, which is why some tests lay 41 or 81 files.
class HistoryStatistics : public history_tree_fixture {
 protected:
  static std::unique_ptr<journal_history_event_c> record(int type, uint64_t id, uint64_t time) {
    std::unique_ptr<journal_history_event_c> r(new_history_event(type));
    r->type = type;
    r->event_id = id;
    r->time = time;
    return r;
  }
};

TEST_F(HistoryStatistics, TheFirstAppendWritesOneRecordAndABookmarkGroupFile) {
  journal_history_statistic_c st(dir);
  ASSERT_TRUE(st.resume_appending());
  // The last argument is the file's record count including this event, not its index: 1 for the
  // first record.
  ASSERT_TRUE(st.update(record(2, 77, 500).get(), 0, 1));
  ASSERT_TRUE(st.suspend_appending());
  const std::string sta = file_content("journal_history.sta");
  ASSERT_EQ(sta.size(), 74u);
  // Numbers are stored high byte first, and the slices checked below cover the record without a
  // gap: 2 + 8 + 4 + 16 + 8 + 16 + 8 + 12 = 74.
  EXPECT_EQ(sta.substr(0, 2), be16(74));
  EXPECT_EQ(sta.substr(2, 8), be32(4096) + be32(0));
  EXPECT_EQ(sta.substr(10, 4), be32(0));                       // sequence
  EXPECT_EQ(sta.substr(14, 16), be64(500) + be64(500));        // times
  EXPECT_EQ(sta.substr(30, 8), be32(1) + be32(0));             // count, events
  EXPECT_EQ(sta.substr(38, 16), be64(77) + be64(77));          // ids
  EXPECT_EQ(sta.substr(54, 8), be32(0) + be32(0));             // empty window at 0
  EXPECT_EQ(sta.substr(62, 12), be32(0) + be32(0) + be32(UINT32_MAX));
  // A plain event is enough to create the bookmark group file; the removal file is not created by
  // appending.
  EXPECT_TRUE(there("bookmark_0.sta"));
  EXPECT_FALSE(there("removed_0.sta"));
}

TEST_F(HistoryStatistics, AUserEventEntersItsGroupsWindowAnApplicationEventOnlyTheCount) {
  // Sequences 0..40 laid down: 41 is the first sequence of group 1 after one.
  std::vector<file_s> files(41, file_s{2, {}});
  lay(files);
  journal_history_statistic_c st(dir);
  ASSERT_TRUE(st.resume_appending());
  // The history resumes at sequence 40, so this first update for 41 has to begin a new statistic
  // record.
  ASSERT_TRUE(st.update(record(2, 1, 10).get(), 41, 1));
  for (uint32_t n = 2; n <= 5; ++n) ASSERT_TRUE(st.update(record(2, n, 10).get(), 41, n));
  // Type 9 is the user event. It is the sixth record, so its window entry is index 5. Type 10
  // below raises the events count to 2 but adds no entry.
  ASSERT_TRUE(st.update(record(9, 6, 11).get(), 41, 6));
  ASSERT_TRUE(st.update(record(10, 7, 12).get(), 41, 7));
  ASSERT_TRUE(st.suspend_appending());
  auto s41 = stat_of(41);
  ASSERT_NE(s41, nullptr);
  EXPECT_EQ(s41->events, 2u);
  EXPECT_EQ(s41->bookmarks.count, 1u);
  EXPECT_EQ(s41->bookmarks.indexes, std::vector<uint32_t>{5});
  const std::string group = file_content("bookmark_1.sta");
  // The window's offset counts 4-byte entries, not bytes, hence the factor 4.
  EXPECT_EQ(group.substr(size_t(s41->bookmarks.offset) * 4, 4), be32(5));
  EXPECT_EQ(stat_of(40)->bookmarks.count, 0u);
}

TEST_F(HistoryStatistics, AppendingSequenceOfEmptyMissingAndSeveralRecordFiles) {
  journal_history_statistic_c st(dir);
  {
    trace_capture_c trace;
    EXPECT_EQ(st.get_appending_file_sequence(), UINT32_MAX);
    EXPECT_TRUE(trace.holds("Failed to get properties of statistic file"));
  }
  put_file("journal_history.sta", "");
  EXPECT_EQ(st.get_appending_file_sequence(), UINT32_MAX);
  // 222 bytes are three records of 74, so the last sequence is 2. The bytes are zero and hold no
  // valid size field, so the answer comes from the file's length alone.
  put_file("journal_history.sta", std::string(222, '\0'));
  EXPECT_EQ(st.get_appending_file_sequence(), 2u);
}

// The valid-range rules on one file's removal index.
TEST_F(HistoryStatistics, NarrowDisableRewindAndMarkRules) {
  struct case_s {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> marked;  // bits set before
    char op;  // d disable, r rewind, m mark, n narrow
    uint32_t a, b;
    bool result;
    uint32_t first, last;  // range after
  };
  // An empty range is written as first 0 and last UINT32_MAX.
  const uint32_t none = UINT32_MAX;
  const std::vector<case_s> cases = {
      {"disable at the first valid index", {}, 'd', 10, 0, false, 10, 20},
      {"disable inside", {}, 'd', 15, 0, true, 15, 20},
      {"rewind all ones empties", {}, 'r', none, 0, true, 0, none},
      {"rewind inside", {}, 'r', 12, 0, true, 10, 12},
      {"rewind at the last index", {}, 'r', 20, 0, false, 10, 20},
      {"narrow over set bits", {{15, 17}}, 'n', 15, 20, true, 18, 20},
      {"narrow over all set bits", {{15, 17}, {18, 20}}, 'n', 15, 20, true, 0, none},
      {"narrow with the end below the start", {}, 'n', 15, 14, true, 0, none},
      {"mark past the bitmap", {}, 'm', 5, 100000, false, 10, 20},
      {"mark the first records", {}, 'm', 10, 11, true, 12, 20},
      {"mark the last records", {}, 'm', 19, 20, true, 10, 18},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    removed_index_statistic_c r(dir);
    r.first = 10;
    r.last = 20;
    for (const auto& [a, b] : c.marked) {
      // mark_removed() also pulls in the ends of the range: marking 18 to 20 would move last below
      // 18. Putting the ends back leaves only the bits set, so the operation under test starts
      // from 10 to 20.
      const uint32_t keep_first = r.first, keep_last = r.last;
      ASSERT_TRUE(r.mark_removed(a, b));
      r.first = keep_first;
      r.last = keep_last;
    }
    bool ok = true;
    switch (c.op) {
      // Makes a the first valid index: 15 gives 15 to 20. Index 10 is first already, so the call
      // returns false and changes nothing.
      case 'd': ok = r.disable(c.a); break;
      // Makes a the last valid index, itself kept: 12 gives 10 to 12. Index 20 is last already and
      // returns false, while all ones empties the range.
      case 'r': ok = r.rewind(c.a); break;
      // Both ends are inclusive. The bitmap ends at index 99999, so an end of 100000 is refused
      // and the range stays as it was.
      case 'm': ok = r.mark_removed(c.a, c.b); break;
      // narrow() reports no result, so ok stays true. It steps over set bits: 15 to 20 with 15 to
      // 17 set becomes 18 to 20.
      default: r.narrow(c.a, c.b); break;
    }
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
  }
}

TEST_F(HistoryStatistics, ValidCountSkipsSetBits) {
  removed_index_statistic_c r(dir);
  r.first = 0;
  r.last = 9;
  EXPECT_EQ(r.valid_count(), 10u);
  // The hole lies inside the range, so both ends stay and only the count drops, from 10 to 8.
  ASSERT_TRUE(r.mark_removed(2, 3));
  EXPECT_EQ(r.valid_count(), 8u);
  // A damaged range past the bitmap is counted only where records can be.
  r.last = UINT32_MAX - 1;
  EXPECT_LE(r.valid_count(), 100000u);
}

TEST_F(HistoryStatistics, GroupFilesGoAtTheLastSequenceOnRemovalAndTheFirstOnRewind) {
  std::vector<file_s> files(81, file_s{2, {1}});
  lay(files);
  ASSERT_TRUE(there("bookmark_0.sta") && there("bookmark_1.sta") && there("bookmark_2.sta"));
  // lay() writes no removal bitmaps, so these are put by hand. 12500 bytes are 100000 bits, one
  // for each record of a full file.
  put_file("removed_0.sta", std::string(12500, '\0'));
  put_file("removed_1.sta", std::string(12500, '\0'));
  struct case_s {
    uint32_t sequence;
    bool rewind;
    const char* gone;  // group file deleted, or null
  };
  // The cases share one directory and run in this order: removal at 39 has already taken group 0
  // when the rewinds at 41 and 40 run.
  const std::vector<case_s> cases = {{38, false, nullptr}, {39, false, "_0.sta"}, {41, true, nullptr},
                                     {40, true, "_1.sta"}};
  // Read before any group file goes: a record's window lives in its group file.
  std::vector<std::unique_ptr<journal_history_statistic_c>> stats;
  for (const case_s& c : cases) stats.push_back(stat_of(c.sequence));
  for (size_t i = 0; i < cases.size(); ++i) {
    const case_s& c = cases[i];
    SCOPED_TRACE(c.sequence);
    auto& st = stats[i];
    ASSERT_NE(st, nullptr);
    const bool before_b = there("bookmark_0.sta"), before_1 = there("bookmark_1.sta");
    EXPECT_TRUE(c.rewind ? st->rewind_up_until_on_file() : st->remove_up_until_on_file());
    if (c.gone) {
      EXPECT_FALSE(there(std::string("bookmark") + c.gone));
      EXPECT_FALSE(there(std::string("removed") + c.gone));
    } else {
      EXPECT_EQ(there("bookmark_0.sta"), before_b);
      EXPECT_EQ(there("bookmark_1.sta"), before_1);
    }
  }
  EXPECT_TRUE(there("bookmark_2.sta"));
}

TEST_F(HistoryStatistics, ReadingStopsAtTheEndAndAtTheFirstRecord) {
  lay({{3, {}}, {3, {}}});
  journal_history_statistic_c st(dir);
  ASSERT_TRUE(st._open(true));
  ASSERT_NE(st.get_first(), nullptr);
  EXPECT_EQ(st.get_prev(), nullptr);
  // Goes back to the first record explicitly, so the next step does not depend on where the failed
  // get_prev() left the position.
  ASSERT_NE(st.get_first(), nullptr);
  ASSERT_NE(st.get_next(), nullptr);
  EXPECT_EQ(st.sequence, 1u);
  // The end of the file is the walk's normal end, not an error.
  trace_capture_c trace;
  EXPECT_EQ(st.get_next(), nullptr);
  EXPECT_FALSE(trace.holds("Failed to read"));
}

// What a crash or a hand can leave in "journal_history.sta".
TEST_F(HistoryStatistics, ATornTailIsCutAndAWrongSizeFieldRefused) {
  lay({{3, {}}, {4, {}}});
  const std::string whole = file_content("journal_history.sta");
  // The 30 extra bytes begin like a good record, size field included, so only the length shows
  // that the tail is torn.
  put_file("journal_history.sta", whole + whole.substr(0, 30));
  {
    journal_history_statistic_c st(dir);
    ASSERT_TRUE(st.resume_appending());
    EXPECT_EQ(st.sequence, 1u);
    EXPECT_EQ(st.record_count, 4u);
    ASSERT_TRUE(st.suspend_appending());
  }
  EXPECT_EQ(file_content("journal_history.sta"), whole);

  std::string bad = whole;
  // Offset 74 is the size field of the second record; the first stays readable.
  bad.replace(74, 2, be16(500));
  put_file("journal_history.sta", bad);
  journal_history_statistic_c st(dir);
  ASSERT_TRUE(st._open(true));
  ASSERT_NE(st.get_first(), nullptr);
  trace_capture_c trace;
  EXPECT_EQ(st.get_next(), nullptr);
  EXPECT_TRUE(trace.holds("Malformed statistic record"));
}

TEST_F(HistoryStatistics, AWindowLongerThanAnyFileIsRefused) {
  lay({{3, {1}}});
  std::string sta = file_content("journal_history.sta");
  // Bytes 58 to 61 hold the first record's window count. 0x40000000 entries of 4 bytes make 2^32
  // bytes, which would wrap to 0 in 32 bits.
  sta.replace(58, 4, be32(0x40000000));
  put_file("journal_history.sta", sta);
  journal_history_statistic_c st(dir);
  ASSERT_TRUE(st._open(true));
  trace_capture_c trace;
  EXPECT_EQ(st.get_first(), nullptr);
  EXPECT_TRUE(trace.holds("Failed to read data bookmark statistic"));
}

}  // namespace

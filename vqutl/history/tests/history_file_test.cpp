// History files: the fixed records, the cache, the searches, the scan with
// filters, appending again after a crash.
#include "history/history_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "history/journal_mess.h"
#include "history_fixture.h"
#include "trace_capture_scope.h"
#include "wait_for.h"

namespace {

// Builds small history files for the tests. A sequence consists of a .his file with 45-byte
// records and a .pn file with the names, handled by two objects that have to be switched between
// appending and reading together.
class HistoryFiles : public history_fixture {
 protected:
  // A new sequence 0 open for appending.
  void start(message_manager_c& names, journal_history_file_c& file) {
    // The names are created before the record file is opened, since an append needs both.
    ASSERT_TRUE(names.create(file.sequence()));
    ASSERT_TRUE(file._open(false));
  }
  static bool append(journal_history_file_c& file, uint64_t id, uint64_t time, int type = 2) {
    std::unique_ptr<journal_history_event_c> r(new_history_event(type));
    r->type = type;
    r->event_id = id;
    r->time = time;
    r->root_dir = static_cast<uint16_t>(id % 4);
    r->name << "dir/f" << static_cast<unsigned long long>(id);
    // Types with one name get none here; the others share "dir/second", so tests can tell the new
    // name from the old one.
    if (journal_history_event_c::has_two_names(type)) r->set_second_name("dir/second");
    return file.append(r.get());
  }
  // Sequence 0 with records of these times, event ids 1, 2, ..., open read-only.
  void file_of(message_manager_c& names, journal_history_file_c& file, const std::vector<uint64_t>& times) {
    start(names, file);
    for (size_t i = 0; i < times.size(); ++i) ASSERT_TRUE(append(file, i + 1, times[i]));
    // Searches are refused while the file is open for appending, so appending ends first, and then
    // both the records and the names are opened for reading.
    names.suspend_appending();
    ASSERT_TRUE(file._open(true));
    ASSERT_TRUE(names.open(file.sequence()));
  }
  int64_t size_of(const std::string& host_file) const {
    struct stat st{};
    // The -1 tells a missing file from an empty one, which gives 0.
    return ::stat(host_file.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(HistoryFiles, ThreeRecordsMakeA135ByteFile) {
  message_manager_c names(dir);
  journal_history_file_c file(0, dir, &names);
  file_of(names, file, {10, 20, 30});
  // Three records of 45 bytes make 135, so the third starts at offset 90. Its first byte is the
  // type and the event id follows at 93 as eight bytes, highest first.
  EXPECT_EQ(file_content("0.his").size(), 135u);
  EXPECT_EQ(file.count(), 3u);
  EXPECT_EQ(file_content("0.his").substr(90, 1), std::string(1, '\2'));
  EXPECT_EQ(file_content("0.his").substr(93, 8), be64(3));
  uint64_t time = 0, id = 0;
  ASSERT_TRUE(file.get_record_timestamp(2, &time));
  ASSERT_TRUE(file.get_record_event_id(2, &id));
  EXPECT_EQ(time, 30u);
  EXPECT_EQ(id, 3u);
  // Three records have the indexes 0 to 2, so 3 is the first one refused.
  EXPECT_FALSE(file.get_record_timestamp(3, &time));
  EXPECT_EQ(file.path(), std::string(dir) + "/0.his");
}

TEST_F(HistoryFiles, TheHundredThousandthAppendIsTheLast) {
  message_manager_c names(dir);
  journal_history_file_c file(0, dir, &names);
  start(names, file);
  open_history_event_c r;
  r.type = 1;
  for (uint32_t i = 0; i < journal_history_file_c::max_records; ++i) {
    r.event_id = i;
    ASSERT_TRUE(file.append(&r)) << i;
  }
  // Capturing starts after the loop, so the message has to come from the one append too many.
  trace_capture_c trace;
  EXPECT_FALSE(file.append(&r));
  EXPECT_TRUE(trace.holds("Current journal history file (sequence = 0) is full."));
  // The refused append must leave no bytes behind: 100000 records of 45 bytes are 4500000.
  EXPECT_EQ(size_of(history_fixture::file("0.his")), int64_t(100000) * 45);
}

TEST_F(HistoryFiles, AppendsNeedTheFileOpenForWriting) {
  message_manager_c names(dir);
  journal_history_file_c file(4, dir, &names);
  open_history_event_c r;
  r.type = 1;
  trace_capture_c trace;
  EXPECT_FALSE(file.append(&r));
  EXPECT_TRUE(trace.holds("Current journal history file (sequence = 4) isn't opened."));
  // Removing a file that isn't there counts as success.
  EXPECT_TRUE(file.remove());  // missing
  EXPECT_TRUE(file.is_missing());
}

TEST_F(HistoryFiles, ReadingForwardRefillsTheCacheEveryFiveHundredRecords) {
  message_manager_c names(dir);
  journal_history_file_c file(0, dir, &names);
  file_of(names, file, std::vector<uint64_t>(601, 7));
  for (uint32_t i = 0; i <= 600; ++i) {
    uint64_t id = 0;
    ASSERT_TRUE(file.get_record_event_id(i, &id));
    ASSERT_EQ(id, i + 1);
  }
  // One fill serves the indexes 0 to 499 and the second starts at 500, which leaves the 101
  // records 500 to 600 in the cache.
  EXPECT_EQ(file.cache()->refills(), 2u);
  EXPECT_EQ(file.cache()->first_held(), 500u);
  EXPECT_EQ(file.cache()->held(), 101u);
}

TEST_F(HistoryFiles, BinarySearchesByTimeAndEventId) {
  message_manager_c names(dir);
  journal_history_file_c file(0, dir, &names);
  // Repeated times are the point: 20 sits at the indexes 1 and 2, 30 at 3 to 5.
  file_of(names, file, {10, 20, 20, 30, 30, 30, 40});
  struct case_s {
    uint32_t first, last;
    uint64_t time;
    bool larger;
    bool ok;
    uint32_t index;
  };
  // With larger set the search gives the first record at or after the time, otherwise the last one
  // at or before it: 25 gives index 3 or 2. Both ends of the range are inclusive and bound the
  // answer, so 20 within 2..4 gives 2, not 1. The last three rows fail because nothing is late
  // enough, nothing is early enough, and index 7 is past the seven records.
  const std::vector<case_s> by_time = {
      {0, 6, 20, true, true, 1},  {0, 6, 20, false, true, 2}, {0, 6, 25, true, true, 3},
      {0, 6, 25, false, true, 2}, {0, 6, 30, true, true, 3},  {0, 6, 30, false, true, 5},
      {0, 6, 10, true, true, 0},  {0, 6, 10, false, true, 0}, {0, 6, 40, true, true, 6},
      {0, 6, 40, false, true, 6}, {2, 4, 20, true, true, 2},  {2, 4, 30, false, true, 4},
      {0, 6, 50, true, false, 0}, {0, 6, 5, false, false, 0}, {0, 7, 20, true, false, 0},
  };
  for (const case_s& c : by_time) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " time " + std::to_string(c.time) +
                 (c.larger ? " larger" : " less"));
    // A value no row expects, so an index that was left unset is noticed.
    uint32_t index = 99;
    uint64_t found = 0;
    EXPECT_EQ(file.binsearch_timestamp(c.first, c.last, c.time, c.larger, &index, &found), c.ok);
    if (c.ok) {
      EXPECT_EQ(index, c.index);
      uint64_t t = 0;
      ASSERT_TRUE(file.get_record_timestamp(index, &t));
      EXPECT_EQ(found, t);
    }
  }
  // Event ids are unique here, so both directions end at the same record: id 4 is at index 3.
  for (const auto& [id, larger, want] : std::vector<std::tuple<uint64_t, bool, uint32_t>>{
           {1, true, 0}, {7, false, 6}, {4, true, 3}, {4, false, 3}}) {
    uint32_t index = 99;
    uint64_t found = 0;
    ASSERT_TRUE(file.binsearch_eventid(0, 6, id, larger, &index, &found)) << id;
    EXPECT_EQ(index, want) << id;
    EXPECT_EQ(found, id);
  }
}

TEST_F(HistoryFiles, BinarySearchesRefuseEmptyAndAppendingFiles) {
  message_manager_c names(dir);
  journal_history_file_c file(0, dir, &names);
  start(names, file);
  uint32_t index = 0;
  uint64_t found = 0;
  trace_capture_c trace;
  // Tried once with no record and once with one record while still appending; both have to fail.
  EXPECT_FALSE(file.binsearch_timestamp(0, 0, 1, true, &index, &found));
  ASSERT_TRUE(append(file, 1, 1));
  EXPECT_FALSE(file.binsearch_eventid(0, 0, 1, true, &index, &found));
  EXPECT_TRUE(trace.holds("Invalid record count [0] value"));
  EXPECT_TRUE(trace.holds("Failed to search history event."));
}

TEST_F(HistoryFiles, RecordsOfAnUnknownTypeAreSkipped) {
  message_manager_c names(dir);
  journal_history_file_c file(0, dir, &names);
  start(names, file);
  ASSERT_TRUE(append(file, 1, 1, 6));
  ASSERT_TRUE(append(file, 2, 2, 0));
  ASSERT_TRUE(append(file, 3, 3, 10));
  names.suspend_appending();
  // The file is closed before its bytes are replaced from outside, so the object reads them afresh
  // when it opens again.
  file._close();
  std::string bytes = file_content("0.his");
  // Records start with their type and are 45 bytes long, so offset 45 is the type of the record at
  // index 1.
  bytes[45] = 21;  // the second record's type
  put_file("0.his", bytes);
  ASSERT_TRUE(file._open(true));
  ASSERT_TRUE(names.open(0));
  std::vector<std::unique_ptr<journal_history_event_c>> out;
  // Four keys are asked for: the good records 0 and 2, the damaged one, and index 9, which is past
  // the end.
  const std::vector<uint64_t> keys = {history_key(0, 0), history_key(0, 1), history_key(0, 2), history_key(0, 9)};
  trace_capture_c trace;
  // The two bad keys leave no gap in the output: the record at index 2 arrives as out[1], still
  // with its own second name.
  EXPECT_EQ(file.get_records(keys.data(), keys.size(), &out), 2u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->event_id, 1u);
  EXPECT_STREQ(out[0]->second_name(), "dir/second");
  EXPECT_EQ(out[1]->event_id, 3u);
  EXPECT_STREQ(out[1]->second_name(), "dir/second");
  const std::string& text = trace.text();
  EXPECT_NE(text.find("Not support such history event type 21"), std::string::npos);
  const auto first = text.find("Fail to create history event, type [21]");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 makes sure that a second message is found and not the same one again.
  EXPECT_NE(text.find("Fail to create history event, type [21]", first + 1), std::string::npos);
}

// A filter object that sets the pause once it has been offered a record.
class pausing_filter_c : public base_function_filter_c {
 public:
  pausing_filter_c(history_query_progress_s* p, uint64_t at) : base_function_filter_c("pausing"), _p(p), _at(at) {}
  bool create(const undo_filter_c*) override { return true; }
  // The pause is set in the middle of offering a record, which still gets its verdict. Ids
  // divisible by 3 are dropped, so the expected matches are easy to count.
  bool do_filter(const journal_history_event_c* r) override {
    if (r->event_id == _at) _p->set_pause();
    return r->event_id % 3 != 0;
  }

 private:
  // Not owned: the progress object has to outlive the filter, so the test declares it before the
  // filter list.
  history_query_progress_s* _p;
  uint64_t _at;
};

TEST_F(HistoryFiles, ScansStopOnThePauseAndResumeWhereTheyStopped) {
  message_manager_c names(dir);
  journal_history_file_c file(5, dir, &names);
  ASSERT_TRUE(names.create(5));
  ASSERT_TRUE(file._open(false));
  for (uint64_t id = 1; id <= 20; ++id) ASSERT_TRUE(append(file, id, id));
  names.suspend_appending();
  ASSERT_TRUE(file._open(true));
  ASSERT_TRUE(names.open(5));

  history_query_progress_s progress;
  progress.reset();
  progress.set_candidates(18);
  history_function_filter_c filters;
  // Ids start at 1 and indexes at 0, so id 8 is index 7.
  filters.append(std::make_unique<pausing_filter_c>(&progress, 8));  // the record at index 7
  history_query_result_c result;
  // Records 1..18 (indexes 0..17), ids divisible by 3 dropped.
  ASSERT_TRUE(file.filter_records(0, 17, &filters, &progress, &result));
  // The record that set the pause is counted too. Of the ids 1 to 8, 3 and 6 are dropped, which
  // leaves 6 matches.
  EXPECT_EQ(progress.processed.load(), 8u);
  EXPECT_EQ(progress.snapshot().matches, 6u);
  // Has to come before the next scan, which would otherwise stop at once.
  progress.clear_pause();
  // The number processed doubles as the next index because the first scan began at 0. It goes on
  // at index 8, and the ids 10, 11, 13, 14, 16 and 17 bring the matches to 12.
  ASSERT_TRUE(file.filter_records(static_cast<uint32_t>(progress.processed.load()), 17, &filters, &progress, &result));
  EXPECT_EQ(progress.processed.load(), 18u);
  EXPECT_EQ(progress.snapshot().matches, 12u);
  std::vector<uint64_t> keys(32);
  // The buffer has room to spare and is cut to the number of keys delivered, so an extra key would
  // show in the comparison.
  keys.resize(result.get_keys(0, keys.size(), keys.data()));
  std::vector<uint64_t> want;
  for (uint32_t i = 0; i < 18; ++i)
    if ((i + 1) % 3 != 0) want.push_back(history_key(5, i));
  EXPECT_EQ(keys, want);

  // With the pause already set nothing is scanned, and what was pending is published.
  history_query_result_c other;
  // The key is appended by hand and not counted yet; the paused scan has to publish it although it
  // looks at no record.
  other.append_key(history_key(5, 40));
  progress.set_pause();
  ASSERT_TRUE(file.filter_records(0, 17, &filters, &progress, &other));
  EXPECT_EQ(progress.processed.load(), 18u);
  EXPECT_EQ(other.count(), 1u);
  progress.clear_pause();
  // The file holds 20 records, so a range that starts at index 25 is an error and not an empty
  // result.
  EXPECT_FALSE(file.filter_records(25, 30, &filters, &progress, &other));  // past the end
}

TEST_F(HistoryFiles, ScansOfferRenamesWithTheirNewNames) {
  message_manager_c names(dir);
  journal_history_file_c file(0, dir, &names);
  start(names, file);
  ASSERT_TRUE(append(file, 1, 1, 6));  // dir/f1 -> dir/second
  ASSERT_TRUE(append(file, 2, 2, 2));  // dir/f2
  names.suspend_appending();
  ASSERT_TRUE(file._open(true));
  ASSERT_TRUE(names.open(0));
  undo_filter_c u;
  // Mode 1 would switch the name patterns off, so the filter needs another mode for its pattern to
  // count.
  u.file_pattern_mode = 2;
  u.add_filter("second");
  history_function_filter_c filters;
  ASSERT_TRUE(filters.create(&u));
  history_query_progress_s progress;
  progress.reset();
  history_query_result_c result;
  // Neither f1 nor f2 matches "second", so the single hit can only come from the new name of the
  // first record.
  ASSERT_TRUE(file.filter_records(0, 1, &filters, &progress, &result));
  uint64_t key = 0;
  ASSERT_EQ(result.count(), 1u);
  result.locate(0, &key, nullptr);
  EXPECT_EQ(key, history_key(0, 0));
}

TEST_F(HistoryFiles, StartingASequenceEmptiesWhatAnInterruptedRunLeft) {
  // Four records' worth of junk and an old name; both files must hold just the new append
  // afterwards, not follow on from the leftovers.
  put_file("3.his", std::string(45 * 4, 'x'));
  put_file("3.pn", entry("old"));
  message_manager_c names(dir);
  journal_history_file_c file(3, dir, &names);
  start(names, file);
  ASSERT_TRUE(append(file, 1, 1));
  EXPECT_EQ(file.count(), 1u);
  EXPECT_EQ(file_content("3.his").size(), 45u);
  EXPECT_EQ(file_content("3.pn"), entry("dir/f1"));
}

// Sequence 0 with records 0..n-1 (ids 0.., names dir/f<id>), closed.
void write_records(const char* d, uint64_t n) {
  message_manager_c names(d);
  journal_history_file_c file(0, d, &names);
  // Plain returns instead of assertions, because this also runs in a forked child, where a test
  // failure wouldn't reach the parent.
  if (!names.create(0) || !file._open(false)) return;
  for (uint64_t id = 0; id < n; ++id) {
    open_history_event_c r;
    r.type = 1;
    r.event_id = id;
    r.name << "dir/f" << static_cast<unsigned long long>(id);
    if (!file.append(&r)) return;
  }
}

// Resumes sequence 0 and checks that every whole record reads back with its
// name and that the next append lands right after the last of them.
void check_after_cut(const char* d, const std::string& host_his) {
  message_manager_c names(d);
  journal_history_file_c file(0, d, &names);
  // The names are resumed before the records, here and again below.
  ASSERT_TRUE(names.resume_appending(0));
  ASSERT_TRUE(file.resume_appending());
  const uint32_t n = file.count();
  struct stat st{};
  ASSERT_EQ(::stat(host_his.c_str(), &st), 0);
  // Resuming has to trim a partly written record, so the size is an exact multiple of 45.
  EXPECT_EQ(uint64_t(st.st_size), uint64_t(n) * 45);
  names.suspend_appending();
  ASSERT_TRUE(file._open(true));
  ASSERT_TRUE(names.open(0));
  for (uint32_t i = 0; i < n; ++i) {
    std::unique_ptr<journal_history_event_c> r(file._get_history_event(i));
    ASSERT_NE(r, nullptr) << i;
    // write_records() numbers its events from 0, so the id equals the index, and the name can be
    // worked out from it too.
    ASSERT_EQ(r->event_id, i);
    ASSERT_EQ(std::string(r->name.c_str()), "dir/f" + std::to_string(i));
  }
  // Reading is over, so both objects go back to appending for one more record; its id n continues
  // the numbering.
  ASSERT_TRUE(names.resume_appending(0));
  ASSERT_TRUE(file.resume_appending());
  open_history_event_c next;
  next.type = 1;
  next.event_id = n;
  next.name << "dir/f" << n;
  ASSERT_TRUE(file.append(&next));
  names.suspend_appending();
  ASSERT_TRUE(file._open(true));
  ASSERT_TRUE(names.open(0));
  // One more than before, with the new record at index n: the append neither overwrote a whole
  // record nor left a gap.
  ASSERT_EQ(file.count(), n + 1);
  std::unique_ptr<journal_history_event_c> r(file._get_history_event(n));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->event_id, n);
  EXPECT_EQ(std::string(r->name.c_str()), "dir/f" + std::to_string(n));
}

TEST_F(HistoryFiles, FilesCutAtChosenPointsReopenAtTheLastWholeRecord) {
  struct case_s {
    int64_t his, pn;  // bytes kept; -1 keeps the file whole
  };
  // Four records: names dir/f0..dir/f3, 11 bytes each.
  const std::vector<case_s> cases = {{0, -1}, {1, -1}, {44, -1}, {45, -1}, {46, -1}, {110, -1},
                                     {179, -1}, {-1, -1}, {90, 40}, {90, 25}, {0, 0}};
  // 110 bytes are two whole records and 20 bytes of a third; 179 are one byte short of four. For
  // the names, 40 bytes keep three whole entries and 25 keep two, still enough for the two records
  // left by a cut at 90.
  for (const case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.his) + " " + std::to_string(c.pn));
    // A directory of its own for each case, so that no case resumes the files of another.
    const std::string sub = std::string(dir) + "/" + std::to_string(c.his) + "_" + std::to_string(c.pn);
    const std::string host_dir = host(sub.substr(3));
    write_records(sub.c_str(), 4);
    if (c.his >= 0) {
      ASSERT_EQ(::truncate((host_dir + "/0.his").c_str(), c.his), 0);
    }
    if (c.pn >= 0) {
      ASSERT_EQ(::truncate((host_dir + "/0.pn").c_str(), c.pn), 0);
    }
    check_after_cut(sub.c_str(), host_dir + "/0.his");
  }
}

TEST_F(HistoryFiles, AppendsKilledAtRandomPointsLoseNothingBeforeTheCut) {
  std::random_device seed;
  // The seed differs from run to run, so the trace below gives the run and the target when
  // something fails.
  std::mt19937 random(seed());
  for (int run = 0; run < 20; ++run) {
    const std::string sub = std::string(dir) + "/" + std::to_string(run);
    const std::string host_his = host(sub.substr(3)) + "/0.his";
    // A target of 2000, for instance, means waiting until the record file has 90000 bytes; 0 is
    // met as soon as the file exists.
    const uint64_t target = std::uniform_int_distribution<uint64_t>(0, 3000)(random);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(target) + " records");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child keeps appending up to the file's limit, well beyond the largest target, so the
      // kill normally lands in the middle of its work. It then leaves through _exit(), which skips
      // the test program's own exit handlers.
      write_records(sub.c_str(), journal_history_file_c::max_records);
      ::_exit(0);
    }
    bool ended = false;
    ha_test::wait_for([&] {
      struct stat st{};
      // WNOHANG lets the loop go on polling while the child runs. A child that ended by itself is
      // reaped here, and ended keeps it from being signalled or waited for a second time.
      ended = ::waitpid(child, nullptr, WNOHANG) == child;
      return ended || (::stat(host_his.c_str(), &st) == 0 && uint64_t(st.st_size) >= target * 45);
    });
    // After the kill the parent waits for the child, so nothing writes to the files while they are
    // checked.
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    // The child may have written past the target before it died, so the check takes the record
    // count from the file and not from the target.
    check_after_cut(sub.c_str(), host_his);
  }
}

}  // namespace

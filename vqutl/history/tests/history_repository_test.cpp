// The history repository: appending across files, resuming, page reads, cuts
// and what closing leaves; then the querist over it.
#include "history/history_repository.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <random>
#include <mutex>
#include <string>
#include <vector>

#include "history/history_querist.h"
#include "history_tree.h"
#include "remove_tree.h"
#include "trace_capture_scope.h"
#include "wait_for.h"

namespace {

class HistoryRepository : public history_tree_fixture {
 protected:
  static bool append(journal_history_repository_c& repo, uint64_t id, uint64_t time, uint64_t* key = nullptr,
                     int type = 2) {
    std::unique_ptr<journal_history_event_c> r(new_history_event(type));
    r->type = type;
    r->event_id = id;
    r->time = time;
    r->name << "dir/new" << static_cast<unsigned long long>(id);
    uint64_t k = 0;
    const bool ok = repo.append_history_record(r.get(), &k);
    if (key) *key = k;
    return ok;
  }
  static uint64_t count_of(journal_history_repository_c& repo) {
    history_summary_s s;
    return repo.get_summary(&s) ? s.total : 0;
  }
};

TEST_F(HistoryRepository, TheFirstAppendIntoAnEmptyDirectoryIsKeyZero) {
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  uint64_t k = 99;
  ASSERT_TRUE(append(repo, 5, 100, &k));
  EXPECT_EQ(k, 0u);
  EXPECT_TRUE(his(0) && pn(0) && there("journal_history.sta") && there("bookmark_0.sta"));
  ASSERT_TRUE(append(repo, 6, 101, &k));
  EXPECT_EQ(k, 1u);
}

TEST_F(HistoryRepository, TheFileFillsAtItsLastRecordThenTheNextSequenceStarts) {
  lay({{99999, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  uint64_t k = 0;
  ASSERT_TRUE(append(repo, id_of(0, 99999), time_of(0, 99999), &k));
  EXPECT_EQ(k, key(0, 99999));
  ASSERT_TRUE(append(repo, id_of(1, 0), time_of(1, 0), &k));
  EXPECT_EQ(k, key(1, 0));
  EXPECT_EQ(file_content("journal_history.sta").size(), 148u);
}

TEST_F(HistoryRepository, ResumingWithTheLastFileMissingStartsTheNextSequence) {
  lay({{5, {}}, {5, {}}});
  ASSERT_EQ(::unlink(file("1.his").c_str()), 0);
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  uint64_t k = 0;
  ASSERT_TRUE(append(repo, id_of(2, 0), time_of(2, 0), &k));
  EXPECT_EQ(k, key(2, 0));
  EXPECT_EQ(file_content("journal_history.sta").size(), 3u * 74);
}

// A kill between a history's first record and its first statistic leaves a
// history file that no statistic counts: appending starts the history anew.
TEST_F(HistoryRepository, AFirstRecordWithoutItsStatisticIsNotResumedOver) {
  put_file("0.his", record_bytes(2, 0, 0));
  put_file("0.pn", entry("dir/f0"));
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  uint64_t k = 1;
  ASSERT_TRUE(append(repo, id_of(0, 1), time_of(0, 1), &k));
  EXPECT_EQ(k, key(0, 0));
  EXPECT_EQ(file_content("0.his").size(), 45u);
  EXPECT_EQ(file_content("journal_history.sta").size(), 74u);
  EXPECT_EQ(count_of(repo), 1u);
}

TEST_F(HistoryRepository, AppendingResumesAtTheLastRecordsTimeAndCount) {
  lay({{5, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  uint64_t k = 0;
  // A time below the last stored one is raised to it: the searches by time rely on it.
  ASSERT_TRUE(append(repo, id_of(0, 5), 3, &k));
  EXPECT_EQ(k, key(0, 5));
  std::vector<std::unique_ptr<journal_history_event_c>> got;
  const uint64_t keys[] = {key(0, 5)};
  ASSERT_EQ(repo.get_history_records(keys, 1, &got), 1u);
  EXPECT_EQ(got[0]->time, time_of(0, 4));
  EXPECT_STREQ(got[0]->name.c_str(), "dir/new12");
}

TEST_F(HistoryRepository, PageReadsAcrossFilesAndPastAFilesEnd) {
  lay({{5, {}}, {5, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::query);
  std::vector<std::unique_ptr<journal_history_event_c>> got;
  const uint64_t keys[] = {key(0, 3), key(0, 4), key(1, 0)};
  ASSERT_EQ(repo.get_history_records(keys, 3, &got), 3u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]->event_id, id_of(0, 3));
  EXPECT_EQ(got[2]->event_id, id_of(1, 0));
  EXPECT_STREQ(got[2]->name.c_str(), "dir/f1");
  got.clear();
  const uint64_t past[] = {key(0, 4), key(0, 5)};
  EXPECT_EQ(repo.get_history_records(past, 2, &got), 0u);
  EXPECT_EQ(repo.get_history_records(keys, 0, &got), 0u);
}

TEST_F(HistoryRepository, ACutInQueryModeOpensNothingForAppending) {
  lay({{5, {}}, {5, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::query);
  ASSERT_TRUE(repo.remove_up_until(id_of(0, 2)));
  EXPECT_EQ(repo.events()->current_file(), nullptr);
  EXPECT_FALSE(repo.statistics()->opened());
  EXPECT_FALSE(append(repo, 1, 1));
  EXPECT_EQ(count_of(repo), 7u);
}

TEST_F(HistoryRepository, AfterARewindAppendingGoesOnBehindTheKeptRecords) {
  lay({{100, {}}, {100, {10, 60}}});
  const std::string kept0 = file_content("0.his");
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  ASSERT_TRUE(repo.rewind_up_until(id_of(1, 50)));
  EXPECT_EQ(count_of(repo), 150u);
  uint64_t k = 0;
  ASSERT_TRUE(append(repo, id_of(1, 50), time_of(1, 50), &k));
  // Behind the records of file 1, never over file 0 from its start.
  EXPECT_EQ(k, key(1, 100));
  EXPECT_EQ(file_content("0.his"), kept0);
  EXPECT_EQ(count_of(repo), 151u);
  // The undone records are not offered again.
  history_function_filter_c filter;
  filter.bookmarks_only = false;
  filter.start_time = static_cast<int64_t>(time_of(1, 0));
  history_query_result_c candidates;
  bool final = false;
  ASSERT_TRUE(repo.query_by_range_filter(&filter, &candidates, &final));
  const auto ranges = candidates.published();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].last, key(1, 49));
  EXPECT_EQ(ranges[1].first, key(1, 100));
  // And a new repository (a restart) resumes there too.
  repo.suspend();
  journal_history_repository_c again(dir, journal_history_repository_c::appending);
  ASSERT_TRUE(append(again, id_of(1, 51), time_of(1, 51), &k));
  EXPECT_EQ(k, key(1, 101));
  EXPECT_EQ(count_of(again), 152u);
}

TEST_F(HistoryRepository, ACutEndsAppendingAtTheLastSequenceAndTheEventTimeIsFound) {
  lay({{100, {}}, {100, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  ASSERT_TRUE(repo.remove_up_until(id_of(0, 99)));
  uint64_t k = 0, t = 0;
  ASSERT_TRUE(append(repo, id_of(1, 100), time_of(1, 100), &k));
  EXPECT_EQ(k, key(1, 100));
  ASSERT_TRUE(repo.get_eventtime_by_id(id_of(1, 40), &t));
  EXPECT_EQ(t, time_of(1, 40));
  EXPECT_FALSE(repo.get_eventtime_by_id(id_of(0, 40), &t));      // removed
  EXPECT_FALSE(repo.get_eventtime_by_id(id_of(1, 40) + 1, &t));  // never stored
}

TEST_F(HistoryRepository, ClosingDeletesTheFilesWithoutAValidRecord) {
  lay({{5, {}}, {5, {}}});
  {
    journal_history_repository_c repo(dir, journal_history_repository_c::query);
    ASSERT_TRUE(repo.remove_up_until(id_of(0, 4)));
    EXPECT_TRUE(his(0));  // a file that is not full stays until closing
  }
  EXPECT_FALSE(his(0) || pn(0));
  EXPECT_TRUE(his(1));
  {
    journal_history_repository_c repo(dir, journal_history_repository_c::query);
    ASSERT_TRUE(repo.remove_up_until(id_of(1, 4)));
  }
  EXPECT_FALSE(his(1) || there("journal_history.sta") || there("bookmark_0.sta"));
}

// A power loss can leave the last history file shorter than its statistics
// say: the records that went are no longer counted or offered, and appending
// fills their places with records of its own.
TEST_F(HistoryRepository, AFileCutShortBehindItsStatisticsIsCountedAsItIs) {
  lay({{5, {}}, {10, {2, 8}}});
  const std::string whole = file_content("1.his");
  put_file("1.his", whole.substr(0, 7 * 45));
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  history_summary_s summary;
  ASSERT_TRUE(repo.get_summary(&summary));
  EXPECT_EQ(summary.total, 12u);
  EXPECT_EQ(summary.events, 1u);
  EXPECT_EQ(summary.last_time, time_of(1, 6));
  uint64_t k = 0;
  ASSERT_TRUE(append(repo, id_of(1, 7), time_of(1, 7), &k));
  EXPECT_EQ(k, key(1, 7));
  ASSERT_TRUE(append(repo, id_of(1, 8), time_of(1, 8), &k));
  EXPECT_EQ(k, key(1, 8));
  // Only the bookmark that is still there is a point, not the plain record
  // now at the index of the one that went.
  history_function_filter_c filter;
  history_query_result_c candidates;
  bool final = false;
  ASSERT_TRUE(repo.query_by_range_filter(&filter, &candidates, &final));
  std::vector<uint64_t> points;
  for (const auto& r : candidates.published())
    for (uint64_t i = r.first; i <= r.last; ++i) points.push_back(i);
  EXPECT_EQ(points, std::vector<uint64_t>{key(1, 2)});
  EXPECT_EQ(count_of(repo), 14u);
  // The history still cuts back at the new records.
  ASSERT_TRUE(repo.rewind_up_until(id_of(1, 8)));
  EXPECT_EQ(count_of(repo), 13u);
  uint64_t t = 0;
  ASSERT_TRUE(repo.get_eventtime_by_id(id_of(1, 7), &t));
  EXPECT_EQ(t, time_of(1, 7));
}

// The same for a file cut to nothing, and for one cut back into records a
// rewind had undone: appending goes on behind what is there, and what it
// appends is valid.
TEST_F(HistoryRepository, AFileCutShortToNothingOrIntoUndoneRecords) {
  {
    SCOPED_TRACE("to nothing");
    lay({{5, {}}, {4, {1}}});
    put_file("1.his", "");
    journal_history_repository_c repo(dir, journal_history_repository_c::appending);
    EXPECT_EQ(count_of(repo), 5u);
    uint64_t k = 0;
    ASSERT_TRUE(append(repo, id_of(2, 0), time_of(2, 0), &k));
    EXPECT_EQ(k, key(2, 0));
    EXPECT_EQ(file_content("journal_history.sta").size(), 3u * 74);
    EXPECT_EQ(count_of(repo), 6u);
    EXPECT_EQ(stat_of(2)->sequence, 2u);
  }
  ha_test::remove_tree(host("spool/journal_history"));
  {
    SCOPED_TRACE("into undone records");
    lay({{10, {}}});
    {
      journal_history_repository_c repo(dir, journal_history_repository_c::appending);
      ASSERT_TRUE(repo.rewind_up_until(id_of(0, 5)));
      ASSERT_TRUE(append(repo, id_of(0, 5), time_of(0, 5)));
      ASSERT_TRUE(append(repo, id_of(0, 6), time_of(0, 6)));
      EXPECT_EQ(count_of(repo), 7u);
      repo.suspend();
    }
    put_file("0.his", file_content("0.his").substr(0, 8 * 45));
    journal_history_repository_c repo(dir, journal_history_repository_c::appending);
    EXPECT_EQ(count_of(repo), 5u);
    uint64_t k = 0;
    ASSERT_TRUE(append(repo, id_of(0, 7), time_of(0, 7), &k));
    EXPECT_EQ(k, key(0, 8));
    EXPECT_EQ(count_of(repo), 6u);
    uint64_t t = 0;
    ASSERT_TRUE(repo.get_eventtime_by_id(id_of(0, 7), &t));
    EXPECT_EQ(t, time_of(0, 7));
  }
}

// A power loss can cut the message file behind the records that name what
// it lost: those records go on resume, and no record is read with a name
// appended after it.
TEST_F(HistoryRepository, AMessageFileCutShortTakesTheRecordsNamingWhatItLost) {
  {
    journal_history_repository_c repo(dir, journal_history_repository_c::appending);
    for (uint64_t id = 11; id <= 16; ++id) ASSERT_TRUE(append(repo, id, 100 + id));
  }
  // Six entries of 14 bytes ("dir/new11" ...): the fifth cut, the sixth gone.
  const std::string names = file_content("0.pn");
  ASSERT_EQ(names.size(), 6u * 14);
  put_file("0.pn", names.substr(0, 4 * 14 + 3));
  journal_history_repository_c repo(dir, journal_history_repository_c::appending);
  EXPECT_EQ(count_of(repo), 4u);
  uint64_t k = 0;
  ASSERT_TRUE(append(repo, 17, 117, &k));
  EXPECT_EQ(k, key(0, 4));
  std::vector<std::unique_ptr<journal_history_event_c>> got;
  const uint64_t keys[] = {key(0, 3), key(0, 4)};
  ASSERT_EQ(repo.get_history_records(keys, 2, &got), 2u);
  EXPECT_EQ(got[0]->event_id, 14u);
  EXPECT_STREQ(got[0]->name.c_str(), "dir/new14");
  EXPECT_EQ(got[1]->event_id, 17u);
  EXPECT_STREQ(got[1]->name.c_str(), "dir/new17");
  EXPECT_FALSE(repo.get_eventtime_by_id(15, &k));
}

// A process killed at random moments while it appends, across the start of
// a new history file: what it leaves is read back whole and appending goes
// on at the last sequence.
TEST_F(HistoryRepository, AKilledAppenderLeavesWholeRecordsAndMatchingCounts) {
  std::mt19937 random(20261227);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    ha_test::remove_tree(host("spool/journal_history"));
    lay({{99950, {}}});
    const int target = int(random() % 150);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      journal_history_repository_c repo(dir, journal_history_repository_c::appending);
      for (uint64_t i = 0;; ++i) append(repo, id_of(0, 99950) + 2 * i, time_of(0, 99950) + i, nullptr, i % 9 ? 2 : 9);
    }
    const std::string his0 = file("0.his"), his1 = file("1.his");
    const auto records = [&] {
      struct stat a{}, b{};
      const off_t n0 = ::stat(his0.c_str(), &a) == 0 ? a.st_size / 45 : 0;
      const off_t n1 = ::stat(his1.c_str(), &b) == 0 ? b.st_size / 45 : 0;
      return int(n0 - 99950 + n1);
    };
    ASSERT_TRUE(ha_test::wait_for([&] { return records() >= target; }));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    journal_history_repository_c repo(dir, journal_history_repository_c::appending);
    const std::string sta = file_content("journal_history.sta");
    ASSERT_EQ(sta.size() % 74, 0u);
    const uint32_t files = static_cast<uint32_t>(sta.size() / 74);
    ASSERT_GE(files, 1u);
    for (uint32_t s = 0; s < files; ++s) {
      auto st = stat_of(s);
      ASSERT_NE(st, nullptr) << s;
      const size_t bytes = file_content(std::to_string(s) + ".his").size();
      EXPECT_EQ(bytes % 45, 0u) << s;
      EXPECT_EQ(st->record_count, bytes / 45) << s;
    }
    // At the last sequence, or the next one when that file is full.
    const uint32_t last_count = stat_of(files - 1)->record_count;
    uint64_t k = 0;
    ASSERT_TRUE(append(repo, 1, 1, &k));
    EXPECT_EQ(k, last_count == 100000 ? key(files, 0) : key(files - 1, last_count));
    history_summary_s summary;
    ASSERT_TRUE(repo.get_summary(&summary));
    EXPECT_EQ(summary.total, 99950u + static_cast<uint64_t>(records()));
  }
}

// ---- the querist

// Holds the scan at chosen records until the test lets it go.
class gate_filter_c : public base_function_filter_c {
 public:
  explicit gate_filter_c(std::vector<uint64_t> stops) : base_function_filter_c("gate"), _stops(std::move(stops)) {}
  bool create(const undo_filter_c*) override { return true; }
  bool do_filter(const journal_history_event_c*) override {
    std::unique_lock<std::mutex> hold(_m);
    ++_seen;
    if (_next < _stops.size() && _seen == _stops[_next]) {
      _held = true;
      _cv.notify_all();
      _cv.wait(hold, [&] { return !_held; });
      ++_next;
    }
    return true;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> hold(_m);
    return _cv.wait_for(hold, std::chrono::seconds(120), [&] { return _held; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(_m);
    _held = false;
    _cv.notify_all();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  std::vector<uint64_t> _stops;
  size_t _next = 0;
  uint64_t _seen = 0;
  bool _held = false;
};

class HistoryQuerist : public HistoryRepository {};

TEST_F(HistoryQuerist, AQueryWithoutFilterObjectsCompletesWithoutAThread) {
  lay({{50, {}}, {50, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::query);
  history_function_filter_c filter;
  filter.bookmarks_only = false;
  history_querist_c q(&repo, &filter, false);
  ASSERT_TRUE(q.query());
  EXPECT_FALSE(q.has_thread());
  const auto s = q.progress.snapshot();
  EXPECT_EQ(s.completed, 1);
  EXPECT_EQ(s.ratio, 100);
  EXPECT_EQ(s.matches, 100u);
  std::vector<std::unique_ptr<journal_history_event_c>> page;
  ASSERT_TRUE(q.get_records(95, 10, &page));
  ASSERT_EQ(page.size(), 5u);
  EXPECT_EQ(page[0]->event_id, id_of(1, 45));
  page.clear();
  // Past the selection: nothing, and no failure.
  ASSERT_TRUE(q.get_records(1000, 10, &page));
  EXPECT_TRUE(page.empty());
  // No count at all: nothing of that size is allocated.
  EXPECT_FALSE(q.get_records(0, history_none, &page));
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(q.stop());
}

TEST_F(HistoryQuerist, AFilteredQueryIsPagedWhileItRunsAndStoppedInTheMiddle) {
  lay({{100000, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::query);
  history_function_filter_c filter;
  filter.bookmarks_only = false;
  auto owned = std::make_unique<gate_filter_c>(std::vector<uint64_t>{1000, 5000, 10000});
  gate_filter_c* gate = owned.get();
  filter.append(std::move(owned));
  history_querist_c q(&repo, &filter, false);
  ASSERT_TRUE(q.query());
  ASSERT_TRUE(q.has_thread());
  std::vector<uint64_t> pages;
  for (int stop = 0; stop < 2; ++stop) {
    ASSERT_TRUE(gate->wait_held());
    // Paused at the next record, the scan publishes what it has.
    q._suspend();
    gate->release();
    ASSERT_TRUE(ha_test::wait_for([&] { return q.selected() >= (stop == 0 ? 1000u : 5000u); }));
    std::vector<std::unique_ptr<journal_history_event_c>> page;
    ASSERT_TRUE(q.get_records(0, 200000, &page));
    pages.push_back(page.size());
  }
  EXPECT_GT(pages[1], pages[0]);
  ASSERT_TRUE(gate->wait_held());
  // Paused before the gate opens: released alone, the scan could finish before the stop.
  q._suspend();
  gate->release();
  ASSERT_TRUE(q.stop());
  EXPECT_FALSE(q.has_thread());
  EXPECT_FALSE(q.progress.completed());
  EXPECT_LT(q.selected(), 100000u);
}

TEST_F(HistoryQuerist, StopOnACompletedQuery) {
  lay({{50, {}}});
  journal_history_repository_c repo(dir, journal_history_repository_c::query);
  history_function_filter_c filter;
  filter.bookmarks_only = false;
  filter.append(std::make_unique<gate_filter_c>(std::vector<uint64_t>{}));
  history_querist_c q(&repo, &filter, false);
  ASSERT_TRUE(q.query());
  ASSERT_TRUE(ha_test::wait_for([&] { return q.progress.completed(); }));
  EXPECT_EQ(q.selected(), 50u);
  EXPECT_TRUE(q.stop());
  EXPECT_FALSE(q.has_thread());
}

}  // namespace

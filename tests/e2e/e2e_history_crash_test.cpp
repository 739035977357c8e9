// A replica with "DataRewind" on killed (-9) while it applies journals and
// records their history, ten times at moments its own history chooses, across
// real processes (the program with the capture daemon on the master). After
// each kill the history files hold whole records and statistics that agree
// with them, a repository opened on them appends at their last sequence, the
// restarted engine answers "GetRewindList", and the replica ends equal to the
// master after its resynchronisation. Undo journals are kept for a short
// interval: the history is cut back while it is written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "e2e_rewind_engines.h"
#include "history/history_repository.h"
#include "test_process.h"
#include "utl/byte_order.h"
#include "wait_for.h"

// Engine processes and the capture daemon's mount: a process of its own.
HA_TEST_OWN_PROCESS(e2e_history_crash);

using namespace engine_test;

namespace {

// Creates and appends to small files under dir, a few milliseconds apart,
// until stopped: each is a journal event the replica applies and records.
class history_writer_c {
 public:
  explicit history_writer_c(std::string dir) : _dir(std::move(dir)), _thread([this] { run(); }) {}
  ~history_writer_c() { stop(); }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }

 private:
  void run() {
    for (int i = 0; !_stop; ++i) {
      if (FILE* f = std::fopen((_dir + "/f" + std::to_string(i % 50)).c_str(), "a")) {
        std::fprintf(f, "line %d\n", i);
        std::fclose(f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  const std::string _dir;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

constexpr size_t his_record = journal_history_file_c::record_size;
constexpr size_t sta_record = 74;

size_t bytes_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

// The whole records of all history files in dir.
size_t history_records(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".his") n += bytes_of(it->path()) / his_record;
  return n;
}

// What a history directory holds: each ".his" whole records, the statistics a
// whole number of records of their own size, one per sequence, each counting
// its file's records. A kill may fall between a record and its statistic
// (`exact` false): the file then holds one record more than counted, or the
// next sequence's file its first record and no statistic yet.
struct history_state_s {
  uint32_t files = 0;       // statistic records
  uint32_t last_count = 0;  // the last one's record count
  uint64_t records = 0;     // counted by the statistics
};
history_state_s check_history(const std::string& dir, bool exact) {
  history_state_s st;
  const std::string sta = read_text(dir + "/journal_history.sta");
  EXPECT_EQ(sta.size() % sta_record, 0u) << dir;
  st.files = static_cast<uint32_t>(sta.size() / sta_record);
  for (uint32_t s = 0; s < st.files; ++s) {
    const auto* r = reinterpret_cast<const unsigned char*>(sta.data()) + s * sta_record;
    EXPECT_EQ(be_n::get16(r), sta_record) << s;
    EXPECT_EQ(be_n::get32(r + 10), s);
    const uint32_t count = be_n::get32(r + 30);
    const size_t bytes = bytes_of(dir + "/" + std::to_string(s) + ".his");
    EXPECT_EQ(bytes % his_record, 0u) << s;
    if (exact || s + 1 < st.files)
      EXPECT_EQ(bytes / his_record, count) << s;
    else
      EXPECT_TRUE(bytes / his_record == count || bytes / his_record == count + 1u) << s << ": " << bytes;
    st.last_count = count;
    st.records += count;
  }
  EXPECT_LE(bytes_of(dir + "/" + std::to_string(st.files) + ".his"), exact ? 0u : his_record) << dir;
  return st;
}

class e2e_history_crash : public rewind_engines {
 protected:
  void SetUp() override {
    rewind_engines::SetUp();
    // Undo journals (one a second) are kept for two seconds.
    ASSERT_NO_FATAL_FAILURE(start_rewind_pair(_root + "/m", ha_test::xml_data("ReciveryInterval", "2", "Number")));
  }
  std::string history() const { return replica.drive() + "/spool/journal_history/12_2"; }
  // The summary's number of points and the time of the first; -1 points without an answer.
  std::pair<long long, long long> points() {
    const auto s = summary();
    if (s.empty()) return {-1, 0};
    return {std::stoll(s.at("total")), std::stoll(s.at("start_time"))};
  }
};

}  // namespace

TEST_F(e2e_history_crash, AReplicaKilledWhileItRecordsHistoryKeepsWholeRecordsAndAppendsAtTheLastSequence) {
  std::filesystem::create_directories(data() + "/w");
  history_writer_c writer(data() + "/w");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The moment: a few records after the history has grown again.
    const size_t at = history_records(history()) + 1 + random() % 40;
    ASSERT_TRUE(ha_test::wait_for([&] { return history_records(history()) >= at; }, std::chrono::seconds(240)))
        << traces();
    replica.process.kill();
    const history_state_s left = check_history(history(), false);

    // A repository on what the kill left (a copy: the engine's own goes on
    // after the restart) appends behind the last record a statistic counts;
    // one the kill left without its statistic is written over.
    const std::string scratch = _root + "/killed" + std::to_string(run);
    std::filesystem::copy(history(), scratch, std::filesystem::copy_options::recursive);
    const uint64_t last = left.files - 1u;
    const bool next = left.files == 0 || left.last_count == journal_history_file_c::max_records;
    {
      journal_history_repository_c repo(scratch, journal_history_repository_c::appending);
      std::unique_ptr<journal_history_event_c> r(new_history_event(2));
      r->type = 2;
      r->event_id = ~uint64_t{0} >> 1;
      r->time = 1;
      r->name << "w/after the kill";
      uint64_t key = 0;
      ASSERT_TRUE(repo.append_history_record(r.get(), &key));
      // Right behind the last whole record, or the next sequence when its file is full.
      EXPECT_EQ(key, next ? uint64_t(left.files) << 32 : last << 32 | left.last_count);
      // Offered: the cuts of retention leave it, the newest, in place.
      uint64_t time = 0;
      EXPECT_TRUE(repo.get_eventtime_by_id(r->event_id, &time));
      history_summary_s summary;
      ASSERT_TRUE(repo.get_summary(&summary));
      EXPECT_GT(summary.total, 0u);
      EXPECT_EQ(summary.last_time, time);
    }
    EXPECT_EQ(check_history(scratch, true).records, left.records + 1);
    std::filesystem::remove_all(scratch);

    // The master resynchronises the restarted replica (its log starts afresh),
    // whose history starts again; the next kill falls while journals follow.
    ASSERT_TRUE(replica.process.restart()) << replica.process.failure();
    ASSERT_TRUE(ha_test::wait_for([&] { return count_of(replica.notifications(), "SR00120") > 0; },
                                  std::chrono::seconds(240)))
        << traces();
    EXPECT_GE(points().first, 0) << traces();
  }
  // Undo journals older than the interval go while replication runs, and
  // with them their points: the first one offered moves on, and the records
  // cut stay in the files but are offered no more.
  // Once the restarted replica records history again.
  std::pair<long long, long long> before;
  ASSERT_TRUE(ha_test::wait_for([&] {
    before = points();
    return before.first > 0;
  })) << traces();
  std::pair<long long, long long> later;
  EXPECT_TRUE(ha_test::wait_for([&] {
    later = points();
    return later.second > before.second;
  })) << traces();
  EXPECT_LT(static_cast<size_t>(later.first), history_records(history()));
  writer.stop();
  // Stopped, the writer leaves the master's tree as it is: read through the mount once.
  const ha_test::tree_listing_c master_side(data());
  EXPECT_TRUE(ha_test::wait_for([&] { return replica_equal(master_side, copy()); }, std::chrono::seconds(240)))
      << describe_differences(data(), copy()) << traces();
  for (engine_host_s* h : {&master, &replica}) EXPECT_EQ(h->process.stop(), 0) << h->process.output();
  const history_state_s end = check_history(history(), true);
  EXPECT_GT(end.records, 0u);
}

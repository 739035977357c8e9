/*
 * Checks how observers hear of executed journal events and how the statistics observer turns them
 * into counts per root directory. Most tests call the statistics object directly with hand-built
 * events, so each counting rule shows without touching a disk. The first and last tests go through
 * the executor instead, which notifies its registered observers when an event has run. Written
 * files are remembered between events, so the order of writes, renames and closes decides the
 * counts.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "executor_fixture.h"
#include "journal_exec/journal_stats.h"
#include "trace_capture_scope.h"

namespace executor_test {
namespace {

class journal_observers_test : public executor_fixture_c {};

// Disabling silences the observers but not the execution: the write still succeeds. Nothing missed
// is delivered later, so after enabling again both recorders hold one event, not two. The third
// write finds no observer left, and the count stays at 1.
TEST_F(journal_observers_test, ADisabledSubjectCallsNobody) {
  recorder_c second;
  ex->add_observer(&second);
  ex->set_enabled(false);
  ASSERT_TRUE(write_ev("/a", 1, 0, "x")->execute(ex.get()));
  EXPECT_TRUE(observed.seen.empty());
  EXPECT_TRUE(second.seen.empty());
  ex->set_enabled(true);
  ASSERT_TRUE(write_ev("/a", 1, 1, "y")->execute(ex.get()));
  EXPECT_EQ(observed.seen.size(), 1u);
  EXPECT_EQ(second.seen.size(), 1u);
  ex->clear_observers();
  ASSERT_TRUE(write_ev("/a", 1, 2, "z")->execute(ex.get()));
  EXPECT_EQ(observed.seen.size(), 1u);
}

using record_t = base_journal_stats_c::root_dir_stats_s;

struct count_case_s {
  const char* what;
  std::function<std::unique_ptr<journal_event_c>()> event;
  // Its last value is 100, the time handed to update_on_success, for the events that touch the
  // record. Creating a file leaves the record empty yet still moves the last event time.
  record_t expected;  // of root 1, after the event alone
  // Taken from the event's own timestamp, 777; 0 means that the event was passed over, as with a
  // write of no bytes or a Close.
  int64_t last_event_time;
};

// Type and root are set here by hand because most cases build their event with a default
// constructor. The stamp 777 differs from the 100 passed as update time, so a mix-up of the two
// times would show.
std::unique_ptr<journal_event_c> stamped(std::unique_ptr<journal_event_c> e, uint8_t type, uint16_t root,
                                         const char* name) {
  e->type = type;
  e->root_index = root;
  e->set_name(name);
  e->journal_timestamp = 777;
  return e;
}

TEST_F(journal_observers_test, CountingByEventType) {
  // Static, so the lambdas can use it without a capture and the events can go on pointing at it
  // after their lambda has returned.
  static const unsigned char bytes[10] = {};
  const std::vector<count_case_s> cases = {
      {"create a file",
       [] {
         auto e = std::make_unique<create_event_c>();
         e->mode = mode_file;
         return stamped(std::move(e), 0, 1, "f");
       },
       {},
       777},
      {"create a directory",
       [] {
         auto e = std::make_unique<create_event_c>();
         e->mode = mode_dir;
         return stamped(std::move(e), 0, 1, "d");
       },
       {0, 1, 0, 0, 0, 0, 100},
       777},
      {"write",
       [] {
         auto e = std::make_unique<write_event_c>();
         e->data = bytes;
         e->data_length = 10;
         return stamped(std::move(e), 2, 1, "f");
       },
       {10, 0, 1, 0, 0, 0, 100},
       777},
      {"write of nothing", [] { return stamped(std::make_unique<write_event_c>(), 2, 1, "f"); }, {}, 0},
      {"close", [] { return stamped(std::make_unique<close_event_c>(), 4, 1, "f"); }, {}, 0},
      {"remove", [] { return stamped(std::make_unique<remove_event_c>(), 5, 1, "f"); }, {0, 0, 0, 1, 0, 0, 100}, 777},
      {"rename",
       [] {
         auto e = std::make_unique<rename_event_c>();
         e->set_second_name("g", 1);
         return stamped(std::move(e), 6, 1, "f");
       },
       {0, 0, 0, 0, 1, 0, 100},
       777},
      {"change security",
       [] { return stamped(std::make_unique<change_security_event_c>(), 8, 1, "f"); },
       {0, 0, 0, 0, 0, 0, 100},
       777},
      {"whole-file create",
       [] { return stamped(std::make_unique<whole_file_create_c>("f", 1, 4096), 21, 1, "f"); },
       {4096, 1, 0, 0, 0, 0, 100},
       777},
      {"whole-file update",
       [] {
         auto e = std::make_unique<whole_file_update_c>("f", 1, 5);
         return stamped(std::move(e), 23, 1, "f");
       },
       {5, 0, 1, 0, 0, 0, 100},
       777},
      {"hard link",
       [] {
         auto e = std::make_unique<hardlink_event_c>();
         e->set_second_name("g", 1);
         return stamped(std::move(e), 26, 1, "f");
       },
       {0, 1, 0, 0, 0, 0, 100},
       777},
      {"change attributes", [] { return stamped(std::make_unique<change_attributes_event_c>(), 7, 1, "f"); }, {}, 0},
  };
  for (const count_case_s& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case keeps counts from adding up. Two roots are needed so that root 0
    // can prove that nothing spills over from root 1.
    journal_stats_c stats(2);
    auto e = c.event();
    stats.update_on_success(e.get(), 100);
    EXPECT_EQ(stats.root_dir(1), c.expected);
    EXPECT_EQ(stats.root_dir(0), record_t{});
    EXPECT_EQ(stats.last_event_time(), c.last_event_time);
  }
}

TEST_F(journal_observers_test, WrittenFilesCountOnceUntilClosed) {
  journal_stats_c stats(2);
  static const unsigned char bytes[8] = {};
  auto write = [&](const char* name, uint32_t n) {
    auto e = std::make_unique<write_event_c>();
    e->type = 2;
    e->root_index = 1;
    e->set_name(name);
    e->data = bytes;
    e->data_length = n;
    stats.update_on_success(e.get(), 1);
  };
  write("/dir/a", 3);
  write("/dir/a", 5);
  EXPECT_EQ(stats.root_dir(1).updated, 1u);
  EXPECT_EQ(stats.root_dir(1).bytes, 8u);
  uint64_t v = 0;
  // The name is found without its leading slash. The file's own figure is 9 while the root's bytes
  // are 3 + 5 = 8, so the two are not interchangeable.
  ASSERT_TRUE(stats.written_bytes(1, "dir/a", &v));
  EXPECT_EQ(v, 9u);
  // A renamed directory carries its written files.
  rename_event_c moved;
  moved.type = 6;
  moved.root_index = 1;
  moved.set_name("/dir");
  moved.directory = 1;
  moved.set_second_name("/new", 1);
  stats.update_on_success(&moved, 2);
  // The file is already known under its new name, so this write adds bytes but leaves the count of
  // updated files at 1.
  write("/new/a", 2);
  EXPECT_EQ(stats.root_dir(1).updated, 1u);
  // The executor's Close names the file relative to its root.
  close_event_c closed("new/a", 1, 0);
  stats.update_on_success(&closed, 3);
  EXPECT_FALSE(stats.written_bytes(1, "/new/a", nullptr));
  // The Close made the statistics forget the file, so the same name counts as a second updated
  // file.
  write("/new/a", 1);
  EXPECT_EQ(stats.root_dir(1).updated, 2u);
  // Failures count as errors of their root.
  stats.update_on_failure(&closed);
  EXPECT_EQ(stats.root_dir(1).errors, 1u);
}

TEST_F(journal_observers_test, TheFullPathRootIsTracedNotCounted) {
  journal_stats_c stats(2);
  // Root index 0xFFFF marks a name that is a full path. It has no record among the two roots, so
  // both updates must end in a trace and leave the records alone.
  remove_event_c e("C:/x", 0xFFFF);
  trace_capture_c trace;
  stats.update_on_success(&e, 5);
  stats.update_on_failure(&e);
  EXPECT_TRUE(trace.holds("Invalid root index. Following event details"));
  EXPECT_EQ(stats.root_dir(0), record_t{});
  EXPECT_EQ(stats.root_dir(1), record_t{});
}

TEST_F(journal_observers_test, TheExecutorFeedsTheStatistics) {
  journal_stats_c stats(conf.get(), replica);
  ex->add_observer(&stats);
  ASSERT_TRUE(write_ev("/s/f", 1, 0, "abc")->execute(ex.get()));
  ASSERT_TRUE(write_ev("/s/f", 1, 3, "de")->execute(ex.get()));
  EXPECT_EQ(stats.root_dir(1).updated, 1u);
  EXPECT_EQ(stats.root_dir(1).bytes, 5u);
  // Moves the test clock on by 120 seconds, so that the flush takes the file as idle and closes
  // it. The Close reaches the statistics through the executor, and the file's entry goes.
  g_clock_ms += 120'000;
  ex->flush_open_files();
  EXPECT_FALSE(stats.written_bytes(1, "s/f", nullptr));
}

}  // namespace
}  // namespace executor_test

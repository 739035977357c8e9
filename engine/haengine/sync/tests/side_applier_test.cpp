// The replica's second applier: which jobs may go to it, which may run beside
// the job it holds, and what comes back when it is collected.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_root_fixture.h"
#include "sync/side_applier.h"
#include "sync/sync_job.h"
#include "sync_job_test_driver.h"
#include "utl/file_handle.h"

namespace {

constexpr int64_t side_time = 1500000000;

file_update_sync_event_c* side_update(const std::string& name, int64_t size) {
  auto* u = new file_update_sync_event_c(name.c_str(), side_time, file_mode_c::s_file | file_mode_c::s_uwrite, true);
  u->size = size;
  return u;
}

TEST(side_applier, OnlyAnAggregateJobOfWholeFilesThatDoesNotEndItsRootMayGo) {
  struct case_s {
    const char* what;
    bool aggregate, last;
    std::vector<sync_job_event_c*> events;
    bool may;
  };
  case_s cases[] = {
      {"files of two directories", true, false, {side_update("d/a", 1), side_update("e/b", 2)}, true},
      {"a file beneath the root", true, false, {side_update("top", 1)}, true},
      {"not aggregated", false, false, {side_update("d/a", 1)}, false},
      {"the root's last job", true, true, {side_update("d/a", 1)}, false},
      {"no events", true, false, {}, false},
      {"a removal among them", true, false, {side_update("d/a", 1), new remove_sync_event_c("d/b", false)}, false},
      {"a named stream", true, false, {side_update("d/a:s", 1)}, false},
  };
  for (case_s& c : cases) {
    SCOPED_TRACE(c.what);
    sync_job_c job(0, c.aggregate);
    job.last_job = c.last;
    for (sync_job_event_c* e : c.events) job.add_event(e);
    std::vector<std::string_view> names;
    EXPECT_EQ(side_applier_c::names_of(job, &names), c.may);
    if (!c.may) continue;
    // The job's own names, not copies of them.
    ASSERT_EQ(names.size(), c.events.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i].data(), c.events[i]->file_name.data());
  }
}

// A job is shared among threads only when no two of its own names meet.
TEST(side_applier, NamesOfOneJobMeetThroughATwiceWrittenNameOrADirectoryAboveOne) {
  const struct {
    const char* what;
    std::vector<std::string_view> names;
    bool meet;
  } cases[] = {
      {"files of two directories", {"d/a", "e/b", "d/c"}, false},
      {"a name like a directory's", {"d/ab", "d/a/b2", "da"}, false},
      {"none", {}, false},
      {"one name twice", {"d/a", "e/b", "d/a"}, true},
      {"a file where another needs a directory", {"d/a/b", "x", "d/a"}, true},
      {"a file two levels above another", {"d", "d/a/b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(side_applier_c::names_meet(c.names), c.meet);
  }
}

class side_applier_test : public host_root_fixture {
 protected:
  // Held jobs' names, kept past the applier (declared before it).
  std::deque<std::string> _kept_names;
  // A driver owned by the applier; the test reads it through this pointer.
  sync_test::test_driver_c* driver = new sync_test::test_driver_c;
  side_applier_c side{std::unique_ptr<sync_job_driver_i>(driver), nullptr};

  // The names stand for a job's own, which live as long as the job.
  std::unique_ptr<side_applier_c::held_s> held_of(std::vector<std::string> names) {
    auto held = std::make_unique<side_applier_c::held_s>();
    held->job = std::make_unique<sync_job_c>(0, true);
    for (std::string& n : names) held->names.push_back(_kept_names.emplace_back(std::move(n)));
    return held;
  }

};

// A job that shares a name with one held, or writes a file where the other
// needs a directory, waits; others run beside them.
TEST_F(side_applier_test, AJobMeetsTheHeldOneOnlyThroughASharedNameOrADirectoryAboveIt) {
  EXPECT_FALSE(side.conflicts({"d/a"}));  // nothing held
  ASSERT_EQ(side.give(held_of({"d/a", "d/b", "e/f/g"})), nullptr);
  const struct {
    std::vector<std::string_view> names;
    bool meets;
  } cases[] = {
      {{"x/y", "top"}, false},
      {{"d/c"}, false},  // the same directory, another name
      {{"e/f/h", "e/g"}, false},
      {{"d/a"}, true},
      {{"x", "d/b"}, true},
      {{"e/f"}, true},    // a file where the held job needs a directory
      {{"e"}, true},
      {{"d/a/z"}, true},  // a directory where the held job writes a file
      // Each run of names in one directory has its own directories looked at.
      {{"x/y", "x/w", "d/a/z"}, true},
      {{"d/c", "d/a/z"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    EXPECT_EQ(side.conflicts(c.names), c.meets);
  }
  // A second job waits behind the first and is met as well; done but not
  // collected, both are still in hand: a third is refused and comes back.
  ASSERT_EQ(side_applier_c::default_depth, 2u);
  EXPECT_TRUE(side.has_room());
  ASSERT_EQ(side.give(held_of({"q/r"})), nullptr);
  EXPECT_TRUE(side.conflicts({"q"}));
  EXPECT_TRUE(side.conflicts({"x", "d/a"}));
  EXPECT_FALSE(side.conflicts({"q/s"}));
  EXPECT_FALSE(side.has_room());
  std::unique_ptr<side_applier_c::held_s> back = side.give(held_of({"z"}));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->names, (std::vector<std::string_view>{"z"}));
  EXPECT_FALSE(side.idle());
  // Oldest first; each one collected no longer meets anything.
  std::unique_ptr<side_applier_c::held_s> done = side.collect(true);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->names.size(), 3u);
  EXPECT_FALSE(side.conflicts({"d/a"}));
  EXPECT_TRUE(side.conflicts({"q/r"}));
  EXPECT_TRUE(side.has_room());
  done = side.collect(true);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->names, (std::vector<std::string_view>{"q/r"}));
  EXPECT_TRUE(side.idle());
  EXPECT_FALSE(side.conflicts({"q/r"}));
  EXPECT_EQ(side.collect(true), nullptr);
}

// Jobs held are applied one after the other in the order given (the later
// one's file is the one left), and every job given is applied before the
// applier ends, also one never collected.
TEST_F(side_applier_test, JobsAreAppliedInTheOrderGivenAndAllBeforeTheApplierEnds) {
  plat::make_dirs(host("rep"));
  auto job_of = [&](const std::string& data, std::vector<std::string> contents) {
    auto held = held_of({data});
    held->job->aggregate_file = sync_test::write_aggregate_data(_root + "/" + data, {contents});
    return held;
  };
  auto first = job_of("first.data", {"older"});
  first->job->add_event(side_update("d/same", 5));
  auto second = job_of("second.data", {"newer!"});
  second->job->add_event(side_update("d/same", 6));
  ASSERT_EQ(side.give(std::move(first)), nullptr);
  ASSERT_EQ(side.give(std::move(second)), nullptr);
  // Waiting for them all: both come back, oldest first, and nothing is left in hand.
  std::vector<std::unique_ptr<side_applier_c::held_s>> done = side.collect_all(true);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]->names, (std::vector<std::string_view>{"first.data"}));
  EXPECT_EQ(done[1]->names, (std::vector<std::string_view>{"second.data"}));
  EXPECT_TRUE(done[0]->applied && done[1]->applied);
  EXPECT_TRUE(side.idle());
  EXPECT_TRUE(side.collect_all(true).empty());
  EXPECT_EQ(content("rep/d/same"), "newer!");

  {
    side_applier_c ending(std::make_unique<sync_test::test_driver_c>(), nullptr);
    for (const char* name : {"e/one", "e/two"}) {
      auto held = job_of(std::string(name).substr(2) + ".data", {name});
      held->job->add_event(side_update(name, 5));
      ASSERT_EQ(ending.give(std::move(held)), nullptr);
    }
  }
  EXPECT_EQ(content("rep/e/one"), "e/one");
  EXPECT_EQ(content("rep/e/two"), "e/two");
}

// The job is applied on the second thread, and whether it landed whole comes
// back with it: a job whose data file is missing is a failed one, its files
// reported as not applied.
TEST_F(side_applier_test, TheCollectedJobTellsWhetherItLandedWhole) {
  plat::make_dirs(host("rep"));
  auto whole = held_of({"d/one", "d/two"});
  whole->job->aggregate_file =
      sync_test::write_aggregate_data(_root + "/whole.data", {{"first"}, {"second file"}});
  whole->job->add_event(side_update("d/one", 5));
  whole->job->add_event(side_update("d/two", 11));
  ASSERT_EQ(side.give(std::move(whole)), nullptr);
  std::unique_ptr<side_applier_c::held_s> done = side.collect(true);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->applied);
  EXPECT_EQ(content("rep/d/one"), "first");
  EXPECT_EQ(content("rep/d/two"), "second file");

  auto missing = held_of({"e/lost"});
  missing->job->aggregate_file = _root + "/no such data";
  missing->job->add_event(side_update("e/lost", 4));
  ASSERT_EQ(side.give(std::move(missing)), nullptr);
  done = side.collect(true);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->applied);
  EXPECT_EQ(driver->not_applied.size(), 1u);
}

}  // namespace

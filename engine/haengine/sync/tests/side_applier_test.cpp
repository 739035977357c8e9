// The replica's other appliers: which jobs may go to them, which may run beside
// the jobs they hold, in which order they come back, and what comes back when
// a job is collected.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
    std::vector<std::string> names;
    EXPECT_EQ(side_applier_c::names_of(job, &names), c.may);
    if (c.may) EXPECT_EQ(names.size(), c.events.size());
  }
}

class side_applier_test : public host_root_fixture {
 protected:
  // A driver owned by the applier; the test reads it through this pointer.
  sync_test::test_driver_c* driver = new sync_test::test_driver_c;
  side_applier_c side{std::unique_ptr<sync_job_driver_i>(driver), nullptr};

  std::unique_ptr<side_applier_c::held_s> held_of(std::vector<std::string> names) {
    auto held = std::make_unique<side_applier_c::held_s>();
    held->job = std::make_unique<sync_job_c>(0, true);
    held->names = std::move(names);
    return held;
  }
};

// A job that shares a name with the one held, or writes a file where the other
// needs a directory, waits; others run beside it.
TEST_F(side_applier_test, AJobMeetsTheHeldOneOnlyThroughASharedNameOrADirectoryAboveIt) {
  EXPECT_FALSE(side.conflicts({"d/a"}));  // nothing held
  ASSERT_EQ(side.give(held_of({"d/a", "d/b", "e/f/g"})), nullptr);
  const struct {
    std::vector<std::string> names;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    EXPECT_EQ(side.conflicts(c.names), c.meets);
  }
  // Done but not collected, it is still in hand: a second job is refused and comes back.
  std::unique_ptr<side_applier_c::held_s> back = side.give(held_of({"q"}));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->names, (std::vector<std::string>{"q"}));
  EXPECT_FALSE(side.idle());
  std::unique_ptr<side_applier_c::held_s> done = side.collect(true);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->names.size(), 3u);
  EXPECT_TRUE(side.idle());
  EXPECT_FALSE(side.conflicts({"d/a"}));
  EXPECT_EQ(side.collect(true), nullptr);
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

// A driver whose writes of the names held wait until they are let go: a job
// stays in hand, part written, for as long as a test needs.
class gated_driver_c : public sync_test::test_driver_c {
 public:
  struct gate_s {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> held;     // names whose writes wait
    std::set<std::string> waiting;  // names a write waits at now
    void hold_back(const std::string& name) {
      std::lock_guard<std::mutex> hold(lock);
      held.insert(name);
    }
    void let_go(const std::string& name) {
      std::lock_guard<std::mutex> hold(lock);
      held.erase(name);
      changed.notify_all();
    }
    void wait_until_at(const std::string& name) {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return waiting.count(name) != 0; });
    }
  };
  explicit gated_driver_c(gate_s* gate) : _gate(gate) {}
  void writes(uint64_t root, const std::string* name) override {
    if (name) {
      std::unique_lock<std::mutex> hold(_gate->lock);
      _gate->waiting.insert(*name);
      _gate->changed.notify_all();
      _gate->changed.wait(hold, [&] { return _gate->held.count(*name) == 0; });
      _gate->waiting.erase(*name);
    }
    sync_test::test_driver_c::writes(root, name);
  }

 private:
  gate_s* _gate;
};

// Three threads, up to four jobs in hand: the synchroniser's shape.
class side_lanes_test : public host_root_fixture {
 protected:
  gated_driver_c::gate_s gate;
  side_applier_c side{drivers(3), nullptr, 4};

  std::vector<std::unique_ptr<sync_job_driver_i>> drivers(int n) {
    std::vector<std::unique_ptr<sync_job_driver_i>> d;
    for (int i = 0; i < n; ++i) d.push_back(std::make_unique<gated_driver_c>(&gate));
    return d;
  }
  // A job of whole files, each name's content its own name.
  std::unique_ptr<side_applier_c::held_s> job_of(const std::vector<std::string>& names) {
    auto held = std::make_unique<side_applier_c::held_s>();
    held->job = std::make_unique<sync_job_c>(0, true);
    std::vector<std::vector<std::string>> data;
    for (const std::string& n : names) {
      held->job->add_event(side_update(n, int64_t(n.size())));
      data.push_back({n});
    }
    held->job->aggregate_file =
        sync_test::write_aggregate_data(_root + "/" + std::to_string(++_jobs) + ".data", data);
    EXPECT_TRUE(side_applier_c::names_of(*held->job, &held->names));
    return held;
  }
  std::vector<std::string> first_names(std::unique_ptr<side_applier_c::held_s> done) {
    return done ? std::vector<std::string>{done->names.front()} : std::vector<std::string>{};
  }

 private:
  int _jobs = 0;
};

// A job meets the jobs in hand through any one of them, whichever thread has it.
TEST_F(side_lanes_test, AJobMeetsEveryJobInHand) {
  plat::make_dirs(host("rep"));
  gate.hold_back("d/a");
  gate.hold_back("e/f/g");
  ASSERT_EQ(side.give(job_of({"d/a", "d/b"})), nullptr);
  ASSERT_EQ(side.give(job_of({"e/f/g"})), nullptr);
  const struct {
    std::vector<std::string> names;
    bool meets;
  } cases[] = {
      {{"x/y", "top"}, false},
      {{"d/c", "e/f/h"}, false},
      {{"d/b"}, true},    // the first job's
      {{"e/f"}, true},    // a file where the second needs a directory
      {{"x", "e/f/g/z"}, true},  // a directory where the second writes a file
      {{"d"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    EXPECT_EQ(side.conflicts(c.names), c.meets);
  }
  // Once collected, a job meets nothing; the other, still in hand, does.
  gate.let_go("d/a");
  std::unique_ptr<side_applier_c::held_s> first = side.collect(true);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->applied);
  EXPECT_FALSE(side.conflicts({"d/a"}));
  EXPECT_FALSE(side.conflicts({"d/b", "d"}));
  EXPECT_TRUE(side.conflicts({"e/f"}));
  gate.let_go("e/f/g");
  EXPECT_TRUE(side.collect(true)->applied);
  EXPECT_TRUE(side.idle());
}

// Jobs that cannot meet land in any order: one held part written keeps
// neither the jobs given after it from landing nor those from coming back
// first; among the done ones the first given comes back first, and no more
// are taken than there is room for.
TEST_F(side_lanes_test, AJobHeldKeepsNoLaterJobFromLanding) {
  plat::make_dirs(host("rep"));
  gate.hold_back("slow/a");
  ASSERT_EQ(side.give(job_of({"slow/a", "slow/b"})), nullptr);
  gate.wait_until_at("slow/a");
  ASSERT_EQ(side.give(job_of({"one/a"})), nullptr);
  ASSERT_EQ(side.give(job_of({"two/a"})), nullptr);
  EXPECT_FALSE(side.full());
  gate.hold_back("three/a");
  ASSERT_EQ(side.give(job_of({"three/a"})), nullptr);
  EXPECT_TRUE(side.full());
  std::unique_ptr<side_applier_c::held_s> refused = side.give(job_of({"four/a"}));
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->names, (std::vector<std::string>{"four/a"}));

  gate.wait_until_at("three/a");  // a thread of its own: the third job's is free
  EXPECT_EQ(first_names(side.collect(true)), (std::vector<std::string>{"one/a"}));
  EXPECT_EQ(first_names(side.collect(true)), (std::vector<std::string>{"two/a"}));
  EXPECT_EQ(side.collect(false), nullptr);  // both still held
  EXPECT_EQ(content("rep/two/a"), "two/a");
  EXPECT_FALSE(::access(host("rep/slow/a").c_str(), F_OK) == 0);
  ASSERT_EQ(side.give(std::move(refused)), nullptr);

  gate.let_go("three/a");
  gate.let_go("slow/a");
  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<side_applier_c::held_s> done = side.collect(true);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->applied);
    rest.push_back(done->names.front());
  }
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"four/a", "slow/a", "three/a"}));
  EXPECT_EQ(side.collect(true), nullptr);
  for (const char* n : {"slow/a", "slow/b", "one/a", "three/a", "four/a"}) EXPECT_EQ(content(std::string("rep/") + n), n);
}

// The jobs given are applied before the applier goes, collected or not.
TEST_F(side_lanes_test, JobsInHandAreAppliedBeforeTheApplierGoes) {
  plat::make_dirs(host("rep"));
  {
    side_applier_c going{drivers(2), nullptr, 3};
    for (const char* n : {"p/a", "q/a", "r/a"}) ASSERT_EQ(going.give(job_of({n})), nullptr);
  }
  for (const char* n : {"p/a", "q/a", "r/a"}) EXPECT_EQ(content(std::string("rep/") + n), n);
}

}  // namespace

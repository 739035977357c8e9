/*
 * Pins down which records get_changed_scenario_properties lists when a received configuration
 * differs from the running one. SetUp copies the running scenario, so both start equal; a test
 * then alters one or both, and walk() turns the resulting list into tuples that gtest can compare.
 * changes() drops the rows that equal configurations list too, so the case table names only what a
 * change brought. Whole vectors are compared there, which makes the order of the records part of
 * the expectation.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "generic_conf_fixture.h"
#include "scenario_conf/bandwidth_throttler.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_bandwidth_throttler.h"
#include "scenario_conf/vkf_value.h"
#include "scenario_conf/week_scheduler.h"

namespace {

constexpr uint64_t manager = scenario_conf_c::manager_index;
constexpr uint64_t replica = 2;

// (scenario item?, row, host, parent)
using record_t = std::tuple<bool, int32_t, uint64_t, uint64_t>;

// A scenario record with one of these row numbers is kept: row numbers of scenario and host
// records are separate, so the flag has to be tested as well.
bool always_listed(const record_t& r) {
  const int32_t row = std::get<1>(r);
  return !std::get<0>(r) && (row == 84 || row == 183 || row == 184);
}

class scenario_changes_test : public generic_conf_fixture_c {
 protected:
  void SetUp() override {
    generic_conf_fixture_c::SetUp();
    running = std::make_unique<scenario_conf_c>();
    ASSERT_TRUE(running->has_host(scenario_conf_c::master_index));
    ASSERT_TRUE(running->has_host(replica));
    // Copied only after both hosts are known to exist, so the two sides have the same hosts and
    // values until a test changes them.
    received = std::make_unique<scenario_conf_c>(*running);
  }

  std::vector<record_t> walk() {
    scenario_conf_c::update_list_t list;
    scenario_conf_c::get_changed_scenario_properties(*running, *received, list);
    std::vector<record_t> out;
    for (auto* r = list.first(); r; r = list.next(r))
      out.emplace_back(r->is_scenario_property, r->index, r->host_index, r->parent_host_index);
    // The fields have been copied into tuples by now, so emptying the list does not affect the
    // result.
    list.remove_all();
    return out;
  }
  // The records a change produced, without the rows every walk lists.
  std::vector<record_t> changes() {
    std::vector<record_t> out;
    for (const record_t& r : walk())
      if (!always_listed(r)) out.push_back(r);
    return out;
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the case loop therefore
  // asks HasFatalFailure() after each change.
  static void set_host(scenario_conf_c& c, uint32_t row, uint64_t host, const char* v) {
    ASSERT_TRUE(c.set_host_data(row, host, vkf_value_c(v))) << row << " " << v;
  }
  static void set_scenario(scenario_conf_c& c, uint32_t row, const char* v) {
    ASSERT_TRUE(c.set_scenario_data(row, vkf_value_c(v), false)) << row << " " << v;
  }
  static bandwidth_throttler_c limited(int32_t kbits) {
    bandwidth_throttler_c t;
    t.reset();
    t.set_bandwidth_for_time_segment(2, 8, 17, kbits);
    return t;
  }
  static week_scheduler_c schedule(int64_t start) {
    week_scheduler_c s;
    s.add_time(week_scheduler_c::day_s(start));
    return s;
  }

  std::unique_ptr<scenario_conf_c> running;
  std::unique_ptr<scenario_conf_c> received;
};

TEST_F(scenario_changes_test, IdenticalConfigurationsListTheAlwaysAppliedRowsOfEveryHost) {
  const std::vector<record_t> expected = {
      {false, 84, 1, 0xFFFFFFFEull}, {false, 183, 1, 0xFFFFFFFEull}, {false, 184, 1, 0xFFFFFFFEull},
      {false, 84, replica, 1},       {false, 183, replica, 1},       {false, 184, replica, 1},
      {false, 84, manager, 0},       {false, 183, manager, 0},       {false, 184, manager, 0},
  };
  std::vector<record_t> found = walk();
  // The parents come from the received tree: compare them as it gives them.
  ASSERT_EQ(found.size(), expected.size());
  // The parent column is left out here; only that of found[3], the replica's first record after
  // the master's three, is compared below.
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(std::get<0>(found[i]), std::get<0>(expected[i])) << i;
    EXPECT_EQ(std::get<1>(found[i]), std::get<1>(expected[i])) << i;
    EXPECT_EQ(std::get<2>(found[i]), std::get<2>(expected[i])) << i;
  }
  EXPECT_EQ(std::get<3>(found[3]), received->parent_host_index(replica));
  EXPECT_EQ(std::get<3>(found[3]), 1u);
}

// The change gets both configurations, so a case can first bring them to a common state, such as
// "Scheduling" on both sides, and then let one differ.
struct change_case_s {
  const char* name;
  std::function<void(scenario_conf_c& running, scenario_conf_c& received)> change;
  std::vector<record_t> expected;
};

TEST_F(scenario_changes_test, SingleChangesAndTheRecordsTheyGive) {
  const uint64_t m = 1;
  const uint64_t top = received->parent_host_index(m);
  // A changed row can bring companions: setting only row 9 lists row 8 before it, and the master's
  // throttle lists 7 and 34, while a replica's throttle lists 34 alone.
  const std::vector<change_case_s> cases = {
      {"letter case of a scenario text",
       [](scenario_conf_c&, scenario_conf_c& r) { set_scenario(r, 3, "ALPHA"); },
       {{true, 3, 0, 0}}},
      {"letter case of a replica's spool directory",
       [](scenario_conf_c& c, scenario_conf_c& r) {
         // The two paths differ only in the case of one letter and a record is still expected, so
         // this row must be compared case-sensitively.
         set_host(c, 8, replica, "C:/Spool");
         set_host(r, 8, replica, "C:/spool");
       },
       {{false, 8, replica, 1}}},
      {"spool space threshold alone",
       [](scenario_conf_c&, scenario_conf_c& r) { set_host(r, 9, m, "4321"); },
       {{false, 8, m, top}, {false, 9, m, top}}},
      {"master's I/O throttle",
       [](scenario_conf_c&, scenario_conf_c& r) { ASSERT_TRUE(r.set_bandwidth_throttler(limited(64), m)); },
       {{false, 7, m, top}, {false, 34, m, top}}},
      {"replica's I/O throttle object",
       [](scenario_conf_c&, scenario_conf_c& r) {
         // The definition gives replicas none: the received one carries a copy of the master's, changed.
         vkf_item_c* master = r._find_object("IOThrottler", vkf_conf_c::FIND_OBJECTS, r._host_item(1), false);
         vkf_item_c* props = r._find_object("CommonHostProps", vkf_conf_c::FIND_OBJECTS, r._host_item(replica), false);
         ASSERT_TRUE(master && props);
         auto* node = new vkf_item_c(*master, true);
         ASSERT_TRUE(r.tree()->add_child(node, props, true));
         // Removes the table copied from the master, so that the one written next is not added to
         // it. No record is expected for the object, although the running replica has none.
         r.tree()->remove_children(node);
         ASSERT_TRUE(vkf_bandwidth_throttler_c::write_bandwidth_table(limited(64), node, r.tree()));
       },
       {}},
      {"replica's bandwidth",
       [](scenario_conf_c&, scenario_conf_c& r) { ASSERT_TRUE(r.set_bandwidth_throttler(limited(128), replica)); },
       {{false, 34, replica, 1}}},
      {"online to scheduling",
       [](scenario_conf_c& c, scenario_conf_c& r) {
         // Leaving "Online" brings no record, though both the mode and the schedule differ. Row
         // 104 is listed in the next case, where both sides are "Scheduling".
         set_scenario(c, 104, "Online");
         set_scenario(r, 104, "Scheduling");
         ASSERT_TRUE(r.set_scheduler(schedule(3600), 22, 0));
       },
       {}},
      {"scheduling with a changed schedule",
       [](scenario_conf_c& c, scenario_conf_c& r) {
         set_scenario(c, 104, "Scheduling");
         set_scenario(r, 104, "Scheduling");
         // Row 104 holds the same text on both sides, so its record can only come from the
         // schedules, 3600 against 7200.
         ASSERT_TRUE(c.set_scheduler(schedule(3600), 22, 0));
         ASSERT_TRUE(r.set_scheduler(schedule(7200), 22, 0));
       },
       {{true, 104, 0, 0}}},
      {"enabled trigger file with a new target",
       [](scenario_conf_c& c, scenario_conf_c& r) {
         // Row 60 is listed although nothing sets it, and it comes before 58: the order is not
         // that of the row numbers.
         set_host(c, 57, m, "True");
         set_host(r, 57, m, "True");
         set_host(r, 58, m, "C:/trigger/new.flag");
       },
       {{false, 57, m, top}, {false, 60, m, top}, {false, 58, m, top}}},
      {"disabled trigger file with a new target",
       [](scenario_conf_c&, scenario_conf_c& r) {
         // With row 57 off in the received configuration, the new target in row 58 is not
         // reported.
         set_host(r, 57, m, "False");
         set_host(r, 58, m, "C:/trigger/new.flag");
       },
       {}},
      {"disabled script with a new path",
       [](scenario_conf_c&, scenario_conf_c& r) {
         set_host(r, 16, m, "False");
         set_host(r, 17, m, "C:/scripts/new.cmd");
       },
       {}},
      {"script enabled with a new path",
       [](scenario_conf_c& c, scenario_conf_c& r) {
         set_host(c, 16, m, "False");
         set_host(r, 16, m, "True");
         set_host(r, 17, m, "C:/scripts/new.cmd");
       },
       {{false, 16, m, top}, {false, 17, m, top}}},
  };
  for (const change_case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, because a change may alter the running side too and would
    // otherwise leak into the next comparison.
    running = std::make_unique<scenario_conf_c>();
    ASSERT_TRUE(running->has_host(replica));
    received = std::make_unique<scenario_conf_c>(*running);
    c.change(*running, *received);
    // Ends the whole test: the comparison would otherwise judge a change that was only half made.
    if (HasFatalFailure()) return;
    EXPECT_EQ(changes(), c.expected);
  }
}

TEST_F(scenario_changes_test, HostsOnlyTheReceivedConfigurationHasAreNotExamined) {
  const uint64_t added = received->add_replica(1);
  ASSERT_NE(added, 0u);
  // This value would give a record if the host were examined. The test uses walk(), not changes(),
  // so even the always listed rows must be absent for it.
  set_host(*received, 9, added, "99");
  for (const record_t& r : walk()) EXPECT_NE(std::get<2>(r), added);
}

TEST_F(scenario_changes_test, HostRecordsComeBeforeScenarioRecords) {
  // The scenario is changed before the host, so the order of the edits cannot be what puts the
  // host records first.
  set_scenario(*received, 3, "Other");
  set_host(*received, 9, replica, "77");
  const std::vector<record_t> found = walk();
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), (record_t{true, 3, 0, 0}));
  for (size_t i = 0; i + 1 < found.size(); ++i) EXPECT_FALSE(std::get<0>(found[i])) << i;
}

}  // namespace

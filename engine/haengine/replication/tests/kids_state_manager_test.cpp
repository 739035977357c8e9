// The kid states of scheduled replication over a manager of three kids
// (hosts 2, 3 and 4): setters, the kinds that serve each state, the files a
// kid collects and drops, groups, the end of a group and the send timer.
#include "replication/kids_state_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "utl/config.h"
#include "wall_seconds.h"

namespace {

using kids_c = kids_state_manager_c;

// Counts the references the queues hold on each file.
class ref_owner_c : public event_item_file_manipulator_c {
 public:
  bool get_file(std::string*) override { return false; }
  // Counts each reference a queue takes. The counts per name show who still holds a file, and the
  // running totals show that nothing was taken without being given back.
  bool add_file_ref(const std::string& name) override {
    ++refs[name];
    ++taken;
    return true;
  }
  bool release_file(const std::string& name) override {
    // operator[] creates an entry at 0 for a file that was never taken, so a release too many
    // fails here and then leaves -1 in the map, where later comparisons of refs meet it too.
    EXPECT_GT(refs[name], 0) << name;
    // Erased at zero, so an empty refs means no file is held and the tests can compare the map
    // exactly.
    if (--refs[name] == 0) refs.erase(name);
    ++released;
    return true;
  }
  std::map<std::string, int> refs;
  int taken = 0;
  int released = 0;
};

// Builds a queue of files with their event counts, where position is how many events at the head
// already count as removed. A null owner makes a plain lookup key that leaves the reference counts
// alone. Tests that collect into kids keep the queue in an inner block, so its own references are
// gone before refs is looked at.
events_queue_c queue_of(ref_owner_c* owner, const std::vector<std::pair<std::string, int64_t>>& files,
                        uint64_t position = 0) {
  events_queue_c q(owner);
  for (const auto& f : files) q.add_file(f.first, f.second);
  q.set_removed_events_num(position);
  return q;
}

// Reduces a kid's files to their names in queue order, so one comparison checks both content and
// order.
std::vector<std::string> names(const kids_c::kid_view_s& v) {
  std::vector<std::string> out;
  for (const auto& f : v.files) out.push_back(f.name);
  return out;
}

class kids_fixture : public testing::Test {
 protected:
  void SetUp() override {
    for (uint64_t h : {2, 3, 4}) ASSERT_TRUE(kids.add_kid(h));
    // The kids' queues count into the same owner as the queues the tests build, so refs covers
    // both.
    kids.set_queue_owner(&owner);
  }
  // Sets the states of hosts 2, 3 and 4 in that order.
  void states(int32_t a, int32_t b, int32_t c) {
    kids.set_kid_state(2, a);
    kids.set_kid_state(3, b);
    kids.set_kid_state(4, c);
  }
  // An unknown host fails the test without ending it, and the caller then gets a default view.
  kids_c::kid_view_s view(uint64_t host) {
    kids_c::kid_view_s v;
    EXPECT_TRUE(kids.view(host, &v)) << host;
    return v;
  }
  std::vector<int32_t> all_states() { return {view(2).state, view(3).state, view(4).state}; }

  // Members are destroyed in reverse order, so kids goes first, while the owner its queues release
  // files into is still alive. Keep owner declared ahead of kids.
  ref_owner_c owner;
  wall_seconds_c clock{1000000};
  kids_c kids;
};

TEST_F(kids_fixture, SettersReachOneKidAllKidsOrNone) {
  EXPECT_FALSE(kids.add_kid(3)) << "a kid is added once";
  EXPECT_EQ(all_states(), (std::vector<int32_t>{3, 3, 3})) << "kids start replicating";
  const struct {
    const char* what;
    uint64_t host;
    int32_t state;
    bool answer;
    std::vector<int32_t> after;
  } cases[] = {
      {"one kid", 3, 0, true, {3, 0, 3}},
      {"an unknown kid changes nothing", 9, 2, false, {3, 0, 3}},
      {"index 0 is every kid", 0, 4, true, {4, 4, 4}},
  };
  // The cases run in turn on the same kids, so each expected row builds on the one before: the
  // unknown host 9 leaves the {3, 0, 3} that the first case made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kids.set_kid_state(c.host, c.state), c.answer);
    EXPECT_EQ(all_states(), c.after);
  }
  EXPECT_TRUE(kids.set_sent_event_number(0, 7));
  // Follows the setting for every kid, so host 4 ends at 9 while host 2 keeps 7.
  EXPECT_TRUE(kids.set_sent_event_number(4, 9));
  EXPECT_FALSE(kids.set_sent_event_number(8, 1));
  EXPECT_EQ(view(2).sent_event_number, 7u);
  EXPECT_EQ(view(4).sent_event_number, 9u);
  EXPECT_FALSE(kids.mark_for_resend(8));
  EXPECT_FALSE(kids.is_marked_for_resend(8));
  EXPECT_TRUE(kids.mark_for_resend(3));
  EXPECT_TRUE(kids.is_marked_for_resend(3));
  EXPECT_FALSE(kids.is_marked_for_resend(2));
}

// One kid in a served state is enough. {4, 3, 0} has work for a periodic cycle because of host 3
// alone, but none for a cycle after synchronisation, which needs a kid in state 2 as in {2, 4, 4}.
TEST_F(kids_fixture, PeriodicCyclesServeStatesTwoAndThreeAfterSyncCyclesTwoOnly) {
  const struct {
    std::vector<int32_t> states;
    bool periodic, after_sync;
  } cases[] = {
      {{3, 3, 3}, true, false}, {{2, 4, 4}, true, true}, {{0, 1, 4}, false, false}, {{4, 3, 0}, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.states));
    states(c.states[0], c.states[1], c.states[2]);
    EXPECT_EQ(kids.has_kids_to_serve(kids_c::cycle_periodic), c.periodic);
    EXPECT_EQ(kids.has_kids_to_serve(kids_c::cycle_after_sync), c.after_sync);
    EXPECT_FALSE(kids.has_kids_to_serve(7)) << "no other kind serves a kid";
  }
}

// A kid whose synchronisation began collects from the change-state point:
// files its position covers leave its queue, released to the owner; a kid
// being synchronised collects nothing; a stopped one keeps collecting.
TEST_F(kids_fixture, CollectingFromTheChangeStatePointDropsTheCoveredHeadFiles) {
  states(0, 3, 4);
  // Moves only the kid in state 0: host 2 goes to state 1 with position 40, while host 3 stays in
  // state 3 with its position untouched.
  kids.start_synchronising_kids(40);
  EXPECT_EQ(view(2).state, 1);
  EXPECT_EQ(view(2).position, 40u);
  EXPECT_EQ(view(3).state, 3);
  // Done after the start, because a kid already in state 0 would have been moved to state 1 with
  // host 2.
  kids.set_kid_state(4, 0);
  {
    // Host 2 stands at 40. File "a" with 30 events is wholly covered and leaves its queue, the
    // remaining 10 fall inside the 20 of "b", so "b" stays with position 10. Host 3 stands at 0
    // and keeps both.
    events_queue_c bookmark = queue_of(&owner, {{"a", 30}, {"b", 20}});
    kids.add_events(bookmark);
  }
  EXPECT_EQ(names(view(2)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(view(2).position, 10u);
  EXPECT_EQ(names(view(3)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(view(3).position, 0u);
  EXPECT_TRUE(view(4).files.empty()) << "a kid in state 0 gets no files";
  // The bookmark queue is gone by now, so these are the kids' references alone: "a" is held by
  // host 3, "b" by hosts 2 and 3.
  EXPECT_EQ(owner.refs, (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  kids.set_kid_state(4, 4);
  {
    events_queue_c next = queue_of(&owner, {{"c", 5}});
    kids.add_events(next);
  }
  EXPECT_EQ(names(view(4)), (std::vector<std::string>{"c"}));
  kids.clear();
  EXPECT_TRUE(owner.refs.empty()) << "clearing releases every file";
  EXPECT_EQ(owner.taken, owner.released);
}

TEST_F(kids_fixture, KidsWithEqualQueuesShareAGroupAndOneMoreFileMakesItsOwn) {
  {
    events_queue_c q = queue_of(&owner, {{"a", 10}, {"b", 10}});
    kids.add_events(q);
  }
  {
    // Only host 4 collects when "c" arrives.
    states(0, 0, 3);
    events_queue_c q = queue_of(&owner, {{"c", 3}});
    kids.add_events(q);
    // Back to replicating, so that the periodic collection below takes in hosts 2 and 3 as well as
    // host 4.
    states(3, 3, 3);
  }
  {
    kids_c::kids_provider_c periodic;
    // Hosts 2 and 3 hold {a, b} and share the first group. Host 4 also holds "c", so its queue
    // differs and it gets a group of its own with three files.
    kids.collect_periodic_kids(&periodic);
    ASSERT_EQ(periodic.groups().size(), 2u);
    EXPECT_EQ(periodic.groups()[0]->hosts(), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(periodic.groups()[1]->hosts(), (std::vector<uint64_t>{4}));
    EXPECT_EQ(periodic.groups()[1]->files().size(), 3u);
    // A group is found by file names and position together. The keys have no owner, so looking up
    // takes no references.
    EXPECT_EQ(periodic.find_group(queue_of(nullptr, {{"a", 10}, {"b", 10}})), periodic.groups()[0].get());
    EXPECT_EQ(periodic.find_group(queue_of(nullptr, {{"a", 10}, {"b", 10}}, 1)), nullptr) << "positions differ";
    EXPECT_EQ(periodic.find_group(queue_of(nullptr, {{"a", 10}, {"x", 10}})), nullptr) << "names differ";
    for (uint64_t h : {2, 3, 4}) EXPECT_TRUE(view(h).files.empty()) << "the files travel with the groups";
  }
  // Host 3 is now the only kid in state 2, so the collection after synchronisation takes its "d"
  // and leaves the same file with hosts 2 and 4.
  states(3, 2, 3);
  {
    events_queue_c q = queue_of(&owner, {{"d", 1}});
    kids.add_events(q);
  }
  kids_c::kids_provider_c after_sync;
  kids.collect_after_sync_kids(&after_sync);
  ASSERT_EQ(after_sync.groups().size(), 1u);
  EXPECT_EQ(after_sync.groups()[0]->hosts(), (std::vector<uint64_t>{3}));
  EXPECT_EQ(names(view(2)), (std::vector<std::string>{"d"})) << "a replicating kid waits for a periodic cycle";
  EXPECT_TRUE(view(3).files.empty());
}

// A kid that acknowledged 500 of a 1200-event group and timed out gets the
// group's files back from 500; one without the mark starts afresh; a file that
// reached a kid while the group was sent stays behind the group's.
TEST_F(kids_fixture, FinishingAGroupResendsFromWhatAMarkedKidAcknowledged) {
  states(3, 2, 3);
  {
    events_queue_c q = queue_of(&owner, {{"g1", 700}, {"g2", 500}});
    kids.add_events(q);
  }
  kids_c::kids_provider_c groups;
  kids.collect_periodic_kids(&groups);
  ASSERT_EQ(groups.groups().size(), 1u);
  const auto& group = *groups.groups()[0];
  kids.set_sent_event_number(2, 500);
  // Host 3 has progress but no mark, which shows that an acknowledged number alone brings nothing
  // back: finishing the group resets it to 0.
  kids.set_sent_event_number(3, 800);
  kids.mark_for_resend(2);
  kids.mark_for_resend(4);
  kids.set_sent_event_number(4, 900);
  {
    // Arrives after the group took the kids' files, so it lands in emptied queues. Finishing must
    // put the returned files ahead of it to keep the event order.
    events_queue_c later = queue_of(&owner, {{"late", 4}});
    kids.add_events(later);
  }
  // For a marked kid the acknowledged events are taken off the head of the group's files. Host 2
  // at 500 is still inside "g1" with its 700 events. Host 4 at 900 is past it, so "g1" goes and
  // 900 - 700 = 200 remains as the position in "g2".
  kids.finish_group(group.hosts(), group);

  EXPECT_EQ(names(view(2)), (std::vector<std::string>{"g1", "g2", "late"}));
  EXPECT_EQ(view(2).position, 500u);
  EXPECT_FALSE(view(2).resend);
  EXPECT_EQ(names(view(4)), (std::vector<std::string>{"g2", "late"})) << "the file it acknowledged whole goes";
  EXPECT_EQ(view(4).position, 200u);
  EXPECT_EQ(names(view(3)), (std::vector<std::string>{"late"}));
  EXPECT_EQ(view(3).sent_event_number, 0u);
  EXPECT_EQ(view(3).position, 0u);
  EXPECT_EQ(view(3).state, 3) << "its first group ends the wait of a synchronised kid";
  // Lets the group go with its own references, so the counts below are the kids' alone. The
  // reference named group is not valid after this.
  groups = kids_c::kids_provider_c();
  EXPECT_EQ(owner.refs, (std::map<std::string, int>{{"g1", 1}, {"g2", 2}, {"late", 3}}));
}

TEST_F(kids_fixture, TheTimerTimesOutOneSecondPastTheTimeOutAndMarksOnce) {
  EXPECT_EQ(view(2).timeout_s, kids_c::default_timeout_s) << "the key absent";
  // Starts as true so that the false expected below can only have been written by the call, even
  // for an unknown host.
  bool first = true;
  EXPECT_FALSE(kids.check_kid_timeout(9, &first));
  EXPECT_FALSE(first);
  kids.update_timer(2);  // starts it
  EXPECT_TRUE(view(2).timer_running);
  const struct {
    int64_t advance;
    bool timed_out, first;
  } steps[] = {{120, false, false}, {1, true, true}, {5, true, false}};
  // The advances add up to 120, 121 and 126 seconds since the start. Exactly 120 is still in time
  // and 121 is not. The update at 120 does not restart the count, or one more second could not
  // time the kid out. The first flag is set for just one check, while the timeout itself stays.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.advance);
    clock += s.advance;
    kids.update_timer(2);
    EXPECT_EQ(kids.check_kid_timeout(2, &first), s.timed_out);
    EXPECT_EQ(first, s.first);
  }
  EXPECT_TRUE(kids.is_marked_for_resend(2));
  kids.stop_timer(2);
  EXPECT_FALSE(kids.check_kid_timeout(2, &first));
  EXPECT_FALSE(view(2).timer_running);
  // The 200 seconds are well past the timeout, yet the check answers no until update_timer has
  // compared the clock.
  kids.start_timer(3);
  clock += 200;
  EXPECT_FALSE(kids.check_kid_timeout(3, &first)) << "only update_timer decides";
  kids.update_timer(3);
  EXPECT_TRUE(kids.check_kid_timeout(3, &first));

  cfg_file_c cfg;
  // Set before kid 5 is added, which then comes out with 5 seconds in place of the default.
  cfg.add_value("PeriodicReplicationKidSendTimeoutInterval", "5");
  ASSERT_TRUE(kids.add_kid(5));
  EXPECT_EQ(view(5).timeout_s, 5u);
}

}  // namespace

/*
 * Drives a notif_mode_registry_c through starts, file operations and stops, and checks which name
 * a lookup returns for a path asked by its old name. An operation arrives as two records with one
 * handle, a new one and then its confirmation or cancellation, and a lookup that meets an
 * unanswered one sleeps on the clock. The tests install a clock of their own, so a timeout takes
 * no real time and a lookup can be held in the middle of a sleep. An empty answer stands for a
 * deleted file, but also for a wait that was stopped or ran out.
 */
#include "notifier/notif_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_event_types.h"
#include "platform/clock.h"
#include "tlog/zktr_api.h"
#include "trace_capture_scope.h"
#include "utl/config.h"

namespace {

using namespace notif_mode_n;

// The clock and sleep of the waits: each sleep moves the clock on; a gated
// sleep also tells the test that the lookup waits and holds it until the test
// has answered.
struct wait_world_s {
  // Guards gated, waiting and go, whose changes cv announces. now and sleeps are atomic instead,
  // because sleep_for changes them before it takes m and the tests read them without it.
  std::mutex m;
  std::condition_variable cv;
  bool gated = false;
  bool waiting = false;
  bool go = false;
  std::atomic<int64_t> now{1000};
  // Zero shows that a lookup answered without waiting.
  std::atomic<int> sleeps{0};
};

// The world's time as the one clock, installed for each test.
class world_clock_c : public plat::clock_c {
 public:
  explicit world_clock_c(wait_world_s& world) : _w(world) {}
  int64_t wall_ms() override { return _w.now.load(); }
  int64_t mono_ms() override { return _w.now.load(); }
  // Goes through sleep_for, so that a wait by deadline is counted and gated like one by duration.
  void sleep_until(int64_t deadline_ms) override { sleep_for(deadline_ms - mono_ms()); }
  // Moves the time and the count first, so a test that sees waiting set also sees this sleep
  // counted. With the gate off it returns at once.
  void sleep_for(int64_t ms) override {
    _w.now += ms;
    ++_w.sleeps;
    std::unique_lock<std::mutex> lk(_w.m);
    if (!_w.gated) return;
    _w.waiting = true;
    _w.cv.notify_all();
    // The wait lets go of m, which the test needs in order to set go. go then stays true, so later
    // sleeps of the same lookup pass straight through until the test resets it.
    _w.cv.wait(lk, [this] { return _w.go; });
  }

 private:
  wait_world_s& _w;
};

// The trace writes through stdio: flush before reading what was captured.
bool traced(trace_capture_c& trace, const char* part) {
  std::fflush(stdout);
  return trace.holds(part);
}

constexpr uint32_t sid = 7;
constexpr uint64_t host = 2;

// For a rename, path is the old name and second the new one. For a hard link it is the other way
// round: path is the new link and second the file that already exists.
notif_event_record_s record(uint64_t handle, uint8_t type, const std::string& path, const std::string& second = "",
                            bool dir = false, uint8_t action = action_new) {
  notif_event_record_s r;
  r.handle = handle;
  r.type = type;
  r.action = action;
  r.is_dir = dir ? 1 : 0;
  r.path = path;
  r.second_path = second;
  return r;
}
// Carries a handle and an action but no type or path, so the operation it answers can be found by
// its handle alone.
notif_event_record_s answer(uint64_t handle, uint8_t action) { return record(handle, 0, "", "", false, action); }

class notif_mode_test : public testing::Test {
 protected:
  void SetUp() override {
    char buf[256];
    size_t size = sizeof buf;
    // buf is shown as the message if the parse fails. A fatal failure in SetUp keeps the test body
    // from running.
    ASSERT_TRUE(zktr_parse_buffer(buf, size, "File notif_mode.cpp +note")) << buf;
  }

  // A new operation and its confirmation.
  void done(notif_mode_registry_c& r, uint8_t type, const std::string& path, const std::string& second = "",
            bool dir = false) {
    // The handle is raised once and used for both records, otherwise the confirmation would not
    // meet its operation.
    r.add_new_notification_event(sid, host, record(++handle, type, path, second, dir));
    r.add_new_notification_event(sid, host, answer(handle, action_confirm));
  }
  // Every way of looking up agrees; the answer is returned.
  std::string lookup(notif_mode_registry_c& r, const char* path) {
    // The answer is copied into a string before the temporary file_name_c dies at the end of the
    // statement. Its lock goes with it, so nothing is held when the next lookup or a later
    // start_sync runs.
    const std::string by_walk = r.find_new_name_by(sid, host, path, false).name();
    const std::string by_index = r.find_new_name_by(sid, host, path, true).name();
    const std::string chosen = r.find_new_name(sid, host, path).name();
    EXPECT_EQ(by_walk, by_index) << path;
    EXPECT_EQ(by_walk, chosen) << path;
    return by_walk;
  }

  // The order of these three matters: clock refers to world and installed takes clock, so they are
  // built in this order and destroyed in reverse.
  wait_world_s world;
  world_clock_c clock{world};
  plat::clock_scope_c installed{clock};
  // done() begins with 101, clear of the small handles that the tests write out themselves.
  uint64_t handle = 100;
};

// ---- sequences of operations ----

struct step_s {
  // An 'H' step uses only path and file_id; type, second and dir are read for 'D' and 'X'.
  char what = 'D';  // 'D' done, 'X' new then cancelled, 'H' hard link of the snapshot
  uint8_t type = 0;
  const char* path = nullptr;
  // Null is handed on as an empty string, since a std::string must not be built from a null
  // pointer.
  const char* second = nullptr;
  bool dir = false;
  // Links with the same id are names of one file. With l1 and l2 on 7 and other on 8, removing l1
  // leads to l2 and not to other.
  uint64_t file_id = 0;
};

struct sequence_s {
  const char* name;
  std::vector<step_s> steps;
  const char* asked;
  // Empty for a deleted file; a name that no confirmed operation touches is expected back exactly
  // as asked.
  const char* expected;
  const char* trace;  // a part of the trace, or null
};

TEST_F(notif_mode_test, SequencesOfOperations) {
  // Renames chain: A to B and B to C give C, and a later remove of C makes the answer for A empty,
  // with the trace naming A as it was asked. A directory counts only up to a separator: d renamed
  // to e turns d/sub/f.txt into e/sub/f.txt, while removing d leaves dd/f.txt alone. Letter case
  // is ignored in matching, and the answer has the case of the recorded new name, so c:/data/a.txt
  // gives C:/Data/B.TXT.
  const std::vector<sequence_s> cases = {
      {"renamed twice",
       {{'D', jtype::rename, "C:/r/A.txt", "C:/r/B.txt"}, {'D', jtype::rename, "C:/r/B.txt", "C:/r/C.txt"}},
       "C:/r/A.txt",
       "C:/r/C.txt",
       "File C:/r/C.txt is returned in place of C:/r/A.txt"},
      {"renamed twice then removed",
       {{'D', jtype::rename, "C:/r/A.txt", "C:/r/B.txt"},
        {'D', jtype::rename, "C:/r/B.txt", "C:/r/C.txt"},
        {'D', jtype::remove, "C:/r/C.txt"}},
       "C:/r/A.txt",
       "",
       "File C:/r/A.txt was deleted"},
      {"under a renamed directory",
       {{'D', jtype::rename, "C:/r/d", "C:/r/e", true}},
       "C:/r/d/sub/f.txt",
       "C:/r/e/sub/f.txt",
       nullptr},
      {"under a renamed directory named with a separator",
       {{'D', jtype::rename, "C:/r/d/", "C:/r/e/", true}},
       "C:/r/d/f.txt",
       "C:/r/e/f.txt",
       nullptr},
      {"under a removed directory",
       {{'D', jtype::remove, "C:/r/d", "", true}},
       "C:/r/d/sub/f.txt",
       "",
       "Directory C:/r/d was deleted"},
      {"a directory of the same beginning is another one",
       {{'D', jtype::remove, "C:/r/d", "", true}},
       "C:/r/dd/f.txt",
       "C:/r/dd/f.txt",
       nullptr},
      {"a cancelled rename", {{'X', jtype::rename, "C:/r/A.txt", "C:/r/B.txt"}}, "C:/r/A.txt", "C:/r/A.txt", nullptr},
      {"another letter case",
       {{'D', jtype::rename, "C:/Data/A.TXT", "C:/Data/B.TXT"}},
       "c:/data/a.txt",
       "C:/Data/B.TXT",
       nullptr},
      {"another letter case beyond ASCII",
       {{'D', jtype::rename, "C:/Data/\xC3\x89T\xC3\x89", "C:/Data/summer", true}},
       "c:/data/\xC3\xA9t\xC3\xA9/x.txt",
       "C:/Data/summer/x.txt",
       nullptr},
      {"one of two hard links removed",
       {{'H', 0, "C:/r/l1.txt", nullptr, false, 7},
        {'H', 0, "C:/r/l2.txt", nullptr, false, 7},
        {'H', 0, "C:/r/other.txt", nullptr, false, 8},
        {'D', jtype::remove, "C:/r/l1.txt"}},
       "C:/r/l1.txt",
       "C:/r/l2.txt",
       nullptr},
      {"the last link removed",
       {{'H', 0, "C:/r/l1.txt", nullptr, false, 7},
        {'H', 0, "C:/r/l2.txt", nullptr, false, 7},
        {'D', jtype::remove, "C:/r/l2.txt"},
        {'D', jtype::remove, "C:/r/l1.txt"}},
       "C:/r/l1.txt",
       "",
       "File C:/r/l1.txt was deleted"},
      {"a link made during the run, then its file removed",
       {{'D', jtype::hard_link, "C:/r/new.txt", "C:/r/old.txt"}, {'D', jtype::remove, "C:/r/old.txt"}},
       "C:/r/old.txt",
       "C:/r/new.txt",
       nullptr},
      {"a link of a renamed file",
       {{'H', 0, "C:/r/l1.txt", nullptr, false, 7},
        {'H', 0, "C:/r/l2.txt", nullptr, false, 7},
        {'D', jtype::rename, "C:/r/l2.txt", "C:/r/l3.txt"},
        {'D', jtype::remove, "C:/r/l1.txt"}},
       "C:/r/l1.txt",
       "C:/r/l3.txt",
       nullptr},
      {"an attribute change of a directory", {{'D', 7, "C:/r/d", "", true}}, "C:/r/d/f.txt", "C:/r/d/f.txt", nullptr},
  };
  for (const sequence_s& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry for each case keeps the steps of one case from changing the answers of the next.
    notif_mode_registry_c r;
    r.start_sync(sid, host, {"C:/r", "C:/Data"}, false);
    for (const step_s& s : c.steps) {
      if (s.what == 'D') {
        done(r, s.type, s.path, s.second ? s.second : "", s.dir);
      } else if (s.what == 'X') {
        r.add_new_notification_event(sid, host, record(++handle, s.type, s.path, s.second ? s.second : "", s.dir));
        r.add_new_notification_event(sid, host, answer(handle, action_cancel));
      } else {
        r.add_hlink_to_list(sid, host, s.path, {1, s.file_id});
      }
    }
    // Created after the steps, so the expected part has to come from the lookups and not from
    // adding the events.
    trace_capture_c trace;
    EXPECT_EQ(lookup(r, c.asked), c.expected);
    if (c.trace) {
      EXPECT_TRUE(traced(trace, c.trace)) << trace.text();
    }
    // Each operation was confirmed or cancelled, so there is nothing to wait for.
    EXPECT_EQ(world.sleeps.load(), 0);
  }
}

TEST_F(notif_mode_test, WithoutStartSyncTheNameStays) {
  notif_mode_registry_c r;
  // Without a tracker the records are dropped and do not create one, so the confirmed remove
  // leaves no mark on the answer below.
  r.add_new_notification_event(sid, host, record(1, jtype::remove, "C:/r/A.txt"));
  r.add_new_notification_event(sid, host, answer(1, action_confirm));
  EXPECT_STREQ(r.find_new_name(sid, host, "C:/r/A.txt").name(), "C:/r/A.txt");
  EXPECT_EQ(r.tracker_count(), 0u);
  // Another host of the same scenario has a tracker of its own.
  r.start_sync(sid, host + 1, {"C:/r"}, false);
  r.add_new_notification_event(sid, host, record(2, jtype::remove, "C:/r/A.txt"));
  // -1 means that there is no tracker, 0 that there is one without events. The record for host did
  // not land in the tracker of host + 1 either.
  EXPECT_EQ(r.event_count(sid, host), -1);
  EXPECT_EQ(r.event_count(sid, host + 1), 0);
}

TEST_F(notif_mode_test, ASecondStartEmptiesTheTrackerAndKeepsTheFirstSettings) {
  notif_mode_registry_c r;
  r.start_sync(sid, host, {"C:/r/", "D:/s"}, false);
  done(r, jtype::rename, "C:/r/A.txt", "C:/r/B.txt");
  done(r, jtype::rename, "C:/r/f.txt", "C:/r/g.txt");
  EXPECT_EQ(r.event_count(sid, host), 2);
  // Other roots and the opposite flag are passed on purpose: only the events are thrown away, and
  // both settings remain those of the first call.
  r.start_sync(sid, host, {"E:/other"}, true);
  EXPECT_EQ(r.event_count(sid, host), 0);
  EXPECT_EQ(r.tracker_count(), 1u);
  EXPECT_EQ(r.root_dirs_of(sid, host), (std::vector<std::string>{"C:/r/", "D:/s"}));
  EXPECT_EQ(lookup(r, "C:/r/A.txt"), "C:/r/A.txt");
  // sync_ads stays off as the first start said.
  done(r, jtype::rename, "C:/r/f.txt", "C:/r/g.txt");
  // Had the second start switched streams on, the new rename of f.txt would make this
  // C:/r/g.txt:s1.
  EXPECT_EQ(lookup(r, "C:/r/f.txt:s1"), "C:/r/f.txt:s1");
  r.stop_sync(sid, host);
  // 0 and not -1: stop_sync empties the tracker but leaves it in place.
  EXPECT_EQ(r.event_count(sid, host), 0);
}

TEST_F(notif_mode_test, StreamsFollowTheirFile) {
  struct case_s {
    // When true, a stream name follows its file: f.txt:s1 becomes g.txt:s1 once f.txt is renamed
    // to g.txt. When false, the name with the suffix is a name of its own and comes back
    // unchanged, even after f.txt is removed.
    bool ads;
    uint8_t type;
    const char* asked;
    const char* expected;
    const char* trace;
  } cases[] = {
      {true, jtype::rename, "C:/r/dir/f.txt:s1", "C:/r/dir/g.txt:s1", nullptr},
      {true, jtype::rename, "C:/R/DIR/F.TXT:s1", "C:/r/dir/g.txt:s1", nullptr},
      {true, jtype::remove, "C:/r/dir/f.txt:s1", "", "stream C:/r/dir/f.txt:s1 was deleted"},
      {true, jtype::rename, "C:/r/dir/f.txt", "C:/r/dir/g.txt", nullptr},
      {false, jtype::rename, "C:/r/dir/f.txt:s1", "C:/r/dir/f.txt:s1", nullptr},
      {false, jtype::remove, "C:/r/dir/f.txt:s1", "C:/r/dir/f.txt:s1", nullptr},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.asked);
    notif_mode_registry_c r;
    r.start_sync(sid, host, {"C:/r"}, c.ads);
    done(r, c.type, "C:/r/dir/f.txt", c.type == jtype::rename ? "C:/r/dir/g.txt" : "");
    trace_capture_c trace;
    EXPECT_EQ(lookup(r, c.asked), c.expected);
    if (c.trace) {
      EXPECT_TRUE(traced(trace, c.trace)) << trace.text();
    }
  }
  // A stream under a renamed directory moves with it.
  notif_mode_registry_c r;
  r.start_sync(sid, host, {"C:/r"}, true);
  done(r, jtype::rename, "C:/r/dir", "C:/r/dir2", true);
  EXPECT_EQ(lookup(r, "C:/r/dir/f.txt:s1"), "C:/r/dir2/f.txt:s1");
}

// ---- waits for pending operations ----

TEST_F(notif_mode_test, ALookupWaitsForThePendingOperation) {
  // A confirmation gives the new name and a cancellation the old one. A stop during the wait gives
  // an empty answer, unlike a lookup begun after the stop, which gets back the name it asked for.
  enum answer_t { confirm, cancel, stop };
  struct case_s {
    answer_t answer;
    const char* expected;
  } cases[] = {{confirm, "C:/r/B.txt"}, {cancel, "C:/r/A.txt"}, {stop, ""}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.expected);
    {
      std::lock_guard<std::mutex> g(world.m);
      // Reset for each case: a go left true by the last one would let the sleep through, and the
      // answer would no longer be sure to arrive during the wait.
      world.gated = true;
      world.waiting = false;
      world.go = false;
    }
    world.sleeps = 0;
    notif_mode_registry_c r;
    r.start_sync(sid, host, {"C:/r"}, false);
    r.add_new_notification_event(sid, host, record(55, jtype::rename, "C:/r/A.txt", "C:/r/B.txt"));
    // Tells a lookup that never stored its result from one that answered with an empty name.
    std::string got = "unset";
    std::thread looker([&] { got = r.find_new_name(sid, host, "C:/r/A.txt").name(); });
    {
      std::unique_lock<std::mutex> lk(world.m);
      // Once waiting is set the lookup has already met the pending rename, so what follows reaches
      // it in the middle of its wait.
      world.cv.wait(lk, [&] { return world.waiting; });
    }
    // The lookup sleeps without the events lock: the answer gets through.
    if (c.answer == confirm) r.add_new_notification_event(sid, host, answer(55, action_confirm));
    if (c.answer == cancel) r.add_new_notification_event(sid, host, answer(55, action_cancel));
    if (c.answer == stop) r.stop_sync(sid, host);
    {
      std::lock_guard<std::mutex> g(world.m);
      world.go = true;
    }
    world.cv.notify_all();
    // got is written by the other thread and may be read only after this join.
    looker.join();
    EXPECT_EQ(got, c.expected);
    // One sleep is enough, because the lookup checks the operation again as soon as it wakes.
    EXPECT_EQ(world.sleeps.load(), 1);
  }
}

TEST_F(notif_mode_test, AnUnansweredOperationGivesUpAfterAMinute) {
  notif_mode_registry_c r;
  r.start_sync(sid, host, {"C:/r"}, false);
  r.add_new_notification_event(sid, host, record(55, jtype::rename, "C:/r/A.txt", "C:/r/B.txt"));
  const int64_t before = world.now;
  // Nobody answers handle 55, so the lookup returns neither the old nor the new name.
  EXPECT_STREQ(r.find_new_name(sid, host, "C:/r/A.txt").name(), "");
  EXPECT_EQ(world.now - before, 60000);
  // 60000 ms over 1200 sleeps makes 50 ms a sleep, all of it on the world's clock.
  EXPECT_EQ(world.sleeps.load(), 1200);
  // Names the pending operation does not touch do not wait.
  world.sleeps = 0;
  EXPECT_STREQ(r.find_new_name(sid, host, "C:/r/Z.txt").name(), "C:/r/Z.txt");
  EXPECT_EQ(world.sleeps.load(), 0);
}

// ---- the name index and the walk agree ----

TEST_F(notif_mode_test, IndexAndWalkAgreeOnRandomSequences) {
  // So few names make the operations collide often. d1/s lies inside d1, so an operation on d1
  // also reaches the files of d1/s.
  const char* const dirs[] = {"C:/r/d0", "C:/r/d1", "C:/r/d1/s", "C:/r/d2"};
  const char* const files[] = {"a.txt", "b.txt", "c.txt", "d.txt"};
  // Raises each lower-case letter with a chance of one in four; 'a' - 32 is 'A'. It is applied to
  // old names only, so new names stay in the spelling that is asked for later.
  auto random_case = [](std::mt19937& rng, std::string s) {
    for (char& ch : s)
      if (ch >= 'a' && ch <= 'z' && rng() % 4 == 0) ch = char(ch - 32);
    return s;
  };
  struct setting_s {
    const char* hash;
    const char* size;
  } settings[] = {{"True", "1"}, {"True", "10"}, {"True", "101"}, {"True", "4294967295"}, {"False", "101"}};
  int moved = 0, gone = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // Holds 48 entries once the first setting has run, so it is not empty for the later ones even
    // if the answers themselves are.
    std::vector<std::string> answers_of_first_setting;
    for (const setting_s& s : settings) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " hash " << s.hash << " size " << s.size);
      // Filled before the registry is created and started, and destroyed after it.
      cfg_file_c cfg;
      cfg.add_value("NotificationModeUsingHash", s.hash);
      cfg.add_value("NotificationHashTableSize", s.size);
      // Seeding anew for each setting replays the same sequence, without which the answers of two
      // settings could not be compared.
      std::mt19937 rng(seed);
      notif_mode_registry_c r;
      // Even seeds run with streams on, odd ones with streams off.
      r.start_sync(sid, host, {"C:/r"}, seed % 2 == 0);
      auto any_dir = [&] { return std::string(dirs[rng() % 4]); };
      auto any_file = [&] { return any_dir() + "/" + files[rng() % 4]; };
      for (int i = 0; i < 60; ++i) {
        // Operations are drawn without regard to whether the file still exists. That is enough
        // here, as the ways of looking up are compared with each other and not with a known
        // result.
        const unsigned op = rng() % 8;
        const bool cancelled = rng() % 6 == 0;
        notif_event_record_s e;
        if (op == 0) e = record(++handle, jtype::rename, random_case(rng, any_file()), any_file());
        if (op == 1) e = record(++handle, jtype::rename, random_case(rng, any_dir()), any_dir(), true);
        if (op == 2) e = record(++handle, jtype::remove, random_case(rng, any_file()));
        if (op == 3) e = record(++handle, jtype::remove, random_case(rng, any_dir()), "", true);
        if (op == 4) e = record(++handle, jtype::hard_link, any_file(), any_file());
        // Gives one stream a plain file name; the tails :s0 and :s1 asked below can hit it.
        if (op == 5) e = record(++handle, jtype::rename, any_file() + ":s" + std::to_string(rng() % 2), any_file());
        if (op == 6) e = record(++handle, 7, any_file());
        if (op == 7) {
          // Only three file ids for sixteen names, so different paths often become links of one
          // file.
          r.add_hlink_to_list(sid, host, any_file().c_str(), {1, rng() % 3});
          continue;
        }
        r.add_new_notification_event(sid, host, e);
        // Answered at once, so no operation is pending when the names are asked.
        r.add_new_notification_event(sid, host, answer(handle, cancelled ? action_cancel : action_confirm));
      }
      std::vector<std::string> answers;
      for (const char* d : dirs)
        for (const char* f : files)
          for (const char* tail : {"", ":s0", ":s1"}) {
            // 4 directories, 4 files and 3 tails make 48 names for each setting.
            const std::string name = std::string(d) + "/" + f + tail;
            const std::string walk = r.find_new_name_by(sid, host, name.c_str(), false).name();
            EXPECT_EQ(walk, r.find_new_name_by(sid, host, name.c_str(), true).name()) << name;
            EXPECT_EQ(walk, r.find_new_name(sid, host, name.c_str()).name()) << name;
            answers.push_back(walk);
            if (walk.empty()) ++gone;
            if (!walk.empty() && walk != name) ++moved;
          }
      // Hashing on or off, any table size: the same answers.
      if (answers_of_first_setting.empty())
        answers_of_first_setting = answers;
      else
        EXPECT_EQ(answers, answers_of_first_setting);
    }
  }
  // The sequences do move and remove files.
  EXPECT_GT(moved, 400);
  // Out of 48 names, 5 settings and 40 seeds, that is 9600 answers. Without these lower bounds the
  // test would also pass if no operation had any effect.
  EXPECT_GT(gone, 400);
  EXPECT_EQ(world.sleeps.load(), 0);
}

// ---- traces and refused records ----

TEST_F(notif_mode_test, TracesOfAnswersAndRefusedRecords) {
  notif_mode_registry_c r;
  r.start_sync(sid, host, {"C:/r"}, false);
  {
    trace_capture_c trace;
    // Handle 5 stays pending through the blocks below and is confirmed only after them.
    r.add_new_notification_event(sid, host, record(5, jtype::rename, "C:/r/A.txt", "C:/r/B.txt"));
    EXPECT_TRUE(traced(trace, "**event number 1")) << trace.text();
    EXPECT_TRUE(traced(trace, "New Rename notification event handle 5 on [C:/r/A.txt] -> [C:/r/B.txt]"))
        << trace.text();
  }
  {
    trace_capture_c trace;
    r.add_new_notification_event(sid, host, answer(77, action_confirm));
    EXPECT_TRUE(traced(trace, "Confirmation for handle 77"));
    EXPECT_TRUE(traced(trace, "warning->notif_mode_scenario_c::add_event:No initial event for handle 77"))
        << trace.text();
  }
  {
    trace_capture_c trace;
    r.add_new_notification_event(sid, host, answer(77, action_cancel));
    EXPECT_TRUE(traced(trace, "Cancellation for handle 77"));
    EXPECT_TRUE(traced(trace, "No initial event for handle 77")) << trace.text();
  }
  {
    trace_capture_c trace;
    // Reuses the pending handle 5 with an action that does not exist. The rename of A.txt must
    // survive it, which the confirmation and lookup below show.
    r.add_new_notification_event(sid, host, record(5, jtype::rename, "C:/r/x", "", false, 9));
    EXPECT_TRUE(traced(trace, "error->notif_mode_scenario_c::add_event:Unknown action 9 of notification event on C:/r/x")) << trace.text();
  }
  r.add_new_notification_event(sid, host, answer(5, action_confirm));
  EXPECT_EQ(lookup(r, "C:/r/A.txt"), "C:/r/B.txt");
  // A completed event has handle 0: a confirmation of handle 0 finds nothing.
  done(r, jtype::remove, "C:/r/B.txt");
  // Gives the confirmation of handle 0 a new record that it could match by mistake, besides the
  // completed ones.
  r.add_new_notification_event(sid, host, record(0, jtype::remove, "C:/r/C.txt"));
  {
    trace_capture_c trace;
    r.add_new_notification_event(sid, host, answer(0, action_confirm));
    EXPECT_TRUE(traced(trace, "No initial event for handle 0")) << trace.text();
  }
  // Too long a path is refused whole, never cut.
  const std::string long_path = "C:/r/" + std::string(4091, 'x');
  // The prefix has 5 characters, so long_path has 4096, one more than the longest path accepted.
  const long before = r.event_count(sid, host);
  {
    trace_capture_c trace;
    // Three reasons to refuse: path too long, second path too long, path empty. One refusal would
    // satisfy the trace check, so it is the unchanged count that proves none of them was stored.
    r.add_new_notification_event(sid, host, record(9, jtype::remove, long_path));
    r.add_new_notification_event(sid, host, record(10, jtype::rename, "C:/r/q", long_path));
    r.add_new_notification_event(sid, host, record(11, jtype::remove, ""));
    EXPECT_TRUE(traced(trace, "refused")) << trace.text();
  }
  EXPECT_EQ(r.event_count(sid, host), before);
  r.add_new_notification_event(sid, host, record(12, jtype::remove, long_path.substr(0, 4095)));
  EXPECT_EQ(r.event_count(sid, host), before + 1);
}

// ---- locks ----

TEST_F(notif_mode_test, StartSyncWaitsForHeldNames) {
  notif_mode_registry_c r;
  r.start_sync(sid, host, {"C:/r"}, false);
  done(r, jtype::rename, "C:/r/A.txt", "C:/r/B.txt");
  file_name_c held = r.find_new_name(sid, host, "C:/r/A.txt");
  // Fatal, and placed before the thread starts: leaving the test with a joinable std::thread would
  // end the process.
  ASSERT_TRUE(held.owns_lock());
  std::atomic<bool> started{false}, restarted{false};
  std::thread starter([&] {
    started = true;
    r.start_sync(sid, host, {"C:/r"}, false);
    restarted = true;
  });
  while (!started) std::this_thread::yield();
  // A real sleep, not the world's clock. started is set just before the call, so this gives
  // start_sync time to reach the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(restarted.load());
  // The waiting start has not thrown away anything yet.
  EXPECT_EQ(r.event_count(sid, host), 1);
  // Moving keeps one owner; the moved-from name holds nothing.
  file_name_c moved(std::move(held));
  EXPECT_FALSE(held.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_STREQ(moved.name(), "C:/r/B.txt");
  // Releasing the moved-from name does nothing: the lock is now with moved, and the start still
  // waits further down.
  held.release();
  file_name_c assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.owns_lock());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(restarted.load());
  // Only this release lets start_sync go on; without it the join below would never return.
  assigned.release();
  EXPECT_FALSE(assigned.owns_lock());
  // The text outlives the lock and can still be read.
  EXPECT_STREQ(assigned.name(), "C:/r/B.txt");
  starter.join();
  EXPECT_TRUE(restarted.load());
  EXPECT_EQ(r.event_count(sid, host), 0);
}

TEST_F(notif_mode_test, TheProcessRegistry) {
  // The free functions share one registry in the process, so this test uses a scenario id of its
  // own.
  const uint32_t id = 4242;
  EXPECT_STREQ(find_new_name(id, 1, "C:/p/A.txt").name(), "C:/p/A.txt");
  start_sync(id, 1, {"C:/p"}, false);
  add_hlink_to_list(id, 1, "C:/p/l1", {3, 3});
  add_hlink_to_list(id, 1, "C:/p/l2", {3, 3});
  add_new_notification_event(id, 1, record(1, jtype::remove, "C:/p/l1"));
  // Same handle as the remove above, with the type and paths left empty as answer() does.
  add_new_notification_event(id, 1, record(1, 0, "", "", false, action_confirm));
  {
    // The block ends the life of n, and with it the lock, before stop_sync is called.
    file_name_c n = find_new_name(id, 1, "C:/p/l1");
    EXPECT_STREQ(n.name(), "C:/p/l2");
    EXPECT_TRUE(n.owns_lock());
  }
  stop_sync(id, 1);
  // The stop discarded the remove and the links, so the name comes back as asked.
  EXPECT_STREQ(find_new_name(id, 1, "C:/p/l1").name(), "C:/p/l1");
}

}  // namespace

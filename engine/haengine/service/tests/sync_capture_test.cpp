// Change capture as synchronisation uses it: the bridge from capture's
// observers to the driver's, and the adapter over the real monitor and daemon.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fsmon/fsmon.h"
#include "journal/journal_event.h"
#include "service/replicator_sync_capture.h"
#include "utl/root_dir.h"
#include "wait_for.h"
#ifdef VAZED_PATH
#include "vazed_fixture.h"
#endif

namespace {

// What a synchronisation observer was handed.
class seen_c : public sync_journal_observer_i {
 public:
  void update_on_success(const sync_journal_event_s& e) override {
    std::lock_guard<std::mutex> g(_lock);
    _events.push_back(e);
  }
  std::vector<sync_journal_event_s> events() {
    std::lock_guard<std::mutex> g(_lock);
    return _events;
  }

 private:
  std::mutex _lock;
  std::vector<sync_journal_event_s> _events;
};

std::unique_ptr<journal_event_c> user_event(uint32_t kind, const char* text) {
  auto e = std::make_unique<usr_event_c>();
  e->type = 9;
  e->user_id = 12;
  e->user_type = kind;
  if (text) e->set_name(text);
  return e;
}

}  // namespace

TEST(sync_observer_bridge, capture_events_reach_the_driver_as_it_reads_them) {
  struct case_s {
    const char* what;
    std::unique_ptr<journal_event_c> event;
    bool passed;
    int32_t type, user_kind;
    std::string data;
  };
  auto forced_user_type = std::make_unique<remove_event_c>("a/b", 1);
  forced_user_type->type = 9;
  case_s cases[] = {
      {"bookmark", user_event(1, "<bookmark kidId=\"2\" SessionId=\"7\"/>"), true, 9, 1,
       "<bookmark kidId=\"2\" SessionId=\"7\"/>"},
      {"snapshot marker", user_event(4, "vss"), true, 9, 4, "vss"},
      {"user event without text", user_event(0, nullptr), true, 9, 0, ""},
      {"file event: no user kind, no name", std::make_unique<remove_event_c>("a/b", 1), true, 5, 0, ""},
      {"user type on another event", std::move(forced_user_type), false, 0, 0, ""},
      {"no event", nullptr, false, 0, 0, ""},
  };
  for (case_s& c : cases) {
    SCOPED_TRACE(c.what);
    seen_c seen;
    sync_observer_bridge_c bridge(&seen);
    // The event's own time when it has one (a file event is stamped when made).
    const uint64_t own = c.event ? c.event->time : 0;
    bridge.update_on_success(c.event.get(), 77);
    bridge.update_on_failure(c.event.get());
    const auto events = seen.events();
    if (!c.passed) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, c.type);
    EXPECT_EQ(events[0].user_kind, c.user_kind);
    EXPECT_EQ(events[0].time, own ? own : 77u);
    EXPECT_EQ(events[0].data, c.data);
  }
}

TEST(sync_observer_bridge, a_bookmark_keeps_the_time_capture_gave_it) {
  // Captured at 55, handled at 77: the journal holding it is stamped 55 or
  // later, and the replica's bookmark is placed by that stamp.
  seen_c seen;
  sync_observer_bridge_c bridge(&seen);
  std::unique_ptr<journal_event_c> e = user_event(1, "<bookmark kidId=\"2\" SessionId=\"7\"/>");
  e->time = 55;
  bridge.update_on_success(e.get(), 77);
  const auto events = seen.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].time, 55u);
}

TEST(replicator_sync_capture, a_scenario_capture_does_not_monitor_is_refused_everywhere) {
  fsmon_c monitor;
  replicator_sync_capture_c capture(monitor);
  seen_c seen;
  EXPECT_FALSE(capture.knows_scenario(12));
  EXPECT_FALSE(capture.change_freeze_state(12, 0));
  EXPECT_FALSE(capture.change_freeze_state(12, 2));
  EXPECT_FALSE(capture.end_notification_state(12));
  EXPECT_FALSE(capture.change_suspend_state(12, true));
  EXPECT_FALSE(capture.add_user_event(12, 1, "<bookmark/>"));
  EXPECT_FALSE(capture.add_journal_observer(12, &seen));
  EXPECT_FALSE(capture.remove_journal_observer(12, &seen));
}

#ifdef VAZED_PATH
class replicator_sync_capture_vazed : public vazed_fixture {};

// Freeze and thaw, the bookmark and its observer, notification mode and
// suspension, over the real monitor and daemon.
TEST_F(replicator_sync_capture_vazed, controls_and_bookmarks_reach_the_monitored_scenario) {
  fsmon_c monitor;
  replicator_sync_capture_c capture(monitor);
  root_dir_c root("C:/data");
  ASSERT_TRUE(monitor.run_scenario(12, {&root}, fsmon_c::run_options_s{}, "C:/spool", {}, false)) << log_text();
  EXPECT_TRUE(capture.knows_scenario(12));
  EXPECT_FALSE(capture.knows_scenario(99));

  seen_c seen;
  ASSERT_TRUE(capture.add_journal_observer(12, &seen));
  EXPECT_TRUE(capture.add_journal_observer(12, &seen));
  EXPECT_FALSE(capture.add_journal_observer(99, &seen));

  // A frozen scenario holds the write until it is thawed; the bookmark
  // added meanwhile reaches the observer.
  ASSERT_TRUE(capture.change_freeze_state(12, 0));
  const pid_t writer = write_in_child("data/g", "x");
  ASSERT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(writer); })) << log_text();
  const std::string mark = "<bookmark kidId=\"2\" SessionId=\"7\"/>";
  EXPECT_TRUE(capture.add_user_event(12, 1, mark));
  EXPECT_TRUE(waits_on_daemon(writer));
  ASSERT_TRUE(capture.change_freeze_state(12, 2));
  EXPECT_EQ(child_result(writer), 0);
  auto bookmark = [&] {
    for (const auto& e : seen.events())
      if (e.type == 9 && e.user_kind == 1 && e.data == mark && e.time != 0) return true;
    return false;
  };
  ASSERT_TRUE(ha_test::wait_for(bookmark)) << log_text();

  ASSERT_TRUE(monitor.change_notification_state(12, nullptr, true, false));
  EXPECT_TRUE(capture.end_notification_state(12));
  EXPECT_TRUE(capture.change_suspend_state(12, true));
  EXPECT_TRUE(capture.change_suspend_state(12, false));

  // Once removed, nothing more reaches the observer; one still added does.
  seen_c stays;
  ASSERT_TRUE(capture.add_journal_observer(12, &stays));
  EXPECT_TRUE(capture.remove_journal_observer(12, &seen));
  EXPECT_FALSE(capture.remove_journal_observer(12, &seen));
  const size_t before = seen.events().size();
  const std::string second = "<bookmark kidId=\"3\" SessionId=\"8\"/>";
  EXPECT_TRUE(capture.add_user_event(12, 1, second));
  write_file("data/h", "y");
  auto arrived = [&] {
    for (const auto& e : stays.events())
      if (e.data == second) return true;
    return false;
  };
  ASSERT_TRUE(ha_test::wait_for(arrived)) << log_text();
  EXPECT_EQ(seen.events().size(), before);
  EXPECT_FALSE(capture.remove_journal_observer(99, &stays));
  EXPECT_TRUE(capture.remove_journal_observer(12, &stays));
  EXPECT_TRUE(monitor.stop_scenario(12, true));
}

// While frozen, a rename held by the daemon keeps its directory locked in the
// kernel: a listing through the mount would wait for the thaw. The root as it
// lies beneath capture is read at once.
TEST_F(replicator_sync_capture_vazed, a_frozen_root_is_read_beneath_capture_while_a_held_rename_locks_it) {
  fsmon_c monitor;
  replicator_sync_capture_c capture(monitor);
  root_dir_c root("C:/data");
  write_file("data/a", "x");
  ASSERT_TRUE(monitor.run_scenario(12, {&root}, fsmon_c::run_options_s{}, "C:/spool", {}, false)) << log_text();
  ASSERT_TRUE(capture.change_freeze_state(12, 0));
  const pid_t renamer = rename_in_child("data/a", "data/b");
  ASSERT_TRUE(ha_test::wait_for([&] { return waits_on_daemon(renamer); })) << log_text();
  const int fd = capture.open_beneath("C:/data");
  ASSERT_GE(fd, 0) << log_text();
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(fd)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  } else {
    ::close(fd);
  }
  EXPECT_TRUE(waits_on_daemon(renamer));
  ASSERT_TRUE(capture.change_freeze_state(12, 2));
  EXPECT_EQ(child_result(renamer), 0);
  EXPECT_EQ(names, std::vector<std::string>{"a"});
  // The drive's own root is given too; a path capture does not cover is not.
  const int drive = capture.open_beneath("C:/");
  EXPECT_GE(drive, 0);
  if (drive >= 0) ::close(drive);
  EXPECT_EQ(capture.open_beneath("C:/missing"), -1);
  EXPECT_TRUE(monitor.stop_scenario(12, true));
}
#endif

// What the daemon's policy makes a change wait for, without a mount: the
// changes come as the file-system side hands them over, from threads of the
// test, and the engine's connections are numbers.
#include "vazed/capture_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/capture_protocol.h"
#include "platform/win_error.h"
#include "vazed/event_queue.h"
#include "vazed/fuse_fs.h"
#include "vazed/journal_store.h"
#include "wait_for.h"

namespace {

namespace capture = plat::capture;

class capture_policy_test : public host_root_fixture {
 protected:
  static constexpr uint16_t group = 4;
  static constexpr uint32_t scenario = 9;
  static constexpr uint64_t engine = 1, other = 2;  // connections

  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C/data");
    plat::make_dirs(_root + "/drives/C/spool");
    plat::make_dirs(_root + "/vazed/seq");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
    ASSERT_TRUE(events.open());
    mount.dir = _root + "/drives/C";
  }
  void make(uint32_t approval_ms, uint32_t freeze_limit_ms) {
    policy = std::make_unique<vazed::capture_policy_c>(store, events, approval_ms, freeze_limit_ms);
    policy->start();
    mount.policy = policy.get();
    vazed::request_s g;
    g.group_id = group;
    g.text = "\\??\\C:\\spool\\";
    ASSERT_EQ(policy->create_group(g), 0u);
    vazed::request_s r;
    r.group_id = group;
    vazed::volume_record_s v;
    v.id = 1;
    v.guid_path = "\\??\\C:\\";
    v.roots.push_back(vazed::root_record_s{10, scenario, "/data", 0, {}});
    r.volumes.push_back(v);
    ASSERT_EQ(policy->add_root_dirs(r), 0u);
  }
  void TearDown() override {
    if (policy) policy->stop();
    policy.reset();
    store.clear();
    host_root_fixture::TearDown();
  }
  uint32_t state(uint64_t connection, uint32_t kind, bool on) {
    vazed::request_s q;
    q.group_id = group;
    q.scenario_id = scenario;
    q.kind = kind;
    q.flag = on ? 1 : 0;
    return policy->change_state(connection, 0, q);
  }
  // A change handed over on a thread of its own; the future ends when the policy let it go.
  std::future<int> change(uint8_t type, const std::string& path, const std::string& path2 = {}, int result = 0) {
    return std::async(std::launch::async, [this, type, path, path2, result] {
      vazed::change_s c;
      c.type = type;
      c.path = path;
      c.path2 = path2;
      return policy->change(&mount, c, [result] { return result; });
    });
  }
  // Whether the change was let go within the limit; past it every wait is
  // ended (the policy stops), so that a failing test still ends.
  bool let_go(std::future<int>& f) {
    if (f.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return f.get() == 0;
    policy->stop();
    f.wait();
    return false;
  }
  // The general events queued so far: kind, then the texts joined by '|'.
  std::vector<std::string> general_events() {
    std::vector<std::string> out;
    std::vector<unsigned char> ev;
    while (events.pop_general(&ev)) {
      std::string e = std::to_string(ev[0]);
      for (size_t at = capture::general_event_header; at < ev.size();) {
        const std::string text(reinterpret_cast<const char*>(ev.data()) + at);
        e += "|" + text;
        at += text.size() + 1;
      }
      out.push_back(e);
    }
    return out;
  }

  vazed::event_queue_c events;
  vazed::journal_store_c store{events, [](const std::string& p) { return p; }};
  std::unique_ptr<vazed::capture_policy_c> policy;
  vazed::mount_s mount;
};

// A freezer that stays alive and never thaws holds a change only until the
// freeze's limit: then the freeze lifts itself, and the scenario is told.
TEST_F(capture_policy_test, a_freeze_never_thawed_lifts_itself_at_its_limit) {
  make(30000, 300);
  ASSERT_EQ(state(engine, capture::state_freeze, true), 0u);
  auto held = change(capture::record_create, "/data/f");
  ASSERT_TRUE(let_go(held));
  EXPECT_EQ(general_events(), std::vector<std::string>{"2|WR03008|9|0"});
  // Lifted: the next change does not wait, and the freezer's own thaw still answers.
  auto next = change(capture::record_create, "/data/g");
  EXPECT_TRUE(let_go(next));
  EXPECT_EQ(state(engine, capture::state_freeze, false), 0u);
}

// Notification mode holds a rename for the engine's approval; once the
// connection that turned the mode on goes, the rename goes on at once (no
// approval can come) and nothing is reported as unapproved.
TEST_F(capture_policy_test, a_rename_waiting_for_approval_goes_on_when_the_modes_connection_goes) {
  make(60000, 600000);
  ASSERT_EQ(state(other, capture::state_notification, true), 0u);
  auto rename = change(capture::record_rename, "/data/a", "/data/b");
  std::vector<unsigned char> note;
  ASSERT_TRUE(ha_test::wait_for([&] { return events.pop_notification(&note); }));
  policy->connection_closed(engine);  // not the mode's: still waiting
  EXPECT_EQ(rename.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  policy->connection_closed(other);
  ASSERT_TRUE(let_go(rename));
  EXPECT_TRUE(general_events().empty());
  // The mode ended with it: the next rename does not ask.
  auto next = change(capture::record_rename, "/data/b", "/data/c");
  EXPECT_TRUE(let_go(next));
  EXPECT_FALSE(events.pop_notification(&note));
}

// In notification mode a rename is told before it is made and, with the same
// id, once more after: done or failed, so that a reader of the old name stops
// waiting for it.
TEST_F(capture_policy_test, a_rename_in_notification_mode_is_told_again_once_made_or_failed) {
  make(60000, 600000);
  ASSERT_EQ(state(other, capture::state_notification, true), 0u);
  for (const auto& [result, told] : {std::pair{0, capture::notification_done},
                                     std::pair{-ENOENT, capture::notification_failed}}) {
    SCOPED_TRACE(result);
    auto rename = change(capture::record_rename, "/data/a", "/data/b", result);
    std::vector<unsigned char> before, after;
    ASSERT_TRUE(ha_test::wait_for([&] { return events.pop_notification(&before); }));
    EXPECT_EQ(before[9], capture::notification_waits);
    EXPECT_FALSE(events.pop_notification(&after));  // not before it is made
    uint64_t id = 0;
    std::memcpy(&id, before.data(), 8);
    ASSERT_EQ(policy->approve(id), 0u);
    rename.wait();
    ASSERT_TRUE(events.pop_notification(&after));
    EXPECT_EQ(after[9], told);
    after[9] = before[9];
    EXPECT_EQ(after, before);  // the same id, record type and paths
  }
}

// A volume's hold covers every change of its mount, inside a root or not:
// they wait at their start and go on when it ends, whichever way it ends.
TEST_F(capture_policy_test, a_volume_hold_holds_every_change_until_it_ends) {
  make(30000, 600000);
  const std::string dir = mount.dir;
  struct case_s {
    const char* name;
    uint32_t limit_ms;
    std::function<void()> end;
  };
  const case_s cases[] = {
      {"released", 60000, [&] { EXPECT_EQ(policy->release_volume(engine, dir), 0u); }},
      {"its connection went", 60000, [&] { policy->connection_closed(engine); }},
      // At the limit changes go on and the late release says so.
      {"at its limit", 300, [&] {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(policy->hold_volume(engine, dir, k.limit_ms), 0u);
    EXPECT_EQ(policy->hold_volume(other, dir, k.limit_ms), plat::ERROR_BUSY);
    auto inside = change(capture::record_create, "/data/f");
    auto outside = change(capture::record_remove, "/spool/x");
    // A short hold may have ended already on a loaded machine.
    if (k.limit_ms == 60000) EXPECT_EQ(inside.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    k.end();
    EXPECT_TRUE(let_go(inside));
    EXPECT_TRUE(let_go(outside));
    if (k.limit_ms == 300) {
      EXPECT_EQ(policy->release_volume(engine, dir), plat::ERROR_TIMEOUT);
    }
    EXPECT_EQ(policy->release_volume(engine, dir), plat::ERROR_NOT_FOUND);
  }
}

// The hold answers only once the changes already inside their operation
// have ended; one that outlasts the limit fails the hold and holds nothing.
TEST_F(capture_policy_test, a_volume_hold_waits_for_the_changes_in_flight) {
  make(30000, 600000);
  for (const uint32_t limit : {60000u, 300u}) {
    SCOPED_TRACE(limit);
    std::promise<void> entered, finish;
    auto running = std::async(std::launch::async, [&] {
      vazed::change_s c;
      c.type = capture::record_write;
      c.path = "/data/f";
      return policy->change(&mount, c, [&] {
        entered.set_value();
        finish.get_future().wait();
        return 0;
      });
    });
    entered.get_future().wait();
    auto hold = std::async(std::launch::async, [&] { return policy->hold_volume(engine, mount.dir, limit); });
    if (limit == 300) {
      EXPECT_EQ(hold.get(), plat::ERROR_TIMEOUT);
      auto next = change(capture::record_create, "/data/g");
      EXPECT_TRUE(let_go(next));
      finish.set_value();
    } else {
      EXPECT_EQ(hold.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      finish.set_value();
      EXPECT_EQ(hold.get(), 0u);
      EXPECT_EQ(policy->release_volume(engine, mount.dir), 0u);
    }
    EXPECT_TRUE(let_go(running));
  }
}

}  // namespace

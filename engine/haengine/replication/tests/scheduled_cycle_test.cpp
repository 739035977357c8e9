// Cycles of scheduled replication with the journal consolidator and the VSS
// stand-in: a cycle with no kid to serve, copies that cannot be taken, two
// groups served with their notifications, and a kid that stops receiving.
#include "replication/scheduled_replicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_item_spool.h"
#include "fsmon/journal_consolidator.h"
#include "host_root_fixture.h"
#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "platform/fault_fs.h"
#include "platform/volumes.h"
#include "scenario_context_double.h"
#include "scenario_conf/conf_env.h"
#include "scenario_conf/index_tables.h"
#include "scenario_conf/scenario_conf.h"
#include "scenario_conf/vkf_index_tables.h"
#include "scenario_conf/vkf_item.h"
#include "scenario_text.h"
#include "sched_test_support.h"
#include "scenario_conf/week_scheduler_runner.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "tlog/zktr_api.h"
#include "transport/z_message.h"
#include "utl/config.h"
#include "wait_for.h"

namespace {

// A scenario of master 1 with kids 2 and 3 whose capture feeds a real
// consolidator; spooled maps stay until the test acknowledges them. The
// scenario's context and the cycles' delegate in one.
class scheduled_host_c : public scenario_context_d, public scheduled_delegate_i {
 public:
  struct sent_s {
    std::vector<uint64_t> kids;
    uint64_t items = 0;
    std::unique_ptr<journal_consolidate_content_map_c> map;
  };

  scheduled_host_c() : scenario_context_d(7, 1) { spool = "C:/spool"; }
  std::string scenario_name() override { return "Nightly"; }
  int64_t replication_interval_min() override { return 60; }
  void notify(const char* id, const std::vector<std::string>& params) override {
    std::lock_guard<std::mutex> g(lock);
    notes.push_back(std::string(id) + (params.empty() ? "" : " " + params[0]));
  }
  bool create_spool_file_name(int32_t kind, uint32_t, uint64_t, char* buffer, uint32_t number) override {
    snprintf(buffer, 4096, "C:/spool/%u.%d", number, kind);
    return true;
  }
  bool add_file_to_spool(const std::string& path) override {
    std::lock_guard<std::mutex> g(lock);
    refs[path] = 1;
    return true;
  }
  bool hold_spool_file(const std::string& path, bool hold) override {
    std::lock_guard<std::mutex> g(lock);
    auto it = refs.find(path);
    if (it == refs.end()) return false;
    if (hold) {
      ++it->second;
    } else if (--it->second == 0) {
      std::string host_path;
      if (plat::map_engine_path(path, &host_path, false)) std::remove(host_path.c_str());
      refs.erase(it);
    }
    return true;
  }
  bool send_map(journal_consolidate_content_map_c* map, z_data_c* values, const std::vector<uint64_t>& to) override {
    if (on_send_map) on_send_map();
    unsigned int items = 0;
    values->get_generic_value("sent_journal_event_number", items);
    std::lock_guard<std::mutex> g(lock);
    sent.push_back({to, items, std::unique_ptr<journal_consolidate_content_map_c>(map)});
    return true;
  }
  void abort_kid_files_sending(uint64_t kid) override {
    std::lock_guard<std::mutex> g(lock);
    aborted.push_back(kid);
  }
  void add_sender_notifier(file_sender_c::file_sender_notifier_c* n) override { notifier = n; }
  void remove_sender_notifier(file_sender_c::file_sender_notifier_c*) override { notifier = nullptr; }
  std_journal_consolidator_c* consolidator() override { return &consolidator_; }
  bool set_skip_written_data(bool on) override {
    skip_written = on;
    return true;
  }
  bool add_consistency_bookmark() override {
    ++bookmarks;
    if (deliver_bookmarks) deliver_bookmark();
    // What capture writes behind the cycle's bookmark, once.
    if (after_bookmark) std::exchange(after_bookmark, nullptr)();
    return true;
  }
  // What capture hands the consolidator when the bookmark passes.
  void deliver_bookmark() {
    auto* u = static_cast<usr_event_c*>(event(jtype::user, "consistency bookmark"));
    u->user_id = 7;
    u->user_type = 4;
    consolidator_.add_event(u, 0xFFFF, nullptr, nullptr);
  }
  std::vector<fsmon_root_dir_s> root_dirs() override { return {{0, "/data", "C:/", ""}}; }
  void stop_capture() override { capture_stopped = true; }

  journal_event_c* event(uint8_t type, const char* name) {
    journal_event_c* e = new_journal_event(type);
    e->type = type;
    e->event_id = ++next_event;
    e->time = 1700000000 + next_event;
    if (name) e->set_name(name);
    events.emplace_back(e);
    return e;
  }
  void write(const char* path, uint64_t offset, uint32_t length) {
    auto* w = static_cast<write_event_c*>(event(jtype::write, path));
    w->write_offset = offset;
    w->written_size = length;
    consolidator_.add_event(w, 0, w->get_name(), nullptr);
  }
  // Every map spooled so far acknowledged by its kids.
  void acknowledge_all() {
    std::lock_guard<std::mutex> g(lock);
    for (auto& s : sent) s.map.reset();
  }
  size_t sent_count() {
    std::lock_guard<std::mutex> g(lock);
    return sent.size();
  }
  // Each map spooled as "<kids>@<events read so far>"; a group's journal
  // ends with a map of its bookmark.
  std::vector<std::string> sends() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (auto& s : sent) {
      std::string k;
      for (uint64_t h : s.kids) k += (k.empty() ? "" : ",") + std::to_string(h);
      out.push_back(k + "@" + std::to_string(s.items));
    }
    return out;
  }
  bool noted(const std::string& n, int times = 1) {
    std::lock_guard<std::mutex> g(lock);
    return std::count(notes.begin(), notes.end(), n) >= times;
  }

  std::mutex lock;
  std::vector<std::string> notes;
  std::map<std::string, int> refs;
  std::vector<sent_s> sent;
  std::vector<uint64_t> aborted;
  file_sender_c::file_sender_notifier_c* notifier = nullptr;
  std::atomic<bool> skip_written{false}, capture_stopped{false}, deliver_bookmarks{true};
  std::atomic<int> bookmarks{0};
  std::function<void()> after_bookmark;
  // Runs as a map is handed over (the spooling, a compression for several kids).
  std::function<void()> on_send_map;
  sched_clock_c clock_{1000000, "ScheduledReplicationTasksRunner"};
  std_journal_consolidator_c consolidator_{std_journal_consolidator_c::sizes_s{}};
  std::vector<std::unique_ptr<journal_event_c>> events;
  uint64_t next_event = 0;
};

class cycle_fixture : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\n";
    plat::make_dirs(host("spool"));
    plat::make_dirs(host("data"));
    plat::make_dirs(_root + "/vss");
    std::ofstream(_root + "/vss/settings.cfg") << "plain_copy = yes\n";
    put("data/f", std::string(5000, 'a'));
    put("data/g", std::string(100, 'b'));
    host_.consolidator_.add_root_dir();
    for (const char* file : {"File scheduled_replicator.cpp +log", "File kids_state_manager.cpp +log"}) {
      char buf[512];
      size_t size = sizeof buf;
      ASSERT_TRUE(zktr_parse_buffer(buf, size, file)) << buf;
    }
    // Master 1 of kids 2 and 3.
    scenario_conf_env().index_tables = &builtin_vkf_index_tables();
    auto* tree = new mixed_vkf_xml_tree_c();
    const std::string text = router_test::scenario(router_test::node(1, router_test::node(2, "") + router_test::node(3, "")));
    ASSERT_TRUE(tree->load_from_text(text.c_str()));
    conf_ = std::make_unique<scenario_conf_c>(tree);
    conf_->_build_host_tree(nullptr);
    host_.configuration = conf_.get();
    scheduled = std::make_unique<scheduled_replicator_c>(host_, host_);
  }
  void TearDown() override {
    host_.acknowledge_all();
    scheduled.reset();
    EXPECT_TRUE(host_.refs.empty()) << "an items file kept a reference";
    host_root_fixture::TearDown();
  }
  // A cycle now; returns once it has ended (IR03123) or skipped.
  void cycle_ends(int n) {
    ASSERT_TRUE(ha_test::wait_for([&] { return host_.noted("IR03123 Nightly", n); })) << n;
  }
  size_t copies() {
    volume_snapshot_man_c m(new vss_snapshot_c, 7, "S");
    std::vector<shadow_copy_summary_s> all;
    m.list_all_snapshots(&all);
    return all.size();
  }
  std::vector<std::string> files_of(uint64_t kid) {
    kids_state_manager_c::kid_view_s v;
    EXPECT_TRUE(scheduled->kids().view(kid, &v));
    std::vector<std::string> out;
    for (const auto& f : v.files) out.push_back(f.name);
    return out;
  }

  std::unique_ptr<scenario_conf_c> conf_;
  scheduled_host_c host_;
  std::unique_ptr<scheduled_replicator_c> scheduled;
};

TEST_F(cycle_fixture, StartSwitchesSkipWrittenDataOnAndTheEndOff) {
  EXPECT_TRUE(host_.skip_written);
  EXPECT_NE(host_.notifier, nullptr);
  EXPECT_EQ(scheduled->kids().hosts(), (std::vector<uint64_t>{2, 3}));
  scheduled.reset();
  EXPECT_FALSE(host_.skip_written);
  EXPECT_TRUE(host_.capture_stopped);
  EXPECT_EQ(host_.notifier, nullptr);
  EXPECT_EQ(host_.aborted, (std::vector<uint64_t>{0}));
}

TEST_F(cycle_fixture, ACycleWithoutAKidToServeTakesNoCopy) {
  scheduled->kids().set_kid_state(0, kids_state_manager_c::state_in_sync);
  // The cycle itself, on this thread: a periodic one, as no schedule runs.
  scheduled->execute();
  EXPECT_EQ(host_.bookmarks, 0);
  EXPECT_TRUE(host_.notes.empty()) << "neither IR03122 nor IR03123";
  EXPECT_EQ(copies(), 0u);
}

// Kid 3 missed the first period's file (it was being synchronised): the
// kids need different files, so each gets a journal of its own.
TEST_F(cycle_fixture, ACycleServesEachGroupFromTheCopyAndReleasesIt) {
  scheduled->kids().set_kid_state(3, kids_state_manager_c::state_in_sync);
  host_.write("f", 0, 10);
  host_.deliver_bookmark();
  host_.consolidator_.reset_bookmark();
  scheduled->kids().set_kid_state(3, kids_state_manager_c::state_synchronised);
  host_.write("g", 0, 10);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 4; }));
  EXPECT_TRUE(host_.noted("IR03122 Nightly"));
  EXPECT_EQ(copies(), 1u) << "the copy stays while the journals are sent";
  EXPECT_EQ(host_.sends(), (std::vector<std::string>{"2@4", "2@4", "3@2", "3@2"}))
      << "f and g for kid 2, g alone for kid 3";
  {
    std::lock_guard<std::mutex> g(host_.lock);
    for (auto& s : host_.sent) {
      ASSERT_FALSE(s.map->root_dirs().empty());
      EXPECT_NE(s.map->root_dirs()[0].find("HarddiskVolumeShadowCopy"), std::string::npos) << "read from the copy";
    }
  }
  EXPECT_FALSE(host_.noted("IR03123 Nightly")) << "the cycle waits for the kids";
  host_.acknowledge_all();
  cycle_ends(1);
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(host_.consolidator_.is_bookmark_reached()) << "ready for the next cycle";
  for (uint64_t k : {2, 3}) {
    kids_state_manager_c::kid_view_s v;
    ASSERT_TRUE(scheduled->kids().view(k, &v));
    EXPECT_EQ(v.state, kids_state_manager_c::state_replicating) << k;
    EXPECT_TRUE(v.files.empty()) << k;
  }
}

TEST_F(cycle_fixture, CopiesThatCannotBeTakenSendNothingAndKeepTheJournals) {
  std::ofstream(_root + "/vss/script.cfg") << "DoSnapshotSet 0x80042301 5\n";
  host_.write("f", 0, 10);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  cycle_ends(1);
  EXPECT_EQ(host_.sent_count(), 0u);
  EXPECT_EQ(copies(), 0u);
  EXPECT_EQ(files_of(2).size(), 1u) << "the period's file waits for the next cycle";
  std::remove((_root + "/vss/script.cfg").c_str());
  host_.consolidator_.reset_bookmark();
  host_.write("g", 0, 10);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 2; }));
  EXPECT_EQ(host_.sends(), (std::vector<std::string>{"2,3@4", "2,3@4"})) << "both periods in one journal";
  host_.acknowledge_all();
  cycle_ends(2);
}

// A bookmark whose changes cannot be written is not handed on: the cycle
// sends nothing and ends at once, its copy released, and the next cycle's
// bookmark carries those changes.
TEST_F(cycle_fixture, ABookmarkWhoseChangesCannotBeWrittenSkipsTheCycle) {
  host_.write("f", 0, 10);
  {
    plat::fault_fs_c faults;
    faults.add({plat::fs_step_e::sync, "*/spool/*", EIO, 1, 0});
    plat::fs_scope_c installed(faults);
    scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
    cycle_ends(1);
    EXPECT_GE(faults.failures(), 1u);
  }
  EXPECT_EQ(host_.consolidator_.errors(), std::vector<std::string>{"ER10401"});
  EXPECT_EQ(host_.sent_count(), 0u);
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(host_.consolidator_.is_bookmark_reached());
  EXPECT_TRUE(files_of(2).empty());
  host_.write("g", 0, 10);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 2; }));
  EXPECT_EQ(host_.sends(), (std::vector<std::string>{"2,3@4", "2,3@4"})) << "both changes in the next cycle";
  host_.acknowledge_all();
  cycle_ends(2);
}

// Handing a map over spools it and may compress it for several kids: a kid
// that drops out of the recipients meanwhile (its sender's thread) does not
// wait for that, and still counts for the map handed over.
TEST_F(cycle_fixture, TheRecipientsAreNotHeldWhileAMapIsHandedOver) {
  scheduled_replicator_c::consolidated_journal_map_sender_c sender(host_, host_);
  sender.set_recipients({2, 3});
  std::thread remover;
  std::atomic<bool> removed{false};
  bool removed_during_send = false;
  host_.on_send_map = [&] {
    remover = std::thread([&] {
      sender.remove_recipient(3);
      removed = true;
    });
    removed_during_send = ha_test::wait_for([&] { return removed.load(); }, std::chrono::seconds(20));
  };
  EXPECT_TRUE(sender.send_map(nullptr, 5, 1));
  remover.join();
  host_.on_send_map = nullptr;
  EXPECT_TRUE(removed_during_send);
  EXPECT_EQ(host_.sends(), std::vector<std::string>{"2,3@1"});
  EXPECT_EQ(sender.recipients(), std::vector<uint64_t>{2});
}

// Kid 3 stops receiving: past the time-out it leaves the journal's
// recipients, its sending is aborted, and when the group ends it has the
// files again from what it acknowledged; kid 2 is not sent them again.
TEST_F(cycle_fixture, AKidThatStopsReceivingIsResentFromWhatItAcknowledged) {
  host_.write("f", 0, 10);
  host_.write("g", 0, 10);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 2; }));
  // The last journal is handed over before the send lets its recipients go.
  ASSERT_TRUE(ha_test::wait_for([&] { return scheduled->map_sender().recipients().empty(); }));
  host_.notifier->on_connection_down(3);
  host_.clock_.advance(kids_state_manager_c::default_timeout_s + 1);
  host_.notifier->on_file_resend(3, nullptr);
  EXPECT_TRUE(scheduled->kids().is_marked_for_resend(3));
  EXPECT_EQ(scheduled->map_sender().recipients(), std::vector<uint64_t>{}) << "the send had ended already";
  ASSERT_TRUE(ha_test::wait_for([&] {
    std::lock_guard<std::mutex> g(host_.lock);
    return std::count(host_.aborted.begin(), host_.aborted.end(), 3u) > 0;
  }));
  scheduled->kids().set_sent_event_number(3, 2);  // it acknowledged f
  host_.acknowledge_all();
  cycle_ends(1);
  kids_state_manager_c::kid_view_s v;
  ASSERT_TRUE(scheduled->kids().view(3, &v));
  EXPECT_EQ(v.files.size(), 1u);
  EXPECT_EQ(v.position, 2u);
  EXPECT_FALSE(v.resend);
  EXPECT_TRUE(files_of(2).empty());
  host_.consolidator_.reset_bookmark();
  host_.notifier->on_connection_up(3);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  // Kid 2 gets the cycle's bookmark alone; kid 3 g, which it had not acknowledged.
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 5; }));
  EXPECT_EQ(host_.sends(), (std::vector<std::string>{"2,3@4", "2,3@4", "2@0", "3@2", "3@2"}));
  host_.acknowledge_all();
  cycle_ends(2);
}

TEST_F(cycle_fixture, TheSentEventNumberOfAJournalIsReadFromItsMessage) {
  z_data_c wide, narrow, none;
  wide.add_generic_value("sent_journal_event_number", 5000000000ull);
  narrow.add_generic_value("sent_journal_event_number", 12u);
  uint64_t n = 0;
  EXPECT_TRUE(scheduled_replicator_c::journal_sender_observer::sent_event_number(&wide, &n));
  EXPECT_EQ(n, 5000000000ull);
  EXPECT_TRUE(scheduled_replicator_c::journal_sender_observer::sent_event_number(&narrow, &n));
  EXPECT_EQ(n, 12u);
  EXPECT_FALSE(scheduled_replicator_c::journal_sender_observer::sent_event_number(&none, &n));
  EXPECT_FALSE(scheduled_replicator_c::journal_sender_observer::sent_event_number(nullptr, &n));
}

// Kid 3's synchronisation ends (its closing bookmark, here "g") just after a
// cycle's bookmark: that cycle must leave it, and the cycle the end woke
// brings it the journal up to a bookmark behind its own.
TEST_F(cycle_fixture, AKidSynchronisedBehindACyclesBookmarkIsServedByTheCycleItWoke) {
  scheduled->kids().set_kid_state(3, kids_state_manager_c::state_sync_collecting);
  host_.write("f", 0, 10);
  host_.after_bookmark = [&] {
    host_.write("g", 0, 10);
    scheduled->on_kid_sync_finished(3, true);
  };
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 2; }));
  EXPECT_EQ(host_.sends(), (std::vector<std::string>{"2@2", "2@2"})) << "f for kid 2 alone";
  host_.acknowledge_all();
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 4; })) << "no after-sync journal for kid 3";
  EXPECT_EQ(host_.sends(), (std::vector<std::string>{"2@2", "2@2", "3@4", "3@4"}));
  host_.acknowledge_all();
  cycle_ends(2);
  kids_state_manager_c::kid_view_s v;
  ASSERT_TRUE(scheduled->kids().view(3, &v));
  EXPECT_EQ(v.state, kids_state_manager_c::state_replicating);
  EXPECT_TRUE(v.files.empty());
  EXPECT_EQ(files_of(2).size(), 1u) << "g waits for kid 2's next periodic cycle";
}

// Both kids stop while the cycle waits for its bookmark: it sends nothing,
// and the next cycle waits for a bookmark of its own before it sends what
// both periods changed.
TEST_F(cycle_fixture, ACycleWhoseKidsAllStoppedLeavesNoBookmarkForTheNext) {
  host_.write("f", 0, 10);
  host_.after_bookmark = [&] {
    for (uint64_t k : {2, 3}) scheduled->kids().set_kid_state(k, kids_state_manager_c::state_stopped);
  };
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  cycle_ends(1);
  EXPECT_EQ(host_.sent_count(), 0u);
  EXPECT_FALSE(host_.consolidator_.is_bookmark_reached()) << "the next cycle would not wait for its own";
  for (uint64_t k : {2, 3}) scheduled->kids().set_kid_state(k, kids_state_manager_c::state_replicating);
  host_.write("g", 0, 10);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.sent_count() == 2; }));
  EXPECT_EQ(host_.sends(), (std::vector<std::string>{"2,3@4", "2,3@4"})) << "f and g after the second bookmark";
  host_.acknowledge_all();
  cycle_ends(2);
}

// An after-sync cycle with no kid to serve spends its schedule all the same:
// one left behind would count against the next kid's wake-up.
TEST_F(cycle_fixture, SkippedAfterSyncCyclesLeaveNoScheduleBehind) {
  VSS_dispatcher_c& d = scheduled->dispatcher();
  for (int i = 0; i < 2; ++i) {
    host_.clock_.await_idle();
    const uint64_t waits = host_.clock_.waits();
    ASSERT_TRUE(d.wake_up(VSS_dispatcher_c::kind_after_sync, true));
    // The runner waits again once the cycle has ended.
    ASSERT_TRUE(ha_test::wait_for([&] { return host_.clock_.waits() > waits; })) << i;
  }
  EXPECT_EQ(host_.bookmarks, 0) << "both were skipped";
  EXPECT_TRUE(d.wake_up(VSS_dispatcher_c::kind_after_sync, false)) << "a kid's end after the delay";
  EXPECT_EQ(d.scheduler_count(), 3u);
}

TEST_F(cycle_fixture, DestructionEndsACycleWaitingForTheBookmark) {
  host_.deliver_bookmarks = false;
  host_.write("f", 0, 10);
  scheduled->wake_up(VSS_dispatcher_c::kind_periodic, true);
  ASSERT_TRUE(ha_test::wait_for([&] { return host_.noted("IR03122 Nightly") && copies() == 1; }));
  scheduled.reset();
  EXPECT_TRUE(host_.noted("IR03123 Nightly"));
  EXPECT_EQ(copies(), 0u) << "released on the way out";
  EXPECT_EQ(host_.sent_count(), 0u);
}

}  // namespace

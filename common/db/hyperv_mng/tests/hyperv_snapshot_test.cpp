// A Hyper-V scenario's bookmark through the VSS stand-in and its stand-in of
// the maker's provider: the journal's user event added while the provider
// holds the snapshot, and the provider answered on every road.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_root_fixture.h"
#include "hyperv_mng/hyperv_snapshot.h"
#include "named_event/named_event.h"
#include "named_event/vss_bookmark_provider.h"
#include "platform/clock.h"
#include "platform/host_root.h"

namespace {

const char* const marked_vm = "5E3C8A44-1B2D-4C6E-9F70-A1B2C3D4E5F6";

class hyperv_snapshot_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    plat::make_dirs(_root + "/vss");
    plat::make_dirs(_root + "/drives/C/VMs");
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nVolume{0c0c0c0c-0000-0000-0000-00000000000c} = drives/C\n";
    std::ofstream(_root + "/vss/settings.cfg") << "bookmark_provider = {564f2dcc-1817-4292-b4fc-0988b29fc840}\n";
    std::ofstream(_root + "/vss/writers.cfg")
        << "writer\tname=Microsoft Hyper-V VSS Writer\tclass={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}"
           "\tinstance={11111111-2222-3333-4444-555555555555}\ncomponent\tname="
        << marked_vm << "\tfile=C:\\VMs\\a.vhdx\n";
    std::ofstream(_root + "/drives/C/VMs/a.vhdx") << "disk";
    std::ofstream(_root + "/vss/calls.log");
    plat::register_vss_bookmark_provider(60000);
  }
  void TearDown() override {
    plat::unregister_vss_bookmark_provider();
    host_root_fixture::TearDown();
  }
  std::string calls() const {
    std::ifstream in(_root + "/vss/calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  struct event_s {
    uint32_t scenario;
    int32_t kind;
    std::string text;
  };
  std::vector<event_s> _events;
  hyperv_snapshot_c::add_user_event_fn recorder(bool answer = true) {
    return [this, answer](uint32_t s, int32_t k, const char* t) {
      _events.push_back({s, k, t});
      return answer;
    };
  }
};

}  // namespace

TEST_F(hyperv_snapshot_test, the_bookmark_while_the_provider_holds_the_snapshot) {
  hyperv_snapshot_c mark(marked_vm, 7, 2, "before upgrade", recorder());
  EXPECT_TRUE(mark.write_journal_bookmark()) << calls();
  ASSERT_EQ(_events.size(), 1u);
  EXPECT_EQ(_events[0].scenario, 7u);
  EXPECT_EQ(_events[0].kind, 0);
  EXPECT_EQ(_events[0].text, "before upgrade");
  // The provider was answered: the backup went on to its end.
  EXPECT_NE(calls().find("BackupComplete"), std::string::npos) << calls();

  // A scenario the monitor does not hold, or no monitor: false, the provider answered all the same.
  for (bool monitor : {true, false}) {
    SCOPED_TRACE(monitor);
    std::ofstream(_root + "/vss/calls.log", std::ios::trunc);
    hyperv_snapshot_c refused(marked_vm, 7, 2, "x", monitor ? recorder(false) : hyperv_snapshot_c::add_user_event_fn());
    EXPECT_FALSE(refused.write_journal_bookmark());
    const std::string log = calls();
    EXPECT_NE(log.find("BackupComplete"), std::string::npos) << log;
  }
}

// A backup that fails before the provider signals: false at once, no bookmark.
TEST_F(hyperv_snapshot_test, a_backup_that_fails_before_the_provider) {
  std::ofstream(_root + "/vss/writers.cfg", std::ios::trunc) << "";
  hyperv_snapshot_c mark(marked_vm, 7, 2, "x", recorder());
  EXPECT_FALSE(mark.write_journal_bookmark());
  EXPECT_TRUE(_events.empty());
}

// Two scenarios at once: the second's bookmark comes after the first's is done.
TEST_F(hyperv_snapshot_test, one_bookmark_at_a_time) {
  std::promise<void> first_in, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_done{false}, second_after_first{false};
  std::thread first([&] {
    hyperv_snapshot_c a(marked_vm, 1, 2, "a", [&](uint32_t, int32_t, const char*) {
      first_in.set_value();
      released.wait();
      first_done = true;
      return true;
    });
    EXPECT_TRUE(a.write_journal_bookmark());
  });
  first_in.get_future().wait();
  std::thread second([&] {
    hyperv_snapshot_c b(marked_vm, 2, 2, "b", [&](uint32_t, int32_t, const char*) {
      second_after_first = first_done.load();
      return true;
    });
    EXPECT_TRUE(b.write_journal_bookmark());
  });
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(second_after_first);
}

// A provider that never signals while it holds the commit (longer than the
// waits): on the test clock the waiter gives up only once its 24 waits of
// 5000 ms have passed, answers "_DONE" all the same, and the bookmark is not
// written. (The clock is moved a wait at a time until "_DONE" is set: a move
// the waiter had not yet re-armed for only adds moves, never takes one away,
// so the count holds however slow the machine.)
TEST_F(hyperv_snapshot_test, a_silent_provider_is_waited_for_24_times) {
  std::ofstream(_root + "/vss/settings.cfg", std::ios::app) << "bookmark_provider_silent_ms = 10000000\n";
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  bool written = true;
  std::thread run([&] {
    hyperv_snapshot_c mark(marked_vm, 7, 2, "x", recorder());
    written = mark.write_journal_bookmark();
  });
  // The waiter on the provider's event and the provider holding the commit.
  ASSERT_TRUE(clock.await_waiting(2)) << calls();
  std::string done_name;
  for (const auto& e : std::filesystem::directory_iterator(_root + "/named_events"))
    if (const std::string n = e.path().filename().string(); n.size() > 5 && n.substr(n.size() - 5) == "_DONE")
      done_name = "Global\\" + n;
  plat::named_event_c done;
  ASSERT_TRUE(done.open_existing(done_name)) << done_name;
  const int64_t start = clock.mono_ms();
  int moves = 0;
  while (!done.is_set() && moves < 200) {
    clock.advance(hyperv_snapshot_c::provider_wait_ms);
    ++moves;
    // A look, not a wait: a wait would take the auto-reset event from the provider.
    for (int look = 0; look < 20 && !done.is_set(); ++look) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(done.is_set());
  EXPECT_GE(moves, hyperv_snapshot_c::provider_waits);
  EXPECT_GE(clock.mono_ms() - start, int64_t(hyperv_snapshot_c::provider_waits) * hyperv_snapshot_c::provider_wait_ms);
  EXPECT_TRUE(_events.empty());
  // The provider lets the backup go on once its hold is over.
  clock.advance(10000000);
  run.join();
  EXPECT_FALSE(written);
  EXPECT_TRUE(_events.empty());
  const std::string log = calls();
  EXPECT_NE(log.find("BookmarkDoneWhileSilent"), std::string::npos) << log;
}

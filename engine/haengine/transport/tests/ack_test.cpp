#include "transport/ack.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "trace_capture.h"
#include "serial_text.h"
#include "wait_for.h"
#include "transport/zknet_clock.h"
#include "transport/zknet_status.h"
#include "utl/config.h"
#include "utl/serial_data.h"

namespace {

// A clock that moves on by a step at every look; its waits end at once, so
// that a waiter looks again.
class stepping_clock_c : public plat::test_clock_c {
 public:
  stepping_clock_c(int64_t start_ms, int64_t step_ms) : test_clock_c(1'800'000'000'000, start_ms), _step(step_ms) {}
  int64_t mono_ms() override {
    const int64_t now = test_clock_c::mono_ms();
    advance(_step);
    return now;
  }
  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t) override { return false; }

 private:
  const int64_t _step;
};

// A step of this process's wall clock, as a time service or an administrator
// makes one; 0 leaves the clock alone. Calls that read the wall clock after a
// step are counted.
std::atomic<int64_t> g_wall_step_s{0};
std::atomic<int> g_wall_reads_after_step{0};

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec* ts) {
  int rc = static_cast<int>(syscall(SYS_clock_gettime, id, ts));
  int64_t step = g_wall_step_s.load();
  if (rc == 0 && step != 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += step;
    ++g_wall_reads_after_step;
  }
  return rc;
}

namespace {

// The entries' time stands still unless a test moves it (set_seconds).
class ZknetAcks : public ::testing::Test {
 protected:
  void set_seconds(int64_t s) { clock.advance(s * 1000 - clock.mono_ms()); }
  plat::test_clock_c clock{1'800'000'000'000, 0};
  plat::clock_scope_c installed{clock};
};

}  // namespace

TEST_F(ZknetAcks, WaitForAnUnknownIdIsALostAck) {
  zknet_ack_processor_c acks;
  int32_t result = -1;
  EXPECT_EQ(zknet_lost_ack, acks._wait_for_ack(0x55, 60, result, nullptr));
  EXPECT_EQ(-1, result);
}

TEST_F(ZknetAcks, EarlyReplyIsFoundAtTheFirstLook) {
  set_seconds(1000);
  zknet_ack_processor_c acks;
  acks._add_ack(7);
  base_serial_data_c reply("answer", 6);
  EXPECT_TRUE(acks._check_recieved_ack(7, 0, &reply));
  base_serial_data_c got;
  int32_t result = -1;
  EXPECT_EQ(zknet_ok, acks._wait_for_ack(7, 60, result, &got));
  EXPECT_EQ(0, result);
  EXPECT_EQ("answer", text_of(got));
  // Taken once only.
  EXPECT_EQ(zknet_lost_ack, acks._wait_for_ack(7, 60, result, &got));
}

TEST_F(ZknetAcks, WaitEndsWhenItsSecondsHavePassed) {
  for (int64_t timeout : {60, 120}) {
    stepping_clock_c stepping(5'000'000, 25'000);
    plat::clock_scope_c on(stepping);
    zknet_ack_processor_c acks;
    acks._add_ack(1);  // entry time: 5000 s
    int32_t result = -1;
    EXPECT_EQ(zknet_timeout, acks._wait_for_ack(1, timeout, result, nullptr));
    // The last look that ended the wait saw at least the time-out passed, the
    // one before it less.
    int64_t looks = (stepping.test_clock_c::mono_ms() - 5'000'000) / 25'000 - 1;
    EXPECT_EQ((timeout + 24) / 25, looks) << timeout;
    EXPECT_EQ(zknet_lost_ack, acks._wait_for_ack(1, timeout, result, nullptr));
  }
}

TEST_F(ZknetAcks, WaitNeverEndsBeforeItsSecondsWhereverTheEntryStarts) {
  // An entry made just before a second turns must still wait its full time.
  struct row_s {
    int64_t start_ms;  // the entry's time
    int64_t timeout_s;
    int64_t step_ms;  // the clock moves on by this much at every look
    int64_t looks;    // looks until the wait gives up
  } rows[] = {
      {10'999, 1, 100, 11},  // past 1.0 s at the 11th look, not at the 1st
      {10'000, 1, 100, 11},
      {10'000, 1, 1'000, 2},  // exactly 1000 ms may be 999.x ms of real time
      {10'999, 1, 999, 2},    // 0.999 s is not yet 1 s
      {10'500, 2, 250, 9},
      {59'999, 3, 700, 5},
      {5'000'000, 60, 25'000, 3},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::to_string(r.start_ms) + " ms, " + std::to_string(r.timeout_s) + " s");
    stepping_clock_c stepping(r.start_ms, r.step_ms);
    plat::clock_scope_c on(stepping);
    zknet_ack_processor_c acks;
    acks._add_ack(1);
    int32_t result = -1;
    EXPECT_EQ(zknet_timeout, acks._wait_for_ack(1, r.timeout_s, result, nullptr));
    int64_t looks = (stepping.test_clock_c::mono_ms() - r.start_ms) / r.step_ms - 1;
    EXPECT_EQ(r.looks, looks);
  }
}

TEST_F(ZknetAcks, ZeroTimeoutEndsAtTheFirstLookUnlessAnswered) {
  set_seconds(10);
  zknet_ack_processor_c acks;
  acks._add_ack(1);
  acks._add_ack(2);
  acks._check_recieved_ack(2, 0, nullptr);
  int32_t result = -1;
  EXPECT_EQ(zknet_timeout, acks._wait_for_ack(1, 0, result, nullptr));
  EXPECT_EQ(zknet_ok, acks._wait_for_ack(2, 0, result, nullptr));
}

TEST_F(ZknetAcks, CheckFileAckWithoutWaiting) {
  set_seconds(10);
  zknet_ack_processor_c acks;
  acks._add_ack(0xABC);
  int32_t result = -1;
  EXPECT_EQ(1, acks._check_file_ack(0xABC, result));
  EXPECT_EQ(-1, result);
  acks._check_recieved_ack(0xABC, zknet_file_sending_aborted, nullptr);
  EXPECT_EQ(zknet_ok, acks._check_file_ack(0xABC, result));
  EXPECT_EQ(zknet_file_sending_aborted, result);
  EXPECT_EQ(zknet_lost_ack, acks._check_file_ack(0xABC, result));
}

// A watcher hears of every change a waiter would wake for, and of none once
// it is taken off.
TEST_F(ZknetAcks, AWatcherIsToldOfEveryChangeUntilItIsTakenOff) {
  struct counting_c : zknet_ack_watcher_i {
    void on_acks_changed() override { ++told; }
    int told = 0;
  } watcher;
  set_seconds(10);
  zknet_ack_processor_c acks;
  acks.watch(&watcher);
  acks.watch(&watcher);  // once only
  acks._add_ack(1);
  acks._add_ack(2);
  EXPECT_EQ(watcher.told, 0);
  acks._check_recieved_ack(1, 0, nullptr);
  EXPECT_EQ(watcher.told, 1);
  acks._check_recieved_ack(77, 0, nullptr);  // nobody waits for it
  EXPECT_EQ(watcher.told, 1);
  acks._drop_socket_bound();
  EXPECT_EQ(watcher.told, 2);
  acks.unwatch(&watcher);
  acks._add_ack(3);
  acks._check_recieved_ack(3, 0, nullptr);
  acks._set_ack_event();
  EXPECT_EQ(watcher.told, 2);
}

TEST_F(ZknetAcks, ErrorAcknowledgementGivesItsCodeAsResult) {
  set_seconds(10);
  zknet_ack_processor_c acks;
  acks._add_ack(9);
  acks._check_recieved_ack(9, 21, nullptr);
  int32_t result = 0;
  EXPECT_EQ(zknet_ok, acks._wait_for_ack(9, 300, result, nullptr));
  EXPECT_EQ(21, result);
}

TEST_F(ZknetAcks, FileTimeoutCountsFromTheAdjustedTime) {
  set_seconds(0);
  zknet_ack_processor_c acks;
  acks._add_ack(1);
  acks._add_ack(2);
  set_seconds(1000);  // the last frames have gone out
  acks._adjust_ack_time(1);
  acks._adjust_ack_time(2);

  // 1: answered 299 s later, while its sender waits.
  set_seconds(1299);
  std::atomic<int32_t> rc{-1};
  int32_t result = -1;
  std::thread waiter([&] { rc = acks._wait_for_ack(1, 300, result, nullptr); });
  acks._check_recieved_ack(1, 0, nullptr);
  waiter.join();
  EXPECT_EQ(zknet_ok, rc.load());

  // 2: 301 s later the waiter has given up; the late answer is only traced.
  set_seconds(1301);
  EXPECT_EQ(zknet_timeout, acks._wait_for_ack(2, 300, result, nullptr));
  std::string trace = captured_trace_all_levels([&] {
    EXPECT_TRUE(acks._check_recieved_ack(2, 0, nullptr));
    base_serial_data_c reply("xy", 2);
    EXPECT_FALSE(acks._check_recieved_ack(2, 0, &reply));
  });
  EXPECT_NE(std::string::npos, trace.find("unexpected ack pack_id=2, reply_len=-2, rec_error="));
  EXPECT_NE(std::string::npos, trace.find("unexpected ack pack_id=2, reply_len=2, rec_error="));
}

TEST_F(ZknetAcks, AnsweredEntryKeepsItsTime) {
  set_seconds(0);
  zknet_ack_processor_c acks;
  acks._add_ack(4);
  acks._check_recieved_ack(4, 0, nullptr);
  set_seconds(5000);
  acks._adjust_ack_time(4);
  int32_t result = -1;
  EXPECT_EQ(zknet_ok, acks._wait_for_ack(4, 300, result, nullptr));
}

TEST_F(ZknetAcks, RemovedEntryIsLost) {
  zknet_ack_processor_c acks;
  acks._add_ack(3);
  acks._add_ack(4);
  acks._remove_ack(3);
  acks._remove_ack(99);
  int32_t result = -1;
  EXPECT_EQ(zknet_lost_ack, acks._check_file_ack(3, result));
  EXPECT_EQ(1, acks._check_file_ack(4, result));
}

// Ids are random: two entries may share one. The older is found first, the
// younger once the older has gone, by whichever way it goes; among thousands
// unclaimed, each answer still reaches its own entry.
TEST_F(ZknetAcks, EntriesSharingAnIdAreFoundOldestFirst) {
  zknet_ack_processor_c acks;
  int32_t result = -1;
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    acks._add_ack(5, way == 2);
    acks._add_ack(5, way != 2);
    acks._check_recieved_ack(5, 11, nullptr);
    if (way == 0) EXPECT_EQ(zknet_ok, acks._check_file_ack(5, result));
    if (way == 1) acks._remove_ack(5);
    if (way == 2) acks._drop_socket_bound();  // the younger, bound to the socket
    EXPECT_EQ(way == 2 ? zknet_ok : 1, acks._check_file_ack(5, result));
    if (way != 2) acks._remove_ack(5);
    EXPECT_EQ(zknet_lost_ack, acks._check_file_ack(5, result));
  }
  for (uint32_t id = 1; id <= 5000; ++id) acks._add_ack(id);
  for (int32_t id = 5000; id >= 1; id -= 7) EXPECT_TRUE(acks._check_recieved_ack(uint32_t(id), id, nullptr));
  for (uint32_t id = 1; id <= 5000; ++id) {
    result = -1;
    EXPECT_EQ((5000 - id) % 7 == 0 ? zknet_ok : 1, acks._check_file_ack(id, result)) << id;
    if ((5000 - id) % 7 == 0) EXPECT_EQ(int32_t(id), result);
  }
  EXPECT_EQ(5000u - 715u, acks.num());
}

TEST_F(ZknetAcks, DisconnectWakesEveryWaiter) {
  set_seconds(100);
  zknet_ack_processor_c acks;
  std::vector<std::thread> waiters;
  std::atomic<int32_t> rcs[3] = {-1, -1, -1};
  for (uint32_t i = 0; i < 3; ++i) acks._add_ack(i + 1);
  for (uint32_t i = 0; i < 3; ++i)
    waiters.emplace_back([&, i] {
      int32_t result = 0;
      rcs[i] = acks._wait_for_ack(i + 1, 60, result, nullptr);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  acks._set_ack_event();
  for (auto& t : waiters) t.join();
  for (auto& rc : rcs) EXPECT_EQ(zknet_lost_ack, rc.load());
  EXPECT_EQ(0u, acks.num());
}

// The end of a socket drops the entries bound to it; an entry kept across
// sockets then gets its answer from the next one, or ends at its time-out or
// at a disconnect, never at once for lack of an entry.
TEST_F(ZknetAcks, SocketEndDropsOnlyTheEntriesBoundToIt) {
  enum class then_t { answered, time_passes, disconnected };
  struct row_s {
    bool kept;
    then_t then;
    int32_t status;
  } rows[] = {
      {true, then_t::answered, zknet_ok},          {true, then_t::time_passes, zknet_timeout},
      {true, then_t::disconnected, zknet_lost_ack}, {false, then_t::answered, zknet_lost_ack},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(testing::Message() << r.kept << " " << static_cast<int>(r.then));
    set_seconds(1000);
    zknet_ack_processor_c acks;
    acks._add_ack(1, r.kept);
    acks._add_ack(2);
    acks._drop_socket_bound();
    int32_t result = -1;
    EXPECT_EQ(zknet_lost_ack, acks._wait_for_ack(2, 60, result, nullptr));
    if (r.then == then_t::answered) acks._check_recieved_ack(1, 0, nullptr);
    if (r.then == then_t::time_passes) set_seconds(1061);
    if (r.then == then_t::disconnected) acks._set_ack_event();
    EXPECT_EQ(r.status, acks._wait_for_ack(1, 60, result, nullptr));
  }
}

TEST_F(ZknetAcks, AnswersReachTheirOwnWaiters) {
  set_seconds(100);
  zknet_ack_processor_c acks;
  std::vector<std::thread> waiters;
  std::atomic<int32_t> results[4] = {-1, -1, -1, -1};
  for (uint32_t i = 0; i < 4; ++i) acks._add_ack(i + 10);
  for (uint32_t i = 0; i < 4; ++i)
    waiters.emplace_back([&, i] {
      int32_t result = -1;
      if (acks._wait_for_ack(i + 10, 60, result, nullptr) == zknet_ok) results[i] = result;
    });
  for (uint32_t i = 4; i-- > 0;) acks._check_recieved_ack(i + 10, static_cast<int32_t>(i) + 40, nullptr);
  for (auto& t : waiters) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(40 + i, results[i].load());
}

namespace {

// Whether the thread of the process is asleep (in a wait).
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace

// An answer wakes the waiter whose answer it is however many others wait:
// one auto-reset event per connection woke one waiter only, and the one the
// answer was for slept on until its next look (the seconds of its time-out,
// taken as milliseconds: here more than a minute).
TEST_F(ZknetAcks, AnAnswerWakesItsOwnWaiterAmongManyWaiting) {
  set_seconds(100);
  zknet_ack_processor_c acks;
  constexpr uint32_t waiting = 9;  // the last one gets its answer
  constexpr int64_t long_wait_s = 100000;
  std::atomic<pid_t> tids[waiting] = {};
  std::atomic<int32_t> rcs[waiting];
  for (auto& rc : rcs) rc = -1;
  for (uint32_t i = 0; i < waiting; ++i) acks._add_ack(i + 1);
  std::vector<std::thread> waiters;
  for (uint32_t i = 0; i < waiting; ++i)
    waiters.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      int32_t result = -1;
      rcs[i] = acks._wait_for_ack(i + 1, long_wait_s, result, nullptr);
    });
  ASSERT_TRUE(ha_test::wait_for([&] {
    for (auto& t : tids)
      if (t.load() == 0 || !sleeping(t.load())) return false;
    return true;
  }));
  acks._check_recieved_ack(waiting, 0, nullptr);
  EXPECT_TRUE(ha_test::wait_for([&] { return rcs[waiting - 1].load() == zknet_ok; }));
  // The others wait on, until the connection drops every entry.
  for (uint32_t i = 0; i + 1 < waiting; ++i) EXPECT_EQ(rcs[i].load(), -1) << i;
  acks._set_ack_event();
  for (auto& t : waiters) t.join();
  for (uint32_t i = 0; i + 1 < waiting; ++i) EXPECT_EQ(rcs[i].load(), zknet_lost_ack) << i;
}

TEST(ZknetAcksOnTheSystemClock, SettingsAreReadOnceAndZeroIsReadAgain) {
  zknet_ack_processor_c::forget_settings();
  {
    zknet_ack_processor_c acks;
    EXPECT_EQ(300u, zknet_ack_processor_c::file_ack_timeout());
    EXPECT_EQ(60u, zknet_ack_processor_c::command_timeout());
  }
  zknet_ack_processor_c::forget_settings();
  {
    cfg_file_c cfg;
    cfg.add_value("fileacktimeout", "2K");
    cfg.add_value("CommandTimeout", "none");
    zknet_ack_processor_c acks;
    EXPECT_EQ(2048u, zknet_ack_processor_c::file_ack_timeout());
    EXPECT_EQ(0u, zknet_ack_processor_c::command_timeout());
  }
  {
    cfg_file_c cfg;
    cfg.add_value("FileAckTimeout", 5);
    cfg.add_value("CommandTimeout", 90);
    zknet_ack_processor_c acks;
    EXPECT_EQ(2048u, zknet_ack_processor_c::file_ack_timeout());  // kept
    EXPECT_EQ(90u, zknet_ack_processor_c::command_timeout());      // 0 was read again
  }
  zknet_ack_processor_c::forget_settings();
  zknet_ack_processor_c restore;
}

// Time-outs run on the monotonic clock: a wall clock that jumps ahead by
// hours neither moves the transport's clock nor ends a waiting sender.
TEST(ZknetAcksOnTheSystemClock, WallClockStepsDoNotEndWaits) {
  int64_t before = zknet_clock_n::now_ms();
  zknet_ack_processor_c acks;  // the system's clock
  acks._add_ack(7);
  g_wall_step_s = 3 * 3600;
  EXPECT_LT(zknet_clock_n::now_ms() - before, 3600 * 1000);
  g_wall_reads_after_step = 0;
  std::atomic<bool> done{false};
  // The answer comes once the waiter has looked at the stepped wall clock, or
  // a little later when it never does.
  std::thread answer([&] {
    for (int i = 0; i < 100 && g_wall_reads_after_step.load() == 0 && !done.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    acks._check_recieved_ack(7, 0, nullptr);
  });
  int32_t result = -1;
  int32_t rc = acks._wait_for_ack(7, 60, result, nullptr);
  done = true;
  answer.join();
  g_wall_step_s = 0;
  EXPECT_EQ(rc, zknet_ok);
  EXPECT_EQ(result, 0);
}

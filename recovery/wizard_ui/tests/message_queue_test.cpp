// The window thread's queue: sends from workers answered inside a modal
// loop, timers on the test clock, handles that outlive their windows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.h"
#include "wizard_ui/control_model.h"
#include "wizard_ui/message_queue.h"

namespace {

using ui::message_queue_c;
using ui::message_s;

// Drives message_queue_c through windows whose handlers are lambdas that record what reaches them.
// Posted messages and timers are delivered while the test's thread is in pump or run_modal, and
// send brings back the handler's return value. The timer tests install a test clock before they
// make the queue, so due times depend on advance and not on real time. The last test checks the
// control model alone, without a queue.
TEST(MessageQueue, BlockingSendFromAWorkerIsAnsweredWhileAModalLoopRuns) {
  message_queue_c q;
  bool ended = false;
  int handled = 0;
  const ui::window_t w = q.create_window([&](const message_s& m) -> int64_t {
    if (m.msg == 1124) {
      ++handled;
      return int64_t(m.wparam) * 2;
    }
    if (m.msg == 1125) ended = true;
    return 0;
  });
  // Atomic because the worker writes it; ended and handled are changed by the handler, on the
  // thread inside run_modal.
  std::atomic<int64_t> answer{-1};
  std::thread worker([&] {
    answer = q.send(w, 1124, 21);
    // Posted only after send has returned, so the loop cannot end before the answer, 21 * 2 = 42,
    // is out.
    q.post(w, 1125);
  });
  q.run_modal([&] { return ended; });
  worker.join();
  EXPECT_EQ(answer.load(), 42);
  EXPECT_EQ(handled, 1);
}

TEST(MessageQueue, TimersFireInOrderOnTheTestClock) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  message_queue_c q;
  std::vector<uint64_t> fired;
  const ui::window_t w = q.create_window([&](const message_s& m) -> int64_t {
    if (m.msg == ui::WM_TIMER) fired.push_back(m.wparam);
    return 0;
  });
  ASSERT_TRUE(q.set_timer(w, 1, 300));
  ASSERT_TRUE(q.set_timer(w, 2, 200));
  EXPECT_EQ(q.pump(), 0u);
  clock.advance(199);
  EXPECT_EQ(q.pump(), 0u);
  // 199 + 1 = 200: timer 2 is due exactly at its interval, timer 1 not before 300.
  clock.advance(1);
  q.pump();
  EXPECT_EQ(fired, (std::vector<uint64_t>{2}));
  clock.advance(100);  // 300: the first, then 400, 600 ...
  q.pump();
  clock.advance(100);
  q.pump();
  EXPECT_EQ(fired, (std::vector<uint64_t>{2, 1, 2}));
  EXPECT_TRUE(q.kill_timer(w, 2));
  // From 400 to 700: timer 1 is due at 600, and so would timer 2 be had it not been killed.
  clock.advance(300);
  q.pump();
  EXPECT_EQ(fired, (std::vector<uint64_t>{2, 1, 2, 1}));
}

TEST(MessageQueue, AModalLoopWakesForATimerWhenTheTestClockMoves) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  message_queue_c q;
  std::atomic<int> ticks{0};
  const ui::window_t w = q.create_window([&](const message_s& m) -> int64_t {
    if (m.msg == ui::WM_TIMER) ++ticks;
    return 0;
  });
  q.set_timer(w, 9, 250);
  std::thread mover([&] {
    // Time moves only once the loop waits on the clock, so this tests the wake-up and not a timer
    // already due on entry.
    ASSERT_TRUE(clock.await_waiting(1));
    clock.advance(250);
  });
  q.run_modal([&] { return ticks.load() > 0; });
  mover.join();
  EXPECT_EQ(ticks.load(), 1);
}

TEST(MessageQueue, AMessageToADestroyedWindowIsDroppedNotGivenToItsSlotsNextWindow) {
  message_queue_c q;
  int old_got = 0, new_got = 0;
  const ui::window_t old_w = q.create_window([&](const message_s&) -> int64_t { return ++old_got; });
  // Still queued when its window goes; the pump below must drop it.
  q.post(old_w, 2000);
  q.destroy_window(old_w);
  const ui::window_t new_w = q.create_window([&](const message_s&) -> int64_t { return ++new_got; });
  EXPECT_NE(new_w, old_w);
  EXPECT_EQ(new_w & 0xFFFFFFFF, old_w & 0xFFFFFFFF);  // the same slot
  EXPECT_FALSE(q.post(old_w, 2001));
  // Starts as true, so the false below must have been written by send.
  bool handled = true;
  EXPECT_EQ(q.send(old_w, 2002, 0, 0, &handled), 0);
  EXPECT_FALSE(handled);
  q.pump();
  EXPECT_EQ(old_got, 0);
  EXPECT_EQ(new_got, 0);
  EXPECT_EQ(q.send(new_w, 2004, 0, 0, &handled), 1);
  EXPECT_TRUE(handled);
  new_got = 0;
  EXPECT_TRUE(q.post(new_w, 2003));
  q.pump();
  EXPECT_EQ(new_got, 1);
}

TEST(ControlModel, SelectionsAndTextsByControlId) {
  ui::control_model_c m;
  m.add(1001, ui::control_kind_e::list);
  m.add(20075, ui::control_kind_e::edit, u"a");
  EXPECT_EQ(&m.add(20075, ui::control_kind_e::button), m.find(20075));  // kept, not doubled
  EXPECT_EQ(m.controls().size(), 2u);
  EXPECT_TRUE(m.set_items(1001, {u"x", u"y", u"z"}));
  EXPECT_TRUE(m.select(1001, 2));
  EXPECT_FALSE(m.select(1001, 3));
  EXPECT_EQ(m.selection(1001), 2);
  // Index 2 has no item in a list of one, so the selection falls back to -1.
  m.set_items(1001, {u"x"});
  EXPECT_EQ(m.selection(1001), -1);  // the item went
  EXPECT_FALSE(m.set_text(42, u"none"));
  // The second add of 20075 changed nothing, its text included.
  EXPECT_EQ(m.text(20075), u"a");
}

}  // namespace

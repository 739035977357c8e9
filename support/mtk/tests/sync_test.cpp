#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "mtk/rwlock.h"
#include "mtk/sync.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

TEST(CritSection, OwnerTrackingCountsReentries) {
  mtk_crit_section_c cs(true);
  for (int i = 0; i < 3; ++i) cs.enter();
  EXPECT_EQ(cs.owner_thread_id(), plat::current_thread_id());
  EXPECT_EQ(cs.depth(), 3);
  // Another thread cannot get in while we hold it at any depth.
  std::atomic<bool> got{false};
  std::thread t([&] { cs.enter(); got = true; cs.leave(); });
  for (int i = 0; i < 3; ++i) {
    plat::sleep_ms(20);
    EXPECT_FALSE(got.load());
    cs.leave();
  }
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(cs.owner_thread_id(), 0u);
  EXPECT_EQ(cs.depth(), 0);
}

TEST(CritSection, ScopedLockOnNullHoldsNothing) {
  mtk_lock_c none(nullptr);
  EXPECT_FALSE(static_cast<bool>(none));
  mtk_crit_section_c cs;
  {
    mtk_lock_c l(&cs);
    EXPECT_TRUE(static_cast<bool>(l));
  }
  // Released: another thread can take it.
  std::thread([&] { mtk_lock_c l(&cs); }).join();
}

// try_enter never waits: it fails while another thread holds the section,
// re-enters for the owner and counts like enter.
TEST(CritSection, TryEnterFailsOnlyWhileAnotherThreadHolds) {
  for (bool tracking : {false, true}) {
    SCOPED_TRACE(tracking ? "owner tracking" : "plain");
    mtk_crit_section_c cs(tracking);
    ASSERT_TRUE(cs.try_enter());
    ASSERT_TRUE(cs.try_enter());
    if (tracking) {
      EXPECT_EQ(cs.depth(), 2);
    }
    bool other = true;
    std::thread([&] { other = cs.try_enter(); }).join();
    EXPECT_FALSE(other);
    cs.leave();
    cs.leave();
    std::thread([&] {
      other = cs.try_enter();
      if (other) cs.leave();
    }).join();
    EXPECT_TRUE(other);
    if (tracking) {
      EXPECT_EQ(cs.depth(), 0);
    }
  }
}

// A copy would leave the section a second time.
static_assert(!std::is_copy_constructible_v<mtk_lock_c>);
static_assert(!std::is_copy_assignable_v<mtk_lock_c>);
static_assert(!std::is_move_constructible_v<mtk_lock_c>);

TEST(CritSection, EachScopedLockLeavesItsSectionOnce) {
  mtk_crit_section_c cs(true);
  std::atomic<bool> got{false};
  std::thread t;
  {
    mtk_lock_c outer(&cs);
    {
      mtk_lock_c inner(&cs);
      EXPECT_EQ(cs.depth(), 2);
    }
    EXPECT_EQ(cs.depth(), 1);
    EXPECT_EQ(cs.owner_thread_id(), plat::current_thread_id());
    // Still held by the outer scope: another thread waits.
    t = std::thread([&] { mtk_lock_c l(&cs); got = true; });
    plat::sleep_ms(20);
    EXPECT_FALSE(got.load());
  }
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(cs.depth(), 0);
  EXPECT_EQ(cs.owner_thread_id(), 0u);
}

TEST(RefCounter, Operations) {
  mtk_ref_counter_c c;
  EXPECT_EQ(c.get_counter(), 0);
  c = 5;
  EXPECT_TRUE(c == 5);
  EXPECT_EQ(++c, 6);
  EXPECT_EQ(--c, 5);
  EXPECT_EQ(c.increase(10), 15);
  EXPECT_EQ(c.decrease(20), -5);
  std::vector<std::thread> ts;
  c = 0;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] { for (int k = 0; k < 1000; ++k) ++c; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.get_counter(), 8000);
}

TEST(Event, ManualResetAndWaitResults) {
  mtk_event_c e;
  EXPECT_FALSE(e.signaled());
  EXPECT_EQ(e.wait(10), mtk_event_timeout);
  e.set();
  EXPECT_TRUE(e.signaled());
  EXPECT_TRUE(e.signaled());  // signaled() keeps the state
  EXPECT_EQ(e.wait(0), mtk_event_signaled);
  EXPECT_EQ(e.wait(0), mtk_event_signaled);  // manual reset: still set
  EXPECT_EQ(e.wait(0, true), mtk_event_signaled);
  EXPECT_FALSE(e.signaled());
  EXPECT_EQ(e.wait(0), mtk_event_timeout);
  EXPECT_NE(static_cast<void*>(e), nullptr);
}

TEST(Event, WakesEveryWaiterAndInfiniteWaits) {
  mtk_event_c e;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] { if (e.wait(mtk_event_c::Infinite) == mtk_event_signaled) ++woke; });
  plat::sleep_ms(30);
  EXPECT_EQ(woke.load(), 0);
  e.set();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 4);
}

TEST(Event, OnlyLow32BitsOfTimeoutCount) {
  mtk_event_c e;
  // 2^32 + 5 ms waits 5 ms, not forever.
  EXPECT_EQ(e.wait((int64_t{1} << 32) + 5), mtk_event_timeout);
}

// A timed wait ends on the installed clock: a test clock moved past its
// deadline ends it (a 180 s time-out in no wall time), a set before ends it
// signalled, and a move short of the deadline leaves it waiting.
TEST(Event, TimedWaitsEndOnTheInstalledClock) {
  plat::test_clock_c clock;
  plat::clock_scope_c installed(clock);
  for (const bool set : {false, true}) {
    SCOPED_TRACE(set);
    mtk_event_c e;
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = e.wait(180'000); });
    ASSERT_TRUE(clock.await_waiting(1));
    clock.advance(179'999);
    ASSERT_TRUE(clock.await_waiting(1));
    EXPECT_EQ(result.load(), -1);
    if (set)
      e.set();
    else
      clock.advance(1);
    waiter.join();
    EXPECT_EQ(result.load(), set ? mtk_event_signaled : mtk_event_timeout);
  }
}

TEST(ThreadSyncEvent, LastUnuseDeletes) {
  auto* e = new thread_sync_event_c();  // one use
  e->use();
  EXPECT_EQ(e->use_count(), 2);
  e->unuse();
  EXPECT_EQ(e->use_count(), 1);
  e->unuse();  // deletes; the sanitizer catches a leak or double free
}

TEST(Semaphore, CountingRules) {
  mtk_semaphore_c s;
  EXPECT_EQ(s.wait(0), 0);  // idle: returns at once
  EXPECT_FALSE(s.begin(0));
  EXPECT_TRUE(s.begin(3));
  EXPECT_FALSE(s.begin(2));  // refused while counting
  EXPECT_FALSE(s.decrease_counter(5));
  EXPECT_EQ(s.current_counter(), 3u);
  EXPECT_EQ(s.wait(0), 1);  // time-out
  EXPECT_TRUE(s.increase_counter(2));
  EXPECT_EQ(s.current_counter(), 5u);
  EXPECT_TRUE(s.decrease_counter(mtk_semaphore_c::Decrease_Any));
  EXPECT_EQ(s.current_counter(), 0u);
  EXPECT_EQ(s.wait(0), 0);
  EXPECT_TRUE(s.decrease_counter(1));  // at 0: true, nothing changes
  EXPECT_FALSE(s.increase_counter(4));  // at 0: stays 0, and says so
  EXPECT_EQ(s.current_counter(), 0u);
}

TEST(Semaphore, WaitersReleasedWhenCountReachesZero) {
  mtk_semaphore_c s;
  ASSERT_TRUE(s.begin(4));
  std::atomic<int> done{0};
  std::thread waiter([&] { EXPECT_EQ(s.wait(mtk_semaphore_c::Infinite), 0); done = 1; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { EXPECT_TRUE(s.decrease_counter(1)); });
  for (auto& t : ts) t.join();
  plat::sleep_ms(30);
  EXPECT_EQ(done.load(), 0);  // one left
  EXPECT_TRUE(s.decrease_counter(1));
  waiter.join();
  EXPECT_EQ(done.load(), 1);
}

TEST(RwLock, ReadersShareWriterWaitsForAll) {
  single_writer_multi_reader_c l;
  std::atomic<bool> writer_in{false};
  mtk_event_c second_in, release_second;
  auto r1 = std::make_unique<multi_reader_lock_c>(l);
  std::thread reader2([&] {
    multi_reader_lock_c r(l);  // a second reader gets in beside the first
    second_in.set();
    release_second.wait(mtk_event_c::Infinite);
  });
  ASSERT_EQ(second_in.wait(10000), mtk_event_signaled);
  EXPECT_EQ(l.reader_count(), 2);
  std::thread writer([&] { single_writer_lock_c w(l); writer_in = true; });
  plat::sleep_ms(30);
  EXPECT_FALSE(writer_in.load());
  r1.reset();
  plat::sleep_ms(30);
  EXPECT_FALSE(writer_in.load());  // the second reader still holds it
  release_second.set();
  reader2.join();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_EQ(l.reader_count(), 0);
}

TEST(RwLock, WriterExcludesReadersAndIsReentrant) {
  single_writer_multi_reader_c l;
  std::atomic<bool> reader_in{false};
  std::thread reader;
  {
    single_writer_lock_c w(l);
    {
      single_writer_lock_c again(l);  // re-entrant writer
      multi_reader_lock_c own_read(l);  // the writer may read
      EXPECT_EQ(l.reader_count(), 1);
    }
    EXPECT_EQ(l.reader_count(), 0);
    reader = std::thread([&] { multi_reader_lock_c r(l); reader_in = true; });
    plat::sleep_ms(30);
    EXPECT_FALSE(reader_in.load());
  }
  reader.join();
  EXPECT_TRUE(reader_in.load());
}

// A release steps aside only for a thread that waits: blocked takers are
// counted, and a writer still gets in past a reader that takes the lock again
// at once, again and again.
TEST(RwLock, BlockedTakersAreCountedAndAWriterGetsPastARereadingReader) {
  single_writer_multi_reader_c l;
  EXPECT_EQ(l.waiting_count(), 0);
  {
    multi_reader_lock_c r(l);
    multi_reader_lock_c again(l);
    EXPECT_EQ(l.waiting_count(), 0);  // readers beside readers never wait
  }
  std::atomic<bool> writer_in{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) multi_reader_lock_c r(l);
  });
  std::thread writer([&] {
    single_writer_lock_c w(l);
    writer_in = true;
  });
  writer.join();  // never returns if the rereading reader starves the writer
  stop = true;
  reader.join();
  EXPECT_TRUE(writer_in.load());
  auto w = std::make_unique<single_writer_lock_c>(l);
  std::atomic<bool> reader_in{false};
  std::thread blocked([&] {
    multi_reader_lock_c r(l);
    reader_in = true;
  });
  for (int i = 0; i < 100000 && l.waiting_count() == 0; ++i) plat::sleep_ms(1);
  EXPECT_EQ(l.waiting_count(), 1);
  EXPECT_FALSE(reader_in.load());
  w.reset();
  blocked.join();
  EXPECT_TRUE(reader_in.load());
  EXPECT_EQ(l.waiting_count(), 0);
}

TEST(RwLock, StressKeepsInvariant) {
  single_writer_multi_reader_c l;
  int value_a = 0, value_b = 0;  // writers keep a == b
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        single_writer_lock_c w(l);
        ++value_a;
        ++value_b;
      }
    });
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        multi_reader_lock_c r(l);
        if (value_a != value_b) ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(value_a, 2000);
}

TEST(Condition, PendingSignalAndTimeout) {
  mtk_mutex_c m;
  mtk_condition_c c(m);
  m.lock();
  c.signal();  // given before the wait: stays pending
  EXPECT_EQ(c.wait(0), mtk_event_signaled);
  // We hold the mutex again: another thread cannot take it.
  std::atomic<bool> other{false};
  std::thread t([&] { mtk_mutex_lock_c l(m); other = true; });
  plat::sleep_ms(20);
  EXPECT_FALSE(other.load());
  m.unlock();
  t.join();
  m.lock();
  EXPECT_EQ(c.wait(20), mtk_event_timeout);  // no signal; mutex not held now
  std::thread t2([&] { mtk_mutex_lock_c l(m); });
  t2.join();
}

TEST(Condition, WakesWaiterWithMutexHeld) {
  mtk_mutex_c m;
  mtk_condition_c c(m);
  int shared = 0;
  std::thread waiter([&] {
    m.lock();
    while (shared == 0) {
      if (c.wait(mtk_event_c::Infinite) != mtk_event_signaled) { ADD_FAILURE(); return; }
    }
    EXPECT_EQ(shared, 1);
    m.unlock();
  });
  plat::sleep_ms(20);
  {
    mtk_mutex_lock_c l(m);
    shared = 1;
    c.signal();
  }
  waiter.join();
}

/*
 * Checks the thread base class, the shareable event and the scoped lock by running real threads
 * with bodies given as lambdas. A thread's result or exception is read back after waiting for its
 * end, and a blocked body is freed through the stop event. The event is followed through copies
 * and through its name, down to the removal of its state file when the last holder goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "host_root_fixture.h"
#include "named_event/named_event.h"
#include "system_wrappers/auto_lock.h"
#include "system_wrappers/is_threadable.h"
#include "system_wrappers/notifer.h"

namespace {

// A thread whose body the test gives.
class body_thread_c : public win32::thread::is_threadable {
 public:
  explicit body_thread_c(std::function<uint32_t(body_thread_c&)> body) : _body(std::move(body)) {}
  // The stop belongs here and not in a base destructor: by then _body would be destroyed while the
  // thread might still be calling it.
  ~body_thread_c() override { stop_and_wait(); }
  // Atomic because the new thread raises it while the test reads it.
  std::atomic<int> runs{0};

 protected:
  uint32_t run() override {
    ++runs;
    return _body(*this);
  }
  is_threadable* runnable() override { return this; }

 private:
  std::function<uint32_t(body_thread_c&)> _body;
};

class thread_helpers : public host_root_fixture {};

TEST_F(thread_helpers, ExitCodesAndErrors) {
  struct case_s {
    const char* name;
    std::function<uint32_t(body_thread_c&)> body;
    uint32_t code;
    const char* error;
  } cases[] = {
      {"result", [](body_thread_c&) { return 42u; }, 42, ""},
      {"standard exception", [](body_thread_c&) -> uint32_t { throw std::runtime_error("disk gone"); }, 0xFFFFFFFF,
       "disk gone"},
      {"other value", [](body_thread_c&) -> uint32_t { throw 7; }, 0xFFFFFFFF, "unknown exception from the thread"},
  };
  // An exception must not leave the thread. It becomes exit code 0xFFFFFFFF with a text, which is
  // what() for a standard exception and a fixed sentence for any other thrown value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    body_thread_c t(c.body);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.wait(60000));
    EXPECT_TRUE(t.finished());
    EXPECT_EQ(t.exit_code(), c.code);
    EXPECT_EQ(t.error_text(), c.error);
  }
}

TEST_F(thread_helpers, StartsOnceAndStopsOnRequest) {
  // The body blocks until asked to stop, so the thread is certainly unfinished when finished() and
  // the second start() are checked.
  body_thread_c t([](body_thread_c& self) {
    self.stop_event().wait(plat::INFINITE_WAIT);
    return 3u;
  });
  EXPECT_FALSE(t.wait(0));  // nothing runs before start
  EXPECT_EQ(t.runs.load(), 0);
  ASSERT_TRUE(t.start());
  EXPECT_FALSE(t.start());
  EXPECT_FALSE(t.finished());
  t.request_stop();
  EXPECT_TRUE(t.stop_requested());
  ASSERT_TRUE(t.wait(60000));
  EXPECT_EQ(t.exit_code(), 3u);
  EXPECT_EQ(t.runs.load(), 1);
}

TEST_F(thread_helpers, DestructionStopsTheThread) {
  // Lives outside the block, since the thread writes to it while t is being destroyed.
  std::atomic<bool> ended{false};
  {
    body_thread_c t([&](body_thread_c& self) {
      self.stop_event().wait(plat::INFINITE_WAIT);
      ended = true;
      return 0u;
    });
    ASSERT_TRUE(t.start());
  }
  EXPECT_TRUE(ended.load());
  body_thread_c never([](body_thread_c&) { return 0u; });  // never started: nothing to wait for
}

TEST_F(thread_helpers, NotiferCopiesShareTheEvent) {
  std::string file;
  {
    notifer a;
    ASSERT_TRUE(a.valid());
    EXPECT_FALSE(a.already_existed());
    notifer b = a;
    // Set through the copy and seen through the original, then reset the other way round: both
    // refer to one event.
    EXPECT_TRUE(b.set());
    EXPECT_TRUE(a.is_set());
    EXPECT_TRUE(a.wait(0));
    EXPECT_TRUE(a.reset());
    EXPECT_FALSE(b.is_set());

    const std::string name = a.get_copy_for_another_process();
    // The path is taken while the event has holders, to be checked once they are all gone.
    file = plat::named_event_c::state_file(name);
    ASSERT_FALSE(file.empty());
    notifer there(name);  // how another process opens it
    EXPECT_TRUE(there.already_existed());
    there.set();
    EXPECT_TRUE(b.wait(60000));
    // A notifer made without a name gets an event of its own, unaffected by the one set above.
    notifer fresh;
    EXPECT_FALSE(fresh.is_set());
    EXPECT_NE(fresh.get_copy_for_another_process(), name);
  }
  EXPECT_NE(access(file.c_str(), F_OK), 0);  // the last holder removed its state
}

// Counts the calls made on it.
class spy_lock_c : public win32::sync_obj {
 public:
  void lock() override { ++depth; }
  void unlock() override { --depth; }
  // The number of locks less the number of unlocks: 1 inside the scope, 0 after it.
  int depth = 0;
};

TEST(auto_lock, HoldsTheLockForItsScope) {
  spy_lock_c spy;
  {
    win32::auto_lock held(&spy);
    EXPECT_EQ(spy.depth, 1);
  }
  EXPECT_EQ(spy.depth, 0);
  win32::critical_section cs;
  {
    win32::auto_lock held(&cs);
    win32::auto_lock again(&cs);  // re-entrant, as a critical section is
  }
  // If either of the two levels were still held, this thread would block and the join would hang
  // rather than report a failed expectation.
  std::thread other([&] { win32::auto_lock l(&cs); });  // released: another thread takes it
  other.join();
  win32::auto_lock own;  // a critical section of its own
}

}  // namespace

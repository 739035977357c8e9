#include "platform/signal_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <thread>

namespace {

// Where the handler of a signal taken on the alternate stack ran.
thread_local uintptr_t t_handler_frame = 0;
// The frame itself: a sanitizer may keep the handler's locals elsewhere.
void note_frame(int) { t_handler_frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

struct seen_s {
  stack_t before{}, held{}, after{};
  uintptr_t frame = 0;
};

}  // namespace

// A thread's handler declared for the alternate stack runs on the one the
// thread holds, as large as the main thread's; once released, the thread has
// what it had before (none, or a large enough one of a sanitizer's).
TEST(SignalStack, AThreadsHandlerRunsOnTheStackItHolds) {
  struct sigaction on_stack{}, previous{};
  on_stack.sa_handler = note_frame;
  on_stack.sa_flags = SA_ONSTACK;
  sigemptyset(&on_stack.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &on_stack, &previous), 0);
  seen_s seen;
  std::thread([&seen] {
    ::sigaltstack(nullptr, &seen.before);
    {
      plat::signal_stack_c stack;
      ::sigaltstack(nullptr, &seen.held);
      ::pthread_kill(::pthread_self(), SIGUSR2);
      seen.frame = t_handler_frame;
    }
    ::sigaltstack(nullptr, &seen.after);
  }).join();
  ::sigaction(SIGUSR2, &previous, nullptr);

  ASSERT_EQ(seen.held.ss_flags & SS_DISABLE, 0);
  EXPECT_GE(seen.held.ss_size, plat::signal_stack_c::size());
  EXPECT_GE(plat::signal_stack_c::size(), 64u * 1024u);
  const auto base = reinterpret_cast<uintptr_t>(seen.held.ss_sp);
  EXPECT_GE(seen.frame, base);
  EXPECT_LT(seen.frame, base + seen.held.ss_size);
  EXPECT_EQ(seen.after.ss_flags & SS_DISABLE, seen.before.ss_flags & SS_DISABLE);
  EXPECT_EQ(seen.after.ss_sp, seen.before.ss_sp);
}

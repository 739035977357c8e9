#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "vazed/event_queue.h"
#include "wait_for.h"

// A libfuse worker cancelled inside its perror leaves stderr's stdio lock
// held for good; the daemon's own lines (its stop logs several) go on.
TEST(vazed_log_line, is_written_while_stderrs_stdio_lock_stays_held) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(::dup2(pipe_fds[1], STDERR_FILENO), 0);
  std::atomic<bool> locked{false}, release{false}, logged{false};
  std::thread holder([&] {
    ::flockfile(stderr);
    locked = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::funlockfile(stderr);
  });
  ASSERT_TRUE(ha_test::wait_for([&] { return locked.load(); }));
  std::thread logger([&] {
    vazed::log_line("stopping");
    logged = true;
  });
  const bool in_time = ha_test::wait_for([&] { return logged.load(); }, std::chrono::seconds(10));
  release = true;
  logger.join();
  holder.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  char buf[64] = {};
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf) - 1);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(in_time);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "vazed: stopping\n");
}

/*
 * Checks state that other platform code reads back: the host root from an override, the
 * environment or the program's folder, each thread's last error, the errno mapping with its texts,
 * and thread ids. The host root test changes an environment variable the whole process shares, so
 * it saves the value first and puts it back at the end.
 */
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/thread_id.h"
#include "platform/win_error.h"

#include <thread>

TEST(HostRoot, EnvironmentOverrideAndPaths) {
  // Copied at once because setenv may invalidate the pointer getenv returned; afterwards the
  // pointer only tells unset from empty.
  const char* was = std::getenv(plat::host_root_env);
  const std::string before = was ? was : "";
  // An empty override lets the environment decide.
  plat::set_host_root("");
  ::setenv(plat::host_root_env, "/tmp/hostA/", 1);
  EXPECT_EQ(plat::host_root(), "/tmp/hostA");
  EXPECT_EQ(plat::host_path("haengine.cfg"), "/tmp/hostA/haengine.cfg");
  EXPECT_EQ(plat::host_path("/log/x"), "/tmp/hostA/log/x");
  plat::set_host_root("/tmp/hostB");
  EXPECT_EQ(plat::host_root(), "/tmp/hostB");
  plat::set_host_root("");
  ::unsetenv(plat::host_root_env);
  EXPECT_EQ(plat::host_root(), plat::program_file_dir());
  if (was) ::setenv(plat::host_root_env, before.c_str(), 1);
}

TEST(LastError, PerThreadAndKeeper) {
  plat::set_last_error(5);
  // A new thread starts at 0, and its 7 stays its own.
  std::thread([] { EXPECT_EQ(plat::last_error(), 0u); plat::set_last_error(7); }).join();
  EXPECT_EQ(plat::last_error(), 5u);
  {
    // Leaving the scope restores the 5 over the 99.
    plat::last_error_keeper_c keep;
    plat::set_last_error(99);
  }
  EXPECT_EQ(plat::last_error(), 5u);
}

TEST(LastError, ErrnoMapping) {
  struct { int e; uint32_t w; } cases[] = {
      {0, 0}, {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EEXIST, 183}, {EINVAL, 87},
      {ENOSPC, 112}, {ENOTEMPTY, 145}, {ENOSYS, 120},
      // What the retry rules read: denied, in use, out of resources.
      {EPERM, 5}, {EBUSY, 32}, {ETXTBSY, 32}, {EWOULDBLOCK, 32}, {ENOMEM, 1450}, {EMFILE, 1450}, {ENFILE, 1450}};
  for (auto c : cases) EXPECT_EQ(plat::win_error_from_errno(c.e), c.w) << c.e;
  errno = ENOENT;
  EXPECT_EQ(plat::set_last_error_from_errno(), 2u);
  EXPECT_EQ(plat::last_error(), 2u);
  EXPECT_EQ(plat::win_error_text(2), "The system cannot find the file specified.");
  EXPECT_EQ(plat::win_error_text(424242), "Unknown error 424242");
}

TEST(ThreadId, DistinctPerThread) {
  uint32_t main_id = plat::current_thread_id();
  uint32_t other = 0;
  // The join makes the write to other visible to the checks below.
  std::thread([&] { other = plat::current_thread_id(); }).join();
  EXPECT_NE(main_id, 0u);
  EXPECT_NE(main_id, other);
  EXPECT_EQ(main_id, plat::current_thread_id());
}

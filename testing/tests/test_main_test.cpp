// The test main's check of what a test leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

// A descriptor the process had before its tests, as ctest hands each test its log.
class inherited_descriptor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/inherited_fd_XXXXXX";
    _fd = ::mkstemp(tmpl);
    _path = tmpl;
  }
  static void TearDownTestSuite() {
    ::close(_fd);
    ::unlink(_path.c_str());
  }
  static inline int _fd = -1;
  static inline std::string _path;
};

// A second ctest in the same build tree replaces the log file under running tests:
// the descriptor's name then ends in " (deleted)", and that is no leak of the test.
TEST_F(inherited_descriptor, ThatAnotherProcessRemovesOrRenamesIsNotLeftByTheTest) {
  ASSERT_GE(_fd, 0);
  const std::string moved = _path + ".old";
  ASSERT_EQ(std::rename(_path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::unlink(moved.c_str()), 0);
  // The same name made again, as ctest's next log file.
  const int again = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(again, 0);
  ::close(again);
}

// A process started with SIGINT and SIGQUIT ignored (a background job of a shell):
// the kernel's action has no SA_RESTORER, and system() puts it back with one.
class ignored_interrupt : public ::testing::Test {
 protected:
  // The kernel's form of an action, set without the C library.
  struct kernel_action {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  };
  static void SetUpTestSuite() {
    const kernel_action ignore{reinterpret_cast<void*>(SIG_IGN), 0, nullptr, 0};
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(::syscall(SYS_rt_sigaction, _signals[i], &ignore, &_before[i], sizeof(unsigned long)), 0);
  }
  static void TearDownTestSuite() {
    for (int i = 0; i < 2; ++i)
      ::syscall(SYS_rt_sigaction, _signals[i], &_before[i], nullptr, sizeof(unsigned long));
  }
  static inline const int _signals[2] = {SIGINT, SIGQUIT};
  static inline kernel_action _before[2] = {};
};

TEST_F(ignored_interrupt, ASystemCallLeavesTheSignalsAsTheyWere) {
  ASSERT_EQ(std::system("true"), 0);
  struct sigaction now{};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace

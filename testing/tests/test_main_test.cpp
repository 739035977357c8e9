// The test main's check of what a test leaves behind.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace

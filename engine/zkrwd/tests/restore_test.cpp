// The copy backend's undo on its own: a restore that cannot read what it
// compares says so instead of reporting the root restored.
#include "zkrwd/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <ctime>
#include <fstream>

#include "host_root_fixture.h"
#include "platform/tree_copy.h"

namespace {

namespace fs = std::filesystem;

class restore_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    root = _root + "/root";
    copy = _root + "/copy";
    fs::create_directories(root + "/sub");
    fs::create_directories(copy);
    std::ofstream(root + "/kept.txt") << "kept";
    std::ofstream(root + "/sub/deep.txt") << "deep";
    ASSERT_TRUE(plat::copy_tree(root, copy));
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    since = int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    std::ofstream(root + "/created.txt") << "created";
    fs::remove(root + "/sub/deep.txt");
  }
  std::string root, copy;
  int64_t since = 0;
};

// With no descriptor left a directory opens as if empty; the restore must not
// take that for "nothing to do".
TEST_F(restore_test, a_directory_that_cannot_be_opened_fails_the_restore) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Every descriptor below the limit is taken: the lowest free one is the limit.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = was;
  none.rlim_cur = rlim_t(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::string why;
  const bool restored = zkrwd::restore_tree(root, copy, since, &why);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_FALSE(restored);
  EXPECT_FALSE(why.empty());

  // Run again with descriptors to spare, it finishes.
  EXPECT_TRUE(zkrwd::restore_tree(root, copy, since, &why)) << why;
  EXPECT_FALSE(fs::exists(root + "/created.txt"));
  EXPECT_TRUE(fs::exists(root + "/sub/deep.txt"));
}

}  // namespace

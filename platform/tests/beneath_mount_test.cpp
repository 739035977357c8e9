#include "platform/beneath_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host_root.h"
#include "remove_tree.h"

namespace {

class beneath_mount_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/beneath_mount_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    _base = tmpl;
    ASSERT_EQ(::mkdir(spool().c_str(), 0700), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(plat::close_unheld_beneath_mounts());
    ASSERT_TRUE(ha_test::remove_tree(_base));
  }
  std::string spool() const { return _base + "/spool"; }
  static int open_dir(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  static std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
  std::string _base;
};

TEST_F(beneath_mount_test, PathsBelowAHeldDirectoryGoThroughItsDescriptor) {
  const int fd = open_dir(spool());
  ASSERT_GE(fd, 0);
  plat::hold_beneath_mount(spool() + "/", fd);
  struct case_s {
    std::string path, expected;
  };
  const case_s cases[] = {
      {spool(), fd_path(fd)},
      {spool() + "/a/b.2", fd_path(fd) + "/a/b.2"},
      {spool() + "2/x", spool() + "2/x"},  // a sibling sharing the prefix
      {_base + "/root/x", _base + "/root/x"},
      {"relative/x", "relative/x"},
      {"", ""},
  };
  for (const case_s& c : cases) EXPECT_EQ(plat::beneath_mount(c.path), c.expected) << c.path;
  plat::release_beneath_mount(spool());
  EXPECT_EQ(plat::beneath_mount(spool() + "/x"), spool() + "/x");
}

// Two holders of one directory: one descriptor, mapped until the last lets go;
// a directory made again at the same path is reached through its new descriptor.
TEST_F(beneath_mount_test, HoldersCountAndADirectoryMadeAgainReplacesItsDescriptor) {
  const int first = open_dir(spool());
  const int second = open_dir(spool());
  plat::hold_beneath_mount(spool(), first);
  plat::hold_beneath_mount(spool(), second);
  EXPECT_EQ(::fcntl(second, F_GETFD), -1) << "the second descriptor of the same directory is closed";
  plat::release_beneath_mount(spool());
  EXPECT_EQ(plat::beneath_mount(spool() + "/x"), fd_path(first) + "/x");
  EXPECT_FALSE(plat::close_unheld_beneath_mounts());

  ASSERT_EQ(::rmdir(spool().c_str()), 0);
  ASSERT_EQ(::mkdir(spool().c_str(), 0700), 0);
  const int remade = open_dir(spool());
  plat::hold_beneath_mount(spool(), remade);
  EXPECT_EQ(plat::beneath_mount(spool() + "/x"), fd_path(remade) + "/x");
  // Both holds moved to the new descriptor.
  plat::release_beneath_mount(spool());
  EXPECT_EQ(plat::beneath_mount(spool() + "/x"), fd_path(remade) + "/x");
  plat::release_beneath_mount(spool());
  EXPECT_EQ(plat::beneath_mount(spool() + "/x"), spool() + "/x");
  EXPECT_TRUE(plat::close_unheld_beneath_mounts());
  EXPECT_EQ(::fcntl(first, F_GETFD), -1);
  EXPECT_EQ(::fcntl(remade, F_GETFD), -1);
}

}  // namespace

// The parents a synchronisation makes on the replica: what stands in their way
// goes only as asked, and a directory is never taken away, least of all one
// another writer has just made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "platform/host_root.h"
#include "sync/sync_job_executor.h"

namespace {

bool is_dir(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_there(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(sync_target, what_stands_in_the_way_of_a_parent) {
  const std::string base = std::string(std::getenv("TEST_TMPDIR")) + "/replica";
  struct case_s {
    const char* name;
    const char* in_the_way;  // "file", "link", "dir"
    bool replace_files, made;
  } cases[] = {
      {"file_replaced", "file", true, true},
      {"file_kept", "file", false, false},
      {"link_kept", "link", true, false},
      {"dir_used", "dir", true, true},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = base + "/" + c.name;
    ASSERT_TRUE(plat::make_dirs(root + "/elsewhere"));
    const std::string way = root + "/a";
    if (std::string(c.in_the_way) == "file") std::ofstream(way) << "x";
    if (std::string(c.in_the_way) == "link") ASSERT_EQ(::symlink("elsewhere", way.c_str()), 0);
    if (std::string(c.in_the_way) == "dir") {
      ASSERT_TRUE(plat::make_dirs(way));
      std::ofstream(way + "/kept") << "x";
    }
    sync_target_c target(root, root);
    ASSERT_TRUE(target.is_open());
    EXPECT_EQ(target.make_dir("a/b", c.replace_files), c.made);
    EXPECT_EQ(is_dir(way + "/b"), c.made);
    if (std::string(c.in_the_way) == "link") EXPECT_TRUE(is_dir(root + "/elsewhere"));
    if (!c.made) EXPECT_TRUE(is_there(way));
    if (std::string(c.in_the_way) == "dir") EXPECT_TRUE(is_there(way + "/kept"));
  }
}

// Another writer makes and takes away the parent over and over, with a file
// of its own in it, while the target makes a directory beneath it: the
// target never takes the other's directory or file away (their removal is
// the other writer's alone, so each of its steps finds what it made).
TEST(sync_target, a_parent_another_writer_made_stays) {
  const std::string root = std::string(std::getenv("TEST_TMPDIR")) + "/race";
  ASSERT_TRUE(plat::make_dirs(root));
  sync_target_c target(root, root);
  ASSERT_TRUE(target.is_open());
  const std::string parent = root + "/p", theirs = parent + "/theirs", mine = parent + "/mine";
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread other([&] {
    while (!done) {
      if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) ++lost;
      const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) ++lost;
      else ::close(fd);
      if (fd >= 0 && ::unlink(theirs.c_str()) != 0) ++lost;
      ::rmdir(parent.c_str());  // fails while the target's directory is in it
    }
  });
  int made = 0;
  for (int i = 0; i < 5000 && lost == 0; ++i) {
    if (target.make_dir("p/mine", true)) ++made;
    ::rmdir(mine.c_str());
  }
  done = true;
  other.join();
  EXPECT_EQ(lost, 0);
  EXPECT_GT(made, 0);
}

}  // namespace

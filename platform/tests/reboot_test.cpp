#include "platform/reboot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host_root_fixture.h"
#include "platform/last_error.h"

namespace {

class reboot_test : public host_root_fixture {};

TEST_F(reboot_test, ListedPathsGoAtTheNextStartAndTheListWithThem) {
  std::ofstream(_root + "/a") << "x";
  std::filesystem::create_directories(_root + "/empty");
  ASSERT_TRUE(plat::schedule_delete(_root + "/a"));
  ASSERT_TRUE(plat::schedule_delete(_root + "/empty"));
  ASSERT_TRUE(plat::schedule_delete(_root + "/gone"));
  // Nothing happens before the start.
  EXPECT_TRUE(exists(_root + "/a"));
  EXPECT_EQ(plat::run_scheduled_deletes(), 3u);
  EXPECT_FALSE(exists(_root + "/a"));
  EXPECT_FALSE(exists(_root + "/empty"));
  EXPECT_FALSE(exists(plat::pending_deletes_file()));
  EXPECT_EQ(plat::run_scheduled_deletes(), 0u);
}

TEST_F(reboot_test, APathWithALineEndIsRefused) {
  EXPECT_FALSE(plat::schedule_delete(_root + "/a\n/etc/passwd"));
  EXPECT_EQ(plat::last_error(), 123u);
  EXPECT_FALSE(plat::schedule_delete(""));
  EXPECT_FALSE(exists(plat::pending_deletes_file()));
}

}  // namespace

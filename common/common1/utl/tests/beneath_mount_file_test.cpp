// The file layer opens, creates, renames, lists and removes a held spool's
// files beneath the mount that covers it. Here the "covered" directory is
// another one, so what reaches the disk through the spool's own path shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/beneath_mount.h"
#include "platform/host_root.h"
#include "platform/volumes.h"
#include "utl/basic_file.h"
#include "utl/file_manipulation.h"
#include "utl/file_prop_access.h"

namespace {

using beneath_mount_file_test = host_root_fixture;

TEST_F(beneath_mount_file_test, ASpoolHeldBeneathAMountIsWrittenInTheCoveredDirectory) {
  plat::make_dirs(host("spool"));
  plat::make_dirs(host("covered"));
  put("spool/seen_through_the_mount", "");
  put("covered/kept", "");
  std::string spool;
  ASSERT_TRUE(plat::map_engine_path("C:/spool", &spool));
  plat::hold_beneath_mount(spool, ::open(host("covered").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  {
    basic_file_c f;
    ASSERT_TRUE(f.open("C:/spool/a.2", "w", nullptr, 0)) << f.last_error();
    ASSERT_EQ(f.write("map", 3), 3u);
  }
  EXPECT_TRUE(file_manipulation_n::create_directory("C:/spool/VAZE/collector1", false, true));
  EXPECT_TRUE(file_manipulation_n::rename_file("C:/spool/a.2", "C:/spool/VAZE/collector1/b.2"));
  EXPECT_EQ(content("covered/VAZE/collector1/b.2"), "map");
  EXPECT_TRUE(file_manipulation_n::if_exists("C:/spool/kept"));
  EXPECT_FALSE(file_manipulation_n::if_exists("C:/spool/seen_through_the_mount"));
  EXPECT_TRUE(file_manipulation_n::remove_path("C:/spool/kept"));
  EXPECT_FALSE(exists(host("covered/kept")));
  EXPECT_TRUE(exists(host("spool/seen_through_the_mount")));
  EXPECT_FALSE(exists(host("spool/VAZE")));

  plat::release_beneath_mount(spool);
  EXPECT_TRUE(file_manipulation_n::if_exists("C:/spool/seen_through_the_mount"));
}

}  // namespace

/*
 * Checks that the reparse facts of a link are stored under the path of the link itself, are found
 * again through another spelling of that path, and can be removed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/reparse.h"

namespace {

using reparse_test = host_root_fixture;

TEST_F(reparse_test, facts_are_kept_per_link_path) {
  plat::make_dirs(_root + "/d");
  const std::string link = _root + "/d/j";
  ASSERT_EQ(::symlink("/nowhere", link.c_str()), 0);
  plat::reparse_info_s info;
  EXPECT_FALSE(plat::get_reparse_info(link, &info));
  EXPECT_EQ(plat::last_error(), 4390u);
  info.kind = plat::reparse_kind_mount_point;
  info.tag = plat::IO_REPARSE_TAG_MOUNT_POINT;
  // Gives the bytes 0, 7, up to 105, all different, so a reordered or shortened GUID would be
  // noticed.
  for (int i = 0; i < 16; ++i) info.guid[i] = uint8_t(i * 7);
  info.data = {1, 2, 3, 0xFF};
  ASSERT_TRUE(plat::set_reparse_info(link, info));
  plat::reparse_info_s back;
  // Another spelling of the same place finds it; the dangling link is not followed.
  ASSERT_TRUE(plat::get_reparse_info(_root + "/d/../d/j", &back));
  EXPECT_EQ(back.kind, plat::reparse_kind_mount_point);
  EXPECT_EQ(back.tag, plat::IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(std::vector<uint8_t>(back.guid, back.guid + 16), std::vector<uint8_t>(info.guid, info.guid + 16));
  EXPECT_EQ(back.data, info.data);
  EXPECT_FALSE(plat::get_reparse_info(_root + "/d/other", &back));
  ASSERT_TRUE(plat::remove_reparse_info(link));
  EXPECT_FALSE(plat::get_reparse_info(link, &back));
  // Removing facts that are already gone still succeeds.
  EXPECT_TRUE(plat::remove_reparse_info(link));
  // Nothing at the path, or too much data: refused.
  EXPECT_FALSE(plat::set_reparse_info(_root + "/d/none", info));
  // One byte over the limit; the link exists, so the size alone causes the refusal.
  info.data.assign(plat::max_reparse_data + 1, 0);
  EXPECT_FALSE(plat::set_reparse_info(link, info));
}

}  // namespace

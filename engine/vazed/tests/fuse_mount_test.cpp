// The daemon finds its own mounts in the kernel's mount table, whose paths
// come with a space, tab, newline or backslash written as an octal escape.
#include "vazed/fuse_fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/mount_table.h"

namespace {

TEST(fuse_mount, a_mount_is_found_whatever_its_directory_is_named) {
  std::string base = std::getenv("TEST_TMPDIR");
  while (base.size() > 1 && base.back() == '/') base.pop_back();  // as the mount table writes it
  for (const std::string name : {"plain", "with space", "with\ttab", "with\nnewline", "back\\slash"}) {
    SCOPED_TRACE(name);
    vazed::mount_s m;
    m.dir = base + "/" + name;
    ASSERT_TRUE(plat::make_dirs(m.dir));
    std::string why;
    ASSERT_TRUE(vazed::mount_volume(&m, &why)) << why;
    EXPECT_TRUE(vazed::is_fuse_mount(m.dir));
    EXPECT_NE(m.connection, 0u);  // read from the same table
    // The kernel ends the connection once nothing uses the mount; a loaded
    // machine may take a while. A session that does not end is ended by force,
    // so that the failure is reported and its loop never outlives the test.
    if (!vazed::unmount_volume(&m, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the mount of " << m.dir << " did not end";
      vazed::end_volume(&m);
      continue;
    }
    EXPECT_FALSE(vazed::is_fuse_mount(m.dir));
  }
}

TEST(fuse_mount, mount_table_fields_are_decoded) {
  struct case_s {
    const char* field;
    const char* decoded;
  } cases[] = {
      {"/data", "/data"},
      {"/a\\040b", "/a b"},
      {"/a\\011b", "/a\tb"},
      {"/a\\012b", "/a\nb"},
      {"/a\\134b", "/a\\b"},
      {"/a\\134040", "/a\\040"},  // an escaped backslash is not read twice
      {"/a\\04", "/a\\04"},       // no escape at its end
      {"/a\\9x9", "/a\\9x9"},
  };
  for (const case_s& c : cases) EXPECT_EQ(plat::mount_field_decoded(c.field), c.decoded) << c.field;
  plat::mount_entry_s e;
  ASSERT_TRUE(plat::parse_mountinfo_line(
      "36 35 0:52 / /srv/with\\040space rw,nosuid shared:1 - fuse.vazed vazed rw,user_id=0", &e));
  EXPECT_EQ(e.point, "/srv/with space");
  EXPECT_EQ(e.fs_type, "fuse.vazed");
  EXPECT_EQ(e.device, "0:52");
  EXPECT_FALSE(plat::parse_mountinfo_line("36 35 0:52 / /srv", &e));
}

}  // namespace

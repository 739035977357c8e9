// The daemon finds its own mounts in the kernel's mount table, whose paths
// come with a space, tab, newline or backslash written as an octal escape.
#include "vazed/fuse_fs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>

#include <sys/mount.h>

#include <fstream>
#include <vector>

#include "platform/fs.h"
#include "platform/host_root.h"
#include "platform/mount_table.h"
#include "platform/process.h"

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

bool tool(const std::vector<std::string>& argv) {
  plat::process_c p;
  plat::process_options_s o;
  o.capture = true;
  uint32_t code = 1;
  return p.start(argv, o) && p.wait(60000) && p.exit_code(&code) && code == 0;
}

// A volume served by another FUSE file system (ntfs-3g on an NTFS image) at the
// folder: the daemon's clearing of its own stale mounts leaves it, the capture
// mounts over it, and after the capture's unmount it still serves its files.
// (Nothing here reads through the capture: this process serves no requests.)
TEST(fuse_mount, another_file_systems_mount_at_the_folder_is_captured_not_cleared) {
  std::string base = std::getenv("TEST_TMPDIR");
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string image = base + "/volume.ntfs", dir = base + "/E";
  ASSERT_TRUE(plat::make_dirs(dir));
  std::ofstream(image).close();
  std::filesystem::resize_file(image, 16u << 20);
  ASSERT_TRUE(tool({"/usr/sbin/mkntfs", "-F", "-f", "-q", image}));
  ASSERT_TRUE(tool({"/usr/bin/ntfs-3g", image, dir}));
  struct unmount_s {
    std::string dir;
    ~unmount_s() { ::umount2(dir.c_str(), MNT_DETACH); }
  } ntfs{dir};
  std::ofstream(dir + "/on-the-volume.txt") << "ntfs";
  ASSERT_TRUE(vazed::is_fuse_mount(dir));
  EXPECT_FALSE(vazed::is_capture_mount(dir));
  EXPECT_TRUE(vazed::clear_stale_mount(dir));
  ASSERT_TRUE(vazed::is_fuse_mount(dir)) << "the volume's own mount was taken away";
  vazed::mount_s m;
  m.dir = dir;
  std::string why;
  ASSERT_TRUE(vazed::mount_volume(&m, &why)) << why;
  EXPECT_TRUE(vazed::is_capture_mount(dir));
  if (!vazed::unmount_volume(&m, std::chrono::seconds(30))) {
    ADD_FAILURE() << "the capture of " << dir << " did not end";
    vazed::end_volume(&m);
  }
  EXPECT_FALSE(vazed::is_capture_mount(dir));
  ASSERT_TRUE(vazed::is_fuse_mount(dir));
  std::string seen;
  std::getline(std::ifstream(dir + "/on-the-volume.txt"), seen);
  EXPECT_EQ(seen, "ntfs");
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

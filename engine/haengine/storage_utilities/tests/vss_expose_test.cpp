/*
 * Exposes a copy of drive C: as a drive letter or in an empty folder, and checks which paths and
 * states are refused. take() makes the copy and then changes the live file, so the content read
 * through a path tells the copy from the drive. A copy has to be exposed before it can be mounted
 * on another path, and dismounted before it is mounted again; exposure itself outlasts a dismount.
 * The tests read that state through props(), which asks with a new requestor each time.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "storage_utilities/vss_requestor.h"
#include "vss_fixture.h"

namespace {

namespace vss = plat::vss;

class VssExpose : public vss_fixture {
 protected:
  void SetUp() override {
    vss_fixture::SetUp();
    plat::make_dirs(_root + "/drives/C/dir");
    plat::make_dirs(_root + "/drives/C/mnt");
    // The folder x inside makes full a directory that is not empty, while mnt stays empty and can
    // take a copy.
    plat::make_dirs(_root + "/drives/C/full/x");
    std::ofstream(_root + "/drives/C/dir/a.txt") << "at the copy";
  }
  // A copy of C: in this context; its identifier text.
  std::string take(uint32_t ctx = 0x20019) {
    // The requestor ends with this function, so the tests rely on the copy outliving the object
    // that made it.
    vss_requestor_c req;
    EXPECT_TRUE(req.init(ctx));
    string_list_c vols;
    fill(vols, {"C:\\"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(req.create_snapshot_set(&vols, nullptr, nullptr), 0);
    testing::internal::GetCapturedStdout();
    char id[64];
    EXPECT_TRUE(req.snapshot_id("C:\\", id));
    // From here a.txt differs between the drive and the copy: "after the copy" on the one, "at the
    // copy" on the other.
    std::ofstream(_root + "/drives/C/dir/a.txt") << "after the copy";
    return id;
  }
  static std::string read_engine(const char* path) {
    std::string host;
    // The marker separates a path that leads nowhere from a file that is empty or cannot be
    // opened, both of which read as an empty string.
    if (!plat::map_engine_path(path, &host, false)) return "<unmapped>";
    std::ifstream in(host);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  vss_snapshot_props_s props(const std::string& id) {
    // A requestor of its own means that the answer comes from the service and not from anything
    // the test's requestor remembers.
    vss_requestor_c req;
    EXPECT_TRUE(req.init(vss::VSS_CTX_ALL));
    vss_snapshot_props_s p;
    EXPECT_TRUE(req.get_snapshot_properties(id.c_str(), &p));
    return p;
  }
};

TEST_F(VssExpose, ExposedMountedDismountedAndMountedAgain) {
  const std::string id = take();
  EXPECT_FALSE(props(id).exposed);
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  ASSERT_TRUE(req.expose_snapshot_locally(id.c_str(), "X:\\")) << req.error_text().c_str();
  EXPECT_EQ(read_engine("X:\\dir\\a.txt"), "at the copy");
  auto p = props(id);
  EXPECT_TRUE(p.exposed);
  EXPECT_TRUE(p.mounted);
  EXPECT_EQ(p.mount_path, "X:\\");
  // The exposed name is the volume's name, not the drive letter, which is why it can stay when the
  // mount path goes.
  EXPECT_EQ(p.exposed_name.rfind("\\\\?\\Volume{", 0), 0u) << p.exposed_name;
  EXPECT_FALSE(req.expose_snapshot_locally(id.c_str(), "Y:"));
  EXPECT_NE(std::string(req.error_text().c_str()).find("is already exposed"), std::string::npos);
  EXPECT_FALSE(req.mount_locally_exposed_snapshot(id.c_str(), "C:\\mnt"));
  EXPECT_NE(std::string(req.error_text().c_str()).find("already mounted on X:\\"), std::string::npos);

  ASSERT_TRUE(req.dismount_locally_exposed_snapshot(id.c_str())) << req.error_text().c_str();
  p = props(id);
  EXPECT_TRUE(p.exposed);
  EXPECT_FALSE(p.mounted);
  EXPECT_TRUE(p.mount_path.empty());
  EXPECT_EQ(read_engine("X:\\dir\\a.txt"), "<unmapped>");
  // Never mounted since: nothing to do.
  EXPECT_TRUE(req.dismount_locally_exposed_snapshot(id.c_str()));

  // Forward slashes are accepted, and the stored path has backslashes and a closing one: C:/mnt
  // becomes C:\mnt\.
  ASSERT_TRUE(req.mount_locally_exposed_snapshot(id.c_str(), "C:/mnt")) << req.error_text().c_str();
  EXPECT_EQ(props(id).mount_path, "C:\\mnt\\");
  EXPECT_EQ(read_engine("C:\\mnt\\dir\\a.txt"), "at the copy");
  EXPECT_EQ(read_engine("C:\\dir\\a.txt"), "after the copy");
}

TEST_F(VssExpose, PathsThatCannotTakeACopyAreRefused) {
  const std::string id = take();
  struct row {
    const char* path;
    const char* text;
  };
  // The rows cover a letter in use, a missing folder, a folder with content, a drive that does not
  // exist, a path without a drive, and one that climbs above the drive's root. The last two name
  // folders a host usually has, yet they count as missing.
  const row rows[] = {
      {"C:\\", "Drive letter C: is in use"},          {"C:\\nothing", "C:\\nothing is not an existing directory"},
      {"C:\\full", "Directory C:\\full is not empty"}, {"Q:\\x", "Q:\\x is not an existing directory"},
      {"/etc", "\\etc is not an existing directory"},   {"C:\\..\\..\\..\\tmp", "is not an existing directory"},
  };
  for (const auto& r : rows) {
    // A new requestor for each row keeps one row's error text from satisfying the next.
    vss_requestor_c req;
    ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
    EXPECT_FALSE(req.expose_snapshot_locally(id.c_str(), r.path)) << r.path;
    EXPECT_NE(std::string(req.error_text().c_str()).find(r.text), std::string::npos)
        << r.path << ": " << req.error_text().c_str();
  }
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  EXPECT_FALSE(req.expose_snapshot_locally(id.c_str(), ""));
  // C:\mnt is empty and exists, so the refusal comes from the copy not being exposed. Dismounting
  // it fails for the same reason, unlike an exposed copy that is merely not mounted.
  EXPECT_FALSE(req.mount_locally_exposed_snapshot(id.c_str(), "C:\\mnt"));
  EXPECT_NE(std::string(req.error_text().c_str()).find("Unable to mount unexposed snapshot"), std::string::npos);
  EXPECT_FALSE(req.dismount_locally_exposed_snapshot(id.c_str()));
  EXPECT_FALSE(props(id).exposed);
}

// A host folder whose name holds a control character stands for no Windows
// directory: nothing is exposed or mounted there, and no line of the mount
// table is written from its name.
TEST_F(VssExpose, AFolderNameWindowsCannotHoldTakesNoCopy) {
  const std::string id = take();
  // The first name would add a complete line to the mount table if it were written there as it
  // stands; the others hold a tab and a carriage return.
  const std::string names[] = {"m\nVolume{11111111-2222-3333-4444-555555555555} = x", "t\tx", "c\rx"};
  for (const auto& n : names) plat::make_dirs(_root + "/drives/C/" + n);
  const auto table = [&] {
    std::ifstream in(_root + "/" + plat::mount_points_file_name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string before = table();
  for (const auto& n : names) {
    vss_requestor_c req;
    ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
    EXPECT_FALSE(req.expose_snapshot_locally(id.c_str(), ("C:\\" + n).c_str())) << n;
    EXPECT_NE(std::string(req.error_text().c_str()).find("is not an existing directory"), std::string::npos)
        << req.error_text().c_str();
  }
  EXPECT_FALSE(props(id).exposed);
  EXPECT_EQ(table(), before);
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  // Exposed and dismounted first, so that the mounts below can fail only because of the folder
  // names. The table is read again afterwards, as the exposure may have changed it.
  ASSERT_TRUE(req.expose_snapshot_locally(id.c_str(), "X:")) << req.error_text().c_str();
  ASSERT_TRUE(req.dismount_locally_exposed_snapshot(id.c_str())) << req.error_text().c_str();
  const std::string exposed = table();
  for (const auto& n : names) EXPECT_FALSE(req.mount_locally_exposed_snapshot(id.c_str(), ("C:\\" + n).c_str())) << n;
  EXPECT_FALSE(props(id).mounted);
  EXPECT_EQ(table(), exposed);
}

TEST_F(VssExpose, AClientAccessibleCopyIsNeverExposed) {
  // Only the context differs from the copies above, and X: is free, so the refusal comes from the
  // kind of copy.
  const std::string id = take(0x1D);
  vss_requestor_c req;
  ASSERT_TRUE(req.init(vss::VSS_CTX_ALL));
  EXPECT_FALSE(req.expose_snapshot_locally(id.c_str(), "X:"));
  EXPECT_NE(std::string(req.error_text().c_str()).find("identifies a Client Accessible snapshot"), std::string::npos);
}

}  // namespace

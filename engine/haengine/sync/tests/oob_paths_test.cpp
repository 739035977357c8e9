// Names of out-of-band synchronisation: the mount root, the mount directory of
// each volume's frozen copy (one component below the root, numbered while
// taken) and the saved directory snapshots of the provider.
#include "sync/oob_paths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(oob_paths, TheMountRootIsOnTheStorageVolumeElseTheSpoolsDrive) {
  const struct {
    const char* storage;
    const char* spool;
    uint32_t scenario;
    const char* root;
  } cases[] = {
      {"d:\\shadow", "C:/spool", 7, "D:\\OfflineSyncMountPoint\\7"},
      {nullptr, "e:/spool", 3, "E:\\OfflineSyncMountPoint\\3"},
      {"\\share", "C:/spool", 1, "C:\\OfflineSyncMountPoint\\1"},
      {"", "/host/spool", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(oob_n::mount_root(c.storage, c.spool, c.scenario), c.root);
  }
}

TEST(oob_paths, AMountNameIsOneComponentWhateverTheDisplayPathHolds) {
  const struct {
    const char* display;
    const char* name;  // null: only the safety of the name is checked
  } cases[] = {
      {"\\\\?\\Volume{4f1c}\\", "Volume{4f1c}"},
      {"C:\\data", "C_Volume"},
      {"d:", "d_Volume"},
      {"", "_Volume"},
      {"\\\\?\\..\\..\\Windows", nullptr},
      {"\\\\?\\a/b:c\\..", nullptr},
      {"\\\\?\\\\", nullptr},
      {"..\\x", nullptr},
      {"\\\\?\\x\ny", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    const std::string name = oob_n::mount_name(c.display);
    if (c.name) {
      EXPECT_EQ(name, c.name);
    }
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find_first_of("\\/:\n"), std::string::npos) << name;
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
  }
}

// The running number keeps counting across the volumes of one mounting.
TEST(oob_paths, ATakenMountDirectoryGetsTheRunningNumber) {
  std::set<std::string> taken{"R\\C_Volume", "R\\C_Volume1"};
  auto exists = [&](const std::string& d) { return taken.count(d) > 0; };
  uint32_t running = 1;
  const struct {
    const char* display;
    const char* dir;
    uint32_t running_after;
  } steps[] = {
      {"C:\\x", "R\\C_Volume2", 3},
      {"C:\\y", "R\\C_Volume3", 4},
      {"D:\\", "R\\D_Volume", 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.display);
    const std::string dir = oob_n::mount_dir("R", s.display, running, exists);
    EXPECT_EQ(dir, s.dir);
    EXPECT_EQ(running, s.running_after);
    taken.insert(dir);
  }
}

TEST(oob_paths, TheProviderNamesSavedSnapshotsAndAsksForCopyPaths) {
  oob_dir_snapshot_provider_c p("C:/spool", [](uint64_t id, std::string* out) {
    if (id != 2) return false;
    *out = "D:\\OfflineSyncMountPoint\\7\\C_Volume\\data";
    return true;
  });
  EXPECT_EQ(p.flags, 0);
  EXPECT_TRUE(p.finished);
  EXPECT_FALSE(p.failed);
  std::string s;
  ASSERT_TRUE(p.get_file_name(1, 3, &s));
  EXPECT_EQ(s, "C:/spool/1_3.dir_snap");
  ASSERT_TRUE(p.get_vss_root_dir_path(2, &s));
  EXPECT_EQ(s, "D:\\OfflineSyncMountPoint\\7\\C_Volume\\data");
  EXPECT_FALSE(p.get_vss_root_dir_path(5, &s));
  oob_dir_snapshot_provider_c none("", nullptr);
  EXPECT_FALSE(none.get_file_name(1, 0, &s));
  EXPECT_FALSE(none.get_vss_root_dir_path(2, &s));
}

}  // namespace

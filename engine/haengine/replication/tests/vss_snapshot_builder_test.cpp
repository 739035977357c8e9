// The shadow copies of a scheduled cycle over the VSS stand-in: the storage
// settings, the root directories' paths inside the copies, and their release.
#include "replication/vss_snapshot_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/volumes.h"
#include "storage_utilities/volume_snapshot_man.h"
#include "utl/config.h"
#include "vss_stand_in_fixture.h"

namespace {

class vss_builder_fixture : public vss_stand_in_fixture {
 protected:
  void SetUp() override {
    vss_stand_in_fixture::SetUp();
    plat::make_dirs(host("data"));
    plat::make_dirs(host("logs"));
    put("data/a.txt", "before");
    put("logs/b.txt", "log");
  }
  std::string storage_cfg() {
    std::ifstream in(_root + "/vss/storage.cfg");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<fsmon_root_dir_s> roots{{0, "/data", "C:/", ""}, {2, "/logs", "C:/", ""}};
};

TEST_F(vss_builder_fixture, StorageSettingsOfTheCopies) {
  const struct {
    const char* what;
    const char* size;    // null: absent
    const char* volume;  // null: absent
    const char* storage;
    uint32_t mib;
    const char* max;  // null: below the least shadow storage the host takes
  } cases[] = {
      {"both absent", nullptr, nullptr, "C:\\", 4095, "max=4293918720"},
      {"a size of 10 MiB", "10485760", nullptr, "C:\\", 10, nullptr},
      {"a size of 500 MiB", "524288000", nullptr, "C:\\", 500, "max=524288000"},
      {"a lower-case letter", nullptr, "d:\\shadow", "D:\\", 4095, "max=4293918720"},
      {"a backslash first", nullptr, "\\d", "C:\\", 4095, "max=4293918720"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A host of its own each: an association once made keeps its limit.
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    cfg_file_c cfg;
    if (c.size) cfg.add_value("SnapshotStorageSize", c.size);
    if (c.volume) cfg.add_value("SnapshotStorageVolume", c.volume);
    vss_snapshot_builder_c vss("S", 7, 1, "c:/spool");
    EXPECT_EQ(vss.storage_volume(), c.storage);
    EXPECT_EQ(vss.storage_size_mb(), c.mib);
    ASSERT_TRUE(quietly([&] { return vss.build_snapshots("ScheduledReplication", roots); }));
    const std::string storage = storage_cfg();
    if (c.max) {
      EXPECT_NE(storage.find(std::string("diff=") + c.storage), std::string::npos) << storage;
      EXPECT_NE(storage.find(c.max), std::string::npos) << storage;
    }
    vss.clear_snapshots();
    EXPECT_EQ(copies(), 0u);
  }
}

TEST_F(vss_builder_fixture, RootsAreReadInsideTheCopyUntilItIsReleased) {
  vss_snapshot_builder_c vss("S", 7, 1, "C:/spool");
  ASSERT_TRUE(quietly([&] { return vss.build_snapshots("ScheduledReplication", roots); }));
  ASSERT_EQ(vss.snapshots().size(), 1u) << "one copy of the one volume";
  put("data/a.txt", "after");
  const std::vector<std::string> at = vss.snapshot_roots();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_TRUE(at[1].empty());
  EXPECT_EQ(file_at(at[0] + "/a.txt"), "before");
  EXPECT_EQ(file_at(at[2] + "/b.txt"), "log");
  EXPECT_EQ(copies(), 1u);
  vss.clear_snapshots();
  EXPECT_FALSE(vss.holds_snapshots());
  EXPECT_TRUE(vss.snapshot_roots().empty());
  EXPECT_EQ(copies(), 0u);
  {
    vss_snapshot_builder_c gone("S", 7, 1, "C:/spool");
    ASSERT_TRUE(quietly([&] { return gone.build_snapshots("ScheduledReplication", roots); }));
  }
  EXPECT_EQ(copies(), 0u) << "released at destruction";
}

TEST_F(vss_builder_fixture, ACopyThatCannotBeTakenLeavesNothingHeld) {
  std::ofstream(_root + "/vss/script.cfg") << "DoSnapshotSet 0x80042301 5\n";
  vss_snapshot_builder_c vss("S", 7, 1, "C:/spool");
  EXPECT_FALSE(quietly([&] { return vss.build_snapshots("ScheduledReplication", roots); }));
  EXPECT_FALSE(vss.holds_snapshots());
  EXPECT_TRUE(vss.snapshot_roots().empty());
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(vss.build_snapshots("ScheduledReplication", {})) << "no root, no copy";
}

// A process killed while it holds a cycle's copies leaves them under
// <root>/vss; the scenario's next start clears the scenario's automatic copies
// (the router's start on a master), theirs among them.
TEST_F(vss_builder_fixture, CopiesAProcessKilledWithGoAtTheScenariosNextStart) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The stand-in's report goes nowhere (a capture's file would outlive the child).
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    vss_snapshot_builder_c vss("S", 7, 1, "C:/spool");
    const bool built = vss.build_snapshots("ScheduledReplication", roots);
    ::_exit(built ? 0 : 1);  // no destructor runs, as after kill -9
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(copies(), 1u);
  volume_snapshot_man_c start(new vss_snapshot_c);
  EXPECT_TRUE(start.clear_snapshots(8));
  EXPECT_EQ(copies(), 1u) << "another scenario's start leaves them";
  EXPECT_TRUE(start.clear_snapshots(7));
  EXPECT_EQ(copies(), 0u);
}

}  // namespace

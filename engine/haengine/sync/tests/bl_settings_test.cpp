/*
 * Writes small configuration files, turns them into block_settings_s through from_config(), and
 * compares the bounded values with the ones expected. from_config() takes no argument, so a test's
 * text reaches it only through the registered object that config() returns, which must stay in
 * scope until the settings are read. The parallel settings are carried on into block_lanes_c,
 * where roots are grouped by volume and volumes are spread over lanes. The remaining tests cover
 * file name building and the process's open file limit, which is put back afterwards.
 */
#include "sync/bl_settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "utl/config.h"

namespace {

// A registered configuration file holding the given lines.
std::unique_ptr<cfg_file_c> config(const std::string& text) {
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bl_haengine.cfg";
  std::ofstream(path) << text;
  auto cfg = std::make_unique<cfg_file_c>();
  // A fatal ASSERT needs a function returning void, so a failed read is only recorded here and the
  // object is still returned.
  EXPECT_TRUE(cfg->read_this(path.c_str(), nullptr, true));
  std::remove(path.c_str());
  return cfg;
}

// Sizes are pulled into range and rounded down, never up to the next step: 1000 becomes the power
// of two 512, and a cache of 100000 becomes 98304, which is 6 blocks of 16384. Text that is no
// number gives the smallest block, 512, not the default of 16384.
TEST(BlockSettings, KeysAreBoundedAsTheTableSays) {
  struct case_s {
    std::string text;
    // A pointer to member lets one table check different fields; it is applied to the settings
    // with s.*c.field.
    uint32_t block_settings_s::*field;
    uint32_t want;
  };
  const case_s cases[] = {
      {"BDLookUpBlockSize = 1000", &block_settings_s::block_size, 512},
      {"BDLookUpBlockSize = 200", &block_settings_s::block_size, 512},
      {"BDLookUpBlockSize = 200000000", &block_settings_s::block_size, 134217728},
      {"BDLookUpBlockSize = junk", &block_settings_s::block_size, 512},
      {"BDMaxFileSizeToSendWholly = 100", &block_settings_s::max_whole_size, 16384},
      {"BDMaxFileSizeToSendWholly = 16385", &block_settings_s::max_whole_size, 16384},
      {"BDMaxMapWholeFileDifferenceRatio = 5", &block_settings_s::whole_ratio, 10},
      {"BDMaxMapWholeFileDifferenceRatio = 150", &block_settings_s::whole_ratio, 100},
      {"BDMaxMapWholeFileDifferenceRatio = 70", &block_settings_s::whole_ratio, 70},
      {"BDCacheSise = 100000", &block_settings_s::cache_size, 98304},
      {"BDCacheSise = 10", &block_settings_s::cache_size, 16384},
      {"BDMaxSplitSizeOfFileSnapshot = 1000000", &block_settings_s::split_size, 524288},
      {"BDMaxSplitSizeOfFileSnapshot = 1600000", &block_settings_s::split_size, 1572864},
      {"SparseBDLookUpBlockSize = 20000", &block_settings_s::sparse_block_size, 16384},
      {"SparseBDLookUpBlockSize = 100000000", &block_settings_s::sparse_block_size, 67108864},
      {"SparseBDCacheSise = 40000", &block_settings_s::sparse_cache_size, 32768},
      {"SparseBDMaxSplitSizeOfFileSnapshot = 1", &block_settings_s::sparse_split_size, 524288},
      {"MaxParallelFileSnapshot = 3", &block_settings_s::max_parallel, 3},
      // Each bound uses the value checked before it.
      {"BDLookUpBlockSize = 1M\nBDCacheSise = 1500000", &block_settings_s::cache_size, 1048576},
      {"BDLookUpBlockSize = 1M\nBDCacheSise = 2M\nBDMaxSplitSizeOfFileSnapshot = 5M",
       &block_settings_s::split_size, 4194304},
  };
  for (const case_s& c : cases) {
    // The variable looks unused, but dropping it would end the object's life before from_config()
    // runs.
    auto cfg = config(c.text + "\n");
    const block_settings_s s = block_settings_s::from_config();
    EXPECT_EQ(s.*c.field, c.want) << c.text;
    // The geometry stays nested whatever was set.
    EXPECT_EQ(s.cache_size % s.block_size, 0u) << c.text;
    // This holds only if the split is adjusted even when its own key is absent. With a cache of
    // 98304 the default split of 1073741824 leaves a remainder of 65536, so it can't be kept as it
    // is.
    EXPECT_EQ(s.split_size % s.cache_size, 0u) << c.text;
    EXPECT_EQ(s.sparse_split_size % s.sparse_cache_size, 0u) << c.text;
  }
}

// The block size overrules the key: a 4M block turns read-once off even with BDUseReadOnce = True,
// while a buffer of 8M makes room for it. With a block that fits, read-once is on unless the key
// says False.
TEST(BlockSettings, ReadOnceNeedsABlockThatFitsABuffer) {
  struct case_s {
    const char* text;
    bool read_once;
  };
  const case_s cases[] = {
      {"BDLookUpBlockSize = 4M\n", false},
      {"BDLookUpBlockSize = 4M\nBDUseReadOnce = True\n", false},
      {"BDLookUpBlockSize = 4M\nMemManBufferLength = 8M\n", true},
      {"BDUseReadOnce = False\n", false},
      {"\n", true},
  };
  for (const case_s& c : cases) {
    auto cfg = config(c.text);
    EXPECT_EQ(block_settings_s::from_config().read_once, c.read_once) << c.text;
  }
}

TEST(BlockSettings, NoFileGivesTheDefaultsAndZeroLanesMeansOne) {
  // Read before config() is called, so no file of this test is registered yet.
  const block_settings_s d = block_settings_s::from_config();
  EXPECT_EQ(d.block_size, 16384u);
  EXPECT_EQ(d.max_whole_size, 10485760u);
  EXPECT_EQ(d.cache_size, 524288u);
  EXPECT_EQ(d.split_size, 1073741824u);
  EXPECT_TRUE(d.parallel);
  auto cfg = config("MaxParallelFileSnapshot = 0\n");
  const block_settings_s s = block_settings_s::from_config();
  EXPECT_FALSE(s.parallel);
  // Two roots on two volumes would get two lanes, but with parallel off and a maximum of 0 there
  // must still be one, and both roots use lane 0.
  block_lanes_c lanes({"C:/a", "D:/b"}, s.parallel, s.max_parallel, [](const std::string& r) { return r.substr(0, 2); });
  EXPECT_EQ(lanes.lane_count(), 1u);
  EXPECT_EQ(lanes.root_dir_lane(1), 0);
}

TEST(BlockSettings, RootsOnOneVolumeShareALane) {
  // An empty answer stands for a volume that can't be found; the lanes then use the start of the
  // root itself, "X:/", as its volume.
  auto volume = [](const std::string& root) { return root.rfind("X:", 0) == 0 ? std::string() : root.substr(0, 2); };
  block_lanes_c lanes({"C:/a", "D:/b", "C:/c", "X:/unknown", "E:/e", "F:/f", "G:/g", "H:/h"}, true, 5, volume);
  // C D X:/ E F G H: seven volumes, five lanes; the sixth and seventh wrap.
  EXPECT_EQ(lanes.volumes().size(), 7u);
  EXPECT_EQ(lanes.volumes()[2], "X:/");
  EXPECT_EQ(lanes.lane_count(), 5u);
  // Lanes go by volume, not by root: C:/a and C:/c share volume 0 and so lane 0. A volume's lane
  // is its index modulo the lane count, so H:, with index 6, gets 6 % 5 = 1.
  EXPECT_EQ(lanes.root_dir_lane(0), 0);
  EXPECT_EQ(lanes.root_dir_lane(2), 0);
  EXPECT_EQ(lanes.root_dir_lane(1), 1);
  EXPECT_EQ(lanes.root_dir_lane(6), 0);  // G: is the sixth volume
  EXPECT_EQ(lanes.root_dir_lane(7), 1);
  // The eight roots have indexes 0 to 7; an index past them gives -1 instead of a lane.
  EXPECT_EQ(lanes.root_dir_lane(8), -1);
  block_lanes_c two({"C:/a", "C:/b"}, true, 5, volume);
  // Five lanes are allowed, but one volume needs only one.
  EXPECT_EQ(two.lane_count(), 1u);
  EXPECT_EQ(two.root_dir_lane(1), 0);
}

TEST(BlockSettings, FileNames) {
  std::string a, b;
  ASSERT_TRUE(block_settings_n::create_full_path_file_name("/spool", "rqv", a));
  // The same arguments again must give another name, or two files in one spool directory would
  // overwrite each other.
  ASSERT_TRUE(block_settings_n::create_full_path_file_name("/spool", "rqv", b));
  EXPECT_EQ(a.rfind("/spool/bl_sync_", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".rqv");
  EXPECT_NE(a, b);
  std::string untouched = "x";
  // An empty directory or a null extension is refused, and the output string keeps its old
  // content.
  EXPECT_FALSE(block_settings_n::create_full_path_file_name("", "rqv", untouched));
  EXPECT_FALSE(block_settings_n::create_full_path_file_name("/s", nullptr, untouched));
  EXPECT_EQ(untouched, "x");

  struct case_s {
    const char* root;
    const char* name;
    const char* want;
  };
  // A leading "./" or ".\" is dropped and the parts are joined with "/", unless the root already
  // ends in a separator. A name starting with ":" is a stream of the root itself and is appended
  // without one. An empty or null name gives the root alone.
  const case_s cases[] = {
      {"C:\\", "dir\\f.txt", "C:\\dir\\f.txt"}, {"D:\\data", "./a", "D:\\data/a"}, {"D:\\data", ":s", "D:\\data:s"},
      {"D:\\data", "", "D:\\data"},             {"D:\\data", nullptr, "D:\\data"}, {"D:/data", ".\\x/y", "D:/data/x/y"},
  };
  for (const case_s& c : cases) {
    std::string out;
    ASSERT_TRUE(block_settings_n::create_root_file_path(c.root, c.name, out));
    EXPECT_EQ(out, c.want) << c.root << " + " << (c.name ? c.name : "(null)");
  }
  EXPECT_FALSE(block_settings_n::create_root_file_path(nullptr, "a", untouched));
}

TEST(BlockSettings, OpenFileLimitIsRaised) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  const int limit = block_settings_n::raise_open_file_limit();
  // The limit can't be raised past a hard limit below 2048, so in that case the hard limit itself
  // is the expected result.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2048)
    EXPECT_EQ(limit, static_cast<int>(before.rlim_max));
  else
    EXPECT_GE(limit, 2048);
  // The limit belongs to the whole process, so it is restored for the tests that run after this
  // one. The checks above are EXPECTs, so a failure there doesn't skip this step.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace

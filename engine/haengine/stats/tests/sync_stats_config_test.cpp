// The engine configuration chooses the progress form and the large-file
// threshold. Both are read once, with the configuration: each test reads them
// anew (utl/config.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "stats/sync_records.h"
#include "stats/sync_stats.h"
#include "utl/config.h"

TEST(SyncStatsConfigured, KeysChooseTheFormAndTheThreshold) {
  const std::string path = std::string(std::getenv("TMPDIR")) + "/haengine.cfg";
  std::ofstream(path) << "usenewsynchstatistics = False\nBDMaxFileSizeToSendWholly = 1000\n";
  auto cfg = std::make_unique<cfg_file_c>();
  ASSERT_TRUE(cfg->read_this(path.c_str(), nullptr, true));
  EXPECT_EQ(sync_stats_c::configured_form(), sync_stats_c::form_e::sub_states);
  EXPECT_EQ(sync_records_n::large_file_threshold(), 1000);
  cfg.reset();

  // Read once: the values stay after the file is gone.
  sync_stats_c stats;
  EXPECT_EQ(stats.holder(), nullptr);
  EXPECT_NE(stats.sub_states(), nullptr);
  synch_root_dir_stat_data_s root("C:/data");
  EXPECT_EQ(root.threshold, 1000);
  root.add_found_file("C:/data/k", 1000);
  EXPECT_EQ(root.files.size(), 1u);
}

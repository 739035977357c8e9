#include "utl/volume_query.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host_root_fixture.h"

namespace {

class volume_query_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/volumes.cfg") << "C: = drives/C\nD: = drives/D\nE: = drives/E\nF: = drives/F\n"
                                          << "G: = drives/G\n";
    std::ofstream(_root + "/volume_facts.cfg") << "D: type=removable\nE: type=cdrom\nF: fs=FAT32 sector=4096\n"
                                               << "G: flags=0x44\n";
  }
};

TEST_F(volume_query_test, sector_and_cluster_sizes_by_drive_kind) {
  struct case_s {
    const char* path;
    uint32_t sector;
  } cases[] = {
      {"C:/data/file.txt", 512}, {"F:/x", 4096}, {"D:/x", 0}, {"E:/x", 0}, {"Q:/x", 0}, {"relative", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t cluster = 12345;
    EXPECT_EQ(file_manipulation_n::bytes_per_sector(c.path, &cluster), c.sector);
    if (c.sector) {
      EXPECT_GE(cluster, c.sector);
      EXPECT_EQ(cluster % c.sector, 0u);
    } else {
      EXPECT_EQ(cluster, 0u);
    }
  }
  EXPECT_EQ(file_manipulation_n::bytes_per_sector("C:/x", nullptr), 512u);
  EXPECT_EQ(file_manipulation_n::bytes_per_sector(nullptr, nullptr), 0u);
}

TEST_F(volume_query_test, file_system_flags) {
  EXPECT_TRUE(file_manipulation_n::is_volume_support_sparse("C:/a/b"));
  EXPECT_FALSE(file_manipulation_n::is_volume_support_sparse("F:/a"));
  EXPECT_FALSE(file_manipulation_n::is_volume_support_sparse("E:/a"));
  EXPECT_FALSE(file_manipulation_n::is_volume_support_sparse("Q:/a"));
  EXPECT_FALSE(file_manipulation_n::is_volume_support_sparse(nullptr));
  // Every flag asked for must be there.
  EXPECT_TRUE(file_manipulation_n::volume_has_fs_flags("G:/", 0x44));
  EXPECT_TRUE(file_manipulation_n::volume_has_fs_flags("G:/", 0x4));
  EXPECT_FALSE(file_manipulation_n::volume_has_fs_flags("G:/", 0x44 | 0x80));
  EXPECT_TRUE(file_manipulation_n::is_nt6_or_later());
}

}  // namespace

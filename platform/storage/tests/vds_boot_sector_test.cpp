// The file-system facts of boot sectors that the real tools write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "disk_image_fixture.h"
#include "storage/vds.h"

namespace {

namespace vds = plat::vds;

// Adds nothing to the fixture but a suite name of its own.
class vds_boot_sector_test : public disk_image_fixture {};

// Formats a fresh 40 MiB file with each tool, decodes its first sector and compares the result
// with the options given. For FAT, the cluster counts are also held against those of fsck.fat.
TEST_F(vds_boot_sector_test, the_tools_file_systems_read_as_they_were_made) {
  struct case_s {
    const char* make;  // run on the file, size 40 MiB
    uint32_t type;
    // The label the boot sector itself yields. NTFS keeps its label in a metadata file, so the
    // volume made with -L DATA reads as unlabelled.
    const char* label;
    // Bytes in a cluster. For FAT, -s counts 512-byte sectors: -s 32 gives 32 * 512 = 16384.
    uint32_t unit_size;
  } cases[] = {
      {"mkfs.fat -F 12 -s 32 -n TWELVE", vds::VDS_FST_FAT, "TWELVE", 16384},
      {"mkfs.fat -F 16 -s 4 -n SIXTEEN", vds::VDS_FST_FAT, "SIXTEEN", 2048},
      {"mkfs.fat -F 32 -s 1 -n THIRTYTWO", vds::VDS_FST_FAT32, "THIRTYTWO", 512},
      {"mkfs.fat -F 32 -s 1", vds::VDS_FST_FAT32, "", 512},
      {"mkntfs -F -Q -c 4096 -L DATA", vds::VDS_FST_NTFS, "", 4096},
  };
  const std::string file = _root + "/fs.img";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    int rc = 0;
    // Removed first, so that truncate makes an all-zero file and nothing of the previous case
    // survives a quick format.
    std::string out = run("rm -f " + file + " && truncate -s 40M " + file + " && " + c.make + " " + file, &rc);
    ASSERT_EQ(rc, 0) << out;
    // The first sector, then as much of the FAT as a FAT12/16 volume has.
    std::vector<uint8_t> bytes(512);
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(bytes.data(), 1, 512, f), 512u);
    vds::file_system_facts_s facts;
    ASSERT_TRUE(vds::read_boot_sector(bytes.data(), bytes.size(), &facts));
    EXPECT_EQ(facts.type, c.type);
    EXPECT_EQ(facts.label, c.label);
    EXPECT_EQ(facts.unit_size, c.unit_size);
    // When this is zero, no free count is worked out here and none is compared below.
    if (facts.fat_sectors) {
      std::vector<uint8_t> fat(size_t(facts.fat_sectors) * 512);
      std::fseek(f, long(facts.fat_sectors_start) * 512, SEEK_SET);
      ASSERT_EQ(std::fread(fat.data(), 1, fat.size(), f), fat.size());
      facts.available_units = vds::count_free_clusters(facts, fat.data(), fat.size());
    }
    std::fclose(f);
    if (c.type == vds::VDS_FST_NTFS) {
      // NTFS leaves the last sector out of its size for the backup boot sector: 41942528 / 4096 is
      // 10239.875, so 10239 whole clusters. fsck.fat cannot check this case, hence the continue.
      EXPECT_EQ(facts.total_units, (40 * mib - 512) / 4096);
      continue;
    }
    // fsck.fat counts "<used>/<total> clusters" itself.
    out = run("fsck.fat -n " + file, &rc);
    ASSERT_EQ(rc, 0) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"((\d+)/(\d+) clusters)"))) << out;
    EXPECT_EQ(facts.total_units, std::stoull(m[2]));
    if (facts.fat_sectors) {
      EXPECT_EQ(facts.available_units, facts.total_units - std::stoull(m[1])) << out;
    }
  }
}

TEST_F(vds_boot_sector_test, sectors_that_hold_no_file_system_are_refused) {
  std::vector<uint8_t> s(512, 0);
  vds::file_system_facts_s f;
  EXPECT_FALSE(vds::read_boot_sector(s.data(), s.size(), &f));
  s[0] = 0xEB;
  s[510] = 0x55;
  s[511] = 0xAA;
  EXPECT_FALSE(vds::read_boot_sector(s.data(), s.size(), &f));  // all figures zero
  s[11] = 0x00;
  s[12] = 0x02;  // 512 bytes a sector
  s[13] = 3;     // not a power of two
  s[14] = 1;
  s[16] = 2;
  // Total sectors, low byte first: 0x1000 = 4096.
  s[19] = 0x00;
  s[20] = 0x10;
  s[22] = 1;
  EXPECT_FALSE(vds::read_boot_sector(s.data(), s.size(), &f));
  // The one byte changed between the refusal above and the acceptance below.
  s[13] = 4;
  EXPECT_TRUE(vds::read_boot_sector(s.data(), s.size(), &f));
  EXPECT_FALSE(vds::read_boot_sector(s.data(), 511, &f));
  EXPECT_FALSE(vds::read_boot_sector(nullptr, 512, &f));
  // A refused call must not leave the type of the sector accepted earlier in f.
  EXPECT_EQ(f.type, vds::VDS_FST_UNKNOWN);
}

}  // namespace

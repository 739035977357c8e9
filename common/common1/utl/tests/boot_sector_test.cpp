#include "utl/boot_sector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_root.h"
#include "platform/last_error.h"
#include "platform/volumes.h"
#include "platform/win_error.h"
#include "remove_tree.h"

namespace {

using storage_info_n::volume_geometry_s;

uint64_t get(const std::vector<uint8_t>& b, size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[off + size_t(i)];
  return v;
}
void put(std::vector<uint8_t>& b, size_t off, int width, uint64_t v) {
  for (int i = 0; i < width; ++i) b[off + size_t(i)] = uint8_t(v >> (8 * i));
}

// A boot sector of the given file system with common geometry.
std::vector<uint8_t> sector(const char* fs, uint64_t total, uint16_t bps = 512, uint16_t signature = 0xAA55) {
  std::vector<uint8_t> b(512, 0);
  if (std::strcmp(fs, "NTFS") == 0) {
    std::memcpy(&b[3], "NTFS    ", 8);
    put(b, 40, 8, total);
  } else if (std::strcmp(fs, "FAT32") == 0) {
    std::memcpy(&b[82], "FAT32   ", 8);
    put(b, 32, 4, total);
  } else {
    std::memcpy(&b[54], "FAT16   ", 8);
    put(b, 32, 4, total);
  }
  put(b, 11, 2, bps);
  b[13] = 8;
  put(b, 24, 2, 63);
  put(b, 26, 2, 255);
  put(b, 28, 4, 2048);
  put(b, 510, 2, signature);
  return b;
}

volume_geometry_s geometry(const char16_t* fs, uint32_t bps = 512, bool restore = true) {
  volume_geometry_s g;
  g.geometry.bytes_per_sector = bps;
  g.geometry.sectors_per_track = 63;
  g.geometry.tracks_per_cylinder = 255;
  for (size_t i = 0; fs[i] && i < 15; ++i) g.fs_name[i] = fs[i];
  g.restore_signature = restore;
  return g;
}

TEST(BootSector, ResultsOfTheCorrection) {
  const auto ref = sector("NTFS", 8000000);
  {  // too short: nothing changes
    auto bs = sector("NTFS", 8000000, 512, 0);
    const auto before = bs;
    EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 511, geometry(u"NTFS"), ref.data()), -2);
    EXPECT_EQ(bs, before);
  }
  for (const char16_t* name : {u"ntfs", u"NTFS ", u"EXT4", u"", u"FAT12"}) {
    auto bs = sector("NTFS", 8000000);
    EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 512, geometry(name), ref.data()), -1);
  }
  {  // already right; the signature is still written as asked
    auto bs = sector("NTFS", 8000000);
    EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 512, geometry(u"NTFS"), ref.data()), 0);
    EXPECT_EQ(get(bs, 510, 2), 0xAA55u);
  }
  {  // the replica mark never equals a standard reference signature
    auto bs = sector("NTFS", 8000000);
    EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 512, geometry(u"NTFS", 512, false), ref.data()), 1);
    EXPECT_EQ(bs[510], 0x4B);
    EXPECT_EQ(bs[511], 0x5A);
  }
}

TEST(BootSector, GeometryFixTakesTargetGeometryAndReferenceClusters) {
  auto ref = sector("NTFS", 8000000);
  ref[13] = 16;
  put(ref, 28, 4, 63);
  auto bs = sector("NTFS", 8000000);
  put(bs, 24, 2, 32);
  put(bs, 26, 2, 16);
  auto g = geometry(u"NTFS", 4096);
  EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 512, g, ref.data()), 1);
  EXPECT_EQ(get(bs, 40, 8), 1000000u);  // 512 x 8,000,000 / 4096
  EXPECT_EQ(get(bs, 11, 2), 4096u);
  EXPECT_EQ(get(bs, 24, 2), 63u);
  EXPECT_EQ(get(bs, 26, 2), 255u);
  EXPECT_EQ(bs[13], 16);
  EXPECT_EQ(get(bs, 28, 4), 63u);
  // Now it matches: a second pass changes nothing.
  EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 512, g, ref.data()), 0);
}

TEST(BootSector, FatTotalsRescaleWithoutWrapping) {
  struct {
    const char* fs;
    const char16_t* name;
    uint64_t total;
    uint16_t from;
    uint32_t to;
    uint64_t expect;
  } cases[] = {
      {"FAT32", u"FAT32", 2000000, 4096, 512, 16000000},
      {"FAT32", u"FAT32", 8000000, 512, 4096, 1000000},
      // 4096 x 3,000,000 exceeds 32 bits; the quotient does not.
      {"FAT", u"FAT", 3000000, 4096, 2048, 6000000},
      {"FAT32", u"FAT32", 3000000, 4096, 512, 24000000},
  };
  for (const auto& c : cases) {
    auto bs = sector(c.fs, c.total, c.from);
    const auto ref = sector(c.fs, c.total, c.from);
    EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 512, geometry(c.name, c.to), ref.data()), 1);
    EXPECT_EQ(get(bs, 32, 4), c.expect) << c.fs << " " << c.total;
    uint64_t total = 0;
    EXPECT_TRUE(storage_info_n::get_volume_total_sectors(bs.data(), c.name, &total));
    EXPECT_EQ(total, c.expect);
  }
  auto bs = sector("NTFS", 100);
  EXPECT_EQ(storage_info_n::correct_boot_sector(bs.data(), 512, geometry(u"NTFS", 0), bs.data()), -1);
}

TEST(BootSector, TotalsAndConsistency) {
  const auto ntfs = sector("NTFS", 0x123456789ull);
  uint64_t total = 0;
  EXPECT_TRUE(storage_info_n::get_volume_total_sectors(ntfs.data(), u"NTFS", &total));
  EXPECT_EQ(total, 0x123456789ull);
  EXPECT_FALSE(storage_info_n::get_volume_total_sectors(ntfs.data(), u"NTFS5", &total));

  const auto marked = sector("NTFS", 10, 512, storage_info_n::replica_mark);
  struct {
    const std::vector<uint8_t>* bs;
    const char16_t* name;
    bool result;
    bool consistent;
  } cases[] = {
      {&marked, nullptr, true, false}, {&marked, u"", true, false},   {&marked, u"FAT32", true, false},
      {&ntfs, u"NTFS", true, true},    {&ntfs, u"FAT", true, true},   {&marked, u"ReFS", false, true},
  };
  for (const auto& c : cases) {
    bool consistent = !c.consistent;
    EXPECT_EQ(storage_info_n::consistency_of_bs(c.bs->data(), c.name, &consistent), c.result);
    EXPECT_EQ(consistent, c.consistent);
  }
}

class VolumeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/volume_image_XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    _path = tmpl;
  }
  void TearDown() override { ::unlink(_path.c_str()); }
  void write(const std::vector<uint8_t>& bs, off_t size) {
    const int fd = ::open(_path.c_str(), O_RDWR | O_TRUNC | O_CREAT, 0644);
    ASSERT_EQ(::pwrite(fd, bs.data(), bs.size(), 0), ssize_t(bs.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  std::vector<uint8_t> read() {
    std::vector<uint8_t> bs(512);
    const int fd = ::open(_path.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, bs.data(), 512, 0), 512);
    ::close(fd);
    return bs;
  }
  std::string _path;
};

TEST_F(VolumeImage, FileSystemNameAndExtension) {
  write(sector("NTFS", 1000), 4000 * 512);
  const int fd = ::open(_path.c_str(), O_RDONLY);
  char16_t name[16];
  ASSERT_TRUE(file_system_info_n::fs_name_by_handle(name, fd));
  EXPECT_EQ(std::u16string(name), u"NTFS");
  storage_info_n::disk_geometry_s g;
  EXPECT_TRUE(storage_info_n::get_drive_geometry(fd, &g));
  EXPECT_EQ(g.bytes_per_sector, 512u);
  ::close(fd);

  EXPECT_TRUE(storage_info_n::extend_volume(_path.c_str(), 3000));
  EXPECT_EQ(get(read(), 40, 8), 3000u);
  // The volume must already hold the sectors; shrinking is refused too.
  EXPECT_FALSE(storage_info_n::extend_volume(_path.c_str(), 4001));
  EXPECT_EQ(plat::last_error(), plat::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(storage_info_n::extend_volume(_path.c_str(), 2000));
  EXPECT_EQ(get(read(), 40, 8), 3000u);
  EXPECT_FALSE(storage_info_n::extend_volume(nullptr, 10));
  EXPECT_FALSE(storage_info_n::extend_volume((_path + ".missing").c_str(), 10));
  EXPECT_EQ(plat::last_error(), plat::ERROR_FILE_NOT_FOUND);

  write(sector("FAT32", 1000), 4000 * 512);
  EXPECT_TRUE(storage_info_n::extend_volume(_path.c_str(), 4000));
  EXPECT_EQ(get(read(), 32, 4), 4000u);
}

TEST_F(VolumeImage, VolumeGuidPathsReachTheirImage) {
  char tmpl[] = "/tmp/volume_host_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  plat::set_host_root(root);
  const std::string guid = "Volume{0b0b0b0b-0000-0000-0000-00000000000b}";
  std::ofstream(root + "/" + plat::volumes_file_name) << guid << " = vol/b\n";
  ASSERT_TRUE(plat::make_dirs(root + "/rawvol"));
  const std::string image = plat::raw_volume_image("\\\\?\\" + guid);
  ASSERT_FALSE(image.empty());
  // The tear-down removes the image instead of the set-up's file.
  ::unlink(_path.c_str());
  _path = image;
  write(sector("NTFS", 100), 200 * 512);
  // Whatever follows the GUID is cut off.
  EXPECT_TRUE(storage_info_n::extend_volume(("\\\\?\\" + guid + "\\ignored\\part").c_str(), 200));
  EXPECT_EQ(get(read(), 40, 8), 200u);
  plat::set_host_root("");
  ha_test::remove_tree(root);
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "platform/last_error.h"
#include "platform/win_error.h"
#include "utl/file.h"

namespace {

class file_volume_test : public host_root_fixture {
 protected:
  // A raw volume image of C: with the given size, geometry and in-use runs.
  void make_volume(uint64_t size, const std::string& geometry, const std::vector<std::pair<uint64_t, uint64_t>>* runs,
                   uint64_t clusters = 0) {
    plat::make_dirs(_root + "/rawvol");
    _image = _root + "/rawvol/C.img";
    const int fd = ::open(_image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    std::string boot(512, '\0');
    for (size_t i = 0; i < boot.size(); ++i) boot[i] = char(i * 7);
    ASSERT_EQ(::pwrite(fd, boot.data(), boot.size(), 0), ssize_t(boot.size()));
    ::close(fd);
    if (!geometry.empty()) std::ofstream(_image + ".geometry") << geometry;
    if (runs) {
      std::string bits((clusters + 7) / 8, '\0');
      for (const auto& r : *runs)
        for (uint64_t c = r.first; c < r.first + r.second; ++c) bits[c / 8] = char(bits[c / 8] | (1 << (c % 8)));
      std::ofstream(_image + ".bitmap", std::ios::binary) << bits;
    }
  }
  std::string image_bytes(uint64_t offset, size_t n) {
    std::string b(n, '\0');
    const int fd = ::open(_image.c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b.data(), n, off_t(offset)), ssize_t(n));
    ::close(fd);
    return b;
  }
  std::vector<std::pair<int64_t, int64_t>> walk(FILE_c& f) {
    volume_file_c v(&f);
    std::vector<std::pair<int64_t, int64_t>> out;
    for (int i = 0; i < 10; ++i) {
      int64_t offset = 0, length = 0;
      EXPECT_TRUE(v.next_dirty_entry(&offset, &length));
      out.emplace_back(offset, length);
      if (offset == -1) break;
    }
    return out;
  }
  std::string _image;
};

TEST_F(file_volume_test, written_volume_is_opened_exclusive_and_locked) {
  make_volume(1 << 20, "bytes_per_sector = 4096\nfile_system = NTFS\n", nullptr);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/$$zk-volume", "w"));
  EXPECT_EQ(f.open_flags(), uint32_t(open_no_buffering | open_write_through | open_exclusive | open_async |
                                     open_existing));
  EXPECT_TRUE(f.volume_locked());
  EXPECT_EQ(f.size(), 1 << 20);
  EXPECT_EQ(f.sector_size(), 4096u);
  EXPECT_EQ(f.pre_reader().block_size(), 4096u);
  EXPECT_EQ(std::u16string(f.file_system_name()), u"NTFS");
  EXPECT_EQ(std::string(f.saved_boot_sector(), 512), image_bytes(0, 512));
  EXPECT_EQ(f.tell(), 0);
  // No other open while it is locked.
  FILE_c other;
  EXPECT_FALSE(other.open("C:/$$zk-volume", "r"));
  EXPECT_EQ(other.last_error(), plat::ERROR_SHARING_VIOLATION);

  EXPECT_TRUE(f.is_consistent());
  EXPECT_TRUE(f.mark_consistent(false));
  EXPECT_FALSE(f.is_consistent());
  EXPECT_TRUE(f.truncate(0));  // a volume keeps its size
  const std::string block(4096, 'v');
  ASSERT_TRUE(f.seek(8192 + 100));
  ASSERT_EQ(f.write(block.data(), 10), 10);
  EXPECT_TRUE(f.close());
  EXPECT_FALSE(f.volume_locked());
  EXPECT_EQ(image_bytes(8192 + 100, 10), block.substr(0, 10));
  struct stat st{};
  ASSERT_EQ(::stat(_image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // Unlocked again: another open works.
  ASSERT_TRUE(other.open("C:/$$zk-volume", "r"));
}

TEST_F(file_volume_test, read_only_volume_is_not_locked) {
  make_volume(1 << 20, "", nullptr);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/$$zk-volume", "r"));
  EXPECT_FALSE(f.volume_locked());
  EXPECT_FALSE(f.mark_consistent(false));
  EXPECT_TRUE(f.is_consistent());
  EXPECT_EQ(f.sector_size(), 512u);
  EXPECT_EQ(f.cluster_size(), 4096u);
  char b[512];
  ASSERT_EQ(f.read(b, sizeof b), 512);
  EXPECT_EQ(std::string(b, 512), image_bytes(0, 512));
  // A reader may share it.
  FILE_c second;
  EXPECT_TRUE(second.open("C:/$$zk-volume", "r"));
  zk_disk_geometry_s g;
  volume_file_c v(&f);
  ASSERT_TRUE(v.get_disk_geometry(&g));
  EXPECT_EQ(g.bytes_per_sector, 512u);
  char16_t fs[16];
  EXPECT_FALSE(v.get_file_system_name(fs));
}

TEST_F(file_volume_test, missing_volumes_fail_to_open) {
  FILE_c f;
  EXPECT_FALSE(f.open("C:/$$zk-volume", "r"));  // no image
  EXPECT_EQ(f.last_error(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(f.open("Q:/$$zk-volume", "r"));  // no such drive
  EXPECT_EQ(f.last_error(), plat::ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(f.open("C:/mnt/data/$$zk-volume", "r"));  // nothing mounted there
  EXPECT_FALSE(exists(host("mnt")));
  // A volume too small for its boot sector does not open, and stays unlocked.
  make_volume(4096, "", nullptr);
  ASSERT_EQ(::truncate(_image.c_str(), 100), 0);
  EXPECT_FALSE(f.open("C:/$$zk-volume", "w"));
  EXPECT_FALSE(f.is_open());
  EXPECT_FALSE(f.volume_locked());
}

TEST_F(file_volume_test, dirty_entries_are_the_runs_in_use) {
  const std::vector<std::pair<uint64_t, uint64_t>> runs = {{0, 100}, {200, 100}};
  make_volume(400 * 4096, "cluster_size = 4096\n", &runs, 400);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/$$zk-volume", "r"));
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 409600}, {200 * 4096, 409600}, {-1, 0}};
  EXPECT_EQ(walk(f), want);
}

TEST_F(file_volume_test, runs_cross_bitmap_chunks_and_reach_the_end) {
  // 600000 clusters of 512 bytes: the bitmap comes in two chunks.
  const uint64_t clusters = 600000;
  const std::vector<std::pair<uint64_t, uint64_t>> runs = {{3, 1}, {524000, 1000}, {599990, 10}};
  make_volume(clusters * 512, "cluster_size = 512\n", &runs, clusters);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/$$zk-volume", "r"));
  const std::vector<std::pair<int64_t, int64_t>> want = {
      {3 * 512, 512}, {524000LL * 512, 1000 * 512}, {599990LL * 512, 10 * 512}, {-1, 0}};
  EXPECT_EQ(walk(f), want);
}

TEST_F(file_volume_test, without_a_bitmap_every_cluster_is_in_use) {
  make_volume(100 * 4096 + 100, "", nullptr);
  FILE_c f;
  ASSERT_TRUE(f.open("C:/$$zk-volume", "r"));
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 100 * 4096}, {-1, 0}};
  EXPECT_EQ(walk(f), want);
  FILE_c closed;
  volume_file_c v(&closed);
  int64_t offset, length;
  EXPECT_FALSE(v.next_dirty_entry(&offset, &length));
}

}  // namespace

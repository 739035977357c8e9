#include "sync/alloc_ranges.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "host_root_fixture.h"
#include "sync/bd_content_map.h"
#include "trace_capture_scope.h"
#include "tlog/zktr_api.h"

namespace {

class host_c : public alloc_ranges_host_i, public notify_sink_i {
 public:
  notify_sink_i& notifications() override { return *this; }
  void notify(const char* id, const std::vector<std::string>& params) override {
    notes.push_back(std::string(id) + "|" + (params.empty() ? "" : params[0]));
  }
  std::vector<std::string> get_skipped_files(uint64_t, const std::string&) override { return skipped; }
  bool is_in_skip_exception_list(const std::string& path) override { return path == exception; }
  std::vector<std::string> notes;
  std::vector<std::string> skipped;
  std::string exception;
};

class alloc_ranges_test : public host_root_fixture {
 protected:
  void make_volume(uint64_t size, const std::string& bitmap) {
    plat::make_dirs(_root + "/rawvol");
    const std::string image = _root + "/rawvol/C.img";
    const int fd = ::open(image.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ::close(fd);
    std::ofstream(image + ".geometry") << "bytes_per_sector = 512\ncluster_size = 4096\nfile_system = NTFS\n";
    if (!bitmap.empty()) std::ofstream(image + ".bitmap", std::ios::binary) << bitmap;
  }
  host_c host;
};

TEST_F(alloc_ranges_test, ASparseFileOfOneHoleHasNoData) {
  const std::string path = _root + "/hole";
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
  ::close(fd);
  bd_content_map_c map(1, 2, path.c_str(), true, true);
  alloc_ranges_c ranges(&host);
  EXPECT_TRUE(ranges._set_sparse_allocated_blocks(path.c_str(), &map));
  ASSERT_EQ(map.entry_count(), 1u);
  EXPECT_TRUE(map.get_first_entry()->is_zero_range());
  EXPECT_EQ(map.get_first_entry()->length, uint64_t(1) << 20);
  EXPECT_EQ(map.data_size(), 0);
  EXPECT_EQ(map.new_length, 1 << 20);
  // A missing file: an empty map and no message.
  bd_content_map_c none(1, 2, "", true, true);
  EXPECT_TRUE(ranges._set_sparse_allocated_blocks((_root + "/missing").c_str(), &none));
  EXPECT_EQ(none.entry_count(), 0u);
  EXPECT_TRUE(host.notes.empty());
}

TEST_F(alloc_ranges_test, VolumeClustersInUse) {
  // 64 clusters; clusters 0-1 and 8 in use.
  std::string bits(8, '\0');
  bits[0] = 0x03;
  bits[1] = 0x01;
  make_volume(64 * 4096, bits);
  bd_sequential_content_map_c map(1, 2, "");
  alloc_ranges_c ranges(&host);
  ASSERT_TRUE(ranges._set_volume_allocated_blocks("C:/$$zk-volume", &map, 0, "C:"));
  EXPECT_EQ(map.data_size(), 3 * 4096);
  EXPECT_EQ(map.entry_count(), 2u);
  EXPECT_EQ(map.new_length, 64 * 4096);
}

TEST_F(alloc_ranges_test, ABitmapThatCannotBeReadToItsEndFails) {
  make_volume(64 * 4096, "");
  // A directory in the bitmap's place cannot be read.
  plat::make_dirs(_root + "/rawvol/C.img.bitmap");
  char buf[512];
  size_t size = sizeof buf;
  ASSERT_TRUE(zktr_parse_buffer(buf, size, "File alloc_ranges.cpp +error")) << buf;
  trace_capture_c trace;
  bd_sequential_content_map_c map(1, 2, "");
  alloc_ranges_c ranges(&host);
  EXPECT_FALSE(ranges._set_volume_allocated_blocks("C:/$$zk-volume", &map, 0, "C:"));
  EXPECT_TRUE(trace.holds("failed to retrieve volume bitmap for C:/$$zk-volume")) << trace.text();
  // A volume that cannot be opened.
  EXPECT_FALSE(ranges._set_volume_allocated_blocks("D:/$$zk-volume", &map, 0, "D:"));
  EXPECT_EQ(host.notes.size(), 1u);
}

// Writes size bytes of data (no holes).
void write_file(const std::string& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST_F(alloc_ranges_test, OnlyFilesFromTheThresholdOnAreExcluded) {
  const std::string dir = _root + "/excl";
  plat::make_dirs(dir + "/sub");
  write_file(dir + "/small", 65535);
  write_file(dir + "/sub/big", 65536);
  write_file(dir + "/kept", 200000);
  write_file(_root + "/outside", 300000);
  // A link inside the excluded tree is neither followed nor entered.
  ASSERT_EQ(::symlink((_root + "/outside").c_str(), (dir + "/file_link").c_str()), 0);
  ASSERT_EQ(::symlink(_root.c_str(), (dir + "/dir_link").c_str()), 0);
  host.exception = dir + "/kept";
  alloc_ranges_c ranges(&host);

  struct {
    std::string path;
    int64_t bytes;
  } cases[] = {
      {dir + "/small", 0},       // below the threshold: not examined
      {dir + "/sub/big", 65536},  // at the threshold: its ranges
      {dir + "/kept", 0},        // in the skip-exception list
      {dir + "/file_link", 0},   // a link: skipped
      {dir, 65536},              // the tree: only big
  };
  for (const auto& c : cases) {
    bd_content_map_c map(1, 2, "", false, true);
    EXPECT_TRUE(ranges._get_alloc_blk(c.path.c_str(), &map, 512)) << c.path;
    EXPECT_EQ(map.data_size(), c.bytes) << c.path;
  }
  bd_content_map_c none(1, 2, "", false, true);
  EXPECT_FALSE(ranges._get_alloc_blk((dir + "/missing").c_str(), &none, 512));
}

TEST_F(alloc_ranges_test, ExcludedFilesOutsideTheVolumeMapLeaveItAsItIs) {
  std::string bits(8, '\0');
  bits[0] = 0x0F;
  make_volume(64 * 4096, bits);
  write_file(_root + "/big", 65536);
  host.skipped = {_root + "/big", _root + "/gone"};
  bd_sequential_content_map_c map(1, 2, "");
  alloc_ranges_c ranges(&host);
  ASSERT_TRUE(ranges._set_volume_allocated_blocks("C:/$$zk-volume", &map, 0, "C:"));
  // The image's clusters never hold a host file: nothing to remove, and an
  // excluded file that cannot be examined changes nothing.
  EXPECT_EQ(map.data_size(), 4 * 4096);
}

}  // namespace

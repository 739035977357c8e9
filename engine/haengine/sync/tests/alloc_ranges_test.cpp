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

class host_c : public alloc_ranges_host_i {
 public:
  void notify(const char* id, const std::vector<std::string>& params) override {
    notes.push_back(std::string(id) + "|" + (params.empty() ? "" : params[0]));
  }
  std::vector<std::string> notes;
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

}  // namespace

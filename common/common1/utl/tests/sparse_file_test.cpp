#include "utl/sparse_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "host_root_fixture.h"
#include "utl/file.h"
#include "utl/file_mode.h"

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t mebibyte = 1024 * KiB;

using range_t = std::vector<std::tuple<int64_t, int64_t, bool>>;

class sparse_file_test : public host_root_fixture {
 protected:
  // Writes the data ranges (filled with 'x') into a file of size bytes.
  void make_file(const std::string& rel, int64_t size, const std::vector<std::pair<int64_t, int64_t>>& data) {
    plat::make_dirs(host(""));
    const int fd = ::open(host(rel).c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [off, len] : data) {
      const std::string x(size_t(len), 'x');
      ASSERT_EQ(::pwrite(fd, x.data(), x.size(), off), ssize_t(len));
    }
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  // Whether the file system keeps a hole where the file has one at offset.
  bool keeps_hole_at(const std::string& rel, int64_t offset) {
    const int fd = ::open(host(rel).c_str(), O_RDONLY);
    const off_t hole = ::lseek(fd, offset, SEEK_HOLE);
    ::close(fd);
    return hole == offset;
  }
  static range_t walk(sparse_file_c& s) {
    range_t out;
    sparse_file_c::range_s r;
    while (s.get_next_block(&r)) out.emplace_back(r.offset, r.length, r.hole);
    return out;
  }
  static range_t list_of(sparse_file_c::range_list_c& list) {
    range_t out;
    for (auto* r = list.first(); r; r = list.next(r)) out.emplace_back(r->offset, r->length, r->hole);
    return out;
  }
  void use_volume_without_sparse() {
    std::ofstream(_root + "/volume_facts.cfg") << "C: fs=FAT32\n";
  }
};

TEST_F(sparse_file_test, walk_gives_data_and_holes_in_order) {
  make_file("s.bin", 3 * mebibyte, {{0, 64 * KiB}, {mebibyte, mebibyte}});
  if (!keeps_hole_at("s.bin", 64 * KiB)) {
    GTEST_SKIP() << "the test file system does not keep holes";
  }
  FILE_c f;
  ASSERT_TRUE(f.open("C:/s.bin", "r+"));
  sparse_file_c s(&f);
  ASSERT_TRUE(s.start_walk(false, 0, 3 * mebibyte));
  EXPECT_EQ(walk(s), (range_t{{0, 65536, false},
                              {65536, 1048576 - 65536, true},
                              {1048576, 1048576, false},
                              {2097152, 1048576, true}}));
  sparse_file_c::range_s r;
  EXPECT_FALSE(s.get_next_block(&r));

  ASSERT_TRUE(s.start_walk(true, 0, 3 * mebibyte));
  EXPECT_EQ(walk(s), (range_t{{0, 65536, false}, {1048576, 1048576, false}}));

  // A window in the middle: ranges are cut to it.
  ASSERT_TRUE(s.start_walk(false, 32 * KiB, 1 * mebibyte));
  EXPECT_EQ(walk(s), (range_t{{32768, 32768, false}, {65536, 1048576 - 65536, true}, {1048576, 32768, false}}));

  // A file closed during the walk ends it: the rest is not reported as a hole.
  {
    FILE_c g;
    ASSERT_TRUE(g.open("C:/s.bin", "r"));
    sparse_file_c t(&g);
    ASSERT_TRUE(t.start_walk(false, 0, 3 * mebibyte));
    ASSERT_TRUE(t.get_next_block(&r));
    ASSERT_TRUE(t.get_next_block(&r));
    ASSERT_TRUE(t.get_next_block(&r));
    g.close();
    EXPECT_FALSE(t.get_next_block(&r));
    EXPECT_FALSE(t.get_next_block(&r));
  }

  // To the size: the walk stops at the end of the file, wherever it starts.
  ASSERT_TRUE(s.start_walk_to_size(false, 2 * mebibyte, -1));
  EXPECT_EQ(walk(s), (range_t{{2097152, 1048576, true}}));
  ASSERT_TRUE(s.start_walk_to_size(false, 0, 80 * KiB));
  EXPECT_EQ(walk(s), (range_t{{0, 65536, false}, {65536, 16384, true}}));
}

TEST_F(sparse_file_test, walk_continues_past_a_full_range_buffer) {
  // 1100 runs of data: more than one buffer of ranges holds.
  std::vector<std::pair<int64_t, int64_t>> data;
  for (int i = 0; i < 1100; ++i) data.emplace_back(i * 16 * KiB, 4 * KiB);
  make_file("many.bin", 1100 * 16 * KiB, data);
  if (!keeps_hole_at("many.bin", 4 * KiB)) {
    GTEST_SKIP() << "the test file system does not keep holes";
  }
  FILE_c f;
  ASSERT_TRUE(f.open("C:/many.bin", "r"));
  sparse_file_c s(&f);
  ASSERT_TRUE(s.start_walk_to_size(false, 0, -1));
  const range_t blocks = walk(s);
  ASSERT_EQ(blocks.size(), 2200u);
  int64_t pos = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& [off, len, hole] = blocks[i];
    EXPECT_EQ(off, pos);
    EXPECT_EQ(len, hole ? 12 * KiB : 4 * KiB);
    EXPECT_EQ(hole, i % 2 == 1);
    pos = off + len;
  }
}

TEST_F(sparse_file_test, fully_allocated_and_empty_files) {
  make_file("full.bin", 100000, {{0, 100000}});
  make_file("empty.bin", 0, {});
  FILE_c f;
  ASSERT_TRUE(f.open("C:/full.bin", "r"));
  sparse_file_c s(&f);
  ASSERT_TRUE(s.start_walk(false, 0, 100000));
  EXPECT_EQ(walk(s), (range_t{{0, 100000, false}}));
  FILE_c e;
  ASSERT_TRUE(e.open("C:/empty.bin", "r"));
  sparse_file_c se(&e);
  ASSERT_TRUE(se.start_walk_to_size(false, 0, -1));
  EXPECT_EQ(walk(se), range_t{});
  // A walk over a range with no data at all is one hole.
  ASSERT_TRUE(se.start_walk(false, 0, 4096));
  EXPECT_EQ(walk(se), (range_t{{0, 4096, true}}));
}

TEST_F(sparse_file_test, closed_file_answers_nothing) {
  FILE_c f;
  sparse_file_c s(&f);
  sparse_file_c::range_s r;
  sparse_file_c::range_list_c list;
  EXPECT_FALSE(s.is_volume_support_sparse());
  EXPECT_FALSE(s.is_sparse());
  EXPECT_EQ(s.compressed_size(), -1);
  EXPECT_FALSE(s.set_sparse());
  EXPECT_FALSE(sparse_file_c::set_sparse(zk_invalid_handle));
  EXPECT_FALSE(s.set_zero_data(0, 10));
  EXPECT_FALSE(s.start_walk(false, 0, 10));
  EXPECT_FALSE(s.get_next_block(&r));
  EXPECT_FALSE(s.query_nearby_sparseness(list, 0, -1));
}

TEST_F(sparse_file_test, marking_sparse_is_seen_by_the_next_question) {
  make_file("m.bin", 256 * KiB, {{0, 64 * KiB}});
  FILE_c f;
  ASSERT_TRUE(f.open("C:/m.bin", "r+"));
  sparse_file_c s(&f);
  EXPECT_TRUE(s.is_volume_support_sparse());
  EXPECT_FALSE(s.is_sparse());
  EXPECT_EQ(s.compressed_size(), 256 * KiB);
  ASSERT_TRUE(s.set_sparse());
  EXPECT_TRUE(s.is_sparse());
  EXPECT_TRUE(zk_get_file_attributes("C:/m.bin", nullptr) & zk_attr_sparse_file);
  if (keeps_hole_at("m.bin", 64 * KiB)) {
    EXPECT_LT(s.compressed_size(), 256 * KiB);
  }
  FILE_c g;
  ASSERT_TRUE(g.open("C:/m.bin", "r"));
  sparse_file_c t(&g);
  EXPECT_TRUE(t.is_sparse());
}

TEST_F(sparse_file_test, zeroing_frees_the_range_on_a_sparse_volume) {
  make_file("z.bin", 256 * KiB, {{0, 256 * KiB}});
  FILE_c f;
  ASSERT_TRUE(f.open("C:/z.bin", "r+"));
  sparse_file_c s(&f);
  ASSERT_TRUE(s.set_zero_data(64 * KiB, 128 * KiB));
  const std::string c = content("z.bin");
  ASSERT_EQ(c.size(), size_t(256 * KiB));
  EXPECT_EQ(c.substr(64 * KiB, 64 * KiB), std::string(64 * KiB, '\0'));
  EXPECT_EQ(c[64 * KiB - 1], 'x');
  EXPECT_EQ(c[128 * KiB], 'x');
  if (keeps_hole_at("z.bin", 64 * KiB)) {
    ASSERT_TRUE(s.start_walk_to_size(false, 0, -1));
    EXPECT_EQ(walk(s), (range_t{{0, 65536, false}, {65536, 65536, true}, {131072, 131072, false}}));
  }
  EXPECT_FALSE(s.set_zero_data(10, 5));
}

TEST_F(sparse_file_test, zeroing_writes_zeros_on_a_volume_without_sparse_files) {
  use_volume_without_sparse();
  make_file("w.bin", 10000, {{0, 10000}});
  FILE_c f;
  ASSERT_TRUE(f.open("C:/w.bin", "r+"));
  sparse_file_c s(&f);
  EXPECT_FALSE(s.is_volume_support_sparse());
  // Past the end: nothing to do.
  EXPECT_TRUE(s.set_zero_data(20000, 30000));
  EXPECT_EQ(content("w.bin"), std::string(10000, 'x'));
  // Spanning the end: zeros up to the end, the file does not grow.
  ASSERT_TRUE(s.set_zero_data(100, 1000000));
  f.flush();
  EXPECT_EQ(content("w.bin"), std::string(100, 'x') + std::string(9900, '\0'));
  // Inside: more than one zero buffer's worth.
  make_file("w2.bin", 20000, {{0, 20000}});
  FILE_c g;
  ASSERT_TRUE(g.open("C:/w2.bin", "r+"));
  sparse_file_c t(&g);
  ASSERT_TRUE(t.set_zero_data(10, 9010));
  g.flush();
  EXPECT_EQ(content("w2.bin"), std::string(10, 'x') + std::string(9000, '\0') + std::string(10990, 'x'));
}

TEST_F(sparse_file_test, nearby_sparseness_of_a_plain_file_is_one_range) {
  make_file("p.bin", 5000, {{0, 5000}});
  FILE_c f;
  ASSERT_TRUE(f.open("C:/p.bin", "r"));
  sparse_file_c s(&f);
  sparse_file_c::range_list_c list;
  list.append(new sparse_file_c::range_s{1, 2, true});  // emptied first
  ASSERT_TRUE(s.query_nearby_sparseness(list, 1000, -1));
  EXPECT_EQ(list_of(list), (range_t{{1000, 4000, false}}));
  ASSERT_TRUE(s.query_nearby_sparseness(list, 1000, 100));
  EXPECT_EQ(list_of(list), (range_t{{1000, 100, false}}));
  ASSERT_TRUE(s.query_nearby_sparseness(list, 1000, 100000));
  EXPECT_EQ(list_of(list), (range_t{{1000, 4000, false}}));
  ASSERT_TRUE(s.query_nearby_sparseness(list, 6000, 10));
  EXPECT_EQ(list_of(list), range_t{});
}

TEST_F(sparse_file_test, nearby_sparseness_of_a_sparse_file_keeps_holes_whole) {
  make_file("n.bin", 3 * mebibyte, {{0, 64 * KiB}, {mebibyte, mebibyte}});
  if (!keeps_hole_at("n.bin", 64 * KiB)) {
    GTEST_SKIP() << "the test file system does not keep holes";
  }
  FILE_c f;
  ASSERT_TRUE(f.open("C:/n.bin", "r+"));
  sparse_file_c s(&f);
  ASSERT_TRUE(s.set_sparse());
  sparse_file_c::range_list_c list;
  ASSERT_TRUE(s.query_nearby_sparseness(list, 60000, 1000000));
  EXPECT_EQ(list_of(list), (range_t{{60000, 65536 - 60000, false},
                                    {65536, 1048576 - 65536, true},
                                    {1048576, 1060000 - 1048576, false}}));
  ASSERT_TRUE(s.query_nearby_sparseness(list, 1048576 + 100, 200));
  EXPECT_EQ(list_of(list), (range_t{{1048676, 200, false}}));
  ASSERT_TRUE(s.query_nearby_sparseness(list, 2 * mebibyte + 5, -1));
  EXPECT_EQ(list_of(list), (range_t{{2097152, 1048576, true}}));
}

}  // namespace

#include "sync/bd_content_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "host_root_fixture.h"
#include "utl/config.h"

namespace {

class bd_map_test : public host_root_fixture {};

std::vector<std::pair<int64_t, uint64_t>> entries_of(content_map_c& m) {
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (content_map_entry_c* e = m.get_first_entry(); e; e = m.get_next_entry()) out.push_back({e->offset, e->length});
  return out;
}

TEST_F(bd_map_test, AdjacentRangesMergeButNotAcrossAHole) {
  bd_content_map_c m(1, 2, "C:/f", true, true);
  m.add_entry(0, 4096);
  m.add_entry(4096, 4096);
  m.add_entry(8192, 0);
  EXPECT_EQ(m.entry_count(), 1u);
  m.add_entries(8192, 4096, 4096, true);
  m.add_entry(12288, 4096);
  m.add_entry(16384, 4096);
  EXPECT_EQ(entries_of(m), (std::vector<std::pair<int64_t, uint64_t>>{{0, 8192}, {8192, 4096}, {12288, 8192}}));
  EXPECT_EQ(m.data_size(), 16384);  // holes count nothing
  // A gap starts a new entry; a run that would reach 4294967295 does too.
  m.add_entry(30000, 1);
  bd_content_map_c big(1, 2, "", false, true);
  big.add_entry(0, 4294967294ull);
  big.add_entry(4294967294ll, 1);
  EXPECT_EQ(big.entry_count(), 2u);
}

TEST_F(bd_map_test, LongRangesAreCutByThePieceLength) {
  bd_content_map_c m(1, 2, "", true, true);
  const uint64_t length = 4294967295ull + 100000;
  m.add_entries(0, length, 65536, false);
  const auto e = entries_of(m);
  ASSERT_GE(e.size(), 2u);
  uint64_t total = 0;
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_LT(e[i].second, 4294967295ull);
    if (i + 1 < e.size()) {
      EXPECT_EQ(e[i].second % 65536, 0u);
    }
    total += e[i].second;
  }
  EXPECT_EQ(total, length);
  EXPECT_EQ(uint64_t(m.data_size()), length);
}

TEST_F(bd_map_test, SerialFormSizes) {
  struct {
    bool kinds, flag;
    uint64_t header;
  } cases[] = {{false, false, 28}, {false, true, 29}, {true, true, 29}};
  for (const auto& c : cases) {
    bd_content_map_c m(7, 3, "C:/src", c.kinds, c.flag);
    EXPECT_EQ(m.get_header_size(), 28u);
    uint64_t n = 0;
    EXPECT_FALSE(m.serialize_to_buffer(nullptr, &n));
    EXPECT_EQ(n, c.header) << c.kinds << c.flag;
    m.add_entry(10, 20);
    EXPECT_EQ(m.get_first_entry()->get_prefix_size(), c.kinds ? 13u : 12u);
  }
  // A saved map reads back with its kinds, holes and new length.
  bd_content_map_c m(7, 3, "C:/src", true, true);
  m.new_length = 1 << 20;
  m.add_entry(0, 100);
  m.add_entries(100, 900, 512, true);
  const std::string path = _root + "/m.map";
  ASSERT_TRUE(m.save_on_disk(path.c_str()));
  // count 4 + data 8 + name 4+7 + 4 + 4 + 8 + kinds 1 + read name 4+1 + 2 entries of 13
  EXPECT_EQ(std::ifstream(path, std::ios::ate | std::ios::binary).tellg(), 45 + 26);
  bd_content_map_c r(0, 0, "", false, true);
  ASSERT_TRUE(r.read_from_disk(path.c_str()));
  EXPECT_TRUE(r.entries_have_kinds());
  EXPECT_EQ(r.new_length, 1 << 20);
  EXPECT_EQ(r.scenario_id, 7u);
  EXPECT_EQ(r.entry_count(), 2u);
  EXPECT_EQ(r.data_size(), 100);
  EXPECT_TRUE(r.get_first_entry()->next->is_zero_range());
  // Ranges outside the file's new length are refused.
  for (int64_t offset : {int64_t(-5), int64_t(1 << 20), int64_t((1 << 20) - 50)}) {
    bd_content_map_c bad(7, 3, "C:/src", false, true);
    bad.new_length = 1 << 20;
    bad.add_entry(offset, 100);
    ASSERT_TRUE(bad.save_on_disk(path.c_str()));
    bd_content_map_c back(0, 0, "", false, true);
    EXPECT_FALSE(back.read_from_disk(path.c_str())) << offset;
    EXPECT_EQ(back.entry_count(), 0u);
  }
  ASSERT_TRUE(m.save_on_disk(path.c_str()));
  // A truncated file fails.
  std::filesystem::resize_file(path, 50);
  bd_content_map_c t(0, 0, "", false, true);
  EXPECT_FALSE(t.read_from_disk(path.c_str()));
}

TEST_F(bd_map_test, IndexOnlyAboveTwiceTheSlots) {
  bd_sequential_content_map_c m(1, 2, "");
  for (int i = 0; i < 20; ++i) m.add_entry(i * 100, 50);
  m.build_index(10);
  EXPECT_EQ(m.index_slots(), 0u);  // exactly twice: no table
  EXPECT_EQ(m.find_entry(1020)->offset, 1000);
  m.add_entry(5000, 50);
  m.build_index(10);
  EXPECT_EQ(m.index_slots(), 10u);
  for (int i = 0; i < 21; ++i) {
    const int64_t at = i < 20 ? i * 100 + 49 : 5000;
    ASSERT_NE(m.find_entry(at), nullptr) << at;
    EXPECT_EQ(m.find_entry(at)->offset, i < 20 ? i * 100 : 5000);
  }
  EXPECT_EQ(m.find_entry(60), nullptr);
  EXPECT_EQ(m.find_entry(99999), nullptr);
  // A range inside one entry splits it.
  EXPECT_TRUE(m.remove_range(1010, 20));
  EXPECT_EQ(m.find_entry(1005)->length, 10u);
  EXPECT_EQ(m.find_entry(1035)->offset, 1030);
  EXPECT_FALSE(m.remove_range(60, 10));
}

TEST_F(bd_map_test, MergedMapsComeInOffsetOrder) {
  bd_content_map_c target(1, 2, "", false, true);
  target.add_entry(100, 10);
  auto* a = new bd_content_map_c(1, 2, "", false, true);
  a->add_entry(0, 10);
  a->add_entry(200, 10);
  auto* b = new bd_content_map_c(1, 2, "", false, true);
  b->add_entry(10, 5);
  std::vector<content_map_c*> list{a, new bd_content_map_c(1, 2, "", false, true), b};
  target.merge_maps(list, true);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(entries_of(target), (std::vector<std::pair<int64_t, uint64_t>>{{0, 15}, {100, 10}, {200, 10}}));
}

class memory_map_test : public host_root_fixture {
 protected:
  void SetUp() override {
    host_root_fixture::SetUp();
    std::ofstream(_root + "/haengine.cfg") << "MemManNumberOfBuffers = 1\nMemManBufferLength = 4096\n";
    _cfg = std::make_unique<cfg_file_c>();
    ASSERT_TRUE(_cfg->read_this((_root + "/haengine.cfg").c_str(), nullptr, true));
    const_size_buffer_man_c::instance().allocate_and_lock_buffers();
  }
  void TearDown() override {
    const_size_buffer_man_c::instance().unlock_and_delete_buffers();
    _cfg.reset();
    host_root_fixture::TearDown();
  }
  static void fill(bd_memory_cmap_c& m, char c, uint64_t n) { std::memset(m.next_slot(), c, n); }
  std::unique_ptr<cfg_file_c> _cfg;
};

TEST_F(memory_map_test, BlocksAreHeldAndSentFromMemory) {
  bd_memory_cmap_c m(1, 2, "C:/f", 1024, false, true);
  fill(m, 'a', 1024);
  EXPECT_TRUE(m.push(3));
  fill(m, 'b', 1024);
  EXPECT_TRUE(m.push(5));
  fill(m, 'c', 100);
  EXPECT_TRUE(m.push2(9, 100));
  EXPECT_EQ(m.next_slot(), nullptr);
  EXPECT_EQ(m.data_size(), 2148);
  std::vector<std::pair<int64_t, uint64_t>> seen;
  std::string bytes;
  for (content_map_entry_c* e = m.get_first_entry(); e; e = m.get_next_entry()) {
    seen.push_back({e->offset, e->length});
    std::string chunk(e->length, '\0');
    uint64_t n = e->length;
    EXPECT_EQ(m.copy_from_file_to_buffer(chunk.data(), &n, nullptr), 0u);
    EXPECT_EQ(n, e->length);
    bytes += chunk.substr(0, 1);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, uint64_t>>{{3072, 1024}, {5120, 1024}, {9216, 100}}));
  EXPECT_EQ(bytes, "abc");
}

TEST_F(memory_map_test, AnExhaustedPoolSendsTheBlockToTheDiskMap) {
  bd_memory_cmap_c first(1, 2, "C:/f", 1024, false, true);
  fill(first, 'a', 1024);
  ASSERT_TRUE(first.push(0));  // holds the pool's one buffer
  bd_memory_cmap_c second(1, 2, "C:/g", 1024, false, true);
  fill(second, 'x', 1024);
  EXPECT_FALSE(second.push(4));
  ASSERT_NE(second.disk_map(), nullptr);
  EXPECT_EQ(entries_of(*second.disk_map()), (std::vector<std::pair<int64_t, uint64_t>>{{4096, 1024}}));
  // The disk map already holds data: the last block goes there too.
  EXPECT_FALSE(second.push2(7, 10));
  EXPECT_EQ(second.disk_map()->entry_count(), 2u);
  // Once the buffer is back, later blocks go to memory again.
  first.on_last_packet();
  bd_memory_cmap_c third(1, 2, "C:/h", 1024, false, true);
  EXPECT_TRUE(third.push(1));
  std::unique_ptr<bd_content_map_c> disk(second.take_disk_map());
  EXPECT_EQ(second.disk_map(), nullptr);
  EXPECT_EQ(disk->entry_count(), 2u);
}

TEST_F(memory_map_test, OneBlockAndALastBlockWithoutABuffer) {
  bd_memory_cmap_c holder(1, 2, "C:/f", 1024, false, true);
  ASSERT_TRUE(holder.push(0));
  // No buffer, empty disk map: the last block stays in the first slot.
  bd_memory_cmap_c m(1, 2, "C:/f", 1024, false, true);
  fill(m, 'z', 10);
  EXPECT_TRUE(m.push2(2, 10));
  content_map_entry_c* e = m.get_first_entry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset, 2048);
  EXPECT_EQ(e->length, 10u);
  char c = 0;
  uint64_t n = 1;
  m.copy_from_file_to_buffer(&c, &n, nullptr);
  EXPECT_EQ(c, 'z');
  EXPECT_EQ(m.get_next_entry(), nullptr);
  // One block that is not the last has the block size.
  EXPECT_EQ(holder.get_first_entry()->length, 1024u);
  // The saved form lists the held blocks; a memory map cannot be read back.
  const std::string path = _root + "/mem.map";
  ASSERT_TRUE(m.save_on_disk(path.c_str()));
  bd_content_map_c r(0, 0, "", false, true);
  ASSERT_TRUE(r.read_from_disk(path.c_str()));
  EXPECT_EQ(entries_of(r), (std::vector<std::pair<int64_t, uint64_t>>{{2048, 10}}));
  EXPECT_FALSE(m.read_from_disk(path.c_str()));
}

}  // namespace

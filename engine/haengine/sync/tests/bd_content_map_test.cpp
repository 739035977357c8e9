#include "sync/bd_content_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "host_root_fixture.h"
#include "platform/win_error.h"
#include "sync/sync_file_reader.h"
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

// A block larger than the pool's buffers never goes to memory: every one is
// named in the disk map, to be read from the file when it is sent.
TEST_F(memory_map_test, BlocksLargerThanABufferGoToTheDiskMap) {
  bd_memory_cmap_c m(1, 2, "C:/f", 8192, false, true);
  fill(m, 'a', 8192);
  EXPECT_FALSE(m.push(1));
  fill(m, 'b', 8192);
  EXPECT_FALSE(m.push(2));
  EXPECT_EQ(m.held_blocks(), 0u);
  EXPECT_EQ(m.data_size(), 0);
  EXPECT_EQ(entries_of(*m.disk_map()), (std::vector<std::pair<int64_t, uint64_t>>{{8192, 16384}}));
}

// A map whose send failed after its buffer went back still names its blocks,
// so the file's own map can take them over and read them from the file; its
// data is gone, so sending it again fails instead of sending stale bytes.
TEST_F(memory_map_test, AMapWhoseBufferWentBackStillNamesItsBlocks) {
  auto* m = new bd_memory_cmap_c(1, 2, "C:/f", 1024, false, true);
  for (uint64_t block : {1u, 2u, 6u}) {
    fill(*m, 'a', 1024);
    ASSERT_TRUE(m->push(block));
  }
  const std::vector<std::pair<int64_t, uint64_t>> held{{1024, 1024}, {2048, 1024}, {6144, 1024}};
  EXPECT_EQ(entries_of(*m), held);  // the end of an enumeration gives the buffer back
  EXPECT_EQ(entries_of(*m), held);
  ASSERT_NE(m->get_first_entry(), nullptr);
  ASSERT_NE(m->get_next_entry(), nullptr);
  char buffer[1024];
  uint64_t n = sizeof buffer;
  EXPECT_NE(m->copy_from_file_to_buffer(buffer, &n, nullptr), 0u);
  EXPECT_EQ(n, 0u);

  bd_content_map_c file_map(1, 2, "C:/f", false, true);
  file_map.add_entry(3072, 1024);
  std::vector<content_map_c*> failed{m};
  file_map.merge_maps(failed, true);
  EXPECT_EQ(entries_of(file_map), (std::vector<std::pair<int64_t, uint64_t>>{{1024, 3072}, {6144, 1024}}));
}

// A change-capture reader: opens files normally, reports a vanished file
// by clearing its error, or fails with a set error.
class reader_double : public sync_file_reader_c {
 public:
  reader_double(uint32_t scenario, uint64_t host, std::vector<std::string>* opened, uint32_t fail_with)
      : sync_file_reader_c(scenario, host), _opened(opened), _fail_with(fail_with) {}
  bool open(const char* path, const char* mode, void* transaction, uint32_t flags) override {
    _opened->push_back(path);
    if (_fail_with) {
      set_last_error(_fail_with);
      return false;
    }
    if (FILE_c::open(path, mode, transaction, flags)) return true;
    if (last_error() == plat::ERROR_FILE_NOT_FOUND || last_error() == plat::ERROR_PATH_NOT_FOUND) set_last_error(0);
    return false;
  }

 private:
  std::vector<std::string>* _opened;
  uint32_t _fail_with;
};

struct note_s {
  std::string id;
  std::vector<std::string> params;
};

// The program's form: the scenario's notifications, no change capture.
struct no_capture_host : bd_map_host_i, notify_sink_i {
  notify_sink_i* notifications() override { return this; }
  void notify(const char* id, const std::vector<std::string>& params) override {
    notes.push_back({id, params});
  }
  std::vector<note_s> notes;
};

struct capture_host : no_capture_host {
  sync_file_reader_c* new_sync_file_reader(uint32_t scenario, uint64_t host) override {
    return new reader_double(scenario, host, &opened, fail_with);
  }
  std::vector<std::string> opened;
  uint32_t fail_with = 0;
};

std::string read_all(content_map_c& m, uint64_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(m.copy_from_file_to_buffer(out.data(), &n, nullptr), 0u);
  out.resize(n);
  return out;
}

TEST_F(bd_map_test, WithoutChangeCaptureOpeningTheSourceFailsWithER00033) {
  const std::string path = _root + "/src.dat";
  std::ofstream(path) << "data";
  no_capture_host host;
  bd_content_map_c m(4, 9, path.c_str(), false, true);
  m.host = &host;
  m.add_entry(0, 4);
  bool gone = false;
  EXPECT_FALSE(m.open_cm_source_file_for_read(&gone, "r"));
  EXPECT_FALSE(gone);
  EXPECT_FALSE(m.is_source_open());
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_EQ(host.notes[0].id, "ER00033");
  EXPECT_EQ(host.notes[0].params, std::vector<std::string>{path});
  // Nothing is read from a source that did not open.
  char c;
  uint64_t n = 1;
  EXPECT_NE(m.copy_from_file_to_buffer(&c, &n, nullptr), 0u);
  // The memory map opens through its disk map, with the same outcome.
  bd_memory_cmap_c mem(4, 9, path.c_str(), 1024, false, true);
  mem.host = &host;
  EXPECT_FALSE(mem.open_cm_source_file_for_read());
  EXPECT_EQ(host.notes.size(), 2u);
  EXPECT_EQ(mem.source_reader(), nullptr);
  // With change capture the disk map owns the reader; it moves with the
  // disk map to the map that goes on.
  capture_host capture;
  mem.host = &capture;
  EXPECT_TRUE(mem.open_cm_source_file_for_read());
  EXPECT_TRUE(mem.is_source_open());
  FILE_c* reader = mem.source_reader();
  ASSERT_NE(reader, nullptr);
  std::unique_ptr<bd_memory_cmap_c> next(mem.split_off());
  EXPECT_EQ(next->source_reader(), reader);
  EXPECT_EQ(mem.source_reader(), nullptr);
  EXPECT_EQ(next->host, &capture);
  std::unique_ptr<bd_content_map_c> disk(next->take_disk_map());
  EXPECT_EQ(disk->source_reader(), reader);
  EXPECT_EQ(read_all(*disk, 16), "data");
}

TEST_F(bd_map_test, OpeningTheSourceThroughTheReader) {
  const std::string source = _root + "/src.dat";
  const std::string other = _root + "/read.dat";
  std::ofstream(source) << "source";
  std::ofstream(other) << "readpath";
  struct {
    const char* name;
    std::string read_path;
    uint32_t fail_with;
    bool open, gone, notified;
    std::string opened, data;
  } cases[] = {
      {"source path", "", 0, true, false, false, source, "source"},
      {"read path first", other, 0, true, false, false, other, "readpath"},
      {"file gone", _root + "/missing", 0, false, true, false, _root + "/missing", ""},
      {"other failure", "", plat::ERROR_ACCESS_DENIED, false, false, true, source, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_host host;
    host.fail_with = c.fail_with;
    bd_content_map_c m(4, 9, source.c_str(), false, true);
    m.host = &host;
    m.read_path = c.read_path;
    bool gone = false;
    EXPECT_EQ(m.open_cm_source_file_for_read(&gone, "r"), c.open);
    EXPECT_EQ(m.is_source_open(), c.open);
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(host.opened, std::vector<std::string>{c.opened});
    EXPECT_EQ(host.notes.size(), c.notified ? 1u : 0u);
    if (c.notified) {
      EXPECT_EQ(host.notes[0].id, "ER00033");
      EXPECT_EQ(host.notes[0].params, std::vector<std::string>{source});
    }
    if (!c.open) continue;
    auto* reader = dynamic_cast<sync_file_reader_c*>(m.source_reader());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->scenario_id, 4u);
    EXPECT_EQ(reader->host_index, 9u);
    EXPECT_EQ(read_all(m, 64), c.data);
  }
  // A map without a source opens nothing and tells nobody.
  capture_host host;
  bd_content_map_c none(4, 9, "", false, true);
  none.host = &host;
  EXPECT_FALSE(none.open_cm_source_file_for_read());
  EXPECT_TRUE(host.opened.empty());
  EXPECT_TRUE(host.notes.empty());
}

TEST_F(memory_map_test, TheSettingsCopyTakesNoEntries) {
  capture_host host;
  bd_memory_cmap_c mem(6, 2, "C:/f", 1024, true, false);
  mem.host = &host;
  mem.new_length = 5000;
  mem.map_file_name() << "C:/maps/f.map";
  ASSERT_TRUE(mem.push(1));
  bd_content_map_c copy(mem);
  EXPECT_EQ(copy.scenario_id, 6u);
  EXPECT_EQ(copy.host_index, 2u);
  EXPECT_EQ(copy.new_length, 5000);
  EXPECT_TRUE(copy.entries_have_kinds());
  EXPECT_FALSE(copy.header_has_kind_flag());
  EXPECT_STREQ(copy.source_name().c_str(), "C:/f");
  EXPECT_STREQ(copy.map_file_name().c_str(), "C:/maps/f.map");
  EXPECT_EQ(copy.host, &host);
  EXPECT_EQ(copy.entry_count(), 0u);
  EXPECT_EQ(copy.data_size(), 0);
  EXPECT_EQ(copy.get_first_entry(), nullptr);
}

TEST_F(memory_map_test, ASingleEntryMapSendsItsRangeFromItsBuffer) {
  bd_single_entry_memory_cmap_c m(1, 2, "C:/f");
  char* buffer = nullptr;
  uint64_t length = 0;
  ASSERT_TRUE(m.get_buffer(&buffer, &length));
  EXPECT_EQ(length, 4096u);
  char* again = nullptr;
  ASSERT_TRUE(m.get_buffer(&again, &length));
  EXPECT_EQ(again, buffer);  // one buffer of its own
  std::memcpy(buffer, "hello", 5);
  EXPECT_FALSE(m.set_range(100, 4097));  // more than the buffer holds
  EXPECT_TRUE(m.set_range(100, 0));
  EXPECT_EQ(m.entry_count(), 0u);
  ASSERT_TRUE(m.set_range(100, 5));
  // The total is the data that travels, not the end of the range.
  EXPECT_EQ(m.data_size(), 5);
  EXPECT_EQ(m.get_transfer_size(), 5u + 12u);
  // The pool's only buffer is the map's until the range has been sent.
  bd_single_entry_memory_cmap_c other(1, 2, "C:/g");
  char* none = nullptr;
  content_map_entry_c* e = m.get_first_entry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset, 100);
  EXPECT_EQ(e->length, 5u);
  EXPECT_EQ(read_all(m, 64), "hello");
  EXPECT_EQ(m.get_next_entry(), nullptr);
  EXPECT_TRUE(other.get_buffer(&none, &length));
  // The saved form lists the range; clearing empties the map.
  const std::string path = _root + "/single.map";
  ASSERT_TRUE(m.save_on_disk(path.c_str()));
  bd_content_map_c r(0, 0, "", false, true);
  ASSERT_TRUE(r.read_from_disk(path.c_str()));
  EXPECT_EQ(entries_of(r), (std::vector<std::pair<int64_t, uint64_t>>{{100, 5}}));
  m.clear(false, false);
  EXPECT_EQ(m.entry_count(), 0u);
  EXPECT_EQ(m.get_first_entry(), nullptr);
}

TEST(single_entry_map, NoBufferWhileThePoolIsNotLocked) {
  bd_single_entry_memory_cmap_c m(1, 2, "C:/f");
  char* buffer = nullptr;
  uint64_t length = 0;
  EXPECT_FALSE(m.get_buffer(&buffer, &length));
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace

/*
 * Checks how a content map, a list of offset and length pairs with a source name, is filled,
 * split, cut, saved and read back. The tests build a map through add_entry or add_range, then
 * compare the walked entries with the running data size; the disk tests also compare raw bytes or
 * damage a saved image before reading it. The fixture's put and content reach by bare name the
 * same files that the maps open under C:/. The byte counts rest on one layout: a 12-byte header, a
 * counted name and 12 bytes for each entry.
 */
#include "utl/content_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host_root_fixture.h"
#include "trace_capture_scope.h"
#include "utl/serial_data.h"

namespace {

class plain_content_map_c : public content_map_c {
 public:
  content_map_entry_c* get_empty_entry(bool) override { return new content_map_entry_c; }
};

// The walk's position lives inside the map, since get_next_entry takes no argument, so calling
// this displaces another walk in progress on the same map.
std::vector<std::pair<int64_t, uint64_t>> map_entries(content_map_c& m) {
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (auto* e = m.get_first_entry(); e; e = m.get_next_entry()) out.emplace_back(e->offset, e->length);
  return out;
}

using content_map_test = host_root_fixture;

// The 45 bytes are 4 for the entry count, 8 for the data size, 4 for the name length, 5 for "x.db"
// with its NUL, and 12 for each of two entries (offset 8, length 4). Numbers are big-endian: 0x10
// 0x64 ends the data size 4196.
TEST_F(content_map_test, example_map_file_is_45_bytes) {
  plain_content_map_c m;
  m.source_name() << "x.db";
  m.add_entry(0, 4096);
  m.add_entry(65536, 100);
  EXPECT_EQ(m.data_size(), 4196);
  EXPECT_EQ(m.get_transfer_size(), 4196u + 24u);
  ASSERT_TRUE(m.save_on_disk("C:/x.map"));
  const unsigned char expected[] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x10, 0x64, 0, 0, 0, 5, 'x', '.', 'd', 'b', 0, 0, 0,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x64};
  EXPECT_EQ(content("x.map"), std::string(reinterpret_cast<const char*>(expected), sizeof expected));

  plain_content_map_c back;
  ASSERT_TRUE(back.read_from_disk("C:/x.map"));
  EXPECT_STREQ(back.source_name().c_str(), "x.db");
  EXPECT_EQ(back.entry_count(), 2u);
  EXPECT_EQ(back.data_size(), 4196);
  EXPECT_EQ(map_entries(back), (std::vector<std::pair<int64_t, uint64_t>>{{0, 4096}, {65536, 100}}));
}

TEST_F(content_map_test, a_map_reads_back_by_its_own_file_name) {
  plain_content_map_c m;
  m.source_name() << "x.db";
  m.add_entry(0, 10);
  ASSERT_TRUE(m.save_on_disk("C:/own.map"));
  // The object still holds its saved entry when it reads the file, so a count of 1 afterwards
  // shows that reading replaces old entries instead of adding to them.
  ASSERT_TRUE(m.read_from_disk(m.map_file_name().c_str()));
  EXPECT_STREQ(m.source_name().c_str(), "x.db");
  EXPECT_EQ(m.entry_count(), 1u);
}

TEST_F(content_map_test, damaged_map_files_are_refused) {
  plain_content_map_c m;
  m.source_name() << "x.db";
  m.add_entry(0, 4096);
  m.add_entry(65536, 100);
  m.add_entry(1 << 20, 7);
  ASSERT_TRUE(m.save_on_disk("C:/three.map"));
  const std::string whole = content("three.map");
  // Three entries counted, two present.
  put("two.map", whole.substr(0, whole.size() - 12));
  {
    trace_capture_c trace;
    plain_content_map_c back;
    EXPECT_FALSE(back.read_from_disk("C:/two.map"));
    // Entries read before the file ran out stay in the map. A failed read can therefore leave a
    // partly filled map, and only the return value tells.
    EXPECT_EQ(back.entry_count(), 2u);
    EXPECT_TRUE(trace.holds("Unable to read in ContentMapFile"));
  }
  // A name length beyond the file, and a name whose NUL is not at its end.
  std::string forged = whole;
  // Byte 12 is the top byte of the big-endian name length, so 5 becomes 0x7F000005. Byte 20,
  // changed further down, is the last of the five name bytes at 16 to 20.
  forged[12] = '\x7f';
  put("forged.map", forged);
  std::string no_nul = whole;
  no_nul[20] = 'z';
  put("nonul.map", no_nul);
  // A count in the billions with no entries behind it.
  std::string huge = whole.substr(0, 21);
  huge[0] = '\xff';
  put("huge.map", huge);
  for (const char* name : {"C:/forged.map", "C:/nonul.map"}) {
    plain_content_map_c back;
    EXPECT_FALSE(back.read_from_disk(name)) << name;
    EXPECT_EQ(back.entry_count(), 0u) << name;
  }
  plain_content_map_c back;
  EXPECT_FALSE(back.read_from_disk("C:/huge.map"));
  EXPECT_EQ(back.entry_count(), 0u);
  EXPECT_FALSE(back.read_from_disk("C:/absent.map"));
}

TEST_F(content_map_test, add_range_splits_at_32_bits) {
  const uint64_t five_gib = 5ull << 30;
  // The largest multiple of 65536 that stays at least one unit below the 32-bit limit: 4294901759
  // / 65536 gives 65534, times 65536 is 4294836224. Five GiB then leaves 1073872896 for the second
  // entry.
  const uint64_t piece = (0xFFFFFFFFull - 65536) / 65536 * 65536;
  struct case_s {
    uint64_t length, alignment;
    std::vector<std::pair<int64_t, uint64_t>> expected;
  } cases[] = {
      {4294967294u, 0, {{0, 4294967294u}}},
      {4294967295u, 0, {{0, 4294967295u}}},
      {4294967296u, 0, {{0, 4294967295u}, {4294967295, 1}}},
      {five_gib, 65536, {{0, piece}, {int64_t(piece), five_gib - piece}}},
      {2 * 0xFFFFFFFFull, 0xFFFFFFFFull, {{0, 0xFFFFFFFFull}, {0xFFFFFFFF, 0xFFFFFFFFull}}},
  };
  for (const auto& c : cases) {
    plain_content_map_c m;
    m.add_range(0, c.length, c.alignment, false);
    if (!c.expected.empty()) {
      EXPECT_EQ(map_entries(m), c.expected) << c.length;
    }
    EXPECT_EQ(uint64_t(m.data_size()), c.length);
    for (auto* e = m.get_first_entry(); e; e = m.get_next_entry()) EXPECT_LE(e->length, 0xFFFFFFFFull);
  }
  EXPECT_EQ(piece, 4294836224ull);
}

TEST_F(content_map_test, remove_range) {
  plain_content_map_c m;
  m.add_entry(0, 1000);
  EXPECT_TRUE(m.remove_range(m.get_first_entry(), 100, 50));
  EXPECT_EQ(map_entries(m), (std::vector<std::pair<int64_t, uint64_t>>{{0, 100}, {150, 850}}));
  EXPECT_EQ(m.data_size(), 950);
  EXPECT_EQ(m.entry_count(), 2u);

  plain_content_map_c n;
  n.add_entry(0, 1000);
  // Asking for 2000 of 1000 bytes returns false yet still takes what is there, leaving an entry of
  // length 0 in the map. False does not mean that nothing changed.
  EXPECT_FALSE(n.remove_range(n.get_first_entry(), 0, 2000));
  EXPECT_EQ(map_entries(n), (std::vector<std::pair<int64_t, uint64_t>>{{0, 0}}));
  EXPECT_EQ(n.data_size(), 0);

  plain_content_map_c g;
  g.add_entry(0, 100);
  g.add_entry(200, 100);
  EXPECT_FALSE(g.remove_range(g.get_first_entry(), 50, 200));  // runs into the gap
  EXPECT_TRUE(g.remove_range(nullptr, 0, 0));
}

TEST_F(content_map_test, header_in_buffer) {
  plain_content_map_c m;
  m.add_entry(5, 10);
  char buf[12];
  uint64_t n = 11;
  // The size argument works both ways: room available going in, and on refusal the bytes needed
  // coming out.
  EXPECT_FALSE(m.serialize_to_buffer(buf, &n));
  EXPECT_EQ(n, 12u);
  n = sizeof buf;
  ASSERT_TRUE(m.serialize_to_buffer(buf, &n));
  plain_content_map_c r;
  uint64_t got = 11;
  EXPECT_FALSE(r.unserialize_from_buffer(buf, &got));
  EXPECT_EQ(got, 0u);
  got = 12;
  ASSERT_TRUE(r.unserialize_from_buffer(buf, &got));
  EXPECT_EQ(got, 12u);
  EXPECT_EQ(r.entry_count(), 1u);
  EXPECT_EQ(r.data_size(), 10);

  content_map_entry_c e(7, 9), f;
  char p[12];
  uint64_t pl = 8;
  EXPECT_FALSE(e.write_prefix(p, &pl));
  EXPECT_EQ(pl, 12u);
  ASSERT_TRUE(e.write_prefix(p, &pl));
  EXPECT_FALSE(f.read_prefix(p, 11));
  ASSERT_TRUE(f.read_prefix(p, 12));
  EXPECT_EQ(f.offset, 7);
  EXPECT_EQ(f.length, 9u);
}

TEST_F(content_map_test, packet_count_and_copy) {
  plain_content_map_c m;
  m.add_entry(0, 100);
  m.add_entry(200, 100);
  EXPECT_EQ(m.packet_count(0), 0u);
  EXPECT_EQ(m.packet_count(64), 4u);
  plain_content_map_c copy(m);
  EXPECT_EQ(copy.entry_count(), 0u);
  // With these flags clear drops the entries but keeps the data size, so the two no longer agree
  // afterwards.
  m.clear(true, false);
  EXPECT_EQ(m.entry_count(), 0u);
  EXPECT_EQ(m.data_size(), 200);
}

}  // namespace

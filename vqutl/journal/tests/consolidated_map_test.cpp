// Consolidated journal maps made from event items: the records byte for
// byte, the cut at the map size, items whose file changed since, and the
// map read back as a replica reads a journal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "event_items_fixture.h"
#include "journal/consolidated_map.h"
#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "trace_capture_scope.h"
#include "utl/byte_order.h"
#include "utl/file_mode.h"
#include "utl/file_prop_access.h"
#include "utl/packet_maker.h"

namespace {

// Big-endian text of the low n bytes of v; higher bytes are dropped. For example, be(300, 2) gives
// the bytes 01 2C.
std::string be(uint64_t v, int n) {
  std::string s(n, 0);
  for (int i = n - 1; i >= 0; --i, v >>= 8) s[i] = char(v & 0xff);
  return s;
}

std::string prefix_of(content_map_entry_c* e) {
  std::vector<char> b(8192);
  // The length goes in as the room in the buffer and comes back as the bytes written.
  uint64_t n = b.size();
  EXPECT_TRUE(e->write_prefix(b.data(), &n));
  return std::string(b.data(), n);
}

// The first entry is the map's own header, so the record of the k-th item sits at index k.
std::vector<std::string> prefixes(journal_consolidate_content_map_c& m) {
  std::vector<std::string> out;
  for (content_map_entry_c* e = m.get_first_entry(); e; e = m.get_next_entry()) out.push_back(prefix_of(e));
  return out;
}

class ConsolidatedMap : public event_items_fixture {
 protected:
  void SetUp() override {
    event_items_fixture::SetUp();
    plat::make_dirs(host("snap/d"));
    put("snap/d/f", std::string(4096, 'x'));
  }
  // The items into a queue file, sent with these sizes.
  void send(const std::vector<event_item_c*>& items, uint32_t map_size = 1 << 20) {
    {
      // A failed ASSERT leaves only send, not the test that called it; the test goes on and meets
      // the failure at its own checks of the kept maps.
      event_item_writer_c w(&spool);
      for (auto* i : items) ASSERT_TRUE(w.write(*i));
      queue.add_file(w.file_name(), static_cast<int64_t>(w.written()));
    }
    event_item_reader_c r(&queue, &spool, &factory);
    // Roots 0 and 2 both lead to the snapshot, while root 1 has an empty path. Tests use 2 for a
    // rename across roots and 1 for an item that cannot be placed.
    jc_sender_c s(&kept, {"C:/snap", "", "C:/snap"}, 65536, map_size, &counter);
    s.send_consolidated_events(&r);
    // Copied out because the sender ends with this call.
    data_bytes = s.data_bytes();
  }
  kept_maps_c kept;
  consolidated_event_counter_c counter;
  uint64_t data_bytes = 0;
};

TEST_F(ConsolidatedMap, RecordsAreTheJournalLayoutByteForByte) {
  put("snap/d/g", "");
  create_event_item_c cf;
  cf.path = "d/f";
  create_event_item_c cd;
  cd.path = "d";
  cd.mode = 0xB7801;
  write_event_item_c w = write_item("d/f", 100, 200);
  truncate_event_item_c t;
  t.path = "d/f";
  t.size = 300;
  close_event_item_c c;
  c.path = "d/f";
  remove_event_item_c rm;
  rm.path = "x";
  rm.dir = 1;
  rename_event_item_c mv;
  mv.path = "a";
  mv.root_index = 2;
  mv.second_root = 0;
  mv.second = "d/b";
  change_attributes_event_item_c at;
  at.path = "d/g";
  change_security_event_item_c sec;
  sec.path = "d/f";
  sec.security_info = 15;
  sec.security_flag = 1;
  set_zero_data_event_item_c z;
  z.path = "d/f";
  z.offset = 8;
  z.end = 16;
  send({&cf, &cd, &w, &t, &c, &rm, &mv, &at, &sec, &z});
  ASSERT_EQ(kept.maps.size(), 1u);
  EXPECT_EQ(kept.items[0], 10u);
  // Mode and time are the file's properties as the engine reads them.
  file_prop_access_c access;
  file_prop_data_s f, g;
  ASSERT_TRUE(access.load_file_properties_from_disk("C:/snap/d/f", &f, nullptr));
  ASSERT_TRUE(access.load_file_properties_from_disk("C:/snap/d/g", &g, nullptr));
  const std::string mtime = be(uint64_t(f.mtime), 8), mtime_g = be(uint64_t(g.mtime), 8);
  const uint32_t mode_f = f.mode.mode(), mode_g = g.mode.mode();
  // The fixed part is 1+2+4+8+2+2 = 19 bytes, then the path. The header length covers the whole
  // record up to its data: a create of "d/f" has 19 + 3 + 4 (mode) + 8 (time) + 8 (transaction) =
  // 42, written below as 39 + 3.
  auto rec = [](int type, int header, uint32_t data, uint64_t id, int root, const std::string& path) {
    return be(type, 1) + be(header, 2) + be(data, 4) + be(id, 8) + be(root, 2) + be(path.size(), 2) + path;
  };
  const std::vector<std::string> got = prefixes(*kept.maps[0]);
  ASSERT_EQ(got.size(), 11u);
  // The time cannot be known beforehand, so it is read from the header, after three fields of 2
  // bytes, and put back into the expected text. The other bytes are still compared, and 6 + 8 + 8
  // gives the 22 in the first field.
  const int64_t map_time = int64_t(be_n::get64(reinterpret_cast<const unsigned char*>(got[0].data()) + 6));
  EXPECT_EQ(got[0], be(22, 2) + "\x10\x05" + be(7, 2) + be(uint64_t(map_time), 8) + be(0x1C, 8));
  const std::string tx0 = be(0, 8);
  const std::vector<std::string> want = {
      rec(0, 39 + 3, 0, 1, 0, "d/f") + be(mode_f, 4) + mtime + tx0,
      "",  // a directory's create takes the time of sending
      rec(2, 47 + 3, 200, 3, 0, "d/f") + be(100, 8) + mtime + tx0 + be(200, 4),
      rec(3, 35 + 3, 0, 4, 0, "d/f") + be(300, 8) + tx0,
      rec(4, 35 + 3, 0, 5, 0, "d/f") + mtime + tx0,
      rec(5, 28 + 1, 0, 6, 0, "x") + be(1, 1) + tx0,
      rec(6, 32 + 1 + 3, 0, 7, 2, "a") + be(0, 2) + be(3, 2) + "d/b" + be(0, 1) + tx0,
      rec(7, 39 + 3, 0, 8, 0, "d/g") + be(mode_g, 4) + mtime_g + tx0,
      rec(8, 33 + 3, 1, 9, 0, "d/f") + be(15, 4) + be(0, 1) + be(1, 1) + tx0,
      rec(22, 51 + 3, 0, 10, 0, "d/f") + be(8, 8) + be(16, 8) + mtime + tx0,
  };
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].empty()) {
      // The 19 fixed bytes and the one-letter path make 20, and the mode follows. It is the mode
      // set in the item, while the file's create above carries the one read from disk. The time
      // after it is left unchecked.
      EXPECT_EQ(got[i + 1].substr(0, 20), rec(0, 39 + 1, 0, 2, 0, "d"));
      EXPECT_EQ(got[i + 1].substr(20, 4), be(0xB7801, 4));
      continue;
    }
    EXPECT_EQ(got[i + 1], want[i]) << "record " << i + 1;
  }
}

TEST_F(ConsolidatedMap, MapsAreCutAfterTheWriteThatPassesTheMapSize) {
  put("snap/big", std::string(5 * 32768, 'y'));
  std::vector<write_event_item_c> w;
  for (uint64_t i = 0; i < 5; ++i) w.push_back(write_item("big", i * 32768, 32768));
  // Two writes bring the data to 65536, which equals the limit and does not pass it. The third
  // takes it to 98304 and still belongs to the first map; the last two go into the second map.
  send({&w[0], &w[1], &w[2], &w[3], &w[4]}, 65536);
  ASSERT_EQ(kept.maps.size(), 2u);
  EXPECT_EQ(prefixes(*kept.maps[0]).size(), 1u + 3u);
  EXPECT_EQ(prefixes(*kept.maps[1]).size(), 1u + 2u);
  // The counts are running totals over the maps, 3 and then 3 + 2.
  EXPECT_EQ(kept.items, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(data_bytes, 5u * 32768u);
}

TEST_F(ConsolidatedMap, ItemsOfVanishedFilesAndWritesBeyondTheEndAreLeftOut) {
  write_event_item_c beyond = write_item("d/f", 5000, 10);
  // This write starts inside the 4096-byte file and ends at 5000, so it is kept but shortened to
  // 4096 - 4000 = 96 bytes.
  write_event_item_c past = write_item("d/f", 4000, 1000);
  write_event_item_c gone = write_item("d/gone", 0, 10);
  write_event_item_c unrooted = write_item("d/f", 0, 10);
  unrooted.root_index = 1;
  trace_capture_c trace;
  send({&beyond, &past, &gone, &unrooted});
  EXPECT_TRUE(trace.holds("Offset greater than file size, invalid offset,offset = 5000,file size= 4096"))
      << trace.text();
  ASSERT_EQ(kept.maps.size(), 1u);
  const std::vector<std::string> got = prefixes(*kept.maps[0]);
  ASSERT_EQ(got.size(), 2u);
  // The data length follows one byte of type and two of header length.
  EXPECT_EQ(got[1].substr(3, 4), be(96, 4));
  EXPECT_EQ(data_bytes, 96u);
  // The count covers the items read, including the three that gave no record.
  EXPECT_EQ(kept.items, std::vector<uint64_t>{4});
}

TEST_F(ConsolidatedMap, StopLeavesTheCurrentMapOpen) {
  // The sender is told to stop at once, so the map holding this write is never handed over.
  kept.stop_after = 0;
  write_event_item_c w = write_item("d/f", 0, 10);
  send({&w});
  EXPECT_TRUE(kept.maps.empty());
}

// The map as a replica receives it: one more journal, data from the snapshot.
TEST_F(ConsolidatedMap, PackedMapReadsBackAsAJournal) {
  put("snap/d/f", "0123456789");
  // Two bytes in, five bytes long: the digits 23456 of the file as it stands when the map is
  // packed.
  write_event_item_c w = write_item("d/f", 2, 5);
  rename_event_item_c mv;
  mv.path = "d/f";
  mv.second_root = 0;
  mv.second = "d/h";
  send({&w, &mv});
  ASSERT_EQ(kept.maps.size(), 1u);
  std::string out;
  ASSERT_TRUE(pack_map_as_journal(kept.maps[0].get(), &out, 4096));
  put("got.jnl", out);
  standard_journal_reader_c r("C:/got.jnl");
  std::vector<std::string> got;
  while (journal_event_c* e = r.read_event_header_and_data()) {
    std::string s = std::to_string(e->type) + " " + e->get_name();
    // The data has a length and no terminator, so the string is built from both.
    if (e->type == 2) s += "=" + std::string(reinterpret_cast<const char*>(e->data), e->data_length);
    if (const char* second = e->get_second_name()) s += "->" + std::string(second);
    got.push_back(s);
  }
  EXPECT_EQ(r.state(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"2 d/f=23456", "6 d/f->d/h"}));
}

}  // namespace

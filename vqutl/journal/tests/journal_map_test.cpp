// Journal content maps: entries, re-targeting raw records, sending a map as
// a journal, consolidated maps and their packet maker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authentication/security_descriptor.h"
#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "journal/journal_map_reader.h"
#include "journal/journal_neighbours.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "journal_fixture.h"
#include "mtk/sync.h"
#include "utl/serial_data.h"

namespace {

class JournalMap : public journal_fixture {
 protected:
  // Sends the map through its packet maker into a file.
  bool send(content_map_c* map, const char* out_rel, uint64_t packet = 4096) {
    std::unique_ptr<base_packets_maker_c> pm(map->create_packets_maker(map, packet, true));
    if (!pm) return false;
    std::vector<char> buf(pm->get_buffer_length());
    std::string out;
    bool last = false;
    for (int guard = 0; !last && guard < 10000; ++guard) {
      uint64_t n = buf.size(), consumed = 0;
      uint32_t count = 0;
      if (!pm->get_next_packet(buf.data(), &n, &last, &count, &consumed)) {
        uint32_t code = 0;
        ADD_FAILURE() << "packet " << guard << " error " << pm->get_error(&code) << " code " << code;
        return false;
      }
      out.append(buf.data(), n);
    }
    put(out_rel, out);
    return last;
  }
  static std::string prefix_of(content_map_entry_c* e) {
    std::vector<char> b(8192);
    uint64_t n = b.size();
    EXPECT_TRUE(e->write_prefix(b.data(), &n));
    return std::string(b.data(), n);
  }
};

class recorder_c : public journal_observer_c {
 public:
  void update_on_success(journal_event_c* e, uint64_t) override {
    std::string s = std::to_string(e->root_index) + ":" + e->get_name();
    if (const char* second = e->get_second_name())
      s += "->" + std::to_string(e->get_second_root_index()) + ":" + second;
    seen.push_back(s);
  }
  std::vector<std::string> seen;
};

TEST_F(JournalMap, EntryPrefixesInlineAndExtended) {
  for (size_t size : {size_t(1), size_t(20), size_t(21), size_t(4116)}) {
    SCOPED_TRACE(size);
    std::string prefix(size, 'p');
    for (size_t i = 0; i < size; ++i) prefix[i] = static_cast<char>(i * 7);
    journal_content_map_entry_c e;
    ASSERT_TRUE(e._init(prefix.data(), size));
    e.offset = 1234567890123;
    e.length = 77;
    EXPECT_EQ(e.has_extension, size > 20);
    EXPECT_EQ(e.extension_length, size > 20 ? size - 20 : 0);
    base_serial_data_c data;
    ASSERT_TRUE(e.save_self(&data));
    data.rewind();
    journal_content_map_entry_c back;
    ASSERT_TRUE(back.restore_self(&data));
    EXPECT_EQ(prefix_of(&back), prefix);
    EXPECT_EQ(back.offset, 1234567890123);
    EXPECT_EQ(back.length, 77u);
  }
  journal_content_map_entry_c too_long;
  EXPECT_FALSE(too_long._init(std::string(4117, 'x').data(), 4117));
}

TEST_F(JournalMap, DamagedEntryRecordsAreRefused) {
  struct case_s {
    const char* what;
    size_t inline_block;
    int extension;  // -1: none
  };
  const case_s cases[] = {
      {"inline block of 21 bytes", 21, -1},
      {"empty extension", 20, 0},
      {"extension of 4097 bytes", 20, 4097},
      {"extension behind a short inline block", 19, 1},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    base_serial_data_c data;
    data.append_uint64(c.inline_block);
    data.append_sized(std::string(c.inline_block, 'i').data(), c.inline_block);
    data.append_uchar(c.extension >= 0 ? 1 : 0);
    if (c.extension >= 0) data.append_sized(std::string(c.extension, 'e').data(), c.extension);
    data.append_int64(0);
    data.append_uint(0);
    data.rewind();
    journal_content_map_entry_c e;
    EXPECT_FALSE(e.restore_self(&data));
  }
}

TEST_F(JournalMap, RawRecordsRetargetedAndSentReadBackAsAUserJournal) {
  // A raw journal: Windows, kernel mode, volume ids before the names.
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/raw.jnl", 1700000000, 0x30));
  const std::string payload = "DATA1";
  write_event_c wr;
  wr.clear();
  wr.type = 2;
  wr.event_id = 11;
  wr.root_index = 5;
  wr.set_name("vol/path/a.txt");
  wr.write_offset = 100;
  wr.time = 1700000100;
  wr.transaction_id = 0x77;
  wr.written_size = 5;
  wr.data = reinterpret_cast<const unsigned char*>(payload.data());
  wr.data_length = 5;
  rename_event_c rn;
  rn.clear();
  rn.type = 6;
  rn.event_id = 12;
  rn.root_index = 5;
  rn.set_name("vol/x");
  rn.set_second_name("vol/y", 5);
  rn.directory = 1;
  rn.transaction_id = 0x78;
  usr_event_c us;
  us.clear();
  us.type = 9;
  us.event_id = 13;
  us.set_name("hello");
  us.user_id = 1;
  rename_event_c out;
  out.clear();
  out.type = 6;
  out.event_id = 14;
  out.root_index = 5;
  out.set_name("vol/gone.txt");
  out.set_second_name("elsewhere/z", 5);
  out.directory = 0;
  out.transaction_id = 0x79;
  for (journal_event_c* e : std::initializer_list<journal_event_c*>{&wr, &rn, &us, &out}) ASSERT_TRUE(w.append(e));
  ASSERT_TRUE(w.close());

  standard_journal_reader_c raw("C:/raw.jnl");
  journal_content_map_c map;
  map.source_name() << "C:/raw.jnl";
  ASSERT_TRUE(raw.add_to_map_journal_header(&map));
  journal_observer_subject_c observers;
  recorder_c rec;
  observers.add_observer(&rec);

  journal_event_c* e = raw.read_event_header(false);
  ASSERT_NE(e, nullptr);
  const uint16_t header_before = e->header_size;
  // Too long a name: refused, nothing added.
  const std::string too_long(4097, 'n');
  EXPECT_FALSE(e->add_to_map(&map, 2, too_long.c_str(), &observers, 0, nullptr));
  ASSERT_NE(e->error(), nullptr);
  EXPECT_STREQ(e->error()->id(), "ER00100");
  EXPECT_EQ(map.entry_count(), 1u);
  ASSERT_TRUE(e->add_to_map(&map, 2, "a.txt", &observers, 0, nullptr));
  // The event is what it was.
  EXPECT_STREQ(e->get_name(), "vol/path/a.txt");
  EXPECT_EQ(e->root_index, 5);
  EXPECT_EQ(e->header_size, header_before);

  e = raw.read_event_header(false);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->add_to_map(&map, 2, 4u, &observers, 3, 4u));
  EXPECT_STREQ(e->get_name(), "vol/x");
  EXPECT_STREQ(e->get_second_name(), "vol/y");
  EXPECT_EQ(e->get_second_root_index(), 5);
  EXPECT_FALSE(e->add_to_map(&map, 2, 6u, &observers, 3, 0u));

  e = raw.read_event_header(false);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->add_to_map(&map, 0, "ignored", &observers, 0, nullptr));

  e = raw.read_event_header(false);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(static_cast<rename_event_c*>(e)->add_to_map_as_rename_out(&map, 2, 4u, &observers));
  EXPECT_EQ(raw.read_event_header(false), nullptr);
  EXPECT_EQ(raw.state(), 1);

  EXPECT_EQ(rec.seen, (std::vector<std::string>{"2:a.txt", "2:x->3:y", "0:hello", "2:gone.txt"}));
  EXPECT_FALSE(map.is_empty());

  ASSERT_TRUE(map.open_cm_source_file_for_read());
  ASSERT_TRUE(send(&map, "user.jnl", 16));

  standard_journal_reader_c user("C:/user.jnl");
  EXPECT_EQ(user.header().flags, 0x10u);
  EXPECT_EQ(user.header().timestamp, 1700000000u);
  auto* w2 = static_cast<write_event_c*>(user.read_event_header_and_data());
  ASSERT_NE(w2, nullptr);
  EXPECT_EQ(w2->type, 2);
  EXPECT_EQ(w2->event_id, 11u);
  EXPECT_EQ(w2->root_index, 2);
  EXPECT_STREQ(w2->get_name(), "a.txt");
  EXPECT_EQ(w2->write_offset, 100u);
  EXPECT_EQ(w2->time, 1700000100u);
  EXPECT_EQ(w2->transaction_id, 0x77u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(w2->data), w2->data_length), payload);
  auto* r2 = static_cast<rename_event_c*>(user.read_event_header(false));
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->event_id, 12u);
  EXPECT_EQ(r2->root_index, 2);
  EXPECT_STREQ(r2->get_name(), "x");
  EXPECT_EQ(r2->get_second_root_index(), 3);
  EXPECT_STREQ(r2->get_second_name(), "y");
  EXPECT_TRUE(r2->is_dir());
  EXPECT_EQ(r2->transaction_id, 0x78u);
  auto* u2 = static_cast<usr_event_c*>(user.read_event_header(false));
  ASSERT_NE(u2, nullptr);
  EXPECT_EQ(u2->type, 9);
  EXPECT_STREQ(u2->get_name(), "hello");
  EXPECT_EQ(u2->user_id, 1u);
  auto* rm = static_cast<remove_event_c*>(user.read_event_header(false));
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->type, 5);
  EXPECT_EQ(rm->event_id, 14u);
  EXPECT_EQ(rm->root_index, 2);
  EXPECT_STREQ(rm->get_name(), "gone.txt");
  EXPECT_FALSE(rm->is_dir());
  EXPECT_EQ(rm->transaction_id, 0x79u);
  EXPECT_EQ(user.read_event_header(false), nullptr);
  EXPECT_EQ(user.state(), 1);
}

TEST_F(JournalMap, RetargetedRecordNeverOutgrowsItsHeaderSizeField) {
  // A Unix kernel record has no root field: retargeted, it gains one, and a
  // record already at the largest header size has no room for it.
  const std::string fields = be16(3) + "k/f" + std::string(1, '\0');
  put("kernel.jnl", header(0x20) + record(5, 1, fields + std::string(0xFFFF - 15 - fields.size(), 'p')));
  struct case_s {
    uint32_t prefix;
    const char* name;  // the same retargeting by name
    bool fits;
  };
  const case_s cases[] = {{0, "k/f", false}, {1, "/f", false}, {2, "f", true}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.prefix);
    standard_journal_reader_c raw("C:/kernel.jnl");
    journal_event_c* e = raw.read_event_header(false);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->header_size, 0xFFFF);
    journal_content_map_c by_prefix, by_name;
    EXPECT_EQ(e->add_to_map(&by_prefix, 2, c.prefix, nullptr, 0, 0u), c.fits);
    EXPECT_EQ(e->add_to_map(&by_name, 2, c.name, nullptr, 0, nullptr), c.fits);
    EXPECT_EQ(by_prefix.entry_count(), c.fits ? 1u : 0u);
    if (!c.fits) continue;
    const std::string placed = prefix_of(by_prefix.get_first_entry());
    ASSERT_GE(placed.size(), 3u);
    EXPECT_EQ(be_n::get16(reinterpret_cast<const unsigned char*>(placed.data()) + 1), 0xFFFF);
  }
}

TEST_F(JournalMap, PathlessRecordWithDataIsCopiedWhole) {
  // Bytes behind a user record belong to it: left out, the record's data
  // length would swallow the start of the record after it.
  put("raw.jnl", header(0) + record(9, 1, be16(5) + "hello" + be32(1) + be32(0), "xyz") +
                     record(5, 2, path(1, "vol/r") + std::string(1, '\0')));
  standard_journal_reader_c raw("C:/raw.jnl");
  journal_content_map_c map;
  map.source_name() << "C:/raw.jnl";
  ASSERT_TRUE(raw.add_to_map_journal_header(&map));
  journal_event_c* e = raw.read_event_header(false);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->add_to_map(&map, 0, "ignored", nullptr, 0, nullptr));
  e = raw.read_event_header(false);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->add_to_map(&map, 2, "r", nullptr, 0, nullptr));
  ASSERT_TRUE(map.open_cm_source_file_for_read());
  ASSERT_TRUE(send(&map, "sent.jnl"));

  standard_journal_reader_c sent("C:/sent.jnl");
  auto* u = static_cast<usr_event_c*>(sent.read_event_header_and_data());
  ASSERT_NE(u, nullptr) << (sent.error() ? sent.error()->text() : "");
  EXPECT_EQ(u->type, 9);
  EXPECT_STREQ(u->get_name(), "hello");
  ASSERT_EQ(u->data_length, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u->data), 3), "xyz");
  e = sent.read_event_header(false);
  ASSERT_NE(e, nullptr) << (sent.error() ? sent.error()->text() : "");
  EXPECT_EQ(e->type, 5);
  EXPECT_EQ(e->event_id, 2u);
  EXPECT_STREQ(e->get_name(), "r");
  EXPECT_EQ(sent.read_event_header(false), nullptr);
  EXPECT_EQ(sent.state(), 1);
}

TEST_F(JournalMap, ConsolidateMapRecords) {
  journal_consolidate_content_map_c empty;
  base_serial_data_c data;
  ASSERT_TRUE(empty.serialize(&data, true));
  data.rewind();
  journal_consolidate_content_map_c back;
  back.set_root_dirs({"left over"});
  ASSERT_TRUE(back.unserialize(&data, true));
  EXPECT_TRUE(back.root_dirs().empty());

  journal_consolidate_content_map_c two;
  two.set_root_dirs({"C:/r0", "C:/r1"});
  base_serial_data_c d2;
  ASSERT_TRUE(two.serialize(&d2, false));
  d2.rewind();
  ASSERT_TRUE(back.unserialize(&d2, false));
  EXPECT_EQ(back.root_dirs(), (std::vector<std::string>{"C:/r0", "C:/r1"}));
  EXPECT_STREQ(back.get_root_dir(1), "C:/r1");
  EXPECT_EQ(back.get_root_dir(2), nullptr);

  journal_consolidate_content_map_entry_c e;
  ASSERT_TRUE(e._init("0123456789012345678901234", 25));
  e.kind = 2;
  e.path = "dir/a.txt";
  e.offset = 3;
  e.length = 9;
  base_serial_data_c d3;
  ASSERT_TRUE(e.save_self(&d3));
  d3.rewind();
  journal_consolidate_content_map_entry_c e2;
  ASSERT_TRUE(e2.restore_self(&d3));
  EXPECT_EQ(e2.kind, 2);
  EXPECT_EQ(e2.path, "dir/a.txt");
  EXPECT_EQ(prefix_of(&e2), "0123456789012345678901234");
  EXPECT_EQ(e2.length, 9u);
}

TEST_F(JournalMap, ConsolidatedMapTakesDataAndSecurityFromLiveFiles) {
  plat::make_dirs(host("r1"));
  put("r1/a.txt", "0123456789");
  put("r1/b.txt", "abcdef");
  journal_consolidate_content_map_c map;
  map.set_root_dirs({"C:/r0", "C:/r1"});
  ASSERT_TRUE(map.add_consolidate_entry(header(0x10).data(), 22, 0, 0, 0, ""));
  auto add_write = [&](uint64_t id, const char* name, int64_t off, uint32_t len) {
    write_event_c e;
    e.clear();
    e.type = 2;
    e.event_id = id;
    e.root_index = 1;
    e.set_name(name);
    e.write_offset = static_cast<uint64_t>(off);
    e.written_size = len;
    e.data_length = len;
    e.name_format = 2;
    e.written_on_windows = true;
    journal_event_c::event_serialized_header_c h;
    ASSERT_TRUE(e.build_record_header(h));
    ASSERT_TRUE(map.add_consolidate_entry(h.data(), h.size(), off, len, 2, name));
  };
  add_write(1, "a.txt", 2, 4);
  add_write(2, "a.txt", 6, 3);
  add_write(3, "b.txt", 0, 6);
  change_security_event_c cs;
  cs.clear();
  cs.type = 8;
  cs.event_id = 4;
  cs.root_index = 1;
  cs.set_name("b.txt");
  cs.security_information = 4;
  cs.name_format = 2;
  cs.written_on_windows = true;
  journal_event_c::event_serialized_header_c h;
  ASSERT_TRUE(cs.build_record_header(h));
  ASSERT_TRUE(map.add_consolidate_entry(h.data(), h.size(), 0, 0, 8, "b.txt"));

  ASSERT_TRUE(send(&map, "cons.jnl", 4096));
  standard_journal_reader_c r("C:/cons.jnl");
  std::vector<std::string> got;
  uint32_t security_length = 0;
  while (journal_event_c* e = r.read_event_header_and_data()) {
    if (e->type == 8) {
      security_length = e->data_length;
      continue;
    }
    got.push_back(std::string(e->get_name()) + "=" +
                  std::string(reinterpret_cast<const char*>(e->data), e->data_length));
  }
  EXPECT_EQ(r.state(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt=2345", "a.txt=678", "b.txt=abcdef"}));

  // Another kid's sender reads the map through a reader of its own: the same
  // journal from its own entries and roots; the map stays as it was, and only
  // the map's own end signals its done event.
  mtk_event_c done;
  map.done_event = &done;
  {
    std::unique_ptr<content_map_c> reader(map.new_reader());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->entry_count(), map.entry_count());
    EXPECT_NE(reader->get_first_entry(), map.get_first_entry());
    ASSERT_TRUE(send(reader.get(), "cons2.jnl", 4096));
  }
  EXPECT_FALSE(done.signaled());
  EXPECT_EQ(content("cons2.jnl"), content("cons.jnl"));
  map.done_event = nullptr;

  uint32_t n = 0;
  void* raw = security_descriptor_c::get_file_relative_SD("C:/r1/b.txt", &n, 0xF);
  ASSERT_NE(raw, nullptr);
  security_descriptor_c sd;
  ASSERT_TRUE(sd.set_values(raw, 0xF));
  free(raw);
  base_serial_data_c s;
  sd.serialize(s, false);
  EXPECT_EQ(security_length, s.get_size());
  EXPECT_GT(security_length, 0u);
}

}  // namespace

namespace {

// Each event as "type root:name[->root:name] data", read through a reader.
std::vector<std::string> events_of(journal_reader_c& r) {
  std::vector<std::string> out;
  while (journal_event_c* e = r.read_event_header_and_data()) {
    std::string s = std::to_string(e->type) + " " + std::to_string(e->root_index) + ":" + e->get_name();
    if (const char* second = e->get_second_name())
      s += "->" + std::to_string(e->get_second_root_index()) + ":" + second;
    if (e->data_length) s += " " + std::string(reinterpret_cast<const char*>(e->data), e->data_length);
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST_F(JournalMap, AMapReadWhereItLiesGivesTheJournalItsPacketsSend) {
  // Names given whole and names cut from the raw record's, data long enough
  // to span several windows of the reader.
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/raw.jnl", 1700000000, 0x10));
  const std::string big(200000, 'b');
  std::vector<std::unique_ptr<journal_event_c>> raw_events;
  auto write = [&](uint64_t id, const char* name, const std::string& data) {
    auto e = std::make_unique<write_event_c>();
    e->clear();
    e->type = 2;
    e->event_id = id;
    e->root_index = 5;
    e->set_name(name);
    e->data = reinterpret_cast<const unsigned char*>(data.data());
    e->data_length = e->written_size = static_cast<uint32_t>(data.size());
    ASSERT_TRUE(w.append(e.get()));
  };
  write(1, "vol/d/a.txt", "small");
  write(2, "vol/d/big.bin", big);
  rename_event_c rn;
  rn.clear();
  rn.type = 6;
  rn.event_id = 3;
  rn.root_index = 5;
  rn.set_name("vol/d/x");
  rn.set_second_name("vol/e/y", 5);
  ASSERT_TRUE(w.append(&rn));
  write(4, "vol/skipped.txt", "not in the map");
  write(5, "vol/d/c.txt", "last");
  ASSERT_TRUE(w.close());

  journal_content_map_c map;
  map.source_name() << "C:/raw.jnl";
  standard_journal_reader_c raw("C:/raw.jnl");
  ASSERT_TRUE(raw.add_to_map_journal_header(&map));
  ASSERT_TRUE(raw.read_event_header(false)->add_to_map(&map, 2, "d/a.txt", nullptr, 0, nullptr));
  ASSERT_TRUE(raw.read_event_header(false)->add_to_map(&map, 2, 4u, nullptr, 0, 0u));
  ASSERT_TRUE(raw.read_event_header(false)->add_to_map(&map, 2, 4u, nullptr, 3, 6u));
  ASSERT_NE(raw.read_event_header(false), nullptr);
  ASSERT_TRUE(raw.read_event_header(false)->add_to_map(&map, 1, "c.txt", nullptr, 0, nullptr));

  ASSERT_TRUE(map.open_cm_source_file_for_read());
  ASSERT_TRUE(send(&map, "sent.jnl"));
  standard_journal_reader_c sent("C:/sent.jnl");
  const std::vector<std::string> expected = events_of(sent);
  ASSERT_EQ(expected, (std::vector<std::string>{"2 2:d/a.txt small", "2 2:d/big.bin " + big, "6 2:d/x->3:y",
                                                "2 1:c.txt last"}));

  {
    SCOPED_TRACE("entries in memory");
    map_journal_reader_c in_place(map);
    EXPECT_EQ(events_of(in_place), expected);
    EXPECT_EQ(in_place.state(), journal_reader_c::st_end);
  }
  // As the receiver leaves it: saved, its entries let go.
  ASSERT_TRUE(map.save_on_disk("C:/1.map"));
  map.clear(true, false);
  {
    SCOPED_TRACE("entries read back from the saved map");
    map_journal_reader_c saved(map);
    EXPECT_EQ(events_of(saved), expected);
    EXPECT_EQ(saved.state(), journal_reader_c::st_end);
  }
  {
    SCOPED_TRACE("a source cut short");
    put("raw.jnl", content("raw.jnl").substr(0, 1000));
    map_journal_reader_c cut(map);
    while (cut.read_event_header(false)) {
    }
    EXPECT_EQ(cut.state(), journal_reader_c::st_failed);
  }
  journal_content_map_c headless;
  headless.source_name() << "C:/raw.jnl";
  ASSERT_TRUE(headless.add_map_entry("x", 1, 0, 10));
  map_journal_reader_c refused(headless);
  EXPECT_EQ(refused.read_event_header(false), nullptr);
  EXPECT_EQ(refused.state(), journal_reader_c::st_failed);
}

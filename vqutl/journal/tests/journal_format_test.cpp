// Journal header, record type fields per name format, item form, reparse
// records and the record header builder.
#include <gtest/gtest.h>

#include <cstring>

#include "journal/journal_content_map.h"
#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "journal_fixture.h"

namespace {

// Checks the journal's bytes in both directions: some journals are built by hand with the fixture
// and read, others are written by the writer and compared with expected bytes or read back. The
// header's flags decide how names, roots and transaction ids are stored, so several tests repeat
// their work per flag value. A reader is in state 0 when open, 1 at the regular end and 2 after a
// failure; a null event alone does not tell an end from an error. Events also have an item form,
// which is written, rewound and read back separately from the file.
class JournalFormat : public journal_fixture {};

TEST_F(JournalFormat, HeaderBytesHeaderOnlyJournalAndHeaderImage) {
  journal_header_s h;
  h.timestamp = 1700000000;
  h.flags = 0x11;
  ASSERT_TRUE(h.write("C:/h.jnl"));
  // Numbers are stored highest byte first: the size 22 (0x0016), four bytes at 2 to 5, the
  // timestamp 1700000000 (0x6553F100) in eight bytes from 6, and the flags in eight bytes from 14.
  const unsigned char want[] = {0x00, 0x16, 0x04, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x65,
                                0x53, 0xF1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
  EXPECT_EQ(content("h.jnl"), std::string(reinterpret_cast<const char*>(want), sizeof want));

  standard_journal_reader_c r("C:/h.jnl");
  ASSERT_EQ(r.state(), 0);
  EXPECT_EQ(r.read_event_header(false), nullptr);
  // State 1 with no error is the normal end, here reached straight after the header.
  EXPECT_EQ(r.state(), 1);
  EXPECT_EQ(r.error(), nullptr);

  // A raw journal's header enters a map as a user-mode header.
  put("raw.jnl", header(0x30));
  standard_journal_reader_c raw("C:/raw.jnl");
  journal_content_map_c map;
  ASSERT_TRUE(raw.add_to_map_journal_header(&map));
  ASSERT_EQ(map.entry_count(), 1u);
  // The header is an entry, yet it does not count as content: a map holding nothing else is still
  // empty.
  EXPECT_TRUE(map.is_empty());
  content_map_entry_c* e = map.get_first_entry();
  char prefix[64];
  uint64_t n = sizeof prefix;
  ASSERT_TRUE(e->write_prefix(prefix, &n));
  // 0x30 becomes 0x10, so only the bit 0x20 is removed; the timestamp stays.
  EXPECT_EQ(std::string(prefix, n), header(0x10));
  EXPECT_EQ(e->offset, 0);
  // The whole header is in the prefix, so nothing is left to copy from the source file.
  EXPECT_EQ(e->length, 0u);
}

TEST_F(JournalFormat, RefusesHeaderSizesThatLeaveFieldsUnread) {
  for (uint16_t size : {2, 3, 21}) {
    // Only the declared size is wrong. The other 20 bytes are kept, so the file has its full 22
    // bytes and the refusal comes from the size field, not from a short read.
    put("bad.jnl", be16(size) + header(0).substr(2));
    standard_journal_reader_c r("C:/bad.jnl");
    EXPECT_EQ(r.state(), 2) << size;
    ASSERT_NE(r.error(), nullptr) << size;
    EXPECT_STREQ(r.error()->id(), "ER00031") << size;
  }
  standard_journal_reader_c missing("C:/none.jnl");
  ASSERT_NE(missing.error(), nullptr);
  EXPECT_STREQ(missing.error()->id(), "ER00032");
}

// One Write record through writer, file, reader and item form, per name format.
TEST_F(JournalFormat, WriteRoundTripsPerNameFormat) {
  struct case_s {
    uint64_t flags;
    uint16_t root;       // written
    uint16_t root_read;  // read back
    bool txf;
  };
  // Bit 0x10 decides whether a transaction id is stored. With 0x20 alone no root is stored either,
  // so the 9 written comes back as 1; the other three formats keep the root.
  const case_s cases[] = {{0x30, 7, 7, true}, {0x20, 9, 1, false}, {0x10, 3, 3, true}, {0, 3, 3, false}};
  const std::string payload = "hello";
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.flags);
    journal_writer_c w;
    ASSERT_TRUE(w.open("C:/w.jnl", 1700000000, c.flags));
    write_event_c e;
    e.clear();
    e.type = 2;
    e.event_id = 77;
    e.root_index = c.root;
    e.set_name("dir/f.txt");
    e.write_offset = 4096;
    e.time = 1700000500;
    e.transaction_id = 99;
    e.written_size = 5;
    // The event only points at the payload, which has to stay alive until append has returned.
    e.data = reinterpret_cast<const unsigned char*>(payload.data());
    e.data_length = 5;
    ASSERT_TRUE(w.append(&e));
    ASSERT_TRUE(w.close());

    // The transaction id sits between the time and the written size.
    const std::string file = content("w.jnl");
    const std::string tail = be64(1700000500) + (c.txf ? be64(99) : "") + be32(5) + payload;
    EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
    const size_t root_width = c.flags == 0x20 ? 0 : 2;
    // For 0x30 this gives 22+15+2+2+9+8+8+8+4+5 = 83 bytes. For 0x20 the root and the transaction
    // id are missing, which makes 73.
    EXPECT_EQ(file.size(), 22 + 15 + root_width + 2 + 9 + 8 + 8 + (c.txf ? 8 : 0) + 4 + 5);

    standard_journal_reader_c r("C:/w.jnl");
    auto* got = static_cast<write_event_c*>(r.read_event_header_and_data());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, 2);
    EXPECT_EQ(got->event_id, 77u);
    EXPECT_EQ(got->root_index, c.root_read);
    EXPECT_STREQ(got->get_name(), "dir/f.txt");
    EXPECT_EQ(got->write_offset, 4096u);
    EXPECT_EQ(got->time, 1700000500u);
    // Where the format has no transaction id, the 99 is lost and the field reads as 0.
    EXPECT_EQ(got->transaction_id, c.txf ? 99u : 0u);
    EXPECT_EQ(got->written_size, 5u);
    ASSERT_EQ(got->data_length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data), 5), payload);

    journal_event_item_c item;
    ASSERT_TRUE(got->serialize_to_item(&item));
    // Back to the first byte, as the same item was just written and is now read.
    item.rewind();
    write_event_c back;
    ASSERT_TRUE(back.unserialize_from_item(&item));
    EXPECT_EQ(back.event_id, 77u);
    EXPECT_EQ(back.root_index, c.root_read);
    EXPECT_STREQ(back.get_name(), "dir/f.txt");
    EXPECT_EQ(back.write_offset, 4096u);
    EXPECT_EQ(back.time, 1700000500u);
    EXPECT_EQ(back.transaction_id, c.txf ? 99u : 0u);
    EXPECT_EQ(back.written_size, 5u);
    EXPECT_EQ(back.written_on_windows, c.txf);
    ASSERT_EQ(back.data_length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data), 5), payload);
    EXPECT_EQ(r.read_event_header(false), nullptr);
    EXPECT_EQ(r.state(), 1);

    // An empty first name is refused only in raw journals.
    create_event_c empty;
    empty.clear();
    // There is no reader here to pass on what the journal header says, so the name format and the
    // Windows mark are set by hand before the buffer is parsed.
    empty.name_format = journal_header_s{0, 4, 0, 64, 0, c.flags}.name_format();
    empty.written_on_windows = c.txf;
    // The fields stop after the mode, without a time. That is allowed, so a failure can come only
    // from the empty name.
    const std::string fields = (root_width ? be16(1) : "") + be16(0) + be32(0x1000);
    size_t pos = 0;
    const bool ok =
        empty._read_event_from_buffer(reinterpret_cast<const unsigned char*>(fields.data()), fields.size(), &pos);
    if (c.flags == 0x30) {
      EXPECT_FALSE(ok);
      ASSERT_NE(empty.error(), nullptr);
      EXPECT_STREQ(empty.error()->id(), "ER00062");
      EXPECT_NE(std::string(empty.error()->text()).find("name of 0 bytes"), std::string::npos);
      // The 4096 in the message is the longest name allowed, not the mode 0x1000, which happens to
      // be the same number.
      EXPECT_NE(std::string(empty.error()->text()).find("4096"), std::string::npos);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(empty.name_length, 0);
    }
  }
}

TEST_F(JournalFormat, TrailingTypeFieldsAreOptionalButNotCut) {
  // Type fields that end after the name: cleared fields, journal time.
  put("short.jnl", header(0x10) + record(2, 1, path(1, "a")));
  standard_journal_reader_c r("C:/short.jnl");
  auto* e = static_cast<write_event_c*>(r.read_event_header(false));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->write_offset, 0u);
  // With no time in the record, the event takes the timestamp of the journal header.
  EXPECT_EQ(e->time, 1700000000u);
  EXPECT_EQ(e->written_size, 0u);

  // Ending inside the offset names the field.
  put("cut.jnl", header(0x10) + record(2, 1, path(1, "a") + "\x01\x02\x03"));
  standard_journal_reader_c c("C:/cut.jnl");
  // Three of the offset's eight bytes are present. Fields may be missing from a field boundary on,
  // but a field that has begun must be whole.
  EXPECT_EQ(c.read_event_header(false), nullptr);
  EXPECT_EQ(c.state(), 2);
  ASSERT_NE(c.error(), nullptr);
  EXPECT_STREQ(c.error()->id(), "ER00027");
  EXPECT_NE(std::string(c.error()->text()).find("offs"), std::string::npos);
}

TEST_F(JournalFormat, NameLimitAndPuttingAwayTheJournal) {
  const std::string longest(4096, 'n');
  put("ok.jnl", header(0) + record(5, 1, path(1, longest) + "\x00"));
  standard_journal_reader_c ok("C:/ok.jnl");
  journal_event_c* e = ok.read_event_header(false);
  ASSERT_NE(e, nullptr);
  // 4096 bytes is still accepted; one more, below, is not.
  EXPECT_EQ(e->name_length, 4096);

  put("long.jnl", header(0) + record(5, 1, path(1, longest + "n") + "\x00"));
  standard_journal_reader_c r("C:/long.jnl");
  EXPECT_EQ(r.read_event_header(false), nullptr);
  EXPECT_EQ(r.state(), 2);
  ASSERT_NE(r.error(), nullptr);
  EXPECT_STREQ(r.error()->id(), "ER00066");
  // The reader's error ER00066 wraps others. Both are built here with the values they should
  // carry, length 4097, limit 4096 and the path of the copy, so the check follows the loaded texts
  // instead of repeating their wording.
  message_c own("ER00062");
  own << 4097u << 4096u;
  message_c kept("SR00060");
  kept << tmp_copy("long.jnl").c_str();
  const std::string text = r.error()->text();
  EXPECT_NE(text.find(own.text()), std::string::npos) << text;
  EXPECT_NE(text.find(kept.text()), std::string::npos) << text;
  EXPECT_TRUE(exists(tmp_copy("long.jnl")));
  // The bad journal is copied, not moved: the original is still in its place.
  EXPECT_TRUE(exists(host("long.jnl")));
}

TEST_F(JournalFormat, SetReparsePointRecords) {
  // A symbolic link: no GUID, a UTF-16LE target read as UTF-8.
  const std::u16string target = u"tgt/\u00e9";
  std::string wide;
  // Low byte first, so the last letter becomes E9 00. Five characters and the two-byte terminator
  // make 12 bytes, and that is the length the record states.
  for (char16_t ch : target) wide += std::string{static_cast<char>(ch & 0xFF), static_cast<char>(ch >> 8)};
  wide += std::string("\0\0", 2);
  const std::string link = path(1, "l") + be32(0xA000000C) + be32(wide.size()) + wide + be64(1700000001);
  // Another tag: 16 GUID bytes before the length.
  std::string guid;
  // Bytes 1 to 16 in order, so that a wrong byte order or field boundary in the GUID changes the
  // values checked below.
  for (int i = 1; i <= 16; ++i) guid += static_cast<char>(i);
  const std::string raw = path(1, "r") + be32(0x00001234) + guid + be32(3) + "abc" + be64(1700000002);
  put("rp.jnl", header(0) + record(24, 1, link) + record(24, 2, raw));
  standard_journal_reader_c r("C:/rp.jnl");
  auto* e = static_cast<set_reparse_point_c*>(r.read_event_header(false));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->target.c_str(), "tgt/\xc3\xa9");
  EXPECT_EQ(e->time, 1700000001u);
  e = static_cast<set_reparse_point_c*>(r.read_event_header(false));
  ASSERT_NE(e, nullptr);
  // The GUID's numbers are read highest byte first too: 01 02 03 04 gives 0x01020304.
  EXPECT_EQ(e->guid.data1, 0x01020304u);
  EXPECT_EQ(e->guid.data2, 0x0506);
  EXPECT_EQ(e->guid.data3, 0x0708);
  EXPECT_EQ(e->guid.data4[0], 9);
  EXPECT_EQ(e->guid.data4[7], 16);
  EXPECT_EQ(std::string(e->reparse_data.begin(), e->reparse_data.end()), "abc");
  EXPECT_EQ(e->time, 1700000002u);

  // Both travel unchanged through a writer.
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/rp2.jnl", 1700000000, 0));
  // e is now the second record, the one with the GUID, so the new file holds that record alone.
  ASSERT_TRUE(w.append(e));
  ASSERT_TRUE(w.close());
  EXPECT_EQ(content("rp2.jnl"), header(0) + record(24, 2, raw));

  // A length beyond the record fails; the bytes after it are never read.
  const std::string beyond = path(1, "r") + be32(0x00001234) + guid + be32(1000) + "abc";
  put("bad.jnl", header(0) + record(24, 3, beyond) + std::string(1000, 'x'));
  standard_journal_reader_c b("C:/bad.jnl");
  EXPECT_EQ(b.read_event_header(false), nullptr);
  ASSERT_NE(b.error(), nullptr);
  EXPECT_STREQ(b.error()->id(), "ER00027");

  set_reparse_point_c direct;
  direct.clear();
  direct.name_format = 3;
  // The buffer really goes on for 1000 bytes past the size passed in. A parser trusting the
  // record's own length of 1000 would find bytes there and succeed, so the limit has to be the
  // given size.
  const std::string bytes = beyond + std::string(1000, 'x');
  size_t pos = 0;
  EXPECT_FALSE(
      direct._read_event_from_buffer(reinterpret_cast<const unsigned char*>(bytes.data()), beyond.size(), &pos));
  EXPECT_TRUE(direct.reparse_data.empty());
}

// Zeros written ahead of the records are overwritten by the next ones and cut
// off at the close: the journal reads as one written without them.
TEST_F(JournalFormat, ZerosAheadOfTheRecordsNeverReachTheReader) {
  constexpr int64_t step = 4096;
  journal_writer_c w;
  // Set before open, so the file grows in steps from the first record on.
  w.grow_ahead(step);
  ASSERT_TRUE(w.open("C:/ahead.jnl", 1700000000, 0x30));
  // The mix includes records larger than a step, tiny ones and one with no data at all.
  const size_t sizes[] = {100, 5000, 3, 0, 9000, 4000, 1};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string data(sizes[i], static_cast<char>('a' + i));
    write_event_c e;
    e.clear();
    e.type = 2;
    e.event_id = i + 1;
    e.set_name(("f" + std::to_string(i)).c_str());
    e.written_size = e.data_length = static_cast<uint32_t>(data.size());
    e.data = reinterpret_cast<const unsigned char*>(data.data());
    ASSERT_TRUE(w.append(&e));
    // Read while the writer is still open. After the first record, 22+49+100 = 171 bytes are in
    // use, yet the file length is a multiple of 4096.
    const int64_t length = static_cast<int64_t>(content("ahead.jnl").size());
    EXPECT_EQ(length % step, 0) << i;
    EXPECT_GE(length, w.size()) << i;
  }
  // size() counts the header and the records but not the zeros ahead of them, so it already gives
  // the length the file must have after the close.
  const int64_t records = w.size();
  ASSERT_TRUE(w.close());
  EXPECT_EQ(static_cast<int64_t>(content("ahead.jnl").size()), records);
  standard_journal_reader_c r("C:/ahead.jnl");
  for (size_t i = 0; i < std::size(sizes); ++i) {
    auto* got = static_cast<write_event_c*>(r.read_event_header_and_data());
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(got->event_id, i + 1);
    ASSERT_EQ(got->data_length, sizes[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data), sizes[i]),
              std::string(sizes[i], static_cast<char>('a' + i)));
  }
  EXPECT_EQ(r.read_event_header(false), nullptr);
  EXPECT_EQ(r.state(), 1);
}

// A journal written over another's file (its blocks kept) replaces the old
// bytes from the start and is cut to its own records at the close, whether
// the old file was longer or shorter; a path that is no file opens nothing.
TEST_F(JournalFormat, AJournalWrittenOverAnOldFileReadsAsItsOwnRecordsOnly) {
  // Writes a whole journal and returns false at the first step that fails. The fill letter is used
  // for name and data alike, so leftovers of the old journal ('o') cannot pass for the new one
  // ('n').
  const auto journal = [&](const std::string& name, bool over, const std::vector<size_t>& sizes, char fill) {
    journal_writer_c w;
    w.grow_ahead(4096);
    const std::string path = "C:/" + name;
    if (over ? !w.open_over(path.c_str(), 1700000000, 0x30) : !w.open(path.c_str(), 1700000000, 0x30)) return false;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string data(sizes[i], fill);
      write_event_c e;
      e.clear();
      e.type = 2;
      e.event_id = i + 1;
      e.set_name(std::string(1, fill).c_str());
      e.written_size = e.data_length = static_cast<uint32_t>(data.size());
      e.data = reinterpret_cast<const unsigned char*>(data.data());
      if (!w.append(&e)) return false;
    }
    return w.close();
  };
  struct case_s {
    // In turn: the new journal is shorter than the old, longer, equally long, and without any
    // record.
    std::vector<size_t> old_sizes, new_sizes;
  } cases[] = {{{9000, 9000, 9000}, {100, 5000}}, {{10}, {100, 5000, 3}}, {{5000}, {5000}}, {{7000}, {}}};
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.old_sizes.size() * 10 + c.new_sizes.size());
    ASSERT_TRUE(journal("over.jnl", false, c.old_sizes, 'o'));
    ASSERT_TRUE(journal("over.jnl", true, c.new_sizes, 'n'));
    standard_journal_reader_c r("C:/over.jnl");
    // Starts behind the 22-byte header, which is the whole expected file when the new journal has
    // no records.
    uint64_t end = journal_header_s::size_on_disk;
    for (size_t i = 0; i < c.new_sizes.size(); ++i) {
      auto* got = static_cast<write_event_c*>(r.read_event_header_and_data());
      ASSERT_NE(got, nullptr) << i;
      EXPECT_EQ(got->event_id, i + 1);
      ASSERT_EQ(got->data_length, c.new_sizes[i]);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data), got->data_length), std::string(c.new_sizes[i], 'n'));
      // An event's offset is where its record starts, so adding header and data gives the start of
      // the next. After the last record this is the exact file length, and one old byte left over
      // would break the comparison below.
      end = static_cast<uint64_t>(got->offset) + got->header_size + got->data_length;
    }
    EXPECT_EQ(r.read_event_header(false), nullptr);
    EXPECT_EQ(r.state(), 1);
    EXPECT_EQ(content("over.jnl").size(), end);
  }
  journal_writer_c w;
  // open_over works on an existing file and does not create one.
  EXPECT_FALSE(w.open_over("C:/missing.jnl", 1700000000, 0x30));
  EXPECT_FALSE(w.open_over("C:/", 1700000000, 0x30));
}

TEST_F(JournalFormat, HeaderBuilderNeverWritesAShortRecord) {
  journal_event_c::event_serialized_header_c h;
  h.reset(4);
  // Eight bytes do not fit into four. The builder keeps none of them, so the size stays 0 and no
  // partial field can be written.
  h << static_cast<uint64_t>(1);
  EXPECT_TRUE(h.overflowed());
  EXPECT_EQ(h.size(), 0u);
  // reset also clears the overflow, so one builder can be used again; two 2-byte values then fill
  // it exactly.
  h.reset(4);
  h << static_cast<uint16_t>(1) << static_cast<uint16_t>(2);
  EXPECT_FALSE(h.overflowed());
  EXPECT_EQ(h.size(), 4u);

  // A record header that cannot fit its u16 size is not written at all.
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/big.jnl", 1700000000, 0));
  set_reparse_point_c e;
  e.clear();
  e.type = 24;
  e.set_name("x");
  e.tag = 0x00001234;
  // The reparse bytes count towards the header size. 65535 is the most a u16 can hold, so together
  // with the fixed 15 bytes the size no longer fits.
  e.reparse_data.assign(65535, 'r');
  // A refused name leaves the event with an empty one, not with the previous "x". The name is set
  // again afterwards so that the size alone makes the append fail.
  EXPECT_FALSE(e.set_name(std::string(4097, 'x').c_str()));
  EXPECT_EQ(e.name_length, 0);
  ASSERT_TRUE(e.set_name("x"));
  EXPECT_FALSE(w.append(&e));
  ASSERT_TRUE(w.close());
  // The failed append left no bytes behind, and the journal could still be closed properly.
  EXPECT_EQ(content("big.jnl"), header(0));
}

TEST_F(JournalFormat, ItemFormOfEveryClassRoundTrips) {
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/all.jnl", 1700000000, 0x10));
  rename_event_c rn;
  rn.clear();
  rn.type = 6;
  rn.set_name("a");
  rn.set_second_name("b/c", 4);
  rn.directory = 1;
  app_event_c app;
  app.clear();
  app.type = 10;
  app.set_name("message");
  strcpy(app.category, "cat");
  app.category_length = 3;
  app.app_id = 5;
  app.app_event_type = 6;
  del_reparse_point_c del;
  del.clear();
  del.type = 25;
  del.set_name("d");
  del.tag = 0x1234;
  del.guid.data1 = 0xAABBCCDD;
  undo_truncate_event_c ut;
  ut.clear();
  ut.type = 16;
  ut.set_name("f");
  ut.set_second_name("C:/undo/tail", 0xFFFF);
  ut.tail_offset = 123;
  hardlink_event_c hl;
  hl.clear();
  hl.type = 26;
  hl.set_name("old");
  hl.set_second_name("new", 2);
  change_state_event_c cs;
  cs.clear();
  cs.type = 11;
  cs.app_type = 3;
  cs.state = 1;
  cs.set_or_unset = 1;
  // A rename, an application message, a removed reparse point, an undo truncation, a hard link and
  // a change of state: between them they cover two names, extra text, a GUID and an event without
  // a path.
  for (journal_event_c* e : std::initializer_list<journal_event_c*>{&rn, &app, &del, &ut, &hl, &cs}) {
    ASSERT_TRUE(w.append(e)) << int(e->type);
  }
  ASSERT_TRUE(w.close());
  standard_journal_reader_c r("C:/all.jnl");
  for (int i = 0; i < 6; ++i) {
    journal_event_c* e = r.read_event_header(false);
    ASSERT_NE(e, nullptr) << i;
    journal_event_item_c item;
    ASSERT_TRUE(e->serialize_to_item(&item));
    item.rewind();
    // Only the type is handed over; all other fields must come out of the item.
    std::unique_ptr<journal_event_c> back(new_journal_event(e->type));
    ASSERT_TRUE(back->unserialize_from_item(&item)) << int(e->type);
    journal_event_item_c again;
    ASSERT_TRUE(back->serialize_to_item(&again));
    // The item made from the copy must equal the first byte for byte. A field that is written but
    // not read back differs here, so no class needs its own list of checks.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.get_data()), item.get_size()),
              std::string(reinterpret_cast<const char*>(again.get_data()), again.get_size()))
        << int(e->type);
    if (e->type == 6) {
      EXPECT_STREQ(back->get_second_name(), "b/c");
      EXPECT_EQ(back->get_second_root_index(), 4);
      EXPECT_TRUE(back->is_dir());
    }
  }
  EXPECT_EQ(r.read_event_header(false), nullptr);
  EXPECT_EQ(r.state(), 1);
}

// Owner, group and the nanoseconds of the time follow the last field of the
// records that set an entry's mode or time, in journals of both systems; a
// record without them reads as before, a cut or impossible one fails.
TEST_F(JournalFormat, OwnerAndFineTimeFollowTheLastFieldOfRecordsThatSetModeOrTime) {
  const unix_facts_s facts{true, 1000, 2000, 123456789};
  // Twelve bytes: owner, group and nanoseconds, four each.
  const std::string tail = be32(1000) + be32(2000) + be32(123456789);
  for (const uint64_t flags : {uint64_t{0x10}, uint64_t{0}}) {
    SCOPED_TRACE(flags);
    create_event_c cr;
    cr.clear();
    cr.type = 0;
    cr.mode = 0x1802;
    cr.facts = facts;
    close_event_c cl;
    cl.clear();
    cl.type = 4;
    cl.facts = facts;
    change_attributes_event_c ca;
    ca.clear();
    ca.type = 7;
    ca.mode = 0x2;
    ca.facts = facts;
    set_reparse_point_c ln;
    ln.clear();
    ln.type = 24;
    ln.tag = set_reparse_point_c::tag_symlink;
    ln.target << "../there";
    ln.facts = facts;
    // The same kind of record without owner and fine time, to show that the reader does not report
    // them where they are missing.
    create_event_c plain;
    plain.clear();
    plain.type = 0;
    plain.mode = 0x1802;
    const std::vector<journal_event_c*> events{&cr, &cl, &ca, &ln, &plain};
    journal_writer_c w;
    ASSERT_TRUE(w.open("C:/facts.jnl", 1700000000, flags));
    for (journal_event_c* e : events) {
      e->set_name("dir/f");
      e->time = 1700000500;
      // Set for both systems, though only the journal with 0x10 stores it.
      e->transaction_id = 7;
      ASSERT_TRUE(w.append(e)) << int(e->type);
    }
    ASSERT_TRUE(w.close());
    const std::string file = content("facts.jnl");
    // After the time (and the transaction id of a Windows journal).
    const std::string after = be64(1700000500) + (flags ? be64(7) : "") + tail;
    // One match is enough here; the loop below checks the records one by one.
    EXPECT_NE(file.find(after), std::string::npos);

    standard_journal_reader_c r("C:/facts.jnl");
    for (journal_event_c* written : events) {
      journal_event_c* e = r.read_event_header(false);
      ASSERT_NE(e, nullptr) << int(written->type);
      EXPECT_EQ(e->type, written->type);
      EXPECT_EQ(e->time, 1700000500u);
      const unix_facts_s* got = nullptr;
      // The four classes keep their facts in members of their own, so one of these casts finds
      // them and the others give null.
      if (auto* c = dynamic_cast<create_event_c*>(e)) got = &c->facts;
      if (auto* c = dynamic_cast<close_event_c*>(e)) got = &c->facts;
      if (auto* c = dynamic_cast<change_attributes_event_c*>(e)) got = &c->facts;
      if (auto* c = dynamic_cast<set_reparse_point_c*>(e)) {
        got = &c->facts;
        EXPECT_STREQ(c->target.c_str(), "../there");
      }
      ASSERT_NE(got, nullptr);
      // Compares addresses: plain is the one event written without facts.
      const bool expected = written != &plain;
      EXPECT_EQ(got->present, expected) << int(e->type);
      if (expected) {
        EXPECT_EQ(got->uid, 1000u);
        EXPECT_EQ(got->gid, 2000u);
        EXPECT_EQ(got->nanoseconds, 123456789u);
      }
      // The item form is the record's fields and no more: create and change
      // attributes end with the mode, close adds nothing, a link ends with
      // its target. The facts travel beside it (the event transactions).
      journal_event_item_c item;
      ASSERT_TRUE(e->serialize_to_item(&item));
      const std::string name = "dir/f";
      std::string fields;
      if (e->type == 0 || e->type == 7) fields = be32(static_cast<uint32_t>(e->type == 0 ? 0x1802 : 0x2));
      // The target is 8 characters and its terminator, hence 9; the explicit length makes the
      // string include the zero byte.
      if (e->type == 24) fields = be32(set_reparse_point_c::tag_symlink) + be32(9) + std::string("../there", 9);
      // For "dir/f" 47 bytes come before the type's own fields, so a create item has 51 and a link
      // 47+4+4+9 = 64. The name carries two lengths, 5 without and 6 with its terminator. The
      // header size is the journal record's and so still counts the 12 bytes of facts that the
      // item does not hold.
      const std::string item_form = std::string(1, char(e->type)) + be16(e->header_size) + be64(e->event_id) +
                                   be64(e->transaction_id) + be64(1700000500) + be16(e->root_index) +
                                   be16(uint16_t(name.size())) + be32(uint32_t(name.size() + 1)) + name +
                                   std::string(1, '\0') + std::string(1, char(e->tracer.enabled ? 1 : 0)) +
                                   std::string(1, char(flags ? 1 : 0)) + be32(0) + fields;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.get_data()), item.get_size()), item_form)
          << int(e->type);
      item.rewind();
      std::unique_ptr<journal_event_c> back(new_journal_event(e->type));
      ASSERT_TRUE(back->unserialize_from_item(&item));
      ASSERT_NE(back->unix_facts(), nullptr);
      // Code that sends events as items must carry the facts over itself, because an event read
      // from an item has none.
      EXPECT_FALSE(back->unix_facts()->present);
      EXPECT_EQ(e->unix_facts(), got);
    }
    EXPECT_EQ(r.read_event_header(false), nullptr);
    EXPECT_EQ(r.state(), 1);
  }

  // Cut inside the facts, or nanoseconds beyond a second: the record fails.
  const std::string close_fields = path(1, "a") + be64(1700000500) + be64(0);
  // Owner and group are there but the nanoseconds are not: 8 of 12 bytes. The facts are either
  // missing altogether or complete.
  put("cut.jnl", header(0x10) + record(4, 1, close_fields + be32(1000) + be32(2000)));
  standard_journal_reader_c cut("C:/cut.jnl");
  EXPECT_EQ(cut.read_event_header(false), nullptr);
  EXPECT_EQ(cut.state(), 2);
  // 999999999 is the highest number of nanoseconds within a second; this is one more.
  put("ns.jnl", header(0x10) + record(4, 1, close_fields + be32(1000) + be32(2000) + be32(1000000000)));
  standard_journal_reader_c ns("C:/ns.jnl");
  EXPECT_EQ(ns.read_event_header(false), nullptr);
  EXPECT_EQ(ns.state(), 2);
  ASSERT_NE(ns.error(), nullptr);
  EXPECT_NE(std::string(ns.error()->text()).find("time"), std::string::npos);
}

}  // namespace

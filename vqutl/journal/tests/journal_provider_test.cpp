// Mapped and buffered reading give the same events; window sizes. The read
// mode is read once, with the configuration: each test reads it anew.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "journal/journal_event.h"
#include "journal/journal_reader.h"
#include "journal/journal_writer.h"
#include "journal_fixture.h"

namespace {

// Fixture holding one journal of three records, sized so that reading it crosses windows of 4096
// and of 65536 bytes, and a text form of what a reader hands out. A test sets its configuration
// first, then writes the journal and compares the texts.
class JournalProvider : public journal_fixture {
 protected:
  // Events whose type fields and data cross several 4096-byte windows: an
  // application record of about 8 KiB starting just before a window's end.
  void write_journal() {
    journal_writer_c w;
    ASSERT_TRUE(w.open("C:/p.jnl", 1700000000, 0x10));
    // What is subtracted is the journal header (22), the record's fixed header (15), the name with
    // its length (4 + 5), the other Write fields (8 + 8 + 4) and a gap of 30. That leaves 4000
    // bytes of data, so the next record starts at 4066: its 15 fixed bytes end before 4096, its
    // long name does not.
    std::string filler(4096 - 22 - 15 - 4 - 5 - 8 - 8 - 4 - 30, 'f');
    write_event_c first;
    first.clear();
    first.type = 2;
    first.event_id = 1;
    first.set_name("first");
    first.written_size = static_cast<uint32_t>(filler.size());
    first.data = reinterpret_cast<const unsigned char*>(filler.data());
    first.data_length = first.written_size;
    ASSERT_TRUE(w.append(&first));
    app_event_c app;
    app.clear();
    app.type = 10;
    app.event_id = 2;
    app.set_name(std::string(4096, 't').c_str());
    memset(app.category, 'c', 4096);
    app.category[4096] = 0;
    app.category_length = 4096;
    ASSERT_TRUE(w.append(&app));
    ASSERT_LT(first.offset + 4096, app.offset + app.header_size);
    std::string big(70000, 'b');
    // The letters repeat every 26 bytes, and neither 4096 (remainder 14) nor 65536 (remainder 16)
    // is a multiple of that, so a window read twice or left out shifts the letters and shows in
    // the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    write_event_c last;
    last.clear();
    last.type = 2;
    last.event_id = 3;
    last.set_name("last");
    last.written_size = static_cast<uint32_t>(big.size());
    last.data = reinterpret_cast<const unsigned char*>(big.data());
    last.data_length = last.written_size;
    ASSERT_TRUE(w.append(&last));
    ASSERT_TRUE(w.close());
    expected = {"1 first " + filler, "2 " + std::string(4096, 't') + " " + std::string(4096, 'c'), "3 last " + big};
  }
  std::vector<std::string> read_all() {
    standard_journal_reader_c r("C:/p.jnl");
    std::vector<std::string> out;
    while (journal_event_c* e = r.read_event_header_and_data()) {
      std::string s = std::to_string(e->event_id) + " " + e->get_name() + " ";
      if (auto* a = dynamic_cast<app_event_c*>(e)) s += a->category;
      if (e->data) s += std::string(reinterpret_cast<const char*>(e->data), e->data_length);
      out.push_back(s);
    }
    // The loop ends on nullptr, which a failed read gives as well; state 1 is the end of the
    // journal, 2 a failure.
    EXPECT_EQ(r.state(), 1);
    return out;
  }
  // A read-only reader reads what a writable one reads, by the road the
  // test configured, and its mark changes nothing of the file.
  void read_only_pass(bool buffered) {
    write_journal();
    EXPECT_EQ(journal_reader_c::data_provider_c::read_by_fread(), buffered);
    const std::string before = content("p.jnl");
    standard_journal_reader_c r("C:/p.jnl");
    r.set_read_only();
    std::vector<uint64_t> got;
    while (journal_event_c* e = r.read_event_header_and_data()) {
      got.push_back(e->event_id);
      // Marking goes through the same call as on a writable reader. The count of executed events
      // below must stay 0.
      r.mark_curr_event_as_executed();
    }
    EXPECT_EQ(r.state(), 1);
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(r.events_executed(), 0);
    r.reset();
    EXPECT_EQ(content("p.jnl"), before);
    // Read once more without the read-only setting: a mark that had reached the file would make
    // its record be skipped here.
    EXPECT_EQ(read_all(), expected);
  }
  std::vector<std::string> expected;
};

TEST_F(JournalProvider, MappedByDefault) {
  write_journal();
  EXPECT_EQ(read_all(), expected);
  EXPECT_FALSE(journal_reader_c::data_provider_c::read_by_fread());
  EXPECT_EQ(journal_reader_c::data_provider_c::chunk_length(), 65536);
}

TEST_F(JournalProvider, BufferedReadingGivesTheSameEventsThroughSmallWindows) {
  configure("ReadJournalByFread = True\nJournalReadingChunkLength = 4096\n");
  write_journal();
  EXPECT_EQ(read_all(), expected);
  EXPECT_TRUE(journal_reader_c::data_provider_c::read_by_fread());
  EXPECT_EQ(journal_reader_c::data_provider_c::chunk_length(), 4096);

  // Marks reach the file through the stream.
  {
    standard_journal_reader_c r("C:/p.jnl");
    ASSERT_NE(r.read_event_header(false), nullptr);
    r.mark_curr_event_as_executed();
  }
  // Offset 22 is the first record's type byte, just after the journal header. A Write (type 2)
  // that is marked becomes 40. The reader above has left its scope before the file is looked at.
  EXPECT_EQ(static_cast<uint8_t>(content("p.jnl")[22]), 40);
}

TEST_F(JournalProvider, ReadOnlyMappedReadingLeavesTheFileAsItWas) {
  configure("ReadJournalByFread = False\n");
  read_only_pass(false);
}

TEST_F(JournalProvider, ReadOnlyBufferedReadingLeavesTheFileAsItWas) {
  configure("ReadJournalByFread = True\nJournalReadingChunkLength = 4096\n");
  read_only_pass(true);
}

TEST_F(JournalProvider, MappedChunkHasAFloor) {
  // With mapping, 1000 is raised to 65536, while the buffered tests get their 4096 as configured.
  configure("JournalReadingChunkLength = 1000\n");
  write_journal();
  EXPECT_EQ(read_all(), expected);
  EXPECT_FALSE(journal_reader_c::data_provider_c::read_by_fread());
  EXPECT_EQ(journal_reader_c::data_provider_c::chunk_length(), 65536);
}

TEST_F(JournalProvider, BufferedUndoReadingWalksBackThroughWindows) {
  configure("ReadJournalByFread = True\nJournalReadingChunkLength = 4096\n");
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/u.jnl", 1700000000, 0x01));
  std::vector<uint64_t> want;
  for (uint64_t id = 1; id <= 40; ++id) {
    // Length and letter both depend on the id, so data taken from a neighbouring record is
    // noticed: id 40 has 340 bytes of 'o'. The forty records come to more than 12000 bytes, so
    // walking back needs several windows.
    const std::string body(300 + id, static_cast<char>('a' + id % 26));
    write_event_c e;
    e.clear();
    e.type = 2;
    e.event_id = id;
    e.set_name("f");
    e.written_size = static_cast<uint32_t>(body.size());
    e.data = reinterpret_cast<const unsigned char*>(body.data());
    e.data_length = e.written_size;
    ASSERT_TRUE(w.append_undo(&e));
    // Inserted at the front, so the list runs from 40 down to 1, the order an undo reader gives.
    want.insert(want.begin(), id);
  }
  ASSERT_TRUE(w.close());
  undo_journal_reader_c r("C:/u.jnl");
  std::vector<uint64_t> got;
  while (journal_event_c* e = r.read_event_header_and_data()) {
    got.push_back(e->event_id);
    EXPECT_EQ(e->data_length, 300 + e->event_id);
    EXPECT_EQ(e->data[0], static_cast<unsigned char>('a' + e->event_id % 26));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.state(), 1);
}

}  // namespace

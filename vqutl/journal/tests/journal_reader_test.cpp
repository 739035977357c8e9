// Forward and undo readers: cut records, skipped types, filters, marking,
// both providers and their windows.
#include "journal/journal_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "journal/journal_event.h"
#include "journal/journal_writer.h"
#include "journal_fixture.h"
#include "platform/fault_fs.h"

namespace {

// Journals are mostly composed byte by byte with the fixture's helpers, so that a test can cut or
// falsify a chosen field. Tests then look at state(): 0 before an outcome, 1 at the end of the
// journal, 2 after a failure, when error() is set.
class JournalReader : public journal_fixture {
 protected:
  // Write (id 1), Remove (id 2), Create (id 3) in a Unix user journal.
  std::string three_events() {
    // After the 22-byte header the records take 15 + 5 + 20 + 4 = 44, 15 + 5 + 1 = 21 and 15 + 5 +
    // 4 = 24 bytes, so they start at 22, 66 and 87. The marking test relies on these places.
    return header(0) + record(2, 1, path(1, "w") + be64(0) + be64(1700000001) + be32(4), "data") +
           record(5, 2, path(1, "r") + std::string(1, '\0')) + record(0, 3, path(1, "c") + be32(0x1000));
  }
  // Collects what is left from the reader's present position. A failure ends the loop just like
  // the end of the journal, so a caller that must tell them apart checks state() afterwards.
  std::vector<uint64_t> ids(journal_reader_c& r) {
    std::vector<uint64_t> out;
    while (journal_event_c* e = r.read_event_header(false)) out.push_back(e->event_id);
    return out;
  }
};

TEST_F(JournalReader, CutRecordsFailWithTheMissingCount) {
  struct case_s {
    const char* what;
    std::string tail;
    const char* missing;
  };
  const std::string full = record(5, 9, path(1, "x") + std::string(1, '\0'));
  // The first tail keeps 10 of the 15 fixed bytes, so 5 are missing. The second keeps the fixed
  // part, the 21 bytes of path and numbers (5 + 8 + 8) and 40 of 100 data bytes, so 60 are
  // missing.
  const case_s cases[] = {
      {"cut in the fixed header", full.substr(0, 10), "5 bytes are missing"},
      {"cut in the data", record(2, 9, path(1, "x") + be64(0) + be64(1), std::string(100, 'd')).substr(0, 15 + 21 + 40),
       "60 bytes are missing"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    put("cut.jnl", header(0) + full + c.tail);
    standard_journal_reader_c r("C:/cut.jnl");
    // The whole record in front must still be handed out; the failure belongs to the cut one
    // alone.
    ASSERT_NE(r.read_event_header(false), nullptr);
    EXPECT_EQ(r.read_event_header(false), nullptr);
    EXPECT_EQ(r.state(), 2);
    ASSERT_NE(r.error(), nullptr);
    EXPECT_STREQ(r.error()->id(), "ER00023");
    const std::string text = r.error()->text();
    EXPECT_NE(text.find(c.missing), std::string::npos) << text;
    EXPECT_NE(text.find("A copy of the journal was kept as"), std::string::npos) << text;
    EXPECT_TRUE(exists(tmp_copy("cut.jnl")));
  }
}

TEST_F(JournalReader, RecordHeaderSmallerThanItsFixedPartFails) {
  // Known or not, such a record cannot be read or skipped.
  for (uint8_t type : {5, 12}) {
    SCOPED_TRACE(int(type));
    // The fields are type, header size, data length and event id. A header size of 0 is less than
    // the 15 bytes already read, so it gives no place for the next record, and the good record
    // behind must not be reached.
    const std::string bad = std::string(1, static_cast<char>(type)) + be16(0) + be32(0) + be64(4);
    put("small.jnl", header(0) + bad + record(5, 5, path(1, "after") + std::string(1, '\0')));
    standard_journal_reader_c r("C:/small.jnl");
    EXPECT_EQ(r.read_event_header(false), nullptr);
    EXPECT_EQ(r.state(), 2);
    ASSERT_NE(r.error(), nullptr);
    EXPECT_STREQ(r.error()->id(), "ER00027");
    EXPECT_TRUE(exists(tmp_copy("small.jnl")));
  }
}

TEST_F(JournalReader, UnknownAndExecutedTypesAreSkipped) {
  std::string j = header(0);
  // The list takes in 39 and 40, the types that marked records carry. The header rest "xyz" is no
  // valid path, so these records get by only if they are stepped over by their sizes and not
  // parsed.
  for (int t : {12, 13, 14, 15, 18, 23, 27, 39, 40, 41, 200})
    j += record(static_cast<uint8_t>(t), 100 + t, "xyz", "dd");
  j += record(5, 7, path(1, "kept") + std::string(1, '\0'));
  put("skip.jnl", j);
  standard_journal_reader_c r("C:/skip.jnl");
  EXPECT_EQ(ids(r), std::vector<uint64_t>{7});
  EXPECT_EQ(r.state(), 1);
}

TEST_F(JournalReader, FilterIdPicksItsRecordOrReachesTheEnd) {
  put("f.jnl", three_events());
  standard_journal_reader_c r("C:/f.jnl");
  const uint64_t two = 2;
  journal_event_c* e = r.read_event_header_and_data(&two);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->event_id, 2u);
  const uint64_t absent = 42;
  // The search goes on from behind record 2, passes record 3 and stops at the end. Not finding an
  // id is state 1 without an error.
  EXPECT_EQ(r.read_event_header_and_data(&absent), nullptr);
  EXPECT_EQ(r.state(), 1);
  EXPECT_EQ(r.error(), nullptr);
}

TEST_F(JournalReader, MarkingExecutedEvents) {
  put("m.jnl", three_events());
  {
    standard_journal_reader_c r("C:/m.jnl");
    ASSERT_NE(r.read_event_header(false), nullptr);  // Write
    r.mark_curr_event_as_executed();
    ASSERT_NE(r.read_event_header(false), nullptr);  // Remove
    r.mark_curr_event_as_executed();
    ASSERT_NE(r.read_event_header(false), nullptr);  // Create, left
    EXPECT_EQ(r.read_event_header(false), nullptr);
    // Two of three events were marked, so the answer is no, although the end was reached.
    EXPECT_FALSE(r.all_events_executed());

    // Read again: only the unmarked record is left.
    r.reset();
    EXPECT_EQ(ids(r), std::vector<uint64_t>{3});
    r.reset();
    ASSERT_NE(r.read_event_header(false), nullptr);
    r.mark_curr_event_as_executed();
    EXPECT_EQ(r.read_event_header(false), nullptr);
    // After the reset the two marked records are skipped, so the one record handed out and marked
    // is all there was to do.
    EXPECT_TRUE(r.all_events_executed());
  }
  const std::string file = content("m.jnl");
  const size_t write_at = 22;
  // The Write record is 44 bytes long, which puts the Remove record at 66.
  const size_t remove_at = write_at + 15 + 5 + 20 + 4;
  EXPECT_EQ(static_cast<uint8_t>(file[write_at]), 40);
  EXPECT_EQ(static_cast<uint8_t>(file[remove_at]), 39);
  // Only the type byte changes.
  const size_t remove_size = 15 + 5 + 1;
  EXPECT_EQ(file.substr(remove_at + 1, remove_size - 1), three_events().substr(remove_at + 1, remove_size - 1));
  // The Create record follows at 66 + 21 = 87. It carries 39 like the Remove; the Write alone
  // became 40.
  EXPECT_EQ(static_cast<uint8_t>(file[remove_at + remove_size]), 39);

  standard_journal_reader_c done("C:/m.jnl");
  EXPECT_EQ(done.read_event_header(false), nullptr);
  EXPECT_EQ(done.state(), 1);
  // A reader that was handed no event does not report all events as executed, even though the
  // journal holds nothing but marked ones.
  EXPECT_FALSE(done.all_events_executed());
}

TEST_F(JournalReader, UndoRecordTrailer) {
  put("u.jnl", "");
  FILE_c f;
  ASSERT_TRUE(f.open("C:/u.jnl", "w"));
  const std::vector<unsigned char> head(60, 'h'), data(100, 'd');
  write_event_c e;
  e.clear();
  e.type = 2;
  ASSERT_TRUE(e._write_undo_event(&f, head.data(), 60, data.data(), 100));
  // An empty record header is refused and must write nothing: the size checked below is still that
  // of the first record.
  EXPECT_FALSE(e._write_undo_event(&f, head.data(), 0, nullptr, 0));
  ASSERT_TRUE(f.close());
  const std::string file = content("u.jnl");
  ASSERT_EQ(file.size(), 168u);
  // The trailer is the record's whole length, trailer included, low byte first, then the letters
  // APOZ: 60 + 100 + 8 = 168 = 0xA8. The length 8 is given because the text contains NUL bytes, at
  // which a plain literal would end.
  EXPECT_EQ(file.substr(160), std::string("\xA8\x00\x00\x00\x41\x50\x4F\x5A", 8));
}

TEST_F(JournalReader, UndoJournalReadsLastToFirst) {
  journal_writer_c w;
  ASSERT_TRUE(w.open("C:/undo.jnl", 1700000000, 0x11));
  const std::string payload = "saved";
  for (uint64_t id : {1, 2, 3}) {
    write_event_c e;
    e.clear();
    e.type = 2;
    e.event_id = id;
    e.set_name("f");
    e.written_size = 5;
    e.data = reinterpret_cast<const unsigned char*>(payload.data());
    e.data_length = 5;
    ASSERT_TRUE(w.append_undo(&e));
  }
  ASSERT_TRUE(w.close());
  undo_journal_reader_c r("C:/undo.jnl");
  std::vector<uint64_t> got;
  while (journal_event_c* e = r.read_event_header_and_data()) {
    got.push_back(e->event_id);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data), e->data_length), payload);
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(r.state(), 1);
}

// A record whose write fails leaves nothing of itself: the records after it,
// and the end of the journal, follow the last whole record.
TEST_F(JournalReader, AFailedRecordLeavesNothingBehind) {
  struct case_s {
    const char* what;
    std::vector<size_t> sizes;  // of each record's data, in order
    // The journal's header is write 1, then each record's header and data;
    // a data write failing after its header is a short write, tried again.
    uint64_t failing_write, failing;
    std::vector<uint64_t> read;
  };
  // With two records the writes are 1 journal header, 2 and 3 the first record, 4 and 5 the
  // second. Failing from 5 needs two failures, the data write and its second try; a failing header
  // write (4) needs one. In the third case the lost record is much longer than the one after it,
  // so any bytes left of it would stick out behind the end.
  const case_s cases[] = {
      {"the last record's data", {100, 100}, 5, 2, {1}},
      {"the last record's header", {100, 100}, 4, 1, {1}},
      {"a record followed by a shorter one", {100, 5000, 10}, 5, 2, {1, 3}},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    plat::fault_fs_c f;
    f.add({plat::fs_step_e::write, "*.jnl", ENOSPC, c.failing_write, c.failing});
    std::vector<std::string> payloads;
    {
      // The faults act within this block only; the journal is read back without them.
      plat::fs_scope_c scope(f);
      journal_writer_c w;
      ASSERT_TRUE(w.open("C:/w.jnl", 1700000000, 0));
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        payloads.emplace_back(c.sizes[i], static_cast<char>('a' + i));
        write_event_c e;
        e.clear();
        e.type = 2;
        e.event_id = i + 1;
        e.set_name("f");
        e.written_size = static_cast<uint32_t>(c.sizes[i]);
        // The pointer is taken anew for each record and used before the next emplace_back, which
        // may move the strings.
        e.data = reinterpret_cast<const unsigned char*>(payloads.back().data());
        e.data_length = static_cast<uint32_t>(c.sizes[i]);
        // Ids count from 1, and a record missing from the list to be read is the one whose append
        // must fail.
        const bool fails = std::find(c.read.begin(), c.read.end(), i + 1) == c.read.end();
        EXPECT_EQ(w.append(&e), !fails);
      }
      ASSERT_TRUE(w.close());
    }
    // Makes sure that all the planned failures took place; otherwise the case would have tested an
    // undisturbed write.
    EXPECT_EQ(f.failures(), c.failing);
    standard_journal_reader_c r("C:/w.jnl");
    std::vector<uint64_t> got;
    while (journal_event_c* e = r.read_event_header_and_data()) {
      got.push_back(e->event_id);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data), e->data_length), payloads[e->event_id - 1]);
    }
    EXPECT_EQ(got, c.read);
    EXPECT_EQ(r.state(), 1);
  }
}

TEST_F(JournalReader, WholeFileRecordCarriesTheDataItsSizeSays) {
  // The data handed out is the record's own: a file size that disagrees with
  // the record's data length would send readers of the event past it.
  struct case_s {
    const char* what;
    uint64_t file_size;
    bool read;
  };
  // The data length has 32 bits, the file size 64, and the low 32 bits of the size must equal the
  // length. 2^32 + 3 leaves 3, which fits "abc"; 2^20 and 1 do not.
  const case_s cases[] = {
      {"size and data agree", 3, true},
      {"size of more than 4 GiB, data its low 32 bits", (uint64_t{1} << 32) + 3, true},
      {"size larger than the data", uint64_t{1} << 20, false},
      {"size smaller than the data", 1, false},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    put("whole.jnl", header(0) + record(21, 1, path(1, "f") + be64(c.file_size), "abc"));
    standard_journal_reader_c r("C:/whole.jnl");
    journal_event_c* e = r.read_event_header_and_data();
    if (c.read) {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(static_cast<whole_file_create_c*>(e)->file_size, c.file_size);
      ASSERT_EQ(e->data_length, 3u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e->data), e->data_length), "abc");
      EXPECT_EQ(r.read_event_header_and_data(), nullptr);
      EXPECT_EQ(r.state(), 1);
    } else {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(r.state(), 2);
      ASSERT_NE(r.error(), nullptr);
      EXPECT_STREQ(r.error()->id(), "ER00027");
      // ER00027 is also given for a record header that is too small, so the text has to show which
      // check refused the record.
      EXPECT_NE(std::string(r.error()->text()).find("file size"), std::string::npos) << r.error()->text();
    }
  }
}

TEST_F(JournalReader, UndoJournalEdges) {
  // 512 bytes ending in eight zeros: empty.
  put("empty.jnl", header(1) + std::string(512 - 22, '\0'));
  undo_journal_reader_c empty("C:/empty.jnl");
  EXPECT_EQ(empty.read_event_header(false), nullptr);
  EXPECT_EQ(empty.state(), 1);

  // Only the header: nothing to step back to; not a failure.
  put("bare.jnl", header(1));
  undo_journal_reader_c bare("C:/bare.jnl");
  EXPECT_EQ(bare.read_event_header(false), nullptr);
  // State 0 differs from both the end (1) and a failure (2), though here too no event is returned.
  EXPECT_EQ(bare.state(), 0);

  // A journal cut within its last trailer has lost a record.
  for (size_t left : {1, 7}) {
    SCOPED_TRACE(left);
    // One or seven bytes behind the header are fewer than the eight of a trailer, so no length can
    // be taken from them.
    put("cut.jnl", header(1) + std::string("\x20\0\0\0APOZ", 8).substr(0, left));
    undo_journal_reader_c cut("C:/cut.jnl");
    EXPECT_EQ(cut.read_event_header(false), nullptr);
    EXPECT_EQ(cut.state(), 2);
    ASSERT_NE(cut.error(), nullptr);
    EXPECT_STREQ(cut.error()->id(), "ER00043");
  }

  const std::string rec = record(5, 1, path(1, "x") + std::string(1, '\0'));
  // Builds a trailer with a length and mark of the caller's choice, low byte first. The sound
  // value is the record's size plus 8.
  auto trailer = [](uint32_t n, const char* mark) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)} +
           std::string(mark, 4);
  };
  struct case_s {
    const char* what;
    std::string trailer;
  };
  // The record has 21 bytes, so the right step is 29. The first case has that step but a wrong
  // mark; a step of 8 covers just the trailer, and a step of 0 would leave the reader where it is.
  const case_s bad[] = {
      {"no APOZ", trailer(static_cast<uint32_t>(rec.size() + 8), "APOX")},
      {"a step shorter than a record", trailer(8, "APOZ")},
      {"a step of nothing", trailer(0, "APOZ")},
  };
  for (const case_s& c : bad) {
    SCOPED_TRACE(c.what);
    put("bad.jnl", header(1) + rec + c.trailer);
    undo_journal_reader_c r("C:/bad.jnl");
    EXPECT_EQ(r.read_event_header(false), nullptr);
    EXPECT_EQ(r.state(), 2);
    ASSERT_NE(r.error(), nullptr);
    EXPECT_STREQ(r.error()->id(), "ER00044");
  }

  // A record running past its own trailer is refused, read or skipped.
  const std::string longer = record(5, 1, path(1, "x") + std::string(1, '\0'));
  struct over_s {
    const char* what;
    std::string rec;
    const char* id;
  };
  std::string data_over = longer;
  // The data length is big-endian in bytes 3 to 6, so this sets its low byte: a record of 21 bytes
  // now claims 100 bytes of data.
  data_over[6] = 100;  // data length
  std::string skip_over = longer;
  // An executed type sends the record down the skipping road, where its header size, bytes 1 and
  // 2, now says 200 instead of 21.
  skip_over[0] = 39;
  skip_over[2] = static_cast<char>(200);  // header size
  const over_s overs[] = {{"data over the trailer", data_over, "ER00023"},
                          {"skipped over the trailer", skip_over, "ER00034"}};
  for (const over_s& c : overs) {
    SCOPED_TRACE(c.what);
    // The false record comes last, so the undo reader meets it first. The sound one before it is
    // there to be returned, wrongly, by a reader that let the false one pass.
    put("over.jnl", header(1) + std::string(300, 'z') + rec + trailer(static_cast<uint32_t>(rec.size() + 8), "APOZ") +
                        c.rec + trailer(static_cast<uint32_t>(c.rec.size() + 8), "APOZ"));
    undo_journal_reader_c r("C:/over.jnl");
    int n = 0;
    // The count ends the loop should a reader keep returning the same record.
    while (r.read_event_header(false) && ++n < 10) {
    }
    EXPECT_EQ(r.state(), 2);
    ASSERT_NE(r.error(), nullptr);
    EXPECT_STREQ(r.error()->id(), c.id);
  }
}

}  // namespace

// Message files: the entries, their offsets, malformed entries, appending
// again after a restart and the manager's current file.
#include "history/journal_mess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history_fixture.h"
#include "trace_capture_scope.h"

namespace {

// Writes message files through message_manager_c in the fixture's directory and compares their raw
// bytes with entries the fixture builds. The manager works on one current file at a time: create,
// open and resume_appending choose it by sequence, and the store and load calls then go through
// it. The sequence also names the file, so sequence 3 is 3.pn. A store hands back a sequence and
// an offset, and a later load needs that same pair to find the text.
class MessageFiles : public history_fixture {};

TEST_F(MessageFiles, EntriesAreLengthTextAndNulAtTheirOffsets) {
  const std::vector<std::string> texts = {"", "a", "0123456789", std::string(4096, 'n')};
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(0));
  std::string expected;
  for (const std::string& t : texts) {
    SCOPED_TRACE(t.size());
    message_location_s at;
    ASSERT_TRUE(names.store_name(t.c_str(), &at));
    EXPECT_EQ(at.sequence, 0u);
    // The expected bytes are still without this entry, so their size is where it must start. Each
    // entry adds 5 bytes to its text, a four-byte length and the NUL: the first three start at 0,
    // 5 and 11.
    EXPECT_EQ(at.offset, expected.size());
    expected += entry(t);
  }
  EXPECT_EQ(file_content("0.pn"), expected);
  ASSERT_TRUE(names.open(0));  // the current sequence: stays open for writing
  // The open above left the file in append mode, so it must be let go before the next open can
  // bring it up for reading.
  ASSERT_TRUE(names.suspend_appending());
  ASSERT_TRUE(names.open(0));
  uint32_t offset = 0;
  for (const std::string& t : texts) {
    utl_stream_c back;
    ASSERT_TRUE(names.load_name(&back, message_location_s{0, offset}));
    EXPECT_EQ(std::string(back.c_str()), t);
    journal_mess_c message;
    ASSERT_TRUE(names.load_message(&message, message_location_s{0, offset}));
    EXPECT_EQ(std::string(message.c_str()), t);
    offset += static_cast<uint32_t>(t.size() + 5);
  }
}

TEST_F(MessageFiles, PathAndMessageFormsWriteTheSameEntry) {
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(3));
  journal_mess_c m("dir/x", 5);
  message_location_s first, second;
  ASSERT_TRUE(names.store_message(&m, &first));
  ASSERT_TRUE(names.store_name("dir/x", &second));
  EXPECT_EQ(first.offset, 0u);
  // "dir/x" takes 4 + 5 + 1 = 10 bytes. The message was built with length 5, without the NUL, yet
  // its entry still ends in one.
  EXPECT_EQ(second.offset, 10u);
  EXPECT_EQ(file_content("3.pn"), entry("dir/x") + entry("dir/x"));
}

TEST_F(MessageFiles, TextsLongerThanAPathAreRefused) {
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(0));
  trace_capture_c trace;
  // One character more than the longest text stored in the first test. The refusal comes before
  // anything is written, so the file stays empty and later offsets are not disturbed.
  EXPECT_FALSE(names.store_name(std::string(4097, 'x').c_str(), nullptr));
  EXPECT_TRUE(trace.holds("Failed to create path name in current path file (sequence_no = 0)."));
  EXPECT_EQ(file_content("0.pn"), "");
}

TEST_F(MessageFiles, MalformedEntriesReadBackEmpty) {
  struct case_s {
    const char* what;
    std::string bytes;
  };
  // The stored length counts the NUL, so 3 for "abc" leaves no room for it, and 4098 is one above
  // the 4097 that a 4096-character text needs. The huge length has no bytes behind it, yet it
  // counts as malformed and not as a short read.
  const std::vector<case_s> cases = {
      {"length 0", be32(0) + "abc"},
      {"no NUL at the end", be32(3) + "abc"},
      {"a NUL inside", be32(4) + std::string("a\0b\0", 4)},
      {"longer than any text written", be32(4098) + std::string(4098, 'x')},
      {"a huge length", be32(0xFFFFFFFFu)},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.what);
    put_file("5.pn", c.bytes);
    message_manager_c names(dir);
    ASSERT_TRUE(names.open(5));
    utl_stream_c text("stale", 5);
    // A malformed entry is a successful load of an empty text. The stream starts with "stale" to
    // show that old content is cleared.
    EXPECT_TRUE(names.load_name(&text, message_location_s{5, 0}));
    EXPECT_EQ(std::string(text.c_str()), "");
  }
}

TEST_F(MessageFiles, ReadsPastTheEndFail) {
  // The whole entry fills bytes 0 to 7. The second starts at 8, promises 10 bytes and has 4, so
  // the file ends at 16.
  put_file("1.pn", entry("abc") + be32(10) + "shor");
  message_manager_c names(dir);
  ASSERT_TRUE(names.open(1));
  utl_stream_c text;
  EXPECT_FALSE(names.load_name(&text, message_location_s{1, 100}));
  EXPECT_FALSE(names.load_name(&text, message_location_s{1, 8}));  // cut inside its text
  journal_mess_c m;
  trace_capture_c trace;
  EXPECT_FALSE(names.load_message(&m, message_location_s{1, 16}));  // the end
  EXPECT_TRUE(trace.holds("Failed to read path length from path file"));
  EXPECT_TRUE(trace.holds("Failed to load path name in current path file (sequence_no = 1)."));
}

TEST_F(MessageFiles, ResumingAppendsAtTheEndOrLeavesNoCurrentFile) {
  // Resuming does not parse what is there: 100 bytes that form no entries are kept, and the next
  // entry goes at offset 100.
  put_file("4.pn", std::string(100, 'z'));
  {
    message_manager_c names(dir);
    ASSERT_TRUE(names.resume_appending(4));
    message_location_s at;
    ASSERT_TRUE(names.store_name("next", &at));
    EXPECT_EQ(at.offset, 100u);
  }
  EXPECT_EQ(file_content("4.pn"), std::string(100, 'z') + entry("next"));

  message_manager_c names(dir);
  // Resuming a sequence that has no file succeeds and remembers the number but creates nothing, so
  // stores fail until create starts a file.
  ASSERT_TRUE(names.resume_appending(9));
  EXPECT_EQ(names.current(), nullptr);
  EXPECT_EQ(names.current_sequence(), 9);
  {
    trace_capture_c trace;
    EXPECT_FALSE(names.store_name("lost", nullptr));
    EXPECT_TRUE(trace.holds("Current path file (sequence_no = 9) is empty."));
  }
  EXPECT_FALSE(exists(file("9.pn")));
  ASSERT_TRUE(names.create(10));
  message_location_s at;
  EXPECT_TRUE(names.store_name("kept", &at));
  EXPECT_EQ(at.sequence, 10u);
  // A negative sequence also succeeds, and it drops the current file 10.
  EXPECT_TRUE(names.resume_appending(-1));
  EXPECT_EQ(names.current(), nullptr);
}

TEST_F(MessageFiles, StartingASequenceEmptiesWhatAnInterruptedRunLeft) {
  put_file("2.pn", entry("old one") + entry("old two"));
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(2));
  message_location_s at;
  ASSERT_TRUE(names.store_name("new", &at));
  EXPECT_EQ(at.offset, 0u);
  EXPECT_EQ(file_content("2.pn"), entry("new"));
}

TEST_F(MessageFiles, CurrentSequenceIsNotReopenedInTheOtherMode) {
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(0));
  ASSERT_TRUE(names.open(0));
  EXPECT_FALSE(names.current()->read_only());
  EXPECT_TRUE(names.store_name("still appending", nullptr));

  put_file("1.pn", "");
  ASSERT_TRUE(names.open(1));
  EXPECT_TRUE(names.current()->read_only());
  // Create succeeds on the current sequence but keeps its read-only mode, so its result alone does
  // not promise that a store will work.
  ASSERT_TRUE(names.create(1));
  EXPECT_TRUE(names.current()->read_only());
  EXPECT_FALSE(names.store_name("refused", nullptr));
  // Another sequence closes the current one.
  journal_mess_file_c* one = names.current();
  ASSERT_TRUE(names.create(2));
  EXPECT_NE(names.current(), one);
}

TEST_F(MessageFiles, RemovingAFileDropsTheCurrentOne) {
  message_manager_c names(dir);
  ASSERT_TRUE(names.create(6));
  ASSERT_TRUE(names.store_name("x", nullptr));
  ASSERT_TRUE(exists(file("6.pn")));
  EXPECT_TRUE(names.remove_message_file(6));
  EXPECT_FALSE(exists(file("6.pn")));
  EXPECT_EQ(names.current(), nullptr);
  EXPECT_EQ(names.current_sequence(), -1);
  // With nothing to remove or suspend, these calls still report success, so callers need not check
  // first.
  EXPECT_TRUE(names.remove_message_file(7));  // missing
  EXPECT_TRUE(names.remove_message_file(-1));
  EXPECT_TRUE(names.suspend_appending());
}

}  // namespace

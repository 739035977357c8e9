// Executed-events records: ids big-endian, the end of the file ends the list.
#include "journal/execute_events.h"

#include <gtest/gtest.h>

#include "journal_fixture.h"

namespace {

// Writes and reads files that are a plain row of 8-byte ids. The second argument of _init selects
// reading (true) or writing (false). read_next returns one id per call and 0 at the end, so an id
// of 0 could not be told from the end of the list.
class ExecutedEvents : public journal_fixture {};

TEST_F(ExecutedEvents, ReadsWholeIdsThenZero) {
  // The four bytes after the second id are half an id and read as the end.
  put("ids", be64(0x0102030405060708ull) + be64(9) + "\x01\x02\x03\x04");
  read_execute_events_c r;
  ASSERT_TRUE(r._init("C:/ids", true));
  EXPECT_EQ(r.read_next(), 0x0102030405060708ull);
  EXPECT_EQ(r.read_next(), 9u);
  EXPECT_EQ(r.read_next(), 0u);
  EXPECT_EQ(r.last_id(), 0u);

  put("empty", "");
  read_execute_events_c e;
  ASSERT_TRUE(e._init("C:/empty", true));
  EXPECT_EQ(e.read_next(), 0u);
}

TEST_F(ExecutedEvents, IdsRoundTripAndWritingEmptiesTheFile) {
  put("ids", std::string(40, 'x'));
  {
    write_execute_events_c w;
    // Opening for writing is enough to empty the file; no id has to be written.
    ASSERT_TRUE(w._init("C:/ids", false));
  }
  EXPECT_EQ(content("ids"), "");
  {
    write_execute_events_c w;
    ASSERT_TRUE(w._init("C:/ids", false));
    for (uint64_t id : {uint64_t(1), uint64_t(0x8000000000000001ull), uint64_t(42)}) ASSERT_TRUE(w._write_id(id));
  }
  EXPECT_EQ(content("ids"), be64(1) + be64(0x8000000000000001ull) + be64(42));
  read_execute_events_c r;
  ASSERT_TRUE(r._init("C:/ids", true));
  EXPECT_EQ(r.read_next(), 1u);
  EXPECT_EQ(r.read_next(), 0x8000000000000001ull);
  EXPECT_EQ(r.read_next(), 42u);
  EXPECT_EQ(r.read_next(), 0u);
}

TEST_F(ExecutedEvents, RefusesWhatCannotBeUsed) {
  read_execute_events_c r;
  EXPECT_FALSE(r._init(nullptr, true));
  EXPECT_FALSE(r._init("", true));
  EXPECT_FALSE(r._init("C:/missing", true));
  // Starts nonzero, so the 0 below shows that a failed read clears the result.
  uint64_t id = 5;
  EXPECT_FALSE(r._read_id(&id));
  EXPECT_EQ(id, 0u);
  EXPECT_FALSE(r._write_id(1));
}

}  // namespace

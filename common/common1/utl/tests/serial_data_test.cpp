#include "utl/serial_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes content(const base_serial_data_c& s) {
  return bytes(s.get_data(), s.get_data() + s.get_size());
}

struct wire_case {
  const char* name;
  std::function<void(base_serial_data_c&)> write;
  bytes expected;
};

TEST(SerialData, TypedAppendersWriteBigEndianWireForm) {
  const std::vector<wire_case> cases = {
      {"char", [](auto& s) { s.append_char('A'); }, {0x41}},
      {"uchar", [](auto& s) { s.append_uchar(0xFE); }, {0xFE}},
      {"bool", [](auto& s) { s.append_bool(true); s.append_bool(false); }, {0x01, 0x00}},
      {"short", [](auto& s) { s.append_short(-2); }, {0xFF, 0xFE}},
      {"ushort", [](auto& s) { s.append_ushort(0x1234); }, {0x12, 0x34}},
      {"int 1", [](auto& s) { s.append_int(1); }, {0x00, 0x00, 0x00, 0x01}},
      {"int -1", [](auto& s) { s.append_int(-1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint", [](auto& s) { s.append_uint(0xA1B2C3D4u); }, {0xA1, 0xB2, 0xC3, 0xD4}},
      {"long", [](auto& s) { s.append_long(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"ulong", [](auto& s) { s.append_ulong(0x01020304u); }, {0x01, 0x02, 0x03, 0x04}},
      {"int64",
       [](auto& s) { s.append_int64(0x0102030405060708LL); },
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"uint64",
       [](auto& s) { s.append_uint64(0xF0E0D0C0B0A09080ULL); },
       {0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0x90, 0x80}},
      {"string ab", [](auto& s) { s.append_string("ab"); }, {0, 0, 0, 3, 0x61, 0x62, 0}},
      {"string null", [](auto& s) { s.append_string(nullptr); }, {0, 0, 0, 1, 0}},
      {"sized", [](auto& s) { s.append_sized("xyz", 2); }, {0, 0, 0, 2, 'x', 'y'}},
      {"raw, no length", [](auto& s) { s.append("xyz", 3); }, {'x', 'y', 'z'}},
      {"items back to back",
       [](auto& s) { s.append_uchar(7); s.append_short(1); s.append_string(""); },
       {7, 0, 1, 0, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base_serial_data_c s;
    c.write(s);
    EXPECT_EQ(content(s), c.expected);
    EXPECT_EQ(s.get_position(), c.expected.size());
    EXPECT_FALSE(s.is_bad());
  }
}

TEST(SerialData, RoundTripOfEveryType) {
  base_serial_data_c s;
  s.append_char('z');
  s.append_uchar(200);
  s.append_bool(true);
  s.append_short(-32768);
  s.append_ushort(65535);
  s.append_int(-2147483647 - 1);
  s.append_uint(4294967295u);
  s.append_long(-5);
  s.append_ulong(5);
  s.append_int64(INT64_MIN);
  s.append_uint64(UINT64_MAX);
  s.append_string("hello");
  s.append_sized("\0\1\2", 3);
  s.rewind();
  EXPECT_EQ(s.extract_char(), 'z');
  EXPECT_EQ(s.extract_uchar(), 200);
  EXPECT_TRUE(s.extract_bool());
  EXPECT_EQ(s.extract_short(), -32768);
  EXPECT_EQ(s.extract_ushort(), 65535);
  EXPECT_EQ(s.extract_int(), INT32_MIN);
  EXPECT_EQ(s.extract_uint(), 4294967295u);
  EXPECT_EQ(s.extract_long(), -5);
  EXPECT_EQ(s.extract_ulong(), 5u);
  EXPECT_EQ(s.extract_int64(), INT64_MIN);
  EXPECT_EQ(s.extract_uint64(), UINT64_MAX);
  EXPECT_STREQ(s.extract_string(), "hello");
  size_t n = 0;
  const void* item = s.extract_sized(&n);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(item, "\0\1\2", 3), 0);
  EXPECT_FALSE(s.is_bad());
  EXPECT_EQ(s.get_position(), s.get_size());
}

TEST(SerialData, ShortReadIsStickyUntilRewind) {
  const unsigned char three[] = {1, 2, 3};
  base_serial_data_c s(three, sizeof three);
  s.rewind();
  EXPECT_EQ(s.extract_int(), 0);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_position(), 0u);
  // The byte is there, but the flag refuses every further read.
  EXPECT_EQ(s.extract_uchar(), 0);
  EXPECT_EQ(s.extract_string(), nullptr);
  s.rewind();
  EXPECT_FALSE(s.is_bad());
  EXPECT_EQ(s.extract_uchar(), 1);
}

TEST(SerialData, ConstructedDataNeedsRewindBeforeReading) {
  const unsigned char ten[10] = {0, 0, 0, 9};
  base_serial_data_c s(ten, sizeof ten);
  EXPECT_EQ(s.get_position(), 10u);
  EXPECT_EQ(s.get_size(), 10u);
  EXPECT_EQ(s.extract_uchar(), 0);
  EXPECT_TRUE(s.is_bad());
  s.rewind();
  EXPECT_EQ(s.extract_int(), 9);
}

struct bad_item_case {
  const char* name;
  bytes data;
  size_t position_after;  // where the failed read leaves the reader
};

TEST(SerialData, MalformedOrForgedItemsAreRejectedWithoutReadingPastTheEnd) {
  const std::vector<bad_item_case> strings = {
      {"NUL inside", {0, 0, 0, 3, 'a', 0, 'b'}, 7},
      {"no terminating NUL", {0, 0, 0, 2, 'a', 'b'}, 6},
      {"length 0", {0, 0, 0, 0}, 4},
      {"length beyond the data", {0, 0, 0, 9, 'a', 0}, 4},
      {"forged huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0}, 4},
      {"length field cut short", {0, 0, 3}, 0},
  };
  for (const auto& c : strings) {
    SCOPED_TRACE(c.name);
    // Copy into a block of exactly the data's size so ASan sees any overread.
    auto* exact = new unsigned char[c.data.size()];
    std::memcpy(exact, c.data.data(), c.data.size());
    buffer_serial_data_c s(exact, c.data.size());
    EXPECT_EQ(s.extract_string(), nullptr);
    EXPECT_TRUE(s.is_bad());
    EXPECT_EQ(s.get_position(), c.position_after);
    delete[] exact;
  }
}

TEST(SerialData, SizedItemLongerThanTheRestFails) {
  const unsigned char data[] = {0, 0, 0, 5, 1, 2};
  base_serial_data_c s(data, sizeof data);
  s.rewind();
  size_t n = 0;
  EXPECT_EQ(s.extract_sized(&n), nullptr);
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_position(), 4u);

  // A failed length read reports 0.
  s.rewind();
  s.seek(4);
  n = 99;
  EXPECT_EQ(s.extract_sized(&n), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(SerialData, ItemTooLongForTheLengthFieldIsRefused) {
  base_serial_data_c s;
  s.append_uchar(1);
  // Never read: the length alone decides.
  s.append_sized(s.get_data(), size_t{UINT32_MAX} + 1);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_size(), 1u);
}

TEST(SerialData, GrowthInSixteenByteGranules) {
  struct growth_case {
    size_t first, then;
    size_t capacity_after_first, capacity_after_then;
  };
  const std::vector<growth_case> cases = {
      {1, 0, 16, 16},
      {15, 1, 16, 32},  // a write that exactly reaches the capacity grows
      {16, 0, 32, 32},
      {16, 16, 32, 48},
      {40, 1, 48, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.then));
    base_serial_data_c s;
    std::string fill(c.first + c.then, 'x');
    s.append(fill.data(), c.first);
    EXPECT_EQ(s.get_capacity(), c.capacity_after_first);
    if (c.then != 0) s.append(fill.data(), c.then);
    EXPECT_EQ(s.get_capacity(), c.capacity_after_then);
    EXPECT_EQ(s.get_size(), c.first + c.then);
  }
}

TEST(SerialData, GrowthKeepsContentAndClearsTheFlag) {
  base_serial_data_c s;
  s.append_string("0123456789");
  s.seek(100);
  EXPECT_TRUE(s.is_bad());
  s.append_string("abcdefghij");  // grows
  EXPECT_FALSE(s.is_bad());
  s.rewind();
  EXPECT_STREQ(s.extract_string(), "0123456789");
  EXPECT_STREQ(s.extract_string(), "abcdefghij");
}

TEST(SerialData, SeekBackFillsAReservedField) {
  base_serial_data_c s;
  s.append_uint(0);  // count, filled in later
  s.append_string("a");
  s.append_string("b");
  size_t end = s.get_position();
  s.seek(0);
  EXPECT_FALSE(s.is_bad());
  s.append_uint(2);
  EXPECT_EQ(s.get_size(), end);  // overwritten in place, not extended
  s.rewind();
  EXPECT_EQ(s.extract_uint(), 2u);
  EXPECT_STREQ(s.extract_string(), "a");
  EXPECT_STREQ(s.extract_string(), "b");
}

TEST(SerialData, SeekBeyondTheEndStopsAtTheEndAndSetsTheFlag) {
  base_serial_data_c s;
  s.append_int(1);
  s.seek(5);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_position(), 4u);
  s.seek(4);
  EXPECT_FALSE(s.is_bad());
  s.seek(2);
  EXPECT_EQ(s.get_position(), 2u);
}

TEST(SerialData, CopyDataReplacesAndRewinds) {
  base_serial_data_c s;
  s.append_string("a much longer old content");
  s.seek(1000);
  s.copy_data("\0\0\0\7", 4);
  EXPECT_EQ(s.get_size(), 4u);
  EXPECT_EQ(s.get_position(), 0u);
  EXPECT_FALSE(s.is_bad());
  EXPECT_EQ(s.extract_int(), 7);
  s.copy_data(nullptr, 4);
  EXPECT_EQ(s.get_size(), 0u);
  EXPECT_EQ(s.extract_uchar(), 0);
  EXPECT_TRUE(s.is_bad());
}

TEST(SerialData, CopyConstructorCopiesTheValidBytes) {
  base_serial_data_c a;
  a.append_string("copy me");
  base_serial_data_c b(a);
  EXPECT_EQ(content(b), content(a));
  EXPECT_NE(b.get_data(), a.get_data());
  EXPECT_EQ(b.get_position(), a.get_size());
  b.rewind();
  EXPECT_STREQ(b.extract_string(), "copy me");
}

TEST(BufferSerialData, FixedBufferRefusesToOverflow) {
  unsigned char guard_before = 0xAA, buf[8] = {}, guard_after = 0xAA;
  (void)guard_before;
  buffer_serial_data_c s(buf, sizeof buf);
  EXPECT_EQ(s.get_size(), 8u);
  EXPECT_EQ(s.get_position(), 0u);
  s.append_int(1);
  s.append_int(2);
  EXPECT_FALSE(s.is_bad());
  s.append_int(3);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_position(), 8u);
  EXPECT_EQ(s.get_capacity(), 8u);
  EXPECT_EQ(bytes(buf, buf + 8), (bytes{0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(guard_after, 0xAA);
  // Bad: even an append that would fit is ignored.
  s.seek(0);
  s.seek(9);
  s.append_uchar(9);
  EXPECT_EQ(buf[0], 0);
  s.rewind();
  EXPECT_EQ(s.extract_int(), 1);
  EXPECT_EQ(s.extract_int(), 2);
}

TEST(BufferSerialData, CallerKeepsTheBuffer) {
  auto* owned = new unsigned char[4]{0, 0, 0, 42};
  {
    buffer_serial_data_c s(owned, 4);
    EXPECT_EQ(s.extract_int(), 42);
  }
  EXPECT_EQ(owned[3], 42);  // still ours; ASan would report a double free
  delete[] owned;
}

TEST(BufferSerialData, InsertAndKeep) {
  unsigned char a[4] = {0, 0, 0, 1}, b[2] = {0, 2};
  buffer_serial_data_c s(a, sizeof a);
  s.seek(9);
  EXPECT_TRUE(s.is_bad());
  s.insert_and_keep(b, sizeof b);
  EXPECT_FALSE(s.is_bad());
  EXPECT_EQ(s.get_position(), 0u);
  EXPECT_EQ(s.get_size(), 2u);
  EXPECT_EQ(s.extract_short(), 2);
  s.insert_and_keep(nullptr, 4);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_size(), 0u);
  EXPECT_EQ(s.get_position(), 0u);
  EXPECT_EQ(s.extract_uchar(), 0);
}

TEST(BufferSerialData, WithoutBufferIsEmpty) {
  buffer_serial_data_c s(nullptr, 8);
  EXPECT_EQ(s.get_size(), 0u);
  EXPECT_FALSE(s.is_bad());
  s.append_uchar(1);
  EXPECT_TRUE(s.is_bad());
  EXPECT_EQ(s.get_data(), nullptr);
}

}  // namespace

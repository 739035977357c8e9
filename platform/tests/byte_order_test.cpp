#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct case_s {
  uint64_t value;
  int width;            // bytes
  const char* big;      // the bytes as the wire holds them
  const char* little;   // as a Windows structure holds them
};

const case_s cases[] = {
    {0x1234, 2, "\x12\x34", "\x34\x12"},
    {0x89ABCDEFu, 4, "\x89\xAB\xCD\xEF", "\xEF\xCD\xAB\x89"},
    {0x0102030405060708ull, 8, "\x01\x02\x03\x04\x05\x06\x07\x08", "\x08\x07\x06\x05\x04\x03\x02\x01"},
    // High bits survive: no sign extension on the way back.
    {0xFFFF, 2, "\xFF\xFF", "\xFF\xFF"},
    {0xFFFFFFFFu, 4, "\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF\xFF"},
    {~0ull, 8, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
    {0x80, 2, "\x00\x80", "\x80\x00"},
    {0x80000000u, 4, "\x80\x00\x00\x00", "\x00\x00\x00\x80"},
};

void put(bool big, unsigned char* p, uint64_t v, int width) {
  switch (width) {
    case 2: big ? be_n::put16(p, uint16_t(v)) : le_n::put16(p, uint16_t(v)); break;
    case 4: big ? be_n::put32(p, uint32_t(v)) : le_n::put32(p, uint32_t(v)); break;
    default: big ? be_n::put64(p, v) : le_n::put64(p, v); break;
  }
}

template <class Bytes>
void append(bool big, Bytes& out, uint64_t v, int width) {
  switch (width) {
    case 2: big ? be_n::append16(out, uint16_t(v)) : le_n::append16(out, uint16_t(v)); break;
    case 4: big ? be_n::append32(out, uint32_t(v)) : le_n::append32(out, uint32_t(v)); break;
    default: big ? be_n::append64(out, v) : le_n::append64(out, v); break;
  }
}

uint64_t get(bool big, const unsigned char* p, int width) {
  switch (width) {
    case 2: return big ? be_n::get16(p) : le_n::get16(p);
    case 4: return big ? be_n::get32(p) : le_n::get32(p);
    default: return big ? be_n::get64(p) : le_n::get64(p);
  }
}

}  // namespace

// Every number at every offset of a buffer: the helpers never assume alignment
// and touch only their own bytes.
TEST(ByteOrder, RoundTripsAtAnyOffsetInBothOrders) {
  for (const auto& c : cases) {
    for (bool big : {true, false}) {
      const char* expected = big ? c.big : c.little;
      for (int offset = 0; offset < 8; ++offset) {
        unsigned char buffer[24];
        memset(buffer, 0x5A, sizeof buffer);
        put(big, buffer + offset, c.value, c.width);
        EXPECT_EQ(0, memcmp(buffer + offset, expected, c.width)) << c.value << " " << big << " " << offset;
        EXPECT_EQ(get(big, buffer + offset, c.width), c.value) << c.value << " " << big << " " << offset;
        for (int i = 0; i < int(sizeof buffer); ++i)
          if (i < offset || i >= offset + c.width) {
            EXPECT_EQ(buffer[i], 0x5A) << i;
          }
      }
    }
  }
}

// Appending to a string or a byte vector writes the same bytes after what
// the container already holds.
TEST(ByteOrder, AppendsToByteContainersInBothOrders) {
  for (const auto& c : cases) {
    for (bool big : {true, false}) {
      const std::string expected = std::string("ab") + std::string(big ? c.big : c.little, c.width);
      std::string text = "ab";
      append(big, text, c.value, c.width);
      EXPECT_EQ(text, expected) << c.value << " " << big;
      std::vector<uint8_t> bytes{'a', 'b'};
      append(big, bytes, c.value, c.width);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << c.value << " " << big;
    }
  }
}

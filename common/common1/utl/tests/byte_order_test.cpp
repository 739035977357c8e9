/*
 * Checks that the be_n put calls store a number with its highest byte first and that the get calls
 * read it back, and that mono_clock_n::now_ms does not return less than the call before it.
 */
#include "utl/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

#include "utl/mono_clock.h"

TEST(ByteOrder, MostSignificantByteFirst) {
  unsigned char b[8];
  be_n::put16(b, 0x1234);
  EXPECT_EQ(0, memcmp(b, "\x12\x34", 2));
  EXPECT_EQ(be_n::get16(b), 0x1234);
  be_n::put32(b, 0x89ABCDEFu);
  EXPECT_EQ(0, memcmp(b, "\x89\xAB\xCD\xEF", 4));
  EXPECT_EQ(be_n::get32(b), 0x89ABCDEFu);
  be_n::put64(b, 0x0102030405060708ull);
  EXPECT_EQ(0, memcmp(b, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(be_n::get64(b), 0x0102030405060708ull);
  // High bits survive: no sign extension on the way back.
  be_n::put64(b, ~0ull);
  EXPECT_EQ(be_n::get64(b), ~0ull);
  // The narrower reads reuse the 0xFF bytes put64 left in b.
  EXPECT_EQ(be_n::get32(b), 0xFFFFFFFFu);
  EXPECT_EQ(be_n::get16(b), 0xFFFF);
}

TEST(MonoClock, NeverGoesBack) {
  int64_t last = mono_clock_n::now_ms();
  for (int i = 0; i < 1000; ++i) {
    int64_t now = mono_clock_n::now_ms();
    ASSERT_GE(now, last);
    last = now;
  }
}

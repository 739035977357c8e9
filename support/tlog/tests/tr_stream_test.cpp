/*
 * Compares the stream's text and buffer capacity exactly, so a change in growth steps, number
 * formats or line-end handling shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "tr_stream.h"

TEST(TrStream, ReserveGrowth) {
  // Requests of 1, 2 and 3 all end at the same small buffer: four characters and the terminator.
  for (size_t n : {1u, 2u, 3u}) {
    tr_stream_c s;
    s.reserve(n);
    EXPECT_EQ(s.capacity(), 5u) << n;
  }
  tr_stream_c s;
  s.reserve(8);
  EXPECT_EQ(s.capacity(), 9u);
  s << "abcdefgh";
  s.reserve(10);  // does not fit: step 16
  EXPECT_EQ(s.capacity(), 8u + 16u + 1u);
  // The text of 8, the 10 asked for and the terminator need 19 bytes, and 25 are there, so nothing
  // grows.
  s.reserve(10);  // fits now
  EXPECT_EQ(s.capacity(), 25u);
  s.reserve(100);  // step 120
  EXPECT_EQ(s.capacity(), 8u + 120u + 1u);
  s.reserve(1000);  // step n
  EXPECT_EQ(s.capacity(), 8u + 1000u + 1u);
  EXPECT_STREQ(s.c_str(), "abcdefgh");
}

TEST(TrStream, AppendForms) {
  tr_stream_c s;
  EXPECT_STREQ(s.c_str(), "");
  s << "x" << -5 << static_cast<short>(7) << 9L << 3u << static_cast<unsigned short>(4) << 6UL
    << -123456789012345LL << 18446744073709551615ULL << true << false << 'c';
  EXPECT_STREQ(s.c_str(), "x-579346-12345678901234518446744073709551615TrueFalsec");
  // Character 1 is not stored: appending it empties the whole stream.
  s << static_cast<char>(1);
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(s.length(), 0u);
}

TEST(TrStream, Doubles) {
  // Rounding turns 0.12345 into 0.1235, and 3.0 loses its decimals. -2147483647.0 takes the
  // exponent form although it would fit a 32-bit int.
  struct {
    double v;
    const char* text;
  } cases[] = {{2.5, "2.5"},     {3.0, "3"},     {0.12345, "0.1235"},
               {-1.25, "-1.25"}, {100.0, "100"}, {3000000000.0, "3.000000000e+09"},
               {-2147483647.0, "-2.147483647e+09"}};
  for (auto& c : cases) {
    tr_stream_c s;
    s << c.v;
    EXPECT_STREQ(s.c_str(), c.text) << c.v;
  }
}

TEST(TrStream, LineEndNormaliser) {
  // Just a "\n" without a "\r" before it gains one, so "\r\r\n" comes through unchanged.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"a\nb\r\n", "a\r\nb\r\n"}, {"\n", "\r\n"}, {"\r\n\r\n", "\r\n\r\n"},
               {"x", "x"},                 {"\n\n", "\r\n\r\n"}, {"\r\r\n", "\r\r\n"}};
  for (auto& c : cases) {
    tr_stream_c s;
    s << c.in;
    s.normalise_line_ends();
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
    EXPECT_EQ(s.length(), std::string(c.out).size());
  }
}

TEST(TrStream, LongPrintf) {
  tr_stream_c s;
  std::string big(1000, 'q');
  s.printf("<%s>", big.c_str());
  EXPECT_EQ(std::string(s.c_str()), "<" + big + ">");
  s.truncate(1);
  EXPECT_STREQ(s.c_str(), "<");
}

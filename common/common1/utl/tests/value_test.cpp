#include "utl/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Value, DefaultHasNoValue) {
  value_c v;
  EXPECT_EQ(v.get_kind(), value_c::KIND_NONE);
  EXPECT_TRUE(v.is_error());
  EXPECT_EQ(v.as_int(), 0);
  EXPECT_TRUE(v.is_error());
  EXPECT_STREQ(v.as_text(), "");
  EXPECT_EQ(v.text_length(), 0u);
  EXPECT_FALSE(v.as_bool());
  EXPECT_TRUE(v.is_error());
}

TEST(Value, TextWithUnitSuffixConvertsButKeepsItsText) {
  value_c v("4K");
  EXPECT_EQ(v.get_kind(), value_c::KIND_TEXT);
  EXPECT_FALSE(v.is_error());
  EXPECT_EQ(v.as_int(), 4096);
  EXPECT_FALSE(v.is_error());
  EXPECT_EQ(v.get_kind(), value_c::KIND_INT);
  EXPECT_STREQ(v.get_text(), "4K");
  EXPECT_EQ(v.text_length(), 4u);  // of the decimal form
}

// Every conversion of one value: the result, or the error flag.
struct conversion_case {
  const char* name;
  value_c value;
  std::string expected;  // one letter per conversion: 1 fits, 0 fails
  // bool, char, uchar, short, ushort, int, uint, long, ulong, int64, uint64
};

std::string conversions_that_fit(value_c v) {
  std::string fits;
  const auto probe = [&](auto convert) {
    value_c copy(v);
    convert(copy);
    fits += copy.is_error() ? '0' : '1';
  };
  probe([](value_c& x) { x.as_bool(); });
  probe([](value_c& x) { x.as_char(); });
  probe([](value_c& x) { x.as_uchar(); });
  probe([](value_c& x) { x.as_short(); });
  probe([](value_c& x) { x.as_ushort(); });
  probe([](value_c& x) { x.as_int(); });
  probe([](value_c& x) { x.as_uint(); });
  probe([](value_c& x) { x.as_long(); });
  probe([](value_c& x) { x.as_ulong(); });
  probe([](value_c& x) { x.as_int64(); });
  probe([](value_c& x) { x.as_uint64(); });
  return fits;
}

TEST(Value, RangeChecksOfEveryWidth) {
  //                                          b c u s u i u l u i u
  const std::vector<conversion_case> cases = {
      {"0", value_c(0), "11111111111"},
      {"1", value_c(1), "11111111111"},
      {"-1", value_c(-1), "01010101010"},
      {"127", value_c(127), "01111111111"},
      {"128", value_c(128), "00111111111"},
      {"-128", value_c(-128), "01010101010"},
      {"-129", value_c(-129), "00010101010"},
      {"200", value_c(200), "00111111111"},
      {"255", value_c(255), "00111111111"},
      {"256", value_c(256), "00011111111"},
      {"300", value_c(300), "00011111111"},
      {"32767", value_c(32767), "00011111111"},
      {"32768", value_c(32768), "00001111111"},
      {"-32768", value_c(-32768), "00010101010"},
      {"-32769", value_c(-32769), "00000101010"},
      {"65535", value_c(65535), "00001111111"},
      {"65536", value_c(65536), "00000111111"},
      {"2147483647", value_c(2147483647), "00000111111"},
      {"2147483648", value_c(2147483648LL), "00000010111"},
      {"-2147483648", value_c(INT32_MIN), "00000101010"},
      {"-2147483649", value_c(-2147483649LL), "00000000010"},
      {"4294967295", value_c(4294967295u), "00000010111"},
      {"4294967296", value_c(4294967296ULL), "00000000011"},
      {"INT64_MAX", value_c(static_cast<uint64_t>(INT64_MAX)), "00000000011"},
      {"UINT64_MAX", value_c(UINT64_MAX), "00000000001"},
      {"INT64_MIN", value_c(INT64_MIN), "00000000010"},
      {"true", value_c(true), "11111111111"},
      {"false", value_c(false), "11111111111"},
      {"text 300", value_c("300"), "00011111111"},
      {"text -1", value_c("-1"), "01010101010"},
      {"text 2^64-1", value_c("18446744073709551615"), "00000000001"},
      {"text 1,024", value_c("1,024"), "00011111111"},
      {"text abc", value_c("abc"), "00000000000"},
      {"text True", value_c("True"), "10000000000"},
      {"text 1", value_c("1"), "11111111111"},
      {"empty text", value_c(""), "00000000000"},
      {"null text", value_c(static_cast<const char*>(nullptr)), "00000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversions_that_fit(c.value), c.expected);
  }
}

TEST(Value, ConvertedResults) {
  EXPECT_EQ(value_c(200).as_uchar(), 200);
  value_c v(300);
  EXPECT_EQ(v.as_uchar(), 0);
  EXPECT_TRUE(v.is_error());
  // The flag stays until the next assignment or successful parse.
  EXPECT_EQ(v.as_int(), 300);
  EXPECT_TRUE(v.is_error());
  v = 7;
  EXPECT_FALSE(v.is_error());

  EXPECT_EQ(value_c(-128).as_char(), -128);
  EXPECT_EQ(value_c(-32768).as_short(), -32768);
  EXPECT_EQ(value_c(65535).as_ushort(), 65535);
  EXPECT_EQ(value_c(4294967295u).as_uint(), 4294967295u);
  EXPECT_EQ(value_c(INT32_MIN).as_long(), INT32_MIN);
  EXPECT_EQ(value_c(4294967295u).as_ulong(), 4294967295u);
  EXPECT_EQ(value_c(INT64_MIN).as_int64(), INT64_MIN);
  EXPECT_EQ(value_c(true).as_int(), 1);
  EXPECT_EQ(value_c("1.5K").as_int(), 1536);
  EXPECT_EQ(value_c("10M").as_int64(), 10485760);
}

TEST(Value, TextBeyondTheSignedRangeBecomesUnsigned) {
  value_c v("18446744073709551615");
  EXPECT_EQ(v.as_uint64(), UINT64_MAX);
  EXPECT_EQ(v.get_kind(), value_c::KIND_UINT);
  EXPECT_EQ(v.as_int64(), 0);
  EXPECT_TRUE(v.is_error());
  EXPECT_STREQ(v.as_text(), "18446744073709551615");

  value_c minus("-1");
  EXPECT_EQ(minus.as_uint64(), 0u);
  EXPECT_TRUE(minus.is_error());
  EXPECT_EQ(minus.as_int64(), -1);
  EXPECT_TRUE(minus.is_error());  // a range check never clears the flag
  EXPECT_EQ(minus.get_kind(), value_c::KIND_INT);
}

TEST(Value, BoolFromText) {
  struct c {
    const char* text;
    bool result, error;
    int kind;
  };
  constexpr int B = value_c::KIND_BOOL, T = value_c::KIND_TEXT, I = value_c::KIND_INT;
  const std::vector<c> cases = {
      {"TRUE", true, false, B},   {"true", true, false, B}, {"False", false, false, B},
      {"fALSE", false, false, B}, {"1", true, false, I},    {"0", false, false, I},
      {"2", false, true, I},      {"-1", false, true, I},   {"yes", false, true, T},
      {"", false, true, T},       {"True ", false, true, T}, {"1.5", false, true, T},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    value_c v(k.text);
    EXPECT_EQ(v.as_bool(), k.result);
    EXPECT_EQ(v.is_error(), k.error);
    EXPECT_EQ(v.get_kind(), k.kind);
  }
  // An attribute read from a document carries its number as text.
  labeled_value_c attr("Undo", "1");
  EXPECT_TRUE(attr.as_bool());
  value_c v("TRUE");
  ASSERT_TRUE(v.as_bool());
  EXPECT_STREQ(v.as_text(), "True");
  EXPECT_EQ(v.text_length(), 4u);
}

TEST(Value, BoolFromNumbers) {
  EXPECT_TRUE(value_c(1).as_bool());
  value_c zero(0);
  EXPECT_FALSE(zero.as_bool());
  EXPECT_FALSE(zero.is_error());
  value_c two(2);
  EXPECT_FALSE(two.as_bool());
  EXPECT_TRUE(two.is_error());
  value_c big(UINT64_MAX);
  EXPECT_FALSE(big.as_bool());
  EXPECT_TRUE(big.is_error());
  value_c f(false);
  EXPECT_FALSE(f.as_bool());
  EXPECT_FALSE(f.is_error());
}

TEST(Value, TextFormsAfterAssignment) {
  struct c {
    const char* name;
    value_c v;
    const char* text;
    value_c::kind_t kind;
  };
  const std::vector<c> cases = {
      {"bool true", value_c(true), "True", value_c::KIND_BOOL},
      {"bool false", value_c(false), "False", value_c::KIND_BOOL},
      {"char", value_c('\xff'), "-1", value_c::KIND_INT},
      {"uchar", value_c(static_cast<unsigned char>(255)), "255", value_c::KIND_INT},
      {"short", value_c(static_cast<short>(-5)), "-5", value_c::KIND_INT},
      {"int64 min", value_c(INT64_MIN), "-9223372036854775808", value_c::KIND_INT},
      {"uint64 max", value_c(UINT64_MAX), "18446744073709551615", value_c::KIND_UINT},
      {"signed max as unsigned", value_c(static_cast<uint64_t>(INT64_MAX)),
       "9223372036854775807", value_c::KIND_INT},
      {"text", value_c("abc"), "abc", value_c::KIND_TEXT},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    value_c v(k.v);
    EXPECT_EQ(v.get_kind(), k.kind);
    EXPECT_FALSE(v.is_error());
    EXPECT_STREQ(v.get_text(), k.text);
    EXPECT_EQ(v.text_length(), std::string(k.text).size());
    EXPECT_STREQ(v.as_text(), k.text);
  }
}

TEST(Value, AssignmentsReplaceEverything) {
  value_c v("a rather long text to grow the buffer");
  v = 42;
  EXPECT_EQ(v.get_kind(), value_c::KIND_INT);
  EXPECT_STREQ(v.get_text(), "42");
  v = true;
  EXPECT_STREQ(v.get_text(), "True");
  EXPECT_EQ(v.as_int(), 1);
  v = static_cast<const char*>(nullptr);
  EXPECT_EQ(v.get_kind(), value_c::KIND_TEXT);
  EXPECT_FALSE(v.is_error());
  EXPECT_STREQ(v.as_text(), "");
  v = UINT64_MAX;
  EXPECT_EQ(v.get_kind(), value_c::KIND_UINT);
  v = static_cast<short>(-3);
  EXPECT_EQ(v.as_short(), -3);
  v = 5u;
  EXPECT_EQ(v.get_kind(), value_c::KIND_INT);
  v.clear();
  EXPECT_EQ(v.get_kind(), value_c::KIND_NONE);
  EXPECT_TRUE(v.is_error());
  EXPECT_STREQ(v.get_text(), "");
}

TEST(Value, RawTextStoreKeepsKindUntilTheNextParse) {
  value_c v("x");
  EXPECT_EQ(v.as_int(), 0);
  EXPECT_TRUE(v.is_error());
  v.set_text("5");
  EXPECT_TRUE(v.is_error());
  EXPECT_EQ(v.get_kind(), value_c::KIND_TEXT);
  EXPECT_EQ(v.as_int(), 5);  // the successful parse clears the flag
  EXPECT_FALSE(v.is_error());
}

TEST(Value, SetTextMayReuseItsOwnText) {
  value_c v("abcdef");
  v.set_text(v.get_text() + 2);
  EXPECT_STREQ(v.get_text(), "cdef");
}

TEST(Value, Equality) {
  value_c u;
  u.set_uint64(5);
  EXPECT_EQ(u.get_kind(), value_c::KIND_INT);
  EXPECT_TRUE(u == value_c(5));
  EXPECT_TRUE(u == value_c("5"));
  EXPECT_TRUE(value_c(true) == value_c("True"));
  EXPECT_FALSE(value_c(true) == value_c("true"));
  EXPECT_TRUE(value_c() == value_c());
  EXPECT_FALSE(value_c() == value_c(""));
  EXPECT_FALSE(value_c("") == value_c());
  EXPECT_TRUE(value_c("") == value_c(static_cast<const char*>(nullptr)));
  // "4K" compared as a number after conversion reads 4096.
  value_c k("4K");
  EXPECT_FALSE(k == value_c(4096));
  k.as_int();
  EXPECT_TRUE(k == value_c(4096));
  EXPECT_STREQ(k.get_text(), "4K");
}

TEST(Value, TextQueries) {
  value_c v(12345);
  EXPECT_TRUE(v.text_equals("12345"));
  EXPECT_FALSE(v.text_equals("12"));
  EXPECT_TRUE(v.text_contains("234"));
  EXPECT_TRUE(v.text_contains(nullptr));
  EXPECT_FALSE(v.text_contains("9"));
  value_c none;
  EXPECT_TRUE(none.text_equals(nullptr));
  EXPECT_EQ(value_c(false).text_length(), 5u);
  EXPECT_EQ(value_c(-10).text_length(), 3u);
}

TEST(LabeledValue, LabelAndValue) {
  labeled_value_c a("size", "4K");
  EXPECT_TRUE(a.has_label("size"));
  EXPECT_FALSE(a.has_label("Size"));
  EXPECT_EQ(a.as_int(), 4096);

  labeled_value_c unnamed(nullptr, 1);
  EXPECT_STREQ(unnamed.get_label(), "");
  EXPECT_TRUE(unnamed.has_label(nullptr));
  EXPECT_TRUE(unnamed.has_label(""));

  unnamed.set_label("n");
  EXPECT_TRUE(unnamed.has_label("n"));
  unnamed.set_label(nullptr);
  EXPECT_TRUE(unnamed.has_label(""));

  EXPECT_EQ(labeled_value_c("b", true).as_text(), std::string("True"));
  EXPECT_EQ(labeled_value_c("u", UINT64_MAX).get_kind(), value_c::KIND_UINT);
  EXPECT_EQ(labeled_value_c("c", 'x').as_char(), 'x');
}

TEST(LabeledValue, CopyAndEquality) {
  labeled_value_c a("count", 5);
  labeled_value_c b(a);
  EXPECT_TRUE(b == a);
  EXPECT_TRUE(a == a);
  EXPECT_TRUE(a == labeled_value_c("count", "5"));
  EXPECT_FALSE(a == labeled_value_c("Count", 5));
  EXPECT_FALSE(a == labeled_value_c("count", 6));

  labeled_value_c c("other", "x");
  c = a;
  EXPECT_TRUE(c.has_label("count"));
  EXPECT_EQ(c.as_int(), 5);
  c = c;
  EXPECT_TRUE(c == a);

  // Through the base: the value part only.
  value_c& as_value = c;
  EXPECT_TRUE(as_value == value_c(5));
}

}  // namespace

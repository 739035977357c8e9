/*
 * Checks conversion between UTF-8, UTF-16 and ASCII, and the character and byte counts that go
 * with it. The sized functions take the room available through the size argument and return the
 * units needed, terminator included; a null buffer only asks for that size, and a short one fails
 * and stays untouched. The table cases go through two helpers that ask for the size first and then
 * convert. Invalid input is replaced and not refused, with U+FFFD in Unicode results and '?' in
 * ASCII ones. The last test covers an object that owns the results it returns.
 */
#include "utl/multi_lang.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace ml = multi_lang_str_n;

namespace {

// Asks for the size, then converts into a buffer of exactly that many units. The count includes
// the terminator, and the returned string stops at the first zero.
std::u16string to_u16(const std::string& s) {
  int units = 0;
  EXPECT_TRUE(ml::utf8_to_unicode(s.c_str(), nullptr, &units));
  std::vector<char16_t> buf(static_cast<size_t>(units));
  EXPECT_TRUE(ml::utf8_to_unicode(s.c_str(), buf.data(), &units));
  EXPECT_EQ(size_t(units), buf.size());
  return std::u16string(buf.data());
}

// The same two steps in the other direction, with the size in bytes.
std::string to_u8(const std::u16string& s) {
  int bytes = 0;
  EXPECT_TRUE(ml::unicode_to_utf8(s.c_str(), nullptr, &bytes));
  std::vector<char> buf(static_cast<size_t>(bytes));
  EXPECT_TRUE(ml::unicode_to_utf8(s.c_str(), buf.data(), &bytes));
  EXPECT_EQ(size_t(bytes), buf.size());
  return std::string(buf.data());
}

struct utf8_case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
  bool round_trips;  // false where invalid input was replaced
};

// GoogleTest finds this function through the argument's namespace and prints the case name, not
// the raw bytes of the struct.
void PrintTo(const utf8_case& c, std::ostream* os) { *os << c.name; }

// A sequence that starts well and is cut short gives one U+FFFD, so "\xE2\x82" gives one. Where
// the second byte is already impossible, the bytes are replaced singly: 0x80 cannot follow 0xE0,
// so "\xE0\x80\xAF" gives three. For the pair, U+1F600 less 0x10000 is 0xF600; its upper ten bits,
// 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
const utf8_case utf8_cases[] = {
    {"empty", "", u"", true},
    {"ascii", "abc", u"abc", true},
    {"two_byte", "\xC3\xA9", u"\u00E9", true},
    {"three_byte", "\xE2\x82\xAC", u"\u20AC", true},
    {"last_bmp", "\xEF\xBF\xBF", u"\uFFFF", true},
    {"surrogate_pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
    {"highest_code_point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
    {"mixed", "a\xC3\xA9\xF0\x9F\x98\x80z", u"a\u00E9\xD83D\xDE00z", true},
    {"lone_continuation", "\x80", u"\uFFFD", false},
    {"overlong_nul", "\xC0\x80", u"\uFFFD\uFFFD", false},
    {"overlong_three", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
    {"encoded_surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
    {"truncated_at_end", "a\xE2\x82", u"a\uFFFD", false},
    {"truncated_before_ascii", "\xE2\x82" "A", u"\uFFFDA", false},
    {"above_unicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
    {"bad_lead_f5", "\xF5x", u"\uFFFDx", false},
    {"bad_byte_ff", "\xFF", u"\uFFFD", false},
};

class utf8_to_utf16_test : public testing::TestWithParam<utf8_case> {};

TEST_P(utf8_to_utf16_test, converts_and_round_trips) {
  const utf8_case& c = GetParam();
  EXPECT_EQ(to_u16(c.utf8), c.utf16);
  // Replaced input cannot come back, since U+FFFD is written as its own three bytes.
  if (c.round_trips) {
    EXPECT_EQ(to_u8(c.utf16), c.utf8);
  }
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, utf8_to_utf16_test, testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct utf16_case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

void PrintTo(const utf16_case& c, std::ostream* os) { *os << c.name; }

// "\xEF\xBF\xBD" is U+FFFD in UTF-8, one for each lone surrogate. Literals are split before "b"
// and "A" because a hex escape would take these letters as further digits.
const utf16_case utf16_cases[] = {
    {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
    {"lone_high_at_end", u"a\xD83D", "a\xEF\xBF\xBD"},
    {"lone_low", u"\xDE00" "b", "\xEF\xBF\xBD" "b"},
    {"high_then_ascii", u"\xD83D" "A", "\xEF\xBF\xBD" "A"},
    {"reversed_pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

class utf16_to_utf8_test : public testing::TestWithParam<utf16_case> {};

TEST_P(utf16_to_utf8_test, replaces_lone_surrogates) {
  const utf16_case& c = GetParam();
  EXPECT_EQ(to_u8(c.utf16), c.utf8);
  // The helper counts the terminator: "lone_low" needs 3 + 1 bytes and reports 5.
  EXPECT_EQ(ml::utf8lenhelper(c.utf16.c_str()), int(c.utf8.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(cases, utf16_to_utf8_test, testing::ValuesIn(utf16_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(multi_lang_test, counts_characters_and_bytes) {
  EXPECT_EQ(ml::num_of_characters("a\xC3\xA9" "b"), 3u);
  // A surrogate pair counts as one character, so four units give 3.
  EXPECT_EQ(ml::num_of_characters(u"a\xD83D\xDE00" "b"), 3u);
  EXPECT_EQ(ml::num_of_characters(static_cast<const char*>(nullptr)), 0u);
  EXPECT_EQ(ml::num_of_characters(static_cast<const char16_t*>(nullptr)), 0u);
  EXPECT_EQ(ml::num_of_bytes("ab\xC3\xA9"), 4u);
  // Two units of two bytes each; the terminator is not counted.
  EXPECT_EQ(ml::num_of_bytes(u"ab"), 4u);
  EXPECT_EQ(ml::num_of_bytes(static_cast<const char16_t*>(nullptr)), 0u);
  EXPECT_TRUE(ml::is_ascii("plain"));
  EXPECT_FALSE(ml::is_ascii("caf\xC3\xA9"));
  EXPECT_STREQ(ml::narrow_charset_name(), "UTF-8");
  EXPECT_EQ(ml::utf8lenhelper(nullptr), 0);
}

TEST(multi_lang_test, surrogate_at_end_does_not_take_the_terminator) {
  // Exactly sized heap blocks: a read past the terminator trips the sanitizer.
  std::vector<char16_t> text{u'a', char16_t(0xD83D), 0};
  EXPECT_EQ(ml::num_of_characters(text.data()), 2u);
  char out[8];
  int size = sizeof out;
  ASSERT_TRUE(ml::unicode_to_ansi_(text.data(), out, &size));
  EXPECT_STREQ(out, "a?");
  // 'a', '?' and the terminator.
  EXPECT_EQ(size, 3);
}

TEST(multi_lang_test, reduces_to_ascii) {
  char out[16];
  int size = sizeof out;
  ASSERT_TRUE(ml::utf8_to_ansi("a\xC3\xA9" "b", out, &size));
  // The two bytes of one character become a single '?', as does the surrogate pair below.
  EXPECT_STREQ(out, "a?b");
  EXPECT_EQ(size, 4);
  size = sizeof out;
  ASSERT_TRUE(ml::unicode_to_ansi_(u"a\xD83D\xDE00" "b", out, &size));
  EXPECT_STREQ(out, "a?b");
  EXPECT_EQ(size, 4);

  // A size query, and a short buffer that stays untouched.
  size = 0;
  EXPECT_TRUE(ml::utf8_to_ansi("abc", nullptr, &size));
  EXPECT_EQ(size, 4);
  memset(out, 'x', sizeof out);
  // "abc" needs 4 with its terminator, so 3 is one too few.
  size = 3;
  EXPECT_FALSE(ml::utf8_to_ansi("abc", out, &size));
  EXPECT_EQ(out[0], 'x');
  size = 3;
  EXPECT_FALSE(ml::unicode_to_ansi_(u"abc", out, &size));
  EXPECT_EQ(out[0], 'x');

  size = 5;
  EXPECT_TRUE(ml::utf8_to_ansi(nullptr, out, &size));
  EXPECT_STREQ(out, "");
  // The size is 0 for a null text, although a terminator was written.
  EXPECT_EQ(size, 0);
}

TEST(multi_lang_test, reports_needed_size_and_leaves_short_buffer) {
  int size = 0;
  EXPECT_TRUE(ml::unicode_to_utf8(u"\u00E9", nullptr, &size));
  // Two bytes for the character and one for the terminator.
  EXPECT_EQ(size, 3);

  char out[2] = {'x', 'x'};
  size = 2;
  EXPECT_FALSE(ml::unicode_to_utf8(u"\u00E9", out, &size));
  EXPECT_EQ(size, 3);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(out[1], 'x');

  char16_t wout[2] = {u'x', u'x'};
  size = 2;
  EXPECT_FALSE(ml::utf8_to_unicode("\xF0\x9F\x98\x80", wout, &size));
  // A failed call still reports the need: two surrogates and the terminator.
  EXPECT_EQ(size, 3);
  EXPECT_EQ(wout[0], u'x');

  // Exactly enough room.
  char16_t exact[3];
  size = 3;
  EXPECT_TRUE(ml::utf8_to_unicode("\xF0\x9F\x98\x80", exact, &size));
  EXPECT_EQ(exact[0], 0xD83D);
  EXPECT_EQ(exact[1], 0xDE00);
  EXPECT_EQ(exact[2], 0);

  // A null text is the empty text; a missing size means no room.
  size = 4;
  EXPECT_TRUE(ml::unicode_to_utf8(nullptr, out, &size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(out[0], 0);
  out[0] = 'x';
  EXPECT_FALSE(ml::unicode_to_utf8(u"a", out, nullptr));
  EXPECT_EQ(out[0], 'x');

  // The untraced forms keep the same contract.
  size = 2;
  EXPECT_FALSE(ml::wide_to_utf8_sized(u"\u00E9", out, &size));
  EXPECT_EQ(size, 3);
  size = 1;
  EXPECT_FALSE(ml::utf8_to_wide_sized("ab", wout, &size));
  EXPECT_EQ(size, 3);
}

TEST(multi_lang_test, buffer_forms_zero_fill_and_fail_when_short) {
  char16_t w[6];
  // Filled with non-zero bytes so that the zeros found later must come from the function. w[5]
  // lies past the terminator at w[2], so the whole buffer was cleared.
  memset(w, 0xAB, sizeof w);
  ASSERT_EQ(ml::utf8_to_wide_buffer("ab", w, 6), w);
  EXPECT_EQ(std::u16string(w), u"ab");
  EXPECT_EQ(w[5], 0);
  // Six characters and a terminator need 7 units, one more than there are.
  EXPECT_EQ(ml::utf8_to_wide_buffer("abcdef", w, 6), nullptr);
  EXPECT_EQ(w[0], 0);  // zero-filled, nothing converted

  char n[4];
  ASSERT_EQ(ml::unicode_to_utf8_buffer(u"\u00E9", n, 4), n);
  EXPECT_STREQ(n, "\xC3\xA9");
  // Two characters of three bytes and a terminator need 7 bytes.
  EXPECT_EQ(ml::unicode_to_utf8_buffer(u"\u20AC\u20AC", n, 4), nullptr);
}

TEST(basis_multi_lang_test, holds_one_result_per_direction) {
  basis_multi_lang_c ml_holder;
  // The returned pointer belongs to the holder: the caller does not free it, and the next
  // conversion in the same direction ends its life.
  char16_t* w = ml_holder.utf8_to_wide("caf\xC3\xA9");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::u16string(w), u"caf\u00E9");
  char* n = ml_holder.wide_to_utf8(u"\xD83D\xDE00");
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n, "\xF0\x9F\x98\x80");

  // The second result replaces (and frees) the first.
  char* n2 = ml_holder.wide_to_utf8(u"x");
  ASSERT_NE(n2, nullptr);
  EXPECT_STREQ(n2, "x");

  // Null text: no wide result any more; the narrow one is kept.
  EXPECT_EQ(ml_holder.utf8_to_wide(nullptr), nullptr);
  EXPECT_EQ(ml_holder.wide_to_utf8(nullptr), nullptr);
  EXPECT_STREQ(n2, "x");

  // An empty text is not the same as a null one: it gives a real, empty string.
  EXPECT_EQ(std::u16string(ml_holder.utf8_to_wide("")), u"");
  EXPECT_STREQ(ml_holder.wide_to_utf8(u""), "");
}

}  // namespace

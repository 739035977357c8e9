/*
 * Exercises utl_stream_c, a growable text buffer with an explicit length, from growth and
 * formatting to comparison, searching and editing. Most of the larger tests walk a table, start
 * each case from a fresh stream and compare the resulting text, often with its length and
 * terminator. The formatting cases run through a parameterized test that appends a value and
 * strips it again, so both operations must produce the same text. Appending char(1) empties a
 * stream, and several tests use that to reuse one stream between steps.
 */
#include "utl/stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

#include "platform/last_error.h"

namespace {

// Takes length() bytes instead of stopping at the first NUL, so NUL bytes inside the stream take
// part in a comparison.
std::string stream_text_of(const utl_stream_c& s) { return std::string(s.c_str(), s.length()); }

// --- growth -------------------------------------------------------------------

TEST(stream_test, growth_follows_the_capacity_rule) {
  struct growth_case {
    const char* name;
    size_t first;   // bytes appended first
    size_t second;  // bytes appended after that
    size_t capacity;
  };
  const growth_case cases[] = {
      {"new_stream", 0, 0, 31},
      {"thirty_bytes_fit", 30, 0, 31},
      {"thirty_one_at_once", 31, 0, 32},
      {"byte_after_thirty", 30, 1, 60},
      {"doubling_below_1k", 100, 1, 200},
      {"need_beats_doubling", 40, 200, 241},
      {"half_again_above_1k", 2000, 1, 3000},
      {"need_beats_half_again", 2000, 1100, 3101},
      {"half_again_when_large", 1 << 20, 1, 3 << 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utl_stream_c s;
    // The temporary string lives until the end of the statement, so the pointer stays valid while
    // the stream reads it.
    s << std::string(c.first, 'a').c_str();
    s << std::string(c.second, 'b').c_str();
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.length(), c.first + c.second);
    EXPECT_EQ(s.c_str()[s.length()], '\0');
  }
  EXPECT_EQ(utl_stream_c(100).capacity(), 101u);

  // A request that cannot be met leaves the stream as it was.
  utl_stream_c s;
  s << "keep";
  // With length 4 the needed size, 4 + SIZE_MAX + 1, wraps around to 4 in size_t and would seem to
  // fit the 31 bytes. The false result means that such a wrap does not pass as a fit.
  EXPECT_FALSE(s._add_memory(SIZE_MAX));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(s.capacity(), 31u);
  // A small request is raised to the minimum: 5 gives 31, while 100 above gave 100 plus one for
  // the terminator.
  EXPECT_EQ(utl_stream_c(size_t(5)).capacity(), 31u);
}

TEST(stream_test, byte_one_empties_and_keeps_the_block) {
  utl_stream_c s;
  s << std::string(200, 'x').c_str();
  const size_t capacity = s.capacity();
  // The byte 1 is a command and not text: it sets the length to 0 but keeps the allocated block,
  // so refilling needs no new memory. It also works in the middle of a chain of appends, as below.
  s << char(1);
  EXPECT_EQ(s.length(), 0u);
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(s.capacity(), capacity);
  s << char(1) << "new";
  EXPECT_EQ(s, "new");

  // NUL is an ordinary byte.
  s << char(0);
  EXPECT_EQ(s.length(), 4u);
  // The count 4 keeps the NUL in the expected string; without it std::string would stop after
  // "new".
  EXPECT_EQ(stream_text_of(s), std::string("new\0", 4));
}

TEST(stream_test, appending_own_text_survives_reallocation) {
  utl_stream_c s;
  s << "0123456789abcdefghij";
  // Source and target are the same block, so the old bytes must stay readable until they are
  // copied into the new one. Six doublings turn 20 bytes into 20 * 64 = 1280.
  for (int i = 0; i < 6; ++i) s << s;  // each append moves the block
  EXPECT_EQ(s.length(), 20u * 64);
  EXPECT_TRUE(s.starts_with("0123456789abcdefghij0123"));
  // The inserted text is the stream's own tail from offset 10, which is 1280 - 10 = 1270 bytes.
  // The insertion point 5 lies before it, so opening the gap would shift the source as well. The
  // result has 1280 + 1270 = 2550 bytes.
  s.insert_at(s.c_str() + 10, 5);
  EXPECT_EQ(s.length(), 20u * 64 * 2 - 10);
  EXPECT_TRUE(s.starts_with("01234abcdefghij012"));
}

// --- formatting -------------------------------------------------------------

struct value_case {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  // append and strip work on the same typed value, so each << overload is paired with its
  // strip_suffix counterpart.
  std::function<void(utl_stream_c&)> append;
  std::function<bool(utl_stream_c&)> strip;
  std::string text;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of value_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const value_case& c, std::ostream* os) { *os << c.name; }

// T is deduced from the argument and selects the overloads under test. The casts to short and
// unsigned short in the table are needed because those types have no literals of their own.
template <typename T>
value_case make_case(std::string name, T value, std::string text) {
  // The lambdas run long after this call, so they capture value by copy. For text that copies just
  // the pointer, which means the characters must outlive the tests, as string literals do.
  return {std::move(name), [value](utl_stream_c& s) { s << value; },
          [value](utl_stream_c& s) { return s.strip_suffix(value); }, std::move(text)};
}

// Doubles with a magnitude below 2147483647 are written with at most four decimals and no trailing
// zeros: 0.12345 becomes 0.1235, and -0.00001 rounds to zero but keeps its sign as -0. From that
// limit on, the form is nine decimals and an exponent of at least three digits. The UTF-16 case
// holds a surrogate pair, which must become one four-byte UTF-8 sequence and not two separate
// ones. The long_min case expects a 64-bit long.
const value_case value_cases[] = {
    make_case("u64_max", 18446744073709551615ULL, "18446744073709551615"),
    make_case("i64_min", LLONG_MIN, "-9223372036854775808"),
    make_case("bool_true", true, "True"),
    make_case("bool_false", false, "False"),
    make_case("ulong", 4294967295UL, "4294967295"),
    make_case("uint", 7u, "7"),
    make_case("uint_max", 4294967295u, "4294967295"),
    make_case("ushort", static_cast<unsigned short>(65535), "65535"),
    make_case("long", -12L, "-12"),
    make_case("long_min", LONG_MIN, "-9223372036854775808"),
    make_case("int", -2147483647 - 1, "-2147483648"),
    make_case("short", static_cast<short>(-32768), "-32768"),
    make_case("char", 'x', "x"),
    make_case("double_whole", 2.0, "2"),
    make_case("double_half", 2.5, "2.5"),
    make_case("double_rounded", 0.12345, "0.1235"),
    make_case("double_negative_half", -0.5, "-0.5"),
    make_case("double_negative_zero", -0.00001, "-0"),
    make_case("double_tiny", 0.00001, "0"),
    make_case("double_below_limit", 2147483646.5, "2147483646.5"),
    make_case("double_at_limit", 2147483647.0, "2.147483647e+009"),
    make_case("double_at_negative_limit", -2147483647.0, "-2.147483647e+009"),
    make_case("double_1e10", 1e10, "1.000000000e+010"),
    make_case("double_1e100", 1e100, "1.000000000e+100"),
    make_case("double_1e300", -1e300, "-1.000000000e+300"),
    make_case("utf16", static_cast<const char16_t*>(u"caf\u00E9\xD83D\xDE00"), "caf\xC3\xA9\xF0\x9F\x98\x80"),
    make_case("text", static_cast<const char*>("text"), "text"),
};

class stream_value_test : public testing::TestWithParam<value_case> {};

TEST_P(stream_value_test, appends_and_strips_the_same_text) {
  const value_case& c = GetParam();
  utl_stream_c s;
  // None of the table's texts is a suffix of "abc", which is why the second strip must fail. A new
  // case whose text is "c" would break the last two checks.
  s << "abc";
  c.append(s);
  EXPECT_EQ(stream_text_of(s), "abc" + c.text);
  EXPECT_TRUE(c.strip(s));
  EXPECT_EQ(s, "abc");
  EXPECT_FALSE(c.strip(s));  // tail differs now
  EXPECT_EQ(s, "abc");
}

INSTANTIATE_TEST_SUITE_P(values, stream_value_test, testing::ValuesIn(value_cases),
                         [](const auto& info) { return info.param.name; });

TEST(stream_test, writes_through_the_abstract_interface) {
  utl_stream_c s;
  // The same object seen through its base class: the calls in the chain resolve to the base's
  // operators, yet the text must arrive in s.
  zk_stream_c& out = s;
  out << "n=" << 5 << ' ' << true << ' ' << 1.5;
  EXPECT_EQ(s, "n=5 True 1.5");
  utl_stream_c other;
  other << "[" << s << "]";
  EXPECT_EQ(other, "[n=5 True 1.5]");
}

TEST(stream_test, null_and_empty_texts_append_nothing) {
  utl_stream_c s;
  // The casts choose the overload, since a bare nullptr fits const char* and const char16_t*
  // equally well.
  s << static_cast<const char*>(nullptr) << "" << static_cast<const char16_t*>(nullptr) << u"";
  EXPECT_EQ(s.length(), 0u);
  EXPECT_EQ(s.capacity(), 31u);
}

// --- construction -----------------------------------------------------------

TEST(stream_test, constructors) {
  // The count is an upper limit: copying ends at the terminator or after n bytes, whichever comes
  // first, so "ab" with 10 gives "ab".
  EXPECT_EQ(utl_stream_c("abcdef", 3), "abc");
  EXPECT_EQ(utl_stream_c("ab", 10), "ab");
  EXPECT_EQ(utl_stream_c(nullptr, 10), "");
  EXPECT_EQ(utl_stream_c("ab", size_t(0)), "");

  // Reads no further than n bytes: the source has no terminator.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(utl_stream_c(unterminated, 3), "xyz");

  utl_stream_c a;
  a << "one";
  utl_stream_c b(a);
  // Each stream must own its text: changing b may not show in a, neither after the copy
  // constructor nor after the assignment below.
  b << "two";
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "onetwo");
  a = b;
  b << char(1);
  EXPECT_EQ(a, "onetwo");
  // An assignment that released the target's text before copying would lose it here.
  a = a;
  EXPECT_EQ(a, "onetwo");

  std::unique_ptr<utl_stream_c[]> many(new utl_stream_c[3]);
  many[2] << "x";
  EXPECT_EQ(many[2], "x");
  EXPECT_EQ(many[0].capacity(), 31u);
}

TEST(stream_test, trimming_constructor) {
  // trim_space makes white space a separator and trim_chars adds further ones. A run of separators
  // vanishes at either end and becomes a single blank inside, so "  a,,b  c " with "," gives "a b
  // c". With neither in force the text is kept as it stands, blanks included.
  struct trim_case {
    const char* text;
    bool trim_space;
    const char* trim_chars;
    const char* result;
  };
  const trim_case cases[] = {
      {"\t x  \n y\t", true, nullptr, "x y"},
      {"  a,,b  c ", true, ",", "a b c"},
      {",,a;b,,", false, ",;", "a b"},
      {"  keep  ", false, nullptr, "  keep  "},  // nothing to trim by
      {"   ", true, nullptr, ""},
      {"", true, ",", ""},
      {nullptr, true, ",", ""},
      {"a\tb", true, nullptr, "a b"},  // any separator run becomes a blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    utl_stream_c s(c.text, c.trim_space, c.trim_chars);
    EXPECT_EQ(s, c.result);
    EXPECT_EQ(s.length(), strlen(c.result));
  }
}

// --- comparison -------------------------------------------------------------

TEST(stream_test, equality) {
  utl_stream_c empty, abc;
  abc << "abc";
  // For == a null text equals the empty stream and differs from a filled one.
  EXPECT_TRUE(empty == static_cast<const char*>(nullptr));
  EXPECT_TRUE(empty == "");
  EXPECT_FALSE(empty == "a");
  EXPECT_FALSE(abc == static_cast<const char*>(nullptr));
  EXPECT_FALSE(abc == "");
  EXPECT_TRUE(abc == "abc");
  EXPECT_FALSE(abc == "ABC");
  EXPECT_FALSE(abc == "abcd");
  EXPECT_FALSE(abc == "ab");
  EXPECT_TRUE(abc == u"abc");
  EXPECT_TRUE(empty == static_cast<const char16_t*>(nullptr));
  EXPECT_FALSE(abc == u"");
  utl_stream_c copy(abc);
  EXPECT_TRUE(copy == abc);
  EXPECT_FALSE(copy == empty);
  utl_stream_c with_nul;
  with_nul << "abc" << char(0);
  // The stored lengths, 4 and 3, decide; a comparison that stopped at the NUL would call the two
  // equal.
  EXPECT_FALSE(with_nul == abc);
}

TEST(stream_test, compare) {
  struct compare_case {
    const char* stream;
    const char* text;
    bool case_sensitive;
    // Just the sign is compared, because the case-insensitive form is not held to exact values.
    int sign;
  };
  const compare_case cases[] = {
      {"", nullptr, true, 0},     {"a", nullptr, true, 1},  {"a", nullptr, false, 1},
      {"", "", true, 0},          {"abc", "abc", true, 0},  {"abc", "abd", true, -1},
      {"abd", "abc", true, 1},    {"ab", "abc", true, -1},  {"abc", "ab", true, 1},
      {"\xE9", "e", true, 1},     // unsigned bytes
      {"ABC", "abc", true, -1},   {"ABC", "abc", false, 0}, {"ABD", "abc", false, 1},
      {"abc", "ABCD", false, -1},
  };
  auto sign = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " vs " + (c.text ? c.text : "(null)"));
    utl_stream_c s;
    s << c.stream;
    EXPECT_EQ(sign(s.compare(c.text, c.case_sensitive)), c.sign);
    // Null cannot be expressed as a stream argument, so those rows test the text overload alone.
    if (c.text) {
      utl_stream_c other;
      other << c.text;
      EXPECT_EQ(sign(s.compare(other, c.case_sensitive)), c.sign);
    }
  }
  utl_stream_c abc;
  abc << "abc";
  EXPECT_EQ(abc.compare("abd"), -1);  // case-sensitive gives exactly -1/0/1
  EXPECT_EQ(abc.compare("abb"), 1);
}

TEST(stream_test, starts_and_ends_with) {
  utl_stream_c s;
  s << "Hello.TXT";
  EXPECT_TRUE(s.starts_with("Hello"));
  EXPECT_TRUE(s.starts_with(""));
  EXPECT_FALSE(s.starts_with("hello"));
  EXPECT_TRUE(s.starts_with("hello", false));
  EXPECT_FALSE(s.starts_with(nullptr));
  EXPECT_FALSE(s.starts_with("Hello.TXT and more"));
  EXPECT_TRUE(s.ends_with(".TXT"));
  EXPECT_FALSE(s.ends_with(".txt"));
  EXPECT_TRUE(s.ends_with(".txt", false));
  EXPECT_FALSE(s.ends_with(nullptr));
  // The suffix has 10 characters and the stream 9, so comparing without a length check would start
  // one byte before the buffer.
  EXPECT_FALSE(s.ends_with("xHello.TXT"));
}

TEST(stream_test, strip_suffix_edge_cases) {
  utl_stream_c s;
  s << "abc42";
  EXPECT_FALSE(s.strip_suffix("x"));
  // An empty or null suffix matches with length 0: the result is true and nothing is removed,
  // although ends_with() answers false for null.
  EXPECT_TRUE(s.strip_suffix(""));
  EXPECT_TRUE(s.strip_suffix(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(s.strip_suffix("zabc42"));
  EXPECT_EQ(s, "abc42");
  EXPECT_TRUE(s.strip_suffix(42));
  EXPECT_EQ(s, "abc");
  EXPECT_FALSE(s.strip_suffix("C"));  // case-sensitive
  utl_stream_c empty;
  EXPECT_TRUE(s.strip_suffix(empty));
  // A stream is its own suffix, so the whole text goes, even though the argument is the object
  // being cut.
  EXPECT_TRUE(s.strip_suffix(s));
  EXPECT_EQ(s, "");
}

// --- access -----------------------------------------------------------------

TEST(stream_test, searching) {
  utl_stream_c s;
  s << "abcabc";
  EXPECT_EQ(s.find_char('b'), 1);
  // The terminator is found too, at the index that equals the length.
  EXPECT_EQ(s.find_char('\0'), 6);
  // find_char() reports a miss with this value, while rfind_char() and index_of() use -1, so a
  // caller cannot test all three against -1.
  EXPECT_EQ(s.find_char('z'), -31749);
  EXPECT_EQ(s.rfind_char('b'), 4);
  EXPECT_EQ(s.rfind_char('z'), -1);
  EXPECT_EQ(s.find_str("ca"), s.c_str() + 2);
  EXPECT_EQ(s.find_str("cb"), nullptr);
  EXPECT_EQ(s.find_str(""), nullptr);
  EXPECT_EQ(s.index_of("bc"), 1);
  EXPECT_EQ(s.index_of("x"), -1);
  EXPECT_EQ(s.char_at(2), 'c');
  EXPECT_EQ(s.char_at(6), '\0');
  EXPECT_EQ(s.char_at(100), '\0');
  EXPECT_EQ(s.last_char(), 'c');
  EXPECT_TRUE(s.is_not_empty());

  utl_stream_c empty;
  // An empty or null search text matches only in an empty stream; in "abcabc" above the empty text
  // gave null. replace() with an empty old text follows the same rule in the editing table.
  EXPECT_EQ(empty.find_str(nullptr), empty.c_str());
  EXPECT_EQ(empty.find_str(""), empty.c_str());
  EXPECT_EQ(empty.index_of(""), 0);
  EXPECT_EQ(empty.last_char(), '\0');
  EXPECT_FALSE(empty.is_not_empty());
}

// --- editing ----------------------------------------------------------------

TEST(stream_test, editing) {
  struct edit_case {
    const char* name;
    const char* before;
    std::function<void(utl_stream_c&)> edit;
    const char* after;
  };
  // Positions past the end are tolerated: set_char_at() ignores them and insert_at() appends.
  // Storing a NUL cuts the text at that point. change_case() touches ASCII letters only, so the
  // two bytes of the UTF-8 character stay intact. to_crlf() adds a carriage return just where one
  // is missing: "a\nb\r\nc\n\n" has four line ends, gains three bytes and grows from 8 to 11.
  const edit_case cases[] = {
      {"truncate", "abcdef", [](utl_stream_c& s) { s.truncate(2); }, "ab"},
      {"truncate_beyond", "abc", [](utl_stream_c& s) { s.truncate(9); }, "abc"},
      {"chop", "abc", [](utl_stream_c& s) { s.chop(); }, "ab"},
      {"chop_empty", "", [](utl_stream_c& s) { s.chop(); }, ""},
      {"set_char", "abc", [](utl_stream_c& s) { s.set_char_at(1, 'X'); }, "aXc"},
      {"set_nul_cuts", "abc", [](utl_stream_c& s) { s.set_char_at(1, '\0'); }, "a"},
      {"set_beyond", "abc", [](utl_stream_c& s) { s.set_char_at(3, 'X'); }, "abc"},
      {"spaces", "a", [](utl_stream_c& s) { s.append_spaces(3); }, "a   "},
      {"upper", "aB1\xC3\xA9z", [](utl_stream_c& s) { s.change_case(true); }, "AB1\xC3\xA9Z"},
      {"lower", "aB1Z", [](utl_stream_c& s) { s.change_case(false); }, "ab1z"},
      {"reverse", "abc", [](utl_stream_c& s) { s.reverse(); }, "cba"},
      {"reverse_one", "a", [](utl_stream_c& s) { s.reverse(); }, "a"},
      {"trim", " \t a  b \n", [](utl_stream_c& s) { s.trim(false); }, "a  b"},
      {"trim_collapse", " \t a \t b  c \n", [](utl_stream_c& s) { s.trim(true); }, "a b c"},
      {"trim_blank", "  \t ", [](utl_stream_c& s) { s.trim(true); }, ""},
      {"replace_char", "a/b/c", [](utl_stream_c& s) { EXPECT_TRUE(s.replace_char('/', '\\')); }, "a\\b\\c"},
      {"replace_char_none", "abc", [](utl_stream_c& s) { EXPECT_FALSE(s.replace_char('/', '\\')); }, "abc"},
      {"replace_first", "x-x-x", [](utl_stream_c& s) { EXPECT_TRUE(s.replace("x", "yy")); }, "yy-x-x"},
      {"replace_shrinks", "hello world", [](utl_stream_c& s) { EXPECT_TRUE(s.replace("world", "")); }, "hello "},
      {"replace_null_new", "abc", [](utl_stream_c& s) { EXPECT_TRUE(s.replace("b", nullptr)); }, "ac"},
      {"replace_missing", "abc", [](utl_stream_c& s) { EXPECT_FALSE(s.replace("z", "y")); }, "abc"},
      {"replace_empty_in_empty", "", [](utl_stream_c& s) { EXPECT_TRUE(s.replace("", "new")); }, "new"},
      {"replace_empty_in_text", "abc", [](utl_stream_c& s) { EXPECT_FALSE(s.replace("", "new")); }, "abc"},
      {"insert_middle", "ac", [](utl_stream_c& s) { s.insert_at("b", 1); }, "abc"},
      {"insert_front", "bc", [](utl_stream_c& s) { s.insert_at("a", 0); }, "abc"},
      {"insert_end_appends", "ab", [](utl_stream_c& s) { s.insert_at("c", 7); }, "abc"},
      {"insert_empty", "ab", [](utl_stream_c& s) { s.insert_at("", 0); }, "ab"},
      {"insert_cr", "a\n", [](utl_stream_c& s) { s.insert_cr(1); }, "a\r\n"},
      {"crlf", "a\nb\r\nc\n\n", [](utl_stream_c& s) { s.to_crlf(); }, "a\r\nb\r\nc\r\n\r\n"},
      {"crlf_leading", "\n\nx", [](utl_stream_c& s) { s.to_crlf(); }, "\r\n\r\nx"},
      {"crlf_none", "a\r\nb", [](utl_stream_c& s) { s.to_crlf(); }, "a\r\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utl_stream_c s;
    s << c.before;
    c.edit(s);
    EXPECT_EQ(stream_text_of(s), c.after);
    EXPECT_EQ(s.c_str()[s.length()], '\0');
  }
}

TEST(stream_test, crlf_grows_a_long_text) {
  utl_stream_c s;
  std::string lines, expected;
  for (int i = 0; i < 500; ++i) {
    lines += "line\n";
    expected += "line\r\n";
  }
  s << lines.c_str();
  // The 500 added carriage returns turn 2500 bytes into 3000, more than the block of 2501 holds,
  // so the stream has to grow during the conversion.
  s.to_crlf();
  EXPECT_EQ(stream_text_of(s), expected);
}

TEST(stream_test, parts) {
  utl_stream_c s;
  s << "abcdef";
  EXPECT_EQ(s.left(2), "ab");
  EXPECT_EQ(s.left(99), "abcdef");
  EXPECT_EQ(s.right(2), "ef");
  EXPECT_EQ(s.right(99), "abcdef");
  EXPECT_EQ(s.mid(2, 3), "cde");
  // Counts are clamped to what is there: from offset 4 only 6 - 4 = 2 characters remain. A start
  // past the end gives an empty result and no failure.
  EXPECT_EQ(s.mid(4, 99), "ef");
  EXPECT_EQ(s.mid(99, 2), "");
  EXPECT_EQ(s.left(0), "");
}

TEST(stream_test, system_error_text) {
  utl_stream_c s;
  // The returned pointer shows the whole stream, not just the added part, as the "E: " prefix
  // below proves. The flag decides whether the code follows in parentheses.
  EXPECT_STREQ(s.add_system_error_text(true, 2), "The system cannot find the file specified.(2)");
  s << char(1);
  EXPECT_STREQ(s.add_system_error_text(false, 5), "Access is denied.");

  // code <= 0: the thread's last error.
  plat::set_last_error(5);
  s << char(1) << "E: ";
  EXPECT_STREQ(s.add_system_error_text(true, 0), "E: Access is denied.(5)");

  // No text for the code: only the code; trailing line ends go either way.
  s << char(1) << "x\r\n";
  EXPECT_STREQ(s.add_system_error_text(true, 987654), "x(987654)");
}

}  // namespace

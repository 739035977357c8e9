// The shell's line parser: which words are values of which flag, bad words,
// the groups' cursors, quotes, and each conversion's range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relayconf/cmd_parser.h"
#include "utl/stream.h"

namespace {

// The values of a group from its first on, as texts.
std::vector<std::string> values(cmd_parser_c& p, char letter) {
  // Letter 0 asks for the positional words. The loop moves the group's cursor as it goes. An
  // absent flag and a flag without values both give an empty list, so a caller who must tell them
  // apart asks has_flag() too.
  std::vector<std::string> out;
  for (const cmd_val_c* v = p.first_value(letter); v; v = p.next_value(letter)) out.push_back(v->text());
  return out;
}

bool parse(cmd_parser_c& p, const char* line, std::string& bad) {
  // The line goes in through the parser's own reader, and parse() then takes its words from there;
  // a second call on the same parser replaces the line.
  p.reader().set_text(line);
  return p.parse(bad);
}

}  // namespace

TEST(cmd_parser, WordsGoToTheFlagBeforeThemOrArePositional) {
  using list = std::vector<std::string>;
  // One line with its expected outcome. For a refused line only ok and bad are compared, so the
  // other columns of such a row are fillers.
  struct row_s {
    const char* line;
    bool ok;
    const char* bad;
    list positional;
    char flag;
    bool flag_present;
    list flag_values;
  } rows[] = {
      {"cmd -p 1 2", true, "", {}, 'p', true, {"1", "2"}},
      {"cmd 1 -p 2 3", true, "", {"1"}, 'p', true, {"2", "3"}},
      {"cmd -ab 5", true, "", {"5"}, 'b', true, {}},
      {"cmd -a 1 -ab 5", true, "", {"5"}, 'a', true, {"1"}},
      {"cmd - 1", false, "-", {}, 'p', false, {}},
      {"cmd -- 1", false, "--", {}, 'p', false, {}},
      {"cmd -a1", false, "-a1", {}, 'a', false, {}},
      {"cmd --long v -x", true, "", {}, 'x', true, {}},
      {"cmd \"a b\" \"(null)\"", true, "", {"a b", ""}, 'a', false, {}},
      {"", false, "", {}, 'a', false, {}},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(r.line);
    cmd_parser_c p;
    // Filled beforehand so that a good line must clear it. The empty line is the odd case: it
    // fails, yet names no bad word.
    std::string bad = "left over";
    ASSERT_EQ(parse(p, r.line, bad), r.ok);
    EXPECT_EQ(bad, r.bad);
    if (!r.ok) continue;
    EXPECT_EQ(p.command(), "cmd");
    // Letters written together take no values: in "cmd -a 1 -ab 5" the 5 becomes positional, while
    // a keeps the 1 from its earlier use.
    EXPECT_EQ(values(p, 0), r.positional);
    EXPECT_EQ(p.has_flag(r.flag), r.flag_present);
    EXPECT_EQ(values(p, r.flag), r.flag_values);
  }
  cmd_parser_c p;
  std::string bad;
  ASSERT_TRUE(parse(p, "cmd -ab 5", bad));
  EXPECT_TRUE(p.has_flag('a'));
  // Present but without a value: the 5 after -ab went to the positional words.
  EXPECT_TRUE(p.values_absent('a'));
  ASSERT_TRUE(parse(p, "cmd --long v w", bad));
  EXPECT_TRUE(p.has_option("long"));
  EXPECT_FALSE(p.has_option("Long"));
  utl_stream_c s;
  // True starts at the option's first value and false steps to the one after it, so the two calls
  // read v and then w.
  ASSERT_TRUE(p.get_string_by_option(s, "long", true));
  EXPECT_STREQ(s.c_str(), "v");
  ASSERT_TRUE(p.get_string_by_option(s, "long", false));
  EXPECT_STREQ(s.c_str(), "w");
}

TEST(cmd_parser, AfterAParseTheCursorStandsOnTheLastValue) {
  cmd_parser_c p;
  std::string bad;
  ASSERT_TRUE(parse(p, "cmd -p 7 8 9", bad));
  uint32_t v = 0;
  // Parsing leaves the cursor on the 9, so stepping on finds nothing. A reader has to begin with
  // true, which goes back to the 7; false then walks 8 and 9 and fails again at the end.
  EXPECT_FALSE(p.get_uint(v, 'p', false));  // nothing after the last
  ASSERT_TRUE(p.get_uint(v, 'p', true));
  EXPECT_EQ(v, 7u);
  ASSERT_TRUE(p.get_uint(v, 'p', false));
  EXPECT_EQ(v, 8u);
  ASSERT_TRUE(p.get_uint(v, 'p', false));
  EXPECT_EQ(v, 9u);
  EXPECT_FALSE(p.get_uint(v, 'p', false));
  EXPECT_EQ(v, 9u);  // a failure leaves the output alone
  // Going back to the first value doesn't help a flag that the line never had.
  EXPECT_FALSE(p.get_uint(v, 'q', true));
}

TEST(cmd_parser, ConversionsKeepToTheirTypesRange) {
  // A text, the conversion to try on it and whether it must succeed. Most rows sit on a limit or
  // one step past it, such as 65535 and 65536 for ushort. Grouped digits and a K suffix pass as
  // int, but a stray letter after 1.5 fails the whole text.
  struct row_s {
    const char* text;
    const char* type;
    bool ok;
  } rows[] = {
      {"2147483647", "int", true},  {"2147483648", "int", false}, {"-2147483648", "int", true},
      {"-1", "uint", false},        {"4294967295", "uint", true}, {"4294967296", "uint", false},
      {"65535", "ushort", true},    {"65536", "ushort", false},   {"-32769", "short", false},
      {"255", "uchar", true},       {"256", "uchar", false},      {"-128", "char", true},
      {"-129", "char", false},      {"1,024", "int", true},       {"1K", "int", true},
      {"1.5", "double", true},      {"1.5x", "double", false},    {"TRUE", "bool", true},
      {"false", "bool", true},      {"yes", "bool", false},       {"abc", "i64", false},
  };
  for (const row_s& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + r.text);
    const cmd_val_c v(r.text);
    const std::string t = r.type;
    int32_t i = 0;
    uint32_t u = 0;
    uint16_t us = 0;
    int16_t s = 0;
    uint8_t uc = 0;
    int8_t c = 0;
    double d = 0;
    bool b = false;
    int64_t w = 0;
    // The last branch takes any type name not listed before it, here "i64", so a misspelt type in
    // a new row would silently run get_i64().
    const bool got = t == "int"      ? v.get_int(i)
                     : t == "uint"   ? v.get_uint(u)
                     : t == "ushort" ? v.get_ushort(us)
                     : t == "short"  ? v.get_short(s)
                     : t == "uchar"  ? v.get_uchar(uc)
                     : t == "char"   ? v.get_char(c)
                     : t == "double" ? v.get_double(d)
                     : t == "bool"   ? v.get_bool(b)
                                     : v.get_i64(w);
    EXPECT_EQ(got, r.ok);
  }
  // The table checks acceptance only; the results are checked from here on. Since b starts false
  // and is true before the second call, both conversions must really write it.
  bool b = false;
  ASSERT_TRUE(cmd_val_c("TRUE").get_bool(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(cmd_val_c("false").get_bool(b));
  EXPECT_FALSE(b);
  // Starts at 5 rather than 0 so that a failed conversion that stored something would show.
  int32_t i = 5;
  EXPECT_FALSE(cmd_val_c("2147483648").get_int(i));
  EXPECT_EQ(i, 5);
  // A value built without a text has no string to give. The temporary stream lives until the end
  // of the full expression, so the reference to it holds during the call.
  EXPECT_FALSE(cmd_val_c().get_string(*std::make_unique<utl_stream_c>()));
}

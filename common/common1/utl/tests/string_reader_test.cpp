/*
 * Tests string_reader_c, a cursor over a text from which words, numbers, booleans, characters and
 * delimited pieces are read in turn. A successful read moves the position behind what it took, and
 * the numeric and boolean reads stay in place on failure, so many checks look at the result and
 * the position together. A word too long for a caller's buffer is different: it is refused but
 * skipped. The remaining tests cover replacing, trimming and growing the text and reading lines
 * from standard input.
 */
#include "utl/string_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mtk/mix.h"
#include "utl/stream.h"

namespace {
std::string word_of(string_reader_c& r, bool keep_backslashes = false) {
  utl_stream_c w;
  // The old content shows whether get_word() replaces the stream's text; if it appended, every
  // expected word would begin with "stale".
  w << "stale";
  if (!r.get_word(w, keep_backslashes)) return "<none>";
  return w.c_str();
}
}  // namespace

TEST(StringReader, WordsQuotedAndEscaped) {
  struct {
    const char* text;
    bool keep_backslashes;
    std::vector<std::string> words;
  } cases[] = {
      {"  one two\tthree ", false, {"one", "two", "three", "<none>"}},
      {R"("say \"hi\" now" x)", false, {R"(say "hi" now)", "x"}},
      {R"("a\\" b)", false, {R"(a\)", "b"}},
      {"\"(null)\" \"\"", false, {"", ""}},
      {R"("x&quot;y" z)", false, {R"(x"y)", "z"}},
      {R"("a\b&quot;c" z)", false, {R"(a\b"c)", "z"}},       // entities: backslashes stay
      {R"("a\"b" c)", true, {R"(a\)", "b\"", "c"}},           // kept: any quote closes
      {R"(plain\"word "q")", false, {R"(plain\"word)", "q"}},  // unquoted as it stands
      {R"("unclosed)", false, {"<none>"}},
      {"", false, {"<none>"}},
  };
  for (const auto& c : cases) {
    string_reader_c r(c.text);
    for (const std::string& expected : c.words)
      EXPECT_EQ(word_of(r, c.keep_backslashes), expected) << c.text;
  }
  string_reader_c unclosed(R"(  "open)");
  EXPECT_EQ(word_of(unclosed), "<none>");
  // A failed read gives back the leading blanks as well, so the position is 0 and not 2.
  EXPECT_EQ(unclosed.position(), 0u);
}

TEST(StringReader, WordIntoABuffer) {
  std::string fits(254, 'w'), too_long(255, 'w');
  // The text is a temporary that is gone after this statement, so the reader has to keep a copy of
  // its own.
  string_reader_c r((fits + " " + too_long + " \"q\\\"x\" tail").c_str());
  // Room for 254 characters and the terminator: the first word fits exactly and the second is one
  // character too long.
  char buffer[255];
  ASSERT_TRUE(r.get_word(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer), fits);
  EXPECT_FALSE(r.get_word(buffer, sizeof(buffer)));
  EXPECT_EQ(r.position(), 254u + 1 + 255);  // behind the refused word
  ASSERT_TRUE(r.get_word(buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "q\"x");
  // With size 0 there is no room even for a terminator, so the call fails although "tail" is still
  // unread.
  EXPECT_FALSE(r.get_word(buffer, 0));
}

TEST(StringReader, Numbers) {
  string_reader_c r("12 34");
  int i = 0;
  ASSERT_TRUE(r.get_int(i));
  EXPECT_EQ(i, 12);
  EXPECT_EQ(r.position(), 2u);
  ASSERT_TRUE(r.get_int(i));
  EXPECT_EQ(i, 34);
  EXPECT_FALSE(r.get_int(i));

  string_reader_c frac(" 1.5 x");
  // "1.5" is refused as a whole instead of yielding 1 and leaving ".5" behind, and the unchanged
  // position lets get_double() try the same text.
  EXPECT_FALSE(frac.get_int(i));
  EXPECT_EQ(frac.position(), 0u);
  double d = 0;
  ASSERT_TRUE(frac.get_double(d));
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(frac.position(), 4u);

  // A minus sign or a comma ends a number without any white space, so "-5-7" reads as -5 and then
  // -7.
  string_reader_c glued("-5-7,8");
  ASSERT_TRUE(glued.get_int(i));
  EXPECT_EQ(i, -5);
  EXPECT_EQ(glued.position(), 2u);  // right behind the number
  ASSERT_TRUE(glued.get_int(i));
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(glued.expect_char(','));

  struct {
    // Each text is tried against three ranges, and a value outside one must fail and leave the
    // output at its preset 0. 32768 is one too many for short but fits unsigned short; 256 is one
    // too many for unsigned char.
    const char* text;
    bool s_ok;
    short s;
    bool uc_ok;
    unsigned char uc;
    bool us_ok;
    unsigned short us;
  } ranges[] = {
      {"-32768", true, -32768, false, 0, false, 0},
      {"32768", false, 0, false, 0, true, 32768},
      {"255", true, 255, true, 255, true, 255},
      {"256", true, 256, false, 0, true, 256},
      {"65536", false, 0, false, 0, false, 0},
  };
  for (const auto& c : ranges) {
    short s = 0;
    unsigned char uc = 0;
    unsigned short us = 0;
    string_reader_c a(c.text), b(c.text), e(c.text);
    EXPECT_EQ(a.get_short(s), c.s_ok) << c.text;
    EXPECT_EQ(s, c.s) << c.text;
    EXPECT_EQ(a.position(), c.s_ok ? strlen(c.text) : 0u) << c.text;
    EXPECT_EQ(b.get_uchar(uc), c.uc_ok) << c.text;
    EXPECT_EQ(uc, c.uc) << c.text;
    EXPECT_EQ(e.get_ushort(us), c.us_ok) << c.text;
    EXPECT_EQ(us, c.us) << c.text;
  }

  unsigned u = 0;
  string_reader_c negative("-1");
  // A negative number is refused, not wrapped around to a large unsigned one.
  EXPECT_FALSE(negative.get_uint(u));
  int64_t big = 0;
  uint64_t ubig = 0;
  // The second number is the uint64_t maximum, which a conversion through a signed type could not
  // hold.
  string_reader_c wide("-9223372036854775807 18446744073709551615");
  ASSERT_TRUE(wide.get_int64(big));
  EXPECT_EQ(big, -9223372036854775807LL);
  ASSERT_TRUE(wide.get_uint64(ubig));
  EXPECT_EQ(ubig, 18446744073709551615ULL);
  string_reader_c none("abc");
  EXPECT_FALSE(none.get_double(d));
}

TEST(StringReader, BoolsCharactersAndComparisons) {
  bool b = false;
  string_reader_c words("True False true");
  ASSERT_TRUE(words.get_bool(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(words.get_bool(b));
  EXPECT_FALSE(b);
  size_t before = words.position();
  EXPECT_FALSE(words.get_bool(b));  // case counts
  EXPECT_EQ(words.position(), before);

  string_reader_c chars("  ab");
  // Leading blanks are skipped for the comparison but not consumed when it fails, so the next call
  // starts from 0 again.
  EXPECT_FALSE(chars.expect_char('b'));
  EXPECT_EQ(chars.position(), 0u);
  EXPECT_TRUE(chars.expect_char('a'));
  char c = 0;
  ASSERT_TRUE(chars.get_printable_char(c));
  EXPECT_EQ(c, 'b');
  EXPECT_FALSE(chars.get_printable_char(c));
  EXPECT_EQ(chars.last_char(), 'b');

  string_reader_c uniform("  ----");
  EXPECT_EQ(uniform.uniform_char(), '-');
  string_reader_c mixed("--+-");
  // One differing character in the run is enough for the result 0.
  EXPECT_EQ(mixed.uniform_char(), 0);

  string_reader_c cmp("  Alpha beta");
  EXPECT_EQ(cmp.compare_word("alpha", true), -1);
  EXPECT_EQ(cmp.position(), 0u);
  EXPECT_EQ(cmp.compare_word("alpha", false), 0);
  EXPECT_EQ(cmp.compare_word("beta"), 0);
  // No word is left to compare, and ABSURD reports that separately from a real difference.
  EXPECT_EQ(cmp.compare_word("x"), mix_n::ABSURD);
  EXPECT_EQ(cmp.compare_word(nullptr), mix_n::ABSURD);

  string_reader_c text("  Key=Value");
  // The result is the difference of the first unequal bytes: "K" matches, then 'e' - 'E' is 101 -
  // 69 = 32. A mismatch does not move the reader.
  EXPECT_EQ(text.compare_text("KEY=", true), 'e' - 'E');
  EXPECT_EQ(text.position(), 0u);
  EXPECT_EQ(text.compare_text("key=", false), 0);
  // Two blanks and the four characters of "Key=" make 6.
  EXPECT_EQ(text.position(), 6u);
  EXPECT_EQ(text.compare_text("Values"), 1);  // the reader's text ends first
  EXPECT_EQ(text.position(), 6u);
  EXPECT_EQ(text.compare_text("Value"), 0);
  EXPECT_EQ(text.compare_text(""), 0);  // nothing left
  EXPECT_EQ(text.compare_text("x"), mix_n::ABSURD);
}

TEST(StringReader, TokensAndReadingUntil) {
  string_reader_c r(R"("a \" b" next;rest)");
  // The argument 1 means "up to white space", but a token that opens with a quote runs to its
  // closing quote. Another argument, such as ';' below, is the end character itself, and the
  // reader stops on it without consuming it.
  ASSERT_TRUE(r.skip_token(1));
  EXPECT_EQ(r.position(), 8u);  // behind the closing quote
  ASSERT_TRUE(r.skip_white());
  ASSERT_TRUE(r.skip_token(';'));
  EXPECT_EQ(r.rest(), std::string(";rest"));
  EXPECT_FALSE(r.skip_token('#'));
  ASSERT_TRUE(r.skip_token(1));  // no white: to the end
  // At the end rest() is null and not an empty string, so callers must check it before using it as
  // text.
  EXPECT_EQ(r.rest(), nullptr);

  string_reader_c esc(R"("a \" b" x)");
  ASSERT_TRUE(esc.skip_token(1, true));  // no escapes: the escaped quote closes
  EXPECT_EQ(esc.position(), 5u);
  string_reader_c open(R"("abc)");
  EXPECT_FALSE(open.skip_token(1));

  utl_stream_c out;
  string_reader_c until("  key = value; other");
  ASSERT_TRUE(until.read_until_char(out, '=', true));
  EXPECT_STREQ(out.c_str(), "key ");
  ASSERT_TRUE(until.read_until_char(out, '='));
  EXPECT_STREQ(out.c_str(), "");  // already on it
  // The reader still stands on the '='; without this step the next piece would begin with it.
  until.skip_char();
  ASSERT_TRUE(until.read_until_text(out, "; ", true));
  EXPECT_STREQ(out.c_str(), "value");
  size_t at = until.position();
  EXPECT_FALSE(until.read_until_char(out, '#'));
  EXPECT_FALSE(until.read_until_text(out, "zz"));
  EXPECT_FALSE(until.read_until_text(out, ""));
  EXPECT_FALSE(until.read_until_text(out, nullptr));
  EXPECT_EQ(until.position(), at);
}

TEST(StringReader, Split) {
  struct {
    const char* text;
    const char* delimiters;
    bool skip_empty;
    bool trim;
    // The character is split()'s result: the delimiter that ended the piece, or a blank when the
    // end of the text did. A delimiter at the very end opens no further piece, so "a," gives just
    // "a". In "a, ,  " trimming empties the later pieces, and skip_empty then drops them.
    std::vector<std::pair<char, std::string>> pieces;  // then 0
  } cases[] = {
      {"a,,b", ",", true, false, {{',', "a"}, {' ', "b"}}},
      {"a,,b", ",", false, false, {{',', "a"}, {',', ""}, {' ', "b"}}},
      {" a ; b ,c ", ";,", false, true, {{';', "a"}, {',', "b"}, {' ', "c"}}},
      {"a,", ",", false, false, {{',', "a"}}},
      {"a, ,  ", ",", true, true, {{',', "a"}}},
      {"", ",", false, false, {}},
  };
  for (const auto& c : cases) {
    string_reader_c r(c.text);
    utl_stream_c piece;
    for (const auto& [delimiter, text] : c.pieces) {
      EXPECT_EQ(r.split(piece, c.delimiters, c.skip_empty, c.trim), delimiter) << c.text;
      EXPECT_EQ(std::string(piece.c_str()), text) << c.text;
    }
    EXPECT_EQ(r.split(piece, c.delimiters, c.skip_empty, c.trim), 0) << c.text;
  }
  string_reader_c r("a,b");
  utl_stream_c piece;
  // Without delimiters there is no piece at all, not even the whole text.
  EXPECT_EQ(r.split(piece, "", false, false), 0);
  EXPECT_EQ(r.split(piece, nullptr, false, false), 0);
}

TEST(StringReader, TextRestAndBuffer) {
  string_reader_c r;
  EXPECT_STREQ(r.text(), "");
  EXPECT_EQ(r.rest(), nullptr);
  r.set_text("abcdef", 3);
  EXPECT_STREQ(r.text(), "abc");
  r.set_text("  word  \t");
  r.skip_white();
  EXPECT_STREQ(r.rest(), "word");
  // The trailing white space is gone from the text by now, while the leading blanks remain: rest()
  // starts behind them, although position() is still 0.
  EXPECT_STREQ(r.text(), "  word");
  EXPECT_EQ(r.position(), 0u);
  r.to_end();
  EXPECT_EQ(r.position(), 6u);
  EXPECT_FALSE(r.skip_char());
  r.rewind();
  EXPECT_TRUE(r.skip_char(true, true));
  // Two blanks and one character are passed, hence 3.
  EXPECT_EQ(r.position(), 3u);

  // A text taken from the reader itself is copied safely.
  r.set_text("0123456789");
  r.skip_char();
  r.set_text(r.rest());
  EXPECT_STREQ(r.text(), "123456789");

  string_reader_c line("value  ^M\n");
  line.skip_white();
  EXPECT_FALSE(line.rest_is_empty());
  EXPECT_STREQ(line.text(), "value  ");
  string_reader_c blank(" \t^M\n");
  EXPECT_TRUE(blank.rest_is_empty());

  string_reader_c grow("abc");
  grow.reserve(100);
  EXPECT_STREQ(grow.text(), "");  // grown: the content is lost
  grow.set_text("xyz");
  // A request that already fits leaves the text alone; only growth discards it.
  grow.reserve(2);
  EXPECT_STREQ(grow.text(), "xyz");
}

TEST(StringReader, LinesFromStandardInput) {
  // next_line() reads from stdin, so the test points stdin at a temporary file and restores it
  // before that file is closed. This needs a C library where stdin can be assigned, such as glibc.
  FILE* saved = stdin;
  FILE* in = tmpfile();
  ASSERT_NE(in, nullptr);
  fputs("first line\n   \n\t  \n  second^M\nthird", in);
  // Writing left the file position at the end; reading has to start from the beginning.
  rewind(in);
  stdin = in;
  string_reader_c r;
  EXPECT_TRUE(r.next_line(false));
  EXPECT_STREQ(r.text(), "first line\n");
  // With true, the two blank lines are passed over and the reader stands behind the leading blanks
  // of the next line. With false, the line above kept its line end.
  EXPECT_TRUE(r.next_line(true));
  EXPECT_EQ(r.position(), 2u);
  EXPECT_STREQ(r.text(), "  second");
  EXPECT_TRUE(r.next_line(true));
  EXPECT_STREQ(r.text(), "third");
  EXPECT_FALSE(r.next_line(true));
  stdin = saved;
  fclose(in);
}

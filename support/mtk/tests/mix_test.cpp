/*
 * Checks the mix_n helpers: number parsing, float and pattern comparison, time conversion, and the
 * program's directory and name. The table-driven tests name the current row with SCOPED_TRACE, so
 * a failure tells where it came from. The time tests run in a fixture that sets the time zone of
 * the whole process and puts it back. The directory tests change values kept for the whole
 * process, and the last one leaves its long name in place, so a test that needs the real name has
 * to clear _exename first.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mtk/mix.h"
#include "platform/host_root.h"

TEST(Mix, Constants) {
  EXPECT_EQ(mix_n::ABSURD, -31749);
  // The same bits read without a sign: 4294967296 - 31749 = 4294935547, which is 0xFFFF83FB.
  EXPECT_EQ(static_cast<uint32_t>(mix_n::ABSURD), 0xFFFF83FBu);
  EXPECT_STREQ(mix_n::True, "True");
  EXPECT_STREQ(mix_n::False, "False");
  EXPECT_EQ(mix_n::invalid_index, 18446744073709551615ull);
  EXPECT_NE(mix_n::_tm_cs, nullptr);  // made when the library was loaded
}

TEST(Mix, ParseFormattedIntegerAccepts) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Units are powers of 1024 and parts add up: 1G512M is 1073741824 + 536870912, and 1K5 is 1024 +
  // 5. A fraction is scaled by its unit and the rest cut off, so 1.5K is 1536 and 1.9B is 1.
  // 8388607T is the last whole T below 2 to the 63rd.
  const Case cases[] = {
      {"10M", 10485760},
      {"1G512M", 1610612736},
      {"1,024", 1024},
      {"3T", 3298534883328},
      {"  42", 42},
      {"\t42", 42},
      {"-42", -42},
      {"000", 0},
      {"-0", 0},
      {"0  ", 0},
      {"007", 7},
      {"12,345,678", 12345678},
      {"-1,024", -1024},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MIN},  // the 64-bit pattern of the number
      {"18446744073709551615", -1},
      {"1.5K", 1536},
      {"1.5k", 1536},
      {"2.5MB", 2621440},
      {"1.5G", 1610612736},
      {"1.9B", 1},
      {"-1.5K", -1536},
      {"10KB", 10240},
      {"10B", 10},
      {"1K5", 1029},
      {"64 ", 64},
      {"64 \t ", 64},
      {"-10M", -10485760},
      {"8388607T", 9223370937343148032},
      {"2147483647K", 2199023254528},
      {"1K1K1K1K1K1K1K1K1K1K1K1K1K1K1K1", 15 * 1024 + 1},  // 31 characters
      // A b closes its number: the next digits start a new one.
      {"1B5", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects 777, so a parser that returns true without storing a value shows up.
    int64_t v = 777;
    EXPECT_TRUE(mix_n::parse_formatted_integer_string(c.text, v));
    EXPECT_EQ(v, c.want);
  }
}

TEST(Mix, ParseFormattedIntegerRefusesAndKeepsTheOldValue) {
  // Several rows lie one step beyond an accepted one. 1,24 has a short group and 1234,567 a long
  // one, 1,024K mixes a comma with a unit, 8388608T is exactly 2 to the 63rd, and 2147483648K has
  // 2 to the 31st before its unit where 2147483647K still passes.
  const char* cases[] = {
      "0.5K",  // the zero is skipped and .5K is no number
      "10 K", "1,24", "1234,567", "1,024K", "1,",
      "1.5",   // a fraction needs a unit
      "1.5 K", "1.5X", "1.5KBx", "1.5BB",
      "-9223372036854775807",  // refused with the sign
      "18446744073709551616", "123456789012345678901", "-18446744073709551615",
      "abc", "", "   ", "-", "--5", "K",
      "10KBB", "10MK", "10BK", "10X", "1K-",
      "8388608T",     // beyond 64 bits
      "2147483648K",  // a run beyond 32 bits
      "1K1K1K1K1K1K1K1K1K1K1K1K1K1K1K1K",  // 32 characters
      // After the sign and the zeros a number must follow directly.
      "0 5", "0-5", "00 -5", "- 5", "+5",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    int64_t v = 777;
    EXPECT_FALSE(mix_n::parse_formatted_integer_string(text, v));
    // A default that the caller stored beforehand must survive a refusal.
    EXPECT_EQ(v, 777);
  }
  int64_t v = 5;
  EXPECT_FALSE(mix_n::parse_formatted_integer_string(nullptr, v));
  EXPECT_EQ(v, 5);
}

TEST(Mix, FloatCmp) {
  struct Case {
    double a, b;
    int want;
  };
  // The result is the sign of a - b, with a tolerance that grows with the numbers: 1e6 and 1e6 + 1
  // count as equal, a gap of 100 there does not. At zero a gap of 0.000001 is still equal.
  const Case cases[] = {
      {1.0, 1.000001, 0}, {0.0, 0.000001, 0}, {2.0, 1.0, 1},      {0.0, 1.0, -1},
      {1.0, 2.0, -1},     {0.0, -1.0, 1},     {1.0, 0.0, 1},      {-1.0, 0.0, -1},
      {-2.0, -1.0, -1},   {-1.0, -2.0, 1},    {1e6, 1e6 + 1, 0},  {1e6, 1e6 + 100, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(mix_n::float_cmp(c.a, c.b), c.want);
  }
}

TEST(Mix, Regcmp) {
  struct Case {
    const char* pattern;
    const char* text;
    bool case_sensitive;
    bool want;
  };
  // A * takes a run of characters, also an empty one, ? takes one letter or digit, # one digit and
  // @ one letter. The signs # and @ also match themselves in the text, as the v# and @1 rows show.
  // The whole text must be used up, so a does not match ab.
  const Case cases[] = {
      {"a*b", "axxb", true, true},
      {"a*b", "ab", true, true},
      {"a*b", "axxbc", true, false},
      {"a?c", "abc", true, true},
      {"a?c", "a1c", true, true},
      {"a?c", "a-c", true, false},  // '-' is no letter or digit
      {"a?c", "ac", true, false},
      {"##", "12", true, true},
      {"##", "1a", true, false},
      {"v#", "v#", true, true},
      {"@1", "x1", true, true},
      {"@1", "@1", true, true},
      {"@1", "11", true, false},
      {"ABC", "abc", false, true},
      {"ABC", "abc", true, false},
      {"*", "", true, true},
      {"**", "x", true, true},
      {"", "", true, true},
      {"", "a", true, false},
      {"a", "ab", true, false},
      {"ab", "a", true, false},
      {"a*", "a", true, true},
      {"*a", "ba", true, true},
      {"*a", "ab", true, false},
      {"a*b*c", "aXbYbZc", true, true},
      {"a*b*c", "aXbYbZ", true, false},
      {"Worker_*", "Worker_12", true, true},
      {"*_#", "pool_x_3", true, true},
      // Bytes above 127 are no letters and compare as they are.
      {"?", "\xC3", true, false},
      {"\xC3\x89*", "\xC3\x89t\xC3\xA9", false, true},
      // Many stars against a long near miss: answered, not explored forever.
      {"a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text + (c.case_sensitive ? " cs" : " ci"));
    EXPECT_EQ(mix_n::regcmp(c.pattern, c.text, c.case_sensitive), c.want);
  }
  // Null on either side is answered with no match.
  EXPECT_FALSE(mix_n::regcmp(nullptr, "a", true));
  EXPECT_FALSE(mix_n::regcmp("a", nullptr, true));
}

TEST(Mix, RegcmpWide) {
  struct Case {
    const char16_t* pattern;
    const char16_t* text;
    bool case_sensitive;
    bool want;
  };
  // The same signs on 16-bit text, but letters and case reach beyond ASCII: the accented e counts
  // as a letter here, while the narrow test refuses the byte C3 for a ?.
  const Case cases[] = {
      {u"\u00C4B*", u"\u00E4bx", false, true},  // Ä matches ä without case
      {u"\u00C4B*", u"\u00E4bx", true, false},
      {u"\u0391", u"\u03B1", false, true},  // Greek Alpha
      {u"?", u"\u00E9", true, true},        // é is a letter
      {u"@@", u"\u03A9x", true, true},
      {u"?", u"-", true, false},
      {u"##", u"42", true, true},
      {u"v#", u"v#", true, true},
      {u"a*b", u"a\u4E2D\u6587b", true, true},
      {u"a", u"ab", true, false},
  };
  for (const auto& c : cases) {
    // The row's index serves as its name, since char16_t text cannot be joined to a narrow string.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(mix_n::regcmp_w(c.pattern, c.text, c.case_sensitive), c.want);
  }
  EXPECT_FALSE(mix_n::regcmp_w(nullptr, u"", true));
}

namespace {
// Runs the body with a fixed time zone without summer time, then puts TZ back.
class FixedZone : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    // Copied, because the setenv below may invalidate the text that getenv returned.
    if (old) old_tz_ = old;
    // Five hours behind UTC all year, so the expected local hours do not depend on the machine's
    // own zone.
    setenv("TZ", "EST5", 1);
    // Makes the C library take over the changed TZ.
    tzset();
  }
  void TearDown() override {
    // Unset and set to empty text are different states, so a variable that was not there is
    // removed again.
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};
}  // namespace

TEST_F(FixedZone, TimeConversions) {
  int64_t t = 0;
  struct tm g{}, l{};
  ASSERT_TRUE(mix_n::gmtime_r(&t, &g));
  // tm_year counts from 1900 and tm_mon from 0, and weekday 4 is a Thursday.
  EXPECT_EQ(g.tm_year, 70);
  EXPECT_EQ(g.tm_mon, 0);
  EXPECT_EQ(g.tm_mday, 1);
  EXPECT_EQ(g.tm_hour, 0);
  EXPECT_EQ(g.tm_wday, 4);
  ASSERT_TRUE(mix_n::localtime_r(&t, &l));
  // Second 0 less five hours is 19:00 on 31 December 1969.
  EXPECT_EQ(l.tm_year, 69);
  EXPECT_EQ(l.tm_mday, 31);
  EXPECT_EQ(l.tm_hour, 19);

  // 24 characters, the newline and the terminator fill exactly 26.
  char buf[26];
  EXPECT_EQ(mix_n::asctime_r(&g, buf), buf);
  EXPECT_STREQ(buf, "Thu Jan  1 00:00:00 1970\n");
  EXPECT_EQ(mix_n::ctime_r(&t, buf), buf);
  EXPECT_STREQ(buf, "Wed Dec 31 19:00:00 1969\n");

  EXPECT_EQ(mix_n::asctime_r(nullptr, buf), nullptr);
  EXPECT_EQ(mix_n::asctime_r(&g, nullptr), nullptr);
  EXPECT_EQ(mix_n::ctime_r(nullptr, buf), nullptr);
  EXPECT_FALSE(mix_n::gmtime_r(nullptr, &g));
  EXPECT_FALSE(mix_n::localtime_r(&t, nullptr));

  // A five-digit year does not fit the caller's 26 characters.
  struct tm far = g;
  far.tm_year = 10000 - 1900;
  // The fifth digit would need a 27th character. The x filling shows whether a refusal writes to
  // the buffer.
  std::memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(mix_n::asctime_r(&far, buf), nullptr);
  EXPECT_EQ(buf[0], 'x');
  // Two days past the turn of the year in UTC, so that the local time, five hours behind, lies in
  // the year 10000 too.
  int64_t far_t = 253402300800 + 2 * 86400;  // into the year 10000
  EXPECT_EQ(mix_n::ctime_r(&far_t, buf), nullptr);
}

TEST_F(FixedZone, TimeConversionsFromManyThreads) {
  // Each thread converts its own time over and over; a conversion sharing the
  // run-time library's buffer unguarded would hand out another thread's text.
  std::vector<std::thread> ts;
  // Each thread counts in an element of its own, which needs no lock, and the counts are read only
  // after the joins.
  std::vector<int> bad(6, 0);
  for (int k = 0; k < 6; ++k) {
    ts.emplace_back([k, &bad] {
      // Thread 1 gets 20:00 on 31 December 1970 in local time, thread 2 gets 21:00 on 31 December
      // 1971. Year and hour differ for each k, so a result taken from another thread is noticed.
      int64_t t = int64_t{86400} * 365 * k + 3600 * k;
      char want[26];
      struct tm want_tm{};
      mix_n::ctime_r(&t, want);
      mix_n::localtime_r(&t, &want_tm);
      for (int i = 0; i < 2000; ++i) {
        char got[26];
        struct tm got_tm{};
        if (!mix_n::ctime_r(&t, got) || std::strcmp(got, want) != 0) ++bad[k];
        if (!mix_n::localtime_r(&t, &got_tm) || got_tm.tm_year != want_tm.tm_year ||
            got_tm.tm_hour != want_tm.tm_hour)
          ++bad[k];
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int k = 0; k < 6; ++k) EXPECT_EQ(bad[k], 0) << "thread " << k;
}

TEST(Mix, ProgramPlaceIsTheHostRoot) {
  const std::string root = testing::TempDir() + "mix_root";
  plat::set_host_root(root);
  mix_n::_exename = nullptr;  // forget what was determined before
  std::vector<std::thread> ts;
  std::vector<const char*> names(4);
  // Four calls race to be the first. Equal pointers afterwards show that they all got one stored
  // name and not a copy each.
  for (int k = 0; k < 4; ++k) ts.emplace_back([k, &names] { names[k] = mix_n::get_exe_name(); });
  for (auto& t : ts) t.join();
  plat::set_host_root("");
  for (const char* n : names) EXPECT_EQ(n, names[0]);  // determined once
  char dir[4096], name[4096];
  const char* d = mix_n::get_exe_dir(dir);
  // Stops the test on null, from which no std::string may be built.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(d), root);
  EXPECT_STREQ(dir, d);
  EXPECT_STREQ(mix_n::get_exe_name(name), plat::program_file_name().c_str());
  EXPECT_STREQ(name, plat::program_file_name().c_str());
}

TEST(Mix, ResetExeDir) {
  struct Case {
    const char16_t* path;
    const char* dir;
    const char* name;
  };
  // The path is split at its last separator of either kind, and backslashes left in the directory
  // become slashes. The text turns from UTF-16 into UTF-8, so the accented capital A comes out as
  // the bytes C3 84. Without a separator the directory is empty.
  const Case cases[] = {
      {u"C:\\Prog\\tool.exe", "C:/Prog", "tool.exe"},
      {u"C:/Prog/sub\\tool.exe", "C:/Prog/sub", "tool.exe"},
      {u"tool.exe", "", "tool.exe"},
      {u"/usr/lib/\u00C4pfel/run", "/usr/lib/\xC3\x84pfel", "run"},
      {u"/tool", "", "tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mix_n::reset_exe_dir(c.path));
    EXPECT_STREQ(mix_n::get_exe_dir(), c.dir);
    EXPECT_STREQ(mix_n::get_exe_name(), c.name);
  }
  // Refused paths leave the last one in place.
  EXPECT_FALSE(mix_n::reset_exe_dir(nullptr));
  EXPECT_FALSE(mix_n::reset_exe_dir(u""));
  // Without a '/' the buffer holds the empty directory, the name and two terminators.
  std::u16string longest(4095, u'a');
  // 1 + 4095 + 1 = 4097 bytes are one too many; with one character less it is 4096, which is
  // accepted below.
  EXPECT_FALSE(mix_n::reset_exe_dir(longest.c_str()));
  // Still the name from the last row of the table.
  EXPECT_STREQ(mix_n::get_exe_name(), "tool");
  longest.pop_back();
  EXPECT_TRUE(mix_n::reset_exe_dir(longest.c_str()));
  EXPECT_EQ(std::strlen(mix_n::get_exe_name()), 4094u);
}

#include "system_wrappers/wide_text.h"

#include <gtest/gtest.h>

#include "platform/utf.h"
#include "system_wrappers/guid_text.h"
#include "system_wrappers/random_mac.h"

namespace {

using pieces_t = std::vector<std::u16string>;

TEST(wide_text, SplitAndTokenize) {
  struct case_s {
    std::u16string text;
    char16_t sep;
    pieces_t split, tokens;
  } cases[] = {
      {u"", u'\\', {u""}, {}},
      {u"a\\\\b", u'\\', {u"a", u"", u"b"}, {u"a", u"b"}},
      {u"C:\\a\\b\\", u'\\', {u"C:", u"a", u"b"}, {u"C:", u"a", u"b"}},
      {u"\\a", u'\\', {u"", u"a"}, {u"a"}},
      {u"   1  2 3  ", u' ', {u"", u"", u"", u"1", u"", u"2", u"3", u""}, {u"1", u"2", u"3"}},
      {u"1     23", u' ', {u"1", u"", u"", u"", u"", u"23"}, {u"1", u"23"}},
      {u"plain", u' ', {u"plain"}, {u"plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::utf16_to_utf8(c.text));
    EXPECT_EQ(split_wstring(c.text, c.sep), c.split);
    EXPECT_EQ(tokenize_wstring(c.text, c.sep), c.tokens);
  }
}

TEST(wide_text, CaseOfAsciiLettersAlone) {
  struct case_s {
    std::u16string a, b;
    bool same;
  } cases[] = {
      {u"C:\\Windows\\System32", u"c:\\WINDOWS\\system32", true},
      {u"", u"", true},
      {u"abc", u"abcd", false},
      // Units a case step apart that are no letters.
      {u"[", u"{", false},
      {u"_", u"\x7f", false},
      // Nothing beyond ASCII is folded.
      {u"\u00e9", u"\u00c9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::utf16_to_utf8(c.a) + " / " + plat::utf16_to_utf8(c.b));
    EXPECT_EQ(same_text_ignoring_case(c.a, c.b), c.same);
    EXPECT_EQ(upper_ascii(c.a) == upper_ascii(c.b), c.same);
  }
}

TEST(wide_text, HexadecimalBytes) {
  struct case_s {
    std::u16string text;
    uint8_t bytes[4];
    uint32_t value;
  } cases[] = {
      {u"1A2B3C4D", {0x1A, 0x2B, 0x3C, 0x4D}, 0x4D3C2B1A},
      {u"1a 2b\t3c 4d", {0x1A, 0x2B, 0x3C, 0x4D}, 0x4D3C2B1A},
      {u"1AZZ3C", {0x1A, 0x00, 0x3C, 0xEE}, 0},  // a bad pair reads 0; the end leaves the rest
      {u"", {0xEE, 0xEE, 0xEE, 0xEE}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plat::utf16_to_utf8(c.text));
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    parse_hex_4_bytes(c.text, out);
    EXPECT_EQ(0, memcmp(out, c.bytes, 4));
    if (c.value) {
      EXPECT_EQ(parse_hex_u32(c.text), c.value);
    }
  }
}

TEST(wide_text, WmiDates) {
  struct case_s {
    std::u16string text, out;
  } cases[] = {
      {u"20240131235959.000000+060", u"01/31/2024 23:59:59 GMT"},
      {u"20240131235959", u"01/31/2024 23:59:59 GMT"},
      {u"202401", u"01//2024 :: GMT"},
      {u"2024 01 31", u"01/31/2024 :: GMT"},
      {u"", u"// :: GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(cim_datetime_to_wstring(c.text), c.out) << plat::utf16_to_utf8(c.text);
}

TEST(wide_text, DatesInTheCLocale) {
  SYSTEMTIME t;
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDay = 27;
  t.wDayOfWeek = 0;
  t.wHour = 20;
  t.wMinute = 30;
  t.wSecond = 33;
  EXPECT_EQ(system_time_to_wstring(t), u"Sunday, December 27, 2026 20:30:33");
  // 1 January 1970 in 100 ns units since 1601.
  EXPECT_EQ(file_time_to_wstring(116444736000000000ULL), u"Thursday, January 01, 1970 00:00:00");
  EXPECT_FALSE(utc_time_to_wstring().empty());
}

TEST(guid_text, BothWays) {
  GUID g;
  g.Data1 = 0x01234567;
  g.Data2 = 0x89AB;
  g.Data3 = 0xCDEF;
  const uint8_t tail[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  memcpy(g.Data4, tail, 8);
  EXPECT_EQ(guid_to_wstring(GUID()), u"{00000000-0000-0000-0000-000000000000}");
  EXPECT_EQ(guid_to_wstring(GUID(), true), u"00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(guid_to_wstring(g), u"{01234567-89AB-CDEF-FEDC-BA9876543210}");

  GUID initial;
  initial.Data2 = 0x7777;
  initial.Data4[7] = 0x99;
  struct case_s {
    std::u16string text;
    GUID want;
  } cases[] = {
      {u"{01234567-89AB-CDEF-FEDC-BA9876543210}", g},
      {u"01234567-89ab-cdef-fedc-ba9876543210", g},
      {u"{1234", [&] {
         GUID w = initial;
         w.Data1 = 0x1234;
         return w;
       }()},
      {u"nonsense", initial},
      {u"{01234567-89AB", [&] {
         GUID w = initial;
         w.Data1 = 0x01234567;
         w.Data2 = 0x89AB;
         return w;
       }()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(guid_to_wstring(wstring_to_guid(c.text, initial)), guid_to_wstring(c.want))
        << plat::utf16_to_utf8(c.text);

  uint8_t bytes[16];
  wstring_to_guid_bytes(u"{01234567-89AB-CDEF-FEDC-BA9876543210}", bytes);
  const uint8_t want[16] = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                            0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(0, memcmp(bytes, want, 16));

  const GUID fresh = new_guid(), other = new_guid();
  EXPECT_FALSE(fresh == other);
  EXPECT_TRUE(wstring_to_guid(guid_to_wstring(fresh)) == fresh);
}

// The last three bytes of a MAC as one number.
uint32_t tail_of(const std::string& mac, const std::string& prefix) {
  EXPECT_EQ(mac.size(), 17u) << mac;
  EXPECT_EQ(mac.compare(0, prefix.size(), prefix), 0) << mac;
  unsigned a = 0, b = 0, c = 0;
  EXPECT_EQ(sscanf(mac.c_str() + prefix.size(), "%2x:%2x:%2x", &a, &b, &c), 3) << mac;
  return a << 16 | b << 8 | c;
}

TEST(random_mac, RangesOverManyDraws) {
  uint32_t vm_max = 0, hv_min = 0xFFFFFF, hv_max = 0;
  for (int i = 0; i < 20000; ++i) {
    vm_max = std::max(vm_max, tail_of(make_vmware_mac(), "00:50:56:"));
    const uint32_t hv = tail_of(make_hyperv_mac(), "00:1D:D8:");
    hv_min = std::min(hv_min, hv);
    hv_max = std::max(hv_max, hv);
    const unsigned r = random_below(7);
    ASSERT_LT(r, 7u);
  }
  EXPECT_LE(vm_max, 0x3FFFFEu);
  EXPECT_GE(hv_min, 0xB71C00u);
  EXPECT_LE(hv_max, 0xF41FFEu);
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
}

}  // namespace

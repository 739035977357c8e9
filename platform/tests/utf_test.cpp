#include <gtest/gtest.h>

#include "platform/utf.h"

TEST(PlatformUtf, RoundTripsAndReplacesBadInput) {
  const std::u16string wide = u"a\u00e9\u20ac\U0001F600";
  const std::string narrow = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(plat::utf16_to_utf8(wide), narrow);
  EXPECT_EQ(plat::utf8_to_utf16(narrow), wide);
  EXPECT_EQ(plat::utf8_to_utf16("\xff" "b"), u"\ufffdb");
  EXPECT_EQ(plat::utf8_to_utf16("\xe2\x82"), u"\ufffd");  // cut short: one ill-formed part
  EXPECT_EQ(plat::utf16_to_utf8(u""), "");
}

// Files and registry values hold UTF-16 little-endian: the low byte first,
// surrogates as they are, and a lone trailing byte is no unit.
TEST(PlatformUtf, Utf16LittleEndianBytes) {
  const struct {
    std::string bytes;
    std::u16string units;
  } rows[] = {
      {"", u""},
      {std::string("a\0", 2), u"a"},
      {std::string("\xAC\x20\x3D\xD8\x00\xDE", 6), u"\u20ac\U0001F600"},
      {std::string("a\0\0\0b", 5), std::u16string(u"a\0", 2)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(plat::utf16le_units(r.bytes.data(), r.bytes.size()), r.units) << r.bytes.size();
    std::string out = "x";
    plat::append_utf16le(out, r.units);
    EXPECT_EQ(out, "x" + r.bytes.substr(0, r.bytes.size() & ~size_t{1}));
  }
}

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

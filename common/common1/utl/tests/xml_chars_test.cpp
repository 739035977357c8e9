#include <gtest/gtest.h>

#include <string>

#include "utl/xml_chars.h"

TEST(XmlChars, EscapesExactlyTheFourCharacters) {
  xml_special_characters_c x;
  EXPECT_STREQ(x.translate_to_xml("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
  EXPECT_STREQ(x.translate_to_xml("it's > 1"), "it's &gt; 1");
  EXPECT_EQ(x.translate_to_xml(""), nullptr);
  EXPECT_EQ(x.translate_to_xml(nullptr), nullptr);
}

// Only an attribute's line ends are references: a tag's reading turns raw
// ones into blanks.
TEST(XmlChars, AnAttributesLineEndsAreWrittenAsReferencesAndReadBack) {
  xml_special_characters_c x;
  EXPECT_STREQ(x.translate_to_xml("a\nb\r\nc\td", true), "a&#10;b&#13;&#10;c\td");
  EXPECT_STREQ(x.translate_to_xml("a\nb", false), "a\nb");
  const std::string name = "odd\nname &#10; \r\n";
  const std::string written = x.translate_to_xml(name.c_str(), true);
  EXPECT_EQ(written, "odd&#10;name &amp;#10; &#13;&#10;");
  EXPECT_EQ(std::string(x.translate_from_xml(written.c_str())), name);
}

TEST(XmlChars, DecodesTheFourNamesInAnyCase) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"t &amp; u", "t & u"},
      {"&AMP;&Lt;&gT;&QuOt;", "&<>\""},
      {"&apos; &#38; &#x26;", "&apos; &#38; &#x26;"},
      {"a&#10;b&#13;c", "a\nb\rc"},
      {"&#9; &#010; &#xA;", "&#9; &#010; &#xA;"},
      {"&amp;#10;", "&#10;"},
      {"a & b", "a & b"},
      {"&verylongname;", "&verylongname;"},
      {"&;", "&;"},
      {"&amp", "&amp"},
      {"&&lt;", "&<"},
      {"", ""},
  };
  xml_special_characters_c x;
  for (const auto& c : cases) EXPECT_STREQ(x.translate_from_xml(c.in), c.out) << c.in;
  EXPECT_EQ(x.translate_from_xml(nullptr), nullptr);
}

TEST(XmlChars, TableHelpers) {
  EXPECT_TRUE(xml_special_characters_c::is_special('"'));
  EXPECT_FALSE(xml_special_characters_c::is_special('\''));
  EXPECT_STREQ(xml_special_characters_c::entity_name('<'), "lt");
  EXPECT_EQ(xml_special_characters_c::entity_name('x'), nullptr);
  EXPECT_EQ(xml_special_characters_c::entity_char("AMP"), '&');
  EXPECT_EQ(xml_special_characters_c::entity_char("gt"), '>');
  EXPECT_EQ(xml_special_characters_c::entity_char("quot"), 1);
  EXPECT_EQ(xml_special_characters_c::entity_length("amp;x"), 3u);
  EXPECT_EQ(xml_special_characters_c::entity_length("abcde;"), 5u);
  EXPECT_EQ(xml_special_characters_c::entity_length("abcdef;"), 0u);
}

TEST(XmlChars, LongTextsGrowTheBufferWithoutLoss) {
  xml_special_characters_c x;
  EXPECT_FALSE(x.on_heap());
  std::string quotes(2000, '"');
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "&quot;";
  const char* r = x.translate_to_xml(quotes.c_str());
  EXPECT_EQ(std::string(r), expected);
  EXPECT_TRUE(x.on_heap());
  EXPECT_EQ(x.capacity() % 64, 0u);
  // The heap buffer is kept and serves the decoding of the same text.
  EXPECT_EQ(std::string(x.translate_from_xml(expected.c_str())), quotes);
  std::string plain(5000, 'x');
  EXPECT_EQ(std::string(x.translate_to_xml(plain.c_str())), plain);
}

TEST(XmlChars, NextCallOverwritesTheResult) {
  xml_special_characters_c x;
  const char* first = x.translate_to_xml("a&b");
  x.translate_to_xml("zz");
  EXPECT_STREQ(first, "zz");
}

/*
 * Checks plat::append_xml_attribute and plat::xml_attribute_text against each other, and that the
 * reader turns down references it does not know.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/xml_text.h"

namespace {

// Markup and folded white space become references and come back as they were.
TEST(XmlText, AnAttributeTextComesBackAsItWas) {
  struct case_s {
    std::string text, written;
  } cases[] = {
      {"plain C:/x y", "plain C:/x y"},
      {"a&b<c>\"d\"", "a&amp;b&lt;c&gt;&quot;d&quot;"},
      {"one\ntwo\r\tthree", "one&#10;two&#13;&#9;three"},
      {"", ""},
      {"&amp;", "&amp;amp;"},
  };
  for (const case_s& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "x=\"";
    // The text is added behind what out already holds.
    plat::append_xml_attribute(out, c.text);
    EXPECT_EQ(out, "x=\"" + c.written);
    std::string back;
    ASSERT_TRUE(plat::xml_attribute_text(c.written, &back));
    EXPECT_EQ(back, c.text);
  }
}

TEST(XmlText, OnlyKnownEndedReferencesAreRead) {
  std::string back;
  EXPECT_TRUE(plat::xml_attribute_text("it&apos;s", &back));
  EXPECT_EQ(back, "it's");
  // In turn: a bare ampersand, an unknown name, an unsupported number, a reference without its
  // semicolon, and an empty name.
  for (const char* bad : {"a&b", "&nbsp;", "&#11;", "tail&amp", "&;"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plat::xml_attribute_text(bad, &back));
  }
}

}  // namespace
